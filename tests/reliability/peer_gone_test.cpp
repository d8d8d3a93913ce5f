// label: threads
// The peer goes away and comes back: a transmitter streams an x264 clip
// (an IDR picture every 12 frames) through the exported functions to the
// feedback peer, which hands the stream on to ffmpeg. After two seconds
// of frames the pushes pause until the peer has handed on every frame pushed so far (a
// loaded machine may still hold some in the send path); then the peer
// closes both its sockets (datagrams to them then meet ICMP port
// unreachable on loopback) and three seconds later binds the same ports
// again. The library keeps running (every push returns true), tells the
// host that nothing arrives from the peer (notice 0x07004000 after the
// no-packet time, set to 1 s here in place of the default 15 s) and, once
// the peer's reports are back, that the first packet came again
// (0x07002000); ffmpeg decodes the stream bit-exact again from the first
// IDR picture after the return, within a second of it.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "interface/libSkein.h"
#include "interface/rtp_if_common.h"
#include "interface/rtp_transmitter.h"
#include "tools/skein_farend/farend_sock.h"
#include "tools/skein_farend/fb_peer.h"
#include "support/h264_clip.h"
#include "support/host_params.h"
#include "support/msg_fixture.h"
#include "support/temp_dir.h"
#include "support/udp_peer.h"
#include "tulo/control/tulo_cnf.h"
#include "tulo/media/enc/avc_pktz.h"
#include "tulo/runtime/tulo_msg.h"

namespace peer_gone_test {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int FPS = 25;
constexpr int FRAMES = 9 * FPS;
constexpr int GOP = 12;
constexpr double AWAY_S = 2.0, BACK_S = 5.0;
// The longest the pushes wait for the peer to hand on what was pushed.
constexpr std::chrono::seconds DRAIN_MAX{20};

pid_t start_decoder(const fs::path& sdp, const fs::path& md5, const fs::path& err) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) dup2(fd, 2);
  execlp("ffmpeg", "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning", "-protocol_whitelist",
         "file,udp,rtp", "-reorder_queue_size", "0", "-i", sdp.c_str(), "-fps_mode", "passthrough", "-f",
         "framemd5", "-y", md5.c_str(), static_cast<char*>(nullptr));
  _exit(127);
}

struct Notices {
  std::mutex mu;
  std::vector<std::pair<double, uint32_t>> got;  // (seconds since start, code)
  Clock::time_point t0;
};

