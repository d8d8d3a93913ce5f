#include "tulo/media/send/shaper_send_loop.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>

#include "tulo/control/tulo_media.h"
#include "tulo/media/fec/rtpchannel_fec.h"
#include "tulo/media/buf/rtcpbuf.h"
#include "tulo/media/buf/ringbuf.h"
#include "tulo/media/send/rtp_data_del.h"
#include "tulo/media/send/rtp_data_send.h"
#include "tulo/media/send/shaper.h"
#include "tulo/media/send/shaper_media.h"
#include "tulo/rtp/rtpstack_api.h"
#include "tulo/runtime/dblog.h"

namespace {

constexpr const char* TAG = "TU_DSND";
constexpr const char* TAG_CSND = "TU_CSND_";
constexpr int64_t SHP_STEP_US = 1000;  // the pass step the planned passes keep
// The longest wait a plan steps through; a pass there plans again.
constexpr int64_t SHP_PLAN_STEPS_MAX = 1000;

const char* mname(const tulo_media_t* m) { return tulo_media_name(m->media_type); }

uint32_t mode(const tulo_media_t* m) { return m->qos[Q_SHP]; }

shaper_t* rtp_shaper(tulo_media_t* m) TULO_REQUIRES(m->snd.p_sender) {
  return tulo_media_obj<shaper_t>(media_snd_shaper(m, false));
}

tulo_media_t* other_snd_link(tulo_media_t* m) {
  for (uint32_t i = 0; i < m->n_link && i < TULO_MEDIA_LINK_MAX; i++)
    if (m->p_link[i] != nullptr && tulo_media_is_snd(m->p_link[i])) return m->p_link[i];
  return nullptr;
}

// An RTT word of a media: written on tuCtrM by the RR callback, read here
// on tuFecE too.
uint32_t rtt_word(const std::atomic<uint32_t>& w) { return w.load(std::memory_order_relaxed); }

int32_t rtt_of(const tulo_media_t* m) {
  uint32_t r = std::min(rtt_word(m->snd.rtt_max_us), rtt_word(m->snd.rtt_us));
  return r > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(r);
}

// The turbo ratio that sends the unsent frames by their deadlines, as the
// pass at now sets it: false when the required rate is unknown (the ratio
// stays).
bool turbo_at(const tulo_media_t* m, ringbuf_t* rb, const shaper_t* shp, int32_t rtt, const tmv* now,
              uint32_t leave_out, float* turbo) {
  uint32_t required = 0;
  const uint32_t rate = shaper_get_shp_rate(shp);
  if (rate == 0 || ringbuf_calc_required_rate_before(rb, static_cast<uint32_t>(rtt), now, leave_out, &required) != 1)
    return false;
  *turbo = std::max(1.0f, std::min(m->snd.shp_turbo, static_cast<float>(required) / static_cast<float>(rate)));
  return true;
}

// A 1 ms pass at t that sends nothing, as the shaper sees it: the turbo the
// pass sets, then the refill of its normal send. False, with nothing done,
// when that pass would act otherwise: the oldest frame is past its deadline
// (the refresh). The queue's newest leave_out bytes came after t.
bool idle_step(const tulo_media_t* m, ringbuf_t* rb, shaper_t* shp, const tmv& t, uint32_t leave_out) {
  const int32_t rtt = rtt_of(m);
  int32_t sync_off = 0;
  (void)ringbuf_get_sync_rtt_offset(rb, &sync_off);  // none without frame information: 0
  uint32_t past = 0;
  if (ringbuf_check_past(rb, rtt, sync_off, &t, &past, nullptr) == 1 && past != 0) return false;
  float turbo = 1.0f;
  if (turbo_at(m, rb, shp, rtt, &t, leave_out, &turbo)) shaper_set_turbo_ratio(shp, turbo);
  shaper_get_token(shp, &t);
  return true;
}

// After the refill of the pass at t: its shaper_update would switch a
// fixed-turbo shaper into turbo or into refresh mode.
bool fixed_turbo_turns(const shaper_t* shp, const tmv& t) {
  if (shp->bl_var_turbo != 0 || shp->tokens <= 0) return false;
  int32_t ms = 0;
  if (tmv_sub_2msec(&t, &shp->refresh_tmv, &ms) != 1) return true;
  return ms >= (shp->bl_turbo != 0 ? SHP_REFRESH_AFTER_MS : SHP_TURBO_AFTER_MS);
}

void boost_off(tulo_media_t* m) TULO_REQUIRES(m->snd.p_sender) {
  media_snd_link_t& st = *media_snd_state(m);
  dblog_printf(TAG, DBLOG_INFO, "%c%c_%c[%s:%d]: shaper boost OFF, other link sent size %d", TULO_FN3, mname(m),
               m->media_id, static_cast<int>(st.shp_boost_sent));
  st.shp_boost = 0;
  st.shp_boost_sent = 0;
}

// Tail entry's timestamp and sequence number for the refresh lines.
void tail_of(const ringbuf_t* rb, uint32_t* ts, int32_t* seq) {
  const ringbuf_ent_t* t = rb->tail;
  *ts = t != nullptr && t->exist ? t->ts : 0;
  *seq = t != nullptr && t->exist ? t->seq : 0;
}

void rtcp_part(tulo_media_t* m) TULO_REQUIRES(m->snd.p_sender) {
  const uint32_t md = mode(m);
  if ((md != SHP_MODE_SHARED && md != SHP_MODE_SEPARATE) || media_snd_rtcp_queue(m) == nullptr) return;
  shaper_t* rs = shaper_media_side(m, 0);
  if (rs == nullptr) return;
  tmv now;
  tmv_get(&now);
  int32_t tokens = shaper_get_token(rs, &now);
  if (tokens <= 0) return;
  uint32_t sent = 0;
  int32_t r = 0;
  uint32_t fail = 0;
  while (sent < static_cast<uint32_t>(tokens)) {
    r = rtpchannel_shp_send_rtcp(m, static_cast<uint32_t>(tokens) - sent, &fail);
    if (r < 0) break;
    sent += static_cast<uint32_t>(r);
  }
  if (r == -2) {
    if (shaper_get_bktsize(rs) < fail) {
      dblog_printf(TAG_CSND, DBLOG_ERR, "%c%c_%c[%s:%d][%u]: failsendpkt_size(%d) > shaper_maxpktsize(%d)", TULO_FN3,
                   mname(m), m->media_id, m->connect_id, static_cast<int>(fail),
                   static_cast<int>(shaper_get_bktsize(rs)));
      // It could never fit: it goes outside the budget, as on the RTP side.
      int32_t w = rtpchannel_shp_send_rtcp(m, RTP_DATA_NO_LIMIT, &fail);
      if (w > 0) shaper_del_byte(rs, w);
    }
  } else if (r == -1) {
    if (md == SHP_MODE_SHARED) {
      media_snd_state(m)->bl_rtcp_empty = 1;
      if (media_snd_state(m)->bl_rtp_empty) shaper_set_refreshed(rs);
    } else {
      shaper_set_refreshed(rs);
    }
  }
  if (shaper_update(rs, sent) < 0) {
    dblog_printf(TAG_CSND, DBLOG_WARNING, "%c%c_%c[%s:%d][%u] rtcp shaper warning", TULO_FN3, mname(m), m->media_id,
                 m->connect_id);
    while (rtpchannel_shp_send_rtcp(m, RTP_DATA_NO_LIMIT, &fail) >= 0) {
    }
    shaper_reset(rs);
  }
}

}  // namespace

