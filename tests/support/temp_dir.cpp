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
  while (n - p.size() > 150) p += "/" + std::string(100, 'd');
  if (n - p.size() > 101) p += "/" + std::string(60, 'e');
  p += "/" + std::string(n - p.size() - 1, 'f');
  return p;
}

}  // namespace testsupport
