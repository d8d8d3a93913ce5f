// Erasure decoders of the Reed-Solomon code of rs_encode.h: given the rows
// that were lost, they rebuild those rows of a block in place (data and
// parity rows alike).
//
// rs_decode_e<E>_b<V> serves every block coded with P <= E parity rows and
// rebuilds up to min(E, n_par) lost rows. status[] holds one word per row,
// 0xFFFFFFFF marking a lost row (its bytes may be anything on entry). V = 1
// rebuilds columns 0 .. col_len-1; V = 4 and V = 8 rebuild the columns of
// the whole V-column steps only (the last col_len mod V keep their bytes).
// Result: 0 when n_par > E; -1 for a block that cannot be a codeword (n above
// 255, col_len above RS_MEM_COLUMN, a null pointer), nothing changed;
// otherwise 1, with *out_flag = 1 when more rows were lost than the decoder
// may rebuild (then the block is unchanged). Received rows are never written.
// Decoders on different blocks may run at once. No heap use; the vector
// paths take up to 140 KB of the caller's stack (frames measured with
// -fstack-usage, gcc and clang: SSSE3 139,384 bytes, AVX2 78,392, AVX-512
// 68,024, with GFNI 29,056 and 18,888).
//
// A block of K = n - n_par data rows is fixed by any K of its rows, so the
// lost rows are rebuilt from the first K received rows alone: the received
// rows after them count as erased as well (n_par erasures in all, n when
// n <= n_par), and S_0 .. S_(n_par-1) are solved instead of S_0 .. S_(L-1).
// Where the received rows are a codeword of n_par parity rows this gives
// the bytes of the solve over every received row; where they are not (a
// received row damaged but not marked lost), the rows read decide, the same
// on every path. A decode of K = 20, P = 32 with 20 rows lost reads 20 rows
// instead of 32.
//
// rs_syndrome_e<E>_b<V> are the reference column routines: the syndromes
// S_0 .. S_(E-1) (S_k = r(alpha^k), one per u32) of V adjacent columns from
// column j, by the division register of g_E. Rows before row 0 (n < E)
// count as zero coefficients.
#pragma once

#include <cstdint>

#include "tulo/fec/rs/rs_kernels.h"

constexpr uint32_t RS_ROW_LOST = 0xFFFFFFFF;

[[nodiscard]] int32_t rs_decode_e2_b1(uint8_t* block, const uint32_t* status, int32_t col_len, int32_t n,
                                      uint32_t* out_flag, uint32_t n_par);
[[nodiscard]] int32_t rs_decode_e2_b4(uint8_t* block, const uint32_t* status, int32_t col_len, int32_t n,
                                      uint32_t* out_flag, uint32_t n_par);
[[nodiscard]] int32_t rs_decode_e2_b8(uint8_t* block, const uint32_t* status, int32_t col_len, int32_t n,
                                      uint32_t* out_flag, uint32_t n_par);
[[nodiscard]] int32_t rs_decode_e4_b1(uint8_t* block, const uint32_t* status, int32_t col_len, int32_t n,
                                      uint32_t* out_flag, uint32_t n_par);
[[nodiscard]] int32_t rs_decode_e4_b4(uint8_t* block, const uint32_t* status, int32_t col_len, int32_t n,
                                      uint32_t* out_flag, uint32_t n_par);
[[nodiscard]] int32_t rs_decode_e4_b8(uint8_t* block, const uint32_t* status, int32_t col_len, int32_t n,
                                      uint32_t* out_flag, uint32_t n_par);
[[nodiscard]] int32_t rs_decode_e6_b1(uint8_t* block, const uint32_t* status, int32_t col_len, int32_t n,
                                      uint32_t* out_flag, uint32_t n_par);
[[nodiscard]] int32_t rs_decode_e6_b4(uint8_t* block, const uint32_t* status, int32_t col_len, int32_t n,
                                      uint32_t* out_flag, uint32_t n_par);
[[nodiscard]] int32_t rs_decode_e6_b8(uint8_t* block, const uint32_t* status, int32_t col_len, int32_t n,
                                      uint32_t* out_flag, uint32_t n_par);
[[nodiscard]] int32_t rs_decode_e8_b1(uint8_t* block, const uint32_t* status, int32_t col_len, int32_t n,
                                      uint32_t* out_flag, uint32_t n_par);
[[nodiscard]] int32_t rs_decode_e8_b4(uint8_t* block, const uint32_t* status, int32_t col_len, int32_t n,
                                      uint32_t* out_flag, uint32_t n_par);
[[nodiscard]] int32_t rs_decode_e8_b8(uint8_t* block, const uint32_t* status, int32_t col_len, int32_t n,
                                      uint32_t* out_flag, uint32_t n_par);
[[nodiscard]] int32_t rs_decode_e12_b1(uint8_t* block, const uint32_t* status, int32_t col_len, int32_t n,
                                       uint32_t* out_flag, uint32_t n_par);
