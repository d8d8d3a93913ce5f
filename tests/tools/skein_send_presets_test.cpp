// label: threads
// skein-send with the guarded presets (1 FEC, 2 FEC with NACK
// retransmission, 3 FEC with the fast shaper), mode 2, streams a short clip
// in real time to feedback peers that answer with receiver reports (and
// NACKs for preset 2): start, stream and stop end cleanly. Under the
// ThreadSanitizer build the program and the library are instrumented too,
// and a race report ends the program with a non-zero status.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tools/skein_farend/fb_peer.h"
#include "support/host_program.h"
#include "support/param_name.h"
#include "support/temp_dir.h"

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

}  // namespace
