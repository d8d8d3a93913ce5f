/*
 * Turns platform ticks into a clock with its own base, and does arithmetic and unit conversions on
 * the readings. tulo_clock_monotonic scales the ticks; tulo_clock_realtime adds the test freeze,
 * timer offset and test shift; tmv_get, ntp64_get_now and ntp32_get_now repack that result, so
 * test changes reach them too. The first reading sets the tick base, so a clock read needs no
 * earlier init; tulo_timer_init and tulo_timer_fin count users and manage the offset. The
 * remaining functions work on their arguments alone.
 */
#include "tulo/runtime/tmv.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "tulo/runtime/dblog.h"
#include "tulo/runtime/platform.h"
#include "tulo/runtime/tulo_fork.h"
#include "tulo/runtime/tulo_util.h"

namespace {

constexpr const char* TAG = "TU_TIMER";
constexpr int64_t USEC = 1000000;
constexpr int64_t NSEC = 1000000000;

struct clock_state {
  // Subtracted from the tick count as unsigned, so a wrapped base still gives the right elapsed
  // count.
  uint64_t tick_base = 0;
  double ratio = 1.0;  // ns per tick
};

std::once_flag g_clock_once;
clock_state g_clock;
std::mutex g_timer_mtx;
// The bool exists to make the call run during static initialisation.
[[maybe_unused]] const bool g_timer_mtx_forks = tulo_fork_hold(&g_timer_mtx, TULO_FORK_TIMER);
// Guarded by g_timer_mtx.
int32_t g_timer_users = 0;
// The offset is written only at the first init and last fin, when no other
// library thread runs; atomics keep the unlocked readers well defined.
std::atomic<int64_t> g_offset_sec{0};
std::atomic<int64_t> g_offset_nsec{0};
// Sum of the test shifts so far, in ns; may be negative.
std::atomic<int64_t> g_test_shift_ns{0};
// The monotonic reading the test clock stands at, in ns; -1 while it runs.
std::atomic<int64_t> g_test_frozen_ns{-1};

void clock_first_reading() {
  uint32_t numer = 1, denom = 1;
  tulo_plat_timebase(&numer, &denom);
  g_clock.ratio = static_cast<double>(numer) / static_cast<double>(denom);
  uint64_t ticks = tulo_plat_ticks();
  // Puts the base 1e15 ns worth of ticks before now. With a ratio of 1.0 that is ticks - 1e15, so
  // the first elapsed count is 1e15 ns, or 1,000,000 s.
  double base = static_cast<double>(ticks) - 1000000.0 / (g_clock.ratio * 1e-9);
  // A negative base wraps, as an unsigned count would.
  g_clock.tick_base = base < 0 ? static_cast<uint64_t>(static_cast<int64_t>(base))
                               : static_cast<uint64_t>(base);
}

// Brings usec into 0..999999 and moves whole seconds into sec. Negative times carry their sign in
// sec alone: -0.25 s becomes {-1, 750000}. Each round moves one second, so the sum or difference
// of two normalised values needs one round at most.
void tmv_norm(tmv* t) {
  while (t->usec >= USEC) {
    t->usec -= USEC;
    t->sec++;
  }
  while (t->usec < 0) {
    t->usec += USEC;
    t->sec--;
  }
}

// floor(count / unit) and the non-negative remainder.
void floor_split(int64_t count, int64_t unit, int64_t* q, int64_t* r) {
  *q = count / unit;
  *r = count % unit;
  // C++ division truncates toward zero, so a negative remainder means the quotient is one too high
  // for a floor: -1 / 1000 gives 0 and -1, corrected to -1 and 999.
  if (*r < 0) {
    *r += unit;
    (*q)--;
  }
}

}  // namespace

