/*
 * Holds the engine's small helpers: bit fields, clock-rate conversion, bounded copies, tuning-line
 * parsing, error texts, rotated-file listing and log rate limits. Functions that work out a status
 * here return 1 for success and a negative number for failure. Three of the rate conversions check
 * their divisor and then share rescale(), and the big-endian field functions wrap the plain ones.
 * State is small: a process-wide seed counter, a per-thread error text, and limiter objects owned
 * by the caller. The limiters use relaxed atomics, so threads can share one object without a lock.
 */
#include "tulo/runtime/tulo_util.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "tulo/runtime/be_bytes.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/platform.h"
#include "tulo/runtime/tmv.h"

namespace {
constexpr const char* TAG = "TU_COMM";
// Added to the seed by tulo_seed_random(), so that two calls within the same microsecond still
// seed differently.
std::atomic<uint32_t> g_seed_counter{0};
thread_local char t_errbuf[128];

// Glibc offers either strerror_r form depending on feature macros.
[[maybe_unused]] int strerror_result(int r, char*) { return r; }
// The return type of strerror_r picks the overload. This form may hand back a constant text and
// leave buf unused, so the text is copied over. The 128 has to stay equal to the size of t_errbuf.
[[maybe_unused]] int strerror_result(const char* r, char* buf) {
  if (r != buf) snprintf(buf, 128, "%s", r);
  return 0;
}
}  // namespace

const char* tulo_media_name(uint8_t type) {
  switch (type) {
    case TULO_MEDIA_AUDIO: return "A";
    case TULO_MEDIA_VIDEO: return "V";
    case TULO_MEDIA_FECC: return "F";
    default: return "?";
  }
}

