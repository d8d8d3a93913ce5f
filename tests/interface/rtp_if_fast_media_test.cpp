// label: threads
// A host whose media time runs far ahead of the wall clock (a file sent
// without pacing): frames with their natural timestamp steps pushed in a
// tight loop through the exported functions, more than the shaper sends,
// to the feedback peer on loopback (no loss possible on the path). Seconds
// of media then wait unsent in the send ring while the newest frame is
// already more than the ring's buffer time ahead of them. Every frame the
// library took reaches the receiver whole and in sequence: no hole,
// nothing given up, no NACK; with audio (one packet a frame) exactly one
// packet per push that returned true, with video as many complete access
// units. With SRTP on no number arrives twice: no (SSRC, index) pair is
// protected twice.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "interface/libSkein.h"
#include "support/adts.h"
#include "support/host_params.h"
#include "support/param_name.h"
#include "support/storm_host.h"
#include "support/temp_dir.h"
#include "support/test_h264.h"
#include "tools/skein_farend/fb_peer.h"
#include "tulo/media/enc/avc_pktz.h"

namespace {

struct FastCase {
  const char* what;
  uint32_t mode;  // RTP_MODE_AUDIO or RTP_MODE_VIDEO
  uint32_t preset;
  bool srtp;
};

class RtpIfFastMediaTime : public testsupport::host_fixture<::testing::TestWithParam<FastCase>> {};

// Media of the storm: audio 1024 samples a frame at 48 kHz (32 s of media,
// fewer packets than the send ring holds), video 30 frames a second (20 s),
// a 10 kB access unit (8 packets) at 4 Mbit/s: far more than the shaper
// sends while the storm lasts, and what the ring took drains within the
// ceiling in seconds.
constexpr uint32_t kAudioFrames = 1500;
constexpr uint32_t kAudioStep = 1024;
constexpr uint32_t kVideoFrames = 600;
constexpr uint32_t kVideoStep = 3000;
constexpr uint32_t kVideoBps = 4000000;
constexpr auto kStormMax = std::chrono::seconds(10);  // a guard for a slow machine

TEST_P(RtpIfFastMediaTime, EveryTakenFrameArrivesWithoutAHole) {
  const FastCase& c = GetParam();
  const bool audio = c.mode == RTP_MODE_AUDIO;
  testsupport::temp_dir dir;
  testsupport::PeerConfig pc = testsupport::storm_peer(audio, c.preset == RTP_QOS_FEC || c.preset == RTP_QOS_FEC_FAST
                                                                  ? testsupport::FecMode::plain
                                                                  : testsupport::FecMode::renumbered);
  // A place waits 3 s for its packet: a loaded machine runs the library's
  // sending or the peer's reading late (7 places given up at 300 ms whose
  // packets all came after), and what is under test is that every number
  // comes.
  pc.playout_ms = 3000;
  testsupport::FbPeer peer(pc);
  ASSERT_EQ(peer.start(), 1);

  void* tx = testsupport::new_tx(dir.path().string());
  ASSERT_NE(tx, nullptr);
  testsupport::SrtpSeam keys;
  if (c.srtp) keys.attach(tx);
  const RtpTransmitterParams p = testsupport::storm_tx_params(peer, audio, kVideoBps, c.preset);
  ASSERT_TRUE(RtpTransmitter_Start(tx, &p));

  const std::vector<uint8_t> aac = testsupport::adts(400);
  const std::vector<uint8_t> idr = test_h264_access_unit(AVC_NAL_IDR, 10000);
  const std::vector<uint8_t> slice = test_h264_access_unit(1, 10000);
  uint32_t pushes = 0, refused = 0;
  auto push = [&]() {
    bool ok;
    if (audio) {
      ok = RtpTransmitter_PushEncodedAudioFrame(tx, aac.data(), static_cast<int32_t>(aac.size()),
                                                static_cast<uint64_t>(pushes) * kAudioStep);
    } else {
      const std::vector<uint8_t>& f = pushes % 30 == 0 ? idr : slice;
      ok = RtpTransmitter_PushEncodedVideoFrameWithFormat(tx, f.data(), static_cast<int32_t>(f.size()),
                                                          static_cast<uint64_t>(pushes) * kVideoStep,
                                                          RTP_FORMAT_ANNEXB);
    }
    pushes++;
    if (!ok) refused++;
  };
  // The stream first reaches the peer at its own pace, so that a hole
  // anywhere in the storm lies between numbers it has seen.
  const auto t0 = std::chrono::steady_clock::now();
  while (peer.stats().received == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), t0 + std::chrono::seconds(20)) << "the stream never reached the peer";
    push();
    std::this_thread::sleep_for(std::chrono::milliseconds(audio ? 21 : 33));
  }
  const uint32_t frames = audio ? kAudioFrames : kVideoFrames;
  const auto storm = std::chrono::steady_clock::now();
  while (pushes < frames && std::chrono::steady_clock::now() < storm + kStormMax) push();
  const double storm_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - storm).count();
  // Every frame taken, whole: audio one packet each, video its access unit.
  const uint64_t taken = pushes - refused;
  const testsupport::StormEnd end = testsupport::end_storm(peer, tx, [&](const testsupport::PeerStats& st) {
    return (audio ? st.received : st.frames_complete) >= taken;
  });
  const testsupport::PeerStats& s = end.s;
  const long kernel_drops = end.kernel_drops;
  printf(
      "[fast media %s] %u pushes (%.2f s of pushing for %.1f s of media), %u refused; peer received %llu of %llu "
      "numbered, %llu frames whole, given up %llu (%llu came after), NACKs %llu; kernel drops at the peer %ld\n",
      c.what, pushes, storm_s, pushes * (audio ? kAudioStep / 48000.0 : kVideoStep / 90000.0), refused,
      static_cast<unsigned long long>(s.received), static_cast<unsigned long long>(s.expected),
      static_cast<unsigned long long>(audio ? s.received : s.frames_complete), static_cast<unsigned long long>(s.lost),
      static_cast<unsigned long long>(s.late), static_cast<unsigned long long>(s.nack_sent), kernel_drops);

  if (kernel_drops > 0) GTEST_SKIP() << "the peer's socket dropped " << kernel_drops << " datagrams";
  ASSERT_GT(s.received, 0u);
  if (c.srtp) {
    EXPECT_GE(keys.keyed.load(), 1u) << "the stream was keyed";
  }
  testsupport::expect_no_hole(s);
  if (audio) {
    EXPECT_EQ(s.received, taken) << "one packet per frame taken";
  } else {
    EXPECT_EQ(s.frames_complete, taken) << "frames taken arrived whole";
    EXPECT_EQ(s.frames_incomplete, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Presets, RtpIfFastMediaTime,
                         ::testing::Values(FastCase{"audio_preset1", RTP_MODE_AUDIO, RTP_QOS_FEC, false},
                                           FastCase{"audio_preset2", RTP_MODE_AUDIO, RTP_QOS_FEC_ARQ, false},
                                           FastCase{"audio_preset3", RTP_MODE_AUDIO, RTP_QOS_FEC_FAST, false},
                                           FastCase{"audio_preset4", RTP_MODE_AUDIO, 4, false},
                                           FastCase{"video_preset1", RTP_MODE_VIDEO, RTP_QOS_FEC, false},
                                           FastCase{"video_preset2", RTP_MODE_VIDEO, RTP_QOS_FEC_ARQ, false},
                                           FastCase{"video_preset3", RTP_MODE_VIDEO, RTP_QOS_FEC_FAST, false},
                                           FastCase{"video_preset4", RTP_MODE_VIDEO, 4, false},
                                           FastCase{"audio_preset2_srtp", RTP_MODE_AUDIO, RTP_QOS_FEC_ARQ, true}),
                         testsupport::name_by_what());

}  // namespace
