#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>

#include "support/arc_sim.h"
#include "support/temp_dir.h"
#include "tulo/media/arc/rc_mode.h"
#include "tulo/runtime/tulo_util.h"

using ::testing::HasSubstr;

namespace {

using testsupport::arcsim::report_in;
using testsupport::arcsim::sender;
using testsupport::arcsim::sim_clock;

TEST(Carc, DelayThresholdsKnownAnswers) {
  struct Case {
    uint32_t rtt, buftime;
    int64_t up, low;
  } cases[] = {
      {40000, 1000000, 336000, 136000},          // inside the limits
      {40000, 200000, 220000, 15000},            // up = 16 ms, lo = -24 ms
      {40000, 4000000000u, 3000000, 3000000},    // capped; lo above th_up
      {5000000, 0, 220000, 15000},               // negative, no overflow
  };
  for (const auto& c : cases) {
    sender s(ARC_MODE_CARC);
    s.rc->rtt = c.rtt;
    s.rc->buftime = c.buftime;
    int64_t up = 0, low = 0;
    rc_carc_delay_th(s.rc, &up, &low);
    EXPECT_EQ(up, c.up) << c.buftime;
    EXPECT_EQ(low, c.low) << c.buftime;
  }
}

struct CarcCoder : ::testing::Test {
  sim_clock clk;
  sender s{ARC_MODE_CARC, 1000000, 8000, 300000};
  tmv now = clk.at(10000000);
  void setup(uint32_t buftime, uint32_t queue_delay) {
    rc_snd_t* rc = s.rc;
    rc->s = ARC_S_NORMAL;
    rc->snd = rc->rate_cod = 300000;
    rc->rate_shp = 300000;
    rc->rtt = rc->rtt_f2 = rc->rtt_f32 = 40000;
    rc->th_cong_start = rc->th_cong_end = rc->th_big2 = 500000;
    rc->buftime = buftime;
    rc->queue_delay = queue_delay;
    rc->rate_sm = 300000;
    rc->rtcp_intv = 33332;
  }
  int32_t calc() { return s.rc->calc_rate(s.rc, 300000, 1406, &now); }
};

// With the buffer time at or below th_up the step would divide by
// buftime - th_up <= 0 and raise the rate while the queue grows: the
// smallest factor applies instead.
TEST_F(CarcCoder, QueueAboveThresholdLowersTheRate) {
  struct Case {
    const char* what;
    uint32_t buftime, queue_delay;
    double factor;
  } cases[] = {
      {"200 ms buffer, 300 ms queue", 200000, 300000, 0.6},
      {"no ring", 1000000, 0xFFFFFFFF, 0.6},
      {"1 s buffer, 400 ms queue", 1000000, 400000, 1 - 0.4 * 64000 / 664000.0},
  };
  for (const auto& c : cases) {
    setup(c.buftime, c.queue_delay);
    ASSERT_EQ(calc(), 1);
    EXPECT_EQ(s.rc->snd, static_cast<uint32_t>(300000 * static_cast<double>(static_cast<float>(c.factor))))
        << c.what;
  }
}

TEST_F(CarcCoder, EmptyQueueGrowsTowardsTheCoderTarget) {
  setup(1000000, 0);
  s.rc->rate_cod = 400000;
  calc();
  // (1 - 0) x 33.332 ms x rate_sm x 0.2, then pulled towards rate_cod.
  const uint32_t grown = static_cast<uint32_t>(300000 + 1.0 * 0.033332 * 300000 * 0.2);
  EXPECT_EQ(s.rc->snd, grown);
  // Equal to th_up changes nothing; above rate_cod it is pulled down.
  setup(1000000, 336000);
  s.rc->rate_cod = 200000;
  calc();
  EXPECT_EQ(s.rc->snd, static_cast<uint32_t>(0.92 * 300000 + 0.08 * 200000));
}

TEST_F(CarcCoder, LossOrCongestionDecreases) {
  setup(1000000, 100000);
  s.rc->pl_lng = 0.2;  // above CWND_EV_LOSS
  calc();
  EXPECT_EQ(s.rc->snd, static_cast<uint32_t>(300000 * 0.98));
  EXPECT_EQ(s.rc->bl_cong, 1u);
}

// The sample ring keeps the newest 1024 samples; its sum follows the ring.
TEST(Carc, SampleRing) {
  sender s(ARC_MODE_CARC);
  uint32_t m4 = 0, sd = 0;
  for (uint32_t i = 0; i < 2500; i++) rc_rtt_smp_add(s.rc, 20000 + (i * 7919) % 300000, &m4, &sd);
  EXPECT_EQ(s.rc->smp_cnt, 1024u);
  EXPECT_EQ(s.rc->smp_idx, 2500u % 1024);
  EXPECT_EQ(s.rc->smp_sum, std::accumulate(s.rc->rtt_smp, s.rc->rtt_smp + 1024, 0u));

  // Two samples 40 ms apart: mean 60 ms; the deviation uses the five-step
  // root, which is far from converged for large values.
  sender t(ARC_MODE_CARC);
  rc_rtt_smp_add(t.rc, 40000, &m4, &sd);
  rc_rtt_smp_add(t.rc, 80000, &m4, &sd);
  EXPECT_EQ(m4, 60000u);
  const uint32_t v = 2 * ((5000u * 5000u) >> 8) / 2;
  EXPECT_EQ(sd, 4 * static_cast<uint32_t>(tulo_sqrtf(static_cast<float>(v))));
}

// CARC's slow start lasts until its calculation finds the path congested,
// whatever the channel-condition flag says; from then on the flag moves it
// between 2 and 5.
TEST(Carc, SlowStartEndsAtCongestion) {
  sim_clock clk;
  testsupport::temp_dir d;
  d.write("arc.conf", "CWND_GAIN = 3\n");
  testing::internal::CaptureStderr();
  sender s(ARC_MODE_CARC, 1000000, 8000, 100000, d.dir().c_str());
  report_in r;
  r.rate_act = 100000;
  r.rcv_rate = 100000;
  r.rtt_us = 40000;
  r.queue_delay = 0;
  feed(s.rc, clk.now(), r);
  EXPECT_EQ(s.rc->s, ARC_S_SLSTART);
  EXPECT_DOUBLE_EQ(s.rc->conf.cwnd_gain, 3.0);  // read at the start
  EXPECT_EQ(s.rc->rate_shp, 550000u);
  EXPECT_EQ(s.rc->rate_bw, 900000u);
  // 0.8 x max, then the tail's slow pull towards rcv (not congested,
  // rate_act / rate_shp below 0.7).
  EXPECT_EQ(s.rc->rcv_m, static_cast<uint32_t>((1 - 0.0003) * 800000 + 0.0003 * 100000));
  r.cond_flag = 1;
  for (int i = 0; i < 20; i++) {
    clk.advance(33332);
    feed(s.rc, clk.now(), r);
    EXPECT_EQ(s.rc->s, ARC_S_SLSTART) << i;
  }
  r.rtt_us = 400000;  // far above th_cong_start
  for (int i = 0; i < 3 && s.rc->s == ARC_S_SLSTART; i++) {
    clk.advance(33332);
    feed(s.rc, clk.now(), r);
  }
  EXPECT_EQ(s.rc->s, ARC_S_NORMAL);
  clk.advance(33332);
  feed(s.rc, clk.now(), r);
  EXPECT_EQ(s.rc->s, ARC_S_CONG);
  r.cond_flag = 0;
  clk.advance(33332);
  feed(s.rc, clk.now(), r);
  EXPECT_EQ(s.rc->s, ARC_S_NORMAL);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("read carc param from"));
  EXPECT_THAT(err, HasSubstr("congestion -> exiting startup state"));
}

