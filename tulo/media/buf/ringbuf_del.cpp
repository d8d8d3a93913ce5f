/*
 * Takes packets out of the ring from both ends and answers the shaper's deadline questions.
 * Deletion frees the oldest slot: the age path chooses whole frames and calls the single-entry
 * delete, which returns store space, updates the frame record and moves the ring's pointers. Frame
 * removal works from the newest end: it finds where the last unsent frame starts, unlinks back to
 * it and gives its sequence numbers to the packets added next, while the removed entries keep
 * their slots, marked dropped, until deletion reaches them. Two more paths mark packets as sent
 * without sending them. The frame records' ready bytes must change in step with the queue, because
 * the rate calculation sums them.
 */
#include "tulo/media/buf/ringbuf.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tulo/include/linux/tulo_common_lin.h"
#include "tulo/media/buf/ringbuf_internal.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/runtime/bigmem.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_util.h"

using namespace ringbuf_detail;

namespace {

// The sequence number alone does not identify the packet: it has 16 bits and comes round again,
// and frame removal hands numbers out a second time, so the timestamp must match too. An entry
// that is itself the spare does not count as its own copy.
bool spare_copies(const ringbuf_t* rb, const ringbuf_ent_t* e) {
  const ringbuf_ent_t* s = rb->return_ent;
  return s != e && s->exist && e->exist && s->seq == e->seq && s->ts == e->ts;
}

// Runs the callback inside the caller's lock. The range is inclusive, and a single packet is
// reported with from equal to to.
void logpkt(ringbuf_t* rb, uint32_t id, uint32_t from, uint32_t to) {
  if (rb->logpkt_cb != nullptr) rb->logpkt_cb(rb->logpkt_ctx, id, from, to);
}

// Takes a deleted entry out of its frame record.
void frm_del(ringbuf_t* rb, const ringbuf_ent_t* e) {
  // Lowers the frame's held bytes and packet count, and frees the record with its last packet.
  // Ready bytes are not handled here, so the caller must subtract them first: once the record is
  // cleared, the lookup for them finds nothing.
  ringbuf_frminfo_t* fi = rb->frminfo;
  ringbuf_frm_ent_t* fr = frm_ent_or_log(fi, e, 'y');
  if (fr == nullptr) return;
  uint32_t id = static_cast<uint32_t>(e->frminfo_id);
  // The sizes are unsigned: taking 1200 from a total of 1000 would wrap to about four billion, so
  // a mismatch is logged and the total is set to 0.
  if (fr->total_size < e->sndsize) {
    dblog_printf(TAG, DBLOG_WARNING,
                 "%c%c_%c[%s:%d]: deleted total size [%d] is wrong. frminfo id [%d], head_id %u, tail_id %u, num "
                 "%d,ent ts %u seq %u",
                 RI('y'), mname(fi->media_type), fi->media_id,
                 static_cast<int>(fr->total_size) - static_cast<int>(e->sndsize), e->frminfo_id, fi->head_id,
                 fi->tail_id, static_cast<int>(fi->num), e->ts, e->seq);
    fr->total_size = 0;
  } else {
    fr->total_size -= e->sndsize;
  }
  if (fr->frm_pkt_num > 0) fr->frm_pkt_num--;
  if (fr->frm_pkt_num > 0) return;
  if (fr->total_size > 0)
    dblog_printf(TAG, DBLOG_WARNING,
                 "%c%c_%c[%s:%d]: pkt cnt 0, but total size [%d]. frminfo id [%d], head_id %u, tail_id %u, num %d,ent "
                 "seq %u",
                 RI('y'), mname(fi->media_type), fi->media_id, static_cast<int>(fr->total_size), e->frminfo_id,
                 fi->head_id, fi->tail_id, static_cast<int>(fi->num), e->seq);
  memset(fr, 0, sizeof *fr);
  if (fi->num == 0) {
    dblog_printf(TAG, DBLOG_WARNING,
                 "%c%c_%c[%s:%d]: frameinfo num [%d] is wrong. frminfo id [%d], head_id %u, tail_id %u, num %d,ent "
                 "seq %u",
                 RI('y'), mname(fi->media_type), fi->media_id, -1, e->frminfo_id, fi->head_id, fi->tail_id, 0, e->seq);
  } else {
    fi->num--;
  }
  // With no frame left there is nothing to search for, and head_id and tail_id keep their last
  // values. They mean something only while num is above 0.
  if (fi->num == 0) return;
  // Moves the head to the next record in use, stepping over free ones and wrapping at the end of
  // the table. With size 8, head 7 just freed and record 0 free, the search passes 0 and stops at
  // 1 if that is in use. The loop count bounds the search if the table holds no such record.
  if (id == fi->head_id) {
    uint32_t h = fi->head_id;
    for (uint32_t k = 0; k < fi->size; k++) {
      h = (h + 1) % fi->size;
      if (fi->frm_ent[h].exist) break;
    }
    fi->head_id = h;
  }
  // The same search backwards. The step from 0 to size - 1 is written out because t is unsigned
  // and 0 - 1 would wrap far outside the table.
  if (id == fi->tail_id) {
    uint32_t t = fi->tail_id;
    for (uint32_t k = 0; k < fi->size; k++) {
      t = t == 0 ? fi->size - 1 : t - 1;
      if (fi->frm_ent[t].exist) break;
    }
    fi->tail_id = t;
  }
}

// The part of the round trip that counts against a deadline: a round trip of 50000 us with an
// offset of 20000 gives 30000. An offset larger than the round trip gives 0, so it cannot lengthen
// a deadline.
int64_t lag_us(int64_t rtt_us, int64_t sync_offset_us) {
  int64_t lag = rtt_us - sync_offset_us;
  return lag > 0 ? lag : 0;
}

// Deadline sums are done in 64 bits, because the buffer time can be INT_MAX and subtracting a
// negative elapsed time from it would overflow 32 bits. The result is clamped here before it goes
// back to an int32_t.
int32_t clamp_i32(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// What one run of frame removals took off the end of the queue.
struct removal_t {
  uint32_t bytes = 0;
  uint32_t pkts = 0;
  int32_t seq = -1;        // of the oldest removed packet
  int32_t inner_seq = -1;  // of the oldest removed original
  uint32_t hi_seq = 0;     // first removed (newest)
  uint32_t lo_seq = 0;     // last removed (oldest)
  uint32_t oldest_media_ts = 0;
};

// First packet of the newest frame at the end of the queue, or null when
// removal must end here: a retransmission or a free slot in the way, a
// frame that has begun to be sent, or the start of the queue.
ringbuf_ent_t* newest_frame_start(ringbuf_t* rb) {
  // Bounds the walk, so damaged links cannot keep it going round while the caller holds the send
  // lock.
  uint32_t guard = walk_max(rb);
  for (ringbuf_ent_t* e = rb->tail; e != nullptr && guard-- > 0; e = e->prev) {
    if (e->exist != 1 || e->bl_resend) return nullptr;
    // The frame-start test must come before the test for curr: when curr is itself the first
    // packet of its frame, nothing of that frame has gone out and it can still be removed whole.
    // Reaching curr without having met a frame start means the frame's beginning was already sent.
    // Callers make sure curr is not null, otherwise the walk would run into packets that no longer
    // wait.
    if (e->bl_frame_start) return e;
    if (e == rb->curr) return nullptr;
  }
  return nullptr;
}

// Removes the queue's end back to and including `start`.
void remove_frame(ringbuf_t* rb, ringbuf_ent_t* start, removal_t* r) {
  // `start` must come from newest_frame_start with no queue change in between, since the loop
  // takes off the tail until it meets that entry.
  uint32_t guard = walk_max(rb);
  while (rb->tail != nullptr && guard-- > 0) {
    ringbuf_ent_t* e = rb->tail;
    // Noted before the drop, which unlinks the entry and moves the tail.
    bool last = e == start;
    uint16_t seq = e->seq;
    uint32_t mts = e->media_ts;
    int32_t s = r->seq, in = r->inner_seq;
    // e is the tail: never refused; the loop reads the new tail
    (void)ringbuf_drop_tail_entry(rb, e, &r->bytes, &s, &in);
    // Packets leave newest first, so the first one fixes the high end of the logged range, and the
    // low end and the sequence number to reuse are overwritten until the oldest remains. Removing
    // 102, 101 and 100 leaves hi_seq 102, lo_seq 100 and seq 100. The values add up over several
    // calls with the same removal_t.
    if (r->pkts == 0) r->hi_seq = seq;
    r->lo_seq = seq;
    r->oldest_media_ts = mts;
    r->pkts++;
    r->seq = s;
    // An entry without an inner number reports -1, which must not wipe out the number of an
    // original removed earlier in the run.
    if (in >= 0) r->inner_seq = in;
    if (last) break;
  }
}

void finish_removal(ringbuf_t* rb, const removal_t& r, uint32_t log_id) {
  // Nothing was removed, so the range fields still hold their initial zeros and must not be
  // logged.
  if (r.pkts == 0) return;
  logpkt(rb, log_id, r.lo_seq, r.hi_seq);
  // Numbering goes back to the oldest removed packet, so the next one added follows the last
  // packet kept. If 100 to 102 were removed, the next packet is 100 again and the receiver sees no
  // gap to ask for. The inner numbering goes back the same way when an original was removed.
  if (r.seq >= 0) rb->next_seq = static_cast<uint32_t>(r.seq);
  if (r.inner_seq >= 0) rb->next_inner_seq = static_cast<uint32_t>(r.inner_seq);
}

}  // namespace

// ---------------------------------------------------------------- deletion

int32_t ringbuf_del_entry(ringbuf_t* rb, uint32_t bl_force, uint32_t* bytes) {
  // Deletes the oldest entry. An empty ring gives 1 with 0 bytes, so a caller looping on the
  // result has to check entnum as well. An unsent or failed packet is refused with -1 unless
  // bl_force is set. When the store's delete fails, the entry still leaves the ring and the
  // store's result is returned, so a result other than 1 does not by itself mean the entry is
  // still there.
  assert_held(rb);
  if (rb == nullptr) return -1;
  dblog_packet_scope per_packet(&rb->log_sites);
  if (bytes != nullptr) *bytes = 0;
  ringbuf_ent_t* o = rb->oldest;
  if (rb->entnum == 0 || o == nullptr) return 1;
  if (o->state == RINGBUF_ST_UNSENT || o->state == RINGBUF_ST_SOCKERR) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s][%u]: dont sent deleting packet seq:%u ts:%u size:%d %s", RI('y'),
                 mname(rb->media_type), rb->conn_id, o->seq, o->ts, o->sndsize, bl_force ? "-> force del" : "");
    if (!bl_force) return -1;
  }
  int32_t result = buf_del_entry(rb->store, o->store_ent);
  if (result != 1)
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s][%u]: fail buf_delete_packet() seq:%u ts:%u size:%d", RI('y'),
                 mname(rb->media_type), rb->conn_id, o->seq, o->ts, o->sndsize);
  // Bytes still waiting in the queue leave it with the entry: they go back
  // to the caller (the shaper counted them) and out of the frame's ready
  // bytes. A queued spare copy of this packet goes too.
  uint32_t waiting = 0;
  // This must run while the entry still exists, since spare_copies compares both entries, and
  // before frm_del, which may clear the record that the spare's ready bytes are taken from.
  if (spare_copies(rb, o)) {
    if (rb->return_ent->bl_resend) {
      waiting += rb->return_ent->sndsize;
      if (rb->frminfo != nullptr) ringbuf_frminfo_sub_ready(rb->frminfo, rb->return_ent);
    }
    release_spare(rb);
  }
  // A packet that was sent and then queued again is waiting too, so bl_resend counts alongside the
  // two unsent states. A dropped entry left its bytes when it was removed from the tail and is not
  // counted again through its state.
  bool pending = o->state == RINGBUF_ST_UNSENT || o->state == RINGBUF_ST_SOCKERR || o->bl_resend;
  if (pending) waiting += o->sndsize;
  if (rb->frminfo != nullptr) {
    // Ready bytes go first: if this is the frame's last packet, frm_del zeroes the record and the
    // subtraction would find no valid frame.
    if (pending) ringbuf_frminfo_sub_ready(rb->frminfo, o);
    frm_del(rb, o);
  }
  if (bytes != nullptr) *bytes = waiting;
  // Both indexes are worked out while the entry is intact. The padding positions move on to the
  // next slot, because this one will be reused by another packet.
  uint16_t idx = slot_of(rb, o);
  uint16_t nidx = next_idx(rb, idx);
  if (rb->pad_cur == o) rb->pad_cur = &rb->ent[nidx];
  if (rb->pad_start == o) rb->pad_start = &rb->ent[nidx];
  // Leaving the queue also clears the successor's back link, so no walk
  // later follows it into a reused slot.
  q_unlink(rb, o);
  o->exist = 0;
  o->frminfo_id = -1;
  rb->entnum--;
  // Slots are freed in ring order, so the next slot holds the new oldest packet. When there is
  // none, the pointers into the ring are cleared together, so that no walk starts from a freed
  // slot, and a spare still in use is released.
  if (rb->entnum > 0 && rb->ent[nidx].exist == 1) {
    rb->oldest = &rb->ent[nidx];
  } else {
    rb->oldest = rb->tail = rb->curr = rb->pad_cur = rb->pad_start = nullptr;
    if (rb->return_ent->exist) release_spare(rb);
  }
  if (rb->curr == nullptr) rb->queue_delay_us = 0;
  return result;
}

