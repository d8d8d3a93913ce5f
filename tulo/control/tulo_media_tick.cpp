#include "tulo/control/tulo_media_tick.h"

#include <atomic>
#include <mutex>

#include "tulo/media/arc/rtpchannel_arc.h"
#include "tulo/media/arc/snd_total_rate.h"
#include "tulo/media/cond/rtcprecv_cond.h"
#include "tulo/control/tulo_media.h"
#include "tulo/control/tulo_media_cb.h"
#include "tulo/control/tulo_media_stat.h"
#include "tulo/control/tulo_trans_pktdata.h"
#include "tulo/control/tulo_trans_stopchannel.h"
#include "tulo/media/send/rtp_data_send.h"
#include "tulo/media/send/shaper_media.h"
#include "tulo/media/send/shaper_send_loop.h"
#include "tulo/media/fec/rtpchannel_fec.h"
#include "tulo/rtp/rtcp_psfb.h"
#include "tulo/rtp/rtcpsend.h"
#include "tulo/media/buf/ringbuf.h"
#include "tulo/media/recv/fwbuf.h"
#include "tulo/media/recv/rcvbuf.h"
#include "tulo/media/recv/reorderbuf.h"
#include "tulo/media/recv/rtprecv.h"
#include "tulo/rtp/rtcp_session.h"
#include "tulo/rtp/rtpstack_api.h"
#include "tulo/rtp/tulo_srtp.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/logplot.h"
#include "tulo/runtime/ratedb.h"
#include "tulo/runtime/recvdb.h"
#include "tulo/runtime/tulo_ctr.h"
#include "tulo/runtime/tulo_evq.h"
#include "tulo/media/send/shaper_media.h"

