// start_udp_peer with ffmpeg as the peer: a port that another process
// takes between the pick and the peer's bind costs one more start on new
// ports, not the test (so does a start that says it found one taken); a
// peer that fails for another reason is not started again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/tools.h"
#include "support/udp_peer.h"

namespace {

// A plain socket bound to 127.0.0.1:port, as another test would hold it
// (not inherited by the peer).
int hold(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

TEST(UdpPeerStart, PortTakenBeforeThePeerBindsStartsItAgainOnNewPorts) {
  if (!testsupport::have_tools({"ffmpeg"})) GTEST_SKIP() << "ffmpeg is not installed";
  testsupport::temp_dir d;
  const std::string err = d.path().string() + "/rx.txt";
  std::vector<std::vector<uint16_t>> tried;
  int taken = -1;  // our socket on the first start's RTCP port
  const auto start = [&](const std::vector<uint16_t>& p) -> pid_t {
    tried.push_back(p);
    if (tried.size() == 1) taken = hold(static_cast<uint16_t>(p[0] + 1));
    const std::string sdp = d.write("in.sdp", "v=0\nc=IN IP4 127.0.0.1\nt=0 0\nm=video " + std::to_string(p[0]) +
                                                  " RTP/AVP 96\na=rtpmap:96 H264/90000\n");
    return testsupport::spawn_program({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                                       "-protocol_whitelist", "file,udp,rtp", "-i", sdp, "-f", "null", "-"},
                                      err);
  };
  const testsupport::udp_peer_start rx = testsupport::start_udp_peer(1, start, err, std::chrono::seconds(60));
  if (taken >= 0) close(taken);
  ASSERT_GE(tried.size(), 1u);
  ASSERT_NE(taken, -1) << "the first start's port was not free";
  ASSERT_GT(rx.pid, 0) << rx.why;
  EXPECT_EQ(tried.size(), 2u);
  EXPECT_EQ(rx.ports, tried.back());
  EXPECT_NE(rx.ports, tried.front());
  EXPECT_TRUE(testsupport::udp_bound_by(rx.pid, {rx.ports[0], static_cast<uint16_t>(rx.ports[0] + 1)}));
  kill(rx.pid, SIGKILL);
  waitpid(rx.pid, nullptr, 0);
}

// A peer of two processes: its start found the first one's port taken
// (returns 0) and is called again on new ports.
TEST(UdpPeerStart, StartThatFoundAPortTakenIsCalledAgainOnNewPorts) {
  if (!testsupport::have_tools({"ffmpeg"})) GTEST_SKIP() << "ffmpeg is not installed";
  testsupport::temp_dir d;
  const std::string err = d.path().string() + "/rx.txt";
  std::vector<std::vector<uint16_t>> tried;
  const auto start = [&](const std::vector<uint16_t>& p) -> pid_t {
    tried.push_back(p);
    if (tried.size() == 1) return 0;
    const std::string sdp = d.write("in.sdp", "v=0\nc=IN IP4 127.0.0.1\nt=0 0\nm=video " + std::to_string(p[0]) +
                                                  " RTP/AVP 96\na=rtpmap:96 H264/90000\n");
    return testsupport::spawn_program({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                                       "-protocol_whitelist", "file,udp,rtp", "-i", sdp, "-f", "null", "-"},
                                      err);
  };
  const testsupport::udp_peer_start rx = testsupport::start_udp_peer(1, start, err, std::chrono::seconds(60));
  ASSERT_GT(rx.pid, 0) << rx.why;
  EXPECT_EQ(tried.size(), 2u);
  EXPECT_EQ(rx.ports, tried.back());
  kill(rx.pid, SIGKILL);
  waitpid(rx.pid, nullptr, 0);
}

TEST(UdpPeerStart, PeerThatEndsForAnotherReasonIsNotStartedAgain) {
  if (!testsupport::have_tools({"ffmpeg"})) GTEST_SKIP() << "ffmpeg is not installed";
  testsupport::temp_dir d;
  const std::string err = d.path().string() + "/rx.txt";
  int starts = 0;
  const auto start = [&](const std::vector<uint16_t>&) -> pid_t {
    starts++;
    return testsupport::spawn_program({"ffmpeg", "-nostdin", "-hide_banner", "-i", d.path().string() + "/none.sdp"},
                                      err);
  };
  const testsupport::udp_peer_start rx = testsupport::start_udp_peer(1, start, err, std::chrono::seconds(60));
  EXPECT_EQ(rx.pid, -1);
  EXPECT_EQ(starts, 1);
  EXPECT_NE(rx.why.find("ended"), std::string::npos) << rx.why;
}

}  // namespace
