/*
 * Collects what transmitters send to loopback and turns it into per-stream counters and frame
 * times. The constructor opens four sockets per transmitter and puts them, with an eventfd, into
 * one epoll set. The thread begun by start() drains each ready socket: RTCP is only counted, while
 * RTP updates the stream its socket is tied to. The counters and frame lists are plain members
 * written by that thread, so readers wait for stop(), which joins it after a last drain.
 */
#include "bench/host/rtp_sink.h"

#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace host_bench {

namespace {

int64_t ts_ns(const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

int64_t realtime_ns() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return ts_ns(t);
}

// A UDP socket on 127.0.0.1, any port, with kernel receive timestamps and
// a receive buffer that holds a burst of 16 large frames.
int open_sock(uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1, buf = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  // Beyond rmem_max only with CAP_NET_ADMIN; the plain call is the fallback.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

uint32_t be32(const uint8_t* p) { return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]; }
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

constexpr int RENUMBERED_PT = 109;

// The RTP header of the media packet a datagram carries: its own, or for
// the FEC presets' renumbered originals (payload type 109, header
// extension 0x0079 of 5 words) the original's, which follows the
// extension's two FEC words. Null for a parity packet.
const uint8_t* media_header(const uint8_t* b, size_t n, int pt) {
  constexpr uint16_t XHDR_PROFILE = 0x0079, XHDR_WORDS_ORIGINAL = 5;
  if ((b[1] & 0x7F) == pt) return b;
  if ((b[1] & 0x7F) != RENUMBERED_PT) return nullptr;
  const size_t xhdr = 12 + 4 * size_t{b[0] & 0x0Fu};
  // Four bytes of extension header and five words (20 bytes) must be present. Without CSRCs xhdr
  // is 12, so n is at least 36 and the header returned at byte 24 has its full 12 bytes.
  if ((b[0] & 0x10) == 0 || n < xhdr + 4 + 20) return nullptr;
  if (be16(b + xhdr) != XHDR_PROFILE || be16(b + xhdr + 2) != XHDR_WORDS_ORIGINAL) return nullptr;
  return b + xhdr + 4 + 8;
}

}  // namespace

RtpSink::RtpSink(int count, int video_pt, int audio_pt, size_t frames_hint)
    : ports_(static_cast<size_t>(count)), rx_(static_cast<size_t>(count) * 2) {
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epfd_ < 0 || wake_ < 0) {
    ok_ = false;
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  // This tag is above any socket index, so run() ignores the eventfd's event and just tests
  // running_ again.
  ev.data.u32 = UINT32_MAX;
  epoll_ctl(epfd_, EPOLL_CTL_ADD, wake_, &ev);
  for (int tx = 0; tx < count; tx++) {
    for (int k = 0; k < 4; k++) {
      Sock s;
      s.fd = open_sock(ports_[tx].port[k]);
      // Even k is RTP and odd k is RTCP: transmitter 3 feeds streams 6 (video) and 7 (audio), its
      // other two sockets get -1.
      s.stream = k % 2 == 0 ? tx * 2 + k / 2 : -1;
      if (s.fd < 0) {
        ok_ = false;
        return;
      }
      ev.data.u32 = static_cast<uint32_t>(socks_.size());
      socks_.push_back(s);
      if (epoll_ctl(epfd_, EPOLL_CTL_ADD, s.fd, &ev) != 0) ok_ = false;
    }
    rx_[tx * 2].pt = video_pt;
    rx_[tx * 2 + 1].pt = audio_pt;
    rx_[tx * 2].frames.reserve(frames_hint);
    rx_[tx * 2 + 1].frames.reserve(frames_hint * 2);
  }
}

RtpSink::~RtpSink() {
  stop();
  for (const Sock& s : socks_) close(s.fd);
  if (wake_ >= 0) close(wake_);
  if (epfd_ >= 0) close(epfd_);
}

bool RtpSink::start(const std::vector<int>& cpus, bool busy) {
  if (!ok_ || thr_.joinable()) return false;
  // Both flags are set before the thread exists; otherwise run() could find running_ false and
  // leave its loop at once.
  running_ = true;
  busy_ = busy;
  thr_ = std::thread([this] { run(); });
  handle_ = thr_.native_handle();
  while (tid_.load() == 0) std::this_thread::yield();
  if (!cpus.empty()) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    pthread_setaffinity_np(handle_, sizeof set, &set);
  }
  return true;
}

void RtpSink::stop() {
  if (!thr_.joinable()) return;
  running_ = false;
  const uint64_t one = 1;
  if (write(wake_, &one, sizeof one) < 0) {
    // The thread still sees running_ at its next 100 ms wake-up.
  }
  thr_.join();
}

// Gives 0 once stop() has joined the thread, so take the reading before stopping.
int64_t RtpSink::thread_cpu_ns() const {
  clockid_t id;
  timespec t{};
  if (!thr_.joinable() || pthread_getcpuclockid(handle_, &id) != 0 || clock_gettime(id, &t) != 0) return 0;
  return ts_ns(t);
}

void RtpSink::run() {
  tid_ = gettid();
  epoll_event evs[64];
  while (running_.load()) {
    // A negative n, as after a signal, skips the loop below and the wait is repeated.
    const int n = epoll_wait(epfd_, evs, 64, busy_ ? 0 : 100);
    for (int i = 0; i < n; i++)
      if (evs[i].data.u32 < socks_.size()) drain(static_cast<int>(evs[i].data.u32));
  }
  // What is still queued arrived before the stop.
  for (size_t i = 0; i < socks_.size(); i++) drain(static_cast<int>(i));
}

void RtpSink::drain(int sock_index) {
  const Sock& s = socks_[static_cast<size_t>(sock_index)];
  uint8_t buf[2048];
  alignas(cmsghdr) char ctl[256];
  for (;;) {
    iovec iov{buf, sizeof buf};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctl;
    mh.msg_controllen = sizeof ctl;
    const ssize_t n = recvmsg(s.fd, &mh, 0);
    // The sockets are non-blocking, so an empty queue ends the loop here, as does any other
    // receive error.
    if (n < 0) return;
    if (s.stream < 0) {
      rtcp_packets_++;
      continue;
    }
    int64_t at = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec t;
        memcpy(&t, CMSG_DATA(c), sizeof t);
        at = ts_ns(t);
      }
    }
    // The fallback reads the same clock as the kernel's stamps, so the times stay comparable.
    if (at == 0) at = realtime_ns();
    StreamRx& r = rx_[static_cast<size_t>(s.stream)];
    r.packets++;
    r.bytes += static_cast<uint64_t>(n);
    if (r.first_ns == 0) r.first_ns = at;
    r.last_ns = at;
    // Such packets are already in packets and bytes; bad and other_pt are subsets of those totals.
    if (n < 12 || (buf[0] >> 6) != 2) {
      r.bad++;
      continue;
    }
    const uint8_t* h = media_header(buf, static_cast<size_t>(n), r.pt);
    if (h == nullptr) {
      r.other_pt++;
      continue;
    }
    const uint32_t ts = be32(h + 4);
    // Only the latest frame is compared: timestamps 0, 0, 3600 give two entries, and a late packet
    // of the first would open a third.
    if (r.frames.empty() || r.frames.back().ts != ts) r.frames.push_back({ts, at, 0});
    if ((h[1] & 0x80) != 0 && r.frames.back().marker_ns == 0) r.frames.back().marker_ns = at;
  }
}

}  // namespace host_bench