namespace {

constexpr const char* TAG = "TU_MTICK";
constexpr uint32_t RTCP_BUF_SIZE = 1470;
constexpr int32_t RCV_RTT_MAX_AGE_MS = 9999;
constexpr const char* TAG_RCV = "TU_DRCV";
constexpr uint32_t PSFB_FIR = 2;
constexpr uint32_t AARC_TIMEOUT_SEC = 2;     // ticks without the peer's ARC report before audio ARC stops
constexpr int32_t RCV_RATE_MAX_GAP_MS = 500;  // longest gap the report path may leave the receive rates
// With ARC the rate reports (every 33 ms by default) drive the send rate
// measurement; one this old means they stopped or never came.
constexpr int32_t TULO_SND_RATE_STALE_US = 500000;
constexpr uint32_t MEDIA_IDLE_DUE_US = 3600u * 1000000u;  // nothing due: a kick brings it back

const char* mname(const tulo_media_t* m) { return tulo_media_name(m->media_type); }
bool is_fecc(const tulo_media_t* m) { return m->media_type == TULO_MEDIA_FECC; }

tulo_media_t* event_media(tulo_ev_obj_t* ev) {
  if (ev == nullptr || TULO_OBJ_CHECK(&ev->module, sizeof(tulo_media_t), TAG) != 1) return nullptr;
  return static_cast<tulo_media_t*>(ev->module.ptr);
}

tulo_ses_tick_t* tick_of(tulo_media_t* m) {
  if (m->p_ses_db == nullptr || m->media_id >= TULO_MEDIA_MAX) return nullptr;
  return &m->p_ses_db->tick[m->media_id];
}

// First-packet notice: once after start (one real RTCP packet on top of the
// initial count of 1) and once after each silent period.
void chk_first_pkt_notice(tulo_media_t* m) {
  const bool rcv = tulo_media_is_rcv(m);
  const bool snd = tulo_media_is_snd(m);
  if (!rcv && !snd) return;
  int32_t& state = rcv ? m->rcv.rcv_notice_state : m->snd.snd_notice_state;
  bool due = false;
  if (rcv && m->pkt_rcv_check_mode == 1) {
    due = (state == 0 || state == -1) && m->rtp_rcv_cnt >= 1;
  } else {
    const uint32_t cnt = m->rtcp_rcv_cnt;
    due = (state == 0 && cnt >= 1) || (state == -1 && cnt >= 2);
  }
  if (!due) return;
  state = 1;
  media_notice(m, TULO_NOTICE_FIRST_PKT);
}

void periodic_rcv(tulo_media_t* m, const tmv* now) {
  if (m->media_type == TULO_MEDIA_VIDEO && m->qos[Q_SYC] >= 1) rcv_mcu_forward_delayed(m);
  if (m->media_type == TULO_MEDIA_VIDEO && m->rcv.bl_fir_req != 0 && m->rcv.bl_fir_wait != 0)
    (void)rtcpsend_psfb_pkt(m, PSFB_FIR, 0, nullptr);  // held back by the request limit: asked again on the next tick
  chk_reorderbuf_timeout(m, now);
}

void tick_rcv(tulo_media_t* m, const tmv* now, bool pkts_ok, const tulo_ses_tick_t* t) {
  tulo_media_rcv_t& r = m->rcv;
  if (r.rcv_rtt.srtt_us != 0) {
    int32_t age = 0;
    if (tmv_sub_2msec(now, &r.rcv_rtt.time, &age) != 1 || age > RCV_RTT_MAX_AGE_MS) {
      r.rcv_rtt.rtt_us = 0;
      r.rcv_rtt.srtt_us = 0;
    }
  }
  ireq_prm_t* ir = r.p_ireq_prm;
  if (m->media_type == TULO_MEDIA_VIDEO && ir != nullptr && ir->bl_intval_valid != 0) {
    ir->psfb_intval_offset_us = ir->multiplier * ir->min_frame_intval_us +
                                (m->qos[Q_SYC] != 0 ? r.rcv_buftime_ms[0] * 1000 : 0);
    ir->bl_intval_valid = 0;
  }
  // Audio ARC the peer stopped reporting ends after its time-out.
  if (m->media_type == TULO_MEDIA_AUDIO && m->bl_lowrate == 0 && m->qos[Q_ARC] != ARC_QOS_OFF) {
    if (r.aarc_timeout_cnt < AARC_TIMEOUT_SEC) {
      r.aarc_timeout_cnt++;
    } else {
      tulo_media_arc_stop(m);
      r.aarc_timeout_cnt = 0;
    }
  }
  if (m->bl_srtp != 0 && m->rtcp_rcv_cnt > 0 && r.srtp_roc_req > 0 && t != nullptr && t->sec % r.srtp_roc_req == 0)
    // held back by the request limit or no RTCP yet: asked again on the next tick
    (void)rtcpsend_psfb_pkt(m, RTCP_PSFB_KIND_APP, PSFB_APP_ROC_REQ, nullptr);
  const uint32_t n_dst = r.n_dst < TULO_MEDIA_DST_NUM ? r.n_dst : TULO_MEDIA_DST_NUM;
  int32_t intval_ms = 0;
  bool intval_ok = false;
  if (r.p_rtdb_rcv[0] != nullptr) {
    intval_ok = tmv_sub_2msec(now, &r.p_rtdb_rcv[0]->t_rate, &intval_ms) == 1;
    if (!intval_ok) dblog_printf(TAG_RCV, DBLOG_ERR, "%c%c_%c:tmv_sub_2msec error interval_ms", TULO_FN3);
  }
  // A peer ARQ mode: the rate database reports the buffering time.
  if ((r.arq_mode & 3) != 0)
    for (uint32_t d = 0; d < n_dst; d++) {
      ratedb_rcv_t* db = r.p_rtdb_rcv[d];
      const uint32_t us = r.rcv_buftime_ms[d] * 1000;
      if (db != nullptr && db->rcv_buftime_us != us) db->rcv_buftime_us = us;
    }
  // With receive ARC and RTCP this second the report path computes the
  // rates, unless it has not for more than half a second.
  const bool rcv_arc = r.rcv_arc.ptr != nullptr;
  if (rcv_arc && m->rtcp_rcv_cnt > 0 && intval_ok && intval_ms <= RCV_RATE_MAX_GAP_MS) return;
  for (uint32_t d = 0; d < n_dst; d++) {
    ratedb_rcv_t* db = r.p_rtdb_rcv[d];
    if (db == nullptr) continue;
    r.rcv_rate[d] = static_cast<uint32_t>(ratedb_rcv_calc_rcvrate(db, now));
    const tulo_media_dst_stat_t& st = m->dst_stat[d];
    ratedb_rcv_calc_declossratio(db, st.decoded, st.lost_pkts, st.arq_recovered + st.fec_recovered);
    ratedb_rcv_calc_decframelossratio(db, st.rcv_frames, st.lost_frames);
    if (pkts_ok && m->p_ses_db != nullptr && m->p_ses_db->p_logplot != nullptr) {
      logplot_put_rate(m->p_ses_db->p_logplot, m->p_plot_rate[d], now, r.rcv_rate[d],
                       static_cast<uint32_t>(db->rate_a_long), static_cast<uint32_t>(db->rate_b_long),
                       db->target_rate, 0, 0, 0, 0, 0, 0.0);
      logplot_put_ratio(m->p_ses_db->p_logplot, m->p_plot_ratio[d], now, db->loss_short, db->loss_long,
                        db->dec_loss, db->dec_frame_loss, 0.0, 0.0);
    }
  }
}

void tick_snd(tulo_media_t* m, const tmv* now, const tulo_ses_tick_t* t) {
  tulo_media_snd_t& s = m->snd;
  if (m->bl_srtp != 0 && s.srtp_roc_period > 0 && t != nullptr && t->sec % s.srtp_roc_period == 0) s.bl_roc_send = 1;
  media_log_update_snd_fps(m, now);
  const bool has_arc = s.p_arc.ptr != nullptr;
  ratedb_snd_t* db = media_snd_rates_ctrl(m);
  if (db != nullptr && (!has_arc || m->rtcp_rcv_cnt == 0)) {
    if (s.bl_encode != 0) {
      s.snd_rate_meas = static_cast<uint32_t>(ratedb_snd_calc_sndrate(db, now));
      if (m->media_type == TULO_MEDIA_VIDEO) snd_set_total_rate(m, has_arc ? s.cur_rate : s.max_rate, now, 0);
    } else {
      s.snd_rate_meas = static_cast<uint32_t>(db->rate_data + db->rate_other);
    }
  } else if (db != nullptr && s.bl_encode != 0 && ratedb_snd_calc_stale(db, now, TULO_SND_RATE_STALE_US)) {
    // ARC measures at each of the peer's rate reports; a peer that sends
    // RTCP but no rate reports leaves it to this tick, or the statistics
    // would keep the rates of the start.
    s.snd_rate_meas = static_cast<uint32_t>(ratedb_snd_calc_sndrate(db, now));
  }
  {
    // tuFecE reads both words in its shaper pass: they are stored whole.
    uint32_t rtt_max = 0, rtt = 0;
    rtcp_get_rr_rtt_max(m->p_rtcp_s, &rtt_max, &rtt);
    s.rtt_max_us.store(rtt_max, std::memory_order_relaxed);
    s.rtt_us.store(rtt, std::memory_order_relaxed);
    tulo_media_send_configure(m);
  }
  if (db != nullptr && m->p_ses_db != nullptr && m->p_ses_db->p_logplot != nullptr) {
    logplot_put_rate(m->p_ses_db->p_logplot, m->p_plot_snd, now, s.snd_rate_meas, s.enc_rate,
                     static_cast<uint32_t>(db->rate_retry), static_cast<uint32_t>(db->rate_parity), s.total_rate,
                     s.rtt_max_us.load(), s.rtt_us.load(), 0, 0, db->loss_smooth);
  }
  media_update_sync_rtt_offset(m, now);
}

// Bonded receiving: seconds without RTP switch the sync parameter update
// off once they reach sync_off_sec; a second with RTP restarts the count.
void tick_nortp(tulo_media_t* m, tulo_ses_tick_t* t) {
  if (t == nullptr || m->p_ses_db == nullptr || m->p_ses_db->bl_bonding == 0) return;
  if (m->rtp_rcv_cnt != 0) {
    t->nortp_sec = 0;
    return;
  }
  t->nortp_sec++;
  if (t->nortp_sec >= m->rcv.sync_off_sec && m->rcv.dst_seq[0] != -1 && m->rcv.bl_sync_update == 1)
    media_set_sync_update(m, 0);
}

// The no-packet watch; the count is RTP packets for a receiver in check
// mode 1, else RTCP packets.
void tick_nopkt(tulo_media_t* m, tulo_ses_tick_t* t) {
  const bool rcv = tulo_media_is_rcv(m);
  const uint32_t cnt = rcv && m->pkt_rcv_check_mode == 1 ? m->rtp_rcv_cnt : m->rtcp_rcv_cnt;
  if (cnt != 0) {
    m->rtcp_rcv_cnt = 0;
    m->rtp_rcv_cnt = 0;
    if (t != nullptr) t->nopkt_sec = 0;
    return;
  }
  if (rcv) {
    if (m->bl_mcast != 0 && m->p_rtp != nullptr) {
      // a refused leave is logged; the join below renews the membership
      (void)rtpstack_mcast_sockopt_stop(m->p_rtp, m->p_rtcp, RTPSTK_MCAST_JOIN);
      // a refused join is logged; tried again while no packet comes
      (void)rtpstack_mcast_sockopt_start(m->p_rtp, m->p_rtcp, m->mcast_addr, m->mcast_ifname, m->mcast_if_addr,
                                         RTPSTK_MCAST_JOIN);
    }
    m->rcv.bl_fir_ts = 0;
    m->rcv.bl_fir_wait = 0;
    for (uint32_t d = 0; d < TULO_MEDIA_DST_NUM; d++)
      if (m->rcv.p_rtdb_rcv[d] != nullptr) ratedb_rcv_set_targetrate(m->rcv.p_rtdb_rcv[d], 0, 0);
  }
  if (t == nullptr) return;
  t->nopkt_sec++;
  const uint32_t limit = m->nopkt_rcv_notice_time;
  if (limit == 0) return;
  if (t->nopkt_sec % limit == 0) media_notice(m, TULO_NOTICE_NO_PKT);
  if (t->nopkt_sec == limit) {
    if (tulo_media_is_snd(m)) m->snd.snd_notice_state = 0;
    if (rcv) m->rcv.rcv_notice_state = 0;
    dblog_printf(TAG, DBLOG_WARNING,
                 "%c%c_%c[%s:%d]: Stopped all network logs becuase no pkts came for %d sec. They will resume when a "
                 "pkt come.",
                 TULO_FN3, mname(m), m->media_id, static_cast<int32_t>(limit));
  }
}

}  // namespace

