// Channel-condition classifier of a sending media with bonded links: the
// five sub-condition flags (rtt, loss, dlsr, rr, rate) become the media's
// condition (Good, Bad, VeryBad) with a start-up grace period and minimum
// hold times; a worsening can re-send recently sent video ("sender burst
// mode") and switch the shaper to a fixed boost rate; a change starts or
// stops AARC on the paired audio and is told to the host as event 7.
//
// Threads: tuCtrM only. Locks: the flags and the condition are written
// under the media's recursive snd.cond_mutex; the burst runs under
// the send lock, which is taken first (cond_mutex is never held while
// the send lock is taken). No code here holds one media's cond_mutex while it
// takes another's: the AARC stops of other links run after the own lock
// is released. Log tag TU_CRCV_.
#pragma once

#include <cstdint>

#include "tulo/runtime/tmv.h"

struct tulo_media_t;

// "Good", "Bad", "VeryBad"; "?" outside.
[[nodiscard]] const char* rtcprecv_cond_name(uint32_t cond);
// Event 7 notice code of a condition (0x07000040, 0x07000080, 0x07000100).
[[nodiscard]] uint32_t rtcprecv_cond_notice(uint32_t cond);

// The condition after the call (0 for a media that does not send, has no
// other link or no send ring buffer).
uint32_t rtcprecv_check_channel_condition(tulo_media_t* m);
// Applies a condition (AARC, event 7, boost request). Returns 1.
int32_t rtcprecv_set_condition_aarc(tulo_media_t* m, uint32_t cond);
// RR time-out of a media with other links; runs the classifier when the
// rr flag changed.
void rtcprecv_check_rr_timeout(tulo_media_t* m, const tmv* now);
// When rtcprecv_check_rr_timeout can next change the report sub-condition
// at now: 1 with *due, 0 until a report arrives (on the media or a link).
[[nodiscard]] int32_t rtcprecv_rr_timeout_due(tulo_media_t* m, const tmv* now, tmv* due);
// Sub-condition k (COND_SUB_RTT .. COND_SUB_AARC); the lock only when the
// value changes. 1, or -1 for a bad k or media.
int32_t rtcprecv_set_cond_flag(tulo_media_t* m, uint32_t k, uint32_t value);
// rtt, loss, dlsr and rr at once (not rate). Returns 1.
int32_t rtcprecv_set_cond_flags(tulo_media_t* m, uint32_t value);