// An acknowledgement before the first RTT statistics returns -1 and
// changes nothing but tmv_ack, rtt and last_rcv_seq; the first one logs the
// "never mind" line.
TEST(Carc, AckBeforeStatistics) {
  sim_clock clk;
  sender s(ARC_MODE_CARC);
  rc_snd_t before = *s.rc;
  tmv now = clk.now();
  testing::internal::CaptureStderr();
  EXPECT_EQ(rc_snd_rcv_psfb_ack(s.rc, 3, 10, 50000, 77, &now), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("tmv_sub_2usec error -> never mind"));
  EXPECT_EQ(s.rc->rtt, 25000u);  // (50000 + 0) / 2
  EXPECT_EQ(s.rc->last_rcv_seq, 77);
  EXPECT_EQ(s.rc->tmv_ack.sec, now.sec);
  before.rtt = s.rc->rtt;
  before.last_rcv_seq = s.rc->last_rcv_seq;
  before.tmv_ack = s.rc->tmv_ack;
  EXPECT_EQ(memcmp(&before, s.rc, sizeof before), 0);
}

// The window step, from the first acknowledgement (d unknown: e = 0.5).
TEST(Carc, AckDrivesWindowAndShaperRate) {
  sim_clock clk;
  sender s(ARC_MODE_CARC, 1000000, 8000, 100000);
  rc_snd_t* rc = s.rc;
  rc->s = ARC_S_NORMAL;
  rc->rtt = rc->rtt_f32 = 50000;
  rc->rtt_min = 40000;
  rc->th_tgt = 100000;  // target 60 ms; queueing delay 10 ms: off = 5/6
  rc->rate_act = 400000;
  rc->rate_shp = 400000;  // r = 1: busy
  rc->rate_bw = 400000;
  rc->rcv_m = 400000;
  rc->rcv = 400000;
  rc->rate_cod = 100000;
  rc->buftime = 1000000;
  rc->cwnd = 20000;
  tmv now = clk.now();
  testing::internal::CaptureStderr();
  ASSERT_EQ(rc_snd_rcv_psfb_ack(rc, 5, 10, -1, 1, &now), 1);
  testing::internal::GetCapturedStderr();
  const double off = (60000.0 - 10000) / 60000;
  const double cwnd = 20000 + 0.8 * 1406 * 10 * 400 * off * 1.0 / 20000;
  EXPECT_DOUBLE_EQ(rc->cwnd, cwnd);
  // bw = cwnd / 50 ms; rate_bw moves 1/128 of the way, capped at the target.
  const uint32_t w = static_cast<uint32_t>(cwnd / 0.05);
  const uint32_t t = static_cast<uint32_t>(400000 + 800.0);
  uint32_t bw = 400000 + w / 128 - 400000 / 128;
  if (bw > t) bw = bw + t / 4 - bw / 4;
  EXPECT_EQ(rc->rate_bw, bw);
  const uint32_t shp = static_cast<uint32_t>((1 - 0.2) * 400000 + 0.2 * bw);
  EXPECT_EQ(rc->rate_shp, shp);
  EXPECT_EQ(rc->rate_cod, static_cast<uint32_t>(0.5 * 100000 + 0.5 * shp));
  uint32_t got = 0;
  rc_snd_get_snd_rate(rc, &got);
  EXPECT_EQ(got, shp);

  // A full window: the shaper rate decays.
  tmv_add_usec(&now, 10000, &now);
  ASSERT_EQ(rc_snd_rcv_psfb_ack(rc, 1000, 10, -1, 2, &now), 1);
  EXPECT_EQ(rc->rate_shp, static_cast<uint32_t>(shp * 0.94));
}

