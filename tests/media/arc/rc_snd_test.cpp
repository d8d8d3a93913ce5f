/*
 * Checks the sender half of the rate control through its C functions: creation, report parsing,
 * rate calculation, report timeout, acknowledgements and the record shared by the senders of one
 * connection. Most tests drive a `sender` on a simulated clock and then read the fields of its
 * state directly, so expected values are exact to the microsecond and the bit. Reports go in
 * through feed(), or by parsing one and then calling rc_snd_calc_rate when a test needs its own
 * send time or loss; the parse comes first because the calculation uses the hold time and loss it
 * stored. Tests of a shared connection call rc_snd_init themselves and must release each sender
 * with rc_snd_fin.
 */
#include "tulo/media/arc/rc_snd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/arc_sim.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using testsupport::arcsim::feed;
using testsupport::arcsim::report_in;
using testsupport::arcsim::sender;
using testsupport::arcsim::sim_clock;

TEST(RcSnd, CreationValues) {
  // The minimum of 5000 is raised to 8000, but the start rate is chosen from the values as passed,
  // max(3000, 5000) = 5000. A new sender can therefore start below its own minimum.
  sender a(ARC_MODE_RRRC, 1000000, 5000, 3000);
  ASSERT_NE(a.rc, nullptr);
  EXPECT_EQ(a.rc->min, 8000u);   // never below 8000
  EXPECT_EQ(a.rc->init, 5000u);  // the larger of init and min as passed
  EXPECT_EQ(a.rc->snd, 5000u);
  // The shaper starts halfway between the maximum and the start rate, here 502500, not at the
  // start rate like snd and rate_cod.
  EXPECT_EQ(a.rc->rate_shp, (1000000u + 5000u) / 2);
  EXPECT_EQ(a.rc->rate_cod, 5000u);
  EXPECT_DOUBLE_EQ(a.rc->cwnd, 5000 * 0.08);
  // -1 stands for "no sequence number yet"; the unsigned getter hands it out as 0xFFFFFFFF.
  EXPECT_EQ(a.rc->last_rcv_seq, -1);
  EXPECT_EQ(a.rc->dlt_d, 1u);
  EXPECT_EQ(a.rc->pkt_size, 1406u);
  EXPECT_EQ(a.rc->s, ARC_S_INIT);
  EXPECT_EQ(a.rc->out_intv, 60u);
  EXPECT_STREQ(a.rc->conf_path, "") << "no tuning folder: no file, never one of the working directory";
  EXPECT_DOUBLE_EQ(a.rc->conf.cwnd_gain, 400);

  // The file name is appended to the folder as it stands, so the folder brings its own slash. An
  // absolute name replaces the folder, an empty name falls back to arc.conf, and an empty folder
  // switches the file off even when a name is given.
  sender b(ARC_MODE_STEP, 1000000, 8000, 100000, "/etc/skein/", "my.conf");
  EXPECT_STREQ(b.rc->conf_path, "/etc/skein/my.conf");
  sender c(ARC_MODE_STEP, 1000000, 8000, 100000, "/etc/skein/", "/abs/arc.conf");
  EXPECT_STREQ(c.rc->conf_path, "/abs/arc.conf");
  sender d(ARC_MODE_STEP, 1000000, 8000, 100000, "dir/", "");
  EXPECT_STREQ(d.rc->conf_path, "dir/arc.conf");
  sender e(ARC_MODE_STEP, 1000000, 8000, 100000, "", "my.conf");
  EXPECT_STREQ(e.rc->conf_path, "") << "an empty folder names none";
}

TEST(RcSnd, ModeSevenIsRefusedAndJoinsNothing) {
  ratectl_cmn_t cmn{};
  testing::internal::CaptureStderr();
  // 0x0101 would take slot 1, so that is the slot that has to stay untouched after the refusal.
  rc_snd_t* rc = rc_snd_init(7, 1000000, 8000, 100000, 0, &cmn, 0x0101, 0, nullptr, nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, nullptr);
  EXPECT_THAT(err, HasSubstr("failed to init mode"));
  EXPECT_EQ(cmn.ent[1].used, 0u);
  EXPECT_EQ(cmn.ent[1].rc, nullptr);
}

