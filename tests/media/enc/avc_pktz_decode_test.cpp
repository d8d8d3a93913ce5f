// A real decoder as the far end: ffmpeg encodes a short clip, every access
// unit goes through the access-unit preparation, the packetizer and the
// packet ring, and the RTP packets travel over loopback to ffmpeg reading
// an SDP; it must decode every frame, bit-exact with a decode of the clip
// itself, without a warning from its depacketizer or decoder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/h264_clip.h"
#include "support/pktz_rig.h"
#include "support/temp_dir.h"
#include "support/tools.h"
#include "support/udp_peer.h"
#include "tulo/control/h264_au.h"
#include "tulo/media/enc/avc_pktz.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// Receive-queue bytes the sender lets the receiver fall behind by: well
// below any socket buffer (each datagram is counted at its buffer's size).
constexpr long kQueueBytes = 64 * 1024;

// ffmpeg reading the SDP, writing frame hashes, its log in err.
pid_t start_receiver(const fs::path& sdp, const fs::path& md5, const fs::path& err) {
  return testsupport::spawn_program({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning", "-protocol_whitelist",
                                     "file,udp,rtp", "-i", sdp.c_str(), "-fps_mode", "passthrough",
                                     // Frames numbered in output order: B-frames then give
                                     // the muxer no timestamps to complain about.
                                     "-vf", "setpts=N", "-f", "framemd5", "-y", md5.c_str()},
                                    err);
}

// Ends the receiver's input with an RTCP compound of an empty RR and a
// BYE, which the SDP reader takes as the end of input (a lone BYE is not
// a valid compound and is ignored). A receiver that does not end is
// killed, so a broken stream fails the test instead of hanging it. Its exit
// status, or -2 when killed.
int end_receiver(pid_t pid, int fd, uint16_t port, uint32_t ssrc) {
  return testsupport::peer_end_with_bye(pid, fd, port, ssrc, std::chrono::seconds(120));
}

struct Clip {
  std::vector<Bytes> aus;
  std::vector<int64_t> pts_ms;  // presentation time of each unit, decode order
  std::vector<std::string> ref;  // frame hashes of a decode of the clip file
};

// A clip of the lavfi source src, encoded with the x264 options given.
Clip make_clip(const testsupport::temp_dir& dir, const std::string& src, const std::string& x264) {
  Clip c;
  const std::string d = dir.path().string();
  std::string q = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
  if (!testsupport::run_command(q + "-f lavfi -i '" + src + "' " + x264 + " " + d + "/clip.mkv") ||
      !testsupport::run_command("ffprobe -v error -select_streams v -show_entries packet=pts -of csv=p=0 " + d + "/clip.mkv > " + d +
          "/pts.txt") ||
      !testsupport::run_command(q + "-i " + d + "/clip.mkv -c copy -bsf:v h264_mp4toannexb,h264_metadata=aud=insert -f h264 " + d +
          "/clip.h264") ||
      !testsupport::run_command(q + "-i " + d + "/clip.h264 -fps_mode passthrough -f framemd5 " + d + "/ref.md5"))
    return c;
  std::string s = testsupport::read_file(d + "/clip.h264");
  c.aus = testsupport::split_access_units(Bytes(s.begin(), s.end()));
  std::istringstream in(testsupport::read_file(d + "/pts.txt"));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) c.pts_ms.push_back(std::stoll(line));
  c.ref = testsupport::read_framemd5(d + "/ref.md5");
  return c;
}

struct Sender {
  PktzRig* rig;
  int fd;
  sockaddr_in to;
  uint32_t sent = 0;
  bool ok = true;
  bool stalled = false;  // the receiver stopped taking packets
};

// The plain video push of the transmitter, as far as this test needs it:
// packetize, then what the session task does with the lists, send.
bool push_and_send(void* user, const uint8_t* data, int32_t size, uint64_t) {
  auto* s = static_cast<Sender*>(user);
  tmv now;
  tmv_get(&now);
  const bool sent = packetize(s->rig->p, data, static_cast<uint32_t>(size), 0, &now) == 1;
  for (const auto& b : s->rig->drain()) {
    if (b.pkts.size() != b.note.pktnum) s->ok = false;
    for (const auto& p : b.pkts) {
      if (sendto(s->fd, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&s->to), sizeof s->to) !=
          static_cast<ssize_t>(p.size()))
        s->ok = false;
      s->sent++;
      // Paced by the receiver: its socket buffer never overflows, however
      // slowly a loaded machine lets it read.
      if (!s->stalled)
        s->stalled = !testsupport::udp_wait_queue_below(ntohs(s->to.sin_port), kQueueBytes, std::chrono::seconds(30));
    }
  }
  return sent;
}

