#include "tulo/media/send/shaper_send_loop.h"

#include <gtest/gtest.h>

#include "support/dblog_capture.h"
#include "support/send_rig.h"
#include "tulo/media/buf/rtcpbuf.h"
#include "tulo/media/buf/ringbuf.h"
#include "tulo/media/send/rtp_data_send.h"
#include "tulo/media/send/shaper.h"
#include "tulo/media/send/shaper_media.h"
#include "tulo/runtime/ratedb.h"

namespace {

using testsupport::sendrig::ago_us;
using testsupport::sendrig::Opts;
using testsupport::sendrig::Rig;

struct ClockGuard {
  ~ClockGuard() { tulo_clock_test_reset(); }
};

void give_tokens(shaper_t* s, int32_t n) {
  s->tokens = n;
  tmv_get(&s->lastsnd);
}

TEST(ShaperSendLoop, TokensLetTwoPacketsOut) {
  DblogCapture cap;  // also keeps the log lines off the test output
  Opts o;
  o.rtpbktsize = 4000;
  Rig r(o);
  ASSERT_TRUE(r.ok());
  r.frame(1, 900, 3, 1400, nullptr);
  give_tokens(r.shp(), 2999);
  shaper_media_send_loop(r.m());
  EXPECT_EQ(r.wire.rtp_seqs(), (std::vector<uint16_t>{1, 2}));
  EXPECT_GE(r.shp()->tokens, 200);
  EXPECT_LT(r.shp()->tokens, 260);
  EXPECT_EQ(shaper_get_addbyte(r.shp()), 1400u);
}

TEST(ShaperSendLoop, PacketBiggerThanTheBucketIsSentOutsideTheBudget) {
  DblogCapture cap;  // also keeps the log lines off the test output
  Opts o;
  o.rtpbktsize = 1500;
  o.srtp_overhead = 100;  // 1500 bytes take 1600 on the wire
  Rig r(o);
  ASSERT_TRUE(r.ok());
  r.send(1, 900, 1, 1500);
  shaper_media_send_loop(r.m());
  EXPECT_EQ(r.wire.rtp_count(), 1u);
  EXPECT_TRUE(cap.has("failsendpkt_size(1600) > maxpktsize(1500)"));
  EXPECT_TRUE(cap.has("PKT_TOO_BIG but sent. pkt_size(1600) bigger than bucket size(1500)"));
  EXPECT_EQ(shaper_get_addbyte(r.shp()), 0u);
}

TEST(ShaperSendLoop, TurboRatioIsClamped) {
  DblogCapture cap;  // also keeps the log lines off the test output
  struct Case {
    const char* name;
    int64_t age_us;
    uint32_t n, size;
    float want;
  } cases[] = {{"far more than the rate can carry", 200000, 30, 1400, 1.5f}, {"little to send", 0, 1, 200, 1.0f}};
  for (const auto& c : cases) {
    Rig r;
    ASSERT_TRUE(r.ok());
    tmv ft = ago_us(c.age_us);
    r.frame(1, 900, c.n, c.size, &ft);
    shaper_media_send_loop(r.m());
    EXPECT_FLOAT_EQ(r.shp()->turbo_ratio, c.want) << c.name;
  }
}

TEST(ShaperSendLoop, LateFrameRefreshIsBoundedTo100ms) {
  DblogCapture cap;  // also keeps the log lines off the test output
  ClockGuard cg;
  Rig r;
  ASSERT_TRUE(r.ok());
  tmv ft = ago_us(550000);  // 50 ms past a 500 ms receiver buffer
  r.frame(1, 900, 20, 1000, &ft);
  r.wire.shift_us = 30000;  // each send takes 30 ms
  shaper_media_send_loop(r.m());
  EXPECT_EQ(r.wire.rtp_count(), 4u);
  EXPECT_TRUE(cap.has("shaper refresh. sendfrombuff break"));
  EXPECT_TRUE(cap.has("return because sending break"));
}

TEST(ShaperSendLoop, RefreshStopsOnceTheHeadFrameIsInTime) {
  DblogCapture cap;  // also keeps the log lines off the test output
  Rig r;
  ASSERT_TRUE(r.ok());
  tmv late = ago_us(550000);
  r.frame(1, 900, 3, 1000, &late);
  tmv now = ago_us(0);
  r.frame(4, 1800, 3, 1000, &now);
  give_tokens(r.shp(), -100000);  // the normal send would send nothing
  shaper_media_send_loop(r.m());
  EXPECT_EQ(r.wire.rtp_seqs(), (std::vector<uint16_t>{1, 2, 3}));
  EXPECT_TRUE(cap.has("past packet was flushed"));
}

TEST(ShaperSendLoop, ForcedDeletionFollowsTheNormalOneAt120msLate) {
  DblogCapture cap;  // also keeps the log lines off the test output
  Opts o;
  o.shp_ref_del = 1;
  Rig r(o);
  ASSERT_TRUE(r.ok());
  tmv ft = ago_us(620000);
  r.frame(1, 900, 3, 1000, &ft);
  r.frame(4, 1800, 3, 1000, &ft);
  shaper_media_send_loop(r.m());
  EXPECT_TRUE(cap.has("force del start. max(rest_us -12"));
  EXPECT_EQ(r.wire.rtp_count(), 0u);
  EXPECT_EQ(r.unsent(), 0u);
  EXPECT_EQ(r.m()->snd.bl_renumber, 1u);
  EXPECT_EQ(r.m()->snd.renumber_outer_seq, 1u);
  EXPECT_EQ(r.m()->snd.bl_drop_p, 1u);
  EXPECT_EQ(rtp_data_snd_tick(r.m()) & RTP_DATA_EV_IDR_REQ, RTP_DATA_EV_IDR_REQ);
}

TEST(ShaperSendLoop, SharedShaperSendsRtcpFirst) {
  DblogCapture cap;  // also keeps the log lines off the test output
  Opts o;
  o.shp_mode = SHP_MODE_SHARED;
  o.rtcpbuf = 1;
  Rig r(o);
  ASSERT_TRUE(r.ok());
  r.send(1, 900, 1, 500);
  give_tokens(r.shp(), 10);  // too few for the RTCP packet
  std::vector<uint8_t> rtcp(80, 0x80);
  shp_add_rtcp_prm_t p{r.m(), rtcp.data(), 80, 0, 0};
  tulo_obj_t obj{&p, sizeof p};
  ASSERT_EQ(rtpchannel_shp_add_rtcp(&obj), 1);
  ASSERT_EQ(p.result, 1);
  EXPECT_EQ(r.wire.rtcp.size(), 0u);
  EXPECT_EQ(r.wire.rtp_count(), 0u);  // RTP waits behind the RTCP packet
  give_tokens(r.shp(), 2000);
  shaper_media_send_loop(r.m());
  EXPECT_EQ(r.wire.rtcp.size(), 1u);
  EXPECT_EQ(r.wire.rtp_count(), 1u);
}

TEST(ShaperSendLoop, RtcpPacketBiggerThanItsBucketIsSent) {
  DblogCapture cap;  // also keeps the log lines off the test output
  Opts o;
  o.shp_mode = SHP_MODE_SEPARATE;
  o.rtcpbuf = 1;
  Rig r(o);
  ASSERT_TRUE(r.ok());
  std::vector<uint8_t> rtcp(1600, 0x80);
  shp_add_rtcp_prm_t p{r.m(), rtcp.data(), 1600, 0, 0};
  tulo_obj_t obj{&p, sizeof p};
  ASSERT_EQ(rtpchannel_shp_add_rtcp(&obj), 1);
  EXPECT_TRUE(cap.has("failsendpkt_size(1600) > shaper_maxpktsize(1500)"));
  EXPECT_EQ(r.wire.rtcp.size(), 1u);
  EXPECT_EQ(rtcpbuf_get_entry(r.m()->snd.p_rtcpbuf), nullptr);
  EXPECT_EQ(shaper_get_addbyte(r.shp_rtcp()), 0u);
}

TEST(ShaperSendLoop, BoostBytesPayForPaddingWhileThereAreNoTokens) {
  DblogCapture cap;  // also keeps the log lines off the test output
  Opts o;
  o.boost_ratio = 1.0f;
  Rig r(o);
  ASSERT_TRUE(r.ok());
  r.frame(1, 900, 3, 400, nullptr);
  give_tokens(r.shp(), 5000);
  shaper_media_send_loop(r.m());
  ASSERT_EQ(r.wire.rtp_count(), 3u);
  shaper_t* s = r.shp();
  ASSERT_EQ(shaper_get_addbyte(s), 0u);
  s->boost_tokens = 900;
  s->boost_bktsize = 900;
  s->boost_rate = 0;  // no refill during the pass
  shaper_media_send_loop(r.m());
  EXPECT_EQ(r.wire.rtp_seqs(), (std::vector<uint16_t>{1, 2, 3, 1, 2}));
  EXPECT_EQ(s->boost_tokens, 100);
  EXPECT_EQ(r.m()->snd.p_ratedb_snd->bytes_pad.load(), 800);
}

// The pass the loop plans instead of 1 ms steps sends the next packet at
// the step that would have sent it.
// The planned pass against 1 ms steps, at the plain rate and with the
// fixed turbo (no variable turbo) of a queue that fell behind.
class PlannedPass : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(ShaperSendLoop, PlannedPass, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Turbo" : "Plain"; });

TEST_P(PlannedPass, SendsWhereTheStepsWould) {
  DblogCapture cap;  // also keeps the log lines off the test output
  ClockGuard g;
  tulo_clock_test_freeze();
  Rig step, timer;
  ASSERT_TRUE(step.ok());
  ASSERT_TRUE(timer.ok());
  tmv t0{};
  tmv_get(&t0);
  for (Rig* r : {&step, &timer}) {
    r->frame(1, 900, 3, 1400, nullptr);
    give_tokens(r->shp(), 1500);
    shaper_media_send_loop(r->m());
    ASSERT_EQ(r->wire.rtp_count(), 1u);
    if (GetParam()) {
      media_snd_lock lk(r->m());
      r->shp()->bl_var_turbo = 0;
      r->shp()->bl_turbo = 1;
    }
  }
  tmv due{};
  ASSERT_EQ(shaper_media_rtp_due(timer.m(), &t0, &due), 1);
  int32_t due_us = 0;
  ASSERT_EQ(tmv_sub_2usec(&due, &t0, &due_us), 1);
  int64_t step_us = -1;
  for (int64_t us = 1000; us <= 2000000 && step_us < 0; us += 1000) {
    tulo_clock_test_shift(1000);
    shaper_media_send_loop(step.m());
    if (step.wire.rtp_count() > 1) step_us = us;
  }
  ASSERT_GT(step_us, 0);
  EXPECT_EQ(due_us, step_us);
  if (!GetParam()) {
    EXPECT_EQ(step.wire.rtp_count(), 2u);
  }
  tulo_clock_test_shift(due_us - step_us);  // back to the planned time
  tmv now{};
  tmv_get(&now);
  ASSERT_EQ(tmv_cmp(&now, &due), 0);
  timer.m()->snd.bl_shp_timer = 1;
  timer.m()->snd.shp_pass_time = t0;
  shaper_media_timer_catch_up(timer.m(), &due);
  shaper_media_send_loop(timer.m());
  EXPECT_EQ(timer.wire.rtp_count(), step.wire.rtp_count()) << "due in " << due_us << " us, the steps sent at " << step_us;
  // A queue the loop cannot plan for keeps the 1 ms step: a resend at the head.
  timer.m()->snd.p_ringbuf->curr->bl_resend = 1;
  EXPECT_EQ(shaper_media_rtp_due(timer.m(), &due, &now), 0);
  timer.m()->snd.p_ringbuf->curr->bl_resend = 0;
}

}  // namespace
