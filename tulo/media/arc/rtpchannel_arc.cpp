/*
 * Carries each accepted receiver report from raw bytes to a shaping rate. The feedback entry
 * parses the report or takes a stored RTT, measures the send rate, lets the rate computation
 * update the ARC object, then derives the connection rate and, on links, the RTT and loss
 * conditions. All of this works on the rc_snd_t in the media's ARC slot, which init fills and fin
 * empties; the entry points look it up on each call and do without it when the slot is empty. The
 * order within a report matters, since each step reads fields the one before has written.
 */
#include "tulo/media/arc/rtpchannel_arc.h"

#include <algorithm>
#include <cstring>

#include "tulo/control/tulo_connection.h"
#include "tulo/control/tulo_host_ev.h"
#include "tulo/control/tulo_mcu.h"
#include "tulo/control/tulo_media.h"
#include "tulo/control/tulo_ses_db.h"
#include "tulo/media/send/rtp_data_send.h"
#include "tulo/media/send/shaper_media.h"
#include "tulo/media/arc/rc_rcv.h"
#include "tulo/media/arc/rc_snd.h"
#include "tulo/media/arc/snd_total_rate.h"
#include "tulo/media/buf/ringbuf.h"
#include "tulo/media/cond/rtcprecv_cond.h"
#include "tulo/rtp/rtcprecv.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/runtime/be_bytes.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/logplot.h"
#include "tulo/runtime/ratedb.h"
#include "tulo/runtime/tulo_ctr.h"
#include "tulo/runtime/tulo_util.h"

