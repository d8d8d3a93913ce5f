// Control handlers of the session, on tuCtrM: the main task's requests for
// rate limits, the MCU table, statistics, ToS, the priority-node switch,
// PSFB feedback, the transmission-rate check (audio duplicates), ARC on and
// off, buffering times and packet size. Each checks the catalogue size,
// connection 0, a media index below n_media and that the media exists
// before it reads further; SETMAXMINRATE, MCU_TABLE and REQ_SNDRCVINFO
// always reply. Log tag TU_CTRL.
//
// Handlers: arg {session, size}, prms {tulo_msg_info_t, size}; 1 or -1.
#pragma once

#include <cstdint>

#include "tulo_common_lin.h"

struct tulo_media_t;
struct tulo_session_t;

[[nodiscard]] int32_t tulo_trans_setmaxminrate(tulo_obj_t* arg, tulo_obj_t* prms);
[[nodiscard]] int32_t tulo_trans_mcu_table(tulo_obj_t* arg, tulo_obj_t* prms);
[[nodiscard]] int32_t tulo_reply_sndrcvinfo(tulo_obj_t* arg, tulo_obj_t* prms);
[[nodiscard]] int32_t tulo_trans_set_tos(tulo_obj_t* arg, tulo_obj_t* prms);
[[nodiscard]] int32_t tulo_trans_priority_node(tulo_obj_t* arg, tulo_obj_t* prms);
[[nodiscard]] int32_t tulo_trans_rtcp_psfb(tulo_obj_t* arg, tulo_obj_t* prms);
[[nodiscard]] int32_t tulo_trans_start_transrate_chk(tulo_obj_t* arg, tulo_obj_t* prms);
[[nodiscard]] int32_t tulo_trans_stop_transrate_chk(tulo_obj_t* arg, tulo_obj_t* prms);
[[nodiscard]] int32_t tulo_trans_start_arc(tulo_obj_t* arg, tulo_obj_t* prms);
[[nodiscard]] int32_t tulo_trans_stop_arc(tulo_obj_t* arg, tulo_obj_t* prms);
[[nodiscard]] int32_t tulo_trans_set_r_buftime(tulo_obj_t* arg, tulo_obj_t* prms);
[[nodiscard]] int32_t tulo_trans_set_pktsize(tulo_obj_t* arg, tulo_obj_t* prms);
// Not registered: answers ACK_FIN with 1.
int32_t tulo_trans_fin(tulo_session_t* ses);

// ToS byte of a TOSINFO request: mode 1 the RFC 1349 fields, mode 2 a
// DiffServ code point, else 0.
[[nodiscard]] uint8_t tulo_trans_tos_value(uint8_t mode, uint8_t ipprece, uint8_t ldelay, uint8_t hthput, uint8_t hreli,
                                           uint8_t mcost, uint8_t dfsv);
// The packet-size work of PKTSIZE on a sending media.
void tulo_trans_apply_pktsize(tulo_media_t* m, uint32_t size);
