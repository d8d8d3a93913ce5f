/*
 * Holds packets for a fixed delay before they go out through mcu_rtpsend. Each packet's bytes sit
 * in a block of the packet store, while a ring of entries keeps their order, size and arrival
 * time. fwbuf_add_entry appends at the tail; the periodic walk sends from the head and frees what
 * it sent, so the oldest packet is found without a search. Head and tail are null exactly when the
 * ring is empty.
 */
#include "tulo/media/recv/fwbuf.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tulo/control/tulo_media.h"
#include "tulo/control/tulo_mcu.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_util.h"
#include "tulo_common_lin.h"

namespace {

constexpr const char* TAG = "TU_BUFS";
constexpr const char* TAG_D = "TU_DSND";
constexpr int32_t FWBUF_ENT_MAX = 65535;

fwbuf_ent_t* next_ent(fwbuf_t* fb, fwbuf_ent_t* e) { return e + 1 == fb->ent + fb->entsize ? fb->ent : e + 1; }

// Entries point into the store, so both are emptied together. The null tail makes the next
// fwbuf_add_entry start again at entry 0.
void clear_all(fwbuf_t* fb) {
  buf_reset(fb->store);
  if (fb->ent != nullptr) memset(fb->ent, 0, static_cast<size_t>(fb->entsize) * sizeof(fwbuf_ent_t));
  fb->count = 0;
  fb->head = fb->tail = nullptr;
}

}  // namespace

fwbuf_t* fwbuf_init(int32_t store_bytes, int32_t entsize) {
  auto* fb = static_cast<fwbuf_t*>(calloc(1, sizeof(fwbuf_t)));
  if (fb == nullptr) {
    int e = errno;
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: malloc error[%d][%s]", TULO_FN3, e, tulo_strerror(e));
    return nullptr;
  }
  // The entry count is kept in 16 bits: without the clamp 70000 would be stored as 4464 while the
  // arrays were sized for 70000.
  if (entsize > FWBUF_ENT_MAX) {
    dblog_printf(TAG, DBLOG_WARNING, "%c%c_%c:entsize > TUBUF_ENT_MAX -> set TUBUF_ENT_MAX", TULO_FN3);
    entsize = FWBUF_ENT_MAX;
  }
  if (entsize < 1) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: invalid entsize %d", TULO_FN3, entsize);
    free(fb);
    return nullptr;
  }
  // One slot more than entries: a store of n slots holds n - 1 blocks.
  fb->store = buf_init(store_bytes, entsize + 1);
  if (fb->store == nullptr) {
    free(fb);
    return nullptr;
  }
  fb->ent = static_cast<fwbuf_ent_t*>(calloc(static_cast<size_t>(entsize), sizeof(fwbuf_ent_t)));
  if (fb->ent == nullptr) {
    int e = errno;
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: calloc error[%d][%s]", TULO_FN3, e, tulo_strerror(e));
    buf_fin(fb->store);
    free(fb);
    return nullptr;
  }
  fb->entsize = static_cast<uint16_t>(entsize);
  return fb;
}

void fwbuf_fin(fwbuf_t* fb) {
  if (fb == nullptr) return;
  clear_all(fb);
  free(fb->ent);
  buf_fin(fb->store);
  free(fb);
}

void fwbuf_reset(fwbuf_t* fb) {
  if (fb != nullptr) clear_all(fb);
}

