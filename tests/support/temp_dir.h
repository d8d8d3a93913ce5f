// A temporary directory removed with its contents at scope exit.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace testsupport {

class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // The directory with a trailing separator, as configuration directories are given.
  std::string dir() const { return path_.string() + "/"; }
  // Writes `text` to the file `name` inside; returns its path.
  std::string write(const std::string& name, const std::string& text) const;

 private:
  std::filesystem::path path_;
};

// A path of exactly n characters under base (n at least base + 2), in
// components of at most 100: for the limits on folder lengths.
std::string path_of_length(const std::string& base, size_t n);

}  // namespace testsupport
