// label: threads
// A link slower than video_bps with a deep modem queue: the loopback of a
// network namespace of the test's own shaped to 2 Mbit/s with a 2 s queue,
// a host pushing about 3 Mbit/s of video and its audio in real time at
// video_bps 4 Mbit/s, presets 1 to 4, to far ends that answer as the
// preset's receiver does. The video backlog waits in the library, not in
// its threads: every audio push is taken and every audio frame reaches its
// far end, audio leaves the link in every 2 s of the stream after its
// start, the host's Updates are answered, the receiver's reports are
// heard, and Stop sends what it can within its bound and counts the rest,
// frame for frame, in the last statistics.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "interface/libSkein.h"
#include "support/sanitized.h"
#include "support/adts.h"
#include "support/farend.h"
#include "support/host_params.h"
#include "support/net_if.h"
#include "support/param_name.h"
#include "support/temp_dir.h"
#include "support/test_h264.h"
#include "tulo/media/enc/avc_pktz.h"

namespace rtp_if_slow_link_test {
namespace {

using clk = std::chrono::steady_clock;

constexpr const char* kModemLink = "tbf rate 2mbit burst 32kbit latency 2000ms";
constexpr uint32_t kFps = 25;
constexpr uint32_t kSeconds = 8;
constexpr uint32_t kVideo = kFps * kSeconds;
constexpr uint32_t kAudio = kSeconds * 48000 / 1024;  // 1024-sample frames at 48 kHz
constexpr uint8_t kNalSlice = 1;

// Every UDP datagram as it leaves the loopback's queue, with the kernel's
// stamp of that moment (a packet socket sees what the queue lets out, as
// it is received).
class LoCapture {
 public:
  struct Pkt {
    int64_t us;
    uint16_t dport;
    uint32_t bytes;  // the IP datagram
  };
  bool start() {
    fd_ = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
    if (fd_ < 0) return false;
    sockaddr_ll a{};
    a.sll_family = AF_PACKET;
    a.sll_protocol = htons(ETH_P_IP);
    a.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    const int on = 1, buf = 32 << 20;
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on) != 0)
      return false;
    // Each packet queued whole: the buffer takes seconds of the link, past
    // the system's limit for others (the namespace is the test's own).
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf) != 0)
      (void)setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);  // lost packets are counted
    run_ = true;
    th_ = std::thread([this] { loop(); });
    return true;
  }
  void stop() {
    run_ = false;
    if (th_.joinable()) th_.join();
    if (fd_ >= 0) {
      tpacket_stats st{};
      socklen_t len = sizeof st;
      if (getsockopt(fd_, SOL_PACKET, PACKET_STATISTICS, &st, &len) == 0) lost_ = st.tp_drops;
      close(fd_);
    }
    fd_ = -1;
  }
  // Packets the capture's buffer had no room for.
  uint32_t lost() const { return lost_; }
  ~LoCapture() { stop(); }
  std::vector<Pkt> packets() {
    std::lock_guard<std::mutex> lk(m_);
    return pkts_;
  }

 private:
  void loop() {
    while (run_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      while (read_one()) {
      }
    }
  }
  // One packet if one is queued.
  bool read_one() {
    uint8_t b[64];
    sockaddr_ll from{};
    alignas(cmsghdr) uint8_t ctl[64];
    iovec iov{b, sizeof b};
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctl;
    mh.msg_controllen = sizeof ctl;
    const ssize_t n = recvmsg(fd_, &mh, MSG_DONTWAIT);
    if (n < 0) return false;
    // The loopback shows each packet once, as it comes out of the queue.
    if (n < 28) return true;
    const ip* h = reinterpret_cast<const ip*>(b);
    const size_t ihl = static_cast<size_t>(h->ip_hl) * 4;
    if (h->ip_p != IPPROTO_UDP || ihl + 8 > static_cast<size_t>(n)) return true;
    const udphdr* u = reinterpret_cast<const udphdr*>(b + ihl);
    int64_t us = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP) {
        timeval tv{};
        memcpy(&tv, CMSG_DATA(c), sizeof tv);
        us = static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
      }
    }
    std::lock_guard<std::mutex> lk(m_);
    pkts_.push_back({us, ntohs(u->uh_dport), ntohs(h->ip_len)});
    return true;
  }
  int fd_ = -1;
  uint32_t lost_ = 0;
  std::atomic<bool> run_{false};
  std::thread th_;
  std::mutex m_;
  std::vector<Pkt> pkts_;
};

// The far end of one medium as the preset's receiver answers.
testsupport::PeerConfig peer_config(uint32_t preset, bool video) {
  const bool arq = preset == 2 || preset == 4;
  testsupport::PeerConfig c;
  c.media_type = video ? 1 : 0;
  c.clock_rate = video ? 90000 : 48000;
  c.ssrc = video ? 0x7EED0001u : 0x7EED0002u;
  c.nack = arq ? 10 : 0;
  c.arc = preset == 4;
  c.fec = !video ? testsupport::FecMode::none : arq ? testsupport::FecMode::renumbered : testsupport::FecMode::plain;
  c.rr_ms = 200;
  c.run_ms = 120000;
  return c;
}

