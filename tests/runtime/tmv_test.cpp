/*
 * Checks the clock and the time arithmetic built on it: second and microsecond pairs, 64-bit and
 * 32-bit NTP times, timespecs and media counters. Values are normalised so that the microseconds
 * stay in 0 to 999999 and the seconds carry the sign; the pair setter is tested as the exception.
 * The range tests sit on both sides of each limit and also look at what is left in the output on
 * failure. The clock can be shifted or frozen for the whole process, so a test that does so resets
 * it before it ends.
 */
#include "tulo/runtime/tmv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using ::testing::HasSubstr;

namespace {

// Compares the fields as stored, so an equal time in unnormalised form, such as {0, 1000000}
// against {1, 0}, counts as different.
bool eq(const tmv& a, const tmv& b) { return a.sec == b.sec && a.usec == b.usec; }

TEST(Clock, FirstReadingIsAMillionSeconds) {
  tulo_timer_init();
  tmv now{};
  tmv_get(&now);
  // The origin is the first reading of the process; a test binary reads the
  // clock first here, so little time has passed since.
  EXPECT_EQ(now.sec, 1000000);
  EXPECT_LT(now.usec, 500000);
  tmv_get(nullptr);  // writes nothing, does not crash
  tulo_timer_fin();
}

TEST(Clock, MonotonicAndTestShift) {
  tmv a{}, b{};
  tmv_get(&a);
  tulo_clock_test_shift(2500000);
  tmv_get(&b);
  tulo_clock_test_reset();
  int32_t d = 0;
  ASSERT_EQ(tmv_sub_2usec(&b, &a, &d), 1);
  // A lower bound, because real time between the two readings adds to the 2.5 seconds of the
  // shift.
  EXPECT_GE(d, 2500000);
  tmv c{};
  tmv_get(&c);
  // After the reset the reading falls back behind b, which still contains the shift.
  EXPECT_LT(tmv_cmp(&c, &b), 0);
}

TEST(Clock, FrozenClockMovesOnlyByShifts) {
  tulo_clock_test_freeze();
  tmv a{}, b{}, c{};
  tmv_get(&a);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  tmv_get(&b);
  EXPECT_EQ(tmv_cmp(&a, &b), 0);
  tulo_clock_test_shift(999000);
  tmv_get(&c);
  int32_t d = 0;
  ASSERT_EQ(tmv_sub_2usec(&c, &a, &d), 1);
  // Exact, unlike the running clock above: frozen time contributes nothing between the readings,
  // not even during the sleep.
  EXPECT_EQ(d, 999000);
  // The reset ends the freeze as well as dropping the shift, which the later reading proves by
  // being past a.
  tulo_clock_test_reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  tmv_get(&c);
  EXPECT_GT(tmv_cmp(&c, &a), 0) << "runs again after the reset";
}

TEST(Clock, NtpNowMatchesTmv) {
  ntp64_t n{};
  tmv t{};
  ntp64_get_now(&n, &t);
  // Both outputs come from one reading; two separate readings could straddle a second and differ.
  // The sum is cut to 32 bits as the NTP seconds field is.
  EXPECT_EQ(n.sec, static_cast<uint32_t>(t.sec + TULO_NTP_EPOCH_OFFSET));
  EXPECT_EQ(ntp64_get_now(nullptr, nullptr), nullptr);
}

struct ArithCase {
  const char* what;
  tmv a;
  tmv b;
  tmv want;
};

TEST(Tmv, AddAndSub) {
  // The carry row sums to 1,300,000 microseconds, which becomes one more second and 300000.
  ArithCase adds[] = {
      {"carry", {1, 600000}, {2, 700000}, {4, 300000}},
      {"no carry", {1, 1}, {0, 2}, {1, 3}},
  };
  for (auto& c : adds) {
    tmv out{};
    tmv_add(&c.a, &c.b, &out);
    EXPECT_TRUE(eq(out, c.want)) << c.what;
  }
  // The borrow row has 100 - 200 = -100 microseconds, so one second is taken and 999900 remains.
  // By the same rule minus one microsecond is {-1, 999999}.
  ArithCase subs[] = {
      {"borrow", {5, 100}, {3, 200}, {1, 999900}},
      {"negative", {0, 0}, {0, 1}, {-1, 999999}},
  };
  for (auto& c : subs) {
    tmv out{};
    tmv_sub(&c.a, &c.b, &out);
    EXPECT_TRUE(eq(out, c.want)) << c.what;
  }
  tmv a{0, 600000};
  tmv_add_usec(&a, 2500000, &a);  // aliasing in and out
  EXPECT_TRUE(eq(a, tmv{3, 100000}));
  tmv b{3, 100000};
  tmv_sub_usec(&b, 2500000, &b);
  EXPECT_TRUE(eq(b, tmv{0, 600000}));
  tmv c{10, 5};
  tmv_sub_sec(&c, 3, &c);
  EXPECT_TRUE(eq(c, tmv{7, 5}));
}

TEST(Tmv, Conversions) {
  struct Case {
    // Negative input rounds the seconds down, not toward zero: -1 ms is -1 s plus 999000
    // microseconds, while -1000 ms is exactly {-1, 0}.
    int32_t v;
    tmv ms;
    tmv us;
  } cases[] = {
      {-1, {-1, 999000}, {-1, 999999}},
      {-1000, {-1, 0}, {-1, 999000}},
      {1500, {1, 500000}, {0, 1500}},
      {0, {0, 0}, {0, 0}},
  };
  for (auto& c : cases) {
    tmv m{}, u{};
    msec2tmv(&m, c.v);
    usec2tmv(&u, c.v);
    EXPECT_TRUE(eq(m, c.ms)) << c.v;
    EXPECT_TRUE(eq(u, c.us)) << c.v;
  }
  tmv t{};
  // 4,000,000,001 does not fit a signed 32-bit value, so it tells the unsigned conversion from the
  // signed one.
  EXPECT_TRUE(eq(*usec2tmv_u32(4000000001u, &t), tmv{4000, 1}));
  EXPECT_TRUE(eq(*cnt2tmv(135000, 90000, &t), tmv{1, 500000}));
}

TEST(Tmv, Sub2UsecBoundaries) {
  struct Case {
    tmv a;
    tmv b;
    int32_t ret;
    int32_t out;
    // The two functions disagree in the row with 2148 seconds: the exact difference 2,147,000,001
    // fits, so the check returns 1, but the subtraction already gives up on the seconds and
    // returns -1.
    int32_t check;  // the check looks at the exact difference only
  } cases[] = {
      {{2147, 483647}, {0, 0}, 1, 2147483647, 1},
      {{2147, 483648}, {0, 0}, -1, 0, -1},
      {{0, 0}, {2147, 483648}, 1, INT32_MIN, 1},
      {{2148, 0}, {0, 999999}, -1, 0, 1},  // seconds out of range whatever the usec
      {{10, 0}, {9, 999999}, 1, 1, 1},
  };
  for (auto& c : cases) {
    // A value that no row expects, so the 0 stored on failure is seen to be written.
    int32_t out = 77;
    testing::internal::CaptureStderr();
    EXPECT_EQ(tmv_sub_2usec(&c.a, &c.b, &out), c.ret);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, c.out);
    if (c.ret < 0) {
      EXPECT_THAT(err, HasSubstr("tmv_sub_2usec: result_exceed MAX_INT or MIN_INT a:"));
    }
    EXPECT_EQ(tmv_sub_2usec_check(&c.a, &c.b), c.check);
  }
}