TEST(RcSnd, ParseAcceptsOnly24Bytes) {
  sender s(ARC_MODE_RRRC);
  auto rpt = testsupport::arcsim::make_report(0xBEEF, 10, 123456, 0.01);
  // The return value of a successful parse is the sequence number in the report, which leaves -1
  // free for errors.
  EXPECT_EQ(rc_snd_parse_rtcpapp(s.rc, rpt.data(), 24), 0xBEEF);
  uint32_t rate = 0;
  EXPECT_EQ(rc_snd_get_rpt_rate(s.rc, &rate), 1);
  EXPECT_EQ(rate, 123456u);
  double loss = 0;
  EXPECT_EQ(rc_snd_get_rpt_loss(s.rc, &loss), 1);
  EXPECT_DOUBLE_EQ(loss, 0.01);

  // All zero, so a parse that stored anything before checking the size would show up below as a
  // rate of 0 instead of 123456.
  uint8_t longer[25] = {};
  testing::internal::CaptureStderr();
  EXPECT_EQ(rc_snd_parse_rtcpapp(s.rc, longer, 25), -1);
  EXPECT_EQ(rc_snd_parse_rtcpapp(s.rc, rpt.data(), 23), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("payload size error. size 25"));
  EXPECT_EQ(rc_snd_get_rpt_rate(s.rc, &rate), 1);
  EXPECT_EQ(rate, 123456u);  // unchanged
}

// The interval estimate: 33332 at the first report; a report 200 ms later
// lies outside 8334..133327 and changes nothing; one 50 ms later moves it to
// the mean.
TEST(RcSnd, ReportIntervalKnownAnswers) {
  sim_clock clk;
  sender s(ARC_MODE_RRRC);
  report_in r;
  r.rate_act = 100000;
  r.rcv_rate = 100000;
  feed(s.rc, clk.now(), r);
  EXPECT_EQ(s.rc->rtcp_intv, 33332u);
  clk.advance(200000);
  feed(s.rc, clk.now(), r);
  EXPECT_EQ(s.rc->rtcp_intv, 33332u);
  // The 50 ms count from the report before, although its own 200 ms sample was dropped: the
  // reference time moves with every report here. Measured from the first report it would be 250 ms
  // and rejected too. The estimate becomes (33332 + 50000) / 2 = 41666.
  clk.advance(50000);
  feed(s.rc, clk.now(), r);
  EXPECT_EQ(s.rc->rtcp_intv, 41666u);
}

// The sample is the time since sending minus the receiver's hold time, kept within 100 to 5000000
// us. With 500 us since sending and a hold of 2000 the difference is negative and must end at the
// floor; taken as unsigned it would wrap to a huge value and end at the ceiling.
TEST(RcSnd, RttSampleLimits) {
  struct Case {
    const char* what;
    uint32_t since_send_us;
    uint16_t hold_us;
    uint32_t want;
  } cases[] = {
      {"plain", 40000, 1000, 39000},
      {"hold longer than the trip", 500, 2000, 100},
      {"below the floor", 150, 100, 100},
      {"six seconds", 6000000, 0, 5000000},
      {"exactly the ceiling", 5000000, 0, 5000000},
  };
  for (const auto& c : cases) {
    sim_clock clk;
    sender s(ARC_MODE_RRRC);
    auto rpt = testsupport::arcsim::make_report(1, c.hold_us, 100000, 0);
    ASSERT_EQ(rc_snd_parse_rtcpapp(s.rc, rpt.data(), 24), 1);
    // Ten seconds into the simulated time, so that a send time six seconds back is still positive
    // and isn't taken for the all-zero "unknown" time.
    tmv now = clk.at(10000000);
    tmv sent{};
    tmv_sub_usec(&now, c.since_send_us, &sent);
    rc_snd_calc_rate(s.rc, &now, &sent, 100000, 0, 1406, 0, 1000000, 0, 0, 0);
    // The start step of RRRC raises the RTT to 100 at least; the sample is
    // what the core computed.
    EXPECT_EQ(s.rc->rtt, c.want) << c.what;
  }
  // Unknown send time keeps the previous sample.
  sim_clock clk;
  sender s(ARC_MODE_BMV1);
  s.rc->rtt = 12345;
  tmv now = clk.now();
  tmv zero{};
  rc_snd_calc_rate(s.rc, &now, &zero, 100000, 0, 1406, 0, 1000000, 0, 0, 0);
  EXPECT_EQ(s.rc->rtt, 12345u);
}