void media_notice(tulo_media_t* m, uint32_t code) {
  if (m->p_ctr == nullptr || m->p_ctr->usr_cb == nullptr) return;
  uint32_t c = code;
  m->p_ctr->usr_cb(m->p_ctr->usr_cb_ctx, TULO_EV_NOTICE, &c, sizeof c, m->media_id);
}

int32_t media_periodic_event(tulo_ev_obj_t* ev) {
  tulo_media_t* m = event_media(ev);
  if (m == nullptr) return -1;
  tmv now{};
  tmv_get(&now);
  media_periodic(m, &now);
  if (tulo_trans_stopchannel_drain(m, &now)) return 1;  // the stop ran: the media's events are gone
  tmv next{};
  if (m->ev_periodic.unit != TUEVQ_UNIT_NONE && m->p_ctr != nullptr && m->p_ctr->evq != nullptr &&
      media_periodic_next(m, &now, &next))
    (void)tulo_evq_set_due(m->p_ctr->evq, &m->ev_periodic, &next);  // the event is the media's own, registered at start
  return 1;
}

int32_t media_wake_event(tulo_ev_obj_t* ev) {
  tulo_media_t* m = event_media(ev);
  if (m == nullptr) return -1;
  if (m->kick.exchange(0) == 0 || m->ev_periodic.unit == TUEVQ_UNIT_NONE || m->p_ctr == nullptr ||
      m->p_ctr->evq == nullptr)
    return 1;
  // Just before now, so that this pass's timed walk runs it.
  tmv now{}, due{};
  tmv_get(&now);
  tmv_sub_usec(&now, 1, &due);
  (void)tulo_evq_set_due(m->p_ctr->evq, &m->ev_periodic, &due);  // the event is the media's own, registered at start
  return 1;
}

