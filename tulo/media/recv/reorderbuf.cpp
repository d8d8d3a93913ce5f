/*
 * Holds received packets briefly so that they can leave in sequence order, in a fixed ring whose
 * held and free runs are told apart only by head, tail and count. An insertion refuses a held
 * duplicate, updates highest_seq, then either hands the input straight back or copies it into a
 * free entry, sorts it in and releases at most one entry. Further entries are taken from the head
 * once its deadline says so. A caller has to finish with a released entry before it inserts again,
 * because entries are reused.
 */
#include "tulo/media/recv/reorderbuf.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tulo/rtp/rtphdr.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_util.h"
#include "tulo_common_lin.h"

namespace {

constexpr const char* TAG = "TU_BUF";
constexpr const char* TAG_S = "TU_BUFS";

// Needs entries above zero for the modulo. Adding n - 1 keeps the unsigned index in range: with n
// = 4, entry 0 gets (0 + 3) % 4 = 3 as prev.
void link_in_order(reorderbuf_t* rb) {
  const uint32_t n = rb->entries;
  for (uint32_t i = 0; i < n; i++) {
    rb->ent[i].next = &rb->ent[(i + 1) % n];
    rb->ent[i].prev = &rb->ent[(i + n - 1) % n];
  }
}

void unlink(reorderbuf_ent_t* e) {
  e->prev->next = e->next;
  e->next->prev = e->prev;
}

void link_after(reorderbuf_ent_t* at, reorderbuf_ent_t* e) {
  e->prev = at;
  e->next = at->next;
  at->next->prev = e;
  at->next = e;
}

// Only head moves; the entry keeps its links and so becomes head->prev, at the far end of the free
// run. count must be above zero, or the 16-bit value would wrap.
reorderbuf_ent_t* take_head(reorderbuf_t* rb) {
  reorderbuf_ent_t* e = rb->head;
  rb->count--;
  if (rb->count == 0)
    rb->head = rb->tail = nullptr;
  else
    rb->head = e->next;
  return e;
}

// The record's pointers must lie inside its packet before they can be
// moved into the copy.
bool fits_copy(const rtprecv_pkt_t& p) {
  if (p.data_buf == nullptr || p.pktsize < 0 || p.pktsize > REORDERBUF_PKT_SIZE) return false;
  const uint8_t* end = p.data_buf + p.pktsize;
  if (p.ext != nullptr && (p.ext < p.data_buf || p.ext > end)) return false;
  if (p.pl != nullptr && (p.pl < p.data_buf || p.pl > end)) return false;
  return true;
}

// Keeps the offset: a payload at from + 12 becomes to + 12. Null stays null, so a packet without
// an extension is still seen as one.
uint8_t* moved(uint8_t* p, const uint8_t* from, uint8_t* to) { return p == nullptr ? nullptr : to + (p - from); }

}  // namespace

reorderbuf_t* reorderbuf_init(uint32_t media_word, uint8_t connect_id, uint16_t reorder_num) {
  // reorder_num 65533 gives 65535 entries, the most the 16-bit field can hold; 65534 is refused.
  if (static_cast<uint32_t>(reorder_num) + 2 > REORDERBUF_ENT_MAX) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: reorder_num + 2 > TUBUF_ENT_MAX(%d)", TULO_FN3, REORDERBUF_ENT_MAX);
    return nullptr;
  }
  auto* rb = static_cast<reorderbuf_t*>(calloc(1, sizeof(reorderbuf_t)));
  if (rb == nullptr) {
    // errno is saved first because the logging call may change it.
    int e = errno;
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:  malloc error[%d][%s]", TULO_FN3, e, tulo_strerror(e));
    return nullptr;
  }
  rb->entries = static_cast<uint16_t>(reorder_num + 2);
  rb->ent = static_cast<reorderbuf_ent_t*>(calloc(rb->entries, sizeof(reorderbuf_ent_t)));
  if (rb->ent == nullptr) {
    int e = errno;
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:  calloc error[%d][%s]", TULO_FN3, e, tulo_strerror(e));
    free(rb);
    return nullptr;
  }
  rb->media_type = tulo_media_type(static_cast<uint16_t>(media_word));
  rb->media_id = tulo_media_index(static_cast<uint16_t>(media_word));
  rb->connect_id = connect_id;
  rb->reorder_num = reorder_num;
  rb->highest_seq = -1;
  link_in_order(rb);
  return rb;
}

