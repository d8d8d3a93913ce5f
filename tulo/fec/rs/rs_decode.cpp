#include "tulo/fec/rs/rs_decode.h"

#include "tulo/fec/rs/rs_encode.h"
#include "tulo/fec/rs/rs_lfsr.h"
#include "tulo/fec/rs/rs_matrix.h"
#include "tulo/fec/rs/rs_tables.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

constexpr int32_t rs_par_slot(int32_t e) {
  int32_t i = 0;
  while (static_cast<int32_t>(rs_par_list[i]) != e) {
    i++;
  }
  return i;
}

// Syndromes of column j: the remainder of the column modulo g_E by the
// division register (rows 0 .. E-1 loaded, each further row shifted in),
// then S_k = remainder(alpha^k) by Horner's rule; g_E(alpha^k) = 0 makes
// that r(alpha^k).
template <int32_t E>
void rs_syndrome_col(uint32_t* s, const uint8_t* block, int32_t j, int32_t n) {
  rs_lfsr_reg<E> r;
  const int32_t first = n < E ? n : E;
  for (int32_t p = 0; p < first; p++) {
    // With fewer rows than E the rows take the low-order places.
    r.set_byte(E - first + p, block[p * RS_MEM_COLUMN + j]);
  }
  for (int32_t row = E; row < n; row++) {
    r.shift_in(block[row * RS_MEM_COLUMN + j], r.byte0());
  }
  uint8_t x = 1;
  for (int32_t k = 0; k < E; k++) {
    const uint8_t* mx = &rs_tables.mul[x * 256];
    uint8_t v = r.byte(0);
    for (int32_t p = 1; p < E; p++) {
      v = mx[v] ^ r.byte(p);
    }
    s[k] = v;
    x = rs_tables.mul[x * 256 + 2];
  }
}

template <int32_t E, int32_t V>
void rs_syndrome_cols(uint32_t* const* s, const uint8_t* block, int32_t j, int32_t n) {
  for (int32_t c = 0; c < V; c++) {
    rs_syndrome_col<E>(s[c], block, j + c, n);
  }
}

// Reference column loop: the column routine of V, then each lost row's
// difference from the syndromes S_0 .. S_(le-1) and the inverse of the le
// erased rows' locator powers (the l lost rows first).
template <int32_t E, int32_t V>
void rs_decode_ref(uint8_t* block, int32_t n, int32_t col_len, const int32_t* lost_off, int32_t l, int32_t le,
                   const uint32_t (*inv)[RS_MATRIX_MAX]) {
  uint32_t syn[V][E];
  uint32_t* sp[V];
  for (int32_t c = 0; c < V; c++) {
    sp[c] = syn[c];
  }
  auto solve = [&](int32_t j) {
    for (int32_t i = 0; i < l; i++) {
      for (int32_t c = 0; c < V; c++) {
        uint8_t e = 0;
        for (int32_t k = 0; k < le; k++) {
          e ^= rs_tables.mul[syn[c][k] * 256 + inv[i][k]];
        }
        block[lost_off[i] + j + c] ^= e;
      }
    }
  };
  if constexpr (V == 1) {
    for (int32_t j = col_len - 1; j >= 0; j--) {
      rs_syndrome_cols<E, 1>(sp, block, j, n);
      solve(j);
    }
  } else {
    for (int32_t j = 0; j + V <= col_len; j += V) {
      rs_syndrome_cols<E, V>(sp, block, j, n);
      solve(j);
    }
  }
}

template <int32_t E, int32_t V>
[[nodiscard]] int32_t rs_decode_run(const rs_kern_ops_t* ops, uint8_t* block, const uint32_t* status, int32_t col_len,
                                    int32_t n, uint32_t* out_flag, uint32_t n_par) {
  rs_ensure_init();
  if (out_flag == nullptr) {
    return -1;
  }
  *out_flag = 0;
  if (n_par > static_cast<uint32_t>(E)) {
    return 0;
  }
  // More rows than a codeword has would index past the locator table; more
  // columns than a row has would run into the next row.
  if (n > RS_MAX_ROWS || col_len > RS_MEM_COLUMN || (n > 0 && (block == nullptr || status == nullptr))) {
    return -1;
  }
  int32_t lost[RS_MAX_ROWS];
  int32_t l = 0;
  int32_t row = n;
#ifdef __SSE2__
  // Four status words per compare, from the top; most groups hold no lost
  // row and cost one branch.
  const __m128i lost_word = _mm_set1_epi32(static_cast<int32_t>(RS_ROW_LOST));
  for (; row >= 4; row -= 4) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(status + row - 4));
    auto m = static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(s, lost_word))));
    while (m != 0) {
      const int32_t b = 31 - __builtin_clz(m);
      lost[l++] = row - 4 + b;
      m &= ~(1u << b);
    }
  }
