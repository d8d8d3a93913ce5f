// ARQ sender object of one sending media: the parse state of the NACK being
// served (subtype 3 entries or a subtype 10 bitmap, see arq_nack.h and
// arq_nack_br.h), the retransmission limiter ("arqlimit") and the RTT that
// ARQ uses.
//
// Beside the limiter's counts, which the peer's request counts can slip
// past, a byte budget bounds what may be queued for retransmission: it
// refills at the limiter's rate for the media's current total rate (half
// of it, less the retransmission and parity rates, at least the minimum
// rate) or, for video, at the room the measured send rate leaves below the
// media's maximum when that is more, and holds at most one receiver buffer
// time of that rate. The room counts the originals and parity sent, not
// the retransmissions, so requests (forged ones too) cannot widen it, and
// what they draw keeps the total within the maximum. A request beyond the
// budget is refused with the limiter's stop line, whatever its count.
//
// No lock of its own and none needed: the object is used only on tuCtrM,
// by the NACK service and the RTT update. The NACK service parses and
// updates the limiter before it takes the media's send lock for the walk
// over the ring.
#pragma once

#include <cstdint>

#include "tulo/runtime/tmv.h"

constexpr uint32_t ARQ_NACK_SIZE = 12;        // one subtype-3 entry
constexpr uint32_t ARQ_NACK_ENT_MAX = 64;
constexpr uint32_t ARQ_NACK_BR_COMP_MAX = 1024;  // numbers one bitmap can request
constexpr int32_t ARQ_RTT_MIN_US = 100;
constexpr int32_t ARQ_RTT_MAX_US = 5000000;
// Requests above this count make the limiter bite.
constexpr int32_t ARQ_REQ_NUM_LIMIT = 33;

// printf-style writer into the media's send packet log.
using arq_log_cb_t = void (*)(void* ctx, const char* fmt, ...);

enum : uint32_t {
  ARQ_MODE_ENTRIES = 0,  // last NACK was subtype 3
  ARQ_MODE_BITRUN = 1,   // last NACK was subtype 10
};

struct arq_snd_t {
  void* log_ctx;  // the media
  arq_log_cb_t log_cb;
  uint8_t media_id;
  uint8_t media_type;
  uint8_t ent[ARQ_NACK_ENT_MAX * ARQ_NACK_SIZE];  // entries of the last subtype-3 NACK, network order
  int32_t ent_num;  // entries (3), or numbers already returned (10)
  int32_t curr;     // entry index (3), or bit position from seq_base (10)
  uint32_t rtt_us;
  int32_t req_num;
  int32_t num_arq;    // retransmissions queued in this limiter interval
  int32_t num_limit;  // retransmissions allowed per interval
  uint32_t interval_us;
  double ewma_decay;
  int32_t num_stop;  // requests refused in this interval
  tmv tmv_update;    // next limiter update
  int32_t rate;      // bytes per second available for retransmission
  uint32_t minrate;
  uint32_t mode;
  uint16_t seq_base;
  uint16_t last_seq;
  int32_t app_seq;         // of the last bit-run NACK accepted as new, -1 at start
  const uint8_t* bitmap;   // inside the NACK being served
  uint32_t bitmap_words;   // words of that bitmap that lie inside the packet
  int64_t repair_bytes;    // retransmission budget left
  tmv repair_time;         // its last refill; zero: never (the budget starts full)
};

// The budget never holds less than one packet of this size.
constexpr int64_t ARQ_REPAIR_BKT_MIN = 1500;

// media: log context; media_word: index in the low byte, type in the high.
[[nodiscard]] arq_snd_t* arq_snd_init(void* media, arq_log_cb_t log_cb, uint16_t media_word, uint32_t minrate,
                                      uint32_t interval_us);
void arq_snd_fin(arq_snd_t* as);
int32_t arq_init_arqlimit_param(arq_snd_t* as, const tmv* now, uint32_t minrate, uint32_t interval_us);

void arq_set_rtt(arq_snd_t* as, int32_t rtt_us);

// Limiter. interval: sets *refresh (1) when the update is due.
int32_t arq_clear_arqlimit_cnt(arq_snd_t* as);
[[nodiscard]] int32_t arq_check_arqlimit_interval(arq_snd_t* as, const tmv* now, uint32_t* refresh);
[[nodiscard]] int32_t arq_update_arqlimit(arq_snd_t* as, uint32_t avg_pktsize, uint32_t rate, uint32_t retry_rate,
                                          uint32_t parity_rate, uint32_t interval_us, double ewma);
// 1 serve the request, -4 refused by the limit.
[[nodiscard]] int32_t arq_check_arqlimit(arq_snd_t* as, const tmv* now, uint16_t seq, int32_t prty, uint32_t nackcnt);
// What the retransmission byte budget refills from, bytes per second.
struct arq_repair_rates_t {
  uint32_t total;   // the media's total send rate in force
  uint32_t retry;   // measured retransmission rate
  uint32_t parity;  // measured parity rate
  uint32_t sent;    // measured send rate, retransmissions and parity included
  uint32_t max;     // the media's maximum rate (the host's video_bps); 0: no room counted
};
// Retransmission byte budget. refill: at the larger of the limiter's rate
// and (video) the room below the maximum, up to window_us of it.
// check: 1 when bytes fit, -4 (stop line) when not; use: bytes queued.
void arq_refill_repair(arq_snd_t* as, const tmv* now, const arq_repair_rates_t& rates, uint32_t window_us);
[[nodiscard]] int32_t arq_check_repair(arq_snd_t* as, const tmv* now, uint16_t seq, uint32_t bytes);
void arq_use_repair(arq_snd_t* as, uint32_t bytes);
// A packet the NACK did not name (the rest of a predicted frame): limited
// as a bit-run request is, whatever the NACK's format. 1 or -4.
[[nodiscard]] int32_t arq_check_arqlimit_run(arq_snd_t* as, const tmv* now, uint16_t seq);
