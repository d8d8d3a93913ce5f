// Controller thread tuCtrM (task 3, tulo_base): hosts the instance's
// components (the session) on one event queue. tulo_ctr_start starts the
// thread and waits until every component's init has run; the thread then
// runs its queue until the stop message 0x50001 arrives, which runs the
// components' fins; tulo_ctr_fin sends that message and joins the thread.
// Log tag TU_CTR.
//
// Threads: everything of the components runs on tuCtrM. Other threads
// reach it by messages to task 3 and through the packet rings. The start
// semaphore, the thread handle's atomic words and its published queue
// (whose wake a stop request signals, under the handle's mutex) are the
// only state shared between the starter and the thread.
#pragma once

#include <cstdint>

#include "tulo/control/tulo_cnf.h"  // tulo_usr_cb_t, the host event callback
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_ev.h"
#include "tulo/runtime/tulo_evq.h"
#include "tulo/runtime/tulo_msg.h"
#include "tulo/runtime/tulo_msg_api.h"
#include "tulo/runtime/tusem.h"
#include "tulo_common_lin.h"

constexpr int32_t TULO_CTR_COMP_MAX = 10;
constexpr uint32_t TUMSGID_CTR_SELF_FIN = 0x50001;  // controller stop, 4-byte tusumsg_cmn_t payload
// The start's wait for the components' init: as long as the thread lives,
// at most this long (sized for a loaded 2-core machine under sanitizers).
constexpr int32_t TULO_CTR_START_TIMEOUT_MS = 20000;
constexpr int32_t TULO_CTR_START_SLICE_MS = 10;  // how often the start looks at the thread's end
constexpr uint32_t TULO_CTR_EVQ_ENTSIZE = 256;
constexpr uint32_t TULO_CTR_EVQ_INTVAL_US = 1000;

// A component of the configuration. The module descriptor of its events
// is replaced by {its tulo_ctr_comp_ent_t, size}; the init event's prms
// describe the start parameters, which the thread copies into its pool.
struct tulo_ctr_comp_t {
  uint32_t comp_id;  // for log lines; the session is 1
  tulo_ev_obj_t init;
  tulo_ev_obj_t fin;
  tulo_ev_obj_t scenario;  // scenario-test mode only
};

struct tulo_ctr_thread_t;  // the running controller: its thread and stop flag

struct tulo_ctr_config_t {
  uint32_t task_id;        // 3
  uint32_t run_inline;     // 1: the body runs on the caller's thread
  uint32_t scenario_test;  // 1: also run every component's scenario event
  tulo_ctr_comp_t comp[TULO_CTR_COMP_MAX];
  int32_t comp_num;  // 0 to 10
  uint32_t shmid;    // carried, not used here
  tulo_obj_t shm;    // packet-ring object: the controller finishes it
  tulo_msg_cmn_t* msg_cmn;
  tulo_ctr_thread_t* thread;  // set by tulo_ctr_start, handed to tulo_ctr_fin
  tusem_t* start_sem;
  void* usr_cb_ctx;
  tulo_usr_cb_t usr_cb;
  uint32_t usr_cb_mask;  // bit 0 event 11, bit 1 event 12, bit 2 event 13
  void* channel_cb;      // optional host function for the RTP/RTCP channels; null: the channel's own
  dblog_handler_t* dblog;
  uint32_t* decoder_map;
};

struct tulo_ctr_ctx_t;

// One component on the running controller; its events' module descriptor.
struct tulo_ctr_comp_ent_t {
  uint32_t comp_id;
  tulo_ctr_ctx_t* ctx;
  void* object;  // written by the component's init, read by its fin
  tulo_ev_obj_t init;
  tulo_ev_obj_t fin;
  tulo_ev_obj_t scenario;
  tulo_ev_cidlist_t init_cids;
  tulo_ev_cidlist_t fin_cids;
  tulo_ev_cidlist_t scenario_cids;
};

// The controller context, on tuCtrM for the thread's whole life.
// Components reach the pool, queue and endpoint through it.
struct tulo_ctr_ctx_t {
  uint32_t task_id;
  uint32_t run_inline;
  uint32_t scenario_test;
  tulo_ev_t* pool;
  tulo_evq_t* evq;
  tulo_msg_api_t* msg_api;
  tulo_ctr_comp_ent_t comp[TULO_CTR_COMP_MAX];
  int32_t comp_num;
  int32_t comp_started;  // components whose init succeeded and whose fin has not run
  void* usr_cb_ctx;
  tulo_usr_cb_t usr_cb;
  uint32_t usr_cb_mask;
  void* channel_cb;
  dblog_handler_t* dblog;
  tulo_ctr_thread_t* thread;  // null when run inline
};

// Starts tuCtrM on a copy of cfg and waits for every component's init, as
// long as the thread lives (at most TULO_CTR_START_TIMEOUT_MS). 1 running (cfg->thread and *tid set); -1 otherwise, with
// the thread ended and joined (components already started are finished).
// The packet-ring object cfg->shm is taken over in every case: the
// controller finishes it as it ends (or here, when no thread came up).
// run_inline: cfg must come from malloc/calloc; the body runs on the
// calling thread, frees cfg and returns when stopped (-1 when the start
// failed).
[[nodiscard]] int32_t tulo_ctr_start(tulo_ctr_config_t* cfg, uint32_t* tid);
// Sends 0x50001 from `api` to ctr_task_id and joins and frees `thread`.
// When the message cannot be sent the thread is stopped by its flag, so
// the join always returns. The send's result; -1 for a null endpoint.
int32_t tulo_ctr_fin(tulo_msg_api_t* api, uint32_t ctr_task_id, tulo_ctr_thread_t* thread);
// Passes of the running controller's event loop so far (0 before its
// queue exists or after it ended); any thread.
[[nodiscard]] uint64_t tulo_ctr_passes(tulo_ctr_thread_t* thread);
// Message callback of 0x50001; module = {context, sizeof(tulo_ctr_ctx_t)}.
[[nodiscard]] int32_t tulo_ctr_self_fin_callback(tulo_ev_obj_t* ev);
