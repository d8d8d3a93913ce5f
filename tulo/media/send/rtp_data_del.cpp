/*
 * Drops queued packets from a media's send ring and brings everything that counted on them back in
 * line. rtp_data_del_old_data drives it: it finds the newest timestamp already sent, has the rings
 * cut by one of the two delete functions, and only if packets went does it renumber what remains
 * and, for video, start the wait for an IDR picture. Each delete function settles its own media's
 * shaper bytes and removal report, so the caller handles only numbering and picture state. The
 * deleted flag links the two halves: while it stays 0, numbers and picture state are left as they
 * were.
 */
#include "tulo/media/send/rtp_data_del.h"

#include "tulo/control/tulo_media.h"
#include "tulo/media/fec/rtpchannel_fec.h"
#include "tulo/media/buf/ringbuf.h"
#include "tulo/media/send/rtp_data_send.h"
#include "tulo/media/send/shaper.h"
#include "tulo/media/send/shaper_media.h"
#include "tulo/rtp/rtcp_app_del.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/runtime/dblog.h"

namespace {

constexpr const char* TAG = "TU_DSND";

// Expands to three character arguments, so a format using it must begin with %c%c_%c; DS('l')
// prints as rt_l.
#define DS(c) 'r', 't', (c)

const char* mname(const tulo_media_t* m) { return tulo_media_name(m->media_type); }

bool bonded_video(const tulo_media_t* m) { return m->media_type == TULO_MEDIA_VIDEO && m->n_link > 0; }

// Visits the sending links but not m itself, so callers handle m separately. Empty link slots are
// skipped.
template <typename F>
void for_each_snd_link(tulo_media_t* m, F f) {
  for (uint32_t i = 0; i < m->n_link && i < TULO_MEDIA_LINK_MAX; i++)
    if (m->p_link[i] != nullptr && tulo_media_is_snd(m->p_link[i])) f(m->p_link[i]);
}

// Takes removed bytes out of the RTP shaper's queue.
void shaper_remove(tulo_media_t* m, uint32_t bytes) TULO_REQUIRES(m->snd.p_sender) {
  if (bytes == 0 || m->qos[Q_SHP] < SHP_MODE_NORMAL || m->qos[Q_SHP] > SHP_MODE_SEPARATE) return;
  const tulo_obj_t shp = media_snd_shaper(m, false);
  if (TULO_OBJ_CHECK(&shp, sizeof(shaper_t), "TU_SHP") != 1) return;
  shaper_del_byte(static_cast<shaper_t*>(shp.ptr), static_cast<int32_t>(bytes));
}

}  // namespace

bool rtp_data_req_idr(tulo_media_t* m) {
  media_snd_assert_held(m);
  tmv now;
  tmv_get(&now);
  tmv& last = media_snd_state(m)->last_idr_req_time;
  int32_t ms = 0;
  // With a last request 300 ms ago this returns false; at 301 ms it goes on. A refused call leaves
  // the stored time alone, so repeated calls cannot push the next request further away.
  if (!(last.sec == 0 && last.usec == 0) && tmv_sub_2msec(&now, &last, &ms) == 1 && ms < RTP_DATA_IDR_REQ_MIN_MS)
    return false;
  if (m->snd.p_sender != nullptr) m->snd.p_sender->post_events(m->media_id, RTP_DATA_EV_IDR_REQ);
  tulo_media_kick(m);
  last = now;
  return true;
}

void rtp_data_del_all_queued(tulo_media_t* m, uint32_t* bl_deleted) {
  media_snd_assert_held(m);
  if (bl_deleted != nullptr) *bl_deleted = 0;
  ringbuf_t* rb = media_snd_ring(m);
  uint32_t retry = 0, set_sent = 0, del = 0, ts = 0, pkts = 0, frms = 0;
  // Without frame information each removes nothing and leaves its count 0.
  (void)ringbuf_del_late_resend(rb, 0, nullptr, 1, &retry);
  (void)ringbuf_set_sent_frame(rb, &set_sent);
  (void)ringbuf_del_frames(rb, 0, 0, &del, &ts, &pkts, &frms);
  // The shaper gives up the bytes of all three steps, but only del leads to a report and the
  // deleted flag. With retry 1200 and del 0, the shaper loses 1200 bytes and the caller neither
  // renumbers nor waits for an IDR picture.
  shaper_remove(m, del + set_sent + retry);
  if (del > 0) {
    rtcp_add_app_del(m->p_rtcp_s, ts, pkts, frms);
    if (bl_deleted != nullptr) *bl_deleted = 1;
  }
  if (del > 0 || retry > 0)
    dblog_printf(TAG, DBLOG_WARNING,
                 "%c%c_%c[%s:%d]: delbyte %u, from media ts %u, delpkt %u, delfrm %u, set_sntbyte %u, del_retry_byte %u",
                 DS('l'), mname(m), m->media_id, del, ts, pkts, frms, set_sent, retry);
}

