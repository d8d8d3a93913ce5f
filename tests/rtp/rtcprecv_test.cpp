#include "tulo/rtp/rtcprecv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/chan_rig.h"
#include "support/dblog_capture.h"
#include "support/fds.h"
#include "support/msg_tasks.h"
#include "support/rtcp_rig.h"
#include "tulo/control/tulo_media.h"
#include "tulo/control/tulo_msgid.h"
#include "tulo/control/tulo_ses_db.h"
#include "tulo/media/buf/ringbuf.h"
#include "tulo/media/send/shaper_media.h"
#include "tulo/rtp/rtcp_app.h"
#include "tulo/rtp/rtcp_pkt.h"
#include "tulo/rtp/rtcp_psfb.h"
#include "tulo/rtp/rtcp_session.h"
#include "tulo/rtp/rtcpsend.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/rtp/rtpstack_srtp.h"
#include "tulo/runtime/ratedb.h"
#include "tulo/runtime/tulo_ctr.h"

namespace {

struct Event {
  uint32_t id;
  std::vector<uint8_t> data;
  uint8_t media;
};

int32_t on_event(void* user, uint32_t ev, void* data, uint32_t len, uint8_t media) {
  auto* v = static_cast<std::vector<Event>*>(user);
  const auto* p = static_cast<const uint8_t*>(data);
  v->push_back(Event{ev, std::vector<uint8_t>(p, p + len), media});
  return 1;
}

// A media of connection 0 with its RTCP session, message endpoints (main
// task 0, encoder task 5), the host callback and, on request, channels
// whose RTCP sends are recorded.
struct Rig {
  test_msg_tasks tasks;
  tulo_ctr_ctx_t ctr{};
  tulo_ses_db_t ses{};
  std::unique_ptr<tulo_media_t> m = std::make_unique<tulo_media_t>();
  std::recursive_mutex cond_mtx;
  media_sender_t snd_mtx;
  std::vector<Event> events;
  testsupport::rtcprig::Channels ch;

  explicit Rig(uint32_t flg, bool channels = true) {
    ctr.msg_api = tasks.api[tulo_base];
    ctr.usr_cb = on_event;
    ctr.usr_cb_ctx = &events;
    ctr.usr_cb_mask = 0xFF;
    m->ch_flg_sndrcv = flg;
    m->media_type = TULO_MEDIA_VIDEO;
    m->p_ctr = &ctr;
    m->p_ses_db = &ses;
    m->snd.cond_mutex = &cond_mtx;
    m->snd.p_sender = &snd_mtx;
    if (channels) {
      EXPECT_TRUE(ch.open(m.get()));
    }
  }
  // An RR block about us with this DLSR (ms) through the RR slot.
  void rr(uint32_t dlsr_ms) {
    rtcp_rr_info_t b{};
    b.dlsr = usec2ntp32(dlsr_ms * 1000);
    rtcprecv_rr_callback(m.get(), &b);
  }
  void app(rtcp_pkt_info_t* p, const sockaddr* from = nullptr, uint32_t fromlen = 0) {
    rtcprecv_app_arg_t a{from, fromlen, p};
    rtcprecv_app_callback(m.get(), &a);
  }
};

// DLSR and RR time-out sub-conditions of a media with a same-type link.
TEST(RtcprecvRr, DlsrAndRrTimeoutSubConditions) {
  struct Case {
    const char* what;
    std::vector<uint32_t> dlsr_ms;
    std::vector<uint32_t> want;
  };
  const Case cases[] = {
      {"1000 ms makes it very bad, 500 keeps it, 150 makes it good", {1000, 500, 150}, {2, 2, 0}},
      {"500 ms makes it bad, 300 keeps it", {500, 300}, {1, 1}},
      {"a bad flag does not rise to very bad below 900 ms", {500, 800, 950}, {1, 1, 2}},
      {"a short DLSR keeps a good flag good", {100, 399}, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r(TULO_MEDIA_SND, false);
    rtcp_s* s = rtcp_init(1, 1, "x", 0, 300000);
    r.m->p_rtcp_s = s;
    tulo_media_t other{};
    r.m->n_link = 1;
    r.m->p_link[0] = &other;
    for (size_t i = 0; i < c.dlsr_ms.size(); ++i) {
      r.m->snd.cond_sub[COND_SUB_RR] = 2;
      r.rr(c.dlsr_ms[i]);
      EXPECT_EQ(r.m->snd.cond_sub[COND_SUB_DLSR], c.want[i]) << i;
      EXPECT_EQ(r.m->snd.cond_sub[COND_SUB_RR], 0u);  // every RR clears the time-out
    }
    r.m->p_rtcp_s = nullptr;
    rtcp_fin(s);
  }
}

// With links, every RR raises event 11 with the round trips and the loss
// maxima; without, the sub-conditions stay as they are.
TEST(RtcprecvRr, RrInformationEventOnlyWithLinks) {
  Rig r(TULO_MEDIA_SND, false);
  rtcp_s* s = rtcp_init(1, 1, "x", 0, 300000);
  r.m->p_rtcp_s = s;
  r.rr(1000);
  EXPECT_EQ(r.m->snd.cond_sub[COND_SUB_DLSR], 0u);
  EXPECT_TRUE(r.events.empty());
  EXPECT_EQ(r.m->rtcp_rcv_cnt, 1u);
  tulo_media_t other{};
  r.m->n_link = 1;
  r.m->p_link[0] = &other;
  rtcp_rr_info_t b{};
  b.jitter = 77;
  rtcprecv_rr_callback(r.m.get(), &b);
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].id, RTCPRECV_EV_RR_INFO);
  ASSERT_EQ(r.events[0].data.size(), 32u);
  rtcprecv_rr_info_t info{};
  memcpy(&info, r.events[0].data.data(), sizeof info);
  EXPECT_EQ(info.jitter, 77u);
  r.ctr.usr_cb_mask = 0;  // bit 0 off: no event
  rtcprecv_rr_callback(r.m.get(), &b);
  EXPECT_EQ(r.events.size(), 1u);
  r.m->p_rtcp_s = nullptr;
  rtcp_fin(s);
}

