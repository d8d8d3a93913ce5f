#include "tulo/fec/rs/rs_encode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "fec/rs/rs_oracle.h"
#include "tulo/fec/rs/rs_kernels.h"
#include "tulo/fec/rs/rs_tables.h"

namespace {

using rs_oracle::ROW;

using enc_fn = int32_t (*)(uint8_t*, int32_t, uint32_t);
struct Encoder {
  uint32_t p;
  enc_fn fn;
};
const Encoder kEncoders[] = {
    {2, rs_encode_p2},   {4, rs_encode_p4},   {6, rs_encode_p6},   {8, rs_encode_p8},   {12, rs_encode_p12},
    {16, rs_encode_p16}, {20, rs_encode_p20}, {24, rs_encode_p24}, {28, rs_encode_p28}, {32, rs_encode_p32},
};

TEST(RsEncode, KnownAnswersOnEveryPath) {
  struct Case {
    const char* what;
    uint32_t p, n;
    std::vector<uint8_t> data;    // column 0 of the data rows
    std::vector<uint8_t> parity;  // column 0 of the parity rows
  };
  const Case cases[] = {
      {"P=2 single 1 gives g_1, g_0", 2, 3, {1}, {3, 2}},
      {"P=4 data 1,2,3", 4, 7, {1, 2, 3}, {139, 243, 142, 246}},
  };
  for (rs_isa_t isa : rs_oracle::paths()) {
    for (const Case& c : cases) {
      std::vector<uint8_t> block(c.n * ROW, 0);
      for (size_t i = 0; i < c.data.size(); i++) {
        block[i * ROW] = c.data[i];
      }
      ASSERT_EQ(rs_encode_isa(isa, c.p, block.data(), 1, c.n), 1);
      for (size_t i = 0; i < c.parity.size(); i++) {
        EXPECT_EQ(block[(c.data.size() + i) * ROW], c.parity[i]) << c.what << " " << rs_isa_name(isa) << " row " << i;
      }
    }
  }
}

TEST(RsBlockAlloc, RowsAlignedZeroedAndCodable) {
  for (uint32_t rows : {1u, 2u, 108u, 255u}) {
    rs_block_ptr b = rs_block_alloc(rows);
    ASSERT_NE(b, nullptr) << rows;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.get()) % RS_BLOCK_ALIGN, 0u) << rows;
    const size_t bytes = rows * ROW;
    EXPECT_EQ(std::count(b.get(), b.get() + bytes, 0), static_cast<std::ptrdiff_t>(bytes)) << rows;
    if (rows > 8) {
      b[0] = 1;
      ASSERT_EQ(rs_encode_p8(b.get(), RS_MEM_COLUMN, rows), 1);
    }
  }
  EXPECT_EQ(rs_block_alloc(0), nullptr);
  EXPECT_EQ(rs_block_alloc(RS_MAX_ROWS + 1), nullptr);
}

TEST(RsEncode, AllZeroDataGivesZeroParity) {
  for (rs_isa_t isa : rs_oracle::paths()) {
    for (const Encoder& e : kEncoders) {
      const uint32_t n = e.p + 9;
      std::vector<uint8_t> block(n * ROW, 0);
      std::fill_n(&block[(n - e.p) * ROW], e.p * ROW, 0xEE);  // stale parity
      ASSERT_EQ(rs_encode_isa(isa, e.p, block.data(), RS_MEM_COLUMN, n), 1);
      for (uint8_t v : block) {
        ASSERT_EQ(v, 0) << rs_isa_name(isa) << " P=" << e.p;
      }
    }
  }
}

