/*
 * Turns the running counters of a media object into rates, loss ratios, log lines and host events.
 * On the receive side, media_rcv_stat_add_byte and media_rcv_update_loss_stat add to counters per
 * destination; media_log_print_rcv_info takes their difference from a saved copy, reports it and
 * replaces the copy. Frame rates are measured the same way by two update functions that leave
 * their result in the media object, so they must run before the print functions for a report to
 * carry the current rate. Send figures come from the rate database and are gathered by
 * media_log_snd_info, which serves both the periodic and the last send event. Events reach the
 * host through raise().
 */
#include "tulo/control/tulo_media_stat.h"

#include "tulo/control/tulo_host_ev.h"
#include "tulo/control/tulo_media.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/logpkt.h"
#include "tulo/runtime/logplot.h"
#include "tulo/runtime/ratedb.h"
#include "tulo/runtime/recvdb.h"
#include "tulo/runtime/tulo_codec_info.h"
#include "tulo/runtime/tulo_ctr.h"

namespace {

constexpr const char* TAG_SND = "TU_DSND";
constexpr const char* TAG_RCV = "TU_DRCV";

const char* mname(const tulo_media_t* m) { return tulo_media_name(m->media_type); }
// An all-zero time means that no measurement has started; the callers then set a starting point
// instead of computing a rate.
bool has_time(const tmv& t) { return t.sec != 0 || t.usec != 0; }
// Bytes per second to bits per second for the event records, whose fields are unsigned: a negative
// rate becomes 0 instead of a huge number.
uint32_t bps(int32_t bytes_per_s) { return bytes_per_s > 0 ? static_cast<uint32_t>(bytes_per_s) * 8 : 0; }
// Bytes per second to kbit/s for the log lines, multiplied in 64 bits so that the factor 8 cannot
// overflow an int32 rate. 250000 gives 2000.
int32_t kbps(int64_t bytes_per_s) { return static_cast<int32_t>(bytes_per_s * 8 / 1000); }

// Frames over the elapsed time; the rate stays below 101 ms.
float update_fps(float prev, uint32_t frames_now, uint32_t frames_then, const tmv* now, const tmv* then, bool* ok) {
  // ok is false only when the time subtraction fails; an interval that is merely too short also
  // returns prev, but with ok true, so the callers log no error for it.
  int32_t ms = 0;
  *ok = tmv_sub_2msec(now, then, &ms) == 1;
  if (!*ok || ms < TULO_FPS_MIN_INTVAL_MS) return prev;
  // The unsigned difference stays right when the frame counter wraps. 15 frames in 500 ms give 15
  // / 500 * 1000 = 30 fps.
  const float r = static_cast<float>(frames_now - frames_then) / static_cast<float>(ms) * 1000.0f;
  return r < 0 ? 0.0f : r;
}

// Without a controller or a host callback the event is dropped silently. The callers here pass a
// record on their own stack, so data is valid only until the callback returns.
void raise(tulo_media_t* m, uint32_t ev, void* data, uint32_t len) {
  if (m->p_ctr != nullptr && m->p_ctr->usr_cb != nullptr) m->p_ctr->usr_cb(m->p_ctr->usr_cb_ctx, ev, data, len, m->media_id);
}

}  // namespace

