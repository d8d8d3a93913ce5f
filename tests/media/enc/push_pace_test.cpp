#include "tulo/media/enc/push_pace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace push_pace_test {
namespace {

constexpr uint32_t kBudget = 100000;  // bytes the send path sends in the receiver's buffer time
constexpr uint32_t kFull = 2 * kBudget;
constexpr uint32_t kSome = 1000;

// One pushed frame (times in ms; the RTP clock runs at 90 kHz) and the
// verdict on it: taken, its lead, the run counted.
struct Step {
  int64_t push_ms;
  int64_t ts_ms;
  uint32_t waiting;  // bytes held back by the send path
  uint32_t budget;
  bool take;
  int64_t lead_ms;
  uint32_t run;
};

struct Case {
  std::string name;
  std::vector<Step> steps;
};

// n frames of 33 ms of media, one every gap_ms, from push at/ts at.
void frames(std::vector<Step>* s, int n, int64_t at, int64_t gap_ms, int64_t ts, uint32_t waiting, uint32_t budget) {
  for (int i = 0; i < n; i++) s->push_back({at + i * gap_ms, ts + i * 33, waiting, budget, true, 0, 0});
}

std::vector<Case> cases() {
  std::vector<Case> c;
  {
    // Pushed in real time: never ahead, whatever the send path holds.
    Case k{"RealTimeWithAFullSendPath", {}};
    frames(&k.steps, 10, 1000, 33, 0, kFull, kBudget);
    c.push_back(k);
  }
  {
    // A file pushed at 1 ms a frame: 32 ms further ahead each frame (the
    // lead used is the previous frame's); over 250 ms ahead the full send
    // path refuses, and the frame taken once it drained ends the run and
    // has its stream's time.
    Case k{"AheadRefusedWhileTheSendPathIsFull", {}};
    for (int i = 0; i < 12; i++) {
      const int64_t lead = i == 0 ? 0 : 32 * (i - 1);
      const bool take = lead <= 250;
      k.steps.push_back({1000 + i, i * 33, kFull, kBudget, take, lead, take ? 0u : static_cast<uint32_t>(i - 8)});
    }
    k.steps.push_back({1300, 12 * 33, kSome, kBudget, true, 96, 3});
    k.steps.push_back({1301, 13 * 33, kSome, kBudget, true, 96, 0});
    c.push_back(k);
  }
  {
    // Ahead, but the send path sends what it holds within the buffer time,
    // or nothing bounds it: taken, with the stream's time.
    Case k{"AheadTakenWithinTheBudgetOrWithoutOne", {}};
    for (int i = 0; i < 12; i++) {
      k.steps.push_back(
          {1000 + i, i * 33, i < 6 ? kBudget : kFull, i < 6 ? kBudget : 0, true, i == 0 ? 0 : 32 * (i - 1), 0});
    }
    c.push_back(k);
  }
  {
    // I P B B in decode order at 30 frames a second: the P-picture's time
    // lies past the B-pictures pushed after it, which lie 33 ms behind.
    // None reads as ahead.
    Case k{"PicturesInDecodeOrder", {}};
    const int64_t ts[] = {0, 99, 33, 66, 198, 132, 165, 297, 231, 264};
    for (int i = 0; i < 10; i++) k.steps.push_back({1000 + i * 33, ts[i], kFull, kBudget, true, i < 2 ? 0 : -33, 0});
    c.push_back(k);
  }
  {
    // A host stopped for 5 s hands over the frames it owes at once: 2 s
    // behind at first (anchored anew), then 32 ms further ahead each frame,
    // and refused past 250 ms ahead while the send path is full.
    Case k{"StalledForSecondsHeldToTheRule", {}};
    frames(&k.steps, 3, 1000, 33, 0, kFull, kBudget);
    for (int i = 0; i < 80; i++) {
      const int64_t lead = i == 0 ? -2000 : -2000 + 32 * (i - 1);
      const bool take = lead <= 250;
      k.steps.push_back({6066 + i, 99 + i * 33, kFull, kBudget, take, lead, take ? 0u : static_cast<uint32_t>(i - 71)});
    }
    c.push_back(k);
  }
  // A host pushing in real time (a frame every 33 ms) stops for stall_ms,
  // then pushes the frames it owes at once, 1 ms apart, and goes on in
  // real time: behind its pace until it has caught up, never ahead,
  // however full the send path (or empty, as it may drain during the
  // stall), so never refused.
  for (const int64_t stall_ms : {400, 1900}) {
    for (const bool drained : {false, true}) {
      Case k{"RealTimeStalled" + std::to_string(stall_ms) + "ms" + (drained ? "Drained" : ""), {}};
      frames(&k.steps, 10, 1000, 33, 0, kFull, kBudget);
      const int64_t late_at = 1000 + 10 * 33 + stall_ms;
      int64_t prev = 0;
      for (int64_t n = 10, push = late_at; n < 10 + stall_ms / 33 + 8; n++) {
        push = std::max(push, 1000 + n * 33);
        const int64_t own = n * 33 - (push - 1000);
        k.steps.push_back(
            {push, n * 33, drained && push == late_at ? 0 : kFull, kBudget, true, std::min(own, prev), 0});
        prev = own;
        push++;
      }
      c.push_back(k);
    }
  }
  {
    // A stream in real time for ten hours whose send path never empties:
    // its timestamps pass the 32-bit signed distance from any one anchor.
    Case k{"RealTimeForHours", {}};
    frames(&k.steps, 10, 1000, 3600000, 0, kFull, kBudget);
    for (Step& s : k.steps) s.ts_ms = s.push_ms - 1000;
    c.push_back(k);
  }
  {
    // An empty send path anchors anew: a host ahead whose every frame goes
    // out before the next is never ahead; once frames wait, the lead
    // counts from the last frame pushed into the empty path.
    Case k{"EmptySendPathAnchorsAnew", {}};
    for (int i = 0; i < 12; i++) k.steps.push_back({1000 + i * 10, i * 33, 0, kBudget, true, 0, 0});
    k.steps.push_back({1120, 12 * 33, kFull, kBudget, true, 0, 0});
    k.steps.push_back({1121, 13 * 33, kFull, kBudget, true, 23, 0});
    k.steps.push_back({1122, 14 * 33, kFull, kBudget, true, 55, 0});
    c.push_back(k);
  }
  {
    // The RTP timestamp wraps within a file pushed ahead.
    Case k{"TimestampWraps", {}};
    for (int i = 0; i < 12; i++) {
      const int64_t lead = i == 0 ? 0 : 32 * (i - 1);
      const bool take = lead <= 250;
      k.steps.push_back({1000 + i, (UINT32_MAX / 90 - 100) + i * 33, kFull, kBudget, take, lead,
                         take ? 0u : static_cast<uint32_t>(i - 8)});
    }
    c.push_back(k);
  }
  return c;
}

TEST(PushPace, VerdictsOnPushedFrames) {
  for (const Case& k : cases()) {
    SCOPED_TRACE(k.name);
    push_pace_t p;
    for (size_t i = 0; i < k.steps.size(); i++) {
      SCOPED_TRACE("frame " + std::to_string(i));
      const Step& s = k.steps[i];
      push_pace_frame_t f;
      f.push_us = s.push_ms * 1000;
      f.ts = static_cast<uint32_t>(s.ts_ms * 90);
      f.clock = 90000;
      f.backlog = {s.waiting / 2, s.waiting - s.waiting / 2, s.budget};
      const push_pace_verdict_t v = push_pace_weigh(&p, f);
      EXPECT_EQ(v.take, s.take);
      EXPECT_NEAR(static_cast<double>(v.lead_us), s.lead_ms * 1000.0, 40.0);  // whole 90 kHz ticks
      EXPECT_EQ(v.waiting, s.waiting);
      EXPECT_EQ(v.run, s.run);
    }
  }
}

TEST(PushPace, WithoutAClockTakenAsPushed) {
  push_pace_t p;
  push_pace_frame_t f;
  f.push_us = 5000000;
  f.backlog = {kFull, kFull, kBudget};
  for (int i = 0; i < 20; i++) {
    f.ts = static_cast<uint32_t>(i * 90000);  // a second of media a frame
    const push_pace_verdict_t v = push_pace_weigh(&p, f);
    EXPECT_TRUE(v.take);
    EXPECT_EQ(v.lead_us, 0);
  }
}

// The frame time is the push time moved by the lead, by a minute at most.
TEST(PushPace, FrameTimeIsThePushTimeMovedByTheLead) {
  const tmv pushed{1000, 999000};
  const struct {
    int64_t lead_us;
    tmv want;
  } table[] = {{0, {1000, 999000}},
               {-5000, {1000, 999000}},
               {2000, {1001, 1000}},
               {PUSH_PACE_LEAD_MAX_US, {1060, 999000}},
               {100 * 1000000LL, {1060, 999000}}};
  for (const auto& c : table) {
    const tmv t = push_pace_frame_time(pushed, c.lead_us);
    EXPECT_EQ(t.sec, c.want.sec) << c.lead_us;
    EXPECT_EQ(t.usec, c.want.usec) << c.lead_us;
  }
}

}  // namespace
}  // namespace push_pace_test
