// A bonded video pair of one connection, started through the start-channel
// handler, sending over real loopback sockets: which link carries a late
// frame (link boost, the refresh's share), stale data deleted on both
// links, NACKs for packets of the other link, and the channel-condition
// classifier's boost, burst and AARC on a pair.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/arc_sim.h"
#include "support/bond_rig.h"
#include "support/chan_rig.h"
#include "support/dblog_capture.h"
#include "support/net_if.h"
#include "support/rtcp_rig.h"
#include "tulo/control/tulo_media_cb.h"
#include "tulo/control/tulo_media_tick.h"
#include "tulo/control/tulo_msgid.h"
#include "tulo/media/arc/rc_snd.h"
#include "tulo/media/arq/arq_nack.h"
#include "tulo/media/buf/ringbuf.h"
#include "tulo/media/buf/rtcpbuf.h"
#include "tulo/media/send/shaper.h"
#include "tulo/rtp/rtcp_app.h"
#include "tulo/rtp/rtcp_pkt.h"
#include "tulo/rtp/rtcp_session.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/runtime/be_bytes.h"
#include "tulo/runtime/ratedb.h"
#include "tulo/runtime/tmv.h"

namespace {

using testsupport::bond_rig;
using testsupport::chanrig::kPeerSsrc;
constexpr uint8_t V0 = bond_rig::kV0, A1 = bond_rig::kA1, V2 = bond_rig::kV2;

// The LSR of the last SR of each SSRC among the compounds the far end got
// so far.
const std::map<uint32_t, uint32_t>& srs_at_peer(bond_rig& r) {
  static std::map<uint32_t, uint32_t> lsr;
  for (;;) {
    std::vector<uint8_t> c = r.s.rtcp.recv(0);
    if (c.empty()) return lsr;
    for (const auto& sub : testsupport::rtcprig::subpackets(c))
      if (sub.pt == RTCP_PT_SR && sub.bytes.size() >= 16)
        lsr[tulo::get_be32(sub.bytes.data() + 4)] = tulo::get_be32(sub.bytes.data() + 10);
  }
}

// The far end's RR: no report block, or one about media i's SSRC that
// refers to i's last SR.
std::vector<uint8_t> rr(bond_rig* r = nullptr, uint8_t i = 0) {
  const bool blk = r != nullptr;
  std::vector<uint8_t> c(blk ? 32 : 8, 0);
  rtcphdr_write(c.data(), blk ? 1 : 0, RTCP_PT_RR, blk ? 7 : 1);
  tulo::put_be32(c.data() + 4, kPeerSsrc);
  if (blk) {
    const uint32_t ssrc = r->m(i)->p_rtcp_s->ssrc;
    tulo::put_be32(c.data() + 8, ssrc);
    const auto& lsr = srs_at_peer(*r);
    tulo::put_be32(c.data() + 24, lsr.count(ssrc) != 0 ? lsr.at(ssrc) : 0);
  }
  return c;
}

// An empty RR, then the rate report that acknowledges seq.
std::vector<uint8_t> rate_report(uint16_t seq) {
  std::vector<uint8_t> c = rr();
  const auto rpt = testsupport::arcsim::make_report(seq, 0, 100000, 0.0);
  rtcp_s* s = rtcp_init(kPeerSsrc, TULO_MEDIA_VIDEO, "peer@bond", 0, 100000);
  uint8_t buf[512];
  const int32_t n = s != nullptr ? rtcp_create_app(s, ST_RC, rpt.data(), RC_RPT_SIZE, buf, sizeof buf) : -1;
  rtcp_fin(s);
  for (const auto& sub : testsupport::rtcprig::subpackets(std::vector<uint8_t>(buf, buf + std::max(n, 0))))
    if (sub.pt == RTCP_PT_APP) c.insert(c.end(), sub.bytes.begin(), sub.bytes.end());
  return c;
}

ringbuf_ent_t ent(bond_rig& r, uint8_t i, uint16_t seq) {
  media_snd_lock g(r.m(i));
  const ringbuf_ent_t* e = ringbuf_search_seq(media_snd_ring(r.m(i)), seq);
  return e != nullptr ? *e : ringbuf_ent_t{};
}

int count(const std::vector<uint16_t>& v, uint16_t x) {
  int n = 0;
  for (uint16_t y : v) n += y == x ? 1 : 0;
  return n;
}

shaper_t* shp(const bond_rig& r, uint8_t i) { return tulo_media_obj<shaper_t>(media_snd_shaper(r.m(i), false)); }

std::vector<uint16_t> seqs(uint16_t from, uint16_t n) {
  std::vector<uint16_t> v;
  for (uint16_t k = 0; k < n; k++) v.push_back(static_cast<uint16_t>(from + k));
  return v;
}

// Video 0's head frame past its deadline on its own RTT (400 ms of a
// 500 ms buffer, 300 ms old) but in time on video 2's (20 ms).
void late_on_own_rtt(bond_rig& r) {
  r.rtt(V0, 400000);
  r.rtt(V2, 20000);
}

TEST(BondedPair, LateFrameGoesOutOnTheOtherLinkAtTheBoostRate) {
  DblogCapture cap;
  bond_rig r;
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r.start_all([](startchannel_param_t&) {}));
  ASSERT_EQ(r.m(V0)->n_link, 1u);
  late_on_own_rtt(r);
  // Video 2 has 8 Mbit/s and sends nothing: a margin of 1,000,000 bytes/s.
  r.m(V2)->snd.cur_rate = 1000000;
  r.m(V2)->snd.snd_rate_meas = 0;
  // 288,000 bytes within the 480 ms the other link leaves need 600,000
  // bytes/s, above half the maximum rate: the boost runs at 500,000.
  r.frame(V0, 1, 900, 200, 1440, 300000);
  const uint32_t unsent = r.unsent(V0);
  ASSERT_EQ(unsent, 288000u);
  const int32_t other_before = media_snd_rates_ctrl(r.m(V2))->bytes_other.load();
  // 10 ms at 500,000 bytes/s: 5,001 tokens (the shaper's own 1,000,000
  // would give 10,001).
  r.tokens(V0, 0, 10000);
  r.s.fast(V0);
  EXPECT_TRUE(cap.has("shaper boost ON"));
  EXPECT_EQ(r.on_link(V2), seqs(1, 3)) << "three 1440-byte packets fit 5,001 tokens, all on video 2's socket";
  EXPECT_TRUE(r.on_link(V0).empty());
  EXPECT_EQ(shp(r, V0)->tokens, 5001 - 3 * 1440);
  {
    media_snd_lock g(r.m(V0));
    EXPECT_EQ(media_snd_state(r.m(V0))->shp_boost, 1u);
    EXPECT_EQ(media_snd_state(r.m(V0))->shp_boost_sent, 3u * 1440);
  }
  EXPECT_EQ(media_snd_rates_ctrl(r.m(V2))->bytes_other.load() - other_before, 3 * 1440) << "charged to video 2";
  EXPECT_EQ(shp(r, V0)->bl_fixed_rate, 0u) << "the boost's fixed rate lasts one pass";
  {
    media_snd_lock g(r.m(V0));
    EXPECT_EQ(ringbuf_search_seq(media_snd_ring(r.m(V0)), 1)->bl_other_link, 1u);
  }
  for (const bond_rig::got& g : r.far_rtp()) EXPECT_EQ(g.port, r.port(V2)) << g.seq;
}

