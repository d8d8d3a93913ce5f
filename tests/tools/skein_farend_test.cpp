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

#include "support/h264_clip.h"
#include "support/host_program.h"
#include "support/param_name.h"
#include "support/temp_dir.h"
#include "support/tools.h"
#include "support/udp_peer.h"
#include "tulo/runtime/be_bytes.h"

namespace {

using testsupport::read_file;

// Starts path with args, stdout and stderr into `log`, stdin from /dev/null.
pid_t spawn(const std::string& path, std::vector<std::string> args, const std::string& log) {
  args.insert(args.begin(), path);
  return testsupport::spawn_program(args, log, {.out_too = true, .env = {}});
}

// Exit status after a SIGINT, -1 for a signal, -2 when killed after 20 s.
int interrupt(pid_t pid) { return testsupport::interrupt_program(pid); }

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
  // The far end answers on both media: each is heard once, and the lines
  // say so though the notice names no medium.
  const size_t heard = sent.out.find("notice: FIRST_PACKET (the first RTCP from the receiver on one medium;");
  EXPECT_NE(heard, std::string::npos) << sent.out;
  EXPECT_NE(sent.out.find("notice: FIRST_PACKET (the first RTCP from the receiver on the other medium: both hear it)",
                          heard),
            std::string::npos)
      << sent.out;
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
  // The far end's last video line: every picture came whole. Once the
  // stream has ended (BYE) or been silent for 3 s (a loaded machine may take
  // that long to end ffmpeg and then the far end) it begins with since when
  // it is idle.
  const size_t at = fe_log.rfind("\nvideo: ");
  ASSERT_NE(at, std::string::npos) << fe_log;
  std::string line = fe_log.substr(at + 1, fe_log.find('\n', at + 1) - at - 1);
  if (line.rfind("video: idle since ", 0) == 0) {
    const size_t tail = line.find("); ");
    ASSERT_NE(tail, std::string::npos) << line;
    line = "video: " + line.substr(tail + 3);
  }
  EXPECT_EQ(line.rfind("video: received ", 0), 0u) << line;
  EXPECT_NE(line.find(", frames 50 complete of 50,"), std::string::npos) << line;
}