#endif
  while (row > 0) {
    row--;
    if (status[row] == RS_ROW_LOST) {
      lost[l++] = row;
    }
  }
  if (l > E || l > static_cast<int32_t>(n_par)) {
    *out_flag = 1;
    return 1;
  }
  if (l == 0) {
    return 1;
  }
  if (col_len <= 0) {
    return 1;
  }
  const int32_t ncols = V == 1 ? col_len : col_len / V * V;
  if (ncols == 0) {
    return 1;
  }
  const auto np = static_cast<int32_t>(n_par);
  if (ops != nullptr) {
    constexpr int32_t slot = rs_par_slot(E);
    ops->dec[slot](block, n, ncols, lost, l, np);
    return 1;
  }
  // The lost rows are rebuilt from the first n - n_par received rows, as
  // the vector paths do: the received rows after them are erased too (le
  // erasures, never written), so that every path gives the same bytes
  // whether or not the received rows form a codeword.
  const int32_t le = n < np ? n : np;
  int32_t erased[RS_MAX_PAR];
  for (int32_t i = 0; i < l; i++) {
    erased[i] = lost[i];
  }
  for (int32_t row = 0, seen = 0, i = l; row < n; row++) {
    if (status[row] != RS_ROW_LOST && seen++ >= n - le) {
      erased[i++] = row;
    }
  }
  // Only the leading le x le blocks are written and read.
  uint32_t m[RS_MATRIX_MAX][RS_MATRIX_MAX];
  uint32_t inv[RS_MATRIX_MAX][RS_MATRIX_MAX];
  for (int32_t i = 0; i < le; i++) {
    const uint8_t x = rs_tables.exp[n - 1 - erased[i]];
    uint8_t v = rs_tables.exp[0];
    for (int32_t k = 0; k < le; k++) {
      m[k][i] = v;
      v = rs_tables.mul[v * 256 + x];
    }
  }
  // le <= 32 distinct rows of a codeword of at most 255: distinct locators,
  // so the Vandermonde matrix is invertible and fits the work copy.
  (void)rs_gf_matrix_inv(&inv[0][0], &m[0][0], le, RS_MATRIX_MAX);
  int32_t lost_off[RS_MAX_PAR];
  for (int32_t i = 0; i < l; i++) {
    lost_off[i] = lost[i] * RS_MEM_COLUMN;
  }
  rs_decode_ref<E, V>(block, n, ncols, lost_off, l, le, inv);
  return 1;
}

using rs_dec_fn = int32_t (*)(const rs_kern_ops_t*, uint8_t*, const uint32_t*, int32_t, int32_t, uint32_t*, uint32_t);

template <int32_t E>
constexpr rs_dec_fn rs_dec_by_v(uint32_t v) {
  return v == 1 ? rs_decode_run<E, 1> : v == 4 ? rs_decode_run<E, 4> : v == 8 ? rs_decode_run<E, 8> : nullptr;
}

rs_dec_fn rs_dec_lookup(uint32_t e, uint32_t v) {
  switch (e) {
    case 2: return rs_dec_by_v<2>(v);
    case 4: return rs_dec_by_v<4>(v);
    case 6: return rs_dec_by_v<6>(v);
    case 8: return rs_dec_by_v<8>(v);
    case 12: return rs_dec_by_v<12>(v);
    case 16: return rs_dec_by_v<16>(v);
    case 20: return rs_dec_by_v<20>(v);
    case 24: return rs_dec_by_v<24>(v);
    case 28: return rs_dec_by_v<28>(v);
    case 32: return rs_dec_by_v<32>(v);
    default: return nullptr;
  }
}

}  // namespace

// Scalar code: the exp look-ups are gathers, which SSE2 vector code can
// only emulate byte by byte (gcc's vectorised form takes twice as long).
#if defined(__GNUC__) && !defined(__clang__)
#define RS_SCALAR_LOOPS __attribute__((optimize("no-tree-vectorize")))
#else
#define RS_SCALAR_LOOPS
#endif