// Opens the logs for the given sides and writes their start lines. It returns 1 in every case,
// since logging must not stop a media from starting. Without a session database it does nothing,
// and bl_snd_log and bl_rcv_log stay as they were.
int32_t media_log_open(tulo_media_t* m, uint32_t sides) {
  tulo_ses_db_t* db = m->p_ses_db;
  if (db == nullptr) return 1;
  // Plots need testmode 2 or more, while the packet log further down gets its flag 1 only from 3
  // on. Testmode 2 therefore gives plots with packet-log flag 0.
  const uint32_t mode = db->testmode < 2 ? LOGPLOT_MODE_OFF : LOGPLOT_MODE_FILE;
  const uint8_t mw[2] = {m->media_id, m->media_type};
  if (db->p_logplot != nullptr && mode != LOGPLOT_MODE_OFF) {
    // A series that exists is kept here and below, so opening the second side later, or the same
    // side again, adds only what is missing.
    if ((sides & TULO_MEDIA_SND) != 0 && m->p_plot_snd == nullptr)
      m->p_plot_snd = logplot_add_data(db->p_logplot, mode, LOGPLOT_DATA_SND_RATE, mw, m->connect_id, m->cname, 0, 0);
    if ((sides & TULO_MEDIA_RCV) != 0) {
      // n_dst is bounded by the array size as well, because the plot arrays hold
      // TULO_MEDIA_DST_NUM entries.
      for (uint32_t d = 0; d < m->rcv.n_dst && d < TULO_MEDIA_DST_NUM; d++) {
        if (m->p_plot_rate[d] == nullptr)
          m->p_plot_rate[d] = logplot_add_data(db->p_logplot, mode, LOGPLOT_DATA_RCV_RATE, mw, m->connect_id, m->cname, 0, d);
        if (m->p_plot_ratio[d] == nullptr)
          m->p_plot_ratio[d] = logplot_add_data(db->p_logplot, mode, LOGPLOT_DATA_RATIO, mw, m->connect_id, m->cname, 0, d);
      }
      if (m->p_plot_rcv == nullptr)
        m->p_plot_rcv = logplot_add_data(db->p_logplot, mode, LOGPLOT_DATA_RTT, mw, m->connect_id, m->cname, 0, 0);
    }
  }
  uint32_t kinds = 0;
  if ((sides & TULO_MEDIA_SND) != 0) kinds |= LOGPKT_KIND_SND;
  if ((sides & TULO_MEDIA_RCV) != 0) kinds |= LOGPKT_KIND_RCV;
  if (db->p_logpkt != nullptr)
    // a packet log that cannot open is logged; the media runs without it
    (void)logpkt_open_file(db->p_logpkt, db->testmode > 2 ? 1 : 0, m->media_id, m->connect_id, m->rcv.n_dst, kinds);
  if ((sides & TULO_MEDIA_SND) != 0) {
    m->bl_snd_log = 1;
    const uint32_t sid = m->synccod_snd != nullptr ? m->synccod_snd->stream_id : 0;
    const int32_t fps = m->synccod_snd != nullptr ? static_cast<int32_t>(m->synccod_snd->fps) : 0;
    if (db->p_logpkt != nullptr)
      logpkt_snd_write(db->p_logpkt, m->media_id, m->connect_id, "media[%d][%s] start, encode[%d][%u]\n",
                       m->connect_id, mname(m), m->snd.bl_encode.load(), sid);
    dblog_printf(TAG_SND, DBLOG_INFO, "tulo_media_start: media[%s][%u] start, encode[%d][%u] fps %d", mname(m),
                 m->media_id, m->snd.bl_encode.load(), sid, fps);
  }
  if ((sides & TULO_MEDIA_RCV) != 0) {
    m->bl_rcv_log = 1;
    const uint32_t sid = m->synccod_rcv != nullptr ? m->synccod_rcv->stream_id : 0;
    for (uint32_t d = 0; d < m->rcv.n_dst && d < TULO_MEDIA_DST_NUM; d++) {
      if (db->p_logpkt != nullptr)
        logpkt_rcv_write(db->p_logpkt, m->media_id, m->connect_id, d, "media[%d][%s][%u] start, decode[%d][%u][%u]\n",
                         m->connect_id, mname(m), d, m->rcv.bl_decode, sid, d);
      dblog_printf(TAG_RCV, DBLOG_INFO, "tulo_media_start: media[%s][%u][%u] start, decode[%d][%u][%u]", mname(m),
                   m->media_id, d, m->rcv.bl_decode, sid, d);
    }
  }
  return 1;
}

// The first call has no earlier time to measure from, so it reports 0 fps and only sets the
// starting point.
void media_log_update_snd_fps(tulo_media_t* m, const tmv* now) {
  if (has_time(m->fps_snd_time)) {
    bool ok = true;
    m->fps_snd = update_fps(m->fps_snd, m->snd_frame_cnt, m->snd_frame_last, now, &m->fps_snd_time, &ok);
    if (!ok)
      dblog_printf(TAG_SND, DBLOG_ERR, "%s[%s][%d]: tmv_sub_2mec error", "media_log_update_snd_fps", mname(m),
                   m->media_id);
  } else {
    m->fps_snd = 0;
  }
  // The starting point moves on every call, also when update_fps kept the old rate. Calls closer
  // together than TULO_FPS_MIN_INTVAL_MS therefore leave the rate unchanged.
  m->snd_frame_last = m->snd_frame_cnt;
  m->fps_snd_time = *now;
}

