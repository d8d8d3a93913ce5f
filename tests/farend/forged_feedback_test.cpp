// label: threads
// Forged feedback from the configured peer: while a transmitter with every
// guard on (preset 4: ARQ, FEC, ARC, shaper) streams video to two local
// sockets, the peer's own RTCP port floods it with random "TULO" APP
// packets of every subtype, rate reports claiming any rate and NACKs for
// the packets just sent, 2000 a second. Whatever the peer says, the
// encoder rate the host is given stays within [64 kbit/s, video_bps], and
// the video RTP that goes out (originals, parity, retransmissions) stays
// within the shaper's budget. The run prints what went out against
// video_bps.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "interface/libSkein.h"
#include "interface/rtp_if_common.h"
#include "interface/rtp_transmitter.h"
#include "tools/skein_farend/farend_sock.h"
#include "support/host_params.h"
#include "support/log_files.h"
#include "support/msg_fixture.h"
#include "support/test_h264.h"
#include "support/udp_peer.h"
#include "tulo/media/arc/rc_rcv.h"
#include "tulo/media/arq/arq_nack.h"
#include "tulo/media/arq/arq_nack_br.h"
#include "tulo/rtp/rtcp_app.h"
#include "tulo/rtp/rtcp_session.h"
#include "tulo/runtime/be_bytes.h"

namespace forged_feedback_test {
namespace {

constexpr int FPS = 25;
constexpr int SECONDS = 4;
constexpr uint32_t VIDEO_BPS = 2000000;
constexpr uint32_t FRAME_BYTES = VIDEO_BPS / 8 / FPS;
constexpr uint32_t FLOOR_BPS = 64000;
// Every video RTP packet passes the shaper, whose rate is held at the
// maximum (video_bps) x 1.05, raised at most by the largest turbo ratio
// (1.5, the default) for frames near their deadline. The originals pushed
// here (1.08 x video_bps with the intra frames), their parity and the
// retransmissions the ARQ budget allows (half the total rate, less parity
// and earlier retransmissions) fit in it: 1.3 x video_bps is typical.
constexpr double OUT_BOUND_BPS = VIDEO_BPS * 1.05 * 1.5;

using Clock = std::chrono::steady_clock;

struct Host {
  std::atomic<uint32_t> calls{0};
  std::atomic<uint32_t> low{0xFFFFFFFFu};
  std::atomic<uint32_t> high{0};
};

// The peer: RTP and RTCP sockets on the ports the transmitter was given.
// Its reader counts what arrives; its forger floods from the RTCP socket.
class Peer {
 public:
  Peer() : rng_(test_random_seed()) {
    rtp_ = testsupport::farend_udp_bind("127.0.0.1", 0, &rtp_port_);
    rtcp_ = testsupport::farend_udp_bind("127.0.0.1", 0, &rtcp_port_);
    s_ = rtcp_init(0x7EED0001u, TULO_MEDIA_VIDEO, "farend@127.0.0.1", 0, 500000);
    rc_ = rc_rcv_init(2, 0);
  }
  ~Peer() {
    stop();
    if (rtp_ >= 0) close(rtp_);
    if (rtcp_ >= 0) close(rtcp_);
    rc_rcv_fin(rc_);
    rtcp_fin(s_);
  }
  bool ok() const { return rtp_ >= 0 && rtcp_ >= 0 && s_ != nullptr && rc_ != nullptr; }
  uint16_t rtp_port() const { return rtp_port_; }
  uint16_t rtcp_port() const { return rtcp_port_; }

