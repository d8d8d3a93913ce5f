// Start-channel handler: STARTCHANNEL (0x40001) on tuCtrM. Validates the
// start-channel record, writes it into the media object, its side and the
// session's shared settings, makes the SRTP wrappers, derives the QoS modes,
// rates and packet geometry, starts the side (tulo_media_start) and answers
// ACK_STARTCHANNEL. Every refusal of a record that names a media is
// answered with -1, so the main task's start never waits for an answer
// that cannot come. Also the two buffering-time setters that the R_BUFTIME
// handler shares. Log tag TU_CNF.
#pragma once

#include <cstdint>

#include "tulo_common_lin.h"

struct tulo_media_t;
struct tulo_session_t;
struct startchannel_param_t;

// Session message handler, arg {session, size}, prms {tulo_msg_info_t, size}.
// The acknowledged result; -1 unanswered only for a message without a
// media header (bad descriptors, a payload shorter than the header).
[[nodiscard]] int32_t tulo_trans_startchannel(tulo_obj_t* arg, tulo_obj_t* prms);

// The work of the handler on a record whose texts are terminated: 1 started
// or -1 refused or failed (the result the acknowledgement carries). m is
// the record's media of connection 0.
[[nodiscard]] int32_t startchannel_excute(tulo_session_t* ses, tulo_media_t* m, startchannel_param_t* rec);

// Send buffering time in ms, 0 the frame-rate class default; 50 to 11000
// accepted. 1, or -1 with nothing changed.
[[nodiscard]] int32_t startchannel_param_set_buftime_snd(tulo_media_t* m, uint32_t buftime_ms);
// Receive buffering time of destination 0 and the extra-fast time of the
// further destinations, ms; 0 the class default plus the fixed extra
// buffering. Out of range: clamped, stored, -1.
[[nodiscard]] int32_t startchannel_param_set_buftime_rcv(tulo_media_t* m, uint32_t buftime_ms, uint32_t buftime_e_ms);
