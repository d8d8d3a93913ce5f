// label: threads
// What a host can count on however its callbacks behave and however busy
// the machine is: Stop ends after the callback that runs (no new one
// starts once it has begun), the pushes return, Start succeeds when many
// transmitters start at once, and the encoder rate is reported only when
// it changes, an echo of it through Update changing nothing, and a host
// that answers each report with another rate setting off no loop.
#include <gtest/gtest.h>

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
#include "support/host_params.h"
#include "support/param_name.h"
#include "support/temp_dir.h"
#include "support/test_h264.h"
#include "tulo/media/enc/avc_pktz.h"
#include "tulo/runtime/tmv.h"

namespace {

using clk = std::chrono::steady_clock;

int64_t ms_since(clk::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - t0).count();
}

RtpTransmitterParams discard_params(uint32_t mode, uint32_t preset) {
  RtpTransmitterParams p = testsupport::loopback_tx_params(2000000);
  for (uint32_t& port : p.ports) port = 9;  // discard: nothing listens
  p.mode = mode;
  p.qos_preset = preset;
  p.log_level = 6;
  return p;
}

// Every callback of the table takes `ms`; they count their starts and ends
// (and the last statistics, which Stop delivers, apart).
struct SlowHost {
  int32_t ms = 0;
  std::atomic<int32_t> started{0};
  std::atomic<int32_t> ended{0};
  std::atomic<int32_t> lasts{0};
  void slow(bool last = false) {
    if (last) lasts++;
    started++;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    ended++;
  }
  RtpCallbackTable table() {
    RtpCallbackTable cb{};
    cb.on_encoder_rate = [](uint32_t, void* u) { static_cast<SlowHost*>(u)->slow(); };
    cb.on_intra_request = [](void* u) { static_cast<SlowHost*>(u)->slow(); };
    cb.on_send_stats = [](const RtpSendStats* s, void* u) { static_cast<SlowHost*>(u)->slow(s->last != 0); };
    cb.on_notice = [](uint32_t, void* u) { static_cast<SlowHost*>(u)->slow(); };
    cb.user = this;
    return cb;
  }
};

struct SlowCase {
  const char* what;
  int32_t callback_ms;
};

class RtpIfSlowCallbacks : public ::testing::TestWithParam<SlowCase> {
 protected:
  void SetUp() override { Skein_Initialize(); }
  void TearDown() override { Skein_Shutdown(); }
};

