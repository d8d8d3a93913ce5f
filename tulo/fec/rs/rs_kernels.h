// Kernel paths of the Reed-Solomon codec.
//
// The scalar path is the reference: the column-by-column division register
// with the packed feedback tables. Vector paths run the same register on
// many byte columns at once (one vector lane per column) and give the same
// bytes. The path is chosen once per process from the CPU's features and a
// check of its kernels against the scalar path.
#pragma once

#include <cstdint>

enum rs_isa_t : int32_t {
  RS_ISA_SCALAR = 0,
  RS_ISA_SSSE3,        // 16 columns per vector, split-nibble PSHUFB products
  RS_ISA_AVX2,         // 32 columns, PSHUFB
  RS_ISA_AVX2_GFNI,    // 32 columns, GF2P8AFFINEQB
  RS_ISA_AVX512,       // 64 columns, PSHUFB (AVX-512BW)
  RS_ISA_AVX512_GFNI,  // 64 columns, GF2P8AFFINEQB
  RS_ISA_COUNT,
};

[[nodiscard]] const char* rs_isa_name(rs_isa_t isa);
// Built into this library and available on this CPU.
[[nodiscard]] bool rs_isa_supported(rs_isa_t isa);
// The path the encoders and decoders use: the fastest supported one, or
// the scalar path when that one fails its start-up check (rs_kern_check.h,
// logged once). Chosen at the first call.
[[nodiscard]] rs_isa_t rs_isa_active();

constexpr int32_t RS_MAX_PAR = 32;    // largest parity count / erasure count
constexpr int32_t RS_MAX_ROWS = 255;  // length limit of a codeword over GF(2^8)

// The parity counts with an encoder (and erasure counts with a decoder).
constexpr int32_t RS_NPAR = 10;
constexpr uint32_t rs_par_list[RS_NPAR] = {2, 4, 6, 8, 12, 16, 20, 24, 28, 32};
// Index of p in rs_par_list, -1 when p has no encoder.
[[nodiscard]] int32_t rs_par_index(uint32_t p);

// Vector kernels. Callers have checked every argument and built the tables.
// Encode: data rows 0 .. k-1, P parity rows k .. k+P-1 written, columns
// 0 .. col_len-1 (1 <= col_len <= 2048).
using rs_enc_kern_t = void (*)(uint8_t* block, uint32_t k, int32_t col_len);
// Decode: block of n rows (1 <= n <= 255) coded with np parity rows
// (L <= np <= 32); for columns 0 .. ncols-1 the L lost rows (row numbers in
// lost[], distinct, descending) are rebuilt from the first n - np received
// rows (every row is lost or received, none when n <= np), written without
// being read.
using rs_dec_kern_t = void (*)(uint8_t* block, int32_t n, int32_t ncols, const int32_t* lost, int32_t l, int32_t np);

// A decode in two steps, the solve and the apply (each decode kernel runs
// both; benchmarks time them apart). Lost row i (of lost[], as above) is
// sum_t coef[t * l + i] x row src[t] over the ns received rows it reads.
struct rs_dec_plan_t {
  int32_t ns;
  int32_t src[RS_MAX_ROWS];  // ascending
  uint8_t coef[RS_MAX_ROWS * RS_MAX_PAR];
};
// The plan of L lost rows (1 <= L <= np <= 32) of a block of n rows coded
// with np parity rows: it reads the first max(n - np, 0) received rows
// (ns = 0: the block's only codeword is zero).
void rs_dec_solve(rs_dec_plan_t* pl, int32_t n, const int32_t* lost, int32_t l, int32_t np);
// The apply of a plan with ns >= 1 to columns 0 .. ncols-1 of the block.
using rs_dec_apply_t = void (*)(uint8_t* block, int32_t n, int32_t ncols, const rs_dec_plan_t* pl,
                                const int32_t* lost, int32_t l);

struct rs_kern_ops_t {
  rs_enc_kern_t enc[RS_NPAR];
  rs_dec_kern_t dec[RS_NPAR];
  rs_dec_apply_t dec_apply;
};

// Kernels of a vector path, null for the scalar path and for a path this
// CPU lacks.
[[nodiscard]] const rs_kern_ops_t* rs_kern_vec(rs_isa_t isa);
// Kernels of the active path (null: the scalar reference path), chosen once.
[[nodiscard]] const rs_kern_ops_t* rs_kern_active();

// The vector kernels are built from many small always-inlined steps; in an
// unoptimised build they stay ordinary functions, which keeps the compiler's
// memory and time small (the inlined form takes gigabytes at -O0).
#ifdef __OPTIMIZE__
#define RS_FORCE_INLINE __attribute__((always_inline))
#else
#define RS_FORCE_INLINE
#endif

// clang before 20 encodes the one-byte displacement of GF2P8AFFINEQB's
// broadcast memory operand unscaled, while the CPU scales it by the 8-byte
// element: a bit matrix folded into the product from memory at a small
// nonzero offset is read from the wrong address (wrong bytes, no fault).
// The GFNI paths pass every matrix through this, which keeps it in a
// register, so that form is never emitted.
#if defined(__clang__) && __clang_major__ < 20
#define RS_GFNI_IN_REG(v) asm("" : "+v"(v))
#else
#define RS_GFNI_IN_REG(v) static_cast<void>(v)
#endif

#if defined(__x86_64__) || defined(__i386__)
extern const rs_kern_ops_t rs_kern_ops_ssse3;
extern const rs_kern_ops_t rs_kern_ops_avx2;
extern const rs_kern_ops_t rs_kern_ops_avx2_gfni;
extern const rs_kern_ops_t rs_kern_ops_avx512;
extern const rs_kern_ops_t rs_kern_ops_avx512_gfni;
#endif