void tulo_clock_monotonic(tulo_timespec* ts) {
  // Concurrent first callers wait here until the base and ratio are set, so none computes with the
  // defaults.
  std::call_once(g_clock_once, clock_first_reading);
  uint64_t elapsed = tulo_plat_ticks() - g_clock.tick_base;
  double ns = static_cast<double>(elapsed) * g_clock.ratio;
  auto sec = static_cast<int64_t>(ns * 1e-9);
  ts->tv_sec = sec;
  ts->tv_nsec = static_cast<int64_t>(ns - static_cast<double>(sec) * 1e9);
  if (ts->tv_nsec < 0) {  // double rounding at a second boundary
    ts->tv_nsec += NSEC;
    ts->tv_sec--;
  } else if (ts->tv_nsec >= NSEC) {
    ts->tv_nsec -= NSEC;
    ts->tv_sec++;
  }
}

int32_t tulo_clock_realtime(tulo_timespec* ts) {
  tulo_clock_monotonic(ts);
  // A frozen reading replaces the running one before offset and shift are added, so shifts still
  // move a frozen clock.
  if (const int64_t f = g_test_frozen_ns.load(std::memory_order_relaxed); f >= 0) {
    ts->tv_sec = f / NSEC;
    ts->tv_nsec = f % NSEC;
  }
  int64_t shift = g_test_shift_ns.load(std::memory_order_relaxed);
  // Division and remainder both keep the sign of shift: -1.5 s splits into -1 s and -500000000 ns.
  // The nanosecond sum can therefore leave its range on either side, hence the two loops below.
  ts->tv_sec += g_offset_sec.load(std::memory_order_relaxed) + shift / NSEC;
  ts->tv_nsec += g_offset_nsec.load(std::memory_order_relaxed) + shift % NSEC;
  while (ts->tv_nsec >= NSEC) {
    ts->tv_sec++;
    ts->tv_nsec -= NSEC;
  }
  while (ts->tv_nsec < 0) {
    ts->tv_sec--;
    ts->tv_nsec += NSEC;
  }
  return 1;
}

void tulo_clock_test_shift(int64_t usec) { g_test_shift_ns.fetch_add(usec * 1000); }
void tulo_clock_test_freeze() {
  tulo_timespec ts{};
  // Takes the monotonic reading, not the shifted one; otherwise tulo_clock_realtime would add
  // offset and shift twice.
  tulo_clock_monotonic(&ts);
  g_test_frozen_ns.store(ts.tv_sec * NSEC + ts.tv_nsec);
}
bool tulo_clock_test_active() {
  return g_test_shift_ns.load(std::memory_order_relaxed) != 0 || g_test_frozen_ns.load(std::memory_order_relaxed) >= 0;
}
void tulo_clock_test_reset() {
  g_test_shift_ns.store(0);
  g_test_frozen_ns.store(-1);
}

int32_t tulo_timer_init() {
  std::lock_guard<std::mutex> lk(g_timer_mtx);
  // Also true when the count has dropped below zero; it is then reset to 0, so this caller counts
  // as the first user.
  if (g_timer_users < 1) {
    tulo_timespec a{}, b{};
    tulo_clock_monotonic(&a);
    tulo_clock_monotonic(&b);
    int64_t sec = a.tv_sec - b.tv_sec;
    int64_t nsec = a.tv_nsec - b.tv_nsec;
    // The second reading is normally the later one, so the difference is zero or slightly
    // negative; borrowing stores -200 ns as -1 s and 999999800 ns.
    while (nsec < 0) {
      nsec += NSEC;
      sec--;
    }
    g_offset_sec.store(sec);
    g_offset_nsec.store(nsec);
    g_timer_users = 0;
  }
  g_timer_users++;
  return 1;
}

int32_t tulo_timer_fin() {
  std::lock_guard<std::mutex> lk(g_timer_mtx);
  g_timer_users--;
  if (g_timer_users == 0) {
    g_offset_sec.store(0);
    g_offset_nsec.store(0);
  }
  return 1;
}