// Stop called while a slow callback runs: no further callback starts but
// the video's last statistics, the pushes running beside it return, and
// Stop ends after those callbacks.
TEST_P(RtpIfSlowCallbacks, StopEndsAfterTheRunningCallback) {
  const SlowCase c = GetParam();
  testsupport::temp_dir dir;
  SlowHost host;
  host.ms = c.callback_ms;
  const RtpCallbackTable cb = host.table();
  void* tx = nullptr;
  ASSERT_TRUE(RtpTransmitter_Create(&tx, &cb));
  ASSERT_TRUE(RtpTransmitter_SetLogFolder(tx, dir.path().c_str()));
  const RtpTransmitterParams p = discard_params(RTP_MODE_VIDEO, RTP_QOS_NONE);
  ASSERT_TRUE(RtpTransmitter_Start(tx, &p));
  std::atomic<bool> pushing{true};
  std::atomic<uint32_t> pushes{0};
  std::thread pusher([&] {
    const std::vector<uint8_t> au = test_h264_access_unit(AVC_NAL_IDR, 3000);
    for (uint32_t i = 0; pushing.load(); i++) {
      RtpTransmitter_PushEncodedVideoFrame(tx, au.data(), static_cast<int32_t>(au.size()), i * 3000ull);
      pushes++;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // Wait (guarded) until a callback is inside the host.
  const auto t_wait = clk::now();
  while (host.started.load() == host.ended.load() && ms_since(t_wait) < 60000)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GT(host.started.load(), host.ended.load()) << "no callback ran within the guard";
  const int32_t started_at_stop = host.started.load();
  const auto t0 = clk::now();
  EXPECT_TRUE(RtpTransmitter_Stop(tx));
  const int64_t stop_ms = ms_since(t0);
  pushing = false;
  pusher.join();
  EXPECT_EQ(host.lasts.load(), 1) << "the video's last statistics came before Stop returned";
  EXPECT_EQ(host.started.load(), started_at_stop + host.lasts.load()) << "no other callback started after Stop began";
  EXPECT_EQ(host.ended.load(), host.started.load()) << "the running callback has ended";
  EXPECT_LT(stop_ms, c.callback_ms + 30000) << "a guard against a hang";
  EXPECT_TRUE(RtpTransmitter_Delete(tx));
  printf("[ figure ] %s: Stop returned after %lld ms (callback %d ms), %d callbacks, %u pushes\n", c.what,
         static_cast<long long>(stop_ms), c.callback_ms, started_at_stop, pushes.load());
}

INSTANTIATE_TEST_SUITE_P(Callbacks, RtpIfSlowCallbacks,
                         ::testing::Values(SlowCase{"callback_1100ms", 1100}, SlowCase{"callback_3000ms", 3000}),
                         testsupport::name_by_what{});

// Fifty rounds of four transmitters started at once, each stopped after:
// every Start succeeds.
TEST(RtpIfManyStarts, FiftyRoundsOfFourStartsAllStart) {
  constexpr int kRounds = 50;
  constexpr int kTx = 4;
  testsupport::temp_dir dir;
  ASSERT_TRUE(Skein_Initialize());
  void* tx[kTx] = {};
  for (auto& t : tx) {
    t = testsupport::new_tx(dir.path());
    ASSERT_NE(t, nullptr);
  }
  std::atomic<int> started{0}, failed{0};
  std::mutex m;
  std::condition_variable cv;
  int ready = 0, round = 0;
  std::vector<std::thread> threads;
  const auto t0 = clk::now();
  for (int i = 0; i < kTx; i++) {
    threads.emplace_back([&, i] {
      const RtpTransmitterParams p = discard_params(RTP_MODE_VIDEO_AUDIO, static_cast<uint32_t>(i % 4));
      for (int r = 0; r < kRounds; r++) {
        {
          // All four start together.
          std::unique_lock<std::mutex> lk(m);
          if (++ready == kTx) {
            ready = 0;
            round++;
            cv.notify_all();
          } else {
            const int want = round + 1;
            cv.wait(lk, [&] { return round >= want; });
          }
        }
        if (RtpTransmitter_Start(tx[i], &p)) {
          started++;
          RtpTransmitter_Stop(tx[i]);
        } else {
          failed++;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const int64_t ms = ms_since(t0);
  for (auto* t : tx) EXPECT_TRUE(RtpTransmitter_Delete(t));
  Skein_Shutdown();
  EXPECT_EQ(started.load(), kRounds * kTx);
  EXPECT_EQ(failed.load(), 0);
  printf("[ figure ] %d of %d starts succeeded (%d failed) in %lld ms\n", started.load(), kRounds * kTx,
         failed.load(), static_cast<long long>(ms));
}

// The rates on_encoder_rate was given, and an Update from inside it with
// that rate (a careless host's echo).
struct RateHost {
  void* tx = nullptr;
  std::mutex m;
  std::vector<uint32_t> rates;
  std::atomic<int32_t> echo_refused{0};
  static void on_rate(uint32_t bps, void* u) {
    auto* h = static_cast<RateHost*>(u);
    {
      std::lock_guard<std::mutex> lk(h->m);
      h->rates.push_back(bps);
    }
    RtpTransmitterParams p{};
    p.video_bps = bps;
    if (!RtpTransmitter_Update(h->tx, &p)) h->echo_refused++;
  }
  std::vector<uint32_t> got() {
    std::lock_guard<std::mutex> lk(m);
    return rates;
  }
  bool wait_for(uint32_t bps) {
    const auto t0 = clk::now();
    while (ms_since(t0) < 60000) {
      for (uint32_t r : got())
        if (r == bps) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
};

// A rate is reported once; an Update with the same rate, from the host or
// echoed from the callback, reports nothing and leaves the host's rate as
// it was. The Update with a new rate after it is the marker that the
// repeat has been handled (the controller takes them in order).
TEST(RtpIfEncoderRate, ReportedOnlyWhenItChangesAndItsEchoChangesNothing) {
  testsupport::temp_dir dir;
  ASSERT_TRUE(Skein_Initialize());
  RateHost host;
  RtpCallbackTable cb{};
  cb.on_encoder_rate = RateHost::on_rate;
  cb.user = &host;
  ASSERT_TRUE(RtpTransmitter_Create(&host.tx, &cb));
  ASSERT_TRUE(RtpTransmitter_SetLogFolder(host.tx, dir.path().c_str()));
  const RtpTransmitterParams p = discard_params(RTP_MODE_VIDEO, RTP_QOS_NONE);
  ASSERT_TRUE(RtpTransmitter_Start(host.tx, &p));
  auto* t = static_cast<RtpTransmitter*>(host.tx);
  RtpTransmitterParams u{};
  u.video_bps = 3000000;
  ASSERT_TRUE(RtpTransmitter_Update(host.tx, &u));
  ASSERT_TRUE(host.wait_for(3000000));
  EXPECT_EQ(t->params.video_bps, 3000000u) << "the echo changed nothing";
  ASSERT_TRUE(RtpTransmitter_Update(host.tx, &u));  // the same rate again
  u.video_bps = 2500000;
  ASSERT_TRUE(RtpTransmitter_Update(host.tx, &u));
  ASSERT_TRUE(host.wait_for(2500000));
  EXPECT_TRUE(RtpTransmitter_Stop(host.tx));
  const std::vector<uint32_t> rates = host.got();
  ASSERT_GE(rates.size(), 2u);
  for (size_t i = 1; i < rates.size(); i++) EXPECT_NE(rates[i], rates[i - 1]) << "reported twice in a row: " << i;
  size_t n3 = 0;
  for (uint32_t r : rates) n3 += r == 3000000 ? 1 : 0;
  EXPECT_EQ(n3, 1u);
  EXPECT_EQ(rates.back(), 2500000u);
  EXPECT_EQ(host.echo_refused.load(), 0);
  EXPECT_EQ(t->params.video_bps, 2500000u);
  EXPECT_TRUE(RtpTransmitter_Delete(host.tx));
  Skein_Shutdown();
  std::string seq;
  for (uint32_t r : rates) seq += " " + std::to_string(r);
  printf("[ figure ] rates reported:%s\n", seq.c_str());
}

// The echo from inside the callback is one even when the ceiling moved
// between the report and the echo (here the callback moves it itself, as a
// host's other thread may at that moment): the told rates were set aside,
// but the rate this callback was given is still its echo.
TEST(RtpIfEncoderRate, TheCallbacksEchoStaysOneWhenTheCeilingMovedMeanwhile) {
  testsupport::temp_dir dir;
  ASSERT_TRUE(Skein_Initialize());
  struct Host {
    void* tx = nullptr;
    std::mutex m;
    std::vector<uint32_t> rates;
    std::atomic<int32_t> refused{0};
    std::atomic<bool> started{false};
    static void on_rate(uint32_t bps, void* u) {
      auto* h = static_cast<Host*>(u);
      // The start's own report may come while Start still has its turn,
      // and a call from a callback does not wait for one.
      const auto w0 = clk::now();
      while (!h->started.load() && ms_since(w0) < 30000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      bool first = false;
      {
        std::lock_guard<std::mutex> lk(h->m);
        first = h->rates.empty();
        h->rates.push_back(bps);
      }
      RtpTransmitterParams p{};
      if (first) {
        p.video_bps = 3000000;
        if (!RtpTransmitter_Update(h->tx, &p)) h->refused++;
      }
      p.video_bps = bps;
      if (!RtpTransmitter_Update(h->tx, &p)) h->refused++;
    }
  } host;
  RtpCallbackTable cb{};
  cb.on_encoder_rate = Host::on_rate;
  cb.user = &host;
  ASSERT_TRUE(RtpTransmitter_Create(&host.tx, &cb));
  ASSERT_TRUE(RtpTransmitter_SetLogFolder(host.tx, dir.path().c_str()));
  const RtpTransmitterParams p = discard_params(RTP_MODE_VIDEO, RTP_QOS_NONE);
  ASSERT_NE(p.video_bps, 3000000u);
  ASSERT_TRUE(RtpTransmitter_Start(host.tx, &p));
  host.started = true;
  auto* t = static_cast<RtpTransmitter*>(host.tx);
  const auto t0 = clk::now();
  auto got = [&] {
    std::lock_guard<std::mutex> lk(host.m);
    return host.rates;
  };
  while (ms_since(t0) < 60000 && (got().size() < 2 || got().back() != 3000000u))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // One more Update as a marker: everything before it has been handled.
  RtpTransmitterParams u{};
  u.video_bps = 2500000;
  ASSERT_TRUE(RtpTransmitter_Update(host.tx, &u));
  while (ms_since(t0) < 60000 && got().back() != 2500000u) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(RtpTransmitter_Stop(host.tx));
  const std::vector<uint32_t> rates = got();
  EXPECT_EQ(rates, (std::vector<uint32_t>{p.video_bps, 3000000u, 2500000u}));
  EXPECT_EQ(host.refused.load(), 0);
  EXPECT_EQ(t->params.video_bps, 2500000u);
  EXPECT_TRUE(RtpTransmitter_Delete(host.tx));
  Skein_Shutdown();
}

// A host whose rate callback answers every report with another rate
// (Update from inside it). The answer moves the ceiling, but its rate is
// told as the library's own changes are, only for a step that matters: a
// fall of an eighth at once, a rise of one once it has lasted 2 s. Each
// told at once, the answers set off 17,000-21,000 reports a second. On the
// frozen clock, moved in steps of 100 ms (10 s, or until the least is
// seen): the kick's report, then at most a fall and a rise per 2 s of the
// library's clock, or none for an answer less than a step away.
struct AnswerCase {
  const char* what;
  uint32_t (*answer)(uint32_t bps);
  uint32_t most;   // reports after the kick's, per 10 s moved
  uint32_t least;  // of them, at least
};

class RtpIfRateAnswer : public testsupport::host_fixture<::testing::TestWithParam<AnswerCase>> {
 protected:
  void TearDown() override {
    tulo_clock_test_reset();
    testsupport::host_fixture<::testing::TestWithParam<AnswerCase>>::TearDown();
  }
};

TEST_P(RtpIfRateAnswer, AnAnswerFromTheCallbackIsToldOnlyForAStep) {
  const AnswerCase& c = GetParam();
  testsupport::temp_dir dir;
  struct Host {
    void* tx = nullptr;
    uint32_t (*answer)(uint32_t) = nullptr;
    std::atomic<bool> started{false};  // the start's report came
    std::atomic<bool> armed{false};    // the reports from here on are answered
    std::atomic<bool> kicked{false};   // the kick's Update has returned
    std::atomic<uint32_t> reports{0};
    std::atomic<uint32_t> refused{0};
    std::atomic<uint32_t> inside{0};  // an answer is waiting for the library
    static void on_rate(uint32_t bps, void* u) {
      auto* h = static_cast<Host*>(u);
      if (!h->armed.load()) {
        h->started = true;  // the start's report: not answered
        return;
      }
      h->inside++;
      h->reports++;
      // The kick's report may come before the kick's Update has returned
      // (it returns once the library took it), and a callback's Update
      // while another call on the object runs is refused: the answer waits.
      const auto k0 = clk::now();
      while (!h->kicked.load() && ms_since(k0) < 60000) std::this_thread::yield();
      RtpTransmitterParams p{};
      p.video_bps = h->answer(bps);
      if (!RtpTransmitter_Update(h->tx, &p)) h->refused++;
      h->inside--;
    }
  } host;
  host.answer = c.answer;
  RtpCallbackTable cb{};
  cb.on_encoder_rate = Host::on_rate;
  cb.user = &host;
  ASSERT_TRUE(RtpTransmitter_Create(&host.tx, &cb));
  ASSERT_TRUE(RtpTransmitter_SetLogFolder(host.tx, dir.path().c_str()));
  tulo_clock_test_freeze();
  const RtpTransmitterParams p = discard_params(RTP_MODE_VIDEO, RTP_QOS_NONE);
  ASSERT_TRUE(RtpTransmitter_Start(host.tx, &p));
  const auto s0 = clk::now();
  while (!host.started.load() && ms_since(s0) < 60000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(host.started.load()) << "the start's report";
  host.armed = true;
  RtpTransmitterParams kick{};
  kick.video_bps = 2400000;
  ASSERT_TRUE(RtpTransmitter_Update(host.tx, &kick));
  host.kicked = true;
  const auto t0 = clk::now();
  while (host.reports.load() == 0 && ms_since(t0) < 60000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(host.reports.load(), 1u) << "the kick's report";
  uint32_t moved_ms = 0;
  while (moved_ms < 10000 || (host.reports.load() - 1 < c.least && moved_ms < 60000)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // An Update waits a second of the library's clock for its turn: the
    // clock moves on only once an answer was taken, or a loaded machine
    // would see it refused after a few shifts.
    const auto w0 = clk::now();
    while (host.inside.load() != 0 && ms_since(w0) < 5000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    tulo_clock_test_shift(100000);
    moved_ms += 100;
  }
  // What the last shift made due has been told (a loop would have gone on).
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const uint32_t after = host.reports.load() - 1;
  EXPECT_TRUE(RtpTransmitter_Stop(host.tx));
  EXPECT_TRUE(RtpTransmitter_Delete(host.tx));
  printf("[ figure ] %s: %u reports in %.1f s of the library's clock after the kick's\n", c.what, after,
         moved_ms / 1000.0);
  EXPECT_LE(after, c.most * ((moved_ms + 9999) / 10000));
  EXPECT_GE(after, c.least);
  EXPECT_EQ(host.refused.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Hosts, RtpIfRateAnswer,
                         ::testing::Values(
                             // 2.4 -> 2 Mbit/s is a fall of a sixth, 2 -> 3 a rise of a half.
                             AnswerCase{"TwoRatesInTurn",
                                        [](uint32_t bps) { return bps == 2000000u ? 3000000u : 2000000u; }, 11, 2},
                             AnswerCase{"ALittleMoreEachTime", [](uint32_t bps) { return bps + 8000; }, 0, 0},
                             AnswerCase{"ALittleLessEachTime", [](uint32_t bps) { return bps - 8000; }, 0, 0},
                             AnswerCase{"TwiceTheRate", [](uint32_t bps) { return bps * 2; }, 5, 1}),
                         testsupport::name_by_what());

}  // namespace