TEST(BondedPair, LateFrameWithoutRoomForABoostIsSharedWithTheOtherLink) {
  struct Case {
    const char* what;
    uint32_t rtt_v2_us;
    uint16_t n;  // 1000-byte packets of the late frame
    const char* line;
  };
  // Equal spare rates (200,000 bytes/s each): video 2 takes half of the
  // unsent bytes, then video 0 sends the rest.
  const Case cases[] = {
      {"late on both links", 400000, 10, "other link req size 5000, sent size 5000"},
      {"in time on video 2, whose 250,000 bytes/s margin is below the 270,000 needed", 20000, 130,
       "other link req size 65000, sent size 65000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DblogCapture cap;
    bond_rig r;
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r.start_all([](startchannel_param_t&) {}));
    r.rtt(V0, 400000);
    r.rtt(V2, c.rtt_v2_us);
    r.m(V0)->snd.cur_rate = 300000;
    r.m(V0)->snd.snd_rate_meas = 100000;
    r.m(V2)->snd.cur_rate = 300000;
    r.m(V2)->snd.snd_rate_meas = 100000;
    {
      media_snd_lock g(r.m(V0));
      media_snd_state(r.m(V0))->shp_boost = 1;  // a boost of an earlier pass
    }
    r.frame(V0, 1, 900, c.n, 1000, 300000);
    r.s.fast(V0);
    EXPECT_TRUE(cap.has("shaper boost OFF, other link sent size 0"));
    EXPECT_FALSE(cap.has("shaper boost ON"));
    EXPECT_TRUE(cap.has(std::string("shaper refresh. change to cur link. ") + c.line));
    const uint16_t half = static_cast<uint16_t>(c.n / 2);
    EXPECT_EQ(r.on_link(V2), seqs(1, half));
    EXPECT_EQ(r.on_link(V0), seqs(static_cast<uint16_t>(1 + half), half));
    {
      media_snd_lock g(r.m(V0));
      EXPECT_EQ(media_snd_state(r.m(V0))->shp_boost, 0u);
      EXPECT_EQ(media_snd_state(r.m(V0))->shp_boost_link, -1);
    }
    EXPECT_EQ(r.unsent(V0), 0u);
    for (const bond_rig::got& g : r.far_rtp()) EXPECT_EQ(g.port, r.port(g.seq <= half ? V2 : V0)) << g.seq;
  }
}

