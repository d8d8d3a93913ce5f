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
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/farend_cli.h"
#include "support/h264_clip.h"
#include "support/host_program.h"
#include "support/param_name.h"
#include "support/temp_dir.h"
#include "support/tools.h"
#include "support/udp_peer.h"
#include "tulo/runtime/be_bytes.h"

namespace skein_farend_test {
namespace {

using testsupport::read_file;
using testsupport::farend_cli::bye;
using testsupport::farend_cli::drain;
using testsupport::farend_cli::drain_out;
using testsupport::farend_cli::FfmpegBehindFarend;
using testsupport::farend_cli::interrupt;
using testsupport::farend_cli::OutPkt;
using testsupport::farend_cli::PlainFarend;
using testsupport::farend_cli::rtp_packet;
using testsupport::farend_cli::send_to;
using testsupport::farend_cli::spawn;
using testsupport::farend_cli::sr_compound;
using testsupport::farend_cli::TestSender;
using testsupport::farend_cli::udp_socket;

TEST(SkeinFarend, Preset2ReachesFfmpegBitExact) {
  if (!testsupport::have_tools({"ffmpeg"})) GTEST_SKIP() << "ffmpeg is not installed";
  testsupport::temp_dir d;
  const std::string dir = d.path().string();
  FfmpegBehindFarend run(dir);
  ASSERT_TRUE(run.prepare(true));
  const std::vector<std::string> media = {"--video",      dir + "/clip.h264",
                                          "--audio",      dir + "/clip.aac",
                                          "--video-port", std::to_string(run.video),
                                          "--audio-port", std::to_string(run.audio),
                                          "--preset",     "2"};
  ASSERT_TRUE(run.write_sdp(media));
  const bool up = run.start();
  const std::string sdp = read_file(dir + "/local.sdp");
  testsupport::ProgramOutcome sent;
  if (up) {
    std::vector<std::string> args = media;
    args.insert(args.end(), {"--quiet", "--tail", "0.5", "--log-folder", dir});
    sent = testsupport::run_program(SKEIN_SEND_PATH, args, dir, std::chrono::seconds(60));
  }
  int rx_rc = -3, fe_rc = -3;
  run.end(&rx_rc, &fe_rc);
  ASSERT_TRUE(up) << run.fe_log() << run.rx_log();
  EXPECT_EQ(sent.status, 0) << sent.err;
  // The far end answers on both media: each is heard once, and the lines
  // say so though the notice names no medium.
  const size_t heard = sent.out.find("notice: FIRST_PACKET (the first RTCP from the receiver on one medium;");
  EXPECT_NE(heard, std::string::npos) << sent.out;
  EXPECT_NE(sent.out.find("notice: FIRST_PACKET (the first RTCP from the receiver on the other medium: both hear it)",
                          heard),
            std::string::npos)
      << sent.out;
  EXPECT_EQ(fe_rc, 0) << run.fe_log();
  EXPECT_EQ(rx_rc, 0) << run.rx_log();
  EXPECT_EQ(run.rx_log(), "") << "ffmpeg warned";
  EXPECT_EQ(testsupport::read_framemd5(dir + "/v.md5"), run.ref);
  EXPECT_FALSE(testsupport::read_framemd5(dir + "/a.md5").empty());
  // The output session: the sender's media and formats at the output ports.
  EXPECT_NE(sdp.find("c=IN IP4 127.0.0.1\n"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("m=video " + std::to_string(run.out) + " RTP/AVP 105\n"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("m=audio " + std::to_string(run.out + 2) + " RTP/AVP 98\n"), std::string::npos) << sdp;
  EXPECT_EQ(sdp.find("x-skein"), std::string::npos) << sdp;
  // The far end's last video line: every picture came whole. Once the
  // stream has ended (BYE) or been silent for 3 s (a loaded machine may take
  // that long to end ffmpeg and then the far end) it begins with how long
  // it is idle: that part is left out.
  const std::string line = run.last_line("video");
  EXPECT_EQ(line.rfind("video: received ", 0), 0u) << run.fe_log();
  EXPECT_NE(line.find(", frames 50 complete of 50,"), std::string::npos) << line;
}

// Two runs of skein-send straight one after the other against one far
// end, as a user starts it again: the second is taken as soon as the first
// has fallen silent, with nothing refused, and ffmpeg, reading the far
// end's output as one stream, decodes every picture of both runs.
TEST(SkeinFarend, SecondSenderRunPlaysOnInFfmpeg) {
  if (!testsupport::have_tools({"ffmpeg"})) GTEST_SKIP() << "ffmpeg is not installed";
  testsupport::temp_dir d;
  const std::string dir = d.path().string();
  FfmpegBehindFarend run(dir);
  ASSERT_TRUE(run.prepare(false));
  const std::vector<std::string> media = {"--video", dir + "/clip.h264", "--video-port", std::to_string(run.video)};
  ASSERT_TRUE(run.write_sdp(media));
  const bool up = run.start();
  int sent[2] = {-3, -3};
  if (up) {
    std::vector<std::string> args = media;
    args.insert(args.end(), {"--quiet", "--tail", "0.5", "--log-folder", dir});
    for (int& rc : sent) rc = testsupport::run_program(SKEIN_SEND_PATH, args, dir, std::chrono::seconds(60)).status;
  }
  int rx_rc = -3, fe_rc = -3;
  run.end(&rx_rc, &fe_rc);
  const std::string fe_log = run.fe_log();
  ASSERT_TRUE(up) << fe_log << run.rx_log();
  EXPECT_EQ(sent[0], 0);
  EXPECT_EQ(sent[1], 0);
  EXPECT_EQ(fe_rc, 0) << fe_log;
  EXPECT_EQ(rx_rc, 0) << run.rx_log();
  EXPECT_EQ(run.rx_log(), "") << "ffmpeg warned";
  EXPECT_NE(fe_log.find("stream 2 (SSRC "), std::string::npos) << fe_log;
  EXPECT_NE(fe_log.find("a new SSRC from the same host"), std::string::npos) << fe_log;
  EXPECT_EQ(fe_log.find(": refused "), std::string::npos) << fe_log;
  std::vector<std::string> both = run.ref;
  both.insert(both.end(), run.ref.begin(), run.ref.end());
  EXPECT_EQ(testsupport::read_framemd5(dir + "/v.md5"), both) << fe_log;
}

// Presets 2 and 4 announce the video as it leaves (payload type 109 under
// a name of its own): standard receivers skip it and play the audio
// straight from skein-send's SDP.
struct DirectCase {
  const char* what;
  bool gst;
};

class SkeinSendPreset2Direct : public ::testing::TestWithParam<DirectCase> {};

TEST_P(SkeinSendPreset2Direct, StandardReceiverPlaysTheAudio) {
  const bool gst = GetParam().gst;
  if (!testsupport::have_tools({gst ? "gst-launch-1.0" : "ffmpeg"})) GTEST_SKIP() << "the receiver is not installed";
  testsupport::temp_dir d;
  const std::string dir = d.path().string();
  ASSERT_TRUE(testsupport::make_test_clip(dir));
  // The receiver is told its ports in the SDP: started again on new ones
  // when a parallel test took one first.
  uint16_t v = 0, a = 0;
  std::vector<std::string> media;
  const std::string out = dir + (gst ? "/a.f32" : "/a.md5");
  const auto start = [&](const std::vector<uint16_t>& p) -> pid_t {
    v = p[0];
    a = p[1];
    media = {"--video", dir + "/clip.h264", "--audio", dir + "/clip.aac", "--video-port",
             std::to_string(v), "--audio-port", std::to_string(a), "--preset", "2"};
    std::vector<std::string> args = media;
    args.insert(args.end(), {"--dry-run", "--sdp", dir + "/send.sdp"});
    const int dry = testsupport::run_program(SKEIN_SEND_PATH, args, dir, std::chrono::seconds(20)).status;
    EXPECT_EQ(dry, 0);
    if (dry != 0) return -1;
    return gst ? spawn("gst-launch-1.0",
                       {"-e", "filesrc", "location=" + dir + "/send.sdp", "!", "sdpdemux", "name=d", "d.stream_1", "!",
                        "queue", "!", "rtpmp4gdepay", "!", "avdec_aac", "!", "audioconvert", "!",
                        "audio/x-raw,format=F32LE", "!", "filesink", "location=" + out},
                       dir + "/rx.txt")
               : spawn("ffmpeg", {"-nostdin", "-hide_banner", "-loglevel", "error", "-threads", "1",
                                  "-protocol_whitelist", "file,udp,rtp", "-i", dir + "/send.sdp", "-map", "0:a", "-f",
                                  "framemd5", "-y", out},
                       dir + "/rx.txt");
  };
  const testsupport::udp_peer_start started = testsupport::start_udp_peer(
      2, start, dir + "/rx.txt", std::chrono::seconds(60),
      [](const std::vector<uint16_t>& p) { return std::vector<uint16_t>{p[1]}; }, 4);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const pid_t rx = started.pid;
  const bool up = rx > 0;
  ASSERT_TRUE(up) << started.why;
  testsupport::ProgramOutcome sent;
  {
    std::vector<std::string> args = media;
    args.insert(args.end(), {"--quiet", "--tail", "0.5", "--log-folder", dir});
    sent = testsupport::run_program(SKEIN_SEND_PATH, args, dir, std::chrono::seconds(60));
  }
  int rc = -3;
  if (gst) {
    testsupport::udp_wait_queue_below(a, 0, std::chrono::seconds(30));
    rc = interrupt(rx);
  } else {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    rc = testsupport::peer_end_with_bye(rx, fd, a, 0x5EED, std::chrono::seconds(60));
    close(fd);
  }
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(rc, 0) << read_file(dir + "/rx.txt");
  if (gst) {
    // 1.9 s of stereo float at 48 kHz, give or take the start.
    EXPECT_GT(read_file(out).size(), 48000u * 8) << read_file(dir + "/rx.txt");
  } else {
    EXPECT_GT(testsupport::read_framemd5(out).size(), 40u) << read_file(dir + "/rx.txt");
  }
}

const DirectCase DIRECT[] = {{"Ffmpeg", false}, {"Gstreamer", true}};

INSTANTIATE_TEST_SUITE_P(Receivers, SkeinSendPreset2Direct, ::testing::ValuesIn(DIRECT), testsupport::name_by_what());

// ffprobe's start times (s) of the video and the audio of an SDP's session
// while skein-send streams `send` to `ports`; false when it gave none.
// *late_ms gets how late skein-send's latest push came (its "late max").
bool probe_starts(const std::string& dir, const std::string& sdp, const std::vector<uint16_t>& ports,
                  const std::vector<std::string>& send, double* v, double* a, double* late_ms) {
  const std::string log = dir + "/probe.txt";
  const pid_t pr = spawn("ffprobe", {"-v", "error", "-protocol_whitelist", "file,udp,rtp", "-show_entries",
                                     "stream=codec_type,start_time", "-of", "csv=p=0", sdp},
                         log);
  if (pr <= 0) return false;
  bool up = true;
  for (uint16_t p : ports) up = up && testsupport::udp_wait_bound(p, std::chrono::seconds(60));
  *late_ms = 0;
  if (up) {
    const testsupport::ProgramOutcome r = testsupport::run_program(SKEIN_SEND_PATH, send, dir, std::chrono::seconds(60));
    const size_t at = r.out.find("late max ");
    if (at != std::string::npos) *late_ms = std::atof(r.out.c_str() + at + 9);
  }
  int st = 0;
  bool ended = false;
  for (int i = 0; i < 600 && !ended; i++) {
    ended = waitpid(pr, &st, WNOHANG) == pr;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ended) interrupt(pr);
  bool hv = false, ha = false;
  std::istringstream in(read_file(log));
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("video,", 0) == 0) hv = sscanf(l.c_str() + 6, "%lf", v) == 1;
    if (l.rfind("audio,", 0) == 0) ha = sscanf(l.c_str() + 6, "%lf", a) == 1;
  }
  return up && hv && ha;
}

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitized = true;
#else
constexpr bool kThreadSanitized = false;
#endif
#else
constexpr bool kThreadSanitized = false;
#endif

// Behind skein-farend the media line up as from skein-send directly: it
// passes each sender report on beside the stream it hands on. Two separate
// runs are compared, so the senders' own report timing must be steady: a
// push that comes late moves its medium's RTP timeline against the reports'
// clock by as much. Under ThreadSanitizer skein-send's pushes run late
// enough to move one run's audio-video offset by more than the 10 ms asked
// (12 ms seen), whatever the far end does; the default and ASan builds
// measure it, allowing for the lateness each run reports of its pushes (a
// loaded machine).
TEST(SkeinFarend, MediaLineUpAsFromTheSender) {
  if (kThreadSanitized) GTEST_SKIP() << "the offsets of two runs under ThreadSanitizer differ by the sender's lateness";
  if (!testsupport::have_tools({"ffprobe"})) GTEST_SKIP() << "ffprobe is not installed";
  testsupport::temp_dir d;
  const std::string dir = d.path().string();
  ASSERT_TRUE(testsupport::make_test_clip(dir));
  std::vector<uint16_t> ports;
  for (int i = 0; i < 60 && ports.size() < 3; i++) {
    const uint16_t p = testsupport::free_port_pair();
    bool clash = p == 0;
    for (uint16_t q : ports) clash = clash || (p + 4u > q && q + 4u > p);
    if (!clash) ports.push_back(p);
  }
  ASSERT_EQ(ports.size(), 3u);
  const auto media = [&](const char* preset) {
    return std::vector<std::string>{"--video", dir + "/clip.h264", "--audio", dir + "/clip.aac", "--video-port",
                                    std::to_string(ports[0]), "--audio-port", std::to_string(ports[1]), "--preset",
                                    preset};
  };
  const auto with = [](std::vector<std::string> a, const std::vector<std::string>& more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  const std::vector<std::string> live = {"--quiet", "--tail", "0.5", "--log-folder", dir};
  double v0 = 0, a0 = 0, v1 = 0, a1 = 0, late0 = 0, late1 = 0;
  ASSERT_EQ(testsupport::run_program(SKEIN_SEND_PATH, with(media("0"), {"--dry-run", "--sdp", dir + "/direct.sdp"}),
                                     dir, std::chrono::seconds(20))
                .status,
            0);
  ASSERT_TRUE(probe_starts(dir, dir + "/direct.sdp", {ports[0], ports[1]}, with(media("0"), live), &v0, &a0, &late0))
      << read_file(dir + "/probe.txt");

  ASSERT_EQ(testsupport::run_program(SKEIN_SEND_PATH, with(media("2"), {"--dry-run", "--sdp", dir + "/send.sdp"}), dir,
                                     std::chrono::seconds(20))
                .status,
            0);
  const pid_t fe = spawn(SKEIN_FAREND_PATH,
                         {"receive", "--sdp", dir + "/send.sdp", "--bind", "127.0.0.1", "--out-port",
                          std::to_string(ports[2]), "--out-sdp", dir + "/local.sdp", "--seconds", "120", "--stats", "0"},
                         dir + "/farend.txt");
  ASSERT_GT(fe, 0);
  bool fe_up = false;
  for (int i = 0; i < 600 && !fe_up; i++) {
    fe_up = access((dir + "/local.sdp").c_str(), F_OK) == 0;
    if (!fe_up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const bool probed = fe_up && probe_starts(dir, dir + "/local.sdp", {ports[2], static_cast<uint16_t>(ports[2] + 2)},
                                            with(media("2"), live), &v1, &a1, &late1);
  EXPECT_EQ(interrupt(fe), 0);
  ASSERT_TRUE(probed) << read_file(dir + "/probe.txt") << read_file(dir + "/farend.txt");
  EXPECT_NEAR(a1 - v1, a0 - v0, 0.010 + (late0 + late1) / 1000)
      << "direct: video " << v0 << " audio " << a0 << "; behind skein-farend: video " << v1 << " audio " << a1
      << "; pushes up to " << late0 << " and " << late1 << " ms late";
}

// skein-send's preset 2 and 4 video: the output SDP describes the inner
// H.264 stream it hands on.
TEST(SkeinFarend, WritesTheInnerStreamOfFecVideo) {
  testsupport::temp_dir d;
  const uint16_t v = testsupport::free_port_pair();
  ASSERT_NE(v, 0);
  const std::string in = d.write("in.sdp", "v=0\nc=IN IP4 127.0.0.1\nt=0 0\na=x-skein-preset:2\nm=video " +
                                               std::to_string(v) +
                                               " RTP/AVP 109\na=rtpmap:109 X-SKEIN-FEC/90000\na=fmtp:109 inner-pt=105; "
                                               "inner-rtpmap=H264/90000; packetization-mode=1; profile-level-id=64001f\n");
  const std::string out = d.path().string() + "/out.sdp";
  const testsupport::ProgramOutcome r = testsupport::run_program(
      SKEIN_FAREND_PATH, {"receive", "--sdp", in, "--bind", "127.0.0.1", "--out-port", "7000", "--out-sdp", out,
                          "--seconds", "1", "--stats", "0"},
      d.path().string(), std::chrono::seconds(20));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(out),
            "v=0\nc=IN IP4 127.0.0.1\nt=0 0\nm=video 7000 RTP/AVP 105\na=rtpmap:105 H264/90000\n"
            "a=fmtp:105 packetization-mode=1; profile-level-id=64001f\n");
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
    {"FecWithoutInner",
     HEAD + "m=video 5004 RTP/AVP 109\na=rtpmap:109 X-SKEIN-FEC/90000\n",
     {},
     "no inner-pt and inner-rtpmap"},
    // The m-line's words whole, whatever their length; what cannot be
    // received is refused with its line.
    {"LongProtoWord",
     HEAD + "m=video 5004 RTP/AVP/VERY/LONG/PROTO 105 7\n",
     {},
     "line 6: protocol 'RTP/AVP/VERY/LONG/PROTO' cannot be received"},
    {"SecureProfile", HEAD + "m=audio 5006 RTP/SAVP 98\n", {}, "line 6: protocol 'RTP/SAVP' cannot be received"},
    {"TwoPayloadTypes", HEAD + "m=video 5004 RTP/AVP 105 106\n", {}, "line 6: more than one payload type"},
    {"PayloadTypeTooLarge", HEAD + "m=video 5004 RTP/AVP 128\n", {}, "line 6: bad payload type"},
    {"NoPayloadType", HEAD + "m=video 5004 RTP/AVP\n", {}, "line 6: media line"},
    {"WordEndsInNul",
     HEAD + "m=video 5004 RTP/AVP 105" + std::string(1, '\0') + "\n",
     {},
     "line 6: a control character (byte 0)"},
    {"NulInAnAttribute",
     HEAD + "m=video 5004 RTP/AVP 105\na=rtpmap:105 H264/90000" + std::string(1, '\0') + "x\n",
     {},
     "line 7: a control character (byte 0)"},
    // Each socket a port of its own: said as such, not as a port in use.
    {"MediaShareAPort",
     HEAD + "m=video 5004 RTP/AVP 105\nm=audio 5004 RTP/AVP 98\n",
     {},
     "the SDP gives video and audio one port, 5004"},
    {"RtcpOnTheOtherRtp",
     HEAD + "m=video 5004 RTP/AVP 105\na=rtcp:5006\nm=audio 5006 RTP/AVP 98\n",
     {},
     "the SDP gives video and audio one port, 5006"},
    {"RtcpOnItsRtp", HEAD + "m=video 5004 RTP/AVP 105\na=rtcp:5004\n", {}, "RTP and RTCP share port 5004"},
    {"ClockZero",
     HEAD + "m=video 5004 RTP/AVP 105\na=rtpmap:105 H264/0\n",
     {},
     "line 7: 'a=rtpmap:105 H264/0' gives no clock rate of 1000 to 1000000 Hz"},
    {"ClockTwoToThe32",
     HEAD + "m=audio 5006 RTP/AVP 98\na=rtpmap:98 MPEG4-GENERIC/4294967296/2\n",
     {},
     "gives no clock rate of 1000 to 1000000 Hz"},
    {"BothFamilies", HEAD + "m=video 5004 RTP/AVP 105\nc=IN IP6 ::1\n", {}, "name both IPv4 and IPv6"},
    // An IPv6 session is received on IPv6 only.
    {"Ipv4BindForIpv6",
     "v=0\ns=x\nc=IN IP6 ::1\nt=0 0\na=x-skein-preset:1\nm=video 5004 RTP/AVP 105\n",
     {"--bind", "127.0.0.1"},
     "--bind 127.0.0.1 is IPv4, but the SDP's media come over IPv6"},
};

INSTANTIATE_TEST_SUITE_P(Table, SkeinFarendBadSdp, ::testing::ValuesIn(BAD_SDPS), testsupport::name_by_what());

// One datagram from elsewhere while a sender streams: the genuine stream
// is handed on whole, in order; a sender that restarts its numbering
// (confirmed by the packets after the jump) goes on as well.
struct StrayCase {
  const char* what;
  bool other_socket;
  uint32_t ssrc;     // of the stray datagram
  bool restart;      // the sender itself jumps and goes on from there
};

class SkeinFarendStray : public ::testing::TestWithParam<StrayCase> {};

TEST_P(SkeinFarendStray, GenuineStreamIsHandedOnWhole) {
  const StrayCase& c = GetParam();
  PlainFarend fe;
  ASSERT_TRUE(fe.start()) << fe.log();
  const int snd = udp_socket(), stray = udp_socket();
  ASSERT_GE(snd, 0);
  ASSERT_GE(stray, 0);
  constexpr uint32_t N = 400, SSRC = 0x11112222;
  std::vector<uint16_t> seqs;
  uint16_t seq = 1000;
  for (uint32_t i = 0; i < N; i++) {
    if (i == 100) {
      if (c.restart) {
        seq = static_cast<uint16_t>(seq + 30000);
      } else {
        send_to(c.other_socket ? stray : snd, fe.port, rtp_packet(static_cast<uint16_t>(seq + 30000), 7, c.ssrc));
      }
    }
    send_to(snd, fe.port, rtp_packet(seq++, 3000 * i, SSRC));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    drain(fe.out_fd, &seqs);
  }
  // Handed on within the playout time; a generous bound for a loaded machine.
  for (int i = 0; i < 3000 && seqs.size() < N; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    drain(fe.out_fd, &seqs);
  }
  close(snd);
  close(stray);
  EXPECT_EQ(seqs.size(), N) << fe.log();
  for (size_t i = 1; i < seqs.size(); i++) ASSERT_EQ(seqs[i], static_cast<uint16_t>(seqs[0] + i)) << "at " << i;
  EXPECT_EQ(interrupt(fe.pid), 0);
  fe.pid = -1;
  EXPECT_NE(fe.log().find("received " + std::to_string(N) + " of "), std::string::npos) << fe.log();
  // What a restart skipped is not counted, and the line says so.
  EXPECT_EQ(fe.log().find("lost 0 (numbering started anew 1 time: ") != std::string::npos, c.restart) << fe.log();
}

const StrayCase STRAYS[] = {
    {"OtherSocketOtherSsrcFarAhead", true, 0x33334444, false},
    {"OtherSocketSenderSsrcFarAhead", true, 0x11112222, false},
    {"SenderSocketAndSsrcFarAheadOnce", false, 0x11112222, false},
    {"SenderRestartsItsNumbering", false, 0x11112222, true},
};

INSTANTIATE_TEST_SUITE_P(Table, SkeinFarendStray, ::testing::ValuesIn(STRAYS), testsupport::name_by_what());

// The receiver reports go where the sender's RTCP comes from, and one
// datagram on the RTCP port from elsewhere (garbage, or a compound of
// another SSRC) does not take them away.
struct FbCase {
  const char* what;
  std::vector<uint8_t> stray;
};

class SkeinFarendFeedback : public ::testing::TestWithParam<FbCase> {};

TEST_P(SkeinFarendFeedback, GoesOnlyToTheSender) {
  PlainFarend fe;
  ASSERT_TRUE(fe.start()) << fe.log();
  const int snd = udp_socket(), snd_rtcp = udp_socket(), stray = udp_socket();
  ASSERT_GE(snd, 0);
  ASSERT_GE(snd_rtcp, 0);
  ASSERT_GE(stray, 0);
  constexpr uint32_t SSRC = 0x11112222;
  const uint16_t rtcp = static_cast<uint16_t>(fe.port + 1);
  size_t at_sender = 0, at_stray = 0, after = 0;
  bool stray_sent = false;
  for (uint32_t i = 0; i < 6000 && after < 3; i++) {
    send_to(snd, fe.port, rtp_packet(static_cast<uint16_t>(i), 3000 * i, SSRC));
    // SRs until the stray datagram, none after it: what the reports find
    // then is what was learned.
    if (i % 50 == 0 && !stray_sent) send_to(snd_rtcp, rtcp, sr_compound(SSRC, 3000 * i));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const size_t got = drain(snd_rtcp);
    at_sender += got;
    at_stray += drain(stray);
    if (stray_sent) after += got;
    if (!stray_sent && at_sender > 0) {
      send_to(stray, rtcp, GetParam().stray);
      stray_sent = true;
    }
    drain(fe.out_fd);
  }
  close(snd);
  EXPECT_GE(after, 3u) << fe.log();
  EXPECT_EQ(at_stray, 0u);
  close(snd_rtcp);
  close(stray);
}

const FbCase FBS[] = {
    {"OneGarbageByte", {0x42}},
    {"CompoundOfAnotherSsrc", sr_compound(0x55556666, 1)},
    {"CompoundOfTheSenderSsrc", sr_compound(0x11112222, 1)},
};

INSTANTIATE_TEST_SUITE_P(Table, SkeinFarendFeedback, ::testing::ValuesIn(FBS), testsupport::name_by_what());

// Datagrams that come before the stream (an RTP datagram of another
// source, an SR of another SSRC, 200 bytes each, from a socket of their
// own), or an RTP datagram between the sender's first two packets (its
// first SR comes later), do not decide it: the sender's stream is handed
// on whole and the receiver reports go to the sender.
struct BeforeCase {
  const char* what;
  bool rtp, sr;
  bool between = false;
};

class SkeinFarendBeforeTheStream : public ::testing::TestWithParam<BeforeCase> {};

TEST_P(SkeinFarendBeforeTheStream, SenderStreamTakenAndAnswered) {
  const BeforeCase& c = GetParam();
  PlainFarend fe;
  ASSERT_TRUE(fe.start()) << fe.log();
  const int stray = udp_socket();
  ASSERT_GE(stray, 0);
  const auto send_stray = [&] {
    if (c.rtp) {
      std::vector<uint8_t> p = rtp_packet(4321, 99, 0x0BADF00D);
      p.resize(200, 0x11);
      send_to(stray, fe.port, p);
    }
    if (c.sr) send_to(stray, static_cast<uint16_t>(fe.port + 1), sr_compound(0x0BADF00E, 1));
    // Read by the far end before the sender goes on.
    ASSERT_TRUE(testsupport::udp_wait_queue_below(fe.port, 0, std::chrono::seconds(30)));
    ASSERT_TRUE(testsupport::udp_wait_queue_below(static_cast<uint16_t>(fe.port + 1), 0, std::chrono::seconds(30)));
  };
  TestSender snd(0x11112222, 1000);
  if (c.between) {
    snd.send(fe.port, false);
  }
  send_stray();
  constexpr uint32_t N = 300;
  std::vector<uint16_t> seqs;
  for (uint32_t i = c.between ? 1 : 0; i < N; i++) {
    snd.send(fe.port, !c.between || i > 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    drain(fe.out_fd, &seqs);
  }
  // Handed on within the playout time, reports every 500 ms: the bounds
  // are generous, for a loaded machine.
  for (int i = 0; i < 3000 && (seqs.size() < N || snd.reports == 0); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    drain(fe.out_fd, &seqs);
    snd.reports += drain(snd.rtcp);
  }
  const size_t at_stray = drain(stray);
  close(stray);
  EXPECT_EQ(seqs.size(), N) << fe.log();
  for (size_t i = 1; i < seqs.size(); i++) ASSERT_EQ(seqs[i], static_cast<uint16_t>(seqs[0] + i)) << "at " << i;
  EXPECT_GT(snd.reports, 0u) << "no report reached the sender";
  EXPECT_EQ(at_stray, 0u) << "feedback went to the stray socket";
  EXPECT_EQ(interrupt(fe.pid), 0);
  fe.pid = -1;
  EXPECT_NE(fe.log().find("received " + std::to_string(N) + " of "), std::string::npos) << fe.log();
  if (c.rtp) {
    EXPECT_NE(fe.log().find("refused as foreign 1\n"), std::string::npos) << fe.log();
  }
}

const BeforeCase BEFORE[] = {
    {"StrayRtpDatagram", true, false},
    {"StraySenderReport", false, true},
    {"StrayRtpDatagramAndSenderReport", true, true},
    {"StrayRtpDatagramAfterTheFirstPacket", true, false, true},
};

INSTANTIATE_TEST_SUITE_P(Table, SkeinFarendBeforeTheStream, ::testing::ValuesIn(BEFORE), testsupport::name_by_what());

// Sender reports of strangers, one for each of 40 SSRCs, on the RTCP port
// while a sender streams: the far end's reports go on reaching the sender,
// each about its stream alone (a report holds 31 blocks at most).
TEST(SkeinFarend, StrangersReportsTakeNoPlaceInTheReports) {
  PlainFarend fe;
  ASSERT_TRUE(fe.start()) << fe.log();
  const int stray = udp_socket();
  ASSERT_GE(stray, 0);
  TestSender snd(0x11112222, 1000);
  const uint16_t rtcp = static_cast<uint16_t>(fe.port + 1);
  bool flooded = false;
  size_t after = 0;
  uint8_t b[2048];
  for (uint32_t i = 0; i < 6000 && after < 3; i++) {
    if (i % 50 == 0) send_to(snd.rtcp, rtcp, sr_compound(snd.ssrc, 3000 * i));
    send_to(snd.rtp, fe.port, rtp_packet(snd.seq++, 3000 * i, snd.ssrc));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    drain(fe.out_fd);
    for (ssize_t r; (r = recv(snd.rtcp, b, sizeof b, MSG_DONTWAIT)) > 0;) {
      if (!flooded || r < 8 || b[1] != 201) continue;
      after++;
      const uint32_t blocks = b[0] & 0x1Fu;
      ASSERT_EQ(blocks, 1u) << "report " << after;
      ASSERT_GE(r, 32);
      EXPECT_EQ(tulo::get_be32(b + 8), snd.ssrc);
    }
    if (!flooded && snd.sent > 100) {
      for (uint32_t k = 0; k < 40; k++) send_to(stray, rtcp, sr_compound(0x0BAD0000 + k, 1));
      ASSERT_TRUE(testsupport::udp_wait_queue_below(rtcp, 0, std::chrono::seconds(30)));
      flooded = true;
    }
    snd.sent++;
  }
  close(stray);
  EXPECT_GE(after, 3u) << fe.log();
}

// A flood of datagrams that are no RTP (each a line of the modules) leaves
// a few lines a second and says how many it left out; the counts say what
// was refused.
TEST(SkeinFarend, FloodOfBadDatagramsLeavesAFewLines) {
  PlainFarend fe;
  ASSERT_TRUE(fe.start()) << fe.log();
  const int stray = udp_socket();
  ASSERT_GE(stray, 0);
  constexpr int N = 1000;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < N; i++) {
    send_to(stray, fe.port, {0x80, 0x60, 0x00});  // a header cut short
    // Bursts the socket holds: the far end reads each datagram.
    if (i % 100 == 99) {
      ASSERT_TRUE(testsupport::udp_wait_queue_below(fe.port, 0, std::chrono::seconds(30)));
    }
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  close(stray);
  EXPECT_EQ(interrupt(fe.pid), 0);
  fe.pid = -1;
  const std::string log = fe.log();
  size_t lines = 0;
  for (size_t at = log.find("skein-farend: TU_"); at != std::string::npos; at = log.find("skein-farend: TU_", at + 1))
    lines++;
  EXPECT_GE(lines, 1u);
  EXPECT_LE(static_cast<double>(lines), 20 * (s + 2)) << log;
  EXPECT_EQ(log.find("\n\n"), std::string::npos) << log;
  EXPECT_NE(log.find("more lines of the modules left out"), std::string::npos) << log;
  EXPECT_NE(log.find("malformed " + std::to_string(N) + ", refused as foreign 0\n"), std::string::npos) << log;
}

// A second run of the sender (new SSRC, new source port) against a far end
// left running: from the same host it is taken as soon as the first has
// been quiet for a few frame intervals, from another once the first said
// BYE or was silent for 3 s (what it sends before is refused). The output
// runs on as one stream (the first SSRC, consecutive numbers, timestamps
// going on), and the lines say why the new stream was taken.
struct SecondCase {
  const char* what;
  bool bye;
  const char* wait_for;  // the far end's words before the second run starts; "": 100 ms
  const char* ip;        // of the second run
  bool early;            // the second sends a run's worth before the far end is idle
  const char* why;
};

class SkeinFarendSecondSender : public ::testing::TestWithParam<SecondCase> {};

TEST_P(SkeinFarendSecondSender, IsHandedOnAsTheSameStream) {
  const SecondCase& c = GetParam();
  PlainFarend fe;
  fe.stats = "1";
  ASSERT_TRUE(fe.start()) << fe.log();
  constexpr uint32_t N = 200;
  std::vector<OutPkt> got;
  const auto wait_out = [&](size_t n) {
    for (int i = 0; i < 3000 && got.size() < n; i++) {  // a guard against a hang
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      drain_out(fe.out_fd, got);
    }
  };
  TestSender second(0x33334444, 50000, c.ip);
  ASSERT_GE(second.rtp, 0);
  const auto send_run = [&] {
    for (uint32_t i = 0; i < N; i++) {
      second.send(fe.port);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      drain_out(fe.out_fd, got);
    }
  };
  {
    TestSender first(0x11112222, 1000);
    for (uint32_t i = 0; i < N; i++) {
      first.send(fe.port);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      drain_out(fe.out_fd, got);
    }
    wait_out(N);
    if (c.bye) send_to(first.rtcp, static_cast<uint16_t>(fe.port + 1), bye(first.ssrc));
  }
  if (c.early) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    send_run();
  }
  if (c.wait_for[0] != '\0') {
    // The far end says it is idle (after a BYE at once, else after a few
    // silent seconds) before the second run starts.
    for (int i = 0; i < 3000 && fe.log().find(c.wait_for) == std::string::npos; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(fe.log().find(c.wait_for), std::string::npos) << fe.log();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  send_run();
  wait_out(2 * N);
  for (int i = 0; i < 3000 && second.reports == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    second.reports += drain(second.rtcp);
  }
  EXPECT_EQ(interrupt(fe.pid), 0);
  fe.pid = -1;
  const std::string log = fe.log();
  ASSERT_EQ(got.size(), 2 * N) << log;
  for (size_t i = 1; i < got.size(); i++) {
    ASSERT_EQ(got[i].seq, static_cast<uint16_t>(got[0].seq + i)) << "at " << i;
    ASSERT_EQ(got[i].ssrc, 0x11112222u) << "at " << i;
    ASSERT_GT(static_cast<int32_t>(got[i].ts - got[i - 1].ts), 0) << "at " << i;
  }
  EXPECT_GT(second.reports, 0u) << "no report reached the second run";
  EXPECT_NE(log.find(std::string("stream 2 (SSRC 33334444 from ") + c.ip + ":"), std::string::npos) << log;
  EXPECT_NE(log.find(std::string(", ") + c.why + ") taken at "), std::string::npos) << log;
  EXPECT_NE(log.find("refused as foreign " + std::to_string(c.early ? N : 0) + "\n"), std::string::npos) << log;
}

const SecondCase SECOND[] = {
    {"AfterBye", true, "idle for", "127.0.0.1", false, "after a BYE"},
    {"AfterSilence", false, "(no packets)", "127.0.0.1", false, "after 3 s of silence"},
    {"RerunStraightAfter", false, "", "127.0.0.1", false,
     "a new SSRC from the same host once the stream before went quiet"},
    {"OtherHostWaitsOutTheSilence", false, "(no packets)", "127.0.0.2", true, "after 3 s of silence"},
};

INSTANTIATE_TEST_SUITE_P(Table, SkeinFarendSecondSender, ::testing::ValuesIn(SECOND), testsupport::name_by_what());

// What a user meets at the command line: a port in use is named, and
// --help is the usage, not an error.
TEST(SkeinFarend, SaysWhichPortIsInUse) {
  testsupport::temp_dir d;
  const int held = udp_socket();
  ASSERT_GE(held, 0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const uint16_t port = ntohs(a.sin_port);
  const std::string sdp = d.write("in.sdp", "v=0\nc=IN IP4 127.0.0.1\nt=0 0\na=x-skein-preset:0\nm=video " +
                                                std::to_string(port) + " RTP/AVP 96\n");
  const testsupport::ProgramOutcome r = testsupport::run_program(
      SKEIN_FAREND_PATH, {"receive", "--sdp", sdp, "--bind", "127.0.0.1", "--seconds", "1", "--stats", "0"},
      d.path().string(), std::chrono::seconds(20));
  close(held);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("port " + std::to_string(port) + " (video RTP) on 127.0.0.1 is in use"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("TU_SOCK"), std::string::npos) << r.err;
}

TEST(SkeinFarend, HelpPrintsTheUsage) {
  testsupport::temp_dir d;
  const std::vector<std::vector<std::string>> cases = {{"--help"}, {"receive", "--help"}};
  for (const auto& args : cases) {
    const testsupport::ProgramOutcome r =
        testsupport::run_program(SKEIN_FAREND_PATH, args, d.path().string(), std::chrono::seconds(20));
    EXPECT_EQ(r.status, 0) << args.front() << ": " << r.err;
    EXPECT_NE(r.out.find(args.size() == 1 ? "usage: skein-farend receive|" : "usage: skein-farend receive [options]"),
              std::string::npos)
        << r.out;
    if (args.size() == 2) {
      EXPECT_NE(r.out.find("--sdp"), std::string::npos) << r.out;
    }
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace skein_farend_test
