// label: threads
// A preset 2 session (NACK and FEC) across both number wraps at once: the
// library's first sequence numbers are made to start 512 before 65536 (its
// random() is replaced in this program while the session starts), and the
// pushed RTP timestamps pass 2^32 a second in. A forwarder in front of the
// far end drops the first packets numbered 65535 and 0, and loses the first
// numbered 16 after it passed it; the far end must get them back, keep one
// stream with no jump, and write every frame in order. With SRTP on, the
// forwarder unprotects with the library's own receive side (after its
// drops): every packet after the wrap must authenticate, and a resent index
// must be the datagram first sent. The sender reports must pair NTP and RTP
// time across the timestamp wrap.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <vector>

#include "interface/libSkein.h"
#include "interface/rtp_if_common.h"
#include "interface/rtp_transmitter.h"
#include "support/farend.h"
#include "support/h264_clip.h"
#include "support/host_params.h"
#include "support/param_name.h"
#include "support/storm_host.h"
#include "support/temp_dir.h"
#include "tulo/control/tulo_cnf.h"
#include "tulo/srtp/srtp_policy.h"
#include "tulo/srtp/srtp_protect.h"
#include "tulo/srtp/srtp_stream.h"

namespace {
// Nonzero: what random() returns.
std::atomic<long> g_forced_random{0};
}  // namespace

// Default visibility: the sanitizer builds link the engine as a shared
// library, whose calls reach this program's random() only when exported.
extern "C" __attribute__((visibility("default"))) long random() {
  const long v = g_forced_random.load();
  if (v != 0) return v;
  using fn = long (*)();
  static const fn next = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "random"));
  return next();
}

