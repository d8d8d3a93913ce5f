/*
 * Receives a task's messages and routes each one to the callback registered under its message id.
 * A registrant builds an event with one of the two set_event functions, which reserve its
 * parameter block from the pool, then registers it with the same slot list. On reception the
 * message details are written into that block and the event is dispatched, so a callback reads
 * them through its prms, or through the wrapper that calls a plain fn(arg, info). Sending bypasses
 * the registry. Init comes first, and the pool must outlive fin, which still releases slots into
 * it.
 */
#include "tulo/runtime/tulo_msg_api.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_util.h"

namespace {

constexpr const char* TAG = "TU_MSGA";

// A macro rather than a function, so that __LINE__ gives the line of the check that failed.
#define MSGA_NULL_LINE() dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", TULO_FN3, __LINE__)

// Linear search up to highest, the upper bound of the entries in use. Free entries hold msgid 0,
// so searching for 0 can hit a free one; callers must rule out id 0 themselves.
[[nodiscard]] int32_t find_entry(const tulo_msg_api_t* api, uint32_t msgid) {
  for (int32_t i = 0; i <= api->highest && i < static_cast<int32_t>(TULO_MSG_EVLIST_NUM); i++)
    if (api->msg_evlist[i].msgid == msgid) return i;
  return -1;
}

// The slots are released before the memset, which wipes the list naming them. Zeroing also sets
// msgid to 0 and so frees the entry. highest is not adjusted here; unregister does that.
void clear_entry(tulo_msg_api_t* api, int32_t i) {
  tulo_msg_ev_ent_t& e = api->msg_evlist[i];
  tulo_ev_pbuf_cidlist_release(api->pool, &e.cids);
  memset(&e, 0, sizeof e);
}

}  // namespace

uint32_t tulo_msg_api_get_base_taskid() { return tulo_base; }
uint32_t tulo_msg_api_get_invalid_taskid() { return TULO_TASK_INVALID; }
// Expects a media index of 0 to 3, giving task ids 5 to 8. The index is not checked: 4 would
// already give 9, the first decoder slot.
uint32_t tulo_msg_api_get_enc_taskid(uint8_t media_index) { return media_index + static_cast<uint32_t>(tulo_1e); }

// The map holds slot numbers counted from 0, not task ids: with dec_map[1] = 2, media index 1
// gives 2 + 9 = 11.
uint32_t tulo_msg_api_get_dec_taskid(uint8_t media_index, const uint32_t* dec_map) {
  if (dec_map == nullptr || media_index >= TULO_DEC_MAP_NUM) return TULO_TASK_INVALID;
  return dec_map[media_index] + static_cast<uint32_t>(tulo_1d);
}

// Stores the slot number that tulo_msg_api_get_dec_taskid later adds to 9; a caller holding a task
// id must subtract 9 first. The value itself is not range checked.
int32_t tulo_msg_api_set_dec_taskid(uint8_t media_index, uint32_t value, uint32_t* dec_map) {
  if (dec_map == nullptr || media_index >= TULO_DEC_MAP_NUM) return -1;
  dec_map[media_index] = value;
  return 1;
}

int32_t tulo_msg_api_init(uint32_t task_id, tulo_ev_t* pool, tulo_msg_api_t** out, tulo_msg_cmn_t* cmn,
                          uint32_t* dec_map) {
  if (out == nullptr || cmn == nullptr) {
    MSGA_NULL_LINE();
    return -1;
  }
  int32_t fd = tulo_msg_init(cmn, task_id);
  if (fd < 0) return -1;
  // Value initialisation zeroes the whole endpoint, so the registry starts with each entry free
  // (msgid 0) and highest at 0.
  auto* api = new (std::nothrow) tulo_msg_api_t{};
  if (api == nullptr) {
    int e = ENOMEM;
    dblog_printf(TAG, DBLOG_ERR, "tulo_msg_api_init: tulo_msg_api_t malloc error[%d][%s]\n", e, tulo_strerror(e));
    return -1;
  }
  // From here the endpoint only borrows pool, cmn and dec_map: fin frees none of them, so they
  // have to stay valid as long as it is in use.
  api->task_id = task_id;
  api->fd = fd;
  api->pool = pool;
  api->cmn = cmn;
  api->dec_map = dec_map;
  *out = api;
  return 1;
}

