// Per-media periodic tasks on tuCtrM: the 1 ms media event (periodic RTCP on
// its grid, the shapers and the send path's pending reactions, the ARC
// report time-out, the FEC flush, the first-packet notice, the receive
// side's delayed forwarding, FIR repeat and reorder flush) and the 1 s tick
// (rates, RTT expiry, ROC periods and ROC requests, the audio ARC
// time-out, statistics logs and host events 5 and 6, plots, the bonded
// receiver's RTP-absence sync switch, the no-packet watch with its
// notice), registered by media start
// with the media as module. Also the sender and receiver resets. Host
// notices are event 7 with a 4-byte code, raised here with no lock held.
// Log tag TU_MTICK.
//
// An idle started sender still wakes tuCtrM for each media's RTCP grid
// (every rtcp_intval_us) and its 1 s tick, also while its first SR waits
// for the encoder's counter; the video tick re-applies the total rate,
// which re-rates the encoder (a message through tuMain to tuEncT) whenever
// more than a second has passed since the last change.
#pragma once

#include <cstdint>

#include "tulo/runtime/tmv.h"
#include "tulo_common_lin.h"

struct tulo_media_t;
struct tulo_ev_obj_t;
struct tulo_media_dst_stat_t;
struct rcvbuf_ent_t;

constexpr uint32_t TULO_NOTICE_FIRST_PKT = 0x07002000;  // first RTCP (or RTP) packet after start or silence
constexpr uint32_t TULO_NOTICE_NO_PKT = 0x07004000;     // no packet for nopkt_rcv_notice_time seconds
constexpr uint32_t TULO_EV_NOTICE = 7;
constexpr uint32_t TULO_NOPKT_LOGS_OFF_SEC = 14;  // bl_pkts_ok turns on RTCP only after this

// Events (module {media, size}): 1, or -1 without a media. The 1 ms event
// runs when its work is due: after a run it moves its own next due time to
// the earliest of the periodic RTCP, the links' report time-outs, the ARC
// report time-out and the FEC block deadline, and stays on the 1 ms step
// only while a receiving media, a shaper with queued bytes, pending send
// reactions or a busy FEC block need it. The wake event makes it due at once
// after a kick (tulo_media_kick).
[[nodiscard]] int32_t media_periodic_event(tulo_ev_obj_t* ev);
[[nodiscard]] int32_t media_wake_event(tulo_ev_obj_t* ev);
// After a run at now: false while the 1 ms step must go on, else true with
// the time the work is next due (far ahead when nothing is).
[[nodiscard]] bool media_periodic_next(tulo_media_t* m, const tmv* now, tmv* next);
[[nodiscard]] int32_t media_periodic_slow_event(tulo_ev_obj_t* ev);
// The 1 ms work at now (the event reads the clock).
void media_periodic(tulo_media_t* m, const tmv* now);
// The 1 s tick.
void media_tick(tulo_media_t* m);
// Periodic RTCP at now: the SR cycle or the plain report when due, then the
// next due time on the fixed grid (at most half an interval late) or half
// an interval from now. 1.
int32_t chk_rtcp_send_timeout(tulo_media_t* m, const tmv* now);
// Hands every reorder-buffer entry whose deadline is not after now to the
// receive path. 1, or -1 when the buffer gave no entry.
int32_t chk_reorderbuf_timeout(tulo_media_t* m, const tmv* now);
// After an SSRC or MCU table change: the send rate database, the ring
// (under the send lock) and the shapers. 1, or the shaper reset's result.
int32_t snd_reset_all(tulo_media_t* m);
// The receive side's counterpart. 1.
int32_t rcv_reset_all(tulo_media_t* m);
// Host event 7 with code (no lock held).
void media_notice(tulo_media_t* m, uint32_t code);
