#include "tulo/fec/rs/rs_kern_check.h"

#include <cstring>

#include "tulo/fec/rs/rs_encode.h"
#include "tulo/fec/rs/rs_tables.h"

namespace {

// Columns per check: every path's interleaved vectors (up to 4 x 64) and a
// partial vector after them.
constexpr int32_t RS_CHECK_COLS = 300;

// Rows i * n / l (distinct as l <= n), descending, as the kernels take them.
int32_t rs_check_lost(int32_t* lost, int32_t n, int32_t l) {
  for (int32_t i = 0; i < l; i++) {
    lost[l - 1 - i] = i * n / l;
  }
  return l;
}

}  // namespace

bool rs_kern_check(const rs_kern_ops_t* ops) {
  rs_ensure_init();
  if (ops == nullptr) {
    return true;
  }
  constexpr uint32_t max_rows = 2 * RS_MAX_PAR + 9;
  rs_block_ptr want = rs_block_alloc(max_rows);
  rs_block_ptr got = rs_block_alloc(max_rows);
  if (want == nullptr || got == nullptr) {
    return true;
  }
  uint32_t x = 0x9E3779B9u;
  for (size_t i = 0; i < static_cast<size_t>(max_rows) * RS_MEM_COLUMN; i++) {
    x = x * 1664525u + 1013904223u;
    want[i] = static_cast<uint8_t>(x >> 24);
  }
  for (int32_t idx = 0; idx < RS_NPAR; idx++) {
    const auto p = static_cast<int32_t>(rs_par_list[idx]);
    // Few data rows and more than P + 8 (the paths switch method between).
    for (int32_t k : {3, p + 9}) {
      const int32_t n = k + p;
      const size_t bytes = static_cast<size_t>(n) * RS_MEM_COLUMN;
      rs_encode_isa(RS_ISA_SCALAR, static_cast<uint32_t>(p), want.get(), RS_CHECK_COLS, static_cast<uint32_t>(n));
      std::memcpy(got.get(), want.get(), bytes);
      // Stale parity: the encoder writes every parity byte without reading it.
      for (int32_t row = k; row < n; row++) {
        std::memset(got.get() + static_cast<size_t>(row) * RS_MEM_COLUMN, 0xA5, RS_CHECK_COLS);
      }
      ops->enc[idx](got.get(), static_cast<uint32_t>(k), RS_CHECK_COLS);
      if (std::memcmp(got.get(), want.get(), bytes) != 0) {
        return false;
      }
      // P rows lost across data and parity rows, rebuilt from the others.
      int32_t lost[RS_MAX_PAR];
      const int32_t l = rs_check_lost(lost, n, p);
      for (int32_t i = 0; i < l; i++) {
        std::memset(got.get() + static_cast<size_t>(lost[i]) * RS_MEM_COLUMN, 0x5A, RS_CHECK_COLS);
      }
      ops->dec[idx](got.get(), n, RS_CHECK_COLS, lost, l);
      if (std::memcmp(got.get(), want.get(), bytes) != 0) {
        return false;
      }
    }
  }
  return true;
}
