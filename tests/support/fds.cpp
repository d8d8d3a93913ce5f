#include "support/fds.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <chrono>
#include <thread>

int test_open_fd_count() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') n++;
  }
  closedir(d);
  return n - 1;  // the handle opendir holds
}

namespace {

// Whether a thread listed in /proc/self/task is on its way out: a thread
// just joined stays listed until the kernel has released it, with
// PF_EXITING set in the flags of its stat line. False also for a thread
// gone meanwhile.
bool task_live(const char* tid) {
  constexpr unsigned long kPfExiting = 0x4;
  char path[320];
  snprintf(path, sizeof path, "/proc/self/task/%s/stat", tid);
  FILE* f = fopen(path, "r");
  if (f == nullptr) return false;
  char line[1024];
  const bool got = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  if (!got) return false;
  // "tid (comm) state ppid pgrp session tty_nr tpgid flags ..."; comm may hold anything.
  const char* p = strrchr(line, ')');
  unsigned long flags = 0;
  char state = 0;
  int ppid = 0, pgrp = 0, sid = 0, tty = 0, tpgid = 0;
  return !(p != nullptr &&
           sscanf(p + 1, " %c %d %d %d %d %d %lu", &state, &ppid, &pgrp, &sid, &tty, &tpgid, &flags) == 7 &&
           ((flags & kPfExiting) != 0 || state == 'Z' || state == 'X'));
}

int live_task_count() {
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (task_live(e->d_name)) n++;
  }
  closedir(d);
  return n;
}

}  // namespace

int test_thread_count() {
  // ThreadSanitizer starts a helper thread with the first thread created:
  // create one first, so counts before and after a test compare.
  static const bool warmed = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmed;
  // The count settles once no thread is leaving: the same value read a few
  // times in a row (a guard of two seconds against a process that never
  // settles).
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int c = live_task_count();
  int same = 0;
  while (same < 3 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int n = live_task_count();
    same = n == c ? same + 1 : 0;
    c = n;
  }
  return c;
}

int test_wait_thread_count(int n, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  int c = test_thread_count();
  while (c > n && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    c = test_thread_count();
  }
  return c;
}

int test_thread_by_name(const char* name) {
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return 0;
  int found = 0, n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char path[320];
    snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
    FILE* f = fopen(path, "r");
    if (f == nullptr) continue;
    char comm[64] = {};
    const bool got = fgets(comm, sizeof comm, f) != nullptr;
    fclose(f);
    if (!got) continue;
    comm[strcspn(comm, "\n")] = 0;
    if (strcmp(comm, name) != 0 || !task_live(e->d_name)) continue;
    found = atoi(e->d_name);
    n++;
  }
  closedir(d);
  return n == 1 ? found : 0;
}

bool test_thread_sched_read(int tid, test_thread_sched* out) {
  char path[320];
  snprintf(path, sizeof path, "/proc/self/task/%d/status", tid);
  FILE* f = fopen(path, "r");
  if (f == nullptr) return false;
  *out = test_thread_sched{};
  bool state = false;
  int counts = 0;
  char line[256];
  while (fgets(line, sizeof line, f) != nullptr) {
    unsigned long long v = 0;
    char c = 0;
    if (sscanf(line, "State: %c", &c) == 1) {
      out->blocked = c == 'S';
      state = true;
    } else if (sscanf(line, "voluntary_ctxt_switches: %llu", &v) == 1 ||
               sscanf(line, "nonvoluntary_ctxt_switches: %llu", &v) == 1) {
      out->switches += v;
      counts++;
    }
  }
  fclose(f);
  return state && counts == 2;
}

bool test_thread_wait_blocked(int tid, test_thread_sched* out) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (test_thread_sched_read(tid, out)) {
    if (out->blocked) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

bool test_wait_readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

namespace testsupport {

void leftover_check::take() {
  threads = test_thread_count();
  fds = test_open_fd_count();
}

void leftover_check::expect_none_left() const {
  EXPECT_EQ(test_wait_thread_count(threads), threads) << "no thread left behind";
  EXPECT_EQ(test_open_fd_count(), fds) << "no descriptor left behind";
}

}  // namespace testsupport
