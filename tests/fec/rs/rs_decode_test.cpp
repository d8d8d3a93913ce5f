/*
 * Damages Reed-Solomon coded blocks at known rows and checks what the erasure decoders and the
 * syndrome routines make of them. Most tests take the same path: coded_block makes random rows and
 * encodes them on the scalar path, pick_rows or a fixed list chooses rows, lose marks and
 * overwrites them, and expected works out the bytes a decode has to leave. The decoders work in
 * place, so the loops over instruction set paths give each decode a fresh copy of the damaged
 * block. Whole rows are compared, not just the coded columns, which also shows up stray writes.
 * The generators have fixed seeds, and each test has its own, so tests do not depend on the order
 * they run in.
 */
#include "tulo/fec/rs/rs_decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "fec/rs/rs_oracle.h"
#include "tulo/fec/rs/rs_encode.h"
#include "tulo/fec/rs/rs_kernels.h"
#include "tulo/fec/rs/rs_tables.h"

namespace {

using rs_oracle::ROW;

using dec_fn = int32_t (*)(uint8_t*, const uint32_t*, int32_t, int32_t, uint32_t*, uint32_t);
// One decoder entry point. e is the largest parity count it serves, and v is how many columns one
// step handles: with v above 1, columns left over after the last whole step are not rebuilt. fn is
// called directly, without naming an instruction set path.
struct Decoder {
  uint32_t e, v;
  dec_fn fn;
};
// RandomErasuresEveryDecoderEveryPath walks this table, and e and v also choose the variant it
// asks of rs_decode_isa. A decoder with no row here is not reached by that test.
const Decoder kDecoders[] = {
    {2, 1, rs_decode_e2_b1}, {2, 4, rs_decode_e2_b4}, {2, 8, rs_decode_e2_b8},
    {4, 1, rs_decode_e4_b1}, {4, 4, rs_decode_e4_b4}, {4, 8, rs_decode_e4_b8},
    {6, 1, rs_decode_e6_b1}, {6, 4, rs_decode_e6_b4}, {6, 8, rs_decode_e6_b8},
    {8, 1, rs_decode_e8_b1}, {8, 4, rs_decode_e8_b4}, {8, 8, rs_decode_e8_b8},
    {12, 1, rs_decode_e12_b1}, {12, 4, rs_decode_e12_b4}, {12, 8, rs_decode_e12_b8},
    {16, 1, rs_decode_e16_b1}, {16, 4, rs_decode_e16_b4}, {16, 8, rs_decode_e16_b8},
    {20, 1, rs_decode_e20_b1}, {20, 4, rs_decode_e20_b4}, {20, 8, rs_decode_e20_b8},
    {24, 1, rs_decode_e24_b1}, {24, 4, rs_decode_e24_b4}, {24, 8, rs_decode_e24_b8},
    {28, 1, rs_decode_e28_b1}, {28, 4, rs_decode_e28_b4}, {28, 8, rs_decode_e28_b8},
    {32, 1, rs_decode_e32_b1}, {32, 4, rs_decode_e32_b4}, {32, 8, rs_decode_e32_b8},
};

using syn1_fn = int32_t (*)(uint32_t*, const uint8_t*, int32_t, int32_t);
using syn4_fn = int32_t (*)(uint32_t*, uint32_t*, uint32_t*, uint32_t*, const uint8_t*, int32_t, int32_t);
using syn8_fn = int32_t (*)(uint32_t*, uint32_t*, uint32_t*, uint32_t*, uint32_t*, uint32_t*, uint32_t*, uint32_t*,
                            const uint8_t*, int32_t, int32_t);
// The syndrome routines for one register length e. Each output array takes e words and belongs to
// one column, so b4 fills four arrays and b8 eight, from neighbouring columns starting at the
// given one.
struct Syndromes {
  uint32_t e;
  syn1_fn b1;
  syn4_fn b4;
  syn8_fn b8;
};
const Syndromes kSyndromes[] = {
    {2, rs_syndrome_e2_b1, rs_syndrome_e2_b4, rs_syndrome_e2_b8},
    {4, rs_syndrome_e4_b1, rs_syndrome_e4_b4, rs_syndrome_e4_b8},
    {6, rs_syndrome_e6_b1, rs_syndrome_e6_b4, rs_syndrome_e6_b8},
    {8, rs_syndrome_e8_b1, rs_syndrome_e8_b4, rs_syndrome_e8_b8},
    {12, rs_syndrome_e12_b1, rs_syndrome_e12_b4, rs_syndrome_e12_b8},
    {16, rs_syndrome_e16_b1, rs_syndrome_e16_b4, rs_syndrome_e16_b8},
    {20, rs_syndrome_e20_b1, rs_syndrome_e20_b4, rs_syndrome_e20_b8},
    {24, rs_syndrome_e24_b1, rs_syndrome_e24_b4, rs_syndrome_e24_b8},
    {28, rs_syndrome_e28_b1, rs_syndrome_e28_b4, rs_syndrome_e28_b8},
    {32, rs_syndrome_e32_b1, rs_syndrome_e32_b4, rs_syndrome_e32_b8},
};

// A block of n rows: random data coded with P parity rows over col_len
// columns, random bytes elsewhere.
std::vector<uint8_t> coded_block(std::mt19937& rng, uint32_t p, int32_t col_len, uint32_t n) {
  // All bytes of the n rows are random before encoding. The columns from col_len on stay random,
  // so a decoder that writes there changes bytes the comparison sees.
  std::vector<uint8_t> b = rs_oracle::random_block(rng, n);
  // Encoding on the scalar path gives every decode path the same input. EXPECT is used because
  // gtest's ASSERT macros return without a value and cannot stand in a function that returns one.
  EXPECT_EQ(rs_encode_isa(RS_ISA_SCALAR, p, b.data(), col_len, n), 1);
  return b;
}

// Marks the rows lost and overwrites their bytes.
std::vector<uint32_t> lose(std::vector<uint8_t>& block, uint32_t n, const std::vector<int>& rows, std::mt19937& rng) {
  // Zero means received; the rows listed are set to RS_ROW_LOST below.
  std::vector<uint32_t> status(n, 0);
  for (int r : rows) {
    status[r] = RS_ROW_LOST;
    // The whole row is overwritten, past the coded columns too. Nothing of the old row is left for
    // a decoder to lean on, and the columns it must not touch now differ from the original, which
    // is why expected starts from the damaged block.
    for (size_t j = 0; j < ROW; j++) {
      block[r * ROW + j] = static_cast<uint8_t>(rng());
    }
  }
  return status;
}

// Draws count different rows of n by shuffling all the indices and keeping the first ones. count
// must not exceed n: resize would then append zeros, naming row 0 again.
std::vector<int> pick_rows(std::mt19937& rng, uint32_t n, uint32_t count) {
  std::vector<int> all(n);
  for (uint32_t i = 0; i < n; i++) {
    all[i] = static_cast<int>(i);
  }
  std::shuffle(all.begin(), all.end(), rng);
  all.resize(count);
  return all;
}

// What a decoder leaves: the original bytes in the columns its steps handle,
// the damaged block everywhere else.
std::vector<uint8_t> expected(const std::vector<uint8_t>& original, const std::vector<uint8_t>& damaged,
                              int32_t col_len, uint32_t v) {
  // Rounds col_len down to whole steps of v: 12 columns give 8 at v = 8, 6 give 4 at v = 4, and 6
  // at v = 8 give 0. With v = 1 every column counts.
  const int32_t handled = v == 1 ? col_len : col_len / static_cast<int32_t>(v) * static_cast<int32_t>(v);
  std::vector<uint8_t> want = damaged;
  // Received rows are copied as well, which changes nothing as long as they were not damaged. A
  // caller that damages a received row on purpose has to put that row back afterwards.
  for (size_t row = 0; row < original.size() / ROW; row++) {
    for (int32_t j = 0; j < handled; j++) {
      want[row * ROW + j] = original[row * ROW + j];
    }
  }
  return want;
}

// The smallest code by hand: one data row of value 1 and two parity rows. The column 1, 3, 2 read
// as x^2 + 3x + 2 is (x + 1)(x + 2) with XOR as addition, so it is zero at 1 and at 2: 1 ^ 3 ^ 2 =
// 0 and 4 ^ 6 ^ 2 = 0.
TEST(RsDecode, WorkedExampleTwoErasures) {
  std::vector<uint8_t> block(3 * ROW, 0);
  block[0] = 1;
  ASSERT_EQ(rs_encode_p2(block.data(), 1, 3), 1);
  ASSERT_EQ(block[ROW], 3);
  ASSERT_EQ(block[2 * ROW], 2);
  const std::vector<uint8_t> coded = block;
  block[0] = 0;
  block[2 * ROW] = 0;
  // With rows 0 and 2 zeroed only 3x is left of the column. Its value at 1 is 3 and at 2 is 6, the
  // two syndromes expected here.
  uint32_t s[2] = {};
  ASSERT_EQ(rs_syndrome_e2_b1(s, block.data(), 0, 3), 1);
  EXPECT_EQ(s[0], 3u);
  EXPECT_EQ(s[1], 6u);
  const uint32_t status[3] = {RS_ROW_LOST, 0, RS_ROW_LOST};
  for (rs_isa_t isa : rs_oracle::paths()) {
    std::vector<uint8_t> b = block;
    // A value the decoder would not leave behind, so the check for 0 proves that the flag was
    // written.
    uint32_t flag = 9;
    EXPECT_EQ(rs_decode_isa(isa, 2, 1, b.data(), status, 1, 3, &flag, 2), 1) << rs_isa_name(isa);
    EXPECT_EQ(flag, 0u);
    EXPECT_EQ(rs_oracle::first_diff(b, coded), "") << rs_isa_name(isa);
  }
}

// Every decoder on every path: random blocks (coded with P = E or a smaller
// P), random erasure patterns of data and parity rows up to P, rebuilt byte
// for byte; received rows and unhandled columns untouched.
TEST(RsDecode, RandomErasuresEveryDecoderEveryPath) {
  std::mt19937 rng(99);
  const int32_t widths[] = {1, 7, 8, 16, 31, 64, 65, 130, 200, 1500, 2048};
  const std::vector<rs_isa_t> paths = rs_oracle::paths();
  for (const Decoder& d : kDecoders) {
    // Trial 0 uses a code with P = E, trial 1 draws a P of at most E, and trial 2 takes a block
    // close to the longest allowed.
    for (int trial = 0; trial < 3; trial++) {
      uint32_t p = d.e;
      if (trial == 1) {
        // Draws again until the parity count fits the decoder. The loop ends only because
        // rs_par_list has an entry not above d.e; a decoder smaller than the smallest listed code
        // would hang here.
        do {
          p = rs_par_list[rng() % RS_NPAR];
        } while (p > d.e);
      }
      const bool long_block = trial == 2;
      // n must reach E and leave at least one data row beside the P parity rows. For E = P = 8
      // that makes lo 9 and n 9 .. 32.
      const uint32_t lo = std::max(d.e, p + 1);
      const uint32_t n = long_block ? RS_MAX_ROWS - rng() % 8 : lo + rng() % 24;
      // Long blocks draw from the first six widths, so they have at most 64 columns; the others
      // may take any width up to 2048.
      const int32_t col_len = long_block ? widths[rng() % 6] : widths[rng() % 11];
      const std::vector<uint8_t> original = coded_block(rng, p, col_len, n);
      const uint32_t l = 1 + rng() % p;
      std::vector<uint8_t> damaged = original;
      const std::vector<uint32_t> status = lose(damaged, n, pick_rows(rng, n, l), rng);
      const std::vector<uint8_t> want = expected(original, damaged, col_len, d.v);
      for (rs_isa_t isa : paths) {
        std::vector<uint8_t> b = damaged;
        uint32_t flag = 5;
        ASSERT_EQ(rs_decode_isa(isa, d.e, d.v, b.data(), status.data(), col_len, static_cast<int32_t>(n), &flag, p), 1);
        ASSERT_EQ(flag, 0u);
        ASSERT_EQ(rs_oracle::first_diff(b, want), "") << rs_isa_name(isa) << " E=" << d.e << " V=" << d.v << " P=" << p
                                                      << " n=" << n << " col_len=" << col_len << " lost=" << l;
      }
      // The same block once more through the plain entry point, which takes no path argument, so
      // the path it settles on is held to the same bytes.
      std::vector<uint8_t> b = damaged;
      uint32_t flag = 5;
      ASSERT_EQ(d.fn(b.data(), status.data(), col_len, static_cast<int32_t>(n), &flag, p), 1);
      ASSERT_EQ(rs_oracle::first_diff(b, want), "") << "active path E=" << d.e << " V=" << d.v;
    }
  }
}

// Every vector path against the scalar reference path for every E, over
// row counts from n = E through two register periods and column counts
// around the vector widths (whole, interleaved and partial vectors).
TEST(RsDecode, VectorPathsMatchScalarPathEveryRowCount) {
  std::mt19937 rng(55);
  const std::vector<rs_isa_t> paths = rs_oracle::paths();
  for (uint32_t e : rs_par_list) {
    for (uint32_t n = e; n <= 3 * e + 2 && n <= static_cast<uint32_t>(RS_MAX_ROWS); n++) {
      // A code the decoder serves (P <= E) with at least one data row
      // (P < n): at n = E a smaller code.
      std::vector<uint32_t> codes;
      for (uint32_t c : rs_par_list) {
        if (c <= e && c < n) {
          codes.push_back(c);
        }
      }
      // Happens when E is the smallest listed parity count and n = E: no code then leaves room for
      // a data row.
      if (codes.empty()) {
        continue;
      }
      const uint32_t p = codes[rng() % codes.size()];
      const int32_t col_len = 1 + static_cast<int32_t>(rng() % 300);
      const std::vector<uint8_t> original = coded_block(rng, p, col_len, n);
      std::vector<uint8_t> damaged = original;
      const std::vector<uint32_t> status = lose(damaged, n, pick_rows(rng, n, 1 + rng() % p), rng);
      // The scalar result becomes the reference for the other paths, but is itself first held
      // against the original rows. A fault shared by all paths therefore cannot pass unseen.
      std::vector<uint8_t> want = damaged;
      uint32_t flag = 1;
      ASSERT_EQ(rs_decode_isa(RS_ISA_SCALAR, e, 1, want.data(), status.data(), col_len, n, &flag, p), 1);
      ASSERT_EQ(rs_oracle::first_diff(want, expected(original, damaged, col_len, 1)), "") << "E=" << e << " n=" << n;
      for (rs_isa_t isa : paths) {
        std::vector<uint8_t> b = damaged;
        ASSERT_EQ(rs_decode_isa(isa, e, 1, b.data(), status.data(), col_len, n, &flag, p), 1);
        ASSERT_EQ(rs_oracle::first_diff(b, want), "")
            << rs_isa_name(isa) << " E=" << e << " P=" << p << " n=" << n << " col_len=" << col_len;
      }
    }
  }
}

// Every lost-row count of the largest code, read from few and from many
// rows (the vector paths pick their passes by both), on every path against
// the scalar path.
TEST(RsDecode, EveryLostRowCountFromFewAndManyRows) {
  std::mt19937 rng(77);
  const uint32_t p = RS_MAX_PAR;
  for (const uint32_t k : {20U, 100U}) {
    const uint32_t n = k + p;
    for (uint32_t l = 1; l <= p; l++) {
      // Neither width is a whole number of 8-, 16-, 32- or 64-byte vectors: 1500 is 23 * 64 + 28
      // and 37 is 32 + 5. Both end in a partial vector.
      for (const int32_t col_len : {1500, 37}) {
        const std::vector<uint8_t> original = coded_block(rng, p, col_len, n);
        std::vector<uint8_t> damaged = original;
        const std::vector<uint32_t> status = lose(damaged, n, pick_rows(rng, n, l), rng);
        const std::vector<uint8_t> want = expected(original, damaged, col_len, 1);
        for (rs_isa_t isa : rs_oracle::paths()) {
          std::vector<uint8_t> b = damaged;
          uint32_t flag = 1;
          ASSERT_EQ(rs_decode_isa(isa, p, 1, b.data(), status.data(), col_len, n, &flag, p), 1);
          ASSERT_EQ(rs_oracle::first_diff(b, want), "")
              << rs_isa_name(isa) << " K=" << k << " L=" << l << " col_len=" << col_len;
        }
      }
    }
  }
}

// Blocks that start off the vector alignment decode like aligned ones.
TEST(RsDecode, EveryBlockOffsetMatchesScalarPath) {
  std::mt19937 rng(89);
  const uint32_t p = 8;
  for (uint32_t n : {12u, 108u}) {
    // The spare row makes room for the shift: the block still fills n whole rows when it starts up
    // to 63 bytes in.
    rs_block_ptr mem = rs_block_alloc(n + 1);
    ASSERT_NE(mem, nullptr);
    for (size_t off : {0, 1, 16, 33, 48, 63}) {
      uint8_t* block = mem.get() + off;
      const int32_t col_len = 200 + static_cast<int32_t>(rng() % 100);
      const std::vector<uint8_t> original = coded_block(rng, p, col_len, n);
      std::vector<uint8_t> damaged = original;
      const std::vector<uint32_t> status = lose(damaged, n, pick_rows(rng, n, 1 + rng() % p), rng);
      const std::vector<uint8_t> want = expected(original, damaged, col_len, 1);
      for (rs_isa_t isa : rs_oracle::paths()) {
        // The previous path decoded in this same memory, so the damaged bytes are put back before
        // each decode.
        std::copy(damaged.begin(), damaged.end(), block);
        uint32_t flag = 5;
        ASSERT_EQ(rs_decode_isa(isa, p, 1, block, status.data(), col_len, static_cast<int32_t>(n), &flag, p), 1);
        ASSERT_TRUE(std::equal(want.begin(), want.end(), block)) << rs_isa_name(isa) << " n=" << n << " offset " << off;
      }
    }
  }
}

// With all K = 10 data rows received, the decoder still has to rebuild the parity rows, which
// stand last in the block. For E = 8 the block has 18 rows and rows 10 .. 17 are lost, the full
// number the code can bear.
TEST(RsDecode, AllParityRowsLost) {
  std::mt19937 rng(3);
  for (rs_isa_t isa : rs_oracle::paths()) {
    for (uint32_t e : {2u, 8u, 32u}) {
      const uint32_t n = e + 10;
      const std::vector<uint8_t> original = coded_block(rng, e, 300, n);
      std::vector<int> rows;
      for (uint32_t i = 0; i < e; i++) {
        rows.push_back(static_cast<int>(n - e + i));
      }
      std::vector<uint8_t> b = original;
      const std::vector<uint32_t> status = lose(b, n, rows, rng);
      const std::vector<uint8_t> want = expected(original, b, 300, 1);
      uint32_t flag = 0;
      ASSERT_EQ(rs_decode_isa(isa, e, 1, b.data(), status.data(), 300, static_cast<int32_t>(n), &flag, e), 1);
      EXPECT_EQ(rs_oracle::first_diff(b, want), "") << rs_isa_name(isa) << " E=" << e;
    }
  }
}

// The longest block with lost rows at its ends: the coefficients take in
// every distance between a lost row and a row read, 1 .. 254 either way.
TEST(RsDecode, LostRowsAtTheEndsOfTheLongestBlock) {
  std::mt19937 rng(8);
  struct Case {
    const char* what;
    uint32_t p;
    std::vector<int> lost;
  };
  // Takes rows from both ends in turn: 0, 254, 1, 253 and so on to 15 and 239. That makes 32 rows,
  // as many as the P = 32 case can lose, and the list is not in row order.
  std::vector<int> ends;
  for (int i = 0; i < 16; i++) {
    ends.push_back(i);
    ends.push_back(RS_MAX_ROWS - 1 - i);
  }
  const Case cases[] = {
      {"rows 0 and 1 lost, row 254 read", 2, {0, 1}},
      {"rows 253 and 254 lost, row 0 read", 2, {253, 254}},
      {"rows 0 and 254 lost", 2, {0, 254}},
      {"16 rows lost at each end, P=32", 32, ends},
  };
  const auto n = static_cast<uint32_t>(RS_MAX_ROWS);
  for (const Case& c : cases) {
    const std::vector<uint8_t> original = coded_block(rng, c.p, 100, n);
    std::vector<uint8_t> damaged = original;
    const std::vector<uint32_t> status = lose(damaged, n, c.lost, rng);
    const std::vector<uint8_t> want = expected(original, damaged, 100, 1);
    for (rs_isa_t isa : rs_oracle::paths()) {
      std::vector<uint8_t> b = damaged;
      uint32_t flag = 5;
      ASSERT_EQ(rs_decode_isa(isa, c.p, 1, b.data(), status.data(), 100, static_cast<int32_t>(n), &flag, c.p), 1);
      EXPECT_EQ(flag, 0u) << c.what;
      EXPECT_EQ(rs_oracle::first_diff(b, want), "") << rs_isa_name(isa) << ": " << c.what;
    }
  }
}

// A block of K data rows and P parity rows is fixed by any K of its rows:
// the decoders read the first K received rows only. A received row after
// them that does not fit the codeword (damaged but not marked lost) leaves
// the rebuilt rows right on every path; one among them would not.
TEST(RsDecode, ReadsTheFirstKReceivedRowsOnly) {
  std::mt19937 rng(21);
  // k is the number of data rows, so a block has k + p rows. A case must lose fewer than p rows:
  // the test needs k received rows and one more after them.
  struct Case {
    const char* what;
    uint32_t e, p, k;
    std::vector<int> lost;
  };
  const Case cases[] = {
      {"K=20 P=32, 20 data rows lost", 32, 32, 20, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 1, 3, 5, 7, 9, 11, 13, 15, 17, 19}},
      {"K=20 P=32, 12 data and 8 parity rows lost", 32, 32, 20,
       {0, 1, 3, 5, 6, 8, 10, 11, 13, 15, 16, 18, 20, 22, 24, 26, 28, 30, 32, 34}},
      {"K=3 P=8, one parity row lost", 8, 8, 3, {5}},
      {"K=100 P=8 under E=32, one data row lost", 32, 8, 100, {40}},
  };
  for (const Case& c : cases) {
    const uint32_t n = c.k + c.p;
    const std::vector<uint8_t> original = coded_block(rng, c.p, 300, n);
    std::vector<uint8_t> damaged = original;
    const std::vector<uint32_t> status = lose(damaged, n, c.lost, rng);
    // The K-th received row and the one after it.
    int32_t kth = -1;
    // Counts received rows until the k-th. With K = 100 and row 40 lost, the 100th received row is
    // row 100 and the next is 101; with the first 20 of 52 rows lost they are rows 39 and 40.
    for (uint32_t r = 0, seen = 0; r < n && kth < 0; r++) {
      if (status[r] != RS_ROW_LOST && ++seen == c.k) {
        kth = static_cast<int32_t>(r);
      }
    }
    ASSERT_GE(kth, 0) << c.what;
    int32_t after = kth + 1;
    // Stops inside the block only because more than k rows were received in each case; otherwise
    // it would run off the end of status.
    while (status[after] == RS_ROW_LOST) {
      after++;
    }
    // The decode of the block with received row `row` damaged, and what it
    // leaves when the row is not read: the lost rows rebuilt, the damaged
    // row as it was.
    auto decode_with_damaged = [&](rs_isa_t isa, uint32_t v, int32_t row, std::vector<uint8_t>& want) {
      std::vector<uint8_t> b = damaged;
      for (size_t j = 0; j < 300; j++) {
        // XOR with a nonzero value changes each of the 300 bytes for certain, where a random byte
        // could happen to equal the old one.
        b[row * ROW + j] ^= 0x3C;
      }
      want = expected(original, b, 300, v);
      // expected has put the original bytes into the damaged received row too. The decoder does
      // not repair rows that are not marked lost, so the damaged row goes back in whole.
      std::copy_n(b.begin() + row * ROW, ROW, want.begin() + row * ROW);
      uint32_t flag = 1;
      EXPECT_EQ(rs_decode_isa(isa, c.e, v, b.data(), status.data(), 300, n, &flag, c.p), 1);
      EXPECT_EQ(flag, 0u);
      return b;
    };
    for (rs_isa_t isa : rs_oracle::paths()) {
      for (uint32_t v : {1u, 8u}) {
        std::vector<uint8_t> want;
        const std::vector<uint8_t> unread = decode_with_damaged(isa, v, after, want);
        EXPECT_EQ(rs_oracle::first_diff(unread, want), "") << rs_isa_name(isa) << " V=" << v << ": " << c.what;
        // The counterpart: the k-th received row is read, so its damage must spread into the
        // rebuilt rows and the block must differ from want. Without this check the first one would
        // also pass if the damage never mattered.
        const std::vector<uint8_t> read = decode_with_damaged(isa, v, kth, want);
        EXPECT_NE(rs_oracle::first_diff(read, want), "") << rs_isa_name(isa) << " V=" << v << ": " << c.what;
      }
    }
  }
}

