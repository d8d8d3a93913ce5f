/*
 * Keeps outgoing RTP packets in one structure that serves both as the send queue and as the
 * history used for retransmission. An add copies the packet into the packet store, deleting old
 * entries when the store is full, then takes the next slot of a circular entry table, links the
 * entry at the end of the queue and files it under a frame record. Entries from curr onwards are
 * waiting; marking curr as sent moves curr on, while the packet stays in the ring for lookup by
 * sequence number. A retransmission request puts a packet back into the same queue ahead of the
 * originals, through one spare entry when the packet is still the direct neighbour of curr. Slot
 * order and queue order can therefore differ, and each walk below picks the one it needs.
 */
#include "tulo/media/buf/ringbuf.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "tulo/control/tulo_cnf.h"
#include "tulo/include/linux/tulo_common_lin.h"
#include "tulo/media/buf/ringbuf_internal.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/runtime/bigmem.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_util.h"

using namespace ringbuf_detail;

namespace {

// Frame tables grow by this many records.
constexpr uint32_t FRM_GROW = 256;
// Entries keep frame ids as signed 32-bit numbers in which a negative value means no record, so
// the table must not outgrow that range.
constexpr uint32_t FRM_SIZE_MAX = 2147483647u;
// Originals of the MARTEN renumbering format carry their own RTP header here.
constexpr uint32_t RENUM_INNER_HDR_OFF = 24;

// The bounds test comes first, so a table with no records is answered without reading frm_ent.
bool rec_held(const ringbuf_frminfo_t* fi, uint32_t id) { return id < fi->size && fi->frm_ent[id].exist; }

// Drops the oldest frame record to make room for a new one.
void frm_drop_oldest(ringbuf_frminfo_t* fi) {
  // A size of 0 would make the modulo below divide by zero.
  if (fi->size == 0) return;
  memset(&fi->frm_ent[fi->head_id], 0, sizeof(ringbuf_frm_ent_t));
  if (fi->num > 0) fi->num--;
  // The head steps round the table: with size 4, head_id 3 moves to 0.
  fi->head_id = (fi->head_id + 1) % fi->size;
}

void frm_log_changed(const ringbuf_frminfo_t* fi) {
  dblog_printf(TAG, DBLOG_INFO, "%c%c_%c[%s:%d]: changed to head_id %u,  tail_id %u, num %d, size %u", RI('y'),
               mname(fi->media_type), fi->media_id, fi->head_id, fi->tail_id, static_cast<int>(fi->num), fi->size);
}

// Adds `add` to the frame ids in [lo, hi) of every held entry, the spare
// included: the records they name have moved.
void frm_remap(ringbuf_t* rb, uint32_t lo, uint32_t hi, int64_t add) {
  // The sign is tested before the casts because -1, meaning no record, would otherwise become a
  // huge unsigned id. The sum is made in 64 bits, as the shift may be negative.
  auto fix = [&](ringbuf_ent_t* e) {
    if (e->frminfo_id >= 0 && static_cast<uint32_t>(e->frminfo_id) >= lo && static_cast<uint32_t>(e->frminfo_id) < hi)
      e->frminfo_id = static_cast<int32_t>(e->frminfo_id + add);
  };
  // Goes by slots and not by queue links, so packets moved or taken out of the queue by a
  // retransmission are still met. The walk ends at the first free slot or after one full turn.
  if (rb->oldest != nullptr) {
    uint32_t i = slot_of(rb, rb->oldest);
    for (uint32_t k = 0; k < rb->entsize && rb->ent[i].exist == 1; k++, i = next_idx(rb, i)) fix(&rb->ent[i]);
  }
  // The spare sits at index entsize, past the ring, where the walk above does not reach.
  if (rb->return_ent->exist) fix(rb->return_ent);
}

// Grows a full frame table, keeping the frames contiguous from head_id; or,
// when it cannot grow, drops the oldest frame record.
void frm_grow(ringbuf_t* rb) {
  ringbuf_frminfo_t* fi = rb->frminfo;
  if (fi->size >= FRM_SIZE_MAX) {
    dblog_printf(TAG, DBLOG_WARNING, "%c%c_%c[%s:%d]: frame info size is INT_MAX. oldest entry is removed.", RI('y'),
                 mname(fi->media_type), fi->media_id);
    frm_drop_oldest(fi);
    return;
  }
  // Clamped after the addition: 2147483600 records would grow to 2147483856, so the new size
  // becomes 2147483647 and x below is 47.
  uint64_t ns64 = static_cast<uint64_t>(fi->size) + FRM_GROW;
  uint32_t ns = ns64 > FRM_SIZE_MAX ? FRM_SIZE_MAX : static_cast<uint32_t>(ns64);
  // Zeroed, so the added records read as not held. The old table stays in place until the copy is
  // done, which lets a failed allocation fall back to dropping one record.
  auto* nt = static_cast<ringbuf_frm_ent_t*>(calloc(ns, sizeof(ringbuf_frm_ent_t)));
  if (nt == nullptr) {
    // Saved first, since the calls that follow may change errno.
    int e = errno;
    dblog_printf(TAG, DBLOG_WARNING,
                 "%c%c_%c[%s:%d]: extended frm entry calloc error[%d][%s]. oldest entry is removed. head_id %u, "
                 "tail_id %u, num %d, size %u",
                 RI('y'), mname(fi->media_type), fi->media_id, e, tulo_strerror(e), fi->head_id, fi->tail_id,
                 static_cast<int>(fi->num), fi->size);
    frm_drop_oldest(fi);
    frm_log_changed(fi);
    return;
  }
  dblog_printf(TAG, DBLOG_INFO, "%c%c_%c[%s:%d]: frminfo is full. head_id %u, tail_id %u, num %d. extended size %d",
               RI('y'), mname(fi->media_type), fi->media_id, fi->head_id, fi->tail_id, static_cast<int>(fi->num),
               static_cast<int>(ns));
  uint32_t n = fi->size, h = fi->head_id, x = ns - n;  // x new records
  if (n > 0) {
    if (h <= fi->tail_id) {
      // Not wrapped (a one-record table has head = tail): same indexes.
      memcpy(nt, fi->frm_ent, n * sizeof(ringbuf_frm_ent_t));
    } else {
      // Records from the head to the old end keep their indexes, so the entries that name them
      // need no change.
      memcpy(nt + h, fi->frm_ent + h, (n - h) * sizeof(ringbuf_frm_ent_t));
      // The wrapped part fits behind the old end. With size 512, head_id 100, tail_id 99 and x =
      // 256, records 0 to 99 move to 512 to 611, tail_id becomes 611 and the next frame opens at
      // 612.
      if (h <= x) {
        memcpy(nt + n, fi->frm_ent, h * sizeof(ringbuf_frm_ent_t));
        fi->tail_id += n;
        frm_remap(rb, 0, h, n);
      } else {
        // The wrapped part is longer than the new space, so it is split. With size 512, head_id
        // 300, tail_id 299 and x = 256, records 0 to 255 move to 512 to 767, records 256 to 299
        // move down to 0 to 43, and tail_id becomes 43.
        memcpy(nt + n, fi->frm_ent, x * sizeof(ringbuf_frm_ent_t));
        memcpy(nt, fi->frm_ent + x, (h - x) * sizeof(ringbuf_frm_ent_t));
        fi->tail_id -= x;
        // Order matters: ids below x move up past n first, so the shift
        // down of [x, h) cannot meet them.
        frm_remap(rb, 0, x, n);
        frm_remap(rb, x, h, -static_cast<int64_t>(x));
      }
    }
  }
  free(fi->frm_ent);
  fi->frm_ent = nt;
  fi->size = ns;
  frm_log_changed(fi);
}

// Files a new entry under its frame record.
void frm_add(ringbuf_t* rb, ringbuf_ent_t* e, const tmv* frm_time) {
  // There are three cases: with no record held, filing starts over at index 0; a parity packet, or
  // one that does not start a frame, joins the tail record; anything else opens the record after
  // the tail.
  ringbuf_frminfo_t* fi = rb->frminfo;
  auto open_at = [&](uint32_t id) {
    ringbuf_frm_ent_t* r = &fi->frm_ent[id];
    if (r->exist) {
      // Cannot happen while the table stays contiguous; never let two
      // frames share one record count.
      dblog_printf(TAG, DBLOG_WARNING, "%c%c_%c[%s:%d]: frminfo id [%u] still held, overwritten. num %d",
                   RI('y'), mname(fi->media_type), fi->media_id, id, static_cast<int>(fi->num));
      if (fi->num > 0) fi->num--;
    }
    memset(r, 0, sizeof *r);
    r->exist = 1;
    // Both sizes start at the wire size of the first packet. Later, ringbuf_put_resend_entry
    // raises ready_size alone when a packet is queued again.
    r->ready_size = e->sndsize;
    r->total_size = e->sndsize;
    r->frm_pkt_num = 1;
    if (frm_time != nullptr) r->frm_time = *frm_time;
    fi->num++;
    e->frminfo_id = static_cast<int32_t>(id);
  };
  if (fi->num < 1) {
    fi->head_id = fi->tail_id = fi->num = 0;
    if (fi->size == 0) frm_grow(rb);  // a table created with no records
    // The table could not be created. The entry keeps the frminfo_id of -1 from add_fill and
    // belongs to no frame.
    if (fi->size == 0) return;
    open_at(0);
    return;
  }
  // If the tail record is no longer held, t is null and the packet opens a new record even in the
  // middle of a frame.
  ringbuf_frm_ent_t* t = rec_held(fi, fi->tail_id) ? &fi->frm_ent[fi->tail_id] : nullptr;
  if (t != nullptr && (e->bl_parity || !e->bl_frame_start)) {
    // A frame of three 1000-byte packets followed by one 1000-byte parity packet ends with
    // ready_size 4000 and frm_pkt_num 4.
    t->ready_size += e->sndsize;
    t->total_size += e->sndsize;
    t->frm_pkt_num++;
    // A time of zero counts as not set, so the first packet that brings a time supplies it for the
    // whole frame.
    if (t->frm_time.sec == 0 && t->frm_time.usec == 0 && frm_time != nullptr) t->frm_time = *frm_time;
    e->frminfo_id = static_cast<int32_t>(fi->tail_id);
    return;
  }
  // Either outcome leaves the record after the tail free: growing puts new records there, and
  // dropping the oldest clears the one that tail_id is about to step onto.
  if (fi->num >= fi->size) frm_grow(rb);
  if (fi->size == 0) return;
  fi->tail_id = (fi->tail_id + 1) % fi->size;
  open_at(fi->tail_id);
}

void reset_entries(ringbuf_t* rb) {
  // The extra element is the spare, which is cleared along with the ring.
  memset(rb->ent, 0, (static_cast<size_t>(rb->entsize) + 1) * sizeof(ringbuf_ent_t));
  // 0 is a valid frame id, so zeroed entries need -1 to say they have no frame.
  for (uint32_t i = 0; i <= rb->entsize; i++) rb->ent[i].frminfo_id = -1;
}

void free_frminfo(ringbuf_frminfo_t* fi) {
  if (fi == nullptr) return;
  free(fi->frm_ent);
  free(fi);
}

// A negative value is an unsigned time that went past the signed range, and it is capped: -1 is
// logged as 4294967295 and stored as 2147483647, with a half of 1073741823. The letter only marks
// the log line of the calling operation.
void set_r_buftime(ringbuf_frminfo_t* fi, int32_t r_buftime_us, char letter) {
  if (r_buftime_us < 0) {
    dblog_printf(TAG, DBLOG_INFO, "%c%c_%c[%s:%d]: set with modified r_buftime_us %u to INT_MAX", RI(letter),
                 mname(fi->media_type), fi->media_id, static_cast<uint32_t>(r_buftime_us));
    r_buftime_us = INT32_MAX;
  }
  fi->r_buftime_us = r_buftime_us;
  fi->half_r_buftime_us = static_cast<int32_t>(r_buftime_us * 0.5);
}

}  // namespace

