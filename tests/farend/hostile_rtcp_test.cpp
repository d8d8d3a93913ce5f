// label: threads
// A stranger on the transmitter's RTCP port: while a transmitter with the
// exported preset 2 (ARQ, FEC, shaper) streams through the relay to the
// feedback peer, two local sockets, one on another loopback address and one
// on another port of the peer's address, flood its RTCP port with random
// datagrams, truncated and oversized compounds and well-formed forgeries in
// the peer's name (reports about the stream with total loss, rate reports,
// NACKs for the packets just sent, PLI, FIR, BYE). The stream to the peer
// keeps every packet, nothing is sent to the strangers, no retransmission
// or intra request is caused by them, and the log says so in a few
// rate-limited lines.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "interface/libSkein.h"
#include "interface/rtp_if_common.h"
#include "interface/rtp_transmitter.h"
#include "support/farend.h"
#include "tools/skein_farend/farend_sock.h"
#include "support/host_params.h"
#include "support/log_files.h"
#include "support/msg_fixture.h"
#include "support/test_h264.h"
#include "support/udp_peer.h"
#include "tulo/control/tulo_cnf.h"
#include "tulo/media/arc/rc_rcv.h"
#include "tulo/media/arq/arq_nack.h"
#include "tulo/media/arq/arq_nack_br.h"
#include "tulo/media/arq/arq_snd.h"
#include "tulo/rtp/rtcp_app.h"
#include "tulo/rtp/rtcp_app_lost.h"
#include "tulo/rtp/rtcp_psfb.h"
#include "tulo/rtp/rtcp_session.h"
#include "tulo/runtime/be_bytes.h"
#include "tulo/runtime/tulo_msg.h"

namespace hostile_rtcp_test {
namespace {

constexpr int FPS = 25;
constexpr int SECONDS = 4;
// The host pushes 2 Mbit/s (2.16 with the intra frames); the ceiling
// leaves room for the FEC parity on top (preset 2 adds up to 40 %): a
// backlog that grew would hold an intra frame in the queue, and the
// library refuses a FIR while one waits there.
constexpr uint32_t PUSH_BPS = 2000000;
constexpr uint32_t VIDEO_BPS = 4000000;
constexpr uint32_t FRAME_BYTES = PUSH_BPS / 8 / FPS;
constexpr uint64_t FLOOD_MIN = 2000;  // datagrams the strangers send at least

using Clock = std::chrono::steady_clock;

struct Host {
  std::atomic<uint32_t> intra{0};
  std::atomic<uint32_t> rate_calls{0};
  std::atomic<uint32_t> rate_min{0xFFFFFFFFu};
};

int32_t any_time(void*, ntp64_t* out, uint32_t) {
  *out = {0x83AA7E80u + 100, 0};
  return 1;
}

// The strangers: one thread sending what a hostile or broken host would,
// in the peer's name, from sockets that are not the peer's. The one on
// another address knows the stream's SSRC; the one on another port of the
// peer's address is off the path and guesses it (the library takes reports
// from the peer's address on any port when they name its SSRC).
class Forger {
 public:
  Forger(uint16_t target, uint32_t peer_ssrc) : rng_(test_random_seed()) {
    farend_addr_ok_ = testsupport::farend_addr("127.0.0.1", target, &to_);
    fds_[0] = testsupport::farend_udp_bind("127.0.0.2", 0, &ports_[0]);  // another address
    fds_[1] = testsupport::farend_udp_bind("127.0.0.1", 0, &ports_[1]);  // another port
    for (rtcp_s*& s : s_) {
      s = rtcp_init(peer_ssrc, TULO_MEDIA_VIDEO, "farend@127.0.0.1", 0, 500000);
      if (s == nullptr) continue;
      s->rr_cb = any_time;
      s->rr_cb_ctx = this;
    }
    rc_ = rc_rcv_init(2, 0);
  }
  ~Forger() {
    stop();
    for (int fd : fds_)
      if (fd >= 0) close(fd);
    rc_rcv_fin(rc_);
    for (rtcp_s* s : s_) rtcp_fin(s);
  }
  bool ok() const {
    return farend_addr_ok_ && fds_[0] >= 0 && fds_[1] >= 0 && s_[0] != nullptr && s_[1] != nullptr && rc_ != nullptr;
  }