int32_t ringbuf_del_old_entry(ringbuf_t* rb, uint32_t latest_ts, uint32_t ts_rate, uint32_t* bytes) {
  assert_held(rb);
  if (bytes != nullptr) *bytes = 0;
  if (rb == nullptr) return -1;
  dblog_packet_scope per_packet(&rb->log_sites);
  if (ts_rate == 0) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s][%u]: timestamp rate is invalid [%d]", RI('y'), mname(rb->media_type),
                 rb->conn_id, 0);
    return -1;
  }
  // Age forgets what went out and was kept for retransmission. A packet
  // never sent stops it: deleted here its number would be a hole the
  // receiver asks for in vain. It waits for the shaper, whose deadline
  // path sends it or removes it with its number given on.
  // The age counts to the send front, the first packet still waiting to
  // go out for the first time: a backlog in the shaper sends its frames
  // late, and counted from the newest frame pushed a packet was too old
  // the moment it left, so the receiver's requests for it found nothing
  // and no repair was ever sent. Where nothing waits (the frame just
  // added is the front) it is the newest timestamp, as before.
  uint32_t front_ts = latest_ts;
  // Goes through the slots in ring order and looks at the state, not at the send queue, so a
  // retransmission waiting at the queue's front does not set the age on its own account.
  if (rb->oldest != nullptr) {
    uint16_t idx = slot_of(rb, rb->oldest);
    for (uint16_t i = 0; i < rb->entnum; i++, idx = next_idx(rb, idx)) {
      const ringbuf_ent_t& e = rb->ent[idx];
      if (e.exist == 1 && (e.state == RINGBUF_ST_UNSENT || e.state == RINGBUF_ST_SOCKERR)) {
        front_ts = e.media_ts;
        break;
      }
    }
  }
  uint32_t total = 0;
  bool stop = false;
  while (!stop && rb->entnum > 0 && rb->oldest != nullptr) {
    uint32_t oldest_ts = rb->oldest->media_ts;
    // With a rate of 90000, an oldest frame at 0, a send front at 9000 and a newest frame at
    // 180000, the age is 100 ms and not 2000. The fraction is cut off before the comparison: at a
    // buffer time of 1000 ms, 90045 ticks (1000.5 ms) are kept and 90090 ticks (1001 ms) are
    // deleted.
    double age_ms = static_cast<double>(rtp_ts_sub(front_ts, oldest_ts)) / ts_rate * 1000.0;
    if (static_cast<uint64_t>(age_ms) <= rb->buftime_ms) break;
    // Deletes the run of packets sharing one media timestamp, so a frame that is too old goes as a
    // whole unless a packet in it stops the run.
    while (rb->entnum > 0 && rb->oldest != nullptr && rb->oldest->media_ts == oldest_ts) {
      const uint32_t st = rb->oldest->state;
      uint32_t b = 0;
      // The state is tested first, so a waiting packet ends the deletion without the error line
      // that ringbuf_del_entry would log for it. The bytes are added even when the delete reports
      // a failure, because the entry has left the queue by then.
      stop = st == RINGBUF_ST_UNSENT || st == RINGBUF_ST_SOCKERR || ringbuf_del_entry(rb, 0, &b) != 1;
      total += b;
      if (stop) break;
    }
  }
  if (bytes != nullptr) *bytes = total;
  return 1;
}