namespace {

constexpr const char* TAG = "TU_RARC";
constexpr const char* CTAG = "TU_COMM";
// Bit the host must have set in usr_cb_mask for the report event to be raised.
constexpr uint32_t kEvMaskArcInfo = 0x2;
// The session has one connection: the shared rate array has one entry.
constexpr uint32_t kArcCmnNum = 1;
// Longest silence between two channel-condition lines while the state stays the same; a state
// change logs at once.
constexpr int32_t kRttLineMs = 1000;

const char* mname(const tulo_media_t* m) { return tulo_media_name(m->media_type); }
// An all-zero time stands for "never set".
bool tmv_set(const tmv& t) { return t.sec != 0 || t.usec != 0; }

// The ARC object of a descriptor: absent when empty, logged and absent
// when of another size.
rc_snd_t* arc_of(const tulo_obj_t* d, const char* func, int line) {
  if (d == nullptr || d->ptr == nullptr) return nullptr;
  // The size is the sole check of what the untyped pointer holds, so it must come before the cast.
  if (d->size != sizeof(rc_snd_t)) {
    // The function name is shortened to its first two characters and its last one, so func must
    // not be an empty string.
    dblog_printf(CTAG, DBLOG_ERR, "%c%c_%c:%d: invalid obj size: obj->size %d size %d", func[0], func[1],
                 func[strlen(func) - 1], line, d->size, static_cast<uint32_t>(sizeof(rc_snd_t)));
    return nullptr;
  }
  return static_cast<rc_snd_t*>(d->ptr);
}
rc_snd_t* arc_of(const tulo_media_t* m, const char* func, int line) { return arc_of(&m->snd.p_arc, func, line); }
// A macro, so that __func__ and __LINE__ name the caller in the size error and not this helper.
#define ARC(x) arc_of((x), __func__, __LINE__)

// Falls back to value-initialised settings for a media without a session database. They are static
// because a reference is returned.
const tulo_cond_conf_t& cond(const tulo_media_t* m) {
  static const tulo_cond_conf_t defaults{};
  return m->p_ses_db != nullptr ? m->p_ses_db->cond_conf : defaults;
}

uint32_t rtt_ms(uint32_t us) { return us / 1000; }

// RTT limits in microseconds, worked out anew on each call from the buffer time and the RTT state.
struct cond_thresholds {
  uint32_t bad_start;
  uint32_t bad_end;
  uint32_t vbad_start;
};

// The bad start is 200 ms above the minimum RTT, or th_big if larger, kept between two shares of
// the buffer time. With a buffer of 1,000,000 us, shares of 0.1 and 0.5, rtt_min 40,000 and th_big
// 150,000, the base is 240,000 and lies within 100,000 to 500,000, so bad_start is 240,000. An end
// ratio of 0.5 then gives bad_end 120,000, or th_cong_end if that is lower.
cond_thresholds thresholds(const tulo_media_t* m, const rc_snd_t* rc) {
  const tulo_cond_conf_t& c = cond(m);
  const double b = m->snd.buftime_us;
  const double base = std::max<double>(static_cast<double>(rc->rtt_min) + 200000.0, rc->th_big);
  const double s =
      std::max(b * c.rtt_bad_start_rb_rat_min, std::min(base, b * c.rtt_bad_start_rb_rat));
  cond_thresholds t{};
  t.bad_start = tulo_trunc_sat<uint32_t>(s);
  t.bad_end = tulo_trunc_sat<uint32_t>(std::min<double>(rc->th_cong_end, s * c.rtt_bad_end_st_rat_min));
  t.vbad_start = tulo_trunc_sat<uint32_t>(b * c.rtt_vbad_start_rb_rat);
  return t;
}

// Decodes the big-endian fields of the stored report, so it must run after the parse. The RTT is
// passed in because the caller saved it before parsing.
void raise_ev12(tulo_media_t* m, const rc_snd_t* rc, uint32_t rtt_before) {
  tulo_ctr_ctx_t* c = m->p_ctr;
  if (c == nullptr || c->usr_cb == nullptr || (c->usr_cb_mask & kEvMaskArcInfo) == 0) return;
  const uint8_t* r = rc->rpt;
  rtpchannel_arc_ev_info_t ev{};
  ev.value = tulo::get_be32(r + RC_RPT_OFF_VALUE);
  ev.seq = tulo::get_be16(r + RC_RPT_OFF_SEQ);
  ev.hold = tulo::get_be16(r + RC_RPT_OFF_HOLD);
  ev.rate = tulo::get_be32(r + RC_RPT_OFF_RATE);
  rc_snd_get_rpt_loss(rc, &ev.loss);
  ev.rate_lim = tulo::get_be32(r + RC_RPT_OFF_RATE_LIM);
  ev.rtt_us = rtt_before;
  // ev lives on this stack frame: a host that needs the values after its callback returns has to
  // copy them.
  c->usr_cb(c->usr_cb_ctx, TULIB_EV_ARC_INFO, &ev, sizeof ev, m->media_id);
}

void plot_line(tulo_media_t* m, const rc_snd_t* rc, const tmv& now, uint32_t meas) {
  if (m->p_plot_snd == nullptr || m->p_ses_db == nullptr || m->p_ses_db->p_logplot == nullptr) return;
  const ratedb_snd_t* db = media_snd_rates_ctrl(m);
  const int64_t retry = db != nullptr ? db->rate_retry : 0;
  const int64_t parity = db != nullptr ? db->rate_parity : 0;
  const int64_t other = db != nullptr ? db->rate_other : 0;
  const int64_t pad = db != nullptr ? db->rate_pad : 0;
  // What remains of the measured rate after retries, parity and other traffic, floored at 0
  // because the separate counters may add up to more than meas. With meas 100,000, retry 5,000,
  // parity 10,000 and other 2,000 it is 83,000. Padding is not part of meas and is added on top
  // for the total.
  const int64_t rest = std::max<int64_t>(0, static_cast<int64_t>(meas) - retry - parity - other);
  auto u = [](int64_t v) { return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, UINT32_MAX)); };
  logplot_put_rate(m->p_ses_db->p_logplot, m->p_plot_snd, &now, m->snd.cur_rate, u(meas + pad), m->snd.enc_rate,
                   u(rest), u(retry), u(parity), u(other), u(pad), rc->rtt, rc->ls);
}

}  // namespace

// Two eligible media at 300,000 and 250,000 give 250,000. The floor is this media's own minimum,
// so another media's 20,000 with an own minimum of 30,000 gives 30,000.
uint32_t rtpchannel_arc_conn_rate(tulo_media_t* m) {
  rc_snd_t* own = ARC(m);
  if (own == nullptr) return 0;
  uint32_t best = 0;
  if (m->p_conn != nullptr) {
    for (tulo_media_t* o : m->p_conn->p_media) {
      if (o == nullptr || !tulo_media_is_snd(o) || o->snd.bl_priority_node != 0) continue;
      const rc_snd_t* rc = tulo_media_obj<rc_snd_t>(o->snd.p_arc);
      // A zero rate must be skipped, because best uses 0 for "none found yet".
      if (rc == nullptr || rc->bl_wmarc == 0 || rc->snd == 0) continue;
      if (best == 0 || rc->snd < best) best = rc->snd;
    }
  }
  if (best == 0) best = own->snd;
  own->rate_apl = std::max(best, own->min);
  return own->rate_apl;
}

