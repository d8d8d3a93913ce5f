// Sends into a full socket: a link much slower than the sends (a token
// bucket of 1 kbit/s on the loopback of a network namespace of the test's
// own) holds what the socket sent, so the socket stays full for the test.
// The batch send's retry in the other blocking mode and the mode restored
// after it, the untried packets of a stopped batch, and a send pass that
// waits once and then leaves the rest untried.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/chan_rig.h"
#include "support/dblog_capture.h"
#include "support/net_if.h"
#include "tulo/rtp/rtpstack_api.h"
#include "tulo/runtime/tusock.h"

namespace rtpstack_full_socket_test {
namespace {

using namespace testsupport::chanrig;

// Drains about a datagram in ten seconds; its queue takes far more than
// the socket's buffer.
constexpr const char* kSlowLink = "tbf rate 1kbit burst 4kb limit 4mb";
constexpr uint32_t kPkts = 5;

const sockaddr* sa(const sockaddr_in& a) { return reinterpret_cast<const sockaddr*>(&a); }

// Fills fd's send buffer with datagrams to the peer: true once it refuses one.
bool fill(int fd, const sockaddr_in& to) {
  const std::vector<uint8_t> b(1200, 0);
  for (int n = 0; n < 100000; ++n)
    if (sendto(fd, b.data(), b.size(), MSG_DONTWAIT, sa(to), sizeof to) < 0) return errno == EAGAIN;
  return false;
}

bool nonblocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

int64_t send_timeout_us(int fd) {
  timeval tv{};
  socklen_t len = sizeof tv;
  if (getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len) != 0) return -1;
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// A channel with SRTP whose socket is full, and kPkts packets for it.
struct Full {
  Peer peer;
  Chan ch;
  std::vector<std::vector<uint8_t>> bufs;
  std::vector<uint32_t> prot;
  std::vector<rtpstack_batch_pkt_t> pkts;
  int64_t timeout_at_open = 0;
  bool open(uint32_t nonblock, uint32_t retry) {
    Opts o;
    o.nonblock = nonblock;
    o.snd_retry = retry;
    o.snd_timeout_us = 10000;
    o.srtp[0] = 1, o.srtp[1] = 2, o.srtp[2] = 1, o.srtp[3] = 2;
    o.srtp_snd_ssrc = kOwnSsrc;
    if (!ch.open(sa(peer.addr), sizeof peer.addr, sa(peer.addr), sizeof peer.addr, o)) return false;
    timeout_at_open = send_timeout_us(ch.rtp->fd);
    prot.assign(kPkts, 0);
    for (uint32_t i = 0; i < kPkts; ++i) {
      std::vector<uint8_t> b = rtp_packet(static_cast<uint16_t>(10 + i), kOwnSsrc, 96, 1000);
      b.resize(b.size() + SRTP_MAX_TRAILER_LEN);
      bufs.push_back(std::move(b));
    }
    for (uint32_t i = 0; i < kPkts; ++i) {
      rtpstack_batch_pkt_t p{};
      p.pkt = bufs[i].data();
      p.len = 1012;
      p.room = static_cast<uint32_t>(bufs[i].size());
      p.p_protected = &prot[i];
      pkts.push_back(p);
    }
    return fill(ch.rtp->fd, peer.addr);
  }
  uint32_t counted() const { return ch.s->snd.pkt_cnt; }
};

struct RetryCase {
  std::string what;
  uint32_t nonblock;
  uint32_t retry;
  uint32_t stop;
};

class RtpstackFullSocket : public ::testing::TestWithParam<RetryCase> {};

// Without a pass: a full socket's refusal is retried once in the other
// blocking mode (when retry is on) and the socket's mode comes back; the
// batch goes on to the next packet as one-by-one sends would, or, as a
// stopping batch, ends there, the rest untried: not counted, but protected.
TEST_P(RtpstackFullSocket, BatchRetriesInTheOtherModeAndRestoresIt) {
  SKEIN_TEST_IN_SHAPED_NETNS(kSlowLink);
  const RetryCase& c = GetParam();
  DblogCapture log;
  Full f;
  ASSERT_TRUE(f.open(c.nonblock, c.retry)) << "the socket fills";
  ASSERT_EQ(rtpstack_rtpsend_batch(f.ch.rtp, f.pkts, nullptr, c.stop), 1);
  const std::string retry_line =
      c.nonblock != 0 ? "(block:0) -> retry to send (block:1)" : "(block:1) -> retry to send (block:0)";
  EXPECT_EQ(log.has(retry_line), c.retry != 0);
  EXPECT_EQ(nonblocking(f.ch.rtp->fd), c.nonblock != 0) << "the socket's mode is back";
  EXPECT_EQ(send_timeout_us(f.ch.rtp->fd), f.timeout_at_open);
  EXPECT_EQ(f.pkts[0].result, -1);
  EXPECT_EQ(f.pkts[0].err, EAGAIN);
  EXPECT_EQ(f.pkts[0].bl_untried, 0u);
  for (uint32_t i = 1; i < kPkts; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(f.pkts[i].bl_untried, c.stop);
    EXPECT_EQ(f.pkts[i].result, c.stop != 0 ? 0 : -1);
    EXPECT_EQ(f.prot[i], 1u) << "protected, tried or not";
  }
  EXPECT_EQ(f.counted(), c.stop != 0 ? 1u : kPkts) << "the untried ones are not counted";
}

INSTANTIATE_TEST_SUITE_P(Table, RtpstackFullSocket,
                         ::testing::Values(RetryCase{"nonblocking", 1, 1, 0}, RetryCase{"nonblocking_stop", 1, 1, 1},
                                           RetryCase{"blocking", 0, 1, 0}, RetryCase{"blocking_stop", 0, 1, 1},
                                           RetryCase{"without_retry", 1, 0, 0},
                                           RetryCase{"without_retry_stop", 1, 0, 1}),
                         [](const ::testing::TestParamInfo<RetryCase>& i) { return i.param.what; });

// A pass offers each send without waiting and takes one wait, bounded by
// its wait_us also where the socket has no time-out of its own; after a
// refusal it may not wait for, the rest of the pass is not tried.
TEST(RtpstackFullSocketPass, OneWaitThenTheRestUntried) {
  SKEIN_TEST_IN_SHAPED_NETNS(kSlowLink);
  for (uint32_t nonblock : {0u, 1u}) {
    for (uint32_t stop : {0u, 1u}) {
      SCOPED_TRACE(std::string(nonblock != 0 ? "nonblocking" : "blocking") + (stop != 0 ? " stop" : ""));
      DblogCapture log;
      Full f;
      ASSERT_TRUE(f.open(nonblock, 1)) << "the socket fills";
      // A socket without a time-out would wait as long as the link takes.
      if (nonblock != 0) {
        ASSERT_EQ(tusock_set_timeouts(f.ch.rtp->fd, 0, -1), 1);
      }
      f.ch.rtp->snd_timeout_us = nonblock != 0 ? -1 : 10000;
      const int64_t timeout = send_timeout_us(f.ch.rtp->fd);
      rtpstack_pass_t pass = rtpstack_pass_begin(2000);
      ASSERT_EQ(rtpstack_rtpsend_batch(f.ch.rtp, f.pkts, nullptr, stop, &pass), 1);
      EXPECT_EQ(pass.waits, 0u);
      EXPECT_EQ(pass.bl_full, 1u);
      EXPECT_EQ(pass.bl_ran_out, 1u) << "the link drained nothing meanwhile";
      EXPECT_GE(pass.waited_us, 1000u) << "the wait's time, booked (its 2 ms, in the kernel's ticks)";
      EXPECT_TRUE(log.has("-> retry to send (block:1)")) << "the wait";
      EXPECT_EQ(nonblocking(f.ch.rtp->fd), nonblock != 0);
      EXPECT_EQ(send_timeout_us(f.ch.rtp->fd), timeout) << "the socket's own time-out is back";
      EXPECT_EQ(f.pkts[0].result, -1);
      EXPECT_EQ(f.pkts[0].err, EAGAIN);
      for (uint32_t i = 1; i < kPkts; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(f.pkts[i].bl_untried, 1u);
        EXPECT_EQ(f.pkts[i].result, stop != 0 ? 0 : -1);
        EXPECT_EQ(f.prot[i], 1u);
      }
      EXPECT_EQ(f.counted(), 1u) << "only the refused one";
      // The full pass tries nothing more: no protection, no count.
      std::vector<uint8_t> one = rtp_packet(20, kOwnSsrc, 96, 1000);
      one.resize(one.size() + SRTP_MAX_TRAILER_LEN);
      uint32_t prot = 0;
      uint32_t sent_by[RTPSTK_MEDIA_MAX] = {};
      errno = 0;
      EXPECT_EQ(rtpstack_rtpsend(f.ch.rtp, one.data(), 1012, static_cast<uint32_t>(one.size()), nullptr, 0, 0, &prot, 0,
                                 0, sent_by, nullptr, &pass),
                -1);
      EXPECT_EQ(errno, EAGAIN);
      EXPECT_EQ(prot, 0u);
      EXPECT_EQ(f.counted(), 1u);
      // A stopping batch in the full pass: its first packet is the failure.
      ASSERT_EQ(rtpstack_rtpsend_batch(f.ch.rtp, f.pkts, nullptr, 1, &pass), 1);
      EXPECT_EQ(f.pkts[0].result, -1);
      EXPECT_EQ(f.pkts[0].err, EAGAIN);
      EXPECT_EQ(f.pkts[1].bl_untried, 1u);
      EXPECT_EQ(f.counted(), 1u);
    }
  }
}

}  // namespace
}  // namespace rtpstack_full_socket_test