bool media_periodic_next(tulo_media_t* m, const tmv* now, tmv* next) {
  if (tulo_media_is_rcv(m)) return false;  // reorder flush, MCU delay, FIR repeat
  bool any = false;
  auto take = [&](const tmv& t) {
    if (!any || tmv_cmp(&t, next) < 0) *next = t;
    any = true;
  };
  tmv d{};
  if (m->p_rtcp != nullptr && !is_fecc(m) && m->ch_flg_sndrcv.load() != 0) {
    if (m->rtcp_next_time.sec == 0 && m->rtcp_next_time.usec == 0) return false;
    if (!rtcpsend_sr_waiting(m)) take(m->rtcp_next_time);
    if (m->n_link > 0 && rtcprecv_rr_timeout_due(m, now, &d) == 1) take(d);
  }
  if (tulo_media_is_snd(m)) {
    if (m->snd.p_sender != nullptr && m->snd.p_sender->pending_events(m->media_id) != 0) return false;
    if (!m->snd.held_lists.empty() || m->snd.bl_stop_drain != 0) return false;
    if (m->qos[Q_SHP] > 0 && shaper_media_has_work(m)) {
      if (shaper_media_rtp_due(m, now, &d) != 1) return false;
      take(d);
      m->snd.bl_shp_timer = 1;
    }
    if (m->media_type == TULO_MEDIA_VIDEO && m->snd.p_arc.ptr != nullptr && rtpchannel_arc_timeout_due(m, &d) == 1)
      take(d);
    if (fec_parity(m->qos[Q_FEC]) && renumbering_on(m->snd.renumbering)) {
      const int32_t f = rtpchannel_fec_flush_due(m, &d);
      if (f == 2) return false;
      if (f == 1) take(d);
      // f == 3: no due time; the coding thread's kick brings the flush back.
    }
  }
  if (!any) {
    tmv_add_usec(now, MEDIA_IDLE_DUE_US, next);
    return true;
  }
  // Due already (a check that rounds to milliseconds acts a little later
  // than its time): the 1 ms step goes on.
  return tmv_cmp(next, now) > 0;
}

