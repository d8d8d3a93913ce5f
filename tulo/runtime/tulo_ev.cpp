/*
 * Hands out short-lived storage from one large allocation and builds the callback records that use
 * it. A reservation takes a slot and a run of consecutive 40-byte boxes, marks each box with the
 * slot number and adds the slot to the caller's id list. Releasing that list is how the boxes come
 * back. Events hold only pointers to their module and parameters, so data kept in boxes must stay
 * reserved until the last dispatch. Nothing here locks, so a pool and its lists belong to one
 * thread.
 */
#include "tulo/runtime/tulo_ev.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tulo/runtime/bigmem.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_util.h"

namespace {

constexpr const char* TAG = "TU_EV";

#define EV_NULL_LINE() dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", TULO_FN3, __LINE__)

// Kept apart from the append so that tulo_ev_pbuf_reserve can ask before it touches the pool.
int32_t cidlist_has_room(const tulo_ev_cidlist_t* list) {
  if (list->count >= EVCONT_EVBUF_COMPID_NUM) {
    dblog_printf(TAG, DBLOG_ERR, "%s: id_list_use_num:%u >= EVCONT_EVBUF_COMPID_NUM:%u: full",
                 "tulo_ev_pbuf_cidlist_add", list->count, EVCONT_EVBUF_COMPID_NUM);
    return -1;
  }
  return 1;
}

void clear_box(tulo_ev_t* pool, uint32_t box_id) {
  if (box_id >= EVBUF_BOX_NUM) {
    dblog_printf(TAG, DBLOG_ERR, "%s: box_id:%u >= EVBUF_BOX_NUM:%u", "tulo_ev_pbuf_clear_box", box_id,
                 EVBUF_BOX_NUM);
    return;
  }
  pool->owner[box_id] = EVBUF_BOX_FREE;
}

}  // namespace

int32_t tulo_ev_init(tulo_ev_t** out) {
  if (out == nullptr) {
    EV_NULL_LINE();
    return -1;
  }
  auto* pool = static_cast<tulo_ev_t*>(tulo_bigmem_calloc(1, sizeof(tulo_ev_t)));
  if (pool == nullptr) {
    int e = errno;
    dblog_printf(TAG, DBLOG_ERR, "tulo_ev_init:error:[%d][%s]", e, tulo_strerror(e));
    return -1;
  }
  // The zeroed allocation already means free slots and cursors at 0, but an owner of 0 would mean
  // "held by slot 0", so the free mark has to be written into every box.
  for (uint32_t& o : pool->owner) o = EVBUF_BOX_FREE;
  *out = pool;
  return 1;
}

// Drops all boxes at once, whatever is still reserved. Areas handed out earlier dangle afterwards,
// so lists are released and queues finished before this.
int32_t tulo_ev_fin(tulo_ev_t* pool) {
  tulo_bigmem_free(pool);
  return 1;
}