// What the host saw of one medium's statistics.
struct Stats {
  std::mutex m;
  RtpSendStats last[2] = {};  // video, audio: the last statistics at Stop
  int lasts[2] = {0, 0};
  static void on_stats(const RtpSendStats* s, void* u) {
    auto* me = static_cast<Stats*>(u);
    if (s->last == 0) return;
    const int i = s->medium == RTP_MEDIUM_VIDEO ? 0 : 1;
    std::lock_guard<std::mutex> lk(me->m);
    me->last[i] = *s;
    me->lasts[i]++;
  }
};

struct LinkCase {
  const char* what;
  uint32_t preset;
};

class RtpIfSlowLink : public testsupport::host_fixture<::testing::TestWithParam<LinkCase>> {};

TEST_P(RtpIfSlowLink, TheBacklogWaitsInTheLibraryAndStopCountsWhatItDrops) {
  SKEIN_TEST_IN_SHAPED_NETNS(kModemLink);
  const LinkCase c = GetParam();
  testsupport::FbPeer video_peer(peer_config(c.preset, true));
  testsupport::FbPeer audio_peer(peer_config(c.preset, false));
  ASSERT_EQ(video_peer.start(), 1);
  ASSERT_EQ(audio_peer.start(), 1);
  LoCapture cap;
  ASSERT_TRUE(cap.start()) << "a packet socket on the loopback: " << strerror(errno);
  testsupport::temp_dir dir;
  Stats stats;
  RtpCallbackTable cb{};
  cb.on_send_stats = Stats::on_stats;
  cb.user = &stats;
  void* tx = nullptr;
  ASSERT_TRUE(RtpTransmitter_Create(&tx, &cb));
  ASSERT_TRUE(RtpTransmitter_SetLogFolder(tx, dir.path().c_str()));
  RtpTransmitterParams p =
      testsupport::video_tx_params(video_peer.rtp_port(), video_peer.rtcp_port(), 4000000, c.preset, 3);
  p.mode = RTP_MODE_VIDEO_AUDIO;
  p.ports[2] = audio_peer.rtp_port();
  p.ports[3] = audio_peer.rtcp_port();
  ASSERT_TRUE(RtpTransmitter_Start(tx, &p));

  // About 2.9 Mbit/s of video: an IDR of 30000 bytes a second, slices of
  // 14000 between; audio frames of 300 bytes.
  std::atomic<uint32_t> video_taken{0}, audio_refused{0}, updates_refused{0};
  std::atomic<bool> pushing{true};
  std::thread video([&] {
    const std::vector<uint8_t> idr = test_h264_access_unit(AVC_NAL_IDR, 30000);
    const std::vector<uint8_t> slice = test_h264_access_unit(kNalSlice, 14000);
    const auto t0 = clk::now();
    for (uint32_t i = 0; i < kVideo; i++) {
      std::this_thread::sleep_until(t0 + std::chrono::microseconds(1000000ll * i / kFps));
      const std::vector<uint8_t>& au = i % kFps == 0 ? idr : slice;
      if (RtpTransmitter_PushEncodedVideoFrame(tx, au.data(), static_cast<int32_t>(au.size()), i * (90000ull / kFps)))
        video_taken++;
    }
  });
  std::thread sound([&] {
    const std::vector<uint8_t> f = testsupport::adts(300);
    const auto t0 = clk::now();
    for (uint32_t i = 0; i < kAudio; i++) {
      std::this_thread::sleep_until(t0 + std::chrono::microseconds(1000000ll * 1024 * i / 48000));
      if (!RtpTransmitter_PushEncodedAudioFrame(tx, f.data(), static_cast<int32_t>(f.size()), i * 1024ull))
        audio_refused++;
    }
  });
  // The host's control calls, answered beside the backlog.
  std::thread control([&] {
    while (pushing.load()) {
      RtpTransmitterParams u{};
      u.video_bps = 4000000;
      if (!RtpTransmitter_Update(tx, &u)) updates_refused++;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  video.join();
  sound.join();
  pushing = false;
  control.join();
  const auto t_stop = clk::now();
  EXPECT_TRUE(RtpTransmitter_Stop(tx));
  const double stop_s = std::chrono::duration<double>(clk::now() - t_stop).count();
  EXPECT_TRUE(RtpTransmitter_Delete(tx));
  // What Stop sent is still in the link's queue: the far ends read until
  // nothing more has come for 3 s.
  uint64_t seen = 0;
  for (auto quiet = clk::now(); clk::now() - quiet < std::chrono::seconds(3);) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const uint64_t n = video_peer.stats().received + audio_peer.stats().received;
    if (n != seen) quiet = clk::now();
    seen = n;
  }
  video_peer.stop();
  audio_peer.stop();
  cap.stop();
  const testsupport::PeerStats vs = video_peer.stats(), as = audio_peer.stats();
  RtpSendStats last[2];
  int lasts[2];
  {
    std::lock_guard<std::mutex> lk(stats.m);
    std::copy(std::begin(stats.last), std::end(stats.last), last);
    std::copy(std::begin(stats.lasts), std::end(stats.lasts), lasts);
  }

  // Per window of the link's queue time (2 s) of the stream, from the
  // capture stamps: the audio datagrams and the video bytes the link
  // carried. Within a window the queue is first come, first served: a
  // burst of video puts the audio behind it for a while, up to the
  // queue's time. The first window holds the sessions' start, which a
  // loaded machine runs late (seen: 2 to 15 audio datagrams and 0 to 41 kB
  // of video on the link in it, its audio leaving 1.1 to 2.7 s after the
  // push, no backlog yet): the windows after it are judged, where the
  // video backlog in the library grows.
  constexpr int64_t kWindowUs = 2000000;
  const std::vector<LoCapture::Pkt> pkts = cap.packets();
  std::map<int64_t, uint32_t> audio_per_w;
  std::map<int64_t, uint64_t> video_per_w;
  int64_t t0 = -1;
  for (const LoCapture::Pkt& k : pkts) {
    if (k.dport != audio_peer.rtp_port() && k.dport != video_peer.rtp_port()) continue;
    if (t0 < 0) t0 = k.us;
    const int64_t w = (k.us - t0) / kWindowUs;
    if (k.dport == audio_peer.rtp_port())
      audio_per_w[w]++;
    else
      video_per_w[w] += k.bytes;
  }
  constexpr int64_t kWindows = kSeconds * 1000000ll / kWindowUs - 1;  // the whole windows of the stream
  uint32_t audio_min = UINT32_MAX;
  uint64_t video_bytes = 0;
  for (int64_t w = 1; w < kWindows; w++) {
    audio_min = std::min(audio_min, audio_per_w[w]);
    video_bytes += video_per_w[w];
  }
  const double video_mbps = video_bytes * 8.0 / ((kWindows - 1) * kWindowUs);
  const uint32_t v_sent = video_taken.load() - last[0].dropped_frames;
  printf(
      "[ figure ] preset %u: video taken %u of %u, %u dropped at Stop, far end %llu complete %llu in all; audio "
      "refused %u of %u, %llu received, %u dropped at Stop; least audio in a window after the start %u, video %.2f "
      "Mbit/s; Updates refused %u; Stop %.2f s\n",
      c.preset, video_taken.load(), kVideo, last[0].dropped_frames, static_cast<unsigned long long>(vs.frames_complete),
      static_cast<unsigned long long>(vs.frames_complete + vs.frames_incomplete), audio_refused.load(), kAudio,
      static_cast<unsigned long long>(as.received), last[1].dropped_frames, audio_min, video_mbps,
      updates_refused.load(), stop_s);

  ASSERT_EQ(cap.lost(), 0u) << "the capture kept up with the link";
  // The audio whole: every push taken, every frame at the far end, in
  // every window after the start at least half of what the host pushed in
  // one.
  EXPECT_EQ(audio_refused.load(), 0u);
  EXPECT_EQ(last[1].dropped_frames, 0u);
  EXPECT_EQ(as.received, kAudio);
  // The windows are the scheduler's under a sanitizer on 2 cores (a
  // TSan run sent nothing for 2 s): the release stage judges them.
  if (!testsupport::kSanitized) {
    EXPECT_GE(audio_min, kAudio * kWindowUs / (kSeconds * 1000000ll) / 2) << "audio waited behind the video";
    // The link kept busy with video (2 Mbit/s less the audio and the
    // headers).
    EXPECT_GE(video_mbps, 1.2);
  }
  // The host's calls and the receiver's reports served.
  EXPECT_EQ(updates_refused.load(), 0u);
  EXPECT_EQ(last[0].reports, 1u);
  EXPECT_EQ(last[1].reports, 1u);
  // Stop: one last statistics of each medium; the backlog was seconds of
  // the link's time, more than Stop sends: what it dropped is counted, and
  // the frames the far end got are the others.
  EXPECT_EQ(lasts[0], 1);
  EXPECT_EQ(lasts[1], 1);
  EXPECT_GT(last[0].dropped_frames, 0u);
  EXPECT_LE(vs.frames_complete, v_sent);
  EXPECT_GE(vs.frames_complete + vs.frames_incomplete, v_sent);
  EXPECT_LT(stop_s, 10.0) << "a guard against a Stop that waits for the backlog";
}

INSTANTIATE_TEST_SUITE_P(Presets, RtpIfSlowLink,
                         ::testing::Values(LinkCase{"preset1", 1}, LinkCase{"preset2", 2}, LinkCase{"preset3", 3},
                                           LinkCase{"preset4", 4}),
                         testsupport::name_by_what{});

}  // namespace
}  // namespace rtp_if_slow_link_test
