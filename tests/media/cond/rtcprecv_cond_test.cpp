#include "tulo/media/cond/rtcprecv_cond.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/dblog_capture.h"
#include "support/qos_rig.h"
#include "support/rtcp_rig.h"
#include "tulo/control/tulo_host_ev.h"
#include "tulo/media/buf/ringbuf.h"
#include "tulo/rtp/rtpstack_api.h"

namespace {

using testsupport::qos_rig;

// Two bonded video links started `age_ms` before now (library clock).
struct pair_rig {
  qos_rig r;
  tulo_media_t* a;
  tulo_media_t* b;
  explicit pair_rig(int64_t age_ms) {
    tmv now{};
    tmv_get(&now);
    tmv start{};
    tmv_sub_usec(&now, static_cast<uint32_t>(age_ms * 1000), &start);
    a = r.add(0, TULO_MEDIA_VIDEO, start);
    b = r.add(1, TULO_MEDIA_VIDEO, start);
    r.bond(TULO_MEDIA_VIDEO);
  }
  ~pair_rig() { tulo_clock_test_reset(); }
  std::vector<uint32_t> notices() const {
    std::vector<uint32_t> out;
    for (const auto& e : r.of(TULIB_EV_NOTICE)) out.push_back(e.u32());
    return out;
  }
};

void shift_ms(int64_t ms) { tulo_clock_test_shift(ms * 1000); }

TEST(RtcprecvCond, NoWorseningInTheGracePeriod) {
  pair_rig p(1000);
  rtcprecv_set_cond_flag(p.a, COND_SUB_RTT, 1);
  EXPECT_EQ(rtcprecv_check_channel_condition(p.a), 0u);
  EXPECT_TRUE(p.notices().empty());
  shift_ms(1000);  // 2.0 s after start
  EXPECT_EQ(rtcprecv_check_channel_condition(p.a), 1u);
  EXPECT_EQ(p.notices(), std::vector<uint32_t>{0x07000080});
  // A Bad condition spreads to rtt, loss, dlsr and rr, not rate.
  EXPECT_EQ(p.a->snd.cond_sub[COND_SUB_LOSS], 1u);
  EXPECT_EQ(p.a->snd.cond_sub[COND_SUB_RR], 1u);
  EXPECT_EQ(p.a->snd.cond_sub[COND_SUB_AARC], 0u);
}

TEST(RtcprecvCond, GoodReturnsOnlyAfterTheHoldTime) {
  pair_rig p(5000);
  rtcprecv_set_cond_flag(p.a, COND_SUB_DLSR, 1);
  ASSERT_EQ(rtcprecv_check_channel_condition(p.a), 1u);
  rtcprecv_set_cond_flags(p.a, 0);
  shift_ms(150);
  EXPECT_EQ(rtcprecv_check_channel_condition(p.a), 1u);
  shift_ms(50);
  EXPECT_EQ(rtcprecv_check_channel_condition(p.a), 0u);
  EXPECT_EQ(p.notices(), (std::vector<uint32_t>{0x07000080, 0x07000040}));
}

TEST(RtcprecvCond, VeryBadNeverStepsDownToBad) {
  pair_rig p(5000);
  rtcprecv_set_cond_flag(p.a, COND_SUB_RR, 2);
  ASSERT_EQ(rtcprecv_check_channel_condition(p.a), 2u);
  rtcprecv_set_cond_flags(p.a, 0);
  rtcprecv_set_cond_flag(p.a, COND_SUB_LOSS, 1);
  shift_ms(2000);
  EXPECT_EQ(rtcprecv_check_channel_condition(p.a), 2u);
  // VeryBad holds for a second, not 200 ms.
  rtcprecv_set_cond_flags(p.a, 0);
  EXPECT_EQ(rtcprecv_check_channel_condition(p.a), 0u);
  EXPECT_EQ(p.notices(), (std::vector<uint32_t>{0x07000100, 0x07000040}));
}

TEST(RtcprecvCond, VeryBadHoldIsOneSecond) {
  pair_rig p(5000);
  rtcprecv_set_cond_flag(p.a, COND_SUB_RTT, 2);
  ASSERT_EQ(rtcprecv_check_channel_condition(p.a), 2u);
  rtcprecv_set_cond_flags(p.a, 0);
  shift_ms(999);
  EXPECT_EQ(rtcprecv_check_channel_condition(p.a), 2u);
  shift_ms(1);
  EXPECT_EQ(rtcprecv_check_channel_condition(p.a), 0u);
}

TEST(RtcprecvCond, MediaWithoutLinksOrRingIsAlwaysGood) {
  qos_rig r;
  tulo_media_t* m = r.add(0, TULO_MEDIA_VIDEO, tmv{1, 0});
  m->snd.cond_sub[COND_SUB_RTT] = 2;
  EXPECT_EQ(rtcprecv_check_channel_condition(m), 0u);
  EXPECT_EQ(rtcprecv_check_channel_condition(nullptr), 0u);
  EXPECT_EQ(rtcprecv_set_cond_flag(m, COND_SUB_NUM, 1), -1);
}

// Bytes waiting in the media's ring.
uint32_t unsent(tulo_media_t* m) {
  media_snd_lock lk(m);
  return ringbuf_get_unsent_size(media_snd_ring(m));
}

// Adds `n` sent packets of `size` bytes to the ring, sent `ago_us` before
// now, with sequence numbers from `seq`.
void fill_sent(tulo_media_t* m, uint32_t n, uint32_t size, uint32_t ago_us = 100000, uint32_t seq = 0) {
  media_snd_lock lk(m);
  std::vector<uint8_t> pkt(size, 0);
  tmv now{};
  tmv_get(&now);
  tmv sent{};
  tmv_sub_usec(&now, ago_us, &sent);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t s = seq + i;
    pkt[0] = 0x80;
    pkt[1] = 96;
    pkt[2] = static_cast<uint8_t>(s >> 8);
    pkt[3] = static_cast<uint8_t>(s);
    uint32_t adv = 0;
    ASSERT_NE(ringbuf_add_entry(media_snd_ring(m), pkt.data(), size, size, 0, 0, &adv, &sent, 0, 0), nullptr);
    ASSERT_EQ(ringbuf_set_sent(media_snd_ring(m), &sent, 0), 1);
  }
}

