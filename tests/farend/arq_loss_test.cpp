// label: threads
// Retransmission under loss for real: a transmitter with ARQ, the shaper
// and the sync format (its configuration edited before the library's
// start), or with the exported preset 2 (ARQ, MARTEN FEC, shaper), streams
// a generated 720p clip at 4 Mbit/s through the relay (40 ms round trip,
// random or burst loss) to the feedback peer, which NACKs what is missing
// and writes the frames it finds complete; ffmpeg decodes them and they are
// compared with a decode of the clip. Recovery before the playout deadline
// (the buffer time) and the retransmission rate are measured and printed.
// SKEIN_LOSS_SECONDS lengthens the run (scripts/loss.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "interface/libSkein.h"
#include "interface/rtp_if_common.h"
#include "interface/rtp_transmitter.h"
#include "support/farend.h"
#include "support/h264_clip.h"
#include "support/host_params.h"
#include "support/msg_fixture.h"
#include "support/param_name.h"
#include "support/tshark.h"
#include "support/temp_dir.h"
#include "tulo/control/tulo_cnf.h"
#include "tulo/runtime/tulo_msg.h"

namespace arq_loss_test {
namespace {

constexpr uint32_t BUFTIME_MS = 200;
constexpr uint32_t FPS = 25;
constexpr uint32_t TS_STEP = 90000 / FPS;

struct LossCase {
  const char* what;
  uint32_t nack;  // the peer's NACK format
  double loss;    // random
  double ge_p;    // burst: good -> bad
  double ge_r;
  uint32_t preset;  // 0: ARQ and the shaper edited in; 2: the exported preset (ARQ, FEC, shaper)
};

class ArqLoss : public testsupport::host_fixture<::testing::TestWithParam<LossCase>> {};

TEST_P(ArqLoss, LostPacketsArriveAgainBeforeTheirDeadline) {
  const LossCase& c = GetParam();
  if (!testsupport::have_tools({"ffmpeg"})) GTEST_SKIP() << "ffmpeg is not installed";
  const uint32_t frames = FPS * testsupport::loss_run_seconds(3);
  testsupport::temp_dir logs;
  const std::string d = logs.path().string();
  testsupport::H264Clip clip;
  ASSERT_TRUE(testsupport::make_h264_clip(d, frames, 4000000, &clip));

  testsupport::FarEndConfig fc;
  fc.relay.fwd.loss = c.loss;
  fc.relay.fwd.ge_p = c.ge_p;
  fc.relay.fwd.ge_r = c.ge_r;
  fc.relay.fwd.delay_us = 20000;
  fc.relay.rev.delay_us = 20000;
  fc.relay.impair_rtcp = false;  // the loss is the media's; feedback only takes the delay
  fc.relay.seed = 7;
  fc.relay.run_ms = (frames / FPS + 30) * 1000;
  fc.peer.nack = c.nack;
  // Preset 2 renumbers (MARTEN): the originals ride inside form-4 packets.
  if (c.preset == 2) fc.peer.fec = testsupport::FecMode::renumbered;
  fc.peer.nack_wait_ms = 5;
  fc.peer.nack_retry_ms = 50;
  fc.peer.nack_tries = 4;  // at 5, 55, 105, 155 ms: the last answer still lands before the deadline
  fc.peer.playout_ms = BUFTIME_MS;
  fc.peer.run_ms = fc.relay.run_ms;
  fc.peer.rx_pcap_path = d + "/rx.pcap";
  fc.peer.annexb_path = d + "/peer.h264";
  testsupport::FarEnd far(fc);
  ASSERT_EQ(far.start(), 1);

  void* tx = nullptr;
  RtpCallbackTable cb{};
  ASSERT_TRUE(RtpTransmitter_Create(&tx, &cb));
  // ARQ and the shaper alone (ARQ needs the sync format).
  rtp_if_seam_t seam{};
  seam.user = const_cast<LossCase*>(&c);
  seam.edit_cnf = [](void* user, tulo_cnf_t* cnf) {
    cnf->testmode = -1;
    if (static_cast<const LossCase*>(user)->preset != 0) return;
    cnf->qosconf[Q_ARQ] = 1;
    cnf->qosconf[Q_SHP] = 1;
    cnf->qosconf[Q_SYC] = 1;
    cnf->buftime = BUFTIME_MS;
  };
  static_cast<RtpTransmitter*>(tx)->seam = &seam;
  // The ceiling has room for the clip and its repairs (video_bps is all the
  // video sent): at the clip's own rate a backlog after a stall of a loaded
  // machine drains at only the ceiling's 5 % and the retransmissions wait
  // behind it.
  const RtpTransmitterParams p = testsupport::video_tx_params(far.rtp_port(), far.rtcp_port(), 6000000, c.preset, 3);
  ASSERT_TRUE(RtpTransmitter_Start(tx, &p));

  auto next = std::chrono::steady_clock::now();
  for (uint32_t i = 0; i < frames; i++) {
    EXPECT_TRUE(RtpTransmitter_PushEncodedVideoFrameWithFormat(
        tx, clip.aus[i].data(), static_cast<int32_t>(clip.aus[i].size()), i * TS_STEP, RTP_FORMAT_ANNEXB));
    next += std::chrono::milliseconds(1000 / FPS);
    std::this_thread::sleep_until(next);
  }
  // The peer has played out every frame (a frame closes with its marker,
  // or with the next one), however far a loaded machine held the send
  // back; then time for the last NACKs to be answered and played out.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < until;) {
    const testsupport::PeerStats ps = far.peer().stats();
    if (ps.frames_complete + ps.frames_incomplete >= frames) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * BUFTIME_MS));
  const testsupport::RelayCounters rc = far.relay().counters();
  EXPECT_TRUE(RtpTransmitter_Stop(tx));
  EXPECT_TRUE(RtpTransmitter_Delete(tx));
  far.stop();
  const testsupport::PeerStats s = far.peer().stats();
  const testsupport::DecodeVerdict v = testsupport::judge_peer_output(clip, fc.peer.annexb_path, TS_STEP);