// Returns a pointer into the frame table, or null with a warning when the entry has no usable
// record. The pointer is good only until the frame's last packet is deleted: the record is then
// zeroed and may serve another frame.
ringbuf_frm_ent_t* ringbuf_get_frm_ent(ringbuf_frminfo_t* fi, const ringbuf_ent_t* e) {
  if (fi == nullptr) return nullptr;
  if (e == nullptr) {
    dblog_printf(TAG, DBLOG_WARNING, "%c%c_%c[%s:%d]: rent is NULL. head_id %u, tail_id %u, num %d", RI('y'),
                 mname(fi->media_type), fi->media_id, fi->head_id, fi->tail_id, static_cast<int>(fi->num));
    return nullptr;
  }
  // The negative test comes first: -1 marks an entry without a frame and would turn into a huge
  // index in the unsigned comparison.
  if (e->frminfo_id < 0 || static_cast<uint32_t>(e->frminfo_id) >= fi->size) {
    dblog_printf(TAG, DBLOG_WARNING,
                 "%c%c_%c[%s:%d]: frminfo id [%d] of rent is invalid, head_id %u, tail_id %u, num %d, total_size %u, "
                 "ent seq %u",
                 RI('y'), mname(fi->media_type), fi->media_id, e->frminfo_id, fi->head_id, fi->tail_id,
                 static_cast<int>(fi->num), e->sndsize, e->seq);
    return nullptr;
  }
  ringbuf_frm_ent_t* fr = &fi->frm_ent[e->frminfo_id];
  if (!fr->exist) {
    dblog_printf(TAG, DBLOG_WARNING,
                 "%c%c_%c[%s:%d]: frminfo id [%d] is invalid, head_id %u, tail_id %u, num %d, total_size %u, ent seq "
                 "%u",
                 RI('y'), mname(fi->media_type), fi->media_id, e->frminfo_id, fi->head_id, fi->tail_id,
                 static_cast<int>(fi->num), e->sndsize, e->seq);
    return nullptr;
  }
  return fr;
}

