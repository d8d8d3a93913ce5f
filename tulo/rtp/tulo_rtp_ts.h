// RTP timestamp generator of a sending media (random base, advancing with
// the RTP clock rate from the clock or in fixed steps) and the converter of
// RTP timestamps back into a 64-bit counter. A generator belongs to the one
// encoder task thread that uses it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tulo/runtime/tmv.h"

enum : uint32_t {
  TS_TYPE_CLOCK = 0,
  TS_TYPE_CONST_INTERVAL = 1,
};

// Copied as an image between tasks: plain fields only.
struct tulo_rtp_ts_t {
  uint32_t rtp_ts_base;
  uint32_t ts_rate;  // Hz; 0 = not started
  tmv start;
  tmv last;  // time of the last constant-interval step
  uint32_t ts_const_intval;  // us
  uint32_t ts_calc_type;
};
static_assert(sizeof(tulo_rtp_ts_t) == 48, "generator image is 48 bytes");

struct cntrtpts_t {
  uint64_t cnt_base;
  uint32_t rtp_ts_base;
  uint32_t cnt_rate;
  uint32_t ts_rate;
  uint32_t wrap;
  uint32_t prev_ts;
};

[[nodiscard]] int32_t tulo_rtp_ts_init(tulo_rtp_ts_t** out);
int32_t tulo_rtp_ts_fin(tulo_rtp_ts_t* g);
[[nodiscard]] int32_t tulo_rtp_ts_start(tulo_rtp_ts_t* g, uint32_t ts_rate, uint32_t ts_calc_type,
                                        uint32_t ts_const_intval);
// 1 with *ts written, 0 (nothing written) before start, -1 for NULL or an
// unknown type. A time before the start writes 0xFFFFFFFF with result 1; a
// constant-interval generator asked for a sync value writes 0.
[[nodiscard]] int32_t tulo_rtp_ts_calc(tulo_rtp_ts_t* g, const tmv* now, int32_t sync, uint32_t* ts);

[[nodiscard]] cntrtpts_t* cntrtpts_init(uint64_t cnt_base, uint32_t rtp_ts_base, uint32_t cnt_rate, uint32_t ts_rate);
cntrtpts_t* cntrtpts_fin(cntrtpts_t* c);
// Counter value of ts; timestamps of one stream, in order.
[[nodiscard]] uint64_t cntrtpts_calc(cntrtpts_t* c, uint32_t ts);
