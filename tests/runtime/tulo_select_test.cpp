/*
 * Exercises a set of file descriptors and the wait on it. The bookkeeping comes first: highest
 * descriptor, number in use, reuse of freed entries, duplicates. Then real sockets and pipes go
 * through the usual order: register, wait, ask which descriptors are ready, deregister. The wait
 * returns how many descriptors have something to report and names a broken one through an out
 * parameter, which holds -1 when there is none. Sets are made inside each test, so no state passes
 * between tests.
 */
#include "tulo/runtime/tulo_select.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

using ::testing::HasSubstr;

namespace {

// Ties init and fin to a test's scope. The constructor checks with EXPECT because the ASSERT
// macros return from the function, which a constructor does not allow.
struct Registry {
  tulo_select_t* s = nullptr;
  explicit Registry(uint32_t us) { EXPECT_EQ(tulo_select_init(&s, us), 1); }
  ~Registry() { tulo_select_fin(s); }
};

TEST(Select, MaxFdBookkeeping) {
  Registry r(1000);
  for (int fd : {5, 9, 7}) ASSERT_EQ(tulo_select_add(r.s, fd), 1);
  EXPECT_EQ(r.s->max_fd, 9u);
  EXPECT_EQ(r.s->num_fd, 3);
  for (int fd : {5, 9, 7}) EXPECT_TRUE(tulo_select_has(r.s, fd));
  // Removing the highest descriptor makes the maximum fall back to the highest one left: 5 and 7
  // remain, so 7.
  ASSERT_EQ(tulo_select_del(r.s, 9), 1);
  EXPECT_EQ(r.s->max_fd, 7u);
  EXPECT_FALSE(tulo_select_has(r.s, 9));
  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_select_del(r.s, 9), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("there is not entry for fd[9]"));
  // The freed entry is reused: the array does not grow.
  ASSERT_EQ(tulo_select_add(r.s, 11), 1);
  EXPECT_EQ(r.s->ent_num, 3);
  EXPECT_EQ(r.s->max_fd, 11u);
  ASSERT_EQ(tulo_select_del(r.s, 5), 1);
  ASSERT_EQ(tulo_select_del(r.s, 7), 1);
  ASSERT_EQ(tulo_select_del(r.s, 11), 1);
  EXPECT_EQ(r.s->max_fd, 0u);
  EXPECT_EQ(r.s->num_fd, 0);
}

TEST(Select, DuplicateDescriptorTakesTwoEntries) {
  Registry r(0);
  EXPECT_EQ(tulo_select_add(r.s, 4), 1);
  EXPECT_EQ(tulo_select_add(r.s, 4), 1);
  EXPECT_EQ(r.s->num_fd, 2);
  EXPECT_EQ(tulo_select_del(r.s, 4), 1);
  EXPECT_TRUE(tulo_select_has(r.s, 4));
  EXPECT_EQ(tulo_select_del(r.s, 4), 1);
  EXPECT_FALSE(tulo_select_has(r.s, 4));
}

// The readiness set holds a descriptor once: it stays waited on until its
// last entry goes.
TEST(Select, DescriptorInTwoEntriesIsWaitedOnUntilTheLastGoes) {
  Registry r(0);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
  ASSERT_EQ(tulo_select_add(r.s, sv[0]), 1);
  ASSERT_EQ(tulo_select_add(r.s, sv[0]), 1);
  ASSERT_EQ(tulo_select_del(r.s, sv[0]), 1);
  ASSERT_EQ(send(sv[1], "x", 1, 0), 1);
  // Starts at 0 so that the -1 checked after the wait shows the call wrote it.
  int32_t bad = 0;
  EXPECT_EQ(tulo_select_wait(r.s, 5000000, &bad), 1);
  EXPECT_EQ(bad, -1);
  EXPECT_TRUE(tulo_select_ready(r.s, sv[0]));
  ASSERT_EQ(tulo_select_del(r.s, sv[0]), 1);
  // The datagram was never received, so sv[0] is still readable; the 0 can come only from the
  // missing entry.
  EXPECT_EQ(tulo_select_wait(r.s, 0, &bad), 0) << "no entry left: the readable descriptor is not waited on";
  EXPECT_FALSE(tulo_select_ready(r.s, sv[0]));
  close(sv[0]);
  close(sv[1]);
}