  void start_reader() {
    reader_ = std::thread([this] {
      uint8_t b[2048];
      while (!stop_.load()) {
        const ssize_t n = recv(rtp_, b, sizeof b, 0);
        if (n < 12) {
          if (n < 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
          continue;
        }
        if (counting_.load()) bytes_ += static_cast<uint64_t>(n);
        packets_++;
        ssrc_.store(tulo::get_be32(b + 8));
        seq_.store(tulo::get_be16(b + 2));
      }
    });
  }
  // 2000 forged packets a second, to the transmitter's RTCP port, in the
  // name of the stream's peer.
  void start_forger(uint16_t target) {
    forger_ = std::thread([this, target] {
      sockaddr_in to{};
      if (!testsupport::farend_addr("127.0.0.1", target, &to)) return;
      auto next = Clock::now();
      while (!stop_.load()) {
        for (int i = 0; i < 20; i++) {
          uint8_t b[1500];
          const int32_t n = forge(b, sizeof b);
          if (n > 0 && sendto(rtcp_, b, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0)
            sent_++;
        }
        uint8_t drop[2048];
        while (recv(rtcp_, drop, sizeof drop, 0) >= 0) {
        }
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
      }
    });
  }
  void stop() {
    stop_ = true;
    if (forger_.joinable()) forger_.join();
    if (reader_.joinable()) reader_.join();
  }
  void count(bool on) { counting_.store(on); }
  uint64_t bytes() const { return bytes_.load(); }
  uint64_t packets() const { return packets_.load(); }
  uint64_t sent() const { return sent_.load(); }

 private:
  int32_t forge(uint8_t* b, int32_t room) {
    const uint32_t ssrc = ssrc_.load();
    const uint16_t seq = seq_.load();
    rtcp_set_peer_ssrc(s_, ssrc);
    const uint32_t kind = rng_() % 4;
    if (kind == 0) {  // a rate report claiming any rate, any loss
      rc_rcv_make_rtcpapp(rc_, rng_() % 2, seq, nullptr, static_cast<uint32_t>(rng_()));
      for (uint32_t i = 8; i < RC_RPT_SIZE; i++)
        if (rng_() % 4 == 0) rc_->rpt[i] = static_cast<uint8_t>(rng_());
      return rtcp_create_app(s_, ST_RC, rc_->rpt, RC_RPT_SIZE, b, room);
    }
    if (kind == 1) {  // entry NACKs for the newest packets, any count
      uint8_t p[8 + ARQ_NACK_SIZE * 32] = {};
      memcpy(p, TULO_APP_NAME, 4);
      tulo::put_be32(p + 4, 32);
      for (uint32_t j = 0; j < 32; j++) {
        uint8_t* e = p + 8 + ARQ_NACK_SIZE * j;
        arq_nack_set_field(e, ARQ_NACK_SEQ, static_cast<uint16_t>(seq - rng_() % 300));
        arq_nack_set_field(e, ARQ_NACK_CNT, rng_() % 8);
        arq_nack_set_field(e, ARQ_NACK_RSEQ, seq);
      }
      return rtcp_create_app(s_, ST_NACK, p, sizeof p, b, room);
    }
    if (kind == 2) {  // a bit-run NACK for the last thousand packets
      uint8_t p[12 + 4 * (1000 / 32 + 1)] = {};
      memcpy(p, TULO_APP_NAME, 4);
      arq_nack_br_set_field(p + 4, ARQ_NACK_BR_APP_SEQ, nack_seq_++);
      arq_nack_br_set_field(p + 4, ARQ_NACK_BR_FLAG, rng_() % 2);
      arq_nack_br_set_field(p + 4, ARQ_NACK_BR_REQ_NUM, 1000);
      arq_nack_br_set_field(p + 4, ARQ_NACK_BR_SEQ_BASE, static_cast<uint16_t>(seq - 1000));
      arq_nack_br_set_field(p + 4, ARQ_NACK_BR_RSEQ, seq);
      for (uint32_t w = 0; w < 1000 / 32 + 1; w++) tulo::put_be32(p + 12 + 4 * w, static_cast<uint32_t>(rng_()));
      return rtcp_create_app(s_, ST_NACK2, p, sizeof p, b, room);
    }
    // Any subtype with random words after the name.
    std::vector<uint8_t> p(4 + 4 * (rng_() % 64));
    memcpy(p.data(), TULO_APP_NAME, 4);
    for (size_t i = 4; i < p.size(); i++) p[i] = static_cast<uint8_t>(rng_());
    return rtcp_create_app(s_, rng_() % 32, p.data(), static_cast<uint32_t>(p.size()), b, room);
  }

  int rtp_ = -1, rtcp_ = -1;
  uint16_t rtp_port_ = 0, rtcp_port_ = 0;
  rtcp_s* s_ = nullptr;
  rc_rcv_t* rc_ = nullptr;
  std::mt19937 rng_;
  uint32_t nack_seq_ = 0;
  std::atomic<uint32_t> ssrc_{0};
  std::atomic<uint16_t> seq_{0};
  std::atomic<bool> stop_{false}, counting_{false};
  std::atomic<uint64_t> bytes_{0}, packets_{0}, sent_{0};
  std::thread reader_, forger_;
};

TEST(ForgedFeedback, RatesAndRepairStayWithinTheirBounds) {
  ASSERT_TRUE(Skein_Initialize());
  Peer peer;
  ASSERT_TRUE(peer.ok());
  peer.start_reader();
  uint16_t local = 0;
  for (int i = 0; i < 20 && local == 0; i++) local = testsupport::free_port_pair();
  ASSERT_NE(local, 0);
  testsupport::log_dir logs;
  Host host;
  RtpCallbackTable cb{};
  cb.on_encoder_rate = [](uint32_t bps, void* u) {
    auto* h = static_cast<Host*>(u);
    h->calls++;
    uint32_t v = h->low.load();
    while (bps < v && !h->low.compare_exchange_weak(v, bps)) {
    }
    v = h->high.load();
    while (bps > v && !h->high.compare_exchange_weak(v, bps)) {
    }
  };
  cb.user = &host;
  void* tx = nullptr;
  ASSERT_TRUE(RtpTransmitter_Create(&tx, &cb));
  ASSERT_TRUE(RtpTransmitter_SetLogFolder(tx, logs.path().c_str()));
  rtp_if_seam_t seam{};
  testsupport::local_port_seam(&seam, &local);
  static_cast<RtpTransmitter*>(tx)->seam = &seam;
  const RtpTransmitterParams p = testsupport::video_tx_params(peer.rtp_port(), peer.rtcp_port(), VIDEO_BPS, 4, 4);
  ASSERT_TRUE(RtpTransmitter_Start(tx, &p));

  const auto idr = test_h264_access_unit(5, 3 * FRAME_BYTES);
  const auto pf = test_h264_access_unit(1, FRAME_BYTES);
  auto next = Clock::now();
  int frame = 0;
  uint64_t pushed = 0;
  auto push = [&] {
    const auto& f = frame % FPS == 0 ? idr : pf;
    if (RtpTransmitter_PushEncodedVideoFrame(tx, f.data(), static_cast<int32_t>(f.size()),
                                             static_cast<uint32_t>(frame) * (90000 / FPS)))
      pushed += f.size();
    frame++;
    next += std::chrono::milliseconds(1000 / FPS);
    std::this_thread::sleep_until(next);
  };
  // The stream runs until the peer has seen it; then the flood starts.
  while (peer.packets() == 0 && frame < 10 * FPS) push();
  ASSERT_GT(peer.packets(), 0u) << "the stream reached the peer";
  peer.start_forger(static_cast<uint16_t>(local + 1));
  peer.count(true);
  const auto t0 = Clock::now();
  for (int i = 0; i < FPS * SECONDS; i++) push();
  const double flood_s = std::chrono::duration<double>(Clock::now() - t0).count();
  peer.count(false);
  const uint64_t out = peer.bytes();
  EXPECT_TRUE(RtpTransmitter_Stop(tx));
  EXPECT_TRUE(RtpTransmitter_Delete(tx));
  peer.stop();
  Skein_Shutdown();

  const double out_bps = static_cast<double>(out) * 8 / flood_s;
  printf("[forged] %llu packets forged in %.1f s; out %.0f kbit/s for video_bps %u kbit/s (pushed %.0f); encoder "
         "rate %u calls in [%u, %u]\n",
         static_cast<unsigned long long>(peer.sent()), flood_s, out_bps / 1000,
         VIDEO_BPS / 1000, static_cast<double>(pushed) * 8 / flood_s / 1000, host.calls.load(), host.low.load(),
         host.high.load());
  EXPECT_GT(peer.sent(), 1000u * SECONDS);
  EXPECT_GE(host.calls.load(), 1u);
  EXPECT_GE(host.low.load(), FLOOR_BPS);
  EXPECT_LE(host.high.load(), VIDEO_BPS);
  EXPECT_GT(out, 0u);
  EXPECT_LE(out_bps, OUT_BOUND_BPS) << "video RTP within the shaper's budget";
}

}  // namespace
}  // namespace forged_feedback_test