// ---------------------------------------------------------------- creation

ringbuf_t* ringbuf_init(uint16_t media_word, uint8_t conn_id, int32_t bufsize, int32_t entsize,
                        uint16_t buftime_ms, uint32_t renum_mode, uint32_t bl_fec, uint32_t bl_frminfo,
                        int32_t frame_num, int32_t r_buftime_us, void* ctx, ringbuf_logpkt_cb_t cb) {
  uint8_t mid = tulo_media_index(media_word), mtype = tulo_media_type(media_word);
  dblog_printf(TAG, DBLOG_INFO, "%c%c_%c[%s:%d][%u]: bufsize %d entsize %d buftime %d ms", RI('t'), mname(mtype), mid,
               conn_id, bufsize, entsize, buftime_ms);
  if (entsize > TUBUF_ENT_MAX) {
    dblog_printf(TAG, DBLOG_WARNING, "%c%c_%c[%s:%d][%u]:entsize > TUBUF_ENT_MAX -> set TUBUF_ENT_MAX", RI('t'),
                 mname(mtype), mid, conn_id);
    // Slot numbers are held in 16 bits, so a larger request is cut down and not refused: 70000
    // becomes 65535.
    entsize = TUBUF_ENT_MAX;
  }
  // The store holds at most entsize - 1 blocks, so a table of one slot could hold no packet.
  if (entsize < 2) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d][%u]: invalid entsize %d", RI('t'), mname(mtype), mid, conn_id,
                 entsize);
    return nullptr;
  }
  auto* rb = static_cast<ringbuf_t*>(calloc(1, sizeof(ringbuf_t)));
  if (rb == nullptr) {
    int e = errno;
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d][%u]: malloc error[%d][%s]", RI('t'), mname(mtype), mid, conn_id, e,
                 tulo_strerror(e));
    return nullptr;
  }
  rb->media_id = mid;
  rb->media_type = mtype;
  rb->conn_id = conn_id;
  rb->entsize = static_cast<uint16_t>(entsize);
  rb->buftime_ms = buftime_ms;
  rb->renum_mode = renum_mode;
  rb->bl_fec = bl_fec;
  // Makes the first media packet count as the start of a frame.
  rb->prev_marker = 1;
  rb->logpkt_cb = cb;
  rb->logpkt_ctx = ctx;
  rb->store = buf_init(bufsize, entsize);
  if (rb->store == nullptr) {
    // Only rb exists at this point. Later failures go through ringbuf_fin, which also releases the
    // store and whatever else was allocated.
    free(rb);
    return nullptr;
  }
  // One element more than the ring: the last one becomes return_ent, the spare that carries a
  // retransmission copy.
  rb->ent = static_cast<ringbuf_ent_t*>(tulo_bigmem_calloc(static_cast<size_t>(entsize) + 1, sizeof(ringbuf_ent_t)));
  // One cell for each 16-bit sequence number. Zeroed cells name slot 0, which does no harm because
  // ringbuf_search_seq compares the number held in the slot before it accepts it.
  rb->seq_slot = static_cast<uint16_t*>(tulo_bigmem_calloc(65536, sizeof(uint16_t)));
  if (rb->ent == nullptr || rb->seq_slot == nullptr) {
    int e = errno;
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d][%u]: entry calloc error[%d][%s]", RI('t'), mname(mtype), mid,
                 conn_id, e, tulo_strerror(e));
    ringbuf_fin(rb);
    return nullptr;
  }
  reset_entries(rb);
  rb->return_ent = &rb->ent[entsize];
  if (bl_frminfo) {
    auto* fi = static_cast<ringbuf_frminfo_t*>(calloc(1, sizeof(ringbuf_frminfo_t)));
    if (fi == nullptr) {
      int e = errno;
      dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: calloc error[%d][%s]", RI('t'), mname(mtype), mid, e,
                   tulo_strerror(e));
      ringbuf_fin(rb);
      return nullptr;
    }
    fi->media_id = mid;
    fi->media_type = mtype;
    // Attached before the frame table is allocated, so that ringbuf_fin also frees it if that
    // allocation fails.
    rb->frminfo = fi;
    if (frame_num < 0) {
      dblog_printf(TAG, DBLOG_WARNING, "%c%c_%c[%s:%d]: frame number [%u] exceeds INT MAX, set to INT MAX.", RI('t'),
                   mname(mtype), mid, static_cast<uint32_t>(frame_num));
      frame_num = INT32_MAX;
    }
    // A count of 0 is allowed: the table then starts empty and frm_add creates it with the first
    // packet.
    if (frame_num > 0) {
      fi->frm_ent = static_cast<ringbuf_frm_ent_t*>(calloc(static_cast<size_t>(frame_num), sizeof(ringbuf_frm_ent_t)));
      if (fi->frm_ent == nullptr) {
        int e = errno;
        dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: ringbuf_frm_ent_t calloc error[%d][%s]", RI('t'), mname(mtype),
                     mid, e, tulo_strerror(e));
        ringbuf_fin(rb);
        return nullptr;
      }
    }
    fi->size = static_cast<uint32_t>(frame_num);
    dblog_printf(TAG, DBLOG_INFO, "%c%c_%c[%s:%d]: size [%d]", RI('t'), mname(mtype), mid, frame_num);
    set_r_buftime(fi, r_buftime_us, 't');
  }
  return rb;
}

