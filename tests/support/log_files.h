// Reading what the logs wrote: a temporary log folder, file contents and
// their lines.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/tools.h"

namespace testsupport {

class log_dir {
 public:
  std::string path() const { return dir_.path().string(); }
  // path() + "/" + name
  std::string file(const std::string& name) const { return path() + "/" + name; }
  // Names of the entries, sorted by byte order.
  std::vector<std::string> list() const;

 private:
  temp_dir dir_;
};

// The text of every debug-log file ("dblog" in its name) under dir and its
// subfolders, one after the other.
std::string debug_log_text(const std::filesystem::path& dir);

// The lines of a text, without their newlines.
std::vector<std::string> split_lines(const std::string& text);

}  // namespace testsupport
