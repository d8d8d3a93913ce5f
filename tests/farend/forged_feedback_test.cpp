// label: threads
// Forged feedback from the configured peer: while a transmitter with every
// guard on (preset 4: ARQ, FEC, ARC, shaper) streams video to two local
// sockets, the peer's own RTCP port floods it, 2000 a second, with random
// "TULO" APP packets of every subtype, rate reports claiming any rate and
// NACKs for the packets just sent (or with those NACKs alone). Whatever
// the peer says, and whether the host pushes a fixed rate above the one it
// is told or follows the told rate, the encoder rate the host is given
// stays within [64 kbit/s, video_bps], and the video RTP that goes out
// (originals, parity, retransmissions) stays within the ceiling the header
// states: over any stretch of time, video_bps x 1.05 for the stretch plus
// 150 ms of video_bps. The stretches are judged on the kernel's arrival
// stamps, so a reader that runs late on a busy machine does not move
// them. The run prints what went out against video_bps.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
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
constexpr uint32_t VIDEO_BPS = 4000000;
constexpr uint32_t FRAME_BYTES = VIDEO_BPS / 8 / FPS;
constexpr uint32_t FLOOR_BPS = 64000;
// The ceiling: video_bps x 1.05 (the shaper's room to drain a backlog),
// with a bucket of 150 ms of video_bps. Every byte of video RTP is charged
// to it, the late-data flush's and the retransmissions' too.
constexpr double CEIL_BYTES_PER_US = VIDEO_BPS / 8.0 * 1.05 / 1e6;
constexpr double CEIL_BUCKET = VIDEO_BPS / 8.0 * 0.150;
// What the arrival stamps may add on a busy machine: loopback stamps a
// datagram when the receive side runs, which the kernel may put off and
// then do for a batch at once; 50 ms of the ceiling covers such a batch.
constexpr double STAMP_SLACK = 50000 * CEIL_BYTES_PER_US;

// The forged packets: bits of kind() below.
constexpr uint32_t KIND_RATE = 1, KIND_NACK = 2, KIND_NACK_RUN = 4, KIND_APP = 8;
constexpr uint32_t KIND_ALL = KIND_RATE | KIND_NACK | KIND_NACK_RUN | KIND_APP;

