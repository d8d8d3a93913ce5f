/*
 * Checks that a time converts to a counter's random base plus rate times time, rounded down,
 * modulo 2^64, and that separately created counters get different bases.
 */
#include "tulo/media/enc/codec_cnt.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(CodecCnt, ValueIsBasePlusRateTimesTime) {
  codec_cnt_t* c = codec_cnt_init(CODEC_CNT_RATE);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->rate, CODEC_CNT_RATE);
  struct Case {
    tmv t;
    uint64_t ticks;
  } cases[] = {
      {{0, 0}, 0},
      {{1, 0}, 24576000},
      {{0, 500000}, 12288000},
      {{0, 1}, 24},  // 24.576 ticks, rounded down
      {{1000000, 250000}, 24576000ull * 1000000 + 6144000},
  };
  for (const auto& k : cases) {
    // The base is random, so only the difference can be compared; unsigned subtraction keeps it
    // exact even if the sum wrapped.
    EXPECT_EQ(codec_cnt_calc(c, &k.t) - c->base, k.ticks) << k.t.sec << "." << k.t.usec;
  }
  // The counter wraps in 64 bits instead of saturating.
  c->base = ~0ull - 10;
  tmv one{1, 0};
  // The base is 2^64 - 11, so one second's 24576000 ticks pass zero and leave 24575989.
  EXPECT_EQ(codec_cnt_calc(c, &one), 24576000ull - 11);
  EXPECT_EQ(codec_cnt_calc(nullptr, &one), 0u);
  EXPECT_EQ(codec_cnt_calc(c, nullptr), 0u);
  codec_cnt_fin(c);
  codec_cnt_fin(nullptr);
}

TEST(CodecCnt, BasesAreRandomInBothHalves) {
  std::set<uint64_t> bases;
  bool high_varies = false;
  uint64_t first_hi = 0;
  for (int i = 0; i < 8; i++) {
    codec_cnt_t* c = codec_cnt_init(CODEC_CNT_RATE);
    ASSERT_NE(c, nullptr);
    bases.insert(c->base);
    if (i == 0) first_hi = c->base >> 32;
    if ((c->base >> 32) != first_hi) high_varies = true;
    // Each half is one random() value: 31 bits.
    EXPECT_EQ(c->base & 0x8000000080000000ull, 0u);
    codec_cnt_fin(c);
  }
  // A varying low half alone would make these distinct, hence the separate check of the high half.
  EXPECT_EQ(bases.size(), 8u);
  EXPECT_TRUE(high_varies);
}

}  // namespace
