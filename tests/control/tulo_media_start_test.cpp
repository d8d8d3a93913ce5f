// Media start through the start-channel handler with a real loopback peer:
// the RTCP port substitutions, RTCP held back until the peer's first
// report, the CNAME fallback and a refused multicast group.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/dblog_capture.h"
#include "support/fds.h"
#include "support/rcv_session.h"
#include "support/udp_peer.h"
#include "tulo/control/tulo_media.h"
#include "tulo/rtp/rtcp_session.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/rtp/rtpstack_api.h"

namespace tulo_media_start_test {
namespace {

using testsupport::rcv_session;

// A UDP socket on 127.0.0.1:port (the far end at a port the media derives).
struct Bound {
  int fd = -1;
  explicit Bound(uint16_t port) {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~Bound() {
    if (fd >= 0) close(fd);
  }
  Bound(const Bound&) = delete;
  Bound& operator=(const Bound&) = delete;
  std::vector<uint8_t> recv(int ms) const {
    std::vector<uint8_t> b(2048);
    if (!test_wait_readable(fd, ms)) return {};
    const ssize_t n = ::recv(fd, b.data(), b.size(), 0);
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
  }
};

constexpr uint32_t kPeer = 0x11223344;

// One RTP packet of the peer from fd to media i, taken in: a receiver
// reports only once it has a source.
bool rtp_from(rcv_session& g, int fd, uint8_t i) {
  tulo_media_t* m = g.media(i);
  std::vector<uint8_t> p(52, 0xAB);
  rtphdr_set(p.data(), 0, 0, 1, 98, 1, 1024, kPeer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(m->l_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) != static_cast<ssize_t>(p.size()) ||
      !test_wait_readable(rtpstack_get_socket(m->p_rtp), 5000))
    return false;
  const uint32_t before = m->rtp_rcv_cnt;
  g.rtp_wake(i);
  return m->rtp_rcv_cnt == before + 1;
}

// An RR of the peer with one block about `about`: the media takes it from
// any port of the peer's host.
std::vector<uint8_t> rr_on(uint32_t about) {
  std::vector<uint8_t> p(32, 0);
  p[0] = 0x81;
  p[1] = 201;
  p[3] = 7;
  for (int i = 0; i < 4; i++) {
    p[4 + i] = static_cast<uint8_t>(kPeer >> (24 - 8 * i));
    p[8 + i] = static_cast<uint8_t>(about >> (24 - 8 * i));
  }
  return p;
}

// The CNAME item of the compound's SDES, "?" when it has none.
std::string cname_in(const std::vector<uint8_t>& c) {
  for (size_t o = 0; o + 4 <= c.size();) {
    const size_t len = 4 * (static_cast<size_t>(c[o + 2]) << 8 | c[o + 3]) + 4;
    if (c[o + 1] == 202 && o + 10 <= c.size() && c[o + 8] == 1 && o + 10 + c[o + 9] <= c.size())
      return std::string(reinterpret_cast<const char*>(&c[o + 10]), c[o + 9]);
    o += len;
  }
  return "?";
}

// 0xFFFFFFFF as remote RTCP port means r_port + 1, as local RTCP port
// l_port + 1: the media's RTCP goes to the peer's r_port + 1 and the peer's
// reaches it at l_port + 1.
TEST(MediaStart, RtcpPortsNextToTheRtpPorts) {
  struct Case {
    const char* what;
    bool remote_next;
    bool local_next;
  };
  const Case cases[] = {
      {"remote rtcp port r_port + 1", true, false},
      {"local rtcp port l_port + 1", false, true},
      {"both", true, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    rcv_session g({{0, TULO_MEDIA_AUDIO}});
    ASSERT_TRUE(g.ok());
    const uint16_t peer = testsupport::free_port_pair(), local = testsupport::free_port_pair();
    ASSERT_NE(peer, 0);
    ASSERT_NE(local, 0);
    const Bound peer_rtp(peer), peer_rtcp(static_cast<uint16_t>(peer + 1));
    ASSERT_GE(peer_rtp.fd, 0);
    ASSERT_GE(peer_rtcp.fd, 0);
    startchannel_param_t r = g.rec(0, TULO_MEDIA_AUDIO);
    if (k.remote_next) {
      r.r_port = peer;
      r.rtcp_r_port = TULO_MEDIA_RTCP_PORT_NEXT;
    }
    if (k.local_next) {
      r.l_port = local;
      r.rtcp_l_port = 0xFFFFFFFFu;
    }
    DblogCapture log;
    ASSERT_EQ(g.start(r), 1);
    tulo_media_t* m = g.media(0);
    EXPECT_EQ(m->rtcp_r_port, k.remote_next ? peer + 1u : g.rtcp.port);
    if (k.local_next) {
      EXPECT_EQ(m->l_port, local);
      EXPECT_EQ(m->rtcp_l_port, local + 1);
      EXPECT_TRUE(log.has("rtcp local port is set to l_port + 1: " + std::to_string(local + 1)));
    }
    if (k.remote_next) {
      EXPECT_TRUE(log.has("rtcp remote port is set to r_port + 1: " + std::to_string(peer + 1)));
    }

    ASSERT_TRUE(rtp_from(g, k.remote_next ? peer_rtp.fd : g.rtp.fd, 0));
    g.step_ms(1000);
    const std::vector<uint8_t> got = k.remote_next ? peer_rtcp.recv(5000) : g.rtcp.recv(5000);
    ASSERT_FALSE(got.empty()) << "the media's RTCP reaches the derived port";
    EXPECT_EQ(got[1], 201) << "a receiver reports";

    const uint32_t before = m->rtcp_rcv_cnt;
    ASSERT_TRUE(g.rtcp_in(0, rr_on(m->p_rtcp_s->ssrc)));
    EXPECT_GT(m->rtcp_rcv_cnt, before) << "the peer's RTCP reaches the media's RTCP port";
  }
}

// A remote RTCP port of 0xFFFFFFFE holds the media's RTCP back until the
// peer's first report tells where it comes from; then it goes there.
TEST(MediaStart, RtcpWaitsForThePeersFirstReport) {
  rcv_session g({{0, TULO_MEDIA_AUDIO}});
  ASSERT_TRUE(g.ok());
  startchannel_param_t r = g.rec(0, TULO_MEDIA_AUDIO);
  r.rtcp_r_port = TULO_MEDIA_RTCP_PORT_WAIT;
  DblogCapture log;
  ASSERT_EQ(g.start(r), 1);
  tulo_media_t* m = g.media(0);
  EXPECT_EQ(m->rtcp_r_port, 0u);
  EXPECT_TRUE(log.has("disabled sending rtcp pkt until receiving rtcp pkt"));
  ASSERT_TRUE(rtp_from(g, g.rtp.fd, 0));
  g.step_ms(2000);
  EXPECT_TRUE(g.rtcp.recv(0).empty()) << "nothing before the peer's first report";

  ASSERT_TRUE(g.rtcp_in(0, rr_on(m->p_rtcp_s->ssrc)));
  g.step_ms(1000);
  const std::vector<uint8_t> got = g.rtcp.recv(5000);
  ASSERT_FALSE(got.empty()) << "the report's source is learnt";
  EXPECT_EQ(got[1], 201);
}

// A record without a CNAME: the media names itself with the prefix alone,
// in its RTCP too.
TEST(MediaStart, CnameFallbackIsThePrefix) {
  rcv_session g({{0, TULO_MEDIA_AUDIO}});
  ASSERT_TRUE(g.ok());
  startchannel_param_t r = g.rec(0, TULO_MEDIA_AUDIO);
  r.cname[0] = '\0';
  ASSERT_EQ(g.start(r), 1);
  EXPECT_STREQ(g.media(0)->cname, "kiv@");
  ASSERT_TRUE(rtp_from(g, g.rtp.fd, 0));
  g.step_ms(1000);
  EXPECT_EQ(cname_in(g.rtcp.recv(5000)), "kiv@");
}

// A group address that is no address refuses the start and leaves no
// socket open; the retried start without a group joins none.
TEST(MediaStart, ABadMulticastGroupRefusesTheStart) {
  rcv_session g({{0, TULO_MEDIA_AUDIO}});
  ASSERT_TRUE(g.ok());
  const int fds = test_open_fd_count();
  startchannel_param_t r = g.rec(0, TULO_MEDIA_AUDIO);
  snprintf(r.mcast_addr, sizeof r.mcast_addr, "no-such-group");
  DblogCapture log;
  EXPECT_EQ(g.start(r), -1);
  EXPECT_TRUE(log.has("multicast group no-such-group not joined"));
  tulo_media_t* m = g.media(0);
  EXPECT_EQ(m->p_rtp, nullptr);
  EXPECT_EQ(m->p_rtcp, nullptr);
  EXPECT_EQ(m->p_rtcp_s, nullptr);
  EXPECT_EQ(test_open_fd_count(), fds);
  r.mcast_addr[0] = '\0';
  EXPECT_EQ(g.start(r), 1);
  EXPECT_EQ(m->bl_mcast, 0u);
}

}  // namespace
}  // namespace tulo_media_start_test