void ringbuf_frminfo_sub_ready(ringbuf_frminfo_t* fi, const ringbuf_ent_t* e) {
  if (fi == nullptr || e == nullptr) return;
  ringbuf_frm_ent_t* fr = frm_ent_or_log(fi, e, 'y');
  if (fr == nullptr) return;
  // As with the total size, a subtraction below zero would wrap and make the required rate
  // enormous, so a mismatch is logged and the count set to 0.
  if (fr->ready_size < e->sndsize) {
    dblog_printf(TAG, DBLOG_WARNING,
                 "%c%c_%c[%s:%d]: deleted ready size [%d] is wrong. frminfo id [%d], head_id %u, tail_id %u, num "
                 "%d,ent seq %u",
                 RI('y'), mname(fi->media_type), fi->media_id,
                 static_cast<int>(fr->ready_size) - static_cast<int>(e->sndsize), e->frminfo_id, fi->head_id,
                 fi->tail_id, static_cast<int>(fi->num), e->seq);
    fr->ready_size = 0;
  } else {
    fr->ready_size -= e->sndsize;
  }
}

// ---------------------------------------------------------------- frame removal

ringbuf_ent_t* ringbuf_drop_tail_entry(ringbuf_t* rb, ringbuf_ent_t* e, uint32_t* bytes, int32_t* seq,
                                       int32_t* inner_seq) {
  // Unlinks the queue's last entry but leaves its slot, its store bytes and its share of the
  // frame's total in place. They are freed when ringbuf_del_entry reaches the slot, and the
  // dropped state lets it pass there without force. bytes is added to, not set, so the caller must
  // start it at a value of its own. A null return means either a refused entry or a queue that has
  // no tail left.
  assert_held(rb);
  if (rb == nullptr || e == nullptr || e != rb->tail) return nullptr;
  e->state = RINGBUF_ST_DROPPED;
  e->dest_addrlen = 0;
  if (rb->frminfo != nullptr) ringbuf_frminfo_sub_ready(rb->frminfo, e);
  if (spare_copies(rb, e)) release_spare(rb);
  if (bytes != nullptr) *bytes += e->sndsize;
  // A retransmission went out under its number before, so that number must not be given to a new
  // packet. A parity packet has a number to give back in the outer sequence but none in the inner
  // one.
  if (!e->bl_resend) {
    if (seq != nullptr) *seq = e->seq;
    if (!e->bl_parity && inner_seq != nullptr) *inner_seq = e->inner_seq;
  }
  bool was_curr = rb->curr == e;
  ringbuf_ent_t* p = e->prev;
  if (p != nullptr && p->next == e) p->next = nullptr;
  rb->tail = p;
  e->prev = e->next = nullptr;
  // The tail was also the next packet to send, so nothing waits any more. The new tail, if there
  // is one, lies before curr and is not waiting.
  if (was_curr) {
    rb->curr = nullptr;
    rb->queue_delay_us = 0;
  }
  rb->prev_marker = 1;
  return rb->tail;
}

