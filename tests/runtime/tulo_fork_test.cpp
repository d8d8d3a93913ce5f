// label: threads
#include "tulo/runtime/tulo_fork.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/tools.h"
#include "tulo/runtime/tmv.h"
#include "tulo/runtime/tusem.h"
#include "tulo/srtp/srtp_stream.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitized = true;
#else
constexpr bool kAddressSanitized = false;
#endif
#else
constexpr bool kAddressSanitized = false;
#endif

// Threads keep the process-wide mutexes busy (keyed semaphores, the clock
// base, the SRTP engine's start) while the test forks: every child takes
// each of them at once and ends. Each busy thread pauses a little between
// its rounds: a mutex is not fair, and a thread that takes it again the
// moment it let go starves the fork's own wait for it (minutes on 2 cores).
TEST(TuloFork, ChildrenFindTheProcessWideMutexesFree) {
  // Its allocator in a child may wait for a lock a thread of the parent
  // held at the fork (glibc's malloc is fork-safe).
  if (kAddressSanitized) GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe";
  std::atomic<bool> stop{false};
  const auto pause = [] { std::this_thread::sleep_for(std::chrono::microseconds(500)); };
  std::vector<std::thread> busy;
  busy.emplace_back([&] {
    while (!stop.load()) {
      tusem_t* s = nullptr;
      if (tusem_create(&s, 0x7E57F0, 0) == 1) (void)tusem_close(&s);
      pause();
    }
  });
  busy.emplace_back([&] {
    while (!stop.load()) {
      (void)tulo_timer_init();
      (void)tulo_timer_fin();
      pause();
    }
  });
  busy.emplace_back([&] {
    while (!stop.load()) {
      if (srtp_init() == SRTP_STATUS_OK) (void)srtp_shutdown();
      pause();
    }
  });
  int hung = 0, failed = 0;
  for (int i = 0; i < 100 && hung == 0; i++) {
    const int status = testsupport::run_bounded(
        [] {
          tusem_t* s = nullptr;
          if (tusem_create(&s, 0x7E57F1, 0) != 1 || tusem_close(&s) != 1) return 1;
          if (tulo_timer_init() != 1 || tulo_timer_fin() != 1) return 2;
          if (srtp_init() != SRTP_STATUS_OK || srtp_shutdown() != SRTP_STATUS_OK) return 3;
          return 0;
        },
        std::chrono::seconds(20));
    if (status == -1) hung++;
    if (status != 0) failed++;
  }
  stop = true;
  for (auto& t : busy) t.join();
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(failed, 0);
}

// The cached process id follows every fork, a grandchild's too: it is what
// a child's calls on its parent's objects are refused by.
TEST(TuloFork, CachedPidIsEachProcessOwn) {
  ASSERT_EQ(tulo_fork_pid(), getpid());
  const auto own = [] { return tulo_fork_pid() == getpid() ? 0 : 1; };
  const int status = testsupport::run_bounded(
      [&own] {
        if (own() != 0) return 1;
        return testsupport::run_bounded(own, std::chrono::seconds(20)) == 0 ? 0 : 2;
      },
      std::chrono::seconds(30));
  EXPECT_EQ(status, 0) << "1: the child's, 2: the grandchild's id was its parent's";
  EXPECT_EQ(tulo_fork_pid(), getpid());
}

}  // namespace