TEST(BondedPair, StaleFramesAreDeletedOnBothLinksFromTheLatestSentFrame) {
  struct Case {
    const char* what;
    int64_t age_us;  // of video 0's late frames, on a 400 ms round trip in a 500 ms buffer
    bool forced;
    std::vector<uint16_t> v0_sent;
    uint32_t v0_next;
  };
  const Case cases[] = {
      {"50 ms late: frames after the latest begun one (video 2's 1800) go; video 0's 1800 is sent", 150000, false,
       seqs(1, 5), 6},
      {"150 ms late: the forced deletion then empties video 0's queue too", 250000, true, seqs(1, 1), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DblogCapture cap;
    bond_rig r;
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r.start_all([](startchannel_param_t& x) { x.shp_ref_del = 1; }));
    // Video 0 sent frame 900, video 2 the later frame 1800.
    r.tokens(V0, 100000);
    r.frame(V0, 1, 900, 1, 1000);
    r.s.fast(V0);
    r.tokens(V2, 100000);
    r.frame(V2, 1, 1800, 1, 1000);
    r.s.fast(V2);
    ASSERT_EQ(r.on_link(V0), seqs(1, 1));
    ASSERT_EQ(r.on_link(V2), seqs(1, 1));
    // Then nothing of video 2 leaves, and video 0's next frames are late
    // on either link. (A head frame of up to three packets would count as
    // begun.)
    r.tokens(V2, -1000000);
    r.frame(V2, 2, 2700, 4, 1000);
    r.rtt(V0, 400000);
    r.rtt(V2, 400000);
    r.m(V2)->snd.cur_rate = 0;  // no margin, nothing to share
    r.frame(V0, 2, 1800, 4, 1000, c.age_us);
    r.frame(V0, 6, 2700, 4, 1000, c.age_us);
    r.s.fast(V0);
    EXPECT_EQ(cap.has("force del start"), c.forced);
    EXPECT_EQ(r.on_link(V0), c.v0_sent);
    EXPECT_EQ(r.unsent(V0), 0u);
    EXPECT_EQ(r.unsent(V2), 0u) << "video 2's 2700 is gone";
    // Each link numbers on from its first deleted packet.
    EXPECT_EQ(media_snd_state(r.m(V0))->bl_renumber, 1u);
    EXPECT_EQ(media_snd_state(r.m(V0))->renumber_outer_seq, c.v0_next);
    EXPECT_EQ(media_snd_state(r.m(V2))->bl_renumber, 1u);
    EXPECT_EQ(media_snd_state(r.m(V2))->renumber_outer_seq, 2u);
    EXPECT_EQ(cap.has("don't request IDR picture because waiting it now."), c.forced);
    // Both wait for the IDR picture and drop what comes before it; one
    // request goes to the main task.
    for (uint8_t i : {V0, V2}) {
      EXPECT_EQ(r.m(i)->snd.bl_wait_idr, 1u) << int(i);
      EXPECT_EQ(r.m(i)->snd.bl_drop_p, 1u) << int(i);
    }
    r.frame(V2, 6, 3600, 1, 1000);
    EXPECT_EQ(r.unsent(V2), 0u);
    r.s.fast(V0);
    int req = 0;
    for (uint32_t id : r.s.drain(kiv_cnf)) req += id == TUMSGID_TULOCNF_IFRAME_REQ ? 1 : 0;
    EXPECT_EQ(req, 1);
  }
}

