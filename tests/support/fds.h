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
