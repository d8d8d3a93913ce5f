#include "tulo/media/arc/rtpchannel_arc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/arc_sim.h"
#include "support/dblog_capture.h"
#include "support/fds.h"
#include "support/param_name.h"
#include "support/qos_rig.h"
#include "support/rtcp_rig.h"
#include "support/temp_dir.h"
#include "tulo/control/tulo_host_ev.h"
#include "tulo/media/send/shaper_media.h"
#include "tulo/control/tulo_session.h"
#include "tulo/media/arc/rc_rcv.h"
#include "tulo/media/arc/rc_snd.h"
#include "tulo/media/buf/ringbuf.h"
#include "tulo/rtp/rtcp_app.h"
#include "tulo/rtp/rtcp_pkt.h"
#include "tulo/rtp/rtcp_psfb.h"
#include "tulo/rtp/rtcp_session.h"
#include "tulo/rtp/rtcprecv.h"
#include "tulo/runtime/ratedb.h"
#include "tulo/runtime/be_bytes.h"

namespace {

using testsupport::qos_rig;

rc_snd_t* start_arc(tulo_media_t* m, uint32_t mode) {
  m->qos[Q_ARC] = 2;
  media_qos_init_prm_t p{};
  p.media = m;
  p.arc_mode = mode;
  p.status = 1;
  EXPECT_EQ(rtpchannel_arc_init(p), 1);
  return tulo_media_obj<rc_snd_t>(m->snd.p_arc);
}

// The report as the receiver's RTCP writer sends it, and its APP data as
// the RTCP callback hands it on: everything after the SSRC, from the name
// field (the report's first field, "ARC\0"), and the RTCP length.
struct app_report {
  std::vector<uint8_t> data;
  uint16_t rtcp_len = 0;
  explicit app_report(const std::array<uint8_t, RC_RPT_SIZE>& rpt) {
    rtcp_s* s = rtcp_init(testsupport::chanrig::kPeerSsrc, TULO_MEDIA_VIDEO, "peer@rig", 0, 300000);
    uint8_t buf[512];
    const int32_t n = s != nullptr ? rtcp_create_app(s, ST_RC, rpt.data(), RC_RPT_SIZE, buf, sizeof buf) : -1;
    rtcp_fin(s);
    EXPECT_GT(n, 0);
    for (const testsupport::rtcprig::Sub& sub : testsupport::rtcprig::subpackets(std::vector<uint8_t>(buf, buf + std::max(n, 0))))
      if (sub.pt == RTCP_PT_APP && sub.count == ST_RC) {
        data.assign(sub.bytes.begin() + 8, sub.bytes.end());
        rtcp_len = static_cast<uint16_t>(sub.bytes[2] << 8 | sub.bytes[3]);
      }
    EXPECT_EQ(data.size(), RC_RPT_SIZE);
  }
};

// The shaping rate the report leaves to apply.
int32_t feed(tulo_media_t* m, const uint8_t* data, uint16_t rtcp_len) {
  rtpchannel_fb_prm_t fb{};
  fb.media = m;
  fb.data = data;
  fb.kind = 1;
  fb.result = -1;
  fb.rate = -1;
  fb.subtype = data != nullptr ? 2 : 0;
  fb.rtcp_len = rtcp_len;
  return rtpchannel_arc_rcv_feedback(fb);
}

TEST(RtpchannelArc, RateReportRaisesEvent12ByteExact) {
  qos_rig r;
  tulo_media_t* v = r.add(0, TULO_MEDIA_VIDEO);
  rc_snd_t* rc = start_arc(v, ARC_MODE_WARC);
  ASSERT_NE(rc, nullptr);
  const uint32_t rtt_before = rc->rtt;
  DblogCapture cap;
  const app_report a(testsupport::arcsim::make_report(0x1234, 0x0506, 0x0A0B0C0D, 0.25, 0x11121314, 0x01020304));
  const int32_t rate = feed(v, a.data.data(), a.rtcp_len);
  const auto ev = r.of(TULIB_EV_ARC_INFO);
  ASSERT_EQ(ev.size(), 1u);
  ASSERT_EQ(ev[0].data.size(), 32u);
  std::vector<uint8_t> want(32, 0);
  auto put = [&](size_t off, const void* p, size_t n) { memcpy(want.data() + off, p, n); };
  const uint32_t value = 0x01020304, rt = 0x0A0B0C0D, lim = 0x11121314;
  const uint16_t seq = 0x1234, hold = 0x0506;
  const double loss = 0.25;
  put(0, &value, 4);
  put(4, &seq, 2);
  put(6, &hold, 2);
  put(8, &rt, 4);
  put(16, &loss, 8);
  put(24, &lim, 4);
  put(28, &rtt_before, 4);
  EXPECT_EQ(ev[0].data, want);
  // The packet is not in the ring: ARC keeps its previous RTT.
  EXPECT_TRUE(cap.has("no sendtime (packet seq[4660] doesn't exist) -> use previous rtt"));
  EXPECT_EQ(rc->last_rcv_seq, 0x1234);
  EXPECT_GE(rate, 0);
  EXPECT_EQ(static_cast<uint32_t>(rate), rc->rate_shp);
}

// One rate report through the RTCP receive path leaves the shaper at the
// report's one rate: ARC's rate (STEP), or the larger of it and the measured
// send rate (a burst measures above ARC's rate), never above the host's
// maximum.
TEST(RtpchannelArc, OneReportSetsTheShaperToItsOneRate) {
  struct Case {
    const char* what;
    uint8_t type;
    uint32_t mode;
    uint32_t burst_bytes;  // sent during the 200 ms before the report
  } cases[] = {
      {"WARC video", TULO_MEDIA_VIDEO, ARC_MODE_WARC, 20000},
      {"WARC video, burst above the ARC rate", TULO_MEDIA_VIDEO, ARC_MODE_WARC, 400000},
      {"WARC audio, burst above the ARC rate", TULO_MEDIA_AUDIO, ARC_MODE_WARC, 400000},
      {"STEP video", TULO_MEDIA_VIDEO, ARC_MODE_STEP, 20000},
      {"WIRED video, burst above the ARC rate", TULO_MEDIA_VIDEO, ARC_MODE_WIRED, 400000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DblogCapture cap;
    tulo_clock_test_freeze();
    qos_rig r;
    tulo_media_t* m = r.add(0, c.type);
    m->qos[Q_SHP] = 1;
    media_qos_init_prm_t sp{};
    sp.media = m;
    sp.status = 1;
    ASSERT_EQ(rtpchannel_shp_init(sp), 1);
    rc_snd_t* rc = start_arc(m, c.mode);
    ASSERT_NE(rc, nullptr);
    tmv now{};
    tmv_get(&now);
    (void)ratedb_snd_calc_sndrate(media_snd_rates_ctrl(m), &now);  // the measurement starts here
    ratedb_snd_add_sndbyte(media_snd_rates_ctrl(m), c.burst_bytes);
    tulo_clock_test_shift(200000);
    const app_report a(testsupport::arcsim::make_report(0x1234, 0x0506, 0x0A0B0C0D, 0.0, 0x11121314, 400000));
    rtcp_pkt_info_t info{};
    info.ic = ST_RC;
    info.len = a.rtcp_len;
    memcpy(info.payload, a.data.data(), a.data.size());
    rtcprecv_app_arg_t arg{nullptr, 0, &info};
    EXPECT_EQ(rtcprecv_app_callback(m, &arg), 1);
    const uint32_t meas = m->snd.snd_rate_meas;
    if (c.burst_bytes > 100000) {
      EXPECT_GT(meas, rc->snd) << "the burst measures above ARC's rate";
    }
    const uint32_t arc_rate = c.mode == ARC_MODE_STEP ? rc->snd : std::max(meas, rc->snd);
    EXPECT_EQ(media_snd_state(m)->shp_rate_rtp, std::min(arc_rate, m->snd.max_rate.load()));
    media_qos_fin_prm_t fp{m, nullptr, nullptr, nullptr, nullptr, 1};
    rtpchannel_arc_fin(fp);
    shaper_media_fin(fp);
    tulo_clock_test_reset();
  }
}

TEST(RtpchannelArc, RrInCarcModeFeedsTheRoundTripAndRaisesNoEvent) {
  qos_rig r;
  tulo_media_t* v = r.add(0, TULO_MEDIA_VIDEO);
  rc_snd_t* rc = start_arc(v, ARC_MODE_CARC);
  ASSERT_NE(rc, nullptr);
  v->snd.rtt_max_us = 42000;
  ASSERT_GE(feed(v, nullptr, 0), 0);
  EXPECT_TRUE(r.of(TULIB_EV_ARC_INFO).empty());
  EXPECT_EQ(rc->rtt, 42000u);
}

// A receive acknowledgement (PSFB FMT 10) as the peer sends it, behind an
// RR without blocks: acknowledged sequence number and count field.
std::vector<uint8_t> psfb_ack(uint16_t seq, uint16_t count) {
  std::vector<uint8_t> b(8 + 24);
  rtcphdr_write(b.data(), 0, RTCP_PT_RR, 1);
  rtcp_write_u32(b.data() + 4, testsupport::chanrig::kPeerSsrc);
  rtcphdr_write(b.data() + 8, RTCP_PSFB_FMT_ACK, RTCP_PT_PSFB, 5);
  rtcp_write_u32(b.data() + 12, testsupport::chanrig::kPeerSsrc);
  rtcp_write_u32(b.data() + 16, testsupport::chanrig::kOwnSsrc);
  rtcp_write_u32(b.data() + 20, testsupport::chanrig::kOwnSsrc);
  rtcp_write_u32(b.data() + 24, static_cast<uint32_t>(seq) << 16 | count);
  return b;
}

// The rate-control state of the closed-loop update, the same for both ARC
// objects compared below.
void carc_state(rc_snd_t* rc) {
  rc->s = ARC_S_NORMAL;
  rc->rtt = rc->rtt_f32 = 50000;
  rc->rtt_min = 40000;
  rc->th_tgt = 100000;
  rc->rate_act = rc->rate_shp = rc->rate_bw = rc->rcv_m = rc->rcv = 400000;
  rc->rate_cod = 100000;
  rc->buftime = 1000000;
  rc->cwnd = 20000;
  rc->pkt_size = 1406;
  rc->last_rcv_seq = -1;
  rc->tmv_ack = tmv{};
}

// Puts packet `seq` into the media's ring as sent at `sent`.
void ring_sent(tulo_media_t* m, uint16_t seq, const tmv& sent) {
  media_snd_lock lk(m);
  std::vector<uint8_t> pkt(200, 0);
  pkt[0] = 0x80;
  pkt[1] = 96;
  pkt[2] = static_cast<uint8_t>(seq >> 8);
  pkt[3] = static_cast<uint8_t>(seq);
  uint32_t adv = 0;
  ASSERT_NE(ringbuf_add_entry(media_snd_ring(m), pkt.data(), 200, 200, 0, 0, &adv, &sent, 0, 0), nullptr);
  ASSERT_EQ(ringbuf_set_sent(media_snd_ring(m), &sent, 0), 1);
}

// FMT 10 bytes through the RTCP channel reach closed-loop ARC with the
// packets sent after the acknowledged one, the count (0 standing for 32),
// its sequence number and, when the ring still holds that packet, the time
// since it was sent: the result equals a direct update with those.
TEST(RtpchannelArc, ReceiveAcknowledgementFromTheWireFeedsClosedLoopArc) {
  struct Case {
    const char* what;
    uint16_t seq, count, last_sent;
    uint32_t inflight, want_count;
    int32_t sent_ago_us;  // -1: not in the ring
    uint32_t want_rtt;
  };
  const Case cases[] = {
      {"ten in flight, window open", 1000, 10, 1010, 10, 10, -1, 50000},
      {"twenty in flight, window full", 1000, 10, 1020, 20, 10, -1, 50000},
      {"count 0 is 32", 1000, 0, 1010, 10, 32, -1, 50000},
      {"acknowledged ahead of the last sent: none in flight", 1000, 10, 990, 0, 10, -1, 50000},
      {"across the wrap", 65530, 4, 3, 9, 4, -1, 50000},
      {"sent 30 ms before: that round trip goes in", 1000, 10, 1010, 10, 10, 30000, 40000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DblogCapture quiet;
    qos_rig r;
    tulo_clock_test_freeze();  // undone by the rig
    tulo_media_t* v = r.add(0, TULO_MEDIA_VIDEO);
    tulo_media_t* twin = r.add(1, TULO_MEDIA_VIDEO);
    rc_snd_t* rc = start_arc(v, ARC_MODE_CARC);
    rc_snd_t* ref = start_arc(twin, ARC_MODE_CARC);
    ASSERT_NE(rc, nullptr);
    ASSERT_NE(ref, nullptr);
    carc_state(rc);
    carc_state(ref);
    v->snd.last_sent_seq = c.last_sent;
    tmv now{};
    tmv_get(&now);
    if (c.sent_ago_us >= 0) {
      tmv sent{};
      tmv_sub_usec(&now, static_cast<uint32_t>(c.sent_ago_us), &sent);
      ring_sent(v, c.seq, sent);
    }
    testsupport::rtcprig::Channels ch;
    ASSERT_TRUE(ch.open(v, true, rtcprecv_init_cond_conf(v, TULO_MEDIA_RCV)));
    ch.rtcp_peer.send_to(ch.rtcp_port, psfb_ack(c.seq, c.count));
    ASSERT_TRUE(test_wait_readable(ch.rtcp->fd));
    ASSERT_EQ(ch.wake_rtcp(), 1);
    EXPECT_NE(rc->tmv_ack.sec, 0);
    ASSERT_EQ(rc_snd_rcv_psfb_ack(ref, c.inflight, c.want_count, c.sent_ago_us, c.seq, &now), 1);
    EXPECT_EQ(rc->last_rcv_seq, c.seq);
    EXPECT_DOUBLE_EQ(rc->cwnd, ref->cwnd);
    EXPECT_EQ(rc->rate_bw, ref->rate_bw);
    EXPECT_EQ(rc->rate_shp, ref->rate_shp);
    EXPECT_EQ(rc->rate_cod, ref->rate_cod);
    EXPECT_EQ(rc->rtt, c.want_rtt);
    EXPECT_EQ(ref->rtt, c.want_rtt);
  }
}

// On a bonded link in closed-loop mode, with no ARC report heard lately,
// an RR about us feeds rate control through the RR callback: ARC takes
// the RR's round trip. An ARC report heard just before keeps it out.
TEST(RtpchannelArc, RrOfABondedLinkFeedsClosedLoopArc) {
  for (bool report_just_heard : {false, true}) {
    SCOPED_TRACE(report_just_heard ? "an ARC report just heard" : "no ARC report lately");
    DblogCapture quiet;
    qos_rig r;
    tulo_clock_test_freeze();  // undone by the rig
    tulo_media_t* v = r.add(0, TULO_MEDIA_VIDEO);
    r.add(1, TULO_MEDIA_VIDEO);
    r.bond(TULO_MEDIA_VIDEO);
    r.ses.arc_mode = ARC_MODE_CARC;
    rc_snd_t* rc = start_arc(v, ARC_MODE_CARC);
    ASSERT_NE(rc, nullptr);
    carc_state(rc);
    if (report_just_heard) {
      tmv_get(&v->snd.arc_rpt_time);
      v->snd.arc_rpt_timeout_us = 1000000;
    }
    testsupport::rtcprig::Channels ch;
    ASSERT_TRUE(ch.open(v, true, rtcprecv_init_cond_conf(v, TULO_MEDIA_RCV)));
    // A block about us: our SR was sent 40 ms ago and held 10 ms there.
    ntp64_t n{};
    ntp64_get_now(&n, nullptr);
    const uint32_t lsr = get_ntp32_from_ntp64(&n) - usec2ntp32(40000);
    std::vector<uint8_t> rr(8 + 24);
    rtcphdr_write(rr.data(), 1, RTCP_PT_RR, 7);
    rtcp_write_u32(rr.data() + 4, testsupport::chanrig::kPeerSsrc);
    rtcp_write_u32(rr.data() + 8, testsupport::chanrig::kOwnSsrc);
    rtcp_write_u32(rr.data() + 24, lsr);
    rtcp_write_u32(rr.data() + 28, usec2ntp32(10000));
    ch.rtcp_peer.send_to(ch.rtcp_port, rr);
    ASSERT_TRUE(test_wait_readable(ch.rtcp->fd));
    ASSERT_EQ(ch.wake_rtcp(), 1);
    EXPECT_NEAR(v->snd.rtt_max_us.load(), 30000, 100);
    if (report_just_heard)
      EXPECT_EQ(rc->rtt, 50000u);
    else
      EXPECT_EQ(rc->rtt, v->snd.rtt_max_us.load());
  }
}

TEST(RtpchannelArc, RefusedReportOrNoArcLeavesTheMeasuredRate) {
  qos_rig r;
  tulo_media_t* v = r.add(0, TULO_MEDIA_VIDEO);
  v->snd.snd_rate_meas = 77777;
  const uint8_t junk[12] = {'T', 'U', 'L', 'O'};
  EXPECT_EQ(feed(v, junk, 4), 77777);  // no ARC object
  start_arc(v, ARC_MODE_WARC);
  v->snd.snd_rate_meas = 77777;
  EXPECT_EQ(feed(v, junk, 4), 77777);  // 12 bytes of report, not 24
  EXPECT_TRUE(r.of(TULIB_EV_ARC_INFO).empty());
  // An RTCP length that claims less than the name: refused, nothing read.
  EXPECT_EQ(feed(v, junk, 1), 77777);
}

// Reports stop: once more than three report intervals passed, the check
// lowers ARC's rate by 12.5 % and applies it as the media's total rate
// (the encoder hears it); before that nothing changes.
TEST(RtpchannelArc, MissingReportsLowerTheTotalRate) {
  DblogCapture cap;
  qos_rig r;
  tulo_media_t* v = r.add(0, TULO_MEDIA_VIDEO);
  rc_snd_t* rc = start_arc(v, ARC_MODE_RRRC);
  ASSERT_NE(rc, nullptr);
  tmv t0{};
  tmv_get(&t0);
  rc->s = ARC_S_NORMAL;
  rc->rtcp_intv = 33332;
  rc->tmv_last_rtcp_app = rc->tmv_last_timeout = t0;
  rc->snd = 200000;
  auto check = [&](int64_t after_us) {
    tmv now{};
    tmv_add_usec(&t0, static_cast<uint32_t>(after_us), &now);
    rtpchannel_arc_chk_timeout(v, now);
  };
  check(3 * 33332);
  EXPECT_EQ(rc->snd, 200000u);
  EXPECT_EQ(v->snd.cur_rate, 100000u) << "the start's total rate";
  check(3 * 33332 + 1);
  EXPECT_EQ(rc->snd, 175000u);
  EXPECT_EQ(rc->rate_apl, 175000u);
  EXPECT_EQ(v->snd.cur_rate, 175000u);
  std::vector<uint32_t> enc;
  for (const auto& e : r.of(TULIB_EV_ENC_RATE)) enc.push_back(e.u32());
  // The encoder is re-rated at once; the host hears a rise once it has held.
  EXPECT_EQ(r.conn->enc_rate, 175000u);
  EXPECT_EQ(enc, (std::vector<uint32_t>{800000}));
  EXPECT_TRUE(cap.has("RTCP_APP timeout -> decrease rate (rate_shp"));
}

TEST(RtpchannelArc, ConnectionRateIsTheSmallestMultiLinkRate) {
  qos_rig r;
  tulo_media_t* a = r.add(0, TULO_MEDIA_VIDEO);
  tulo_media_t* b = r.add(1, TULO_MEDIA_VIDEO);
  rc_snd_t* ra = start_arc(a, ARC_MODE_WMARC);
  rc_snd_t* rb = start_arc(b, ARC_MODE_WMARC);
  ASSERT_TRUE(ra != nullptr && rb != nullptr);
  ra->bl_wmarc = rb->bl_wmarc = 1;
  ra->snd = 100000;
  rb->snd = 60000;
  EXPECT_EQ(rtpchannel_arc_conn_rate(a), 60000u);
  EXPECT_EQ(rtpchannel_arc_conn_rate(b), 60000u);
  EXPECT_EQ(ra->rate_apl, 60000u);
  // A non-priority node does not count; the ARC minimum is the floor.
  b->snd.bl_priority_node = 1;
  EXPECT_EQ(rtpchannel_arc_conn_rate(a), 100000u);
  ra->snd = 5000;
  EXPECT_EQ(rtpchannel_arc_conn_rate(a), ra->min);
}

// A media without an encoder of its own (it forwards another stream):
// the paired receiving source's loss corrects ARC; while the first
// connection's encoding media runs multi-link ARC the measured rate is the
// database's current one and the source records the rate as its limit.
TEST(RtpchannelArc, ForwardingMediaTakesTheSourcesLossAndLimitsItsRate) {
  for (bool first_wmarc : {false, true}) {
    qos_rig r;
    tulo_media_t* v = r.add(0, TULO_MEDIA_VIDEO);
    rc_snd_t* rc = start_arc(v, ARC_MODE_CARC);
    ASSERT_NE(rc, nullptr);
    v->snd.bl_encode = 0;
    r.ses.ses_mcu_tbl[0][0] = 0;  // the send entry names no local stream: v is the paired source
    rc_rcv_t* rr = rc_rcv_init(0, 0);
    ASSERT_NE(rr, nullptr);
    rr->ppl.p = 0.125;
    v->rcv.rcv_arc = tulo_obj_t{rr, sizeof(rc_rcv_t)};
    // The session's first connection: an encoding video media of index 0.
    qos_rig first;
    tulo_media_t* f = first.add(0, TULO_MEDIA_VIDEO);
    rc_snd_t* frc = start_arc(f, ARC_MODE_WMARC);
    ASSERT_NE(frc, nullptr);
    frc->bl_wmarc = first_wmarc ? 1 : 0;
    tulo_session_t ses{};
    ses.p_conn = first.conn.get();
    ses.ses_db.n_media = 1;
    r.ses.p_self = &ses;
    media_snd_rates_ctrl(v)->rate_data = 1000;
    media_snd_rates_ctrl(v)->rate_other = 500;
    v->snd.cur_rate = 4242;
    ASSERT_GE(feed(v, nullptr, 0), 0);
    EXPECT_DOUBLE_EQ(rc->ls_own, 0.125) << first_wmarc;
    if (first_wmarc) {
      EXPECT_EQ(v->snd.snd_rate_meas, 1500u);
      EXPECT_EQ(v->snd.cur_rate, 4242u);  // no total rate set here
      EXPECT_EQ(rr->rate_lim, rc->snd);
      EXPECT_NE(rr->tmv_rate_lim.sec, 0);
    } else {
      EXPECT_EQ(rr->rate_lim, 0u);
      EXPECT_EQ(rr->tmv_rate_lim.sec, 0);
    }
    v->rcv.rcv_arc = tulo_obj_t{nullptr, 0};
    rc_rcv_fin(rr);
  }
}

struct SubCase {
  std::string what;
  uint32_t rtt_from;
  uint32_t f2, f8, f32;
  uint32_t rtt_want;
  uint32_t loss_from;
  double loss;
  uint32_t loss_want;
};

class RtpchannelArcSub : public ::testing::TestWithParam<SubCase> {};

// B = 400,000 us, rtt_min 20,000 us, th_big below 220,000 us: Bad start
// 200,000 us, Bad end 180,000 us, VeryBad start 400,000 us.
TEST_P(RtpchannelArcSub, RttAndLossSubConditions) {
  const SubCase& c = GetParam();
  qos_rig r;
  tulo_media_t* v = r.add(0, TULO_MEDIA_VIDEO);
  rc_snd_t* rc = start_arc(v, ARC_MODE_WARC);
  ASSERT_NE(rc, nullptr);
  rc->rtt_min = 20000;
  rc->th_big = 100000;
  rc->th_cong_end = 1000000;
  rc->rtt_f2 = c.f2;
  rc->rtt_f8 = c.f8;
  rc->rtt_f32 = c.f32;
  v->snd.cond_sub[COND_SUB_RTT] = c.rtt_from;
  v->snd.cond_sub[COND_SUB_LOSS] = c.loss_from;
  media_snd_rates_ctrl(v)->loss_smooth = c.loss;
  rtpchannel_arc_update_cond(v);
  EXPECT_EQ(v->snd.cond_sub[COND_SUB_RTT], c.rtt_want);
  EXPECT_EQ(v->snd.cond_sub[COND_SUB_LOSS], c.loss_want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RtpchannelArcSub,
    ::testing::Values(SubCase{"ShortRtt250msTurnsGoodBad", 0, 250000, 0, 100000, 1, 0, 0.0, 0},
                      SubCase{"ShortRtt200msKeepsGood", 0, 200000, 0, 100000, 0, 0, 0.0, 0},
                      SubCase{"LongRtt500msTurnsGoodVeryBad", 0, 250000, 0, 500000, 2, 0, 0.0, 0},
                      SubCase{"ShortRttAbove400msVeryBad", 0, 400001, 0, 100000, 2, 0, 0.0, 0},
                      SubCase{"BadEndsBelow180ms", 1, 179999, 0, 100000, 0, 0, 0.0, 0},
                      SubCase{"BadStaysAt180ms", 1, 180000, 0, 100000, 1, 0, 0.0, 0},
                      SubCase{"VeryBadEndsWhenMidAndLongAreLow", 2, 500000, 170000, 299999, 0, 0, 0.0, 0},
                      SubCase{"VeryBadStaysWhileLongIs300ms", 2, 100000, 170000, 300000, 2, 0, 0.0, 0},
                      SubCase{"Loss03DoesNotStartBad", 0, 0, 0, 0, 0, 0, 0.3, 0},
                      SubCase{"LossAbove03StartsBad", 0, 0, 0, 0, 0, 0, 0.3001, 1},
                      SubCase{"Loss01DoesNotEndBad", 0, 0, 0, 0, 0, 1, 0.1, 1},
                      SubCase{"LossBelow01EndsBad", 0, 0, 0, 0, 0, 1, 0.0999, 0},
                      SubCase{"LossVeryBadEndsBelow001", 0, 0, 0, 0, 0, 2, 0.0099, 0},
                      SubCase{"LossVeryBadStaysAt001", 0, 0, 0, 0, 0, 2, 0.01, 2}),
    testsupport::name_by_what());

TEST(RtpchannelArc, RateKeysBelongToTheInstanceAndMatchOnlyExactly) {
  testsupport::temp_dir dir;
  dir.write("condition.conf",
            "COND_LOSS_BAD_END = 0.05\n"
            "cond_loss_bad_start = 0.9\n"
            "COND_RC_OTHER_RATE_FACTOR = 0.25\n"
            "COND_RTT_VBAD_START_CONST_MS = nan\n");
  qos_rig a;
  qos_rig b;
  snprintf(a.ses.conf_dir, sizeof a.ses.conf_dir, "%s", dir.dir().c_str());
  DblogCapture cap;
  ASSERT_NE(start_arc(a.add(0, TULO_MEDIA_VIDEO), ARC_MODE_WARC), nullptr);
  ASSERT_NE(start_arc(b.add(0, TULO_MEDIA_VIDEO), ARC_MODE_WARC), nullptr);
  EXPECT_DOUBLE_EQ(a.ses.cond_conf.loss_bad_end, 0.05);
  EXPECT_DOUBLE_EQ(a.ses.cond_conf.loss_bad_start, 0.3);
  EXPECT_DOUBLE_EQ(a.ses.cond_conf.rc_other_rate_factor, 0.25);
  EXPECT_DOUBLE_EQ(a.ses.cond_conf.rtt_vbad_start_const_ms, 500.0);
  EXPECT_DOUBLE_EQ(b.ses.cond_conf.loss_bad_end, 0.1);
  EXPECT_TRUE(cap.has("conf: COND_LOSS_BAD_END = 0.050000"));
  EXPECT_TRUE(cap.has("read cond param from 'condition.conf'"));
}

TEST(RtpchannelArc, NoMediaOrNoArcObject) {
  EXPECT_EQ(rtpchannel_arc_rcv_feedback(rtpchannel_fb_prm_t{}), -1) << "no media: no rate to apply";
  // Getters without an ARC object write nothing and say so.
  tulo_obj_t none{nullptr, 0};
  EXPECT_EQ(rtpchannel_arc_get_ack_seq(none), -1);
  uint32_t rate = 7;
  EXPECT_EQ(rtpchannel_arc_get_snd_rate(none, &rate), -1);
  EXPECT_EQ(rate, 7u);
  // A slot of another size is logged and read as empty.
  DblogCapture cap;
  int x = 0;
  const tulo_obj_t bad{&x, sizeof x};
  EXPECT_EQ(rtpchannel_arc_get_ack_seq(bad), -1);
  EXPECT_TRUE(cap.has("invalid obj size: obj->size 4"));
}

// The getters of the ARC sender object: its round trip and loss, and the
// received rate of the last report in host order; without an object
// nothing is written.
TEST(RtpchannelArc, ValueAndReportGetters) {
  qos_rig r;
  tulo_media_t* v = r.add(0, TULO_MEDIA_VIDEO);
  rc_snd_t* rc = start_arc(v, ARC_MODE_CARC);
  ASSERT_NE(rc, nullptr);
  rc->rtt = 42000;
  rc->ls = 0.125;
  tulo::put_be32(rc->rpt + RC_RPT_OFF_RATE, 0x01020304);
  uint32_t rtt = 0;
  double ls = 0;
  EXPECT_EQ(rtpchannel_arc_get_values(v->snd.p_arc, &rtt, &ls), 1);
  EXPECT_EQ(rtt, 42000u);
  EXPECT_DOUBLE_EQ(ls, 0.125);
  uint32_t rate = 0;
  EXPECT_EQ(rtpchannel_arc_get_report_value(v->snd.p_arc, &rate), 1);
  EXPECT_EQ(rate, 0x01020304u);
  rc->last_rcv_seq = 4711;
  EXPECT_EQ(rtpchannel_arc_get_ack_seq(v->snd.p_arc), 4711);

  tulo_obj_t none{nullptr, 0};
  rtt = 7;
  rate = 7;
  EXPECT_EQ(rtpchannel_arc_get_values(none, &rtt, &ls), -1);
  EXPECT_EQ(rtpchannel_arc_get_report_value(none, &rate), -1);
  EXPECT_EQ(rtt, 7u);
  EXPECT_EQ(rate, 7u);
}

}  // namespace