int32_t rtpchannel_shp_send_rtcp(tulo_media_t* m, uint32_t budget, uint32_t* failsize) {
  media_snd_assert_held(m);
  rtcpbuf_ent_t* e = rtcpbuf_get_entry(media_snd_rtcp_queue(m));
  if (e == nullptr) return -1;
  if (e->wire_size > budget) {
    if (failsize == nullptr) {
      dblog_printf(TAG_CSND, DBLOG_ERR, "%c%c_%c[%s:%d][%u]: p_failsendpkt_size is NULL", TULO_FN3, mname(m),
                   m->media_id, m->connect_id);
      return -3;
    }
    *failsize = e->wire_size;
    return -2;
  }
  // A protected packet sits whole in the queue; the stack adds its trailer.
  uint32_t len = e->size;
  const uint32_t trailer = m->snd.srtcp_trailer_len;
  if (e->bl_protected && trailer < len) len -= trailer;
  const uint32_t room = e->store_ent != nullptr ? e->store_ent->size : e->wire_size;
  const int32_t wire = e->wire_size;
  int32_t r = rtpstack_rtcpsend(m->p_rtcp, e->pkt, len, room, 0, e->bl_protected);
  rtcpbuf_del_entry(media_snd_rtcp_queue(m));
  if (r < 0) {
    dblog_printf(TAG_CSND, DBLOG_ERR, "%c%c_%c[%s:%d][%u]: rtpstack_rtcpsend error", TULO_FN3, mname(m), m->media_id,
                 m->connect_id);
    shaper_del_byte(shaper_media_side(m, 0), wire);
    return -3;
  }
  return wire;
}

