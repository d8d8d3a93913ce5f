/*
 * Checks how a time becomes an RTP timestamp, by the clock or in constant steps, and how 32-bit
 * timestamps widen into a 64-bit counter. A generator must be started after init before it yields
 * a timestamp, and expected values are offsets from its rtp_ts_base. The converter keeps wrap
 * state between calls, so the order of its inputs matters.
 */
#include "tulo/rtp/tulo_rtp_ts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

using ::testing::HasSubstr;

namespace {

// Ties fin to scope, so a test that a failed ASSERT leaves early still releases its generator.
struct Gen {
  tulo_rtp_ts_t* g = nullptr;
  Gen() { EXPECT_EQ(tulo_rtp_ts_init(&g), 1); }
  ~Gen() { tulo_rtp_ts_fin(g); }
};

// The sign picks add or subtract because both take unsigned microseconds; the offset's size must
// fit 32 bits.
tmv after(const tmv& t, int64_t us) {
  tmv r{};
  if (us >= 0) {
    tmv_add_usec(&t, static_cast<uint32_t>(us), &r);
  } else {
    tmv_sub_usec(&t, static_cast<uint32_t>(-us), &r);
  }
  return r;
}

TEST(RtpTs, BeforeStartWritesNothing) {
  Gen gen;
  uint32_t ts = 77;
  tmv now{};
  tmv_get(&now);
  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_rtp_ts_calc(gen.g, &now, 0, &ts), 0);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("rtp_calc_rtp_ts: RTP TS rate = 0"));
  EXPECT_EQ(ts, 77u);
  EXPECT_EQ(tulo_rtp_ts_calc(nullptr, &now, 0, &ts), -1);
  EXPECT_EQ(tulo_rtp_ts_start(nullptr, 90000, 0, 0), -1);
  EXPECT_EQ(tulo_rtp_ts_fin(nullptr), -1);
}

TEST(RtpTs, ClockType) {
  Gen gen;
  testing::internal::CaptureStderr();
  ASSERT_EQ(tulo_rtp_ts_start(gen.g, 90000, TS_TYPE_CLOCK, 0), 1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("TULO_RTP_TS_INIT ts_rate:90000 rtp_ts_base:" + std::to_string(gen.g->rtp_ts_base) +
                        " ts_calc_type:0 ts_const_intval:0"));
  // The start is the clock reading at start; move the clock half a second
  // on through the test seam and stamp "now".
  tmv before{};
  tmv_get(&before);
  EXPECT_LE(tmv_cmp(&gen.g->start, &before), 0);
  tulo_clock_test_shift(500000);
  tmv now{};
  tmv_get(&now);
  // Reset before the next ASSERT, which on failure would leave the test with the clock still
  // shifted.
  tulo_clock_test_reset();
  uint32_t ts = 0;
  ASSERT_EQ(tulo_rtp_ts_calc(gen.g, &now, 0, &ts), 1);
  // A lower bound only, since real time also passes between start and now.
  EXPECT_GE(ts - gen.g->rtp_ts_base, 45000u);

  tmv half = after(gen.g->start, 500000);
  ASSERT_EQ(tulo_rtp_ts_calc(gen.g, &half, 0, &ts), 1);
  EXPECT_EQ(ts, gen.g->rtp_ts_base + 45000u);
  tmv later = after(gen.g->start, 2 * 1000000 + 1);  // 90000 x 2 + truncated 0.09
  ASSERT_EQ(tulo_rtp_ts_calc(gen.g, &later, 1, &ts), 1);
  EXPECT_EQ(ts, gen.g->rtp_ts_base + 180000u);

  tmv earlier = after(gen.g->start, -500000);
  testing::internal::CaptureStderr();
  // Half a second early is held as -1 s plus 500000 us, hence the printed -1.500000. The call
  // still returns 1; the value 0xFFFFFFFF marks the case.
  ASSERT_EQ(tulo_rtp_ts_calc(gen.g, &earlier, 0, &ts), 1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("rtp_calc_rtp_ts: tmv_diff:-1.500000 < 0"));
  EXPECT_EQ(ts, 0xFFFFFFFFu);
}