TEST(Tmv, Sub2MsecBoundaries) {
  int32_t out = 0;
  tmv a{2145338, 0}, z{0, 0};
  EXPECT_EQ(tmv_sub_2msec(&a, &z, &out), 1);
  EXPECT_EQ(out, 2145338000);
  // 2145339000 would still fit in an int32_t. The subtraction stops at a bound on the seconds that
  // lies below the type's own limit.
  tmv b{2145339, 0};
  testing::internal::CaptureStderr();
  EXPECT_EQ(tmv_sub_2msec(&b, &z, &out), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("tmv_sub_2msec: result_exceed"));
  EXPECT_EQ(out, 0);
  // The microsecond part is divided on its own, toward zero.
  tmv c{1, 0}, d{0, 500};
  // The exact difference is 999.5 ms. The seconds give 1000 and -500 / 1000 gives 0, so the result
  // is 1000 and not 999.
  EXPECT_EQ(tmv_sub_2msec(&c, &d, &out), 1);
  EXPECT_EQ(out, 1000);
  // As milliseconds this is 2147483648, one more than INT32_MAX; 647000 microseconds below is the
  // last value that fits.
  tmv e{2147483, 648000};
  EXPECT_EQ(tmv_sub_2msec_check(&e, &z), -1);
  tmv f{2147483, 647000};
  EXPECT_EQ(tmv_sub_2msec_check(&f, &z), 1);
}