int32_t shaper_media_rtp_due(tulo_media_t* m, const tmv* now, tmv* due) {
  if (m == nullptr || now == nullptr || due == nullptr || !tulo_media_is_snd(m) || mode(m) != SHP_MODE_NORMAL)
    return 0;
  media_snd_lock lk(m);
  tulo_media_snd_t& s = m->snd;
  ringbuf_t* rb = media_snd_ring(m);
  shaper_t* shp = rtp_shaper(m);
  if (rb == nullptr || shp == nullptr || rb->frminfo == nullptr) return 0;
  if (s.shp_boost_req.load() != 0 || media_snd_state(m)->shp_boost != 0 || shp->bl_boost_on != 0 || m->n_link > 0)
    return 0;
  if (rtcpbuf_get_entry(media_snd_rtcp_queue(m)) != nullptr) return 0;
  const ringbuf_ent_t* e = rb->curr;
  if (shp->addbyte <= 0 || e == nullptr || e->exist != 1 || e->bl_resend) return 0;
  if (e->sndsize > shaper_get_bktsize(shp)) return 0;
  if (static_cast<int64_t>(e->sndsize) <= std::min(shp->tokens, shaper_ceiling_at(shp, now))) return 0;
  int32_t sync_off = 0;
  (void)ringbuf_get_sync_rtt_offset(rb, &sync_off);  // none without frame information: 0
  uint32_t past = 0;
  if (ringbuf_check_past(rb, rtt_of(m), sync_off, now, &past, nullptr) != 1 || past != 0) return 0;
  // The 1 ms steps on a copy of the shaper, each with the turbo and the
  // refill its pass would give, up to the first step that acts: the head
  // fits (in the bucket and under the ceiling), the oldest frame is past
  // its deadline (the refresh), or a fixed-turbo shaper changes mode. The
  // turbo grows while nothing is sent and a step drops the fraction of a
  // byte, so no rate for the whole wait gives that step.
  shaper_t sim = *shp;
  tmv t = *now;
  for (int64_t k = 1; k <= SHP_PLAN_STEPS_MAX; ++k) {
    tmv_add_usec(now, static_cast<uint32_t>(k * SHP_STEP_US), &t);
    if (!idle_step(m, rb, &sim, t, 0) || fixed_turbo_turns(&sim, t) ||
        std::min(sim.tokens, shaper_ceiling_at(shp, &t)) >= static_cast<int32_t>(e->sndsize))
      break;
  }
  *due = t;
  return 1;
}

void shaper_media_timer_catch_up(tulo_media_t* m, const tmv* now) {
  media_snd_assert_held(m);
  if (m == nullptr || now == nullptr) return;
  tulo_media_snd_t& s = m->snd;
  const bool waited = s.bl_shp_timer != 0;
  const tmv since = s.shp_pass_time;
  s.bl_shp_timer = 0;
  s.shp_pass_time = *now;
  int32_t el = 0;
  if (!waited || tmv_sub_2usec(now, &since, &el) != 1 || el <= SHP_STEP_US) return;
  shaper_t* shp = rtp_shaper(m);
  ringbuf_t* rb = media_snd_ring(m);
  if (shp == nullptr || rb == nullptr || rb->frminfo == nullptr || shp->addbyte <= 0) return;
  // The passes skipped between the two, one a millisecond before now, each
  // with the turbo and the refill it would have given; this pass does the
  // step at now (the planned one, or a kick's off the grid). They ran before
  // the packets queued since the last pass (the queueing kicks): their turbo
  // leaves those out. A step a pass off the grid (the FEC thread's) already
  // refilled past is left out; one that would have acted (a late wake) ends
  // it. No plan waits longer than SHP_PLAN_STEPS_MAX: a longer gap (a stall,
  // a clock jump) is refilled by the pass at once.
  const int64_t skipped = (el - 1) / SHP_STEP_US;
  if (skipped > SHP_PLAN_STEPS_MAX) return;
  for (int64_t k = 1; k <= skipped; ++k) {
    tmv t{};
    tmv_add_usec(&since, static_cast<uint32_t>(k * SHP_STEP_US), &t);
    if (tmv_cmp(&t, &shp->lastsnd) <= 0) continue;
    if (!idle_step(m, rb, shp, t, media_snd_state(m)->shp_new_bytes) || fixed_turbo_turns(shp, t)) break;
  }
}