// Moves both sub-conditions with hysteresis: the level that ends a state differs from the one that
// starts it, so a value hovering near one limit does not flip the state. It sets the sub-flags
// only; the feedback path runs the classifier right after it.
void rtpchannel_arc_update_cond(tulo_media_t* m) {
  rc_snd_t* rc = ARC(m);
  if (rc == nullptr) return;
  const tulo_cond_conf_t& c = cond(m);
  const cond_thresholds t = thresholds(m, rc);
  // The settings are in milliseconds, the RTT filters in microseconds.
  const uint32_t vbad_long = tulo_trunc_sat<uint32_t>(c.rtt_vbad_start_const_ms * 1000.0);
  const uint32_t vbad_end_long = tulo_trunc_sat<uint32_t>(c.rtt_vbad_end_const_ms * 1000.0);
  const uint32_t r = m->snd.cond_sub[COND_SUB_RTT];
  uint32_t nr = r;
  // A bad state that has not recovered falls through to the tests below and can still turn very
  // bad.
  if (r == COND_BAD && rc->rtt_f2 < t.bad_end) {
    nr = COND_GOOD;
  } else if (r == COND_VERYBAD) {
    // Very bad needs both the rtt_f8 and the rtt_f32 value to drop, and then goes straight to good
    // without passing through bad.
    if (rc->rtt_f8 < t.bad_end && rc->rtt_f32 < vbad_end_long) nr = COND_GOOD;
  } else if (rc->rtt_f2 > t.vbad_start || rc->rtt_f32 >= vbad_long) {
    nr = COND_VERYBAD;
  } else if (rc->rtt_f2 > t.bad_start) {
    nr = COND_BAD;
  }
  rtcprecv_set_cond_flag(m, COND_SUB_RTT, nr);

  const ratedb_snd_t* db = media_snd_rates_ctrl(m);
  // Without a rate database the loss counts as 0.
  const double loss = db != nullptr ? db->loss_smooth : 0.0;
  const uint32_t l = m->snd.cond_sub[COND_SUB_LOSS];
  uint32_t nl = l;
  if (l == COND_BAD && loss < c.loss_bad_end)
    nl = COND_GOOD;
  else if (l == COND_VERYBAD)
    nl = loss < c.loss_vbad_end ? COND_GOOD : COND_VERYBAD;
  else if (loss > c.loss_bad_start)
    nl = COND_BAD;
  rtcprecv_set_cond_flag(m, COND_SUB_LOSS, nl);
}

int32_t rtpchannel_arc_init(const media_qos_init_prm_t& p) {
  tulo_media_t* m = p.media;
  if (m == nullptr) return -1;
  tmv now{};
  tmv_get(&now);
  // With ARC off no object is made and the total rate is simply the media's maximum; this counts
  // as success.
  if (!arc_on(m->qos[Q_ARC])) {
    snd_set_total_rate(m, m->snd.max_rate, &now, 0);
    return 1;
  }
  // The shared rate entry is optional. It is used only if the descriptor has the expected size and
  // connect_id is inside the array, which with kArcCmnNum of 1 means connection 0.
  ratectl_cmn_t* cmn = nullptr;
  if (p.arc_cmn != nullptr && p.arc_cmn->ptr != nullptr && p.arc_cmn->size == sizeof(ratectl_cmn_t) &&
      m->connect_id < kArcCmnNum)
    cmn = static_cast<ratectl_cmn_t*>(p.arc_cmn->ptr) + m->connect_id;
  const char* dir = m->p_ses_db != nullptr ? m->p_ses_db->conf_dir : nullptr;
  rc_snd_t* rc = rc_snd_init(p.arc_mode, m->snd.max_rate, m->snd.min_rate, m->snd.init_rate, p.arc_log_on, cmn,
                             tulo_media_get_word(m), m->connect_id, dir, nullptr);
  if (rc == nullptr) return -1;
  rc->media = m;
  // ARC may start while tuFecE sends video.
  media_sender_t::set_arc(m, tulo_obj_t{rc, sizeof *rc});
  // The media_id test guards the index into ent; the value is only logged.
  const uint32_t used = cmn != nullptr && m->media_id < 4 ? cmn->ent[m->media_id].used : 0;
  dblog_printf(TAG, DBLOG_INFO, "%c%c_%c: set ratectl_cmn m : [%d] flg [%d] \n", TULO_FN3, m->media_id, used);
  snd_set_total_rate(m, m->snd.init_rate, &now, 0);
  // The thresholds are read from cond_conf at each use, so values loaded here apply from the next
  // report without further set-up.
  if (m->p_ses_db != nullptr && tulo_cond_conf_read_rc(&m->p_ses_db->cond_conf, dir) == 1)
    dblog_printf(TAG, DBLOG_INFO, "%c%c_%c[%s:%d]: read cond param from '%s'", TULO_FN3, mname(m), m->media_id,
                 TULO_COND_CONF_FILE);
  return 1;
}