// BMV1 and WIRED compute with the report's loss, the other modes with the
// caller's; the own receive-side loss is subtracted, at least 1e-6 remains.
TEST(RcSnd, LossSourceByMode) {
  struct Case {
    uint32_t mode;
    double want;
  } cases[] = {{ARC_MODE_BMV1, 0.05}, {ARC_MODE_WIRED, 0.05}, {ARC_MODE_RRRC, 0.2}, {ARC_MODE_STEP, 0.2}};
  for (const auto& c : cases) {
    sim_clock clk;
    sender s(c.mode);
    auto rpt = testsupport::arcsim::make_report(1, 0, 100000, 0.05);
    ASSERT_EQ(rc_snd_parse_rtcpapp(s.rc, rpt.data(), 24), 1);
    tmv now = clk.now();
    // The caller's loss is 0.2 and the report's 0.05, so the stored value tells which of the two
    // the mode used. No send time is passed, as the RTT plays no part here.
    rc_snd_calc_rate(s.rc, &now, nullptr, 100000, 0, 1406, 0, 1000000, 0, 0.2, 0);
    EXPECT_DOUBLE_EQ(s.rc->ls, c.want) << rc_snd_mode_name(c.mode);
  }
  sim_clock clk;
  sender s(ARC_MODE_RRRC);
  // The own loss is larger than the 0.2 fed below; the difference of -0.1 is what the lower limit
  // of 1e-6 catches.
  rc_snd_set_own_loss(s.rc, 0.3);
  report_in r;
  r.loss = 0.2;
  r.rate_act = 100000;
  feed(s.rc, clk.now(), r);
  EXPECT_DOUBLE_EQ(s.rc->ls, 1e-6);
  EXPECT_DOUBLE_EQ(s.rc->pl_lng, 1e-6);  // first report: gains of 1.0
}

TEST(RcSnd, SlowStartEndsAtFirstLoss) {
  sim_clock clk;
  sender s(ARC_MODE_RRRC);
  report_in r;
  r.rate_act = 100000;
  r.rcv_rate = 100000;
  feed(s.rc, clk.now(), r);
  EXPECT_EQ(s.rc->s, ARC_S_SLSTART);
  clk.advance(33332);
  feed(s.rc, clk.now(), r);
  EXPECT_EQ(s.rc->s, ARC_S_SLSTART);
  clk.advance(33332);
  // Two clean reports have left slow start running; 1 % loss in a single report is enough to end
  // it.
  r.loss = 0.01;
  feed(s.rc, clk.now(), r);
  EXPECT_EQ(s.rc->s, ARC_S_NORMAL);
  EXPECT_EQ(s.rc->b_ls, 1u);
}

// Reports stop in ARC_S_NORMAL: the first cut comes once more than three
// intervals have passed since the last report, then one every three
// intervals, each x 0.875.
TEST(RcSnd, ReportTimeoutSequence) {
  sim_clock clk;
  sender s(ARC_MODE_RRRC);
  report_in r;
  r.rate_act = 400000;
  r.rcv_rate = 400000;
  r.loss = 0.01;
  for (int i = 0; i < 3; i++) {
    feed(s.rc, clk.now(), r);
    clk.advance(33332);
  }
  ASSERT_EQ(s.rc->s, ARC_S_NORMAL);
  ASSERT_EQ(s.rc->rtcp_intv, 33332u);
  // The loop advances the clock once more after its last report, so that report lies one interval
  // back.
  const int64_t last = clk.us() - 33332;
  uint32_t snd = s.rc->snd;
  std::vector<int64_t> cuts, dues;
  // The due time the controller's loop plans: each cut comes right after it.
  auto plan = [&] {
    tmv due{};
    ASSERT_EQ(rc_snd_timeout_due(s.rc, 30.0f, &due), 1);
    const tmv base = clk.at(last);
    dues.push_back((due.sec - base.sec) * 1000000 + (due.usec - base.usec));
  };
  // Has to run before the loop: it records the due time of the first cut, and each cut then
  // records the next. That makes one more due time than cuts.
  plan();
  // Steps of 1 us find the exact moment of each cut. The third comes at 299991 us and a fourth
  // would need 399988, so 350000 us holds exactly three.
  for (int64_t t = last; t <= last + 350000; t += 1) {
    tmv now = clk.at(t);
    if (rc_snd_chk_timeout(s.rc, &now, nullptr, 30.0f) == 0) {
      cuts.push_back(t - last);
      plan();
      // Each cut truncates to a whole rate, so the expected value builds on the truncated result
      // of the cut before, not on a power of 0.875.
      EXPECT_EQ(s.rc->snd, static_cast<uint32_t>(snd * 0.875));
      snd = s.rc->snd;
    }
  }
  ASSERT_EQ(cuts.size(), 3u);
  // 3 x 33332 = 99996 us is the due time and still too early; the cut needs strictly more, 99997.
  // A loop that wakes exactly at the due time gets 1 back and has to check again.
  EXPECT_EQ(cuts[0], 3 * 33332 + 1);
  EXPECT_EQ(cuts[1], cuts[0] + 3 * 33332 + 1);
  EXPECT_EQ(cuts[2], cuts[1] + 3 * 33332 + 1);
  for (size_t i = 0; i < cuts.size(); i++) EXPECT_EQ(cuts[i], dues[i] + 1) << "cut " << i;
}

