/*
 * Picks the shaper a request belongs to from the media's mode word, then changes that shaper under
 * the media's send lock. The last rate asked for each side stays in the link state, because a
 * shared shaper runs at the sum of both and must be given that sum again when either changes.
 * Queued bytes are counted on the shaper first and the media is kicked afterwards; the sending
 * itself is done by the send loop, which charges those bytes again as they leave. A boost request
 * is the exception to the lock: it is one atomic word that the next RTP pass takes.
 */
#include "tulo/media/send/shaper_media.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "tulo/control/tulo_media.h"
#include "tulo/media/buf/rtcpbuf.h"
#include "tulo/media/buf/ringbuf.h"
#include "tulo/media/send/shaper.h"
#include "tulo/media/send/shaper_send_loop.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/logpkt.h"
#include "tulo/runtime/ratedb.h"

namespace {

constexpr const char* TAG = "TU_SHP";
constexpr const char* TAG_CSND = "TU_CSND_";

const char* mname(const tulo_media_t* m) { return tulo_media_name(m->media_type); }

uint32_t mode(const tulo_media_t* m) { return m->qos[Q_SHP]; }

// Rounds down: a maximum of 100000 gives 5000, and one below 20 gives 0.
uint32_t rtcp_share(uint32_t max_rate) { return static_cast<uint32_t>(max_rate * RTCP_SHARE); }

// The shaper of a descriptor; one of the wrong size is logged and treated
// as none.
shaper_t* shp_of(const tulo_obj_t& o, const char* tag) {
  // Tested ahead of the size check, so that a side without a shaper returns null without being
  // reported as a wrong size.
  if (o.ptr == nullptr) return nullptr;
  if (TULO_OBJ_CHECK(&o, sizeof(shaper_t), tag) != 1) return nullptr;
  return static_cast<shaper_t*>(o.ptr);
}

// Measured send rate plus the padding rate. A negative padding rate counts as 0, since cast to
// unsigned it would wrap to a huge value: measured 50000 with padding -200 gives 50000, with
// padding 3000 gives 53000.
uint32_t used_rate(const tulo_media_t* m) TULO_REQUIRES(m->snd.p_sender) {
  const ratedb_snd_t* db = media_snd_rates(m);
  int32_t pad = db != nullptr ? db->rate_pad : 0;
  return static_cast<uint32_t>(pad > 0 ? pad : 0) + m->snd.snd_rate_meas;
}

// A null shaper leaves an empty descriptor, which shp_of later reports as no shaper. Whatever the
// descriptor held before is overwritten, not freed.
void set_desc(tulo_obj_t& o, shaper_t* s) { o = s != nullptr ? tulo_obj_t{s, sizeof(shaper_t)} : tulo_obj_t{nullptr, 0}; }

// Clears the descriptor in every case, so a second call does nothing. A pointer whose size does
// not match is dropped without being freed.
void free_desc(tulo_obj_t& o) {
  if (o.ptr != nullptr && TULO_OBJ_CHECK(&o, sizeof(shaper_t), TAG_CSND) == 1) free(o.ptr);
  o = tulo_obj_t{nullptr, 0};
}

}  // namespace

uint32_t shaper_media_start_rate(const tulo_media_t* m) {
  return arc_on(m->qos[Q_ARC]) && m->media_type == TULO_MEDIA_VIDEO ? m->snd.init_rate : m->snd.max_rate.load();
}

// In mode 1 the RTCP side also gets the RTP shaper, not null. A caller for which that matters has
// to refuse the RTCP side itself, as apply_rate and apply_add_byte do.
shaper_t* shaper_media_side(tulo_media_t* m, uint32_t bl_rtp) {
  media_snd_assert_held(m);
  switch (mode(m)) {
    case SHP_MODE_NORMAL:
    case SHP_MODE_SHARED:
      return shp_of(media_snd_shaper(m, false), TAG);
    case SHP_MODE_SEPARATE:
      return shp_of(media_snd_shaper(m, !bl_rtp), TAG);
    default:
      return nullptr;
  }
}