void rtpchannel_arc_fin(const media_qos_fin_prm_t& p) {
  if (p.arc == nullptr || p.arc->ptr == nullptr) return;
  // An object of another size is logged and not passed to rc_snd_fin, which expects an rc_snd_t.
  // The slot is emptied in either case.
  if (rc_snd_t* rc = ARC(p.arc)) rc_snd_fin(rc);
  *p.arc = tulo_obj_t{nullptr, 0};
}

int32_t rtpchannel_arc_rcv_feedback(const rtpchannel_fb_prm_t& fb) {
  tulo_media_t* m = fb.media;
  if (m == nullptr) return -1;
  // Read when called, so the early returns hand back the rate stored by the last completed report.
  const auto meas_rate = [m] { return static_cast<int32_t>(m->snd.snd_rate_meas); };
  rc_snd_t* rc = ARC(m);
  if (rc == nullptr) return meas_rate();
  tmv now{};
  tmv_get(&now);
  tmv sent{};
  int32_t seq = 0;
  media_sender_t* snd = m->snd.p_sender;
  if (fb.data != nullptr && snd != nullptr && snd->has_ring(m)) {
    // data starts at the APP name field, which is the report's own first
    // word ("ARC\0"): the report is the whole APP data after the SSRC.
    const uint32_t bytes = fb.rtcp_len >= 2 ? 4u * fb.rtcp_len - 4u : 0u;
    const uint32_t rtt_before = rc->rtt;
    // The RTCP length counts 32-bit words less one, so the packet has 4 * len + 4 bytes, and 8 of
    // them are header and SSRC. A length of 7 gives 24 bytes of report; below 2 nothing is left
    // and null is passed.
    seq = rc_snd_parse_rtcpapp(rc, bytes > 0 ? fb.data : nullptr, bytes);
    // A rejected report stops here: no event, no new report time and no rate change.
    if (seq < 0) return meas_rate();
    raise_ev12(m, rc, rtt_before);
    const bool found = snd->sent_time(m, static_cast<uint16_t>(seq), &sent);
    if (!found) {
      dblog_printf(TAG, DBLOG_DEBUG, "%c%c_%c[%s:%d]: no sendtime (packet seq[%d] doesn't exist) -> use previous rtt %u ms",
                   TULO_FN3, mname(m), m->media_id, seq, rtt_ms(rc->rtt));
      sent = tmv{};
    }
    // On a media with links, a sequence number the sender does not know is not taken as
    // acknowledged; without links it is accepted.
    if (found || m->n_link == 0) {
      // A negative last_rcv_seq means none so far. The difference test keeps a late, older report
      // from moving the value back.
      if (rc->last_rcv_seq < 0 || rtp_seq_diff(static_cast<uint32_t>(seq), static_cast<uint32_t>(rc->last_rcv_seq)) > 0)
        rc->last_rcv_seq = seq;
    }
  } else {
    // No report to time a packet with, so the RTT comes from the media's own figure, held within
    // ARC's limits; seq and sent stay zero.
    rc->rtt = std::clamp(m->snd.rtt_max_us.load(), RC_RTT_MIN, RC_RTT_MAX);
  }
  m->snd.arc_rpt_time = now;

  ratedb_snd_t* db = media_snd_rates_ctrl(m);
  // A media without an encoder of its own forwards another connection's
  // stream: the paired source's receive-side loss corrects ARC, and while
  // the first connection's encoding media runs multi-link ARC the measured
  // rate is the database's current one and the total rate is that media's
  // to set.
  bool recalc = true;
  rc_rcv_t* src_rr = nullptr;
  if (m->snd.bl_encode == 0) {
    tulo_media_t* src = mcu_get_rcv_media(m);
    src_rr = src != nullptr ? tulo_media_obj<rc_rcv_t>(src->rcv.rcv_arc) : nullptr;
    if (src_rr != nullptr) rc_snd_set_own_loss(rc, rc_rcv_get_ploss(src_rr));
    tulo_media_t* first = mcu_get_snd_media(m->p_ses_db != nullptr ? m->p_ses_db->p_self : nullptr, m->media_id);
    const rc_snd_t* frc = first != nullptr ? tulo_media_obj<rc_snd_t>(first->snd.p_arc) : nullptr;
    if (frc != nullptr && frc->bl_wmarc != 0) recalc = false;
  }
  uint32_t meas = 0;
  if (db != nullptr)
    meas = recalc ? static_cast<uint32_t>(std::max(0, ratedb_snd_calc_sndrate(db, &now)))
                  : static_cast<uint32_t>(std::max<int64_t>(0, static_cast<int64_t>(db->rate_data) + db->rate_other));
  // Stored before the rate computation, and also what later early returns report.
  m->snd.snd_rate_meas = meas;
  tulo_media_send_configure(m);
  const int32_t other = db != nullptr ? tulo_trunc_sat<int32_t>(db->rate_other * cond(m).rc_other_rate_factor) : 0;
  // All ones: no ring, no queue delay to judge.
  const uint32_t qdelay = snd != nullptr ? snd->queue_delay(m, 0xFFFFFFFFu) : 0xFFFFFFFFu;
  // cond_state here is still the verdict from before this report, as the classifier runs further
  // down.
  rc_snd_calc_rate(rc, &now, &sent, meas, other, m->snd.avg_pktsize, qdelay, m->snd.buftime_us,
                   m->snd.cond_state != COND_GOOD ? 1 : 0, db != nullptr ? db->loss : 0.0,
                   db != nullptr ? db->loss2 : 0.0);
  // Must follow the computation, since it reads the new snd. It also runs when the total is not
  // applied, which keeps rate_apl current.
  const uint32_t total = rtpchannel_arc_conn_rate(m);
  if (recalc) {
    // The report's shaper rate is decided below and applied once, by the
    // caller: not a second time, by another rule, in the total rate.
    snd_set_total_rate(m, total, &now, 0, false);
  } else if (src_rr != nullptr) {
    // The total belongs to another media in this case, so this media's rate is passed to the
    // paired source's receiving side as a limit, with its time.
    src_rr->rate_lim = rc->snd;
    src_rr->tmv_rate_lim = now;
  }
  plot_line(m, rc, now, meas);

  if (m->n_link > 0) {
    // Kept because the classifier may change cond_state, and a change is logged at once.
    const uint32_t before = m->snd.cond_state;
    rtpchannel_arc_update_cond(m);
    rtcprecv_check_channel_condition(m);
    int32_t ms = 0;
    // A missing log time or a failed subtraction counts as stale, so the line is written rather
    // than lost. With an unchanged state, 400 ms since the last line logs nothing and 1000 ms
    // does.
    const bool stale = !tmv_set(m->snd.rtt_log_time) || tmv_sub_2msec(&now, &m->snd.rtt_log_time, &ms) != 1 ||
                       ms >= kRttLineMs;
    if (before != m->snd.cond_state || stale) {
      const cond_thresholds t = thresholds(m, rc);
      dblog_printf(TAG, DBLOG_DEBUG,
                   "CHANNEL_CONDITION[%s:%d]: RTT(ms) rtt %3u short %3u mid %3u long %3u (%3u, %3u, %3u) seq %d dloss "
                   "%.3lf",
                   mname(m), m->media_id, rtt_ms(rc->rtt), rtt_ms(rc->rtt_f2), rtt_ms(rc->rtt_f8),
                   rtt_ms(rc->rtt_f32), rtt_ms(t.bad_start), rtt_ms(t.vbad_start), rtt_ms(rc->th_cong_end), seq,
                   db != nullptr ? db->loss2_smooth : 0.0);
      m->snd.rtt_log_time = now;
    }
  }

  // STEP shapes to exactly its own rate, and CARC's rate_shp is left as it stands. The other modes
  // never shape below what is being sent: meas 120,000 with snd 100,000 gives 120,000.
  if (rc->mode == ARC_MODE_STEP)
    rc->rate_shp = rc->snd;
  else if (rc->mode != ARC_MODE_CARC)
    rc->rate_shp = std::max(meas, rc->snd);
  // The shaper's budget never passes the host's rate (as in the total rate).
  uint32_t shp = rc->rate_shp;
  // A max_rate of 0 means no cap. Only the returned value is capped; rate_shp keeps the uncapped
  // one.
  if (const uint32_t hi = m->snd.max_rate.load(); hi > 0) shp = std::min(shp, hi);
  // Limited to the signed range so that a large rate cannot come out negative and be taken for the
  // -1 error.
  return static_cast<int32_t>(std::min<uint32_t>(shp, INT32_MAX));
}

