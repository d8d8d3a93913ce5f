#include "tulo/media/enc/push_pace.h"

#include <algorithm>
#include <cstdint>

namespace {

constexpr int64_t USEC = 1000000;

void anchor(push_pace_t* p, int64_t push_us, uint32_t ts) {
  p->anchored = true;
  p->anchor_push_us = push_us;
  p->anchor_ts = ts;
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
  const int64_t now = f.push_us;
  if (!p->anchored || v.waiting == 0) {
    anchor(p, now, f.ts);
    p->prev_lead_us = 0;
  }
  // The timestamp distance is signed: a picture presented before the
  // anchor (decode order) lies behind it.
  const int64_t media = static_cast<int64_t>(static_cast<int32_t>(f.ts - p->anchor_ts)) * USEC / f.clock;
  int64_t lead = media - (now - p->anchor_push_us);
  if (lead < 0) {
    anchor(p, now, f.ts);
    lead = 0;
  }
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
