// Stop-channel handler: STOPCHANNEL (0x40002) on tuCtrM. Stops one side of
// a media (tulo_media_stop), releases its codec-information place, resets
// the side (and the whole object when no side is left, keeping its
// identity, links, partners, logs and plots) and answers ACK_STOPCHANNEL.
// Every refusal of a request that names a media is answered with -1.
// Log tag TU_CNF.
//
// The instance's Stop (stop reason TULO_STOP_REASON_CLOSE) of a media's
// send side first drains it: the frames the pushes handed over and that
// still wait in the send ring or in the packet ring (held lists) go out as
// the shaper lets them, for at most TULO_STOP_DRAIN_US, then the stop goes
// on and drops the rest. Before it, the media's last send statistics
// (media_log_snd_last) count the frames dropped, and the debug log says
// so. A pushed frame the library took is so sent or counted, never lost
// unsaid. The drain is checked on the media's 1 ms event
// (tulo_trans_stopchannel_drain); another stop request of the media ends
// it at once.
#pragma once

#include <cstdint>

#include "tulo/runtime/tmv.h"
#include "tulo_common_lin.h"

struct tulo_media_t;
struct tulo_ack_stopchannel_msg_t;

constexpr uint32_t TULO_STOP_DRAIN_US = 500000;

// Session message handler, arg {session, size}, prms {tulo_msg_info_t, size}.
// The acknowledged result; -1 unanswered only for a message without a
// media header.
[[nodiscard]] int32_t tulo_trans_stopchannel(tulo_obj_t* arg, tulo_obj_t* prms);

// The work on a media: stop, release and reset one side; fills the
// acknowledgement's result and counters. Returns the result.
[[nodiscard]] int32_t stopchannel_excute(tulo_media_t* m, uint32_t flg_sndrcv, tulo_ack_stopchannel_msg_t* ack);

// Clears the object for its next start, keeping what lives from its
// creation to its fin (identity, contexts, links, partners, logs, plots,
// the low-rate control, the intra-request records, n_dst).
void stopchannel_param_reset_all(tulo_media_t* m);

// The last of a media's send: the frames the pushes handed over that are
// still queued (send ring, held lists) are dropped and counted, the debug
// log says so (why: when), and the media's last statistics carry the
// count. The stop of the instance's Stop runs it after its drain, and the
// session's end for a media that still sends (the instance's Stop ran out
// of time first: tulo_session_fin). The frames dropped. tuCtrM.
uint32_t tulo_trans_stopchannel_last(tulo_media_t* m, const char* why);

// The media's 1 ms event, after its shaper pass: a drain whose frames are
// all sent or whose time is up ends, and the stop runs. True when it ran:
// the media's events are gone, the event's callback must not touch it again.
[[nodiscard]] bool tulo_trans_stopchannel_drain(tulo_media_t* m, const tmv* now);
