// label: threads
// Retransmission under loss for real: a transmitter with ARQ, the shaper
// and the sync format (its configuration edited before the library's
// start), or with the exported preset 2 (ARQ, FEC, shaper), streams H.264 access units at 4 Mbit/s through the relay (40 ms
// round trip, random or burst loss) to the feedback peer, which NACKs what
// is missing. Recovery before the playout deadline (the buffer time) and
// the retransmission rate are measured and printed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "interface/libSkein.h"
#include "interface/rtp_if_common.h"
#include "interface/rtp_transmitter.h"
#include "support/farend.h"
#include "support/msg_fixture.h"
#include "support/param_name.h"
#include "support/temp_dir.h"
#include "support/test_h264.h"
#include "tulo/control/tulo_cnf.h"
#include "tulo/runtime/tulo_msg.h"

namespace {

constexpr uint32_t BUFTIME_MS = 200;
constexpr int FPS = 25;
constexpr int SECONDS = 3;
constexpr uint32_t FRAME_BYTES = 4000000 / 8 / FPS;  // 4 Mbit/s

struct LossCase {
  const char* what;
  uint32_t nack;  // the peer's NACK format
  double loss;    // random
  double ge_p;    // burst: good -> bad
  double ge_r;
  uint32_t preset;  // 0: ARQ and the shaper edited in; 2: the exported preset (ARQ, FEC, shaper)
};

class ArqLoss : public ::testing::TestWithParam<LossCase> {
 protected:
  void SetUp() override { Skein_Initialize(); }
  void TearDown() override { Skein_Shutdown(); }
};

TEST_P(ArqLoss, LostPacketsArriveAgainBeforeTheirDeadline) {
  const LossCase& c = GetParam();
  tsupport::FarEndConfig fc;
  fc.relay.fwd.loss = c.loss;
  fc.relay.fwd.ge_p = c.ge_p;
  fc.relay.fwd.ge_r = c.ge_r;
  fc.relay.fwd.delay_us = 20000;
  fc.relay.rev.delay_us = 20000;
  fc.relay.impair_rtcp = false;  // the loss is the media's; feedback only takes the delay
  fc.relay.seed = 7;
  fc.relay.run_ms = (SECONDS + 3) * 1000;
  fc.peer.nack = c.nack;
  if (c.preset == 2) fc.peer.fec = tsupport::FecMode::plain;
  fc.peer.nack_wait_ms = 5;
  fc.peer.nack_retry_ms = 50;
  fc.peer.nack_tries = 3;
  fc.peer.playout_ms = BUFTIME_MS;
  fc.peer.run_ms = (SECONDS + 3) * 1000;
  tsupport::FarEnd far(fc);
  ASSERT_EQ(far.start(), 1);

  testsupport::temp_dir logs;
  void* tx = nullptr;
  RtpCallbackTable cb{};
  ASSERT_TRUE(RtpTransmitter_Create(&tx, &cb));
  // ARQ and the shaper alone (ARQ needs the sync format).
  rtp_if_seam_t seam{};
  seam.user = const_cast<LossCase*>(&c);
  seam.edit_cnf = [](void* user, tulo_cnf_t* cnf) {
    cnf->testmode = -1;
    cnf->msg_local_port_begin = tulo_msg_cmn_port_base(0, test_random_seed());
    if (static_cast<const LossCase*>(user)->preset != 0) return;
    cnf->qosconf[Q_ARQ] = 1;
    cnf->qosconf[Q_SHP] = 1;
    cnf->qosconf[Q_SYC] = 1;
    cnf->buftime = BUFTIME_MS;
  };
  static_cast<RtpTransmitter*>(tx)->seam = &seam;
  RtpTransmitterParams p{};
  snprintf(p.address, sizeof p.address, "%s", "127.0.0.1");
  p.video_bps = 4000000;
  p.ports[0] = far.rtp_port();
  p.ports[1] = far.rtcp_port();
  p.ports[2] = 9;
  p.ports[3] = 9;
  p.mode = 1;
  p.qos_preset = c.preset;
  p.log_level = 3;
  ASSERT_TRUE(RtpTransmitter_Start(tx, &p));

  const auto idr = test_h264_access_unit(5, 3 * FRAME_BYTES);
  const auto pf = test_h264_access_unit(1, FRAME_BYTES);
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < FPS * SECONDS; i++) {
    const auto& f = i % FPS == 0 ? idr : pf;
    EXPECT_TRUE(RtpTransmitter_PushEncodedVideoFrame(tx, f.data(), static_cast<int32_t>(f.size()),
                                                     static_cast<uint32_t>(i) * (90000 / FPS)));
    next += std::chrono::milliseconds(1000 / FPS);
    std::this_thread::sleep_until(next);
  }
  // Time for the last NACKs to be answered and played out.
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * BUFTIME_MS));
  const tsupport::PeerStats s = far.peer().stats();
  const tsupport::RelayCounters rc = far.relay().counters();
  EXPECT_TRUE(RtpTransmitter_Stop(tx));
  EXPECT_TRUE(RtpTransmitter_Delete(tx));
  far.stop();

  const uint64_t rtp_in = rc.fwd.link.in - rc.fwd.rtcp_in;
  const uint64_t dropped = rc.fwd.link.drop_loss + rc.fwd.link.drop_burst;
  const uint64_t originals = s.received + s.lost;
  const uint64_t resent = rtp_in > originals ? rtp_in - originals : 0;
  const double loss_rate = rtp_in > 0 ? static_cast<double>(dropped) / static_cast<double>(rtp_in) : 0.0;
  const double resend_rate = originals > 0 ? static_cast<double>(resent) / static_cast<double>(originals) : 0.0;
  const uint64_t missing = s.lost + s.late;
  printf("[ARQ %s] packets %llu dropped %llu (%.2f %%) recovered %llu given up %llu late %llu resent %llu "
         "(%.2f %% of originals) frames %llu/%llu incomplete, NACKs %llu, NACK-to-resend %u us\n",
         c.what, static_cast<unsigned long long>(originals), static_cast<unsigned long long>(dropped),
         100.0 * loss_rate, static_cast<unsigned long long>(s.recovered_arq), static_cast<unsigned long long>(s.lost),
         static_cast<unsigned long long>(s.late), static_cast<unsigned long long>(resent), 100.0 * resend_rate,
         static_cast<unsigned long long>(s.frames_incomplete),
         static_cast<unsigned long long>(s.frames_complete + s.frames_incomplete),
         static_cast<unsigned long long>(s.nack_sent), s.arq_rtt_us);

  ASSERT_GT(originals, static_cast<uint64_t>(FPS * SECONDS * 10)) << "the stream reached the peer";
  ASSERT_GT(dropped, 0u);
  // At least 99 % of the lost packets arrive again in time (dropped counts
  // lost retransmissions too), and they came back through NACKs.
  EXPECT_LE(static_cast<double>(missing), 0.01 * static_cast<double>(dropped));
  EXPECT_GE(s.recovered_arq, dropped * 8 / 10);
  // The peer's frame verdict is read for plain RTP only: over plain FEC it
  // marks every frame incomplete, loss or not.
  if (c.preset == 0) {
    EXPECT_LE(static_cast<double>(s.frames_incomplete), 0.01 * static_cast<double>(FPS * SECONDS));
  }
  // Retransmissions stay under twice the loss.
  EXPECT_LT(resend_rate, 2.0 * loss_rate);
}

INSTANTIATE_TEST_SUITE_P(
    Links, ArqLoss,
    ::testing::Values(LossCase{"random_5pct_entries", 3, 0.05, 0.0, 1.0, 0},
                      LossCase{"random_5pct_bitrun", 10, 0.05, 0.0, 1.0, 0},
                      // Bursts of three on average, 2 % of the packets.
                      LossCase{"burst_2pct_bitrun", 10, 0.0, 0.0068, 0.3333, 0},
                      LossCase{"preset2_random_5pct_bitrun", 10, 0.05, 0.0, 1.0, 2}),
    testsupport::name_by_what());

}  // namespace
