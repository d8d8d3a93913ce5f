// Descriptors of the test process, to check that nothing is left open.
#pragma once

// Number of entries in /proc/self/fd (the directory handle itself excluded).
int test_open_fd_count();

// True when fd becomes readable within `ms` milliseconds.
bool test_wait_readable(int fd, int ms = 1000);