uint32_t ringbuf_del_unsent_frames(ringbuf_t* rb, uint32_t request_bytes, int32_t* seq, int32_t* inner_seq) {
  // Removes whole frames from the newest end until at least request_bytes are gone, so it can take
  // more than asked: a request for 5000 with frames of 3000 bytes removes 6000. It can also take
  // less, when it meets a retransmission or a frame already begun. The numbers returned in seq and
  // inner_seq, -1 when none, have already been put back into the ring's counters.
  assert_held(rb);
  if (seq != nullptr) *seq = -1;
  if (inner_seq != nullptr) *inner_seq = -1;
  if (rb == nullptr || rb->curr == nullptr || rb->curr->exist != 1 || rb->tail == nullptr || rb->tail->exist != 1 ||
      request_bytes == 0)
    return 0;
  dblog_packet_scope per_packet(&rb->log_sites);
  removal_t r;
  while (r.bytes < request_bytes && rb->tail != nullptr && rb->tail->exist == 1) {
    ringbuf_ent_t* start = newest_frame_start(rb);
    if (start == nullptr) break;
    if (start == rb->curr && rb->frminfo != nullptr) {
      // A small frame at the head of the queue is left to go out.
      ringbuf_frm_ent_t* fr = frm_ent_or_log(rb->frminfo, start, 't');
      // ringbuf_get_sent_ts reports a frame of up to three packets at the head of the queue as
      // sent, and this limit matches it: such a frame stays. Without frame information the size is
      // unknown and the frame is removed.
      if (fr == nullptr || fr->frm_pkt_num < 4) break;
    }
    uint32_t before = r.pkts;
    remove_frame(rb, start, &r);
    // With curr null, what the tail points at is no longer waiting, and going on would remove
    // packets that were sent.
    if (r.pkts == before || rb->curr == nullptr) break;
  }
  if (seq != nullptr) *seq = r.seq;
  if (inner_seq != nullptr) *inner_seq = r.inner_seq;
  finish_removal(rb, r, RINGBUF_LOG_SHP_REFRESH_DEL);
  dblog_printf(TAG, DBLOG_INFO, "%c%c_%c[%d]: request byte %u : deleted %u pkt %u byte", RI('y'), rb->media_id,
               request_bytes, r.pkts, r.bytes);
  return r.bytes;
}