int32_t rtpchannel_shp_init(const media_qos_init_prm_t& prm) {
  tulo_media_t* m = prm.media;
  if (m == nullptr) return -1;
  if (prm.status != 1 || mode(m) == SHP_MODE_OFF) return 1;
  media_snd_lock lk(m);
  tulo_media_snd_t& s = m->snd;
  const uint16_t mw = tulo_media_get_word(m);
  const uint32_t rate = shaper_media_start_rate(m);
  const uint32_t rtcp_rate = rtcp_share(s.max_rate);
  // Both words are filled at the start because shared mode adds them on each rate change: the
  // first new RTP rate needs a valid RTCP share to be added to.
  if (media_snd_link_t* st = media_snd_state(m)) {
    st->shp_rate_rtp = rate;
    st->shp_rate_rtcp = rtcp_rate;
  }
  // Zero unless the media is video with a positive value, so audio never gets a boost ratio.
  const float boost = m->media_type == TULO_MEDIA_VIDEO && s.shp_value > 0.0f ? s.shp_value : 0.0f;
  if (m->snd.p_sender == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: p_sender is NULL", TULO_FN3, mname(m), m->media_id);
    return -1;
  }
  media_snd_link_t& st = m->snd.p_sender->link(m->media_id);
  switch (mode(m)) {
    case SHP_MODE_NORMAL:
      set_desc(st.shp_rtp, shaper_init(mw, m->connect_id, SHP_KIND_RTP, s.max_rate, rate, s.snd_value_a, 1, boost));
      break;
    // One shaper carries both kinds, so maximum, start rate and bucket are sums. With a maximum of
    // 1000000 and a start rate of 400000, the share is 50000 and the shaper gets 1050000 and
    // 450000.
    case SHP_MODE_SHARED:
      set_desc(st.shp_rtp, shaper_init(mw, m->connect_id, SHP_KIND_SHAR, s.max_rate + rtcp_rate, rate + rtcp_rate,
                                       s.snd_value_a + s.snd_value_b, 1, boost));
      break;
    case SHP_MODE_SEPARATE:
      set_desc(st.shp_rtp, shaper_init(mw, m->connect_id, SHP_KIND_RTP, s.max_rate, rate, s.snd_value_a, 1, boost));
      set_desc(st.shp_rtcp,
               shaper_init(mw, m->connect_id, SHP_KIND_RTCP, rtcp_rate, rtcp_rate, s.snd_value_b, 1, 0.0f));
      break;
    default:
      break;
  }
  for (tulo_obj_t* o : {&st.shp_rtp, &st.shp_rtcp})
    if (o->ptr != nullptr) static_cast<shaper_t*>(o->ptr)->snd_mtx = s.p_sender;
  // A fast shaper (a largest turbo above the fixed one: preset 3's 100)
  // catches up with a backlog at its turbo by the preset's choice: no
  // ceiling holds it back.
  if (s.shp_turbo > SHP_TURBO_RATIO && st.shp_rtp.ptr != nullptr)
    shaper_set_ceiling(static_cast<shaper_t*>(st.shp_rtp.ptr), 0);
  return 1;
}

// Records the side's rate in the link state, then passes it to the shaper with the total rate in
// force as cap and the rate now in use. The caller must have stored cur_rate first.
int32_t shaper_media_apply_rate(tulo_media_t* m, uint32_t bl_rtp, uint32_t rate) {
  media_snd_assert_held(m);
  shaper_t* shp = shaper_media_side(m, bl_rtp);
  if (shp == nullptr) return -1;
  media_snd_link_t& st = *media_snd_state(m);
  const uint32_t cap = m->snd.cur_rate;
  const uint32_t used = used_rate(m);
  switch (mode(m)) {
    case SHP_MODE_NORMAL:
      // The lookup above returned the RTP shaper for this side too; without the refusal an RTCP
      // rate would replace the RTP rate.
      if (!bl_rtp) {
        dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s][%u]:rtp:%d shp_rate:%d :try to set rtcp shp_rate on SHP_NORMAL",
                     TULO_FN3, mname(m), m->connect_id, 0, static_cast<int>(rate));
        return -1;
      }
      st.shp_rate_rtp = rate;
      shaper_set_rate(shp, rate, cap, used);
      break;
    // Only the named side's word changes. With RTP at 400000 and RTCP at 50000, a new RTP rate of
    // 300000 sets the shaper to 350000.
    case SHP_MODE_SHARED:
      (bl_rtp ? st.shp_rate_rtp : st.shp_rate_rtcp) = rate;
      shaper_set_rate(shp, st.shp_rate_rtp + st.shp_rate_rtcp, cap, used);
      break;
    case SHP_MODE_SEPARATE:
      (bl_rtp ? st.shp_rate_rtp : st.shp_rate_rtcp) = rate;
      shaper_set_rate(shp, rate, cap, used);
      break;
    default:
      return -1;
  }
  return 1;
}