int32_t media_periodic_slow_event(tulo_ev_obj_t* ev) {
  tulo_media_t* m = event_media(ev);
  if (m == nullptr) return -1;
  media_tick(m);
  return 1;
}

void media_periodic(tulo_media_t* m, const tmv* now) {
  if (m->p_rtcp != nullptr && !is_fecc(m)) chk_rtcp_send_timeout(m, now);
  if (tulo_media_is_snd(m)) {
    // Reactions the send path left under the lock (host events, IDR
    // requests) run here, without it.
    rtp_data_snd_tick(m);
    // A packet of tuFecE found the stream without its key: ask the host here.
    if (tulo_srtp_t* w = m->p_srtp[TULO_SRTP_SND]; w != nullptr && tulo_srtp_key_wanted(w))
      (void)tulo_srtp_update_key(w, m->media_id, 1);  // a refusal is logged; the next packet asks again
    if (m->qos[Q_SHP] > 0) rtpchannel_shp_send(m, now);
    // Lists that waited for room in the send ring, now that the pass sent.
    tulo_trans_take_held_lists(m);
    if (m->media_type == TULO_MEDIA_VIDEO && m->snd.p_arc.ptr != nullptr) rtpchannel_arc_chk_timeout(m, *now);
    if (fec_parity(m->qos[Q_FEC]) && renumbering_on(m->snd.renumbering)) rtpchannel_fec_flush(m);
  }
  chk_first_pkt_notice(m);
  if (is_fecc(m)) return;
  if (tulo_media_is_rcv(m)) periodic_rcv(m, now);
}

