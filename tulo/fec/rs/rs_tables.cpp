/*
 * Builds the GF(2^8) field, generator, feedback and vector tables in one global object and offers
 * field and polynomial arithmetic on them. rs_init runs rs_build under a once flag, then publishes
 * the result with a release store that pairs with the acquire load in rs_ensure_init. The rs_gf
 * functions make that call themselves. The rs_poly functions do not, and rs_poly_mul must not:
 * rs_init_gen_poly uses it during the build, where re-entering call_once could deadlock. Callers
 * of those that multiply need the tables built beforehand.
 */
#include "tulo/fec/rs/rs_tables.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

rs_tables_t rs_tables;
std::atomic<int32_t> rs_init_flag{0};

namespace {

std::once_flag rs_once;

// A degree the record can hold: -1 (zero polynomial) .. 254.
bool rs_poly_degree_ok(const rs_poly_t* p) { return p != nullptr && p->degree >= -1 && p->degree <= 254; }

// The order matters: log is read off exp, inv and mul need both, the generators need mul through
// rs_poly_mul, and the vector tables need mul and the generators.
void rs_build() {
  rs_init_exp_table();
  rs_init_log_table();
  rs_init_inv_table();
  rs_init_mul_table();
  rs_init_gen_poly();
  rs_init_vec_tables();
}

// Byte j of the entry for f is f x g_(P-1-j) (generator row P).
uint8_t rs_lfsr_byte(const int32_t* gen_rows, int32_t p, int32_t f, int32_t j) {
  const int32_t g = gen_rows[p * RS_GEN_STRIDE + (p - 1 - j)] & 0xFF;
  return rs_tables.mul[f * 256 + g];
}

// Tables of P = 4w: w words per entry, byte j in word j / 4 at bits 8 (j mod 4).
template <int32_t P>
void rs_pack_words(const int32_t* gen_rows, uint32_t (*table)[P / 4]) {
  for (int32_t f = 0; f < 256; f++) {
    for (int32_t w = 0; w < P / 4; w++) {
      uint32_t word = 0;
      for (int32_t b = 0; b < 4; b++) {
        word |= static_cast<uint32_t>(rs_lfsr_byte(gen_rows, P, f, w * 4 + b)) << (8 * b);
      }
      table[f][w] = word;
    }
  }
}

}  // namespace

void rs_init_exp_table() {
  int32_t v = 1;
  for (int32_t i = 0; i < 255; i++) {
    rs_tables.exp[i] = static_cast<uint8_t>(v);
    v <<= 1;
    // Doubling multiplies by alpha; a carry into bit 8 is reduced by 0x11D, whose low byte is 29.
    // So 128 becomes 256, then 0 ^ 29 = 29, which is exp[8].
    if (v >= 256) {
      v = (v & 254) ^ 29;
    }
  }
  rs_tables.exp[255] = 1;
  for (int32_t i = 0; i < 768; i++) {
    rs_tables.exp3[i] = rs_tables.exp[i % 255];
  }
}

void rs_init_log_table() {
  rs_tables.log[0] = 255;
  // Stops at 254: exp[255] repeats the value 1, and an entry for it would turn log[1] from 0 into
  // 255.
  for (int32_t i = 0; i < 255; i++) {
    rs_tables.log[rs_tables.exp[i]] = static_cast<uint8_t>(i);
  }
}

void rs_init_inv_table() {
  rs_tables.inv[0] = 0;
  for (int32_t v = 1; v < 256; v++) {
    // The inverse of alpha^i is alpha^(255 - i), as alpha^255 = 1. For v = 2 this is exp[254] =
    // 142; for v = 1 the remainder turns index 255 into 0.
    rs_tables.inv[v] = rs_tables.exp[(255 - rs_tables.log[v]) % 255];
  }
}

void rs_init_mul_table() {
  for (int32_t a = 0; a < 256; a++) {
    for (int32_t b = 0; b < 256; b++) {
      // Zero has no logarithm, so it is tested apart; its filler log of 255 would make 0 x 1 come
      // out as exp[0] = 1.
      rs_tables.mul[a * 256 + b] =
          (a == 0 || b == 0) ? 0 : rs_tables.exp[(rs_tables.log[a] + rs_tables.log[b]) % 255];
    }
  }
}