[[nodiscard]] int32_t rs_decode_e12_b4(uint8_t* block, const uint32_t* status, int32_t col_len, int32_t n,
                                       uint32_t* out_flag, uint32_t n_par);
[[nodiscard]] int32_t rs_decode_e12_b8(uint8_t* block, const uint32_t* status, int32_t col_len, int32_t n,
                                       uint32_t* out_flag, uint32_t n_par);
[[nodiscard]] int32_t rs_decode_e16_b1(uint8_t* block, const uint32_t* status, int32_t col_len, int32_t n,
                                       uint32_t* out_flag, uint32_t n_par);
[[nodiscard]] int32_t rs_decode_e16_b4(uint8_t* block, const uint32_t* status, int32_t col_len, int32_t n,
                                       uint32_t* out_flag, uint32_t n_par);
[[nodiscard]] int32_t rs_decode_e16_b8(uint8_t* block, const uint32_t* status, int32_t col_len, int32_t n,
                                       uint32_t* out_flag, uint32_t n_par);
[[nodiscard]] int32_t rs_decode_e20_b1(uint8_t* block, const uint32_t* status, int32_t col_len, int32_t n,
                                       uint32_t* out_flag, uint32_t n_par);
[[nodiscard]] int32_t rs_decode_e20_b4(uint8_t* block, const uint32_t* status, int32_t col_len, int32_t n,
                                       uint32_t* out_flag, uint32_t n_par);
[[nodiscard]] int32_t rs_decode_e20_b8(uint8_t* block, const uint32_t* status, int32_t col_len, int32_t n,
                                       uint32_t* out_flag, uint32_t n_par);
[[nodiscard]] int32_t rs_decode_e24_b1(uint8_t* block, const uint32_t* status, int32_t col_len, int32_t n,
                                       uint32_t* out_flag, uint32_t n_par);
[[nodiscard]] int32_t rs_decode_e24_b4(uint8_t* block, const uint32_t* status, int32_t col_len, int32_t n,
                                       uint32_t* out_flag, uint32_t n_par);
[[nodiscard]] int32_t rs_decode_e24_b8(uint8_t* block, const uint32_t* status, int32_t col_len, int32_t n,
                                       uint32_t* out_flag, uint32_t n_par);
[[nodiscard]] int32_t rs_decode_e28_b1(uint8_t* block, const uint32_t* status, int32_t col_len, int32_t n,
                                       uint32_t* out_flag, uint32_t n_par);
[[nodiscard]] int32_t rs_decode_e28_b4(uint8_t* block, const uint32_t* status, int32_t col_len, int32_t n,
                                       uint32_t* out_flag, uint32_t n_par);
[[nodiscard]] int32_t rs_decode_e28_b8(uint8_t* block, const uint32_t* status, int32_t col_len, int32_t n,
                                       uint32_t* out_flag, uint32_t n_par);
[[nodiscard]] int32_t rs_decode_e32_b1(uint8_t* block, const uint32_t* status, int32_t col_len, int32_t n,
                                       uint32_t* out_flag, uint32_t n_par);
[[nodiscard]] int32_t rs_decode_e32_b4(uint8_t* block, const uint32_t* status, int32_t col_len, int32_t n,
                                       uint32_t* out_flag, uint32_t n_par);
[[nodiscard]] int32_t rs_decode_e32_b8(uint8_t* block, const uint32_t* status, int32_t col_len, int32_t n,
                                       uint32_t* out_flag, uint32_t n_par);

int32_t rs_syndrome_e2_b1(uint32_t* s, const uint8_t* block, int32_t j, int32_t n);
int32_t rs_syndrome_e2_b4(uint32_t* s0, uint32_t* s1, uint32_t* s2, uint32_t* s3, const uint8_t* block, int32_t j,
                          int32_t n);
int32_t rs_syndrome_e2_b8(uint32_t* s0, uint32_t* s1, uint32_t* s2, uint32_t* s3, uint32_t* s4, uint32_t* s5,
                          uint32_t* s6, uint32_t* s7, const uint8_t* block, int32_t j, int32_t n);
int32_t rs_syndrome_e4_b1(uint32_t* s, const uint8_t* block, int32_t j, int32_t n);
int32_t rs_syndrome_e4_b4(uint32_t* s0, uint32_t* s1, uint32_t* s2, uint32_t* s3, const uint8_t* block, int32_t j,
                          int32_t n);
int32_t rs_syndrome_e4_b8(uint32_t* s0, uint32_t* s1, uint32_t* s2, uint32_t* s3, uint32_t* s4, uint32_t* s5,
                          uint32_t* s6, uint32_t* s7, const uint8_t* block, int32_t j, int32_t n);
int32_t rs_syndrome_e6_b1(uint32_t* s, const uint8_t* block, int32_t j, int32_t n);
int32_t rs_syndrome_e6_b4(uint32_t* s0, uint32_t* s1, uint32_t* s2, uint32_t* s3, const uint8_t* block, int32_t j,
                          int32_t n);