int32_t tulo_msg_api_fin(tulo_msg_api_t* api) {
  if (api == nullptr) {
    MSGA_NULL_LINE();
    return -1;
  }
  // Walks the whole table, not just up to highest. This has to precede the delete, since
  // clear_entry needs the endpoint's pool pointer.
  for (int32_t i = 0; i < static_cast<int32_t>(TULO_MSG_EVLIST_NUM); i++)
    if (api->msg_evlist[i].msgid != 0) clear_entry(api, i);
  // Nobody reads the task's queue from now on.
  tulo_msg_task_gone(api->cmn, api->task_id);
  delete api;
  return 1;
}

int32_t tulo_msg_api_get_fd(const tulo_msg_api_t* api) { return api != nullptr ? api->fd : -1; }

// The caller names the source task, so a thread can send through an endpoint under another task's
// id; tulo_msg_api_send2 fills in the endpoint's own id.
int32_t tulo_msg_api_send(const tulo_msg_api_t* api, uint32_t src, uint32_t dst, uint32_t msgid, const void* payload,
                          uint32_t size) {
  if (api == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: msg_api is NULL", "tulo_msg_api_send");
    return -1;
  }
  return tulo_msg_send(api->cmn, api->fd, src, dst, msgid, payload, size);
}

int32_t tulo_msg_api_send2(const tulo_msg_api_t* api, uint32_t dst, uint32_t msgid, const void* payload,
                           uint32_t size) {
  if (api == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: msg_api is NULL", "tulo_msg_api_send2");
    return -1;
  }
  return tulo_msg_send(api->cmn, api->fd, api->task_id, dst, msgid, payload, size);
}

// Reads into the caller's buffer and leaves the registry, rx_buf and the last-message fields
// untouched. A task uses either this or tulo_msg_api_rcv_callback for a given datagram, as both
// consume it from the same queue.
int32_t tulo_msg_api_recv_parse(tulo_msg_api_t* api, uint8_t* buf, uint32_t buf_size, uint32_t* msgid, uint32_t* src,
                                uint32_t* dst, uint8_t** payload, uint32_t* size) {
  if (api == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: msg_api is NULL", "tulo_msg_api_recv_parse");
    return -1;
  }
  return tulo_msg_recv_parse(api->cmn, api->fd, buf, buf_size, msgid, src, dst, payload, size);
}

int32_t tulo_msg_api_register_callback_ev(tulo_msg_api_t* api, const tulo_msg_api_ev* ev,
                                          const tulo_ev_cidlist_t* cids) {
  static constexpr const char* FN = "tulo_msg_api_register_callback_ev";
  if (api == nullptr || ev == nullptr) {
    MSGA_NULL_LINE();
    return -1;
  }
  // Refused once the last index is in use, even with lower entries free.
  if (api->highest >= EVMAX) {
    dblog_printf(TAG, DBLOG_ERR, "%s: msg_evlist(%d) is already full", FN, api->highest);
    return -1;
  }
  if (ev->msgid == 0) {
    dblog_printf(TAG, DBLOG_ERR, "%s: msgid is 0", FN);
    return -1;
  }
  // tulo_msg_api_rcv_callback writes the message info through this descriptor, so a block of
  // another size must not get into the registry.
  if (ev->event.prms.size != sizeof(tulo_msg_api_prms_t)) {
    dblog_printf(TAG, DBLOG_ERR, "%s: prms should be tulo_msg_api_prms_t", FN);
    return -1;
  }
  if (cids != nullptr && cids->count > EVCONT_EVBUF_COMPID_NUM) {
    dblog_printf(TAG, DBLOG_ERR, "%s: id_list_use_num:%u > EVCONT_EVBUF_COMPID_NUM:%u: full", FN, cids->count,
                 EVCONT_EVBUF_COMPID_NUM);
    return -1;
  }
  // An id has one entry at most. The old one is cleared before a free index is looked for, which
  // releases its pool slots, so the new event must not share slots with it.
  int32_t old = find_entry(api, ev->msgid);
  if (old >= 0) {
    dblog_printf(TAG, DBLOG_ERR, "%s: ent:%d msgid:0x%x is already registered. -> overwrite.", FN, old, ev->msgid);
    (void)tulo_msg_api_unregister_callback_ev(api, ev->msgid);  // the entry was found just above
  }
  int32_t slot = -1;
  // Takes the lowest free index, which fills gaps and keeps highest, and with it each search,
  // small.
  for (int32_t i = 0; i < static_cast<int32_t>(TULO_MSG_EVLIST_NUM); i++) {
    if (api->msg_evlist[i].msgid == 0) {
      slot = i;
      break;
    }
  }
  if (slot < 0) {
    dblog_printf(TAG, DBLOG_ERR, "%s: msg_evlist(%d) is already full", FN, api->highest);
    return -1;
  }
  // The list is copied into the entry, which releases the slots from now on, so the caller must
  // not release them too. On the failing returns above, the new list is untouched and remains the
  // caller's.
  tulo_msg_ev_ent_t& e = api->msg_evlist[slot];
  e.msgid = ev->msgid;
  e.event = ev->event;
  if (cids != nullptr)
    e.cids = *cids;
  else
    memset(&e.cids, 0, sizeof e.cids);
  if (slot > api->highest) api->highest = slot;
  return 1;
}