namespace {

constexpr uint32_t FPS = 25;
constexpr uint32_t TS_STEP = 90000 / FPS;
// The far end's playout, and the library's buffer time with it: a
// retransmission on a loaded machine (ASan on two loaded cores) came after
// 200 ms, and what is judged here is the wrap, not the deadline (ArqLoss's).
// The ring forgets a sent packet once the newest frame pushed is the buffer
// time ahead of it: with the preset's 150 ms, a send path running 330 ms
// behind the pushes found a NACK's numbers gone before it came.
constexpr uint32_t PLAYOUT_MS = 1000;
constexpr long kStart = 0x7FFFFE00;  // sequence numbers from 0xFE00
// Passed by the forwarder's SRTP receive side and lost after it.
constexpr uint16_t kLostAfter = 0x0010;

// Loopback RTP forwarder: drops the first datagram of each chosen sequence
// number and passes everything else on to `to`, unprotected first when
// given the key of the sender's SRTP. The first datagram of each number in
// `lost_after` is unprotected and then not sent on: lost between the
// forwarder and the far end, as a loaded machine's sockets may lose one.
// Such a loss is repaired by a resend of an index the SRTP receive side
// has passed already: a copy identical to the datagram it passed goes on
// again (a relay's duplicate, not a replay to refuse); any other datagram
// with a passed index is refused as replayed.
class SeqDropper {
 public:
  SeqDropper(uint16_t to, std::initializer_list<uint16_t> seqs, std::initializer_list<uint16_t> lost_after = {})
      : to_(to), seqs_(seqs), lost_after_(lost_after) {}
  ~SeqDropper() {
    stop();
    if (srtp_ != nullptr) {
      EXPECT_EQ(srtp_dealloc(srtp_), SRTP_STATUS_OK);
    }
    if (engine_) {
      EXPECT_EQ(srtp_shutdown(), SRTP_STATUS_OK);
    }
  }
  bool unprotect_with(const uint8_t* key) {
    if (srtp_init() != SRTP_STATUS_OK) return false;
    engine_ = true;
    if (srtp_create(&srtp_, nullptr) != SRTP_STATUS_OK) return false;
    srtp_stream_policy_t p{};
    p.ssrc = {SSRC_KIND_ANY_INBOUND, 0};
    srtp_choice_rtp_default(&p.rtp);
    srtp_choice_rtcp_default(&p.rtcp);
    p.key = key;
    p.window_size = 1024;
    return srtp_add_stream(srtp_, &p) == SRTP_STATUS_OK;
  }
  bool start() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    socklen_t n = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] { run(); });
    return true;
  }
  void stop() {
    stop_.store(true);
    if (th_.joinable()) th_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  uint16_t port() const { return port_; }
  uint32_t seen() const { return seen_.load(); }  // RTP datagrams come in
  uint16_t first_seq() const { return first_seq_.load(); }
  uint32_t dropped() const { return dropped_.load(); }
  uint32_t lost_after() const { return lost_after_n_.load(); }
  uint32_t passed_again() const { return passed_again_.load(); }
  uint32_t resent_after_loss() const { return resent_after_loss_.load(); }  // of `lost_after`, sent on
  uint32_t replayed() const { return replayed_.load(); }
  uint32_t refused() const { return refused_.load(); }
  uint32_t first_refused_seq() const { return first_refused_seq_.load(); }

 private:
  void run() {
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    dst.sin_port = htons(to_);
    uint8_t buf[2048];
    std::vector<bool> done(seqs_.size(), false), lost(lost_after_.size(), false);
    // What was passed for each sequence number: the datagram as it came and
    // as it went on.
    struct Passed {
      std::vector<uint8_t> in, out;
    };
    std::unordered_map<uint16_t, Passed> passed;
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t r = recv(fd_, buf, sizeof buf, 0);
      if (r < 12) continue;
      if (seen_.fetch_add(1) == 0) first_seq_.store(static_cast<uint16_t>(buf[2] << 8 | buf[3]));
      const uint16_t seq = static_cast<uint16_t>(buf[2] << 8 | buf[3]);
      bool drop = false;
      for (size_t i = 0; i < seqs_.size(); i++) {
        if (!done[i] && seqs_[i] == seq) done[i] = drop = true;
      }
      if (drop) {
        dropped_.fetch_add(1);
        continue;
      }
      int32_t len = static_cast<int32_t>(r);
      if (srtp_ != nullptr) {
        std::vector<uint8_t> in(buf, buf + r);
        const srtp_status_t st = srtp_unprotect(srtp_, buf, &len);
        if (st == SRTP_STATUS_REPLAYED) {
          const auto it = passed.find(seq);
          if (it == passed.end() || it->second.in != in) {
            replayed_.fetch_add(1);
            continue;
          }
          passed_again_.fetch_add(1);
          len = static_cast<int32_t>(it->second.out.size());
          memcpy(buf, it->second.out.data(), it->second.out.size());
        } else if (st != SRTP_STATUS_OK) {
          if (refused_.fetch_add(1) == 0) first_refused_seq_.store(seq);
          continue;
        } else {
          passed[seq] = Passed{std::move(in), std::vector<uint8_t>(buf, buf + len)};
        }
      }
      bool lose = false;
      for (size_t i = 0; i < lost_after_.size(); i++) {
        if (lost_after_[i] != seq) continue;
        if (lost[i]) {
          resent_after_loss_.fetch_add(1);
        } else {
          lost[i] = lose = true;
        }
      }
      if (lose) {
        lost_after_n_.fetch_add(1);
        continue;
      }
      sendto(fd_, buf, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
    }
  }
  uint16_t to_;
  std::vector<uint16_t> seqs_, lost_after_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread th_;
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> seen_{0};
  std::atomic<uint16_t> first_seq_{0};
  std::atomic<uint32_t> dropped_{0}, lost_after_n_{0}, passed_again_{0}, resent_after_loss_{0};
  srtp_session_t* srtp_ = nullptr;
  bool engine_ = false;
  std::atomic<uint32_t> replayed_{0}, refused_{0}, first_refused_seq_{0};
};

struct WrapCase {
  const char* what;
  bool srtp;
};

class NumberWrap : public testsupport::host_fixture<::testing::TestWithParam<WrapCase>> {};