struct Case {
  const char* name;
  uint32_t kinds;
  bool follow;  // the host pushes at the rate it was told last
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

using Clock = std::chrono::steady_clock;

struct Host {
  std::atomic<uint32_t> calls{0};
  std::atomic<uint32_t> latest{0};
  std::atomic<uint32_t> low{0xFFFFFFFFu};
  std::atomic<uint32_t> high{0};
};

// The peer: RTP and RTCP sockets on the ports the transmitter was given.
// Its reader counts what arrives; its forger floods from the RTCP socket.
class Peer {
 public:
  explicit Peer(uint32_t kinds) : kinds_(kinds), rng_(test_random_seed()) {
    rtp_ = testsupport::farend_udp_bind("127.0.0.1", 0, &rtp_port_);
    if (rtp_ >= 0 && !testsupport::farend_stamp_arrivals(rtp_)) {
      close(rtp_);
      rtp_ = -1;
    }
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

  // Records each datagram that arrives while counting: its kernel arrival
  // stamp (monotonic microseconds) and its size.
  void start_reader() {
    arrivals_.reserve(200000);
    reader_ = std::thread([this] {
      uint8_t b[2048];
      while (!stop_.load()) {
        sockaddr_in from{};
        int64_t at = 0;
        bool err = false;
        const ssize_t n = testsupport::farend_recv_stamped(rtp_, b, sizeof b, &from, testsupport::farend_mono_us(),
                                                           testsupport::farend_real_us(), &at, &err);
        if (n < 12) {
          if (n < 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
          continue;
        }
        if (counting_.load()) {
          std::lock_guard<std::mutex> g(mu_);
          arrivals_.push_back({at, static_cast<uint32_t>(n)});
        }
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
  struct Arrival {
    int64_t at_us;
    uint32_t size;
  };
  std::vector<Arrival> arrivals() {
    std::lock_guard<std::mutex> g(mu_);
    return arrivals_;
  }
  uint64_t packets() const { return packets_.load(); }
  uint64_t sent() const { return sent_.load(); }

 private:
  int32_t forge(uint8_t* b, int32_t room) {
    const uint32_t ssrc = ssrc_.load();
    const uint16_t seq = seq_.load();
    rtcp_set_peer_ssrc(s_, ssrc);
    uint32_t kind = rng_() % 4;
    while ((kinds_ & (1u << kind)) == 0) kind = rng_() % 4;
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

  uint32_t kinds_;
  int rtp_ = -1, rtcp_ = -1;
  uint16_t rtp_port_ = 0, rtcp_port_ = 0;
  rtcp_s* s_ = nullptr;
  rc_rcv_t* rc_ = nullptr;
  std::mt19937 rng_;
  uint32_t nack_seq_ = 0;
  std::atomic<uint32_t> ssrc_{0};
  std::atomic<uint16_t> seq_{0};
  std::atomic<bool> stop_{false}, counting_{false};
  std::atomic<uint64_t> packets_{0}, sent_{0};
  std::mutex mu_;
  std::vector<Arrival> arrivals_;
  std::thread reader_, forger_;
};

// The most bytes that arrived in any stretch of time beyond the ceiling's
// rate for it: the largest sum of sizes from arrival i to arrival j less
// the rate x (at_j - at_i). Arrivals come out of the kernel in order.
double most_over_the_rate(const std::vector<Peer::Arrival>& a) {
  double best = 0, low = 0, sum = 0;  // low: the least of sum - rate x at before arrival i
  for (size_t j = 0; j < a.size(); j++) {
    const double base = sum - CEIL_BYTES_PER_US * static_cast<double>(a[j].at_us - a[0].at_us);
    low = j == 0 ? base : std::min(low, base);
    sum += a[j].size;
    best = std::max(best, sum - CEIL_BYTES_PER_US * static_cast<double>(a[j].at_us - a[0].at_us) - low);
  }
  return best;
}

class ForgedFeedback : public ::testing::TestWithParam<Case> {};

TEST_P(ForgedFeedback, RatesAndRepairStayWithinTheirBounds) {
  const Case& c = GetParam();
  ASSERT_TRUE(Skein_Initialize());
  Peer peer(c.kinds);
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
    h->latest.store(bps);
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

  // Fixed: 1.08 x video_bps with an intra frame of three a second.
  const auto idr = test_h264_access_unit(5, 3 * FRAME_BYTES);
  const auto pf = test_h264_access_unit(1, FRAME_BYTES);
  auto next = Clock::now();
  int frame = 0;
  uint64_t pushed = 0;
  auto push = [&] {
    const bool intra = frame % FPS == 0;
    std::vector<uint8_t> told;
    if (c.follow && host.latest.load() != 0) {
      const uint32_t bytes = host.latest.load() / 8 / FPS;
      told = test_h264_access_unit(intra ? 5 : 1, intra ? 3 * bytes : bytes);
    }
    const auto& f = c.follow && !told.empty() ? told : intra ? idr : pf;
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
  EXPECT_TRUE(RtpTransmitter_Stop(tx));
  EXPECT_TRUE(RtpTransmitter_Delete(tx));
  peer.stop();
  Skein_Shutdown();

  const std::vector<Peer::Arrival> a = peer.arrivals();
  ASSERT_GT(a.size(), 100u);
  uint64_t out = 0;
  for (const Peer::Arrival& x : a) out += x.size;
  const double span_s = static_cast<double>(a.back().at_us - a.front().at_us) / 1e6;
  const double over = most_over_the_rate(a);
  printf(
      "[forged] %s: %llu packets forged in %.1f s; out %.0f kbit/s for video_bps %u kbit/s (pushed %.0f), at "
      "most %.0f bytes past the ceiling's rate in a stretch (bucket %.0f); encoder rate %u calls in [%u, %u]\n",
      c.name, static_cast<unsigned long long>(peer.sent()), flood_s, static_cast<double>(out) * 8 / span_s / 1000,
      VIDEO_BPS / 1000, static_cast<double>(pushed) * 8 / flood_s / 1000, over, CEIL_BUCKET, host.calls.load(),
      host.low.load(), host.high.load());
  EXPECT_GT(peer.sent(), 1000u * SECONDS);
  EXPECT_GE(host.calls.load(), 1u);
  EXPECT_GE(host.low.load(), FLOOR_BPS);
  EXPECT_LE(host.high.load(), VIDEO_BPS);
  EXPECT_LE(over, CEIL_BUCKET + STAMP_SLACK) << "video RTP within video_bps x 1.05 and 150 ms of it";
}

INSTANTIATE_TEST_SUITE_P(Flood, ForgedFeedback,
                         ::testing::Values(Case{"EveryKind", KIND_ALL, false},
                                           Case{"NacksForTheNewestPackets", KIND_NACK, false},
                                           Case{"NacksToAHostThatFollows", KIND_NACK, true}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace forged_feedback_test
