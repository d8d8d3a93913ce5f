/*
 * Smooths the sync RTT offset kept in the ring's frame information, and picks packets already held
 * in the ring for use as padding. Offset samples are folded into a float average, and its rounded,
 * clamped integer form is what the getter hands out. For padding, a cursor moves round the ring's
 * slots: one call finds a usable packet at or after the cursor, the other steps past it and loops
 * back once the newest queued packet is reached.
 */
#include "tulo/media/buf/ringbuf.h"

#include <cerrno>
#include <climits>
#include <cmath>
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

// Before this many microseconds of learning the sync RTT offset moves fast.
constexpr int32_t SYNC_LEARN_US = 20000000;

// A padding candidate: alive at the receiver and not dropped.
bool pad_alive(ringbuf_t* rb, ringbuf_ent_t* e, const tmv* now) {
  if (e->exist != 1 || e->state == RINGBUF_ST_DROPPED) return false;
  ringbuf_frm_ent_t* fr = frm_ent_or_log(rb->frminfo, e, 't');
  if (fr == nullptr) return false;
  int32_t el = 0;
  // A time difference that does not fit counts as too old. With r_buftime_us at 500000, a frame
  // 499999 microseconds old passes and one 500000 old fails.
  return elapsed_us(now, &fr->frm_time, &el) && el < rb->frminfo->r_buftime_us;
}

}  // namespace

// ---------------------------------------------------------------- sync RTT offset

int32_t ringbuf_get_sync_rtt_offset(ringbuf_t* rb, int32_t* sync_rtt_offset_us) {
  // The output is written on success alone, so a caller that preset it keeps its own value after a
  // -1.
  assert_held(rb);
  if (rb == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: ringbuf is NULL", RI('t'));
    return -1;
  }
  if (rb->frminfo == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: frame information is NULL", RI('t'), mname(rb->media_type),
                 rb->media_id);
    return -1;
  }
  if (sync_rtt_offset_us == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: p_sync_rtt_offset_us is NULL", RI('t'), mname(rb->media_type),
                 rb->media_id);
    return -1;
  }
  *sync_rtt_offset_us = rb->frminfo->sync_rtt_offset_us;
  return 1;
}

int32_t ringbuf_update_sync_rtt_offset(ringbuf_t* rb, uint32_t offset_us, const tmv* now) {
  assert_held(rb);
  if (rb == nullptr) return -1;
  ringbuf_frminfo_t* fi = rb->frminfo;
  if (fi == nullptr) {
    dblog_printf(TAG, DBLOG_INFO, "%c%c_%c[%s:%d]: frame info handler is NULL.", RI('a'), mname(rb->media_type),
                 rb->media_id);
    return -1;
  }
  // A repeated value returns before update_time moves, so the gap measured for the next different
  // sample covers the repeats too.
  if (offset_us == fi->last_offset) return 1;
  tmv t;
  now_or(now, &t);
  auto zero = [](const tmv& v) { return v.sec == 0 && v.usec == 0; };
  if (zero(fi->base_time)) fi->base_time = t;
  if (zero(fi->update_time)) fi->update_time = t;
  float k = 0.005f;
  if (!fi->bl_settled) {
    int32_t d = 0;
    if (tmv_sub_2usec(&t, &fi->base_time, &d) != 1) return 1;
    if (d < SYNC_LEARN_US)
      k = 0.0005f;
    else
      fi->bl_settled = 1;
  }
  float w;
  int32_t gap = 0;
  if (tmv_sub_2usec(&t, &fi->update_time, &gap) == 1) {
    w = static_cast<float>(gap) / k;
    if (w < 0.0f) w = 0.0f;
    if (w > 0.5f) w = 0.5f;
  } else {
    // The gap does not fit an int32 of microseconds (about 35 minutes): learning restarts at t and
    // this sample gets the largest weight.
    fi->bl_settled = 0;
    fi->base_time = t;
    w = 0.5f;
  }
  // With w at most 0.5, one sample closes no more than half the distance: from 10000, a sample of
  // 30000 moves the average to 20000 at the furthest.
  fi->sync_rtt_offset_f += (static_cast<float>(offset_us) - fi->sync_rtt_offset_f) * w;
  float f = fi->sync_rtt_offset_f;
  // Clamp first, as casting an out-of-range value is undefined. 2147483647.0f is held as
  // 2147483648, hence >= rather than >.
  if (f <= -2147483648.0f)
    fi->sync_rtt_offset_us = INT32_MIN;
  else if (f >= 2147483647.0f)
    fi->sync_rtt_offset_us = INT32_MAX;
  else
    fi->sync_rtt_offset_us = static_cast<int32_t>(lroundf(f));
  fi->last_offset = offset_us;
  fi->update_time = t;
  return 1;
}