void ringbuf_fin(ringbuf_t* rb) {
  if (rb == nullptr) return;
  dblog_printf(TAG, DBLOG_INFO, "%c%c_%c[%s:%d]: fin", RI('n'), mname(rb->media_type), rb->media_id);
  free_frminfo(rb->frminfo);
  tulo_bigmem_free(rb->ent);
  tulo_bigmem_free(rb->seq_slot);
  buf_fin(rb->store);
  free(rb);
}

// Empties the ring but keeps its memory. The numbering state (next_seq, next_inner_seq, last_ts,
// prev_marker) carries on across the clear. seq_slot keeps its old cells too, and lookups turn
// them down because the entries they name no longer have exist set.
void ringbuf_clear(ringbuf_t* rb) {
  assert_held(rb);
  if (rb == nullptr) return;
  dblog_printf(TAG, DBLOG_INFO, "%c%c_%c[%s:%d][%u]", RI('r'), mname(rb->media_type), rb->media_id, rb->conn_id);
  buf_reset(rb->store);
  reset_entries(rb);
  rb->cur_idx = 0;
  rb->entnum = 0;
  rb->queue_delay_us = 0;
  rb->oldest = rb->tail = rb->curr = rb->pad_cur = rb->pad_start = nullptr;
  if (rb->frminfo != nullptr) {
    ringbuf_frminfo_t* fi = rb->frminfo;
    fi->head_id = fi->tail_id = fi->num = 0;
    if (fi->size > 0) memset(fi->frm_ent, 0, static_cast<size_t>(fi->size) * sizeof(ringbuf_frm_ent_t));
  }
}

