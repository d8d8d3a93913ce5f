// Time values on the library's monotonic clock, their arithmetic, and the
// NTP forms used by RTCP. The clock reads 1,000,000 s at its first reading.
#pragma once

#include <cstdint>

struct tulo_timespec {
  int64_t tv_sec;
  int64_t tv_nsec;
};

struct tmv {
  int64_t sec;
  int32_t usec;
};

struct ntp64_t {
  uint32_t sec;
  uint32_t frac;
};

struct cntntp64_t {
  uint64_t ntp_init;  // NTP64 (sec << 32 | frac) at cnt_init
  uint64_t cnt_init;
  uint32_t freq;
};

struct tmv_pair_t {
  tmv first;
  tmv second;
};

constexpr uint32_t TULO_NTP_EPOCH_OFFSET = 2208988800u;  // 0x83AA7E80

// Clock and lifecycle
void tulo_clock_monotonic(tulo_timespec* ts);
int32_t tulo_clock_realtime(tulo_timespec* ts);
int32_t tulo_timer_init();
int32_t tulo_timer_fin();
void tmv_get(tmv* now);
ntp64_t* ntp64_get_now(ntp64_t* ntp, tmv* now);
[[nodiscard]] uint32_t ntp32_get_now();

// Test seam: moves every later reading of the clock by `usec` (may be
// negative). Tests of time-outs use it instead of sleeping.
void tulo_clock_test_shift(int64_t usec);
// Stops the clock where it is now: later readings move only by shifts, so
// a test's edge cases hold however slowly the machine runs.
void tulo_clock_test_freeze();
// Undoes every shift made so far and lets a frozen clock run again.
void tulo_clock_test_reset();
// True while the clock is shifted or frozen: time may then move without
// time passing, so a wait until a due time is kept short.
[[nodiscard]] bool tulo_clock_test_active();

// Arithmetic; out may alias an input.
tmv* tmv_add(const tmv* a, const tmv* b, tmv* out);
tmv* tmv_add_usec(const tmv* a, uint32_t us, tmv* out);
tmv* tmv_sub(const tmv* a, const tmv* b, tmv* out);
tmv* tmv_sub_usec(const tmv* a, uint32_t us, tmv* out);
tmv* tmv_sub_sec(const tmv* a, uint32_t s, tmv* out);
[[nodiscard]] int32_t tmv_sub_2usec(const tmv* a, const tmv* b, int32_t* out);
[[nodiscard]] int32_t tmv_sub_2msec(const tmv* a, const tmv* b, int32_t* out);
[[nodiscard]] int32_t tmv_sub_2usec_check(const tmv* a, const tmv* b);
[[nodiscard]] int32_t tmv_sub_2msec_check(const tmv* a, const tmv* b);
[[nodiscard]] int32_t tmv_cmp(const tmv* a, const tmv* b);

// Conversions
tmv* msec2tmv(tmv* out, int32_t ms);
tmv* usec2tmv(tmv* out, int32_t us);
tmv* usec2tmv_u32(uint32_t us, tmv* out);
[[nodiscard]] uint32_t tmv2usec(const tmv* t);
[[nodiscard]] uint32_t tmv2msec(const tmv* t);
tmv* cnt2tmv(uint32_t count, uint32_t rate, tmv* out);
tmv* dcnt2tmv(uint32_t rate, tmv* out, double count);
tulo_timespec* timespec_add(const tulo_timespec* a, const tulo_timespec* b, tulo_timespec* out);
tulo_timespec* timespec_sub(const tulo_timespec* a, const tulo_timespec* b, tulo_timespec* out);

// NTP
ntp64_t* tmv2ntp64(const tmv* t, int32_t add_epoch, ntp64_t* out);
ntp64_t* timespec2ntp64(const tulo_timespec* t, int32_t add_epoch, ntp64_t* out);
[[nodiscard]] uint32_t get_ntp32_from_ntp64(const ntp64_t* ntp);
[[nodiscard]] uint32_t ntp32_sub(uint32_t a, uint32_t b);
[[nodiscard]] uint32_t ntp32_2usec(uint32_t v);
[[nodiscard]] uint32_t usec2ntp32(uint32_t us);
[[nodiscard]] cntntp64_t* cntntp64_init(uint64_t cnt_init, const ntp64_t* ntp, uint32_t freq);
int32_t cntntp64_fin(cntntp64_t* c);
ntp64_t* cntntp64_cnt2ntp(const cntntp64_t* c, uint64_t cnt, ntp64_t* out);
[[nodiscard]] uint64_t cntntp64_ntp2cnt(const cntntp64_t* c, const ntp64_t* ntp);
[[nodiscard]] uint64_t ntp64_2cnt(uint32_t freq, const ntp64_t* ntp);

// Pair setters
void tmv_pair_set_usec(tmv_pair_t* p, int32_t us);
void tmv_pair_set(tmv_pair_t* p, const tmv* t);
void tmv_pair_set_second(tmv_pair_t* p, const tmv* t);
[[nodiscard]] int32_t tmv_pair_split_sec(tmv_pair_t* p, int32_t n);