TEST(Tmv, CmpAndToUsec) {
  tmv a{5, 10}, b{5, 20}, c{6, 0};
  EXPECT_LT(tmv_cmp(&a, &b), 0);
  EXPECT_GT(tmv_cmp(&c, &b), 0);
  EXPECT_EQ(tmv_cmp(&a, &a), 0);

  tmv x{4294, 0};
  testing::internal::CaptureStderr();
  // 4294 seconds would be 4,294,000,000 and still fit 32 bits, but the conversion accepts nothing
  // from 4294 seconds on. A negative time also gives 0, without a log line.
  EXPECT_EQ(tmv2usec(&x), 0u);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("tmv2usec: tmv exceed 4293.99999999"));
  tmv neg{-5, 0};
  testing::internal::CaptureStderr();
  EXPECT_EQ(tmv2usec(&neg), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  tmv ok{4293, 999999};
  EXPECT_EQ(tmv2usec(&ok), 4293999999u);
  tmv big{4294968, 0};
  testing::internal::CaptureStderr();
  EXPECT_EQ(tmv2msec(&big), 0u);
  // Ends the capture started above; the text itself is not compared here.
  testing::internal::GetCapturedStderr();
  tmv m{4294967, 295999};
  // 4294967 * 1000 + 295 is the largest uint32_t; the remaining 999 microseconds are cut off, not
  // rounded up.
  EXPECT_EQ(tmv2msec(&m), 4294967295u);
}

TEST(Ntp, KnownAnswers) {
  tmv t{1000000, 500000};
  ntp64_t n{};
  ASSERT_EQ(tmv2ntp64(&t, 1, &n), &n);
  // 1000000 plus the NTP epoch offset 2208988800 is 2209988800, or 0x83B9C0C0. Half a second is
  // half of 2^32.
  EXPECT_EQ(n.sec, 0x83B9C0C0u);
  EXPECT_EQ(n.frac, 0x80000000u);
  // The short form joins the low 16 bits of the seconds, C0C0, with the high 16 bits of the
  // fraction, 8000.
  EXPECT_EQ(get_ntp32_from_ntp64(&n), 0xC0C08000u);
  EXPECT_EQ(tmv2ntp64(nullptr, 1, &n), nullptr);
  tmv2ntp64(&t, 0, &n);
  EXPECT_EQ(n.sec, 1000000u);

  // The subtraction is modulo 2^32, so a difference across the wrap comes out as the small step 2.
  EXPECT_EQ(ntp32_sub(1, 0xFFFFFFFF), 2u);
  EXPECT_EQ(ntp32_2usec(65536), 1000000u);
  // One unit is 1000000 / 65536 = 15.26 microseconds, cut to 15.
  EXPECT_EQ(ntp32_2usec(1), 15u);
  EXPECT_EQ(usec2ntp32(1000000), 65536u);
  testing::internal::CaptureStderr();
  EXPECT_EQ(get_ntp32_from_ntp64(nullptr), 0u);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("get_ntp32_from_ntp64: ntp_time is NULL"));

  tulo_timespec ts{1, 500000000};
  timespec2ntp64(&ts, 0, &n);
  EXPECT_EQ(n.frac, 0x80000000u);
}

TEST(Ntp, CounterMapping) {
  ntp64_t base{0x83B9C0C0u, 0x80000000u};
  cntntp64_t* c = cntntp64_init(1000, &base, 90000);
  ASSERT_NE(c, nullptr);
  ntp64_t out{};
  cntntp64_cnt2ntp(c, 1000, &out);
  EXPECT_EQ(out.sec, base.sec);
  EXPECT_EQ(out.frac, base.frac);
  cntntp64_cnt2ntp(c, 1000 + 90000, &out);
  EXPECT_EQ(out.sec, base.sec + 1);
  EXPECT_EQ(out.frac, base.frac);
  // 45000 ticks at 90 kHz are half a second. Added to the base fraction of one half they carry
  // into the seconds and leave a fraction of 0.
  cntntp64_cnt2ntp(c, 1000 + 45000, &out);
  EXPECT_EQ(out.sec, base.sec + 1);
  EXPECT_EQ(out.frac, 0u);
  testing::internal::CaptureStderr();
  // A counter below the start is not taken as a wrapped one: it is logged and the base time is
  // returned.
  cntntp64_cnt2ntp(c, 999, &out);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("cntntp64_cnt2ntp : cnt[999] < cnt_init[1000]"));
  EXPECT_EQ(out.sec, base.sec);
  EXPECT_EQ(out.frac, base.frac);
  ntp64_t later{base.sec + 2, base.frac};
  EXPECT_EQ(cntntp64_ntp2cnt(c, &later), 1000u + 180000u);
  EXPECT_EQ(cntntp64_fin(c), 0);
  EXPECT_EQ(cntntp64_fin(nullptr), 0);
}