TEST(BondedPair, PredictedNackSkipsPacketsThatWentOutOnTheOtherLink) {
  DblogCapture cap;
  bond_rig r;
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r.start_all([](startchannel_param_t& x) {
    x.qosconf[Q_ARQ] = 1;
    x.qosconf[Q_SYC] = 1;
  }));
  ASSERT_NE(r.m(V0)->snd.p_arq.ptr, nullptr);
  // Link boost sends 1 to 3 on video 2; back in time, 4 and 5 go on video 0.
  late_on_own_rtt(r);
  r.m(V2)->snd.cur_rate = 1000000;
  r.m(V2)->snd.snd_rate_meas = 0;
  r.frame(V0, 1, 900, 200, 1440, 300000);
  r.tokens(V0, 0, 10000);
  r.s.fast(V0);
  ASSERT_EQ(r.on_link(V2), seqs(1, 3));
  r.rtt(V0, 20000);
  r.tokens(V0, 2 * 1440 + 100);
  r.s.fast(V0);
  ASSERT_EQ(r.on_link(V0), seqs(4, 2));
  r.far_rtp();

  // Predicted requests (after their reference): 2 went out on the other
  // link and is skipped, 5 on this one and is queued.
  ASSERT_TRUE(r.s.rtcp_in(V0, testsupport::chanrig::nack_compound(2, 1)));
  ASSERT_TRUE(r.s.rtcp_in(V0, testsupport::chanrig::nack_compound(5, 4)));
  EXPECT_EQ(ent(r, V0, 2).bl_resend, 0u);
  EXPECT_EQ(ent(r, V0, 2).resend_cnt, -1);
  EXPECT_EQ(ent(r, V0, 5).resend_cnt, 1);
  r.tokens(V0, 1440 + 100);
  r.s.fast(V0);
  const std::vector<uint16_t> v0 = r.on_link(V0);
  EXPECT_EQ(count(v0, 5), 2) << "5 is sent again";
  EXPECT_EQ(count(r.on_link(V2), 2) + count(v0, 2), 1) << "2 is not";
}

// Past the classifier's grace period after media start.
void past_idle(bond_rig& r) { r.s.step_ms(2000); }

