/*
 * Feeds RTP timestamps one after another into a single group and checks where each lands relative
 * to the first, across 32-bit wraps. The group carries its newest timestamp and wrap count from
 * step to step, so each expectation depends on the order of the steps before it.
 */
#include "tulo/media/enc/rtpts_group.h"

#include <gtest/gtest.h>

namespace {

constexpr uint32_t kClock = 90000;

// One frame of a sequence and where it must land.
struct Step {
  const char* what;
  uint32_t ts;
  uint32_t roundup;  // wraps used for the frame
  // 1 just on the frame that crosses the wrap; later frames of that period have roundup 1 but
  // wrapped 0.
  int32_t wrapped;
  int32_t late;
  uint32_t ts_last;   // the group's newest timestamp afterwards
  uint32_t group_roundup;
  // Signed distance from the first timestamp, roundup * 2^32 + ts - first_ts: 0x100000100 -
  // 0xFFFFFF00 = 0x200.
  int64_t ts_sub;
};

void run(uint32_t first_ts, const std::vector<Step>& steps) {
  rtpts_group_t g;
  const tmv base{1000000, 0};
  // Held across the first-timestamp setup and all placements, since both work on the group's
  // shared state.
  std::lock_guard<std::mutex> lock(g.mtx);
  rtpts_group_set_first(&g, first_ts, &base);
  EXPECT_EQ(g.set, 1);
  for (const auto& s : steps) {
    rtpts_place_t p;
    rtpts_group_place(&g, s.ts, kClock, &p);
    EXPECT_EQ(p.roundup, s.roundup) << s.what;
    EXPECT_EQ(p.wrapped, s.wrapped) << s.what;
    EXPECT_EQ(p.late, s.late) << s.what;
    EXPECT_EQ(g.ts_last, s.ts_last) << s.what;
    EXPECT_EQ(g.roundup, s.group_roundup) << s.what;
    EXPECT_EQ(p.ts_sub, s.ts_sub) << s.what;
    // The place is the distance at the clock rate, microseconds rounded down.
    const int64_t d = s.ts_sub > 0 ? s.ts_sub : 0;
    tmv want{};
    // 0x200 is 512 ticks, so 0 s and 5688 us; a negative distance counts as 0 and lands on the
    // base.
    tmv dist{d / kClock, static_cast<int32_t>((d % kClock) * 1000000 / kClock)};
    tmv_add(&base, &dist, &want);
    EXPECT_EQ(p.tmv_calc.sec, want.sec) << s.what;
    EXPECT_EQ(p.tmv_calc.usec, want.usec) << s.what;
  }
}

// The late frame must leave ts_last at 0x100, or 0x200 after 0xFFFFFF80 would look like another
// wrap.
TEST(RtptsGroup, WrapLateFrameAndTheFrameAfterIt) {
  run(0xFFFFFF00, {
                      {"first frame", 0xFFFFFF00, 0, 0, 0, 0xFFFFFF00, 0, 0},
                      {"wrap", 0x00000100, 1, 1, 0, 0x00000100, 1, 0x200},
                      {"late frame of the old period", 0xFFFFFF80, 0, 0, 1, 0x00000100, 1, 0x80},
                      {"next frame keeps one wrap", 0x00000200, 1, 0, 0, 0x00000200, 1, 0x300},
                  });
}

TEST(RtptsGroup, OrdinaryFramesAndFramesBeforeTheBase) {
  run(90000, {
                 {"one second on", 180000, 0, 0, 0, 180000, 0, 90000},
                 {"a B-frame before the base", 87000, 0, 0, 0, 87000, 0, -3000},
                 {"a late-looking frame without a wrap seen", 0xC0000000, 0, 0, 0, 0xC0000000, 0,
                  0xC0000000ll - 90000},
             });
}

// 0xF0000000 is not late here because the group has already advanced to 0x80000000 within the new
// period.
TEST(RtptsGroup, SecondWrapAndZeroClock) {
  run(0x40000000, {
                      {"last quarter", 0xC0000000, 0, 0, 0, 0xC0000000, 0, 0x80000000ll},
                      {"first wrap", 0x10, 1, 1, 0, 0x10, 1, 0x100000010ll - 0x40000000},
                      {"mid period", 0x80000000, 1, 0, 0, 0x80000000, 1, 0x180000000ll - 0x40000000},
                      {"end of period", 0xF0000000, 1, 0, 0, 0xF0000000, 1, 0x1F0000000ll - 0x40000000},
                      {"second wrap", 0x20, 2, 1, 0, 0x20, 2, 0x200000020ll - 0x40000000},
                  });
  rtpts_group_t g;
  std::lock_guard<std::mutex> lock(g.mtx);
  const tmv base{5, 0};
  rtpts_group_set_first(&g, 0, &base);
  rtpts_place_t p;
  rtpts_group_place(&g, 1000, 0, &p);  // no clock rate: no distance, no division
  EXPECT_EQ(p.tmv_calc.sec, 5);
  EXPECT_EQ(p.tmv_calc.usec, 0);
}

}  // namespace