int32_t ringbuf_del_frames(ringbuf_t* rb, uint32_t bl_ts_limit, uint32_t ts_limit, uint32_t* bytes,
                           uint32_t* last_media_ts, uint32_t* pkts, uint32_t* frames) {
  // Removes unsent frames from the newest end, down to ts_limit when bl_ts_limit is set, otherwise
  // as far as newest_frame_start allows. An empty queue is a success with zero counts.
  // last_media_ts is written only when something was removed, so the caller has to set it
  // beforehand or check pkts.
  assert_held(rb);
  if (bytes != nullptr) *bytes = 0;
  if (pkts != nullptr) *pkts = 0;
  if (frames != nullptr) *frames = 0;
  if (rb == nullptr) return -1;
  dblog_packet_scope per_packet(&rb->log_sites);
  if (rb->frminfo == nullptr) {
    dblog_printf(TAG, DBLOG_INFO, "%c%c_%c[%s]: frame info handler is NULL.", RI('s'), mname(rb->media_type));
    return -1;
  }
  if (rb->curr == nullptr || rb->curr->exist != 1) {
    dblog_printf(TAG, DBLOG_DEBUG, "%c%c_%c[%s:%d]: curr is NULL or not exist[%d].", RI('s'), mname(rb->media_type),
                 rb->media_id, rb->curr != nullptr ? rb->curr->exist : -1);
    return 1;
  }
  removal_t r;
  uint32_t nframes = 0;
  while (rb->tail != nullptr && rb->tail->exist == 1) {
    ringbuf_ent_t* start = newest_frame_start(rb);
    if (start == nullptr) break;
    // The frame at the limit itself stays: with a limit of 9000, frames at 15000 and 12000 go and
    // the one at 9000 ends the loop.
    if (bl_ts_limit && rtp_ts_diff(start->media_ts, ts_limit) < 1) break;
    uint32_t before = r.pkts;
    remove_frame(rb, start, &r);
    if (r.pkts == before) break;
    nframes++;
    if (rb->curr == nullptr) break;
  }
  if (r.pkts > 0) {
    dblog_printf(TAG, DBLOG_DEBUG, "%c%c_%c[%s:%d]: deleted %u frm %u pkt %u byte from media ts %u", RI('s'),
                 mname(rb->media_type), rb->media_id, nframes, r.pkts, r.bytes, r.oldest_media_ts);
    if (last_media_ts != nullptr) *last_media_ts = r.oldest_media_ts;
  }
  finish_removal(rb, r, RINGBUF_LOG_DEL_EXPIRED);
  if (bytes != nullptr) *bytes = r.bytes;
  if (pkts != nullptr) *pkts = r.pkts;
  if (frames != nullptr) *frames = nframes;
  return 1;
}

int32_t ringbuf_set_sent_frame(ringbuf_t* rb, uint32_t* bytes) {
  // Gives up the rest of a frame whose first packets have gone out. Such a frame cannot be removed
  // from the tail, since its numbers are already in use at the receiver, so its remaining packets
  // are marked as sent and stay in the ring. Afterwards curr is at the start of a frame or null,
  // unless the walk limit ended the loop. bytes tells the caller how much stopped waiting.
  assert_held(rb);
  if (bytes != nullptr) *bytes = 0;
  if (rb == nullptr) return -1;
  dblog_packet_scope per_packet(&rb->log_sites);
  if (rb->frminfo == nullptr) {
    dblog_printf(TAG, DBLOG_INFO, "%c%c_%c[%s]: frame info handler is NULL.", RI('t'), mname(rb->media_type));
    return -1;
  }
  if (rb->curr == nullptr || rb->curr->exist != 1) {
    dblog_printf(TAG, DBLOG_DEBUG, "%c%c_%c[%s:%d]: curr is NULL or not exist[%d].", RI('t'), mname(rb->media_type),
                 rb->media_id, rb->curr != nullptr ? rb->curr->exist : -1);
    return 1;
  }
  // Nothing of this frame has been sent yet, so there is no remainder to give up.
  if (rb->curr->bl_frame_start) return 1;
  tmv now;
  tmv_get(&now);
  uint32_t n = 0, total = 0, first_seq = rb->curr->seq, first_ts = rb->curr->media_ts, last_seq = first_seq;
  uint32_t guard = walk_max(rb);
  while (rb->curr != nullptr && rb->curr->exist == 1 && guard-- > 0) {
    ringbuf_ent_t* e = rb->curr;
    if (n > 0 && e->bl_frame_start) break;
    total += e->sndsize;
    last_seq = e->seq;
    n++;
    (void)ringbuf_set_sent(rb, &now, 0);  // curr is held: never refused
  }
  dblog_printf(TAG, DBLOG_INFO, "%c%c_%c[%s:%d]: set as sent %u pkt, %u byte, from seq %u, media ts %u", RI('t'),
               mname(rb->media_type), rb->media_id, n, total, first_seq, first_ts);
  logpkt(rb, RINGBUF_LOG_FORCE_SENT, first_seq, last_seq);
  if (bytes != nullptr) *bytes = total;
  return 1;
}