void shaper_media_apply_add_byte(tulo_media_t* m, uint32_t bl_rtp, int32_t n) {
  media_snd_assert_held(m);
  shaper_t* shp = shaper_media_side(m, bl_rtp);
  if (shp == nullptr) return;
  if (mode(m) == SHP_MODE_NORMAL && !bl_rtp) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s][%u]:rtp:%d size:%d : try to set rtcp rate on SHP_NORMAL", TULO_FN3,
                 mname(m), m->connect_id, 0, static_cast<int>(n));
    return;
  }
  // The send loop marks a shared shaper as run empty only when both flags are set, so new bytes on
  // either side must clear theirs. A cleared RTCP flag also makes the loop hold RTP back until the
  // RTCP queue has drained.
  if (mode(m) == SHP_MODE_SHARED) (bl_rtp ? media_snd_state(m)->bl_rtp_empty : media_snd_state(m)->bl_rtcp_empty) = 0;
  shaper_add_byte(shp, n);
  // The sender may be waiting for a time planned from the queue as it was before these bytes; the
  // kick gets it to look again.
  tulo_media_kick(m);
}

void rtpchannel_shp_send(tulo_media_t* m, const tmv* now) {
  if (m != nullptr && m->snd.p_sender != nullptr) m->snd.p_sender->pump(m, now);
}

bool shaper_media_has_work(tulo_media_t* m) {
  if (m == nullptr || mode(m) < SHP_MODE_NORMAL || mode(m) > SHP_MODE_SEPARATE) return false;
  media_snd_lock lk(m);
  const tulo_media_snd_t& s = m->snd;
  // Counts as work even with empty queues, because only an RTP pass takes the request.
  if (s.shp_boost_req.load() != 0) return true;
  if (rtcpbuf_get_entry(media_snd_rtcp_queue(m)) != nullptr) return true;
  // In shared mode this shaper's addbyte already covers RTCP bytes, so the second one is looked up
  // in separate mode alone.
  const auto* rtp = static_cast<const shaper_t*>(media_snd_shaper(m, false).ptr);
  const auto* rtcp =
      mode(m) == SHP_MODE_SEPARATE ? static_cast<const shaper_t*>(media_snd_shaper(m, true).ptr) : nullptr;
  if (rtcp != nullptr && rtcp->addbyte > 0) return true;
  if (rtp == nullptr) return false;
  if (rtp->addbyte > 0) return true;
  // With nothing queued, a pass can still send padding from the boost bucket, but only under these
  // four conditions.
  return s.bl_shp_value != 0 && rtp->bl_boost_on != 0 && rtp->bl_fed != 0 && rtp->boost_rate != 0;
}

void rtpchannel_shp_add_packets(tulo_media_t* m, const shp_pkt_info_t& info) {
  if (m == nullptr) return;
  media_snd_assert_held(m);
  shaper_t* shp = shp_of(media_snd_shaper(m, false), TAG);
  if (shp == nullptr || mode(m) < SHP_MODE_NORMAL || mode(m) > SHP_MODE_SEPARATE) return;
  if (mode(m) == SHP_MODE_SHARED) media_snd_state(m)->bl_rtp_empty = 0;
  shaper_add_byte(shp, static_cast<int32_t>(info.sndsize));
  tulo_media_kick(m);
  // Trace output only, written once per new video timestamp and when a log file is open; the
  // shaper is not changed below.
  if (info.bl_ts_advanced && m->media_type == TULO_MEDIA_VIDEO && m->p_ses_db != nullptr) {
    logpkt_t* lp = m->p_ses_db->p_logpkt;
    if (lp != nullptr && logpkt_snd_getfile(lp, m->media_id, m->connect_id) != nullptr) {
      tmv now;
      tmv_get(&now);
      logpkt_snd_write(lp, m->media_id, m->connect_id,
                       "%ld.%06ld added all packets of before ts %9u into shaper. %d/%d\n", static_cast<long>(now.sec),
                       static_cast<long>(now.usec), media_snd_ring(m) != nullptr ? media_snd_ring(m)->last_ts : 0u,
                       shp->addbyte, shp->tokens);
    }
  }
}

int32_t rtpchannel_shp_add_rtcp(tulo_media_t* m, uint8_t* pkt, uint32_t size, uint32_t bl_protected) {
  if (m == nullptr) return -1;
  return m->snd.p_sender != nullptr ? m->snd.p_sender->enqueue_rtcp(m, pkt, size, bl_protected) : 0;
}

