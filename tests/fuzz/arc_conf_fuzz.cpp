// Reads arbitrary bytes as an arc.conf file for both key groups.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "tulo/media/arc/arc_conf.h"

namespace {
// One scratch file per fuzzing process, removed when it ends.
struct scratch {
  std::string path = "/tmp/arc_conf_fuzz_" + std::to_string(getpid()) + ".conf";
  ~scratch() { unlink(path.c_str()); }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static scratch s;
  const std::string& path = s.path;
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  arc_conf_t conf{};
  arc_conf_set_defaults(&conf);
  arc_conf_read(&conf, path.c_str(), ARC_CONF_CARC);
  arc_conf_read(&conf, path.c_str(), ARC_CONF_STEP);
  if (conf.step_bps < 8) __builtin_trap();  // the step must stay usable
  return 0;
}