// More rows lost than the decoder (or the parity count) allows: flagged,
// nothing changed, result 1; also with no columns to rebuild.
TEST(RsDecode, TooManyLostRowsAreFlagged) {
  std::mt19937 rng(4);
  struct Case {
    const char* what;
    uint32_t e, p, lost;
    int32_t col_len;
    uint32_t flag;
  };
  // The limit is the parity count of the code, not the size of the decoder: E = 8 on a P = 4 block
  // rebuilds 4 lost rows and flags 5. The last case shows that lost rows are counted even when
  // there is no column to work on.
  const Case cases[] = {
      {"E+1 lost", 8, 8, 9, 64, 1},
      {"E=8 on P=4, 4 lost", 8, 4, 4, 64, 0},
      {"E=8 on P=4, 5 lost", 8, 4, 5, 64, 1},
      {"E+1 lost, no columns", 4, 4, 5, 0, 1},
  };
  for (const Case& c : cases) {
    const uint32_t n = 20;
    const std::vector<uint8_t> original = coded_block(rng, c.p, 64, n);
    std::vector<uint8_t> b = original;
    const std::vector<uint32_t> status = lose(b, n, pick_rows(rng, n, c.lost), rng);
    const std::vector<uint8_t> damaged = b;
    for (rs_isa_t isa : rs_oracle::paths()) {
      b = damaged;
      uint32_t flag = 7;
      EXPECT_EQ(rs_decode_isa(isa, c.e, 8, b.data(), status.data(), c.col_len, n, &flag, c.p), 1) << c.what;
      EXPECT_EQ(flag, c.flag) << c.what;
      // For an unflagged case all 64 columns are rebuilt, as 64 is a whole number of steps of 8.
      EXPECT_EQ(rs_oracle::first_diff(b, c.flag ? damaged : expected(original, damaged, c.col_len, 8)), "") << c.what;
    }
  }
}

