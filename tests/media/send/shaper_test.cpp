/*
 * Checks the shaper's rate, bucket, turbo, boost and ceiling arithmetic by calling it directly,
 * with no media or network behind it. Tests build a shaper with make(), queue bytes with
 * shaper_add_byte and then follow the order a sender uses: shaper_get_token with a time, then
 * shaper_update with the bytes sent. Times are computed from the shaper's own stamps with plus_us,
 * so a refill has an exact expected value and no test sleeps. Where the shaper reads the library
 * clock itself, the test shifts or freezes that clock, which is process-wide and so must be reset
 * afterwards.
 */
#include "tulo/media/send/shaper.h"

#include <gtest/gtest.h>

#include <memory>

#include "tulo/include/linux/tulo_common_lin.h"

namespace {

// Ties shaper_fin to the pointer's lifetime, so a failed ASSERT, which returns from the test at
// once, still releases the shaper.
struct ShpDel {
  void operator()(shaper_t* s) const { shaper_fin(s); }
};
using ShpPtr = std::unique_ptr<shaper_t, ShpDel>;

// The defaults give the plainest shaper: bkt 0 asks for an automatic bucket size, var_turbo 0
// leaves the fixed turbo in charge, and boost 0 keeps the boost buckets out of play.
ShpPtr make(uint8_t type, uint32_t kind, uint32_t max_rate, uint32_t rate, uint32_t bkt = 0, uint32_t var_turbo = 0,
            float boost = 0.0f) {
  return ShpPtr(shaper_init(tulo_media_word(type, 0), 0, kind, max_rate, rate, bkt, var_turbo, boost));
}

// Works on a copy and carries whole seconds: 999,500 us plus 1,000 gives one second more and 500
// us. The sum must not be negative, because the division truncates toward zero and would leave a
// negative usec.
tmv plus_us(const tmv& t, int64_t us) {
  tmv r = t;
  int64_t u = r.usec + us;
  r.sec += u / 1000000;
  r.usec = static_cast<int32_t>(u % 1000000);
  return r;
}

TEST(Shaper, RateFloorAndExtension) {
  struct Case {
    const char* what;
    uint8_t type;
    uint32_t kind;
    uint32_t rate;
    uint32_t want;
    // Comes last with a default so that only the saturating row has to give its own maximum.
    uint32_t max_rate = 1000000;
  } cases[] = {
      {"video RTP below the floor", TULO_MEDIA_VIDEO, SHP_KIND_RTP, 7000, 8000},
      {"audio RTP: no floor", TULO_MEDIA_AUDIO, SHP_KIND_RTP, 7000, 7350},
      {"video RTCP: floor of one byte", TULO_MEDIA_VIDEO, SHP_KIND_RTCP, 7000, 7350},
      {"video RTP above the floor", TULO_MEDIA_VIDEO, SHP_KIND_RTP, 100000, 105000},
      {"huge rate saturates", TULO_MEDIA_VIDEO, SHP_KIND_SHAR, 4294967295u, 4294967295u, 4294967295u},
      {"above the maximum: held at it", TULO_MEDIA_VIDEO, SHP_KIND_RTP, 4000000, 1050000},
      {"audio above the maximum: held at it", TULO_MEDIA_AUDIO, SHP_KIND_RTP, 4000000, 1050000},
  };
  // The rate in force is the requested rate, held at the maximum, plus 5 %: 4,000,000 against
  // 1,000,000 gives 1,050,000. The video floor applies to the result and is not itself extended:
  // 7,000 becomes 7,350, is raised to 8,000, and does not become 8,400.
  for (const auto& c : cases) {
    auto s = make(c.type, c.kind, c.max_rate, c.rate);
    ASSERT_TRUE(s);
    EXPECT_EQ(shaper_get_shp_rate(s.get()), c.want) << c.what;
  }
}

// Rate feedback that follows the measured send rate (retransmissions
// included) never lifts the shaper past its maximum, and a lower maximum
// brings the rate in force down with it.
TEST(Shaper, RateStaysWithinTheMaximum) {
  auto s = make(TULO_MEDIA_VIDEO, SHP_KIND_RTP, 250000, 200000, 0, 1);
  ASSERT_TRUE(s);
  EXPECT_EQ(shaper_get_shp_rate(s.get()), 210000u);
  // The request is cut to the maximum before the 5 % is added: 250,000 x 1.05 = 262,500.
  shaper_set_rate(s.get(), 5000000, 5000000, 0);
  EXPECT_EQ(shaper_get_shp_rate(s.get()), 262500u);
  shaper_set_maxrate(s.get(), 100000, 0);
  EXPECT_EQ(shaper_get_shp_rate(s.get()), 105000u);
  // 5,000 x 1.05 is 5,250, under the video floor, so here the floor wins over the maximum.
  shaper_set_maxrate(s.get(), 5000, 0);
  EXPECT_EQ(shaper_get_shp_rate(s.get()), SHP_RATE_MIN_VIDEO_RTP) << "the video floor stays";
  shaper_set_maxrate(s.get(), 250000, 0);
  shaper_set_rate(s.get(), 100000, 100000, 0);
  EXPECT_EQ(shaper_get_shp_rate(s.get()), 105000u) << "below the maximum: as asked";
}

TEST(Shaper, BucketSize) {
  struct Case {
    const char* what;
    uint32_t max_rate, bkt, want;
  } cases[] = {
      {"bucket 1 is raised to the minimum", 100000, 1, 1500},
      {"automatic: 150 ms of the maximum", 12500, 0, 1875},
      {"automatic, small maximum", 5000, 0, 1500},
      {"given", 100000, 20000, 20000},
      {"no maximum: the shaping rate stands in", 0, 0, 15750},
  };
  // The automatic size is 150 ms of the maximum, never under 1,500: 5,000 bytes/s gives 750 and is
  // raised. With no maximum the extended rate is used, 105,000 x 0.15 = 15,750.
  for (const auto& c : cases) {
    auto s = make(TULO_MEDIA_VIDEO, SHP_KIND_RTP, c.max_rate, 100000, c.bkt);
    EXPECT_EQ(shaper_get_bktsize(s.get()), c.want) << c.what;
  }
}

TEST(Shaper, IdleQueueGetsNoStoredTokens) {
  auto s = make(TULO_MEDIA_VIDEO, SHP_KIND_RTP, 1000000, 100000);  // 105,000 bytes/s, bucket 150,000
  tmv created = s->lastsnd;
  // Only the library clock moves, and it must move before the bytes are added: shaper_add_byte on
  // an empty queue stamps lastsnd from that clock.
  tulo_clock_test_shift(10000000);  // ten idle seconds
  shaper_add_byte(s.get(), 5000);
  tulo_clock_test_reset();
  int32_t idle_ms = 0;
  ASSERT_EQ(tmv_sub_2msec(&s->lastsnd, &created, &idle_ms), 1);
  EXPECT_GE(idle_ms, 10000) << "the clock restarts when data arrives";
  // Counted from the new stamp, 10 ms at 105 bytes per ms is 1,050, and the refill adds one. Had
  // the idle time counted, the bucket would be full at 150,000.
  tmv now = plus_us(s->lastsnd, 10000);
  EXPECT_EQ(shaper_get_token(s.get(), &now), 1051) << "10 ms of the rate plus one, not a full bucket";
  EXPECT_EQ(shaper_get_addbyte(s.get()), 5000u);
}

TEST(Shaper, OverdraftIsRepaidFirst) {
  auto s = make(TULO_MEDIA_VIDEO, SHP_KIND_RTP, 1000000, 100000);
  shaper_add_byte(s.get(), 3000);
  tmv t = plus_us(s->lastsnd, 1000);
  ASSERT_EQ(shaper_get_token(s.get(), &t), 106);
  // The update takes the whole packet even though only 106 tokens are there: 106 - 1,400 = -1,294.
  // The next 10 ms bring 1,051, which leaves -243, so the queue still has to wait.
  ASSERT_EQ(shaper_update(s.get(), 1400), 1);
  EXPECT_EQ(s->tokens, -1294);
  t = plus_us(t, 10000);
  EXPECT_EQ(shaper_get_token(s.get(), &t), -243);
  EXPECT_EQ(shaper_get_addbyte(s.get()), 1600u);
  // The debt can be forgiven.
  EXPECT_EQ(shaper_clear_debt(s.get()), 1);
  EXPECT_EQ(s->tokens, 0);
  // An empty queue collects nothing.
  ASSERT_EQ(shaper_update(s.get(), 1600), 1);
  t = plus_us(t, 100000);
  EXPECT_EQ(shaper_get_token(s.get(), &t), 0);
}

TEST(Shaper, FixedTurboThenRefresh) {
  auto s = make(TULO_MEDIA_VIDEO, SHP_KIND_RTP, 1000000, 100000);
  shaper_add_byte(s.get(), 1000000);
  tmv start = s->refresh_tmv;
  tmv t = plus_us(start, 500000);
  shaper_get_token(s.get(), &t);
  // An update of 0 bytes spends nothing but still runs the turbo check. It takes no time argument,
  // so the shaper_get_token just before it is what moves the check to t.
  ASSERT_EQ(shaper_update(s.get(), 0), 1);
  EXPECT_EQ(s->bl_turbo, 0u) << "500 ms";
  t = plus_us(start, 501000);
  shaper_get_token(s.get(), &t);
  ASSERT_EQ(shaper_update(s.get(), 0), 1);
  EXPECT_EQ(s->bl_turbo, 1u) << "501 ms";
  EXPECT_EQ(s->codec_byte, 0u);
  // Turbo tokens come at 1.6 times the rate.
  shaper_update(s.get(), static_cast<uint32_t>(s->tokens));
  // With the tokens spent to zero, this reading shows one millisecond of turbo alone: 105,000 x
  // 1.6 = 168,000 bytes/s, so 168 plus one.
  t = plus_us(t, 1000);
  EXPECT_EQ(shaper_get_token(s.get(), &t), 169);
  // Turbo time counts from the update that switched it on, at 501 ms, not from when the bytes were
  // queued. Both limits are exclusive: exactly 500 ms and exactly 1,000 ms change nothing yet.
  tmv turbo_start = plus_us(start, 501000);
  t = plus_us(turbo_start, 1000000);
  shaper_get_token(s.get(), &t);
  EXPECT_EQ(shaper_update(s.get(), 0), 1) << "1000 ms in turbo";
  t = plus_us(turbo_start, 1001000);
  shaper_get_token(s.get(), &t);
  EXPECT_EQ(shaper_update(s.get(), 0), -1) << "1001 ms in turbo: send everything";
  // Dropping more than queued empties the queue and ends turbo.
  EXPECT_EQ(shaper_del_byte(s.get(), -1), -1);
  // Deleting more than the 1,000,000 bytes queued stops at zero instead of wrapping the unsigned
  // count.
  EXPECT_EQ(shaper_del_byte(s.get(), 2000000), 1);
  EXPECT_EQ(shaper_get_addbyte(s.get()), 0u);
  EXPECT_EQ(s->bl_turbo, 0u);
  EXPECT_EQ(s->bl_refreshed, 1u);
}

TEST(Shaper, VariableTurboAndFixedRate) {
  auto s = make(TULO_MEDIA_VIDEO, SHP_KIND_RTP, 1000000, 100000, 0, 1);
  shaper_add_byte(s.get(), 1000000);
  shaper_set_turbo_ratio(s.get(), 2.0f);
  tmv t = plus_us(s->lastsnd, 1000);
  // 105 bytes per ms x 2.0, plus one. Spending exactly 211 next empties the bucket, so the
  // following reading shows the fixed rate alone.
  EXPECT_EQ(shaper_get_token(s.get(), &t), 211);
  shaper_update(s.get(), 211);
  shaper_set_fixed_rate(s.get(), 1, 1000000);
  t = plus_us(t, 1000);
  // A fixed rate is used as given: 1,000 bytes per ms plus one, with neither the 5 % nor the turbo
  // ratio of 2.0 applied.
  EXPECT_EQ(shaper_get_token(s.get(), &t), 1001);
  shaper_update(s.get(), 1001);
  // A variable-turbo shaper never enters turbo or refresh mode itself.
  t = plus_us(t, 5000000);
  shaper_get_token(s.get(), &t);
  EXPECT_EQ(shaper_update(s.get(), 0), 1);
  EXPECT_EQ(s->bl_turbo, 0u);
  shaper_reset(s.get());
  EXPECT_EQ(s->bl_fixed_rate, 0u);
  EXPECT_EQ(shaper_get_shp_rate(s.get()), 0u);
  EXPECT_EQ(s->turbo_ratio, 1.0f);
}

TEST(Shaper, BoostRate) {
  struct Case {
    const char* what;
    uint32_t cap, used, want;
  } cases[] = {
      {"no rate in use: base x ratio", 80000, 0, 40000},
      {"rate in use above twice the boost", 80000, 100000, 0},
      {"shrinks by the excess", 80000, 50000, 30000},
      {"base capped by the shaping rate", 200000, 0, 52500},
  };
  // The boost is half the base, less what the rate in use exceeds it by: 40,000 - (50,000 -
  // 40,000) = 30,000, and nothing once the use reaches twice the boost. The base is held at the
  // shaping rate: 200,000 counts as 105,000, giving 52,500.
  for (const auto& c : cases) {
    auto s = make(TULO_MEDIA_VIDEO, SHP_KIND_RTP, 1000000, 100000, 0, 1, 0.5f);
    shaper_set_rate(s.get(), 100000, c.cap, c.used);
    EXPECT_EQ(s->boost_rate, c.want) << c.what;
  }
}

TEST(Shaper, BoostBucketFillsWhileTheQueueIsEmpty) {
  auto s = make(TULO_MEDIA_VIDEO, SHP_KIND_RTP, 1000000, 100000, 0, 1, 0.5f);
  ASSERT_EQ(s->bl_boost_on, 1u);
  shaper_set_rate(s.get(), 100000, 80000, 0);  // base 80,000, boost 40,000 bytes/s
  shaper_set_maxrate(s.get(), 1000000, 0);      // bucket 150,000
  EXPECT_EQ(s->boost_bktsize, 75000);
  // 150,000 bytes at 105,000 bytes/s last about 1.43 s, and 80,000 bytes/s over that time is
  // 114,285, rounded down.
  EXPECT_EQ(s->base_bktsize, 114285) << "the base bucket spans the main bucket's time";
  shaper_add_byte(s.get(), 1000);
  shaper_del_byte(s.get(), 1000);
  tmv t = plus_us(s->boost_lastsnd, 100000);
  // The call returns 0 for the empty queue, yet it also refills the boost bucket: 100 ms of 40,000
  // bytes/s plus one is 4,001.
  EXPECT_EQ(shaper_get_token(s.get(), &t), 0);
  EXPECT_EQ(shaper_get_boost_byte(s.get()), 4001);
  shaper_use_boost_byte(s.get(), 4000);
  EXPECT_EQ(shaper_get_boost_byte(s.get()), 1);
  shaper_set_boost(s.get(), 0);
  EXPECT_EQ(shaper_get_boost_byte(s.get()), 0);
  EXPECT_EQ(shaper_check_turbo(s.get()), 0);
  shaper_add_byte(s.get(), 26251);  // above 250 ms of 105,000 bytes/s
  EXPECT_EQ(shaper_check_turbo(s.get()), 1);
}

// A video shaper's ceiling refills from the time elapsed at the maximum
// rate x 1.05, whatever the shaping rate, the turbo or a fixed rate, and
// holds at most the bucket: it starts full, a charge past it is a debt,
// the fractions of a byte are kept, a clear or a reset leaves it, and a
// new maximum takes over from the moment it is set.
TEST(Shaper, CeilingRefillsAtTheMaximumWhateverTheRate) {
  struct ClockGuard {
    ~ClockGuard() { tulo_clock_test_reset(); }
  } cg;
  // The ceiling's start time comes from the library clock, so freezing it before make() lets t0
  // match that start exactly.
  tulo_clock_test_freeze();
  auto s = make(TULO_MEDIA_VIDEO, SHP_KIND_RTP, 100000, 50000, 0, 1);  // 105,000 bytes/s, bucket 15,000
  ASSERT_TRUE(s);
  tmv t0;
  tmv_get(&t0);
  EXPECT_EQ(shaper_get_ceiling(s.get(), &t0), 15000) << "full at the start";
  shaper_use_ceiling(s.get(), 15000 + 2000);
  EXPECT_EQ(shaper_get_ceiling(s.get(), &t0), -2000) << "a charge past it is a debt";
  // A turbo of 100 and a fixed 10,000,000 bytes/s would swamp the numbers below if either reached
  // the ceiling.
  shaper_set_turbo_ratio(s.get(), 100.0f);
  shaper_set_fixed_rate(s.get(), 1, 10000000);
  tmv t = plus_us(t0, 20000);
  // 2,100 bytes less the debt of 2,000; unlike the token refill, no extra byte is added.
  EXPECT_EQ(shaper_ceiling_at(s.get(), &t), 100) << "20 ms of 105,000 bytes/s less the debt";
  EXPECT_EQ(shaper_get_ceiling(s.get(), &t0), -2000) << "a look ahead changes nothing";
  // 10.5 bytes in 100 steps of 1 us: the fractions add up.
  for (int i = 1; i <= 100; i++) {
    tmv u = plus_us(t0, i);
    (void)shaper_get_ceiling(s.get(), &u);
  }
  EXPECT_EQ(s->ceil_tokens, -2000 + 10);
  shaper_clear(s.get());
  shaper_reset(s.get());
  EXPECT_EQ(s->ceil_tokens, -1990) << "the clears leave it";
  t = plus_us(t0, 10000000);
  EXPECT_EQ(shaper_get_ceiling(s.get(), &t), 15000) << "ten seconds fill only the bucket";
  shaper_use_ceiling(s.get(), 15000);
  // The reading an hour earlier adds nothing but becomes the new reference. Otherwise the refill
  // would stall until the clock caught up again.
  t.sec -= 3600;
  EXPECT_EQ(shaper_get_ceiling(s.get(), &t), 0) << "a clock stepped back adds nothing";
  t = plus_us(t, 10000);
  EXPECT_EQ(shaper_get_ceiling(s.get(), &t), 1050) << "and counts on from there";
  // A lower maximum: the bucket shrinks at once, the refill follows it.
  tulo_clock_test_shift(10000000);
  shaper_set_maxrate(s.get(), 20000, 0);  // 21,000 bytes/s, bucket 3,000
  tmv now;
  tmv_get(&now);
  EXPECT_EQ(shaper_get_ceiling(s.get(), &now), 3000);
  shaper_use_ceiling(s.get(), 3000);
  t = plus_us(now, 100000);
  EXPECT_EQ(shaper_get_ceiling(s.get(), &t), 2100);
}

TEST(Shaper, OnlyAVideoRtpShaperHasACeiling) {
  struct ClockGuard {
    ~ClockGuard() { tulo_clock_test_reset(); }
  } cg;
  tulo_clock_test_freeze();
  struct Case {
    const char* what;
    uint8_t type;
    uint32_t kind;
    bool ceiling;
  } cases[] = {
      {"video RTP", TULO_MEDIA_VIDEO, SHP_KIND_RTP, true},
      {"video RTCP", TULO_MEDIA_VIDEO, SHP_KIND_RTCP, false},
      {"audio RTP", TULO_MEDIA_AUDIO, SHP_KIND_RTP, false},
  };
  for (const auto& c : cases) {
    auto s = make(c.type, c.kind, 100000, 50000);
    ASSERT_TRUE(s);
    tmv now;
    tmv_get(&now);
    // 20,000 is more than the 15,000 bucket, so a shaper with a ceiling shows a debt of 5,000,
    // while the others ignore the charge and report INT32_MAX, meaning no limit.
    shaper_use_ceiling(s.get(), 20000);
    EXPECT_EQ(shaper_get_ceiling(s.get(), &now), c.ceiling ? 15000 - 20000 : INT32_MAX) << c.what;
    EXPECT_EQ(shaper_ceiling_at(s.get(), &now), c.ceiling ? 15000 - 20000 : INT32_MAX) << c.what;
  }
  auto fast = make(TULO_MEDIA_VIDEO, SHP_KIND_RTP, 100000, 50000);
  ASSERT_TRUE(fast);
  shaper_set_ceiling(fast.get(), 0);
  tmv t{};
  tmv_get(&t);
  shaper_use_ceiling(fast.get(), 20000);
  EXPECT_EQ(shaper_get_ceiling(fast.get(), &t), INT32_MAX) << "turned off";
  EXPECT_EQ(shaper_get_ceiling(nullptr, &t), INT32_MAX);
  shaper_use_ceiling(nullptr, 1);
}

TEST(Shaper, NullIsHarmless) {
  tmv t{};
  EXPECT_EQ(shaper_get_token(nullptr, &t), 0);
  // 1 is the ordinary result; -1 would tell the caller to send everything.
  EXPECT_EQ(shaper_update(nullptr, 5), 1);
  EXPECT_EQ(shaper_get_addbyte(nullptr), 0u);
  shaper_add_byte(nullptr, 5);
  shaper_reset(nullptr);
  shaper_fin(nullptr);
}

// The base bucket of a boosting shaper: bytes taken from it, and the clear
// that keeps a debt but no credit.
TEST(Shaper, BaseBucketUseAndClear) {
  struct Case {
    const char* what;
    float boost;
    int32_t base, n;
    int32_t want_base, want_boost;
  };
  const Case cases[] = {
      {"credit is dropped", 0.5f, 500, 200, 0, 0},
      {"a debt stays", 0.5f, 100, 300, -200, 0},
      {"without boost the buckets stay", 0.0f, 500, 200, 500, 77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = make(TULO_MEDIA_VIDEO, SHP_KIND_RTP, 1000000, 100000, 0, 0, c.boost);
    ASSERT_NE(s, nullptr);
    // The fields are set by hand to reach credit and debt directly, without timing a refill.
    s->base_tokens = c.base;
    s->boost_tokens = 77;
    s->bl_fed = 1;
    shaper_use_base_byte(s.get(), 50);
    EXPECT_EQ(s->base_tokens, c.boost > 0 ? c.base - 50 : c.base);
    s->base_tokens = c.base;
    // The n bytes are taken first, then any credit left is dropped: 500 - 200 = 300 becomes 0,
    // while 100 - 300 = -200 is kept. The boost bucket's 77 goes in both cases.
    shaper_clear_with_base(s.get(), c.n);
    EXPECT_EQ(s->base_tokens, c.want_base);
    EXPECT_EQ(s->boost_tokens, c.want_boost);
    EXPECT_EQ(s->bl_fed, 1u);  // unlike shaper_clear
  }
  shaper_clear_with_base(nullptr, 1);
}

}  // namespace