void tmv_get(tmv* now) {
  if (now == nullptr) return;
  tulo_timespec ts{};
  tulo_clock_realtime(&ts);
  now->sec = ts.tv_sec;
  now->usec = static_cast<int32_t>(ts.tv_nsec / 1000);
}

// Either output may be null. Both are filled from one reading, so they name the same instant.
ntp64_t* ntp64_get_now(ntp64_t* ntp, tmv* now) {
  tulo_timespec ts{};
  tulo_clock_realtime(&ts);
  if (ntp != nullptr) {
    ntp->sec = static_cast<uint32_t>(ts.tv_sec + TULO_NTP_EPOCH_OFFSET);
    // Rescales nanoseconds to units of 1/2^32 s, the NTP fraction.
    ntp->frac = convert_freq64_uint32_modulo(static_cast<uint32_t>(ts.tv_nsec), NSEC, 1ull << 32);
  }
  if (now != nullptr) {
    now->sec = ts.tv_sec;
    now->usec = static_cast<int32_t>(ts.tv_nsec / 1000);
  }
  return ntp;
}

uint32_t ntp32_get_now() {
  tulo_timespec ts{};
  tulo_clock_realtime(&ts);
  uint32_t frac = convert_freq64_uint32_modulo(static_cast<uint32_t>(ts.tv_nsec), NSEC, 1ull << 32);
  // Keeps the low 16 bits of the seconds and the high 16 bits of the fraction, so the value wraps
  // every 65536 s.
  return (static_cast<uint32_t>(ts.tv_sec + TULO_NTP_EPOCH_OFFSET) << 16) + (frac >> 16);
}

tmv* tmv_add(const tmv* a, const tmv* b, tmv* out) {
  tmv r{a->sec + b->sec, a->usec + b->usec};
  tmv_norm(&r);
  *out = r;
  return out;
}

tmv* tmv_add_usec(const tmv* a, uint32_t us, tmv* out) {
  tmv r{a->sec + us / USEC, a->usec + static_cast<int32_t>(us % USEC)};
  tmv_norm(&r);
  *out = r;
  return out;
}

tmv* tmv_sub(const tmv* a, const tmv* b, tmv* out) {
  tmv r{a->sec - b->sec, a->usec - b->usec};
  tmv_norm(&r);
  *out = r;
  return out;
}

tmv* tmv_sub_usec(const tmv* a, uint32_t us, tmv* out) {
  // {5, 100000} less 1500000 us gives {4, -400000} here, which tmv_norm turns into {3, 600000}.
  tmv r{a->sec - us / USEC, a->usec - static_cast<int32_t>(us % USEC)};
  tmv_norm(&r);
  *out = r;
  return out;
}

tmv* tmv_sub_sec(const tmv* a, uint32_t s, tmv* out) {
  *out = tmv{a->sec - s, a->usec};
  return out;
}

// Returns 1 with the difference, or -1 with *out set to 0 and a log line. The largest result is
// 2147 s and 483647 us.
int32_t tmv_sub_2usec(const tmv* a, const tmv* b, int32_t* out) {
  int64_t ds = a->sec - b->sec;
  if (ds >= -2147 && ds <= 2147) {
    int64_t v = ds * USEC + a->usec - b->usec;
    if (v >= INT32_MIN && v <= INT32_MAX) {
      *out = static_cast<int32_t>(v);
      return 1;
    }
  }
  dblog_printf(TAG, DBLOG_ERR, "tmv_sub_2usec: result_exceed MAX_INT or MIN_INT a:%ld.%06ld b:%ld.%06ld",
               static_cast<long>(a->sec), static_cast<long>(a->usec), static_cast<long>(b->sec),
               static_cast<long>(b->usec));
  *out = 0;
  return -1;
}