// Returns 1 in each case, also for a null endpoint, id 0 or an unknown id, so the result does not
// tell whether an entry was removed.
int32_t tulo_msg_api_unregister_callback_ev(tulo_msg_api_t* api, uint32_t msgid) {
  if (api == nullptr) {
    MSGA_NULL_LINE();
    return 1;
  }
  if (msgid == 0) {
    dblog_printf(TAG, DBLOG_ERR, "%s: msgid is 0", "tulo_msg_api_unregister_callback_ev");
    return 1;
  }
  int32_t i = find_entry(api, msgid);
  if (i < 0) return 1;
  clear_entry(api, i);
  // highest steps down over free entries to the last one in use: with 0, 1 and 3 used, removing 3
  // skips 2 and leaves 1. It stops at 0, which therefore means either an empty table or only entry
  // 0 in use.
  if (i == api->highest) {
    int32_t h = i - 1;
    while (h >= 0 && api->msg_evlist[h].msgid == 0) h--;
    api->highest = h > 0 ? h : 0;
  }
  return 1;
}

int32_t tulo_msg_api_rcv_callback(tulo_ev_obj_t* ev) {
  static constexpr const char* FN = "tulo_msg_api_rcv_callback";
  if (ev == nullptr) {
    MSGA_NULL_LINE();
    return -1;
  }
  if (TULO_OBJ_CHECK(&ev->module, sizeof(tulo_msg_api_t), TAG) != 1) return -1;
  if (ev->module.ptr == nullptr) {
    MSGA_NULL_LINE();
    return -1;
  }
  auto* api = static_cast<tulo_msg_api_t*>(ev->module.ptr);
  // Payload pointer and fields are kept in the endpoint, and data points into rx_buf, so the next
  // receive overwrites them.
  if (tulo_msg_recv_parse(api->cmn, api->fd, api->rx_buf, sizeof api->rx_buf, &api->msgid, &api->src_task_id,
                          &api->dst_task_id, &api->data, &api->size) != 1) {
    dblog_printf(TAG, DBLOG_ERR, "%s[%u]: tulo_msg_rcv_parse error", FN, api->task_id);
    return -1;
  }
  int32_t i = find_entry(api, api->msgid);
  if (i < 0 || api->msgid == 0) return 1;  // nobody listens: dropped silently
  tulo_ev_obj_t& reg = api->msg_evlist[i].event;
  if (reg.prms.size != sizeof(tulo_msg_api_prms_t)) {
    dblog_printf(TAG, DBLOG_ERR, "%s[%u]:2", FN, api->task_id);
    return -1;
  }
  auto* p = static_cast<tulo_msg_api_prms_t*>(reg.prms.ptr);
  if (p == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s[%u]:1", FN, api->task_id);
    return -1;
  }
  // The registered block is reused for each message with this id. A handler that needs the info or
  // payload after it returns must copy them.
  p->info.msgid = api->msgid;
  p->info.src_task_id = api->src_task_id;
  p->info.dst_task_id = api->dst_task_id;
  p->info.data = api->data;
  p->info.size = api->size;
  int32_t r = tulo_ev_dispatch(&reg);
  // The handler may have unregistered its own entry by now, so the log line reads the endpoint's
  // fields and not reg.
  if (r == -1) {
    dblog_printf(TAG, DBLOG_ERR, "%s[%u]:Failed to dispatch message event. msgid %x src_taskid %d dst_taskid %d", FN,
                 api->task_id, api->msgid, static_cast<int>(api->src_task_id), static_cast<int>(api->dst_task_id));
    return 1;
  }
  return r;
}

int32_t tulo_msg_api_ev_set_event(tulo_ev_t* pool, tulo_msg_api_ev* out, uint32_t msgid, tulo_ev_cb_t callback,
                                  const tulo_obj_t* module, const tulo_obj_t* user, tulo_ev_cidlist_t* cids) {
  if (pool == nullptr || out == nullptr || callback == nullptr || module == nullptr || user == nullptr) {
    MSGA_NULL_LINE();
    return -1;
  }
  memset(out, 0, sizeof *out);
  // Without a list the block is tracked by nobody and lives as long as the pool.
  tulo_ev_cidlist_t scratch{};
  void* area = nullptr;
  if (tulo_ev_pbuf_reserve(pool, sizeof(tulo_msg_api_prms_t), cids != nullptr ? cids : &scratch, &area) != 1)
    return -1;
  auto* block = static_cast<tulo_msg_api_prms_t*>(area);
  // Only user is filled here; info is written at each dispatch. If a later step fails, the
  // reserved block stays listed in cids for the caller to release.
  block->user = *user;
  tulo_obj_t prms{block, sizeof(tulo_msg_api_prms_t)};
  out->msgid = msgid;
  return tulo_ev_set_event(&out->event, callback, module, &prms);
}

