// GF(2^8) field tables, generator polynomials and the packed feedback tables
// of the Reed-Solomon codec (primitive polynomial 0x11D, alpha = 2).
//
// The tables are built once per process by rs_init() and are read-only from
// then on, so any number of threads may read them once rs_init_flag reads 1.
// The vector kernels' constant tables (GFNI affine matrices and split-nibble
// product tables) are built here too, by the same one-time build.
#pragma once

#include <atomic>
#include <cstdint>

#include "tulo/fec/rs/rs_kernels.h"

constexpr int32_t RS_PRIM_POLY = 0x11D;
constexpr int32_t RS_GEN_STRIDE = 32;    // cells per generator row

// P = 6 register / table entry: bytes 0..1 in `lo`, bytes 2..5 in `hi`.
struct rs_lfsr6_t {
  uint16_t lo;
  uint32_t hi;
};

struct rs_tables_t {
  uint8_t exp[256];  // alpha^i; exp[255] = exp[0] so index 255 is safe
  uint8_t log[256];  // log[0] = 255
  uint8_t exp3[768];  // alpha^(i mod 255): a sum of up to three logs as it is
  uint8_t inv[256];  // inv[0] = 0
  alignas(64) uint8_t mul[256 * 256];  // mul[a * 256 + b] = a x b
  // Row P (2..32): g_0 .. g_(P-1) of g_P(x) = prod (x + alpha^i), i < P.
  int32_t gen[RS_MAX_PAR + 1][RS_GEN_STRIDE];
  // Packed feedback tables: entry f, byte j = f x g_(P-1-j), byte j in word
  // j / 4 at bits 8 (j mod 4); P = 2 in the low 16 bits of one word.
  uint32_t lfsr_p2[256];
  uint32_t lfsr_p4[256];
  rs_lfsr6_t lfsr_p6[256];
  uint32_t lfsr_p8[256][2];
  uint32_t lfsr_p12[256][3];
  uint32_t lfsr_p16[256][4];
  uint32_t lfsr_p20[256][5];
  uint32_t lfsr_p24[256][6];
  uint32_t lfsr_p28[256][7];
  uint32_t lfsr_p32[256][8];
  // Vector constants for multiplication by c: the GF2P8AFFINEQB bit matrix,
  // and c x (0..15) followed by c x (0..15) << 4 for the PSHUFB split.
  alignas(64) uint64_t affine[256];
  alignas(64) uint8_t nibble[256][32];
  // Parity coefficients of the data rows for the vector encoders, by
  // parity count (index of rs_par_list): byte j of enc_coef[p][t] is the
  // coefficient of x^(P-1-j) in x^(P+t) mod g_P, the share of parity row j
  // in a data row followed by t data rows (t <= 254 - P).
  alignas(64) uint8_t enc_coef[RS_NPAR][RS_MAX_ROWS][RS_MAX_PAR];
};

extern rs_tables_t rs_tables;
// 0 until every table above is complete, then 1 (release store).
extern std::atomic<int32_t> rs_init_flag;

// One-time build; safe to call from several threads at once: every caller
// returns after the tables are complete.
void rs_init();
void rs_init_gen_poly();
void rs_init_exp_table();
void rs_init_log_table();
void rs_init_inv_table();
void rs_init_mul_table();
void rs_init_vec_tables();
void rs_init_lfsr_p2(const int32_t* gen_rows);
void rs_init_lfsr_p4(const int32_t* gen_rows);
void rs_init_lfsr_p6(const int32_t* gen_rows);
void rs_init_lfsr_p8(const int32_t* gen_rows);
void rs_init_lfsr_p12(const int32_t* gen_rows);
void rs_init_lfsr_p16(const int32_t* gen_rows);
void rs_init_lfsr_p20(const int32_t* gen_rows);
void rs_init_lfsr_p24(const int32_t* gen_rows);
void rs_init_lfsr_p28(const int32_t* gen_rows);
void rs_init_lfsr_p32(const int32_t* gen_rows);

inline void rs_ensure_init() {
  if (rs_init_flag.load(std::memory_order_acquire) == 0) {
    rs_init();
  }
}

// Field look-ups (the codec's own code indexes the tables directly).
[[nodiscard]] uint8_t rs_gf_log(uint8_t v);
[[nodiscard]] uint8_t rs_gf_mul(uint8_t a, uint8_t b);
// alpha^n for any n (n <= 0 gives the inverse of alpha^|n|).
[[nodiscard]] uint8_t rs_gf_exp(int32_t n);
[[nodiscard]] uint8_t rs_gf_pow(uint8_t a, int32_t n);

// Polynomial over GF(2^8); coef[k] belongs to x^k; degree -1 is zero.
struct rs_poly_t {
  int32_t degree;
  uint8_t coef[255];
};

// out = a x b (out may alias a or b); callers keep deg a + deg b <= 254.
[[nodiscard]] int32_t rs_poly_mul(rs_poly_t* out, const rs_poly_t* a, const rs_poly_t* b);
// out = a x b mod x^n; out must not alias a or b.
[[nodiscard]] int32_t rs_poly_mul_trunc(rs_poly_t* out, const rs_poly_t* a, const rs_poly_t* b, int32_t n);
[[nodiscard]] int32_t rs_poly_set_coef(rs_poly_t* p, int32_t k, uint8_t c);
// -1 for k outside 0..254, 0 above the degree.
[[nodiscard]] int32_t rs_poly_get_coef(const rs_poly_t* p, int32_t k);
[[nodiscard]] int32_t rs_poly_copy(rs_poly_t* dst, const rs_poly_t* src);
int32_t rs_poly_degree(rs_poly_t* p);
// Sum of the even-degree terms at x.
[[nodiscard]] uint8_t rs_poly_eval_even(const rs_poly_t* p, uint8_t x);
[[nodiscard]] int32_t rs_poly_deriv(rs_poly_t* out, const rs_poly_t* in);
