/*
 * Makes a uniquely named directory with mkdtemp, which fills in the template's X's in place, and
 * removes the tree on destruction, ignoring errors so that nothing is thrown.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace testsupport {

temp_dir::temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "skein-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

temp_dir::~temp_dir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string temp_dir::write(const std::string& name, const std::string& text) const {
  std::filesystem::path p = path_ / name;
  std::ofstream(p, std::ios::binary) << text;
  return p.string();
}

std::string path_of_length(const std::string& base, size_t n) {
  std::string p = base;
  if (n <= p.size() + 1) return p;  // no room for a name below base
  // append, not "/" + std::string(...): gcc 12 warns falsely on the latter.
  while (n - p.size() > 150) p.append(1, '/').append(100, 'd');
  // With base at 10 characters and n at 300, two pieces of 101 leave 88: a separator and 87 f's. A
  // rest of 102 to 150 first gives 61 to the e part, which keeps the last name within 100.
  if (n - p.size() > 101) p.append(1, '/').append(60, 'e');
  const size_t last = n - p.size() - 1;
  p.append(1, '/').append(last, 'f');
  return p;
}

}  // namespace testsupport