TEST(RcSnd, TimeoutIsQuietOutsideNormalAndForNull) {
  sim_clock clk;
  sender s(ARC_MODE_RRRC);
  report_in r;
  r.rate_act = 100000;
  feed(s.rc, clk.now(), r);  // slow start
  tmv later = clk.at(5000000);
  EXPECT_EQ(rc_snd_chk_timeout(s.rc, &later, nullptr, 0.0f), 1);
  EXPECT_EQ(s.rc->snd, 100000u);
  EXPECT_EQ(rc_snd_chk_timeout(nullptr, &later, nullptr, 30.0f), 1);

  uint16_t seq = 0;
  // The sequence number is written even when nothing timed out, and only its low 16 bits fit the
  // output.
  s.rc->last_rcv_seq = 0x12345;
  EXPECT_EQ(rc_snd_chk_timeout(s.rc, &later, &seq, 30.0f), 1);
  EXPECT_EQ(seq, 0x2345);
}

TEST(RcSnd, PsfbAckRaisesLastSeqOnlyForward) {
  sender s(ARC_MODE_RRRC);
  struct Step {
    uint32_t seq;
    // Numbers are compared modulo 65536. 0x10065 is 101 again. 40000 is 39899 ahead of 101, more
    // than half the range, so it counts as older, and so does 65535.
    int32_t want;
  } steps[] = {{100, 100}, {99, 100}, {101, 101}, {0x10065, 101}, {40000, 101}, {65535, 101}};
  for (const auto& st : steps) {
    // The -1 only says that this mode has no window step; the sequence number is taken over all
    // the same.
    EXPECT_EQ(rc_snd_rcv_psfb_ack(s.rc, 0, 1, -1, st.seq), -1);  // not CARC
    EXPECT_EQ(s.rc->last_rcv_seq, st.want) << st.seq;
  }
  s.rc->last_rcv_seq = 65530;
  // From 65530 to 3 is 9 steps forward, although the number itself is smaller.
  EXPECT_EQ(rc_snd_rcv_psfb_ack(s.rc, 0, 1, -1, 3), -1);  // across the wrap
  EXPECT_EQ(s.rc->last_rcv_seq, 3);
}