// Video 2 hears from the far end, video 0 never did: at its next RTCP
// check video 0's report time-out makes it VeryBad.
bool v0_times_out(bond_rig& r) {
  if (!r.s.rtcp_in(V2, rr(&r, V2))) return false;
  r.s.step_ms(1);
  return r.m(V0)->snd.cond_sub[COND_SUB_RR] == 2;
}

// Both videos hear from the far end, video 2 again 300 ms later: 402 ms
// after its report video 0's report time-out makes it Bad (rr 1), video 2
// stays Good.
bool v0_turns_bad(bond_rig& r) {
  if (!r.s.rtcp_in(V0, rr(&r, V0)) || !r.s.rtcp_in(V2, rr(&r, V2))) return false;
  r.s.step_ms(300);
  if (!r.s.rtcp_in(V2, rr(&r, V2))) return false;
  r.s.step_ms(102);
  return r.m(V0)->snd.cond_sub[COND_SUB_RR] != 0 && r.m(V2)->snd.cond_state == 0;
}

TEST(BondedPair, ClassifierBoostIsSwitchedOnOnlyWithinTheOtherLinksMargin) {
  struct Case {
    const char* what;
    uint32_t other_total, other_sent;
    bool on;
    const char* line;
  };
  const Case cases[] = {
      {"margin 1,000,000 bytes/s: the boost runs at half the maximum rate", 1000000, 0, true,
       "shaper boost mode: "},
      {"margin 100,000 bytes/s below the 576,000 needed: the shaper is left", 200000, 200000, false,
       "cannot change shaper boost mode. 288000 bytes new shaping rate > other media's margin rate: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DblogCapture cap;
    bond_rig r;
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r.start_all([](startchannel_param_t&) {}));
    past_idle(r);
    // 288,000 bytes wait on video 0; nothing leaves.
    r.tokens(V0, -100000000);
    r.frame(V0, 1, 900, 200, 1440);
    ASSERT_EQ(r.unsent(V0), 288000u);
    r.m(V2)->snd.cur_rate = c.other_total;
    r.m(V2)->snd.snd_rate_meas = c.other_sent;
    r.m(V2)->snd.total_rate = r.m(V0)->snd.total_rate;  // no AARC start
    const uint32_t rate_before = media_snd_state(r.m(V0))->shp_rate_rtp;
    ASSERT_TRUE(v0_times_out(r));
    EXPECT_EQ(r.m(V0)->snd.cond_state, 2u);
    EXPECT_EQ(r.s.count_notice(0x07000100), 1);
    EXPECT_TRUE(cap.has(c.line));
    EXPECT_EQ(cap.has(" > 800 kbps."), !c.on);
    EXPECT_EQ(shp(r, V0)->bl_fixed_rate, c.on ? 1u : 0u);
    if (c.on) {
      EXPECT_EQ(shp(r, V0)->fixed_rate, 500000u);
    }
    EXPECT_EQ(media_snd_state(r.m(V0))->shp_rate_rtp, rate_before);
  }
}

TEST(BondedPair, BurstResendsFromTheArcAcknowledgementThroughTheShaper) {
  DblogCapture cap;
  bond_rig r;
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r.start_all([](startchannel_param_t& x) {
    if (x.hdr.media_type == TULO_MEDIA_VIDEO) x.qosconf[Q_ARC] = 1;
  }));
  ASSERT_NE(r.m(V0)->snd.p_arc.ptr, nullptr);
  past_idle(r);
  r.tokens(V0, 100000);
  r.frame(V0, 1, 900, 10, 1000);
  r.s.fast(V0);
  ASSERT_EQ(r.on_link(V0), seqs(1, 10));
  // The far end acknowledges up to 4.
  ASSERT_TRUE(r.s.rtcp_in(V0, rate_report(4)));
  ASSERT_EQ(static_cast<rc_snd_t*>(r.m(V0)->snd.p_arc.ptr)->last_rcv_seq, 4);
  r.m(V2)->snd.total_rate = r.m(V0)->snd.total_rate;  // no AARC start
  r.tokens(V0, -1000000);  // the requeued packets wait for the shaper
  ASSERT_TRUE(v0_times_out(r));
  EXPECT_TRUE(cap.has("insert previous 6 packets. 6000 bytes from seq(5)"));
  EXPECT_EQ(ent(r, V0, 4).bl_resend, 0u);
  EXPECT_EQ(r.on_link(V0).size(), 10u) << "queued for the shaper, not sent yet";
  EXPECT_GE(shaper_get_addbyte(shp(r, V0)), 6000u);
  r.tokens(V0, 100000);
  r.s.fast(V0);
  std::vector<uint16_t> want = seqs(1, 10);
  for (uint16_t q : seqs(5, 6)) want.push_back(q);
  EXPECT_EQ(r.on_link(V0), want);
}

