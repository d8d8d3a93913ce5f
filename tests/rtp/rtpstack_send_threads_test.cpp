// label: threads
// Two threads send through one media's channels at once, as tuFecE (RTP)
// and tuCtrM (RTCP) do: both protect with the same sending SRTP wrapper.
// Every datagram that arrives must unprotect.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/chan_rig.h"
#include "support/dblog_capture.h"
#include "tulo/rtp/rtcp_pkt.h"
#include "tulo/rtp/rtpstack_api.h"
#include "tulo/rtp/rtpstack_srtp.h"
#include "tulo/rtp/tulo_srtp.h"
#include "tulo/srtp/srtp_protect.h"

namespace {

using testsupport::chanrig::Chan;
using testsupport::chanrig::Opts;
using testsupport::chanrig::Peer;

const sockaddr* sa(const sockaddr_in& a) { return reinterpret_cast<const sockaddr*>(&a); }

TEST(RtpstackThreads, RtpAndRtcpProtectOnOneWrapper) {
  DblogCapture quiet;  // keeps the log lines off the test output
  constexpr int kRtp = 400, kRtcp = 200;
  Peer rtp_peer, rtcp_peer;
  int big = 4 << 20;
  setsockopt(rtp_peer.fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(rtcp_peer.fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  Chan ch;
  Opts o;
  o.srtp[0] = 1, o.srtp[1] = 2, o.srtp[2] = 1, o.srtp[3] = 2;
  ASSERT_TRUE(ch.open(sa(rtp_peer.addr), sizeof rtp_peer.addr, sa(rtcp_peer.addr), sizeof rtcp_peer.addr, o));
  // The key is asked for on the creating thread, as tuCtrM's first packet would.
  ASSERT_EQ(tulo_srtp_update_key(ch.srtp[TULO_SRTP_SND], 1, 1), 1);

  std::thread rtp_thread([&] {
    for (int i = 0; i < kRtp; ++i) {
      std::vector<uint8_t> pkt = testsupport::chanrig::rtp_packet(static_cast<uint16_t>(i), testsupport::chanrig::kOwnSsrc);
      pkt.resize(pkt.size() + SRTP_MAX_TRAILER_LEN);
      // The RTCP session belongs to tuCtrM: the FEC thread's sends skip it.
      EXPECT_GT(rtpstack_rtpsend(ch.rtp, pkt.data(), 112, static_cast<uint32_t>(pkt.size()), nullptr, 0, 1, nullptr, 0,
                                 0, nullptr, nullptr),
                0);
    }
  });
  for (int i = 0; i < kRtcp; ++i) {
    uint8_t buf[64] = {};
    rtcphdr_write(buf, 0, RTCP_PT_RR, 1);
    rtcp_write_u32(buf + 4, testsupport::chanrig::kOwnSsrc);
    EXPECT_GT(rtpstack_rtcpsend(ch.rtcp, buf, 8, sizeof buf, 0, 0), 0);
  }
  rtp_thread.join();

  // The peer's side: a receiving wrapper with the same host key.
  tulo_srtp_t* rcv = nullptr;
  ASSERT_EQ(rtpstack_srtp_init(&rcv, testsupport::chanrig::host_key, nullptr), 1);
  tulo_srtp_prm_t prm{0, 1, 2, 1, 2, 0, 0, 0, 0};
  ASSERT_EQ(rtpstack_srtp_create(rcv, 1, &prm), 1);
  int good[2] = {0, 0};
  for (int kind = 0; kind < 2; ++kind) {
    const Peer& p = kind == 0 ? rtp_peer : rtcp_peer;
    for (;;) {
      std::vector<uint8_t> d = p.recv(100);
      if (d.empty()) break;
      tulo_srtp_encdec_t e{};
      e.pkt = d.data();
      e.in_len = static_cast<uint32_t>(d.size());
      e.rtcp = static_cast<uint32_t>(kind);
      e.media_id = 1;
      e.p_srtp = rcv;
      ASSERT_EQ(tulo_srtp_dec(&e), 1);
      EXPECT_EQ(e.result, 1);
      EXPECT_EQ(e.rejected, 0u);
      if (e.result == 1 && e.rejected == 0) ++good[kind];
    }
  }
  EXPECT_EQ(rtpstack_srtp_fin(rcv), 1);
  EXPECT_EQ(good[0], kRtp);
  EXPECT_EQ(good[1], kRtcp);
}

}  // namespace