  // Floods until stop(); the stream's SSRC and highest sequence number
  // come from `peek` (what the peer has seen).
  template <class Peek>
  void start(Peek peek) {
    th_ = std::thread([this, peek] {
      while (!stop_.load()) {
        uint32_t ssrc = 0;
        uint16_t seq = 0;
        peek(&ssrc, &seq);
        for (int i = 0; i < 10; i++) {
          const uint32_t kind = kind_++;
          send_one(kind, 0, ssrc, seq);
          send_one(kind, 1, ssrc ^ 0x9E3779B9u, seq);
        }
        drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      drain();
    });
  }
  void stop() {
    stop_ = true;
    if (th_.joinable()) th_.join();
  }
  uint64_t sent() const { return sent_; }
  uint64_t received() const { return received_; }
  uint16_t port(int i) const { return ports_[i]; }

 private:
  void send(const uint8_t* p, size_t n) {
    if (sendto(fds_[who_], p, n, 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) >= 0) sent_++;
  }
  void drain() {
    uint8_t b[2048];
    for (int fd : fds_)
      while (recv(fd, b, sizeof b, 0) >= 0) received_++;
  }
  std::vector<uint8_t> noise(size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& x : v) x = static_cast<uint8_t>(rng_());
    return v;
  }
  // The peer's report compound about the stream: RR with every packet
  // lost, SDES and the loss reports.
  int32_t report(uint8_t* b, int32_t room, uint32_t ssrc, uint16_t seq) {
    rtcp_s* s = s_[who_];
    // -1: heard, but no clock rate is set for the jitter sample.
    EXPECT_EQ(rtcp_rtp_recv(s, ssrc, 0, static_cast<uint16_t>(seq - 5000)), -1);
    EXPECT_EQ(rtcp_rtp_recv(s, ssrc, 0, seq), -1);
    rtcp_set_snd_lost(s, ssrc, 0xFFFFFFFFu);
    rtcp_set_snd_lost2(s, ssrc, 0xFFFFFFFFu, 0xFFFFFFFFu);
    return rtcp_create_report(s, nullptr, b, room);
  }

  // One datagram of the given kind from socket `who` (each socket keeps
  // its own session, so its reports name only the SSRC it was given).
  void send_one(uint32_t kind, int who, uint32_t ssrc, uint16_t seq) {
    uint8_t b[1500];
    int32_t n = 0;
    who_ = who;
    rtcp_s* s_cur = s_[who];
    rtcp_set_peer_ssrc(s_cur, ssrc);
    switch (kind % 12) {
      case 0: {  // random bytes, from nothing to a full datagram
        auto v = noise(rng_() % 1600);
        send(v.data(), v.size());
        return;
      }
      case 1: {  // larger than any RTCP compound read
        auto v = noise(1500 + rng_() % 8000);
        send(v.data(), v.size());
        return;
      }
      case 2:  // a real-looking compound, cut anywhere
        n = report(b, sizeof b, ssrc, seq);
        if (n > 0) n = static_cast<int32_t>(rng_() % static_cast<uint32_t>(n));
        break;
      case 3: {  // a compound whose last sub-packet claims more than follows
        n = report(b, sizeof b - 8, ssrc, seq);
        if (n < 0) return;
        rtcphdr_write(b + n, 0, RTCP_PT_RR, 200);
        rtcp_write_u32(b + n + 4, ssrc);
        n += 8;
        break;
      }
      case 4:
        n = report(b, sizeof b, ssrc, seq);
        break;
      case 5: {  // a rate report: almost nothing arrives
        rc_rcv_make_rtcpapp(rc_, 0, seq, nullptr, 1000);
        n = rtcp_create_app(s_cur, ST_RC, rc_->rpt, RC_RPT_SIZE, b, sizeof b);
        break;
      }
      case 6: {  // bit-run NACK for the last thousand packets
        uint32_t bits[ARQ_NACK_BR_COMP_MAX / 32];
        std::fill(std::begin(bits), std::end(bits), 0xFFFFFFFFu);
        const uint16_t base = static_cast<uint16_t>(seq - 1000);
        uint8_t p[12 + sizeof bits] = {};
        memcpy(p, TULO_APP_NAME, 4);
        arq_nack_br_set_field(p + 4, ARQ_NACK_BR_APP_SEQ, nack_seq_++);
        arq_nack_br_set_field(p + 4, ARQ_NACK_BR_FLAG, 0);
        arq_nack_br_set_field(p + 4, ARQ_NACK_BR_REQ_NUM, 1000);
        arq_nack_br_set_field(p + 4, ARQ_NACK_BR_SEQ_BASE, base);
        arq_nack_br_set_field(p + 4, ARQ_NACK_BR_RSEQ, seq);
        for (uint32_t w = 0; w < 1000 / 32 + 1; w++) tulo::put_be32(p + 12 + 4 * w, bits[w]);
        n = rtcp_create_app(s_cur, ST_NACK2, p, 12 + 4 * (1000 / 32 + 1), b, sizeof b);
        break;
      }
      case 7: {  // entry NACKs for the newest packets
        uint8_t p[8 + ARQ_NACK_SIZE * 32] = {};
        memcpy(p, TULO_APP_NAME, 4);
        tulo::put_be32(p + 4, 32);
        for (uint32_t j = 0; j < 32; j++) {
          uint8_t* e = p + 8 + ARQ_NACK_SIZE * j;
          arq_nack_set_field(e, ARQ_NACK_SEQ, static_cast<uint16_t>(seq - j));
          arq_nack_set_field(e, ARQ_NACK_CNT, 0);
          arq_nack_set_field(e, ARQ_NACK_RSEQ, seq);
        }
        n = rtcp_create_app(s_cur, ST_NACK, p, sizeof p, b, sizeof b);
        break;
      }
      case 8:
      case 9: {
        const uint32_t v[2] = {0, 0};
        n = rtcp_create_psfb(s_cur, kind % 12 == 9 ? RTCP_PSFB_KIND_PLI : RTCP_PSFB_KIND_FIR, 0, v, b, sizeof b);
        break;
      }
      case 10: {  // acknowledgements of packets never received
        const uint32_t v[2] = {seq, 1000};
        n = rtcp_create_psfb(s_cur, RTCP_PSFB_KIND_ACK, 0, v, b, sizeof b);
        break;
      }
      default:  // the peer leaves
        EXPECT_EQ(rtcp_set_ssrc(s_cur, s_cur->ssrc, 1), 1);
        s_cur->bl_bye = 1;
        n = report(b, sizeof b, ssrc, seq);
        break;
    }
    if (n > 0) send(b, static_cast<size_t>(n));
  }

