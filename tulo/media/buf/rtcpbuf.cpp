/*
 * Queues RTCP packets in arrival order in a fixed circle of slots, with the bytes themselves
 * copied into a separate packet store. Adding fills the slot after the tail, reading returns the
 * head without removing it, and deleting releases the head's block and moves the head one slot on.
 * A sender therefore reads, sends and then deletes. Head and tail are both null when the queue is
 * empty, and the next add then starts at slot 0.
 */
#include "tulo/media/buf/rtcpbuf.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tulo/include/linux/tulo_common_lin.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_util.h"

namespace {

constexpr const char* TAG = "TU_BUFS";

// Wraps at the end of the array: with 20 slots, slot 19 is followed by slot 0.
rtcpbuf_ent_t* next_slot(rtcpbuf_t* q, rtcpbuf_ent_t* e) { return e + 1 == q->ent + q->entsize ? q->ent : e + 1; }

}  // namespace

rtcpbuf_t* rtcpbuf_init(uint32_t store_size, int32_t entry_num) {
  auto* q = static_cast<rtcpbuf_t*>(calloc(1, sizeof(rtcpbuf_t)));
  if (q == nullptr) {
    // Read errno before logging, since the log call may change it.
    int e = errno;
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: malloc error[%d][%s]", TULO_FN3, e, tulo_strerror(e));
    return nullptr;
  }
  if (entry_num > TUBUF_ENT_MAX) {
    dblog_printf(TAG, DBLOG_WARNING, "%c%c_%c: entsize > TUBUF_ENT_MAX -> set TUBUF_ENT_MAX", TULO_FN3);
    entry_num = TUBUF_ENT_MAX;
  }
  // Too many entries were cut to the maximum above, but too few is an error. store_size must fit
  // the int32_t that buf_init is given.
  if (entry_num < 1 || store_size > static_cast<uint32_t>(INT32_MAX)) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: invalid size store:%u entries:%d", TULO_FN3, store_size, entry_num);
    free(q);
    return nullptr;
  }
  // A store of n slots holds n - 1 blocks: one more slot keeps the promise
  // of entry_num queued packets.
  q->store = buf_init(static_cast<int32_t>(store_size), entry_num + 1);
  q->ent = static_cast<rtcpbuf_ent_t*>(calloc(static_cast<size_t>(entry_num), sizeof(rtcpbuf_ent_t)));
  if (q->store == nullptr || q->ent == nullptr) {
    // buf_init ran first, so errno is reported just for a failed calloc of the slots.
    if (q->ent == nullptr) {
      int e = errno;
      dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: calloc error[%d][%s]", TULO_FN3, e, tulo_strerror(e));
    }
    rtcpbuf_fin(q);
    return nullptr;
  }
  q->entsize = static_cast<uint16_t>(entry_num);
  return q;
}

void rtcpbuf_fin(rtcpbuf_t* q) {
  if (q == nullptr) return;
  free(q->ent);
  buf_fin(q->store);
  free(q);
}

void rtcpbuf_clear(rtcpbuf_t* q) {
  if (q == nullptr) return;
  memset(q->ent, 0, static_cast<size_t>(q->entsize) * sizeof(rtcpbuf_ent_t));
  q->entnum = 0;
  q->head = q->tail = nullptr;
}

// A failed add leaves the slots, count, head and tail as they were, because the slot is filled in
// after the store has accepted the packet.
rtcpbuf_ent_t* rtcpbuf_add_entry(rtcpbuf_t* q, const uint8_t* pkt, uint32_t size, uint32_t wire_size,
                                 uint32_t bl_protected) {
  if (q == nullptr) return nullptr;
  if (q->entnum >= q->entsize) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: entnum(%u) >= entsize(%u)", TULO_FN3, q->entnum, q->entsize);
    return nullptr;
  }
  rtcpbuf_ent_t* slot = q->tail != nullptr ? next_slot(q, q->tail) : q->ent;
  // The count says there is room but the slot is taken, so the two disagree; refuse rather than
  // overwrite a queued packet.
  if (q->tail != nullptr && slot->exist) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: next of tail still exist entnum(%u),entsize(%u)", TULO_FN3, q->entnum,
                 q->entsize);
    return nullptr;
  }
  // Both sizes must fit the entry; the block is the wire size raised to 16.
  buf_entry_t* se = nullptr;
  int32_t r = -1;
  // Bad arguments leave r at -1 and share the store's failure path. The block is never smaller
  // than the bytes copied: size 100 with wire_size 114 asks for (114 + 15) & ~15 = 128 bytes.
  if (pkt != nullptr && size >= 1 && size <= wire_size && wire_size <= UINT16_MAX)
    r = buf_save_packet(q->store, pkt, static_cast<int32_t>(size), static_cast<int32_t>((wire_size + 15u) & ~15u), &se);
  if (r != 1) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: buf_save_packet: error1", TULO_FN3);
    return nullptr;
  }
  if (se == nullptr || se->ptr == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: buf_save_packet: error2", TULO_FN3);
    if (se != nullptr) (void)buf_del_entry(q->store, se);  // clean-up: the add fails either way
    return nullptr;
  }
  if (q->tail == nullptr) q->head = slot;
  slot->pkt = se->ptr;
  slot->size = static_cast<uint16_t>(size);
  slot->wire_size = static_cast<uint16_t>(wire_size);
  slot->store_ent = se;
  slot->bl_protected = bl_protected;
  slot->exist = 1;
  q->tail = slot;
  q->entnum++;
  return slot;
}

rtcpbuf_ent_t* rtcpbuf_get_entry(rtcpbuf_t* q) { return q != nullptr ? q->head : nullptr; }

// The pointer that rtcpbuf_get_entry returned refers to this slot, which is zeroed here, so it
// must not be used afterwards.
void rtcpbuf_del_entry(rtcpbuf_t* q) {
  if (q == nullptr || q->head == nullptr) return;
  rtcpbuf_ent_t* h = q->head;
  if (q->store == nullptr) dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: buf is NULL, alloc_pktsize:%d", TULO_FN3, h->size);
  if (q->store == nullptr || buf_del_entry(q->store, h->store_ent) != 1)
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: fail buf_delete_packet() size:%d", TULO_FN3, h->size);
  // The slot is cleared whatever the store said, so the queue keeps moving.
  bool last = h == q->tail;
  memset(h, 0, sizeof *h);
  if (q->entnum > 0) q->entnum--;
  // Removing the only entry resets the count to 0 as well, so a count that had drifted cannot
  // outlive an empty queue.
  if (last) {
    q->entnum = 0;
    q->head = q->tail = nullptr;
  } else {
    q->head = next_slot(q, h);
  }
}