// Lost row i is sum_r d_i(x_r) row_r over the first K = n - P received
// rows r (P the block's parity count), with x_r = alpha^(n-1-r) the row's
// locator and d_i the polynomial of degree below P that is 1 at x_i and 0
// at the locators of the other erased rows: the other lost rows and the
// received rows after the first K. It is a row of the P x P inverse of the
// erased rows' locator powers x_j^k, k < P: solving from the syndromes
// S_k = r(alpha^k), k < P, gives the same bytes whatever the erased rows
// held, and a codeword of P parity rows is fixed by any K of its rows, so
// the rows past the first K need not be read. As a product,
// d_i(x_r) = prod_(j != i) (x_r + x_j) / prod_(j != i) (x_i + x_j).
//
// The locators are consecutive powers of alpha, so with Zech's logarithm
// Z(m) = log(1 + alpha^m) a factor's log is log(x_r + x_j) = (n-1-e_j) +
// Z(e_j - r) for rows r and e_j: a function of the row difference. With
// T(r) = sum_j Z(e_j - r) over the erased rows (Z(0) taken as 0) the terms
// n-1-e_j of numerator and denominator cancel and
//   log d_i(x_r) = T(r) - T(e_i) - Z(e_i - r)  (mod 255).
// For one erased row the Z terms of consecutive rows r are consecutive
// bytes of one table, so T of 16 rows is one 16-byte load per erased row
// and the exponents of 16 rows one load per lost row (SSE2, part of the
// x86-64 base); only the final exp look-up is a gather, one per
// coefficient. Measured against a log look-up per (row read, erased row)
// and an exp look-up per coefficient: half the time (two thirds at P = 2),
// 1.1-1.6% of an SSSE3 decode instead of 2.2-3.1% (K = 20 and 100).
namespace {

// rs_zech[255 + d] = Z(-d) for d = r - e in -255 .. 256, Z(0) = 0.
struct rs_zech_t {
  uint8_t z[512];
};

constexpr rs_zech_t rs_make_zech() {
  uint8_t ex[255] = {};
  uint8_t lg[256] = {};
  uint32_t v = 1;
  for (int32_t i = 0; i < 255; i++) {
    ex[i] = static_cast<uint8_t>(v);
    lg[v] = static_cast<uint8_t>(i);
    v <<= 1;
    if ((v & 0x100) != 0) {
      v ^= RS_PRIM_POLY;
    }
  }
  rs_zech_t t{};
  for (int32_t k = 0; k < 512; k++) {
    const int32_t m = ((255 - k) % 255 + 255) % 255;
    t.z[k] = m == 0 ? 0 : lg[1 ^ ex[m]];
  }
  return t;
}

constexpr rs_zech_t rs_zech = rs_make_zech();

// tm[r] = T(r) mod 255, as 0 .. 256, for rows r0 .. r0+15 (z = rs_zech.z +
// 255, er[] the le erased rows).
inline void rs_dec_tsum(uint16_t* tm, int32_t r0, const uint8_t* z, const int32_t* er, int32_t le) {
#ifdef __SSE2__
  const __m128i zero = _mm_setzero_si128();
  __m128i a0 = zero;
  __m128i a1 = zero;
  for (int32_t j = 0; j < le; j++) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(z + r0 - er[j]));
    a0 = _mm_add_epi16(a0, _mm_unpacklo_epi8(v, zero));
    a1 = _mm_add_epi16(a1, _mm_unpackhi_epi8(v, zero));
  }
  // 256 = 1 mod 255: two folds take a sum of up to 32 x 254 to 0 .. 256.
  const __m128i m = _mm_set1_epi16(255);
  for (int32_t f = 0; f < 2; f++) {
    a0 = _mm_add_epi16(_mm_and_si128(a0, m), _mm_srli_epi16(a0, 8));
    a1 = _mm_add_epi16(_mm_and_si128(a1, m), _mm_srli_epi16(a1, 8));
  }
  _mm_store_si128(reinterpret_cast<__m128i*>(tm + r0), a0);
  _mm_store_si128(reinterpret_cast<__m128i*>(tm + r0 + 8), a1);
