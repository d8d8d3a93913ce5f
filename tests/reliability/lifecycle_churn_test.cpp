// label: threads
// Lifecycle churn through the exported functions: a transmitter (mode 2,
// presets 0 and 3 in turn) is created, started, stopped and deleted again
// and again, with video and audio pushed from two threads that race each
// Stop. Every push returns, no cycle hangs (a watchdog aborts with the step
// it hung in), and the process ends each cycle with the threads and
// descriptors it began with; the sanitizer builds add the byte count
// (LeakSanitizer at exit) and the races.
//
// SKEIN_CHURN_CYCLES sets the number of cycles (200; 100 under
// ThreadSanitizer, where a cycle takes about twice as long and CI's two
// cores run it beside the rest of the suite).
#include <malloc.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "interface/libSkein.h"
#include "support/adts.h"
#include "support/fds.h"
#include "support/host_params.h"
#include "support/temp_dir.h"
#include "support/test_h264.h"
#include "support/udp_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CHURN_TSAN 1
#endif
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#include <sanitizer/allocator_interface.h>
#define CHURN_SAN_HEAP 1
#endif
#endif
#if defined(CHURN_TSAN)
constexpr int kDefaultCycles = 100;
constexpr std::chrono::seconds kStepLimit{60};
#else
constexpr int kDefaultCycles = 200;
constexpr std::chrono::seconds kStepLimit{15};
#endif

#if defined(CHURN_TSAN)
// ThreadSanitizer's own figure (__sanitizer_get_current_allocated_bytes) is
// not exact under churn: its allocator books a large block (above 128 KiB)
// in the global counter under the large-block lock, but folds the counter
// of a thread that ends into the same global counter under another lock. A
// thread that ends while another thread frees a large block can lose that
// free, and the figure then stays high by the block for the rest of the
// process. CI saw 606,208 bytes too many, what the allocator books for one
// 600,064-byte block: the packet area an encoder task frees just before its
// thread ends, beside the other encoder task ending. So this build counts
// the bytes in the allocator's hooks, with one atomic counter.
// The hooks see every malloc, calloc, realloc and new; this runtime runs no
// hook for aligned_alloc (their frees are seen), so such a block is left to
// the AddressSanitizer and plain builds, whose figures are exact.
std::atomic<long long> g_counted{0};

void count_alloc(const volatile void*, size_t size) {
  g_counted.fetch_add(static_cast<long long>(size), std::memory_order_relaxed);
}

void count_free(const volatile void* p) {
  if (p == nullptr) return;
  const size_t size = __sanitizer_get_allocated_size(const_cast<const void*>(p));
  g_counted.fetch_sub(static_cast<long long>(size), std::memory_order_relaxed);
}
#endif

// Starts the count (ThreadSanitizer); called before the test starts a thread.
bool heap_count_start() {
#if defined(CHURN_TSAN)
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(count_alloc, count_free) > 0;
  return installed;
#else
  return true;
#endif
}

// Bytes the process has allocated and not freed; under ThreadSanitizer
// those allocated since heap_count_start() (blocks made before it and
// freed after it count negative), which serves the same differences.
long long heap_in_use() {
#if defined(CHURN_TSAN)
  return g_counted.load(std::memory_order_relaxed);
#elif defined(CHURN_SAN_HEAP)
  return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
  return static_cast<long long>(mallinfo2().uordblks);
#endif
}

int cycles() {
  const char* v = getenv("SKEIN_CHURN_CYCLES");
  const int n = v != nullptr ? atoi(v) : 0;
  return n > 0 ? n : kDefaultCycles;
}

// Aborts the process when a step takes longer than its bound: a hang then
// fails the test at once, with the step named, instead of at ctest's limit.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit) : limit_(limit), th_([this] { run(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    th_.join();
  }
  void step(int cycle, const char* what) {
    std::lock_guard<std::mutex> lk(mu_);
    cycle_ = cycle;
    what_ = what;
    since_ = Clock::now();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lk(mu_);
    while (!done_) {
      cv_.wait_for(lk, std::chrono::milliseconds(200));
      if (!done_ && what_ != nullptr && Clock::now() - since_ > limit_) {
        fprintf(stderr, "watchdog: cycle %d hung in %s for more than %lld s\n", cycle_, what_,
                static_cast<long long>(limit_.count()));
        fflush(stderr);
        abort();
      }
    }
  }
  const std::chrono::seconds limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  int cycle_ = 0;
  const char* what_ = nullptr;
  Clock::time_point since_;
  std::thread th_;
};