// Works like the send side, per destination. The starting time may already have been set by
// media_rcv_stat_add_byte at the first packet, in which case the first call here can yield a rate.
void logchannel_update_dec_fps(tulo_media_t* m, uint32_t dst, const tmv* now) {
  if (dst >= TULO_MEDIA_DST_NUM) return;
  tulo_media_dst_fps_t& f = m->dst_fps[dst];
  const tulo_media_dst_stat_t& st = m->dst_stat[dst];
  if (has_time(f.time)) {
    bool ok = true;
    f.fps = update_fps(f.fps, st.rcv_frames, f.frames, now, &f.time, &ok);
    if (!ok)
      dblog_printf(TAG_RCV, DBLOG_ERR, "logchannel_update_dec_fps[%s][%d]: tmv_sub_2mec error", mname(m), m->media_id);
  } else {
    f.fps = 0;
  }
  f.frames = st.rcv_frames;
  f.lost_frames = st.lost_frames;
  f.time = *now;
}

// Prints at most one line: the receive RTT if there is one, otherwise the send RTT. A zero srtt_us
// or rtt_us counts as not measured yet.
void media_log_print_rtt(tulo_media_t* m, bool pkts_ok) {
  if (!pkts_ok) return;
  if (tulo_media_is_rcv(m) && m->rcv.rcv_rtt.srtt_us != 0) {
    dblog_printf(TAG_RCV, DBLOG_INFO, "RTT__TULOG[%d][%s:%d]   : rcv RTT %7.3f ms, RTT(EWMA) % 7.3f ms", m->connect_id,
                 mname(m), m->media_id, m->rcv.rcv_rtt.rtt_us / 1000.0, m->rcv.rcv_rtt.srtt_us / 1000.0);
  } else if (tulo_media_is_snd(m) && m->snd.rtt_us >= 1) {
    // The first figure printed is rtt_max_us, the second rtt_us; both are kept in microseconds and
    // shown in milliseconds.
    dblog_printf(TAG_SND, DBLOG_INFO, "RTT__TULOG[%d][%s:%d]   : snd RTT %7.3f ms, RTT(EWMA) % 7.3f ms", m->connect_id,
                 mname(m), m->media_id, m->snd.rtt_max_us.load() / 1000.0, m->snd.rtt_us.load() / 1000.0);
  }
}

// Without a rate database the measured rates and the loss ratios stay 0, while target rate, RTT
// and fps are still filled in. bl_last and dropped_frames stay 0 for media_log_snd_last to set.
tulo_snd_info_ev_t media_log_snd_info(const tulo_media_t* m) {
  tulo_snd_info_ev_t e{};
  const ratedb_snd_t* db = media_snd_rates_ctrl(m);
  if (db != nullptr) {
    e.snd_bps = bps(db->rate_data + db->rate_other);
    e.parity_bps = bps(db->rate_parity);
    e.retry_bps = bps(db->rate_retry);
    e.decloss = static_cast<float>(db->loss2_smooth);
    e.iploss = static_cast<float>(db->loss_smooth);
  }
  e.target_bps = m->snd.total_rate * 8;
  e.rtt_us = m->snd.rtt_us;
  e.fps = m->fps_snd;
  return e;
}

// In the log line sndrate already contains otherrate, so the two must not be added up. The event
// is raised even when there is no rate database.
void media_log_print_snd_info(tulo_media_t* m) {
  const ratedb_snd_t* db = media_snd_rates_ctrl(m);
  const int64_t data = db != nullptr ? db->rate_data : 0;
  const int64_t other = db != nullptr ? db->rate_other : 0;
  dblog_printf(TAG_SND, DBLOG_INFO,
               "SEND_TULOG[%d][%s:%d]   : sndrate %5d retryrate %5d parityrate %5d otherrate %5d padrate %5d "
               "targetrate %5d IPloss %0.4f decloss %0.4f fps %5.2f %s\n",
               m->connect_id, mname(m), m->media_id, kbps(data + other), kbps(db != nullptr ? db->rate_retry : 0),
               kbps(db != nullptr ? db->rate_parity : 0), kbps(other), kbps(db != nullptr ? db->rate_pad : 0),
               kbps(m->snd.total_rate), db != nullptr ? db->loss_smooth : 0.0, db != nullptr ? db->loss2_smooth : 0.0,
               static_cast<double>(m->fps_snd), m->snd.adup_cur > 1 ? "ADUP" : "");
  tulo_snd_info_ev_t e = media_log_snd_info(m);
  raise(m, TULO_EV_SND_INFO, &e, sizeof e);
}