void rtp_data_del_unsent_frames(tulo_media_t* m, uint32_t bl_valid_sent_ts, uint32_t sent_ts, uint32_t* bl_deleted) {
  media_snd_assert_held(m);
  if (bl_deleted != nullptr) *bl_deleted = 0;
  uint32_t del = 0, ts = 0, pkts = 0, frms = 0;
  // without frame information nothing is removed: del stays 0
  (void)ringbuf_del_frames(media_snd_ring(m), bl_valid_sent_ts, sent_ts, &del, &ts, &pkts, &frms);
  dblog_printf(TAG, DBLOG_DEBUG,
               "%c%c_%c[%s:%d]: bl_valid_sent_ts %d, sent_ts %u, del_send_byte %u, ts_first_del %u, delpkt %u, delfrm %u",
               DS('e'), mname(m), m->media_id, static_cast<int>(bl_valid_sent_ts), sent_ts, del, ts, pkts, frms);
  if (del == 0) return;
  dblog_printf(TAG, DBLOG_INFO, "%c%c_%c[%s:%d]: shaper delete : delbyte %u, delpkt %u, delfrm %u, delts %u", DS('e'),
               mname(m), m->media_id, del, pkts, frms, ts);
  shaper_remove(m, del);
  rtcp_add_app_del(m->p_rtcp_s, ts, pkts, frms);
  if (bl_deleted != nullptr) *bl_deleted = 1;
}

void rtp_data_renumber(tulo_media_t* m) {
  media_snd_assert_held(m);
  const bool bl_marten = m->snd.p_fecenc.ptr != nullptr && m->snd.renumbering != SND_RENUM_OFF;
  uint32_t next = 0, next_inner = 0;
  if (ringbuf_get_next_seq(media_snd_ring(m), &next, bl_marten ? &next_inner : nullptr) != 1) return;
  dblog_printf(TAG, DBLOG_INFO, "%c%c_%c[%s:%d]: renumbering . bl_fec_marten_fx %d, latest_seq %d, latest_media_seq %d",
               DS('m'), mname(m), m->media_id, bl_marten ? 1 : 0, static_cast<int>(next),
               static_cast<int>(next_inner));
  // The mask keeps the number in 16 bits and non-negative, so 65536 becomes 0. A negative inner
  // number tells rtp_data_set_renumber to leave the inner numbering alone. With SRTP that function
  // may start higher than asked, past the last protected number.
  rtp_data_set_renumber(m, static_cast<int32_t>(next & 0xFFFF), bl_marten ? static_cast<int32_t>(next_inner & 0xFFFF) : -1);
  if (m->snd.p_fecenc.ptr != nullptr) rtpchannel_fec_reset(&m->snd.p_fecenc);
}

void rtp_data_del_old_data(tulo_media_t* m, uint32_t bl_force) {
  media_snd_assert_held(m);
  if (m == nullptr || media_snd_ring(m) == nullptr) return;
  uint32_t valid = 0, sent_ts = 0;
  if (!bl_force) {
    if (bonded_video(m)) {
      auto take = [&](tulo_media_t* x) {
        media_snd_assert_held(m);
        uint32_t v = 0, t = 0;
        ringbuf_t* xr = media_snd_link_ring(m, x);
        if (xr == nullptr || ringbuf_get_sent_ts(xr, &v, &t) != 1 || !v) return;
        // The newest timestamp sent on any of the rings wins: 9000 here and 12000 on a link give
        // 12000. The first valid value is taken without comparing, since the initial 0 is no real
        // timestamp.
        if (!valid || rtp_ts_diff(t, sent_ts) > 0) sent_ts = t;
        valid = 1;
      };
      take(m);
      for_each_snd_link(m, take);
    } else {
      ringbuf_get_sent_ts(media_snd_ring(m), &valid, &sent_ts);
    }
  }

  uint32_t deleted = 0;
  if (bonded_video(m)) {
    if (bl_force) {
      // A forced call empties only m's own ring completely; the links are still cut at m's sent
      // timestamp, which is read before that ring is changed.
      ringbuf_get_sent_ts(media_snd_ring(m), &valid, &sent_ts);
      rtp_data_del_all_queued(m, &deleted);
    } else {
      rtp_data_del_unsent_frames(m, valid, sent_ts, &deleted);
    }
    for_each_snd_link(m, [&](tulo_media_t* l) {
      media_snd_assert_held(m);
      if (media_snd_link_ring(m, l) == nullptr) return;
      uint32_t d = 0;
      rtp_data_del_unsent_frames(l, valid, sent_ts, &d);
      deleted |= d;
    });
    if (!deleted) return;
    // One ring losing packets is enough to renumber m and its sending links, and this waits until
    // the rings have all been cut.
    rtp_data_renumber(m);
    for_each_snd_link(m, [m](tulo_media_t* l) {
      media_snd_assert_held(m);
      if (media_snd_link_ring(m, l) != nullptr) rtp_data_renumber(l);
    });
  } else {
    if (bl_force)
      rtp_data_del_all_queued(m, &deleted);
    else
      rtp_data_del_unsent_frames(m, valid, sent_ts, &deleted);
    if (!deleted) return;
    rtp_data_renumber(m);
  }

  // Tested before the flag is set below; the other order would suppress the request every time.
  if (m->snd.bl_wait_idr) {
    dblog_printf(TAG, DBLOG_INFO, "%c%c_%c[%s:%d]: don't request IDR picture because waiting it now.", DS('r'),
                 mname(m), m->media_id);
  } else if (m->media_type == TULO_MEDIA_VIDEO) {
    rtp_data_req_idr(m);
  }
  if (m->media_type == TULO_MEDIA_VIDEO) {
    m->snd.bl_wait_idr = 1;
    // Set even if the request was throttled. From here rtp_data_send returns 1 without queueing
    // the packet; it tests the flag of the media it is given, so the links need their own.
    m->snd.bl_drop_p = 1;
    for_each_snd_link(m, [](tulo_media_t* l) {
      l->snd.bl_wait_idr = 1;
      l->snd.bl_drop_p = 1;
    });
  }
}
