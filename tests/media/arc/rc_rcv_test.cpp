#include "tulo/media/arc/rc_rcv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/arc_sim.h"
#include "tulo/runtime/be_bytes.h"

using ::testing::HasSubstr;

namespace {

struct RcRcv : ::testing::Test {
  testsupport::arcsim::sim_clock clk;
  rc_rcv_t* rr = rc_rcv_init(ARC_MODE_CARC, 0);
  ~RcRcv() override { rc_rcv_fin(rr); }
  void packets(int n, int32_t gap_first = 1, int64_t spacing_us = 1000) {
    for (int i = 0; i < n; i++) {
      tmv now = clk.now();
      rc_rcv_add_packet(rr, i == 0 ? gap_first : 1, &now);
      clk.advance(spacing_us);
    }
  }
  uint32_t field32(uint32_t off) const { return tulo::get_be32(rr->rpt + off); }
  uint16_t field16(uint32_t off) const { return tulo::get_be16(rr->rpt + off); }
};

TEST_F(RcRcv, Creation) {
  ASSERT_NE(rr, nullptr);
  EXPECT_EQ(rr->rpt_intv, 33332u);
  EXPECT_EQ(rr->ppl.n, 8);
  const float w[8] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f - 0.2f, 1.0f - 0.2f - 0.2f, 1.0f - 0.2f - 0.2f - 0.2f,
                      1.0f - 0.2f - 0.2f - 0.2f - 0.2f};
  for (int i = 0; i < 8; i++) EXPECT_EQ(rr->ppl.w[i], w[i]) << i;
  EXPECT_EQ(memcmp(rr->rpt, "ARC\0", 4), 0);
  EXPECT_EQ(rc_rcv_get_ploss(nullptr), 0.0);
  rc_rcv_reset(rr, 20000);
  EXPECT_EQ(rr->rpt_intv, 20000u);
  EXPECT_EQ(rr->ppl.win_us, 20000u);
  rc_rcv_set_rtt(rr, 6000000);  // ignored
  EXPECT_EQ(rr->rtt, 0u);
  rc_rcv_set_rtt(rr, 40000);
  EXPECT_EQ(rr->rtt, 40000u);
}

// One loss event after 99 packets, then 50 packets (the one after the loss
// included): S0 = 99 over W0 = 1, S1 = 50 + 99 over W1 = 2; S1 > S0, so
// I = 74.5 and p = 1 / 75.5.
TEST_F(RcRcv, LossEventRateKnownAnswer) {
  tmv now = clk.now();
  EXPECT_EQ(rc_rcv_chk_report(rr, &now), 0);  // leaves the start state
  packets(99);
  clk.advance(100000);  // past the loss-event window
  packets(50, 2);
  EXPECT_EQ(rr->ppl.loss_events, 1);
  EXPECT_DOUBLE_EQ(rc_ppl_calc(&rr->ppl), 1 / 75.5);
  EXPECT_DOUBLE_EQ(rc_rcv_get_ploss(rr), 1 / 75.5);
  now = clk.now();
  rc_rcv_make_rtcpapp(rr, 7, 1234, &now, 250000, &now);
  EXPECT_EQ(field32(RC_RPT_OFF_LOSS), static_cast<uint32_t>(1 / 75.5 * 1000000));
}

TEST_F(RcRcv, NoLossNoEvent) {
  tmv now = clk.now();
  EXPECT_EQ(rc_rcv_chk_report(rr, &now), 0);  // leaves the start state
  packets(500);
  EXPECT_EQ(rr->ppl.loss_events, 0);
  now = clk.now();
  rc_rcv_make_rtcpapp(rr, 0, 1, &now, 1000, &now);
  EXPECT_EQ(field32(RC_RPT_OFF_LOSS), 0u);
}

TEST_F(RcRcv, NoEventBeforeTheFirstReportCheckAndOnePerWindow) {
  packets(10);
  packets(10, 5, 100000);  // a gap while still in the start state
  EXPECT_EQ(rr->ppl.loss_events, 0);
  tmv now = clk.now();
  EXPECT_EQ(rc_rcv_chk_report(rr, &now), 0);  // leaves the start state
  clk.advance(100000);
  packets(3, 2, 1000);
  packets(3, 3, 1000);  // within the 33 ms window: the same event
  EXPECT_EQ(rr->ppl.loss_events, 1);
  clk.advance(40000);
  packets(3, 2, 1000);
  EXPECT_EQ(rr->ppl.loss_events, 2);
}

// Intervals of one packet each: p = 1 / (1 + 1), the cap.
TEST_F(RcRcv, VeryLossyStreamReachesTheCap) {
  tmv now = clk.now();
  EXPECT_EQ(rc_rcv_chk_report(rr, &now), 0);  // leaves the start state
  for (int i = 0; i < 20; i++) {
    clk.advance(40000);
    packets(1, 2);
  }
  EXPECT_DOUBLE_EQ(rc_ppl_calc(&rr->ppl), 0.5);
}

// An estimator with loss events but no positive interval (not reachable
// through rc_rcv_add_packet, which counts the packet of each event) gives
// the cap with the error line, not 0 / 0.
TEST_F(RcRcv, NoIntervalGivesTheCapNotNan) {
  rr->ppl.loss_events = 1;
  testing::internal::CaptureStderr();
  const double p = rc_ppl_calc(&rr->ppl);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(p, 0.5);
  EXPECT_THAT(err, HasSubstr("rc_ppl_calc: ploss calculation error"));
}