TEST(PeerGone, LibraryKeepsRunningTellsTheHostAndTheStreamDecodesAgain) {
  if (!testsupport::have_tools({"ffmpeg"})) GTEST_SKIP() << "ffmpeg is not installed";
  testsupport::temp_dir dir;
  const std::string d = dir.path().string();
  const std::string q = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
  ASSERT_TRUE(testsupport::run_command(q + "-f lavfi -i testsrc2=size=640x360:rate=25 -frames:v " + std::to_string(FRAMES) +
                 " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g " + std::to_string(GOP) +
                 " -bf 0 -qp 26 -bsf:v h264_metadata=aud=insert -f h264 " + d + "/clip.h264"));
  ASSERT_TRUE(testsupport::run_command(q + "-i " + d + "/clip.h264 -fps_mode passthrough -f framemd5 " + d + "/ref.md5"));
  const std::string raw = testsupport::read_file(d + "/clip.h264");
  const std::vector<Bytes> aus = testsupport::split_access_units(Bytes(raw.begin(), raw.end()));
  const std::vector<std::string> ref = testsupport::read_framemd5(d + "/ref.md5");
  ASSERT_EQ(aus.size(), static_cast<size_t>(FRAMES));
  ASSERT_EQ(ref.size(), static_cast<size_t>(FRAMES));

  // ffmpeg reads what the peer hands on.
  // It is told its port in the SDP: started again on a new one when a
  // parallel test took it first.
  const fs::path md5 = dir.path() / "out.md5", err = dir.path() / "err.txt";
  uint16_t out_port = 0, peer_port = 0;
  const testsupport::udp_peer_start rx = testsupport::start_udp_peer(
      2,
      [&](const std::vector<uint16_t>& ports) {
        out_port = ports[0];
        peer_port = ports[1];
        dir.write("in.sdp", "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=skein\nc=IN IP4 127.0.0.1\nt=0 0\nm=video " +
                                std::to_string(out_port) +
                                " RTP/AVP 105\na=rtpmap:105 H264/90000\na=fmtp:105 packetization-mode=1\n");
        return start_decoder(dir.path() / "in.sdp", md5, err);
      },
      err.string(), std::chrono::seconds(60),
      [](const std::vector<uint16_t>& p) { return std::vector<uint16_t>{p[0], static_cast<uint16_t>(p[0] + 1)}; });
  ASSERT_GT(rx.pid, 0) << "ffmpeg did not bind its port: " << rx.why;
  const pid_t pid = rx.pid;

  testsupport::PeerConfig pc;
  pc.rtp_port = peer_port;
  pc.rtcp_port = static_cast<uint16_t>(peer_port + 1);
  pc.rr_ms = 100;
  pc.playout_ms = 100;
  pc.out_port = out_port;
  auto peer = std::make_unique<testsupport::FbPeer>(pc);
  ASSERT_EQ(peer->start(), 1);

  ASSERT_TRUE(Skein_Initialize());
  Notices nt;
  nt.t0 = Clock::now();
  RtpCallbackTable cb{};
  cb.user = &nt;
  cb.on_notice = [](uint32_t code, void* user) {
    auto* n = static_cast<Notices*>(user);
    std::lock_guard<std::mutex> lk(n->mu);
    n->got.emplace_back(std::chrono::duration<double>(Clock::now() - n->t0).count(), code);
  };
  void* tx = nullptr;
  ASSERT_TRUE(RtpTransmitter_Create(&tx, &cb));
  ASSERT_TRUE(RtpTransmitter_SetLogFolder(tx, d.c_str()));
  rtp_if_seam_t seam{};
  seam.edit_cnf = [](void*, tulo_cnf_t* cnf) {
    cnf->nopkt_rcv_notice_time = 1;
  };
  static_cast<RtpTransmitter*>(tx)->seam = &seam;
  const RtpTransmitterParams p =
      testsupport::video_tx_params(peer_port, peer_port + 1u, 2000000, RTP_QOS_NONE, 5);
  ASSERT_TRUE(RtpTransmitter_Start(tx, &p));

  const Clock::time_point t0 = nt.t0;
  // The stream's own time runs from t0 but stands still while the pushes
  // wait for the peer, so no backlog of frames follows the wait.
  Clock::duration paused{0};
  auto at = [&](double s) { return t0 + paused + std::chrono::microseconds(static_cast<int64_t>(s * 1e6)); };
  const auto since_t0 = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
  std::vector<double> pushed_s(FRAMES, 0.0);
  uint32_t refused = 0;
  bool away = false, back = false;
  double away_s = 0, back_s = 0;
  int pushed_before = 0;
  uint64_t received_before = 0, handed_before = 0;
  for (int i = 0; i < FRAMES; i++) {
    std::this_thread::sleep_until(at(static_cast<double>(i) / FPS));
    if (!away && i == static_cast<int>(AWAY_S * FPS)) {
      // Every frame pushed so far has reached the peer and been handed on
      // (a frame closes with its marker) before the peer goes.
      const auto w0 = Clock::now();
      testsupport::PeerStats ps = peer->stats();
      while (ps.frames_complete + ps.frames_incomplete < static_cast<uint64_t>(i) && Clock::now() - w0 < DRAIN_MAX) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ps = peer->stats();
      }
      pushed_before = i;
      handed_before = ps.frames_complete + ps.frames_incomplete;
      received_before = ps.received;
      peer->stop();
      peer.reset();  // both sockets closed
      paused += Clock::now() - w0;
      away_s = since_t0();
      away = true;
    }
    if (!back && away && since_t0() >= away_s + (BACK_S - AWAY_S)) {
      peer = std::make_unique<testsupport::FbPeer>(pc);
      ASSERT_EQ(peer->start(), 1) << "the peer's ports again";
      back_s = since_t0();
      back = true;
    }
    pushed_s[static_cast<size_t>(i)] = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!RtpTransmitter_PushEncodedVideoFrameWithFormat(tx, aus[static_cast<size_t>(i)].data(),
                                                        static_cast<int32_t>(aus[static_cast<size_t>(i)].size()),
                                                        static_cast<uint64_t>(i) * (90000 / FPS), RTP_FORMAT_ANNEXB))
      refused++;
  }
  // The last frames reach ffmpeg, and the last reports the library.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const testsupport::PeerStats after = peer->stats();
  EXPECT_TRUE(RtpTransmitter_Stop(tx));
  EXPECT_TRUE(RtpTransmitter_Delete(tx));
  Skein_Shutdown();
  peer->stop();

  // An empty RR and a BYE end ffmpeg's input.
  const int sock = socket(AF_INET, SOCK_DGRAM, 0);
  const int rc_exit = testsupport::peer_end_with_bye(pid, sock, out_port, 0x5EED0001, std::chrono::seconds(60));
  close(sock);

  // Which reference frames ffmpeg decoded bit-exact.
  std::map<std::string, int> index;
  for (int i = 0; i < FRAMES; i++) index.emplace(ref[static_cast<size_t>(i)], i);
  std::vector<bool> exact(FRAMES, false);
  const std::vector<std::string> out = testsupport::read_framemd5(md5);
  for (const std::string& h : out) {
    auto it = index.find(h);
    if (it != index.end()) exact[static_cast<size_t>(it->second)] = true;
  }
  // The first frame pushed after the return, the first decoded after it,
  // and every frame from there on.
  int first_back = FRAMES, first_decoded = FRAMES;
  for (int i = 0; i < FRAMES; i++)
    if (pushed_s[static_cast<size_t>(i)] >= back_s) {
      first_back = i;
      break;
    }
  for (int i = first_back; i < FRAMES; i++)
    if (exact[static_cast<size_t>(i)]) {
      first_decoded = i;
      break;
    }
  int missing_after = 0;
  for (int i = first_decoded; i < FRAMES; i++) missing_after += !exact[static_cast<size_t>(i)];
  int decoded_before = 0;
  for (int i = 0; i < pushed_before; i++) decoded_before += exact[static_cast<size_t>(i)];

  std::vector<std::pair<double, uint32_t>> notices;
  {
    std::lock_guard<std::mutex> lk(nt.mu);
    notices = nt.got;
  }
  double no_pkt_at = -1, first_again_at = -1;
  int no_pkt = 0;
  for (const auto& n : notices) {
    if (n.second == RTP_NOTICE_NO_PACKET) {
      no_pkt++;
      if (no_pkt_at < 0) no_pkt_at = n.first;
    }
    if (n.second == RTP_NOTICE_FIRST_PACKET && n.first > back_s && first_again_at < 0) first_again_at = n.first;
  }
  const double decoded_again_s =
      first_decoded < FRAMES ? pushed_s[static_cast<size_t>(first_decoded)] - back_s : -1.0;
  printf("[ peer gone] away %.2f s .. back %.2f s; %u pushes refused; %llu frames handed on of %d pushed before; "
         "ffmpeg: %d of them bit-exact, "
         "first bit-exact frame after the return %d (pushed %.2f s after it), %d missing from there; notices: %d "
         "no-packet (first %.2f s), first packet again at %.2f s (%.2f s after the return); peer got %llu packets "
         "before, %llu after\n",
         away_s, back_s, refused, static_cast<unsigned long long>(handed_before), pushed_before, decoded_before,
         first_decoded, decoded_again_s,
         missing_after, no_pkt, no_pkt_at, first_again_at, first_again_at - back_s,
         static_cast<unsigned long long>(received_before), static_cast<unsigned long long>(after.received));

  EXPECT_EQ(refused, 0u) << "the library keeps running";
  EXPECT_EQ(rc_exit, 0) << testsupport::read_file(err);
  EXPECT_GE(decoded_before, pushed_before - 2);
  EXPECT_GT(after.received, 0u) << "the stream reaches the peer again";
  ASSERT_LT(first_decoded, FRAMES) << "ffmpeg decodes again after the return";
  // Counted in pushed frames, so a push loop that a busy machine slows
  // does not count: a second of the stream at most.
  EXPECT_LE(first_decoded - first_back, FPS) << "within a second of the return (" << decoded_again_s << " s)";
  EXPECT_EQ(missing_after, 0) << "and every frame from there on";
  EXPECT_GE(no_pkt, 1) << "the host hears that nothing comes from the peer";
  EXPECT_GT(no_pkt_at, away_s);
  EXPECT_LT(no_pkt_at, back_s + 0.5);
  EXPECT_GT(first_again_at, 0.0) << "and that the peer is back";
}

}  // namespace
}  // namespace peer_gone_test
