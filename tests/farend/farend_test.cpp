// label: threads
// Relay and peer as one far end: a sender that answers NACKs the way the
// library's ARQ does gets every packet through 10 % loss.
#include "support/farend.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <vector>

#include "tools/skein_farend/farend_sock.h"
#include "support/fec_blocks.h"
#include "tulo/media/arq/arq_nack_br.h"
#include "tulo/media/arq/arq_snd.h"
#include "tulo/rtp/rtcp_app.h"
#include "tulo/rtp/rtcp_session.h"

namespace {

constexpr uint32_t SSRC = 0xA5A5F00D;
constexpr uint16_t N = 600;

std::vector<uint8_t> packet(uint16_t seq) {
  return testsupport::rtp_test_packet(96, seq, 3000u * (seq / 5), seq % 5 == 4, SSRC, 900, seq);
}

int32_t ntp_now(void*, ntp64_t* out, uint32_t) {
  ntp64_get_now(out, nullptr);
  return 1;
}

TEST(FarEnd, RetransmissionRepairsTenPercentLoss) {
  int rtp = -1, rtcp = -1;
  uint16_t rtcp_port = 0;
  rtp = testsupport::farend_udp_bind("127.0.0.1", 0, nullptr);
  rtcp = testsupport::farend_udp_bind("127.0.0.1", 0, &rtcp_port);
  ASSERT_GE(rtp, 0);
  ASSERT_GE(rtcp, 0);

  testsupport::FarEndConfig fc;
  fc.relay.fwd.loss = 0.10;
  fc.relay.fwd.delay_us = 5000;
  fc.relay.rev.delay_us = 5000;
  fc.relay.snd_rtcp_port = rtcp_port;
  fc.relay.seed = 21;
  fc.peer.nack = ST_NACK2;
  fc.peer.nack_wait_ms = 5;
  fc.peer.nack_retry_ms = 30;
  fc.peer.nack_tries = 8;
  fc.peer.playout_ms = 3000;  // no give-up for a machine that stalls (TSan under load)
  testsupport::FarEnd far(fc);
  ASSERT_EQ(far.start(), 1);
  sockaddr_in to{};
  testsupport::farend_addr("127.0.0.1", far.rtp_port(), &to);

  // The sender's side: the library's session parses the feedback, its
  // bit-run parser walks the NACKs, and requested packets go out again.
  rtcp_s* s = rtcp_init(SSRC, 1, "sender@test", 0, 1000000);
  s->rr_cb = ntp_now;
  s->rr_cb_ctx = s;
  arq_snd_t* as = arq_snd_init(nullptr, nullptr, 0x0100, 8000, 200000);
  uint64_t resent = 0;
  auto send = [&](uint16_t q) {
    auto p = packet(q);
    sendto(rtp, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  auto serve = [&](int ms) {
    uint8_t buf[2048];
    pollfd pf{rtcp, POLLIN, 0};
    while (poll(&pf, 1, ms) == 1) {
      ms = 0;
      ssize_t r = recv(rtcp, buf, sizeof buf, 0);
      if (r <= 0) continue;
      memcpy(s->rcv_pkt, buf, static_cast<size_t>(r));
      s->rcvsize = static_cast<int32_t>(r);
      ntp64_t now{};
      ntp64_get_now(&now, nullptr);
      ASSERT_GT(rtcp_pkt_parse(s, nullptr, &now, 0), 0);
      for (int32_t i = 0; i < s->pkt_num; i++) {
        const rtcp_pkt_info_t& pi = s->pkt_info[i];
        if (pi.tp != RTCP_PT_APP || pi.ic != ST_NACK2) continue;
        int32_t last = -1, app_seq = 0, words = 0;
        uint16_t rseq = 0, q = 0;
        int32_t n = arq_parse_nack_br(as, pi.payload, pi.plsize, &last, &rseq, &app_seq, pi.len, &words);
        for (int32_t k = 0; k < n && arq_nack_br_get_seqno(as, &q, words) >= 0; k++) {
          send(q);
          resent++;
        }
      }
    }
  };
  // A loss among the last packets shows only by a later one: a frame of
  // tail packets follows the N counted ones.
  for (uint16_t q = 0; q < N + 5; q++) {
    send(q);
    serve(q % 4 == 0 ? 1 : 0);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // a guard against a hang
  while (far.peer().stats().out_packets + far.peer().stats().lost < N && std::chrono::steady_clock::now() < until) {
    serve(10);
  }
  far.stop();
  const testsupport::PeerStats st = far.peer().stats();
  const auto k = far.relay().counters();
  arq_snd_fin(as);
  rtcp_fin(s);
  close(rtp);
  close(rtcp);

  EXPECT_GT(k.fwd.link.drop_loss, 40u);
  EXPECT_EQ(k.rev.no_peer, 0u) << "the feedback found the sender from the start";
  EXPECT_GE(st.received, N);
  EXPECT_GE(st.out_packets, N);
  EXPECT_GE(st.frames_complete, N / 5u);
  // Only the tail frame may end incomplete: its last packet has no later
  // one to show it missing, and it counts as lost (this sender sends no
  // SR to tell how many).
  EXPECT_LE(st.frames_incomplete, 1u);
  EXPECT_EQ(st.lost, st.frames_incomplete);
  EXPECT_GE(st.recovered_arq, 40u);
  EXPECT_GE(resent, st.recovered_arq);
  EXPECT_GT(st.nack_sent, 0u);
}

}  // namespace
