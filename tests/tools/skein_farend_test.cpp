// label: threads
// skein-farend receive as a user runs it: from the SDP skein-send wrote it
// takes a preset's stream, answers it and hands the media on as standard
// RTP with an SDP of its own. Preset 2 (FEC in the renumbering format,
// NACKs), which ffmpeg cannot read from skein-send's SDP, arrives through
// it at ffmpeg bit-exact; a sender's SDP it cannot use is refused.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/h264_clip.h"
#include "support/host_program.h"
#include "support/param_name.h"
#include "support/temp_dir.h"
#include "support/tools.h"
#include "support/udp_peer.h"

namespace {

using testsupport::read_file;

// Starts path with args, stdout and stderr into `log`, stdin from /dev/null.
pid_t spawn(const std::string& path, std::vector<std::string> args, const std::string& log) {
  args.insert(args.begin(), path);
  return testsupport::spawn_program(args, log, {.out_too = true, .env = {}});
}

// Exit status after a SIGINT, -1 for a signal, -2 when killed after 20 s.
int interrupt(pid_t pid) {
  kill(pid, SIGINT);
  for (int i = 0; i < 200; i++) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -2;
}

TEST(SkeinFarend, Preset2ReachesFfmpegBitExact) {
  if (!testsupport::have_tools({"ffmpeg"})) GTEST_SKIP() << "ffmpeg is not installed";
  testsupport::temp_dir d;
  const std::string dir = d.path().string();
  ASSERT_TRUE(testsupport::make_test_clip(dir));
  const std::vector<std::string> ref = testsupport::decode_md5(dir + "/clip.h264");
  ASSERT_EQ(ref.size(), 50u);
  // The sender's video and audio pairs, and the output's: video at out,
  // audio at out + 2.
  std::vector<uint16_t> ports;
  uint16_t out = 0;
  const auto clash = [&ports](uint32_t p) {
    for (uint16_t q : ports)
      if (p == q || p == q + 1u || p + 1 == q) return true;
    return false;
  };
  for (int i = 0; i < 60 && (ports.size() < 2 || out == 0); i++) {
    const uint16_t p = testsupport::free_port_pair();
    if (p == 0 || clash(p)) continue;
    if (ports.size() < 2) {
      ports.push_back(p);
    } else if (!clash(p + 2u) && testsupport::udp_rx_queue(static_cast<uint16_t>(p + 2)) < 0 &&
               testsupport::udp_rx_queue(static_cast<uint16_t>(p + 3)) < 0) {
      out = p;
    }
  }
  ASSERT_EQ(ports.size(), 2u);
  ASSERT_NE(out, 0);

  const std::vector<std::string> media = {"--video", dir + "/clip.h264", "--audio", dir + "/clip.aac",
                                          "--video-port", std::to_string(ports[0]), "--audio-port",
                                          std::to_string(ports[1]), "--preset", "2"};
  std::vector<std::string> args = media;
  args.insert(args.end(), {"--dry-run", "--sdp", dir + "/send.sdp"});
  ASSERT_EQ(testsupport::run_program(SKEIN_SEND_PATH, args, dir, std::chrono::seconds(20)).status, 0);

  const pid_t fe = spawn(SKEIN_FAREND_PATH,
                         {"receive", "--sdp", dir + "/send.sdp", "--bind", "127.0.0.1", "--out-port",
                          std::to_string(out), "--out-sdp", dir + "/local.sdp", "--seconds", "120", "--stats", "0"},
                         dir + "/farend.txt");
  ASSERT_GT(fe, 0);
  // The output SDP appears, whole, once every port is bound.
  bool fe_up = false;
  for (int i = 0; i < 600 && !fe_up; i++) {
    fe_up = access((dir + "/local.sdp").c_str(), F_OK) == 0;
    if (!fe_up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string sdp = read_file(dir + "/local.sdp");
  pid_t rx = -1;
  if (fe_up) {
    rx = spawn("ffmpeg",
               {"-nostdin", "-hide_banner", "-loglevel", "warning", "-threads", "1", "-analyzeduration", "500000",
                "-protocol_whitelist", "file,udp,rtp", "-i", dir + "/local.sdp", "-map", "0:v", "-fps_mode",
                "passthrough", "-f", "framemd5", "-y", dir + "/v.md5", "-map", "0:a", "-f", "framemd5", "-y",
                dir + "/a.md5"},
               dir + "/rx.txt");
  }
  const bool rx_up = rx > 0 && testsupport::udp_wait_bound(out, std::chrono::seconds(60)) &&
                     testsupport::udp_wait_bound(static_cast<uint16_t>(out + 2), std::chrono::seconds(60));
  testsupport::ProgramOutcome sent;
  if (rx_up) {
    args = media;
    args.insert(args.end(), {"--quiet", "--tail", "0.5", "--log-folder", dir});
    sent = testsupport::run_program(SKEIN_SEND_PATH, args, dir, std::chrono::seconds(60));
  }
  const uint8_t bye[] = {0x80, 0xc9, 0, 1, 0, 0, 0, 1, 0x81, 0xcb, 0, 1, 0, 0, 0, 1};
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const auto send_bye = [&] {
    for (uint16_t p : {out, static_cast<uint16_t>(out + 2)}) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(static_cast<uint16_t>(p + 1));
      sendto(fd, bye, sizeof bye, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  };
  const int rx_rc = rx > 0 ? testsupport::peer_end_on_bye(rx, out, send_bye, std::chrono::seconds(60)) : -3;
  close(fd);
  const int fe_rc = interrupt(fe);
  const std::string fe_log = read_file(dir + "/farend.txt");
  ASSERT_TRUE(fe_up) << fe_log;
  ASSERT_TRUE(rx_up) << read_file(dir + "/rx.txt");
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(fe_rc, 0) << fe_log;
  EXPECT_EQ(rx_rc, 0) << read_file(dir + "/rx.txt");
  EXPECT_EQ(read_file(dir + "/rx.txt"), "") << "ffmpeg warned";
  EXPECT_EQ(testsupport::read_framemd5(dir + "/v.md5"), ref);
  EXPECT_FALSE(testsupport::read_framemd5(dir + "/a.md5").empty());
  // The output session: the sender's media and formats at the output ports.
  EXPECT_NE(sdp.find("c=IN IP4 127.0.0.1\n"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("m=video " + std::to_string(out) + " RTP/AVP 105\n"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("m=audio " + std::to_string(out + 2) + " RTP/AVP 98\n"), std::string::npos) << sdp;
  EXPECT_EQ(sdp.find("x-skein"), std::string::npos) << sdp;
  EXPECT_NE(fe_log.find("video: received"), std::string::npos) << fe_log;
}

// The output SDP keeps each medium's formats, whatever the spacing, and
// drops the sender's RTCP ports and notes.
TEST(SkeinFarend, WritesTheOutputSdp) {
  testsupport::temp_dir d;
  const uint16_t v = testsupport::free_port_pair();
  uint16_t a = testsupport::free_port_pair();
  for (int i = 0; i < 20 && (a == v || a == 0); i++) a = testsupport::free_port_pair();
  ASSERT_NE(v, 0);
  ASSERT_NE(a, v);
  const std::string in = d.write("in.sdp", "v=0\r\no=- 0 0 IN IP4 192.0.2.10\r\ns=x\r\ni=a note\r\n"
                                           "c=IN IP4 192.0.2.10\r\nt=0 0\r\na=x-skein-preset:0\r\nm=video\t " +
                                               std::to_string(v) + "  RTP/AVP 105\r\na=rtcp:" + std::to_string(v + 1) +
                                               "\r\na=rtpmap:105 H264/90000\r\nm=audio " + std::to_string(a) +
                                               " RTP/AVP 98\r\n");
  const std::string out = d.path().string() + "/out.sdp";
  const testsupport::ProgramOutcome r = testsupport::run_program(
      SKEIN_FAREND_PATH, {"receive", "--sdp", in, "--bind", "127.0.0.1", "--out-port", "7000", "--out-sdp", out,
                          "--seconds", "1", "--stats", "0"},
      d.path().string(), std::chrono::seconds(20));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(out),
            "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=x\nc=IN IP4 127.0.0.1\nt=0 0\nm=video 7000  RTP/AVP 105\n"
            "a=rtpmap:105 H264/90000\nm=audio 7002 RTP/AVP 98\n");
}

struct BadSdp {
  const char* what;
  std::string sdp;
  std::vector<std::string> extra;
  const char* message;
};

class SkeinFarendBadSdp : public ::testing::TestWithParam<BadSdp> {};

TEST_P(SkeinFarendBadSdp, RefusedWithTheReason) {
  const BadSdp& c = GetParam();
  testsupport::temp_dir d;
  const std::string path = d.write("in.sdp", c.sdp);
  std::vector<std::string> args = {"receive", "--sdp", path, "--seconds", "1"};
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  const testsupport::ProgramOutcome r =
      testsupport::run_program(SKEIN_FAREND_PATH, args, d.path().string(), std::chrono::seconds(20));
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  EXPECT_TRUE(r.group_gone);
}

const std::string HEAD = "v=0\ns=x\nc=IN IP4 127.0.0.1\nt=0 0\na=x-skein-preset:1\n";
const BadSdp BAD_SDPS[] = {
    {"NoMedia", HEAD, {}, "no video or audio medium"},
    {"PortTooLarge", HEAD + "m=video 70000 RTP/AVP 105\n", {}, "bad port"},
    {"TwoVideo", HEAD + "m=video 5004 RTP/AVP 105\nm=video 5008 RTP/AVP 105\n", {}, "more than one video"},
    {"BadRtcpPort", HEAD + "m=audio 5006 RTP/AVP 98\na=rtcp:0\n", {}, "bad RTCP port"},
    {"NotRtp", HEAD + "m=application 5004 TCP x\n", {}, "no video or audio RTP medium"},
    {"NoPreset", "v=0\nm=video 5004 RTP/AVP 105\n", {}, "give --preset"},
    {"PresetOutOfRange", HEAD + "m=video 5004 RTP/AVP 105\n", {"--preset", "5"}, "give --preset"},
};

INSTANTIATE_TEST_SUITE_P(Table, SkeinFarendBadSdp, ::testing::ValuesIn(BAD_SDPS), testsupport::name_by_what());

}  // namespace
