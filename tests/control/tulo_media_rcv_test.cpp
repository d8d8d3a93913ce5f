// label: threads
// A receiving media started through the start-channel handler, fed real
// RTP and RTCP datagrams on loopback, its 1 ms and 1 s events run step by
// step on the frozen clock: the channel's receive callbacks, the reorder
// flush, the FIR repeat, the delayed MCU forward, the decoder hand-off and
// the receive statistics.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/chan_rig.h"
#include "support/dblog_capture.h"
#include "support/fds.h"
#include "support/fec_blocks.h"
#include "support/rcv_session.h"
#include "tulo/control/tulo_mcu.h"
#include "tulo/control/tulo_media_cb.h"
#include "tulo/control/tulo_media_stat.h"
#include "tulo/control/tulo_media_tick.h"
#include "tulo/control/tulo_msgid.h"
#include "tulo/media/recv/fwbuf.h"
#include "tulo/media/recv/rcvbuf.h"
#include "tulo/media/recv/rtprecv.h"
#include "tulo/rtp/rtcp_app_del.h"
#include "tulo/rtp/rtcp_pkt.h"
#include "tulo/rtp/rtcp_session.h"
#include "tulo/rtp/rtpstack_api.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/rtp/rtpstack_srtp.h"
#include "tulo/rtp/tulo_srtp.h"
#include "tulo/runtime/logpkt.h"
#include "tulo/runtime/logplot.h"
#include "tulo/runtime/ratedb.h"
#include "tulo/runtime/tulo_codec_info.h"

