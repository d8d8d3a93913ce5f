// label: threads
// The relay over real loopback sockets: both directions, counters, the
// learned sender address, and the run that ends by itself.
#include "tools/skein_farend/relay.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "tools/skein_farend/farend_sock.h"

namespace relay_test {
namespace {

using testsupport::Relay;
using testsupport::RelayConfig;

struct Sock {
  int fd = -1;
  uint16_t port = 0;
  Sock() { fd = testsupport::farend_udp_bind("127.0.0.1", 0, &port); }
  ~Sock() {
    if (fd >= 0) close(fd);
  }
  void send_to(uint16_t to, const std::vector<uint8_t>& b) const {
    sockaddr_in a{};
    testsupport::farend_addr("127.0.0.1", to, &a);
    ASSERT_EQ(sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(b.size()));
  }
  // Datagrams until `n` arrived or nothing came for ms (by default a guard
  // against a hang: a relay thread on a busy machine may not run for a while).
  std::vector<std::vector<uint8_t>> recv_n(size_t n, int ms = 30000) const {
    std::vector<std::vector<uint8_t>> got;
    uint8_t buf[2048];
    while (got.size() < n) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, ms) != 1) break;
      ssize_t r = recv(fd, buf, sizeof buf, 0);
      if (r > 0) got.emplace_back(buf, buf + r);
    }
    return got;
  }
};

// Until the relay has taken `n` datagrams from the sender (a relay thread
// on a busy machine may not run for a while; a guard of 30 s).
bool wait_taken(const Relay& r, uint64_t n) {
  for (int i = 0; i < 6000; i++) {
    if (r.counters().fwd.link.in >= n) return true;
    usleep(5000);
  }
  return false;
}

// Datagrams the kernel dropped on a full receive queue of s (SO_RXQ_OVFL
// set), as one datagram sent to it carries the count.
uint32_t socket_drops(const Sock& s) {
  Sock probe;
  probe.send_to(s.port, {0});
  pollfd p{s.fd, POLLIN, 0};
  if (poll(&p, 1, 30000) != 1) return 0;
  uint8_t b[16];
  iovec iov{b, sizeof b};
  alignas(cmsghdr) char ctl[256];
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = ctl;
  mh.msg_controllen = sizeof ctl;
  if (recvmsg(s.fd, &mh, 0) < 0) return 0;
  uint32_t drops = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) memcpy(&drops, CMSG_DATA(c), sizeof drops);
  }
  return drops;
}

std::vector<uint8_t> numbered(uint32_t i, size_t size) {
  std::vector<uint8_t> b(size, static_cast<uint8_t>(i));
  memcpy(b.data(), &i, sizeof i);
  return b;
}

TEST(Relay, ForwardsBothDirectionsOfRtpAndRtcp) {
  Sock snd_rtp, snd_rtcp, rcv_rtp, rcv_rtcp;
  RelayConfig c;
  c.rcv_rtp_port = rcv_rtp.port;
  c.rcv_rtcp_port = rcv_rtcp.port;
  c.run_ms = 10000;
  Relay r(c);
  ASSERT_EQ(r.start(), 1);
  ASSERT_NE(r.rtp_port(), 0);
  for (uint32_t i = 0; i < 200; i++) snd_rtp.send_to(r.rtp_port(), numbered(i, 1200));
  snd_rtcp.send_to(r.rtcp_port(), numbered(7, 60));
  auto rtp = rcv_rtp.recv_n(200);
  ASSERT_EQ(rtp.size(), 200u);
  for (uint32_t i = 0; i < 200; i++) EXPECT_EQ(rtp[i], numbered(i, 1200)) << "in order, unchanged";
  ASSERT_EQ(rcv_rtcp.recv_n(1).size(), 1u);

  // The receiver answers to the relay's out port; the reply reaches the
  // sender's RTCP socket, learned from its datagram.
  rcv_rtcp.send_to(r.out_rtcp_port(), numbered(9, 32));
  auto back = snd_rtcp.recv_n(1);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0], numbered(9, 32));
  rcv_rtp.send_to(r.out_rtp_port(), numbered(10, 20));
  ASSERT_EQ(snd_rtp.recv_n(1).size(), 1u);

  r.stop();
  EXPECT_FALSE(r.running());
  auto k = r.counters();
  EXPECT_EQ(k.fwd.link.in, 201u);
  EXPECT_EQ(k.fwd.link.out, 201u);
  EXPECT_EQ(k.fwd.rtcp_in, 1u);
  EXPECT_EQ(k.rev.link.in, 2u);
  EXPECT_EQ(k.rev.link.out, 2u);
  EXPECT_EQ(k.fwd.send_err + k.rev.send_err + k.rcv_err + k.rev.no_peer, 0u);
}