  // Every packet the sender numbered once, parity included, against what
  // reached the relay: the rest are retransmissions.
  const uint64_t rtp_in = rc.fwd.link.in - rc.fwd.rtcp_in;
  const uint64_t dropped = rc.fwd.link.drop_loss + rc.fwd.link.drop_burst;
  const uint64_t resent = rtp_in > s.expected ? rtp_in - s.expected : 0;
  const double loss_rate = rtp_in > 0 ? static_cast<double>(dropped) / static_cast<double>(rtp_in) : 0.0;
  const double resend_rate = s.expected > 0 ? static_cast<double>(resent) / static_cast<double>(s.expected) : 0.0;
  // Places given up at playout (those whose packet came after all are among
  // them: late), less those the peer found only after half the playout
  // time: it ran that far behind its socket (a loaded machine), and of the
  // four tries 50 ms apart at most two were left for that place before its
  // deadline, where a place found at once has all four; and less those
  // whose packet came after all, after the playout: the library answered a
  // NACK that a loaded machine carried late (on two loaded cores one came
  // 110 ms after its packet left, where 45 ms is the round trip).
  const uint64_t answered_late = std::min(s.lost, s.lost_found_late + s.lost_came_late);
  const uint64_t missing = s.lost - answered_late;
  printf(
      "[ARQ %s] packets %llu dropped %llu (%.2f %%) retransmitted %llu (%.2f %%, %.2fx the loss) recovered by "
      "NACK %llu, by FEC %llu, given up %llu (found late by the peer %llu, came after the playout %llu), late %llu: %.2f %% "
      "in time; frames %llu of %llu incomplete, "
      "decoded bit-exact %llu of %u (damaged %llu); NACKs %llu, NACK-to-resend %u us; the relay read up to "
      "%.1f ms (media) / %.1f ms (feedback) late\n",
      c.what, static_cast<unsigned long long>(s.expected), static_cast<unsigned long long>(dropped), 100.0 * loss_rate,
      static_cast<unsigned long long>(resent), 100.0 * resend_rate, loss_rate > 0 ? resend_rate / loss_rate : 0.0,
      static_cast<unsigned long long>(s.recovered_arq), static_cast<unsigned long long>(s.recovered_fec),
      static_cast<unsigned long long>(s.lost), static_cast<unsigned long long>(s.lost_found_late),
      static_cast<unsigned long long>(s.lost_came_late), static_cast<unsigned long long>(s.late),
      dropped > 0 ? 100.0 * (1.0 - static_cast<double>(missing) / static_cast<double>(dropped)) : 100.0,
      static_cast<unsigned long long>(s.frames_incomplete),
      static_cast<unsigned long long>(s.frames_complete + s.frames_incomplete),
      static_cast<unsigned long long>(v.bit_exact), frames, static_cast<unsigned long long>(v.damaged),
      static_cast<unsigned long long>(s.nack_sent), s.arq_rtt_us, rc.fwd.read_late_us_max / 1000.0,
      rc.rev.read_late_us_max / 1000.0);

