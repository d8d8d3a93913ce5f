// Descriptors and threads of the test process, to check that nothing is
// left open or running.
#pragma once

// Number of entries in /proc/self/fd (the directory handle itself excluded).
int test_open_fd_count();

// True when fd becomes readable within `ms` milliseconds.
bool test_wait_readable(int fd, int ms = 1000);

// Number of threads of the process (entries in /proc/self/task), those
// already leaving left out, read until it settles.
int test_thread_count();
// The thread count once it is at most n, or the last count read after ms
// milliseconds: a joined thread leaves the task list shortly after the join.
int test_wait_thread_count(int n, int ms = 2000);

// One thread's scheduling as the kernel counts it: whether it is blocked
// (state S) and its context switches so far, voluntary and not. A thread
// blocked with no time-out keeps its count until something wakes it.
struct test_thread_sched {
  bool blocked = false;
  unsigned long long switches = 0;
};
// The one live thread named `name` (its comm): its kernel thread id, or 0
// when there is none or more than one.
int test_thread_by_name(const char* name);
// False when the thread is gone.
bool test_thread_sched_read(int tid, test_thread_sched* out);
// The thread once it is blocked, read within a generous guard (false: it
// never blocked, or is gone).
bool test_thread_wait_blocked(int tid, test_thread_sched* out);

namespace testsupport {

// The threads and descriptors of the process at take(); expect_none_left()
// fails the running test when either count is not the same again.
struct leftover_check {
  int threads = 0;
  int fds = 0;
  void take();
  void expect_none_left() const;
};

}  // namespace testsupport
