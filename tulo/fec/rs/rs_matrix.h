// Inversion of a square matrix over GF(2^8) (Gauss-Jordan), for the erasure
// decoders' Vandermonde matrices of the lost rows' locators.
#pragma once

#include <cstdint>

constexpr int32_t RS_MATRIX_MAX = 32;  // largest order (the work copy)

// Inverts the leading m x m block of `in` (m = min(n, stride), row stride
// `stride` elements, values 0..255) into the leading m x m block of `out`;
// nothing outside that block is touched and `in` is only read. A zero pivot
// is taken from a lower row (row exchange).
// Result: 1 when n <= stride and the block was inverted (also for m <= 0,
// when nothing is written); 0 when n > stride (the leading stride x stride
// block is still inverted), when the block is singular or when m exceeds
// RS_MATRIX_MAX (then `out` is unchanged).
[[nodiscard]] int32_t rs_gf_matrix_inv(uint32_t* out, const uint32_t* in, int32_t n, int32_t stride);