#else
  for (int32_t q = 0; q < 16; q++) {
    uint32_t a = 0;
    for (int32_t j = 0; j < le; j++) {
      a += z[r0 + q - er[j]];
    }
    a = (a & 255) + (a >> 8);
    tm[r0 + q] = static_cast<uint16_t>((a & 255) + (a >> 8));
  }
#endif
}

// ix[r] = c + tm[r] - zr[r] (an exp3 index) for rows r0 .. r0+15.
inline void rs_dec_expo(uint16_t* ix, int32_t r0, const uint16_t* tm, const uint8_t* zr, uint16_t c) {
#ifdef __SSE2__
  const __m128i zero = _mm_setzero_si128();
  const __m128i cv = _mm_set1_epi16(static_cast<int16_t>(c));
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(zr + r0));
  const __m128i t0 = _mm_load_si128(reinterpret_cast<const __m128i*>(tm + r0));
  const __m128i t1 = _mm_load_si128(reinterpret_cast<const __m128i*>(tm + r0 + 8));
  _mm_store_si128(reinterpret_cast<__m128i*>(ix + r0), _mm_sub_epi16(_mm_add_epi16(t0, cv), _mm_unpacklo_epi8(v, zero)));
  _mm_store_si128(reinterpret_cast<__m128i*>(ix + r0 + 8),
                  _mm_sub_epi16(_mm_add_epi16(t1, cv), _mm_unpackhi_epi8(v, zero)));
#else
  for (int32_t q = 0; q < 16; q++) {
    ix[r0 + q] = static_cast<uint16_t>(c + tm[r0 + q] - zr[r0 + q]);
  }
#endif
}

// L > 0 fixes the count of lost rows at compile time (the short loops
// unrolled), 0 takes it from l_any.
template <int32_t L>
RS_SCALAR_LOOPS void rs_dec_solve_l(rs_dec_plan_t* pl, int32_t n, const int32_t* lost, int32_t l_any, int32_t np) {
  const int32_t l = L > 0 ? L : l_any;
  // Erased rows: the lost ones, then the received rows not read.
  const int32_t lp = np < l ? l : np > RS_MAX_PAR ? RS_MAX_PAR : np;
  const int32_t le = n < lp ? n : lp;
  int32_t er[RS_MAX_PAR];
  for (int32_t i = 0; i < l; i++) {
    er[i] = lost[i];
  }
  // The rows read, ascending, run by run between the lost rows (lost[]
  // descends): a branch per run, not per row.
  const int32_t nread = n - le;
  int32_t ns = 0;
  int32_t ne = l;
  for (int32_t k = l - 1, r = 0; k >= -1; k--) {
    const int32_t end = k >= 0 ? lost[k] : n;
    const int32_t take = end - r < nread - ns ? end - r : nread - ns;
    for (int32_t q = 0; q < take; q++) {
      pl->src[ns + q] = r + q;
    }
    ns += take;
    r += take;
    for (; r < end; r++) {
      er[ne++] = r;
    }
    r = end + 1;
  }
  pl->ns = ns;
  if (ns == 0) {
    return;
  }
  const uint8_t* z = rs_zech.z + 255;
  // Rows 0 .. n-1 rounded up to whole 16-row steps: every index into
  // rs_zech stays in 1 .. 510, into tm below 256.
  alignas(16) uint16_t tm[256];
  for (int32_t r0 = 0; r0 < n; r0 += 16) {
    rs_dec_tsum(tm, r0, z, er, le);
  }
  // Exponents of the rows read, lost row i at ix[i * RS_ZSTEP + r]: c_i =
  // 510 - T(e_i) (254 .. 510), plus T(r) (0 .. 256) less Z (0 .. 254),
  // keeps every index into exp3 in 0 .. 766 with no reduction.
  const int32_t lo = pl->src[0] & ~15;
  const int32_t hi = pl->src[ns - 1] + 1;
  constexpr int32_t RS_ZSTEP = 256;
  alignas(16) uint16_t ix[RS_MAX_PAR * RS_ZSTEP];
  for (int32_t i = 0; i < l; i++) {
    const uint8_t* zr = z - er[i];
    const auto c = static_cast<uint16_t>(510 - tm[er[i]]);
    for (int32_t r0 = lo; r0 < hi; r0 += 16) {
      rs_dec_expo(ix + i * RS_ZSTEP, r0, tm, zr, c);
    }
  }
  const uint8_t* e3 = rs_tables.exp3;
  uint8_t* coef = pl->coef;
  for (int32_t t = 0; t < ns; t++, coef += l) {
    const uint16_t* x = ix + pl->src[t];
#if defined(__clang__)
#pragma clang loop vectorize(disable)
#endif
    for (int32_t i = 0; i < l; i++) {
      coef[i] = e3[x[i * RS_ZSTEP]];
    }
  }
}

}  // namespace