TEST(BondedPair, BurstWithoutShaperEndsAtABusySocket) {
  DblogCapture cap;
  bond_rig r;
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r.start_all([](startchannel_param_t& x) {
    x.qosconf[Q_SHP] = 0;
    x.qosconf[Q_ARQ] = 1;
    x.qosconf[Q_SYC] = 1;
  }));
  past_idle(r);
  r.frame(V0, 1, 900, 5, 1000);  // sent at once
  ASSERT_EQ(r.on_link(V0), seqs(1, 5));
  r.m(V2)->snd.total_rate = r.m(V0)->snd.total_rate;  // no AARC start
  r.fail_next = 1;
  ASSERT_TRUE(v0_times_out(r));
  EXPECT_TRUE(cap.has("rtcprecv_check_channel_condition[V:0]: terminated sending"));
  EXPECT_TRUE(cap.has("insert previous 1 packets. 0 bytes from seq(1)"));
  EXPECT_EQ(r.on_link(V0), seqs(1, 5)) << "nothing went out again";
  EXPECT_EQ(ent(r, V0, 1).bl_resend, 1u) << "the first waits";
  for (uint16_t q = 2; q <= 5; q++) EXPECT_EQ(ent(r, V0, q).bl_resend, 0u) << q;
}

TEST(BondedPair, AarcStartsOnABadLinkAndStopsWhenBothLinksAreVeryBad) {
  DblogCapture cap;
  bond_rig r;
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r.start_all([](startchannel_param_t&) {}));
  ASSERT_EQ(r.m(V0)->p_partner_audio, r.m(A1));
  past_idle(r);
  // Video 0 far below its AARC start rate, video 2 12 Mbit/s faster.
  r.m(V0)->snd.total_rate = 10000;
  r.m(V2)->snd.total_rate = 1510000;
  ASSERT_LT(10000u, r.m(V0)->snd.start_vrate_byte);
  ASSERT_TRUE(v0_turns_bad(r));
  EXPECT_EQ(r.m(A1)->qos[Q_ARC], 2u) << "AARC runs on the paired audio";
  EXPECT_EQ(r.m(V0)->snd.cond_sub[COND_SUB_AARC], 2u);
  EXPECT_EQ(r.m(V0)->snd.cond_state, 2u) << "a started AARC makes a Bad link VeryBad";
  EXPECT_EQ(r.s.count_notice(0x07000100), 1);
  EXPECT_EQ(r.s.count_notice(0x07000080), 0);
  // Video 2 hears nothing more and turns VeryBad too: video 0's AARC is
  // stopped.
  r.s.step_ms(1000);
  EXPECT_EQ(r.m(V2)->snd.cond_state, 2u);
  EXPECT_TRUE(cap.has("stop other [V:0] AARC because both link is very bad"));
  EXPECT_EQ(r.m(A1)->qos[Q_ARC], 0u);
  EXPECT_EQ(r.m(V0)->snd.cond_sub[COND_SUB_AARC], 0u);
}