int32_t shaper_media_add_rtcp_held(tulo_media_t* m, uint8_t* pkt, uint32_t size, uint32_t bl_protected) {
  media_snd_assert_held(m);
  // With a trailer of 14, an unprotected compound of 100 bytes counts as 114, and a protected one
  // of size 114 also as 114. The queue entry and the shaper get the same figure, so the send loop
  // later charges exactly what was added.
  const uint32_t trailer = m->snd.srtcp_trailer_len;
  // A protected packet is queued whole, trailer included, so the trailer
  // goes out with it; it counts as what it is on the wire.
  uint32_t wire = bl_protected ? size : size + trailer;
  if (rtcpbuf_add_entry(media_snd_rtcp_queue(m), pkt, size, wire, bl_protected) == nullptr) {
    dblog_printf(TAG_CSND, DBLOG_ERR, "%c%c_%c[%s:%d][%u]: rtcpbuf_add_entry error", TULO_FN3, mname(m), m->media_id,
                 m->connect_id);
    return -1;
  }
  // Comes after the queueing, so a refused packet adds no bytes, and before the send loop, which
  // may send the packet at once and charge it.
  shaper_media_apply_add_byte(m, 0, static_cast<int32_t>(wire));
  shaper_media_send_loop_held(m);
  return 1;
}

int32_t shaper_media_reset(tulo_media_t* m) {
  if (m == nullptr) return -1;
  media_snd_lock lk(m);
  shaper_t* shp = shp_of(media_snd_shaper(m, false), TAG);
  if (shp == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: not initialized", TULO_FN3, mname(m), m->media_id);
    return -1;
  }
  int32_t r = 1;
  if (mode(m) >= SHP_MODE_NORMAL && mode(m) <= SHP_MODE_SEPARATE) {
    shaper_reset(shp);
    // The reset leaves the rate at 0, so a media that encodes needs its start rate again to
    // refill. In shared mode apply_rate adds the RTCP word, which the reset did not touch, and
    // both shares come back.
    if (m->snd.bl_encode) r = shaper_media_apply_rate(m, 1, shaper_media_start_rate(m));
  }
  return r;
}

// The shapers are freed under the send lock, so no pass that holds it can still be using them. The
// mode must be the one they were made with, as it decides whether the RTCP descriptor is freed.
void shaper_media_fin(const media_qos_fin_prm_t& prm) {
  tulo_media_t* m = prm.media;
  if (m == nullptr || prm.bl_free == 0 || mode(m) == SHP_MODE_OFF) return;
  media_snd_lock lk(m);
  media_snd_link_t* st = media_snd_state(m);
  if (st == nullptr) return;
  free_desc(st->shp_rtp);
  if (mode(m) == SHP_MODE_SEPARATE) free_desc(st->shp_rtcp);
}

void shaper_media_set_maxrate(tulo_media_t* m) {
  if (m == nullptr || mode(m) == SHP_MODE_OFF) return;
  media_snd_lock lk(m);
  tulo_media_snd_t& s = m->snd;
  const uint32_t md = mode(m);
  // Without a shaper that serves RTCP, an RTCP bucket size has no use; it is reported and set to
  // 0.
  if (md != SHP_MODE_SHARED && md != SHP_MODE_SEPARATE && s.snd_value_b != 0) {
    dblog_printf(TAG, DBLOG_WARNING, "%c%c_%c[%s:%d][%u]: rtcpbktsize(%u) should be \"0\" on mode:%u", TULO_FN3,
                 mname(m), m->media_id, m->connect_id, s.snd_value_b, md);
    s.snd_value_b = 0;
  }
  // The new maximum goes to the shapers before the RTCP rate is set to this share, because a rate
  // is held at the maximum in force. For a maximum of 2000000 the share is 100000 and a shared
  // shaper gets 2100000. The recorded RTP rate stays as it was.
  const uint32_t share = rtcp_share(s.max_rate);
  switch (md) {
    case SHP_MODE_NORMAL:
      shaper_set_maxrate(shp_of(media_snd_shaper(m, false), TAG), s.max_rate, s.snd_value_a);
      break;
    case SHP_MODE_SHARED:
      shaper_set_maxrate(shp_of(media_snd_shaper(m, false), TAG), s.max_rate + share, s.snd_value_a + s.snd_value_b);
      break;
    case SHP_MODE_SEPARATE:
      shaper_set_maxrate(shp_of(media_snd_shaper(m, false), TAG), s.max_rate, s.snd_value_a);
      shaper_set_maxrate(shp_of(media_snd_shaper(m, true), TAG), share, s.snd_value_b);
      break;
    default:
      break;
  }
  // -1 only for a side without its shaper, which has no rate to follow
  if (md == SHP_MODE_SHARED || md == SHP_MODE_SEPARATE) (void)shaper_media_apply_rate(m, 0, share);
}