fwbuf_ent_t* fwbuf_add_entry(fwbuf_t* fb, const uint8_t* packet, int32_t size, const tmv* time, uint32_t old) {
  if (fb == nullptr || packet == nullptr || time == nullptr || size < 1 || size > 0xFFFF) return nullptr;
  if (fb->count >= fb->entsize) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: entnum(%u) >= entsize(%u)", TULO_FN3, fb->count, fb->entsize);
    return nullptr;
  }
  fwbuf_ent_t* e = fb->tail == nullptr ? fb->ent : next_ent(fb, fb->tail);
  if (fb->tail != nullptr && e->exist != 0) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: next of tail still exist entnum(%u),entsize(%u)", TULO_FN3, fb->count,
                 fb->entsize);
    return nullptr;
  }
  buf_entry_t* slot = nullptr;
  // The bytes are saved before the entry or the ring pointers change, so a refusal by the store
  // leaves the queue as it was.
  if (buf_save_packet(fb->store, packet, size, size, &slot) != 1 || slot == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: buf_save_packet: error1", TULO_FN3);
    return nullptr;
  }
  if (slot->ptr == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: buf_save_packet: error2", TULO_FN3);
    (void)buf_del_entry(fb->store, slot);  // clean-up: the add fails either way
    return nullptr;
  }
  if (fb->tail == nullptr) fb->head = e;
  e->packet = slot->ptr;
  e->slot = slot;
  e->size = static_cast<uint16_t>(size);
  e->old = old;
  e->exist = 1;
  e->time = *time;
  fb->tail = e;
  fb->count++;
  return e;
}

// Releases the store block, then the entry. A failed release is only logged and the entry still
// leaves the ring, so the forwarding walk cannot get stuck on one head.
void fwbuf_del_head(fwbuf_t* fb) {
  if (fb == nullptr || fb->head == nullptr) return;
  fwbuf_ent_t* h = fb->head;
  if (fb->store == nullptr)
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: buf is NULL, alloc_pktsize:%d", TULO_FN3, h->size);
  else if (buf_del_entry(fb->store, h->slot) != 1)
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: fail buf_delete_packet() size:%d", TULO_FN3, h->size);
  const bool last = h == fb->tail;
  memset(h, 0, sizeof *h);
  if (last || fb->count <= 1) {
    fb->count = 0;
    fb->head = fb->tail = nullptr;
  } else {
    fb->count--;
    // next_ent works on the address alone, so the cleared entry still leads to its successor.
    fb->head = next_ent(fb, h);
  }
}

const tmv* fwbuf_get_head_time(const fwbuf_t* fb) {
  if (fb == nullptr || fb->head == nullptr || fb->count == 0) return nullptr;
  return &fb->head->time;
}

void rcv_mcu_forward_delayed_at(tulo_media_t* m, const tmv* now) {
  if (m == nullptr || now == nullptr || m->rcv.p_fwbuf == nullptr) return;
  fwbuf_t* fb = m->rcv.p_fwbuf;
  tmv th;
  tmv_sub_usec(now, FWBUF_DELAY_US, &th);
  if (th.sec < 0) {
    dblog_printf(TAG_D, DBLOG_WARNING, "%c%c_%c: tmv_th < 0 %ld.%06ld", TULO_FN3, static_cast<long>(th.sec),
                 static_cast<long>(th.usec));
    // A clock still below 100 ms gives a negative limit; with zero, no packet with a non-negative
    // stamp goes yet.
    th = tmv{0, 0};
  }
  tulo_session_t* ses = m->p_ses_db != nullptr ? m->p_ses_db->p_self : nullptr;
  // Bounded by the entries: the walk ends at the first young packet.
  for (uint32_t i = 0; i < fb->entsize; i++) {
    const tmv* t = fwbuf_get_head_time(fb);
    // A packet exactly 100 ms old stays. With now at 10.250000 the limit is 10.150000: a packet
    // stamped 10.149999 goes, one stamped 10.150000 waits for a later tick.
    if (t == nullptr || tmv_cmp(&th, t) <= 0) break;
    fwbuf_ent_t* h = fb->head;
    tmv at = h->time;
    // a refused packet is logged and counted by the send path
    (void)mcu_rtpsend(ses,
                      {.pkt = h->packet,
                       .size = h->size,
                       .stream = m->rcv.dec_id,
                       .media_id = tulo_media_get_word(m),
                       .srcid = m->connect_id,
                       .frm_time = &at},
                      h->old);
    // The send is given a pointer into the store block, so the entry is freed only after
    // mcu_rtpsend has returned. A refused packet is freed as well and not tried again.
    fwbuf_del_head(fb);
  }
}

void rcv_mcu_forward_delayed(tulo_media_t* m) {
  tmv now;
  tmv_get(&now);
  rcv_mcu_forward_delayed_at(m, &now);
}