namespace {

using testsupport::rcv_session;

constexpr uint32_t kPeer = 0x11223344;

std::vector<uint8_t> rtp(uint16_t seq, uint32_t ts, uint32_t ssrc = kPeer, uint32_t payload = 40) {
  std::vector<uint8_t> p(12 + payload, 0xAB);
  rtphdr_set(p.data(), 0, 0, 1, 105, seq, ts, ssrc);
  return p;
}

// PSFB packets of format fmt in the RTCP compounds the peer got so far.
int psfb_at_peer(const rcv_session& g, uint8_t fmt) {
  int n = 0;
  for (;;) {
    std::vector<uint8_t> c = g.rtcp.recv(0);
    if (c.empty()) return n;
    for (size_t o = 0; o + 4 <= c.size();) {
      if (c[o + 1] == 206 && (c[o] & 0x1F) == fmt) n++;
      o += 4 * (static_cast<size_t>(c[o + 2]) << 8 | c[o + 3]) + 4;
    }
  }
}

bool has_id(const std::vector<uint32_t>& ids, uint32_t id) {
  for (uint32_t x : ids)
    if (x == id) return true;
  return false;
}

// Three of the channel's callbacks, each from the datagram that triggers it;
// the fourth (SRTP) below.
TEST(MediaReceive, ChannelCallbacksOfAStartedMedia) {
  constexpr uint32_t kOwn = 0x0BADCAFE;
  struct Case {
    const char* what;
    uint8_t type;
    std::function<void(startchannel_param_t&)> edit;
    uint32_t ssrc;  // of the datagram
    uint32_t task;  // where the callback's message goes
    uint32_t msgid;
    int frames;  // to the decoder
  };
  const Case cases[] = {
      {"deliver: the packet goes to the decoder", TULO_MEDIA_AUDIO, [](startchannel_param_t&) {}, kPeer, tulo_1d,
       TUMSGID_TULOCOD_AUDIO_FRAME, 1},
      {"collision: the peer uses the own SSRC, the encoder gets a new one", TULO_MEDIA_AUDIO,
       [](startchannel_param_t& r) { r.srtp_snd.ssrc = kOwn; }, kOwn,
       tulo_msgid_enc_task_mw(tulo_media_word(TULO_MEDIA_AUDIO, 0)), TUMSGID_TULOCOD_SET_SSRC, 1},
      {"address changed: a learning channel follows the trusted source", TULO_MEDIA_VIDEO,
       [](startchannel_param_t& r) {
         r.r_port = TULO_MEDIA_PORT_LEARN;
         r.srtp_rcv.ssrc = kPeer;
       },
       kPeer, kiv_cnf, TUMSGID_TULOCNF_RMT_ADDR_CHANGED, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    rcv_session g({{0, k.type}});
    ASSERT_TRUE(g.ok());
    startchannel_param_t r = g.rec(0, k.type);
    k.edit(r);
    ASSERT_EQ(g.start(r), 1);
    ASSERT_TRUE(g.rtp_in(0, rtp(7, 7000, k.ssrc)));
    EXPECT_EQ(g.media(0)->rtp_rcv_cnt, 1u);
    const std::vector<uint32_t> ids = g.drain(k.task);
    EXPECT_TRUE(has_id(ids, k.msgid));
    if (k.task != tulo_1d) {
      EXPECT_EQ(g.frames_to_decoder(), k.frames);
    }
  }
}

// The receive wrapper hands what it refuses to the media: a replay and a
// packet that fails authentication count as received bytes of an audio
// ARC receiver; the failed one also asks the peer for its rollover counter.
TEST(MediaReceive, SrtpFailuresReachTheMedia) {
  rcv_session g({{0, TULO_MEDIA_AUDIO}});
  ASSERT_TRUE(g.ok());
  g.s->ses_db.bl_srtp = 1;
  startchannel_param_t r = g.rec(0, TULO_MEDIA_AUDIO);
  r.srtp_rcv = tulo_srtp_prm_t{0, 1, 1, 1, 1, 0, 0, 0, 0};
  r.srtp_snd = tulo_srtp_prm_t{0, 1, 1, 1, 1, 0, 0, 1, 0};
  ASSERT_EQ(g.start(r), 1);
  tulo_media_t* m = g.media(0);
  ASSERT_NE(m->p_srtp[1], nullptr);
  m->qos[Q_ARC] = 2;

  // The peer's protect side, with the key the host gives both.
  tulo_srtp_t* peer = nullptr;
  ASSERT_EQ(rtpstack_srtp_init(&peer, testsupport::chanrig::host_key, nullptr), 1);
  const tulo_srtp_prm_t pp{0, 1, 1, 1, 1, 0, 0, 1, 0};
  ASSERT_EQ(rtpstack_srtp_create(peer, 0, &pp), 1);
  std::vector<uint8_t> prot = rtp(1, 1000);
  const uint32_t plain_len = static_cast<uint32_t>(prot.size());
  prot.resize(prot.size() + 64);
  tulo_srtp_encdec_t e{};
  e.pkt = prot.data();
  e.in_len = plain_len;
  e.rtcp = TULO_SRTP_KIND_RTP;
  e.media_id = 0;
  e.p_srtp = peer;
  e.room = static_cast<uint32_t>(prot.size());
  ASSERT_EQ(tulo_srtp_enc(&e), 1);
  ASSERT_EQ(e.result, 1);
  prot.resize(e.out_len);
  rtpstack_srtp_fin(peer);

  struct Case {
    const char* what;
    std::vector<uint8_t> pkt;
    uint32_t passed;   // packets the media processed so far
    uint64_t counted;  // bytes the refusals added so far
    bool roc_req;
  };
  const std::vector<uint8_t> forged = rtp(2, 2000);
  const Case cases[] = {
      {"protected: passes", prot, 1, 0, false},
      {"its replay: refused, counted", prot, 1, prot.size(), false},
      {"unauthenticated: refused, counted, ROC asked", forged, 1, prot.size() + forged.size(), true},
  };
  uint64_t base = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(g.rtp_in(0, k.pkt));
    if (k.passed == 1 && k.counted == 0) base = m->rcv.p_rtdb_rcv[0]->bytes_b;
    EXPECT_EQ(m->rtp_rcv_cnt, k.passed);
    EXPECT_EQ(m->rcv.p_rtdb_rcv[0]->bytes_b - base, k.counted);
    EXPECT_EQ(m->rcv.roc_req_time.sec != 0 || m->rcv.roc_req_time.usec != 0, k.roc_req);
  }
}

// 1 ms step 6: packets held for a gap leave the reorder buffer, in
// sequence order, at the first one's deadline and not before.
TEST(MediaReceive, ReorderBufferFlushesAtTheDeadline) {
  struct Case {
    const char* what;
    std::vector<uint16_t> seqs;
    uint32_t lost;
  };
  const Case cases[] = {
      {"the gap filled in time", {1, 3, 2}, 0},
      {"the gap still open", {1, 3}, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    rcv_session g({{0, TULO_MEDIA_AUDIO}});
    ASSERT_TRUE(g.ok());
    startchannel_param_t r = g.rec(0, TULO_MEDIA_AUDIO);
    r.reorder_num = 5;
    r.reorder_timeout_ms = 40;
    ASSERT_EQ(g.start(r), 1);
    tulo_media_t* m = g.media(0);
    for (uint16_t q : k.seqs) ASSERT_TRUE(g.rtp_in(0, rtp(q, q * 1024u)));
    g.step_ms(39);
    EXPECT_EQ(m->rtp_rcv_cnt, 0u);
    g.step_ms(1);
    EXPECT_EQ(m->rtp_rcv_cnt, k.seqs.size());
    EXPECT_EQ(g.frames_to_decoder(), static_cast<int>(k.seqs.size()));
    EXPECT_EQ(m->dst_stat[0].lost_pkts, k.lost);
  }
}

// 1 ms step 6: a video receiver that asked for an IDR picture repeats its
// FIR every request interval until the picture comes.
TEST(MediaReceive, FirRepeatsWhileWaitingForAnIdrPicture) {
  rcv_session g({{0, TULO_MEDIA_VIDEO}});
  ASSERT_TRUE(g.ok());
  startchannel_param_t r = g.rec(0, TULO_MEDIA_VIDEO);
  r.bl_fir_req = 1;
  ASSERT_EQ(g.start(r), 1);
  tulo_media_t* m = g.media(0);
  ASSERT_NE(m->rcv.p_ireq_prm, nullptr);
  const uint32_t every_ms = m->rcv.p_ireq_prm->psfb_intval_offset_us / 1000;
  ASSERT_GT(every_ms, 1u);
  g.step_ms(1);
  (void)psfb_at_peer(g, 4);  // the first report
  ASSERT_TRUE(g.rtp_in(0, rtp(1, 3000)));
  ASSERT_TRUE(g.rtp_in(0, rtp(3, 9000)));  // a loss: the first FIR
  EXPECT_EQ(m->rcv.bl_fir_wait, 1u);
  EXPECT_EQ(psfb_at_peer(g, 4), 1);
  g.step_ms(every_ms - 1);
  EXPECT_EQ(psfb_at_peer(g, 4), 0) << "not before the interval";
  g.step_ms(1);
  EXPECT_EQ(psfb_at_peer(g, 4), 1);
  g.step_ms(2 * every_ms);
  EXPECT_EQ(psfb_at_peer(g, 4), 2);
  m->rcv.bl_fir_wait = 0;  // what the IDR's arrival does
  g.step_ms(2 * every_ms);
  EXPECT_EQ(psfb_at_peer(g, 4), 0);
}

// 1 ms step 5: packets the MCU table delays leave the forward buffer once
// they are FWBUF_DELAY_US old.
TEST(MediaReceive, DelayedForwardLeavesAfterTheDelay) {
  rcv_session g({{0, TULO_MEDIA_VIDEO}});
  ASSERT_TRUE(g.ok());
  startchannel_param_t r = g.rec(0, TULO_MEDIA_VIDEO);
  r.qosconf[Q_SYC] = 1;
  ASSERT_EQ(g.start(r), 1);
  tulo_media_t* m = g.media(0);
  ASSERT_NE(m->rcv.p_fwbuf, nullptr);
  const uint8_t src = g.s->ses_db.ses_mcu_tbl[0][m->synccod_rcv->stream_id];
  tmv now{};
  tmv_get(&now);
  for (uint16_t q = 0; q < 3; q++) {
    std::vector<uint8_t> p = rtp(q, 3000u * q);
    ASSERT_EQ(mcu_fwbuf_add(m, src, p.data(), static_cast<int32_t>(p.size()), &now, 0), 1);
  }
  g.step_ms(FWBUF_DELAY_US / 1000);
  EXPECT_EQ(m->rcv.p_fwbuf->count, 3u) << "not older than the delay yet";
  g.step_ms(1);
  EXPECT_EQ(m->rcv.p_fwbuf->count, 0u);
}

// The receive statistics log every log interval: host event 5 with the
// interval's loss ratio, and the partner's AARC stopped by a video packet.
TEST(MediaReceive, ReceiveInfoEveryLogInterval) {
  rcv_session g({{0, TULO_MEDIA_AUDIO}});
  ASSERT_TRUE(g.ok());
  startchannel_param_t r = g.rec(0, TULO_MEDIA_AUDIO);
  r.log_intval = 2;
  ASSERT_EQ(g.start(r), 1);
  DblogCapture log;
  for (uint16_t q : {1, 2, 3, 5}) ASSERT_TRUE(g.rtp_in(0, rtp(q, q * 1024u)));
  g.step_ms(1000);
  EXPECT_EQ(g.count_event(TULO_EV_RCV_INFO), 0);
  g.step_ms(1000);
  ASSERT_EQ(g.count_event(TULO_EV_RCV_INFO), 1);
  for (const auto& e : g.events) {
    if (e.ev != TULO_EV_RCV_INFO) continue;
    ASSERT_EQ(e.data.size(), sizeof(tulo_rcv_info_ev_t));
    tulo_rcv_info_ev_t v{};
    memcpy(&v, e.data.data(), sizeof v);
    EXPECT_FLOAT_EQ(v.iploss, 1.0f / 5.0f) << "one lost of four received";
    EXPECT_EQ(v.dst, 0u);
  }
  EXPECT_TRUE(log.has("RECV_TULOG[0][A:0][0]: pkt:disorder/loss/rcvr=arq+fec/rcv:"));
}

TEST(MediaReceive, AVideoPacketStopsThePartnersAudioArc) {
  rcv_session g({{0, TULO_MEDIA_VIDEO}, {1, TULO_MEDIA_AUDIO}});
  ASSERT_TRUE(g.ok());
  ASSERT_EQ(g.start(g.rec(0, TULO_MEDIA_VIDEO)), 1);
  ASSERT_EQ(g.start(g.rec(1, TULO_MEDIA_AUDIO)), 1);
  tulo_media_t* v = g.media(0);
  tulo_media_t* a = g.media(1);
  ASSERT_EQ(v->p_partner_audio, a);
  a->qos[Q_ARC] = 2;
  v->rmt_tulo_ver = 0x01020304;
  v->rcv.bl_stop_partner_aarc = 1;
  ASSERT_TRUE(g.rtp_in(0, rtp(1, 3000)));
  EXPECT_EQ(a->qos[Q_ARC], 0u);
  EXPECT_EQ(v->rmt_tulo_ver, 0u);
  EXPECT_EQ(g.count_notice(TULO_NOTICE_PARTNER_AARC_STOP), 1);
  ASSERT_TRUE(g.rtp_in(0, rtp(2, 6000)));
  EXPECT_EQ(g.count_notice(TULO_NOTICE_PARTNER_AARC_STOP), 1) << "once: ARC is off now";
}

// Without a decoder id the frame notice cannot go out: the packets stay
// counted and go with the next frame that can.
TEST(MediaReceive, ABlockedFrameNoticeIsRetriedWithTheNextPacket) {
  rcv_session g({{0, TULO_MEDIA_VIDEO}});
  ASSERT_TRUE(g.ok());
  g.s->ses_db.ses_mcu_tbl[0][1] = TULO_MCU_LOCAL;  // as an MCU table that decodes here
  ASSERT_EQ(g.start(g.rec(0, TULO_MEDIA_VIDEO)), 1);
  tulo_media_t* m = g.media(0);
  DblogCapture log;
  ASSERT_TRUE(g.rtp_in(0, rtp(1, 3000)));
  ASSERT_TRUE(g.rtp_in(0, rtp(2, 6000)));
  EXPECT_TRUE(log.has("rcv_snd_dec_frame() was blocked. retry to send 1 packets"));
  EXPECT_EQ(m->rcv.dst_out[0].pending_cnt, 2);
  EXPECT_EQ(g.frames_to_decoder(), 0);
  m->rcv.dec_id = 0;
  ASSERT_TRUE(g.rtp_in(0, rtp(3, 9000)));
  EXPECT_EQ(m->rcv.dst_out[0].pending_cnt, 0);
  EXPECT_EQ(g.frames_to_decoder(), 1) << "one notice for the three packets";
}

// An RR compound of the sender ssrc with one zero report block.
std::vector<uint8_t> rr(uint32_t ssrc) {
  std::vector<uint8_t> p(32, 0);
  p[0] = 0x81;
  p[1] = 201;
  p[3] = 7;
  for (int i = 0; i < 4; i++) p[4 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
  p[8] = 0x42;  // the block's source
  return p;
}

// The channel drops a datagram before the media sees it when the session
// emulates loss, or when the receive SSRC is fixed and the datagram has
// another; the media counts what passes.
TEST(MediaReceive, ChannelFiltersInFrontOfTheMedia) {
  struct Case {
    const char* what;
    uint32_t loss;      // the session's test_loss_value, mode 1
    uint32_t fix_ssrc;  // the receive SSRC of the start record
    uint32_t ssrc;      // of the datagrams
    bool passes;
    const char* line;
  };
  const Case cases[] = {
      {"no filter", 0, 0, kPeer, true, nullptr},
      {"every packet lost", 0xFFFFFFFFu, 0, kPeer, false, nullptr},
      {"fixed SSRC, the same", 0, kPeer, kPeer, true, nullptr},
      {"fixed SSRC, another", 0, kPeer, 0x55555555, false, "Bad ssrc 1431655765 != fix_rcv_ssrc 287454020"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    rcv_session g({{0, TULO_MEDIA_AUDIO}});
    ASSERT_TRUE(g.ok());
    startchannel_param_t r = g.rec(0, TULO_MEDIA_AUDIO);
    r.test_loss_ratio = k.loss;
    r.bl_remote = 1;
    r.srtp_rcv.ssrc = k.fix_ssrc;
    ASSERT_EQ(g.start(r), 1);
    tulo_media_t* m = g.media(0);
    DblogCapture log;
    const uint32_t rtcp_before = m->rtcp_rcv_cnt;
    ASSERT_TRUE(g.rtp_in(0, rtp(1, 1024, k.ssrc)));
    ASSERT_TRUE(g.rtcp_in(0, rr(k.ssrc)));
    EXPECT_EQ(m->rtp_rcv_cnt, k.passes ? 1u : 0u);
    EXPECT_EQ(m->rtcp_rcv_cnt > rtcp_before, k.passes);
    if (k.line != nullptr) {
      EXPECT_TRUE(log.has(std::string("rtpstack_rtprecv[A:0][0]: ") + k.line));
      EXPECT_TRUE(log.has(std::string("rtpstack_rtcprecv[A:0][0]: ") + k.line));
    }
  }
}

// The connection's 1 ms event hands due frames to the decoder. The stored
// packets come from the test: nothing in this library fills a receive
// buffer. One frame whose originals lie in two FEC blocks comes out whole;
// originals recovered by FEC or ARQ count as such.
TEST(MediaReceive, TheConnectionTickAssemblesAFrameOverTwoFecBlocks) {
  struct Case {
    const char* what;
    uint32_t recover[4];  // of the four originals
    uint32_t fec, arq;    // recovered counts
  };
  const Case cases[] = {
      {"all received", {0, 0, 0, 0}, 0, 0},
      {"one by FEC, one by ARQ", {0, 5, 3, 0}, 1, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    rcv_session g({{0, TULO_MEDIA_VIDEO}});
    ASSERT_TRUE(g.ok());
    g.s->ses_db.ses_mcu_tbl[0][1] = TULO_MCU_LOCAL;
    startchannel_param_t r = g.rec(0, TULO_MEDIA_VIDEO);
    r.qosconf[Q_SYC] = 1;
    r.qosconf[Q_FEC] = 1;
    ASSERT_EQ(g.start(r), 1);
    tulo_media_t* m = g.media(0);
    ASSERT_NE(m->rcv.p_rcvbuf[0], nullptr);
    m->qos[Q_FEC] = 3;
    m->rcv.dec_id = 0;
    m->dst_stat[0].bl_skip_loss_chk = 1;

    // Seq 100, 101 | parity 102 in block 40; 103, 104 | parity 105 in block 41.
    std::vector<std::vector<uint8_t>> orig;
    for (uint16_t i = 0; i < 4; i++)
      orig.push_back(testsupport::rtp_test_packet(96, static_cast<uint16_t>(100 + i + (i >= 2 ? 1 : 0)), 3000, i == 3,
                                                  kPeer, 200, i));
    std::vector<std::vector<uint8_t>> wire = testsupport::fec_block_packets(testsupport::FecMode::plain,
                                                                            {orig[0], orig[1]}, 1, 40);
    for (auto& p : testsupport::fec_block_packets(testsupport::FecMode::plain, {orig[2], orig[3]}, 1, 41))
      wire.push_back(p);
    wire.push_back(testsupport::rtp_test_packet(96, 106, 6000, true, kPeer, 200, 9));  // the next frame
    tmv now{};
    tmv_get(&now);
    size_t o = 0;
    for (auto& p : wire) {
      rtprecv_pkt_t rp;
      ASSERT_EQ(rtprecv_build_pkt(m, p.data(), static_cast<int32_t>(p.size()), &rp), 1);
      const bool is_org = rp.parity == 0 && o < 4;
      ASSERT_GE(rcvbuf_put_entry(m->rcv.p_rcvbuf[0], &rp, &now, is_org ? k.recover[o] : 0, 0, nullptr, nullptr), 0);
      if (is_org) o++;
    }
    m->rcv.dec_ts[0] = now;  // due: what the frame scheduling of a sync receiver sets
    EXPECT_EQ(g.frames_to_decoder(), 0);
    g.step_ms(1);
    EXPECT_EQ(g.frames_to_decoder(), 2) << "both frames are due";
    const tulo_media_dst_stat_t& q = m->dst_stat[0];
    EXPECT_EQ(q.rcv_frames, 2u);
    EXPECT_EQ(q.lost_frames, 0u);
    EXPECT_EQ(q.decoded, 5u) << "the first frame's four originals and the second's one";
    EXPECT_EQ(q.fec_recovered, k.fec);
    EXPECT_EQ(q.arq_recovered, k.arq);
  }
}

// 1 s step 4.1: the RTT the peer's report left (its APP RTT sets the three
// fields) is forgotten once it is 10 s old; until then the RTT log shows it.
TEST(MediaReceive, TheReceiveRttAgesOutAfterTenSeconds) {
  struct Case {
    const char* what;
    uint32_t age_ms;
    bool kept;
  };
  const Case cases[] = {
      {"9,999 ms old: kept", 9999, true},
      {"10,000 ms old: cleared", 10000, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    rcv_session g({{0, TULO_MEDIA_AUDIO}});
    ASSERT_TRUE(g.ok());
    startchannel_param_t r = g.rec(0, TULO_MEDIA_AUDIO);
    r.log_intval = 1;
    ASSERT_EQ(g.start(r), 1);
    tulo_media_t* m = g.media(0);
    m->rcv.rcv_rtt.rtt_us = 4000;
    m->rcv.rcv_rtt.srtt_us = 5000;
    tmv_get(&m->rcv.rcv_rtt.time);
    tulo_clock_test_shift(static_cast<int64_t>(k.age_ms) * 1000);
    DblogCapture log;
    g.tick(0);
    EXPECT_EQ(m->rcv.rcv_rtt.rtt_us, k.kept ? 4000u : 0u);
    EXPECT_EQ(m->rcv.rcv_rtt.srtt_us, k.kept ? 5000u : 0u);
    EXPECT_EQ(log.has("RTT__TULOG[0][A:0]   : rcv RTT   4.000 ms"), k.kept);
  }
}

// 1 s step 4.2: the frame interval the receive path measured from the
// peer's timestamps sets the FIR repeat interval at the next tick, as the
// multiplier's number of frames.
TEST(MediaReceive, TheMeasuredFrameIntervalSetsTheFirInterval) {
  rcv_session g({{0, TULO_MEDIA_VIDEO}});
  ASSERT_TRUE(g.ok());
  g.s->ses_db.ses_mcu_tbl[0][1] = TULO_MCU_LOCAL;  // decoded here
  startchannel_param_t r = g.rec(0, TULO_MEDIA_VIDEO);
  r.bl_fir_req = 1;
  ASSERT_EQ(g.start(r), 1);
  tulo_media_t* m = g.media(0);
  m->rcv.dec_id = 0;
  ireq_prm_t* ir = m->rcv.p_ireq_prm;
  ASSERT_NE(ir, nullptr);
  ASSERT_TRUE(g.rtp_in(0, rtp(1, 3000)));
  ASSERT_TRUE(g.rtp_in(0, rtp(2, 4500)));  // 1500 at 90 kHz: 16,666 us, not the record's 33,333
  ASSERT_EQ(ir->bl_intval_valid, 1u);
  ASSERT_EQ(ir->min_frame_intval_us, 16666u);
  ASSERT_EQ(ir->psfb_intval_offset_us, ir->multiplier * 33333u) << "from the start record";
  g.tick(0);
  EXPECT_EQ(ir->psfb_intval_offset_us, ir->multiplier * 16666u);
  EXPECT_EQ(ir->bl_intval_valid, 0u) << "used once";
}

// With test mode 2 a receiver adds, per destination, a rate and a ratio
// series and its RTT series; each tick with packets writes a line into
// the rate and ratio series.
TEST(MediaReceive, AReceiverWritesItsPlotSeries) {
  rcv_session g({{0, TULO_MEDIA_AUDIO}});
  ASSERT_TRUE(g.ok());
  startchannel_param_t r = g.rec(0, TULO_MEDIA_AUDIO);
  r.testmode = 2;
  ASSERT_EQ(g.start(r), 1);
  tulo_media_t* m = g.media(0);
  ASSERT_NE(m->p_plot_rate[0], nullptr);
  ASSERT_NE(m->p_plot_ratio[0], nullptr);
  ASSERT_NE(m->p_plot_rcv, nullptr);
  EXPECT_EQ(m->p_plot_rate[0]->kind, LOGPLOT_DATA_RCV_RATE);
  EXPECT_EQ(m->p_plot_ratio[0]->kind, LOGPLOT_DATA_RATIO);
  EXPECT_EQ(m->p_plot_rcv->kind, LOGPLOT_DATA_RTT);
  EXPECT_EQ(m->p_plot_rate[1], nullptr) << "one destination";
  ASSERT_TRUE(g.rtp_in(0, rtp(1, 1024)));
  g.step_ms(1000);
  EXPECT_EQ(m->p_plot_rate[0]->total, 1u);
  EXPECT_EQ(m->p_plot_ratio[0]->total, 1u);
  g.step_ms(1000);
  EXPECT_EQ(m->p_plot_rate[0]->total, 2u);
}

// 1 s step 6: a sending video media with an FEC encoder logs its FEC
// parameters every log interval.
TEST(MediaReceive, ASendingVideoLogsItsFecParameters) {
  rcv_session g({{0, TULO_MEDIA_VIDEO}}, true);
  ASSERT_TRUE(g.ok());
  startchannel_param_t r = g.rec(0, TULO_MEDIA_VIDEO, TULO_FLG_SND);
  r.qosconf[Q_FEC] = 1;
  r.log_intval = 2;
  ASSERT_EQ(g.start(r), 1);
  tulo_media_t* m = g.media(0);
  ASSERT_NE(m->snd.p_fecenc.ptr, nullptr);
  DblogCapture log;
  g.tick(0);
  EXPECT_EQ(log.count("bl_congest:"), 0) << "not the log interval";
  g.tick(0);
  EXPECT_EQ(log.count("bl_congest:"), 1);
  EXPECT_TRUE(log.has("SEND_TULOG[0][V:0]"));
}

// A local port another socket holds (a busy configured port): the start
// fails with the channel's error line and leaves no socket of its own open.
TEST(MediaReceive, StartOnABusyLocalPortFails) {
  struct Case {
    const char* what;
    bool rtcp;
    const char* line;
  } cases[] = {
      {"RTP port", false, "rtpstack_rtpopen: fail to create_usocklist"},
      {"RTCP port", true, "rtpstack_rtcpopen: fail to create_usocklist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rcv_session g({{0, TULO_MEDIA_AUDIO}});
    ASSERT_TRUE(g.ok());
    const int holder = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ASSERT_EQ(bind(holder, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const uint32_t busy = ntohs(a.sin_port);
    startchannel_param_t r = g.rec(0, TULO_MEDIA_AUDIO);
    // The other port of the pair: any free one (0).
    r.l_port = c.rtcp ? 0 : busy;
    r.rtcp_l_port = c.rtcp ? busy : 0;
    DblogCapture log;
    const int fds = test_open_fd_count();
    EXPECT_NE(g.start(r), 1);
    EXPECT_TRUE(log.has(c.line));
    EXPECT_FALSE(tulo_media_is_rcv(g.media(0)));
    EXPECT_EQ(test_open_fd_count(), fds) << "the RTP socket of a failed RTCP open is closed";
    close(holder);
  }
}

// The test mode decides the debug files a media opens: plots from 2,
// packet logs from 3; 0xFFFFFFFF (no debug log at all) opens neither.
TEST(MediaReceive, TestModeDecidesPlotsAndPacketLogs) {
  struct Case {
    const char* what;
    uint32_t testmode;
    bool plots, pktlog;
  } cases[] = {
      {"normal", 0, false, false},
      {"plots", 2, true, false},
      {"packet logs", 3, true, true},
      {"no debug log at all", 0xFFFFFFFFu, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rcv_session g({{0, TULO_MEDIA_AUDIO}});
    ASSERT_TRUE(g.ok());
    startchannel_param_t r = g.rec(0, TULO_MEDIA_AUDIO);
    r.testmode = c.testmode;
    ASSERT_EQ(g.start(r), 1);
    tulo_media_t* m = g.media(0);
    EXPECT_EQ(m->p_plot_rate[0] != nullptr, c.plots);
    EXPECT_EQ(m->p_plot_rcv != nullptr, c.plots);
    ASSERT_NE(g.s->ses_db.p_logpkt, nullptr);
    EXPECT_EQ(logpkt_rcv_getfile(g.s->ses_db.p_logpkt, 0, 0, 0) != nullptr, c.pktlog);
  }
}

// 1 s step 8: a multicast receiver that heard nothing for a second leaves
// and joins its group again, so a membership the network dropped returns.
TEST(MediaReceive, ASilentMulticastReceiverRejoinsItsGroup) {
  rcv_session g({{0, TULO_MEDIA_AUDIO}});
  ASSERT_TRUE(g.ok());
  startchannel_param_t r = g.rec(0, TULO_MEDIA_AUDIO);
  snprintf(r.mcast_addr, sizeof r.mcast_addr, "239.255.52.7");
  snprintf(r.mcast_if_addr, sizeof r.mcast_if_addr, "127.0.0.1");
  snprintf(r.mcast_ifname, sizeof r.mcast_ifname, "lo");
  ASSERT_EQ(g.start(r), 1);
  tulo_media_t* m = g.media(0);
  ASSERT_EQ(m->bl_mcast, 1u);
  const int fd = rtpstack_get_socket(m->p_rtp);
  ip_mreq q{};
  inet_pton(AF_INET, "239.255.52.7", &q.imr_multiaddr);
  inet_pton(AF_INET, "127.0.0.1", &q.imr_interface);
  // Dropping succeeds only for a member, adding fails only for one.
  if (setsockopt(fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &q, sizeof q) != 0)
    GTEST_SKIP() << "no multicast membership on loopback here";
  g.tick(0);  // the count of 1 at start: packets came, no rejoin
  EXPECT_NE(setsockopt(fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &q, sizeof q), 0) << "still dropped";
  m->rcv.bl_fir_wait = 1;
  g.tick(0);  // a silent second
  EXPECT_NE(setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &q, sizeof q), 0);
  EXPECT_EQ(errno, EADDRINUSE) << "a member again";
  EXPECT_EQ(m->rcv.bl_fir_wait, 0u);
}

// The receiver reset after an SSRC or MCU table change empties a buffering
// receiver's receive buffer and forgets its decode time.
TEST(MediaReceive, TheReceiverResetEmptiesTheReceiveBuffer) {
  rcv_session g({{0, TULO_MEDIA_VIDEO}});
  ASSERT_TRUE(g.ok());
  startchannel_param_t r = g.rec(0, TULO_MEDIA_VIDEO);
  r.qosconf[Q_SYC] = 1;
  ASSERT_EQ(g.start(r), 1);
  tulo_media_t* m = g.media(0);
  ASSERT_EQ(m->rcv.bl_rcvbuf, 1u);
  rcvbuf_t* b = m->rcv.p_rcvbuf[0];
  ASSERT_NE(b, nullptr);
  std::vector<uint8_t> p = rtp(5, 3000);
  rtprecv_pkt_t rp;
  ASSERT_EQ(rtprecv_build_pkt(m, p.data(), static_cast<int32_t>(p.size()), &rp), 1);
  tmv now{};
  tmv_get(&now);
  ASSERT_GE(rcvbuf_put_entry(b, &rp, &now, 0, 0, nullptr, nullptr), 0);
  ASSERT_NE(b->seq_cycle, 0u);
  m->rcv.dec_ts[0] = now;
  m->rcv.dst_seq[0] = 5;
  EXPECT_EQ(rcv_reset_all(m), 1);
  EXPECT_EQ(b->seq_cycle, 0u) << "nothing stored";
  EXPECT_EQ(b->latest_ent, nullptr);
  EXPECT_EQ(m->rcv.dec_ts[0].sec, 0);
  EXPECT_EQ(m->rcv.dec_ts[0].usec, 0);
  EXPECT_EQ(m->rcv.dst_seq[0], -1);
}

// The sender's report of packets it dropped gives the receive statistics
// their sender loss, dropped / (decoded + lost + dropped), for the log
// interval the report came in.
TEST(MediaReceive, TheSendersDropReportGivesTheSenderLoss) {
  rcv_session g({{0, TULO_MEDIA_AUDIO}});
  ASSERT_TRUE(g.ok());
  startchannel_param_t r = g.rec(0, TULO_MEDIA_AUDIO);
  r.log_intval = 1;
  ASSERT_EQ(g.start(r), 1);
  for (uint16_t q : {1, 2, 3}) ASSERT_TRUE(g.rtp_in(0, rtp(q, q * 1024u)));
  rtcp_s* peer = rtcp_init(kPeer, 1, "peer", 0, 300000);
  ASSERT_NE(peer, nullptr);
  rtcp_add_app_del(peer, 1111, 1, 1);
  uint8_t del[RTCP_APP_DEL_SIZE];
  ASSERT_EQ(rtcp_create_app_del(peer, del, sizeof del), RTCP_APP_DEL_SIZE);
  rtcp_fin(peer);
  std::vector<uint8_t> c = rr(kPeer);
  c.insert(c.end(), del, del + sizeof del);
  ASSERT_TRUE(g.rtcp_in(0, c));
  DblogCapture log;
  std::vector<float> sndloss;
  for (int s = 0; s < 2; s++) {
    g.step_ms(1000);
    for (const auto& e : g.events) {
      if (e.ev != TULO_EV_RCV_INFO || e.data.size() != sizeof(tulo_rcv_info_ev_t)) continue;
      tulo_rcv_info_ev_t v{};
      memcpy(&v, e.data.data(), sizeof v);
      sndloss.push_back(v.sndloss);
    }
    g.events.clear();
  }
  ASSERT_EQ(sndloss.size(), 2u);
  EXPECT_FLOAT_EQ(sndloss[0], 0.25f) << "one dropped of three decoded";
  EXPECT_FLOAT_EQ(sndloss[1], 0.0f) << "the report counts once";
  EXPECT_TRUE(log.has("sndloss 0.2500 = del_pkt_num 1 / ( n_dec 3 + n_loss 0 + del_pkt_num 1 ). ts_first_del 1111"));
}

}  // namespace
