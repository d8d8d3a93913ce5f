// Reads arbitrary bytes as a configuration file into a record that holds
// the defaults, and runs the value extraction over the same bytes as a line.
// The reader prints every value it takes: run with -close_fd_mask=2 (as
// scripts/test.sh does), which keeps libFuzzer's own statistics and reports.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tulo/control/tulo_cnf_file.h"

namespace {
// One scratch file per fuzzing process, removed when it ends.
struct scratch {
  std::string path = "/tmp/tulo_cnf_file_fuzz_" + std::to_string(getpid()) + ".cnf";
  ~scratch() { unlink(path.c_str()); }
};

bool terminated(const char* s, size_t n) { return memchr(s, '\0', n) != nullptr; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static scratch s;
  FILE* f = fopen(s.path.c_str(), "wb");
  if (f == nullptr) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  tulo_cnf_t cnf{};
  tulo_lib_main_set_default(&cnf);
  tulo_app_main_config_read_cnffile(s.path.c_str(), &cnf);
  // Every text field keeps its terminator, whatever the file says.
  if (!terminated(cnf.cid0_addr, sizeof cnf.cid0_addr) ||
      !terminated(cnf.cid0_mcast_addr, sizeof cnf.cid0_mcast_addr) ||
      !terminated(cnf.cid0_mcast_ifname, sizeof cnf.cid0_mcast_ifname) || cnf.n_media > TULO_MEDIA_NUM)
    __builtin_trap();

  std::vector<char> line(data, data + size);
  line.push_back('x');  // the routine terminates the buffer itself
  char value[16];
  if (tulo_app_main_config_read_cnffile_parse_line(line.data(), static_cast<uint32_t>(line.size()), value,
                                                   sizeof value) == 1 &&
      !terminated(value, sizeof value))
    __builtin_trap();
  return 0;
}