// Reported loss shrinks the window by CWND_DECR instead of growing it; a
// shaper rate that would pass the maximum is held at it, and the window is
// pulled towards what the maximum needs over the long RTT.
TEST(Carc, AckCutsTheWindowOnLossAndCapsTheShaperRate) {
  struct Case {
    const char* what;
    double pl_lng, pl_rvr;
    uint32_t max;
  } cases[] = {
      {"long-term loss above CWND_EV_LOSS", 0.2, 0.0, 1000000},
      {"receiver loss above CWND_EV_LOSS_RVR", 0.0, 0.001, 1000000},
      {"shaper rate above the maximum", 0.0, 0.0, 300000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim_clock clk;
    sender s(ARC_MODE_CARC, c.max, 8000, 100000);
    rc_snd_t* rc = s.rc;
    rc->s = ARC_S_NORMAL;
    rc->rtt = rc->rtt_f32 = 50000;
    rc->rtt_min = 40000;
    rc->th_tgt = 100000;
    rc->rate_act = rc->rate_shp = rc->rate_bw = rc->rcv_m = rc->rcv = 400000;
    rc->rate_cod = 100000;
    rc->buftime = 1000000;
    rc->cwnd = 20000;
    rc->pl_lng = c.pl_lng;
    rc->pl_rvr = c.pl_rvr;
    tmv now = clk.now();
    testing::internal::CaptureStderr();
    ASSERT_EQ(rc_snd_rcv_psfb_ack(rc, 5, 10, -1, 1, &now), 1);
    testing::internal::GetCapturedStderr();
    const bool loss = c.pl_lng > 0 || c.pl_rvr > 0;
    // The step before the cap: grown by the gain, or cut by 0.97.
    const double off = (60000.0 - 10000) / 60000;
    const double cwnd = loss ? 20000 * 0.97 : 20000 + 0.8 * 1406 * 10 * 400 * off / 20000;
    if (c.max >= 400000) {
      EXPECT_DOUBLE_EQ(rc->cwnd, cwnd);
      EXPECT_LT(rc->cwnd, 20000.0);
      EXPECT_GT(rc->rate_shp, 300000u);
    } else {
      EXPECT_EQ(rc->rate_shp, 300000u);
      EXPECT_DOUBLE_EQ(rc->cwnd, 0.98 * cwnd + 0.02 * 0.05 * rc->rate_bw);
    }
  }
}

// Without reports: x COD_RATE_DECR once more than three report intervals
// passed; rate_shp follows the reduced rate even from below.
TEST(Carc, Timeout) {
  sim_clock clk;
  sender s(ARC_MODE_CARC, 1000000, 8000, 100000);
  rc_snd_t* rc = s.rc;
  tmv now = clk.now();
  rc->snd = 200000;
  rc->rate_shp = 50000;
  rc->rtcp_intv = 33332;
  rc->tmv_mode = now;
  tmv t{};
  // The time the controller's loop plans for the check: it acts there.
  tmv due{};
  ASSERT_EQ(rc_snd_timeout_due(rc, 30.0f, &due), 1);
  tmv_add_usec(&now, 100000, &t);
  EXPECT_EQ(tmv_cmp(&due, &t), 0);
  tmv_add_usec(&now, 99999, &t);
  EXPECT_EQ(rc_snd_chk_timeout(rc, &t, nullptr, 30.0f), 1);  // 99 ms: 3 x 33 ms
  tmv_add_usec(&now, 100000, &t);
  EXPECT_EQ(rc_snd_chk_timeout(rc, &t, nullptr, 30.0f), 0);
  EXPECT_EQ(rc->snd, 196000u);
  EXPECT_EQ(rc->rate_shp, 196000u);
  // A 20 fps frame interval (50 ms) lengthens the wait to 150 ms.
  rc->tmv_mode = now;
  ASSERT_EQ(rc_snd_timeout_due(rc, 20.0f, &due), 1);
  tmv_add_usec(&now, 151000, &t);
  EXPECT_EQ(tmv_cmp(&due, &t), 0);
  tmv_add_usec(&now, 150000, &t);
  EXPECT_EQ(rc_snd_chk_timeout(rc, &t, nullptr, 20.0f), 1);
  tmv_add_usec(&now, 151000, &t);
  EXPECT_EQ(rc_snd_chk_timeout(rc, &t, nullptr, 20.0f), 0);
  rc->tmv_mode = tmv{};
  EXPECT_EQ(rc_snd_timeout_due(rc, 20.0f, &due), 0) << "nothing to time out before the first report";
}

}  // namespace
