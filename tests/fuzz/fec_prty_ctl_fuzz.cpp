// Arbitrary bytes as the parity table file: the controller loads it or
// falls back to its built-in tables, then looks counts up for channel
// states and block sizes across their ranges. Any index the header makes
// must stay inside the list (ASan), and every count stays within 0..32
// and the block's originals. The loader logs every refusal: run with
// -close_fd_mask=2 (as scripts/test.sh does).
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "tulo/include/linux/tulo_common_lin.h"
#include "tulo/media/fec/fec_prty_ctl.h"

namespace {
// One scratch folder per fuzzing process, removed when it ends.
struct scratch {
  std::string dir = "/tmp/fec_prty_ctl_fuzz_" + std::to_string(getpid()) + "/";
  std::string file = dir + FEC_PRTY_TBL_FILE;
  scratch() { mkdir(dir.c_str(), 0700); }
  ~scratch() {
    unlink(file.c_str());
    rmdir(dir.c_str());
  }
};

void check(const fec_prty_ctl_t* c, uint16_t par, uint16_t org) {
  if (par > FEC_PRTY_PAR_MAX || par > org || par != c->par) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static scratch s;
  FILE* f = fopen(s.file.c_str(), "wb");
  if (f == nullptr) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  struct Prm {
    int32_t rtt_us;
    double plr;
    uint32_t congest;
    int32_t buftime_us;
  };
  const Prm prms[] = {
      {0, 0.0, 0, 0},          {95000, 0.015, 0, 1000000}, {-5, -1.0, 1, -1000000}, {INT32_MAX, 1.0, 1, INT32_MAX},
      {100, 1e300, 0, 1},      {200000, 0.5, 1, 2000000},  {1, 1e-300, 0, INT32_MIN},
  };
  for (uint32_t arq : {0u, 1u}) {
    fec_prty_ctl_t* c = fec_prty_ctl_init(tulo_media_word(TULO_MEDIA_VIDEO, 0), 30, 0, arq, 0, 10, nullptr, 1000000,
                                          s.dir.c_str());
    if (c == nullptr) return 0;
    for (const Prm& p : prms) {
      fec_prty_prm_t prm{p.rtt_us, p.plr, p.congest, p.buftime_us};
      uint16_t par = 0xFFFF;
      if (fec_prty_ctl_execute(c, &prm, &par) != 1) __builtin_trap();
      check(c, par, c->org);
      for (uint16_t org : {0, 1, 9, 100, 223, 224, 255}) {
        fec_prty_ctl_set_org(c, org, &par);
        check(c, par, org);
      }
    }
    fec_prty_ctl_destroy(c);
  }
  return 0;
}