TEST(RtcprecvCond, BurstAboveTheReferenceMarginIsNotSent) {
  pair_rig p(5000);
  DblogCapture cap;
  p.a->snd.buftime_us = 1000000;
  p.a->snd.rtt_max_us = 300000;
  p.b->snd.cur_rate = 50000;  // margin max(25,000, 50,000 - 0 + 0)
  fill_sent(p.a, 80, 1250);   // 100,000 bytes within W = 1,000,000 us
  rtcprecv_set_cond_flag(p.a, COND_SUB_RTT, 1);
  ASSERT_EQ(rtcprecv_check_channel_condition(p.a), 1u);
  EXPECT_TRUE(cap.has("cannot insert previous packets. 100000 bytes newrate > other media's margin rate: 800 > 400 kbps"))
      << cap.lines().size();
  EXPECT_EQ(unsent(p.a), 0u);
}

TEST(RtcprecvCond, BurstRequeuesRecentPacketsWithinTheMargin) {
  pair_rig p(5000);
  DblogCapture cap;
  p.a->snd.buftime_us = 1000000;
  p.a->snd.rtt_max_us = 300000;
  p.b->snd.cur_rate = 500000;
  fill_sent(p.a, 10, 1000);
  rtcprecv_set_cond_flag(p.a, COND_SUB_RTT, 1);
  ASSERT_EQ(rtcprecv_check_channel_condition(p.a), 1u);
  // Every eligible entry is queued again (without a shaper each goes on to
  // the data send at once).
  EXPECT_TRUE(cap.has("insert previous 10 packets."));
}