int32_t tulo_ev_pbuf_reserve(tulo_ev_t* pool, uint32_t size, tulo_ev_cidlist_t* list, void** out) {
  if (size > EVBUF_COMP_BOX_SIZE_MAX) {
    dblog_printf(TAG, DBLOG_ERR, "%s: size:%u > EVBUF_COMP_BOX_SIZE_MAX:%u size:%u", "tulo_ev_pbuf_reserve", size,
                 EVBUF_COMP_BOX_SIZE_MAX, size);
    return -1;
  }
  if (pool == nullptr || list == nullptr || out == nullptr) {
    EV_NULL_LINE();
    return -1;
  }
  if (size == 0) {
    dblog_printf(TAG, DBLOG_ERR, "%s: size:%u", "tulo_ev_pbuf_reserve", size);
    return -1;
  }
  // The list is checked first: a reservation it cannot record would be
  // owned by nobody.
  if (cidlist_has_room(list) != 1) return -1;
  // Rounds up to whole boxes: 40 bytes take 1 box, 41 take 2, and the largest size, 2000, takes
  // 50, which is exactly the length of box_id.
  const uint32_t n = (size + EVBUF_BOX_SIZE - 1) / EVBUF_BOX_SIZE;

  // The cursor names the slot taken last, so while that one is still held the search moves on from
  // it. It gives up after looking at all 1000 slots once.
  uint32_t slot = pool->comp_cursor % EVBUF_COMP_NUM;
  uint32_t tried = 0;
  while (pool->comp[slot].in_use != 0) {
    if (++tried >= EVBUF_COMP_NUM) {
      dblog_printf(TAG, DBLOG_ERR, "%s: pbuf of comp_box is full", "tulo_ev_pbuf_reserve");
      return -1;
    }
    slot = (slot + 1) % EVBUF_COMP_NUM;
  }

  // Next-fit run search from the cursor. A run never spans the wrap from
  // box 1999 to box 0. The search goes n - 1 boxes past its own start so a
  // free run that straddles the cursor is found too.
  uint32_t start = 0, run = 0;
  bool found = false;
  // With n = 3 and the cursor at 10, a free run 9 to 11 is first seen only in part. Step 1999
  // reaches box 9 and steps 2000 and 2001 complete it with boxes 10 and 11.
  const uint32_t steps = EVBUF_BOX_NUM + n - 1;
  for (uint32_t i = 0; i < steps; i++) {
    uint32_t b = (pool->box_cursor + i) % EVBUF_BOX_NUM;
    // Box 0 does not follow box 1999 in memory, and the caller gets one contiguous area.
    if (b == 0) run = 0;
    if (pool->owner[b] != EVBUF_BOX_FREE) {
      run = 0;
      continue;
    }
    if (run == 0) start = b;
    if (++run == n) {
      found = true;
      break;
    }
  }
  if (!found) {
    dblog_printf(TAG, DBLOG_ERR, "%s: pbuf is full: rsv_num:%u rsv_num:%u", "tulo_ev_pbuf_reserve", pool->reserved, n);
    return -1;
  }

  // The first change to the pool: each refusal above returns with slots, boxes and list as they
  // were.
  tulo_ev_comp_t& c = pool->comp[slot];
  memset(&c, 0, sizeof c);
  for (uint32_t k = 0; k < n; k++) {
    pool->owner[start + k] = slot;
    c.box_id[k] = start + k;
  }
  c.in_use = 1;
  c.box_num = n;
  list->id[list->count++] = slot;
  pool->comp_cursor = slot;
  pool->box_cursor = start;
  pool->reserved += n;
  // Clears the requested bytes only. For a size of 41 the last 39 bytes of the second box keep
  // their former content.
  memset(pool->box[start], 0, size);
  *out = pool->box[start];
  return 1;
}

// Frees the boxes of one slot and then the slot itself. A slot that is not in use has box_num 0,
// so releasing it changes nothing and returns 1.
int32_t tulo_ev_pbuf_release(tulo_ev_t* pool, uint32_t comp_id) {
  if (pool == nullptr) {
    EV_NULL_LINE();
    return -1;
  }
  if (comp_id >= EVBUF_COMP_NUM) {
    dblog_printf(TAG, DBLOG_ERR, "%s: comp_id:%u > EVBUF_COMP_NUM:%u", "tulo_ev_pbuf_release", comp_id,
                 EVBUF_COMP_NUM);
    return -1;
  }
  tulo_ev_comp_t& c = pool->comp[comp_id];
  // Bounds the walk by the array, so a damaged count cannot read past box_id.
  uint32_t num = c.box_num <= EVBUF_COMP_BOX_MAX ? c.box_num : EVBUF_COMP_BOX_MAX;
  for (uint32_t k = 0; k < num; k++) clear_box(pool, c.box_id[k]);
  int32_t result = 1;
  // The counter is unsigned; subtracting more than it holds would wrap to a huge value.
  if (pool->reserved < num) {
    dblog_printf(TAG, DBLOG_ERR, "%s: rsvd_box_num:%u - comp_rsvd_box_num:%u < 0 -> set 0", "tulo_ev_pbuf_release",
                 pool->reserved, num);
    pool->reserved = 0;
    result = -1;
  } else {
    pool->reserved -= num;
  }
  memset(&c, 0, sizeof c);
  return result;
}