// The event numbers and the record size also exist as TULIB constants; the build fails if the two
// sets drift apart.
static_assert(TULO_EV_SND_INFO == TULIB_EV_SND_INFO && TULO_EV_SND_LAST == TULIB_EV_SND_LAST &&
              sizeof(tulo_snd_info_ev_t) == TULIB_EV_SND_INFO_SIZE);

void media_log_snd_last(tulo_media_t* m, uint32_t dropped_frames) {
  tulo_snd_info_ev_t e = media_log_snd_info(m);
  e.bl_last = 1;
  e.dropped_frames = dropped_frames;
  raise(m, TULO_EV_SND_LAST, &e, sizeof e);
}

// Reports one destination for the time since its previous report. pkts_ok only silences the two
// statistics lines: the counters are rebased and the host event is raised either way.
void media_log_print_rcv_info(tulo_media_t* m, uint32_t d, bool pkts_ok, const tmv* now) {
  if (d >= TULO_MEDIA_DST_NUM) return;
  tulo_media_dst_stat_t& st = m->dst_stat[d];
  tulo_media_dst_stat_t& pv = m->dst_stat_prev[d];
  // Differences of unsigned counters, which stay right across a wrap of the counter.
  const uint32_t n_dec = st.decoded - pv.decoded;
  const uint32_t n_loss = st.lost_pkts - pv.lost_pkts;
  const uint32_t n_arq = st.arq_recovered - pv.arq_recovered;
  const uint32_t n_fec = st.fec_recovered - pv.fec_recovered;
  const uint32_t n_recover = n_arq + n_fec;
  const uint32_t n_dis = st.disordered - pv.disordered;
  // Cleared first, so that an interval without packets reports 0 and not the ratios of the
  // previous one.
  st.ip_loss = 0;
  st.dec_loss = 0;
  if (n_dec + n_loss != 0) {
    st.ip_loss = static_cast<float>(n_loss) / static_cast<float>(n_dec + n_loss);
    // Signed 64-bit arithmetic, because recoveries can outnumber losses and would wrap in
    // unsigned. With 95 decoded, 10 lost and 5 recovered, ip_loss is 10 / 105 = 0.095, den is 100
    // and dec_loss is (10 - 5) / 100 = 0.05.
    const int64_t den = static_cast<int64_t>(n_dec) + n_loss - n_recover;
    if (den <= 0)
      dblog_printf(TAG_RCV, DBLOG_INFO, "RECV_TULOG[%s][%d][%u]: n_dec + n_loss - n_recover <= 0", mname(m),
                   m->media_id, d);
    else
      st.dec_loss = static_cast<float>(static_cast<int64_t>(n_loss) - n_recover) / static_cast<float>(den);
  }
  const uint32_t n_frm = st.rcv_frames - pv.rcv_frames;
  const uint32_t n_lfrm = st.lost_frames - pv.lost_frames;
  st.frame_loss = 0;
  // The ratio is computed only if frames arrived in the interval: 57 received and 3 lost give 3 /
  // 60 = 0.05.
  if (n_frm != 0) {
    if (n_frm + n_lfrm == 0)
      dblog_printf(TAG_RCV, DBLOG_INFO, "RECV_TULOG[%s][%d][%u]: n_rcvframe + n_lossframe <= 0", mname(m), m->media_id, d);
    else
      st.frame_loss = static_cast<float>(n_lfrm) / static_cast<float>(n_lfrm + n_frm);
  }
  ratedb_rcv_t* db = m->rcv.p_rtdb_rcv[d];
  int32_t ms = 0;
  // Over more than 100 ms the rate comes from the bytes counted since first_time: 250000 bytes in
  // 2000 ms give 125000 bytes/s. For a shorter or unusable interval the long-term rate of the
  // database stands in, or 0 without one.
  if (has_time(st.first_time) && tmv_sub_2msec(now, &st.first_time, &ms) == 1 && ms > 100) {
    st.rcv_rate = static_cast<uint32_t>(st.rcv_bytes * 1000 / static_cast<uint64_t>(ms));
  } else {
    // Subtracts again only to tell a failed subtraction, which is logged, from an interval that
    // was just too short.
    if (has_time(st.first_time) && tmv_sub_2msec(now, &st.first_time, &ms) != 1)
      dblog_printf(TAG_RCV, DBLOG_ERR, "%s[%s][%d]: tmv_sub_2mec error", "media_log_print_rcv_info", mname(m),
                   m->media_id);
    st.rcv_rate = db != nullptr ? static_cast<uint32_t>(db->rate_long > 0 ? db->rate_long : 0) : 0;
  }
  // Bytes and start time are reset together, as the next rate divides one by the other.
  st.rcv_bytes = 0;
  st.first_time = *now;
  float sndloss = 0;
  if (db != nullptr) {
    if (db->del_pkt_num != 0) {
      // The deleted packets are added to the denominator because neither n_dec nor n_loss includes
      // them: 5 deleted, 90 decoded and 5 lost give 5 / 100 = 0.05.
      sndloss = static_cast<float>(db->del_pkt_num) / static_cast<float>(n_dec + n_loss + db->del_pkt_num);
      dblog_printf(TAG_RCV, DBLOG_DEBUG,
                   "%s[%d][%s:%d][%u]: sndloss %0.4f = del_pkt_num %u / ( n_dec %u + n_loss %u + del_pkt_num %u ). "
                   "ts_first_del %u del_frm_num %u",
                   "media_log_print_rcv_info", m->connect_id, mname(m), m->media_id, d, static_cast<double>(sndloss),
                   db->del_pkt_num, n_dec, n_loss, db->del_pkt_num, db->ts_first_del, db->del_frm_num);
    } else {
      dblog_printf(TAG_RCV, DBLOG_DEBUG, "%s[%d][%s:%d][%u]: sndloss %0.4f. del_pkt_num %u. ts_first_del %u del_frm_num %u",
                   "media_log_print_rcv_info", m->connect_id, mname(m), m->media_id, d, 0.0, db->del_pkt_num,
                   db->ts_first_del, db->del_frm_num);
    }
    db->sndloss = sndloss;
    // Comes after the ratio and the debug lines, which still read the deletion figures.
    ratedb_rcv_clear_delinfo(db);
  }
  const float fps = m->dst_fps[d].fps;
  if (pkts_ok) {
    dblog_printf(TAG_RCV, DBLOG_INFO,
                 "RECV_TULOG[%d][%s:%d][%u]: rcvrate %5d parityrate %5d retryrate %5d targetrate %5d IPloss %0.4f "
                 "decloss %0.4f frameloss %0.3f sndloss %0.4f fps %5.2f",
                 m->connect_id, mname(m), m->media_id, d, kbps(st.rcv_rate), kbps(db != nullptr ? db->rate_a_long : 0),
                 kbps(db != nullptr ? db->rate_b_long : 0), kbps(db != nullptr ? db->target_rate : 0),
                 static_cast<double>(st.ip_loss), static_cast<double>(st.dec_loss), static_cast<double>(st.frame_loss),
                 static_cast<double>(sndloss), static_cast<double>(fps));
    dblog_printf(TAG_RCV, DBLOG_INFO,
                 "RECV_TULOG[%d][%s:%d][%u]: pkt:disorder/loss/rcvr=arq+fec/rcv:\t%4u/%4u/%4u = %4u + %4u/%4u "
                 "frame:loss/rcv:%4u/%4u\n",
                 m->connect_id, mname(m), m->media_id, d, n_dis, n_loss, n_recover, n_arq, n_fec, n_dec, n_lfrm, n_frm);
  }
  // Must follow all the differences above; done earlier, they would come out as 0.
  pv = st;
  tulo_rcv_info_ev_t e{};
  // Without a rate database the event still goes out, with its four rates at 0, even if the log
  // line showed a rate counted from bytes.
  if (db != nullptr) {
    e.rcv_bps = st.rcv_rate * 8;
    e.parity_bps = bps(db->rate_a_long);
    e.retry_bps = bps(db->rate_b_long);
    e.target_bps = db->target_rate * 8;
  } else {
    dblog_printf(TAG_RCV, DBLOG_ERR, "%s[%s][%d]: p_media->rcv.p_rtdb_rcv[%d] is NULL", "media_log_cb_rcv_info",
                 mname(m), m->media_id, d);
  }
  // The RTT belongs to the whole media, so the events of all its destinations carry the same
  // source value.
  e.srtt_us = m->rcv.rcv_rtt.srtt_us;
  e.decloss = st.dec_loss;
  e.iploss = st.ip_loss;
  e.sndloss = sndloss;
  e.fps = fps;
  e.dst = d;
  raise(m, TULO_EV_RCV_INFO, &e, sizeof e);
}

