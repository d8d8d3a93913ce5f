// Token-bucket shaper of one media side: counts the bytes waiting to go out
// (addbyte), refills a bucket from the time elapsed at an effective rate and
// is charged with every byte sent. Around the plain bucket: a turbo factor
// while the queue is not being emptied, a fixed rate that overrides the rate,
// and boost and base buckets with which a video media spends bytes saved
// while its queue was empty. It owns no packets.
//
// The rate given is held at the maximum rate (shp_rate at most max_rate x
// SHP_RATE_EXT, the video floor apart): rate feedback that follows the
// measured send rate would otherwise let retransmissions and parity lift
// their own budget.
//
// A video shaper holds a ceiling besides: a second bucket, refilled from
// the time elapsed at max_rate x SHP_RATE_EXT and holding at most
// ceil_bktsize, that every byte the media sends is charged to (the
// turbo's, the boost's, the late-data flush's, a packet too big for the
// bucket). Over any stretch of time the media sends at most that rate for
// the stretch plus the ceiling's bucket, whatever the feedback. A fast
// shaper (the media glue's call) has none.
//
// No lock of its own: every use holds the media's ring-buffer mutex
// (the send lock), on tuCtrM or tuFecE; debug builds check it (snd_mtx).
// Rates are bytes per second.
#pragma once

#include <cstdint>
#include <mutex>

#include "tulo/runtime/tmv.h"

class media_sender_t;  // tulo/media/send/sender.h

enum : uint32_t {
  SHP_KIND_RTP = 0,
  SHP_KIND_RTCP = 1,
  SHP_KIND_SHAR = 2,  // RTP and RTCP together
};

constexpr double SHP_RATE_EXT = 1.05;
constexpr uint32_t SHP_RATE_MIN_VIDEO_RTP = 8000;  // 64 kbit/s
constexpr uint32_t SHP_BKTSIZE_MIN = 1500;
constexpr float SHP_TURBO_RATIO = 1.6f;
constexpr int32_t SHP_TURBO_AFTER_MS = 501;
constexpr int32_t SHP_REFRESH_AFTER_MS = 1001;

struct shaper_t {
  uint8_t media_id;
  uint8_t media_type;
  uint8_t conn_id;
  uint32_t kind;
  int32_t addbyte;  // queued and not yet charged as sent
  int32_t tokens;   // may go negative after an overdraft
  uint32_t max_rate;
  uint32_t shp_rate;  // requested rate x SHP_RATE_EXT
  uint32_t fixed_rate;
  uint32_t bl_turbo;
  uint32_t bl_refreshed;  // the queue ran empty since bytes last arrived
  uint32_t bl_fixed_rate;
  tmv lastsnd;        // last token refill
  tmv boost_lastsnd;  // last boost or base bucket refill
  uint32_t bl_fed;
  tmv refresh_tmv;  // start of the current refresh period
  uint32_t plc_bktsize;
  uint32_t codec_byte;  // bytes added since refresh_tmv
  float turbo_ratio;
  uint32_t bl_var_turbo;  // the owner sets turbo_ratio; fixed turbo and refresh off
  uint32_t bl_boost;
  uint32_t bl_boost_on;
  float boost_ratio;
  uint32_t boost_rate;
  int32_t boost_bktsize;
  int32_t boost_tokens;
  uint32_t base_rate;
  int32_t base_bktsize;
  int32_t base_tokens;  // may go negative
  uint32_t bl_ceiling;  // a video shaper: the ceiling below is held
  uint32_t ceil_rate;   // max_rate x SHP_RATE_EXT
  int32_t ceil_bktsize;
  int32_t ceil_tokens;  // may go negative (a packet too big for the bucket)
  uint32_t ceil_part;   // refill's remainder, in bytes x 1e-6
  tmv ceil_lastsnd;     // last ceiling refill
  // The media's sender (send lock), set by the media glue; debug builds
  // check on every call that the caller holds it (null: not checked).
  const media_sender_t* snd_mtx;
};

// media_word: media index in the low byte, type in the high byte.
shaper_t* shaper_init(uint16_t media_word, uint8_t conn_id, uint32_t kind, uint32_t max_rate, uint32_t rate,
                      uint32_t bktsize, uint32_t bl_var_turbo, float boost_ratio);
void shaper_fin(shaper_t* s);
void shaper_reset(shaper_t* s);
void shaper_clear(shaper_t* s);
void shaper_clear_with_base(shaper_t* s, int32_t n);
int32_t shaper_clear_debt(shaper_t* s);

void shaper_set_rate(shaper_t* s, uint32_t rate, uint32_t cap, uint32_t used_rate);
int32_t shaper_set_maxrate(shaper_t* s, uint32_t max_rate, uint32_t bktsize);

// Per tick: get_token, send at most that many bytes, update with the bytes
// sent. add_byte when packets are queued, del_byte when queued packets are
// dropped unsent.
void shaper_add_byte(shaper_t* s, int32_t n);
int32_t shaper_get_token(shaper_t* s, const tmv* now);
// 1, or -1: refresh mode, the caller sends everything and resets.
int32_t shaper_update(shaper_t* s, uint32_t sent);
int32_t shaper_del_byte(shaper_t* s, int32_t n);

int32_t shaper_get_boost_byte(shaper_t* s);
int32_t shaper_use_boost_byte(shaper_t* s, uint32_t n);
void shaper_use_base_byte(shaper_t* s, uint32_t n);
void shaper_set_refreshed(shaper_t* s);
void shaper_set_turbo_ratio(shaper_t* s, float ratio);
void shaper_set_fixed_rate(shaper_t* s, uint32_t on, uint32_t rate);
void shaper_set_boost(shaper_t* s, uint32_t on);
int32_t shaper_check_turbo(shaper_t* s);

// Bytes a second the token bucket refills at now: the fixed rate, or the
// shaping rate with the turbo in force.
uint32_t shaper_refill_rate(const shaper_t* s);
uint32_t shaper_get_addbyte(const shaper_t* s);
uint32_t shaper_get_bktsize(const shaper_t* s);
uint32_t shaper_get_shp_rate(const shaper_t* s);

// The ceiling: on or off (on only for a video RTP shaper; on from init),
// the bytes it lets the media send now (refilled to now), the bytes it
// will hold at t (nothing changes) and the charge of n bytes sent.
// INT32_MAX, and no charge, for a shaper without it.
void shaper_set_ceiling(shaper_t* s, uint32_t on);
int32_t shaper_get_ceiling(shaper_t* s, const tmv* now);
int32_t shaper_ceiling_at(const shaper_t* s, const tmv* t);
void shaper_use_ceiling(shaper_t* s, uint32_t n);