void ringbuf_set_r_buftime(ringbuf_t* rb, int32_t r_buftime_us, uint16_t buftime_ms) {
  assert_held(rb);
  if (rb == nullptr) return;
  rb->buftime_ms = buftime_ms;
  if (rb->frminfo != nullptr) set_r_buftime(rb->frminfo, r_buftime_us, 'e');
}

int32_t ringbuf_is_full(ringbuf_t* rb, int32_t size) {
  assert_held(rb);
  if (rb == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: handle is NULL", RI('l'));
    // Without a handle the answer is 0, the same value that otherwise means there is room.
    return 0;
  }
  return buf_is_full(rb->store, size);
}

// ---------------------------------------------------------------- adding

namespace {

// One packet handed to ringbuf_add_entry.
struct add_req_t {
  uint8_t* pkt;
  // Bytes of the packet as handed in, header included.
  uint32_t pktsize;
  // Bytes the packet takes on the wire, at least pktsize.
  uint32_t sndsize;
  uint8_t bl_parity;
  uint32_t bl_forward;
  uint32_t bl_fipic;
  // Set when the packet is already protected, in which case all sndsize bytes are present at pkt
  // and are copied.
  int32_t bl_srtp_done;
  // True for an original that carries its own RTP header behind the outer one.
  bool renumbered;
  uint32_t reserve;  // store bytes, the wire size rounded up
  // Filled in by add_check: the distance from pkt to the payload.
  uint32_t hdrlen;
};

// Sizes are checked before anything is deleted or stored, so a refused
// packet changes nothing: the header must parse, the wire size must cover
// the packet and fit the entry and the store, and a renumbered original
// must hold its inner header.
[[nodiscard]] bool add_check(ringbuf_t* rb, add_req_t* q) {
  uint8_t* ext = nullptr;
  uint8_t* payload = nullptr;
  // The order matters: rtppkt_check reads the packet only after the null and size tests have
  // passed. The limit of UINT16_MAX comes from the 16-bit size fields of the entry. Without the
  // test on reserve, a packet too big for the arena would make add_store delete sent packets for
  // room that can never be enough.
  if (q->pkt == nullptr || q->pktsize > static_cast<uint32_t>(RTPPKT_MAX_SIZE) || q->sndsize < q->pktsize ||
      q->sndsize > UINT16_MAX || q->reserve >= static_cast<uint32_t>(rb->store->bufsize) ||
      (q->renumbered && q->pktsize < RENUM_INNER_HDR_OFF + RTPHDR_MIN_SIZE) ||
      rtppkt_check(q->pkt, static_cast<int32_t>(q->pktsize), &ext, &payload) < 0) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s][%u]: invalid packet size %d", RI('y'), mname(rb->media_type),
                 rb->conn_id, static_cast<int>(q->pktsize));
    return false;
  }
  q->hdrlen = static_cast<uint32_t>(payload - q->pkt);
  return true;
}

// 1. Store the bytes, deleting sent packets from the old end for room.
[[nodiscard]] buf_entry_t* add_store(ringbuf_t* rb, const add_req_t& q, bool* deleted) {
  // With pktsize 1200 and sndsize 1210, a protected packet copies 1210 bytes. Any other copies
  // 1200, and the rest of the reserved block stays free behind it.
  int32_t copy = static_cast<int32_t>(q.bl_srtp_done ? q.sndsize : q.pktsize);
  buf_entry_t* slot = nullptr;
  int32_t r = buf_save_packet(rb->store, q.pkt, copy, static_cast<int32_t>(q.reserve), &slot);
  // Only -2, a full store, can be cured by deleting. Each pass gives up the oldest entry and saves
  // again, until the save gives another result, a deletion is refused or the ring has become
  // empty.
  while (r == -2) {
    // The unforced deletion stops at an entry not yet sent, so a backlog of waiting packets makes
    // the add fail and is not itself discarded.
    if (ringbuf_del_entry(rb, 0, nullptr) != 1) {
      dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s][%u]: fail to delete entry", RI('y'), mname(rb->media_type),
                   rb->conn_id);
      return nullptr;
    }
    *deleted = true;
    if (rb->entnum == 0) {
      dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s][%u]: try to del entry but empty", RI('y'), mname(rb->media_type),
                   rb->conn_id);
      return nullptr;
    }
    r = buf_save_packet(rb->store, q.pkt, copy, static_cast<int32_t>(q.reserve), &slot);
  }
  if (r != 1) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s][%u]: buf_save_packet: error1", RI('y'), mname(rb->media_type),
                 rb->conn_id);
    return nullptr;
  }
  if (slot == nullptr || slot->ptr == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s][%u]: buf_save_packet: error2", RI('y'), mname(rb->media_type),
                 rb->conn_id);
    if (slot != nullptr) (void)buf_del_entry(rb->store, slot);  // clean-up: the add fails either way
    return nullptr;
  }
  return slot;
}