TEST(RcSnd, MaxMinAndAccessors) {
  sender s(ARC_MODE_RRRC, 500000, 20000, 100000);
  // 0xFFFFFFFF leaves that limit as it is, so one limit can be set alone. The minimum given here,
  // 5000, is raised to 8000.
  rc_snd_set_maxminrate(s.rc, 0xFFFFFFFF, 5000);
  EXPECT_EQ(s.rc->max, 500000u);
  EXPECT_EQ(s.rc->min, 8000u);
  rc_snd_set_maxminrate(s.rc, 600000, 0xFFFFFFFF);
  EXPECT_EQ(s.rc->max, 600000u);
  EXPECT_EQ(s.rc->min, 8000u);
  rc_snd_set_maxminrate(nullptr, 1, 1);

  uint32_t v = 0;
  double d = 0;
  EXPECT_EQ(rc_snd_get_snd_rate(s.rc, &v), 1);
  EXPECT_EQ(v, 100000u);
  // Switches only the mode field: in CARC the send rate handed out is the shaper rate, in RRRC it
  // was snd.
  s.rc->mode = ARC_MODE_CARC;
  EXPECT_EQ(rc_snd_get_snd_rate(s.rc, &v), 1);
  EXPECT_EQ(v, s.rc->rate_shp);
  EXPECT_EQ(rc_snd_get_last_seq(s.rc, &v), 1);
  EXPECT_EQ(v, 0xFFFFFFFFu);
  s.rc->rtt = 777;
  s.rc->ls = 0.25;
  EXPECT_EQ(rc_snd_get_rtt_loss(s.rc, &v, &d), 1);
  EXPECT_EQ(v, 777u);
  EXPECT_DOUBLE_EQ(d, 0.25);
  EXPECT_EQ(rc_snd_get_rpt_loss(s.rc, nullptr), -1);
  for (auto f : {rc_snd_get_rpt_rate, rc_snd_get_snd_rate, rc_snd_get_last_seq}) EXPECT_EQ(f(nullptr, &v), -1);
  EXPECT_EQ(rc_snd_get_rtt_loss(nullptr, &v, &d), -1);
  EXPECT_EQ(rc_snd_get_rpt_loss(nullptr, &d), -1);
}

// Default RTT filter: integer gains 1/2, 1/8, 1/32; every eleventh sample
// that does not undercut the minimum moves it towards the long-term RTT.
TEST(RcSnd, DefaultRttFilter) {
  sim_clock clk;
  sender s(ARC_MODE_RRRC);
  report_in r;
  r.rate_act = 100000;
  r.rtt_us = 40000;
  feed(s.rc, clk.now(), r);
  EXPECT_EQ(s.rc->rtt_f2, 40000u);
  EXPECT_EQ(s.rc->rtt_min, 40000u);
  r.rtt_us = 80000;
  // The first sample loads all three filters unfiltered, hence 40000 for each. After the next one
  // they hold 60000, 45000 and 41250.
  uint32_t f2 = 40000, f8 = 40000, f32 = 40000;
  for (int i = 1; i <= 11; i++) {
    clk.advance(33332);
    feed(s.rc, clk.now(), r);
    // Both quotients are truncated separately, as in the filter itself; f2 + (80000 - f2) / 2
    // could differ by one after a few rounds.
    f2 = f2 - f2 / 2 + 80000 / 2;
    f8 = f8 - f8 / 8 + 80000 / 8;
    f32 = f32 - f32 / 32 + 80000 / 32;
    EXPECT_EQ(s.rc->rtt_f2, f2);
    EXPECT_EQ(s.rc->rtt_f8, f8);
    EXPECT_EQ(s.rc->rtt_f32, f32);
    if (i < 11) {
      EXPECT_EQ(s.rc->rtt_min, 40000u) << i;
    }
  }
  // The minimum moves by 1/32 of its distance to the long-term RTT and the count starts over, so
  // the next ten such samples leave it alone again.
  EXPECT_EQ(s.rc->rtt_min, 40000u - 40000u / 32 + f32 / 32);
  EXPECT_EQ(s.rc->cnt_rtt_min, 0u);
}

// With both set, a reset of the connection's second sender resets the
// first (slot 0) alike; without it only the sender itself.
TEST(RcSnd, ResetOfBothReachesTheFirstSenderOfTheConnection) {
  for (int32_t both : {0, 1}) {
    SCOPED_TRACE(both);
    ratectl_cmn_t cmn{};
    testing::internal::CaptureStderr();
    // Both start rates lie above 0.6 x 200000 = 120000. A reset only lowers the start rate, so
    // smaller ones would hide whether it reached the sender.
    rc_snd_t* audio = rc_snd_init(ARC_MODE_RRRC, 400000, 8000, 200000, 0, &cmn, 0x0000, 0, nullptr, nullptr);
    rc_snd_t* video = rc_snd_init(ARC_MODE_RRRC, 500000, 8000, 300000, 0, &cmn, 0x0101, 0, nullptr, nullptr);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(audio != nullptr && video != nullptr);
    EXPECT_EQ(rc_snd_reset(video, 5, 200000, 20000, both), 5);
    EXPECT_EQ(video->init, 120000u);
    EXPECT_EQ(video->snd, 120000u);
    EXPECT_EQ(video->pp, 200000u);
    EXPECT_EQ(video->rtt, 20000u);
    EXPECT_EQ(audio->init, both != 0 ? 120000u : 200000u);
    EXPECT_EQ(audio->snd, both != 0 ? 120000u : 200000u);
    EXPECT_EQ(audio->pp, both != 0 ? 200000u : 0u);
    EXPECT_EQ(audio->rtt, both != 0 ? 20000u : 0u);
    EXPECT_EQ(cmn.common->pp, 0u) << "the common record is no sender";
    // Both senders point into cmn, a local of this loop, and must be released before it goes out
    // of scope.
    rc_snd_fin(video);
    rc_snd_fin(audio);
  }
}

