// BMV1 and RRRC, and the throughput equation they share with WIRED.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "support/arc_sim.h"
#include "tulo/media/arc/rc_mode.h"

namespace {

using testsupport::arcsim::sender;
using testsupport::arcsim::sim_clock;

// Five Newton steps from 1 in single precision, written out here so the
// test does not lean on the function under test.
float five_step_root(float x) {
  if (x == 0.0f) return 0.0f;
  volatile float y = 1.0f;
  for (int i = 0; i < 5; i++) y = (x / y + y) * 0.5f;
  return y;
}

double equation(double s, uint32_t r_us, double p, bool exact) {
  const int32_t r = static_cast<int32_t>(r_us);
  const int32_t t_rto = std::max(4 * r, 500000);
  auto root = [&](double v) { return exact ? std::sqrt(v) : double(five_step_root(float(v))); };
  return s / ((r / 1e6) * root(4 * p / 3) + (t_rto / 1e6) * std::min(1.0, 3 * root(6 * p / 8)) * p * (1 + 32 * p * p));
}

TEST(Tfrc, RateWithTheFiveStepRoot) {
  struct Case {
    uint32_t s, r_us;
    double p;
  } cases[] = {
      {1406, 40000, 1e-6}, {1406, 40000, 0.01}, {1000, 2000, 0.05},
      {1406, 200000, 0.3}, {1500, 5000000, 1e-6}, {1406, 0, 0.02},
  };
  for (const auto& c : cases) {
    const double want = equation(c.s, c.r_us, c.p, false);
    EXPECT_NEAR(rc_tfrc_rate(c.s, c.r_us, c.p), std::floor(want), 1.0) << c.s << " " << c.r_us << " " << c.p;
  }
  // A known answer: for p = 1e-6 both roots come out near 1/32 instead of
  // about 0.001, so X is some 27 times below the exact equation's value.
  EXPECT_NEAR(rc_tfrc_rate(1406, 40000, 1e-6), 1124246, 2);
  EXPECT_LT(rc_tfrc_rate(1406, 40000, 1e-6) * 20.0, equation(1406, 40000, 1e-6, true));
  // For a large p the five steps have converged.
  EXPECT_NEAR(rc_tfrc_rate(1406, 100000, 0.5) / equation(1406, 100000, 0.5, true), 1.0, 1e-4);
}

struct Bmv1 : ::testing::Test {
  sim_clock clk;
  sender s{ARC_MODE_BMV1, 2000000, 20000, 100000};
  tmv now = clk.now();
  int32_t calc(uint32_t s_bytes = 1406) { return s.rc->calc_rate(s.rc, 0, s_bytes, &now); }
};

TEST_F(Bmv1, GrowsByOnePacketPerRttPerInterval) {
  s.rc->rtt_f2 = 40000;
  s.rc->rtcp_intv = 33332;
  s.rc->ls = 1e-6;
  ASSERT_EQ(calc(), 1);
  EXPECT_EQ(s.rc->snd, 100000u + 1406u * 33332u / 40000u);
  // Capped by X and by max.
  s.rc->snd = 1124000;
  calc();
  EXPECT_EQ(s.rc->snd, rc_tfrc_rate(1406, 40000, 1e-6));
  s.rc->max = 500000;
  s.rc->snd = 499000;
  calc();
  EXPECT_EQ(s.rc->snd, 500000u);
}

TEST_F(Bmv1, FallsAtMostByHalfAndNotBelowMin) {
  s.rc->rtt_f2 = 200000;
  s.rc->ls = 0.5;  // X of a few kB/s
  s.rc->snd = 800000;
  calc();
  EXPECT_EQ(s.rc->snd, 400000u);
  for (int i = 0; i < 10; i++) calc();
  EXPECT_EQ(s.rc->snd, 20000u);
  // A moderate loss lands on X when X is above half the rate.
  s.rc->ls = 0.01;
  s.rc->rtt_f2 = 40000;
  const uint32_t x = rc_tfrc_rate(1406, 40000, 0.01);
  s.rc->snd = x + x / 2;
  calc();
  EXPECT_EQ(s.rc->snd, x);
}

TEST_F(Bmv1, ZeroLossComputesWithOneInAMillion) {
  s.rc->rtt_f2 = 40000;
  s.rc->ls = 0;
  s.rc->snd = 3000000;
  s.rc->max = 4000000;
  calc();
  EXPECT_EQ(s.rc->snd, std::max(rc_tfrc_rate(1406, 40000, 1e-6), 3000000u / 2));
}

TEST_F(Bmv1, RateCapAppliesEvenWithoutRtt) {
  s.rc->rtt_f2 = 0;
  s.rc->ls = 1e-6;
  s.rc->snd = 300000;
  s.rc->rate_cap = 150000;
  calc();
  EXPECT_EQ(s.rc->snd, 150000u);
}

TEST(Bmv1Life, StaysInInitAndIgnoresTimeouts) {
  sim_clock clk;
  sender s(ARC_MODE_BMV1, 2000000, 8000, 100000);
  testsupport::arcsim::report_in r;
  r.rate_act = 100000;
  r.rcv_rate = 100000;
  r.rtt_us = 40000;
  r.loss = 0.02;
  for (int i = 0; i < 5; i++) {
    feed(s.rc, clk.now(), r);
    clk.advance(50000);
    EXPECT_EQ(s.rc->rtcp_intv, 33332u);
  }
  EXPECT_EQ(s.rc->s, ARC_S_INIT);
  r.rtt_us = 90000;
  feed(s.rc, clk.now(), r);
  EXPECT_EQ(s.rc->rtt_f2, 90000u);  // re-seeded with the latest sample
  const uint32_t snd = s.rc->snd;
  tmv later = clk.at(clk.us() + 5000000);
  EXPECT_EQ(rc_snd_chk_timeout(s.rc, &later, nullptr, 30.0f), 1);
  EXPECT_EQ(s.rc->snd, snd);
}

struct Rrrc : ::testing::Test {
  sim_clock clk;
  sender s{ARC_MODE_RRRC, 1000000, 8000, 100000};
  tmv now = clk.now();
  int32_t calc(uint32_t rate_act) { return s.rc->calc_rate(s.rc, rate_act, 1406, &now); }
};

TEST_F(Rrrc, StartThenSlowStartDoublesUpToMax) {
  s.rc->snd = 5;
  ASSERT_EQ(calc(50000), 1);
  EXPECT_EQ(s.rc->s, ARC_S_SLSTART);
  EXPECT_EQ(s.rc->snd, 100000u);
  EXPECT_EQ(s.rc->rtt, 100u);
  for (uint32_t want : {200000u, 400000u, 800000u, 1000000u, 1000000u}) {
    calc(50000);  // rcv is 0: 2 x snd
    EXPECT_EQ(s.rc->snd, want);
  }
  // With a received rate the candidate is twice the smaller of rcv and
  // rate_act, or snd when larger.
  s.rc->snd = 100000;
  s.rc->rcv = 70000;
  calc(90000);
  EXPECT_EQ(s.rc->snd, 140000u);
  s.rc->rcv = 30000;
  calc(90000);
  EXPECT_EQ(s.rc->snd, 140000u);
}

TEST_F(Rrrc, ZeroRateActRestarts) {
  s.rc->s = ARC_S_NORMAL;
  s.rc->snd = 600000;
  calc(0);
  EXPECT_EQ(s.rc->s, ARC_S_SLSTART);
  EXPECT_EQ(s.rc->snd, 100000u);
}

TEST_F(Rrrc, NormalGrowthUsesAtLeastFiveMilliseconds) {
  s.rc->s = ARC_S_NORMAL;
  s.rc->rtt = 2000;
  s.rc->rtcp_intv = 33332;
  s.rc->ls = 1e-6;  // not above 1e-6: X = max
  s.rc->snd = 100000;
  calc(100000);
  EXPECT_EQ(s.rc->dlt, 9372u);
  EXPECT_EQ(s.rc->snd, 103124u);
}

TEST_F(Rrrc, NormalCutTowardsX) {
  s.rc->s = ARC_S_NORMAL;
  s.rc->rtt = 40000;
  s.rc->ls = 0.05;
  const uint32_t x = rc_tfrc_rate(1406, 40000, 0.05);
  s.rc->snd = 500000;
  calc(2 * x);  // 0.2 x rate_act below X: scaled by X / rate_act
  EXPECT_EQ(s.rc->snd, static_cast<uint32_t>(500000.0 * x / (2 * x)));
  s.rc->snd = 500000;
  calc(10 * x);  // 0.2 x rate_act above X: x 0.2
  EXPECT_EQ(s.rc->snd, 100000u);
  s.rc->snd = 20000;
  calc(100 * x);
  EXPECT_EQ(s.rc->snd, 8000u);  // raised to min
}

TEST_F(Rrrc, UnknownStateReturnsToNormal) {
  s.rc->s = 3;
  s.rc->snd = 300000;
  EXPECT_EQ(calc(100000), 1);
  EXPECT_EQ(s.rc->s, ARC_S_NORMAL);
  EXPECT_EQ(s.rc->snd, 300000u);
}

}  // namespace