// 3. Take the next slot.
uint16_t add_take_slot(ringbuf_t* rb, uint32_t seq, uint32_t ts) {
  uint16_t idx = rb->cur_idx;
  ringbuf_ent_t* e = &rb->ent[idx];
  if (e->exist) {
    dblog_printf(TAG, DBLOG_WARNING, "%c%c_%c[%s][%u]: old entry exists [%u][%d] -> overwrite by [%u][%d]", RI('y'),
                 mname(rb->media_type), rb->conn_id, e->ts, e->seq, ts, static_cast<int>(seq));
    // Removing the oldest entry also concerns rb->oldest, so it is left to ringbuf_del_entry. Any
    // other entry is taken out of the store and the queue right here.
    if (e == rb->oldest) {
      (void)ringbuf_del_entry(rb, 1, nullptr);  // forced: the entry goes; a store refusal is logged
    } else {
      // The block has to be freed while store_ent still names it. add_fill wipes the entry next,
      // and a block left held would stop the store from regaining room beyond it.
      if (buf_del_entry(rb->store, e->store_ent) != 1)
        dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s][%u]: fail buf_delete_packet() seq:%u ts:%u size:%d", RI('y'),
                     mname(rb->media_type), rb->conn_id, e->seq, e->ts, e->sndsize);
      q_unlink(rb, e);
      if (rb->entnum > 0) rb->entnum--;
    }
  }
  // Nothing after this point can make the add fail, so the cursor may move before the entry is
  // filled.
  rb->cur_idx = next_idx(rb, idx);
  return idx;
}

// 4. Fill the entry.
void add_fill(ringbuf_t* rb, ringbuf_ent_t* e, buf_entry_t* slot, const add_req_t& q, uint32_t seq, uint32_t ts) {
  uint8_t* stored = slot->ptr;
  memset(e, 0, sizeof *e);
  e->exist = 1;
  e->store_ent = slot;
  e->pkt = stored;
  e->bl_parity = q.bl_parity ? 1 : 0;
  e->seq = static_cast<uint16_t>(seq);
  e->ts = ts;
  e->pktsize = static_cast<uint16_t>(q.pktsize);
  e->sndsize = static_cast<uint16_t>(q.sndsize);
  e->hdrlen = static_cast<uint16_t>(q.hdrlen);
  // -1 means never asked for again. The first counted request brings it to 0, and the searches
  // below use the sign to leave out retransmitted packets.
  e->resend_cnt = -1;
  e->frminfo_id = -1;
  tmv_get(&e->queued_time);
  e->ready_time = e->queued_time;
  e->state = RINGBUF_ST_UNSENT;
  e->bl_forward = q.bl_forward;
  e->bl_fipic = q.bl_fipic;
  e->bl_srtp_done = q.bl_srtp_done ? 1 : 0;
  // A media packet starts a frame when the media packet before it carried the marker. Following a
  // marked packet, markers 0, 0, 1, 0 give frame starts 1, 0, 0, 1. Parity packets keep the flag
  // at 0 and do not change prev_marker.
  if (!q.bl_parity) e->bl_frame_start = rb->prev_marker != 0 ? 1 : 0;
  // A renumbered original has two headers: seq and ts come from the outer one, while inner_seq,
  // media_ts and marker come from the inner one. For other packets both views are the same header
  // and inner_seq is -1.
  const uint8_t* mh = q.renumbered ? stored + RENUM_INNER_HDR_OFF : stored;
  e->inner_seq = q.renumbered ? static_cast<int32_t>(rtphdr_get_field(mh, RTPHDR_SEQ)) : -1;
  e->media_ts = rtphdr_get_field(mh, RTPHDR_TS);
  e->marker = rtphdr_get_field(mh, RTPHDR_M) ? 1 : 0;
}

// 6. Link.
void add_link(ringbuf_t* rb, ringbuf_ent_t* e, uint16_t idx, bool was_empty, uint32_t seq) {
  // Once the ring has run empty, tail and curr may still name removed entries, so they are cleared
  // before q_append links to them.
  if (was_empty) {
    rb->oldest = e;
    rb->tail = nullptr;
    rb->curr = nullptr;
  }
  q_append(rb, e);
  rb->entnum++;
  // Overwrites the slot of an earlier packet with the same number, so a lookup finds the newest.
  rb->seq_slot[e->seq] = idx;
  // Sequence numbers wrap at 16 bits: 65535 is followed by 0.
  rb->next_seq = (seq + 1) & 0xFFFFu;
  if (e->inner_seq >= 0) rb->next_inner_seq = (static_cast<uint32_t>(e->inner_seq) + 1) & 0xFFFFu;
}

}  // namespace