int32_t rtpchannel_arc_rcv_psfb_ack(const rtpchannel_psfb_ack_prm_t& p) {
  if (p.media == nullptr) return -1;
  rc_snd_t* rc = ARC(p.media);
  if (rc == nullptr) return -1;
  // Only CARC acts on it; the other modes' -1 says just that.
  (void)rc_snd_rcv_psfb_ack(rc, p.inflight, p.count, p.elapsed_us, p.seq);
  return 1;
}

// A non-zero result of the check means there is nothing to do. Otherwise the connection rate is
// derived again from the changed snd and applied here, as no caller receives a shaping rate to
// apply.
void rtpchannel_arc_chk_timeout(tulo_media_t* m, const tmv& now) {
  rc_snd_t* rc = m != nullptr ? ARC(m) : nullptr;
  if (rc == nullptr) return;
  uint16_t last = 0;
  if (rc_snd_chk_timeout(rc, &now, &last, m->fps_snd) != 0) return;
  // Dividing bytes/s by 125 gives kbit/s: 125,000 is logged as 1000.
  dblog_printf(TAG, DBLOG_DEBUG,
               "%c%c_%c[%s:%d]: RTCP_APP timeout -> decrease rate (rate_shp %d rate_snd %d) last_rcv_seq %d "
               "last_snd_seq %d",
               TULO_FN3, mname(m), m->media_id, rc->rate_shp / 125, rc->snd / 125, rc->last_rcv_seq,
               m->snd.last_sent_seq.load());
  const uint32_t total = rtpchannel_arc_conn_rate(m);
  snd_set_total_rate(m, total, &now, 0);
  rc->rate_apl = total;
}