int32_t chk_rtcp_send_timeout(tulo_media_t* m, const tmv* now) {
  if (m->ch_flg_sndrcv.load() == 0) return 1;
  int32_t late_us = 0;
  bool off_grid = false;
  if (m->rtcp_next_time.sec == 0 && m->rtcp_next_time.usec == 0) {
    m->rtcp_next_time = *now;
  } else if (tmv_sub_2usec(now, &m->rtcp_next_time, &late_us) != 1) {
    // Due now; the grid is lost (a stall too long for the difference), so
    // the next report is planned from now rather than from the old grid,
    // which would fire on every tick until it caught up.
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: tmv_sub_2usec error -> diff_us = 0", TULO_FN3);
    late_us = 0;
    off_grid = true;
  }
  const bool snd = tulo_media_is_snd(m);
  if (late_us >= 0 && snd && rtcpsend_sr_waiting(m)) {
    // Nothing to send until the answer comes: the report times go by.
    rtcpsend_sr_catch_up(m, now);
    late_us = -1;
  }
  if (late_us < 0) {
    if (m->n_link > 0) rtcprecv_check_rr_timeout(m, now);
    return 1;
  }
  if (snd && m->snd.p_sr != nullptr) {
    // The SR is built when the encoder task answers with its counter.
    (void)rtcpsend_sr_req_ecnt(m);  // without the encoder's answer the SR uses the last count
  } else if (snd && m->qos[Q_SYC] == 2) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: p_media->snd.synccod_snd is NULL", TULO_FN3);
  } else {
    uint8_t buf[RTCP_BUF_SIZE];
    const int32_t len = media_sender_t::report(m, nullptr, buf, sizeof buf);
    // a refused compound is logged by the send; the next interval sends again
    if (len > 0) (void)rtcpsend_pkt_w_shaper(m, buf, static_cast<uint32_t>(len), 0, 0);
  }
  // A fixed grid while at most half an interval late; after a longer stall
  // no catching up: the next report comes half an interval from now.
  tmv next{};
  if (!off_grid && static_cast<uint32_t>(late_us) <= m->rtcp_intval_half_us) {
    next = m->rtcp_next_time;
    next.usec += static_cast<int32_t>(m->rtcp_intval_us);
  } else {
    next = *now;
    next.usec += static_cast<int32_t>(m->rtcp_intval_half_us);
  }
  next.sec += next.usec / 1000000;
  next.usec %= 1000000;
  m->rtcp_next_time = next;
  if (m->n_link > 0) rtcprecv_check_rr_timeout(m, now);
  return 1;
}

int32_t chk_reorderbuf_timeout(tulo_media_t* m, const tmv* now) {
  reorderbuf_t* rb = m->rcv.p_reorderbuf;
  if (rb == nullptr) return 1;
  tmv head{};
  while (reorderbuf_get_head_time(rb, &head) == 1 && tmv_cmp(&head, now) <= 0) {
    reorderbuf_ent_t* e = nullptr;
    const int32_t left = reorderbuf_get_entry(rb, &e);
    if (e == nullptr) {
      dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d][%u]: reorderbuf_get_entry() return NULL:", TULO_FN3, mname(m),
                   m->media_id, m->connect_id);
      return -1;
    }
    rtprecv_proc_rtppkt(m, &e->pkt, &e->arrival, e->disorder);
    if (left <= 0) break;
  }
  return 1;
}

