// Systematic Reed-Solomon parity encoders over GF(2^8).
//
// rs_block: n rows RS_MEM_COLUMN bytes apart (a block of n x RS_MEM_COLUMN
// bytes); rows 0 .. n-P-1 are data, rows n-P .. n-1 parity. Byte column j of
// the n rows is one codeword, row i holding the coefficient of x^(n-1-i);
// the parity is x^P m(x) mod g_P(x). Only columns 0 .. col_len-1 are read
// or written.
//
// Each encoder returns 1, or -1 without touching the block when the block
// cannot be a codeword (n > 255, col_len > RS_MEM_COLUMN, null block).
// Encoders on different blocks may run at once (the FEC encoder threads).
// No heap use; the vector paths take up to 140 KB of the caller's stack
// (the per-row product operands; frames measured with -fstack-usage, gcc
// and clang: SSSE3 139,320 bytes, AVX2 78,656, AVX-512 68,216, with GFNI
// 29,184 and 19,016).
#pragma once

#include <cstdint>
#include <memory>

#include "tulo/fec/rs/rs_kernels.h"

constexpr int32_t RS_MEM_COLUMN = 2048;
constexpr size_t RS_BLOCK_ALIGN = 64;

// A zeroed block of `rows` rows (1 .. 255), RS_MEM_COLUMN bytes apart, its
// first byte (and so every row) RS_BLOCK_ALIGN-aligned: the vector kernels'
// loads and stores then never straddle a cache line. Null for a row count
// outside 1 .. 255 or when memory is short. Every block the library codes
// is allocated here.
struct rs_block_free {
  void operator()(uint8_t* p) const noexcept;
};
using rs_block_ptr = std::unique_ptr<uint8_t[], rs_block_free>;
[[nodiscard]] rs_block_ptr rs_block_alloc(uint32_t rows);

[[nodiscard]] int32_t rs_encode_p2(uint8_t* block, int32_t col_len, uint32_t n);
[[nodiscard]] int32_t rs_encode_p4(uint8_t* block, int32_t col_len, uint32_t n);
[[nodiscard]] int32_t rs_encode_p6(uint8_t* block, int32_t col_len, uint32_t n);
[[nodiscard]] int32_t rs_encode_p8(uint8_t* block, int32_t col_len, uint32_t n);
[[nodiscard]] int32_t rs_encode_p12(uint8_t* block, int32_t col_len, uint32_t n);
[[nodiscard]] int32_t rs_encode_p16(uint8_t* block, int32_t col_len, uint32_t n);
[[nodiscard]] int32_t rs_encode_p20(uint8_t* block, int32_t col_len, uint32_t n);
[[nodiscard]] int32_t rs_encode_p24(uint8_t* block, int32_t col_len, uint32_t n);
[[nodiscard]] int32_t rs_encode_p28(uint8_t* block, int32_t col_len, uint32_t n);
[[nodiscard]] int32_t rs_encode_p32(uint8_t* block, int32_t col_len, uint32_t n);

// The same encoders on a chosen kernel path (tests and benchmarks compare
// the paths): -1 for a P without an encoder or a path this CPU lacks.
[[nodiscard]] int32_t rs_encode_isa(rs_isa_t isa, uint32_t p, uint8_t* block, int32_t col_len, uint32_t n);