// Two runs of skein-send, one after the other, against one far end: the
// second is taken once the first went silent, and ffmpeg, reading the
// far end's output as one stream, decodes every picture of both runs.
TEST(SkeinFarend, SecondSenderRunPlaysOnInFfmpeg) {
  if (!testsupport::have_tools({"ffmpeg"})) GTEST_SKIP() << "ffmpeg is not installed";
  testsupport::temp_dir d;
  const std::string dir = d.path().string();
  ASSERT_TRUE(testsupport::make_test_clip(dir));
  std::vector<std::string> ref = testsupport::decode_md5(dir + "/clip.h264");
  ASSERT_EQ(ref.size(), 50u);
  uint16_t in = 0, out = 0;
  for (int i = 0; i < 60 && out == 0; i++) {
    const uint16_t p = testsupport::free_port_pair();
    if (p == 0) continue;
    if (in == 0) {
      in = p;
    } else if (p + 1u < in || p > in + 1u) {
      out = p;
    }
  }
  ASSERT_NE(out, 0);
  const std::vector<std::string> media = {"--video", dir + "/clip.h264", "--video-port", std::to_string(in)};
  std::vector<std::string> args = media;
  args.insert(args.end(), {"--dry-run", "--sdp", dir + "/send.sdp"});
  ASSERT_EQ(testsupport::run_program(SKEIN_SEND_PATH, args, dir, std::chrono::seconds(20)).status, 0);
  const pid_t fe = spawn(SKEIN_FAREND_PATH,
                         {"receive", "--sdp", dir + "/send.sdp", "--bind", "127.0.0.1", "--out-port",
                          std::to_string(out), "--out-sdp", dir + "/local.sdp", "--seconds", "120", "--stats", "1"},
                         dir + "/farend.txt");
  ASSERT_GT(fe, 0);
  bool fe_up = false;
  for (int i = 0; i < 600 && !fe_up; i++) {
    fe_up = access((dir + "/local.sdp").c_str(), F_OK) == 0;
    if (!fe_up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  pid_t rx = -1;
  if (fe_up) {
    rx = spawn("ffmpeg",
               {"-nostdin", "-hide_banner", "-loglevel", "warning", "-threads", "1", "-analyzeduration", "500000",
                "-protocol_whitelist", "file,udp,rtp", "-i", dir + "/local.sdp", "-map", "0:v", "-fps_mode",
                "passthrough", "-f", "framemd5", "-y", dir + "/v.md5"},
               dir + "/rx.txt");
  }
  const bool rx_up = rx > 0 && testsupport::udp_wait_bound(out, std::chrono::seconds(60));
  int sent[2] = {-3, -3};
  bool idle = false;
  if (rx_up) {
    args = media;
    args.insert(args.end(), {"--quiet", "--tail", "0.5", "--log-folder", dir});
    sent[0] = testsupport::run_program(SKEIN_SEND_PATH, args, dir, std::chrono::seconds(60)).status;
    // skein-send sends no BYE: the far end calls the stream idle after a
    // few silent seconds, and takes the next run from then on.
    for (int i = 0; i < 3000 && !idle; i++) {
      idle = read_file(dir + "/farend.txt").find("(no packets)") != std::string::npos;
      if (!idle) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    sent[1] = testsupport::run_program(SKEIN_SEND_PATH, args, dir, std::chrono::seconds(60)).status;
  }
  const uint8_t bye[] = {0x80, 0xc9, 0, 1, 0, 0, 0, 1, 0x81, 0xcb, 0, 1, 0, 0, 0, 1};
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const auto send_bye = [&] {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(out + 1));
    sendto(fd, bye, sizeof bye, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  const int rx_rc = rx > 0 ? testsupport::peer_end_on_bye(rx, out, send_bye, std::chrono::seconds(60)) : -3;
  close(fd);
  const int fe_rc = interrupt(fe);
  const std::string fe_log = read_file(dir + "/farend.txt");
  ASSERT_TRUE(fe_up) << fe_log;
  ASSERT_TRUE(rx_up) << read_file(dir + "/rx.txt");
  EXPECT_EQ(sent[0], 0);
  EXPECT_EQ(sent[1], 0);
  EXPECT_TRUE(idle) << fe_log;
  EXPECT_EQ(fe_rc, 0) << fe_log;
  EXPECT_EQ(rx_rc, 0) << read_file(dir + "/rx.txt");
  EXPECT_EQ(read_file(dir + "/rx.txt"), "") << "ffmpeg warned";
  EXPECT_NE(fe_log.find("stream 2 (SSRC "), std::string::npos) << fe_log;
  std::vector<std::string> both = ref;
  both.insert(both.end(), ref.begin(), ref.end());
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
    {"FecWithoutInner", HEAD + "m=video 5004 RTP/AVP 109\na=rtpmap:109 X-SKEIN-FEC/90000\n", {},
     "no inner-pt and inner-rtpmap"},
    // The m-line's words whole, whatever their length; what cannot be
    // received is refused with its line.
    {"LongProtoWord", HEAD + "m=video 5004 RTP/AVP/VERY/LONG/PROTO 105 7\n", {},
     "line 6: protocol 'RTP/AVP/VERY/LONG/PROTO' cannot be received"},
    {"SecureProfile", HEAD + "m=audio 5006 RTP/SAVP 98\n", {}, "line 6: protocol 'RTP/SAVP' cannot be received"},
    {"TwoPayloadTypes", HEAD + "m=video 5004 RTP/AVP 105 106\n", {}, "line 6: more than one payload type"},
    {"PayloadTypeTooLarge", HEAD + "m=video 5004 RTP/AVP 128\n", {}, "line 6: bad payload type"},
    {"NoPayloadType", HEAD + "m=video 5004 RTP/AVP\n", {}, "line 6: media line"},
    {"WordEndsInNul", HEAD + "m=video 5004 RTP/AVP 105" + std::string(1, '\0') + "\n", {},
     "line 6: a control character (byte 0)"},
    {"NulInAnAttribute", HEAD + "m=video 5004 RTP/AVP 105\na=rtpmap:105 H264/90000" + std::string(1, '\0') + "x\n",
     {}, "line 7: a control character (byte 0)"},
};

INSTANTIATE_TEST_SUITE_P(Table, SkeinFarendBadSdp, ::testing::ValuesIn(BAD_SDPS), testsupport::name_by_what());

// A UDP socket on 127.0.0.1:port (0: any), or -1.
int udp_socket(uint16_t port = 0) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void send_to(int fd, uint16_t port, const std::vector<uint8_t>& b) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

std::vector<uint8_t> rtp_packet(uint16_t seq, uint32_t ts, uint32_t ssrc) {
  std::vector<uint8_t> p(112, 0x5A);
  p[0] = 0x80;
  p[1] = 0x80 | 96;  // marker: a picture per packet
  tulo::put_be16(p.data() + 2, seq);
  tulo::put_be32(p.data() + 4, ts);
  tulo::put_be32(p.data() + 8, ssrc);
  return p;
}

// An SR (RFC 3550 6.4.1) with an SDES CNAME, as a sender sends it.
std::vector<uint8_t> sr_compound(uint32_t ssrc, uint32_t ts) {
  std::vector<uint8_t> b(28 + 16, 0);
  b[0] = 0x80;
  b[1] = 200;
  tulo::put_be16(b.data() + 2, 6);
  tulo::put_be32(b.data() + 4, ssrc);
  tulo::put_be32(b.data() + 8, 0xE0000000u);
  tulo::put_be32(b.data() + 16, ts);
  b[28] = 0x81;
  b[29] = 202;
  tulo::put_be16(b.data() + 30, 3);
  tulo::put_be32(b.data() + 32, ssrc);
  b[36] = 1;
  b[37] = 5;
  memcpy(b.data() + 38, "s@x.y", 5);
  return b;
}

// Datagrams waiting on fd, read and counted; RTP sequence numbers to *seqs.
size_t drain(int fd, std::vector<uint16_t>* seqs = nullptr) {
  size_t n = 0;
  uint8_t b[2048];
  for (ssize_t r; (r = recv(fd, b, sizeof b, MSG_DONTWAIT)) > 0; n++)
    if (seqs != nullptr && r >= 12) seqs->push_back(tulo::get_be16(b + 2));
  return n;
}

// skein-farend receive on one plain video medium at a free port, handing
// it on to a socket of the test; the test is the sender.
struct PlainFarend {
  testsupport::temp_dir d;
  uint16_t port = 0;
  int out_fd = -1;
  uint16_t out = 0;
  pid_t pid = -1;
  std::string stats = "0";  // --stats
  std::string log() const { return read_file(d.path().string() + "/farend.txt"); }
  bool start() {
    for (int i = 0; i < 20 && out_fd < 0; i++) {
      out = testsupport::free_port_pair();
      if (out != 0) out_fd = udp_socket(out);
    }
    if (out_fd < 0) return false;
    // Told its port in the SDP: started again on a new one when a parallel
    // test took it first.
    const std::string dir = d.path().string();
    pid = testsupport::start_udp_peer(
              1,
              [&](const std::vector<uint16_t>& p) {
                port = p[0];
                const std::string sdp =
                    d.write("in.sdp", "v=0\ns=x\nc=IN IP4 127.0.0.1\nt=0 0\na=x-skein-preset:0\nm=video " +
                                          std::to_string(port) + " RTP/AVP 96\na=rtpmap:96 H264/90000\n");
                return spawn(SKEIN_FAREND_PATH,
                             {"receive", "--sdp", sdp, "--bind", "127.0.0.1", "--out-port", std::to_string(out),
                              "--out-sdp", dir + "/local.sdp", "--seconds", "120", "--stats", stats},
                             dir + "/farend.txt");
              },
              dir + "/farend.txt", std::chrono::seconds(30),
              [](const std::vector<uint16_t>& p) { return std::vector<uint16_t>{p[0]}; })
              .pid;
    for (int i = 0; i < 600 && pid > 0; i++) {
      if (access((dir + "/local.sdp").c_str(), F_OK) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  ~PlainFarend() {
    if (pid > 0) interrupt(pid);
    if (out_fd >= 0) close(out_fd);
  }
};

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

// An empty RR and a BYE (RFC 3550 6.6) of one SSRC, as a sender ends.
std::vector<uint8_t> bye(uint32_t ssrc) {
  std::vector<uint8_t> b(16, 0);
  b[0] = 0x80;
  b[1] = 201;
  tulo::put_be16(b.data() + 2, 1);
  tulo::put_be32(b.data() + 4, ssrc);
  b[8] = 0x81;
  b[9] = 203;
  tulo::put_be16(b.data() + 10, 1);
  tulo::put_be32(b.data() + 12, ssrc);
  return b;
}

// A sender of the tests: its RTP and RTCP sockets, and what came back.
struct TestSender {
  int rtp = udp_socket(), rtcp = udp_socket();
  uint32_t ssrc;
  uint16_t seq;
  uint32_t sent = 0;
  size_t reports = 0;  // datagrams at its RTCP socket
  TestSender(uint32_t s, uint16_t first) : ssrc(s), seq(first) {}
  ~TestSender() {
    close(rtp);
    close(rtcp);
  }
  // One packet, an SR every 50.
  void send(uint16_t port) {
    if (sent % 50 == 0) send_to(rtcp, static_cast<uint16_t>(port + 1), sr_compound(ssrc, 3000 * sent));
    send_to(rtp, port, rtp_packet(seq++, 3000 * sent, ssrc));
    sent++;
    reports += drain(rtcp);
  }
};

// What skein-farend hands on: sequence number, timestamp and SSRC.
struct OutPkt {
  uint16_t seq;
  uint32_t ts, ssrc;
};

void drain_out(int fd, std::vector<OutPkt>& got) {
  uint8_t b[2048];
  for (ssize_t r; (r = recv(fd, b, sizeof b, MSG_DONTWAIT)) > 0;)
    if (r >= 12) got.push_back({tulo::get_be16(b + 2), tulo::get_be32(b + 4), tulo::get_be32(b + 8)});
}

// Datagrams that come before the stream (an RTP datagram of another
// source, an SR of another SSRC, 200 bytes each, from a socket of their
// own) do not decide it: the sender's stream is handed on whole and the
// receiver reports go to the sender.
struct BeforeCase {
  const char* what;
  bool rtp, sr;
};

class SkeinFarendBeforeTheStream : public ::testing::TestWithParam<BeforeCase> {};

TEST_P(SkeinFarendBeforeTheStream, SenderStreamTakenAndAnswered) {
  const BeforeCase& c = GetParam();
  PlainFarend fe;
  ASSERT_TRUE(fe.start()) << fe.log();
  const int stray = udp_socket();
  ASSERT_GE(stray, 0);
  if (c.rtp) {
    std::vector<uint8_t> p = rtp_packet(4321, 99, 0x0BADF00D);
    p.resize(200, 0x11);
    send_to(stray, fe.port, p);
  }
  if (c.sr) send_to(stray, static_cast<uint16_t>(fe.port + 1), sr_compound(0x0BADF00E, 1));
  // Read by the far end before the sender starts.
  ASSERT_TRUE(testsupport::udp_wait_queue_below(fe.port, 0, std::chrono::seconds(30)));
  ASSERT_TRUE(testsupport::udp_wait_queue_below(static_cast<uint16_t>(fe.port + 1), 0, std::chrono::seconds(30)));
  TestSender snd(0x11112222, 1000);
  constexpr uint32_t N = 300;
  std::vector<uint16_t> seqs;
  for (uint32_t i = 0; i < N; i++) {
    snd.send(fe.port);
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
// left running is taken once the first said BYE or went silent; the
// output runs on as one stream (the first SSRC, consecutive numbers,
// timestamps going on), and the lines say the far end was idle and took a
// new stream.
struct SecondCase {
  const char* what;
  bool bye;
};

class SkeinFarendSecondSender : public ::testing::TestWithParam<SecondCase> {};

TEST_P(SkeinFarendSecondSender, IsHandedOnAsTheSameStream) {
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
  {
    TestSender first(0x11112222, 1000);
    for (uint32_t i = 0; i < N; i++) {
      first.send(fe.port);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      drain_out(fe.out_fd, got);
    }
    wait_out(N);
    if (GetParam().bye) send_to(first.rtcp, static_cast<uint16_t>(fe.port + 1), bye(first.ssrc));
  }
  // The far end says it is idle (after a BYE at once, else after a few
  // silent seconds) before the second run starts.
  const std::string idle = GetParam().bye ? "idle since" : "(no packets)";
  for (int i = 0; i < 3000 && fe.log().find(idle) == std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(fe.log().find(idle), std::string::npos) << fe.log();
  TestSender second(0x33334444, 50000);
  for (uint32_t i = 0; i < N; i++) {
    second.send(fe.port);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    drain_out(fe.out_fd, got);
  }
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
  EXPECT_NE(log.find("stream 2 (SSRC 33334444) taken at "), std::string::npos) << log;
}

const SecondCase SECOND[] = {
    {"AfterBye", true},
    {"AfterSilence", false},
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
