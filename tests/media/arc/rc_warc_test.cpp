// WARC and WMARC.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "support/arc_sim.h"
#include "tulo/media/arc/rc_mode.h"

namespace {

using testsupport::arcsim::report_in;
using testsupport::arcsim::sender;
using testsupport::arcsim::sim_clock;

// act_ratio stays within 1.0 .. 5.0 whatever the reports say, including a
// measured rate of 0 (and, for WMARC, an applied rate of 0).
TEST(WarcWmarc, ActRatioBounded) {
  for (uint32_t mode : {ARC_MODE_WARC, ARC_MODE_WMARC}) {
    sim_clock clk;
    sender s(mode);
    std::mt19937 gen(12345);  // the engine's output is fixed by the standard
    for (int i = 0; i < 3000; i++) {
      report_in r;
      const uint32_t pick = gen() % 4;
      r.rate_act = pick == 0 ? 0 : gen() % 3000000;
      r.rcv_rate = gen() % 2000000;
      r.loss = (gen() % 1000) / 2000.0;
      r.rtt_us = 1000 + gen() % 600000;
      r.pl_rvr = (gen() % 4 == 0) ? (gen() % 100) / 1000.0 : 0;
      s.rc->rate_apl = pick == 1 ? 0 : gen() % 2000000;
      feed(s.rc, clk.now(), r);
      ASSERT_FALSE(std::isnan(s.rc->act_ratio)) << i;
      ASSERT_GE(s.rc->act_ratio, 1.0f) << rc_snd_mode_name(mode) << " " << i;
      ASSERT_LE(s.rc->act_ratio, 5.0f) << rc_snd_mode_name(mode) << " " << i;
      ASSERT_LE(s.rc->snd, 1000000u);  // (below `min` is the glue's to raise)
      clk.advance(1000 + gen() % 200000);
      tmv now = clk.now();
      rc_snd_chk_timeout(s.rc, &now, nullptr, 30.0f);
    }
  }
}

TEST(WarcWmarc, ActRatioSteps) {
  sender s(ARC_MODE_WARC);
  s.rc->act_ratio = 1.0f;
  rc_update_act_ratio(s.rc, 3.0f, 0.5f);  // rising: half way
  EXPECT_FLOAT_EQ(s.rc->act_ratio, 2.0f);
  rc_update_act_ratio(s.rc, 1.5f, 0.5f);  // falling: at once
  EXPECT_FLOAT_EQ(s.rc->act_ratio, 1.5f);
  rc_update_act_ratio(s.rc, 0.2f, 0.5f);  // q at least 1.0
  EXPECT_FLOAT_EQ(s.rc->act_ratio, 1.0f);
  rc_update_act_ratio(s.rc, rc_ratio(5000, 0), 0.5f);  // x / 0
  EXPECT_FLOAT_EQ(s.rc->act_ratio, 5.0f);
  EXPECT_FLOAT_EQ(rc_ratio(0, 0), 1.0f);
}

// WARC's first report: the start thresholds lie far above any RTT, so only
// the rise of ls (from 0) sets the congestion flag; the next report's
// thresholds come from the first sample and clear it.
TEST(Warc, FirstReports) {
  sim_clock clk;
  sender s(ARC_MODE_WARC, 1000000, 8000, 100000);
  report_in r;
  r.rate_act = 100000;
  r.rcv_rate = 100000;
  r.rtt_us = 40000;
  feed(s.rc, clk.now(), r);
  EXPECT_GT(s.rc->th_cong_start, 2000000000u);
  EXPECT_GT(s.rc->th_cong_end, 1000000000u);
  EXPECT_EQ(s.rc->bl_cong, 1u);
  EXPECT_EQ(s.rc->s, ARC_S_NORMAL);
  EXPECT_EQ(s.rc->snd, 100000u);
  EXPECT_EQ(s.rc->rtt_min, 39200u);
  clk.advance(33332);
  feed(s.rc, clk.now(), r);
  EXPECT_EQ(s.rc->th_cong_end, s.rc->rtt_min + 20000);
  EXPECT_EQ(s.rc->bl_cong, 0u);
  EXPECT_EQ(s.rc->s, ARC_S_NORMAL);
}

struct WarcPhase : ::testing::Test {
  sim_clock clk;
  sender s{ARC_MODE_WARC, 1000000, 8000, 100000};
  tmv now = clk.at(10000000);
  // A record between reports: thresholds high, RTT flat.
  void setup(uint32_t state, uint32_t snd, uint32_t rcv) {
    rc_snd_t* rc = s.rc;
    rc->s = state;
    rc->snd = snd;
    rc->rcv = rcv;
    rc->rate_ar = rcv;
    rc->act_ratio = 1.0f;
    rc->rtt = rc->rtt_f2 = rc->rtt_f32 = rc->rtt_in = 20000;
    rc->th_cong_start = rc->th_tgt = rc->th_cong_end = rc->th_big = rc->th_big2 = 0xFFFFFFFF;
    rc->ls = rc->ls_prev = 1e-6;
    rc->rate_sm = 1000000;
  }
  int32_t calc(uint32_t rate_act) { return s.rc->calc_rate(s.rc, rate_act, 1406, &now); }
};

// R = rtt_in = 20 ms, old = 500 kB/s: window rate (inc + 10000) / 0.02.
TEST_F(WarcPhase, NormalWindowRate) {
  setup(ARC_S_NORMAL, 500000, 400000);
  calc(500000);
  const uint32_t inc = static_cast<uint32_t>(33367.0f / 20000.0f * 281.2);
  EXPECT_EQ(inc, 469u);
  const double w = (inc + 0.02 * 500000) / 0.02;
  EXPECT_EQ(s.rc->snd, static_cast<uint32_t>(0.75 * 400000 + 0.25 * w));
  EXPECT_EQ(s.rc->rtt_in, 20000u);
  EXPECT_EQ(s.rc->s, ARC_S_NORMAL);
}

// A window whose RTT span 2R - rtt_in is not positive gives the old rate as
// its window rate instead of a division by zero.
TEST_F(WarcPhase, DegenerateWindow) {
  setup(ARC_S_NORMAL, 500000, 400000);
  s.rc->rtt_f2 = 50;
  s.rc->rtt_in = 100;
  calc(500000);
  EXPECT_EQ(s.rc->snd, static_cast<uint32_t>(0.75 * 400000 + 0.25 * 500000));
}

// A hold of (rtt_hi - rtt_min) / 0.28 ends while still congested: the rate
// drops to 0.86 x rate_ar and a new hold starts; a running hold changes
// nothing of that.
TEST_F(WarcPhase, CongestionHolds) {
  setup(ARC_S_CONG, 600000, 500000);
  s.rc->bl_cong = 1;
  s.rc->th_cong_end = 0;  // stays congested
  s.rc->rtt_hi = 100000;
  s.rc->rtt_min = 30000;
  s.rc->ls = 0.0;  // the equation step then uses 1e-6
  s.rc->ls_prev = 0.0;
  calc(600000);
  tmv want{};
  tmv_add_usec(&now, static_cast<uint32_t>(70000 / 0.28), &want);  // 249,999 us
  EXPECT_EQ(s.rc->tmv_hold.sec, want.sec);
  EXPECT_EQ(s.rc->tmv_hold.usec, want.usec);
  const uint32_t ar = static_cast<uint32_t>(0.94 * 500000 + 0.06 * 500000);
  EXPECT_LE(s.rc->snd, static_cast<uint32_t>(ar * 0.86));
  EXPECT_EQ(s.rc->s, ARC_S_CONG);
  const tmv hold = s.rc->tmv_hold;
  tmv_add_usec(&now, 100000, &now);  // within the hold
  calc(600000);
  EXPECT_EQ(s.rc->tmv_hold.usec, hold.usec);

  // rtt_hi below rtt_min: a hold of 0, not hours.
  setup(ARC_S_CONG, 600000, 500000);
  s.rc->bl_cong = 1;
  s.rc->th_cong_end = 0;
  s.rc->tmv_hold = tmv{};
  s.rc->rtt_hi = 10000;
  s.rc->rtt_min = 30000;
  calc(600000);
  EXPECT_EQ(s.rc->tmv_hold.sec, now.sec);
  EXPECT_EQ(s.rc->tmv_hold.usec, now.usec);
}

// A hold set while the clock ran an hour ahead, the clock since gone back:
// the hold is over (a new one starts while congested; the phase ends when
// clear), not an hour of congestion at a rate that cannot climb.
TEST_F(WarcPhase, AHoldFromAClockThatWentBackIsOver) {
  for (const uint32_t cong : {1u, 0u}) {
    SCOPED_TRACE(cong);
    setup(ARC_S_CONG, 600000, 500000);
    s.rc->bl_cong = cong;
    s.rc->th_cong_end = 0;  // stays congested
    s.rc->rtt_hi = 100000;
    s.rc->rtt_min = 30000;
    s.rc->ls = 0.0;
    s.rc->ls_prev = 0.0;
    tmv_add_usec(&now, 0, &s.rc->tmv_hold);
    s.rc->tmv_hold.sec += 3600;
    calc(600000);
    if (cong != 0) {
      tmv want{};
      tmv_add_usec(&now, static_cast<uint32_t>(70000 / 0.28), &want);
      EXPECT_EQ(s.rc->tmv_hold.sec, want.sec);
      EXPECT_EQ(s.rc->tmv_hold.usec, want.usec);
    } else {
      EXPECT_EQ(s.rc->s, ARC_S_NORMAL);
    }
  }
}

TEST_F(WarcPhase, CongestionEndsWhenTheHoldExpiresClear) {
  setup(ARC_S_CONG, 300000, 500000);
  s.rc->bl_cong = 0;
  calc(300000);
  EXPECT_EQ(s.rc->s, ARC_S_NORMAL);
}

// WARC's time-out acts only in its congestion phase: x 0.86 per 101 ms.
TEST_F(WarcPhase, TimeoutOnlyInCongestion) {
  setup(ARC_S_NORMAL, 300000, 300000);
  s.rc->tmv_mode = now;
  tmv later{};
  tmv_add_usec(&now, 150000, &later);
  EXPECT_EQ(s.rc->chk_timeout(s.rc, &later, -1), 1);
  EXPECT_EQ(s.rc->snd, 300000u);
  EXPECT_EQ(s.rc->tmv_mode.usec, later.usec);  // the timer restarts
  s.rc->s = ARC_S_CONG;
  tmv_add_usec(&later, 100000, &later);
  EXPECT_EQ(s.rc->chk_timeout(s.rc, &later, -1), 1);  // 100 ms: not yet
  tmv_add_usec(&later, 1000, &later);
  EXPECT_EQ(s.rc->chk_timeout(s.rc, &later, -1), 0);
  EXPECT_EQ(s.rc->snd, 258000u);
  EXPECT_EQ(s.rc->rate_ar, static_cast<uint32_t>(0.4 * 258000 + 0.6 * 300000));
}

TEST(Wmarc, FirstReportTakesTheRatioAsOne) {
  sim_clock clk;
  sender s(ARC_MODE_WMARC, 1000000, 8000, 100000);
  report_in r;
  r.rate_act = 0;  // and rate_apl 0: nothing applied or measured yet
  r.rcv_rate = 0;
  feed(s.rc, clk.now(), r);
  EXPECT_EQ(s.rc->act_ratio, 1.0f);
  EXPECT_EQ(s.rc->s, ARC_S_NORMAL);
  EXPECT_EQ(s.rc->snd, 100000u);
  EXPECT_EQ(s.rc->rate_ar, 550000u);
  EXPECT_EQ(s.rc->bl_wmarc, 1u);
  EXPECT_EQ(s.rc->tmv_rpt.sec, 0);  // cleared by the start
}

struct WmarcPhase : ::testing::Test {
  sim_clock clk;
  sender s{ARC_MODE_WMARC, 1000000, 8000, 100000};
  tmv now = clk.at(10000000);
  void setup(uint32_t state, uint32_t snd) {
    rc_snd_t* rc = s.rc;
    rc->s = state;
    rc->snd = snd;
    rc->rcv = 2000000;  // high: no reduction towards the received rate
    rc->rate_ar = 900000;
    rc->rate_apl = snd;
    rc->act_ratio = 1.0f;
    rc->rtt = rc->rtt_f2 = rc->rtt_f32 = rc->rtt_in = 40000;
    rc->rtcp_intv = 33332;
    rc->rate_sm = 1000000;
  }
  int32_t calc(uint32_t rate_act) { return s.rc->calc_rate(s.rc, rate_act, 1406, &now); }
  void next() { tmv_add_usec(&now, 100000, &now); }
};

// pl_rvr of 0.02 in a congestion hold caps the rate at 0.95 x the phase's
// start rate and raises chw; in the normal phase the cap holds for chw
// reports without a loss increase.
TEST_F(WmarcPhase, LossRecoveryCap) {
  setup(ARC_S_CONG, 400000);
  s.rc->ls = s.rc->ls_prev = 0.05;
  s.rc->pl_rvr = 0.02;
  calc(400000);
  EXPECT_EQ(s.rc->bl_cong, 1u);
  EXPECT_EQ(s.rc->rate_cong0, 400000u);
  EXPECT_EQ(s.rc->snd, 380000u);  // (1 - p) x 400000
  EXPECT_EQ(s.rc->lr_rate, 380000u);
  EXPECT_EQ(s.rc->lr_mode, 2u);
  EXPECT_EQ(s.rc->chw, 5);

  // The path clears; the hold (one RTT) is over.
  s.rc->pl_rvr = 0;
  s.rc->b_ls = 0;
  s.rc->ls = s.rc->ls_prev = 1e-6;
  s.rc->ls_s = s.rc->pl_lng = 1e-6;
  next();
  calc(380000);
  EXPECT_EQ(s.rc->bl_cong, 0u);
  EXPECT_EQ(s.rc->s, ARC_S_NORMAL);
  for (int i = 0; i < 5; i++) {
    next();
    calc(s.rc->snd);
    EXPECT_LE(s.rc->snd, 380000u) << i;
  }
  EXPECT_EQ(s.rc->chw, 0);
  EXPECT_EQ(s.rc->lr_rate, 0u);
  EXPECT_EQ(s.rc->lr_mode, 1u);
  next();
  calc(s.rc->snd);
  EXPECT_GT(s.rc->snd, 380000u);
}

// Reports stop: the rate falls by 10 % about every 101 ms, then stops
// falling three seconds after the last report and bl_wmarc clears.
TEST(Wmarc, ReportsStop) {
  sim_clock clk;
  sender s(ARC_MODE_WMARC, 1000000, 8000, 500000);
  report_in r;
  r.rate_act = 500000;
  r.rcv_rate = 500000;
  r.rtt_us = 40000;
  feed(s.rc, clk.now(), r);
  // Three seconds' grace after the start.
  for (int i = 0; i < 2900; i++) {
    clk.advance(1000);
    tmv now = clk.now();
    ASSERT_EQ(rc_snd_chk_timeout(s.rc, &now, nullptr, 30.0f), 1);
  }
  clk.advance(100000);
  s.rc->rate_apl = 500000;
  feed(s.rc, clk.now(), r);
  const int64_t last = clk.us();
  uint32_t snd = s.rc->snd;
  std::vector<int64_t> cuts;
  // The due time the controller's loop plans: each cut, and the end three
  // seconds after the last report, come exactly at it.
  std::vector<int64_t> dues;
  int64_t end_at = 0;
  for (int i = 0; i < 5000; i++) {
    tmv due{};
    const int32_t planned = rc_snd_timeout_due(s.rc, 30.0f, &due);
    const uint32_t live = s.rc->bl_wmarc;
    clk.advance(1000);
    tmv now = clk.now();
    if (rc_snd_chk_timeout(s.rc, &now, nullptr, 30.0f) == 0) {
      cuts.push_back(clk.us() - last);
      EXPECT_EQ(s.rc->snd, std::max(static_cast<uint32_t>(snd * 0.9), 8000u));
      snd = s.rc->snd;
      EXPECT_EQ(planned, 1);
      dues.push_back((due.sec - now.sec) * 1000000 + (due.usec - now.usec));
    }
    if (live != 0 && s.rc->bl_wmarc == 0) {
      end_at = clk.us() - last;
      EXPECT_EQ(planned, 1);
      EXPECT_EQ((due.sec - now.sec) * 1000000 + (due.usec - now.usec), 0) << "the three seconds after the report";
    }
  }
  ASSERT_EQ(cuts.size(), 29u);
  for (size_t i = 0; i < cuts.size(); i++) EXPECT_EQ(cuts[i], 101000 * static_cast<int64_t>(i + 1));
  for (size_t i = 0; i < dues.size(); i++) EXPECT_EQ(dues[i], 0) << "cut " << i;
  EXPECT_EQ(end_at, 3000000);
  EXPECT_EQ(s.rc->bl_wmarc, 0u);
  tmv due{};
  EXPECT_EQ(rc_snd_timeout_due(s.rc, 30.0f, &due), 0) << "nothing to time out once it left";
}

}  // namespace
