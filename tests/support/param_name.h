// Names for the cases of parameterised suites, made from their descriptions,
// so that a test's name says what it shows and stays the same from build to
// build.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace testsupport {

// `what` with every run of other characters than letters and digits made one
// '_' (gtest takes only those in a name).
inline std::string param_name(std::string_view what) {
  std::string out;
  for (char c : what) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (keep)
      out += c;
    else if (!out.empty() && out.back() != '_')
      out += '_';
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

// Name generator for INSTANTIATE_TEST_SUITE_P over cases with a `what` field.
struct name_by_what {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return param_name(info.param.what);
  }
};

}  // namespace testsupport