int32_t rs_syndrome_e6_b8(uint32_t* s0, uint32_t* s1, uint32_t* s2, uint32_t* s3, uint32_t* s4, uint32_t* s5,
                          uint32_t* s6, uint32_t* s7, const uint8_t* block, int32_t j, int32_t n);
int32_t rs_syndrome_e8_b1(uint32_t* s, const uint8_t* block, int32_t j, int32_t n);
int32_t rs_syndrome_e8_b4(uint32_t* s0, uint32_t* s1, uint32_t* s2, uint32_t* s3, const uint8_t* block, int32_t j,
                          int32_t n);
int32_t rs_syndrome_e8_b8(uint32_t* s0, uint32_t* s1, uint32_t* s2, uint32_t* s3, uint32_t* s4, uint32_t* s5,
                          uint32_t* s6, uint32_t* s7, const uint8_t* block, int32_t j, int32_t n);
int32_t rs_syndrome_e12_b1(uint32_t* s, const uint8_t* block, int32_t j, int32_t n);
int32_t rs_syndrome_e12_b4(uint32_t* s0, uint32_t* s1, uint32_t* s2, uint32_t* s3, const uint8_t* block, int32_t j,
                           int32_t n);
int32_t rs_syndrome_e12_b8(uint32_t* s0, uint32_t* s1, uint32_t* s2, uint32_t* s3, uint32_t* s4, uint32_t* s5,
                           uint32_t* s6, uint32_t* s7, const uint8_t* block, int32_t j, int32_t n);
int32_t rs_syndrome_e16_b1(uint32_t* s, const uint8_t* block, int32_t j, int32_t n);
int32_t rs_syndrome_e16_b4(uint32_t* s0, uint32_t* s1, uint32_t* s2, uint32_t* s3, const uint8_t* block, int32_t j,
                           int32_t n);
int32_t rs_syndrome_e16_b8(uint32_t* s0, uint32_t* s1, uint32_t* s2, uint32_t* s3, uint32_t* s4, uint32_t* s5,
                           uint32_t* s6, uint32_t* s7, const uint8_t* block, int32_t j, int32_t n);
int32_t rs_syndrome_e20_b1(uint32_t* s, const uint8_t* block, int32_t j, int32_t n);
int32_t rs_syndrome_e20_b4(uint32_t* s0, uint32_t* s1, uint32_t* s2, uint32_t* s3, const uint8_t* block, int32_t j,
                           int32_t n);
int32_t rs_syndrome_e20_b8(uint32_t* s0, uint32_t* s1, uint32_t* s2, uint32_t* s3, uint32_t* s4, uint32_t* s5,
                           uint32_t* s6, uint32_t* s7, const uint8_t* block, int32_t j, int32_t n);
int32_t rs_syndrome_e24_b1(uint32_t* s, const uint8_t* block, int32_t j, int32_t n);
int32_t rs_syndrome_e24_b4(uint32_t* s0, uint32_t* s1, uint32_t* s2, uint32_t* s3, const uint8_t* block, int32_t j,
                           int32_t n);
int32_t rs_syndrome_e24_b8(uint32_t* s0, uint32_t* s1, uint32_t* s2, uint32_t* s3, uint32_t* s4, uint32_t* s5,
                           uint32_t* s6, uint32_t* s7, const uint8_t* block, int32_t j, int32_t n);
int32_t rs_syndrome_e28_b1(uint32_t* s, const uint8_t* block, int32_t j, int32_t n);
int32_t rs_syndrome_e28_b4(uint32_t* s0, uint32_t* s1, uint32_t* s2, uint32_t* s3, const uint8_t* block, int32_t j,
                           int32_t n);
int32_t rs_syndrome_e28_b8(uint32_t* s0, uint32_t* s1, uint32_t* s2, uint32_t* s3, uint32_t* s4, uint32_t* s5,
                           uint32_t* s6, uint32_t* s7, const uint8_t* block, int32_t j, int32_t n);
int32_t rs_syndrome_e32_b1(uint32_t* s, const uint8_t* block, int32_t j, int32_t n);
int32_t rs_syndrome_e32_b4(uint32_t* s0, uint32_t* s1, uint32_t* s2, uint32_t* s3, const uint8_t* block, int32_t j,
                           int32_t n);
int32_t rs_syndrome_e32_b8(uint32_t* s0, uint32_t* s1, uint32_t* s2, uint32_t* s3, uint32_t* s4, uint32_t* s5,
                           uint32_t* s6, uint32_t* s7, const uint8_t* block, int32_t j, int32_t n);

// The decoder for E and V on a chosen kernel path (tests and benchmarks):
// -1 for an E or V without a decoder or a path this CPU lacks.
[[nodiscard]] int32_t rs_decode_isa(rs_isa_t isa, uint32_t e, uint32_t v, uint8_t* block, const uint32_t* status,
                                    int32_t col_len, int32_t n, uint32_t* out_flag, uint32_t n_par);