// Returns bytes unchanged, or -1 for a null media or a destination out of range. A packet with
// bytes of 0 or less adds nothing to the byte sum but still counts in byte_pkts.
int32_t media_rcv_stat_add_byte(tulo_media_t* m, uint32_t d, int32_t bytes) {
  if (m == nullptr || d >= TULO_MEDIA_DST_NUM) return -1;
  tulo_media_dst_stat_t& st = m->dst_stat[d];
  // The first packet starts both the byte-rate and the frame-rate interval, so idle time before it
  // does not lower the first rates.
  if (!has_time(st.first_time)) {
    tmv now{};
    tmv_get(&now);
    st.first_time = now;
    m->dst_fps[d].time = now;
  }
  if (bytes > 0) st.rcv_bytes += static_cast<uint64_t>(bytes);
  st.byte_pkts++;
  return bytes;
}

void media_rcv_update_loss_stat(tulo_media_dst_stat_t* qos, uint16_t, uint8_t, int32_t lost, const recvdb_t* db,
                                uint32_t flag) {
  if (qos == nullptr) return;
  // A value of 0 or less leaves the cumulative loss alone; it never takes back a loss counted
  // earlier.
  if (lost > 0) qos->lost_pkts += static_cast<uint32_t>(lost);
  qos->rcv_pkts++;
  qos->decoded++;
  if (flag != 0) qos->disordered++;
  // Without a sequence step the packet is counted above, but the step marks stay where they are.
  if (db == nullptr || db->cycles < 0 || db->prev_seq == db->last_seq) return;
  // Compares the totals rather than testing lost, so a loss booked by a call that returned early
  // still shows at the next step. A gap of 5 packets is one loss event, though lost_pkts grows by
  // 5.
  if (qos->lost_pkts != qos->step_lost)
    qos->loss_events++;
  else
    qos->lossfree_steps++;
  qos->step_lost = qos->lost_pkts;
  qos->step_pkts = qos->rcv_pkts;
}

