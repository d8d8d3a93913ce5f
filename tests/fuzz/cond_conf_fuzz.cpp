// Reads arbitrary bytes as a condition.conf file.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "tulo/rtp/tulo_cond_conf.h"

namespace {
// One scratch folder per fuzzing process, removed when it ends.
struct scratch {
  std::string dir = "/tmp/cond_conf_fuzz_" + std::to_string(getpid()) + "/";
  scratch() { mkdir(dir.c_str(), 0700); }
  ~scratch() {
    unlink((dir + TULO_COND_CONF_FILE).c_str());
    rmdir(dir.c_str());
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static scratch s;
  FILE* f = fopen((s.dir + TULO_COND_CONF_FILE).c_str(), "wb");
  if (f == nullptr) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  tulo_cond_conf_t conf{};
  if (tulo_cond_conf_read(&conf, s.dir.c_str()) != 1) __builtin_trap();
  if (!std::isfinite(conf.aarc_start_rate_ratio)) __builtin_trap();  // the ratio stays a number
  return 0;
}
