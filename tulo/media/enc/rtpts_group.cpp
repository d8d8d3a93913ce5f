/*
 * Extends 32-bit RTP timestamps by a wrap count and converts each frame's distance from the
 * group's first frame into a capture time.
 */
#include "tulo/media/enc/rtpts_group.h"

void rtpts_group_set_first(rtpts_group_t* g, uint32_t ts, const tmv* capture) {
  g->tmv_base = *capture;
  g->ts_base = ts;
  g->ts_last = ts;
  g->roundup = 0;
  g->set = 1;
}

void rtpts_group_place(rtpts_group_t* g, uint32_t ts, uint32_t clock, rtpts_place_t* out) {
  *out = rtpts_place_t{};
  uint32_t roundup = g->roundup;
  if (ts < RTPTS_WRAP_LOW && g->ts_last >= RTPTS_WRAP_HIGH) {
    g->roundup++;
    roundup = g->roundup;
    out->wrapped = 1;
  } else if (ts >= RTPTS_WRAP_HIGH && g->ts_last < RTPTS_WRAP_LOW && g->roundup > 0) {
    roundup = g->roundup - 1;
    out->late = 1;
  }
  out->roundup = roundup;
  out->ext = static_cast<uint64_t>(roundup) << 32 | ts;
  out->ts_sub = static_cast<int64_t>(out->ext - g->ts_base);
  if (out->ts_sub > 0 && clock > 0) {
    const int64_t d = out->ts_sub;
    // Splitting off whole seconds keeps the product small: at 90000 Hz, 135000 ticks give 1 s and
    // 45000 * 1000000 / 90000 = 500000 us.
    out->dist.sec = d / clock;
    out->dist.usec = static_cast<int32_t>((d % clock) * 1000000 / clock);
  }
  tmv_add(&g->tmv_base, &out->dist, &out->tmv_calc);
  if (out->late == 0) g->ts_last = ts;
}