TEST_P(NumberWrap, LossAtTheSequenceWrapIsRepairedAndTheStreamStaysOne) {
  const WrapCase& c = GetParam();
  const uint32_t frames = FPS * 3;
  testsupport::temp_dir logs;
  const std::string d = logs.path().string();
  testsupport::H264Clip clip;
  ASSERT_TRUE(testsupport::make_h264_clip(d, frames, 4000000, &clip));

  testsupport::FarEndConfig fc;
  fc.relay.fwd.delay_us = 20000;
  fc.relay.rev.delay_us = 20000;
  fc.relay.run_ms = (frames / FPS + 30) * 1000;
  fc.relay.keep = true;  // the sender reports
  fc.peer.nack = 10;
  fc.peer.fec = testsupport::FecMode::renumbered;
  fc.peer.nack_wait_ms = 5;
  fc.peer.nack_retry_ms = 50;
  fc.peer.nack_tries = 4;
  fc.peer.playout_ms = PLAYOUT_MS;
  fc.peer.run_ms = fc.relay.run_ms;
  fc.peer.annexb_path = d + "/peer.h264";
  testsupport::FarEnd far(fc);
  ASSERT_EQ(far.start(), 1);
  SeqDropper fwd(far.rtp_port(), {0xFFFF, 0x0000}, {kLostAfter});

  void* tx = nullptr;
  RtpCallbackTable cb{};
  ASSERT_TRUE(RtpTransmitter_Create(&tx, &cb));
  // The SRTP seam answers the key request with bytes 0x5A, 0x5B, ...
  testsupport::SrtpSeam keys;
  uint8_t key[64];
  for (uint32_t i = 0; i < sizeof key; i++) key[i] = static_cast<uint8_t>(0x5A + i);
  if (c.srtp) {
    keys.attach(tx);
    ASSERT_TRUE(fwd.unprotect_with(key));
  }
  rtp_if_seam_t seam{};
  seam.user = c.srtp ? &keys : nullptr;
  seam.edit_cnf = [](void* user, tulo_cnf_t* cnf) {
    if (user != nullptr) static_cast<testsupport::SrtpSeam*>(user)->seam.edit_cnf(user, cnf);
    cnf->testmode = -1;
    cnf->buftime = PLAYOUT_MS;
  };
  static_cast<RtpTransmitter*>(tx)->seam = &seam;
  ASSERT_TRUE(fwd.start());
  // The ceiling has room for the clip and its parity and retransmissions
  // (video_bps is all the video sent).
  const RtpTransmitterParams p = testsupport::video_tx_params(fwd.port(), far.rtcp_port(), 6000000, 2, 3);
  g_forced_random.store(kStart);
  ASSERT_TRUE(RtpTransmitter_Start(tx, &p));

  // Timestamps pass 2^32 after 25 frames.
  const uint32_t ts0 = 0u - 25 * TS_STEP;
  auto next = std::chrono::steady_clock::now();
  for (uint32_t i = 0; i < frames; i++) {
    // The encoder thread and the FEC encoder draw their first numbers as
    // the media starts, which may come after Start and the first push:
    // keep the forced value until the first datagram is on the wire.
    if (i == 1) {
      const auto w0 = std::chrono::steady_clock::now();
      while (fwd.seen() == 0 && std::chrono::steady_clock::now() - w0 < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      g_forced_random.store(0);
      // A build whose engine does not call this program's random()
      // cannot start near the wrap.
      if (fwd.seen() > 0 && static_cast<uint16_t>(fwd.first_seq() - 0xFE00) > 64) {
        RtpTransmitter_Stop(tx);
        RtpTransmitter_Delete(tx);
        GTEST_SKIP() << "the engine's random() is not this program's: first sequence number " << fwd.first_seq();
      }
    }
    EXPECT_TRUE(RtpTransmitter_PushEncodedVideoFrameWithFormat(
        tx, clip.aus[i].data(), static_cast<int32_t>(clip.aus[i].size()), ts0 + i * TS_STEP, RTP_FORMAT_ANNEXB));
    next += std::chrono::milliseconds(1000 / FPS);
    std::this_thread::sleep_until(next);
  }
  g_forced_random.store(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * PLAYOUT_MS));
  EXPECT_TRUE(RtpTransmitter_Stop(tx));
  EXPECT_TRUE(RtpTransmitter_Delete(tx));
  fwd.stop();
  far.stop();
  const testsupport::PeerStats s = far.peer().stats();
  // Sender reports across the timestamp wrap: from one to the next, the RTP
  // time moves forward (modulo 2^32) as far as the NTP time at 90 kHz.
  uint32_t srs = 0, sr_wrapped = 0;
  bool have_prev = false;
  uint64_t ntp_prev = 0;
  uint32_t rtp_prev = 0;
  for (const testsupport::RelayDatagram& g : far.relay().kept()) {
    if (g.kind != 1 || g.data.size() < 20 || g.data[1] != 200) continue;
    const uint8_t* b = g.data.data();
    uint64_t ntp = 0;
    for (int i = 8; i < 16; i++) ntp = ntp << 8 | b[i];
    const uint32_t rtp = static_cast<uint32_t>(b[16] << 24 | b[17] << 16 | b[18] << 8 | b[19]);
    srs++;
    if (have_prev) {
      const double dntp = static_cast<double>(ntp - ntp_prev) / 4294967296.0;
      const int32_t drtp = static_cast<int32_t>(rtp - rtp_prev);
      EXPECT_NEAR(drtp, dntp * 90000.0, 0.1 * 90000.0) << "SR " << srs << " rtp " << rtp_prev << " -> " << rtp;
      if (rtp < rtp_prev) sr_wrapped++;
    }
    have_prev = true;
    ntp_prev = ntp;
    rtp_prev = rtp;
  }
  printf(
      "[wrap %s] first seq %u; SRTP refused %u (first seq %u) replayed %u; lost after the forwarder %u, sent on "
      "again %u (SRTP passed again %u)\n",
      c.what, fwd.first_seq(), fwd.refused(), fwd.first_refused_seq(), fwd.replayed(), fwd.lost_after(),
      fwd.resent_after_loss(), fwd.passed_again());
  printf("[wrap] dropped %u; received %llu expected %llu highest %u recovered NACK %llu FEC %llu lost %llu late %llu "
         "jumps %llu restarts %llu streams %llu frames %llu complete, %llu incomplete\n",
         fwd.dropped(), static_cast<unsigned long long>(s.received), static_cast<unsigned long long>(s.expected),
         s.highest_seq, static_cast<unsigned long long>(s.recovered_arq),
         static_cast<unsigned long long>(s.recovered_fec), static_cast<unsigned long long>(s.lost),
         static_cast<unsigned long long>(s.late), static_cast<unsigned long long>(s.jumps),
         static_cast<unsigned long long>(s.restarts), static_cast<unsigned long long>(s.streams),
         static_cast<unsigned long long>(s.frames_complete), static_cast<unsigned long long>(s.frames_incomplete));

  printf("[wrap %s] %u sender reports, %u across the timestamp wrap\n", c.what, srs, sr_wrapped);
  EXPECT_EQ(sr_wrapped, 1u) << "reports before and after the timestamp wrap";
  ASSERT_EQ(fwd.dropped(), 2u) << "the stream crossed 65535 -> 0";
  EXPECT_EQ(fwd.lost_after(), 1u);
  EXPECT_GE(fwd.resent_after_loss(), 1u) << "the packet lost after the forwarder came again and went on";
  EXPECT_LT(s.highest_seq, 0xFE00) << "the numbers went on past the wrap";
  EXPECT_LT(s.expected, 0x8000u) << "no false 65536 jump";
  EXPECT_EQ(fwd.refused(), 0u) << "every packet authenticates across the wrap";
  EXPECT_EQ(fwd.replayed(), 0u) << "a resent index comes as the datagram first sent, byte for byte";
  if (c.srtp) {
    EXPECT_GE(keys.keyed.load(), 1u);
  }
  EXPECT_EQ(s.streams, 1u);
  EXPECT_EQ(s.jumps, 0u);
  EXPECT_EQ(s.restarts, 0u);
  EXPECT_EQ(s.lost, 0u);
  EXPECT_GE(s.recovered_arq + s.recovered_fec, 1u);
  EXPECT_EQ(s.frames_incomplete, 0u);
  EXPECT_EQ(s.frames_complete, frames);
  if (testsupport::have_tools({"ffmpeg"})) {
    const testsupport::DecodeVerdict v = testsupport::judge_peer_output(clip, fc.peer.annexb_path, TS_STEP);
    ASSERT_TRUE(v.decoded);
    EXPECT_EQ(v.written, frames);
    EXPECT_EQ(v.damaged, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Sessions, NumberWrap,
                         ::testing::Values(WrapCase{"preset2", false}, WrapCase{"preset2_srtp", true}),
                         testsupport::name_by_what());

}  // namespace