// n = P: no data rows, every row is parity of nothing. n < P: only the
// block's own rows are written.
TEST(RsEncode, NoDataRowsZeroOnlyTheBlocksRows) {
  for (rs_isa_t isa : rs_oracle::paths()) {
    for (uint32_t p : {4u, 8u}) {
      for (uint32_t n : {p, p - 1, 0u}) {
        std::vector<uint8_t> mem((p + 1) * ROW, 0x5A);
        ASSERT_EQ(rs_encode_isa(isa, p, mem.data(), 100, n), 1);
        for (uint32_t row = 0; row <= p; row++) {
          for (size_t j = 0; j < ROW; j++) {
            const uint8_t want = (row < n && j < 100) ? 0 : 0x5A;
            ASSERT_EQ(mem[row * ROW + j], want) << "P=" << p << " n=" << n << " row " << row << " col " << j;
          }
        }
      }
    }
  }
}

TEST(RsEncode, ZeroColumnsWriteNothing) {
  std::mt19937 rng(7);
  for (rs_isa_t isa : rs_oracle::paths()) {
    for (int32_t col_len : {0, -5}) {
      std::vector<uint8_t> block = rs_oracle::random_block(rng, 12);
      const std::vector<uint8_t> before = block;
      EXPECT_EQ(rs_encode_isa(isa, 4, block.data(), col_len, 12), 1);
      EXPECT_EQ(rs_oracle::first_diff(block, before), "");
    }
  }
}

// Blocks that cannot be codewords are refused before anything is written.
TEST(RsEncode, RefusesImpossibleBlocks) {
  std::mt19937 rng(8);
  std::vector<uint8_t> block = rs_oracle::random_block(rng, 4);
  const std::vector<uint8_t> before = block;
  EXPECT_EQ(rs_encode_p4(block.data(), RS_MEM_COLUMN + 1, 4), -1);
  EXPECT_EQ(rs_encode_p4(block.data(), 10, 256), -1);
  EXPECT_EQ(rs_encode_p4(block.data(), 10, 0xFFFFFFFFu), -1);
  EXPECT_EQ(rs_encode_p4(nullptr, 10, 8), -1);
  EXPECT_EQ(rs_oracle::first_diff(block, before), "");
  EXPECT_EQ(rs_encode_isa(RS_ISA_SCALAR, 3, block.data(), 10, 8), -1);  // no encoder for P=3
  EXPECT_EQ(rs_encode_isa(RS_ISA_COUNT, 4, block.data(), 10, 8), -1);
  EXPECT_EQ(rs_oracle::first_diff(block, before), "");
}

// Every path against the textbook encoder over random blocks of every P, n
// and column length (vector widths and their edges), the rest of the block
// untouched, and every coded column a multiple of g_P.
TEST(RsEncode, EveryPathMatchesTextbookEncoder) {
  std::mt19937 rng(2024);
  const int32_t edges[] = {1, 3, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 129, 200, 255, 257, 1500, 2047, 2048};
  const std::vector<rs_isa_t> paths = rs_oracle::paths();
  for (const Encoder& e : kEncoders) {
    for (int trial = 0; trial < 4; trial++) {
      // Long columns with short blocks and long blocks with short columns
      // keep the oracle's work small.
      const bool long_cols = trial == 0;
      const uint32_t n = long_cols ? e.p + 1 + rng() % 6 : e.p + 1 + rng() % (RS_MAX_ROWS - e.p);
      const int32_t col_len = long_cols ? edges[15 + rng() % 4] : edges[rng() % 15];
      const std::vector<uint8_t> input = rs_oracle::random_block(rng, n);
      const std::vector<uint8_t> want = rs_oracle::encode(input, static_cast<int>(e.p), col_len, n);
      for (rs_isa_t isa : paths) {
        std::vector<uint8_t> block = input;
        ASSERT_EQ(rs_encode_isa(isa, e.p, block.data(), col_len, n), 1);
        ASSERT_EQ(rs_oracle::first_diff(block, want), "")
            << rs_isa_name(isa) << " P=" << e.p << " n=" << n << " col_len=" << col_len;
      }
      std::vector<uint8_t> block = input;
      ASSERT_EQ(e.fn(block.data(), col_len, n), 1);
      ASSERT_EQ(rs_oracle::first_diff(block, want), "") << "active path P=" << e.p;
      for (int32_t j = 0; j < col_len; j += 7) {
        const std::vector<uint8_t> c = rs_oracle::column(block, n, j);
        for (uint32_t k = 0; k < e.p; k++) {
          ASSERT_EQ(rs_oracle::eval(c, rs_oracle::pow(2, static_cast<int>(k))), 0)
              << "P=" << e.p << " col " << j << " root " << k;
        }
      }
    }
  }
}

