/*
 * Guards the built-in parity tables against accidental edits. Selected entries are compared with
 * literals, the tables are scanned for their ordering, and the function that maps a loss rate to a
 * table is tested at its band edges. An entry is addressed by table, number of originals minus
 * one, and column.
 */
#include "tulo/media/fec/fec_prty_tbl.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(FecParityTables, TellingEntries) {
  struct Case {
    uint32_t table, org;
    uint8_t col0, col9, col14, col20, col33;
  } cases[] = {
      {0, 1, 0, 0, 1, 1, 1},   {0, 10, 0, 0, 1, 2, 5},  {0, 100, 0, 0, 1, 3, 11}, {0, 223, 0, 1, 2, 4, 17},
      {1, 10, 0, 1, 2, 3, 7},  {1, 100, 0, 1, 3, 6, 19}, {2, 10, 0, 1, 2, 4, 8},  {2, 100, 0, 1, 4, 8, 23},
      {3, 10, 0, 1, 3, 4, 9},  {3, 100, 0, 2, 5, 11, 30}, {4, 1, 0, 1, 1, 1, 1},  {4, 10, 0, 2, 4, 6, 10},
      {4, 100, 0, 3, 9, 17, 42}, {4, 223, 0, 4, 12, 27, 73},
  };
  for (const auto& c : cases) {
    const auto& row = fec_prty_builtin[c.table][c.org - 1];
    EXPECT_EQ(row[0], c.col0) << c.table << "/" << c.org;
    EXPECT_EQ(row[9], c.col9) << c.table << "/" << c.org;
    EXPECT_EQ(row[14], c.col14) << c.table << "/" << c.org;
    EXPECT_EQ(row[20], c.col20) << c.table << "/" << c.org;
    EXPECT_EQ(row[33], c.col33) << c.table << "/" << c.org;
  }
  const uint8_t largest[5] = {18, 33, 43, 57, 81};
  // The tables hold raw entries that may exceed 32; the controller applies that limit after the
  // lookup.
  for (uint32_t t = 0; t < FEC_PRTY_TBL_NUM; t++) EXPECT_EQ(fec_prty_builtin[t][255][33], largest[t]) << t;
}

TEST(FecParityTables, MonotoneWithEqualColumnRuns) {
  for (uint32_t t = 0; t < FEC_PRTY_TBL_NUM; t++) {
    for (uint32_t r = 0; r < FEC_PRTY_TBL_ROWS; r++) {
      for (uint32_t c = 0; c < FEC_PRTY_TBL_COLS; c++) {
        uint8_t v = fec_prty_builtin[t][r][c];
        if (r > 0) {
          ASSERT_GE(v, fec_prty_builtin[t][r - 1][c]) << t << " " << r << " " << c;
        }
        if (c > 0) {
          ASSERT_GE(v, fec_prty_builtin[t][r][c - 1]) << t << " " << r << " " << c;
        }
        // Columns 15 to 19 repeat column 14, and 21 to 32 repeat column 20, so an edit to one of
        // them must cover its run.
        if (c > 14 && c <= 19) {
          ASSERT_EQ(v, fec_prty_builtin[t][r][14]);
        }
        if (c > 20 && c <= 32) {
          ASSERT_EQ(v, fec_prty_builtin[t][r][20]);
        }
      }
      ASSERT_LE(fec_prty_builtin[t][r][33], fec_prty_builtin[t][255][33]);
    }
  }
}

TEST(FecParityTables, LossBands) {
  struct Case {
    double plr;
    uint32_t want;
  } cases[] = {{0.0, 0}, {0.02, 0}, {0.0201, 1}, {0.05, 1}, {0.07, 2}, {0.1, 3}, {0.5, 4}, {std::nan(""), 4}};
  for (const auto& c : cases) EXPECT_EQ(fec_prty_builtin_select(c.plr), c.want) << c.plr;
}

}  // namespace
