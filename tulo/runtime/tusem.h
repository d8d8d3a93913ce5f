// Counting semaphores of the engine. Semaphores are private to the process:
// a non-zero key names one semaphore that every creation with that key
// shares (until it is closed), key 0 makes an anonymous one.
#pragma once

#include <cstdint>

struct tulo_plat_sem;

struct tusem_t {
  tulo_plat_sem* sem;
  uint32_t key;
};

constexpr int32_t TUSEM_TRY = -2;  // tusem_wait time-out value: try only

[[nodiscard]] int32_t tusem_create(tusem_t** out, uint32_t key, uint32_t value);
int32_t tusem_close(tusem_t** s);
// Blocks until posted for every time-out but TUSEM_TRY, which returns -3 at
// once when the semaphore is not available.
[[nodiscard]] int32_t tusem_wait(tusem_t* s, int32_t timeout);
// Waits at most ms of the library clock (tulo_clock_test_shift moves it):
// 1 posted, -3 time-out, -1 error. For a host thread's bounded waits.
[[nodiscard]] int32_t tusem_wait_bounded(tusem_t* s, int32_t ms);
[[nodiscard]] int32_t tusem_post_internal(tusem_t* s);
[[nodiscard]] int32_t tusem_getvalue(tusem_t* s, uint32_t* value);
