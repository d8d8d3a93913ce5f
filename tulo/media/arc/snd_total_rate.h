// Total send rate of a sending media: smoothing, the new-data share of a
// video media and the paced re-rating of its connection's encoder (host
// event 8 and message 0x20001 through tulo_fo_set_encrate), the RTP
// shaping rate, and for audio the AARC copies, the video room handed to
// the low-rate control and the end of AARC once the paired video has had
// enough room for long enough.
//
// Threads: tuCtrM only; sometimes inside another media's condition change
// (through tulo_media_stop_aarc). The paired video's rate sub-condition is
// written under that media's condition lock. Log tag TU_DSND.
#pragma once

#include <cstdint>

#include "tulo/runtime/tmv.h"

struct tulo_media_t;
struct ratedb_snd_t;

// Pacing of the encoder rate: no change within this many microseconds of
// the last, and within SND_ENC_RATE_HOLD_US only for a change of at least
// SND_ENC_RATE_MIN_STEP bytes/s, unless forced.
constexpr int32_t SND_ENC_RATE_MIN_GAP_US = 16684;
constexpr int32_t SND_ENC_RATE_HOLD_US = 1000001;
constexpr int64_t SND_ENC_RATE_MIN_STEP = 2001;
constexpr int64_t SND_NEW_DATA_RATE_MIN = 6000;

// The host hears a new encoder rate (event 8) only for a step that
// matters: the first rate; one at least an eighth below the rate told last
// (at once); one at least an eighth above it that has stayed so for
// SND_ENC_RATE_RISE_HOLD_US (a parity share that moves with each FEC
// block is no such step); and any other rate when forced (the host's own
// rate change). The encoder task hears every rate regardless.
constexpr uint32_t SND_ENC_RATE_REPORT_STEP_DIV = 8;
constexpr int64_t SND_ENC_RATE_RISE_HOLD_US = 2000000;

// Bytes/s of a total rate that a video's repairs (retransmissions and FEC
// parity) take: rate times their share of all the video sent over the
// receiver's buffer time (db's long-term rates). 0 without a record or
// before anything was sent.
[[nodiscard]] int64_t snd_repair_room(const ratedb_snd_t* db, uint32_t rate);

// What the host was told, per media. Zeroed: nothing told yet.
struct snd_enc_rate_told_t {
  uint32_t bps;           // the rate the host heard last; 0 none
  uint8_t rising;         // a rise of a step has been seen since rise_since_us
  int64_t rise_since_us;  // on the monotonic clock
};

// True when bps is to be told, which it then becomes. now_us: the current
// time (a rise is held against it); forced: told whenever it differs.
[[nodiscard]] bool snd_enc_rate_report_due(snd_enc_rate_told_t* told, uint32_t bps, int64_t now_us, bool forced);

// rate: bytes/s; now: the current time, or null for the emergency form;
// forced: 1 re-rates the encoder at once. set_shaper false leaves the
// video shaper's rate to the caller: a rate report's, which decides it once
// for the report (rtpchannel_arc_rcv_feedback).
void snd_set_total_rate(tulo_media_t* m, uint32_t rate, const tmv* now, uint32_t forced, bool set_shaper = true);
