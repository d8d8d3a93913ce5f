// Message endpoint of one task: the reading end of its queue, the
// instance's shared messaging record and a registry mapping message ids to
// event objects. Polling tasks (main thread, encoder tasks) poll the
// descriptor and call
// tulo_msg_api_recv_parse; the controller puts the descriptor on its event
// queue with tulo_msg_api_rcv_callback, which dispatches through the
// registry. Log tag TU_MSGA.
//
// Threads: the registry, the rx buffer and the last-message fields belong
// to the endpoint's own thread (no lock). send and send2 read only task_id,
// fd and cmn, which never change after init: any thread may send.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tulo_common_lin.h"
#include "tulo/runtime/tulo_ev.h"
#include "tulo/runtime/tulo_msg.h"

constexpr int32_t EVMAX = 48;  // highest registry index
constexpr uint32_t TULO_MSG_EVLIST_NUM = EVMAX + 1;
constexpr uint32_t TULO_DEC_MAP_NUM = 4;

// What a plain message callback gets as its prms descriptor.
struct tulo_msg_info_t {
  uint32_t msgid;
  uint32_t src_task_id;
  uint32_t dst_task_id;
  uint8_t* data;  // payload inside the endpoint's rx buffer, valid during the call
  uint32_t size;
};

// Parameter block of a message event, in a pool box.
struct tulo_msg_api_prms_t {
  tulo_msg_info_t info;  // filled for every message dispatched
  tulo_obj_t user;       // set at registration (wrapped callbacks: their tu_cb_t)
};
static_assert(sizeof(tulo_msg_info_t) == 32);
static_assert(sizeof(tulo_msg_api_prms_t) == 48);
static_assert(offsetof(tulo_msg_api_prms_t, user) == 32);

// What a registrant builds: the event's prms must describe a
// tulo_msg_api_prms_t.
struct tulo_msg_api_ev {
  uint32_t msgid;
  tulo_ev_obj_t event;
};

struct tulo_msg_ev_ent_t {
  uint32_t msgid;  // 0 free
  tulo_ev_obj_t event;
  tulo_ev_cidlist_t cids;  // pool slots released when the entry is cleared
};

struct tulo_msg_api_t {
  uint32_t task_id;
  int32_t fd;  // owned by the shared record
  tulo_msg_ev_ent_t msg_evlist[TULO_MSG_EVLIST_NUM];
  int32_t highest;  // highest index used; 0 when empty
  // The message received last by tulo_msg_api_rcv_callback.
  uint32_t msgid;
  uint32_t src_task_id;
  uint32_t dst_task_id;
  uint8_t* data;
  uint32_t size;
  alignas(8) uint8_t rx_buf[TULO_MSG_BUF_SIZE];
  tulo_ev_t* pool;
  tulo_msg_cmn_t* cmn;
  uint32_t* dec_map;  // TULO_DEC_MAP_NUM entries of the library context
};

// Task ids.
[[nodiscard]] uint32_t tulo_msg_api_get_base_taskid();
[[nodiscard]] uint32_t tulo_msg_api_get_invalid_taskid();
[[nodiscard]] uint32_t tulo_msg_api_get_enc_taskid(uint8_t media_index);
// map[media index] + 9; the invalid id for a bad index or map.
[[nodiscard]] uint32_t tulo_msg_api_get_dec_taskid(uint8_t media_index, const uint32_t* dec_map);
[[nodiscard]] int32_t tulo_msg_api_set_dec_taskid(uint8_t media_index, uint32_t value, uint32_t* dec_map);

// Takes the task's queue (tulo_msg_init) and allocates the endpoint; *out
// is left alone on failure. Called on the task's own thread, which becomes
// a task thread (its sends wait for room without a bound).
[[nodiscard]] int32_t tulo_msg_api_init(uint32_t task_id, tulo_ev_t* pool, tulo_msg_api_t** out, tulo_msg_cmn_t* cmn,
                                        uint32_t* dec_map);
// Releases the registrations and frees the endpoint; the socket stays with
// the shared record, its task marked ended (tulo_msg_task_gone).
int32_t tulo_msg_api_fin(tulo_msg_api_t* api);
// -1 for a null endpoint.
[[nodiscard]] int32_t tulo_msg_api_get_fd(const tulo_msg_api_t* api);

[[nodiscard]] int32_t tulo_msg_api_send(const tulo_msg_api_t* api, uint32_t src, uint32_t dst, uint32_t msgid,
                                        const void* payload, uint32_t size);
[[nodiscard]] int32_t tulo_msg_api_send2(const tulo_msg_api_t* api, uint32_t dst, uint32_t msgid, const void* payload,
                                         uint32_t size);
// tulo_msg_recv_parse on the endpoint's socket.
[[nodiscard]] int32_t tulo_msg_api_recv_parse(tulo_msg_api_t* api, uint8_t* buf, uint32_t buf_size, uint32_t* msgid,
                                              uint32_t* src, uint32_t* dst, uint8_t** payload, uint32_t* size);

// Registers ev under its message id; the entry takes over `cids` (or an
// empty list) and releases those slots when it is cleared.
[[nodiscard]] int32_t tulo_msg_api_register_callback_ev(tulo_msg_api_t* api, const tulo_msg_api_ev* ev,
                                                        const tulo_ev_cidlist_t* cids);
[[nodiscard]] int32_t tulo_msg_api_unregister_callback_ev(tulo_msg_api_t* api, uint32_t msgid);
// Event callback for the endpoint's readable descriptor; module = {api,
// sizeof(tulo_msg_api_t)}. The handler's result, 1 when nothing was
// dispatched or the handler failed (logged here), -1 on a receive failure.
[[nodiscard]] int32_t tulo_msg_api_rcv_callback(tulo_ev_obj_t* ev);

// A message event whose parameter block is a fresh tulo_msg_api_prms_t in
// the pool (recorded in cids; tracked by nobody when cids is null).
[[nodiscard]] int32_t tulo_msg_api_ev_set_event(tulo_ev_t* pool, tulo_msg_api_ev* out, uint32_t msgid,
                                                tulo_ev_cb_t callback, const tulo_obj_t* module, const tulo_obj_t* user,
                                                tulo_ev_cidlist_t* cids);
// A message event that calls fn(arg, {tulo_msg_info_t, 32}); prms must be
// empty and cids is required.
[[nodiscard]] int32_t tulo_msg_api_ev_norm_cb_set_event(tulo_ev_t* pool, tulo_msg_api_ev* out, uint32_t msgid,
                                                        tu_cb_fn_t fn, const tulo_obj_t* arg, const tulo_obj_t* prms,
                                                        tulo_ev_cidlist_t* cids);
[[nodiscard]] int32_t tulo_msg_api_ev_norm_callback(tulo_ev_obj_t* ev);

// Accessors of a message event.
[[nodiscard]] int32_t tulo_msg_api_ev_get_user(tulo_ev_obj_t* ev, tulo_obj_t** out);
[[nodiscard]] int32_t tulo_msg_api_ev_get_prms(tulo_ev_obj_t* ev, tulo_msg_api_prms_t** out);