void rs_init_gen_poly() {
  int32_t* rows = &rs_tables.gen[0][0];
  for (int32_t p = 2; p <= RS_MAX_PAR; p++) {
    rs_poly_t g{};
    g.degree = 0;
    g.coef[0] = 1;
    // Each pass multiplies in one factor (x + alpha^i). For p = 2 the result is (x + 1)(x + 2) =
    // x^2 + 3x + 2, stored as 2, 3, 0 and so on.
    for (int32_t i = 0; i < p; i++) {
      rs_poly_t root{};
      root.degree = 1;
      root.coef[0] = rs_tables.exp[i];
      root.coef[1] = 1;
      (void)rs_poly_mul(&g, &g, &root);  // degree at most 32: always fits
    }
    // The leading coefficient, 1 for every p, is left out; for p = 32 it would need a 33rd cell,
    // which the row does not have.
    for (int32_t k = 0; k < RS_GEN_STRIDE; k++) {
      rows[p * RS_GEN_STRIDE + k] = k < p ? g.coef[k] : 0;
    }
  }
  rs_init_lfsr_p2(rows);
  rs_init_lfsr_p4(rows);
  rs_init_lfsr_p6(rows);
  rs_init_lfsr_p8(rows);
  rs_init_lfsr_p12(rows);
  rs_init_lfsr_p16(rows);
  rs_init_lfsr_p20(rows);
  rs_init_lfsr_p24(rows);
  rs_init_lfsr_p28(rows);
  rs_init_lfsr_p32(rows);
}

void rs_init_lfsr_p2(const int32_t* gen_rows) {
  for (int32_t f = 0; f < 256; f++) {
    rs_tables.lfsr_p2[f] = static_cast<uint32_t>(rs_lfsr_byte(gen_rows, 2, f, 0)) |
                           static_cast<uint32_t>(rs_lfsr_byte(gen_rows, 2, f, 1)) << 8;
  }
}

void rs_init_lfsr_p4(const int32_t* gen_rows) {
  rs_pack_words<4>(gen_rows, reinterpret_cast<uint32_t(*)[1]>(rs_tables.lfsr_p4));
}

void rs_init_lfsr_p6(const int32_t* gen_rows) {
  for (int32_t f = 0; f < 256; f++) {
    uint32_t hi = 0;
    for (int32_t b = 0; b < 4; b++) {
      hi |= static_cast<uint32_t>(rs_lfsr_byte(gen_rows, 6, f, 2 + b)) << (8 * b);
    }
    rs_tables.lfsr_p6[f].lo = static_cast<uint16_t>(rs_lfsr_byte(gen_rows, 6, f, 0) |
                                                    rs_lfsr_byte(gen_rows, 6, f, 1) << 8);
    rs_tables.lfsr_p6[f].hi = hi;
  }
}

void rs_init_lfsr_p8(const int32_t* gen_rows) { rs_pack_words<8>(gen_rows, rs_tables.lfsr_p8); }
void rs_init_lfsr_p12(const int32_t* gen_rows) { rs_pack_words<12>(gen_rows, rs_tables.lfsr_p12); }
void rs_init_lfsr_p16(const int32_t* gen_rows) { rs_pack_words<16>(gen_rows, rs_tables.lfsr_p16); }
void rs_init_lfsr_p20(const int32_t* gen_rows) { rs_pack_words<20>(gen_rows, rs_tables.lfsr_p20); }
void rs_init_lfsr_p24(const int32_t* gen_rows) { rs_pack_words<24>(gen_rows, rs_tables.lfsr_p24); }
void rs_init_lfsr_p28(const int32_t* gen_rows) { rs_pack_words<28>(gen_rows, rs_tables.lfsr_p28); }
void rs_init_lfsr_p32(const int32_t* gen_rows) { rs_pack_words<32>(gen_rows, rs_tables.lfsr_p32); }