// Returns the new entry, or null when refused. All steps that can fail come first, in add_check
// and add_store. A packet refused by add_check changes nothing, but one refused by add_store may
// already have cost some old sent entries.
ringbuf_ent_t* ringbuf_add_entry(ringbuf_t* rb, uint8_t* pkt, uint32_t pktsize, uint32_t sndsize,
                                 uint8_t bl_parity, uint32_t bl_forward, uint32_t* bl_ts_advanced,
                                 const tmv* frm_time, uint32_t bl_fipic, int32_t bl_srtp_done) {
  assert_held(rb);
  if (bl_ts_advanced != nullptr) *bl_ts_advanced = 0;
  if (rb == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: handle is NULL", RI('y'));
    return nullptr;
  }
  dblog_packet_scope per_packet(&rb->log_sites);
  // Only media packets are renumbered, and only with FEC on; a parity packet has a single header.
  const bool renum = !bl_parity && rb->bl_fec && renumbering_on(static_cast<int32_t>(rb->renum_mode));
  // The reserve is rounded up to a multiple of 16: 1201 becomes 1216. A sndsize large enough to
  // wrap this sum is turned down by the 16-bit limit in add_check.
  add_req_t q{pkt, pktsize, sndsize, bl_parity, bl_forward, bl_fipic, bl_srtp_done, renum, (sndsize + 15u) & ~15u, 0};
  if (!add_check(rb, &q)) return nullptr;

  bool deleted = false;
  buf_entry_t* slot = add_store(rb, q, &deleted);
  if (slot == nullptr) return nullptr;
  uint32_t seq = rtphdr_get_field(slot->ptr, RTPHDR_SEQ);
  uint32_t ts = rtphdr_get_field(slot->ptr, RTPHDR_TS);

  uint16_t idx = add_take_slot(rb, seq, ts);
  ringbuf_ent_t* e = &rb->ent[idx];
  // Read after add_take_slot, which may have removed the last entry, and before add_link raises
  // the count.
  bool was_empty = rb->entnum == 0;
  add_fill(rb, e, slot, q, seq, ts);

  // 5. Timestamp advance.
  uint32_t adv = (rtp_ts_diff(e->media_ts, rb->last_ts) >= 1 || deleted || was_empty) ? 1 : 0;
  // Packets of one frame share media_ts, so only the first reports an advance: 3000, 3000, 6000
  // added to an empty ring give 1, 0, 1. A deletion for room, or an empty ring, reports an advance
  // even when the timestamp has not moved.
  if (adv) rb->last_ts = e->media_ts;
  if (bl_ts_advanced != nullptr) *bl_ts_advanced = adv;

  add_link(rb, e, idx, was_empty, seq);

  // 7. Frame information.
  if (rb->frminfo != nullptr) frm_add(rb, e, frm_time);

  // 8.
  if (!bl_parity) rb->prev_marker = e->marker;
  // A clear leaves both pad cursors null; the next add sets them to the oldest held entry.
  if (rb->pad_cur == nullptr) rb->pad_cur = rb->oldest;
  if (rb->pad_start == nullptr) rb->pad_start = rb->oldest;
  return e;
}

// ---------------------------------------------------------------- sending

int32_t ringbuf_set_sent(ringbuf_t* rb, const tmv* sent_time, uint32_t bl_other_link) {
  assert_held(rb);
  // Acts on the packet at curr, so the caller sends that packet before making this call.
  if (rb == nullptr || rb->curr == nullptr) return -1;
  ringbuf_ent_t* e = rb->curr;
  now_or(sent_time, &e->sent_time);
  e->state = RINGBUF_ST_SENT;
  // A destination set for the packet holds for one send; a retransmission needs it set again.
  e->dest_addrlen = 0;
  if (!e->bl_other_link) e->bl_other_link = bl_other_link;
  // Read now, because unlinking the entry or releasing the spare below may change its links.
  ringbuf_ent_t* next = e->next;
  if (!e->bl_resend) {
    int32_t d = 0;
    // A running average that gives the new sample one eighth of the weight: 800 us followed by a
    // sample of 1600 us gives (5600 + 1600) / 8 = 900. Negative samples, as after a clock step,
    // are left out.
    if (tmv_sub_2usec(&e->sent_time, &e->queued_time, &d) == 1 && d >= 0)
      rb->queue_delay_us = (rb->queue_delay_us * 7u + static_cast<uint32_t>(d)) / 8u;
    if (e->bl_frame_start) {
      rb->sent_ts = e->media_ts;
      rb->bl_valid_sent_ts = 1;
    }
  } else {
    // A sent retransmission leaves the queue links, but its entry stays in the slot ring and can
    // still be found by number and requested again.
    e->bl_resend = 0;
    q_unlink(rb, e);
    if (e == rb->return_ent) {
      // The spare carried a copy of a packet still in the history: write
      // the send back into that entry, which keeps its own links.
      ringbuf_ent_t* o = ringbuf_search_seq(rb, e->seq);
      if (o != nullptr && o->ts != e->ts) {
        // The number was reused after a frame removal; the original is gone.
        dblog_printf(TAG, DBLOG_WARNING, "%c%c_%c pointer not correct ringbuf->curr->prev %u != return_ent %u ",
                     RI('y'), o->seq, e->seq);
        o = nullptr;
      }
      if (o != nullptr) {
        ringbuf_ent_t* op = o->prev;
        ringbuf_ent_t* on = o->next;
        *o = *e;
        o->prev = op;
        o->next = on;
        // Released only after the copy, since e points at the spare until the next line.
        release_spare(rb);
        e = o;
      } else {
        release_spare(rb);
        // With no entry left to credit, the check for a double link and the frame accounting below
        // are skipped.
        e = nullptr;
      }
    }
  }
  rb->curr = next;
  if (next == nullptr) {
    // Nothing is waiting any more, so the average starts again from zero.
    rb->queue_delay_us = 0;
  } else if (e != nullptr && next != e && next->exist && next->seq == e->seq && next->prev == e) {
    // One packet linked twice in a row: cut the queue here.
    dblog_printf(TAG, DBLOG_WARNING, "%c%c_%c rent->seq %u rent->next->seq %u tail->seq %u rent->prev->seq %u ",
                 RI('y'), e->seq, next->seq, rb->tail != nullptr ? rb->tail->seq : 0u,
                 e->prev != nullptr ? e->prev->seq : 0u);
    next->prev = nullptr;
    e->next = nullptr;
    rb->tail = e;
    // Cutting the queue also drops a copy waiting in the spare. If the spare stayed marked as
    // held, ringbuf_put_resend_entry would refuse the next request that needs it.
    if (rb->return_ent->exist) release_spare(rb);
    rb->curr = nullptr;
    rb->queue_delay_us = 0;
  }
  if (rb->frminfo != nullptr && e != nullptr) ringbuf_frminfo_sub_ready(rb->frminfo, e);
  return 1;
}