// A refusal for the parity count returns 0, unlike the -1 for impossible blocks, clears the flag
// and leaves the block alone. 0xFFFFFFFF would be -1 in a signed comparison and slip under the
// limit of 4, so the count has to be compared unsigned.
TEST(RsDecode, ParityCountAboveDecoderIsRefused) {
  std::mt19937 rng(6);
  std::vector<uint8_t> b = coded_block(rng, 4, 16, 10);
  const std::vector<uint8_t> before = b;
  std::vector<uint32_t> status(10, 0);
  status[2] = RS_ROW_LOST;
  for (uint32_t n_par : {5u, 0xFFFFFFFFu}) {
    uint32_t flag = 3;
    EXPECT_EQ(rs_decode_e4_b1(b.data(), status.data(), 16, 10, &flag, n_par), 0) << n_par;
    EXPECT_EQ(flag, 0u);
  }
  EXPECT_EQ(rs_oracle::first_diff(b, before), "");
}

// Only 0xFFFFFFFF marks a lost row.
TEST(RsDecode, OtherStatusWordsAreReceivedRows) {
  std::mt19937 rng(10);
  std::vector<uint8_t> b = coded_block(rng, 4, 32, 8);
  for (size_t j = 0; j < 32; j++) {
    b[3 * ROW + j] ^= 0x11;  // damaged, but not marked lost
  }
  const std::vector<uint8_t> before = b;
  // Values close to the lost mark. Were any nonzero word taken as lost, rows 1, 2, 3, 5 and 6
  // would make five, more than P = 4, and set the flag. The damaged row 3 carries 0x7FFFFFFF and
  // must stay damaged.
  const uint32_t status[8] = {0, 1, 0xFFFFFFFE, 0x7FFFFFFF, 0, 1, 0xFFFFFFFE, 0};
  uint32_t flag = 0;
  EXPECT_EQ(rs_decode_e4_b1(b.data(), status, 32, 8, &flag, 4), 1);
  EXPECT_EQ(flag, 0u);
  EXPECT_EQ(rs_oracle::first_diff(b, before), "");
}