void reorderbuf_fin(reorderbuf_t* rb) {
  if (rb == nullptr) return;
  reorderbuf_clear(rb);
  free(rb->ent);
  free(rb);
}

// Held packets are dropped, not delivered. The memset also wipes the ring links, so link_in_order
// has to follow.
void reorderbuf_clear(reorderbuf_t* rb) {
  if (rb == nullptr) return;
  dblog_printf(TAG, DBLOG_INFO, "%c%c_%c[%s][%u]", TULO_FN3, tulo_media_name(rb->media_type), rb->media_id);
  memset(rb->ent, 0, static_cast<size_t>(rb->entries) * sizeof(reorderbuf_ent_t));
  rb->count = 0;
  rb->head = rb->tail = nullptr;
  rb->highest_seq = -1;
  link_in_order(rb);
}

// Held entries stay. The next packet sets highest_seq anew and counts as in order whatever its
// number.
void reorderbuf_reset_seq(reorderbuf_t* rb) {
  if (rb != nullptr) rb->highest_seq = -1;
}

int32_t reorderbuf_put_get_entry(reorderbuf_t* rb, reorderbuf_ent_t* in, reorderbuf_ent_t** out) {
  if (rb == nullptr || in == nullptr || out == nullptr) return -1;
  // The copy keeps its own bound whatever the caller checked.
  if (!fits_copy(in->pkt)) {
    dblog_printf(TAG_S, DBLOG_ERR, "%c%c_%c[%s:%d][%u]: bad packet size %d", TULO_FN3,
                 tulo_media_name(rb->media_type), rb->media_id, rb->connect_id, in->pkt.pktsize);
    return -1;
  }
  const uint16_t seq = in->pkt.seq;
  // A duplicate is refused before anything changes: the buffer, its highest
  // sequence number and the input's flag stay as they were. The walk below
  // orders by half the sequence space: once the held numbers span more, it
  // can pass a held copy of this number, so the search looks at every one.
  const reorderbuf_ent_t* held = rb->head;
  for (uint32_t i = 0; held != nullptr && i < rb->count; i++, held = held->next) {
    if (held->pkt.seq == seq) return -4;
  }
  if (rb->highest_seq < 0) {
    rb->highest_seq = seq;
    in->disorder = 0;
  } else {
    // With highest_seq 10 and nothing held, 11 gives d = 1 and goes straight back to the caller,
    // 12 gives 2 and is held for the missing 11, and 9 gives -1 and goes back marked as disorder.
    int32_t d = rtp_seq_diff(seq, static_cast<uint32_t>(rb->highest_seq));
    in->disorder = d < 0 ? 1 : 0;
    if (d < 0) {
      if (rb->count == 0) {
        *out = in;
        return 1;
      }
    } else {
      rb->highest_seq = seq;
      if (d == 1 && rb->count == 0) {
        *out = in;
        return 1;
      }
    }
  }
  if (rb->reorder_num == 0) {
    *out = in;
    return 1;
  }
  const bool empty = rb->head == nullptr || rb->tail == nullptr || rb->count == 0;
  reorderbuf_ent_t* slot;
  if (empty) {
    rb->head = rb->tail = nullptr;
    rb->count = 0;
    slot = &rb->ent[0];
  } else {
    slot = rb->tail->next;
    // Each insertion ends with at most reorder_num of the reorder_num + 2 entries held, so a free
    // entry is expected here; this branch covers the case that the rule is broken.
    if (slot == rb->head) {
      dblog_printf(TAG_S, DBLOG_ERR, "%c%c_%c[%s:%d][%d] tail->next == head, rewrite reorderbuf_head from %u to new_ent %u",
                   TULO_FN3, tulo_media_name(rb->media_type), rb->media_id, rb->connect_id, rb->head->pkt.seq, seq);
      reorderbuf_print_entry(rb, in);
      take_head(rb);  // the oldest held packet is lost
      if (rb->count == 0) slot = &rb->ent[0];
    }
  }

  // Copy the packet and move the record's pointers into the copy.
  const int32_t n = in->pkt.pktsize;
  uint8_t* const from = in->pkt.data_buf;
  rtprecv_pkt_t rec = in->pkt;
  if (n > 0) memmove(slot->data, from, static_cast<size_t>(n));
  rec.data_buf = slot->data;
  rec.ext = moved(in->pkt.ext, from, slot->data);
  rec.pl = moved(in->pkt.pl, from, slot->data);
  slot->pkt = rec;
  slot->arrival = in->arrival;
  slot->deadline = in->deadline;
  slot->disorder = in->disorder;

  if (rb->count == 0) {
    rb->head = rb->tail = slot;
    rb->count = 1;
  } else {
    // The slot leaves its place after tail and goes in where its number belongs. If only 12 is
    // held and 11 arrives, the walk passes 12, finds nothing at or before 11, and 11 becomes the
    // new head.
    unlink(slot);
    // Walk back from the tail to the first held entry not after the input.
    reorderbuf_ent_t* at = nullptr;
    for (reorderbuf_ent_t* e = rb->tail;; e = e->prev) {
      if (rtp_seq_diff(e->pkt.seq, seq) < 1) {
        at = e;
        break;
      }
      if (e == rb->head) break;
    }
    if (at == nullptr) {
      if (rb->head->prev == rb->tail) {
        dblog_printf(TAG_S, DBLOG_ERR, "%c%c_%c[%s:%d][%d] new_rent %u == head->prev == tail->next.", TULO_FN3,
                     tulo_media_name(rb->media_type), rb->media_id, rb->connect_id, seq);
        reorderbuf_print_entry(rb, in);
      }
      link_after(rb->head->prev, slot);
      rb->head = slot;
    } else {
      link_after(at, slot);
      if (at == rb->tail) rb->tail = slot;
    }
    rb->count++;
    // The head always carries the earliest deadline.
    if (slot != rb->tail) slot->deadline = slot->next->deadline;
  }

  // A head that arrived late is released at once: in the case of 11 arriving after 12, 11 leaves
  // now and 12 stays held.
  if (rb->count > rb->reorder_num || rb->head->disorder != 0)
    *out = take_head(rb);
  else
    *out = nullptr;
  return 1;
}