TEST(Relay, BottleneckHoldsItsRateOverSockets) {
  Sock snd, rcv;
  RelayConfig c;
  c.rcv_rtp_port = rcv.port;
  c.fwd.rate_bps = 4000000;
  c.fwd.queue_ms = 100;
  Relay r(c);
  ASSERT_EQ(r.start(), 1);
  // The kernel stamps each datagram's arrival, so a reader that runs late
  // on a busy machine still sees when it came.
  ASSERT_TRUE(testsupport::farend_stamp_arrivals(rcv.fd));
  // A reader starved long enough overflows its socket: the kernel counts
  // what it dropped there (read below), so every datagram is accounted for.
  const int on = 1, big = 1 << 22;
  ASSERT_EQ(setsockopt(rcv.fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on), 0);
  (void)setsockopt(rcv.fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);  // capped by the system: fewer drops
  int64_t first = 0, last = 0;
  size_t n = 0;
  std::atomic<bool> all_out{false};  // the relay has stopped: what it sent is in the socket
  std::thread reader([&] {
    uint8_t buf[2048];
    sockaddr_in from{};
    bool err = false;
    for (;;) {
      pollfd p{rcv.fd, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) {
        if (all_out.load()) break;
        continue;
      }
      int64_t at = 0;
      if (testsupport::farend_recv_stamped(rcv.fd, buf, sizeof buf, &from, testsupport::farend_mono_us(),
                                           testsupport::farend_real_us(), &at, &err) <= 0) {
        continue;
      }
      last = at;
      if (n++ == 0) first = last;
    }
  });
  // 16 Mbit/s offered for half a second: the queue never runs dry.
  const int64_t t0 = testsupport::farend_mono_us();
  for (uint32_t i = 0; i < 1000; i++) {
    while (testsupport::farend_mono_us() < t0 + i * 500) usleep(100);
    snd.send_to(r.rtp_port(), numbered(i, 1000));
  }
  // Done when every datagram is passed or dropped by the link and the
  // queue's 100 ms have gone by, not after a silence; the relay's counters
  // then say what was still in flight at its stop.
  for (int i = 0; i < 6000; i++) {
    const auto k = r.counters();
    if (k.fwd.link.out + k.fwd.link.drop_queue >= 1000 && k.fwd.link.in >= 1000) break;
    usleep(5000);
  }
  usleep(200000);
  r.stop();
  all_out = true;
  reader.join();
  const uint32_t overflow = socket_drops(rcv);
  ASSERT_GT(n, 100u);
  const auto k = r.counters();
  EXPECT_EQ(k.fwd.link.out, n + overflow + k.fwd.at_stop + k.fwd.send_err)
      << n << " read, " << overflow << " overflowed, " << k.fwd.at_stop << " at the stop";
  EXPECT_EQ(k.fwd.link.out + k.fwd.link.drop_queue, 1000u);
  // Four times the link's rate was offered: the drop-tail queue filled and
  // dropped, and no packet waited longer than the 100 ms queue (on the
  // relay's arrival stamps).
  EXPECT_GT(k.fwd.link.drop_queue, 0u);
  EXPECT_GT(k.fwd.link.queue_us_max, 50000u);
  EXPECT_LE(k.fwd.link.queue_us_max, 100000u);
  // Over real sockets a relay thread stalled on a loaded machine shifts
  // departures both ways, so the rate seen here only has to show that the
  // bottleneck paced the datagrams (unpaced they come at the 16 Mbit/s
  // offered); the exact rate is the link model's test.
  const double bps = (n - 1) * 1000 * 8 / ((last - first) / 1e6);
  EXPECT_GT(bps, 2e6);
  EXPECT_LT(bps, 8e6);
}