  bool farend_addr_ok_ = false;
  sockaddr_in to_{};
  int fds_[2] = {-1, -1};
  uint16_t ports_[2] = {0, 0};
  rtcp_s* s_[2] = {nullptr, nullptr};
  int who_ = 0;
  rc_rcv_t* rc_ = nullptr;
  std::mt19937 rng_;
  uint32_t kind_ = 0;
  uint32_t nack_seq_ = 0;
  std::atomic<bool> stop_{false};
  std::thread th_;
  std::atomic<uint64_t> sent_{0}, received_{0};
};

size_t count_lines(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

TEST(HostileRtcp, StrangersOnTheRtcpPortSteerNothing) {
  ASSERT_TRUE(Skein_Initialize());
  testsupport::FarEndConfig fc;
  fc.relay.fwd.delay_us = 10000;
  fc.relay.rev.delay_us = 10000;
  fc.relay.run_ms = (SECONDS + 90) * 1000;  // the flood may run on (below)
  fc.peer.nack = 10;
  fc.peer.fec = testsupport::FecMode::renumbered;  // the stream of preset 2
  fc.peer.playout_ms = 1000;  // no give-up for a machine that stalls
  fc.peer.run_ms = fc.relay.run_ms;
  testsupport::FarEnd far(fc);
  ASSERT_EQ(far.start(), 1);

  // Fixed local ports, so the strangers know where to send.
  uint16_t local = 0;
  for (int i = 0; i < 20 && local == 0; i++) local = testsupport::free_port_pair();
  ASSERT_NE(local, 0);
  testsupport::log_dir logs;
  Host host;
  RtpCallbackTable cb{};
  cb.on_intra_request = [](void* u) { static_cast<Host*>(u)->intra++; };
  cb.on_encoder_rate = [](uint32_t bps, void* u) {
    auto* h = static_cast<Host*>(u);
    h->rate_calls++;
    uint32_t m = h->rate_min.load();
    while (bps < m && !h->rate_min.compare_exchange_weak(m, bps)) {
    }
  };
  cb.user = &host;
  void* tx = nullptr;
  ASSERT_TRUE(RtpTransmitter_Create(&tx, &cb));
  ASSERT_TRUE(RtpTransmitter_SetLogFolder(tx, logs.path().c_str()));
  rtp_if_seam_t seam{};
  testsupport::local_port_seam(&seam, &local);
  static_cast<RtpTransmitter*>(tx)->seam = &seam;
  const RtpTransmitterParams p =
      testsupport::video_tx_params(far.rtp_port(), far.rtcp_port(), VIDEO_BPS, RTP_QOS_FEC_ARQ, 6);
  ASSERT_TRUE(RtpTransmitter_Start(tx, &p));

  const auto idr = test_h264_access_unit(5, 3 * FRAME_BYTES);
  const auto pf = test_h264_access_unit(1, FRAME_BYTES);
  auto next = Clock::now();
  int frame = 0;
  auto push = [&] {
    const auto& f = frame % FPS == 0 ? idr : pf;
    EXPECT_TRUE(RtpTransmitter_PushEncodedVideoFrame(tx, f.data(), static_cast<int32_t>(f.size()),
                                                     static_cast<uint32_t>(frame) * (90000 / FPS)));
    frame++;
    next += std::chrono::milliseconds(1000 / FPS);
    std::this_thread::sleep_until(next);
  };
  // The stream runs until the peer has seen it; then the strangers start.
  while (far.peer().stats().sender_ssrc == 0 && frame < 10 * FPS) push();
  ASSERT_NE(far.peer().stats().sender_ssrc, 0u) << "the stream reached the peer";
  Forger forger(static_cast<uint16_t>(local + 1), fc.peer.ssrc);
  ASSERT_TRUE(forger.ok());
  testsupport::FbPeer& peer = far.peer();
  const auto flood_start = Clock::now();
  forger.start([&peer](uint32_t* ssrc, uint16_t* seq) {
    const testsupport::PeerStats s = peer.stats();
    *ssrc = s.sender_ssrc;
    *seq = s.highest_seq;
  });
  // The flood lasts its seconds and, on a machine that starves the
  // forger's thread, until it has sent what the checks below ask for (a
  // bounded time more).
  for (int i = 0; i < FPS * SECONDS || (forger.sent() <= FLOOD_MIN && i < FPS * (SECONDS + 60)); i++) push();
  forger.stop();
  const double flood_s = std::chrono::duration<double>(Clock::now() - flood_start).count();
  const uint32_t intra_during = host.intra.load();
  // The peer's own FIR still reaches the host: the path the forged ones
  // would have taken works. The library refuses a FIR that follows an
  // intra frame within the round trip, which a loaded machine stretches:
  // the peer asks again each second, as a receiver would.
  for (int i = 0; i < FPS * 10 && host.intra.load() == intra_during; i++) {
    if (i % FPS == 0) peer.request_fir();
    push();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // playout of the last packets
  const testsupport::PeerStats s = peer.stats();
  const testsupport::RelayCounters rc = far.relay().counters();
  EXPECT_TRUE(RtpTransmitter_Stop(tx));
  EXPECT_TRUE(RtpTransmitter_Delete(tx));
  far.stop();
  Skein_Shutdown();

  std::vector<std::string> lines;
  for (const auto& name : logs.list()) {
    auto l = testsupport::split_lines(testsupport::read_file(logs.file(name)));
    lines.insert(lines.end(), l.begin(), l.end());
  }
  const size_t dropped = count_lines(lines, "dropped a packet from");
  const uint64_t rtp_in = rc.fwd.link.in - rc.fwd.rtcp_in;
  const uint64_t originals = s.received + s.lost;
  const uint64_t resent = rtp_in > originals ? rtp_in - originals : 0;
  printf("[hostile] %llu datagrams in %.1f s, %llu came back; stream %llu packets, lost %llu late %llu, "
         "resent %llu for %llu NACKed by the peer; intra requests %u during, %u after the peer's FIR; "
         "encoder rate calls %u (lowest %u); log %zu lines, %zu about dropped packets\n",
         static_cast<unsigned long long>(forger.sent()), flood_s, static_cast<unsigned long long>(forger.received()),
         static_cast<unsigned long long>(originals), static_cast<unsigned long long>(s.lost),
         static_cast<unsigned long long>(s.late), static_cast<unsigned long long>(resent),
         static_cast<unsigned long long>(s.nack_seqs), intra_during, host.intra.load(), host.rate_calls.load(),
         host.rate_min.load(), lines.size(), dropped);

  ASSERT_GT(forger.sent(), FLOOD_MIN);
  EXPECT_EQ(forger.received(), 0u) << "the library sent to a stranger";
  ASSERT_GT(originals, static_cast<uint64_t>(FPS * SECONDS * 5)) << "the stream reached the peer";
  EXPECT_EQ(s.lost + s.late, 0u);
  EXPECT_LE(resent, s.nack_seqs) << "retransmissions the peer did not ask for";
  EXPECT_EQ(intra_during, 0u);
  EXPECT_GE(host.intra.load(), 1u) << "the peer's own FIR reached the host";
  EXPECT_TRUE(host.rate_calls.load() == 0 || host.rate_min.load() >= PUSH_BPS) << host.rate_min.load();
  // One line a second at most about the strangers, and a log that does not
  // grow with their datagrams.
  EXPECT_GE(dropped, 1u);
  EXPECT_LE(static_cast<double>(dropped), flood_s + 2);
  EXPECT_LT(lines.size(), 1000u);
}

}  // namespace
}  // namespace hostile_rtcp_test