TEST(RcSnd, CommonRecordOfAConnection) {
  ratectl_cmn_t cmn{};
  testing::internal::CaptureStderr();
  rc_snd_t* audio = rc_snd_init(ARC_MODE_RRRC, 40000, 8000, 20000, 0, &cmn, 0x0000, 0, nullptr, nullptr);
  rc_snd_t* video = rc_snd_init(ARC_MODE_RRRC, 500000, 8000, 100000, 0, &cmn, 0x0101, 0, nullptr, nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(audio, nullptr);
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(cmn.ent[0].rc, audio);
  EXPECT_EQ(cmn.ent[1].rc, video);
  ASSERT_EQ(cmn.common_on, 1u);
  ASSERT_NE(cmn.common, nullptr);
  EXPECT_EQ(cmn.common->m, 4);
  // The common limits are sums over the pair: 40000 + 500000 and 8000 + 8000. Each sender also
  // gets the summed maximum as its tmax.
  EXPECT_EQ(cmn.common->max, 540000u);
  EXPECT_EQ(cmn.common->min, 16000u);
  EXPECT_EQ(cmn.common->snd, audio->snd);
  EXPECT_EQ(audio->tmax, 540000u);
  EXPECT_EQ(video->tmax, 540000u);
  EXPECT_THAT(err, HasSubstr("arc_common: Existing[A]:max:40000 New[V]:max:500000 Common[C]:max:540000"));

  // Releasing either sender frees the common record; a later total update
  // of the other then finds none.
  testing::internal::CaptureStderr();
  rc_snd_fin(video);
  EXPECT_EQ(cmn.common_on, 0u);
  EXPECT_EQ(cmn.common, nullptr);
  EXPECT_EQ(cmn.ent[1].used, 0u);
  // Raises the audio maximum to 50000, which the total further down builds on.
  rc_snd_set_maxminrate(audio, 50000, 0xFFFFFFFF);
  err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("dual stream terminated"));
  EXPECT_THAT(err, HasSubstr("common media_info.id is empty"));

  // A third sender replaces the common record of the second (no leak under
  // ASan).
  video = rc_snd_init(ARC_MODE_RRRC, 500000, 8000, 100000, 0, &cmn, 0x0101, 0, nullptr, nullptr);
  rc_snd_t* fecc = rc_snd_init(ARC_MODE_RRRC, 10000, 8000, 8000, 0, &cmn, 0x0202, 0, nullptr, nullptr);
  ASSERT_NE(fecc, nullptr);
  ASSERT_NE(cmn.common, nullptr);
  // The audio maximum of 50000 set above plus the 10000 of the new sender; the 500000 of the video
  // sender isn't part of this total.
  EXPECT_EQ(cmn.common->max, 60000u);
  // Takes the common record away although two other senders are still joined.
  rc_snd_fin(fecc);
  EXPECT_EQ(cmn.common, nullptr);
  rc_snd_fin(video);
  rc_snd_fin(audio);
  EXPECT_EQ(cmn.ent[0].used, 0u);

  // A media index beyond the four slots is not joined.
  testing::internal::CaptureStderr();
  // The low byte, 9, picks the slot. Creation still succeeds; the sender just works alone, without
  // a common record, and has to be released as usual.
  rc_snd_t* odd = rc_snd_init(ARC_MODE_RRRC, 10000, 8000, 8000, 0, &cmn, 0x0109, 0, nullptr, nullptr);
  err = testing::internal::GetCapturedStderr();
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(odd->cmn, nullptr);
  EXPECT_THAT(err, HasSubstr("out of range"));
  rc_snd_fin(odd);
}