void rs_init_vec_tables() {
  for (int32_t c = 0; c < 256; c++) {
    // GF2P8AFFINEQB: result bit i is the parity of (matrix byte 7-i AND x),
    // so byte 7-i holds bit i of c x 2^j at bit j.
    uint64_t m = 0;
    for (int32_t i = 0; i < 8; i++) {
      uint64_t row = 0;
      for (int32_t j = 0; j < 8; j++) {
        row |= static_cast<uint64_t>((rs_tables.mul[c * 256 + (1 << j)] >> i) & 1) << j;
      }
      m |= row << (8 * (7 - i));
    }
    rs_tables.affine[c] = m;
    // A byte is the XOR of its two nibble parts and products distribute over XOR: c x 0x53 =
    // nibble[c][3] ^ nibble[c][16 + 5].
    for (int32_t x = 0; x < 16; x++) {
      rs_tables.nibble[c][x] = rs_tables.mul[c * 256 + x];
      rs_tables.nibble[c][16 + x] = rs_tables.mul[c * 256 + (x << 4)];
    }
  }
  for (int32_t pi = 0; pi < RS_NPAR; pi++) {
    // x^P mod g_P is g_P less its leading term; each further power is the
    // division register shifted with a zero input.
    const int32_t p = static_cast<int32_t>(rs_par_list[pi]);
    const int32_t* g = rs_tables.gen[p];
    uint8_t b[RS_MAX_PAR];
    for (int32_t j = 0; j < p; j++) {
      b[j] = static_cast<uint8_t>(g[p - 1 - j]);
    }
    for (int32_t t = 0; t + p < RS_MAX_ROWS; t++) {
      std::memcpy(rs_tables.enc_coef[pi][t], b, static_cast<size_t>(p));
      // The row of the old b[0] is fixed before the loop overwrites it, and ascending j reads b[j
      // + 1] before it changes. For p = 2, b = {3, 2} becomes {2 ^ 3 x 3, 3 x 2} = {7, 6}, so x^3
      // mod g_P = 7x + 6.
      const uint8_t* mf = &rs_tables.mul[b[0] * 256];
      for (int32_t j = 0; j + 1 < p; j++) {
        b[j] = static_cast<uint8_t>(b[j + 1] ^ mf[g[p - 1 - j] & 0xFF]);
      }
      b[p - 1] = mf[g[0] & 0xFF];
    }
  }
}

void rs_init() {
  // Several tuFecE threads may arrive at once; call_once makes the others
  // wait until the build is complete.
  std::call_once(rs_once, [] {
    rs_build();
    rs_init_flag.store(1, std::memory_order_release);
  });
}

uint8_t rs_gf_log(uint8_t v) {
  rs_ensure_init();
  return rs_tables.log[v];
}

uint8_t rs_gf_mul(uint8_t a, uint8_t b) {
  rs_ensure_init();
  return rs_tables.mul[a * 256 + b];
}

uint8_t rs_gf_exp(int32_t n) {
  rs_ensure_init();
  // Widened before the negation, since the negated minimum does not fit 32 bits. For n = -1 the
  // look-ups give exp[1] = 2, then inv[2] = 142; n = 0 also takes the inverse, inv[1] = 1.
  const int64_t mag = n < 0 ? -static_cast<int64_t>(n) : n;
  const uint8_t e = rs_tables.exp[mag % 255];
  return n > 0 ? e : rs_tables.inv[e];
}

uint8_t rs_gf_pow(uint8_t a, int32_t n) {
  rs_ensure_init();
  if (a == 0) {
    return n == 0 ? 1 : 0;
  }
  if (n == 0) {
    return 1;
  }
  // 64-bit product: log x n overflows 32 bits for large n.
  const int64_t mag = n < 0 ? -static_cast<int64_t>(n) : n;
  const uint8_t e = rs_tables.exp[(rs_tables.log[a] * mag) % 255];
  return n > 0 ? e : rs_tables.inv[e];
}

int32_t rs_poly_mul(rs_poly_t* out, const rs_poly_t* a, const rs_poly_t* b) {
  if (out == nullptr || !rs_poly_degree_ok(a) || !rs_poly_degree_ok(b)) {
    return -1;
  }
  if (a->degree < 0 || b->degree < 0) {
    out->degree = -1;
    return 1;
  }
  const int32_t deg = a->degree + b->degree;
  if (deg > 254) {
    return -1;  // does not fit the record
  }
  rs_poly_t scratch{};
  for (int32_t i = 0; i <= a->degree; i++) {
    const uint8_t* row = &rs_tables.mul[a->coef[i] * 256];
    for (int32_t j = 0; j <= b->degree; j++) {
      scratch.coef[i + j] ^= row[b->coef[j]];
    }
  }
  scratch.degree = deg;
  rs_poly_degree(&scratch);
  out->degree = scratch.degree;
  // Cells of out above the new degree keep their old contents, so readers must go by the degree.
  if (scratch.degree >= 0) {
    std::memcpy(out->coef, scratch.coef, static_cast<size_t>(scratch.degree) + 1);
  }
  return 1;
}