// Sends every access unit of the clip through the access-unit preparation
// and the packetizer at the packet size given to ffmpeg, which must decode
// each frame bit-exact with a decode of the clip file, without a warning.
void expect_decoded(const testsupport::temp_dir& dir, const Clip& clip, int32_t pktsize) {
  SCOPED_TRACE("pktsize " + std::to_string(pktsize));
  const fs::path sdp = dir.path() / "in.sdp", md5 = dir.path() / "out.md5", err = dir.path() / "err.txt";
  // ffmpeg is told its port in the SDP: started again on a new one when a
  // parallel test took it first.
  uint16_t port = 0;
  const testsupport::udp_peer_start rx = testsupport::start_udp_peer(
      1,
      [&](const std::vector<uint16_t>& ports) {
        port = ports[0];
        dir.write("in.sdp", "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=packetizer\nc=IN IP4 127.0.0.1\nt=0 0\nm=video " +
                                std::to_string(port) +
                                " RTP/AVP 105\na=rtpmap:105 H264/90000\na=fmtp:105 packetization-mode=1\n");
        return start_receiver(sdp, md5, err);
      },
      err.string(), std::chrono::seconds(60));
  ASSERT_GT(rx.pid, 0) << "ffmpeg did not bind its port: " << rx.why;
  pid_t pid = rx.pid;

  PktzRig rig;
  ASSERT_TRUE(rig.ok());
  packetizer_set_pktsize(rig.p, static_cast<uint32_t>(pktsize));
  Sender s{&rig, socket(AF_INET, SOCK_DGRAM, 0), {}};
  s.to.sin_family = AF_INET;
  s.to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  s.to.sin_port = htons(port);
  avc_annexb_cache_t tx;
  const uint32_t ts_base = 0xFFFF0000u;  // the timestamp wraps inside the clip
  for (size_t i = 0; i < clip.aus.size(); i++) {
    const Bytes& au = clip.aus[i];
    rig.rtp.ts = ts_base + static_cast<uint32_t>(clip.pts_ms[i] * 90);
    EXPECT_TRUE(avc_annexb_push(&tx, au.data(), static_cast<int32_t>(au.size()), rig.rtp.ts, push_and_send, &s));
  }
  EXPECT_TRUE(s.ok);
  EXPECT_FALSE(s.stalled) << "ffmpeg stopped reading";
  int rc = end_receiver(pid, s.fd, port, rig.cnf.ssrc);
  close(s.fd);

  std::string log = testsupport::read_file(err);
  EXPECT_EQ(rc, 0) << log;
  EXPECT_EQ(log, "") << "ffmpeg warned";
  std::vector<std::string> got = testsupport::read_framemd5(md5);
  EXPECT_EQ(got.size(), clip.ref.size()) << "packets sent " << s.sent;
  EXPECT_EQ(got, clip.ref);
}

class AvcDecode : public ::testing::TestWithParam<int> {};

TEST_P(AvcDecode, FfmpegDecodesEveryFrame) {
  if (!testsupport::have_tools({"ffmpeg", "ffprobe"})) GTEST_SKIP() << "ffmpeg is not installed";
  const int bframes = GetParam();
  testsupport::temp_dir dir;
  // With B-frames the pictures are cut into two slices too, as hardware
  // encoders do: parameter sets must not land between slices.
  Clip clip = make_clip(dir, "testsrc=size=320x240:rate=25",
                        "-frames:v 40 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 15 -x264-params bframes=" +
                            std::to_string(bframes) + (bframes > 0 ? ":slices=2" : ""));
  ASSERT_EQ(clip.aus.size(), 40u);
  ASSERT_EQ(clip.pts_ms.size(), clip.aus.size());
  ASSERT_EQ(clip.ref.size(), 40u);
  // 1350: single units, STAP-A and FU-A for the large pictures; 150: FU-A
  // for nearly every slice.
  for (int32_t pktsize : {1350, 150}) expect_decoded(dir, clip, pktsize);
}

// IDR pictures of about 600 kB in one slice (noise at a fine quantiser),
// as 4K cameras produce: thousands of fragments per access unit at small
// packet sizes, all of which must go out.
TEST(AvcDecodeLarge, FfmpegDecodesLargeIdrPictures) {
  if (!testsupport::have_tools({"ffmpeg", "ffprobe"})) GTEST_SKIP() << "ffmpeg is not installed";
  testsupport::temp_dir dir;
  Clip clip = make_clip(dir, "nullsrc=s=960x540:r=25,geq=random(1)*255:128:128",
                        "-frames:v 2 -c:v libx264 -preset ultrafast -qp 16 -g 1 -pix_fmt yuv420p");
  ASSERT_EQ(clip.aus.size(), 2u);
  ASSERT_EQ(clip.pts_ms.size(), clip.aus.size());
  ASSERT_EQ(clip.ref.size(), 2u);
  for (const Bytes& au : clip.aus) ASSERT_GT(au.size(), 550000u);
  for (int32_t pktsize : {150, 500}) expect_decoded(dir, clip, pktsize);
}

INSTANTIATE_TEST_SUITE_P(BFrames, AvcDecode, ::testing::Values(0, 2),
                         [](const ::testing::TestParamInfo<int>& i) { return i.param ? "On" : "Off"; });

}  // namespace