void shaper_media_send_loop(tulo_media_t* m) {
  if (m != nullptr && m->snd.p_sender != nullptr) m->snd.p_sender->pump(m, nullptr);
}

void shaper_media_send_loop_held(tulo_media_t* m) {
  media_snd_assert_held(m);
  if (m == nullptr || !tulo_media_is_snd(m)) return;
  dblog_packet_scope per_pass(media_snd_log_sites(m));
  media_snd_state(m)->shp_new_bytes = 0;
  rtcp_part(m);
  if (mode(m) == SHP_MODE_SHARED && !media_snd_state(m)->bl_rtcp_empty) return;
  shaper_media_send_rtp(m);
}

namespace {

// One RTP pass of a media: what every phase reads, and the link boost the
// deadline phase decides for the normal send.
struct rtp_pass_t {
  tulo_media_t* m = nullptr;
  ringbuf_t* rb = nullptr;
  shaper_t* shp = nullptr;
  tmv now{};
  bool video = false;
  tulo_media_t* other = nullptr;
  bool link_boost = false;
  uint32_t fixed_rate = 0;
  float turbo = 1.0f;
};

// The deadline phase's findings: the reference link and whether the oldest
// frame is past the receiver's deadline.
struct rtp_deadline_t {
  int32_t rtt_ref = 0;
  int32_t sync_off = 0;
  int32_t rest = 0;
  int32_t other_rest = INT32_MIN;
  bool late = false;
  bool share = false;
};

// The helpers' names keep the pass's first two and last letters, which
// every log line's prefix carries.

// A late frame on a healthy pair of links: the other link's spare rate
// boosts this one, or the refresh shares the unsent bytes with it.
void shaper_link_share_rtp(rtp_pass_t& p, rtp_deadline_t& d) {
  tulo_media_t* m = p.m;
  media_snd_assert_held(m);
  ringbuf_t* rb = p.rb;
  tulo_media_t* other = p.other;
  tulo_media_snd_t& s = m->snd;
  const int32_t ortt = rtt_of(other);
  int32_t ooff = 0;
  if (ringbuf_t* orb = media_snd_link_ring(m, other); orb != nullptr)
    (void)ringbuf_get_sync_rtt_offset(orb, &ooff);  // none: 0
  uint32_t opast = 1;
  if (ringbuf_check_past(rb, ortt, ooff, &p.now, &opast, &d.other_rest) != 1) opast = 1;
  if (!opast) {
    int64_t budget_us = static_cast<int64_t>(s.buftime_us) - rb->queue_delay_us -
                        std::max<int64_t>(0, static_cast<int64_t>(ortt) - ooff);
    budget_us = std::max<int64_t>(SHP_REFRESH_MAX_US, budget_us);
    const double need = ringbuf_get_unsent_size(rb) / (static_cast<double>(budget_us) / 1e6);
    const int64_t t = other->snd.cur_rate, sr = other->snd.snd_rate_meas;
    const int64_t margin = std::max<int64_t>(t / 2, (t - sr) + sr / 2);
    if (static_cast<double>(margin) >= need) {
      p.link_boost = true;
      p.fixed_rate = std::min(std::max(static_cast<uint32_t>(need), media_snd_state(m)->shp_rate_rtp), s.max_rate / 2);
      d.late = false;
    } else {
      d.share = true;
    }
  } else {
    d.share = true;
  }
}

// Reference link, late retries deleted, and the deadline check.
void shaper_deadline_rtp(rtp_pass_t& p, rtp_deadline_t& d) {
  tulo_media_t* m = p.m;
  media_snd_assert_held(m);
  ringbuf_t* rb = p.rb;
  shaper_t* shp = p.shp;
  tulo_media_t* other = p.other;
  tulo_media_snd_t& s = m->snd;
  // Reference link.
  tulo_media_t* ref = m;
  if (p.video && m->n_link > 0 && s.cond_state != 0 && other != nullptr &&
      (other->snd.cond_state < s.cond_state ||
       (other->snd.cond_state == 1 && s.cond_state == 1 && rtt_word(other->snd.rtt_max_us) < rtt_word(s.rtt_max_us))))
    ref = other;
  d.rtt_ref = rtt_of(ref);

  if (s.shp_ref_del) {
    uint32_t del = 0;
    (void)ringbuf_del_late_resend(rb, d.rtt_ref, &p.now, 0, &del);  // without frame information del stays 0
    if (del != 0) {
      dblog_printf(TAG, DBLOG_DEBUG, "%c%c_%c[%s:%d]: delete retry size %d  from shaper", TULO_FN3, mname(m),
                   m->media_id, static_cast<int>(del));
      shaper_del_byte(shp, static_cast<int32_t>(del));
    }
  }

  ringbuf_t* ref_rb = media_snd_link_ring(m, ref);
  // none without frame information: 0
  (void)ringbuf_get_sync_rtt_offset(ref_rb != nullptr ? ref_rb : rb, &d.sync_off);
  uint32_t past = 0;
  if (ringbuf_check_past(rb, d.rtt_ref, d.sync_off, &p.now, &past, &d.rest) != 1) past = 0;
  d.late = past != 0;
  if (d.late && m->n_link > 0 && p.video && ref == m && s.cond_state == 0 && other != nullptr &&
      other->snd.cond_state == 0)
    shaper_link_share_rtp(p, d);
}

// In time: the turbo ratio that sends the unsent frames by their deadlines.
void shaper_turbo_rtp(rtp_pass_t& p, const rtp_deadline_t& d) {
  if (turbo_at(p.m, p.rb, p.shp, d.rtt_ref, &p.now, 0, &p.turbo)) shaper_set_turbo_ratio(p.shp, p.turbo);
}

// The refresh's sending: past packets outside the shaper's budget until a
// frame in time comes up, the refresh runs too long or the ceiling is
// spent. Returns the last send's result, -4 on such a break.
int32_t shaper_refresh_send_rtp(rtp_pass_t& p, const rtp_deadline_t& d, bool share, uint32_t request, tmv* start,
                                tmv* last, uint32_t* sent, uint32_t* npkts) {
  tulo_media_t* m = p.m;
  media_snd_assert_held(m);
  ringbuf_t* rb = p.rb;
  tmv_get(start);
  *last = *start;
  int32_t fid = rb->curr != nullptr ? rb->curr->frminfo_id : -1;
  int32_t r = 0;
  // The flush ran at wire speed, and the peer's feedback makes frames late
  // at will (forged NACKs whose retransmissions take the tokens ahead of
  // the originals): it put video on the wire far past video_bps. The past
  // packets still leave ahead of the shaper's rate, but within the
  // ceiling; what it holds back goes on the next passes (or is deleted as
  // old where the preset deletes).
  const int32_t room = std::max(0, shaper_get_ceiling(p.shp, &p.now));
  for (;;) {
    uint32_t b = 0, need = 0;
    r = rtp_data_send_from_ringbuf(m, static_cast<uint32_t>(room) - std::min(*sent, static_cast<uint32_t>(room)), &need,
                                   &b, 0);
    if (r == -2) {
      dblog_printf(TAG, DBLOG_DEBUG, "%c%c_%c[%s:%d]: shaper refresh. ceiling spent after %u byte, next %u", TULO_FN3,
                   mname(m), m->media_id, *sent, need);
      // One that could never fit goes out as the normal send lets it.
      if (room > 0 && need > shaper_get_bktsize(p.shp) &&
          rtp_data_send_too_big(m, &need, shaper_get_bktsize(p.shp)) == 1)
        shaper_use_ceiling(p.shp, need);
      r = -4;
      break;
    }
    if (r != 1) break;
    *sent += b;
    shaper_use_ceiling(p.shp, b);
    (*npkts)++;
    if (share && request <= *sent) {
      media_snd_state(m)->shp_boost_link = m->media_id;
      share = false;
      dblog_printf(TAG, DBLOG_INFO,
                   "%c%c_%c[%s:%d]: shaper refresh. change to cur link. other link req size %u, sent size %u",
                   TULO_FN3, mname(m), m->media_id, request, *sent);
    }
    tmv_get(last);
    const ringbuf_ent_t* c = rb->curr;
    if (c == nullptr || c->frminfo_id == -1 || c->frminfo_id != fid) {
      uint32_t p2 = 0;
      if (ringbuf_check_past(rb, d.rtt_ref, d.sync_off, &p.now, &p2, nullptr) != 1) p2 = 1;
      fid = c != nullptr ? c->frminfo_id : -1;
      if (!p2) {
        uint32_t ts;
        int32_t sq;
        tail_of(rb, &ts, &sq);
        dblog_printf(TAG, DBLOG_DEBUG,
                     "%c%c_%c[%s:%d]: shaper refresh. past packet was flushed: last send ts:%10u, seq:%5d", TULO_FN3,
                     mname(m), m->media_id, ts, sq);
        r = -4;
        break;
      }
    }
    int32_t el = 0;
    if (tmv_sub_2usec(last, start, &el) != 1 || el >= SHP_REFRESH_MAX_US) {
      uint32_t ts;
      int32_t sq;
      tail_of(rb, &ts, &sq);
      dblog_printf(TAG, DBLOG_INFO,
                   "%c%c_%c[%s:%d]: shaper refresh. sendfrombuff break:%ld.%06ld, start:%ld.%06ld, last send "
                   "ts:%10u, seq:%5d",
                   TULO_FN3, mname(m), m->media_id, static_cast<long>(last->sec), static_cast<long>(last->usec),
                   static_cast<long>(start->sec), static_cast<long>(start->usec), ts, sq);
      r = -4;
      break;
    }
  }
  return r;
}

// Shaper refresh: the oldest frame is past the receiver's deadline. Returns
// true when the refresh broke off and the pass ends here.
bool shaper_refresh_rtp(rtp_pass_t& p, const rtp_deadline_t& d) {
  tulo_media_t* m = p.m;
  media_snd_assert_held(m);
  ringbuf_t* rb = p.rb;
  shaper_t* shp = p.shp;
  tulo_media_t* other = p.other;
  tulo_media_snd_t& s = m->snd;
  if (media_snd_state(m)->shp_boost) boost_off(m);
  if (s.shp_ref_del) {
    rtp_data_del_old_data(m, 0);
    if (std::max(d.rest, d.other_rest) <= RTP_DATA_FORCE_DEL_US) {
      dblog_printf(TAG, DBLOG_INFO, "%c%c_%c[%s:%d]: force del start. max(rest_us %d, other_media_rest_us %d) < %d",
                   TULO_FN3, mname(m), m->media_id, d.rest, d.other_rest, RTP_DATA_FORCE_DEL_US);
      rtp_data_del_old_data(m, 1);
    }
  }
  const int32_t addbyte = static_cast<int32_t>(shaper_get_addbyte(shp));
  uint32_t request = 0;
  bool share = d.share;
  if (share) {
    const int64_t a = std::max<int64_t>(0, static_cast<int64_t>(s.cur_rate) - s.snd_rate_meas);
    const int64_t b = std::max<int64_t>(0, static_cast<int64_t>(other->snd.cur_rate) - other->snd.snd_rate_meas);
    if (a + b > 0)
      request =
          static_cast<uint32_t>(static_cast<double>(b) / static_cast<double>(a + b) * ringbuf_get_unsent_size(rb));
    if (request != 0)
      media_snd_state(m)->shp_boost_link = other->media_id;
    else
      share = false;
  }

  tmv start, last;
  uint32_t sent = 0, npkts = 0;
  const int32_t r = shaper_refresh_send_rtp(p, d, share, request, &start, &last, &sent, &npkts);
  media_snd_state(m)->shp_boost_link = -1;
  if (addbyte > static_cast<int32_t>(sent) && r == -4) {
    shaper_update(shp, sent);
    shaper_clear_debt(shp);
  } else {
    shaper_clear(shp);
  }
  if (npkts > 0) {
    int32_t send_us = 0;
    if (tmv_sub_2usec(&last, &start, &send_us) != 1) {
      dblog_printf(TAG, DBLOG_WARNING, "%c%c_%c[%s:%d]: shaper refresh. tmv_sub_2usec() overflow.", TULO_FN3,
                   mname(m), m->media_id);
      send_us = INT32_MAX;
    }
    uint32_t ts;
    int32_t sq;
    tail_of(rb, &ts, &sq);
    dblog_printf(TAG, DBLOG_INFO,
                 "%c%c_%c[%s:%d]: shaper refresh %d past packets %u byte sent. send_us %6d, ts %10u, seq %5d, rttus "
                 "%u, addbyte %u, del_retry_byte %u, ret %d",
                 TULO_FN3, mname(m), m->media_id, static_cast<int>(npkts), sent, send_us, ts, sq,
                 static_cast<uint32_t>(d.rtt_ref), static_cast<uint32_t>(addbyte), 0u, r);
  }
  if (r == -4) {
    dblog_printf(TAG, DBLOG_DEBUG, "%c%c_%c[%s:%d]: return because sending break", TULO_FN3, mname(m), m->media_id);
    return true;
  }
  return false;
}

// Refresh mode after the normal send overran the shaper, reachable only with
// a fixed-turbo shaper: unsent frames deleted, the rest sent outside the budget.
void shaper_overrun_rtp(rtp_pass_t& p, int32_t ur) {
  tulo_media_t* m = p.m;
  ringbuf_t* rb = p.rb;
  shaper_t* shp = p.shp;
  tulo_media_snd_t& s = m->snd;
  dblog_printf(TAG, DBLOG_WARNING, "%c%c_%c[%s:%d][%u] shaper warning. ret [%d] turbo ratio [%f]", TULO_FN3, mname(m),
               m->media_id, m->connect_id, ur, static_cast<double>(p.turbo));
  if (s.shp_ref_del) {
    const uint32_t total = ringbuf_get_unsent_size(rb);
    const uint32_t del = static_cast<uint32_t>(total * 0.96);
    dblog_printf(TAG, DBLOG_INFO, "%c%c_%c[%s:%d]: shaper total byte %u -> delete byte %u", TULO_FN3, mname(m),
                 m->media_id, total, del);
    int32_t seq = -1, inner = -1;
    if (del > 0 && ringbuf_del_unsent_frames(rb, del, &seq, &inner) > 0) {
      if (s.bl_wait_idr)
        dblog_printf(TAG, DBLOG_INFO, "%c%c_%c: don't request full intra pic because waiting it now.", TULO_FN3);
      else if (p.video)
        rtp_data_req_idr(m);
      if (p.video) {
        s.bl_wait_idr = 1;
        s.bl_drop_p = 1;
      }
      const bool fec_renum = s.p_fecenc.ptr != nullptr && s.renumbering != SND_RENUM_OFF;
      rtp_data_set_renumber(m, seq, fec_renum ? inner : -1);
      if (s.p_fecenc.ptr != nullptr) rtpchannel_fec_reset(&s.p_fecenc);
    }
  }
  int32_t n = 0;
  uint32_t b = 0;
  while (rtp_data_send_from_ringbuf(m, RTP_DATA_NO_LIMIT, nullptr, &b, 0) == 1) n++;
  shaper_clear(shp);
  dblog_printf(TAG, DBLOG_INFO, "%c%c_%c[%s:%d]: shaper refresh %d packets sent. latest ts %u", TULO_FN3, mname(m),
               m->media_id, n, rb->last_ts);
}

// Normal send: the shaper's tokens (or the boost bytes as padding) spent on
// the ring, under the link boost the deadline phase set.
void shaper_normal_send_rtp(rtp_pass_t& p) {
  tulo_media_t* m = p.m;
  media_snd_assert_held(m);
  shaper_t* shp = p.shp;
  tulo_media_t* other = p.other;
  tulo_media_snd_t& s = m->snd;
  media_snd_link_t& st = *media_snd_state(m);
  const bool link_boost = p.link_boost;
  if (!link_boost && st.shp_boost) boost_off(m);
  const bool had_fixed = shp->bl_fixed_rate != 0;
  if (link_boost && !had_fixed) shaper_set_fixed_rate(shp, 1, p.fixed_rate);
  int32_t tokens = shaper_get_token(shp, &p.now);
  uint32_t pad = 0;
  bool go = true;
  if (tokens > 0) {
    if (link_boost && other != nullptr) {
      if (!st.shp_boost) {
        dblog_printf(TAG, DBLOG_INFO, "%c%c_%c[%s:%d]: shaper boost ON", TULO_FN3, mname(m), m->media_id);
        st.shp_boost = 1;
        st.shp_boost_sent = 0;
      }
      st.shp_boost_link = other->media_id;
    }
  } else {
    int32_t n = s.bl_shp_value ? shaper_get_boost_byte(shp) : 0;
    if (n > 0) {
      tokens = n;
      st.shp_boost_link = m->media_id;
      pad = 1;
    } else {
      go = false;
    }
  }
  // Whatever the bucket, the turbo or the boost give, no more than the
  // ceiling lets out.
  const int32_t room = go ? shaper_get_ceiling(shp, &p.now) : 0;
  if (go && room <= 0) {
    go = false;
    st.shp_boost_link = -1;
  }
  if (go) {
    const int32_t budget = std::min(tokens, room);
    uint32_t sent = 0;
    while (static_cast<int64_t>(budget) - sent > 0) {
      uint32_t b = 0, need = 0;
      int32_t r = rtp_data_send_run_from_ringbuf(m, static_cast<uint32_t>(budget) - sent, &need, &b, pad);
      sent += b;
      if (r == 1) continue;
      if (r == -2 && !pad && shaper_get_bktsize(shp) < need) {
        dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d][%u]: failsendpkt_size(%d) > maxpktsize(%d)", TULO_FN3, mname(m),
                     m->media_id, m->connect_id, static_cast<int>(need), static_cast<int>(shaper_get_bktsize(shp)));
        if (rtp_data_send_too_big(m, &need, shaper_get_bktsize(shp)) == 1) shaper_use_ceiling(shp, need);
      } else if (r == -1 && !pad) {
        if (mode(m) == SHP_MODE_SHARED) {
          media_snd_state(m)->bl_rtp_empty = 1;
          if (media_snd_state(m)->bl_rtcp_empty) shaper_set_refreshed(shp);
        } else {
          shaper_set_refreshed(shp);
        }
      }
      break;
    }
    shaper_use_ceiling(shp, sent);
    if (link_boost) st.shp_boost_sent += sent;
    st.shp_boost_link = -1;
    const int32_t ur = pad ? shaper_use_boost_byte(shp, sent) : shaper_update(shp, sent);
    if (ur < 0) shaper_overrun_rtp(p, ur);
  }
  if (link_boost && !had_fixed) shaper_set_fixed_rate(shp, 0, 0);
}

}  // namespace