TEST(LifecycleChurn, CyclesWithPushesRacingStopLeaveNothingBehind) {
  ASSERT_TRUE(heap_count_start());
  testsupport::temp_dir dir;
  ASSERT_TRUE(Skein_Initialize());
  // Receivers that never read: the datagrams of every cycle land somewhere.
  const uint16_t v_port = testsupport::free_port_pair();
  const uint16_t a_port = testsupport::free_port_pair();
  ASSERT_TRUE(v_port != 0 && a_port != 0);
  Watchdog dog(kStepLimit);
  const int threads_before = test_thread_count();
  const int fds_before = test_open_fd_count();
  const auto au = test_h264_access_unit(5, 3000);
  const auto aac = testsupport::adts(300);
  const int n = cycles();
  std::vector<double> cycle_ms;
  int pushes_ok = 0, pushes_refused = 0, bad_cycles = 0;
  long long heap_after_warmup = 0;

  for (int c = 0; c < n && bad_cycles == 0; c++) {
    SCOPED_TRACE("cycle " + std::to_string(c));
    const auto t0 = Clock::now();
    dog.step(c, "Create");
    void* tx = testsupport::new_tx(dir.path());
    ASSERT_NE(tx, nullptr);
    RtpTransmitterParams p = testsupport::loopback_tx_params(2000000);
    p.ports[0] = v_port;
    p.ports[1] = v_port + 1u;
    p.ports[2] = a_port;
    p.ports[3] = a_port + 1u;
    p.mode = RTP_MODE_VIDEO_AUDIO;
    p.qos_preset = c % 2 == 0 ? RTP_QOS_NONE : RTP_QOS_FEC_FAST;
    p.log_level = 4;
    dog.step(c, "Start");
    ASSERT_TRUE(RtpTransmitter_Start(tx, &p));

    // Two pushers run until their push fails after the Stop swapped the
    // instance out; the Stop comes once both have had a few frames through.
    std::atomic<bool> stopped{false};
    std::atomic<int> ok_v{0}, ok_a{0}, refused{0};
    auto pusher = [&](bool video) {
      for (uint32_t i = 0;; i++) {
        const bool r = video ? RtpTransmitter_PushEncodedVideoFrameWithFormat(
                                   tx, au.data(), static_cast<int32_t>(au.size()), i * 3000ull, RTP_FORMAT_ANNEXB)
                             : RtpTransmitter_PushEncodedAudioFrame(tx, aac.data(), static_cast<int32_t>(aac.size()),
                                                                    i * 1024ull);
        if (r) {
          (video ? ok_v : ok_a)++;
        } else {
          refused++;
          if (stopped.load()) return;
        }
        // At most about 500 frames a second: the pushes overlap the Stop
        // without starving the library's threads on a loaded machine.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    };
    dog.step(c, "first pushes");
    std::thread v(pusher, true), a(pusher, false);
    const auto until = Clock::now() + std::chrono::seconds(10);
    while ((ok_v.load() < 3 || ok_a.load() < 3) && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(ok_v.load(), 3) << "video frames went out";
    EXPECT_GE(ok_a.load(), 3) << "audio frames went out";
    // The Stop lands at a different point of the pushes in each cycle.
    std::this_thread::sleep_for(std::chrono::milliseconds(c * 7 % 23));
    dog.step(c, "Stop");
    // `stopped` is set after Stop returns: a push that fails while the
    // instance still runs is counted and the pusher goes on.
    EXPECT_TRUE(RtpTransmitter_Stop(tx));
    stopped = true;
    dog.step(c, "pushes returning after Stop");
    v.join();
    a.join();
    dog.step(c, "Delete");
    EXPECT_TRUE(RtpTransmitter_Delete(tx));
    dog.step(c, "threads ending");
    const int threads = test_wait_thread_count(threads_before, 10000);
    const int fds = test_open_fd_count();
    EXPECT_EQ(threads, threads_before) << "no thread left behind";
    EXPECT_EQ(fds, fds_before) << "no descriptor left behind";
    if (threads != threads_before || fds != fds_before || HasFailure()) bad_cycles++;
    pushes_ok += ok_v.load() + ok_a.load();
    pushes_refused += refused.load();
    cycle_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (c == 9) heap_after_warmup = heap_in_use();
  }
  dog.step(n, "Shutdown");
  Skein_Shutdown();
  std::sort(cycle_ms.begin(), cycle_ms.end());
  ASSERT_FALSE(cycle_ms.empty());
  const long long heap_end = heap_in_use();
  printf("[ churn    ] %zu cycles: %.0f / %.0f / %.0f ms per cycle (min / median / max); %d pushes sent, %d "
         "refused; threads %d -> %d, descriptors %d -> %d; heap in use after cycle 10: %lld, at the end: %lld\n",
         cycle_ms.size(), cycle_ms.front(), cycle_ms[cycle_ms.size() / 2], cycle_ms.back(), pushes_ok,
         pushes_refused, threads_before, test_thread_count(), fds_before, test_open_fd_count(), heap_after_warmup,
         heap_end);
  EXPECT_EQ(static_cast<int>(cycle_ms.size()), n);
  // A cycle that leaked a context, a ring or a log buffer would add tens
  // of kilobytes each time; caches and allocator slack stay far below.
  if (n > 20) {
    EXPECT_LT(heap_end - heap_after_warmup, 256ll << 10) << "heap growth over the cycles";
  }
}

}  // namespace