int32_t tulo_ev_pbuf_cidlist_release(tulo_ev_t* pool, tulo_ev_cidlist_t* list) {
  if (list == nullptr) {
    EV_NULL_LINE();
    return -1;
  }
  if (list->count > EVCONT_EVBUF_COMPID_NUM) {
    dblog_printf(TAG, DBLOG_ERR, "%s: id_list_use_num:%u > EVCONT_EVBUF_COMPID_NUM:%u: full",
                 "tulo_ev_pbuf_cidlist_release", list->count, EVCONT_EVBUF_COMPID_NUM);
    return -1;
  }
  // An empty list succeeds before the pool is looked at, so a pool is needed only when there is
  // something to release.
  if (list->count == 0) return 1;
  if (pool == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: p_ev is NULL despite compid_list_use_num:%u > 0", "tulo_ev_pbuf_cidlist_release",
                 list->count);
    return -1;
  }
  // Every slot is released even after a failure (each release frees its
  // slot), and the list is emptied so a second release cannot free a slot
  // that has since been handed to another owner.
  int32_t result = 1;
  for (uint32_t i = 0; i < list->count; i++) {
    int32_t r = tulo_ev_pbuf_release(pool, list->id[i]);
    if (r != 1 && result == 1) result = r;
  }
  memset(list, 0, sizeof *list);
  return result;
}

int32_t tulo_ev_set_event(tulo_ev_obj_t* ev, tulo_ev_cb_t callback, const tulo_obj_t* module, const tulo_obj_t* prms) {
  if (ev == nullptr || module == nullptr || prms == nullptr) {
    EV_NULL_LINE();
    return -1;
  }
  // The event is wiped before the descriptors are read, so module and prms must not point into the
  // event itself. Only pointers and sizes are stored, not the data behind them.
  memset(ev, 0, sizeof *ev);
  ev->callback = callback;
  ev->module.ptr = module->ptr;
  ev->module.size = module->size;
  ev->prms.ptr = prms->ptr;
  ev->prms.size = prms->size;
  return 1;
}

int32_t tulo_ev_dispatch(tulo_ev_obj_t* ev) {
  if (ev == nullptr || ev->callback == nullptr) {
    EV_NULL_LINE();
    return -1;
  }
  // The callback's result is passed on unchanged; what counts as failure is up to the caller.
  return ev->callback(ev);
}

int32_t tulo_ev_get_prms(tulo_ev_obj_t* ev, tulo_obj_t** out) {
  if (ev == nullptr || out == nullptr) {
    EV_NULL_LINE();
    return -1;
  }
  *out = &ev->prms;
  return 1;
}

int32_t tulo_ev_get_module(tulo_ev_obj_t* ev, tulo_obj_t** out) {
  if (ev == nullptr || out == nullptr) {
    EV_NULL_LINE();
    return -1;
  }
  *out = &ev->module;
  return 1;
}

int32_t tulo_ev_norm_cb_set_event(tulo_ev_t* pool, tulo_ev_obj_t* ev, tu_cb_fn_t fn, const tulo_obj_t* arg,
                                  const tulo_obj_t* prms, tulo_ev_cidlist_t* list) {
  if (pool == nullptr || ev == nullptr || arg == nullptr || prms == nullptr) {
    EV_NULL_LINE();
    return -1;
  }
  // Stands in for a missing list. It is lost on return, so that record keeps its slot until the
  // whole pool is freed.
  tulo_ev_cidlist_t scratch{};
  void* area = nullptr;
  if (tulo_ev_pbuf_reserve(pool, sizeof(tu_cb_t), list != nullptr ? list : &scratch, &area) != 1) return -1;
  auto* rec = static_cast<tu_cb_t*>(area);
  // The record holds copies of the two descriptors; what they point at must still be alive when
  // the event runs.
  rec->fn = fn;
  rec->arg = *arg;
  rec->prms = *prms;
  tulo_obj_t none{nullptr, 0};
  tulo_obj_t p{rec, sizeof(tu_cb_t)};
  return tulo_ev_set_event(ev, tulo_ev_norm_callback, &none, &p);
}

int32_t tulo_ev_norm_callback(tulo_ev_obj_t* ev) {
  if (ev == nullptr || ev->prms.ptr == nullptr || ev->prms.size != sizeof(tu_cb_t)) {
    EV_NULL_LINE();
    return -1;
  }
  // Copies: the callback may release the box that holds the record.
  tu_cb_t rec;
  memcpy(&rec, ev->prms.ptr, sizeof rec);
  if (rec.fn == nullptr) {
    EV_NULL_LINE();
    return -1;
  }
  return rec.fn(&rec.arg, &rec.prms);
}