int32_t rtpchannel_arc_timeout_due(tulo_media_t* m, tmv* due) {
  if (m == nullptr) return 0;
  return rc_snd_timeout_due(ARC(m), m->fps_snd, due);
}

void rtpchannel_arc_set_maxminrate(tulo_media_t* m) {
  if (rc_snd_t* rc = m != nullptr ? ARC(m) : nullptr) rc_snd_set_maxminrate(rc, m->snd.max_rate, m->snd.min_rate);
}

// The media's max_rate is not changed, so a later rtpchannel_arc_set_maxminrate replaces this
// maximum, and the cap on the returned shaping rate still follows max_rate.
void rtpchannel_arc_set_maxrate(tulo_media_t* m, uint32_t rate) {
  if (rc_snd_t* rc = m != nullptr ? ARC(m) : nullptr) rc_snd_set_maxminrate(rc, rate, m->snd.min_rate);
}

int32_t rtpchannel_arc_get_values(const tulo_obj_t& arc, uint32_t* rtt_us, double* ls) {
  const rc_snd_t* rc = ARC(&arc);
  return rc != nullptr ? rc_snd_get_rtt_loss(rc, rtt_us, ls) : -1;
}

int32_t rtpchannel_arc_get_report_value(const tulo_obj_t& arc, uint32_t* rate) {
  const rc_snd_t* rc = ARC(&arc);
  return rc != nullptr ? rc_snd_get_rpt_rate(rc, rate) : -1;
}

int32_t rtpchannel_arc_get_snd_rate(const tulo_obj_t& arc, uint32_t* rate) {
  const rc_snd_t* rc = ARC(&arc);
  return rc != nullptr ? rc_snd_get_snd_rate(rc, rate) : -1;
}

int32_t rtpchannel_arc_get_ack_seq(const tulo_obj_t& arc) {
  const rc_snd_t* rc = ARC(&arc);
  return rc != nullptr ? rc->last_rcv_seq : -1;
}