void shaper_media_send_rtp(tulo_media_t* m) {
  media_snd_assert_held(m);
  if (m == nullptr || !tulo_media_is_snd(m) || mode(m) < SHP_MODE_NORMAL || mode(m) > SHP_MODE_SEPARATE) return;
  ringbuf_t* rb = media_snd_ring(m);
  shaper_t* shp = rtp_shaper(m);
  if (rb == nullptr || shp == nullptr) return;
  dblog_packet_scope per_pass(media_snd_log_sites(m));
  tulo_media_snd_t& s = m->snd;
  uint32_t req = s.shp_boost_req.exchange(0);
  if (req & SHP_BOOST_REQ_PENDING) shaper_set_boost(shp, req & SHP_BOOST_REQ_ON);

  rtp_pass_t p;
  p.m = m;
  p.rb = rb;
  p.shp = shp;
  tmv_get(&p.now);
  p.video = m->media_type == TULO_MEDIA_VIDEO;
  p.other = other_snd_link(m);

  if (static_cast<int32_t>(shaper_get_addbyte(shp)) > 0) {
    rtp_deadline_t d;
    shaper_deadline_rtp(p, d);
    if (!d.late)
      shaper_turbo_rtp(p, d);
    else if (shaper_refresh_rtp(p, d))
      return;
  }
  shaper_normal_send_rtp(p);
}
