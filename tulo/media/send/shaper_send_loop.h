// Shaper send loops: where shaped packets leave. On every 1 ms media tick,
// after every packet the FEC encoder hands over and right after an RTCP
// packet is queued, the RTCP queue is drained as far as the RTCP-side
// tokens allow, then the RTP pass sends from the send ring buffer as far as
// the RTP shaper's tokens allow (the packets they let out at once in one
// batch). Around that the RTP pass sets the turbo
// ratio from the data that must still arrive in time, flushes the queue
// when its oldest frame is past the receiver's deadline (bounded to 100 ms
// of wall time), deletes stale data, lets a bonded video link borrow the
// other link's margin, and spends boost bytes on padding.
//
// Threads: tuCtrM and tuFecE. The whole of a pass, RTCP part included,
// holds the media's send lock: shaper_media_send_loop takes it, the _held
// forms and the rest expect it held. Log tags TU_DSND and TU_CSND_.
#pragma once

#include <cstdint>

#include "tulo/runtime/tmv.h"

struct tulo_media_t;

constexpr int32_t SHP_REFRESH_MAX_US = 100000;

// Takes the send lock: one pass through the sender's door (media_sender_t::pump).
void shaper_media_send_loop(tulo_media_t* m);
// The same with the send lock held.
void shaper_media_send_loop_held(tulo_media_t* m);
void shaper_media_send_rtp(tulo_media_t* m);
// When the RTP pass next has something to do, for the loop to wait until
// then instead of running it every millisecond: the planned pass sends
// every packet at the millisecond the 1 ms passes would. 1 with *due: the
// first whole millisecond after now at which a 1 ms pass would act, found
// by stepping a copy of the shaper through the wait with the turbo and the
// refill each of those passes would give (the variable turbo grows while
// nothing is sent, and each step drops its fraction of a byte): the head
// packet fits, the oldest frame is past its deadline, or a fixed-turbo
// shaper changes mode; at most a second ahead. 0: the pass still runs
// every millisecond (not the plain RTP shaper mode, RTCP or a boost request
// queued, boost padding or base bytes, a bonded link, a resend at the head,
// a head larger than the bucket, the head fits already, or the oldest frame
// is past its deadline). Takes the send lock.
int32_t shaper_media_rtp_due(tulo_media_t* m, const tmv* now, tmv* due);
// Before the tuCtrM pass after a planned wait (at its due time, or earlier
// when queueing kicked the event): the 1 ms passes it skipped before now,
// each with its turbo and its refill and with the queue as it was before the
// packets queued since the last pass, so the pass finds the shaper as the
// steps would have left it. Held: the sender's pump runs it before the pass.
void shaper_media_timer_catch_up(tulo_media_t* m, const tmv* now);
// The oldest queued RTCP packet when its wire size fits budget: its wire
// bytes, -1 queue empty, -2 too big (*failsize), -3 send error or no
// failsize. The packet leaves the queue whatever the send's result.
int32_t rtpchannel_shp_send_rtcp(tulo_media_t* m, uint32_t budget, uint32_t* failsize);