int32_t ringbuf_del_late_resend(ringbuf_t* rb, int32_t rtt_us, const tmv* now, uint32_t bl_no_deadline,
                                uint32_t* bytes) {
  // Takes retransmissions off the front of the queue when their frame is past the receiver's
  // buffer time, or regardless of time when bl_no_deadline is set. It stops at the first one still
  // in time or at the first new packet, so later entries are not looked at.
  assert_held(rb);
  (void)rtt_us;  // the deadline is the receiver's buffer time alone
  if (bytes != nullptr) *bytes = 0;
  if (rb == nullptr) return -1;
  dblog_packet_scope per_packet(&rb->log_sites);
  if (rb->frminfo == nullptr) {
    dblog_printf(TAG, DBLOG_INFO, "%c%c_%c[%s:%d]: frame info handler is NULL.", RI('y'), mname(rb->media_type),
                 rb->media_id);
    return -1;
  }
  uint32_t total = 0, guard = walk_max(rb);
  while (rb->curr != nullptr && rb->curr->exist == 1 && rb->curr->bl_resend && guard-- > 0) {
    ringbuf_ent_t* head = rb->curr;
    if (!bl_no_deadline) {
      ringbuf_frm_ent_t* fr = frm_ent_or_log(rb->frminfo, head, 't');
      int32_t el = 0;
      // A buffer time of INT_MAX is not exceeded by any elapsed time, so nothing is late then. A
      // packet whose frame record or elapsed time cannot be had counts as late and is taken off.
      if (fr != nullptr && elapsed_us(now, &fr->frm_time, &el) && el <= rb->frminfo->r_buftime_us) break;
    }
    bool parity = head->bl_parity;
    // The decision for the head holds for its whole group. A media head takes the following
    // originals with its media timestamp and parity whose own timestamp equals it; a parity head
    // takes only parity with the same timestamp, so originals behind it get their own deadline
    // check.
    uint32_t key = parity ? head->ts : head->media_ts;
    while (rb->curr != nullptr && rb->curr->exist == 1 && rb->curr->bl_resend && guard-- > 0) {
      ringbuf_ent_t* e = rb->curr;
      bool same = parity ? (e->bl_parity && e->ts == key) : (e->bl_parity ? e->ts == key : e->media_ts == key);
      if (!same) break;
      uint16_t seq = e->seq;
      uint16_t sz = e->sndsize;
      // Passing the entry's own earlier time keeps its record of when it really went out. The
      // current time would make a packet that was not sent again look freshly sent.
      tmv st = e->sent_time;
      (void)ringbuf_set_sent(rb, &st, 0);  // curr is held: never refused
      logpkt(rb, RINGBUF_LOG_DEL_LATE_RESEND, seq, seq);
      total += sz;
    }
  }
  if (bytes != nullptr) *bytes = total;
  return 1;
}

int32_t ringbuf_calc_required_rate(ringbuf_t* rb, uint32_t rtt_us, const tmv* now, uint32_t* rate) {
  return ringbuf_calc_required_rate_before(rb, rtt_us, now, 0, rate);
}

int32_t ringbuf_calc_required_rate_before(ringbuf_t* rb, uint32_t rtt_us, const tmv* now, uint32_t leave_out,
                                          uint32_t* rate) {
  // Finds the lowest rate, in bytes per second, at which the frames from curr's to the newest meet
  // their deadlines, with half the receiver's buffer time as the allowance. A frame can leave only
  // after those before it, so bytes are summed along the way and the highest rate wins. On -1,
  // *rate is not written.
  assert_held(rb);
  if (rb == nullptr || rate == nullptr) return -1;
  ringbuf_frminfo_t* fi = rb->frminfo;
  if (fi == nullptr) {
    dblog_printf(TAG, DBLOG_INFO, "%c%c_%c[%s]: frame info handler is NULL.", RI('e'), mname(rb->media_type));
    return -1;
  }
  if (rb->curr == nullptr) return -1;
  int32_t id = rb->curr->frminfo_id;
  if (id < 0 || static_cast<uint32_t>(id) >= fi->size) {
    dblog_printf(TAG, DBLOG_WARNING,
                 "%c%c_%c[%s:%d]: frminfo id [%d] of rent is invalid, head_id %u, tail_id %u, num %d, total_size %u, "
                 "ent seq %u",
                 RI('e'), mname(fi->media_type), fi->media_id, id, fi->head_id, fi->tail_id, static_cast<int>(fi->num),
                 rb->curr->sndsize, rb->curr->seq);
    return -1;
  }
  // The lag is the same for the whole walk; what differs between frames is the time elapsed since
  // their own frm_time.
  int64_t lag = lag_us(rtt_us, fi->sync_rtt_offset_us);
  // The newest bytes sit at the end of the walk: count up to the rest.
  uint64_t limit = UINT64_MAX;
  if (leave_out > 0) {
    uint64_t total = 0;
    uint32_t i = static_cast<uint32_t>(id);
    for (uint32_t k = 0; k < fi->size; k++, i = (i + 1) % fi->size) {
      if (fi->frm_ent[i].exist) total += fi->frm_ent[i].ready_size;
      if (i == fi->tail_id) break;
    }
    // Frames of 10000 and 14000 bytes with leave_out 4000 give a limit of 20000: the second frame
    // then counts for 10000. If leave_out covers the whole queue, the limit is 0, the walk below
    // does not start and the rate is 0.
    limit = total > leave_out ? total - leave_out : 0;
  }
  uint64_t cum = 0;
  uint32_t best = 0;
  uint32_t i = static_cast<uint32_t>(id);
  for (uint32_t k = 0; k < fi->size && cum < limit; k++, i = (i + 1) % fi->size) {
    const ringbuf_frm_ent_t* fr = &fi->frm_ent[i];
    if (fr->exist && fr->ready_size >= 1) {
      int32_t el = 0;
      if (!elapsed_us(now, &fr->frm_time, &el)) return -1;
      // With half the buffer time at 100000 us, a lag of 20000 and 30000 elapsed, 50000 us are
      // left, and 10000 bytes need about 200001 bytes per second. If the next frame brings the sum
      // to 24000 with 70000 us left, it needs about 342858, and that is the result.
      int64_t left = static_cast<int64_t>(fi->half_r_buftime_us) - lag - el;
      cum += std::min<uint64_t>(fr->ready_size, limit - cum);
      // An overdue frame is given 1 us, which avoids dividing by zero or a negative time. 10000
      // bytes then ask for about 10^10 bytes per second, more than a uint32_t holds, hence the
      // conversion through tulo_trunc_sat.
      float secs = static_cast<float>(left > 1 ? left : 1) / 1000000.0f;
      float r = static_cast<float>(cum) / secs + 1.0f;
      uint32_t v = tulo_trunc_sat<uint32_t>(static_cast<double>(r));
      if (v > best) best = v;
    }
    // Tested after the frame was counted, so the newest frame is included.
    if (i == fi->tail_id) break;
  }
  *rate = best;
  return 1;
}