// Checks the rounding to whole steps against written-out counts instead of the helper expected,
// which most other tests rely on. Of 12 rows with P = 4, row 1 is data and row 10 parity, so both
// kinds are seen to stop at the same column.
TEST(RsDecode, ColumnStepsOfTheVariants) {
  struct Case {
    uint32_t v;
    int32_t col_len;
    int32_t rebuilt;
  };
  const Case cases[] = {{8, 12, 8}, {4, 6, 4}, {8, 6, 0}, {1, 6, 6}, {4, 2048, 2048}};
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    const uint32_t n = 12;
    const std::vector<uint8_t> original = coded_block(rng, 4, c.col_len, n);
    std::vector<uint8_t> damaged = original;
    const std::vector<uint32_t> status = lose(damaged, n, {1, 10}, rng);
    for (rs_isa_t isa : rs_oracle::paths()) {
      std::vector<uint8_t> b = damaged;
      uint32_t flag = 1;
      ASSERT_EQ(rs_decode_isa(isa, 4, c.v, b.data(), status.data(), c.col_len, n, &flag, 4), 1);
      EXPECT_EQ(flag, 0u);
      for (int row : {1, 10}) {
        for (int32_t j = 0; j < c.col_len; j++) {
          const uint8_t want = j < c.rebuilt ? original[row * ROW + j] : damaged[row * ROW + j];
          ASSERT_EQ(b[row * ROW + j], want) << rs_isa_name(isa) << " V=" << c.v << " col " << j;
        }
      }
    }
  }
}