void ringbuf_set_dest_addr(ringbuf_ent_t* e, const void* addr, uint32_t len) {
  if (e == nullptr) return;
  // A null address still records the length, over zeroed bytes. In both cases a length above
  // RINGBUF_ADDR_MAX is cut to it.
  if (addr == nullptr) {
    memset(e->dest_addr, 0, sizeof e->dest_addr);
    e->dest_addrlen = len > RINGBUF_ADDR_MAX ? RINGBUF_ADDR_MAX : len;
    return;
  }
  if (len > RINGBUF_ADDR_MAX) len = RINGBUF_ADDR_MAX;
  memcpy(e->dest_addr, addr, len);
  e->dest_addrlen = len;
}

// ---------------------------------------------------------------- lookup

ringbuf_ent_t* ringbuf_search_seq(ringbuf_t* rb, uint16_t seq) {
  assert_held(rb);
  if (rb == nullptr || rb->entnum == 0) return nullptr;
  // The newest slot of each sequence number is recorded at add; held
  // entries are deleted oldest first, so that slot stays the newest held
  // entry with the number until it is deleted or reused.
  uint16_t idx = rb->seq_slot[seq];
  if (idx >= rb->entsize) return nullptr;
  ringbuf_ent_t* e = &rb->ent[idx];
  // Cells of seq_slot are not cleared on deletion, so the slot may be free or hold another number
  // by now. Both are checked.
  return e->exist == 1 && e->seq == seq ? e : nullptr;
}

// The returned pointer refers to the entry itself and follows its later changes, whereas out
// receives a copy. A packet not yet sent has a time of zero here.
tmv* ringbuf_get_sendtime(ringbuf_t* rb, uint16_t seq, tmv* out, uint32_t bl_skip_other_link) {
  assert_held(rb);
  ringbuf_ent_t* e = ringbuf_search_seq(rb, seq);
  if (e == nullptr) return nullptr;
  if (bl_skip_other_link && e->bl_other_link) return nullptr;
  if (out != nullptr) *out = e->sent_time;
  return &e->sent_time;
}

// Finds the oldest packet sent after t by walking back from the newest slot. With send times 10,
// 20, 30, 40 and t = 25, it takes 40, then 30, and stops at 20, so the entry sent at 30 is
// returned.
ringbuf_ent_t* ringbuf_search_sent_after(ringbuf_t* rb, const tmv* t) {
  assert_held(rb);
  if (rb == nullptr || t == nullptr || rb->entnum == 0) return nullptr;
  ringbuf_ent_t* found = nullptr;
  uint32_t i = prev_idx(rb, rb->cur_idx);
  for (uint32_t k = 0; k < rb->entsize && rb->ent[i].exist == 1; k++, i = prev_idx(rb, i)) {
    ringbuf_ent_t* e = &rb->ent[i];
    // Stopping early relies on send times falling along the walk. Unsent packets have no time yet,
    // and retransmitted ones may carry a later one, so both are passed over.
    if (e->state != RINGBUF_ST_SENT || e->bl_resend || e->resend_cnt >= 0) continue;
    if (tmv_cmp(&e->sent_time, t) > 0)
      found = e;
    else
      break;
  }
  return found;
}

// The caller sets *out_seq to a negative value first: it is left alone when nothing matches, and
// its sign decides the result.
int32_t ringbuf_search_frame_last_seq(ringbuf_t* rb, uint16_t seq, uint32_t media_ts, int32_t* out_seq) {
  assert_held(rb);
  if (rb == nullptr || out_seq == nullptr) return -1;
  if (rb->entnum > 0) {
    bool met = false;
    uint32_t i = prev_idx(rb, rb->cur_idx);
    for (uint32_t k = 0; k < rb->entsize && rb->ent[i].exist == 1; k++, i = prev_idx(rb, i)) {
      ringbuf_ent_t* e = &rb->ent[i];
      if (e->media_ts != media_ts) {
        // Once the frame has been met, a different timestamp means the walk has left it.
        if (met) break;
        continue;
      }
      met = true;
      // The walk runs from the newest slot, so the first match is the last packet of the frame. If
      // 100 to 104 were sent once each and seq is 101, the answer is 104.
      if (e->state == RINGBUF_ST_SENT && !e->bl_parity && e->resend_cnt < 0 && rtp_seq_diff(e->seq, seq) > 0) {
        *out_seq = e->seq;
        break;
      }
    }
  }
  return *out_seq >= 0 ? 1 : -1;
}

int32_t ringbuf_put_resend_entry(ringbuf_t* rb, ringbuf_ent_t* e, int32_t count, const tmv* ready_time,
                                 int32_t mode) {
  assert_held(rb);
  if (rb == nullptr || e == nullptr || e->exist != 1) return 0;
  // 1. Already waiting from curr onwards.
  uint32_t guard = walk_max(rb);
  // Compared by number and not by pointer, because the waiting one may be the copy in the spare.
  for (ringbuf_ent_t* x = rb->curr; x != nullptr && guard-- > 0; x = x->next)
    if (x->exist == 1 && x->seq == e->seq) return 0;
  // 3. Request count.
  if (mode == 1) {
    // In mode 1 each request that gets this far adds one, unless count is negative. In other modes
    // the highest count seen is kept, so a repeated lower count does not turn it back.
    if (count >= 0) e->resend_cnt++;
  } else if (count > e->resend_cnt) {
    e->resend_cnt = count;
  }
  // 4.
  if (e->bl_resend) return 0;
  // 2. The packet just sent stays in place in the history; its copy in the
  // spare is queued. With the spare busy the request is refused: queueing
  // the entry itself there would make it its own neighbour.
  ringbuf_ent_t* q = e;
  if (rb->curr != nullptr && rb->curr->prev == e) {
    if (rb->return_ent->exist) return 0;
    *rb->return_ent = *e;
    q = rb->return_ent;
    // The copy brought along the links of the original, which still belong to the original.
    q->prev = q->next = nullptr;
  }
  q->bl_resend = 1;
  if (rb->frminfo != nullptr) {
    ringbuf_frm_ent_t* fr = frm_ent_or_log(rb->frminfo, q, 'y');
    if (fr != nullptr) fr->ready_size += q->sndsize;
  }
  now_or(ready_time, &q->ready_time);
  // 6. Nothing waiting and the entry is the last one sent: it is next.
  if (rb->curr == nullptr && rb->tail == e) {
    // The entry already ends the list, so pointing curr at it is enough and nothing has to be
    // relinked.
    rb->curr = e;
    e->next = nullptr;
    return 1;
  }
  // The entry must leave its old place before it is inserted again; a copy in the spare is not
  // linked yet.
  if (q == e) q_unlink(rb, e);
  if (rb->curr == nullptr) {
    q_append(rb, q);
    return 1;
  }
  // 5. Retransmissions sit at the front in timestamp order.
  guard = walk_max(rb);
  ringbuf_ent_t* x = rb->curr;
  for (; x != nullptr && x->bl_resend && guard-- > 0; x = x->next) {
    // A parity packet has no inner header, so when either packet is parity the outer timestamps
    // are compared; otherwise the media timestamps are.
    bool later = (x->bl_parity || q->bl_parity) ? rtp_ts_diff(x->ts, q->ts) > 0
                                                : rtp_ts_diff(x->media_ts, q->media_ts) > 0;
    // With retransmissions 1000 and 3000 waiting before an original, a new 2000 goes ahead of
    // 3000. A second 3000 goes behind the first but still ahead of the original.
    if (later) break;
  }
  if (x != nullptr)
    q_insert_before(rb, x, q);
  else
    q_append(rb, q);
  return 1;
}