// The weight sum is that of one recomputation: after a second loss event
// the mean interval is still the plain weighted mean.
TEST_F(RcRcv, MeanIntervalOfEachRecomputation) {
  tmv now = clk.now();
  EXPECT_EQ(rc_rcv_chk_report(rr, &now), 0);  // leaves the start state
  packets(100);
  clk.advance(100000);
  packets(100, 2);
  EXPECT_DOUBLE_EQ(rc_ppl_calc(&rr->ppl), 1 / 101.0);  // I = (100 + 100) / 2
  clk.advance(100000);
  packets(10, 2);
  EXPECT_DOUBLE_EQ(rc_ppl_calc(&rr->ppl), 1 / 71.0);  // I = (10 + 100 + 100) / 3
  EXPECT_DOUBLE_EQ(rr->ppl.w_tot, 2.0);
  EXPECT_DOUBLE_EQ(rr->ppl.i_mean, 100.0);
}

// An open interval longer than twice the mean discounts the history
// (df < 1). The next loss event first rewrites every interval held to the
// mean that the loss rate gives, 1 / p rounded: with closed intervals 10
// and 10 and an open one of 210, I = 230 / 3 and 1 / p = I + 1 = 77.67.
TEST_F(RcRcv, LossEventAfterADiscountRewritesTheHistory) {
  tmv now = clk.now();
  EXPECT_EQ(rc_rcv_chk_report(rr, &now), 0);  // leaves the start state
  packets(10);
  clk.advance(100000);
  packets(10, 2);
  clk.advance(100000);
  packets(210, 2);
  // The discounted history (d = 0.5): I = (210 + 0.5 x 10 + 0.5 x 10) / 2.
  EXPECT_DOUBLE_EQ(rc_ppl_calc(&rr->ppl), 1 / 111.0);
  ASSERT_LT(rr->ppl.df, 1.0f);
  EXPECT_FLOAT_EQ(rr->ppl.df, 2.0f * 10 / 210);
  clk.advance(100000);
  packets(1, 2);
  EXPECT_EQ(rr->ppl.loss_events, 3);
  EXPECT_EQ(rr->ppl.df, 1.0f);
  EXPECT_EQ(rr->ppl.k, 3);
  EXPECT_EQ(rr->ppl.intv[0], 78);
  EXPECT_EQ(rr->ppl.intv[1], 78);
  EXPECT_EQ(rr->ppl.intv[2], 78);
  EXPECT_EQ(rr->ppl.intv[3], 1) << "the new open interval";
  for (int i = 4; i < 17; i++) EXPECT_EQ(rr->ppl.intv[i], 0) << i;
}

TEST_F(RcRcv, ReportTiming) {
  tmv now = clk.now();
  EXPECT_EQ(rc_rcv_chk_report(rr, &now), 0);  // 0 -> first report due
  EXPECT_EQ(rr->state, RC_RCV_S_FIRST);
  clk.advance(1000);
  now = clk.now();
  EXPECT_EQ(rc_rcv_chk_report(rr, &now), 1);
  rc_rcv_make_rtcpapp(rr, 0, 0, &now, 0, &now);
  EXPECT_EQ(rr->state, RC_RCV_S_RUNNING);
  int reports = 0;
  for (int i = 0; i < 1000; i++) {
    clk.advance(1000);
    now = clk.now();
    reports += rc_rcv_chk_report(rr, &now);
  }
  EXPECT_EQ(reports, 29);  // every 34 ms: strictly later than 33.332 ms
}

TEST_F(RcRcv, ReportFields) {
  tmv now = clk.now();
  EXPECT_EQ(rc_rcv_chk_report(rr, &now), 0);  // leaves the start state
  rr->rate_ovr = 999;
  rr->rate_lim = 5555;
  rr->tmv_rate_lim = now;
  tmv arrival = now;
  clk.advance(70000);
  tmv later = clk.now();
  rc_rcv_make_rtcpapp(rr, 0xA1B2C3D4, 4321, &arrival, 123456, &later);
  EXPECT_EQ(field32(RC_RPT_OFF_VALUE), 0xA1B2C3D4u);
  EXPECT_EQ(field16(RC_RPT_OFF_SEQ), 4321);
  EXPECT_EQ(field16(RC_RPT_OFF_HOLD), 65535);  // 70 ms saturates
  EXPECT_EQ(field32(RC_RPT_OFF_RATE), 999u);   // the override, in the first report only
  EXPECT_EQ(field32(RC_RPT_OFF_RATE_LIM), 5555u);

  tmv arr2 = clk.at(clk.us() - 1234);
  rc_rcv_make_rtcpapp(rr, 0, 1, &arr2, 123456, &later);
  EXPECT_EQ(field16(RC_RPT_OFF_HOLD), 1234);
  EXPECT_EQ(field32(RC_RPT_OFF_RATE), 123456u);
  tmv future = clk.at(clk.us() + 5000);
  rc_rcv_make_rtcpapp(rr, 0, 1, &future, 1, &later);
  EXPECT_EQ(field16(RC_RPT_OFF_HOLD), 0);

  // The rate limit lapses 4 report intervals (133 ms) after it was set.
  clk.advance(70000);
  later = clk.now();
  rc_rcv_make_rtcpapp(rr, 0, 1, &later, 1, &later);
  EXPECT_EQ(field32(RC_RPT_OFF_RATE_LIM), 0u);
  EXPECT_EQ(rr->tmv_rate_lim.sec, 0);

  // The sender's parser reads what the receiver wrote.
  testsupport::arcsim::sender s(ARC_MODE_CARC);
  EXPECT_EQ(rc_snd_parse_rtcpapp(s.rc, rr->rpt, RC_RPT_SIZE), 1);
  uint32_t rate = 0;
  rc_snd_get_rpt_rate(s.rc, &rate);
  EXPECT_EQ(rate, 1u);
}

}  // namespace
