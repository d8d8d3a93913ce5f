// label: threads
// Large blocks on pages of their own: zeroed, aligned, refused when the
// size overflows, and given back to the system when freed, whichever
// thread frees them.
#include "tulo/runtime/bigmem.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

long rss_pages() {
  FILE* f = fopen("/proc/self/statm", "r");
  long size = 0, res = -1;
  if (f != nullptr) {
    if (fscanf(f, "%ld %ld", &size, &res) != 2) res = -1;
    fclose(f);
  }
  return res;
}

TEST(BigMem, ZeroedAlignedAndRefusedOnOverflow) {
  auto* p = static_cast<uint8_t*>(tulo_bigmem_calloc(1000, 3));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
  for (size_t i = 0; i < 3000; i++) ASSERT_EQ(p[i], 0) << i;
  memset(p, 0xA5, 3000);
  tulo_bigmem_free(p);
  EXPECT_EQ(tulo_bigmem_calloc(SIZE_MAX / 2, 3), nullptr);
  EXPECT_EQ(tulo_bigmem_calloc(SIZE_MAX, 1), nullptr);
  tulo_bigmem_free(nullptr);
  tulo_bigmem_ptr<uint32_t> held(static_cast<uint32_t*>(tulo_bigmem_calloc(16, sizeof(uint32_t))));
  ASSERT_NE(held.get(), nullptr);
  EXPECT_EQ(held.get()[15], 0u);
}

// 64 MiB written on one thread and freed on another: the resident size
// comes back down at the free.
TEST(BigMem, FreedPagesLeaveTheResidentSet) {
  const size_t n = 64u << 20;
  const long page = sysconf(_SC_PAGESIZE);
  uint8_t* p = nullptr;
  std::thread([&] {
    p = static_cast<uint8_t*>(tulo_bigmem_calloc(n, 1));
    if (p != nullptr) memset(p, 1, n);
  }).join();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[n - 1], 1);
  const long held = rss_pages();
  std::thread([&] { tulo_bigmem_free(p); }).join();
  const long after = rss_pages();
  // The sanitizers still see the free on another thread.
  if (kSanitized) GTEST_SKIP() << "sanitizer builds take the blocks from the heap: the resident size is not judged";
  ASSERT_GT(held, 0);
  EXPECT_GE(held - after, static_cast<long>(n) / page * 9 / 10) << "held " << held << " after " << after << " pages";
}

}  // namespace
