// label: threads
#include "tulo/runtime/tusem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using ::testing::HasSubstr;

namespace {

// With a count of zero the try form answers -3 instead of waiting, and one post lets exactly one
// try through, so the second try fails again. The close takes the address of the handle because it
// also sets the caller's pointer to null.
TEST(Tusem, TryOnEmptyReturnsAtOnce) {
  tusem_t* s = nullptr;
  ASSERT_EQ(tusem_create(&s, 0, 0), 1);
  EXPECT_EQ(tusem_wait(s, TUSEM_TRY), -3);
  EXPECT_EQ(tusem_post_internal(s), 1);
  EXPECT_EQ(tusem_wait(s, TUSEM_TRY), 1);
  EXPECT_EQ(tusem_wait(s, TUSEM_TRY), -3);
  EXPECT_EQ(tusem_close(&s), 1);
  EXPECT_EQ(s, nullptr);
}

TEST(Tusem, InitialValueCounts) {
  tusem_t* s = nullptr;
  ASSERT_EQ(tusem_create(&s, 0, 2), 1);
  EXPECT_EQ(tusem_wait(s, TUSEM_TRY), 1);
  EXPECT_EQ(tusem_wait(s, TUSEM_TRY), 1);
  EXPECT_EQ(tusem_wait(s, TUSEM_TRY), -3);
  tusem_close(&s);
}

// Every time-out but the try value blocks until a post.
TEST(Tusem, TimeoutValuesBlockUntilPost) {
  // Each value gets a semaphore of its own, so a count left over from one round cannot satisfy the
  // wait of the next.
  for (int32_t timeout : {500, -1, 0}) {
    tusem_t* s = nullptr;
    ASSERT_EQ(tusem_create(&s, 0, 0), 1);
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
      EXPECT_EQ(tusem_wait(s, timeout), 1);
      taken = true;
    });
    // For 500 the sleep lasts 200 ms longer than the time-out, so a wait that gave up at its bound
    // would already have set taken. A failed EXPECT does not leave the lambda, so the flag is set
    // whatever the wait returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout == 500 ? 700 : 50));
    EXPECT_FALSE(taken) << timeout;
    EXPECT_EQ(tusem_post_internal(s), 1);
    // The join comes before the close, as the waiter uses the semaphore until its wait has
    // returned.
    waiter.join();
    EXPECT_TRUE(taken);
    tusem_close(&s);
  }
}