int32_t shaper_media_set_rate(tulo_media_t* m, bool bl_rtp, int32_t rate) {
  if (m == nullptr) return -1;
  // Tested before the cast to unsigned, where -1 would turn into the largest rate.
  if (rate < 0) return 0;
  if (m->snd.p_sender == nullptr) return -1;
  return m->snd.p_sender->set_rate(m, static_cast<uint32_t>(rate), bl_rtp);
}

void shaper_media_add_byte(tulo_media_t* m, bool bl_rtp, int32_t bytes) {
  if (m == nullptr || bytes <= 0) return;
  media_snd_lock lk(m);
  shaper_media_apply_add_byte(m, bl_rtp, bytes);
}

void shaper_media_use_boost_byte(tulo_media_t* m, int32_t bytes) {
  if (m == nullptr) return;
  media_snd_assert_held(m);
  // Goes to the RTP shaper in every mode: the RTCP shaper is made with a boost ratio of 0.
  if (bytes > 0 && mode(m) != SHP_MODE_OFF)
    shaper_use_boost_byte(shp_of(media_snd_shaper(m, false), TAG), static_cast<uint32_t>(bytes));
}

int32_t shaper_media_set_boost(tulo_media_t* m, bool on) {
  if (m == nullptr || mode(m) == SHP_MODE_OFF) return -1;
  // The pending bit tells a request to switch off (2) from no request (0); switching on is 3. The
  // pass swaps the word for 0, so a second request made before it replaces the first.
  m->snd.shp_boost_req.store(SHP_BOOST_REQ_PENDING | (on ? SHP_BOOST_REQ_ON : 0u));
  return 1;
}

int32_t shaper_media_set_fixed_rate(tulo_media_t* m, bool bl_rtp, bool on, uint32_t rate) {
  if (m == nullptr) return -1;
  media_snd_lock lk(m);
  shaper_t* shp = nullptr;
  // Modes 1 and 2 have a single shaper, so the side makes no difference there; in shared mode the
  // fixed rate then governs RTP and RTCP together.
  if (mode(m) == SHP_MODE_NORMAL || mode(m) == SHP_MODE_SHARED || (mode(m) == SHP_MODE_SEPARATE && bl_rtp))
    shp = shp_of(media_snd_shaper(m, false), TAG);
  else if (mode(m) == SHP_MODE_SEPARATE)
    shp = shp_of(media_snd_shaper(m, true), TAG);
  if (shp == nullptr) return -1;
  shaper_set_fixed_rate(shp, on ? 1 : 0, rate);
  return 1;
}

void shaper_media_del_byte(tulo_media_t* m, uint32_t bytes) {
  if (m == nullptr) return;
  media_snd_assert_held(m);
  // Bytes that will never be sent must leave the count, or has_work would go on reporting a
  // backlog with no packets behind it.
  if (bytes != 0) shaper_del_byte(shp_of(media_snd_shaper(m, false), TAG), static_cast<int32_t>(bytes));
}

bool shaper_media_backlog(tulo_media_t* m, uint32_t* held, uint32_t* budget) {
  *held = 0;
  *budget = 0;
  if (m == nullptr) return false;
  media_snd_assert_held(m);
  const shaper_t* shp = shaper_media_side(m, 1);
  const ringbuf_t* rb = media_snd_ring(m);
  if (shp == nullptr || rb == nullptr || rb->frminfo == nullptr) return false;
  *held = static_cast<uint32_t>(std::max<int32_t>(0, shp->addbyte));
  // The product needs 64 bits: 250000 bytes/s over a buffer time of 200000 us is 50000000000
  // before the division, and 50000 bytes after it. A negative buffer time counts as 0, which the
  // clamp raises to 1. The shaping rate is used without turbo or fixed rate.
  const uint64_t b = static_cast<uint64_t>(shaper_get_shp_rate(shp)) *
                     static_cast<uint64_t>(std::max<int32_t>(0, rb->frminfo->r_buftime_us)) / 1000000u;
  *budget = static_cast<uint32_t>(std::clamp<uint64_t>(b, 1, UINT32_MAX));
  return true;
}