// Returns 1 only if obj is present and its size field equals size exactly, so a larger object is
// refused as well as a smaller one. The log names the caller by three letters of func; '?' takes
// the place of the second when func_size is 2 or less.
int32_t tulo_obj_check(const tulo_obj_t* obj, uint32_t size, const char* tag, const char* func,
                       std::size_t func_size, int line) {
  char a = func[0], b = func_size > 2 ? func[1] : '?', c = tulo_detail::fn_last(func, func_size);
  if (obj == nullptr) {
    dblog_printf(tag, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", a, b, c, line);
    return -1;
  }
  if (obj->size != size) {
    dblog_printf(tag, DBLOG_ERR, "%c%c_%c:%d: invalid obj size: obj->size %d size %d", a, b, c, line,
                 static_cast<int>(obj->size), static_cast<int>(size));
    return -1;
  }
  return 1;
}

// Returns 1 on success, unlike the standard C function of this name, which returns 0. A copy that
// does not fit is refused whole, with dest untouched. A count of 0 succeeds even with null
// pointers. The regions must not overlap, since memcpy does the work.
int32_t memcpy_s(void* dest, uint64_t dest_len, const void* src, uint64_t count) {
  if (dest_len < count || (count > 0 && (dest == nullptr || src == nullptr))) {
    dblog_printf(TAG, DBLOG_ERR, "memcpy_s: dest_len >= copy_count failed (%llu < %llu)",
                 static_cast<unsigned long long>(dest_len), static_cast<unsigned long long>(count));
    return -1;
  }
  if (count > 0) memcpy(dest, src, count);
  return 1;
}

// Replaces one field and keeps the other bits. With pos 0, width 2 and value 2, shift is 30 and
// mask is 3, so the field contributes 0x80000000. Bits of value above width are dropped. A field
// that does not fit returns 0, not the old word.
uint32_t bitfield_set(uint32_t word, uint32_t value, uint32_t pos, uint32_t width) {
  uint32_t shift = 32u - pos - width;
  // One unsigned test covers both bad cases: pos + width above 32 wraps to a huge number (pos 30,
  // width 4 gives 4294967294), and an empty field at position 0 gives exactly 32, an undefined
  // shift count.
  if (shift >= 32u) {
    dblog_printf(TAG, DBLOG_ERR, "bitfield_set: shift_cnt bad value");
    return 0;
  }
  // A full-width field needs its own mask, because shifting a 32-bit one by 32 is undefined.
  uint32_t mask = width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1u;
  return ((value & mask) << shift) + (word & ~(mask << shift));
}

uint32_t bitfield_get(uint32_t word, uint32_t pos, uint32_t width) {
  uint32_t shift = 32u - pos - width;
  if (shift >= 32u) {
    dblog_printf(TAG, DBLOG_ERR, "bitfield_get: shift_cnt bad value");
    return 0;
  }
  uint32_t mask = width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1u;
  return (word >> shift) & mask;
}

uint32_t bitfield_get_be32(const uint8_t* base, uint32_t word, uint32_t pos, uint32_t width) {
  return bitfield_get(tulo::get_be32(base + 4 * word), pos, width);
}

void bitfield_set_be32(uint8_t* base, uint32_t word, uint32_t value, uint32_t pos, uint32_t width) {
  uint8_t* w = base + 4 * word;
  tulo::put_be32(w, bitfield_set(tulo::get_be32(w), value, pos, width));
}

uint32_t convert_freq32_uint32_modulo(uint32_t value, uint32_t from, uint32_t to) {
  if (from == 0) {
    dblog_printf(TAG, DBLOG_ERR, "convert_freq32_uint32_modulo: divided by zero (returned MAX_UINT32)");
    return 0xFFFFFFFFu;
  }
  // Two 32-bit factors cannot overflow the 64-bit product, so the division is exact integer
  // truncation and wrapping happens only in the final cast.
  return static_cast<uint32_t>(static_cast<uint64_t>(value) * to / from);
}

namespace {
// q x value (wrapping) plus the truncated double product value x f, where
// q and f are the integer and fractional parts of to / from.
uint64_t rescale(uint64_t value, uint64_t from, uint64_t to) {
  // Keeping the whole ratio in integers leaves just the fraction to floating point, which limits
  // the rounding error for large values. With value 3, from 2 and to 3, q is 1, f is 0.5 and part
  // is 1.5, so the result is 3 + 1 = 4.
  uint64_t q = to / from;
  // The fraction to / from - q, formed from the remainder so that exact
  // ratios stay exact (500,000 us -> 0x80000000).
  double f = static_cast<double>(to % from) / static_cast<double>(from);
  double part = static_cast<double>(value) * f;
  // Keep the conversion defined: the fractional part is below value.
  uint64_t p = part >= 18446744073709551615.0 ? UINT64_MAX : part <= 0 ? 0 : static_cast<uint64_t>(part);
  return q * value + p;
}
}  // namespace

uint64_t convert_freq32_uint64_modulo(uint64_t value, uint32_t from, uint32_t to) {
  if (from == 0) {
    dblog_printf(TAG, DBLOG_ERR, "convert_freq32_uint64_modulo: divided by zero (returned MAX_UINT64)");
    return UINT64_MAX;
  }
  return rescale(value, from, to);
}

uint32_t convert_freq64_uint32_modulo(uint32_t value, uint64_t from, uint64_t to) {
  if (from == 0) {
    dblog_printf(TAG, DBLOG_ERR, "convert_freq64_uint32_modulo: divided by zero (returned MAX_UINT32)");
    return 0xFFFFFFFFu;
  }
  return static_cast<uint32_t>(rescale(value, from, to));
}

uint64_t convert_freq64_uint64_modulo(uint64_t value, uint64_t from, uint64_t to) {
  if (from == 0) {
    dblog_printf(TAG, DBLOG_ERR, "convert_freq64_uint64_modulo: divided by zero (returned MAX_UINT64)");
    return UINT64_MAX;
  }
  return rescale(value, from, to);
}

uint32_t convert_double_uint32_modulo(double x) {
  double m = 4294967295.0;
  double r = x - __builtin_trunc(x / m) * m;
  return r <= 0 ? 0 : static_cast<uint32_t>(r);
}

uint64_t convert_double_uint64_modulo(double x) {
  // The small factor is 2 to the power -64, so this subtracts whole multiples of 2^64: an x of
  // 2^64 + 4096 leaves 4096.
  double r = x - __builtin_trunc(x * 5.421010862427522e-20) * 18446744073709551616.0;
  // Written as a negated comparison so that NaN, which an infinite x also produces here, gives 0
  // together with negative remainders.
  if (!(r > 0)) return 0;
  if (r >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(r);
}

const uint8_t* tulo_memchr(const uint8_t* buf, uint32_t n, int32_t c) {
  if (buf == nullptr) return nullptr;
  return static_cast<const uint8_t*>(memchr(buf, static_cast<uint8_t>(c), n));
}

// Copies at most n characters of src and terminates the result. An n of 0 or less succeeds without
// touching dst. If the text does not fit, dst becomes an empty string rather than a shortened one.
// src is read through strnlen, so it needs no terminator within its first n bytes.
int32_t tulo_strncpy_wnull(char* dst, int32_t dst_size, const char* src, int32_t n) {
  if (n <= 0) return 1;
  if (dst_size <= 0 || dst == nullptr || src == nullptr) {
    // The 6 is the length of the "(null)" text printed in place of a missing source.
    int shown = src != nullptr ? static_cast<int>(strnlen(src, static_cast<size_t>(n))) : 6;
    dblog_printf(TAG, DBLOG_ERR, "tulo_strncpy_wnull(): Bad length s1size:%d cpy:%d s2:%.*s", dst_size, n, shown,
                 src != nullptr ? src : "(null)");
    return -1;
  }
  size_t len = strnlen(src, static_cast<size_t>(n));
  if (static_cast<int64_t>(n) + 1 <= dst_size) {
    memcpy(dst, src, len);
    memset(dst + len, 0, static_cast<size_t>(n) - len + 1);  // terminator at dst[n] and before
    return 1;
  }
  // The room is less than n + 1, but the text itself may be shorter: with dst_size 8, n 20 and
  // "abc", len is 3 and the copy fits. Bytes after the terminator keep their old content here.
  if (static_cast<int64_t>(len) + 1 <= dst_size) {
    memcpy(dst, src, len);
    dst[len] = '\0';
    return 1;
  }
  dst[0] = '\0';
  // The source is printed only as far as n characters go: it need not be
  // terminated within the copy length.
  dblog_printf(TAG, DBLOG_ERR, "tulo_strncpy_wnull(): Bad length s1size:%d cpy:%d s2:%.*s", dst_size, n,
               static_cast<int>(len), src);
  return -1;
}

uint32_t tulo_strlen(const char* s) { return s == nullptr ? 0 : static_cast<uint32_t>(strlen(s)); }

int32_t tulo_obj_set(tulo_obj_t* obj, void* ptr, uint32_t size) {
  if (obj == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", TULO_FN3, __LINE__);
    return -1;
  }
  obj->ptr = ptr;
  obj->size = size;
  return 1;
}

// Copies the bytes that src describes into the buffer dst already points to. dst->size is read as
// capacity and stays unchanged, so it does not tell how much was copied. Both pointers must be set
// even when src->size is 0.
int32_t tulo_obj_memcpy(tulo_obj_t* dst, const tulo_obj_t* src) {
  if (dst == nullptr || src == nullptr || dst->ptr == nullptr || src->ptr == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", TULO_FN3, __LINE__);
    dblog_printf(TAG, DBLOG_ERR, "%s: error", "tulo_obj_memcpy");
    return -1;
  }
  if (src->size == 0) return 1;
  if (dst->size < src->size) {
    dblog_printf(TAG, DBLOG_ERR, "%s: error", "tulo_obj_memcpy");
    return -1;
  }
  memcpy(dst->ptr, src->ptr, src->size);
  return 1;
}

// Reseeds the process-wide random() sequence from time, counter and process id, so it affects
// other users of random() too. The returned number is the time part alone, not the seed.
uint32_t tulo_seed_random() {
  tmv now{};
  tmv_get(&now);
  auto us = static_cast<uint32_t>(static_cast<uint64_t>(now.sec) * 1000000u + static_cast<uint64_t>(now.usec));
  uint32_t counter = g_seed_counter.fetch_add(1);
  srandom(us + counter + static_cast<uint32_t>(getpid()));
  return us;
}

// Newton's method with a fixed number of steps. x / x is 1, so the first line is a step from the
// guess 1. For x = 4 the values run 2.5, 2.05, 2.0006 and on towards 2. Precision falls as x moves
// away from 1. Zero is answered first because 0 / 0 is not a number.
float tulo_sqrtf(float x) {
  if (x == 0.0f) return 0.0f;
  float y = (x / x + x) * 0.5f;
  for (int i = 0; i < 4; i++) y = (x / y + y) * 0.5f;
  return y;
}

// Returns zeroed memory aligned to a power of two. The caller must free *raw, not the returned
// pointer, which may lie inside the block. *raw is null after a failure.
void* tulo_aligned_malloc(int32_t size, uint32_t align, void** raw) {
  if (raw == nullptr) return nullptr;
  *raw = nullptr;
  if (size < 0 || align == 0 || (align & (align - 1)) != 0) {
    dblog_printf(TAG, DBLOG_ERR, "%s: malloc error", "tulo_aligned_malloc");
    return nullptr;
  }
  void* p = calloc(1, static_cast<size_t>(size) + align);
  if (p == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: malloc error", "tulo_aligned_malloc");
    return nullptr;
  }
  *raw = p;
  auto a = reinterpret_cast<uintptr_t>(p);
  // Rounds up to the next multiple of align. A block at 0x1010 with align 64 gives 0x104F, masked
  // to 0x1040. The step is at most align - 1 bytes, which the enlarged allocation covers.
  return reinterpret_cast<void*>((a + align - 1) & ~static_cast<uintptr_t>(align - 1));
}

// strtoll itself stops at the ends of its range, so oversized text still clamps correctly. Text
// without leading digits reads as 0, which is then clamped as well. lo must not exceed hi.
int64_t tulo_text_to_int(const char* s, int64_t lo, int64_t hi) {
  const long long v = strtoll(s, nullptr, 10);
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

// Splits a line in place: the line end is overwritten with a terminator. From "  rate = 48000 #
// hz" it takes key "rate" and value "48000". A value ends at a space, tab or '#', so it cannot
// contain them, and it may be empty. key and value are written only after both lengths have
// passed.
int32_t tulo_parse_config_line(char* line, uint32_t line_size, char* key, uint32_t key_size, char* value,
                               uint32_t value_size) {
  if (line == nullptr || line_size == 0 || key == nullptr || value == nullptr || key_size == 0 ||
      value_size == 0)
    return -1;
  // Guarantees a terminator for the scans below, at the cost of whatever the last byte held.
  line[line_size - 1] = '\0';
  for (char* p = line; *p != '\0'; p++) {
    if (*p == '\r' || *p == '\n') {
      *p = '\0';
      break;
    }
  }
  const char* p = line;
  while (*p == ' ' || *p == '\t') p++;
  if (*p == '\0' || *p == '#') return -2;

  const char fn3[3] = {TULO_FN3};  // the lambda's own __func__ is "operator()"
  auto fail = [&]() {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: parse error '%s'", fn3[0], fn3[1], fn3[2], line);
    return -1;
  };
  const char* eq = strchr(p, '=');
  if (eq == nullptr) return fail();
  const char* kend = p;
  while (*kend != '\0' && *kend != ' ' && *kend != '\t' && *kend != '=') kend++;
  size_t klen = static_cast<size_t>(kend - p);
  // Equality fails too, since the terminator needs one byte.
  if (klen >= key_size) return fail();

  const char* v = eq + 1;
  while (*v == ' ' || *v == '\t') v++;
  const char* vend = v;
  while (*vend != '\0' && *vend != ' ' && *vend != '\t' && *vend != '#') vend++;
  size_t vlen = static_cast<size_t>(vend - v);
  if (vlen >= value_size || vlen >= line_size) return fail();

  memcpy(key, p, klen);
  key[klen] = '\0';
  memcpy(value, v, vlen);
  value[vlen] = '\0';
  return 1;
}

// The text is valid until the next call on the same thread. If the lookup fails, the buffer is
// used for the text of that second error, and if this fails as well, for both numbers.
const char* tulo_strerror(int32_t errnum) {
  memset(t_errbuf, 0, sizeof t_errbuf);
  int r = strerror_result(strerror_r(errnum, t_errbuf, sizeof t_errbuf - 1), t_errbuf);
  if (r != 0) {
    // A positive result is itself the error number; a negative one means that the number is in
    // errno.
    int e2 = r > 0 ? r : errno;
    int r2 = strerror_result(strerror_r(e2, t_errbuf, sizeof t_errbuf - 1), t_errbuf);
    if (r2 != 0) snprintf(t_errbuf, sizeof t_errbuf, "strerror_r() failed e=%d errnum=%d", e2, errnum);
  }
  return t_errbuf;
}

int32_t tulo_get_nprocs() { return tulo_plat_nprocs(); }

int32_t tulo_set_thread_cpu(uint32_t, int32_t, const char*) { return 1; }

int32_t tulo_set_thread_name(const char* name) { return tulo_plat_set_thread_name(name); }

uint32_t tulo_gettid() { return tulo_plat_gettid(); }

namespace {
// A terminator is not a digit, so the scan stops at the end of a short string instead of reading
// past it.
bool all_digits(const char* s, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// stem "_" 14 digits ["_" 2 digits] "." ext
bool is_rotated_name(const char* name, const char* stem, size_t stem_len, const char* ext) {
  if (strncmp(name, stem, stem_len) != 0) return false;
  const char* p = name + stem_len;
  if (*p != '_' || !all_digits(p + 1, 14)) return false;
  // Skips the underscore and 14 digits. For stem "log" and extension "txt",
  // "log_12345678901234_07.txt" leaves "_07.txt", and the optional part then takes three more
  // characters. Digits are not checked as a calendar date.
  p += 15;
  if (*p == '_' && all_digits(p + 1, 2)) p += 3;
  if (*p != '.') return false;
  return strcmp(p + 1, ext) == 0;
}
}  // namespace

// Stores bare file names without the directory. Listing stops quietly at max, so a *count equal to
// max can mean that more files exist. An unreadable directory returns -1 with *count at 0.
int32_t tulo_get_filelist(const char* base, const char* ext, char** names, uint32_t max, uint32_t* count) {
  if (count == nullptr) return -1;
  *count = 0;
  if (base == nullptr || names == nullptr) return -1;
  if (ext == nullptr) ext = "";
  char dir[1024];
  const char* stem = base;
  const char* slash = strrchr(base, '/');
  // "logs/run" gives directory "logs" and stem "run", "/run" gives the root directory, and a plain
  // "run" gives the current one.
  if (slash != nullptr) {
    size_t n = static_cast<size_t>(slash - base);
    if (n >= sizeof dir) return -1;
    memcpy(dir, base, n);
    dir[n] = '\0';
    if (n == 0) snprintf(dir, sizeof dir, "/");
    stem = slash + 1;
  } else {
    snprintf(dir, sizeof dir, ".");
  }
  DIR* d = opendir(dir);
  if (d == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: Cannot open dir: %s", "tulo_get_filelist", dir);
    return -1;
  }
  size_t stem_len = strlen(stem);
  while (*count < max) {
    dirent* e = readdir(d);  // NOLINT(concurrency-mt-unsafe): the stream is this call's own
    if (e == nullptr) break;
    if (e->d_type == DT_DIR) continue;
    // Some file systems do not report the entry type, so it is looked up. If that fails, the name
    // alone decides.
    if (e->d_type == DT_UNKNOWN) {
      char full[2048];
      struct stat st{};
      snprintf(full, sizeof full, "%s/%s", dir, e->d_name);
      if (stat(full, &st) == 0 && S_ISDIR(st.st_mode)) continue;
    }
    if (!is_rotated_name(e->d_name, stem, stem_len, ext)) continue;
    snprintf(names[*count], TULO_FILENAME_MAX, "%s", e->d_name);
    (*count)++;
  }
  closedir(d);
  return 1;
}

// A negative time returns at once. A signal can end the sleep early, as the remaining time is not
// slept.
void tulo_msleep(int32_t ms) {
  if (ms < 0) return;
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

int32_t tulo_hook_nop_ok() { return 1; }

bool tulo_ratelimit_period(tulo_ratelimit_t* rl, int64_t now_sec, int32_t period_sec) {
  int64_t next = rl->next_sec.load(std::memory_order_relaxed);
  if (next != 0 && now_sec < next) return false;
  // When several threads pass the time test together, the exchange lets one of them through and
  // the others get false. At time 100 with period 5 the next pass is at 105.
  return rl->next_sec.compare_exchange_strong(next, now_sec + period_sec, std::memory_order_relaxed);
}

bool tulo_ratelimit_period(tulo_ratelimit_t* rl, int32_t period_sec) {
  tmv now{};
  tmv_get(&now);
  return tulo_ratelimit_period(rl, now.sec, period_sec);
}

bool tulo_loglimit_pass(tulo_loglimit_t* l, uint32_t* held) {
  constexpr int64_t PERIOD_MS = 1000;
  tmv now{};
  tmv_get(&now);
  const int64_t ms = now.sec * 1000 + now.usec / 1000;
  int64_t next = l->next_ms.load(std::memory_order_relaxed);
  if ((next != 0 && ms < next) || !l->next_ms.compare_exchange_strong(next, ms + PERIOD_MS, std::memory_order_relaxed)) {
    // Losing the exchange counts as held back too, so the line still shows up in the next report.
    l->held.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // Reading and clearing in one step loses no count: a line held back after this point goes into
  // the following report.
  const uint32_t n = l->held.exchange(0, std::memory_order_relaxed);
  if (held != nullptr) *held = n;
  return true;
}

bool tulo_ratelimit_nth(tulo_ratelimit_t* rl, uint32_t n) {
  uint32_t c = rl->count.fetch_add(1, std::memory_order_relaxed);
  // With n = 4, counts 0, 4 and 8 pass. An n of 0 or 1 passes every call, and testing it first
  // avoids a division by zero.
  return n <= 1 || c % n == 0;
}
