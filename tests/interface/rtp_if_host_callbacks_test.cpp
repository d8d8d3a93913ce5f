// label: threads
// The host callbacks as a host meets them: a slow callback costs nothing
// but its own late reports (the pushes beside it are taken), a rate that
// could not be delivered yet is replaced by the newer one, no callback
// starts once Stop has begun, and a rate handed to the host's own thread
// and set back with Update leaves the host's rate where it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "interface/libSkein.h"
#include "interface/rtp_transmitter.h"
#include "support/adts.h"
#include "support/farend.h"
#include "support/host_params.h"
#include "support/param_name.h"
#include "support/temp_dir.h"
#include "support/test_h264.h"
#include "tools/skein_farend/farend_sock.h"
#include "tulo/media/enc/avc_pktz.h"

namespace rtp_if_host_callbacks_test {
namespace {

using clk = std::chrono::steady_clock;
using testsupport::host_fixture;
constexpr uint8_t kNalSlice = 1;  // a non-IDR slice

int64_t ms_since(clk::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - t0).count();
}

// Polls until pred holds or the guard against a hang runs out.
template <class P>
bool wait_until(P pred, int64_t guard_ms = 60000) {
  const auto t0 = clk::now();
  while (!pred()) {
    if (ms_since(t0) > guard_ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

using Sink = testsupport::udp_sink;

RtpTransmitterParams sink_params(const Sink& s, uint32_t preset, uint32_t bps) {
  return testsupport::video_tx_params(s.port[0], s.port[1], bps, preset, 6);
}

// What the host's callbacks saw: each rate in order, and how many
// callbacks of any slot started and ended.
struct Seen {
  std::mutex m;
  std::vector<uint32_t> rates;
  std::atomic<int32_t> started{0};
  std::atomic<int32_t> ended{0};
  std::vector<uint32_t> got_rates() {
    std::lock_guard<std::mutex> lk(m);
    return rates;
  }
  void rate(uint32_t bps) {
    std::lock_guard<std::mutex> lk(m);
    rates.push_back(bps);
  }
};

// Preset 2, video to a far end that reports and NACKs, audio to a sink,
// both pushed in real time from their own threads while a host thread
// moves the rate (each move a report) and every rate callback takes
// 1.1 s: the library refuses (almost) none of the pushes.
TEST(RtpIfHostCallbacks, ASlowRateCallbackLeavesThePushesTaken) {
  testsupport::temp_dir dir;
  testsupport::FarEndConfig fc;
  fc.peer.nack = 10;
  fc.peer.rr_ms = 200;
  fc.peer.fec = testsupport::FecMode::renumbered;
  fc.peer.run_ms = fc.relay.run_ms = 120000;
  testsupport::FarEnd far(fc);
  ASSERT_EQ(far.start(), 1);
  Sink audio;
  ASSERT_TRUE(Skein_Initialize());
  struct Host {
    Seen seen;
    static void on_rate(uint32_t bps, void* u) {
      auto* h = static_cast<Host*>(u);
      h->seen.started++;
      h->seen.rate(bps);
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
      h->seen.ended++;
    }
  } host;
  RtpCallbackTable cb{};
  cb.on_encoder_rate = Host::on_rate;
  cb.user = &host;
  void* tx = nullptr;
  ASSERT_TRUE(RtpTransmitter_Create(&tx, &cb));
  ASSERT_TRUE(RtpTransmitter_SetLogFolder(tx, dir.path().c_str()));
  RtpTransmitterParams p = testsupport::video_tx_params(far.rtp_port(), far.rtcp_port(), 2000000, RTP_QOS_FEC_ARQ, 6);
  p.mode = RTP_MODE_VIDEO_AUDIO;
  p.ports[2] = audio.port[0];
  p.ports[3] = audio.port[1];
  ASSERT_TRUE(RtpTransmitter_Start(tx, &p));

  constexpr uint32_t kVideo = 150;  // 5 s at 30 frames/s
  constexpr uint32_t kAudio = 235;  // 5 s of 1024-sample frames at 48 kHz
  std::atomic<uint32_t> refused_video{0}, refused_audio{0};
  std::atomic<bool> pushing{true};
  std::thread video([&] {
    const std::vector<uint8_t> idr = test_h264_access_unit(AVC_NAL_IDR, 6000);
    const std::vector<uint8_t> p_au = test_h264_access_unit(kNalSlice, 6000);
    const auto t0 = clk::now();
    for (uint32_t i = 0; i < kVideo; i++) {
      std::this_thread::sleep_until(t0 + std::chrono::microseconds(33367ll * i));
      const std::vector<uint8_t>& au = i % 30 == 0 ? idr : p_au;
      if (!RtpTransmitter_PushEncodedVideoFrame(tx, au.data(), static_cast<int32_t>(au.size()), i * 3003ull))
        refused_video++;
    }
  });
  std::thread sound([&] {
    const std::vector<uint8_t> f = testsupport::adts(300);
    const auto t0 = clk::now();
    for (uint32_t i = 0; i < kAudio; i++) {
      std::this_thread::sleep_until(t0 + std::chrono::microseconds(21333ll * i));
      if (!RtpTransmitter_PushEncodedAudioFrame(tx, f.data(), static_cast<int32_t>(f.size()), i * 1024ull))
        refused_audio++;
    }
  });
  // Rates 1.6 and 2.0 Mbit/s in turn: a step that is always reported.
  std::thread mover([&] {
    for (uint32_t i = 0; pushing.load(); i++) {
      RtpTransmitterParams u{};
      u.video_bps = i % 2 == 0 ? 1600000 : 2000000;
      (void)RtpTransmitter_Update(tx, &u);  // the rate's effect is all that counts
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  video.join();
  sound.join();
  pushing = false;
  mover.join();
  const int32_t callbacks = host.seen.started.load();
  EXPECT_TRUE(RtpTransmitter_Stop(tx));
  EXPECT_TRUE(RtpTransmitter_Delete(tx));
  Skein_Shutdown();
  printf("[ figure ] 1.1 s rate callbacks: %d ran; pushes taken: video %u of %u, audio %u of %u\n", callbacks,
         kVideo - refused_video.load(), kVideo, kAudio - refused_audio.load(), kAudio);
  EXPECT_GE(callbacks, 2) << "the slow callback ran while the pushes did";
  EXPECT_LE(refused_video.load(), kVideo / 20);
  EXPECT_LE(refused_audio.load(), kAudio / 20);
}

// A rate callback held while the host moves its rate eight more times:
// once it returns the host is told the latest rate, not the eight.
TEST(RtpIfHostCallbacks, ARateNotYetDeliveredIsReplacedByTheNewer) {
  testsupport::temp_dir dir;
  Sink sink;
  ASSERT_TRUE(Skein_Initialize());
  struct Host {
    Seen seen;
    std::atomic<bool> hold{true};
    static void on_rate(uint32_t bps, void* u) {
      auto* h = static_cast<Host*>(u);
      h->seen.started++;
      h->seen.rate(bps);
      (void)wait_until([h] { return !h->hold.load(); });  // the guard ends a test gone wrong
      h->seen.ended++;
    }
  } host;
  RtpCallbackTable cb{};
  cb.on_encoder_rate = Host::on_rate;
  cb.user = &host;
  void* tx = nullptr;
  ASSERT_TRUE(RtpTransmitter_Create(&tx, &cb));
  ASSERT_TRUE(RtpTransmitter_SetLogFolder(tx, dir.path().c_str()));
  const RtpTransmitterParams p = sink_params(sink, RTP_QOS_NONE, 1000000);
  ASSERT_TRUE(RtpTransmitter_Start(tx, &p));
  uint32_t bps = 1000000;
  RtpTransmitterParams first{};
  // Multiples of 8000: the library keeps rates in bytes/s.
  first.video_bps = bps = bps * 5 / 4 / 8000 * 8000;
  ASSERT_TRUE(RtpTransmitter_Update(tx, &first));
  ASSERT_TRUE(wait_until([&] { return host.seen.started.load() == 1; })) << "a rate is told, and held";
  tulo_host_cb_t& q = static_cast<RtpTransmitter*>(tx)->handle.load()->p->host_q;
  const uint32_t base = q.replaced();
  for (int i = 0; i < 8; i++) {
    bps = bps * 5 / 4 / 8000 * 8000;
    RtpTransmitterParams u{};
    u.video_bps = bps;
    ASSERT_TRUE(RtpTransmitter_Update(tx, &u));
  }
  // Released once the library has raised the moves (it takes an Update
  // after the call has returned): seven replaced by a newer one.
  EXPECT_TRUE(wait_until([&] { return q.replaced() - base >= 7; }));
  host.hold = false;
  EXPECT_TRUE(wait_until([&] {
    const std::vector<uint32_t> r = host.seen.got_rates();
    return !r.empty() && r.back() == bps;
  })) << "the last rate reaches the host";
  EXPECT_TRUE(RtpTransmitter_Stop(tx));
  EXPECT_TRUE(RtpTransmitter_Delete(tx));
  Skein_Shutdown();
  const std::vector<uint32_t> r = host.seen.got_rates();
  std::string seq;
  for (uint32_t v : r) seq += " " + std::to_string(v);
  printf("[ figure ] rates told for 8 moves made while the callback was held:%s\n", seq.c_str());
  // The one held, then the latest (and the one before it, when a rate
  // raised before the moves was replaced after the count began).
  EXPECT_LE(r.size(), 3u);
}

// Stop called while a callback runs, with rates and notices waiting behind
// it: no callback starts once Stop has begun, none after it has returned.
TEST(RtpIfHostCallbacks, NoCallbackStartsOnceStopHasBegun) {
  testsupport::temp_dir dir;
  Sink sink;
  ASSERT_TRUE(Skein_Initialize());
  struct Host {
    std::atomic<int32_t> started{0};
    std::atomic<int32_t> after_stop{0};
    std::atomic<bool> stop_called{false};
    std::atomic<bool> in_first{false};
    std::atomic<int32_t> lasts{0};  // the last statistics, which Stop delivers
    void enter() {
      if (stop_called.load()) after_stop++;
      if (started++ != 0) return;
      in_first = true;
      // Held until Stop is on its way, and a while into it.
      (void)wait_until([this] { return stop_called.load(); });
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
  } host;
  RtpCallbackTable cb{};
  cb.on_encoder_rate = [](uint32_t, void* u) { static_cast<Host*>(u)->enter(); };
  cb.on_notice = [](uint32_t, void* u) { static_cast<Host*>(u)->enter(); };
  cb.on_send_stats = [](const RtpSendStats* s, void* u) {
    auto* h = static_cast<Host*>(u);
    if (s->last != 0 && h->stop_called.load()) {
      h->lasts++;
      return;
    }
    h->enter();
  };
  cb.on_intra_request = [](void* u) { static_cast<Host*>(u)->enter(); };
  cb.user = &host;
  void* tx = nullptr;
  ASSERT_TRUE(RtpTransmitter_Create(&tx, &cb));
  ASSERT_TRUE(RtpTransmitter_SetLogFolder(tx, dir.path().c_str()));
  const RtpTransmitterParams p = sink_params(sink, RTP_QOS_NONE, 1000000);
  ASSERT_TRUE(RtpTransmitter_Start(tx, &p));
  ASSERT_TRUE(wait_until([&] { return host.in_first.load(); }));
  // Behind it: a new rate and the first packet's notice.
  RtpTransmitterParams u{};
  u.video_bps = 2000000;
  ASSERT_TRUE(RtpTransmitter_Update(tx, &u));
  const std::vector<uint8_t> au = test_h264_access_unit(AVC_NAL_IDR, 3000);
  EXPECT_TRUE(RtpTransmitter_PushEncodedVideoFrame(tx, au.data(), static_cast<int32_t>(au.size()), 0));
  host.stop_called = true;
  EXPECT_TRUE(RtpTransmitter_Stop(tx));
  const int32_t at_return = host.started.load();
  const int32_t lasts_at_return = host.lasts.load();
  EXPECT_TRUE(RtpTransmitter_Delete(tx));
  Skein_Shutdown();
  EXPECT_EQ(host.after_stop.load(), 0);
  EXPECT_EQ(host.started.load(), at_return);
  EXPECT_EQ(at_return, 1);
  // But the video's last statistics, delivered before Stop returned.
  EXPECT_EQ(lasts_at_return, 1);
  EXPECT_EQ(host.lasts.load(), 1);
}

// A host that only ever sets back the rates it was told, from threads of
// its own, at once and late (a rate set back only once a newer one has
// been told), while the rates move: presets 1 to 3 through a relay whose
// loss comes and goes every 5 s (the repair share moves with it), preset 4
// through a bottleneck that widens halfway. The host's video follows the
// rate it was told. Its ceiling stays where Start put it, in the object
// and in the library's record, and every echo returns true: the rates
// told are what the library makes of that ceiling alone. Before, each
// echo that was not of the rate told last became a new ceiling, and the
// next report was that less the repair share: at preset 1, 3000000
// 2142192 1284384 426576 64000 within 6 s.
struct EchoCase {
  const char* what;
  uint32_t preset;
  bool at_once;  // a host thread sets each rate back as soon as it is told
  bool late;     // another sets each back once the next has been told
  double loss;   // presets 1 to 3: the loss of every other 5 s (none between)
};

class RtpIfRateEcho : public host_fixture<::testing::TestWithParam<EchoCase>> {};

TEST_P(RtpIfRateEcho, TheRatesSetBackFromTheHostsThreadsLeaveItsCeiling) {
  const EchoCase& c = GetParam();
  const bool warc = c.preset > RTP_QOS_FEC_FAST;
  constexpr uint32_t kMax = 3000000;
  constexpr int kFps = 25;
  constexpr int kSeconds = 20;
  constexpr uint64_t kNarrow = 1500000, kWide = 6000000;  // preset 4's bottleneck
  constexpr int kPhases = 4;  // presets 1 to 3: of 5 s each, lossy every other one
  testsupport::temp_dir dir;
  testsupport::FarEndConfig fc;
  fc.relay.fwd.delay_us = 20000;
  fc.relay.rev.delay_us = 20000;
  fc.relay.impair_rtcp = false;
  fc.relay.seed = 5;
  if (warc) {
    fc.relay.fwd.rate_bps = kNarrow;
    fc.relay.fwd.queue_ms = 1000;
    fc.peer.arc = true;
    fc.peer.arc_mode = 2;
  }
  fc.peer.rr_ms = 100;
  fc.peer.nack = c.preset == RTP_QOS_FEC_ARQ || warc ? 10 : 0;
  fc.peer.fec = c.preset == RTP_QOS_FEC_ARQ ? testsupport::FecMode::renumbered : testsupport::FecMode::plain;
  fc.peer.playout_ms = 300;
  fc.peer.run_ms = fc.relay.run_ms = (kSeconds + 30) * 1000;
  testsupport::FarEnd far(fc);
  ASSERT_EQ(far.start(), 1);
  struct Host {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<int64_t, uint32_t>> told;  // (ms since start, bps) of each callback
    clk::time_point t0 = clk::now();
    std::atomic<uint32_t> latest{0};
    static void on_rate(uint32_t bps, void* u) {
      auto* h = static_cast<Host*>(u);
      h->latest.store(bps);
      {
        std::lock_guard<std::mutex> lk(h->m);
        h->told.emplace_back(ms_since(h->t0), bps);
      }
      h->cv.notify_all();
    }
  } host;
  RtpCallbackTable cb{};
  cb.on_encoder_rate = Host::on_rate;
  cb.user = &host;
  void* tx = nullptr;
  ASSERT_TRUE(RtpTransmitter_Create(&tx, &cb));
  ASSERT_TRUE(RtpTransmitter_SetLogFolder(tx, dir.path().c_str()));
  const RtpTransmitterParams p = testsupport::video_tx_params(far.rtp_port(), far.rtcp_port(), kMax, c.preset, 6);
  ASSERT_TRUE(RtpTransmitter_Start(tx, &p));
  std::atomic<bool> running{true};
  std::atomic<uint32_t> echoes{0}, stale{0}, refused{0};
  const auto set_back = [&](uint32_t bps) {
    RtpTransmitterParams u{};
    u.video_bps = bps;
    if (bps != host.latest.load()) stale++;
    if (!RtpTransmitter_Update(tx, &u)) refused++;
    echoes++;
  };
  // Each echo thread sets back the rates told from index `next` on: at
  // once, or each once the one after it has been told (the last at the
  // end).
  const auto echo_thread = [&](bool late) {
    return std::thread([&, late] {
      size_t next = 0;
      std::unique_lock<std::mutex> lk(host.m);
      for (;;) {
        const bool run = running.load();
        while (next < host.told.size() && (!late || !run || next + 1 < host.told.size())) {
          const uint32_t bps = host.told[next++].second;
          lk.unlock();
          set_back(bps);
          lk.lock();
        }
        if (!run) return;
        host.cv.wait_for(lk, std::chrono::milliseconds(20));
      }
    });
  };
  std::vector<std::thread> echo;
  if (c.at_once) echo.push_back(echo_thread(false));
  if (c.late) echo.push_back(echo_thread(true));
  const auto t0 = clk::now();
  {
    std::lock_guard<std::mutex> lk(host.m);
    host.t0 = t0;
  }
  int phase = 0;
  // Each frame, when it was pushed: the fraction lost (of 256) of the far
  // end's latest report.
  struct Frame {
    int64_t ms;
    uint32_t fraction;
  };
  std::vector<Frame> seen;
  for (int i = 0; i < kSeconds * kFps; i++) {
    std::this_thread::sleep_until(t0 + std::chrono::microseconds(int64_t{1000000} * i / kFps));
    const testsupport::PeerStats ps = far.peer().stats();
    seen.push_back(Frame{ms_since(t0), ps.rr_fraction});
    const int now_phase = warc ? (i < kSeconds * kFps / 2 ? 0 : 1) : i * kPhases / (kSeconds * kFps);
    if (now_phase != phase) {
      phase = now_phase;
      testsupport::LinkConfig l = fc.relay.fwd;
      if (warc)
        l.rate_bps = kWide;
      else
        l.loss = phase % 2 == 1 ? c.loss : 0.0;
      far.relay().set_fwd(l);
    }
    // The host's encoder follows the rate it was told.
    const uint32_t bps = std::max<uint32_t>(host.latest.load(), 64000);
    const uint32_t size = std::max<uint32_t>(bps / 8 / kFps, 200);
    const std::vector<uint8_t> au = test_h264_access_unit(i % kFps == 0 ? AVC_NAL_IDR : kNalSlice, size);
    (void)RtpTransmitter_PushEncodedVideoFrame(tx, au.data(), static_cast<int32_t>(au.size()),
                                               static_cast<uint64_t>(i) * (90000 / kFps));  // the rate is what counts
  }
  running = false;
  host.cv.notify_all();
  for (auto& t : echo) t.join();
  auto* t = static_cast<RtpTransmitter*>(tx);
  const uint32_t host_ceiling = t->params.video_bps;
  const uint32_t record_ceiling = t->handle.load()->p->startch[0].max_rate;
  EXPECT_TRUE(RtpTransmitter_Stop(tx));
  EXPECT_TRUE(RtpTransmitter_Delete(tx));
  far.stop();
  std::vector<std::pair<int64_t, uint32_t>> told;
  {
    std::lock_guard<std::mutex> lk(host.m);
    told = host.told;
  }
  std::string seq;
  for (const auto& [ms, bps] : told) {
    char one[32];
    snprintf(one, sizeof one, " %.1f:%u", static_cast<double>(ms) / 1000, bps / 1000);
    seq += one;
  }
  printf("[ figure ] %s: %u echoes (%u of a rate no longer the latest); rates told (s:kbit/s):%s\n", c.what,
         echoes.load(), stale.load(), seq.c_str());
  // One move is enough: the late thread's echo of the rate before it is
  // then stale. Under load the rise after a loss phase may come after the
  // run (it must hold 2 s first).
  ASSERT_GE(told.size(), 2u) << "the rate moved";
  if (c.late) {
    EXPECT_GE(stale.load(), 1u) << "echoes came late";
  }
  EXPECT_EQ(host_ceiling, kMax) << "an echo is not a new ceiling";
  EXPECT_EQ(record_ceiling, kMax) << "an echo reached the library";
  EXPECT_EQ(refused.load(), 0u);
  // The parity share of presets 1 to 3 takes up to half: an echo taken as
  // a new ceiling took the rate to 64 kbit/s. The rate told follows the
  // ceiling and the repair share the library sends, which only the
  // receiver's reports move: unless, in the 2 s before, the far end
  // reported more loss than the relay drops (a loaded machine's socket
  // buffers: more parity and retransmissions for it), every rate is at
  // least a quarter of the ceiling. How late the host's pushes or the
  // library's sends came (a loaded machine's scheduling) is no excuse: a
  // backlog the sender's own thread made is not the link's.
  if (!warc) {
    uint32_t held = 0;
    for (const auto& [ms, bps] : told) {
      bool more_loss = false;
      for (const Frame& f : seen)
        if (f.ms >= ms - 2000 && f.ms <= ms + 100) more_loss |= f.fraction > c.loss * 256 * 1.2;
      if (more_loss) {
        held++;
      } else {
        EXPECT_GE(bps, kMax / 4) << seq;
      }
    }
    printf("[ figure ] %s: %u of %zu rates told after more loss\n", c.what, held, told.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Presets, RtpIfRateEcho,
                         // Preset 2 repairs by retransmission too: its rate
                         // moves by an eighth only with more loss.
                         ::testing::Values(EchoCase{"Fec", RTP_QOS_FEC, true, true, 0.3},
                                           EchoCase{"FecArq", RTP_QOS_FEC_ARQ, true, true, 0.5},
                                           EchoCase{"FecFast", RTP_QOS_FEC_FAST, true, true, 0.3},
                                           EchoCase{"Warc", 4, true, false, 0.0},
                                           EchoCase{"WarcLate", 4, false, true, 0.0}),
                         testsupport::name_by_what{});

}  // namespace
}  // namespace rtp_if_host_callbacks_test
