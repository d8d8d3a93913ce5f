// label: threads
// FEC under loss through the exported functions: a transmitter with a FEC
// preset (1, or 3 with the fast shaper) streams a generated 720p clip at
// 4 Mbit/s through a relay that drops 2 % or 5 % of the RTP packets at
// random to the feedback peer, which rebuilds lost originals from the
// parity and writes the frames it finds complete; ffmpeg decodes them and
// they are compared with a decode of the clip. tshark reads the stream as
// it came. SKEIN_LOSS_SECONDS lengthens the run (scripts/loss.sh).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "interface/libSkein.h"
#include "tools/skein_farend/fb_peer.h"
#include "support/h264_clip.h"
#include "support/host_params.h"
#include "support/param_name.h"
#include "support/tshark.h"
#include "tools/skein_farend/relay.h"
#include "support/temp_dir.h"

namespace {

constexpr uint32_t FPS = 25;
constexpr uint32_t TS_STEP = 90000 / FPS;

struct FecLossCase {
  const char* what;
  uint32_t preset;
  double loss;
};

class RtpIfFecLoss : public ::testing::TestWithParam<FecLossCase> {};

TEST_P(RtpIfFecLoss, PeerRebuildsLostOriginalsFromParity) {
  const FecLossCase& c = GetParam();
  if (!testsupport::have_tools({"ffmpeg"})) GTEST_SKIP() << "ffmpeg is not installed";
  const uint32_t frames = FPS * testsupport::loss_run_seconds(2);
  testsupport::temp_dir dir;
  const std::string d = dir.path().string();
  testsupport::H264Clip clip;
  ASSERT_TRUE(testsupport::make_h264_clip(d, frames, 4000000, &clip));

  testsupport::PeerConfig pc;
  pc.fec = testsupport::FecMode::plain;
  pc.rr_ms = 100;
  // A lost original waits up to 3 s for its parity: a loaded machine holds
  // the library's coding and sending back longer than a real-time receiver
  // would wait (a stall of the process for 1 s gave up 8 to 14 places whose
  // parity came next), and what is under test is what the parity rebuilds.
  pc.playout_ms = 3000;
  pc.rx_pcap_path = d + "/rx.pcap";
  pc.annexb_path = d + "/peer.h264";
  pc.run_ms = (frames / FPS + 30) * 1000;
  testsupport::FbPeer peer(pc);
  ASSERT_EQ(peer.start(), 1);
  testsupport::RelayConfig rc;
  rc.rcv_rtp_port = peer.rtp_port();
  rc.rcv_rtcp_port = peer.rtcp_port();
  rc.fwd.loss = c.loss;
  rc.impair_rtcp = false;
  rc.seed = 35 + c.preset;
  rc.run_ms = pc.run_ms;
  testsupport::Relay relay(rc);
  ASSERT_EQ(relay.start(), 1);

  ASSERT_TRUE(Skein_Initialize());
  // The frames Stop dropped unsent (its last statistics).
  std::atomic<uint32_t> stop_dropped{0};
  RtpCallbackTable cb{};
  cb.on_send_stats = [](const RtpSendStats* s, void* u) {
    if (s->last != 0) static_cast<std::atomic<uint32_t>*>(u)->store(s->dropped_frames);
  };
  cb.user = &stop_dropped;
  void* tx = nullptr;
  ASSERT_TRUE(RtpTransmitter_Create(&tx, &cb));
  ASSERT_TRUE(RtpTransmitter_SetLogFolder(tx, d.c_str()));
  // The ceiling has room for the clip and its parity (video_bps is all the
  // video sent): a clip at the ceiling itself would fall behind.
  const RtpTransmitterParams p =
      testsupport::video_tx_params(relay.rtp_port(), relay.rtcp_port(), 6000000, c.preset, 6);
  ASSERT_TRUE(RtpTransmitter_Start(tx, &p));
  const auto t0 = std::chrono::steady_clock::now();
  uint32_t refused = 0;
  for (uint32_t i = 0; i < frames; i++) {
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(1000 / FPS * i));
    if (!RtpTransmitter_PushEncodedVideoFrameWithFormat(tx, clip.aus[i].data(), static_cast<int32_t>(clip.aus[i].size()),
                                                        i * TS_STEP, RTP_FORMAT_ANNEXB))
      refused++;
  }
  // Stop once the library has sent what it took: nothing more has reached
  // the relay for 1 s (a loaded machine runs the library's sending late;
  // Stop would drop what is left). The peer's stop plays out the rest.
  const auto from_sender = [&relay] {
    const testsupport::RelayCounters k = relay.counters();
    return k.fwd.link.in - k.fwd.rtcp_in;
  };
  uint64_t heard = from_sender();
  for (auto quiet = std::chrono::steady_clock::now(), bound = quiet + std::chrono::seconds(30);
       std::chrono::steady_clock::now() - quiet < std::chrono::seconds(1) &&
       std::chrono::steady_clock::now() < bound;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const uint64_t n = from_sender();
    if (n != heard) quiet = std::chrono::steady_clock::now();
    heard = n;
  }
  EXPECT_TRUE(RtpTransmitter_Stop(tx));
  EXPECT_TRUE(RtpTransmitter_Delete(tx));
  Skein_Shutdown();
  peer.stop();
  relay.stop();
  const testsupport::PeerStats st = peer.stats();
  const uint64_t dropped = relay.counters().fwd.link.drop_loss;
  const testsupport::DecodeVerdict v = testsupport::judge_peer_output(clip, pc.annexb_path, TS_STEP);
  printf(
      "[FEC %s] packets %llu dropped %llu parity %llu rebuilt %llu given up %llu; blocks within their parity %llu, "
      "rebuilt whole %llu; frames complete %llu of %llu, written %llu, decoded bit-exact %llu (%llu of %llu "
      "with whole references), damaged %llu of %u; dropped at Stop %u\n",
      c.what, static_cast<unsigned long long>(st.received + dropped), static_cast<unsigned long long>(dropped),
      static_cast<unsigned long long>(st.parity), static_cast<unsigned long long>(st.recovered_fec),
      static_cast<unsigned long long>(st.lost), static_cast<unsigned long long>(st.fec_blocks_repairable),
      static_cast<unsigned long long>(st.fec_blocks_repaired), static_cast<unsigned long long>(st.frames_complete),
      static_cast<unsigned long long>(st.frames_complete + st.frames_incomplete),
      static_cast<unsigned long long>(v.written), static_cast<unsigned long long>(v.bit_exact),
      static_cast<unsigned long long>(v.decodable_exact), static_cast<unsigned long long>(v.decodable),
      static_cast<unsigned long long>(v.damaged), frames, stop_dropped.load());
  EXPECT_EQ(refused, 0u);
  EXPECT_EQ(stop_dropped.load(), 0u) << "Stop came once everything was sent";
  EXPECT_GT(dropped, 0u);
  EXPECT_GT(st.parity, 0u);
  EXPECT_GT(st.recovered_fec, 0u);
  const uint64_t assembled = st.frames_complete + st.frames_incomplete;
  EXPECT_GE(assembled, frames - 1);
  EXPECT_GE(static_cast<double>(st.frames_complete), 0.95 * static_cast<double>(assembled))
      << "complete " << st.frames_complete << " incomplete " << st.frames_incomplete << " lost " << st.lost;
  // Blocks that lost no more rows than their parity come back whole.
  ASSERT_GT(st.fec_blocks_repairable, 0u);
  EXPECT_GE(static_cast<double>(st.fec_blocks_repaired), 0.95 * static_cast<double>(st.fec_blocks_repairable));
  // ffmpeg decodes every complete frame whose references are complete as
  // it decodes the clip.
  ASSERT_TRUE(v.decoded);
  EXPECT_EQ(v.written, st.frames_written);
  EXPECT_EQ(v.written, st.frames_complete);
  EXPECT_EQ(v.decodable_exact, v.decodable);

