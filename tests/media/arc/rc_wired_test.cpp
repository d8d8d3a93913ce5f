#include <gtest/gtest.h>

#include <algorithm>

#include "support/arc_sim.h"
#include "tulo/media/arc/rc_mode.h"

namespace {

using testsupport::arcsim::sender;
using testsupport::arcsim::sim_clock;

struct Wired : ::testing::Test {
  sim_clock clk;
  sender s{ARC_MODE_WIRED, 1000000, 8000, 100000};
  tmv now = clk.now();
  int32_t calc(uint32_t rate_act) { return s.rc->calc_rate(s.rc, rate_act, 1406, &now); }

  // A record in ARC_S_NORMAL with a flat history, low loss (X large) and a
  // RTT at its minimum.
  void normal(uint32_t snd, uint32_t rtt, uint32_t hist, uint32_t rcv, uint32_t rcv_m) {
    s.rc->s = ARC_S_NORMAL;
    s.rc->snd = snd;
    s.rc->rtt_f2 = rtt;
    s.rc->rtt_min = rtt;
    s.rc->ls = 1e-6;
    s.rc->rtcp_intv = 33332;
    s.rc->rcv = rcv;
    s.rc->rcv_m = rcv_m;
    s.rc->hist_on = 1;
    std::fill(s.rc->hist, s.rc->hist + RC_HIST_NUM, hist);
  }
};

// RTT 20 ms: one 1406-byte packet per 10 ms, below 2 x init.
TEST_F(Wired, StartIsOnePacketPerHalfRtt) {
  s.rc->rtt = 20000;
  ASSERT_EQ(calc(100000), 1);
  EXPECT_EQ(s.rc->snd, 140600u);
  EXPECT_EQ(s.rc->s, ARC_S_SLSTART);
  EXPECT_EQ(s.rc->hist_on, 1u);
  EXPECT_EQ(s.rc->hist[29], 100000u);
}

TEST_F(Wired, StartRestrictedByPpThreshold) {
  s.rc->rtt = 20000;
  s.rc->pp = 150000;
  calc(100000);
  EXPECT_EQ(s.rc->snd, 120000u);  // pp x 0.8
  EXPECT_EQ(s.rc->s, ARC_S_NORMAL);
}

TEST_F(Wired, StartWithZeroRateActAndRateCap) {
  s.rc->s = ARC_S_NORMAL;
  s.rc->rtt = 1000;  // 1 ms: 2000 packets/s, capped by 2 x init
  s.rc->rate_cap = 150000;
  calc(0);
  EXPECT_EQ(s.rc->s, ARC_S_SLSTART);
  EXPECT_EQ(s.rc->snd, 150000u);
  EXPECT_EQ(s.rc->hist_on, 0u);  // a zero rate does not seed the history
}

TEST_F(Wired, SlowStartDoubles) {
  s.rc->s = ARC_S_SLSTART;
  s.rc->snd = 100000;
  calc(100000);
  EXPECT_EQ(s.rc->snd, 200000u);  // rcv 0
  s.rc->rcv = 150000;
  calc(180000);
  EXPECT_EQ(s.rc->snd, 300000u);
  s.rc->rate_cap = 250000;
  calc(180000);
  EXPECT_EQ(s.rc->snd, 250000u);
}

// R = 50 ms with a flat history of 300 kB/s and 200 kB/s received: the rate
// sent one RTT ago (300) exceeds 1.1 x 200, so snd is scaled by 220/300,
// but not below the received rate.
TEST_F(Wired, PullBackAgainstTheRateSentOneRttAgo) {
  normal(300000, 50000, 300000, 200000, 200000);
  calc(300000);
  // dlt = 33332 / 50000 x 1406 = 937; above rcv_m: 937 / min(8, 1024000 /
  // 300000) = 312.
  EXPECT_EQ(s.rc->dlt, 937u);
  EXPECT_EQ(s.rc->snd, static_cast<uint32_t>(300312 * 1.1 * 200000 / 300000));
  normal(250000, 50000, 300000, 200000, 200000);
  calc(300000);
  EXPECT_EQ(s.rc->snd, 200000u);
}

TEST_F(Wired, HistoryLookupByRtt) {
  // R = 0: the estimate is rate_act itself, no pull-back.
  normal(100000, 0, 900000, 100000, 100000);
  s.rc->rtt_min = 0;
  s.rc->dlt = 1000;  // not recomputed without an RTT
  calc(100000);
  EXPECT_EQ(s.rc->snd, 101000u);
  // R = 2 s reads entry 29 (the cap); only that entry is high.
  for (uint32_t last : {20000u, 900000u}) {
    normal(20000, 2000000, 20000, 20000, 20000);
    s.rc->hist[29] = last;
    calc(20000);
    if (last == 20000u) {
      EXPECT_GT(s.rc->snd, 20000u);
    } else {
      EXPECT_EQ(s.rc->snd, 20000u);  // pulled back to rcv
    }
  }
}

TEST_F(Wired, GrowthBelowAndAboveTheBestRate) {
  // Below 0.9 x rcv_m: the whole step.
  normal(100000, 40000, 100000, 150000, 200000);
  calc(100000);
  EXPECT_EQ(s.rc->snd, 100000u + 1171u);  // 33332 / 40000 x 1406
  // RTT raised by 10 ms or more above its minimum with snd at rcv_m: x 0.9.
  normal(200000, 60000, 200000, 200000, 200000);
  s.rc->rtt_min = 40000;
  calc(200000);
  EXPECT_EQ(s.rc->snd, 180000u);
}

TEST_F(Wired, LossRaisesTheStepDivisor) {
  normal(500000, 40000, 500000, 300000, 500000);
  s.rc->ls = 0.2;
  s.rc->b_ls = 1;
  const uint32_t x = rc_tfrc_rate(1406, 40000, 0.2);
  ASSERT_LT(x, 500000u);
  for (uint32_t want : {2u, 3u, 4u, 5u, 5u}) {
    s.rc->snd = 500000;
    calc(500000);
    EXPECT_EQ(s.rc->dlt_d, want);
  }
  // rcv_m halves its gap to rcv at each loss report.
  EXPECT_EQ(s.rc->rcv_m, 300000u + 200000u / 32);
  EXPECT_EQ(s.rc->snd, 437500u);  // 0.875 x rate_act above X: x 0.875
}

TEST_F(Wired, HistoryShiftsNewestFirst) {
  s.rc->rtt = 20000;
  calc(100000);
  s.rc->s = ARC_S_SLSTART;
  calc(111111);
  calc(222222);
  EXPECT_EQ(s.rc->hist[0], 222222u);
  EXPECT_EQ(s.rc->hist[1], 111111u);
  EXPECT_EQ(s.rc->hist[2], 100000u);
  EXPECT_EQ(s.rc->hist[29], 100000u);
}

}  // namespace
