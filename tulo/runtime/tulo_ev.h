// Event objects and the event-box pool.
//
// An event object is a callback with two size-checked descriptors (module,
// parameters); registries copy it by value and run it with tulo_ev_dispatch.
// Parameter data that must outlive its caller lives in an event-box pool:
// one allocation of 2000 boxes of 40 bytes per owner thread, handed out in
// runs of consecutive boxes, each run tracked by a reservation slot and the
// slot ids by the owner's comp-id list. A pool and its events are used by
// the owner thread only; nothing is locked. Log tag TU_EV.
#pragma once

#include <cstdint>

#include "tulo_common_lin.h"

constexpr uint32_t EVBUF_COMP_NUM = 1000;
constexpr uint32_t EVBUF_BOX_NUM = 2000;
constexpr uint32_t EVBUF_BOX_SIZE = 40;
constexpr uint32_t EVBUF_COMP_BOX_SIZE_MAX = 2000;
constexpr uint32_t EVBUF_COMP_BOX_MAX = EVBUF_COMP_BOX_SIZE_MAX / EVBUF_BOX_SIZE;  // 50
constexpr uint32_t EVCONT_EVBUF_COMPID_NUM = 10;
constexpr uint32_t EVBUF_BOX_FREE = 0xFFFF;

struct tulo_ev_obj_t;
// 1 success, -1 failure.
using tulo_ev_cb_t = int32_t (*)(tulo_ev_obj_t* self);

struct tulo_ev_obj_t {
  tulo_ev_cb_t callback;
  tulo_obj_t module;  // the object the callback works on
  tulo_obj_t prms;    // the callback's parameters
};

// The reservations of one owner, in the order they were made.
struct tulo_ev_cidlist_t {
  uint32_t id[EVCONT_EVBUF_COMPID_NUM];
  uint32_t count;
};

struct tulo_ev_comp_t {
  uint32_t in_use;
  uint32_t box_id[EVBUF_COMP_BOX_MAX];
  uint32_t box_num;
};

// owner[b] == s exactly for the boxes listed in comp[s].box_id; reserved is
// the number of owned boxes.
struct tulo_ev_t {
  tulo_ev_comp_t comp[EVBUF_COMP_NUM];
  uint32_t owner[EVBUF_BOX_NUM];
  alignas(8) uint8_t box[EVBUF_BOX_NUM][EVBUF_BOX_SIZE];  // runs hold records with pointers
  uint32_t comp_cursor;  // slot reserved last: the next slot search starts here
  uint32_t box_cursor;   // first box of the run reserved last
  uint32_t reserved;
};

// A plain callback wrapped into an event.
using tu_cb_fn_t = int32_t (*)(tulo_obj_t* arg, tulo_obj_t* prms);
struct tu_cb_t {
  tu_cb_fn_t fn;
  tulo_obj_t arg;
  tulo_obj_t prms;
};
static_assert(sizeof(tu_cb_t) == EVBUF_BOX_SIZE);

[[nodiscard]] int32_t tulo_ev_init(tulo_ev_t** out);
int32_t tulo_ev_fin(tulo_ev_t* pool);

// Reserves ceil(size / 40) consecutive boxes (size 1 to 2000), records the
// slot in `list` and hands out the zeroed area. Refused without reserving
// anything when the list is full or the pool has no free slot or run.
[[nodiscard]] int32_t tulo_ev_pbuf_reserve(tulo_ev_t* pool, uint32_t size, tulo_ev_cidlist_t* list, void** out);
int32_t tulo_ev_pbuf_release(tulo_ev_t* pool, uint32_t comp_id);
// Releases every slot of the list and empties it (count 0), so releasing
// it again touches nothing.
int32_t tulo_ev_pbuf_cidlist_release(tulo_ev_t* pool, tulo_ev_cidlist_t* list);

// Zeroes the event and stores the three fields; -1 and the event untouched
// when the event or a descriptor is null.
int32_t tulo_ev_set_event(tulo_ev_obj_t* ev, tulo_ev_cb_t callback, const tulo_obj_t* module, const tulo_obj_t* prms);
[[nodiscard]] int32_t tulo_ev_dispatch(tulo_ev_obj_t* ev);
// Addresses inside the event, so a caller may rewrite them in place.
[[nodiscard]] int32_t tulo_ev_get_prms(tulo_ev_obj_t* ev, tulo_obj_t** out);
[[nodiscard]] int32_t tulo_ev_get_module(tulo_ev_obj_t* ev, tulo_obj_t** out);

// Wraps fn(arg, prms) into an event whose parameters are a tu_cb_t in the
// pool (recorded in `list`, or tracked by nobody when list is null).
[[nodiscard]] int32_t tulo_ev_norm_cb_set_event(tulo_ev_t* pool, tulo_ev_obj_t* ev, tu_cb_fn_t fn,
                                                const tulo_obj_t* arg, const tulo_obj_t* prms, tulo_ev_cidlist_t* list);
[[nodiscard]] int32_t tulo_ev_norm_callback(tulo_ev_obj_t* ev);
