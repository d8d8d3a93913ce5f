// label: threads
// The host callbacks as a host meets them: a slow callback costs nothing
// but its own late reports (the pushes beside it are taken), a rate that
// could not be delivered yet is replaced by the newer one, no callback
// starts once Stop has begun, and a rate handed to the host's own thread
// and set back with Update leaves the host's rate where it was.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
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
  cb.on_send_stats = [](const RtpSendStats*, void* u) { static_cast<Host*>(u)->enter(); };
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
  EXPECT_TRUE(RtpTransmitter_Delete(tx));
  Skein_Shutdown();
  EXPECT_EQ(host.after_stop.load(), 0);
  EXPECT_EQ(host.started.load(), at_return);
  EXPECT_EQ(at_return, 1);
}

// Presets 1 to 3: the host hands each rate to its own thread, which sets
// it back with Update while the video is pushed in real time. The host's
// rate stays as it set it, and the rates told stay near it (before, each
// echo lowered the next report, down to 64 kbit/s within seconds).
struct EchoCase {
  const char* what;
  uint32_t preset;
};

class RtpIfRateEcho : public host_fixture<::testing::TestWithParam<EchoCase>> {};

TEST_P(RtpIfRateEcho, TheRateSetBackFromTheHostsThreadStaysAtTheHostsMaximum) {
  const EchoCase& c = GetParam();
  constexpr uint32_t kMax = 3000000;
  testsupport::temp_dir dir;
  Sink sink;
  struct Host {
    Seen seen;
    std::mutex m;
    std::condition_variable cv;
    std::deque<uint32_t> to_echo;
    static void on_rate(uint32_t bps, void* u) {
      auto* h = static_cast<Host*>(u);
      h->seen.rate(bps);
      {
        std::lock_guard<std::mutex> lk(h->m);
        h->to_echo.push_back(bps);
      }
      h->cv.notify_one();
    }
  } host;
  RtpCallbackTable cb{};
  cb.on_encoder_rate = Host::on_rate;
  cb.user = &host;
  void* tx = nullptr;
  ASSERT_TRUE(RtpTransmitter_Create(&tx, &cb));
  ASSERT_TRUE(RtpTransmitter_SetLogFolder(tx, dir.path().c_str()));
  const RtpTransmitterParams p = sink_params(sink, c.preset, kMax);
  ASSERT_TRUE(RtpTransmitter_Start(tx, &p));
  std::atomic<bool> running{true};
  std::atomic<uint32_t> echoes{0}, echo_refused{0};
  std::thread echo([&] {
    std::unique_lock<std::mutex> lk(host.m);
    while (running.load()) {
      host.cv.wait_for(lk, std::chrono::milliseconds(20));
      while (!host.to_echo.empty()) {
        RtpTransmitterParams u{};
        u.video_bps = host.to_echo.front();
        host.to_echo.pop_front();
        lk.unlock();
        if (!RtpTransmitter_Update(tx, &u)) echo_refused++;
        echoes++;
        lk.lock();
      }
    }
  });
  // 6 s of video: 300 frames at 50 frames/s, about 2 Mbit/s of it, so the
  // FEC blocks and their parity move.
  const std::vector<uint8_t> idr = test_h264_access_unit(AVC_NAL_IDR, 5000);
  const std::vector<uint8_t> p_au = test_h264_access_unit(kNalSlice, 5000);
  const auto t0 = clk::now();
  for (uint32_t i = 0; i < 300; i++) {
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(20ll * i));
    const std::vector<uint8_t>& au = i % 25 == 0 ? idr : p_au;
    (void)RtpTransmitter_PushEncodedVideoFrame(tx, au.data(), static_cast<int32_t>(au.size()), i * 1800ull);  // the rate is what counts
  }
  running = false;
  echo.join();
  auto* t = static_cast<RtpTransmitter*>(tx);
  const uint32_t host_rate = t->params.video_bps;
  EXPECT_TRUE(RtpTransmitter_Stop(tx));
  EXPECT_TRUE(RtpTransmitter_Delete(tx));
  const std::vector<uint32_t> r = host.seen.got_rates();
  std::string seq;
  for (uint32_t v : r) seq += " " + std::to_string(v);
  printf("[ figure ] %s: %u echoes; rates told:%s\n", c.what, echoes.load(), seq.c_str());
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(host_rate, kMax) << "an echo is not a new maximum";
  EXPECT_EQ(echo_refused.load(), 0u);
  // The parity share of preset 3 takes up to half; an echo taken as a new
  // maximum took the rate to 64 kbit/s.
  for (uint32_t v : r) EXPECT_GE(v, kMax / 4) << seq;
}

INSTANTIATE_TEST_SUITE_P(Presets, RtpIfRateEcho,
                         ::testing::Values(EchoCase{"Fec", RTP_QOS_FEC}, EchoCase{"FecArq", RTP_QOS_FEC_ARQ},
                                           EchoCase{"FecFast", RTP_QOS_FEC_FAST}),
                         testsupport::name_by_what{});

}  // namespace
