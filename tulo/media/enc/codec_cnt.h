// Codec clock counter: a free-running 64-bit counter (24,576,000 Hz in the
// library) from a random base, which the session pairs with RTP timestamps
// for its sender reports. One per instance and direction, made by the codec
// initiation; the encoder tasks read it. Log tag TU_CODIF.
//
// Threads: the record does not change after codec_cnt_init, so any thread
// may call codec_cnt_calc.
#pragma once

#include <cstdint>

#include "tulo/runtime/tmv.h"

constexpr uint32_t CODEC_CNT_RATE = 24576000;

struct codec_cnt_t {
  uint64_t base;  // random start value
  uint32_t rate;  // Hz
};

// Seeds the random generator and draws the base (two random() values: low
// word first). Null after a log line when the allocation fails.
[[nodiscard]] codec_cnt_t* codec_cnt_init(uint32_t rate);
// Null is accepted.
void codec_cnt_fin(codec_cnt_t* c);
// base + rate x t.sec + t.usec rescaled to the rate, wrapping in 64 bits;
// 0 for a null counter or time.
[[nodiscard]] uint64_t codec_cnt_calc(const codec_cnt_t* c, const tmv* t);