// n = E: no row beyond the register. n < E: the rows of a short block are
// the low-order coefficients and decoding still works.
TEST(RsDecode, BlocksNoLongerThanTheRegister) {
  std::mt19937 rng(12);
  struct Case {
    uint32_t e, p, n;
  };
  // Each case loses P rows, the most its code can repair. In the last one a single data row is
  // coded with two parity rows, so one received row has to give back the other two.
  const Case cases[] = {{8, 4, 8}, {8, 2, 5}, {32, 4, 9}, {4, 2, 3}};
  for (const Case& c : cases) {
    const std::vector<uint8_t> original = coded_block(rng, c.p, 100, c.n);
    std::vector<uint8_t> damaged = original;
    const std::vector<uint32_t> status = lose(damaged, c.n, pick_rows(rng, c.n, c.p), rng);
    for (rs_isa_t isa : rs_oracle::paths()) {
      for (uint32_t v : {1u, 4u}) {
        std::vector<uint8_t> b = damaged;
        uint32_t flag = 0;
        ASSERT_EQ(rs_decode_isa(isa, c.e, v, b.data(), status.data(), 100, c.n, &flag, c.p), 1);
        EXPECT_EQ(rs_oracle::first_diff(b, expected(original, damaged, 100, v)), "")
            << rs_isa_name(isa) << " E=" << c.e << " n=" << c.n;
      }
    }
  }
}

