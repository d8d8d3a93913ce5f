// ARQ glue of a sending media: creates and frees the media's arq_snd_t,
// passes RR round-trip times to it and serves the NACKs of the peer (RTCP
// APP subtypes 3 and 10): for every requested sequence number it decides
// whether to retransmit, requeues the packet in the send ring buffer and
// sends it at once or leaves it to the shaper. A predicted request (a
// number after the receiver's reference) also requeues the rest of that
// frame. Decisions go to the media's send packet log. The entry points
// take typed arguments and return their results, in place of size-checked
// descriptors (docs/ARCHITECTURE.md, "Typed calls").
//
// Threads: tuCtrM only. rtpchannel_arq_rcv_nack takes the media's
// the send lock for the walk over the ring (the caller must not hold it); the
// send at once runs inside it and may take cond_mutex after it.
// Log tag TU_CSND_.
#pragma once

#include <cstdint>

#include "tulo_common_lin.h"

struct media_qos_fin_prm_t;
struct media_qos_init_prm_t;
struct rtpchannel_fb_prm_t;
struct tulo_media_t;

// Requested numbers and the packets of predicted runs looked at per NACK:
// bounds the time the walk holds the send lock.
constexpr int32_t ARQ_NACK_WALK_MAX = 1024;

// Media start: creates the ARQ object when the media's ARQ switch is on.
// 1, or -1 when that fails.
[[nodiscard]] int32_t rtpchannel_arq_init(const media_qos_init_prm_t& prm);
// Frees the object prm.arq names and empties that slot.
void rtpchannel_arq_fin(const media_qos_fin_prm_t& prm);
// The largest round trip of the RTCP session (capped at ARQ_RTT_MAX_US).
void rtpchannel_arq_set_rtt(tulo_media_t* m, uint32_t rtt_us);
// One received NACK: the bytes queued for the shaper (0 none), -1 when the
// NACK was not served.
[[nodiscard]] int32_t rtpchannel_arq_rcv_nack(const rtpchannel_fb_prm_t& fb);
// Log callback of the ARQ object: one line into the media's send packet log.
void rtpchannel_arq_log_cb(void* media, const char* format, ...) __attribute__((format(printf, 2, 3)));
