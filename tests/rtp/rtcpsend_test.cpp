#include "tulo/rtp/rtcpsend.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/dblog_capture.h"
#include "support/msg_tasks.h"
#include "support/tshark.h"
#include "support/rtcp_rig.h"
#include "support/send_rig.h"
#include "tulo/control/tulo_media.h"
#include "tulo/control/tulo_media_tick.h"
#include "tulo/control/tulo_msgid.h"
#include "tulo/control/tulo_ses_db.h"
#include "tulo/media/buf/rtcpbuf.h"
#include "tulo/media/send/shaper.h"
#include "tulo/media/send/shaper_media.h"
#include "tulo/rtp/rtcp_app.h"
#include "tulo/rtp/rtcp_psfb.h"
#include "tulo/rtp/rtcp_session.h"
#include "tulo/rtp/rtcprecv.h"
#include "tulo/rtp/rtpstack_srtp.h"
#include "tulo/runtime/be_bytes.h"
#include "tulo/runtime/tulo_ctr.h"
#include "tulo/runtime/tulo_evq.h"
#include "tulo/srtp/srtp_protect.h"

namespace rtcpsend_test {
namespace {

constexpr uint64_t kCnt0 = 0x123456789ULL;
constexpr uint64_t kRate = RTCPSEND_ECNT_RATE;

// Undoes a freeze or shift however the test ends.
struct ClockGuard {
  ~ClockGuard() { tulo_clock_test_reset(); }
};

// A media of connection 0 wired to real message endpoints (the encoder task
// of media 0 is task 5), its channels, and the connection's SR record.
struct Rig {
  test_msg_tasks tasks;
  tulo_ctr_ctx_t ctr{};
  tulo_ses_db_t ses{};
  std::unique_ptr<tulo_media_t> m = std::make_unique<tulo_media_t>();
  testsupport::rtcprig::Channels ch;
  sr_cmn_t* cmn = rtcpsend_sr_cmn_init(0);