// Impossible arguments return -1: too many rows or columns, a null pointer, or an E or V for which
// there is no decoder (3 and 2 here). A block of no rows is accepted even with null block and
// status pointers, so an empty block must not be turned away by the pointer checks.
TEST(RsDecode, RefusesImpossibleBlocks) {
  std::vector<uint8_t> b(256 * ROW, 0);
  std::vector<uint32_t> status(256, 0);
  status[0] = RS_ROW_LOST;
  b[0] = 0x42;
  uint32_t flag = 0;
  EXPECT_EQ(rs_decode_e8_b1(b.data(), status.data(), 16, 256, &flag, 8), -1);
  EXPECT_EQ(rs_decode_e8_b1(b.data(), status.data(), RS_MEM_COLUMN + 1, 20, &flag, 8), -1);
  EXPECT_EQ(rs_decode_e8_b1(nullptr, status.data(), 16, 20, &flag, 8), -1);
  EXPECT_EQ(rs_decode_e8_b1(b.data(), nullptr, 16, 20, &flag, 8), -1);
  EXPECT_EQ(rs_decode_e8_b1(b.data(), status.data(), 16, 20, nullptr, 8), -1);
  EXPECT_EQ(b[0], 0x42);
  EXPECT_EQ(rs_decode_isa(RS_ISA_SCALAR, 3, 1, b.data(), status.data(), 16, 20, &flag, 2), -1);
  EXPECT_EQ(rs_decode_isa(RS_ISA_SCALAR, 4, 2, b.data(), status.data(), 16, 20, &flag, 2), -1);
  // No rows: nothing to look at.
  EXPECT_EQ(rs_decode_e8_b1(nullptr, nullptr, 16, 0, &flag, 8), 1);
  EXPECT_EQ(flag, 0u);
}

