// Statistics side of a media object: its plot series and packet-log files,
// the frame-rate measurements, the periodic statistics lines, host events
// 6 (send statistics) and 5 (receive statistics), and the send ring
// buffer's log callback for dropped packets. tuCtrM, except the ring
// callback, which runs wherever the ring deletes packets (under
// the send lock). Log tags TU_DSND and TU_DRCV.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tulo/runtime/tmv.h"

struct tulo_media_t;
struct tulo_media_dst_stat_t;
struct recvdb_t;

constexpr uint32_t TULO_EV_RCV_INFO = 5;
constexpr uint32_t TULO_EV_SND_INFO = 6;
constexpr uint32_t TULO_EV_SND_LAST = 14;  // the last event 6 of a send stop at the instance's Stop
constexpr int32_t TULO_FPS_MIN_INTVAL_MS = 101;

// Host event 6 (and TULO_EV_SND_LAST), 40 bytes.
struct tulo_snd_info_ev_t {
  uint32_t snd_bps;     // data plus "other"
  uint32_t parity_bps;
  uint32_t retry_bps;
  uint32_t target_bps;  // total_rate x 8
  uint32_t rtt_us;
  float decloss;        // second smoothed loss ratio
  float iploss;         // first smoothed loss ratio
  float fps;
  uint32_t bl_last;         // the last of the media's send, at the instance's Stop
  uint32_t dropped_frames;  // bl_last: the frames the stop dropped unsent
};
static_assert(sizeof(tulo_snd_info_ev_t) == 40 && offsetof(tulo_snd_info_ev_t, decloss) == 20 &&
              offsetof(tulo_snd_info_ev_t, bl_last) == 32);

// Host event 5, 40 bytes.
struct tulo_rcv_info_ev_t {
  uint32_t rcv_bps;
  uint32_t parity_bps;
  uint32_t retry_bps;
  uint32_t target_bps;
  uint32_t srtt_us;
  float decloss;
  float iploss;
  float sndloss;
  float fps;
  uint32_t dst;
};
static_assert(sizeof(tulo_rcv_info_ev_t) == 40);

// sides: TULO_MEDIA_SND and/or TULO_MEDIA_RCV. 1.
int32_t media_log_open(tulo_media_t* m, uint32_t sides);
void media_log_update_snd_fps(tulo_media_t* m, const tmv* now);
void logchannel_update_dec_fps(tulo_media_t* m, uint32_t dst, const tmv* now);
void media_log_print_rtt(tulo_media_t* m, bool pkts_ok);
// The send statistics line and host event 6.
void media_log_print_snd_info(tulo_media_t* m);
// The record of event 6 as it stands.
[[nodiscard]] tulo_snd_info_ev_t media_log_snd_info(const tulo_media_t* m);
// The instance's Stop, before the media's send side stops: the last
// statistics (TULO_EV_SND_LAST, bl_last 1) with the frames it dropped.
void media_log_snd_last(tulo_media_t* m, uint32_t dropped_frames);
void media_log_print_rcv_info(tulo_media_t* m, uint32_t dst, bool pkts_ok, const tmv* now);
int32_t media_rcv_stat_add_byte(tulo_media_t* m, uint32_t dst, int32_t bytes);
// One packet the direct receive path delivers: lost (packets missing
// before it) into the cumulative loss, the packet (flagged: disordered)
// into the packet counts; when db shows a sequence step, a loss event or a
// loss-free step by whether the cumulative loss moved since the last step.
// The delivered packet is an original received, so the statistics' loss
// ratios see it beside the losses.
void media_rcv_update_loss_stat(tulo_media_dst_stat_t* qos, uint16_t media_word, uint8_t connect_id, int32_t lost,
                                const recvdb_t* db, uint32_t flag);
// The send ring buffer's log callback (media as context).
void media_log_ringbuf_logpkt_write(void* media, uint32_t log_id, uint32_t seq_from, uint32_t seq_to);