int32_t tmv_sub_2msec(const tmv* a, const tmv* b, int32_t* out) {
  int64_t ds = a->sec - b->sec;
  // 2145338 s is 2145338000 ms, far enough below INT32_MAX that the microsecond part of normalised
  // inputs cannot overflow the cast.
  if (ds >= -2145338 && ds <= 2145338) {
    *out = static_cast<int32_t>(ds * 1000 + (a->usec - b->usec) / 1000);
    return 1;
  }
  dblog_printf(TAG, DBLOG_ERR, "tmv_sub_2msec: result_exceed MAX_INT or MIN_INT a:%ld.%06ld b:%ld.%06ld",
               static_cast<long>(a->sec), static_cast<long>(a->usec), static_cast<long>(b->sec),
               static_cast<long>(b->usec));
  *out = 0;
  return -1;
}

// Range test without a result or a log line: 1 when the difference fits an int32, else -1.
int32_t tmv_sub_2usec_check(const tmv* a, const tmv* b) {
  int64_t ds = a->sec - b->sec;
  // Bound the seconds first so the product cannot overflow.
  if (ds > INT32_MAX / 1000 || ds < INT32_MIN / 1000) return -1;
  int64_t v = ds * USEC + a->usec - b->usec;
  return (v >= INT32_MIN && v <= INT32_MAX) ? 1 : -1;
}

int32_t tmv_sub_2msec_check(const tmv* a, const tmv* b) {
  int64_t ds = a->sec - b->sec;
  // Dividing by 2000 leaves the product with 1000 at no more than half the int64 range, so adding
  // the microsecond part cannot overflow.
  if (ds > INT64_MAX / 2000 || ds < INT64_MIN / 2000) return -1;
  int64_t v = ds * 1000 + (a->usec - b->usec) / 1000;
  return (v >= INT32_MIN && v <= INT32_MAX) ? 1 : -1;
}