  ASSERT_GT(s.expected, static_cast<uint64_t>(frames * 10)) << "the stream reached the peer";
  ASSERT_GT(dropped, 0u);
  // At least 99 % of the lost packets the peer asked for in time arrive
  // again in time (dropped counts lost retransmissions too), and they came
  // back through NACKs. A loaded machine (or ThreadSanitizer) may make one
  // retransmission miss its deadline: a clip this short turns 1 % into
  // zero, so two packets' worth of slack stays. A place given up breaks its
  // frame and, when the next packet starts a new one, that frame too: two
  // frames a packet.
  constexpr double kSlackPkts = 2, kSlackFrames = 2 * kSlackPkts;
  EXPECT_LE(static_cast<double>(missing), std::max(kSlackPkts, 0.01 * static_cast<double>(dropped)));
  // Answers that came after the playout stay the exception: a library that
  // answered late throughout would have most of its places here.
  EXPECT_LE(2 * s.lost_came_late, dropped) << "retransmissions after the playout";
  EXPECT_GE(s.recovered_arq + s.recovered_fec, (dropped - std::min(dropped, answered_late)) * 8 / 10);
  EXPECT_GT(s.recovered_arq, 0u);
  EXPECT_LE(static_cast<double>(s.frames_incomplete),
            std::max(kSlackFrames, 0.01 * static_cast<double>(frames)) + 2.0 * static_cast<double>(answered_late));
  // ffmpeg decodes the peer's frames as it decodes the clip.
  ASSERT_TRUE(v.decoded);
  EXPECT_EQ(v.written, s.frames_complete);
  // Every complete frame whose references are complete decodes as the clip
  // does; an incomplete frame damages the rest of its group of pictures.
  EXPECT_EQ(v.decodable_exact, v.decodable);
  constexpr uint64_t kGop = 25;  // the clip's IDR interval
  const uint64_t not_complete = frames > s.frames_complete ? frames - s.frames_complete : 0;
  EXPECT_LE(v.damaged, not_complete * kGop);
  // Retransmissions stay under twice the loss.
  EXPECT_LT(resend_rate, 2.0 * loss_rate);

  // MARTEN on the wire: originals of form 4 (profile 0x0079, length 5),
  // parity of form 3 (length 2), payload type 109, as tshark reads them.
  if (c.preset == 2 && testsupport::have_tools({"tshark"})) {
    const testsupport::TsharkRtpExt t = testsupport::tshark_rtp_ext(fc.peer.rx_pcap_path, 5004);
    ASSERT_TRUE(t.ran);
    EXPECT_FALSE(t.malformed);
    const uint64_t org = t.rows.count("109#0x0079#5") != 0 ? t.rows.at("109#0x0079#5") : 0;
    const uint64_t par = t.rows.count("109#0x0079#2") != 0 ? t.rows.at("109#0x0079#2") : 0;
    printf("[ARQ %s] tshark: %llu packets, %llu originals (0x0079, length 5), %llu parity (0x0079, length 2), %s\n",
           c.what, static_cast<unsigned long long>(t.packets), static_cast<unsigned long long>(org),
           static_cast<unsigned long long>(par), t.malformed ? "MALFORMED" : "nothing malformed");
    EXPECT_EQ(org + par, t.packets) << "other rows: " << t.rows.size();
    EXPECT_GE(par, s.parity);  // resent copies counted too
    EXPECT_GT(org, par);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Links, ArqLoss,
    ::testing::Values(LossCase{"random_5pct_entries", 3, 0.05, 0.0, 1.0, 0},
                      LossCase{"random_5pct_bitrun", 10, 0.05, 0.0, 1.0, 0},
                      // Bursts of three on average, 2 % of the packets.
                      LossCase{"burst_2pct_bitrun", 10, 0.0, 0.0068, 0.3333, 0},
                      LossCase{"preset2_random_5pct_bitrun", 10, 0.05, 0.0, 1.0, 2},
                      LossCase{"preset2_burst_2pct_bitrun", 10, 0.0, 0.0068, 0.3333, 2}),
    testsupport::name_by_what());

}  // namespace
}  // namespace arq_loss_test
