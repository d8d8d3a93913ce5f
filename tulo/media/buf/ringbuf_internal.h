// File-local helpers shared by the ring buffer's source files: log tag,
// slot arithmetic, send-queue links and frame-record lookup.
#pragma once

#include <cstring>

#include "tulo/include/linux/tulo_common_lin.h"
#include "tulo/media/buf/ringbuf.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/snd_held.h"
#include "tulo/runtime/tmv.h"

namespace ringbuf_detail {

constexpr const char* TAG = "TU_BUFS";

// "%c%c_%c" letters of the ring's log lines: "ri" and one letter per
// operation.
#define RI(c) 'r', 'i', c

inline const char* mname(uint8_t type) { return tulo_media_name(type); }

// Every call but init and fin runs under the media's send lock: debug
// builds check it when the ring was told the mutex.
inline void assert_held(const ringbuf_t* rb) {
  if (rb != nullptr) snd_mtx_assert_held(rb->snd_mtx);
}

inline uint16_t slot_of(const ringbuf_t* rb, const ringbuf_ent_t* e) { return static_cast<uint16_t>(e - rb->ent); }
inline bool is_ring_slot(const ringbuf_t* rb, const ringbuf_ent_t* e) {
  return e != nullptr && e >= rb->ent && e < rb->ent + rb->entsize;
}
inline uint16_t next_idx(const ringbuf_t* rb, uint32_t i) { return static_cast<uint16_t>(i + 1 >= rb->entsize ? 0 : i + 1); }
inline uint16_t prev_idx(const ringbuf_t* rb, uint32_t i) { return static_cast<uint16_t>(i == 0 ? rb->entsize - 1 : i - 1); }

// Every walk over the queue is bounded by the number of entries, so a
// damaged link can never spin under the caller's mutex.
inline uint32_t walk_max(const ringbuf_t* rb) { return static_cast<uint32_t>(rb->entsize) + 2u; }

inline void now_or(const tmv* t, tmv* out) {
  if (t != nullptr)
    *out = *t;
  else
    tmv_get(out);
}

// Send-queue links. The queue is a doubly linked list whose both
// neighbours are kept in step, so no entry can ever be its own neighbour.
inline void q_unlink(ringbuf_t* rb, ringbuf_ent_t* e) {
  ringbuf_ent_t* p = e->prev;
  ringbuf_ent_t* n = e->next;
  if (p != nullptr && p->next == e) p->next = n;
  if (n != nullptr && n->prev == e) n->prev = p;
  if (rb->tail == e) rb->tail = p;
  if (rb->curr == e) rb->curr = n;
  e->prev = nullptr;
  e->next = nullptr;
}

inline void q_append(ringbuf_t* rb, ringbuf_ent_t* e) {
  e->prev = rb->tail;
  e->next = nullptr;
  if (rb->tail != nullptr) rb->tail->next = e;
  rb->tail = e;
  if (rb->curr == nullptr) rb->curr = e;
}

inline void q_insert_before(ringbuf_t* rb, ringbuf_ent_t* pos, ringbuf_ent_t* e) {
  e->prev = pos->prev;
  e->next = pos;
  if (pos->prev != nullptr) pos->prev->next = e;
  pos->prev = e;
  if (rb->curr == pos) rb->curr = e;
}

// Releases the spare; a queued spare leaves the queue first.
inline void release_spare(ringbuf_t* rb) {
  ringbuf_ent_t* s = rb->return_ent;
  q_unlink(rb, s);
  memset(s, 0, sizeof *s);
  s->frminfo_id = -1;
}

inline ringbuf_frm_ent_t* frm_ent_or_log(ringbuf_frminfo_t* fi, const ringbuf_ent_t* e, char letter) {
  ringbuf_frm_ent_t* fr = ringbuf_get_frm_ent(fi, e);
  if (fr == nullptr)
    dblog_printf(TAG, DBLOG_WARNING, "%c%c_%c[%s:%d]: cannot get frm_ent. frminfo_id %d", RI(letter),
                 mname(fi->media_type), fi->media_id, e != nullptr ? e->frminfo_id : -1);
  return fr;
}

// Time since a frame's time in microseconds; false when it does not fit.
inline bool elapsed_us(const tmv* now, const tmv* since, int32_t* us) {
  if (now == nullptr) return false;
  return tmv_sub_2usec(now, since, us) == 1;
}

}  // namespace ringbuf_detail