  if (testsupport::have_tools({"tshark"})) {
    const testsupport::TsharkRtpExt t = testsupport::tshark_rtp_ext(pc.rx_pcap_path, 5004);
    ASSERT_TRUE(t.ran);
    EXPECT_FALSE(t.malformed);
    EXPECT_EQ(t.packets, st.received + st.duplicates);
    // Plain mode: originals carry the 16-byte extension (profile = their
    // payload type, length 3), parity the profile 0x006D.
    uint64_t originals = 0, parity = 0;
    for (const auto& [row, n] : t.rows) {
      const std::string pt = row.substr(0, row.find('#'));
      char own[16];
      snprintf(own, sizeof own, "#0x%04x#3", static_cast<unsigned>(std::stoul(pt)));
      if (row == pt + own) {
        originals += n;
      } else if (row == pt + "#0x006d#0") {
        parity += n;
      } else {
        ADD_FAILURE() << "unexpected RTP row " << row << " x" << n;
      }
    }
    printf("[FEC %s] tshark: %llu packets, %llu originals (own profile, length 3), %llu parity (0x006D), %s\n", c.what,
           static_cast<unsigned long long>(t.packets), static_cast<unsigned long long>(originals),
           static_cast<unsigned long long>(parity), t.malformed ? "MALFORMED" : "nothing malformed");
    EXPECT_EQ(parity, st.parity);
    EXPECT_GT(originals, parity);
  }
}

INSTANTIATE_TEST_SUITE_P(Presets, RtpIfFecLoss,
                         ::testing::Values(FecLossCase{"preset1_random_2pct", RTP_QOS_FEC, 0.02},
                                           FecLossCase{"preset1_random_5pct", RTP_QOS_FEC, 0.05},
                                           FecLossCase{"preset3_random_2pct", RTP_QOS_FEC_FAST, 0.02},
                                           FecLossCase{"preset3_random_5pct", RTP_QOS_FEC_FAST, 0.05}),
                         testsupport::name_by_what());

}  // namespace