TEST(Tusem, SameKeySharesOneSemaphore) {
  tusem_t* a = nullptr;
  tusem_t* b = nullptr;
  ASSERT_EQ(tusem_create(&a, 0x5EED1, 0), 1);
  ASSERT_EQ(tusem_create(&b, 0x5EED1, 7), 1);  // shares a's count; 7 is ignored
  EXPECT_EQ(tusem_wait(b, TUSEM_TRY), -3);
  // The waiter blocks through b and the post goes through a, so it wakes only if both handles lead
  // to the same count.
  std::thread waiter([&] { EXPECT_EQ(tusem_wait(b, -1), 1); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(tusem_post_internal(a), 1);
  waiter.join();
  // Closing one handle retires the key; the other handle stays usable.
  tusem_close(&a);
  EXPECT_EQ(tusem_post_internal(b), 1);
  EXPECT_EQ(tusem_wait(b, TUSEM_TRY), 1);
  tusem_t* c = nullptr;
  ASSERT_EQ(tusem_create(&c, 0x5EED1, 1), 1);  // a fresh semaphore
  // The initial 1 is honoured this time, and taking it leaves b at zero, which shows that the two
  // counts are separate.
  EXPECT_EQ(tusem_wait(c, TUSEM_TRY), 1);
  EXPECT_EQ(tusem_wait(b, TUSEM_TRY), -3);
  tusem_close(&b);
  tusem_close(&c);
}

TEST(Tusem, BadArguments) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(tusem_create(nullptr, 0, 0), -1);
  tusem_t* s = nullptr;
  ASSERT_EQ(tusem_create(&s, 0, 0), 1);
  // The copy shows that a refused create leaves the live handle as it was; an overwritten one
  // could no longer be closed.
  tusem_t* keep = s;
  EXPECT_EQ(tusem_create(&s, 0, 0), -1);
  EXPECT_EQ(s, keep);
  EXPECT_EQ(tusem_close(nullptr), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("tusem_create: Bad arguments"));
  EXPECT_THAT(err, HasSubstr("tusem_create: Already allocated"));
  EXPECT_THAT(err, HasSubstr("tusem_close: Bad arguments"));
  tusem_close(&s);
  tusem_t* none = nullptr;
  // Closing a handle that is already null succeeds, while a null address of a handle is an error.
  EXPECT_EQ(tusem_close(&none), 1);
  EXPECT_EQ(tusem_wait(nullptr, 0), -1);
  EXPECT_EQ(tusem_post_internal(nullptr), -1);
  // The 9 makes sure that the zero read back was written by the call.
  uint32_t v = 9;
  EXPECT_EQ(tusem_create(&s, 0, 3), 1);
  EXPECT_EQ(tusem_getvalue(s, &v), 1);
  EXPECT_EQ(v, 0u);
  tusem_close(&s);
  EXPECT_EQ(tusem_getvalue(nullptr, &v), -1);
}

TEST(Tusem, ManyPostersOneWaiter) {
  tusem_t* s = nullptr;
  ASSERT_EQ(tusem_create(&s, 0, 0), 1);
  constexpr int kThreads = 4, kPosts = 1000;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; t++)
    posters.emplace_back([&] {
      for (int i = 0; i < kPosts; i++) EXPECT_EQ(tusem_post_internal(s), 1);
    });
  // The 4 * 1000 waits match the posts one for one and overlap with the posters. A lost post would
  // leave the last wait blocked, and a surplus one would let the final try succeed.
  for (int i = 0; i < kThreads * kPosts; i++) ASSERT_EQ(tusem_wait(s, -1), 1);
  for (auto& t : posters) t.join();
  EXPECT_EQ(tusem_wait(s, TUSEM_TRY), -3);
  tusem_close(&s);
}

// Waiters that sleep (bounded and unbounded) against posters: every post
// is taken once, none is lost to a waiter that times out meanwhile.
TEST(Tusem, SleepingWaitersTakeEveryPost) {
  tusem_t* s = nullptr;
  ASSERT_EQ(tusem_create(&s, 0, 0), 1);
  constexpr int kWaiters = 4, kEach = 500;
  std::atomic<int> taken{0};
  std::vector<std::thread> waiters;
  for (int w = 0; w < kWaiters; w++)
    waiters.emplace_back([&, w] {
      // Only a taken post advances i, so a bounded wait that ends with -3 is tried again. Each
      // waiter leaves after 500 takes, and 4 * 500 equals the number of posts.
      for (int i = 0; i < kEach;) {
        const int32_t r = w % 2 == 0 ? tusem_wait(s, -1) : tusem_wait_bounded(s, 1);
        if (r == 1) {
          taken++;
          i++;
        } else {
          EXPECT_EQ(r, -3);
        }
      }
    });
  std::thread poster([&] {
    for (int i = 0; i < kWaiters * kEach; i++) {
      EXPECT_EQ(tusem_post_internal(s), 1);
      // The pause comes at posts 0, 64, 128 and so on, 32 times in 2000 posts.
      if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));  // let the waiters sleep
    }
  });
  poster.join();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(taken.load(), kWaiters * kEach);
  EXPECT_EQ(tusem_wait(s, TUSEM_TRY), -3);
  tusem_close(&s);
}

// A waiter may destroy the semaphore as soon as its wait returns: the post
// that woke it touches it no more (the sanitizer builds see a late touch).
TEST(Tusem, WaiterDestroysRightAfterItsWait) {
  for (int i = 0; i < 500; i++) {
    tusem_t* s = nullptr;
    ASSERT_EQ(tusem_create(&s, 0, 0), 1);
    // The pointer is captured by value because the close below nulls the test's own s while this
    // thread may still be running.
    std::thread poster([s] { EXPECT_EQ(tusem_post_internal(s), 1); });
    ASSERT_EQ(tusem_wait(s, -1), 1);
    // Closing before the join is the point of the test: the tail of the post may then overlap with
    // the destruction.
    tusem_close(&s);
    poster.join();
  }
}

}  // namespace
