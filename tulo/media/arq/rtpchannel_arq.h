// ARQ glue of a sending media: creates and frees the media's arq_snd_t,
// passes RR round-trip times to it and serves the NACKs of the peer (RTCP
// APP subtypes 3 and 10): for every requested sequence number it decides
// whether to retransmit, requeues the packet in the send ring buffer and
// sends it at once or leaves it to the shaper. A predicted request (a
// number after the receiver's reference) also requeues the rest of that
// frame. Decisions go to the media's send packet log.
//
// Threads: tuCtrM only. rtpchannel_arq_rcv_nack takes the media's
// p_mtx_snd for the walk over the ring (the caller must not hold it); the
// send at once runs inside it and may take cond_mutex after it.
// Log tag TU_CSND_.
#pragma once

#include <cstdint>

#include "tulo_common_lin.h"

struct tulo_media_t;

// Requested numbers and the packets of predicted runs looked at per NACK:
// bounds the time the walk holds p_mtx_snd.
constexpr int32_t ARQ_NACK_WALK_MAX = 1024;

// obj: media_qos_init_prm_t. Creates the ARQ object when the media's ARQ
// switch is on; status -1 when that fails. Returns 1 (status not 1: does
// nothing), -1 for a bad descriptor.
int32_t rtpchannel_arq_init(tulo_obj_t* obj);
// obj: media_qos_fin_prm_t; frees the object its arq slot names.
int32_t rtpchannel_arq_fin(tulo_obj_t* obj);
// obj: rtpchannel_arq_rtt_prm_t (tulo/rtp/rtcprecv.h).
int32_t rtpchannel_arq_set_rtt(tulo_obj_t* obj);
// obj: rtpchannel_fb_prm_t of a received NACK. result: the bytes queued for
// the shaper (0 none), -1 when the NACK was not served. Returns 1, -1 for
// a bad descriptor.
int32_t rtpchannel_arq_rcv_nack(tulo_obj_t* obj);
// Log callback of the ARQ object: one line into the media's send packet log.
void rtpchannel_arq_log_cb(void* media, const char* format, ...) __attribute__((format(printf, 2, 3)));