// A datagram read late carries the time it arrived: the relay's links
// take that, so a relay starved on a busy machine measures no queue of its
// own making.
TEST(Relay, ReadLateStillKnowsWhenTheDatagramCame) {
  Sock snd, rcv;
  ASSERT_TRUE(testsupport::farend_stamp_arrivals(rcv.fd));
  uint8_t buf[2048];
  sockaddr_in from{};
  int64_t at = 0;
  bool err = true;
  // The kernel may switch its arrival stamps on a moment after the first
  // socket asks for them (until then a datagram is stamped when read):
  // wait until one arrives stamped before it is read.
  bool stamped = false;
  for (int i = 0; i < 200 && !stamped; i++) {
    snd.send_to(rcv.port, numbered(0, 10));
    pollfd w{rcv.fd, POLLIN, 0};
    ASSERT_EQ(poll(&w, 1, 10000), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int64_t t = testsupport::farend_mono_us();
    ASSERT_EQ(testsupport::farend_recv_stamped(rcv.fd, buf, sizeof buf, &from, t, testsupport::farend_real_us(), &at,
                                               &err),
              10);
    stamped = at < t - 1000;
  }
  ASSERT_TRUE(stamped) << "no datagram came with its arrival stamp";
  // The wall clock against the monotonic one, before the send and at the
  // read: the stamp is on the wall clock, so a step of it in between (a
  // virtual machine's time service stepped it by 500 us ten times a second
  // for a while here) moves the arrival by as much.
  const int64_t before = testsupport::farend_mono_us();
  const int64_t before_real = testsupport::farend_real_us();
  const int64_t before_apart = testsupport::farend_mono_us() - before;
  snd.send_to(rcv.port, numbered(1, 100));
  pollfd p{rcv.fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int64_t now = testsupport::farend_mono_us();
  const int64_t real = testsupport::farend_real_us();
  // The two clocks are read a moment apart (longer when the thread was
  // preempted in between): the arrival may come out that much early, and
  // the step that much off.
  const int64_t apart = testsupport::farend_mono_us() - now;
  const int64_t step = (real - now) - (before_real - before);
  ASSERT_EQ(testsupport::farend_recv_stamped(rcv.fd, buf, sizeof buf, &from, now, real, &at, &err), 100);
  EXPECT_FALSE(err);
  EXPECT_EQ(ntohs(from.sin_port), snd.port);
  // Stamped between the send and the poll that saw it, the 50 ms nap after.
  EXPECT_GE(at, before - apart - before_apart - 100 - std::max<int64_t>(0, step))
      << "the wall clock moved by " << step << " us";
  EXPECT_LE(at, now - 50000 + apart + std::max<int64_t>(0, -step)) << "the wall clock moved by " << step << " us";
  EXPECT_EQ(testsupport::farend_recv_stamped(rcv.fd, buf, sizeof buf, &from, now, real, &at, &err), -1);
  EXPECT_FALSE(err) << "nothing waiting is no error";
}

TEST(Relay, ImpairsOnlyRtpWhenAsked) {
  Sock snd_rtp, snd_rtcp, rcv_rtp, rcv_rtcp;
  RelayConfig c;
  c.rcv_rtp_port = rcv_rtp.port;
  c.rcv_rtcp_port = rcv_rtcp.port;
  c.fwd.loss = 1.0;
  c.impair_rtcp = false;
  Relay r(c);
  ASSERT_EQ(r.start(), 1);
  for (uint32_t i = 0; i < 20; i++) snd_rtp.send_to(r.rtp_port(), numbered(i, 100));
  for (uint32_t i = 0; i < 5; i++) snd_rtcp.send_to(r.rtcp_port(), numbered(i, 40));
  EXPECT_EQ(rcv_rtcp.recv_n(5).size(), 5u);
  ASSERT_TRUE(wait_taken(r, 25));
  EXPECT_TRUE(rcv_rtp.recv_n(1, 100).empty());
  r.stop();
  auto k = r.counters();
  EXPECT_EQ(k.fwd.link.drop_loss, 20u);
  EXPECT_EQ(k.fwd.link.out, 5u);
}

TEST(Relay, ImpairmentsChangeWhileItRuns) {
  Sock snd, rcv;
  RelayConfig c;
  c.rcv_rtp_port = rcv.port;
  Relay r(c);
  ASSERT_EQ(r.start(), 1);
  for (uint32_t i = 0; i < 10; i++) snd.send_to(r.rtp_port(), numbered(i, 100));
  ASSERT_EQ(rcv.recv_n(10).size(), 10u);
  testsupport::LinkConfig cut;
  cut.loss = 1.0;
  r.set_fwd(cut);
  for (uint32_t i = 10; i < 20; i++) snd.send_to(r.rtp_port(), numbered(i, 100));
  ASSERT_TRUE(wait_taken(r, 20));  // all ten met the cut link
  EXPECT_TRUE(rcv.recv_n(1, 100).empty());
  r.set_fwd(testsupport::LinkConfig{});
  snd.send_to(r.rtp_port(), numbered(20, 100));
  auto back = rcv.recv_n(1);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0], numbered(20, 100));
  r.stop();
  EXPECT_EQ(r.counters().fwd.link.drop_loss, 10u);
}

TEST(Relay, ReverseBeforeTheSenderSpokeHasNowhereToGo) {
  Sock rcv_rtcp;
  RelayConfig c;
  c.rcv_rtcp_port = rcv_rtcp.port;
  Relay r(c);
  ASSERT_EQ(r.start(), 1);
  rcv_rtcp.send_to(r.out_rtcp_port(), numbered(1, 32));
  // The relay has taken it once its counter shows it.
  for (int i = 0; i < 6000 && r.counters().rev.no_peer == 0; i++) usleep(5000);  // a guard of 30 s
  r.stop();
  EXPECT_EQ(r.counters().rev.no_peer, 1u);
}

TEST(Relay, RunEndsByItselfAndClosesItsSockets) {
  RelayConfig c;
  c.run_ms = 150;
  const int64_t t0 = testsupport::farend_mono_us();
  {
    Relay r(c);
    ASSERT_EQ(r.start(), 1);
    EXPECT_TRUE(r.running());
    r.wait();
    EXPECT_FALSE(r.running());
    // The port is free again once the run has ended.
    uint16_t port = 0;
    int fd = testsupport::farend_udp_bind("127.0.0.1", r.rtp_port(), &port);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
  }
  const int64_t took = testsupport::farend_mono_us() - t0;
  EXPECT_GE(took, 150000);
  EXPECT_LT(took, 2000000);
}

}  // namespace
}  // namespace relay_test