// The column routines give r(alpha^k) of any column (codeword or not), the
// 4- and 8-column forms the same as the 1-column form.
TEST(RsDecode, SyndromeRoutinesEvaluateTheColumn) {
  std::mt19937 rng(13);
  for (const Syndromes& s : kSyndromes) {
    // Row counts at, above and below the register length. For E = 2, where E - 2 would leave no
    // rows, a single row is used.
    for (uint32_t n : {s.e, s.e + 17, s.e > 2 ? s.e - 2 : 1u}) {
      const std::vector<uint8_t> b = rs_oracle::random_block(rng, n);
      std::vector<uint32_t> one[8];
      for (int c = 0; c < 8; c++) {
        one[c].assign(s.e, 0);
        ASSERT_EQ(s.b1(one[c].data(), b.data(), 40 + c, static_cast<int32_t>(n)), 1);
        const std::vector<uint8_t> col = rs_oracle::column(b, n, 40 + c);
        for (uint32_t k = 0; k < s.e; k++) {
          // The oracle evaluates the same column at the powers of 2, the field element alpha: k =
          // 0 gives the plain XOR of all bytes, k = 1 the value at 2.
          ASSERT_EQ(one[c][k], rs_oracle::eval(col, rs_oracle::pow(2, static_cast<int>(k))))
              << "E=" << s.e << " n=" << n << " k=" << k;
        }
      }
      // The arrays start at 0xFFFF, not 0, so a routine that adds to its output or writes only the
      // low byte of a word fails the comparison.
      std::vector<uint32_t> four[4], eight[8];
      for (auto& v : four) {
        v.assign(s.e, 0xFFFF);
      }
      for (auto& v : eight) {
        v.assign(s.e, 0xFFFF);
      }
      ASSERT_EQ(s.b4(four[0].data(), four[1].data(), four[2].data(), four[3].data(), b.data(), 40, n), 1);
      ASSERT_EQ(s.b8(eight[0].data(), eight[1].data(), eight[2].data(), eight[3].data(), eight[4].data(),
                     eight[5].data(), eight[6].data(), eight[7].data(), b.data(), 40, n),
                1);
      // Column c of the wide forms is column 40 + c of the block, the one that one[c] was computed
      // from. This also catches outputs delivered in the wrong order.
      for (int c = 0; c < 8; c++) {
        EXPECT_EQ(eight[c], one[c]);
        if (c < 4) {
          EXPECT_EQ(four[c], one[c]);
        }
      }
    }
  }
}

}  // namespace