TEST(Tmv, PairSetters) {
  tmv_pair_t p{};
  tmv_pair_set_usec(&p, -1500000);
  // This setter cuts toward zero and gives both fields the sign, where usec2tmv would give {-2,
  // 500000}.
  EXPECT_TRUE(eq(p.first, tmv{-1, -500000}));
  tmv t{3, 4};
  tmv_pair_set_second(&p, &t);
  EXPECT_TRUE(eq(p.first, tmv{0, 0}));
  EXPECT_TRUE(eq(p.second, t));
  // A second in 3 parts is 333333 microseconds each, 999999 together. The missing microsecond is
  // added to second, which goes from 4 to 5.
  EXPECT_EQ(tmv_pair_split_sec(&p, 3), 333333);
  EXPECT_EQ(p.second.usec, 5);
}

// Conversions the host-facing helpers offer beside the ones the engine uses.
TEST(Tmv, CountAndTimespecConversions) {
  struct Case {
    const char* what;
    uint32_t rate;
    double count;
    tmv want;
  };
  const Case counts[] = {
      {"1.5 s at 90 kHz", 90000, 135000.0, {1, 500000}},
      {"a fraction of a tick", 90000, 0.9, {0, 10}},
      {"rate 0", 0, 5.0, {0, 0}},
  };
  for (const Case& c : counts) {
    SCOPED_TRACE(c.what);
    // Starts at {9, 9} so that the rate 0 row shows a zero being stored instead of the old value
    // staying.
    tmv t{9, 9};
    EXPECT_EQ(dcnt2tmv(c.rate, &t, c.count), &t);
    EXPECT_EQ(t.sec, c.want.sec);
    EXPECT_EQ(t.usec, c.want.usec);
  }
  const ntp64_t half{1, 0x80000000u};
  EXPECT_EQ(ntp64_2cnt(90000, &half), 135000u);
  EXPECT_EQ(ntp64_2cnt(1000000, &half), 1500000u);

  tulo_timespec out{};
  const tulo_timespec a{1, 900000000}, b{0, 200000000};
  EXPECT_EQ(timespec_add(&a, &b, &out), &out);
  EXPECT_EQ(out.tv_sec, 2);
  EXPECT_EQ(out.tv_nsec, 100000000);
  // The output is also the first operand, so the inputs have to be used before the result
  // overwrites them.
  timespec_sub(&out, &b, &out);
  EXPECT_EQ(out.tv_sec, 1);
  EXPECT_EQ(out.tv_nsec, 900000000);
  // 0.2 - 1.9 = -1.7 seconds, stored as -2 plus 300000000 nanoseconds.
  timespec_sub(&b, &a, &out);  // negative: the seconds carry the sign
  EXPECT_EQ(out.tv_sec, -2);
  EXPECT_EQ(out.tv_nsec, 300000000);

  tmv_pair_t p{{1, 1}, {2, 2}};
  const tmv v{7, 8};
  tmv_pair_set(&p, &v);
  EXPECT_EQ(p.first.sec, 7);
  EXPECT_EQ(p.second.usec, 8);
}

// One NTP32 reading lies between two NTP64 readings around it.
TEST(Tmv, Ntp32ReadingIsTheMiddleOfNtp64) {
  ntp64_t before{}, after{};
  ntp64_get_now(&before, nullptr);
  const uint32_t now = ntp32_get_now();
  ntp64_get_now(&after, nullptr);
  const uint32_t lo = get_ntp32_from_ntp64(&before), hi = get_ntp32_from_ntp64(&after);
  EXPECT_LE(now - lo, hi - lo);  // modulo 2^32, as NTP32 wraps
}

}  // namespace
