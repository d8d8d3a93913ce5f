// Codec initiation and controller start, run by the main thread tuMain of an
// instance before it enters its message loop: the session-parameter record,
// the controller thread tuCtrM with the session as its component, one
// encoder task tuEncT per media of a sending instance, and the log of thread
// ids. The library has no decoder: codec initiation fails for an instance
// that receives. Log tag MAIN.
#pragma once

#include <cstdint>

#include "tulo/control/tulo_cnf.h"
#include "tulo/control/tulo_codec_if.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_ctr.h"
#include "tulo/runtime/tulo_ev.h"
#include "tulo/runtime/tulo_msg.h"
#include "tulo_common_lin.h"

struct tulo_app_main_handle_t;

// Session parameters of one instance (context field session_prm), filled by
// tuMain before the controller starts. The controller hands the session's
// init a copy; the pointers stay valid until the instance's stop.
struct tulo_session_prm_t {
  tulo_msg_cmn_t* msg_cmn;  // the instance's shared messaging record
  uint32_t shmid;           // packet-ring id
  tulo_obj_t shm;           // packet-ring object {tulo_shm_t*, size}; the controller finishes it
  tulo_ctr_thread_t* ctr_thread;  // the running controller, for tulo_ctr_fin
  uint8_t n_media;
  tulo_media_pair_t media_id[TULO_MEDIA_NUM];  // {index, type} of the configuration's media
  void* usr_cb_ctx;          // host event callback and its user object
  tulo_usr_cb_t usr_cb;
  uint32_t usr_cb_mask;      // low word of session_prm_a: bit 0 event 11, bit 1 event 12, bit 2 event 13
  void* channel_cb;          // session_prm_b; null: the channels' own
  const char* log_dir;       // the configuration's log folder and prefix
  const char* log_prefix;
  uint32_t srtp_rtp_prm[TULO_MEDIA_NUM];  // media[m].srtp_rtp_prm
  dblog_handler_t* dblog;    // the instance's debug log
  uint32_t bl_srtp;          // 1: some media has an SRTP choice word set
  uint32_t bonding;          // after tuMain's correction
  uint32_t* dec_map;         // TULO_DEC_MAP_NUM entries of the context
  uint32_t flg_snd_rcv;      // bit 0 send, bit 1 receive
};

// The component the controller runs as comp id 1: init and fin event
// callbacks (tulo_session.h says what they get and must do). Null
// callbacks select the library's session.
struct tulo_session_comp_t {
  tulo_ev_cb_t init;
  tulo_ev_cb_t fin;
};

// msg_cmn and shmid of the context's session_prm (a configuration shmid
// of 0 becomes tuMain's handle & 0x7FFFFFFF first). 1, or -1 for null.
[[nodiscard]] int32_t tulo_app_main_session_config(tulo_app_main_handle_t* ctx);
// Starts tuCtrM with `comp` (null: the library's session) on task 3 and
// returns once the session's init ran: tulo_ctr_start's result; 1 stores
// the controller in prm->ctr_thread and its thread id in *tid. The
// packet-ring object prm->shm belongs to the controller from here on.
[[nodiscard]] int32_t tulo_app_main_ctr_start(tulo_session_prm_t* prm, const tulo_session_comp_t* comp, uint32_t* tid);
// RTP-timestamp generators, codec counters, codec groups, encoder
// configurations and one encoder task per media of a sending instance.
// 1, or -1 (the tasks already created keep running; the stop ends them).
[[nodiscard]] int32_t tulo_app_main_init_codec(tulo_app_main_handle_t* ctx);
// "tulo process(thread) ID" lines. 1, or -1 for null.
int32_t tulo_app_main_tid_log(const tulo_app_main_handle_t* ctx);
// Processor choice per task; nothing calls it. 1, or -1 after a failed
// hand-over.
[[nodiscard]] int32_t tulo_app_main_set_cpu_affinity(const tulo_app_main_handle_t* ctx);
