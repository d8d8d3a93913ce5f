// PSFB packets the callback refuses: an APP sub-type it does not know, and
// a full-intra request that a bonded link is not ready to accept.
#include <gtest/gtest.h>

#include "support/dblog_capture.h"
#include "support/msg_tasks.h"
#include "tulo/control/tulo_media.h"
#include "tulo/control/tulo_msgid.h"
#include "tulo/rtp/rtcp_pkt.h"
#include "tulo/rtp/rtcp_psfb.h"
#include "tulo/rtp/rtcprecv.h"
#include "tulo/runtime/tmv.h"
#include "tulo/runtime/tulo_ctr.h"

namespace {

TEST(RtcprecvPsfbRefusal, UnknownAppSubtypeIsLogged) {
  DblogCapture log;
  tulo_media_t m{};
  m.ch_flg_sndrcv = TULO_MEDIA_SND | TULO_MEDIA_RCV;
  rtcp_pkt_info_t p{};
  p.tp = RTCP_PT_PSFB;
  p.ic = RTCP_PSFB_FMT_APP;
  p.app_type = 7;
  EXPECT_EQ(rtcprecv_psfb_callback(&m, &p), 1);
  EXPECT_TRUE(log.has("Invalid RTCP_PSFB_APP type:7"));
}

// The media itself would accept; its link accepted one 10 ms ago with an
// RTT of 100 ms, so the request is dropped and no IDR is awaited; an
// accepted one goes to the main task.
TEST(RtcprecvPsfbRefusal, ALinkThatAcceptedOneJustNowRefusesTheRequest) {
  struct Case {
    const char* what;
    int32_t link_accepted_ms;
    uint32_t wait_idr;
  };
  const Case cases[] = {
      {"link ready: accepted", 1000, 1},
      {"link accepted one 10 ms ago: refused", 10, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    test_msg_tasks tasks;
    tulo_ctr_ctx_t ctr{};
    ctr.msg_api = tasks.api[tulo_base];
    tulo_media_t m{}, link{};
    m.p_ctr = &ctr;
    ireq_prm_t ir{}, lir{};
    m.ch_flg_sndrcv = TULO_MEDIA_SND;
    m.snd.p_ireq_prm = &ir;
    link.snd.p_ireq_prm = &lir;
    link.snd.rtt_us = 100000;
    m.n_link = 1;
    m.p_link[0] = &link;
    tmv now{};
    tmv_get(&now);
    tmv_sub_usec(&now, static_cast<uint32_t>(k.link_accepted_ms) * 1000, &link.snd.fir_accept_time);
    rtcp_pkt_info_t p{};
    p.tp = RTCP_PT_PSFB;
    p.ic = RTCP_PSFB_FMT_FIR;
    EXPECT_EQ(rtcprecv_psfb_callback(&m, &p), 1);
    EXPECT_EQ(m.snd.bl_wait_idr, k.wait_idr);
    EXPECT_EQ(link.snd.bl_wait_idr, k.wait_idr);
    if (k.wait_idr != 0)
      EXPECT_EQ(tasks.recv(kiv_cnf).msgid, TUMSGID_TULOCNF_IFRAME_REQ);
    else
      EXPECT_TRUE(tasks.nothing_queued(kiv_cnf));
  }
}

}  // namespace