void media_tick(tulo_media_t* m) {
  if (is_fecc(m)) return;
  tmv now{};
  tmv_get(&now);
  tulo_ses_tick_t* t = tick_of(m);
  const bool rcv = tulo_media_is_rcv(m);
  const bool snd = tulo_media_is_snd(m);
  if (t != nullptr) {
    if (t->sec == 0 && rcv)
      for (uint32_t d = 0; d < m->rcv.n_dst && d < TULO_MEDIA_DST_NUM; d++) logchannel_update_dec_fps(m, d, &now);
    t->sec++;
  }
  const bool pkts_ok = t == nullptr || t->nopkt_sec <= TULO_NOPKT_LOGS_OFF_SEC || m->rtcp_rcv_cnt > 0;
  if (!rcv && !snd) return;
  if (rcv) tick_rcv(m, &now, pkts_ok, t);
  if (snd) tick_snd(m, &now, t);
  const uint32_t intval = m->p_ses_db != nullptr ? m->p_ses_db->log_intval_s : 0;
  if (t != nullptr && intval > 0 && t->sec % intval == 0) {
    if (snd) media_log_print_snd_info(m);
    if (rcv)
      for (uint32_t d = 0; d < m->rcv.n_dst && d < TULO_MEDIA_DST_NUM; d++) {
        logchannel_update_dec_fps(m, d, &now);
        media_log_print_rcv_info(m, d, pkts_ok, &now);
      }
    media_log_print_rtt(m, pkts_ok);
    // No parameter line in the sync-coupled FEC modes; the sync mode alone
    // (presets set 2) does not leave it out.
    const bool fec_coupled = fec_bonded(m->qos[Q_FEC]);
    if (snd && m->media_type == TULO_MEDIA_VIDEO && m->snd.p_fecenc.ptr != nullptr && !fec_coupled)
      (void)rtpchannel_fec_print_param(&m->snd.p_fecenc);  // only refuses a slot of another size
  }
  if (rcv) tick_nortp(m, t);
  tick_nopkt(m, t);
}

int32_t snd_reset_all(tulo_media_t* m) {
  if (m == nullptr || !tulo_media_is_snd(m)) return 1;
  if (ratedb_snd_t* db = media_snd_rates_ctrl(m); db != nullptr) ratedb_snd_reset(db);
  if (m->snd.bl_ringbuf != 0 && m->snd.p_sender != nullptr) m->snd.p_sender->clear_ring(m);
  if (m->qos[Q_SHP] >= 1) return shaper_media_reset(m);
  return 1;
}

int32_t rcv_reset_all(tulo_media_t* m) {
  if (m == nullptr || !tulo_media_is_rcv(m)) return 1;
  tulo_media_rcv_t& r = m->rcv;
  if (r.p_recvdb != nullptr) recvdb_reset(r.p_recvdb);
  for (uint32_t d = 0; d < TULO_MEDIA_DST_NUM; d++) {
    if (r.p_rtdb_rcv[d] != nullptr) ratedb_rcv_reset(r.p_rtdb_rcv[d]);
    m->dst_stat[d].active = 1;
  }
  if (r.rcv_fec.ptr != nullptr && m->qos[Q_SYC] == 0) m->rcv_fec_state = 0;
  if (r.bl_rcvbuf != 0) {
    for (uint32_t d = 0; d < TULO_MEDIA_DST_NUM; d++) {
      if (r.p_rcvbuf[d] != nullptr) rcvbuf_reset(r.p_rcvbuf[d]);
      r.dec_ts[d] = tmv{};
    }
    if (r.p_reorderbuf != nullptr) reorderbuf_reset_seq(r.p_reorderbuf);
  }
  for (uint32_t d = 0; d < TULO_MEDIA_DST_NUM; d++) {
    r.dst_seq[d] = -1;
    r.dst_out[d].ts_dec = 0;
    r.dst_out[d].last_ts = 0;
  }
  r.dec_handler = 1;
  return 1;
}