// The burst walks the ring's slots, wherever the held entries sit: in the
// running state the oldest have been deleted and the newest sit in slots
// past the number of entries held. Three packets sent before the window
// stay behind it; the ten sent within it are every one queued again.
TEST(RtcprecvCond, BurstRequeuesEveryPacketOfTheWindowWhereverTheRingStands) {
  struct Case {
    const char* what;
    uint32_t deleted;  // oldest entries deleted before the packets of the test
  };
  const Case cases[] = {{"fresh ring", 0}, {"oldest 5 deleted", 5}, {"oldest 60 deleted", 60},
                        {"slots wrapping past the ring's end", 120}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pair_rig p(5000);
    DblogCapture cap;
    p.a->snd.buftime_us = 1000000;
    p.a->snd.rtt_max_us = 300000;  // the window: min(3 x 100 ms, 300 ms)
    p.b->snd.cur_rate = 500000;
    fill_sent(p.a, c.deleted, 1000, 100000, 0);
    {
      media_snd_lock lk(p.a);
      for (uint32_t i = 0; i < c.deleted; ++i) ASSERT_EQ(ringbuf_del_entry(media_snd_ring(p.a), 1, nullptr), 1);
      ASSERT_EQ(media_snd_ring(p.a)->entnum, 0u);
    }
    fill_sent(p.a, 3, 1000, 400000, 1000);  // before the window
    fill_sent(p.a, 10, 1000, 100000, 2000);
    rtcprecv_set_cond_flag(p.a, COND_SUB_RTT, 1);
    ASSERT_EQ(rtcprecv_check_channel_condition(p.a), 1u);
    EXPECT_TRUE(cap.has("insert previous 10 packets.")) << cap.lines().size();
    EXPECT_TRUE(cap.has("from seq(2000)"));
  }
}

TEST(RtcprecvCond, LossOnlyWorseningQueuesNoBurst) {
  pair_rig p(5000);
  DblogCapture cap;
  p.a->snd.rtt_max_us = 300000;
  fill_sent(p.a, 10, 1000);
  rtcprecv_set_cond_flag(p.a, COND_SUB_LOSS, 1);
  ASSERT_EQ(rtcprecv_check_channel_condition(p.a), 1u);
  EXPECT_FALSE(cap.has("insert previous"));
  EXPECT_EQ(unsent(p.a), 0u);
}

// An RR from the peer with one report block about the media's own SSRC,
// read by the media's RTCP channel.
void receive_rr(testsupport::rtcprig::Channels& ch) {
  const uint32_t peer = testsupport::chanrig::kPeerSsrc, own = testsupport::chanrig::kOwnSsrc;
  std::vector<uint8_t> rr = {0x81, 0xC9, 0x00, 0x07};
  for (uint32_t w : {peer, own, 0u, 100u, 0u, 0u, 0u})
    for (int sh = 24; sh >= 0; sh -= 8) rr.push_back(static_cast<uint8_t>(w >> sh));
  ch.rtcp_peer.send_to(ch.rtcp_port, rr);
  ASSERT_EQ(ch.wake_rtcp(), 1);
}