TEST(BondedPair, RtcpSendErrorOnTheSharedShaperDropsThePacketAndItsBytes) {
  DblogCapture cap;
  bond_rig r;
  ASSERT_TRUE(r.ok());
  // QoS version 4: RTP and RTCP share one shaper, RTCP through its queue.
  ASSERT_TRUE(r.start_all([](startchannel_param_t& x) { x.qosv = 4; }));
  ASSERT_EQ(r.m(V0)->qos[Q_SHP], 2u);
  {
    media_snd_lock g(r.m(V0));
    ASSERT_NE(media_snd_rtcp_queue(r.m(V0)), nullptr);
  }
  srs_at_peer(r);
  const uint32_t ssrc = r.m(V0)->p_rtcp_s->ssrc;
  auto sr_of_v0 = [&] {
    const auto& m = srs_at_peer(r);
    return m.count(ssrc) != 0 ? m.at(ssrc) : 0u;
  };
  r.fail_rtcp = 1;
  // Video 0's first report is queued (the SR's counter comes after the
  // millisecond's pass); the next pass sends it, and the send fails.
  r.s.step_ms(2);
  EXPECT_EQ(r.fail_rtcp, 0);
  EXPECT_TRUE(cap.has("rt_p[V:0][0]: rtpstack_rtcpsend error"));
  {
    media_snd_lock g(r.m(V0));
    EXPECT_EQ(rtcpbuf_get_entry(media_snd_rtcp_queue(r.m(V0))), nullptr) << "dropped from the queue";
    EXPECT_EQ(shaper_get_addbyte(shp(r, V0)), 0u) << "its bytes leave the shaper";
  }
  EXPECT_EQ(sr_of_v0(), 0u);
  r.s.step_ms(110);  // the next one goes out
  EXPECT_NE(sr_of_v0(), 0u);
}

// A UDP socket on the IPv6 loopback, port of the system's choice.
struct Peer6 {
  int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 addr{};
  bool ok = false;
  Peer6() {
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    socklen_t l = sizeof addr;
    ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
         getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &l) == 0;
  }
  ~Peer6() {
    if (fd >= 0) close(fd);
  }
  uint16_t port() const { return ntohs(addr.sin6_port); }
  void send_to(uint16_t port, const std::vector<uint8_t>& b) const {
    sockaddr_in6 d = addr;
    d.sin6_port = htons(port);
    sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&d), sizeof d);
  }
  // The sequence numbers of the RTP datagrams queued here.
  std::vector<uint16_t> seqs_in(int first_ms) const {
    std::vector<uint16_t> v;
    for (int ms = first_ms;; ms = 0) {
      pollfd p{fd, POLLIN, 0};
      uint8_t buf[2048];
      if (poll(&p, 1, ms) != 1) return v;
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      uint16_t seq = 0;
      if (n >= 12 && rtphdr_parse(buf, static_cast<int32_t>(n), &seq, nullptr, nullptr, nullptr) >= 0) v.push_back(seq);
    }
  }
};