// Every vector path against the scalar reference path: the row loops run
// the register in periods of P rows and stop at any phase, and the column
// loops end on whole, interleaved or partial vectors, so every data-row
// count up to two periods and beyond, with column counts around the vector
// widths.
TEST(RsEncode, VectorPathsMatchScalarPathEveryRowCount) {
  std::mt19937 rng(77);
  const std::vector<rs_isa_t> paths = rs_oracle::paths();
  for (const Encoder& e : kEncoders) {
    std::vector<uint32_t> ks;
    for (uint32_t k = 1; k <= 2 * e.p + 2; k++) {
      ks.push_back(k);
    }
    ks.push_back(RS_MAX_ROWS - e.p);
    ks.push_back(100 + rng() % 100);
    for (uint32_t k : ks) {
      const uint32_t n = k + e.p;
      const int32_t col_len = 1 + static_cast<int32_t>(rng() % 300);
      const std::vector<uint8_t> input = rs_oracle::random_block(rng, n);
      std::vector<uint8_t> want = input;
      ASSERT_EQ(rs_encode_isa(RS_ISA_SCALAR, e.p, want.data(), col_len, n), 1);
      for (rs_isa_t isa : paths) {
        std::vector<uint8_t> block = input;
        ASSERT_EQ(rs_encode_isa(isa, e.p, block.data(), col_len, n), 1);
        ASSERT_EQ(rs_oracle::first_diff(block, want), "")
            << rs_isa_name(isa) << " P=" << e.p << " n=" << n << " col_len=" << col_len;
      }
    }
  }
}

// Blocks that start off the vector alignment: the kernels take a head
// vector and run aligned after it, with the same bytes.
TEST(RsEncode, EveryBlockOffsetMatchesScalarPath) {
  std::mt19937 rng(88);
  for (uint32_t p : {4u, 16u, 32u}) {
    for (uint32_t k : {5u, 100u}) {
      const uint32_t n = k + p;
      rs_block_ptr mem = rs_block_alloc(n + 1);
      ASSERT_NE(mem, nullptr);
      for (size_t off : {0, 1, 16, 33, 48, 63}) {
        uint8_t* block = mem.get() + off;
        const int32_t col_len = 200 + static_cast<int32_t>(rng() % 100);
        const std::vector<uint8_t> input = rs_oracle::random_block(rng, n);
        std::vector<uint8_t> want = input;
        ASSERT_EQ(rs_encode_isa(RS_ISA_SCALAR, p, want.data(), col_len, n), 1);
        for (rs_isa_t isa : rs_oracle::paths()) {
          std::copy(input.begin(), input.end(), block);
          ASSERT_EQ(rs_encode_isa(isa, p, block, col_len, n), 1);
          ASSERT_TRUE(std::equal(want.begin(), want.end(), block))
              << rs_isa_name(isa) << " P=" << p << " k=" << k << " offset " << off;
        }
      }
    }
  }
}

TEST(RsEncode, ActivePathIsTheFastestAvailable) {
  const rs_isa_t active = rs_isa_active();
  EXPECT_TRUE(rs_isa_supported(active));
  // Paths are listed slowest first.
  for (int32_t i = active + 1; i < RS_ISA_COUNT; i++) {
    EXPECT_FALSE(rs_isa_supported(static_cast<rs_isa_t>(i))) << rs_isa_name(static_cast<rs_isa_t>(i));
  }
}

}  // namespace
