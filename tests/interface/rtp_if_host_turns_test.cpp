// label: threads
// A host's own threads on one transmitter, through the exports: Stop while
// four threads call Update and the rate callback is slow, Delete while
// three threads call Update, SetLogFolder and Start/Stop, calls a callback
// makes while Stop waits for it, and a forked child calling on its
// parent's object.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "interface/libSkein.h"
#include "interface/rtp_transmitter.h"
#include "support/sanitized.h"
#include "support/host_params.h"
#include "support/log_files.h"
#include "support/temp_dir.h"
#include "support/test_h264.h"
#include "support/tools.h"
#include "tools/skein_farend/farend_sock.h"

namespace {

using Clock = std::chrono::steady_clock;
using RtpIfHostTurns = testsupport::host_fixture<>;

using Sink = testsupport::udp_sink;

// A forked child of a process with threads can start no transmitter of its
// own under the sanitizers: ThreadSanitizer lets it start no thread, and
// AddressSanitizer's allocator there may wait for a lock a thread of the
// parent held at the fork (glibc's malloc is fork-safe).
constexpr bool kSanitized = testsupport::kSanitized;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Four threads call Update with new rates as fast as they can while each
// rate callback takes a second; then the main thread calls Stop. Stop is
// served before every call that comes after it and closes the instance's
// gate first: no callback starts once Stop was called, Stop returns soon
// after the callback that runs has returned, and no Update waits past its
// bound by much.
TEST_F(RtpIfHostTurns, StopComesFirstWithFourUpdateThreads) {
  testsupport::temp_dir logs;
  Sink sink;
  struct Host {
    std::atomic<int64_t> stop_called_ns{0};  // steady clock; 0 before Stop
    std::atomic<int> callbacks{0};
    std::atomic<int> after_stop{0};
  } host;
  RtpCallbackTable cb{};
  cb.user = &host;
  cb.on_encoder_rate = [](uint32_t, void* u) {
    auto* h = static_cast<Host*>(u);
    const int64_t now = Clock::now().time_since_epoch().count();
    const int64_t stop = h->stop_called_ns.load();
    if (stop != 0 && now > stop) h->after_stop++;
    h->callbacks++;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  };
  void* tx = nullptr;
  ASSERT_TRUE(RtpTransmitter_Create(&tx, &cb));
  ASSERT_TRUE(RtpTransmitter_SetLogFolder(tx, logs.dir().c_str()));
  const RtpTransmitterParams p = sink.params(RTP_QOS_NONE);
  ASSERT_TRUE(RtpTransmitter_Start(tx, &p));
  std::atomic<bool> done{false};
  std::atomic<int64_t> longest_update_ns{0};
  std::vector<std::thread> updaters;
  for (uint32_t t = 0; t < 4; t++) {
    updaters.emplace_back([&, t] {
      RtpTransmitterParams up = p;
      for (uint32_t i = 0; !done.load(); i++) {
        up.video_bps = 500000 + 1000 * (t * 100000 + i % 100000);
        const auto t0 = Clock::now();
        (void)RtpTransmitter_Update(tx, &up);  // true or false: only its time counts
        const int64_t ns = (Clock::now() - t0).count();
        int64_t seen = longest_update_ns.load();
        while (ns > seen && !longest_update_ns.compare_exchange_weak(seen, ns)) {
        }
      }
    });
  }
  // The Updates have reached the instance and the controller runs their
  // callbacks.
  for (int i = 0; i < 20000 && host.callbacks.load() < 2; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GE(host.callbacks.load(), 2);
  const auto t_stop = Clock::now();
  host.stop_called_ns.store(t_stop.time_since_epoch().count());
  EXPECT_TRUE(RtpTransmitter_Stop(tx));
  const double stop_s = seconds(Clock::now() - t_stop);
  done = true;
  for (auto& t : updaters) t.join();
  EXPECT_EQ(host.after_stop.load(), 0) << "callbacks started after Stop was called";
  // Bounds: the callback that runs (1 s), the Updates ahead (each ends at
  // once with the gate closed) and the stop itself; generous for a loaded
  // machine.
  EXPECT_LT(stop_s, 8.0);
  EXPECT_LT(longest_update_ns.load() / 1e9, 8.0) << "an Update waited past its bound";
  EXPECT_TRUE(RtpTransmitter_Delete(tx));
}

// Delete while three threads call into the object (Update, SetLogFolder,
// Start and Stop), called while a Start holds the turn and the other calls
// wait for theirs: the waiting calls then return false, Delete waits for
// them and frees the object only after (clean under AddressSanitizer).
// No call reaches the object after Delete has freed it (the header's rule:
// no use of the handle once Delete has returned): Delete comes once every
// thread that is in a call has entered the object (a loaded machine may
// hold a thread for long between the start of its call and that entry:
// a grace of 20 ms once saw Start read the freed object under TSan), and
// a thread begins no call once Delete is near.
TEST_F(RtpIfHostTurns, DeleteRacingThreeThreadsIsClean) {
  testsupport::temp_dir logs;
  Sink sink;
  const RtpTransmitterParams p = sink.params(RTP_QOS_NONE);
  for (int round = 0; round < 5; round++) {
    void* tx = testsupport::new_tx(logs.dir());
    ASSERT_NE(tx, nullptr);
    std::atomic<bool> deleting{false};
    std::atomic<bool> in_start{false};
    std::atomic<int> calls{0};
    // Threads in a call, counted before each looks at deleting (seq_cst:
    // a thread Delete's wait does not count sees deleting set).
    std::atomic<int> in_call{0};
    const auto call_while_alive = [&](auto call) {
      for (;;) {
        in_call++;
        if (deleting.load()) {
          in_call--;
          return;
        }
        call();
        in_call--;
        calls++;
      }
    };
    std::thread updater([&] {
      RtpTransmitterParams up = p;
      uint32_t i = 0;
      call_while_alive([&] {
        up.video_bps = 1000000 + i++ % 1000;
        (void)RtpTransmitter_Update(tx, &up);  // any result: the race is the test
      });
    });
    std::thread folder([&] {
      call_while_alive([&] { (void)RtpTransmitter_SetLogFolder(tx, logs.dir().c_str()); });
    });
    std::thread cycler([&] {
      call_while_alive([&] {
        in_start = true;
        (void)RtpTransmitter_Start(tx, &p);
        in_start = false;
        if (!deleting.load()) (void)RtpTransmitter_Stop(tx);
      });
    });
    for (int i = 0; i < 20000 && (calls.load() < 50 || !in_start.load()); i++) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    deleting = true;
    auto* t = static_cast<RtpTransmitter*>(tx);
    bool entered = false;
    for (int i = 0; i < 30000 && !entered; i++) {
      // in_call first: every thread inside the object when users() reads
      // is one it counted.
      const int n = in_call.load();
      entered = t->calls.users() >= n;
      if (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(entered) << "a thread's call reached the object within 30 s";
    EXPECT_TRUE(RtpTransmitter_Delete(tx)) << round;
    updater.join();
    folder.join();
    cycler.join();
    EXPECT_GE(calls.load(), 50) << round;
  }
}

// The rate callback calls SetLogFolder once the host's Update has returned,
// then, once Stop holds the turn and
// waits for that callback, SetLogFolder and Update again: the first is
// served (no other call runs), the later two are refused at once (the
// first with its reason in the log), so neither waits for a Stop that
// waits for it.
TEST_F(RtpIfHostTurns, CallsFromACallbackWhileStopWaitsForItAreRefused) {
  testsupport::temp_dir logs;
  Sink sink;
  struct Host {
    void* tx = nullptr;
    std::string folder;
    RtpTransmitterParams p{};
    std::atomic<bool> update_done{false}, stop_called{false};
    std::atomic<int> calls{0};
    std::atomic<int> served_alone{-1}, folder_in_stop{-1}, update_in_stop{-1};
  } host;
  RtpCallbackTable cb{};
  cb.user = &host;
  cb.on_encoder_rate = [](uint32_t, void* u) {
    auto* h = static_cast<Host*>(u);
    if (h->calls++ != 0) return;
    // The Update that told the rate has returned: no other call runs.
    for (int i = 0; i < 20000 && !h->update_done.load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    h->served_alone = RtpTransmitter_SetLogFolder(h->tx, h->folder.c_str()) ? 1 : 0;
    auto* tx = static_cast<RtpTransmitter*>(h->tx);
    // Stop has been called and holds the turn.
    for (int i = 0; i < 20000 && !(h->stop_called.load() && tx->calls.queued() >= 1); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    h->folder_in_stop = RtpTransmitter_SetLogFolder(h->tx, h->folder.c_str()) ? 1 : 0;
    RtpTransmitterParams up = h->p;
    up.video_bps = 700000;
    h->update_in_stop = RtpTransmitter_Update(h->tx, &up) ? 1 : 0;
  };
  ASSERT_TRUE(RtpTransmitter_Create(&host.tx, &cb));
  host.folder = logs.dir();
  ASSERT_TRUE(RtpTransmitter_SetLogFolder(host.tx, host.folder.c_str()));
  host.p = sink.params(RTP_QOS_NONE);
  ASSERT_TRUE(RtpTransmitter_Start(host.tx, &host.p));
  RtpTransmitterParams up = host.p;
  up.video_bps = 900000;
  ASSERT_TRUE(RtpTransmitter_Update(host.tx, &up));  // its rate is told: the callback runs
  host.update_done = true;
  for (int i = 0; i < 20000 && host.served_alone.load() < 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(host.served_alone.load(), 1);
  host.stop_called = true;
  EXPECT_TRUE(RtpTransmitter_Stop(host.tx));
  EXPECT_EQ(host.folder_in_stop.load(), 0);
  EXPECT_EQ(host.update_in_stop.load(), 0);
  EXPECT_TRUE(RtpTransmitter_Delete(host.tx));
  const std::string log = testsupport::debug_log_text(logs.dir());
  const std::string why = "called from a callback while another call on the object runs: refused";
  // One line a second for the refusal's site: the Update's is counted.
  EXPECT_NE(log.find("RtpTransmitter_SetLogFolder: " + why), std::string::npos) << log.substr(0, 4000);
}

// A forked child calls on its parent's running transmitter: Stop, Update
// and a 4 MiB push are refused and reach nothing of the parent, whose
// stream goes on at its own rate; a transmitter the child creates works
// (not under the sanitizers, see kSanitized).
TEST_F(RtpIfHostTurns, ForkedChildCannotReachItsParentsInstance) {
  testsupport::temp_dir logs;
  Sink sink;
  struct Host {
    std::atomic<uint32_t> lowest_rate{0xFFFFFFFFu};
  } host;
  RtpCallbackTable cb{};
  cb.user = &host;
  cb.on_encoder_rate = [](uint32_t bps, void* u) {
    auto* h = static_cast<Host*>(u);
    uint32_t seen = h->lowest_rate.load();
    while (bps < seen && !h->lowest_rate.compare_exchange_weak(seen, bps)) {
    }
  };
  void* tx = nullptr;
  ASSERT_TRUE(RtpTransmitter_Create(&tx, &cb));
  ASSERT_TRUE(RtpTransmitter_SetLogFolder(tx, logs.dir().c_str()));
  const RtpTransmitterParams p = sink.params(RTP_QOS_NONE);
  ASSERT_TRUE(RtpTransmitter_Start(tx, &p));
  const std::vector<uint8_t> idr = test_h264_access_unit(5, 2000);
  ASSERT_TRUE(RtpTransmitter_PushEncodedVideoFrame(tx, idr.data(), static_cast<int32_t>(idr.size()), 0));
  constexpr uint32_t CHILD_BPS = 100000;
  const std::string child_logs = logs.dir() + "/child";
  const std::vector<uint8_t> big = test_h264_access_unit(5, 4u << 20);  // made before the fork
  const int status = testsupport::run_bounded(
      [&] {
        int bad = 0;
        RtpTransmitterParams up = p;
        up.video_bps = CHILD_BPS;
        bad |= RtpTransmitter_Update(tx, &up) ? 1 : 0;
        bad |= RtpTransmitter_PushEncodedVideoFrame(tx, big.data(), static_cast<int32_t>(big.size()), 3000) ? 2 : 0;
        bad |= RtpTransmitter_Stop(tx) ? 4 : 0;
        bad |= RtpTransmitter_Delete(tx) ? 8 : 0;
        if (kSanitized) return bad;
        // The child's own transmitter, to the same sink.
        void* own = testsupport::new_tx(child_logs);
        if (own == nullptr || !RtpTransmitter_Start(own, &p)) return 16 | bad;
        bad |= RtpTransmitter_PushEncodedVideoFrame(own, idr.data(), static_cast<int32_t>(idr.size()), 0) ? 0 : 32;
        bad |= RtpTransmitter_Stop(own) ? 0 : 64;
        bad |= RtpTransmitter_Delete(own) ? 0 : 128;
        return bad;
      },
      std::chrono::seconds(60));
  EXPECT_EQ(status, 0) << "bits: 1 Update, 2 push, 4 Stop, 8 Delete taken from the parent's object; 16 no own start, "
                          "32 own push, 64 own Stop, 128 own Delete failed; -1 time limit";
  // The parent's stream goes on, at its own rate.
  for (uint32_t i = 1; i <= 10; i++) {
    EXPECT_TRUE(RtpTransmitter_PushEncodedVideoFrame(tx, idr.data(), static_cast<int32_t>(idr.size()), i * 3000)) << i;
  }
  EXPECT_GT(host.lowest_rate.load(), CHILD_BPS);
  EXPECT_TRUE(RtpTransmitter_Stop(tx));
  EXPECT_TRUE(RtpTransmitter_Delete(tx));
}

}  // namespace