// Only the sign of the result is meaningful: the magnitude is in seconds when the seconds differ,
// otherwise in microseconds.
int32_t tmv_cmp(const tmv* a, const tmv* b) {
  if (a->sec != b->sec) {
    // The difference taken as 32 bits can lose its sign for huge gaps; keep
    // the sign right and the magnitude saturated.
    int64_t d = a->sec - b->sec;
    if (d > INT32_MAX) return INT32_MAX;
    if (d < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(d);
  }
  return a->usec - b->usec;
}

// Floors, so usec stays non-negative: -1 ms becomes {-1, 999000}.
tmv* msec2tmv(tmv* out, int32_t ms) {
  int64_t q, r;
  floor_split(ms, 1000, &q, &r);
  *out = tmv{q, static_cast<int32_t>(r * 1000)};
  return out;
}

tmv* usec2tmv(tmv* out, int32_t us) {
  int64_t q, r;
  floor_split(us, USEC, &q, &r);
  *out = tmv{q, static_cast<int32_t>(r)};
  return out;
}

tmv* usec2tmv_u32(uint32_t us, tmv* out) {
  *out = tmv{us / USEC, static_cast<int32_t>(us % USEC)};
  return out;
}

// Negative times give 0. From 4294 s on the error is logged but a value is still returned, taken
// modulo 4294 s: 4295.5 s gives 1500000.
uint32_t tmv2usec(const tmv* t) {
  if (t->sec < 0) return 0;
  if (t->sec > 4293 || t->usec >= USEC) {
    dblog_printf(TAG, DBLOG_ERR, "tmv2usec: tmv exceed 4293.99999999 tmv:%ld.%06ld", static_cast<long>(t->sec),
                 static_cast<long>(t->usec));
  }
  return static_cast<uint32_t>((t->sec % 4294) * USEC + t->usec);
}

// Unlike tmv2usec, a time out of range gives 0 rather than a wrapped value. The maximum is
// 4294967.295 s.
uint32_t tmv2msec(const tmv* t) {
  // Bound the seconds first so the product cannot overflow.
  if (t->sec >= 0 && t->sec <= 4294968) {
    int64_t v = t->sec * 1000 + t->usec / 1000;
    if (v >= 0 && v <= static_cast<int64_t>(UINT32_MAX)) return static_cast<uint32_t>(v);
  }
  dblog_printf(TAG, DBLOG_ERR, "tmv2msec: result_exceed MAX_UINT tmv:%ld.%06ld", static_cast<long>(t->sec),
               static_cast<long>(t->usec));
  return 0;
}

// Splits off whole seconds first, then scales the remainder in 64 bits: 135000 at rate 90000 gives
// 1 s and 45000 * 1000000 / 90000 = 500000 us. A zero rate gives zero time.
tmv* cnt2tmv(uint32_t count, uint32_t rate, tmv* out) {
  if (rate == 0) {
    *out = tmv{0, 0};
    return out;
  }
  *out = tmv{count / rate, static_cast<int32_t>(static_cast<uint64_t>(count % rate) * USEC / rate)};
  return out;
}

tmv* dcnt2tmv(uint32_t rate, tmv* out, double count) {
  if (rate == 0) {
    *out = tmv{0, 0};
    return out;
  }
  // 72000.0 at rate 48000 gives 1 s, and the 24000 left over become 500000 us.
  auto sec = static_cast<int64_t>(count / rate);
  out->sec = sec;
  out->usec = static_cast<int32_t>((count - static_cast<double>(sec) * rate) * 1e6 / rate);
  return out;
}

tulo_timespec* timespec_add(const tulo_timespec* a, const tulo_timespec* b, tulo_timespec* out) {
  tulo_timespec r{a->tv_sec + b->tv_sec, a->tv_nsec + b->tv_nsec};
  // Handles carry only, so both inputs need non-negative nanoseconds; timespec_sub likewise
  // handles only the borrow.
  while (r.tv_nsec >= NSEC) {
    r.tv_nsec -= NSEC;
    r.tv_sec++;
  }
  *out = r;
  return out;
}

tulo_timespec* timespec_sub(const tulo_timespec* a, const tulo_timespec* b, tulo_timespec* out) {
  tulo_timespec r{a->tv_sec - b->tv_sec, a->tv_nsec - b->tv_nsec};
  while (r.tv_nsec < 0) {
    r.tv_nsec += NSEC;
    r.tv_sec--;
  }
  *out = r;
  return out;
}

// The epoch offset is added only when add_epoch is exactly 1; use 0 for durations. usec must
// already be normalised, as it is cast to unsigned.
ntp64_t* tmv2ntp64(const tmv* t, int32_t add_epoch, ntp64_t* out) {
  if (t == nullptr || out == nullptr) return nullptr;
  out->sec = static_cast<uint32_t>(t->sec + (add_epoch == 1 ? TULO_NTP_EPOCH_OFFSET : 0));
  out->frac = convert_freq64_uint32_modulo(static_cast<uint32_t>(t->usec), USEC, 1ull << 32);
  return out;
}

ntp64_t* timespec2ntp64(const tulo_timespec* t, int32_t add_epoch, ntp64_t* out) {
  if (t == nullptr || out == nullptr) return nullptr;
  out->sec = static_cast<uint32_t>(t->tv_sec + (add_epoch == 1 ? TULO_NTP_EPOCH_OFFSET : 0));
  out->frac = convert_freq64_uint32_modulo(static_cast<uint32_t>(t->tv_nsec), NSEC, 1ull << 32);
  return out;
}

uint32_t get_ntp32_from_ntp64(const ntp64_t* ntp) {
  if (ntp == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "get_ntp32_from_ntp64: ntp_time is NULL");
    return 0;
  }
  return (ntp->sec << 16) | (ntp->frac >> 16);
}

// Modulo 2^32, so a difference across the wrap stays right: 1 - 0xFFFFFFFF = 2.
uint32_t ntp32_sub(uint32_t a, uint32_t b) { return a - b; }

// 0x00018000 is 1.5 s: 98304 * 1000000 >> 16 = 1500000. Results above the uint32 range, from about
// 4295 s, keep their low 32 bits.
uint32_t ntp32_2usec(uint32_t v) { return static_cast<uint32_t>((static_cast<uint64_t>(v) * 1000000u) >> 16); }

