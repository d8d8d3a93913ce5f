// RTP-timestamp group: the media whose pushed frames share one timestamp
// line (one media, or with bonding every media of one type). The group
// keeps the capture time and timestamp of its first frame and extends the
// host's 32-bit timestamps across wraps, so each frame gets its place on the
// group's time line (tmv_base + timestamp distance), which the sender
// reports tie to the codec counter.
//
// Threads: the record lives in the library context; every encoder task of
// the group takes mtx around each use (lock order: mtx is taken last, and no
// other lock is taken while it is held). The functions below expect the
// caller to hold it.
#pragma once

#include <cstdint>
#include <mutex>

#include "tulo/runtime/tmv.h"

// Wrap thresholds: a timestamp in the first quarter after one in the last
// quarter has wrapped; one in the last quarter after one in the first
// quarter (with a wrap seen) is a late frame of the previous period.
constexpr uint32_t RTPTS_WRAP_LOW = 0x3FFFFFFF;   // ts below this
constexpr uint32_t RTPTS_WRAP_HIGH = 0xBFFFFFFE;  // ts_last at or above this

struct rtpts_group_t {
  std::mutex mtx;  // guards every field below
  tmv tmv_base{};  // capture time of the group's first frame
  uint32_t ts_base = 0;  // its RTP timestamp
  uint32_t ts_last = 0;  // timestamp of the newest frame in the current wrap period
  uint32_t roundup = 0;  // 32-bit wraps seen
  int32_t set = 0;       // 1 once tmv_base and ts_base hold
};

// Where one frame lies on the group's time line.
struct rtpts_place_t {
  tmv tmv_calc;      // tmv_base + dist
  tmv dist;          // (ext - ts_base) at the clock rate, 0 when not positive
  int64_t ts_sub;    // ext - ts_base
  uint64_t ext;      // roundup_used << 32 | ts
  uint32_t roundup;  // wraps counted for this frame
  int32_t wrapped;   // 1: this frame raised the group's roundup
  int32_t late;      // 1: a frame of the previous wrap period
};

// Sets the group from its first frame. Caller holds g->mtx.
void rtpts_group_set_first(rtpts_group_t* g, uint32_t ts, const tmv* capture);

// Places a frame of timestamp ts (clock in Hz, 0 gives distance 0) on the
// group's line and moves the group on: a wrap raises roundup, and ts becomes
// ts_last unless the frame is late. A late frame (B-frames make them
// normal) uses roundup - 1 and leaves ts_last alone: were it stored, the
// next frame of the new period would count the same wrap again and the
// sender reports would jump by 2^32 ticks. Caller holds g->mtx; the group
// must be set.
void rtpts_group_place(rtpts_group_t* g, uint32_t ts, uint32_t clock, rtpts_place_t* out);
