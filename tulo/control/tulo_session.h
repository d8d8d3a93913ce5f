// The session component that the controller thread tuCtrM runs for each
// library instance (comp id 1). Its init event gets the module descriptor
// {tulo_ctr_comp_ent_t, size} and the prms descriptor {the controller's copy
// of tulo_session_prm_t, size}; it builds the session on tuCtrM, registers
// the session's message handlers on the controller's endpoint, sends
// ACK_INIT (tulo_ack_init_msg_t, result 1) to the main task and returns 1, or
// returns -1 with nothing left behind. Its fin ends the session on tuCtrM.
#pragma once

#include <cstdint>

#include "tulo/runtime/tulo_ev.h"

// Stand-in until the session object lands: no session exists, so the init
// refuses and every library start fails in the controller start.
int32_t tulo_session_init_cb(tulo_ev_obj_t* ev);
int32_t tulo_session_fin_cb(tulo_ev_obj_t* ev);
