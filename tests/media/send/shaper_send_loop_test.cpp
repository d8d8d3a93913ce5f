#include "tulo/media/send/shaper_send_loop.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/dblog_capture.h"
#include "support/send_rig.h"
#include "tulo/media/buf/rtcpbuf.h"
#include "tulo/media/buf/ringbuf.h"
#include "tulo/media/send/rtp_data_send.h"
#include "tulo/media/send/shaper.h"
#include "tulo/media/send/shaper_media.h"
#include "tulo/runtime/ratedb.h"

namespace shaper_send_loop_test {
namespace {

using testsupport::sendrig::ago_us;
using testsupport::sendrig::Opts;
using testsupport::sendrig::Rig;

struct ClockGuard {
  ~ClockGuard() { tulo_clock_test_reset(); }
};

void give_tokens(shaper_t* s, int32_t n) {
  s->tokens = n;
  tmv_get(&s->lastsnd);
}

TEST(ShaperSendLoop, TokensLetTwoPacketsOut) {
  DblogCapture cap;  // also keeps the log lines off the test output
  ClockGuard cg;
  tulo_clock_test_freeze();  // the tokens left do not move with real time
  Opts o;
  o.rtpbktsize = 4000;
  Rig r(o);
  ASSERT_TRUE(r.ok());
  r.frame(1, 900, 3, 1400, nullptr);
  give_tokens(r.shp(), 2999);
  shaper_media_send_loop(r.m());
  EXPECT_EQ(r.wire.rtp_seqs(), (std::vector<uint16_t>{1, 2}));
  EXPECT_GE(r.shp()->tokens, 200);
  EXPECT_LT(r.shp()->tokens, 260);
  EXPECT_EQ(shaper_get_addbyte(r.shp()), 1400u);
}

TEST(ShaperSendLoop, PacketBiggerThanTheBucketIsSentOutsideTheBudget) {
  DblogCapture cap;  // also keeps the log lines off the test output
  Opts o;
  o.rtpbktsize = 1500;
  o.srtp_overhead = 100;  // 1500 bytes take 1600 on the wire
  Rig r(o);
  ASSERT_TRUE(r.ok());
  r.send(1, 900, 1, 1500);
  shaper_media_send_loop(r.m());
  EXPECT_EQ(r.wire.rtp_count(), 1u);
  EXPECT_TRUE(cap.has("failsendpkt_size(1600) > maxpktsize(1500)"));
  EXPECT_TRUE(cap.has("PKT_TOO_BIG but sent. pkt_size(1600) bigger than bucket size(1500)"));
  EXPECT_EQ(shaper_get_addbyte(r.shp()), 0u);
}

TEST(ShaperSendLoop, TurboRatioIsClamped) {
  DblogCapture cap;  // also keeps the log lines off the test output
  struct Case {
    const char* name;
    int64_t age_us;
    uint32_t n, size;
    float want;
  } cases[] = {{"far more than the rate can carry", 200000, 30, 1400, 1.5f}, {"little to send", 0, 1, 200, 1.0f}};
  for (const auto& c : cases) {
    Rig r;
    ASSERT_TRUE(r.ok());
    tmv ft = ago_us(c.age_us);
    r.frame(1, 900, c.n, c.size, &ft);
    shaper_media_send_loop(r.m());
    EXPECT_FLOAT_EQ(r.shp()->turbo_ratio, c.want) << c.name;
  }
}

TEST(ShaperSendLoop, LateFrameRefreshIsBoundedTo100ms) {
  DblogCapture cap;  // also keeps the log lines off the test output
  ClockGuard cg;
  Rig r;
  ASSERT_TRUE(r.ok());
  tmv ft = ago_us(550000);  // 50 ms past a 500 ms receiver buffer
  r.frame(1, 900, 20, 1000, &ft);
  r.wire.shift_us = 30000;  // each send takes 30 ms
  shaper_media_send_loop(r.m());
  EXPECT_EQ(r.wire.rtp_count(), 4u);
  EXPECT_TRUE(cap.has("shaper refresh. sendfrombuff break"));
  EXPECT_TRUE(cap.has("return because sending break"));
}

TEST(ShaperSendLoop, RefreshStopsOnceTheHeadFrameIsInTime) {
  DblogCapture cap;  // also keeps the log lines off the test output
  Rig r;
  ASSERT_TRUE(r.ok());
  tmv late = ago_us(550000);
  r.frame(1, 900, 3, 1000, &late);
  tmv now = ago_us(0);
  r.frame(4, 1800, 3, 1000, &now);
  give_tokens(r.shp(), -100000);  // the normal send would send nothing
  shaper_media_send_loop(r.m());
  EXPECT_EQ(r.wire.rtp_seqs(), (std::vector<uint16_t>{1, 2, 3}));
  EXPECT_TRUE(cap.has("past packet was flushed"));
}

TEST(ShaperSendLoop, ForcedDeletionFollowsTheNormalOneAt120msLate) {
  DblogCapture cap;  // also keeps the log lines off the test output
  ClockGuard cg;
  tulo_clock_test_freeze();  // the frames are exactly 620 ms old at the pass
  Opts o;
  o.shp_ref_del = 1;
  Rig r(o);
  ASSERT_TRUE(r.ok());
  tmv ft = ago_us(620000);
  r.frame(1, 900, 3, 1000, &ft);
  r.frame(4, 1800, 3, 1000, &ft);
  shaper_media_send_loop(r.m());
  EXPECT_TRUE(cap.has("force del start. max(rest_us -12"));
  EXPECT_EQ(r.wire.rtp_count(), 0u);
  EXPECT_EQ(r.unsent(), 0u);
  EXPECT_EQ(media_snd_state(r.m())->bl_renumber, 1u);
  EXPECT_EQ(media_snd_state(r.m())->renumber_outer_seq, 1u);
  EXPECT_EQ(r.m()->snd.bl_drop_p, 1u);
  EXPECT_EQ(rtp_data_snd_tick(r.m()) & RTP_DATA_EV_IDR_REQ, RTP_DATA_EV_IDR_REQ);
}

// The ceiling on the default rig (a video maximum of 125,000 bytes/s: a
// ceiling of 131,250 a second, 18,750 bytes full) and the frozen clock.
class ShaperCeiling : public ::testing::Test {
 protected:
  struct Frozen {
    Frozen() { tulo_clock_test_freeze(); }
    ~Frozen() { tulo_clock_test_reset(); }
  };
  void SetUp() override { ASSERT_TRUE(r.ok()); }
  // What the ceiling holds at now, and a charge, under the send lock.
  int32_t ceiling(const tmv& now) {
    media_snd_lock g(r.m());
    return shaper_get_ceiling(r.shp(), &now);
  }
  void use(uint32_t n) {
    media_snd_lock g(r.m());
    shaper_use_ceiling(r.shp(), n);
  }
  // The ceiling spent down to left: now.
  tmv leave(int32_t left) {
    tmv now{};
    tmv_get(&now);
    const int32_t full = ceiling(now);
    EXPECT_EQ(full, 18750);
    use(static_cast<uint32_t>(full - left));
    return now;
  }
  DblogCapture cap;  // also keeps the log lines off the test output
  Frozen frozen;
  Rig r;
};

// Late frames leave ahead of the shaper's rate, but within the ceiling. A
// pass lets out what the ceiling holds; the rest follows as it refills,
// whatever made the frames late.
TEST_F(ShaperCeiling, LateFramesLeaveWithinIt) {
  tmv ft = ago_us(550000);  // 50 ms past a 500 ms receiver buffer
  r.frame(1, 900, 40, 1000, &ft);
  shaper_media_send_loop(r.m());
  EXPECT_EQ(r.wire.rtp_count(), 18u) << "the bucket's 18,750 bytes";
  EXPECT_TRUE(cap.has("shaper refresh. ceiling spent after 18000 byte"));
  tulo_clock_test_shift(10000);  // 1,312 bytes more
  shaper_media_send_loop(r.m());
  EXPECT_EQ(r.wire.rtp_count(), 20u);
  tulo_clock_test_shift(1000000);
  shaper_media_send_loop(r.m());
  EXPECT_EQ(r.wire.rtp_count(), 38u) << "a full bucket again, no more";
}

// The normal send spends no more than the ceiling holds, whatever tokens
// the bucket and the turbo give.
TEST_F(ShaperCeiling, TokensBeyondItStayUnspent) {
  r.frame(1, 900, 10, 1000, nullptr);
  const tmv now = leave(2500);
  give_tokens(r.shp(), 9000);
  shaper_media_send_loop(r.m());
  EXPECT_EQ(r.wire.rtp_count(), 2u);
  EXPECT_EQ(ceiling(now), 500);
  EXPECT_EQ(shaper_get_addbyte(r.shp()), 8000u);
  // None at all: nothing goes.
  use(500);
  shaper_media_send_loop(r.m());
  EXPECT_EQ(r.wire.rtp_count(), 2u);
}

// A head that the bucket's tokens cover but the ceiling does not is
// planned for the step where the ceiling holds it.
TEST_F(ShaperCeiling, PlannedPassWaitsForIt) {
  r.frame(1, 900, 3, 1000, nullptr);
  const tmv now = leave(0);
  tmv due{};
  give_tokens(r.shp(), 5000);
  ASSERT_EQ(shaper_media_rtp_due(r.m(), &now, &due), 1);
  int32_t wait_us = 0;
  ASSERT_EQ(tmv_sub_2usec(&due, &now, &wait_us), 1);
  EXPECT_EQ(wait_us, 8000) << "1,000 bytes of 131,250 a second: the 8th step";
}

TEST(ShaperSendLoop, SharedShaperSendsRtcpFirst) {
  DblogCapture cap;  // also keeps the log lines off the test output
  ClockGuard cg;
  tulo_clock_test_freeze();  // no refill from real time: the 10 tokens stay 10
  Opts o;
  o.shp_mode = SHP_MODE_SHARED;
  o.rtcpbuf = 1;
  Rig r(o);
  ASSERT_TRUE(r.ok());
  r.send(1, 900, 1, 500);
  give_tokens(r.shp(), 10);  // too few for the RTCP packet
  std::vector<uint8_t> rtcp(80, 0x80);
  ASSERT_EQ(rtpchannel_shp_add_rtcp(r.m(), rtcp.data(), 80, 0), 1);
  EXPECT_EQ(r.wire.rtcp.size(), 0u);
  EXPECT_EQ(r.wire.rtp_count(), 0u);  // RTP waits behind the RTCP packet
  give_tokens(r.shp(), 2000);
  shaper_media_send_loop(r.m());
  EXPECT_EQ(r.wire.rtcp.size(), 1u);
  EXPECT_EQ(r.wire.rtp_count(), 1u);
}

TEST(ShaperSendLoop, RtcpPacketBiggerThanItsBucketIsSent) {
  DblogCapture cap;  // also keeps the log lines off the test output
  Opts o;
  o.shp_mode = SHP_MODE_SEPARATE;
  o.rtcpbuf = 1;
  Rig r(o);
  ASSERT_TRUE(r.ok());
  std::vector<uint8_t> rtcp(1600, 0x80);
  ASSERT_EQ(rtpchannel_shp_add_rtcp(r.m(), rtcp.data(), 1600, 0), 1);
  EXPECT_TRUE(cap.has("failsendpkt_size(1600) > shaper_maxpktsize(1500)"));
  EXPECT_EQ(r.wire.rtcp.size(), 1u);
  {
    media_snd_lock lk(r.m());
    EXPECT_EQ(rtcpbuf_get_entry(media_snd_rtcp_queue(r.m())), nullptr);
  }
  EXPECT_EQ(shaper_get_addbyte(r.shp_rtcp()), 0u);
}

TEST(ShaperSendLoop, BoostBytesPayForPaddingWhileThereAreNoTokens) {
  DblogCapture cap;  // also keeps the log lines off the test output
  Opts o;
  o.boost_ratio = 1.0f;
  Rig r(o);
  ASSERT_TRUE(r.ok());
  r.frame(1, 900, 3, 400, nullptr);
  give_tokens(r.shp(), 5000);
  shaper_media_send_loop(r.m());
  ASSERT_EQ(r.wire.rtp_count(), 3u);
  shaper_t* s = r.shp();
  ASSERT_EQ(shaper_get_addbyte(s), 0u);
  s->boost_tokens = 900;
  s->boost_bktsize = 900;
  s->boost_rate = 0;  // no refill during the pass
  shaper_media_send_loop(r.m());
  EXPECT_EQ(r.wire.rtp_seqs(), (std::vector<uint16_t>{1, 2, 3, 1, 2}));
  EXPECT_EQ(s->boost_tokens, 100);
  EXPECT_EQ(media_snd_rates_ctrl(r.m())->bytes_pad.load(), 800);
}

// The pass the loop plans instead of 1 ms steps sends each packet at the
// step that would have sent it.

struct PlanCase {
  const char* what;
  bool var_turbo;  // the turbo the library's shapers use; else the fixed turbo of a queue behind
  uint32_t n;
  uint32_t size;
};

// One frame of c.n packets at t0 with one packet's tokens in the bucket.
void plan_start(Rig& r, const PlanCase& c) {
  r.frame(1, 900, c.n, c.size, nullptr);
  media_snd_lock lk(r.m());
  r.shp()->tokens = static_cast<int32_t>(c.size) + 100;
  if (!c.var_turbo) {
    r.shp()->bl_var_turbo = 0;
    r.shp()->bl_turbo = 1;
  }
}

// Adds the departure millisecond (from t0) of every packet that left since.
void note_departures(Rig& r, const tmv& t0, std::vector<int64_t>* out) {
  tmv now{};
  tmv_get(&now);
  int32_t us = 0;
  ASSERT_EQ(tmv_sub_2usec(&now, &t0, &us), 1);
  while (out->size() < r.wire.rtp_count()) out->push_back(us / 1000);
}

TEST(ShaperSendLoop, PlannedPassSendsEveryPacketWhereTheStepsWould) {
  const PlanCase cases[] = {
      {"variable turbo, 20 x 1400 B", true, 20, 1400},  {"variable turbo, 30 x 1400 B", true, 30, 1400},
      {"variable turbo, 60 x 1200 B", true, 60, 1200},  {"fixed turbo, 20 x 1400 B", false, 20, 1400},
      {"fixed turbo, 30 x 1400 B", false, 30, 1400},    {"fixed turbo, 60 x 1200 B", false, 60, 1200},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.what);
    DblogCapture cap;  // also keeps the log lines off the test output
    ClockGuard g;
    tulo_clock_test_freeze();
    Rig step, timer;
    ASSERT_TRUE(step.ok());
    ASSERT_TRUE(timer.ok());
    tmv t0{};
    tmv_get(&t0);
    plan_start(step, c);
    plan_start(timer, c);
    constexpr int64_t kGuardUs = 5000000;

    // 1 ms steps.
    std::vector<int64_t> want;
    int64_t at = 0;
    shaper_media_send_loop(step.m());
    note_departures(step, t0, &want);
    while (want.size() < c.n && at < kGuardUs) {
      tulo_clock_test_shift(1000);
      at += 1000;
      shaper_media_send_loop(step.m());
      note_departures(step, t0, &want);
    }
    ASSERT_EQ(want.size(), c.n);
    tulo_clock_test_shift(-at);  // back to t0 for the planned passes

    // Planned passes: as the media's 1 ms event runs them, waiting until
    // the planned time when there is one.
    std::vector<int64_t> got;
    tmv now = t0;
    int64_t t = 0;
    int planned = 0;
    rtpchannel_shp_send(timer.m(), &now);
    note_departures(timer, t0, &got);
    while (got.size() < c.n && t < kGuardUs) {
      tmv due{};
      int64_t wait = 1000;
      if (shaper_media_rtp_due(timer.m(), &now, &due) == 1) {
        int32_t d = 0;
        ASSERT_EQ(tmv_sub_2usec(&due, &now, &d), 1);
        wait = d;
        timer.m()->snd.bl_shp_timer = 1;
        planned++;
      }
      tulo_clock_test_shift(wait);
      t += wait;
      tmv_get(&now);
      rtpchannel_shp_send(timer.m(), &now);
      note_departures(timer, t0, &got);
    }
    EXPECT_GT(planned, 0);
    EXPECT_EQ(got, want);
  }
}

// A frame queued during a planned wait (its queueing kicks the media's
// event, whose pass runs at once): every packet of both frames still leaves
// at the millisecond of the 1 ms steps, whose grid restarts at the kick.
struct ArrivalCase {
  const char* what;
  uint32_t n1, n2, size;
  int64_t arrival_us;
};

// Runs r until n packets left: 1 ms steps, or with planned the passes the
// media's event plans; the second frame comes at c.arrival_us.
std::vector<int64_t> departures_with_arrival(Rig& r, const ArrivalCase& c, bool planned) {
  constexpr int64_t kGuardUs = 5000000;
  const uint32_t n = c.n1 + c.n2;
  std::vector<int64_t> out;
  tmv t0{}, now{};
  tmv_get(&t0);
  now = t0;
  r.frame(1, 900, c.n1, c.size, nullptr);
  {
    media_snd_lock lk(r.m());
    r.shp()->tokens = static_cast<int32_t>(c.size) + 100;
  }
  auto pass = [&] {
    rtpchannel_shp_send(r.m(), planned ? &now : nullptr);
    note_departures(r, t0, &out);
  };
  pass();
  int64_t t = 0;
  bool queued = false;
  while (out.size() < n && t < kGuardUs) {
    int64_t next = t + 1000;
    tmv due{};
    if (planned && shaper_media_rtp_due(r.m(), &now, &due) == 1) {
      int32_t d = 0;
      EXPECT_EQ(tmv_sub_2usec(&due, &now, &d), 1);
      next = t + d;
      r.m()->snd.bl_shp_timer = 1;
    }
    if (!queued && c.arrival_us <= next) next = c.arrival_us;
    tulo_clock_test_shift(next - t);
    t = next;
    tmv_get(&now);
    if (!queued && t == c.arrival_us) {
      r.frame(static_cast<uint16_t>(1 + c.n1), 3900, c.n2, c.size, nullptr);
      queued = true;
    }
    pass();
  }
  EXPECT_EQ(out.size(), n);
  tulo_clock_test_shift(-t);
  return out;
}

TEST(ShaperSendLoop, PlannedPassKeepsTheStepsWhenAFrameComesDuringTheWait) {
  const ArrivalCase cases[] = {
      {"20 + 20 x 1400 B, second at 33.4 ms", 20, 20, 1400, 33400},
      {"20 + 20 x 1400 B, second at 34.6 ms", 20, 20, 1400, 34600},
      {"30 + 30 x 1400 B, second at 33.4 ms", 30, 30, 1400, 33400},
      {"20 + 5 x 1200 B, second at 7.9 ms", 20, 5, 1200, 7900},
      {"10 + 40 x 1000 B, second at 60.2 ms", 10, 40, 1000, 60200},
  };
  for (const ArrivalCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Also keeps the log lines off the test output. On the heap: a mutex at a
    // stack address an earlier test's lock used looks like a lock cycle to TSan.
    auto cap = std::make_unique<DblogCapture>();
    ClockGuard g;
    tulo_clock_test_freeze();
    Rig step, timer;
    ASSERT_TRUE(step.ok());
    ASSERT_TRUE(timer.ok());
    const std::vector<int64_t> want = departures_with_arrival(step, c, false);
    const std::vector<int64_t> got = departures_with_arrival(timer, c, true);
    EXPECT_EQ(got, want);
  }
}

// A queue the loop cannot plan for keeps the 1 ms step: a resend at the head.
TEST(ShaperSendLoop, AResendAtTheHeadKeepsTheStep) {
  DblogCapture cap;
  ClockGuard g;
  tulo_clock_test_freeze();
  Rig r;
  ASSERT_TRUE(r.ok());
  r.frame(1, 900, 3, 1400, nullptr);
  give_tokens(r.shp(), 1500);
  shaper_media_send_loop(r.m());
  ASSERT_EQ(r.wire.rtp_count(), 1u);
  tmv now{}, due{};
  tmv_get(&now);
  ASSERT_EQ(shaper_media_rtp_due(r.m(), &now, &due), 1);
  media_snd_ring(r.m())->curr->bl_resend = 1;
  EXPECT_EQ(shaper_media_rtp_due(r.m(), &now, &due), 0);
  media_snd_ring(r.m())->curr->bl_resend = 0;
}

}  // namespace
}  // namespace shaper_send_loop_test
