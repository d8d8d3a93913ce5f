// Small functions shared by the whole engine: bit fields, clock-rate
// rescaling, bounded strings, descriptors, seeding, the fixed-step square
// root, the tuning-line parser, error texts, thread naming, file lists.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <type_traits>

#include "tulo_common_lin.h"

// MSB-first bit fields of a 32-bit word: position 0 is bit 31.
[[nodiscard]] uint32_t bitfield_set(uint32_t word, uint32_t value, uint32_t pos, uint32_t width);
[[nodiscard]] uint32_t bitfield_get(uint32_t word, uint32_t pos, uint32_t width);
// The same within big-endian word `word` of the 32-bit words at `base` (a
// wire header); the caller guarantees the word lies inside the buffer.
[[nodiscard]] uint32_t bitfield_get_be32(const uint8_t* base, uint32_t word, uint32_t pos, uint32_t width);
void bitfield_set_be32(uint8_t* base, uint32_t word, uint32_t value, uint32_t pos, uint32_t width);

// value x to / from, wrapping as the name says; from = 0 logs and gives all ones.
[[nodiscard]] uint32_t convert_freq32_uint32_modulo(uint32_t value, uint32_t from, uint32_t to);
[[nodiscard]] uint64_t convert_freq32_uint64_modulo(uint64_t value, uint32_t from, uint32_t to);
[[nodiscard]] uint32_t convert_freq64_uint32_modulo(uint32_t value, uint64_t from, uint64_t to);
[[nodiscard]] uint64_t convert_freq64_uint64_modulo(uint64_t value, uint64_t from, uint64_t to);
[[nodiscard]] uint32_t convert_double_uint32_modulo(double x);
[[nodiscard]] uint64_t convert_double_uint64_modulo(double x);

[[nodiscard]] const uint8_t* tulo_memchr(const uint8_t* buf, uint32_t n, int32_t c);
int32_t tulo_strncpy_wnull(char* dst, int32_t dst_size, const char* src, int32_t n);
[[nodiscard]] uint32_t tulo_strlen(const char* s);

int32_t tulo_obj_set(tulo_obj_t* obj, void* ptr, uint32_t size);
[[nodiscard]] int32_t tulo_obj_memcpy(tulo_obj_t* dst, const tulo_obj_t* src);

uint32_t tulo_seed_random();
[[nodiscard]] float tulo_sqrtf(float x);

// Truncation of a computed value toward zero into an integer type, saturating:
// NaN gives 0 and values beyond T's range give its nearest bound (so a
// negative rate becomes 0 in an unsigned field). A plain cast of such values
// is undefined behaviour. Every rate truncation goes through this one helper.
template <typename T>
[[nodiscard]] constexpr T tulo_trunc_sat(double x) {
  static_assert(std::is_integral_v<T>, "integer target");
  if (x != x) return 0;
  constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
  // For 64-bit types the maximum rounds up to 2^N when made a double, so the
  // comparison is >= and anything at or above that bound saturates.
  constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
  if (x <= lo) return std::numeric_limits<T>::min();
  if (x >= hi) return std::numeric_limits<T>::max();
  return static_cast<T>(x);
}
[[nodiscard]] void* tulo_aligned_malloc(int32_t size, uint32_t align, void** raw);

// One line of a tuning file: 1 key and value found, -2 nothing to read,
// -1 parse error.
[[nodiscard]] int32_t tulo_parse_config_line(char* line, uint32_t line_size, char* key, uint32_t key_size, char* value,
                                             uint32_t value_size);
// A tuning file's decimal integer, saturated to [lo, hi] (no undefined
// overflow as atoi has); the one-argument form saturates to int32_t.
[[nodiscard]] int64_t tulo_text_to_int(const char* s, int64_t lo, int64_t hi);
[[nodiscard]] inline int32_t tulo_text_to_int(const char* s) {
  return static_cast<int32_t>(tulo_text_to_int(s, INT32_MIN, INT32_MAX));
}
// Closes a tuning file held by a std::unique_ptr.
struct tulo_file_closer {
  void operator()(FILE* f) const { fclose(f); }
};

// Text of an errno value in a per-thread 128-byte buffer.
[[nodiscard]] const char* tulo_strerror(int32_t errnum);
[[nodiscard]] int32_t tulo_get_nprocs();
[[nodiscard]] int32_t tulo_set_thread_cpu(uint32_t thread_id, int32_t processor, const char* label);
int32_t tulo_set_thread_name(const char* name);
// System-wide id of the calling thread, as the debug log registers it.
[[nodiscard]] uint32_t tulo_gettid();

// Rotated files of `base` (path without extension): names of the form
// stem_YYYYMMDDhhmmss.ext or stem_YYYYMMDDhhmmss_NN.ext in `names` (each at
// least 256 bytes), in directory order.
[[nodiscard]] int32_t tulo_get_filelist(const char* base, const char* ext, char** names, uint32_t max, uint32_t* count);
constexpr uint32_t TULO_FILENAME_MAX = 256;

void tulo_msleep(int32_t ms);

[[nodiscard]] int32_t tulo_hook_nop_ok();

// Rate limit for hot-path error lines. Zero-initialised state allows the
// first occurrence.
struct tulo_ratelimit_t {
  std::atomic<int64_t> next_sec;
  std::atomic<uint32_t> count;
};
// True at most once per `period_sec` seconds of `now_sec`.
[[nodiscard]] bool tulo_ratelimit_period(tulo_ratelimit_t* rl, int64_t now_sec, int32_t period_sec);
// The same on the library clock.
[[nodiscard]] bool tulo_ratelimit_period(tulo_ratelimit_t* rl, int32_t period_sec);
// True for the first occurrence and then for one in every `n`.
[[nodiscard]] bool tulo_ratelimit_nth(tulo_ratelimit_t* rl, uint32_t n);

// One log line that a packet can cause, for one media (or one socket): at
// most one line a second of the library clock; the lines held back in
// between are counted and reported with the next line that goes out.
// Zero-initialised state lets the first line through.
struct tulo_loglimit_t {
  std::atomic<int64_t> next_ms;
  std::atomic<uint32_t> held;
};
// True when the line may go out now; *held then gets the number of lines
// suppressed since the last one.
[[nodiscard]] bool tulo_loglimit_pass(tulo_loglimit_t* l, uint32_t* held);