int32_t ringbuf_set_sync_rtt_base(ringbuf_t* rb, const tmv* t) {
  assert_held(rb);
  if (rb == nullptr) return -1;
  if (rb->frminfo == nullptr) {
    dblog_printf(TAG, DBLOG_INFO, "%c%c_%c[%s:%d]: frame info handler is NULL.", RI('e'), mname(rb->media_type),
                 rb->media_id);
    return -1;
  }
  // The next update measures its gap from this time.
  now_or(t, &rb->frminfo->update_time);
  return 1;
}

// ---------------------------------------------------------------- padding

ringbuf_ent_t* ringbuf_get_pad_entry(ringbuf_t* rb) {
  assert_held(rb);
  if (rb == nullptr) return nullptr;
  if (rb->frminfo == nullptr) {
    dblog_printf(TAG, DBLOG_INFO, "%c%c_%c[%s:%d]: frame info handler is NULL.", RI('t'), mname(rb->media_type),
                 rb->media_id);
    return nullptr;
  }
  if (rb->entnum == 0) return nullptr;
  // A cursor left on a free slot starts again from the oldest packet.
  if (rb->pad_cur == nullptr || !is_ring_slot(rb, rb->pad_cur) || rb->pad_cur->exist != 1)
    rb->pad_cur = rb->pad_start = rb->oldest;
  tmv now;
  tmv_get(&now);
  ringbuf_ent_t* e = rb->pad_cur;
  for (uint32_t round = 0; e != nullptr && round < walk_max(rb); round++) {
    if (pad_alive(rb, e, &now)) return e;
    // The newest queued packet is the last resort: it is returned even though it failed pad_alive,
    // unless it was dropped.
    if (e == rb->tail) return e->state != RINGBUF_ST_DROPPED ? e : nullptr;
    // Skip the rest of the failed entry's frame and dropped packets.
    int32_t fid = e->frminfo_id;
    uint32_t i = slot_of(rb, e);
    ringbuf_ent_t* s = e;
    for (uint32_t k = 0; k < rb->entsize; k++) {
      i = next_idx(rb, i);
      s = &rb->ent[i];
      // A free slot means the held packets end here; the cursor stays where it was.
      if (s->exist != 1) return nullptr;
      if (s == rb->tail) break;
      if (s->frminfo_id != fid && s->state != RINGBUF_ST_DROPPED) break;
    }
    rb->pad_cur = rb->pad_start = s;
    if (s == rb->tail) return s->state != RINGBUF_ST_DROPPED ? s : nullptr;
    e = s;
  }
  return nullptr;
}

void ringbuf_next_pad_entry(ringbuf_t* rb) {
  assert_held(rb);
  if (rb == nullptr || rb->pad_cur == nullptr || !is_ring_slot(rb, rb->pad_cur)) return;
  // Padding repeats the span from pad_start to the tail: with pad_start in slot 5 and the tail in
  // slot 7 the order is 5, 6, 7, 5. The new slot is not tested here; ringbuf_get_pad_entry does
  // that on its next call.
  if (rb->pad_cur == rb->tail)
    rb->pad_cur = rb->pad_start;
  else
    rb->pad_cur = &rb->ent[next_idx(rb, slot_of(rb, rb->pad_cur))];
}