int32_t tulo_msg_api_ev_norm_cb_set_event(tulo_ev_t* pool, tulo_msg_api_ev* out, uint32_t msgid, tu_cb_fn_t fn,
                                          const tulo_obj_t* arg, const tulo_obj_t* prms, tulo_ev_cidlist_t* cids) {
  if (pool == nullptr || out == nullptr || arg == nullptr || cids == nullptr) {
    MSGA_NULL_LINE();
    return -1;
  }
  // The wrapper passes the message info as the second argument of fn, so a prms given here would
  // never reach it. An empty descriptor is accepted like a null one.
  if (prms != nullptr && (prms->ptr != nullptr || prms->size > 0)) {
    dblog_printf(TAG, DBLOG_ERR,
                 "%s:id tulo_msg_api_ev for tu_cb_t should not set prms:0x%x size:%d. msg_info will be set as prms in "
                 "cb",
                 "tulo_msg_api_ev_norm_cb_set_event", static_cast<unsigned>(reinterpret_cast<uintptr_t>(prms->ptr)),
                 static_cast<int>(prms->size));
    return -1;
  }
  void* area = nullptr;
  // First of two reservations recorded in cids: this callback record, then the parameter block
  // whose user points to it. Clearing the registry entry releases both together.
  if (tulo_ev_pbuf_reserve(pool, sizeof(tu_cb_t), cids, &area) != 1) return -1;
  auto* rec = static_cast<tu_cb_t*>(area);
  rec->fn = fn;
  rec->arg = *arg;
  rec->prms = tulo_obj_t{nullptr, 0};
  // tulo_msg_api_ev_set_event refuses a null module pointer, so an empty descriptor stands for "no
  // module".
  tulo_obj_t none{nullptr, 0};
  tulo_obj_t user{rec, sizeof(tu_cb_t)};
  return tulo_msg_api_ev_set_event(pool, out, msgid, tulo_msg_api_ev_norm_callback, &none, &user, cids);
}

int32_t tulo_msg_api_ev_norm_callback(tulo_ev_obj_t* ev) {
  if (ev == nullptr || ev->prms.ptr == nullptr || ev->prms.size != sizeof(tulo_msg_api_prms_t)) {
    MSGA_NULL_LINE();
    return -1;
  }
  auto* block = static_cast<tulo_msg_api_prms_t*>(ev->prms.ptr);
  if (block->user.ptr == nullptr || block->user.size != sizeof(tu_cb_t)) {
    MSGA_NULL_LINE();
    return -1;
  }
  // Copies: the handler may unregister itself, which frees both boxes.
  tu_cb_t rec;
  memcpy(&rec, block->user.ptr, sizeof rec);
  // Registration does not check fn, so a null one shows up here, when the first message arrives.
  if (rec.fn == nullptr) {
    MSGA_NULL_LINE();
    return -1;
  }
  tulo_obj_t info{&block->info, sizeof(tulo_msg_info_t)};
  return rec.fn(&rec.arg, &info);
}

// Hands out a pointer into the parameter block, not a copy, so it must not be used after the entry
// is cleared.
int32_t tulo_msg_api_ev_get_user(tulo_ev_obj_t* ev, tulo_obj_t** out) {
  if (ev == nullptr || out == nullptr || ev->prms.ptr == nullptr || ev->prms.size != sizeof(tulo_msg_api_prms_t)) {
    MSGA_NULL_LINE();
    return -1;
  }
  *out = &static_cast<tulo_msg_api_prms_t*>(ev->prms.ptr)->user;
  return 1;
}

int32_t tulo_msg_api_ev_get_prms(tulo_ev_obj_t* ev, tulo_msg_api_prms_t** out) {
  if (ev == nullptr || out == nullptr || ev->prms.ptr == nullptr || ev->prms.size != sizeof(tulo_msg_api_prms_t)) {
    MSGA_NULL_LINE();
    return -1;
  }
  *out = static_cast<tulo_msg_api_prms_t*>(ev->prms.ptr);
  return 1;
}
