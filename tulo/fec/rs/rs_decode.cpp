#include "tulo/fec/rs/rs_decode.h"

#include "tulo/fec/rs/rs_encode.h"
#include "tulo/fec/rs/rs_lfsr.h"
#include "tulo/fec/rs/rs_matrix.h"
#include "tulo/fec/rs/rs_tables.h"

namespace {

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
int32_t rs_decode_run(const rs_kern_ops_t* ops, uint8_t* block, const uint32_t* status, int32_t col_len, int32_t n,
                      uint32_t* out_flag, uint32_t n_par) {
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
  for (int32_t row = n - 1; row >= 0; row--) {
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
    ops->dec[rs_par_index(E)](block, n, ncols, lost, l, np);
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
  rs_gf_matrix_inv(&inv[0][0], &m[0][0], le, RS_MATRIX_MAX);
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

// Scalar code: the look-ups are gathers, which SSE2 vector code can only
// emulate byte by byte (gcc's vectorised form takes twice as long).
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
// d_i(x_r) = prod_(j != i) (x_r + x_j) / prod_(j != i) (x_i + x_j):
// P log look-ups per row read and one power per coefficient, no inversion.
// L > 0 fixes the count of lost rows at compile time (the short loops
// unrolled), 0 takes it from l_any.
namespace {

template <int32_t L>
RS_SCALAR_LOOPS void rs_dec_solve_l(rs_dec_plan_t* pl, int32_t n, const int32_t* lost, int32_t l_any, int32_t np) {
  const int32_t l = L > 0 ? L : l_any;
  const uint8_t* lg_of = rs_tables.log;
  const uint8_t* ex = rs_tables.exp;
  // Erased rows: the lost ones, then the received rows not read.
  const int32_t lp = np < l ? l : np > RS_MAX_PAR ? RS_MAX_PAR : np;
  const int32_t le = n < lp ? n : lp;
  uint32_t xl[RS_MAX_PAR];
  for (int32_t i = 0; i < l; i++) {
    xl[i] = ex[n - 1 - lost[i]];
  }
  // The rows read, ascending; lost[] descends.
  int32_t ns = 0;
  int32_t ne = l;
  for (int32_t r = 0, next = l - 1; r < n; r++) {
    if (next >= 0 && lost[next] == r) {
      next--;
    } else if (ns < n - le) {
      pl->src[ns++] = r;
    } else {
      xl[ne++] = ex[n - 1 - r];
    }
  }
  pl->ns = ns;
  // log of prod_(j != i) (x_i + x_j) over the erased rows, each factor
  // looked up once; the locators are distinct, so no factor is zero.
  uint32_t w[RS_MAX_PAR];
  for (int32_t i = 0; i < l; i++) {
    uint32_t wi = 0;
    for (int32_t j = l; j < le; j++) {
      wi += lg_of[xl[i] ^ xl[j]];
    }
    w[i] = wi;
  }
  for (int32_t i = 1; i < l; i++) {
    uint32_t wi = 0;
#if defined(__clang__)
#pragma clang loop vectorize(disable)
#endif
    for (int32_t j = 0; j < i; j++) {
      const uint32_t v = lg_of[xl[i] ^ xl[j]];
      wi += v;
      w[j] += v;
    }
    w[i] += wi;
  }
  // 255 + log of the inverse (255 .. 509): with a row's sum of logs
  // (0 .. 254) added and its factor's log (0 .. 254) taken away, every
  // index into exp3 stays in 1 .. 763 and needs no reduction.
  uint32_t lw[RS_MAX_PAR];
  for (int32_t i = 0; i < l; i++) {
    lw[i] = 255 + (255 * RS_MAX_PAR - w[i]) % 255;
  }
  uint8_t* coef = pl->coef;
  for (int32_t t = 0; t < ns; t++, coef += l) {
    const uint32_t xr = ex[n - 1 - pl->src[t]];
    uint32_t lg[RS_MAX_PAR];
    uint32_t sum = 0;
#if defined(__clang__)
#pragma clang loop vectorize(disable)
#endif
    for (int32_t j = 0; j < l; j++) {
      const uint32_t v = lg_of[xr ^ xl[j]];
      lg[j] = v;
      sum += v;
    }
    for (int32_t j = l; j < le; j++) {
      sum += lg_of[xr ^ xl[j]];
    }
    const uint8_t* e = rs_tables.exp3 + sum % 255;
#if defined(__clang__)
#pragma clang loop vectorize(disable)
#endif
    for (int32_t i = 0; i < l; i++) {
      coef[i] = e[lw[i] - lg[i]];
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