// ---------------------------------------------------------------- queue state

uint32_t ringbuf_get_unsent_size(ringbuf_t* rb) {
  assert_held(rb);
  if (rb == nullptr) return 0;
  // The guard bounds the walk even if the links ever formed a loop. Waiting retransmissions count
  // towards the sum.
  uint32_t sum = 0, guard = walk_max(rb);
  for (ringbuf_ent_t* x = rb->curr; x != nullptr && guard-- > 0; x = x->next) sum += x->sndsize;
  return sum;
}

uint32_t ringbuf_count_unsent_frames(ringbuf_t* rb, uint32_t* last_ts) {
  assert_held(rb);
  if (rb == nullptr) return 0;
  uint32_t n = 0, ts = 0, guard = walk_max(rb);
  for (const ringbuf_ent_t* x = rb->curr; x != nullptr && guard-- > 0; x = x->next) {
    if (x->bl_resend || x->bl_parity) continue;
    // Counts changes of timestamp: 3000, 3000, 6000 is two frames. The test on n makes a first
    // frame with timestamp 0 count as well.
    if (n == 0 || x->media_ts != ts) n++;
    ts = x->media_ts;
  }
  if (n > 0 && last_ts != nullptr) *last_ts = ts;
  return n;
}

void ringbuf_room(ringbuf_t* rb, uint32_t* bytes, uint32_t* slots) {
  assert_held(rb);
  *bytes = 0;
  *slots = 0;
  if (rb == nullptr || rb->store == nullptr || rb->entsize < 2) return;
  // Deletion for room runs from the oldest entry and stops at the first one
  // not yet sent: the oldest original waiting, behind the retransmissions
  // at the front of the queue.
  const ringbuf_ent_t* first = rb->curr;
  for (uint32_t guard = walk_max(rb); first != nullptr && first->bl_resend && guard-- > 0;) first = first->next;
  // Reached with bl_resend still set only when the guard ran out, in which case no original is
  // taken as found.
  if (first != nullptr && first->bl_resend) first = nullptr;
  const buf_t* st = rb->store;
  // A block never spans the arena's end: the tail a wrap leaves unused.
  const int64_t wrap = RTPPKT_MAX_SIZE + 64;
  // The starting values apply when no original is waiting, so every entry may be deleted for room.
  int64_t room = st->bufsize - 1;
  int64_t free_slots = rb->entsize;
  if (first != nullptr && is_ring_slot(rb, first) && first->store_ent != nullptr && first->store_ent->ptr != nullptr) {
    const int64_t from = st->cur_ptr - st->buf, to = first->store_ent->ptr - st->buf;
    // The distance runs from the write cursor forward to the first unsent block, round the end if
    // needed. In an arena of 10000, a cursor at 8000 and a block at 3000 give 5000.
    room = to >= from ? to - from : st->bufsize - (from - to);
    // The same distance counted in slots: with 100 slots, cur_idx 90 and the first unsent packet
    // in slot 10, it is 20, and 19 are reported.
    free_slots = (slot_of(rb, first) + rb->entsize - rb->cur_idx) % rb->entsize;
  }
  room -= wrap;
  *bytes = room > 0 ? static_cast<uint32_t>(room) : 0;
  // The store holds one block fewer than the ring has slots.
  *slots = free_slots > 1 ? static_cast<uint32_t>(free_slots - 1) : 0;
}

int32_t ringbuf_get_next_seq(ringbuf_t* rb, uint32_t* next_seq, uint32_t* next_inner_seq) {
  assert_held(rb);
  if (rb == nullptr) return -1;
  if (next_seq != nullptr) *next_seq = rb->next_seq;
  if (next_inner_seq != nullptr) *next_inner_seq = rb->next_inner_seq;
  return 1;
}

// Returns 1 and sets *bl_fipic when a flagged packet waits for its first send, 0 when none does,
// and -1 when an argument is missing.
int32_t ringbuf_check_fipic(ringbuf_t* rb, uint32_t* bl_fipic) {
  assert_held(rb);
  if (rb == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: ringbuf is NULL", RI('c'));
    return -1;
  }
  if (bl_fipic == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: p_bl_fipic is NULL", RI('c'), mname(rb->media_type), rb->media_id);
    return -1;
  }
  *bl_fipic = 0;
  uint32_t guard = walk_max(rb);
  for (ringbuf_ent_t* x = rb->curr; x != nullptr && x->exist == 1 && guard-- > 0; x = x->next) {
    // A flagged packet queued again as a retransmission does not count.
    if (x->bl_fipic && !x->bl_resend) {
      *bl_fipic = 1;
      return 1;
    }
  }
  return 0;
}