TEST(BondedPair, MulticastRetransmissionGoesToTheIpv6AskerAtTheRtpPort) {
  SKEIN_TEST_IN_OWN_NETNS();  // the group is sent to
  Peer6 rtp6, rtcp6;
  if (!rtp6.ok || !rtcp6.ok) GTEST_SKIP() << "no IPv6 loopback (::1) on this machine";
  DblogCapture cap;
  bond_rig r;
  ASSERT_TRUE(r.ok());
  for (uint8_t i : {V0, A1, V2, bond_rig::kA3}) {
    startchannel_param_t x = r.rec(i);
    x.qosconf[Q_ARQ] = 1;
    x.qosconf[Q_SYC] = 1;
    if (i == V0) {
      // Video 0 sends to an IPv6 group; its far end listens at ::1.
      snprintf(x.mcast_addr, sizeof x.mcast_addr, "ff15::5:1");
      snprintf(x.mcast_ifname, sizeof x.mcast_ifname, "lo");
      x.r_port = rtp6.port();
      x.rtcp_r_port = rtcp6.port();
    }
    ASSERT_EQ(r.start(x), 1) << int(i);
  }
  ASSERT_EQ(r.m(V0)->bl_mcast, 1u);
  r.tokens(V0, 100000);
  r.frame(V0, 1, 900, 3, 500);
  // Sent to the group. Where the loopback carries no multicast each send
  // fails, ends its pass and counts as sent all the same.
  for (int k = 0; k < 3; k++) r.s.fast(V0);
  ASSERT_EQ(ent(r, V0, 3).state, RINGBUF_ST_SENT);
  rtp6.seqs_in(0);
  // One receiver asks for 2: its retransmission goes to that receiver.
  rtcp6.send_to(static_cast<uint16_t>(r.m(V0)->rtcp_l_port), testsupport::chanrig::nack_compound(2, 2));
  ASSERT_TRUE(r.s.rtcp_wake(V0));
  const ringbuf_ent_t e = ent(r, V0, 2);
  ASSERT_EQ(e.dest_addrlen, sizeof(sockaddr_in6));
  sockaddr_in6 d{};
  memcpy(&d, e.dest_addr, sizeof d);
  EXPECT_EQ(d.sin6_family, AF_INET6);
  EXPECT_EQ(memcmp(&d.sin6_addr, &in6addr_loopback, sizeof d.sin6_addr), 0);
  EXPECT_EQ(ntohs(d.sin6_port), rtp6.port());
  r.tokens(V0, 100000);
  r.s.fast(V0);
  EXPECT_EQ(rtp6.seqs_in(5000), std::vector<uint16_t>{2});
}

// The ring's sync RTT offset follows the smaller RTT word, unless the other
// link is in a better condition: then only its base time restarts.
TEST(BondedPair, ABetterLinkHoldsTheSyncRttOffset) {
  struct Case {
    const char* what;
    uint32_t own_cond, link_cond;
    bool fed;
  };
  const Case cases[] = {
      {"the link no better: the RTT is fed", 1, 1, true},
      {"the link better: the base time restarts", 1, 0, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    bond_rig r;
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r.start_all([](startchannel_param_t&) {}));
    tulo_media_t* v = r.m(V0);
    ASSERT_NE(media_snd_ring(v), nullptr);
    ringbuf_frminfo_t* fi = media_snd_ring(v)->frminfo;
    ASSERT_NE(fi, nullptr);
    v->snd.rtt_max_us = 80000;
    v->snd.rtt_us = 60000;
    v->snd.cond_state = k.own_cond;
    r.m(V2)->snd.cond_state = k.link_cond;
    const uint32_t last = fi->last_offset;
    tulo_clock_test_shift(5000);
    tmv now{};
    tmv_get(&now);
    EXPECT_EQ(media_update_sync_rtt_offset(v, &now), 1);
    EXPECT_EQ(fi->last_offset, k.fed ? 60000u : last) << "the smaller word";
    EXPECT_EQ(fi->update_time.sec, now.sec);
    EXPECT_EQ(fi->update_time.usec, now.usec);
    if (!k.fed) {
      EXPECT_EQ(fi->sync_rtt_offset_us, 0);
    }
  }
}

// The sender reset after an SSRC or MCU table change empties the ring and
// resets the shaper's rate.
TEST(BondedPair, TheSenderResetEmptiesTheRingAndResetsTheShaper) {
  bond_rig r;
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r.start_all([](startchannel_param_t&) {}));
  tulo_media_t* v = r.m(V0);
  ASSERT_EQ(v->snd.bl_ringbuf, 1u);
  r.frame(V0, 1, 900, 3, 1000);
  ASSERT_EQ(r.unsent(V0), 3000u);
  shp(r, V0)->shp_rate = 12345;
  EXPECT_EQ(snd_reset_all(v), 1);
  EXPECT_EQ(r.unsent(V0), 0u);
  EXPECT_NE(shp(r, V0)->shp_rate, 12345);
}

}  // namespace