// Returns 0 both for an empty buffer and after taking the last entry, so the caller must look at
// *out to tell them apart.
int32_t reorderbuf_get_entry(reorderbuf_t* rb, reorderbuf_ent_t** out) {
  if (rb == nullptr || out == nullptr) return -1;
  if (rb->count == 0 || rb->head == nullptr) {
    *out = nullptr;
    return 0;
  }
  *out = take_head(rb);
  return rb->count;
}

int32_t reorderbuf_get_head_time(const reorderbuf_t* rb, tmv* out) {
  if (rb == nullptr || out == nullptr || rb->count == 0 || rb->head == nullptr) return -1;
  *out = rb->head->deadline;
  return 1;
}

// Walks the whole ring from head, free entries included, so numbers beyond tail are left over from
// earlier use or zero.
void reorderbuf_print_entry(const reorderbuf_t* rb, const reorderbuf_ent_t* in) {
  if (rb == nullptr || rb->head == nullptr || rb->tail == nullptr) return;
  const reorderbuf_ent_t* e = rb->head;
  for (int32_t i = 0; i < rb->entries; i++, e = e->next) {
    dblog_printf(TAG_S, DBLOG_INFO,
                 "%c%c_%c[%s:%d][%d]: head_seq %u tail_seq %u new_seq %u rent[%d]_seq %u next_seq %u bl_do %u timeout "
                 "%ld.%06ld entnum %u ",
                 TULO_FN3, tulo_media_name(rb->media_type), rb->media_id, rb->connect_id, rb->head->pkt.seq,
                 rb->tail->pkt.seq, in != nullptr ? in->pkt.seq : 0, i, e->pkt.seq, e->next->pkt.seq, e->disorder,
                 static_cast<long>(e->deadline.sec), static_cast<long>(e->deadline.usec), rb->count);
  }
}