// No upper bound: a descriptor far above the old 1024 is waited on like
// any other; a negative one is refused.
TEST(Select, DescriptorsAboveTheOldSetSizeAreWaitedOn) {
  Registry r(1000);
  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_select_add(r.s, -1), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("fd [-1] is not a descriptor"));
  EXPECT_EQ(r.s->num_fd, 0);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
  // F_DUPFD_CLOEXEC returns the lowest free descriptor from 1500 up, sharing the socket of sv[0].
  // A datagram sent to sv[1] therefore makes both numbers readable.
  const int high = fcntl(sv[0], F_DUPFD_CLOEXEC, 1500);
  if (high < 0) GTEST_SKIP() << "descriptor limit below 1500";
  ASSERT_EQ(tulo_select_add(r.s, high), 1);
  EXPECT_EQ(r.s->max_fd, static_cast<uint32_t>(high));
  int32_t bad = 0;
  EXPECT_EQ(tulo_select_wait(r.s, 0, &bad), 0);
  EXPECT_FALSE(tulo_select_ready(r.s, high));
  ASSERT_EQ(send(sv[1], "x", 1, 0), 1);
  EXPECT_EQ(tulo_select_wait(r.s, 5000000, &bad), 1);
  EXPECT_EQ(bad, -1);
  EXPECT_TRUE(tulo_select_ready(r.s, high));
  EXPECT_FALSE(tulo_select_ready(r.s, sv[0])) << "only registered descriptors are marked";
  close(high);
  close(sv[0]);
  close(sv[1]);
}

// The wake descriptor is polled first and is no entry; a registered
// descriptor that is closed is reported, never marked ready.
TEST(Select, WakeDescriptorAndClosedDescriptor) {
  Registry r(0);
  int wake[2], other[2];
  ASSERT_EQ(pipe(wake), 0);
  ASSERT_EQ(pipe(other), 0);
  ASSERT_EQ(tulo_select_set_wake(r.s, wake[0]), 1);
  EXPECT_EQ(r.s->num_fd, 0);
  EXPECT_FALSE(tulo_select_has(r.s, wake[0]));
  ASSERT_EQ(tulo_select_add(r.s, other[0]), 1);
  // Written before the wait with -1, so that call has an event to return for.
  ASSERT_EQ(write(wake[1], "w", 1), 1);
  int32_t bad = 0;
  EXPECT_EQ(tulo_select_wait(r.s, -1, &bad), 1);
  EXPECT_TRUE(tulo_select_ready(r.s, wake[0]));
  EXPECT_FALSE(tulo_select_ready(r.s, other[0]));
  close(other[0]);
  char c;
  // Empties the wake pipe. With the byte left in it, wake[0] would stay readable and the next wait
  // would report it beside the closed descriptor.
  ASSERT_EQ(read(wake[0], &c, 1), 1);
  EXPECT_EQ(tulo_select_wait(r.s, 1000000, &bad), 1);
  EXPECT_EQ(bad, other[0]);
  EXPECT_FALSE(tulo_select_ready(r.s, other[0]));
  EXPECT_FALSE(tulo_select_ready(r.s, wake[0]));
  // Closing a descriptor leaves its entry in place, so the owner still has to delete it by number.
  EXPECT_EQ(tulo_select_del(r.s, other[0]), 1);
  close(other[1]);
  close(wake[0]);
  close(wake[1]);
}

TEST(Select, Interval) {
  Registry r(1500000);
  EXPECT_EQ(r.s->interval_us, 1500000u);
  Registry inf(0);
  EXPECT_EQ(inf.s->interval_us, 0u);
}

TEST(Select, NullArguments) {
  // One capture spans the four calls, so the messages are looked for together afterwards.
  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_select_init(nullptr, 1), -1);
  EXPECT_EQ(tulo_select_add(nullptr, 1), -1);
  EXPECT_EQ(tulo_select_del(nullptr, 1), -1);
  EXPECT_EQ(tulo_select_fin(nullptr), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("tulo_select_init: pp_h_select is NULL"));
  EXPECT_THAT(err, HasSubstr("tulo_select_del: p_select or entry is NULL"));
  EXPECT_THAT(err, HasSubstr("tulo_select_fin: p_h_select is NULL"));
}

}  // namespace