TEST(RtpTs, ConstantIntervalSteps) {
  Gen gen;
  // 20000 us at 48000 Hz is 960 ticks a step.
  ASSERT_EQ(tulo_rtp_ts_start(gen.g, 48000, TS_TYPE_CONST_INTERVAL, 20000), 1);
  tmv now{};
  tmv_get(&now);
  uint32_t prev = 0, ts = 0;
  ASSERT_EQ(tulo_rtp_ts_calc(gen.g, &now, 0, &prev), 1);
  EXPECT_EQ(prev, gen.g->rtp_ts_base + 960u);  // one step after the start
  // However fast the calls come, and whatever time they pass, each is one
  // step: across second boundaries too.
  for (int i = 0; i < 120; i++) {
    ASSERT_EQ(tulo_rtp_ts_calc(gen.g, &now, 0, &ts), 1);
    EXPECT_EQ(ts - prev, 960u) << i;
    prev = ts;
  }
  // A sync request does not advance it.
  testing::internal::CaptureStderr();
  ASSERT_EQ(tulo_rtp_ts_calc(gen.g, &now, 1, &ts), 1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("Does not support TS_TYPE_CONST_INTERVAL for sync calculations 1"));
  EXPECT_EQ(ts, 0u);
  ASSERT_EQ(tulo_rtp_ts_calc(gen.g, &now, 0, &ts), 1);
  // prev still holds the last real step, so an advance hidden in the sync call would show here as
  // 1920.
  EXPECT_EQ(ts - prev, 960u);
}

TEST(RtpTs, UnknownTypeAndRestart) {
  Gen gen;
  // Start accepts the unknown type; calc is what refuses it.
  ASSERT_EQ(tulo_rtp_ts_start(gen.g, 8000, 2, 0), 1);
  tmv now{};
  tmv_get(&now);
  uint32_t ts = 5;
  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_rtp_ts_calc(gen.g, &now, 0, &ts), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Invalid TS Calucation Type 2"));
  EXPECT_EQ(ts, 5u);
}

TEST(CntRtpTs, CountsWraps) {
  struct Case {
    const char* what;
    uint32_t first, second;
    uint32_t wraps;
  } cases[] = {
      {"wrap forward", 0xFFFFFFF0u, 0x00000010u, 1},
      {"no wrap from the middle", 0x80000000u, 0x00000010u, 0},
      {"edge of the upper quarter", 0xBFFFFFFEu, 0x3FFFFFFEu, 1},
  };
  for (auto& c : cases) {
    cntrtpts_t* conv = cntrtpts_init(1000, 0, 90000, 90000);
    ASSERT_NE(conv, nullptr);
    (void)cntrtpts_calc(conv, c.first);  // the first value only sets the base
    // From 0xFFFFFFF0 to 0x10 is 0x20 forward, a wrap. From 0x80000000 it is 0x80000010, over half
    // the range, so it counts as a step back. The last case, exactly 0x80000000 forward, is still
    // a wrap.
    uint64_t v = cntrtpts_calc(conv, c.second);
    EXPECT_EQ(conv->wrap, c.wraps) << c.what;
    EXPECT_EQ(v, 1000 + (static_cast<uint64_t>(c.wraps) << 32) + c.second) << c.what;
    EXPECT_EQ(cntrtpts_fin(conv), nullptr);
  }
  // Rescaled from the RTP clock to the counter rate.
  cntrtpts_t* conv = cntrtpts_init(5, 100, 24576000, 48000);
  EXPECT_EQ(cntrtpts_calc(conv, 100 + 48000), 5u + 24576000u);
  // One tick is 512 counter units, so 480 ticks give 245760. The input is lower than the previous
  // one, yet adds no wrap.
  EXPECT_EQ(cntrtpts_calc(conv, 100 + 480), 5u + 245760u);
  cntrtpts_fin(conv);
}

}  // namespace
