#include "tulo/media/enc/push_pace.h"

#include <algorithm>
#include <cstdint>

namespace {

constexpr int64_t USEC = 1000000;
// The timestamp distance from the anchor past which it moves to the frame
// (a quarter of the 32-bit range, hours of media): the signed distance
// never wraps, however long the anchor holds.
constexpr int32_t ANCHOR_TICKS_MAX = 1 << 30;

// The anchor moved to f, which then runs lead_us ahead of its stream's time.
void anchor(push_pace_t* p, const push_pace_frame_t& f, int64_t lead_us) {
  p->anchored = true;
  p->anchor_push_us = f.push_us + lead_us;
  p->anchor_ts = f.ts;
}

}  // namespace

int64_t push_pace_now_us() {
  tulo_timespec ts{};
  tulo_clock_monotonic(&ts);
  return ts.tv_sec * USEC + ts.tv_nsec / 1000;
}

push_pace_verdict_t push_pace_weigh(push_pace_t* p, const push_pace_frame_t& f) {
  push_pace_verdict_t v;
  v.waiting =
      static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(f.backlog.unread) + f.backlog.held, UINT32_MAX));
  if (p == nullptr || f.clock == 0) return v;
  if (!p->anchored) anchor(p, f, 0);
  // The timestamp distance is signed: a picture presented before the
  // anchor (decode order) lies behind it.
  const int32_t ticks = static_cast<int32_t>(f.ts - p->anchor_ts);
  const int64_t media = static_cast<int64_t>(ticks) * USEC / f.clock;
  int64_t lead = media - (f.push_us - p->anchor_push_us);
  bool moved = ticks > ANCHOR_TICKS_MAX || ticks < -ANCHOR_TICKS_MAX;
  // An empty send path holds nothing the pushes ran ahead with: the lead
  // starts anew from this frame, but a host behind its pace stays behind.
  if (v.waiting == 0) {
    p->prev_lead_us = std::min<int64_t>(p->prev_lead_us, 0);
    if (lead > 0) {
      lead = 0;
      moved = true;
    }
  }
  // A host behind its stream's pace keeps at most PUSH_PACE_BEHIND_US of
  // it: the frames it owes go in at once, up to that much and the lead
  // allowed ahead; one that stalled for longer is held to the rule after.
  if (lead < -PUSH_PACE_BEHIND_US) {
    lead = -PUSH_PACE_BEHIND_US;
    moved = true;
  }
  if (moved) anchor(p, f, lead);
  v.lead_us = std::min(lead, p->prev_lead_us);
  p->prev_lead_us = lead;
  v.take = !(f.backlog.budget != 0 && v.waiting > f.backlog.budget && v.lead_us > PUSH_PACE_AHEAD_US);
  if (v.take) {
    v.run = p->refused;
    p->refused = 0;
  } else {
    v.run = ++p->refused;
  }
  return v;
}

tmv push_pace_frame_time(const tmv& pushed, int64_t lead_us) {
  tmv t = pushed;
  if (lead_us > 0) tmv_add_usec(&pushed, static_cast<uint32_t>(std::min(lead_us, PUSH_PACE_LEAD_MAX_US)), &t);
  return t;
}