void rs_dec_solve(rs_dec_plan_t* pl, int32_t n, const int32_t* lost, int32_t l, int32_t np) {
  switch (l) {
    case 1: return rs_dec_solve_l<1>(pl, n, lost, l, np);
    case 2: return rs_dec_solve_l<2>(pl, n, lost, l, np);
    case 3: return rs_dec_solve_l<3>(pl, n, lost, l, np);
    case 4: return rs_dec_solve_l<4>(pl, n, lost, l, np);
    case 5: return rs_dec_solve_l<5>(pl, n, lost, l, np);
    case 6: return rs_dec_solve_l<6>(pl, n, lost, l, np);
    case 7: return rs_dec_solve_l<7>(pl, n, lost, l, np);
    case 8: return rs_dec_solve_l<8>(pl, n, lost, l, np);
    default: return rs_dec_solve_l<0>(pl, n, lost, l, np);
  }
}

int32_t rs_decode_isa(rs_isa_t isa, uint32_t e, uint32_t v, uint8_t* block, const uint32_t* status, int32_t col_len,
                      int32_t n, uint32_t* out_flag, uint32_t n_par) {
  const rs_dec_fn fn = rs_dec_lookup(e, v);
  if (fn == nullptr || !rs_isa_supported(isa)) {
    return -1;
  }
  return fn(rs_kern_vec(isa), block, status, col_len, n, out_flag, n_par);
}

#define RS_DECODER(E, V)                                                                                   \
  int32_t rs_decode_e##E##_b##V(uint8_t* block, const uint32_t* status, int32_t col_len, int32_t n,       \
                                uint32_t* out_flag, uint32_t n_par) {                                     \
    return rs_decode_run<E, V>(rs_kern_active(), block, status, col_len, n, out_flag, n_par);               \
  }

#define RS_SYNDROMES(E)                                                                                    \
  int32_t rs_syndrome_e##E##_b1(uint32_t* s, const uint8_t* block, int32_t j, int32_t n) {                \
    rs_ensure_init();                                                                                      \
    rs_syndrome_col<E>(s, block, j, n);                                                                    \
    return 1;                                                                                              \
  }                                                                                                        \
  int32_t rs_syndrome_e##E##_b4(uint32_t* s0, uint32_t* s1, uint32_t* s2, uint32_t* s3, const uint8_t* block, \
                                int32_t j, int32_t n) {                                                   \
    rs_ensure_init();                                                                                      \
    uint32_t* const s[4] = {s0, s1, s2, s3};                                                               \
    rs_syndrome_cols<E, 4>(s, block, j, n);                                                                \
    return 1;                                                                                              \
  }                                                                                                        \
  int32_t rs_syndrome_e##E##_b8(uint32_t* s0, uint32_t* s1, uint32_t* s2, uint32_t* s3, uint32_t* s4,     \
                                uint32_t* s5, uint32_t* s6, uint32_t* s7, const uint8_t* block, int32_t j, \
                                int32_t n) {                                                              \
    rs_ensure_init();                                                                                      \
    uint32_t* const s[8] = {s0, s1, s2, s3, s4, s5, s6, s7};                                               \
    rs_syndrome_cols<E, 8>(s, block, j, n);                                                                \
    return 1;                                                                                              \
  }

#define RS_DECODER_FAMILY(E) \
  RS_DECODER(E, 1)           \
  RS_DECODER(E, 4)           \
  RS_DECODER(E, 8)           \
  RS_SYNDROMES(E)

RS_DECODER_FAMILY(2)
RS_DECODER_FAMILY(4)
RS_DECODER_FAMILY(6)
RS_DECODER_FAMILY(8)
RS_DECODER_FAMILY(12)
RS_DECODER_FAMILY(16)
RS_DECODER_FAMILY(20)
RS_DECODER_FAMILY(24)
RS_DECODER_FAMILY(28)
RS_DECODER_FAMILY(32)