// Rounds down in steps of about 15.3 us, so 15 us gives 0 and 16 us gives 1.
uint32_t usec2ntp32(uint32_t us) { return static_cast<uint32_t>((static_cast<uint64_t>(us) << 16) / 1000000u); }

// Ties a counter value to an NTP time so that later counts can be converted. The caller owns the
// record and releases it with cntntp64_fin; a null ntp anchors the counter at NTP zero.
cntntp64_t* cntntp64_init(uint64_t cnt_init, const ntp64_t* ntp, uint32_t freq) {
  auto* c = static_cast<cntntp64_t*>(calloc(1, sizeof(cntntp64_t)));
  if (c == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "cntntp64_init: cntntp64_t malloc error");
    return nullptr;
  }
  c->cnt_init = cnt_init;
  c->ntp_init = ntp != nullptr ? (static_cast<uint64_t>(ntp->sec) << 32 | ntp->frac) : 0;
  c->freq = freq;
  return c;
}

int32_t cntntp64_fin(cntntp64_t* c) {
  free(c);
  return 0;
}

ntp64_t* cntntp64_cnt2ntp(const cntntp64_t* c, uint64_t cnt, ntp64_t* out) {
  uint64_t d = cnt - c->cnt_init;
  // The subtraction is unsigned, so a count before cnt_init shows up as a huge distance: 900 -
  // 1000 is 2^64 - 100. It is treated as zero, which returns the anchor time.
  if (d >= 0x7FFFFFFFFFFFFFFFull) {
    dblog_printf(TAG, DBLOG_WARNING, "%s : cnt[%llu] < cnt_init[%llu]. sub cnt [%llu] -> set to 0",
                 "cntntp64_cnt2ntp", static_cast<unsigned long long>(cnt),
                 static_cast<unsigned long long>(c->cnt_init), static_cast<unsigned long long>(d));
    d = 0;
  }
  uint64_t v = convert_freq64_uint64_modulo(d, c->freq, 1ull << 32) + c->ntp_init;
  out->sec = static_cast<uint32_t>(v >> 32);
  out->frac = static_cast<uint32_t>(v);
  return out;
}

// Inverse of cntntp64_cnt2ntp: scales the NTP distance from the anchor to ticks of freq and adds
// cnt_init.
uint64_t cntntp64_ntp2cnt(const cntntp64_t* c, const ntp64_t* ntp) {
  uint64_t v = static_cast<uint64_t>(ntp->sec) << 32 | ntp->frac;
  return c->cnt_init + convert_freq64_uint64_modulo(v - c->ntp_init, 1ull << 32, c->freq);
}

// Converts the whole NTP value, with no anchor.
uint64_t ntp64_2cnt(uint32_t freq, const ntp64_t* ntp) {
  uint64_t v = static_cast<uint64_t>(ntp->sec) << 32 | ntp->frac;
  return convert_freq64_uint64_modulo(v, 1ull << 32, freq);
}

void tmv_pair_set_usec(tmv_pair_t* p, int32_t us) {
  tmv t{us / USEC, static_cast<int32_t>(us % USEC)};
  p->first = t;
  p->second = t;
}

void tmv_pair_set(tmv_pair_t* p, const tmv* t) {
  p->first = *t;
  p->second = *t;
}

void tmv_pair_set_second(tmv_pair_t* p, const tmv* t) {
  p->first = tmv{0, 0};
  p->second = *t;
}

// Divides one second into n parts: returns the part length in us and adds the remainder to the
// second time, which must be set beforehand. For n = 3 it returns 333333 and adds 1. Zero returns
// 0 and leaves the pair alone.
int32_t tmv_pair_split_sec(tmv_pair_t* p, int32_t n) {
  if (n == 0) return 0;
  p->second.usec += static_cast<int32_t>(USEC % n);
  return static_cast<int32_t>(USEC / n);
}
