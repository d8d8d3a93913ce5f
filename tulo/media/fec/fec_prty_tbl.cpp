#include "tulo/media/fec/fec_prty_tbl.h"

namespace {

// The tables are built at compile time from anchor entries: for each table,
// the values at rows 0, 9, 99, 222 and 255 (1, 10, 100, 223 and 256
// originals) and columns 0, 9, 14, 20 and 33. Between anchors the values
// are interpolated linearly and rounded down, which keeps both directions
// non-decreasing because the anchors are.
constexpr int kRowAnchor[5] = {0, 9, 99, 222, 255};
constexpr int kColAnchor[5] = {0, 9, 14, 20, 33};
constexpr uint8_t kAnchor[FEC_PRTY_TBL_NUM][5][5] = {
    // plr <= 0.02
    {{0, 0, 1, 1, 1}, {0, 0, 1, 2, 5}, {0, 0, 1, 3, 11}, {0, 1, 2, 4, 17}, {0, 1, 2, 4, 18}},
    // plr <= 0.05
    {{0, 0, 1, 1, 1}, {0, 1, 2, 3, 7}, {0, 1, 3, 6, 19}, {0, 2, 4, 8, 30}, {0, 2, 4, 9, 33}},
    // plr <= 0.07
    {{0, 0, 1, 1, 1}, {0, 1, 2, 4, 8}, {0, 1, 4, 8, 23}, {0, 2, 5, 11, 38}, {0, 2, 6, 12, 43}},
    // plr <= 0.1
    {{0, 1, 1, 1, 1}, {0, 1, 3, 4, 9}, {0, 2, 5, 11, 30}, {0, 3, 8, 16, 50}, {0, 3, 9, 18, 57}},
    // above
    {{0, 1, 1, 1, 1}, {0, 2, 4, 6, 10}, {0, 3, 9, 17, 42}, {0, 4, 12, 27, 73}, {0, 5, 13, 30, 81}},
};

constexpr int lerp(int a, int b, int x, int x0, int x1) { return a + (b - a) * (x - x0) / (x1 - x0); }

// Anchor column k of table t at row r.
constexpr int at_row(int t, int k, int r) {
  for (int i = 0; i < 4; i++)
    if (r <= kRowAnchor[i + 1])
      return lerp(kAnchor[t][i][k], kAnchor[t][i + 1][k], r, kRowAnchor[i], kRowAnchor[i + 1]);
  return kAnchor[t][4][k];
}

// Column c of a row whose anchor columns are a[0..4].
constexpr int value(const int* a, int c) {
  if (c >= 33) return a[4];
  if (c >= 20) return a[3];  // 20..32 equal
  if (c >= 14) return a[2];  // 14..19 equal
  if (c >= 9) return lerp(a[1], a[2], c, 9, 14);
  return lerp(a[0], a[1], c, 0, 9);
}

constexpr fec_prty_tables_t build() {
  fec_prty_tables_t s{};
  for (int t = 0; t < static_cast<int>(FEC_PRTY_TBL_NUM); t++) {
    for (int r = 0; r < static_cast<int>(FEC_PRTY_TBL_ROWS); r++) {
      int a[5] = {};
      for (int k = 0; k < 5; k++) a[k] = at_row(t, k, r);
      for (int c = 0; c < static_cast<int>(FEC_PRTY_TBL_COLS); c++) s[t][r][c] = static_cast<uint8_t>(value(a, c));
    }
  }
  return s;
}

static_assert(kColAnchor[4] == static_cast<int>(FEC_PRTY_COL_NO_ARQ));

}  // namespace

// Constant data: computed by the compiler.
constexpr fec_prty_tables_t fec_prty_builtin = build();
static_assert(fec_prty_builtin[0][9][33] == 5 && fec_prty_builtin[4][222][33] == 73);

uint32_t fec_prty_builtin_select(double plr) {
  if (plr <= 0.02) return 0;
  if (plr <= 0.05) return 1;
  if (plr <= 0.07) return 2;
  if (plr <= 0.1) return 3;
  return 4;
}
