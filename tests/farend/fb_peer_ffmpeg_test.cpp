// label: threads
// ffmpeg on both ends of relay and peer: ffmpeg's own H.264 RTP stream,
// protected with FEC blocks as the library's encoder sends them, goes
// through the relay at 5 % loss; the peer rebuilds what was lost and hands
// the stream on to a second ffmpeg, which must decode every frame without
// a warning.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/skein_farend/farend_sock.h"
#include "tools/skein_farend/fb_peer.h"
#include "support/fec_blocks.h"
#include "tools/skein_farend/relay.h"
#include "support/temp_dir.h"
#include "support/tools.h"
#include "support/udp_peer.h"
#include "tulo/rtp/rtphdr.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

constexpr int FRAMES = 40;

int count_frames(const fs::path& md5) {
  std::istringstream in(testsupport::read_file(md5));
  int n = 0;
  for (std::string line; std::getline(in, line);) n += !line.empty() && line[0] != '#';
  return n;
}

pid_t start_decoder(const fs::path& sdp, const fs::path& md5, const fs::path& err) {
  return testsupport::spawn_program({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning", "-protocol_whitelist",
                                     "file,udp,rtp", "-i", sdp.c_str(), "-f", "framemd5", "-y", md5.c_str()},
                                    err);
}

TEST(FbPeerFfmpeg, FecRepairedStreamDecodesWhole) {
  if (!testsupport::have_tools({"ffmpeg"})) GTEST_SKIP() << "ffmpeg is not installed";
  std::vector<Bytes> stream = testsupport::ffmpeg_rtp_stream(FRAMES, 1200);
  ASSERT_GE(stream.size(), static_cast<size_t>(FRAMES));
  const uint32_t ssrc = rtphdr_get_field(stream[0].data(), RTPHDR_SSRC);

  testsupport::temp_dir dir;
  const fs::path md5 = dir.path() / "out.md5", err = dir.path() / "err.txt";
  // ffmpeg is told its port in the SDP: started again on a new one when a
  // parallel test took it first.
  uint16_t out_port = 0;
  const testsupport::udp_peer_start rx = testsupport::start_udp_peer(
      1,
      [&](const std::vector<uint16_t>& ports) {
        out_port = ports[0];
        dir.write("in.sdp", "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=repaired\nc=IN IP4 127.0.0.1\nt=0 0\nm=video " +
                                std::to_string(out_port) +
                                " RTP/AVP 96\na=rtpmap:96 H264/90000\na=fmtp:96 packetization-mode=1\n");
        return start_decoder(dir.path() / "in.sdp", md5, err);
      },
      err.string(), std::chrono::seconds(60));
  ASSERT_GT(rx.pid, 0) << "ffmpeg did not bind its port: " << rx.why;
  pid_t pid = rx.pid;

  testsupport::PeerConfig pc;
  pc.fec = testsupport::FecMode::plain;
  pc.out_port = out_port;
  pc.playout_ms = 100;
  testsupport::FbPeer peer(pc);
  ASSERT_EQ(peer.start(), 1);
  testsupport::RelayConfig rc;
  rc.rcv_rtp_port = peer.rtp_port();
  rc.rcv_rtcp_port = peer.rtcp_port();
  rc.fwd.loss = 0.05;
  rc.seed = 5;
  testsupport::Relay relay(rc);
  ASSERT_EQ(relay.start(), 1);

  // One block per frame, a third of its packets as parity (at least 2),
  // numbered as the plain-mode encoder numbers: parity takes numbers too.
  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  testsupport::farend_addr("127.0.0.1", relay.rtp_port(), &to);
  uint16_t seq = 100;
  uint32_t bid = 0;
  size_t originals = 0;
  for (size_t i = 0; i < stream.size();) {
    std::vector<Bytes> frame;
    for (; i < stream.size(); i++) {
      frame.push_back(stream[i]);
      rtphdr_set_field(frame.back().data(), RTPHDR_SEQ, seq++);
      if (rtphdr_get_field(stream[i].data(), RTPHDR_M) != 0) {
        i++;
        break;
      }
    }
    const uint32_t n_par = std::max<uint32_t>(2, static_cast<uint32_t>(frame.size() / 3));
    seq = static_cast<uint16_t>(seq + n_par);
    originals += frame.size();
    for (const Bytes& p : testsupport::fec_block_packets(testsupport::FecMode::plain, frame, n_par, bid++)) {
      sendto(sock, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Until the peer has handed on every original.
  for (int t = 0; t < 300 && peer.stats().out_packets + peer.stats().lost < originals; t++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const testsupport::PeerStats st = peer.stats();
  const int rc_exit = testsupport::peer_end_with_bye(pid, sock, out_port, ssrc, std::chrono::seconds(60));
  close(sock);
  peer.stop();
  relay.stop();

  EXPECT_GT(relay.counters().fwd.link.drop_loss, 0u);
  EXPECT_GT(st.recovered_fec, 0u);
  EXPECT_EQ(st.lost, 0u);
  EXPECT_EQ(st.out_packets, originals);
  EXPECT_EQ(st.frames_complete, static_cast<uint64_t>(FRAMES));
  const std::string log = testsupport::read_file(err);
  EXPECT_EQ(rc_exit, 0) << log;
  EXPECT_EQ(log, "") << "ffmpeg warned";
  EXPECT_EQ(count_frames(md5), FRAMES);
}

}  // namespace
