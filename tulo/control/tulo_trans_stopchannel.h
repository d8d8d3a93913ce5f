// Stop-channel handler: STOPCHANNEL (0x40002) on tuCtrM. Stops one side of
// a media (tulo_media_stop), releases its codec-information place, resets
// the side (and the whole object when no side is left, keeping its
// identity, links, partners, logs and plots) and answers ACK_STOPCHANNEL.
// Every refusal of a request that names a media is answered with -1.
// Log tag TU_CNF.
#pragma once

#include <cstdint>

#include "tulo_common_lin.h"

struct tulo_media_t;
struct tulo_ack_stopchannel_msg_t;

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