// The rr sub-condition from the age of the last RTCP report: Bad above
// 400 ms, VeryBad above 900 ms; a VeryBad rr makes the link VeryBad.
TEST(RtcprecvCond, RrTimeoutFromTheLastReport) {
  struct Case {
    const char* what;
    uint32_t age_ms;
    uint32_t rr;
    uint32_t cond;
  };
  const Case cases[] = {
      {"a report 400 ms old keeps rr good", 400, 0, 0},
      {"401 ms makes rr bad", 401, 1, 1},
      {"900 ms keeps rr bad", 900, 1, 1},
      {"901 ms makes rr very bad", 901, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pair_rig p(5000);
    testsupport::rtcprig::Channels ch;
    ASSERT_TRUE(ch.open(p.a));
    receive_rr(ch);
    tmv rcv{};
    ASSERT_EQ(rtpstack_rtcp_get_report_rcv_time(p.a->p_rtcp, &rcv), 1);
    // The library clock moves on by the age; the check is handed the
    // report time plus the age so the edges are exact.
    shift_ms(c.age_ms);
    tmv now{};
    tmv_add_usec(&rcv, c.age_ms * 1000, &now);
    rtcprecv_check_rr_timeout(p.a, &now);
    EXPECT_EQ(p.a->snd.cond_sub[COND_SUB_RR], c.rr);
    EXPECT_EQ(p.a->snd.cond_state.load(), c.cond);
    const std::vector<uint32_t> want =
        c.cond == 0 ? std::vector<uint32_t>{} : std::vector<uint32_t>{c.cond == 1 ? 0x07000080u : 0x07000100u};
    EXPECT_EQ(p.notices(), want);
  }
}

// The times the controller's loop plans for the check are where it acts:
// 401 ms after the report (Bad), then 901 ms (VeryBad), then none; a
// silent link beside a reporting one at the end of its idle time.
TEST(RtcprecvCond, RrTimeoutDueIsWhereTheCheckActs) {
  pair_rig p(1000);
  testsupport::rtcprig::Channels ca, cb;
  ASSERT_TRUE(ca.open(p.a));
  ASSERT_TRUE(cb.open(p.b));
  receive_rr(ca);
  tmv rcv{};
  ASSERT_EQ(rtpstack_rtcp_get_report_rcv_time(p.a->p_rtcp, &rcv), 1);
  tmv due{}, want{}, before{};
  ASSERT_EQ(rtcprecv_rr_timeout_due(p.a, &rcv, &due), 1);
  tmv_add_usec(&rcv, 401000, &want);
  EXPECT_EQ(tmv_cmp(&due, &want), 0);
  tmv_sub_usec(&due, 1000, &before);
  rtcprecv_check_rr_timeout(p.a, &before);
  EXPECT_EQ(p.a->snd.cond_sub[COND_SUB_RR], 0u);
  rtcprecv_check_rr_timeout(p.a, &due);
  EXPECT_EQ(p.a->snd.cond_sub[COND_SUB_RR], 1u);
  ASSERT_EQ(rtcprecv_rr_timeout_due(p.a, &due, &due), 1);
  tmv_add_usec(&rcv, 901000, &want);
  EXPECT_EQ(tmv_cmp(&due, &want), 0);
  rtcprecv_check_rr_timeout(p.a, &due);
  EXPECT_EQ(p.a->snd.cond_sub[COND_SUB_RR], 2u);
  EXPECT_EQ(rtcprecv_rr_timeout_due(p.a, &due, &due), 0) << "VeryBad: nothing more to time out";

  // b heard nothing; a did: b's due is the end of its idle time.
  tmv now{};
  tmv_get(&now);
  ASSERT_EQ(rtcprecv_rr_timeout_due(p.b, &now, &due), 1);
  tmv_sub_usec(&due, 1000, &before);
  rtcprecv_check_rr_timeout(p.b, &before);
  EXPECT_EQ(p.b->snd.cond_sub[COND_SUB_RR], 0u);
  rtcprecv_check_rr_timeout(p.b, &due);
  EXPECT_EQ(p.b->snd.cond_sub[COND_SUB_RR], 2u);
}

// A link that never received a report while its partner did turns rr
// VeryBad once the idle time (2 s) since its start has passed.
TEST(RtcprecvCond, SilentLinkBesideAReportingOneTimesOutAfterTheIdleTime) {
  pair_rig p(1000);
  testsupport::rtcprig::Channels ca, cb;
  ASSERT_TRUE(ca.open(p.a));
  ASSERT_TRUE(cb.open(p.b));
  receive_rr(cb);
  tmv now{};
  tmv_get(&now);
  rtcprecv_check_rr_timeout(p.a, &now);
  EXPECT_EQ(p.a->snd.cond_sub[COND_SUB_RR], 0u);
  shift_ms(990);
  tmv_get(&now);
  rtcprecv_check_rr_timeout(p.a, &now);
  EXPECT_EQ(p.a->snd.cond_sub[COND_SUB_RR], 0u);
  shift_ms(10);
  tmv_get(&now);
  rtcprecv_check_rr_timeout(p.a, &now);
  EXPECT_EQ(p.a->snd.cond_sub[COND_SUB_RR], 2u);
  EXPECT_EQ(p.a->snd.cond_state.load(), 2u);
  EXPECT_EQ(p.notices(), std::vector<uint32_t>{0x07000100});
}

}  // namespace