int32_t rs_poly_mul_trunc(rs_poly_t* out, const rs_poly_t* a, const rs_poly_t* b, int32_t n) {
  if (out == nullptr || !rs_poly_degree_ok(a) || !rs_poly_degree_ok(b) || out == a || out == b) {
    return -1;
  }
  // Clearing out before the factors are read is why an alias is refused above. Terms of x^n and
  // higher are then dropped, where rs_poly_mul refuses a product that is too long.
  std::memset(out, 0, sizeof(*out));
  out->degree = -1;
  if (n <= 0 || a->degree < 0 || b->degree < 0) {
    return 1;
  }
  const int32_t top = n < 255 ? n : 255;
  for (int32_t i = 0; i <= a->degree && i < top; i++) {
    const uint8_t* row = &rs_tables.mul[a->coef[i] * 256];
    for (int32_t j = 0; j <= b->degree && i + j < top; j++) {
      out->coef[i + j] ^= row[b->coef[j]];
    }
  }
  out->degree = top - 1;
  rs_poly_degree(out);
  return 1;
}

int32_t rs_poly_set_coef(rs_poly_t* p, int32_t k, uint8_t c) {
  if (!rs_poly_degree_ok(p) || k < 0 || k > 254) {
    return 0;
  }
  if (k > p->degree && c != 0) {
    // The cells between the old degree and k may hold leftovers and now become part of the
    // polynomial.
    for (int32_t i = p->degree + 1; i < k; i++) {
      p->coef[i] = 0;
    }
    p->degree = k;
  }
  p->coef[k] = c;
  return 1;
}

int32_t rs_poly_get_coef(const rs_poly_t* p, int32_t k) {
  if (!rs_poly_degree_ok(p) || k < 0 || k > 254) {
    return -1;
  }
  return k > p->degree ? 0 : p->coef[k];
}

int32_t rs_poly_copy(rs_poly_t* dst, const rs_poly_t* src) {
  if (dst == nullptr || !rs_poly_degree_ok(src)) {
    return -1;
  }
  dst->degree = src->degree;
  if (src->degree >= 0) {
    std::memmove(dst->coef, src->coef, static_cast<size_t>(src->degree) + 1);
  }
  return 1;
}

int32_t rs_poly_degree(rs_poly_t* p) {
  if (p == nullptr) {
    return -1;
  }
  // The search only goes down, so the stored degree must start no lower than the real one. If
  // every coefficient is zero it ends at -1.
  int32_t d = p->degree > 254 ? 254 : p->degree;
  while (d >= 0 && p->coef[d] == 0) {
    d--;
  }
  p->degree = d < -1 ? -1 : d;
  return p->degree;
}

uint8_t rs_poly_eval_even(const rs_poly_t* p, uint8_t x) {
  if (!rs_poly_degree_ok(p) || p->degree < 0) {
    return 0;
  }
  const uint8_t* x2 = &rs_tables.mul[rs_tables.mul[x * 256 + x] * 256];
  uint8_t s = 0;
  // Horner's rule in x^2 from the highest even term: degree 5 starts at k = 4 and forms (c4 x^2 +
  // c2) x^2 + c0.
  for (int32_t k = p->degree & ~1; k >= 0; k -= 2) {
    s = x2[s] ^ p->coef[k];
  }
  return s;
}

int32_t rs_poly_deriv(rs_poly_t* out, const rs_poly_t* in) {
  if (out == nullptr || !rs_poly_degree_ok(in)) {
    return -1;
  }
  const int32_t deg = in->degree;
  if (deg < 1) {
    out->degree = -1;
    return 1;
  }
  rs_poly_t d{};
  int32_t top = 0;
  for (int32_t k = 0; k < deg; k++) {
    // In characteristic 2 the factor k + 1 counts as 1 when odd and 0 when even, so only
    // odd-degree terms survive: 3 + 5x + 7x^2 + 9x^3 becomes 5 + 9x^2.
    d.coef[k] = (k % 2 == 0) ? in->coef[k + 1] : 0;
    if (d.coef[k] != 0) {
      top = k;
    }
  }
  out->degree = top;
  std::memcpy(out->coef, d.coef, static_cast<size_t>(deg));
  return 1;
}
