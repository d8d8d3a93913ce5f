#include "tulo/fec/rs/rs_kern_check.h"

#include <algorithm>
#include <cstring>

#include "tulo/fec/rs/rs_encode.h"
#include "tulo/fec/rs/rs_tables.h"

namespace {

// Columns per check: every path's interleaved vectors (up to 4 x 64) and a
// partial vector after them.
constexpr int32_t RS_CHECK_COLS = 300;
// Columns a block start is moved by for the unaligned check: off every
// vector width's boundary.
constexpr int32_t RS_CHECK_HEAD = 7;

// l rows of a block of k data rows and n rows in all, descending, as the
// kernels take them: data rows only, parity rows only, or spread over both
// (rows i * n / l, distinct as l <= n).
enum rs_check_where { RS_LOSE_DATA, RS_LOSE_PARITY, RS_LOSE_MIXED };

void rs_check_lost(int32_t* lost, int32_t k, int32_t n, int32_t l, rs_check_where where) {
  for (int32_t i = 0; i < l; i++) {
    int32_t row = i * n / l;
    if (where == RS_LOSE_DATA) {
      row = i * k / l;
    } else if (where == RS_LOSE_PARITY) {
      row = k + i * (n - k) / l;
    }
    lost[l - 1 - i] = row;
  }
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
      const int32_t ref =
          rs_encode_isa(RS_ISA_SCALAR, static_cast<uint32_t>(p), want.get(), RS_CHECK_COLS, static_cast<uint32_t>(n));
      if (ref != 1) {
        return false;  // without the scalar reference the vector path is not trusted
      }
      std::memcpy(got.get(), want.get(), bytes);
      // Stale parity: the encoder writes every parity byte without reading it.
      for (int32_t row = k; row < n; row++) {
        std::memset(got.get() + static_cast<size_t>(row) * RS_MEM_COLUMN, 0xA5, RS_CHECK_COLS);
      }
      ops->enc[idx](got.get(), static_cast<uint32_t>(k), RS_CHECK_COLS);
      if (std::memcmp(got.get(), want.get(), bytes) != 0) {
        return false;
      }
      // P rows lost across data and parity rows, then one row and P - 1
      // (an odd count, so that the counts of every decoder together leave
      // each remainder of the kernels' passes of 8 rows) from the data rows,
      // the parity rows and both, rebuilt from the others.
      struct loss {
        int32_t l;
        rs_check_where where;
      };
      const loss losses[] = {
          {p, RS_LOSE_MIXED},
          {1, RS_LOSE_DATA},
          {1, RS_LOSE_PARITY},
          {std::min(p - 1, k), RS_LOSE_DATA},
          {p - 1, RS_LOSE_PARITY},
          {p - 1, RS_LOSE_MIXED},
      };
      for (const loss& c : losses) {
        int32_t lost[RS_MAX_PAR];
        rs_check_lost(lost, k, n, c.l, c.where);
        for (int32_t i = 0; i < c.l; i++) {
          std::memset(got.get() + static_cast<size_t>(lost[i]) * RS_MEM_COLUMN, 0x5A, RS_CHECK_COLS);
        }
        ops->dec[idx](got.get(), n, RS_CHECK_COLS, lost, c.l, p);
        if (std::memcmp(got.get(), want.get(), bytes) != 0) {
          return false;
        }
      }
      // A block that starts off a vector boundary (the far end repairs from
      // a column offset): the kernels' head vector before the aligned run.
      uint8_t* off = got.get() + RS_CHECK_HEAD;
      constexpr int32_t cols = RS_CHECK_COLS - RS_CHECK_HEAD;
      for (int32_t row = k; row < n; row++) {
        std::memset(off + static_cast<size_t>(row) * RS_MEM_COLUMN, 0xA5, cols);
      }
      ops->enc[idx](off, static_cast<uint32_t>(k), cols);
      if (std::memcmp(got.get(), want.get(), bytes) != 0) {
        return false;
      }
      int32_t lost[RS_MAX_PAR];
      rs_check_lost(lost, k, n, p, RS_LOSE_MIXED);
      for (int32_t i = 0; i < p; i++) {
        std::memset(off + static_cast<size_t>(lost[i]) * RS_MEM_COLUMN, 0x5A, cols);
      }
      ops->dec[idx](off, n, cols, lost, p, p);
      if (std::memcmp(got.get(), want.get(), bytes) != 0) {
        return false;
      }
    }
  }
  return true;
}
