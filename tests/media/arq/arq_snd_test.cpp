/*
 * Exercises the two brakes on retransmission in the ARQ sender state, a packet-count limiter and a
 * byte budget, along with the RTT clamp. Initialisation sets a first limit, arq_check_arqlimit()
 * holds num_arq against num_limit, and arq_update_arqlimit() derives a new limit from the measured
 * rates and clears the count. The byte budget is refilled with time, checked against a packet's
 * size and then drawn down. Refusals by either brake raise num_stop and are logged through the
 * callback given at initialisation.
 */
#include "tulo/media/arq/arq_snd.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tulo/include/linux/tulo_common_lin.h"
#include "support/dblog_capture.h"

namespace arq_snd_test {
namespace {

struct ArqDel {
  void operator()(arq_snd_t* as) const { arq_snd_fin(as); }
};
using ArqPtr = std::unique_ptr<arq_snd_t, ArqDel>;

// ctx is the first argument of arq_snd_init(), so a test that installs this callback must pass a
// vector of strings that outlives the state. Text beyond 255 characters is cut off.
void log_cb(void* ctx, const char* fmt, ...) {
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  static_cast<std::vector<std::string>*>(ctx)->push_back(line);
}

TEST(ArqSnd, InitialLimiterAndRtt) {
  std::vector<std::string> lines;
  ArqPtr as(arq_snd_init(&lines, log_cb, tulo_media_word(TULO_MEDIA_VIDEO, 2), 12000, 1000000));
  ASSERT_TRUE(as);
  EXPECT_EQ(as->media_id, 2);
  // 1,000,000 / 40 = 25,000, and 1,000,000 / 1406 = 711.2, rounded down to 711.
  EXPECT_EQ(as->rtt_us, 25000u) << "buffer time / 40";
  EXPECT_EQ(as->num_limit, 711) << "buffer time / 1406";
  // -1 lies outside the 16-bit range of a received app_seq, so it cannot be mistaken for one.
  EXPECT_EQ(as->app_seq, -1);
  EXPECT_EQ(as->ewma_decay, 0.1);
  tmv now;
  tmv_get(&now);
  int32_t due_ms = 0;
  // The first update is due one interval, 1 s, after initialisation. The clock is read a little
  // later, so at most 1000 ms remain; the lower bound tolerates up to about 100 ms of delay.
  EXPECT_EQ(tmv_sub_2msec(&as->tmv_update, &now, &due_ms), 1);
  EXPECT_GT(due_ms, 900);
  EXPECT_LE(due_ms, 1000);
}

TEST(ArqSnd, RttIsClamped) {
  ArqPtr as(arq_snd_init(nullptr, nullptr, tulo_media_word(TULO_MEDIA_VIDEO, 0), 0, 1000000));
  // The cases share one state and depend on their order: 50 is raised to 100, 9,000,000 is cut to
  // 5,000,000, and -1 is ignored, which leaves the 123456 of the case before it.
  struct Case {
    int32_t in;
    uint32_t want;
  } cases[] = {{50, 100}, {9000000, 5000000}, {123456, 123456}, {-1, 123456}};
  for (const auto& c : cases) {
    arq_set_rtt(as.get(), c.in);
    EXPECT_EQ(as->rtt_us, c.want) << c.in;
  }
}

TEST(ArqSnd, LimiterRefusals) {
  struct Case {
    const char* what;
    int32_t req_num;
    uint32_t mode, nackcnt;
    int32_t want;
  } cases[] = {
      {"entry count 2 is never limited", 40, ARQ_MODE_ENTRIES, 2, 1},
      {"entry count 5 is limited", 40, ARQ_MODE_ENTRIES, 5, TULO_LIMIT},
      {"entry counts 3 and 9 are limited", 40, ARQ_MODE_ENTRIES, 9, TULO_LIMIT},
      {"entry count 10 is never limited", 40, ARQ_MODE_ENTRIES, 10, 1},
      {"bit-run requests are limited", 40, ARQ_MODE_BITRUN, 0, TULO_LIMIT},
      {"req_num 32: nothing refused", 32, ARQ_MODE_BITRUN, 5, 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    ArqPtr as(arq_snd_init(&lines, log_cb, tulo_media_word(TULO_MEDIA_VIDEO, 0), 0, 1000000));
    // Puts the count at the limit, so that the outcome depends on the case alone: req_num must
    // exceed 32, and in entry mode the NACK count must lie between 3 and 9.
    as->num_arq = as->num_limit;
    as->req_num = c.req_num;
    as->mode = c.mode;
    // A fixed time makes the log prefix predictable: 56 microseconds are padded to six digits,
    // giving 1234.000056.
    tmv now{1234, 56};
    EXPECT_EQ(arq_check_arqlimit(as.get(), &now, 77, 0, c.nackcnt), c.want) << c.what;
    EXPECT_EQ(as->num_stop, c.want == TULO_LIMIT ? 1 : 0) << c.what;
    EXPECT_EQ(lines.size(), c.want == TULO_LIMIT ? 1u : 0u) << c.what;
    if (!lines.empty()) {
      EXPECT_NE(lines[0].find("1234.000056 ########   rcv nack 77"), std::string::npos) << lines[0];
    }
  }
  // Below the limit nothing is refused.
  ArqPtr as(arq_snd_init(nullptr, nullptr, tulo_media_word(TULO_MEDIA_VIDEO, 0), 0, 1000000));
  // The same kind of request that the table refuses in bit-run mode, but here num_arq still has
  // its starting value, below the limit.
  as->req_num = 40;
  as->mode = ARQ_MODE_BITRUN;
  EXPECT_EQ(arq_check_arqlimit(as.get(), nullptr, 1, 0, 0), 1);
}

TEST(ArqSnd, LimiterUpdate) {
  struct Case {
    const char* what;
    // Video takes rate / 2 - retry - parity: 500,000 - 200,000 = 300,000 bytes/s, and ten seconds
    // of 1000-byte packets at that rate make 3000. In the second case 50,000 - 100,000 would be
    // negative, so the minimum rate of 20,000 applies and the limit is 200.
    uint8_t type;
    uint32_t rate, retry, parity;
    int32_t want_rate, want_limit;
  } cases[] = {
      // window 1 s / 0.1 = 10 s; limit = 10 x rate / 1000.
      {"video: half the rate less retransmission and parity", TULO_MEDIA_VIDEO, 1000000, 100000, 100000, 300000, 3000},
      {"video: never below the minimum rate", TULO_MEDIA_VIDEO, 100000, 100000, 0, 20000, 200},
      {"audio: a fixed budget", TULO_MEDIA_AUDIO, 0, 0, 0, 250000, 2500},
  };
  for (const auto& c : cases) {
    ArqPtr as(arq_snd_init(nullptr, nullptr, tulo_media_word(c.type, 0), 20000, 1000000));
    // A non-zero count, to show that the update starts a new counting period.
    as->num_arq = 7;
    ASSERT_EQ(arq_update_arqlimit(as.get(), 1000, c.rate, c.retry, c.parity, 1000000, 0.0), 1) << c.what;
    EXPECT_EQ(as->rate, c.want_rate) << c.what;
    EXPECT_EQ(as->num_limit, c.want_limit) << c.what;
    EXPECT_EQ(as->num_arq, 0) << c.what;
  }
  ArqPtr as(arq_snd_init(nullptr, nullptr, tulo_media_word(TULO_MEDIA_VIDEO, 0), 0, 1000000));
  // With a rate and a minimum rate of 0 the computed limit is 0, so 50 comes from the floor. A
  // negative decay is refused, and so is a packet size of 0, by which the limit would be divided.
  ASSERT_EQ(arq_update_arqlimit(as.get(), 1400, 0, 0, 0, 100000, 0.5), 1);
  EXPECT_EQ(as->num_limit, 50) << "raised to the floor";
  EXPECT_EQ(arq_update_arqlimit(as.get(), 1400, 0, 0, 0, 100000, -0.5), -1);
  EXPECT_EQ(arq_update_arqlimit(as.get(), 0, 0, 0, 0, 100000, 0.1), -1) << "no packet size";
}

TEST(ArqSnd, LimiterIntervalWithTheClockSeam) {
  ArqPtr as(arq_snd_init(nullptr, nullptr, tulo_media_word(TULO_MEDIA_VIDEO, 0), 0, 100000));  // 100 ms
  // Starts at a value the call does not produce, so the 0 below shows that refresh is written even
  // when no update is due.
  uint32_t refresh = 9;
  tmv now;
  tmv_get(&now);
  ASSERT_EQ(arq_check_arqlimit_interval(as.get(), &now, &refresh), 1);
  EXPECT_EQ(refresh, 0u);
  // Moves the clock 102 ms ahead, past the 100 ms interval, without sleeping. It is reset as soon
  // as now has been read, so the shift does not leak into later tests.
  tulo_clock_test_shift(102000);
  tmv_get(&now);
  tulo_clock_test_reset();
  ASSERT_EQ(arq_check_arqlimit_interval(as.get(), &now, &refresh), 1);
  EXPECT_EQ(refresh, 1u);
  int32_t due_ms = 0;
  EXPECT_EQ(tmv_sub_2msec(&as->tmv_update, &now, &due_ms), 1);
  // Exactly 100, since the next due time is counted from the now passed in and not from a fresh
  // clock reading.
  EXPECT_EQ(due_ms, 100);
  EXPECT_EQ(arq_check_arqlimit_interval(as.get(), nullptr, &refresh), -1);
}

// The limiter's parameters from an interval, and the counts cleared.
TEST(ArqSnd, LimiterInitAndClearedCounts) {
  DblogCapture cap;
  arq_snd_t* as = arq_snd_init(nullptr, nullptr, tulo_media_word(TULO_MEDIA_VIDEO, 0), 8000, 1000000);
  ASSERT_NE(as, nullptr);
  const tmv now{100, 500000};
  // Non-zero counts, so that the zeros below must come from the call.
  as->num_arq = 5;
  as->num_stop = 2;
  ASSERT_EQ(arq_init_arqlimit_param(as, &now, 16000, 2000000), 1);
  EXPECT_EQ(as->interval_us, 2000000u);
  EXPECT_EQ(as->tmv_update.sec, 102);
  EXPECT_EQ(as->tmv_update.usec, 500000);
  EXPECT_EQ(as->num_limit, 1422);  // 2,000,000 / 1406
  EXPECT_EQ(as->minrate, 16000u);
  EXPECT_DOUBLE_EQ(as->ewma_decay, 0.1);
  EXPECT_EQ(as->num_arq, 0);
  EXPECT_EQ(as->num_stop, 0);
  // The line already reports num_arq 0, so the count is cleared before the line is written.
  EXPECT_TRUE(cap.has("init arqlimit param  interval_us 2000000 num_arq 0 num_limit 1422 minrate 16000"));
  as->num_arq = 7;
  as->num_stop = 3;
  EXPECT_EQ(arq_clear_arqlimit_cnt(as), 1);
  EXPECT_EQ(as->num_arq, 0);
  EXPECT_EQ(as->num_stop, 0);
  EXPECT_EQ(as->num_limit, 1422);
  EXPECT_EQ(arq_clear_arqlimit_cnt(nullptr), -1);
  EXPECT_EQ(arq_init_arqlimit_param(as, nullptr, 1, 1), -1);
  arq_snd_fin(as);
}

// The retransmission budget: full at the first refill, refilled with time
// at the limiter's rate up to a buffer time of it, and a request that does
// not fit is refused with the stop line, whatever its count.
TEST(ArqSnd, RepairBudget) {
  std::vector<std::string> lines;
  ArqPtr as(arq_snd_init(&lines, log_cb, tulo_media_word(TULO_MEDIA_VIDEO, 0), 20000, 200000));
  ASSERT_TRUE(as);
  const tmv t0{100, 0};
  // Half of 1,000,000 less 200,000 of retransmission and parity: 300,000
  // bytes/s; 200 ms of it.
  arq_refill_repair(as.get(), &t0, {1000000, 100000, 100000, 0, 0}, 200000);
  EXPECT_EQ(as->repair_bytes, 60000) << "starts full";
  EXPECT_EQ(arq_check_repair(as.get(), &t0, 7, 1400), 1);
  // Leaves 60,000 - 59,000 = 1000 bytes, too few for a 1400-byte packet. The next 10 ms add 3000,
  // and with 4000 the same packet fits.
  arq_use_repair(as.get(), 59000);
  EXPECT_EQ(arq_check_repair(as.get(), &t0, 7, 1400), TULO_LIMIT);
  EXPECT_EQ(as->num_stop, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("rcv nack 7 prty 0 limit"), std::string::npos) << lines[0];
  const tmv t10{100, 10000};
  arq_refill_repair(as.get(), &t10, {1000000, 100000, 100000, 0, 0}, 200000);
  EXPECT_EQ(as->repair_bytes, 4000) << "10 ms of 300,000 bytes/s";
  EXPECT_EQ(arq_check_repair(as.get(), &t10, 7, 1400), 1);
  arq_refill_repair(as.get(), &t0, {1000000, 100000, 100000, 0, 0}, 200000);
  EXPECT_EQ(as->repair_bytes, 4000) << "time running backwards adds nothing";
  const tmv t5s{105, 0};
  // Almost five seconds at 300,000 bytes/s would add about 1.5 million bytes; the cap is 200 ms of
  // that rate, 60,000.
  arq_refill_repair(as.get(), &t5s, {1000000, 100000, 100000, 0, 0}, 200000);
  EXPECT_EQ(as->repair_bytes, 60000) << "no more than the buffer time's worth";

  struct Case {
    const char* what;
    uint8_t type;
    arq_repair_rates_t rates;
    uint32_t window_us;
    int64_t want;
  } cases[] = {
      {"video at the minimum rate", TULO_MEDIA_VIDEO, {0, 0, 0, 0, 0}, 200000, 4000},
      {"never less than a packet", TULO_MEDIA_VIDEO, {0, 0, 0, 0, 0}, 10000, ARQ_REPAIR_BKT_MIN},
      {"audio: the fixed budget", TULO_MEDIA_AUDIO, {0, 0, 0, 0, 0}, 200000, 50000},
      // 500,000 maximum, 300,000 of originals and parity sent: 200,000 of
      // room, above the limiter's 500,000 / 2 - 100,000 - 100,000.
      {"video: the room below the maximum", TULO_MEDIA_VIDEO, {500000, 100000, 100000, 400000, 500000}, 200000,
       40000},
      // However much is resent, the room stays what the originals and
      // parity leave: forged requests cannot widen it.
      {"video: retransmissions do not widen the room", TULO_MEDIA_VIDEO, {500000, 5000000, 100000, 5300000, 500000},
       200000, 40000},
      {"video: no room, the limiter's rate", TULO_MEDIA_VIDEO, {1000000, 100000, 100000, 700000, 500000}, 200000,
       60000},
      {"audio: no room counted", TULO_MEDIA_AUDIO, {0, 0, 0, 0, 500000}, 200000, 50000},
  };
  for (const auto& c : cases) {
    // A fresh state for each case, so this first refill fills the budget and repair_bytes is
    // simply rate times window: 20,000 bytes/s over 200 ms gives 4000. Over 10 ms it would give
    // 200, so the one-packet minimum applies.
    ArqPtr a(arq_snd_init(nullptr, nullptr, tulo_media_word(c.type, 0), 20000, 200000));
    arq_refill_repair(a.get(), &t0, c.rates, c.window_us);
    EXPECT_EQ(a->repair_bytes, c.want) << c.what;
  }
}

}  // namespace
}  // namespace arq_snd_test
