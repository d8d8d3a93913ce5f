// label: threads
// The send statistics a host gets say what went out. A transmitter with a
// FEC preset streams fixed-size frames at 25 per second (about 1 Mbit/s)
// through the relay, which keeps every datagram, to the feedback peer
// (reports every 500 ms, NACKs, ARC reports when asked). The statistics
// interval is cut to 2 s; each RtpSendStats after the first seconds is set
// against the bytes the relay got from the sender since the one before:
// send_bps against every RTP byte, parity_bps against the parity packets'.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "interface/libSkein.h"
#include "interface/rtp_if_common.h"
#include "interface/rtp_transmitter.h"
#include "support/farend.h"
#include "support/host_params.h"
#include "support/msg_fixture.h"
#include "support/param_name.h"
#include "support/test_h264.h"
#include "tulo/control/tulo_cnf.h"
#include "tulo/runtime/tulo_msg.h"

namespace send_stats_test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t FPS = 25;
constexpr uint32_t TS_STEP = 90000 / FPS;
constexpr uint32_t RUN_S = 9;
constexpr int32_t STATS_S = 2;
constexpr int SETTLE_S = 3;

struct StatsCase {
  const char* what;
  uint32_t preset;
  bool peer_arc;  // the peer sends ARC rate reports
};

struct Seen {
  Clock::time_point at;
  RtpSendStats s;
  size_t kept;  // datagrams the relay had kept by then
};

struct Sink {
  std::mutex mtx;
  std::vector<Seen> seen;
  testsupport::Relay* relay = nullptr;
};

// Parity as the FEC encoder marks it: the plain form's profile 0x006D, or
// MARTEN's profile 0x0079 with a 2-word extension.
bool is_parity(const std::vector<uint8_t>& d) {
  if (d.size() < 16 || (d[0] & 0x10) == 0 || (d[0] & 0x0F) != 0) return false;
  const uint32_t profile = static_cast<uint32_t>(d[12]) << 8 | d[13];
  const uint32_t words = static_cast<uint32_t>(d[14]) << 8 | d[15];
  return profile == 0x006D || (profile == 0x0079 && words == 2);
}

class SendStats : public testsupport::host_fixture<::testing::TestWithParam<StatsCase>> {};

TEST_P(SendStats, RatesSayWhatWasSent) {
  const StatsCase& c = GetParam();
  testsupport::FarEndConfig fc;
  fc.relay.keep = true;
  fc.relay.run_ms = (RUN_S + 30) * 1000;
  fc.peer.fec = testsupport::FecMode::renumbered;
  fc.peer.nack = 10;
  fc.peer.arc = c.peer_arc;
  fc.peer.run_ms = fc.relay.run_ms;
  testsupport::FarEnd far(fc);
  ASSERT_EQ(far.start(), 1);

  Sink sink;
  sink.relay = &far.relay();
  RtpCallbackTable cb{};
  cb.user = &sink;
  cb.on_send_stats = [](const RtpSendStats* s, void* user) {
    auto* k = static_cast<Sink*>(user);
    const size_t kept = k->relay->kept_count();
    std::lock_guard<std::mutex> lk(k->mtx);
    k->seen.push_back({Clock::now(), *s, kept});
  };
  void* tx = nullptr;
  ASSERT_TRUE(RtpTransmitter_Create(&tx, &cb));
  rtp_if_seam_t seam{};
  seam.edit_cnf = [](void*, tulo_cnf_t* cnf) {
    cnf->testmode = -1;
    cnf->log_intval = STATS_S;
  };
  static_cast<RtpTransmitter*>(tx)->seam = &seam;
  const RtpTransmitterParams p =
      testsupport::video_tx_params(far.rtp_port(), far.rtcp_port(), 4000000, c.preset, 3);
  ASSERT_TRUE(RtpTransmitter_Start(tx, &p));

  const auto idr = test_h264_access_unit(5, 5000);
  const auto slice = test_h264_access_unit(1, 5000);
  const Clock::time_point t0 = Clock::now();
  auto next = t0;
  // The stream runs RUN_S and, when the statistics come late (their 1 s
  // event starved on a busy machine), on until three came after the
  // settling seconds: two intervals to check (a bounded time more).
  const auto settled_stats = [&] {
    std::lock_guard<std::mutex> lk(sink.mtx);
    return std::count_if(sink.seen.begin(), sink.seen.end(),
                         [&](const Seen& x) { return x.at - t0 >= std::chrono::seconds(SETTLE_S); });
  };
  for (uint32_t i = 0; i < FPS * RUN_S || (settled_stats() < 3 && i < FPS * (RUN_S + 20)); i++) {
    const auto& f = i % (2 * FPS) == 0 ? idr : slice;
    EXPECT_TRUE(RtpTransmitter_PushEncodedVideoFrame(tx, f.data(), static_cast<int32_t>(f.size()), i * TS_STEP));
    next += std::chrono::milliseconds(1000 / FPS);
    std::this_thread::sleep_until(next);
  }
  EXPECT_TRUE(RtpTransmitter_Stop(tx));
  EXPECT_TRUE(RtpTransmitter_Delete(tx));
  far.stop();
  const std::vector<testsupport::RelayDatagram> kept = far.relay().kept();

  uint32_t checked = 0;
  for (size_t i = 1; i < sink.seen.size(); i++) {
    const Seen& a = sink.seen[i - 1];
    const Seen& b = sink.seen[i];
    if (a.at - t0 < std::chrono::seconds(SETTLE_S)) continue;  // the stream and its feedback settle first
    uint64_t bytes = 0, parity = 0;
    for (size_t k = a.kept; k < b.kept && k < kept.size(); k++) {
      if (kept[k].kind != 0) continue;
      bytes += kept[k].data.size();
      if (is_parity(kept[k].data)) parity += kept[k].data.size();
    }
    const double secs = std::chrono::duration<double>(b.at - a.at).count();
    const double wire_bps = 8.0 * static_cast<double>(bytes) / secs;
    const double wire_parity_bps = 8.0 * static_cast<double>(parity) / secs;
    printf("[%s] stats %zu: send %u parity %u target %u bps; the relay got %.0f, parity %.0f bps\n", c.what, i,
           b.s.send_bps, b.s.parity_bps, b.s.target_bps, wire_bps, wire_parity_bps);
    ASSERT_GT(wire_parity_bps, 0.0) << "FEC parity on the wire";
    EXPECT_GE(b.s.send_bps, 0.6 * wire_bps) << i;
    EXPECT_LE(b.s.send_bps, 1.5 * wire_bps) << i;
    EXPECT_GE(b.s.parity_bps, 0.6 * wire_parity_bps) << i;
    EXPECT_LE(b.s.parity_bps, 1.6 * wire_parity_bps) << i;
    checked++;
  }
  EXPECT_GE(checked, 2u) << sink.seen.size() << " statistics in " << RUN_S << " s";
}

INSTANTIATE_TEST_SUITE_P(Presets, SendStats,
                         ::testing::Values(StatsCase{"preset2", RTP_QOS_FEC_ARQ, false},
                                           StatsCase{"preset4", 4, false},
                                           StatsCase{"preset4_arc_reports", 4, true}),
                         testsupport::name_by_what());

}  // namespace
}  // namespace send_stats_test
