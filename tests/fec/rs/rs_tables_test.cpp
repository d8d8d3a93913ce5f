// label: threads
#include "tulo/fec/rs/rs_tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "fec/rs/rs_oracle.h"

namespace {

// Runs rs_init before each test, so every test of this fixture finds the tables built even when it
// is run alone.
class RsTables : public ::testing::Test {
 protected:
  void SetUp() override { rs_init(); }
};

// The exp table holds powers of 2 reduced by 0x11D: 128 doubled is 256, and 256 ^ 0x11D = 29. The
// powers repeat after 255 steps, hence exp[255] = 1 and exp[254] = 142, the inverse of 2. Zero has
// no logarithm or inverse; its entries are 255, which is outside the exponents 0 to 254, and 0.
TEST_F(RsTables, ExpLogInverseKnownValues) {
  const uint8_t exp_start[] = {1, 2, 4, 8, 16, 32, 64, 128, 29, 58};
  for (size_t i = 0; i < sizeof(exp_start); i++) {
    EXPECT_EQ(rs_tables.exp[i], exp_start[i]) << i;
  }
  EXPECT_EQ(rs_tables.exp[254], 142);
  EXPECT_EQ(rs_tables.exp[255], 1);
  EXPECT_EQ(rs_tables.log[0], 255);
  EXPECT_EQ(rs_tables.log[1], 0);
  EXPECT_EQ(rs_tables.log[2], 1);
  EXPECT_EQ(rs_tables.log[3], 25);
  EXPECT_EQ(rs_tables.inv[0], 0);
  EXPECT_EQ(rs_tables.inv[1], 1);
  EXPECT_EQ(rs_tables.inv[2], 142);
  EXPECT_EQ(rs_tables.inv[3], 244);
  EXPECT_EQ(rs_tables.mul[2 * 256 + 142], 1);
}

// The whole product table, every inverse and every vector constant against
// bitwise multiplication.
TEST_F(RsTables, ProductsMatchBitwiseMultiplication) {
  for (int a = 0; a < 256; a++) {
    for (int b = 0; b < 256; b++) {
      ASSERT_EQ(rs_tables.mul[a * 256 + b], rs_oracle::mul(a, b)) << a << " x " << b;
    }
    if (a != 0) {
      ASSERT_EQ(rs_oracle::mul(a, rs_tables.inv[a]), 1) << a;
    }
    // Multiplication distributes over XOR, so a product splits into two 16-entry lookups: a x 0x53
    // is nibble[a][3] ^ nibble[a][16 + 5].
    for (int x = 0; x < 16; x++) {
      ASSERT_EQ(rs_tables.nibble[a][x], rs_oracle::mul(a, x));
      ASSERT_EQ(rs_tables.nibble[a][16 + x], rs_oracle::mul(a, x << 4));
    }
    // GF2P8AFFINEQB semantics: result bit i = parity(matrix byte 7-i & x).
    const uint64_t m = rs_tables.affine[a];
    // Each matrix byte selects the bits of x that are XORed into one result bit. For a = 1 bit i
    // of the result is bit i of x, so byte 7-i is 1 << i and the whole constant is
    // 0x0102040810204080.
    for (int x = 0; x < 256; x++) {
      uint8_t y = 0;
      for (int i = 0; i < 8; i++) {
        y |= static_cast<uint8_t>(__builtin_parity((m >> (8 * (7 - i))) & 0xFF & x) << i);
      }
      ASSERT_EQ(y, rs_oracle::mul(a, x)) << a << " x " << x;
    }
  }
}

TEST_F(RsTables, GeneratorPolynomials) {
  // Coefficients are stored lowest first without the leading 1: (x + 1)(x + 2) = x^2 + 3x + 2 is
  // kept as {2, 3}.
  const int32_t g2[] = {2, 3};
  const int32_t g4[] = {64, 120, 54, 15};
  const int32_t g8[] = {24, 200, 173, 239, 54, 81, 11, 255};
  EXPECT_EQ(0, std::memcmp(rs_tables.gen[2], g2, sizeof(g2)));
  EXPECT_EQ(0, std::memcmp(rs_tables.gen[4], g4, sizeof(g4)));
  EXPECT_EQ(0, std::memcmp(rs_tables.gen[8], g8, sizeof(g8)));
  for (int p = 2; p <= RS_MAX_PAR; p++) {
    const std::vector<uint8_t> want = rs_oracle::generator(p);  // highest first
    for (int k = 0; k < RS_GEN_STRIDE; k++) {
      // The oracle lists the highest coefficient first, so x^k is at want[p - k]. Slots from k = p
      // on must be zero, which also covers the leading 1 that is not stored.
      ASSERT_EQ(rs_tables.gen[p][k], k < p ? want[p - k] : 0) << "P=" << p << " k=" << k;
    }
  }
}

// Byte j of entry f is f x g_(P-1-j); entry 0 is zero, entry 1 the
// generator itself; layout per P as the encoders read it.
TEST_F(RsTables, PackedFeedbackTables) {
  // Fetches byte j of a packed entry whatever its word layout. P = 6 splits into two bytes in lo
  // and four in hi, so j = 5 is the top byte of hi; from P = 8 on there are four bytes to a word,
  // so j = 5 is the second byte of word 1. For P = 2 and f = 1 the bytes are 3, 2, an entry of
  // 0x0203.
  auto byte_of = [](uint32_t p, int f, int j) -> int {
    switch (p) {
      case 2:
        return j < 2 ? (rs_tables.lfsr_p2[f] >> (8 * j)) & 0xFF : -1;
      case 4:
        return (rs_tables.lfsr_p4[f] >> (8 * j)) & 0xFF;
      case 6:
        return j < 2 ? (rs_tables.lfsr_p6[f].lo >> (8 * j)) & 0xFF : (rs_tables.lfsr_p6[f].hi >> (8 * (j - 2))) & 0xFF;
      default: {
        const uint32_t* e = p == 8    ? rs_tables.lfsr_p8[f]
                            : p == 12 ? rs_tables.lfsr_p12[f]
                            : p == 16 ? rs_tables.lfsr_p16[f]
                            : p == 20 ? rs_tables.lfsr_p20[f]
                            : p == 24 ? rs_tables.lfsr_p24[f]
                            : p == 28 ? rs_tables.lfsr_p28[f]
                                      : rs_tables.lfsr_p32[f];
        return (e[j / 4] >> (8 * (j % 4))) & 0xFF;
      }
    }
  };
  // A parity count without its own branch in byte_of would be read from the P = 32 table, so a new
  // entry in rs_par_list needs a branch there too.
  for (uint32_t p : rs_par_list) {
    for (int f = 0; f < 256; f++) {
      for (uint32_t j = 0; j < p; j++) {
        ASSERT_EQ(byte_of(p, f, j), rs_oracle::mul(f, rs_tables.gen[p][p - 1 - j])) << "P=" << p << " f=" << f;
      }
    }
    for (uint32_t j = 0; j < p; j++) {
      EXPECT_EQ(byte_of(p, 0, j), 0);
      EXPECT_EQ(byte_of(p, 1, j), rs_tables.gen[p][p - 1 - j]);
    }
  }
  EXPECT_EQ(rs_tables.lfsr_p2[255] >> 16, 0u);  // P = 2 keeps the high half clear
}

// The step functions rebuild exactly what the one-time build made.
TEST_F(RsTables, StepFunctionsRebuildTheSameTables) {
  // The snapshot covers the whole record, so a step that changed even one byte of any table is
  // noticed.
  std::vector<uint8_t> before(sizeof(rs_tables));
  std::memcpy(before.data(), &rs_tables, sizeof(rs_tables));
  rs_init_exp_table();
  rs_init_log_table();
  rs_init_inv_table();
  rs_init_mul_table();
  rs_init_gen_poly();
  rs_init_vec_tables();
  EXPECT_EQ(0, std::memcmp(before.data(), &rs_tables, sizeof(rs_tables)));
}

TEST_F(RsTables, FieldLookups) {
  // Exponents are taken mod 255, negative ones included: -1 becomes 254 and gives 142, and 263
  // becomes 8 and gives 29. For powers, 0 to the 0 is 1, and 3 squared is 5 because the cross
  // terms of (x + 1)^2 cancel.
  EXPECT_EQ(rs_gf_log(3), 25);
  EXPECT_EQ(rs_gf_mul(2, 142), 1);
  EXPECT_EQ(rs_gf_exp(0), 1);
  EXPECT_EQ(rs_gf_exp(1), 2);
  EXPECT_EQ(rs_gf_exp(-1), 142);
  EXPECT_EQ(rs_gf_exp(255 + 8), 29);
  EXPECT_EQ(rs_gf_exp(INT32_MIN), rs_tables.inv[rs_tables.exp[128]]);  // 2^31 = 128 mod 255
  EXPECT_EQ(rs_gf_pow(0, 0), 1);
  EXPECT_EQ(rs_gf_pow(0, 5), 0);
  EXPECT_EQ(rs_gf_pow(7, 0), 1);
  EXPECT_EQ(rs_gf_pow(3, 2), 5);
  EXPECT_EQ(rs_gf_pow(2, -1), 142);
  // log 3 = 25, and 25 x n overflows 32 bits: 25 x 127 = 115 and
  // 25 x 128 = 140 mod 255.
  EXPECT_EQ(rs_gf_pow(3, INT32_MAX), rs_tables.exp[115]);
  EXPECT_EQ(rs_gf_pow(3, INT32_MIN), rs_tables.inv[rs_tables.exp[140]]);
}

// The degree is just the list length less one; leading zeros are not trimmed, so {0, 0, 0} has
// degree 2 until rs_poly_degree looks at the coefficients.
rs_poly_t poly(std::initializer_list<uint8_t> coef_low_first) {
  rs_poly_t p{};
  p.degree = static_cast<int32_t>(coef_low_first.size()) - 1;
  int k = 0;
  for (uint8_t c : coef_low_first) {
    p.coef[k++] = c;
  }
  return p;
}

TEST_F(RsTables, PolyMultiplication) {
  rs_poly_t a = poly({1, 1});  // x + 1
  const rs_poly_t b = poly({2, 1});  // x + 2
  rs_poly_t out{};
  ASSERT_EQ(rs_poly_mul(&out, &a, &b), 1);
  EXPECT_EQ(out.degree, 2);
  EXPECT_EQ(out.coef[0], 2);
  EXPECT_EQ(out.coef[1], 3);
  EXPECT_EQ(out.coef[2], 1);
  // From here on a holds x^2 + 3x + 2, which the truncated products below rely on.
  ASSERT_EQ(rs_poly_mul(&a, &a, &b), 1);  // out aliasing a
  EXPECT_EQ(a.degree, 2);
  EXPECT_EQ(0, std::memcmp(a.coef, out.coef, 3));
  rs_poly_t zero{};
  zero.degree = -1;
  ASSERT_EQ(rs_poly_mul(&out, &zero, &b), 1);
  EXPECT_EQ(out.degree, -1);
  // A product that does not fit the record is refused, out unchanged.
  rs_poly_t big{};
  // The product would have degree 400, while the highest coefficient index the record takes is
  // 254.
  big.degree = 200;
  big.coef[200] = 1;
  rs_poly_t keep = poly({5});
  EXPECT_EQ(rs_poly_mul(&keep, &big, &big), -1);
  EXPECT_EQ(keep.degree, 0);
  EXPECT_EQ(keep.coef[0], 5);

  rs_poly_t t{};
  // Only x^0 and x^1 are kept: 2 x 2 = 4, and 3 x 2 ^ 2 = 6 ^ 2 = 4. Keeping no terms at all gives
  // the zero polynomial, degree -1.
  ASSERT_EQ(rs_poly_mul_trunc(&t, &a, &b, 2), 1);  // (x^2+3x+2)(x+2) mod x^2
  EXPECT_EQ(t.degree, 1);
  EXPECT_EQ(t.coef[0], rs_oracle::mul(2, 2));
  EXPECT_EQ(t.coef[1], rs_oracle::mul(3, 2) ^ 2);
  ASSERT_EQ(rs_poly_mul_trunc(&t, &a, &b, 0), 1);
  EXPECT_EQ(t.degree, -1);
}

TEST_F(RsTables, PolyCoefficientsAndDegree) {
  rs_poly_t p = poly({1, 2});
  EXPECT_EQ(rs_poly_set_coef(&p, 255, 9), 0);
  EXPECT_EQ(rs_poly_set_coef(&p, -1, 9), 0);
  EXPECT_EQ(p.degree, 1);
  // Raising the degree from 1 to 4 brings coefficients 2 and 3 into use, so the call must clear
  // them or the 0x77 would become part of the polynomial.
  p.coef[3] = 0x77;  // stale byte above the degree
  EXPECT_EQ(rs_poly_set_coef(&p, 4, 6), 1);
  EXPECT_EQ(p.degree, 4);
  EXPECT_EQ(p.coef[3], 0);
  EXPECT_EQ(rs_poly_set_coef(&p, 9, 0), 1);  // zero above the degree
  EXPECT_EQ(p.degree, 4);
  EXPECT_EQ(rs_poly_get_coef(&p, 4), 6);
  EXPECT_EQ(rs_poly_get_coef(&p, 9), 0);
  // An index beyond the record gives -1, which no coefficient can be, while one merely above the
  // degree reads as 0.
  EXPECT_EQ(rs_poly_get_coef(&p, 255), -1);
  // Writing the field directly leaves the degree at 4; rs_poly_degree has to step down past the
  // zeros at 4, 3 and 2.
  p.coef[4] = 0;
  EXPECT_EQ(rs_poly_degree(&p), 1);
  rs_poly_t q{};
  ASSERT_EQ(rs_poly_copy(&q, &p), 1);
  EXPECT_EQ(q.degree, 1);
  EXPECT_EQ(q.coef[1], 2);
  rs_poly_t z = poly({0, 0, 0});
  EXPECT_EQ(rs_poly_degree(&z), -1);
}

TEST_F(RsTables, PolyEvalEvenAndDerivative) {
  const rs_poly_t p = poly({5, 7, 3, 9, 4});  // 4x^4 + 9x^3 + 3x^2 + 7x + 5
  const uint8_t x = 6;
  const uint8_t x2 = rs_oracle::mul(x, x);
  EXPECT_EQ(rs_poly_eval_even(&p, x), 5 ^ rs_oracle::mul(3, x2) ^ rs_oracle::mul(4, rs_oracle::mul(x2, x2)));
  rs_poly_t zero{};
  zero.degree = -1;
  EXPECT_EQ(rs_poly_eval_even(&zero, x), 0);
  rs_poly_t d{};
  // In characteristic 2 the term c x^k becomes c x^(k-1) for odd k and vanishes for even k, so
  // 9x^3 gives 9x^2 and 4x^4 gives nothing.
  ASSERT_EQ(rs_poly_deriv(&d, &p), 1);  // over GF(2): 7 + 9x^2
  EXPECT_EQ(d.degree, 2);
  EXPECT_EQ(d.coef[0], 7);
  EXPECT_EQ(d.coef[1], 0);
  EXPECT_EQ(d.coef[2], 9);
  // The zero result here has degree 0 with a zero coefficient, while a constant's derivative has
  // degree -1, so callers must not take a degree of 0 as proof of a non-zero polynomial.
  const rs_poly_t even = poly({1, 0, 3});  // derivative 0
  ASSERT_EQ(rs_poly_deriv(&d, &even), 1);
  EXPECT_EQ(d.degree, 0);
  EXPECT_EQ(d.coef[0], 0);
  const rs_poly_t c = poly({4});
  ASSERT_EQ(rs_poly_deriv(&d, &c), 1);
  EXPECT_EQ(d.degree, -1);
}

// Several FEC encoder threads meet the first use at once: each one waits
// for the complete tables and codes correctly.
TEST(RsTablesInit, FirstUseFromManyThreads) {
  constexpr int kThreads = 8;
  // Three data rows and four parity rows; with a column length of 1 only the first byte of each
  // row takes part.
  constexpr uint32_t kN = 7;
  std::vector<std::vector<uint8_t>> blocks(kThreads, std::vector<uint8_t>(kN * RS_MEM_COLUMN, 0));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    blocks[t][0] = 1;
    blocks[t][RS_MEM_COLUMN] = 2;
    blocks[t][2 * RS_MEM_COLUMN] = 3;
    // t is captured by value because the loop goes on changing it. Each thread codes its own
    // block, so the tables are the state they share.
    threads.emplace_back([&blocks, t] { EXPECT_EQ(rs_encode_p4(blocks[t].data(), 1, kN), 1); });
  }
  // The blocks may be read only after the joins, since the threads write their parity into them.
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(rs_init_flag.load(), 1);
  for (int t = 0; t < kThreads; t++) {
    EXPECT_EQ(blocks[t][3 * RS_MEM_COLUMN], 139);
    EXPECT_EQ(blocks[t][4 * RS_MEM_COLUMN], 243);
    EXPECT_EQ(blocks[t][5 * RS_MEM_COLUMN], 142);
    EXPECT_EQ(blocks[t][6 * RS_MEM_COLUMN], 246);
  }
}

}  // namespace
