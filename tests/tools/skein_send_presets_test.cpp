// label: threads
// skein-send with the guarded presets (1 FEC, 2 FEC with NACK
// retransmission, 3 FEC with the fast shaper), mode 2, streams a short clip
// in real time to feedback peers that answer with receiver reports (and
// NACKs for preset 2): start, stream and stop end cleanly. Under the
// ThreadSanitizer build the program and the library are instrumented too,
// and a race report ends the program with a non-zero status.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tools/skein_farend/fb_peer.h"
#include "support/host_program.h"
#include "support/param_name.h"
#include "support/temp_dir.h"
#include "support/tools.h"
#include "support/udp_peer.h"

namespace {

struct PresetCase {
  const char* what;
  uint32_t preset;
  uint32_t nack;  // the peer's NACK format, 0 none
};

class SkeinSendPreset : public ::testing::TestWithParam<PresetCase> {};

TEST_P(SkeinSendPreset, StreamsAndStopsClean) {
  const PresetCase& c = GetParam();
  testsupport::temp_dir d;
  const std::string dir = d.path().string();
  if (!testsupport::make_test_clip(dir)) GTEST_SKIP() << "ffmpeg with libx264 is needed for the clip";

  testsupport::PeerConfig vc;
  vc.fec = testsupport::FecMode::plain;
  vc.nack = c.nack;
  vc.rr_ms = 200;
  vc.run_ms = 120000;
  testsupport::PeerConfig ac = vc;
  ac.media_type = 0;
  ac.clock_rate = 48000;
  ac.fec = testsupport::FecMode::none;
  ac.nack = 0;
  ac.ssrc = vc.ssrc + 1;
  testsupport::FbPeer vpeer(vc), apeer(ac);
  ASSERT_EQ(vpeer.start(), 1);
  ASSERT_EQ(apeer.start(), 1);

  // A loaded sanitizer run is slow: the bound is generous, the clip short.
  const testsupport::ProgramOutcome r = testsupport::run_program(
      SKEIN_SEND_PATH,
      {"--video", dir + "/clip.h264", "--audio", dir + "/clip.aac", "--mode", "2", "--preset",
       std::to_string(c.preset), "--video-port", std::to_string(vpeer.rtp_port()), "--video-rtcp-port",
       std::to_string(vpeer.rtcp_port()), "--audio-port", std::to_string(apeer.rtp_port()), "--audio-rtcp-port",
       std::to_string(apeer.rtcp_port()), "--tail", "0.5", "--quiet", "--log-folder", dir},
      dir, std::chrono::seconds(120));
  vpeer.stop();
  apeer.stop();
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 8000);
  EXPECT_EQ(r.err.find("ThreadSanitizer"), std::string::npos) << r.err.substr(0, 8000);
  EXPECT_TRUE(r.group_gone);
  EXPECT_NE(r.out.find("sent: video 50/50 frames"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("refused 0,"), std::string::npos) << r.out;
  const testsupport::PeerStats vs = vpeer.stats(), as = apeer.stats();
  EXPECT_GE(vs.received, 50u);
  EXPECT_GE(as.received, 90u);
  EXPECT_GT(vs.sr_received, 0u);
  EXPECT_GT(as.sr_received, 0u);
  EXPECT_GT(vs.rr_sent, 0u);
}

const PresetCase PRESETS[] = {
    {"Fec", 1, 0},
    {"FecArq", 2, 10},
    {"FecFastShaper", 3, 0},
};

INSTANTIATE_TEST_SUITE_P(Presets, SkeinSendPreset, ::testing::ValuesIn(PRESETS), testsupport::name_by_what());

// Presets 2 and 4 from skein-send's SDP: no standard receiver decodes the
// video, and the commands of docs/FAREND.md for the audio get it. Each
// receiver runs as the page gives it, headless: ffplay's audio into SDL's disk
// driver and no window, GStreamer's audio sink a WAV file.
struct AudioCase {
  const char* what;
  // The receiver of `sdp` writing its audio to `out`: argv and environment.
  std::vector<std::string> (*argv)(const std::string& sdp, const std::string& out);
  bool ffplay;  // writes through SDL's disk driver
  bool gst;     // ends on SIGINT once the stream has ended, not on RTCP BYE
};

// Non-zero bytes of a file: the decoded sine, where a receiver that got no
// audio writes silence (ffplay) or nothing.
size_t sounding_bytes(const std::string& path) {
  const std::string b = testsupport::read_file(path);
  return static_cast<size_t>(std::count_if(b.begin(), b.end(), [](char c) { return c != 0; }));
}

class SkeinSendAudioOnly : public ::testing::TestWithParam<AudioCase> {};

TEST_P(SkeinSendAudioOnly, ReadmeCommandPlaysTheAudio) {
  const AudioCase& c = GetParam();
  const std::string prog = c.argv("", "")[0];
  if (!testsupport::have_tools({prog})) GTEST_SKIP() << prog << " is not installed";
  testsupport::temp_dir d;
  const std::string dir = d.path().string();
  if (!testsupport::make_test_clip(dir)) GTEST_SKIP() << "ffmpeg with libx264 is needed for the clip";
  for (const char* preset : {"2", "4"}) {
    SCOPED_TRACE(std::string("preset ") + preset);
    const std::string out = dir + "/audio-" + preset + ".out", log = dir + "/rx-" + preset + ".txt";
    std::vector<std::string> media;
    uint16_t v = 0, a = 0;
    // Told its ports in the SDP: started again on new ones when a parallel
    // test took one first.
    const auto start = [&](const std::vector<uint16_t>& p) -> pid_t {
      v = p[0];
      a = p[1];
      media = {"--video", dir + "/clip.h264", "--audio", dir + "/clip.aac", "--video-port", std::to_string(v),
               "--audio-port", std::to_string(a), "--preset", preset};
      std::vector<std::string> args = media;
      args.insert(args.end(), {"--dry-run", "--sdp", dir + "/clip.sdp"});
      if (testsupport::run_program(SKEIN_SEND_PATH, args, dir, std::chrono::seconds(20)).status != 0) return -1;
      testsupport::spawn_opts o{.out_too = true, .env = {}};
      if (c.ffplay) o.env = {{"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", out}, {"SDL_VIDEODRIVER", "dummy"}};
      return testsupport::spawn_program(c.argv(dir + "/clip.sdp", out), log, o);
    };
    // GStreamer's SDP source binds the video's port too (a test beside
    // this one once held it: "Address already in use" after the audio's
    // port was bound): it is started again on new ports then.
    const testsupport::udp_peer_start started = testsupport::start_udp_peer(
        2, start, log, std::chrono::seconds(60),
        [&c](const std::vector<uint16_t>& p) {
          return c.gst ? std::vector<uint16_t>{p[0], p[1]} : std::vector<uint16_t>{p[1]};
        },
        4);
    ASSERT_GT(started.pid, 0) << started.why;
    std::vector<std::string> args = media;
    args.insert(args.end(), {"--quiet", "--tail", "0.5", "--log-folder", dir});
    const testsupport::ProgramOutcome sent = testsupport::run_program(SKEIN_SEND_PATH, args, dir, std::chrono::seconds(60));
    int rc;
    if (c.gst) {
      testsupport::udp_wait_queue_below(a, 0, std::chrono::seconds(30));
      kill(started.pid, SIGINT);
      rc = -2;
      for (int i = 0; i < 200 && rc == -2; i++) {
        int st = 0;
        if (waitpid(started.pid, &st, WNOHANG) == started.pid) {
          rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }
      if (rc == -2) {
        kill(started.pid, SIGKILL);
        waitpid(started.pid, nullptr, 0);
      }
    } else {
      // ffmpeg's reader ends once every medium of the SDP said BYE.
      const uint8_t bye[] = {0x80, 0xc9, 0, 1, 0, 0, 0, 1, 0x81, 0xcb, 0, 1, 0, 0, 0, 1};
      const int fd = socket(AF_INET, SOCK_DGRAM, 0);
      const auto send_bye = [&] {
        for (uint16_t p : {v, a}) {
          sockaddr_in to{};
          to.sin_family = AF_INET;
          to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          to.sin_port = htons(static_cast<uint16_t>(p + 1));
          sendto(fd, bye, sizeof bye, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
      };
      rc = testsupport::peer_end_on_bye(started.pid, a, send_bye, std::chrono::seconds(60));
      close(fd);
    }
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(rc, 0) << testsupport::read_file(log);
    // At least one of the clip's two seconds, 16-bit stereo.
    EXPECT_GT(sounding_bytes(out), 48000u * 4) << testsupport::read_file(log);
  }
}

const AudioCase AUDIO_ONLY[] = {
    {"Ffplay",
     [](const std::string& sdp, const std::string&) {
       return std::vector<std::string>{"ffplay", "-autoexit", "-loglevel", "warning", "-protocol_whitelist",
                                       "file,udp,rtp", sdp};
     },
     true, false},
    {"FfmpegMapAudio",
     [](const std::string& sdp, const std::string& out) {
       return std::vector<std::string>{"ffmpeg", "-nostdin", "-loglevel", "warning", "-protocol_whitelist",
                                       "file,udp,rtp", "-i", sdp, "-map", "0:a", "-f", "wav", "-y", out};
     },
     false, false},
    {"GstreamerAudioBranch",
     [](const std::string& sdp, const std::string& out) {
       return std::vector<std::string>{"gst-launch-1.0", "-e", "filesrc", "location=" + sdp, "!", "sdpdemux",
                                       "name=d", "d.stream_1", "!", "queue", "!", "decodebin", "!", "audioconvert",
                                       "!", "wavenc", "!", "filesink", "location=" + out};
     },
     false, true},
};

INSTANTIATE_TEST_SUITE_P(Receivers, SkeinSendAudioOnly, ::testing::ValuesIn(AUDIO_ONLY), testsupport::name_by_what());

}  // namespace
