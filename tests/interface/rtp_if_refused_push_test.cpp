// label: threads
// A host that pushes faster than the library takes frames: once the stream
// reaches the feedback peer on loopback (no loss possible on the path), it
// pushes in a tight loop through the exported functions until the library
// has refused a number of them (video access units of 150 packets, which
// the packet ring takes only whole). A refused push
// costs the receiver nothing but its frame: the peer sees no hole in the
// sequence numbers, gives nothing up and sends no NACK, and with audio (one
// packet a frame) receives exactly one packet per push that returned true.
// A peer starved on a loaded machine may let its socket drop datagrams:
// then those (the kernel counts them) are the only numbers it misses.
// With SRTP on (through the start's seam, which also answers the key
// request) no number arrives twice: no (SSRC, index) pair is protected
// twice.
// Preset 2's shaper gets room for the storm (a video_bps far above it) and
// the frames carry their push times: what it took then never outlives the
// send ring's buffer time, whose deletions are not under test here.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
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

namespace rtp_if_refused_push_test {
namespace {

struct RefusedCase {
  const char* what;
  uint32_t mode;  // RTP_MODE_AUDIO or RTP_MODE_VIDEO
  uint32_t preset;
  uint32_t video_bps;  // preset 2's shaper sends at most this
  bool srtp;           // RTP protected (AES-128-CM, HMAC-SHA1-80; RTCP plain)
  // Refused pushes to wait for. Preset 0 sends what it takes at once: each
  // video frame taken during the storm is 150 packets the peer's socket
  // must hold, so its storm stays short.
  uint32_t refusals = 40;
};

class RtpIfRefusedPush : public testsupport::host_fixture<::testing::TestWithParam<RefusedCase>> {};

// The storm ends after this long without them (a machine fast enough may
// take every push: nothing to show then).
constexpr auto kStormMax = std::chrono::seconds(15);

TEST_P(RtpIfRefusedPush, ReceiverSeesNoHoleAndSendsNoNack) {
  const RefusedCase& c = GetParam();
  const bool audio = c.mode == RTP_MODE_AUDIO;
  testsupport::temp_dir dir;
  // Preset 2 renumbers its originals into the FEC packets.
  testsupport::FbPeer peer(testsupport::storm_peer(
      audio, c.preset == RTP_QOS_FEC_ARQ ? testsupport::FecMode::renumbered : testsupport::FecMode::none));
  ASSERT_EQ(peer.start(), 1);

  void* tx = testsupport::new_tx(dir.path().string());
  ASSERT_NE(tx, nullptr);
  testsupport::SrtpSeam keys;
  if (c.srtp) keys.attach(tx);
  const RtpTransmitterParams p = testsupport::storm_tx_params(peer, audio, c.video_bps, c.preset);
  ASSERT_TRUE(RtpTransmitter_Start(tx, &p));

  const std::vector<uint8_t> aac = testsupport::adts(1200);
  const std::vector<uint8_t> au = test_h264_access_unit(AVC_NAL_IDR, 200000);
  // Frames stamped with the time of their push, as a live host does: the
  // library refuses what it cannot take, and nothing it took grows stale.
  const auto t0 = std::chrono::steady_clock::now();
  auto push = [&]() {
    const uint64_t us = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
    return audio ? RtpTransmitter_PushEncodedAudioFrame(tx, aac.data(), static_cast<int32_t>(aac.size()),
                                                        us * 48 / 1000)
                 : RtpTransmitter_PushEncodedVideoFrameWithFormat(tx, au.data(), static_cast<int32_t>(au.size()),
                                                                  us * 90 / 1000, RTP_FORMAT_ANNEXB);
  };
  // The stream first reaches the peer, so that a hole anywhere in the storm
  // lies between numbers it has seen.
  uint32_t pushes = 0, refused = 0;
  for (const auto guard = t0 + std::chrono::seconds(20); peer.stats().received == 0;) {
    ASSERT_LT(std::chrono::steady_clock::now(), guard) << "the stream never reached the peer";
    if (!push()) refused++;
    pushes++;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const uint32_t warm_refused = refused;
  for (const auto end = std::chrono::steady_clock::now() + kStormMax;
       refused - warm_refused < c.refusals && std::chrono::steady_clock::now() < end;) {
    if (!push()) refused++;
    pushes++;
  }
  // Audio: one packet for each push taken must come, however long a
  // loaded machine holds the sender back (the end waits for it first).
  // A peer starved on a loaded machine lets its socket drop datagrams (the
  // storm of preset 0 goes out at once): then one more frame closes the
  // numbers, and the drops are the only holes allowed.
  uint32_t taken = pushes - refused;
  const testsupport::StormEnd end = testsupport::end_storm(
      peer, tx, [&](const testsupport::PeerStats& st) { return !audio || st.received >= taken; },
      [&] {
        const bool ok = push();
        if (ok) taken++;
        return ok;
      });
  const testsupport::PeerStats& s = end.s;
  const long kernel_drops = end.kernel_drops;
  printf(
      "[refused %s] pushes %u refused %u; peer received %llu of %llu numbered, given up %llu, NACKs %llu; "
      "kernel drops at the peer %ld%s\n",
      c.what, pushes, refused, static_cast<unsigned long long>(s.received), static_cast<unsigned long long>(s.expected),
      static_cast<unsigned long long>(s.lost), static_cast<unsigned long long>(s.nack_sent), kernel_drops,
      end.closed ? " (a closing frame after)" : "");

  if (refused == warm_refused) GTEST_SKIP() << "the library took every push";
  if (kernel_drops > 0 && s.jumps > 0)
    GTEST_SKIP() << "the peer's socket dropped more in a row than it tells from a new numbering";
  ASSERT_EQ(refused - warm_refused, c.refusals);
  ASSERT_GT(s.received, 0u);
  if (c.srtp) {
    EXPECT_GE(keys.keyed.load(), 1u) << "the stream was keyed";
  }
  testsupport::expect_no_hole_but_the_drops(end);
  if (audio) {
    EXPECT_EQ(s.received + static_cast<uint64_t>(std::max(kernel_drops, 0L)), taken)
        << "one packet per frame that went out";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Presets, RtpIfRefusedPush,
    ::testing::Values(RefusedCase{"video_preset0", RTP_MODE_VIDEO, RTP_QOS_NONE, 4000000, false, 8},
                      RefusedCase{"video_preset2", RTP_MODE_VIDEO, RTP_QOS_FEC_ARQ, 1000000000, false},
                      RefusedCase{"audio_preset0", RTP_MODE_AUDIO, RTP_QOS_NONE, 4000000, false},
                      RefusedCase{"audio_preset2", RTP_MODE_AUDIO, RTP_QOS_FEC_ARQ, 4000000, false},
                      RefusedCase{"video_preset0_srtp", RTP_MODE_VIDEO, RTP_QOS_NONE, 4000000, true, 8},
                      RefusedCase{"audio_preset0_srtp", RTP_MODE_AUDIO, RTP_QOS_NONE, 4000000, true}),
    testsupport::name_by_what());

}  // namespace
}  // namespace rtp_if_refused_push_test