// The first RR settles the version check: the peer sent no version report.
TEST(RtcprecvRr, FirstRrSettlesThePeerVersionCheck) {
  DblogCapture cap;
  Rig r(TULO_MEDIA_SND);
  r.rr(0);
  EXPECT_EQ(r.m->bl_rcv_tulo_ver[1], 1u);
  EXPECT_EQ(cap.count("tulo ver : rmt less than 0x02030000. local 0x03010400"), 1u);
  r.rr(0);
  EXPECT_EQ(cap.count("tulo ver : rmt less than"), 1u);
}

TEST(RtcprecvGate, FullIntraRequestGate) {
  struct Case {
    const char* what;
    int32_t accepted_ms;  // -1 never
    int32_t fipic_ms;
    uint32_t offset_us;
    uint32_t want;
  };
  const Case cases[] = {
      {"nothing before: accepted", -1, -1, 0, 1},
      {"one accepted 10 ms ago, RTT 100 ms: refused", 10, -1, 0, 0},
      {"one accepted 150 ms ago, RTT 100 ms: accepted", 150, -1, 0, 1},
      {"inside offset + RTT: refused", 150, -1, 100000, 0},
      {"an intra picture sent 50 ms ago, RTT 100 ms: refused", -1, 50, 0, 0},
      {"an intra picture sent 120 ms ago: accepted", -1, 120, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tulo_media_t m{};
    media_sender_t sender;
    m.snd.p_sender = &sender;
    ireq_prm_t ir{};
    ir.psfb_intval_offset_us = c.offset_us;
    m.snd.p_ireq_prm = &ir;
    m.snd.rtt_us = 100000;
    tmv now{};
    tmv_get(&now);
    if (c.accepted_ms >= 0) tmv_sub_usec(&now, static_cast<uint32_t>(c.accepted_ms) * 1000, &m.snd.fir_accept_time);
    if (c.fipic_ms >= 0) {
      media_snd_lock lk(&m);
      tmv_sub_usec(&now, static_cast<uint32_t>(c.fipic_ms) * 1000, &media_snd_state(&m)->last_fipic_time);
    }
    EXPECT_EQ(tulo_media_snd_chk_accept_full_intra_pic_req(&m, &now), static_cast<int32_t>(c.want));
  }
}

rtcp_pkt_info_t psfb(uint8_t fmt) {
  rtcp_pkt_info_t p{};
  p.tp = RTCP_PT_PSFB;
  p.ic = fmt;
  p.ssrc = testsupport::chanrig::kPeerSsrc;
  return p;
}

// PLIs to a sending media: the first goes to the main task, one 10 ms
// later is refused, and one while the IDR is awaited sends nothing.
TEST(RtcprecvPsfb, PliThroughTheGate) {
  Rig r(TULO_MEDIA_SND, false);
  r.m->snd.rtt_us = 100000;
  tulo_media_t link{};
  r.m->n_link = 1;
  r.m->p_link[0] = &link;
  rtcp_pkt_info_t p = psfb(RTCP_PSFB_FMT_PLI);
  rtcprecv_psfb_callback(r.m.get(), &p);
  test_msg_tasks::msg got = r.tasks.recv(kiv_cnf);
  EXPECT_EQ(got.msgid, TUMSGID_TULOCNF_IFRAME_REQ);
  ASSERT_EQ(got.payload.size(), 12u);
  uint32_t kind = 0;
  memcpy(&kind, got.payload.data() + 4, 4);
  EXPECT_EQ(kind, RTCP_PSFB_KIND_PLI);
  EXPECT_EQ(r.m->snd.bl_wait_idr, 1u);
  EXPECT_EQ(link.snd.bl_wait_idr, 1u);

  rtcprecv_psfb_callback(r.m.get(), &p);  // waiting for the IDR
  EXPECT_TRUE(r.tasks.nothing_queued(kiv_cnf));
  r.m->snd.bl_wait_idr = 0;
  tulo_clock_test_shift(10000);
  rtcprecv_psfb_callback(r.m.get(), &p);  // 10 ms after the accepted one
  tulo_clock_test_reset();
  EXPECT_TRUE(r.tasks.nothing_queued(kiv_cnf));
  // A link that refuses stops the request too.
  r.m->snd.fir_accept_time = tmv{0, 0};
  tmv_get(&link.snd.fir_accept_time);
  link.snd.rtt_us = 100000;
  rtcp_pkt_info_t fir = psfb(RTCP_PSFB_FMT_FIR);
  rtcprecv_psfb_callback(r.m.get(), &fir);
  EXPECT_TRUE(r.tasks.nothing_queued(kiv_cnf));
}

// A PLI whose request to the main task is refused leaves the media and
// its link not waiting, so the peer's next PLI asks again at once.
TEST(RtcprecvPsfb, RefusedRequestIsAskedAgain) {
  Rig r(TULO_MEDIA_SND, false);
  r.m->snd.rtt_us = 100000;
  tulo_media_t link{};
  r.m->n_link = 1;
  r.m->p_link[0] = &link;
  rtcp_pkt_info_t p = psfb(RTCP_PSFB_FMT_PLI);
  tulo_msg_api_t* api = r.ctr.msg_api;
  r.ctr.msg_api = nullptr;  // every send is refused
  rtcprecv_psfb_callback(r.m.get(), &p);
  EXPECT_EQ(r.m->snd.bl_wait_idr, 0u);
  EXPECT_EQ(link.snd.bl_wait_idr, 0u);

  r.ctr.msg_api = api;
  rtcprecv_psfb_callback(r.m.get(), &p);
  test_msg_tasks::msg got = r.tasks.recv(kiv_cnf);
  EXPECT_EQ(got.msgid, TUMSGID_TULOCNF_IFRAME_REQ);
  EXPECT_EQ(r.m->snd.bl_wait_idr, 1u);
  EXPECT_EQ(link.snd.bl_wait_idr, 1u);
}

// A PLI while the send ring still holds an unsent IDR packet is refused
// (the picture is on its way); once it has left, or when the unsent
// packet is no IDR, the request goes to the main task.
TEST(RtcprecvPsfb, PliWhileAnIdrWaitsUnsentInTheRing) {
  struct Case {
    const char* what;
    uint32_t fipic;
    bool sent;
    bool want_req;
  };
  const Case cases[] = {
      {"IDR queued, unsent: refused", 1, false, false},
      {"IDR queued and sent: accepted", 1, true, true},
      {"other picture queued, unsent: accepted", 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DblogCapture cap;
    Rig r(TULO_MEDIA_SND, false);
    ringbuf_t* rb = ringbuf_init(tulo_media_get_word(r.m.get()), 0, 1 << 20, 64, 1000, 0, 0, 1, 16, 1000000,
                                 nullptr, nullptr);
    ASSERT_NE(rb, nullptr);
    {
      media_snd_lock lk(&r.snd_mtx);
      std::vector<uint8_t> pkt(100, 0x5A);
      rtphdr_set(pkt.data(), 0, 0, 1, 96, 1, 100, testsupport::chanrig::kOwnSsrc);
      uint32_t adv = 0;
      const tmv ft{2000, 0};
      ASSERT_NE(ringbuf_add_entry(rb, pkt.data(), 100, 100, 0, 0, &adv, &ft, c.fipic, 0), nullptr);
      if (c.sent) {
        ASSERT_EQ(ringbuf_set_sent(rb, &ft, 0), 1);
      }
    }
    media_snd_state(r.m.get())->ring = rb;
    rtcp_pkt_info_t p = psfb(RTCP_PSFB_FMT_PLI);
    rtcprecv_psfb_callback(r.m.get(), &p);
    if (c.want_req) {
      EXPECT_EQ(r.tasks.recv(kiv_cnf).msgid, TUMSGID_TULOCNF_IFRAME_REQ);
      EXPECT_EQ(r.m->snd.bl_wait_idr, 1u);
    } else {
      EXPECT_TRUE(r.tasks.nothing_queued(kiv_cnf));
      EXPECT_EQ(r.m->snd.bl_wait_idr, 0u);
      EXPECT_EQ(cap.count("ringbuf has already full intra picture"), 1u);
    }
    media_snd_state(r.m.get())->ring = nullptr;
    ringbuf_fin(rb);
  }
}

TEST(RtcprecvPsfb, RocRequestIsAnsweredOnlyWithSrtp) {
  // Without SRTP the rollover counter cannot be read: nothing is sent.
  {
    DblogCapture cap;
    Rig r(TULO_MEDIA_SND);
    rtcp_pkt_info_t p = psfb(RTCP_PSFB_FMT_APP);
    p.app_type = PSFB_APP_ROC_REQ;
    rtcprecv_psfb_callback(r.m.get(), &p);
    EXPECT_TRUE(r.ch.sent.empty());
  }
  tulo_srtp_t* w = nullptr;
  ASSERT_EQ(rtpstack_srtp_init(&w, testsupport::chanrig::host_key, nullptr), 1);
  tulo_srtp_prm_t prm{testsupport::chanrig::kOwnSsrc, 1, 2, 1, 2, 0, 0, 1, 0};
  ASSERT_EQ(rtpstack_srtp_create(w, 0, &prm), 1);
  // The counter is the stream's, which the first packet sent adds.
  ASSERT_EQ(tulo_srtp_update_key(w, 0, 1), 1);
  {
    Rig r(TULO_MEDIA_SND, false);
    r.m->p_srtp[TULO_SRTP_SND] = w;
    ASSERT_TRUE(r.ch.open(r.m.get()));
    rtcp_pkt_info_t p = psfb(RTCP_PSFB_FMT_APP);
    p.app_type = PSFB_APP_ROC_REQ;
    rtcprecv_psfb_callback(r.m.get(), &p);
    ASSERT_EQ(r.ch.sent.size(), 1u);
    r.m->p_srtp[TULO_SRTP_SND] = nullptr;
  }
  rtpstack_srtp_fin(w);
}

// A ROC message meant for the direction the media does not have is
// logged and answered with nothing.
TEST(RtcprecvPsfb, RocMessagesForTheMissingDirectionAreLogged) {
  struct Case {
    const char* what;
    uint32_t flg;
    uint32_t app_type;
    const char* line;
  };
  const Case cases[] = {
      {"a ROC answer to a sending-only media", TULO_MEDIA_SND, PSFB_APP_ROC,
       "received PSFB_APP_ROC but receiver is inactive"},
      {"a ROC request to a receiving-only media", TULO_MEDIA_RCV, PSFB_APP_ROC_REQ,
       "received PSFB_APP_ROC_REQ but sender is inactive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DblogCapture cap;
    Rig r(c.flg);
    rtcp_pkt_info_t p = psfb(RTCP_PSFB_FMT_APP);
    p.app_type = c.app_type;
    rtcprecv_psfb_callback(r.m.get(), &p);
    EXPECT_EQ(cap.count(c.line), 1u);
    EXPECT_TRUE(r.ch.sent.empty());
  }
}

TEST(RtcprecvPsfb, UnknownFormatsAreLoggedOncePerSecond) {
  DblogCapture cap;
  Rig r(TULO_MEDIA_SND, false);
  rtcp_pkt_info_t p = psfb(7);
  for (int i = 0; i < 20; ++i) rtcprecv_psfb_callback(r.m.get(), &p);
  EXPECT_EQ(cap.count("Invalid RTCP_PSFB type:7"), 1u);
}

struct SrtpHolder {
  tulo_srtp_t* w = nullptr;
  ~SrtpHolder() {
    if (w != nullptr) rtpstack_srtp_fin(w);
  }
};

// A receiving media with the peer's keyed SRTP stream, to take ROC
// hand-overs; the wrapper outlives the channels.
struct RocRig {
  SrtpHolder holder;
  Rig r{TULO_MEDIA_RCV, false};
  tulo_srtp_t*& rcv = holder.w;
  explicit RocRig(uint32_t rtcp_auth) {
    EXPECT_EQ(rtpstack_srtp_init(&rcv, testsupport::chanrig::host_key, nullptr), 1);
    tulo_srtp_prm_t prm{testsupport::chanrig::kPeerSsrc, 1, 2, rtcp_auth != 0 ? 1u : 0u, rtcp_auth, 0, 0, 0, 0};
    EXPECT_EQ(rtpstack_srtp_create(rcv, 0, &prm), 1);
    // The stream the peer's first packet adds.
    EXPECT_EQ(tulo_srtp_update_key(rcv, 0, 0), 1);
    r.m->p_srtp[TULO_SRTP_RCV] = rcv;
    r.m->bl_srtp = 1;
    r.m->rcv.srtp_roc_req = 5;
    EXPECT_TRUE(r.ch.open(r.m.get()));
  }
  uint32_t roc() {
    tulo_srtp_roc_t d{rcv, -1, 0, 0, 0, testsupport::chanrig::kPeerSsrc};
    EXPECT_EQ(tulo_srtp_get_roc(&d), 1);
    return d.roc;
  }
  void hand_over(uint32_t roc, uint16_t seq) {
    rtcp_pkt_info_t p{};
    p.tp = RTCP_PT_APP;
    p.ic = APP_ST_ROC;
    p.ssrc = testsupport::chanrig::kPeerSsrc;
    p.roc = roc;
    p.roc_seq = seq;
    r.app(&p);
  }
};

// The APP subtypes by media direction.
TEST(RtcprecvApp, DispatchBySubtype) {
  // ST_RTT: 5 s is taken; the next NTP32 step above it is an outlier.
  {
    DblogCapture cap;
    Rig r(TULO_MEDIA_RCV, false);
    rtcp_pkt_info_t p{};
    p.ic = ST_RTT;
    p.bl_own_ssrc = 1;
    p.st_rtt = 5 * 65536 + 1;  // 5,000,015 us
    r.app(&p);
    EXPECT_TRUE(cap.has("RTCP_APP_ST_RTT: RTT outlier 5000015 [us] -> skip"));
    EXPECT_EQ(r.m->rcv.rcv_rtt.rtt_us, 0u);
    p.st_rtt = 5 * 65536;  // 5,000,000 us
    r.app(&p);
    EXPECT_EQ(r.m->rcv.rcv_rtt.rtt_us, 5000000u);
    EXPECT_EQ(r.m->rcv.rcv_rtt.srtt_us, 5000000u);
    p.st_rtt = 65536;  // 1 s: smoothed 0.9 x 5 s + 0.1 x 1 s
    r.app(&p);
    EXPECT_EQ(r.m->rcv.rcv_rtt.srtt_us, 4600000u);
    p.bl_own_ssrc = 0;  // about another source: ignored
    p.st_rtt = 2 * 65536;
    r.app(&p);
    EXPECT_EQ(r.m->rcv.rcv_rtt.rtt_us, 1000000u);
  }
  // ST_SYC: event 13 for a sending dummy media.
  {
    Rig r(TULO_MEDIA_SND, true);
    r.m->bl_dummy = 1;
    r.m->p_rtcp_s->rcv_app_syc[0] = 1;
    r.m->p_rtcp_s->rcv_app_syc[1] = 2;
    r.m->p_rtcp_s->rcv_app_syc[2] = 3;
    rtcp_pkt_info_t p{};
    p.ic = ST_SYC;
    r.app(&p);
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].id, RTCPRECV_EV_SYC_INFO);
    EXPECT_EQ(r.events[0].data, (std::vector<uint8_t>{1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}));
    r.m->bl_dummy = 0;
    r.app(&p);
    EXPECT_EQ(r.events.size(), 1u);
  }
  // ARC report: the report time is noted only with an ARC object.
  {
    Rig r(TULO_MEDIA_SND, false);
    rtcp_pkt_info_t p{};
    p.ic = ST_RC;
    r.app(&p);
    EXPECT_EQ(r.m->snd.arc_rpt_time.sec, 0);
    int dummy = 0;
    r.m->snd.p_arc = tulo_obj_t{&dummy, sizeof dummy};
    r.app(&p);
    EXPECT_NE(r.m->snd.arc_rpt_time.sec, 0);
    EXPECT_EQ(r.m->rtcp_rcv_cnt, 2u);
  }
}

TEST(RtcprecvApp, RocHandOverOnlyWhenAuthenticated) {
  {
    DblogCapture cap;
    RocRig x(2);  // HMAC-SHA1 on RTCP
    x.hand_over(5, 100);
    EXPECT_EQ(x.roc(), 5u);
    EXPECT_EQ(x.r.m->rcv.srtp_roc_req, 0u);  // no more periodic requests
    x.hand_over(3, 100);  // behind: the index stays
    EXPECT_EQ(x.roc(), 5u);
    // The PSFB form is held to the same rule.
    rtcp_pkt_info_t p = psfb(RTCP_PSFB_FMT_APP);
    p.app_type = PSFB_APP_ROC;
    p.roc = 9;
    p.roc_seq = 1;
    rtcprecv_psfb_callback(x.r.m.get(), &p);
    EXPECT_EQ(x.roc(), 9u);
  }
  {
    DblogCapture cap;
    RocRig x(0);  // RTCP passes unprotected
    x.hand_over(5, 100);
    EXPECT_EQ(x.roc(), 0u);
    EXPECT_EQ(x.r.m->rcv.srtp_roc_req, 5u);
    EXPECT_TRUE(cap.has("RTCP_APP_ST_ROC without SRTCP authentication -> ignored"));
  }
}

// A NACK's source address reaches the retransmission service only for a
// multicast media.
TEST(RtcprecvApp, NackSourceOnlyForMulticast) {
  sockaddr_in from{};
  from.sin_family = AF_INET;
  rtcp_pkt_info_t p{};
  p.ic = ST_NACK2;
  p.len = 5;
  rtcprecv_app_arg_t a{reinterpret_cast<const sockaddr*>(&from), sizeof from, &p};
  for (uint32_t mcast : {0u, 1u}) {
    SCOPED_TRACE(mcast);
    tulo_media_t m{};
    m.bl_mcast = mcast;
    rtpchannel_fb_prm_t fb{};
    rtcprecv_app_fb(&m, &a, &fb);
    EXPECT_EQ(fb.media, &m);
    EXPECT_EQ(fb.data, p.payload);
    EXPECT_EQ(fb.subtype, ST_NACK2);
    EXPECT_EQ(fb.rtcp_len, 5u);
    EXPECT_EQ(fb.kind, 1u);
    EXPECT_EQ(fb.result, -1);
    EXPECT_EQ(fb.rate, -1);
    EXPECT_EQ(fb.src_addr, mcast != 0 ? static_cast<const void*>(&from) : nullptr);
    EXPECT_EQ(fb.src_addrlen, mcast != 0 ? sizeof from : 0u);
  }
}

TEST(RtcprecvVersion, FirstReportCountsAndADifferentUserVersionIsLogged) {
  DblogCapture cap;
  tulo_media_t m{};
  m.peer_version = 0x02040000;
  rtcprecv_get_tulo_ver(&m, 1, 0x03010400);
  EXPECT_EQ(m.bl_rcv_tulo_ver[0], 1u);
  EXPECT_EQ(m.rmt_tulo_ver, 0x03010400u);
  EXPECT_TRUE(cap.has("remote tulo ver is different : recv 0x03010400. usr set 0x02040000"));
  rtcprecv_get_tulo_ver(&m, 1, 0x02050000);
  EXPECT_EQ(m.rmt_tulo_ver, 0x03010400u);
}

TEST(RtcprecvMisc, CollisionNewSsrcAndTimes) {
  Rig r(TULO_MEDIA_SND);
  uint32_t ssrc = 0xABCD;
  rtcprecv_rtcp_ssrc_collision(r.m.get(), &ssrc);
  test_msg_tasks::msg q = r.tasks.recv(tulo_msgid_enc_task(0));
  EXPECT_EQ(q.msgid, TUMSGID_TULOCOD_SET_SSRC);
  uint32_t got = 0;
  memcpy(&got, q.payload.data() + 4, 4);
  EXPECT_EQ(got, ssrc);

  sr_cmn_t* cmn = rtcpsend_sr_cmn_init(0);
  ASSERT_EQ(rtcpsend_sr_init(r.m.get(), cmn), 1);
  r.m->snd.p_sr->bl_sent_lsr = 1;
  rtcprecv_new_ssrc_callback(r.m.get(), nullptr);
  EXPECT_EQ(r.m->snd.p_sr->bl_sent_lsr, 0u);
  rtcpsend_sr_fin(r.m->snd.p_sr);
  r.m->snd.p_sr = nullptr;
  rtcpsend_sr_cmn_fin(cmn);

  // Arrival times only for a receiving media outside sync mode.
  ntp64_t t{1, 1};
  rtcprecv_get_time_callback(r.m.get(), &t);
  EXPECT_EQ(t.sec, 0u);
  r.m->ch_flg_sndrcv = TULO_MEDIA_RCV;
  rtcprecv_get_time_callback(r.m.get(), &t);
  EXPECT_NE(t.sec, 0u);
  r.m->qos[Q_SYC] = 2;
  rtcprecv_get_time_callback(r.m.get(), &t);
  EXPECT_EQ(t.sec, 0u);
  // The sender-time provider without an SR state: zero in sync mode, else now.
  EXPECT_EQ(rtcprecv_get_sr_ntp_callback(r.m.get(), &t, 0), 1);
  EXPECT_EQ(t.sec, 0u);
  r.m->qos[Q_SYC] = 0;
  EXPECT_EQ(rtcprecv_get_sr_ntp_callback(r.m.get(), &t, 0), 1);
  EXPECT_NE(t.sec, 0u);
}

// A compound as the peer sends it: an SR with a block about us and its
// CNAME.
std::vector<uint8_t> sr_with_cname(const char* cname) {
  std::vector<uint8_t> b(4 * 13);
  rtcphdr_write(b.data(), 1, RTCP_PT_SR, 12);
  const uint32_t words[12] = {testsupport::chanrig::kPeerSsrc, 0x12345678, 0x9abcdef0, 90000, 10, 1000, testsupport::chanrig::kOwnSsrc,
                              0, 100, 0, 0, 0};
  for (int i = 0; i < 12; ++i) rtcp_write_u32(b.data() + 4 + 4 * i, words[i]);
  const size_t n = strlen(cname);
  const size_t body = (2 + n + 1 + 3) / 4 * 4;
  const size_t at = b.size();
  b.resize(at + 8 + body, 0);
  rtcphdr_write(b.data() + at, 1, RTCP_PT_SDES, static_cast<uint32_t>(1 + body / 4));
  rtcp_write_u32(b.data() + at + 4, testsupport::chanrig::kPeerSsrc);
  b[at + 8] = 1;
  b[at + 9] = static_cast<uint8_t>(n);
  memcpy(b.data() + at + 10, cname, n);
  return b;
}

// Real compounds through the RTCP channel of a receiving media with the
// library's callback table: a new source port is learned and reported to
// the main task, the SR hands the receive losses to the session, and a
// changed CNAME marks the media and settles the version check again.
TEST(RtcprecvWire, ReceivingMediaLearnsTheAddressTakesTheSrAndSeesACnameChange) {
  DblogCapture cap;
  Rig r(TULO_MEDIA_RCV, false);
  ratedb_rcv_t db{};
  db.loss_long = 0.25;
  db.loss = 0.5;
  db.dec_loss = 0.125;
  r.m->rcv.p_rtdb_rcv[0] = &db;
  ASSERT_TRUE(r.ch.open(r.m.get(), true, rtcprecv_init_cond_conf(r.m.get(), TULO_MEDIA_RCV), true));
  testsupport::chanrig::Peer moved;  // the peer's RTCP from a port it was not configured with
  auto in = [&](const std::vector<uint8_t>& b) {
    moved.send_to(r.ch.rtcp_port, b);
    ASSERT_TRUE(test_wait_readable(r.ch.rtcp->fd));
    r.ch.wake_rtcp();
  };
  in(sr_with_cname("kiv@peer"));

  test_msg_tasks::msg got = r.tasks.recv(kiv_cnf);
  EXPECT_EQ(got.msgid, TUMSGID_TULOCNF_RMT_ADDR_CHANGED);
  ASSERT_EQ(got.payload.size(), sizeof(tulo_rmt_addr_msg_t));
  tulo_rmt_addr_msg_t a{};
  memcpy(&a, got.payload.data(), sizeof a);
  EXPECT_STREQ(a.addr, "127.0.0.1");
  EXPECT_EQ(a.port, moved.port);
  EXPECT_EQ(a.rtcp, 1u);

  rtcp_s* s = r.m->p_rtcp_s;
  EXPECT_EQ(s->bl_peer_ssrc, 1u);
  EXPECT_EQ(s->peer_ssrc, testsupport::chanrig::kPeerSsrc);
  const r_info_t* e = rtcp_find_ssrc(s, testsupport::chanrig::kPeerSsrc);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->snd_lost, 0x40000000u);
  EXPECT_EQ(e->snd_lost2[0], 0x80000000u);
  EXPECT_EQ(e->snd_lost2[1], 0x20000000u);
  EXPECT_EQ(r.m->bl_rcv_tulo_ver[1], 1u);
  EXPECT_EQ(r.m->rcv.bl_cname_changed, 0u);
  EXPECT_EQ(cap.count("tulo ver : rmt less than 0x02030000. local 0x03010400"), 1u);

  // The same source again with another CNAME: no new address, the mark set,
  // the peer's version forgotten and the check settled again (this SR has
  // no version report).
  r.m->bl_rcv_tulo_ver[0] = 1;
  r.m->rmt_tulo_ver = 0x03010400;
  in(sr_with_cname("kiv@other"));
  EXPECT_TRUE(r.tasks.nothing_queued(kiv_cnf));
  EXPECT_EQ(r.m->rcv.bl_cname_changed, 1u);
  EXPECT_EQ(r.m->bl_rcv_tulo_ver[0], 0u);
  EXPECT_EQ(r.m->rmt_tulo_ver, 0u);
  EXPECT_EQ(r.m->bl_rcv_tulo_ver[1], 1u);
  r.m->rcv.p_rtdb_rcv[0] = nullptr;
}

}  // namespace
