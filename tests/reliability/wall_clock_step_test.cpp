// label: threads
// The engine's bounded waits against a wall clock that is stepped: this
// program's clock_gettime reads CLOCK_REALTIME an hour ahead while a case
// asks it to (the system clock itself is never touched), as if the wall
// clock had been set back by an hour just after the wait began. A wait on
// the wall clock would then last the hour; every bounded wait of the engine
// runs on the monotonic clock and ends on time. Each case runs in a child
// with a time limit, so a wait that would last the hour fails the case
// instead of hanging it.
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

#include "support/param_name.h"
#include "support/tools.h"
#include "tulo/runtime/platform.h"
#include "tulo/runtime/tusem.h"

namespace {

std::atomic<int64_t> g_realtime_step_s{0};

using clock_gettime_fn = int (*)(clockid_t, timespec*);

}  // namespace

// Replaces the C library's for this program: the real reading, with
// CLOCK_REALTIME moved by g_realtime_step_s.
extern "C" int clock_gettime(clockid_t id, timespec* ts) {
  static const auto real = reinterpret_cast<clock_gettime_fn>(dlsym(RTLD_NEXT, "clock_gettime"));
  const int r = real(id, ts);
  if (r == 0 && id == CLOCK_REALTIME) ts->tv_sec += static_cast<time_t>(g_realtime_step_s.load());
  return r;
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t HOUR_S = 3600;
constexpr int32_t BOUND_MS = 300;

using testsupport::run_bounded;

struct WaitCase {
  const char* what;
  // A wait of BOUND_MS on a semaphore nobody posts: true when it timed out.
  bool (*times_out)();
};

class WallClockStep : public ::testing::TestWithParam<WaitCase> {};

TEST_P(WallClockStep, BoundedWaitEndsOnTime) {
  const WaitCase& c = GetParam();
  const int status = run_bounded(
      [&c] {
        timespec before{};
        clock_gettime(CLOCK_REALTIME, &before);
        g_realtime_step_s.store(HOUR_S);
        timespec after{};
        clock_gettime(CLOCK_REALTIME, &after);
        if (after.tv_sec - before.tv_sec < HOUR_S) return 3;  // the step did not take
        const auto t0 = Clock::now();
        if (!c.times_out()) return 4;
        // Generous: the bound is 300 ms; only the hour must not show.
        return Clock::now() - t0 < std::chrono::seconds(20) ? 0 : 5;
      },
      std::chrono::seconds(30));
  EXPECT_EQ(status, 0) << "-1: the wait outlasted the limit (it ran on the wall clock)";
}

INSTANTIATE_TEST_SUITE_P(
    Waits, WallClockStep,
    ::testing::Values(WaitCase{"PlatformSemaphore",
                               [] {
                                 tulo_plat_sem* s = tulo_plat_sem_create(0);
                                 const int e = s != nullptr ? tulo_plat_sem_wait_ms(s, BOUND_MS) : -1;
                                 tulo_plat_sem_destroy(s);
                                 return e == ETIMEDOUT;
                               }},
                      WaitCase{"PushBoundOfTheFrameSend",
                               [] {
                                 tusem_t* s = nullptr;
                                 if (tusem_create(&s, 0, 0) != 1) return false;
                                 const int32_t r = tusem_wait_bounded(s, BOUND_MS);
                                 tusem_close(&s);
                                 return r == -3;
                               }}),
    testsupport::name_by_what{});

}  // namespace