  explicit Rig(uint32_t flg = TULO_MEDIA_SND, uint8_t type = TULO_MEDIA_VIDEO, bool record = true,
               tulo_srtp_t* snd_srtp = nullptr, bool callbacks = false) {
    ctr.msg_api = tasks.api[tulo_base];
    m->p_srtp[TULO_SRTP_SND] = snd_srtp;
    m->ch_flg_sndrcv = flg;
    m->media_type = type;
    m->p_ctr = &ctr;
    m->p_ses_db = &ses;
    m->rtcp_intval_us = 300000;
    EXPECT_TRUE(ch.open(m.get(), record, callbacks ? rtcprecv_init_cond_conf(m.get(), flg) : nullptr));
    if ((flg & TULO_MEDIA_SND) != 0) {
      EXPECT_EQ(rtcpsend_sr_init(m.get(), cmn), 1);
    }
  }
  ~Rig() {
    rtcpsend_sr_fin(m->snd.p_sr);
    m->snd.p_sr = nullptr;
    rtcpsend_sr_cmn_fin(cmn);
  }
  tulo_sr_state_t* sr() { return m->snd.p_sr; }
  // One whole cycle: the request, then the answer for counter c.
  int32_t cycle(uint64_t c, uint32_t ts) {
    EXPECT_EQ(rtcpsend_sr_req_ecnt(m.get()), 1);
    test_msg_tasks::msg r = tasks.recv(tulo_msgid_enc_task(0));
    EXPECT_EQ(r.msgid, TUMSGID_TULOCOD_ENC_CNT_RTPTS_REQ);
    return rtcpsend_sr_w_ecnt(m.get(), ts, c, 1);
  }
};

// The sender info NTP words of an SR compound.
ntp64_t sr_ntp(const std::vector<uint8_t>& c) {
  return ntp64_t{tulo::get_be32(c.data() + 8), tulo::get_be32(c.data() + 12)};
}

TEST(RtcpsendSr, OneRequestAtATimeAndTheAnswerSendsTheSr) {
  Rig r;
  ASSERT_EQ(rtcpsend_sr_req_ecnt(r.m.get()), 1);
  EXPECT_EQ(r.sr()->state, RTCPSEND_SR_REQUESTED);
  test_msg_tasks::msg q = r.tasks.recv(tulo_msgid_enc_task(0));
  EXPECT_EQ(q.msgid, TUMSGID_TULOCOD_ENC_CNT_RTPTS_REQ);
  EXPECT_EQ(rtcpsend_sr_req_ecnt(r.m.get()), 0);  // outstanding: nothing sent
  EXPECT_TRUE(r.tasks.nothing_queued(tulo_msgid_enc_task(0)));

  ASSERT_EQ(rtcpsend_sr_w_ecnt(r.m.get(), 90000, kCnt0, 1), 1);
  EXPECT_EQ(r.sr()->state, RTCPSEND_SR_IDLE);
  ASSERT_EQ(r.ch.sent.size(), 1u);
  const std::vector<uint8_t>& c = r.ch.sent[0];
  EXPECT_EQ(c[1], RTCP_PT_SR);
  EXPECT_EQ(tulo::get_be32(c.data() + 16), 90000u);
  // The counter that created the converter is the SR's NTP time, and the
  // lsr noted is the middle of that NTP time.
  ntp64_t want{};
  ASSERT_EQ(rtcpsend_cnt2ntp(r.sr(), kCnt0, &want), 1);
  EXPECT_EQ(sr_ntp(c).sec, want.sec);
  EXPECT_EQ(sr_ntp(c).frac, want.frac);
  EXPECT_EQ(r.sr()->bl_sent_lsr, 1u);
  EXPECT_EQ(r.sr()->sent_lsr, get_ntp32_from_ntp64(&want));
  // An answer with nothing requested records nothing more.
  EXPECT_EQ(rtcpsend_sr_w_ecnt(r.m.get(), 1, kCnt0 + 1, 1), 0);
  EXPECT_EQ(r.ch.sent.size(), 1u);
}

// The SR that notes the first lsr plans the next report one interval after
// its answer; later SRs leave the report grid alone, until the noted lsr is
// forgotten (a new peer) and the next SR plans again.
TEST(RtcpsendSr, TheFirstNotedLsrPlansTheNextReport) {
  ClockGuard g;
  tulo_clock_test_freeze();
  Rig r;
  tmv now{}, want{};
  auto plan_check = [&](uint64_t c, uint32_t ts, bool plans, const char* what) {
    SCOPED_TRACE(what);
    // A report time ahead, as the report timer leaves it.
    tmv grid{};
    tmv_get(&grid);
    tmv_add_usec(&grid, 123678, &grid);
    r.m->rtcp_next_time = grid;
    ASSERT_EQ(r.cycle(c, ts), 1);
    tmv_get(&now);
    tmv_add_usec(&now, r.m->rtcp_intval_us, &want);
    EXPECT_EQ(tmv_cmp(&r.m->rtcp_next_time, plans ? &want : &grid), 0);
  };
  plan_check(kCnt0, 9000, true, "first SR");
  tulo_clock_test_shift(300000);
  plan_check(kCnt0 + kRate / 3, 36000, false, "second SR");
  ASSERT_EQ(rtcpsend_reset_sent_lsr(r.sr()), 1);
  tulo_clock_test_shift(300000);
  plan_check(kCnt0 + 2 * kRate / 3, 63000, true, "first SR after the lsr was forgotten");
  EXPECT_EQ(r.ch.sent.size(), 3u);
}

TEST(RtcpsendSr, SeventeenAnswersKeepTheNewestSixteen) {
  Rig r;
  for (uint32_t i = 1; i <= 17; ++i) ASSERT_EQ(r.cycle(kCnt0 + i * kRate / 10, 3000 * i), 1) << i;
  EXPECT_EQ(r.sr()->ecnt_info_num, 16u);
  EXPECT_EQ(r.sr()->ecnt_info_idx, 0u);  // the 17th went into slot 0
  std::vector<uint32_t> ts;
  for (const ecnt_info_t& e : r.sr()->ecnt_info) ts.push_back(e.rtp_ts / 3000);
  EXPECT_EQ(ts, (std::vector<uint32_t>{17, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
  EXPECT_EQ(r.sr()->ecnt_info[0].prev_rtp_ts, 3000u);  // what slot 0 held before
  EXPECT_EQ(r.ch.sent.size(), 17u);
}

TEST(RtcpsendSr, AnInvalidAnswerBringsTheNextReportForward) {
  Rig r;
  ASSERT_EQ(rtcpsend_sr_req_ecnt(r.m.get()), 1);
  r.m->rtcp_next_time = tmv{0, 0};
  tmv before{};
  tmv_get(&before);
  EXPECT_EQ(rtcpsend_sr_w_ecnt(r.m.get(), 1, kCnt0, 0), 0);
  EXPECT_EQ(r.sr()->state, RTCPSEND_SR_IDLE);
  EXPECT_GE(tmv_cmp(&r.m->rtcp_next_time, &before), 0);
  EXPECT_TRUE(r.ch.sent.empty());
  EXPECT_EQ(r.cmn->p_cntntp, nullptr);  // an invalid pair makes no converter
}

// The controller's loop for one media: its 1 ms event and its wake event
// registered as media start does, run one pass at a time.
struct MediaLoop {
  tulo_ev_t* pool = nullptr;
  tulo_evq_t* q = nullptr;
  tulo_media_t* m;
  explicit MediaLoop(Rig& r) : m(r.m.get()) {
    EXPECT_EQ(tulo_ev_init(&pool), 1);
    EXPECT_EQ(tulo_evq_init(pool, TUEVQ_ENT_MAX, TUEVQ_INTVAL_US, &q), 1);
    r.ctr.evq = q;
    const tulo_obj_t module{m, sizeof(tulo_media_t)};
    const tulo_obj_t none{nullptr, 0};
    tulo_ev_obj_t ev{};
    tulo_evq_time_info_t ti;
    tulo_ev_set_event(&ev, media_periodic_event, &module, &none);
    tulo_evq_set_time_info(&ti, TUEVQ_TYPE_PERIODIC, nullptr, TUEVQ_INTVAL_US);
    EXPECT_EQ(tulo_evq_register_event(q, &ti, &ev, nullptr, &m->ev_periodic), 1);
    tulo_ev_set_event(&ev, media_wake_event, &module, &none);
    tulo_evq_set_time_info(&ti, TUEVQ_TYPE_ON_WAKE, nullptr, 0);
    EXPECT_EQ(tulo_evq_register_event(q, &ti, &ev, nullptr, &m->ev_wake), 1);
  }
  ~MediaLoop() {
    EXPECT_EQ(tulo_evq_unregister_event(q, &m->ev_periodic), 1);
    EXPECT_EQ(tulo_evq_unregister_event(q, &m->ev_wake), 1);
    m->p_ctr->evq = nullptr;
    tulo_evq_fin(q);
    tulo_ev_fin(pool);
  }
  static int32_t stop(tulo_ev_obj_t* ev) {
    EXPECT_EQ(tulo_evq_stop_loop(static_cast<tulo_evq_t*>(ev->module.ptr)), 1);
    return 1;
  }
  void pass() {
    tulo_ev_obj_t ev{};
    const tulo_obj_t module{q, sizeof(tulo_evq_t)};
    const tulo_obj_t none{nullptr, 0};
    tulo_ev_set_event(&ev, stop, &module, &none);
    tulo_evq_time_info_t ti;
    tulo_evq_set_time_info(&ti, TUEVQ_TYPE_EVERY_LOOP, nullptr, 0);
    tulo_evq_event_id_t id{};
    ASSERT_EQ(tulo_evq_register_event(q, &ti, &ev, nullptr, &id), 1);
    EXPECT_EQ(tulo_evq_start_loop(q), 1);
    EXPECT_EQ(tulo_evq_unregister_event(q, &id), 1);
  }
};

// An invalid answer asks the encoder task again at the loop's next pass
// (on the frozen clock, 1 ms later), not at the next report 300 ms on.
TEST(RtcpsendSr, AnInvalidAnswerAsksAgainAtTheNextPass) {
  ClockGuard g;
  tulo_clock_test_freeze();
  Rig r;
  MediaLoop loop(r);
  tulo_clock_test_shift(TUEVQ_INTVAL_US + 1);
  loop.pass();  // the first report is due at once: the request goes out
  ASSERT_EQ(r.sr()->state, RTCPSEND_SR_REQUESTED);
  EXPECT_EQ(r.tasks.recv(tulo_msgid_enc_task(0)).msgid, TUMSGID_TULOCOD_ENC_CNT_RTPTS_REQ);
  EXPECT_EQ(rtcpsend_sr_w_ecnt(r.m.get(), 1, kCnt0, 0), 0);
  EXPECT_EQ(r.sr()->state, RTCPSEND_SR_IDLE);
  tulo_clock_test_shift(TUEVQ_INTVAL_US);
  loop.pass();
  EXPECT_EQ(r.sr()->state, RTCPSEND_SR_REQUESTED) << "asked again within 1 ms";
  EXPECT_EQ(r.tasks.recv(tulo_msgid_enc_task(0)).msgid, TUMSGID_TULOCOD_ENC_CNT_RTPTS_REQ);
  EXPECT_TRUE(r.ch.sent.empty());
}

// While the encoder task's answer is out (before the first frame it holds
// it) the media's event keeps no timer for the report times, which have
// nothing to do; the answer puts them back on their grid, and the event
// takes the next one again.
TEST(RtcpsendSr, NoTimerForTheReportTimesWhileTheAnswerIsOut) {
  ClockGuard g;
  tulo_clock_test_freeze();
  Rig r;
  r.m->rtcp_intval_half_us = r.m->rtcp_intval_us / 2;
  MediaLoop loop(r);
  tulo_clock_test_shift(TUEVQ_INTVAL_US + 1);
  loop.pass();  // the first report is due at once
  ASSERT_EQ(r.tasks.recv(tulo_msgid_enc_task(0)).msgid, TUMSGID_TULOCOD_ENC_CNT_RTPTS_REQ);
  ASSERT_EQ(rtcpsend_sr_w_ecnt(r.m.get(), 1, kCnt0, 1), 1);
  const tmv g0 = r.m->rtcp_next_time;  // planned by the first SR
  tulo_clock_test_shift(r.m->rtcp_intval_us + 1);
  loop.pass();  // the second report time: the request goes out
  ASSERT_EQ(r.sr()->state, RTCPSEND_SR_REQUESTED);
  ASSERT_EQ(r.tasks.recv(tulo_msgid_enc_task(0)).msgid, TUMSGID_TULOCOD_ENC_CNT_RTPTS_REQ);
  tmv g1{}, due{};
  tmv_add_usec(&g0, r.m->rtcp_intval_us, &g1);
  EXPECT_EQ(tmv_cmp(&r.m->rtcp_next_time, &g1), 0);
  ASSERT_EQ(tulo_evq_get_due(loop.q, &r.m->ev_periodic, &due), 1);
  EXPECT_GT(tmv_cmp(&due, &g1), 0) << "a wake-up at a report time with the answer out";
  // The answer comes 1 s later: the report times of 0.6 and 0.9 s went by.
  tulo_clock_test_shift(1000000);
  ASSERT_EQ(rtcpsend_sr_w_ecnt(r.m.get(), 2, kCnt0 + kRate, 1), 1);
  tmv want{};
  tmv_add_usec(&g0, 4 * r.m->rtcp_intval_us, &want);
  EXPECT_EQ(tmv_cmp(&r.m->rtcp_next_time, &want), 0);
  loop.pass();
  ASSERT_EQ(tulo_evq_get_due(loop.q, &r.m->ev_periodic, &due), 1);
  EXPECT_EQ(tmv_cmp(&due, &want), 0);
  EXPECT_EQ(r.ch.sent.size(), 2u);
  EXPECT_TRUE(r.tasks.nothing_queued(tulo_msgid_enc_task(0)));
}

// Without the connection's record there is no converter: no SR leaves.
TEST(RtcpsendSr, NoSrWithoutTheConverter) {
  DblogCapture cap;
  Rig r;
  r.sr()->p_cmn = nullptr;
  EXPECT_EQ(r.cycle(kCnt0, 1), -1);
  EXPECT_TRUE(r.ch.sent.empty());
  EXPECT_EQ(r.sr()->bl_sent_lsr, 0u);
  EXPECT_TRUE(cap.has("sr_cmn is null"));
  r.sr()->p_cmn = r.cmn;
}

// The media of one connection share the converter the first answer made;
// the last SR state to go frees it.
TEST(RtcpsendSr, MediaOfAConnectionShareOneTimeline) {
  Rig r;
  std::unique_ptr<tulo_media_t> audio = std::make_unique<tulo_media_t>();
  audio->ch_flg_sndrcv = TULO_MEDIA_SND;
  audio->media_type = TULO_MEDIA_AUDIO;
  audio->media_id = 1;
  ASSERT_EQ(rtcpsend_sr_init(audio.get(), r.cmn), 1);
  EXPECT_EQ(r.cmn->ref_cnt, 2u);
  ASSERT_EQ(r.cycle(kCnt0, 1), 1);
  cntntp64_t* conv = r.cmn->p_cntntp;
  ASSERT_NE(conv, nullptr);
  EXPECT_EQ(conv->cnt_init, kCnt0);
  // The audio answer one second of counter later lands one second later.
  audio->snd.p_sr->state = RTCPSEND_SR_REQUESTED;
  EXPECT_EQ(rtcpsend_sr_w_ecnt(audio.get(), 48000, kCnt0 + kRate, 1), 0);  // no RTCP handler here: no compound
  EXPECT_EQ(r.cmn->p_cntntp, conv);
  ntp64_t v{}, a{};
  EXPECT_EQ(rtcpsend_cnt2ntp(r.sr(), kCnt0, &v), 1);
  EXPECT_EQ(rtcpsend_cnt2ntp(audio->snd.p_sr, kCnt0 + kRate, &a), 1);
  EXPECT_EQ(a.sec, v.sec + 1);
  EXPECT_EQ(a.frac, v.frac);

  rtcpsend_sr_fin(audio->snd.p_sr);
  EXPECT_EQ(r.cmn->p_cntntp, conv);
  rtcpsend_sr_fin(r.sr());
  r.m->snd.p_sr = nullptr;
  EXPECT_EQ(r.cmn->ref_cnt, 0u);
  EXPECT_EQ(r.cmn->p_cntntp, nullptr);
}

// The sender-time provider extrapolates the matched report to now.
TEST(RtcpsendSr, SrNtpOfAnLsrExtrapolatesToNow) {
  DblogCapture cap;
  ClockGuard cg;
  tulo_clock_test_freeze();  // now is where the shift puts it
  Rig r;
  ntp64_t out{1, 1};
  EXPECT_EQ(rtcpsend_get_sr_ntp(r.sr(), &out, 0), 1);  // no answer yet
  EXPECT_EQ(out.sec, 0u);
  EXPECT_EQ(out.frac, 0u);

  ASSERT_EQ(r.cycle(kCnt0, 1), 1);
  const uint32_t lsr1 = r.sr()->ecnt_info[0].lsr;
  ASSERT_EQ(r.cycle(kCnt0 + kRate / 10, 2), 1);
  tulo_clock_test_shift(200000);
  ASSERT_EQ(rtcpsend_get_sr_ntp(r.sr(), &out, lsr1), 1);
  tulo_clock_test_reset();
  ntp64_t want{};
  EXPECT_EQ(rtcpsend_cnt2ntp(r.sr(), kCnt0 + kRate / 5, &want), 1);  // the first report plus 200 ms
  const uint64_t got64 = static_cast<uint64_t>(out.sec) << 32 | out.frac;
  const uint64_t want64 = static_cast<uint64_t>(want.sec) << 32 | want.frac;
  const uint64_t us10 = (1ULL << 32) / 100000;  // rounding of the conversions
  EXPECT_LE(got64 > want64 ? got64 - want64 : want64 - got64, us10);

  EXPECT_EQ(rtcpsend_get_sr_ntp(r.sr(), &out, 0xDEADBEEF), 1);  // unknown: the newest
  EXPECT_TRUE(cap.has("not found ecnt_info for lsr 3735928559. use current ecnt_info"));
  EXPECT_EQ(rtcpsend_get_sr_ntp(nullptr, &out, 0), -1);
}

TEST(RtcpsendSr, ReceivedLsrCheck) {
  struct Case {
    const char* what;
    uint32_t noted;
    uint32_t sent;
    uint32_t lsr;
    bool bad;
  };
  const Case cases[] = {
      {"zero is bad and still taken", 1, 0x1000, 0, true},
      {"a wrap forward is accepted", 1, 0xFFFFFF00, 0x00000100, false},
      {"an older one is bad", 1, 0x1000, 0x0800, true},
      {"the same one is accepted", 1, 0x1000, 0x1000, false},
      {"a newer one is accepted", 1, 0x1000, 0x2000, false},
      {"nothing noted yet is bad", 0, 0, 0x2000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DblogCapture cap;
    tulo_sr_state_t sr{};
    sr.bl_sent_lsr = c.noted;
    sr.sent_lsr = c.sent;
    uint32_t valid = 0;
    EXPECT_EQ(rtcpsend_check_rr_lsr(&sr, c.lsr, &valid), 1);
    EXPECT_EQ(valid, 1u);
    EXPECT_EQ(sr.sent_lsr, c.lsr);
    EXPECT_EQ(cap.has("Bad RTCP_RR's lsr"), c.bad);
  }
  // The error line is limited per state.
  DblogCapture cap;
  tulo_sr_state_t sr{};
  uint32_t valid = 0;
  for (int i = 0; i < 50; ++i) EXPECT_EQ(rtcpsend_check_rr_lsr(&sr, 0, &valid), 1);
  EXPECT_EQ(cap.count("Bad RTCP_RR's lsr"), 1u);
  EXPECT_EQ(rtcpsend_check_rr_lsr(&sr, 1, nullptr), -1);
  EXPECT_EQ(rtcpsend_check_rr_lsr(nullptr, 1, &valid), -1);
}

// A second init of a media's SR state replaces the first: the connection
// still counts one state, and the converter of the one that went goes
// with it, so the next answer starts a timeline again.
TEST(RtcpsendSr, InitAgainReplacesTheState) {
  Rig r;
  ASSERT_EQ(r.cycle(kCnt0, 90000), 1);
  ASSERT_NE(r.cmn->p_cntntp, nullptr);
  EXPECT_EQ(r.cmn->ref_cnt, 1u);
  ASSERT_EQ(rtcpsend_sr_init(r.m.get(), r.cmn), 1);
  EXPECT_EQ(r.cmn->ref_cnt, 1u);
  EXPECT_EQ(r.cmn->p_cntntp, nullptr);
  EXPECT_EQ(r.sr()->ecnt_info_num, 0u);
  EXPECT_EQ(r.sr()->bl_sent_lsr, 0u);
  ASSERT_EQ(r.cycle(kCnt0 + kRate, 93000), 1);
  EXPECT_NE(r.cmn->p_cntntp, nullptr);
  EXPECT_EQ(r.ch.sent.size(), 2u);
}

// Where one compound goes: into the RTCP queue of a media whose shaper
// takes RTCP, else straight to the channel; a media with neither
// direction sends nothing.
TEST(RtcpsendShaper, ACompoundGoesWhereTheMediaSendsRtcp) {
  struct Case {
    const char* what;
    uint32_t shp_mode, rtcpbuf, flg;
    int32_t want;
    bool queued;
    size_t on_wire;
  };
  const Case cases[] = {
      {"a shaper with an RTCP queue: queued, counted by the RTCP shaper", SHP_MODE_SEPARATE, 1, TULO_MEDIA_SND, 1,
       true, 0},
      {"a shaper without an RTCP queue: sent at once", SHP_MODE_SEPARATE, 0, TULO_MEDIA_SND, 1, false, 1},
      {"no shaper: sent at once", 0, 1, TULO_MEDIA_SND, 1, false, 1},
      {"neither sending nor receiving: refused", SHP_MODE_SEPARATE, 1, 0, -1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DblogCapture cap;
    testsupport::sendrig::Opts o;
    o.shp_mode = c.shp_mode;
    o.rtcpbuf = c.rtcpbuf;
    testsupport::sendrig::Rig s(o);
    ASSERT_TRUE(s.ok());
    s.m()->ch_flg_sndrcv = c.flg;
    if (s.shp_rtcp() != nullptr) {
      // No RTCP tokens: a queued compound stays queued.
      s.shp_rtcp()->tokens = -100000;
      tmv_get(&s.shp_rtcp()->lastsnd);
    }
    std::vector<uint8_t> pkt(40, 0);
    rtcphdr_write(pkt.data(), 0, RTCP_PT_RR, 1);
    EXPECT_EQ(rtcpsend_pkt_w_shaper(s.m(), pkt.data(), static_cast<uint32_t>(pkt.size()), 0, 0), c.want);
    {
      media_snd_lock lk(s.m());
      EXPECT_EQ(rtcpbuf_get_entry(media_snd_rtcp_queue(s.m())) != nullptr, c.queued);
    }
    if (s.shp_rtcp() != nullptr) {
      EXPECT_EQ(shaper_get_addbyte(s.shp_rtcp()) > 0, c.queued);
    }
    EXPECT_EQ(s.wire.rtcp.size(), c.on_wire);
    if (c.flg == 0) {
      EXPECT_TRUE(cap.has("flg_sndrcv(0) is not active"));
    }
  }
}

TEST(RtcpsendPsfb, RateLimits) {
  struct Case {
    const char* what;
    uint32_t flg;
    uint32_t kind;
    uint32_t app_type;
    int32_t prev_ms;  // -1 none
    uint32_t srtt_us;
    uint32_t offset_us;
    bool sent;
  };
  const Case cases[] = {
      {"PLI 10 ms after one, RTT 50 ms: suppressed", TULO_MEDIA_RCV, 1, 0, 10, 50000, 0, false},
      {"PLI 60 ms after one, RTT 50 ms: sent", TULO_MEDIA_RCV, 1, 0, 60, 50000, 0, true},
      {"FIR inside the interval offset: suppressed", TULO_MEDIA_RCV, 2, 0, 60, 0, 100000, false},
      {"first FIR: sent", TULO_MEDIA_RCV, 2, 0, -1, 50000, 0, true},
      {"ROC request 80 ms after one, RTT 20 ms: suppressed", TULO_MEDIA_RCV, 4, 0, 80, 20000, 0, false},
      {"ROC request 120 ms after one, RTT 20 ms: sent", TULO_MEDIA_RCV, 4, 0, 120, 20000, 0, true},
      {"ROC request 120 ms after one, RTT 150 ms: suppressed", TULO_MEDIA_RCV, 4, 0, 120, 150000, 0, false},
      {"ROC request 170 ms after one, RTT 150 ms: sent", TULO_MEDIA_RCV, 4, 0, 170, 150000, 0, true},
      {"sending only: ROC answer sent", TULO_MEDIA_SND, 4, 1, -1, 0, 0, true},
      {"sending only: PLI refused", TULO_MEDIA_SND, 1, 0, -1, 0, 0, false},
      {"receive acknowledgement: not limited", TULO_MEDIA_RCV, 3, 0, 1, 50000, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r(c.flg);
    ireq_prm_t ireq{};
    ireq.psfb_intval_offset_us = c.offset_us;
    r.m->rcv.p_ireq_prm = &ireq;
    r.m->rcv.rcv_rtt.srtt_us = c.srtt_us;
    tmv now{};
    tmv_get(&now);
    tmv prev{};
    if (c.prev_ms >= 0) tmv_sub_usec(&now, static_cast<uint32_t>(c.prev_ms) * 1000, &prev);
    r.m->rcv.fir_req_time = prev;
    r.m->rcv.roc_req_time = prev;
    const uint32_t prms[2] = {7, 9};
    const int32_t res = rtcpsend_psfb_pkt(r.m.get(), c.kind, c.app_type, prms);
    EXPECT_EQ(res, c.sent ? 1 : -1);
    EXPECT_EQ(r.ch.sent.size(), c.sent ? 1u : 0u);
  }
}

// A PLI of a video media marks it and its same-type links as waiting for
// the IDR picture with the last received timestamp.
TEST(RtcpsendPsfb, FullIntraRequestWaitsOnEveryLink) {
  Rig r(TULO_MEDIA_RCV);
  tulo_media_t link{};
  link.media_type = TULO_MEDIA_VIDEO;
  ireq_prm_t own{}, other{};
  own.bl_init = 1;
  own.prev_ts = 1234;
  other.prev_ts = 99;  // no timestamp seen yet
  r.m->rcv.p_ireq_prm = &own;
  link.rcv.p_ireq_prm = &other;
  r.m->n_link = 1;
  r.m->p_link[0] = &link;
  ASSERT_EQ(rtcpsend_psfb_pkt(r.m.get(), RTCP_PSFB_KIND_PLI, 0, nullptr), 1);
  EXPECT_EQ(r.m->rcv.bl_fir_wait, 1u);
  EXPECT_EQ(r.m->rcv.fir_ts, 1234u);
  EXPECT_EQ(r.m->rcv.bl_fir_ts, 1u);
  EXPECT_EQ(link.rcv.bl_fir_wait, 1u);
  EXPECT_EQ(link.rcv.bl_fir_ts, 0u);
  EXPECT_NE(link.rcv.fir_req_time.sec, 0);
  std::vector<testsupport::rtcprig::Sub> pli = testsupport::rtcprig::psfb_of(r.ch.sent, RTCP_PSFB_FMT_PLI);
  ASSERT_EQ(pli.size(), 1u);
}

// With SRTCP the compound built into the 1470-byte buffer leaves with its
// trailer.
TEST(RtcpsendSr, SrLeavesProtectedWithItsTrailer) {
  tulo_srtp_t* w = nullptr;
  ASSERT_EQ(rtpstack_srtp_init(&w, testsupport::chanrig::host_key, nullptr), 1);
  tulo_srtp_prm_t prm{testsupport::chanrig::kOwnSsrc, 1, 2, 1, 2, 0, 0, 1, 0};
  ASSERT_EQ(rtpstack_srtp_create(w, 0, &prm), 1);
  uint32_t trailer = 0;
  EXPECT_EQ(rtpstack_srtp_get_addlen(w, 0, 1, nullptr, &trailer), 1);
  ASSERT_GT(trailer, 0u);
  {
    Rig plain;
    ASSERT_EQ(plain.cycle(kCnt0, 1), 1);
    Rig r(TULO_MEDIA_SND, TULO_MEDIA_VIDEO, true, w);
    ASSERT_EQ(r.cycle(kCnt0, 1), 1);
    ASSERT_EQ(r.ch.sent.size(), 1u);
    EXPECT_EQ(r.ch.sent[0].size(), plain.ch.sent[0].size() + trailer);
    r.m->p_srtp[TULO_SRTP_SND] = nullptr;
  }
  rtpstack_srtp_fin(w);
}

// The APP_ST_ROC sub-packets of a compound.
std::vector<testsupport::rtcprig::Sub> roc_reports(const std::vector<uint8_t>& c) {
  std::vector<testsupport::rtcprig::Sub> out;
  for (testsupport::rtcprig::Sub& s : testsupport::rtcprig::subpackets(c))
    if (s.pt == RTCP_PT_APP && s.count == APP_ST_ROC) out.push_back(std::move(s));
  return out;
}

// The hand-over of the sending stream's rollover counter rides on the next
// SR once asked for: the stream has wrapped once, so ROC 1 with its last
// sequence number; the SR after it carries none. RTCP is authenticated but
// not encrypted, so the report is read in the clear.
TEST(RtcpsendSr, RequestedRocHandOverRidesOnTheNextSr) {
  DblogCapture quiet;
  tulo_srtp_t* w = nullptr;
  ASSERT_EQ(rtpstack_srtp_init(&w, testsupport::chanrig::host_key, nullptr), 1);
  tulo_srtp_prm_t prm{testsupport::chanrig::kOwnSsrc, 0, 2, 0, 2, 0, 0, 1, 0};
  ASSERT_EQ(rtpstack_srtp_create(w, 0, &prm), 1);
  {
    Rig r(TULO_MEDIA_SND, TULO_MEDIA_VIDEO, true, w);
    for (uint16_t seq : {65534, 65535, 0, 1}) {
      uint8_t pkt[12 + 20 + SRTP_MAX_TRAILER_LEN] = {0x80, 96};
      tulo::put_be16(pkt + 2, seq);
      tulo::put_be32(pkt + 8, testsupport::chanrig::kOwnSsrc);
      tulo_srtp_encdec_t d{};
      d.pkt = pkt;
      d.in_len = 32;
      d.rtcp = 0;
      d.media_id = 0;
      d.p_srtp = w;
      d.room = sizeof pkt;
      ASSERT_EQ(tulo_srtp_enc(&d), 1);
      ASSERT_EQ(d.result, 1);
    }
    ASSERT_EQ(r.cycle(kCnt0, 1), 1);
    ASSERT_EQ(r.ch.sent.size(), 1u);
    EXPECT_TRUE(roc_reports(r.ch.sent[0]).empty());  // not asked for

    r.m->snd.bl_roc_send = 1;
    ASSERT_EQ(r.cycle(kCnt0 + kRate, 2), 1);
    ASSERT_EQ(r.ch.sent.size(), 2u);
    EXPECT_EQ(r.m->snd.bl_roc_send, 0u);
    std::vector<testsupport::rtcprig::Sub> got = roc_reports(r.ch.sent[1]);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].bytes.size(), 20u);
    EXPECT_EQ(tulo::get_be32(got[0].bytes.data() + 4), testsupport::chanrig::kOwnSsrc);
    EXPECT_EQ(tulo::get_be16(got[0].bytes.data() + 14), 1u);  // sequence number
    EXPECT_EQ(tulo::get_be32(got[0].bytes.data() + 16), 1u);  // rollover counter

    ASSERT_EQ(r.cycle(kCnt0 + 2 * kRate, 3), 1);
    ASSERT_EQ(r.ch.sent.size(), 3u);
    EXPECT_TRUE(roc_reports(r.ch.sent[2]).empty());
    r.m->p_srtp[TULO_SRTP_SND] = nullptr;
  }
  rtpstack_srtp_fin(w);
}

// The peer's RR about our SR, 100 ms later with a DLSR of 40 ms: the
// session's round trip through the SR state's sender-time provider is the
// 60 ms the reply spent on the way, and its lsr is accepted.
TEST(RtcpsendSr, PeerReportGivesTheRoundTripOfTheSr) {
  DblogCapture cap;
  ClockGuard cg;
  tulo_clock_test_freeze();  // the 100 ms are the shift's alone
  Rig r(TULO_MEDIA_SND, TULO_MEDIA_VIDEO, false, nullptr, true);
  ASSERT_EQ(r.cycle(kCnt0, 1), 1);
  std::vector<uint8_t> sr = r.ch.rtcp_recv();
  ASSERT_GE(sr.size(), 28u);
  ntp64_t ntp = sr_ntp(sr);
  const uint32_t lsr = get_ntp32_from_ntp64(&ntp);
  EXPECT_EQ(lsr, r.sr()->sent_lsr);

  std::vector<uint8_t> rr(32, 0);
  rtcphdr_write(rr.data(), 1, RTCP_PT_RR, 7);
  tulo::put_be32(rr.data() + 4, testsupport::chanrig::kPeerSsrc);
  tulo::put_be32(rr.data() + 8, testsupport::chanrig::kOwnSsrc);
  tulo::put_be32(rr.data() + 24, lsr);
  tulo::put_be32(rr.data() + 28, usec2ntp32(40000));
  tulo_clock_test_shift(100000);
  r.ch.rtcp_peer.send_to(r.ch.rtcp_port, rr);
  r.ch.wake_rtcp();
  tulo_clock_test_reset();
  EXPECT_NEAR(static_cast<double>(r.m->snd.rtt_max_us), 60000.0, 100.0) << "NTP32 units of 15 us";
  EXPECT_EQ(r.m->rtcp_rcv_cnt, 2u);  // the compound slot and the RR slot
  EXPECT_FALSE(cap.has("Bad RTCP_RR's lsr"));
}

// tshark dissects the SRs and PSFBs sent on loopback, none malformed.
TEST(RtcpsendPeer, TsharkDissectsSrAndPsfb) {
  if (!testsupport::have_tools({"tshark"})) GTEST_SKIP() << "tshark is not installed";
  Rig r(TULO_MEDIA_SND | TULO_MEDIA_RCV, TULO_MEDIA_VIDEO, false);
  std::vector<std::vector<uint8_t>> got;
  ASSERT_EQ(r.cycle(kCnt0, 90000), 1);
  got.push_back(r.ch.rtcp_recv());
  ASSERT_EQ(r.cycle(kCnt0 + kRate / 3, 120000), 1);
  got.push_back(r.ch.rtcp_recv());
  const uint32_t ack[2] = {500, 32};
  const uint32_t roc[2] = {0x1234, 3};
  ASSERT_EQ(rtcpsend_psfb_pkt(r.m.get(), RTCP_PSFB_KIND_PLI, 0, nullptr), 1);
  got.push_back(r.ch.rtcp_recv());
  r.m->rcv.fir_req_time = tmv{0, 0};
  ASSERT_EQ(rtcpsend_psfb_pkt(r.m.get(), RTCP_PSFB_KIND_FIR, 0, nullptr), 1);
  got.push_back(r.ch.rtcp_recv());
  ASSERT_EQ(rtcpsend_psfb_pkt(r.m.get(), RTCP_PSFB_KIND_ACK, 0, ack), 1);
  got.push_back(r.ch.rtcp_recv());
  ASSERT_EQ(rtcpsend_psfb_pkt(r.m.get(), RTCP_PSFB_KIND_APP, PSFB_APP_ROC_REQ, nullptr), 1);
  got.push_back(r.ch.rtcp_recv());
  ASSERT_EQ(rtcpsend_psfb_pkt(r.m.get(), RTCP_PSFB_KIND_APP, PSFB_APP_ROC, roc), 1);
  got.push_back(r.ch.rtcp_recv());
  for (const auto& g : got) ASSERT_FALSE(g.empty());

  std::string pcap = testsupport::temp_path("rtcpsend");
  std::string pcap_app = testsupport::temp_path("rtcpsend_app");
  {
    testsupport::PcapWriter pw(pcap), pa(pcap_app);
    ASSERT_TRUE(pw.ok() && pa.ok());
    for (size_t i = 0; i < got.size(); ++i)
      ASSERT_TRUE((i < 5 ? pw : pa).add_udp(r.ch.rtcp_port, r.ch.rtcp_peer.port, got[i]));
  }
  const std::string decode = "-d udp.port==" + std::to_string(r.ch.rtcp_peer.port) + ",rtcp ";
  int st = -1;
  std::string fields = testsupport::tshark_run(pcap, decode + "-T fields -E separator=# -e rtcp.pt -e rtcp.psfb.fmt", &st);
  ASSERT_EQ(st, 0) << fields;
  std::vector<std::string> rows = testsupport::tshark_rows(fields);
  ASSERT_EQ(rows.size(), 5u) << fields;
  EXPECT_EQ(rows[0].rfind("200,202", 0), 0u) << rows[0];
  EXPECT_EQ(rows[1].rfind("200,202", 0), 0u) << rows[1];
  const char* fmts[] = {"1", "4", "10"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[2 + i], std::string("201,202,206#") + fmts[i]) << rows[2 + i];
  }
  std::string verbose = testsupport::tshark_run(pcap, decode + "-V");
  EXPECT_FALSE(testsupport::tshark_has_malformed(verbose)) << verbose;

  // Wireshark reads every FMT 15 FCI as Microsoft's application-layer
  // feedback {type, length}, which the ROC request and answer are not: their
  // compounds are checked by the RTCP layer's own length check and fields.
  fields = testsupport::tshark_run(pcap_app, decode + "-T fields -E separator=# -e rtcp.pt -e rtcp.psfb.fmt -e rtcp.length_check", &st);
  ASSERT_EQ(st, 0) << fields;
  rows = testsupport::tshark_rows(fields);
  ASSERT_EQ(rows.size(), 2u) << fields;
  for (const std::string& row : rows) EXPECT_EQ(row.rfind("201,202,206#15#", 0), 0u) << row;
  verbose = testsupport::tshark_run(pcap_app, decode + "-V");
  EXPECT_EQ(verbose.find("RTCP frame length check: Wrong"), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("Application Layer Feedback Type: 1"), std::string::npos) << verbose;
  if (!HasFailure()) {
    std::remove(pcap.c_str());
    std::remove(pcap_app.c_str());
  }
}

}  // namespace
}  // namespace rtcpsend_test
