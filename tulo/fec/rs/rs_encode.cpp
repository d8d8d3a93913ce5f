#include "tulo/fec/rs/rs_encode.h"

#include <cstdlib>
#include <cstring>

#include "tulo/fec/rs/rs_lfsr.h"
#include "tulo/fec/rs/rs_tables.h"

namespace {

// The reference path: column by column, one table look-up per data byte.
template <int32_t P>
void rs_encode_ref(uint8_t* block, uint32_t k, int32_t col_len) {
  for (int32_t j = 0; j < col_len; j++) {
    rs_lfsr_reg<P> r;
    for (uint32_t row = 0; row < k; row++) {
      r.shift_in(0, r.byte0() ^ block[row * RS_MEM_COLUMN + j]);
    }
    for (int32_t i = 0; i < P; i++) {
      block[(k + i) * RS_MEM_COLUMN + j] = r.byte(i);
    }
  }
}

using rs_ref_fn = void (*)(uint8_t*, uint32_t, int32_t);
constexpr rs_ref_fn rs_encode_refs[RS_NPAR] = {
    rs_encode_ref<2>,  rs_encode_ref<4>,  rs_encode_ref<6>,  rs_encode_ref<8>,  rs_encode_ref<12>,
    rs_encode_ref<16>, rs_encode_ref<20>, rs_encode_ref<24>, rs_encode_ref<28>, rs_encode_ref<32>,
};

[[nodiscard]] int32_t rs_encode_run(const rs_kern_ops_t* ops, int32_t idx, uint8_t* block, int32_t col_len,
                                    uint32_t n) {
  rs_ensure_init();
  const int32_t p = static_cast<int32_t>(rs_par_list[idx]);
  // A block longer than a codeword, or columns that run into the next row,
  // cannot be coded; refusing them also keeps every write inside the block.
  if (block == nullptr || n > static_cast<uint32_t>(RS_MAX_ROWS) || col_len > RS_MEM_COLUMN) {
    return -1;
  }
  if (col_len < 1) {
    return 1;
  }
  if (static_cast<int32_t>(n) <= p) {
    // No data rows: every row is parity and the parity of nothing is zero.
    // Only the block's own n rows are written.
    for (uint32_t row = 0; row < n; row++) {
      for (int32_t j = 0; j < col_len; j++) {
        block[row * RS_MEM_COLUMN + j] = 0;
      }
    }
    return 1;
  }
  const uint32_t k = n - static_cast<uint32_t>(p);
  if (ops != nullptr) {
    ops->enc[idx](block, k, col_len);
  } else {
    rs_encode_refs[idx](block, k, col_len);
  }
  return 1;
}

}  // namespace

void rs_block_free::operator()(uint8_t* p) const noexcept { std::free(p); }

rs_block_ptr rs_block_alloc(uint32_t rows) {
  if (rows < 1 || rows > static_cast<uint32_t>(RS_MAX_ROWS)) {
    return nullptr;
  }
  // The size is a whole number of rows, so a multiple of the alignment.
  const size_t bytes = static_cast<size_t>(rows) * RS_MEM_COLUMN;
  auto* p = static_cast<uint8_t*>(std::aligned_alloc(RS_BLOCK_ALIGN, bytes));
  if (p != nullptr) {
    std::memset(p, 0, bytes);
  }
  return rs_block_ptr(p);
}

int32_t rs_encode_isa(rs_isa_t isa, uint32_t p, uint8_t* block, int32_t col_len, uint32_t n) {
  const int32_t idx = rs_par_index(p);
  if (idx < 0 || !rs_isa_supported(isa)) {
    return -1;
  }
  return rs_encode_run(rs_kern_vec(isa), idx, block, col_len, n);
}

int32_t rs_encode_p2(uint8_t* block, int32_t col_len, uint32_t n) { return rs_encode_run(rs_kern_active(), 0, block, col_len, n); }
int32_t rs_encode_p4(uint8_t* block, int32_t col_len, uint32_t n) { return rs_encode_run(rs_kern_active(), 1, block, col_len, n); }
int32_t rs_encode_p6(uint8_t* block, int32_t col_len, uint32_t n) { return rs_encode_run(rs_kern_active(), 2, block, col_len, n); }
int32_t rs_encode_p8(uint8_t* block, int32_t col_len, uint32_t n) { return rs_encode_run(rs_kern_active(), 3, block, col_len, n); }
int32_t rs_encode_p12(uint8_t* block, int32_t col_len, uint32_t n) { return rs_encode_run(rs_kern_active(), 4, block, col_len, n); }
int32_t rs_encode_p16(uint8_t* block, int32_t col_len, uint32_t n) { return rs_encode_run(rs_kern_active(), 5, block, col_len, n); }
int32_t rs_encode_p20(uint8_t* block, int32_t col_len, uint32_t n) { return rs_encode_run(rs_kern_active(), 6, block, col_len, n); }
int32_t rs_encode_p24(uint8_t* block, int32_t col_len, uint32_t n) { return rs_encode_run(rs_kern_active(), 7, block, col_len, n); }
int32_t rs_encode_p28(uint8_t* block, int32_t col_len, uint32_t n) { return rs_encode_run(rs_kern_active(), 8, block, col_len, n); }
int32_t rs_encode_p32(uint8_t* block, int32_t col_len, uint32_t n) { return rs_encode_run(rs_kern_active(), 9, block, col_len, n); }