// The caller must hold the send lock, which is asserted on entry. Each log_id from 0 to 4 selects
// one fixed text, so the numbers must agree with those the ring buffer passes.
void media_log_ringbuf_logpkt_write(void* media, uint32_t log_id, uint32_t seq_from, uint32_t seq_to) {
  auto* m = static_cast<tulo_media_t*>(media);
  media_snd_assert_held(m);
  if (m == nullptr || m->p_ses_db == nullptr || m->p_ses_db->p_logpkt == nullptr) return;
  logpkt_t* lp = m->p_ses_db->p_logpkt;
  // With no open send file for this media, it returns before reading the clock, and an unknown
  // log_id is not reported either.
  if (logpkt_snd_getfile(lp, m->media_id, m->connect_id) == nullptr) return;
  tmv now{};
  tmv_get(&now);
  const long s = static_cast<long>(now.sec);
  const long us = now.usec;
  switch (log_id) {
    case 0:
      logpkt_snd_write(lp, m->media_id, m->connect_id, "%ld.%06ld ######## shaper refresh delete : seq %5u - %5u ######\n", s, us, seq_from, seq_to);
      break;
    case 1:
      logpkt_snd_write(lp, m->media_id, m->connect_id, "%ld.%06ld ######## delete pkts to expire send time : seq %5u - %5u ######\n", s, us, seq_from, seq_to);
      break;
    case 2:
      // This case concerns a single packet: only seq_from is written and seq_to is ignored.
      logpkt_snd_write(lp, m->media_id, m->connect_id, "%ld.%06ld ######## delete retry pkt to expire send time : seq %5u ######\n", s, us, seq_from);
      break;
    case 3:
      logpkt_snd_write(lp, m->media_id, m->connect_id, "%ld.%06ld ######## force set sent : seq %5u - %5u ######\n", s, us, seq_from, seq_to);
      break;
    case 4:
      logpkt_snd_write(lp, m->media_id, m->connect_id, "%ld.%06ld ######## force delete : seq %5u - %5u ######\n", s, us, seq_from, seq_to);
      break;
    default:
      // An unknown id goes to the debug log and leaves no line in the packet log.
      dblog_printf(TAG_SND, DBLOG_ERR, "%s[%d][%s:%d]: log_id %d is wrong", "media_log_ringbuf_logpkt_write",
                   m->connect_id, mname(m), m->media_id, static_cast<int32_t>(log_id));
      break;
  }
}