TEST(RcSnd, ResetClearAndSetReport) {
  sender s(ARC_MODE_RRRC, 1000000, 8000, 300000);
  // The second argument comes back as the return value, and the RTT of 10 is raised to the floor
  // of 100.
  EXPECT_EQ(rc_snd_reset(s.rc, 7, 200000, 10, 0), 7);
  EXPECT_EQ(s.rc->rtt, 100u);
  EXPECT_EQ(s.rc->pp, 200000u);
  EXPECT_EQ(s.rc->init, 120000u);  // 0.6 x pp
  EXPECT_EQ(s.rc->snd, 120000u);
  EXPECT_EQ(rc_snd_reset(nullptr, 7, 0, 0, 0), 0);

  // The start rate only ever goes down, and never below the minimum.
  EXPECT_EQ(rc_snd_reset(s.rc, 1, 20000, 500, 0), 1);
  EXPECT_EQ(s.rc->init, 12000u);
  EXPECT_EQ(rc_snd_reset(s.rc, 1, 10000, 500, 0), 1);
  EXPECT_EQ(s.rc->init, 8000u) << "0.6 x pp under the minimum";
  EXPECT_EQ(s.rc->snd, 8000u);
  // Stores interval, rate, RTT and loss as if a report had brought them; the RTT is held to the
  // same ceiling of 5 s as a measured one.
  rc_snd_set_report(s.rc, 40000, 250000, 9000000, 0.125);
  EXPECT_EQ(s.rc->rtcp_intv, 40000u);
  EXPECT_EQ(s.rc->rtt, 5000000u);
  uint32_t rate = 0;
  double loss = 0;
  rc_snd_get_rpt_rate(s.rc, &rate);
  rc_snd_get_rpt_loss(s.rc, &loss);
  EXPECT_EQ(rate, 250000u);
  EXPECT_DOUBLE_EQ(loss, 0.125);

  // Spoils the running state first, so that each check after the clear proves a real reset.
  s.rc->s = ARC_S_NORMAL;
  s.rc->snd = 1;
  s.rc->ls = 0.5;
  s.rc->tmv_mode = tmv{5, 5};
  rc_snd_clear(s.rc);
  EXPECT_EQ(s.rc->s, ARC_S_INIT);
  // Back to the start rate as the resets above lowered it, 8000, not to the 300000 given at
  // creation.
  EXPECT_EQ(s.rc->snd, s.rc->init);
  EXPECT_EQ(s.rc->ls, 0.0);
  EXPECT_EQ(s.rc->tmv_mode.sec, 0);

  testing::internal::CaptureStderr();
  rc_snd_print_state(s.rc);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("rc_s1:  s = 0"));
  // The interval set through rc_snd_set_report survives the clear.
  EXPECT_THAT(err, HasSubstr("rc_s2:  rtcp_intv = 40000"));
}

TEST(RcSnd, CommonRecordHelpers) {
  testing::internal::CaptureStderr();
  ratectl_cmn_t* cmn = ratectl_cmn_init();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(cmn, nullptr);
  EXPECT_THAT(err, HasSubstr("arc_common: ratectl_cmn_init()"));
  cmn->common_on = 1;
  EXPECT_EQ(ratectl_cmn_reset(cmn), 1);
  EXPECT_EQ(cmn->common_on, 0u);
  ratectl_cmn_fin(cmn);
  ratectl_cmn_fin(nullptr);
}

TEST(RcSnd, PpRestriction) {
  sender s(ARC_MODE_WIRED, 1000000, 8000, 100000);
  s.rc->snd = 500000;
  // A pp of 0 means none is known; applied as a limit it would push the rate to 0.
  rc_snd_pp_restrict(s.rc, 0.8);  // no pp
  EXPECT_EQ(s.rc->snd, 500000u);
  s.rc->pp = 400000;
  s.rc->s = ARC_S_SLSTART;
  rc_snd_pp_restrict(s.rc, 0.8);
  // 0.8 x 400000 = 320000 lies below the current 500000, so the rate is cut, and the cut also ends
  // slow start.
  EXPECT_EQ(s.rc->snd, 320000u);
  EXPECT_EQ(s.rc->s, ARC_S_NORMAL);
  s.rc->pp = 2000000;  // at or above max: no restriction
  s.rc->snd = 900000;
  rc_snd_pp_restrict(s.rc, 0.8);
  EXPECT_EQ(s.rc->snd, 900000u);
}

}  // namespace