int32_t ringbuf_check_past(ringbuf_t* rb, int32_t rtt_us, int32_t sync_rtt_offset_us, const tmv* now,
                           uint32_t* bl_past, int32_t* remaining_us) {
  // Tells whether the next new packet would reach the receiver after its full buffer time, and how
  // much time remains. On -1, *bl_past is not written, so the result must be checked before it is
  // read.
  assert_held(rb);
  if (rb == nullptr) return -1;
  dblog_packet_scope per_packet(&rb->log_sites);
  if (rb->frminfo == nullptr) {
    dblog_printf(TAG, DBLOG_INFO, "%c%c_%c[%s:%d]: frame info handler is NULL.", RI('t'), mname(rb->media_type),
                 rb->media_id);
    return -1;
  }
  if (bl_past == nullptr) {
    dblog_printf(TAG, DBLOG_INFO, "%c%c_%c[%s:%d]: p_bl_past is NULL.", RI('t'), mname(rb->media_type), rb->media_id);
    return -1;
  }
  // Retransmissions at the front belong to older frames and would make the queue look late, so the
  // first new packet behind them is judged. If there is none, nothing is past and the remaining
  // time is 0.
  uint32_t guard = walk_max(rb);
  ringbuf_ent_t* e = rb->curr;
  while (e != nullptr && e->exist == 1 && e->bl_resend && guard-- > 0) e = e->next;
  if (e == nullptr || e->exist != 1) {
    *bl_past = 0;
    if (remaining_us != nullptr) *remaining_us = 0;
    return 1;
  }
  ringbuf_frm_ent_t* fr = frm_ent_or_log(rb->frminfo, e, 't');
  if (fr == nullptr) return -1;
  int32_t el = 0;
  if (!elapsed_us(now, &fr->frm_time, &el)) return -1;
  // With a buffer time of 200000 us, 150000 elapsed, a round trip of 80000 and an offset of 20000,
  // the lag is 60000 and -10000 remains: past. Exactly 0 is still in time.
  int64_t rem = static_cast<int64_t>(rb->frminfo->r_buftime_us) - el - lag_us(rtt_us, sync_rtt_offset_us);
  *bl_past = rem < 0 ? 1 : 0;
  if (remaining_us != nullptr) *remaining_us = clamp_i32(rem);
  return 1;
}

int32_t ringbuf_get_sent_ts(ringbuf_t* rb, uint32_t* bl_valid_sent_ts, uint32_t* sent_ts) {
  // Gives the media timestamp up to which frames count as sent. This is the ring's stored value,
  // except when a small frame waits at the head of the queue: its timestamp is reported instead,
  // and the stored value is left unchanged.
  assert_held(rb);
  if (rb == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: ringbuf is NULL", RI('s'));
    return -1;
  }
  if (bl_valid_sent_ts == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: p_bl_valid_sent_ts is NULL", RI('s'), mname(rb->media_type),
                 rb->media_id);
    return -1;
  }
  if (sent_ts == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: p_sent_ts is NULL", RI('s'), mname(rb->media_type), rb->media_id);
    return -1;
  }
  dblog_printf(TAG, DBLOG_DEBUG, "%c%c_%c[%s:%d]: bl_valid_sent_ts %u, sent_ts %u", RI('s'), mname(rb->media_type),
               rb->media_id, rb->bl_valid_sent_ts, rb->sent_ts);
  ringbuf_ent_t* c = rb->curr;
  if (c != nullptr && c->exist == 1 && c->state == RINGBUF_ST_UNSENT && c->bl_frame_start) {
    ringbuf_frm_ent_t* fr = rb->frminfo != nullptr ? frm_ent_or_log(rb->frminfo, c, 't') : nullptr;
    // Three packets is the same bound below which ringbuf_del_unsent_frames leaves the head frame
    // in place. A frame without a usable record also counts as small here.
    if (fr == nullptr || fr->frm_pkt_num <= 3) {
      // So small a frame counts as sent.
      dblog_printf(TAG, DBLOG_DEBUG, "%c%c_%c[%s:%d]: frm_pkt_num %u, update sent_ts %u", RI('s'),
                   mname(rb->media_type), rb->media_id, fr != nullptr ? fr->frm_pkt_num : 0u, c->media_ts);
      *bl_valid_sent_ts = 1;
      *sent_ts = c->media_ts;
      return 1;
    }
  }
  *bl_valid_sent_ts = rb->bl_valid_sent_ts;
  *sent_ts = rb->sent_ts;
  return 1;
}
