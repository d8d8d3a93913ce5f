/*
 * Applies received RTCP feedback to a media: its round trips, loss ratios, sending rate, SRTP
 * rollover index and picture requests. rtcprecv_init_cond_conf fills the slot table at media
 * start; afterwards each slot casts its void pointer back to the media, checks the direction and
 * the pointers it needs, and hands the work to a helper or a QoS module. The callbacks share state
 * between them: the RR slot stores the RTT that the full-intra gate later reads, and the ST_RC
 * time noted by the APP slot decides how the RR slot judges the channel. The bl_rcv_tulo_ver pair
 * carries the peer version decision across the SR, RR, APP, SSRC and CNAME slots.
 */
#include "tulo/rtp/rtcprecv.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "tulo/control/tulo_fo_snd.h"
#include "tulo/control/tulo_media.h"
#include "tulo/control/tulo_media_cb.h"
#include "tulo/control/tulo_ses_db.h"
#include "tulo/control/tulo_mcu.h"
#include "tulo/media/send/shaper_media.h"
#include "tulo/media/arc/rtpchannel_arc.h"
#include "tulo/media/cond/rtcprecv_cond.h"
#include "tulo/media/arc/rc_snd.h"
#include "tulo/media/arq/rtpchannel_arq.h"
#include "tulo/rtp/rtcp_app.h"
#include "tulo/rtp/rtcp_app_lost.h"
#include "tulo/rtp/rtcp_app_qos.h"
#include "tulo/rtp/rtcp_app_rate.h"
#include "tulo/rtp/rtcp_app_del.h"
#include "tulo/rtp/rtcp_app_syc.h"
#include "tulo/rtp/rtcp_psfb.h"
#include "tulo/rtp/rtcp_session.h"
#include "tulo/rtp/rtcpsend.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/rtp/rtpstack_api.h"
#include "tulo/rtp/rtpstack_srtp.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/logplot.h"
#include "tulo/runtime/ratedb.h"
#include "tulo/runtime/tulo_ctr.h"

namespace {

constexpr const char* TAG = "TU_CRCV_";
constexpr uint32_t kSyncMode = 2;  // qos[Q_SYC]: sync mode, no SR timing
constexpr int32_t kErrLogSec = 1;

tulo_media_t* media_of(void* p) { return static_cast<tulo_media_t*>(p); }
const char* mname(const tulo_media_t* m) { return tulo_media_name(m->media_type); }
const tulo_msg_api_t* msg_api(const tulo_media_t* m) { return m->p_ctr != nullptr ? m->p_ctr->msg_api : nullptr; }

// Per-packet error lines: one a second per media.
bool err_line(tulo_media_t* m) { return tulo_ratelimit_period(&m->rtcp_rcv_rl, kErrLogSec); }

// The all-zero time stands for "never happened", so a zeroed state needs no separate valid flag.
bool tmv_set(const tmv& t) { return t.sec != 0 || t.usec != 0; }

// Milliseconds from t to now, when t is set and the difference can be formed.
[[nodiscard]] bool ms_since(const tmv& now, const tmv& t, int32_t* ms) {
  // An unset time ends here before any subtraction, so callers can take false as "no earlier
  // event". *ms may be read only after true.
  if (!tmv_set(t) || tmv_sub_2msec_check(&now, &t) != 1) return false;
  return tmv_sub_2msec(&now, &t, ms) == 1;
}

// The first-packet notice and the links' report time-outs look at it.
void count_rtcp(tulo_media_t* m) {
  m->rtcp_rcv_cnt++;
  tulo_media_kick(m);
  for (uint32_t i = 0; i < m->n_link && i < TULO_MEDIA_LINK_MAX; i++) tulo_media_kick(m->p_link[i]);
}

// A media without session settings gets the default settings. They are static, so the returned
// reference stays valid after the call.
const tulo_cond_conf_t& cond(const tulo_media_t* m) {
  static const tulo_cond_conf_t defaults{};
  return m->p_ses_db != nullptr ? m->p_ses_db->cond_conf : defaults;
}

// The DLSR sub-condition from one report block's DLSR, and the RR
// time-out cleared, under the media's condition lock.
void update_dlsr_rr(tulo_media_t* m, int64_t dlsr_ms) {
  // The lock object starts empty and takes the mutex only when the media has one. It is held to
  // the end of the function, so both sub-condition words change under the same lock.
  std::unique_lock<std::recursive_mutex> lk;
  if (m->snd.cond_mutex != nullptr) lk = std::unique_lock<std::recursive_mutex>(*m->snd.cond_mutex);
  const tulo_cond_conf_t& c = cond(m);
  uint32_t& dl = m->snd.cond_sub[COND_SUB_DLSR];
  // Hysteresis: a raised state ends only below dlsr_badvbad_end_ms, and VERYBAD never steps down
  // to BAD. With assumed limits end 100, bad 200 and very bad 400, the DLSR values 250, 150, 450,
  // 250, 90 give BAD, BAD, VERYBAD, VERYBAD, GOOD.
  if (dl != COND_GOOD && dlsr_ms < c.dlsr_badvbad_end_ms) {
    dl = COND_GOOD;
  } else if (dl != COND_VERYBAD) {
    // The higher limit is tested first, since a value above it normally exceeds the lower one too
    // and would otherwise stop at BAD.
    if (dlsr_ms > c.dlsr_vbad_start_ms)
      dl = COND_VERYBAD;
    else if (dlsr_ms > c.dlsr_bad_start_ms)
      dl = COND_BAD;
  }
  m->snd.cond_sub[COND_SUB_RR] = COND_GOOD;
}

// A ROC hand-over moves the receiving SRTP stream's index: taken only from
// a compound that SRTCP authenticated (the channel drops every other one
// when the receiving wrapper authenticates RTCP).
bool rtcp_authenticated(const tulo_media_t* m) {
  // A media without a receiving wrapper counts as unauthenticated, so a ROC in plain RTCP never
  // reaches the SRTP engine.
  const tulo_srtp_t* w = m->p_srtp[TULO_SRTP_RCV];
  return w != nullptr && tulo_srtp_is_authenticated(w, TULO_SRTP_KIND_RTCP);
}

void set_roc(tulo_media_t* m, uint32_t ssrc, uint32_t roc, uint16_t seq, const char* what) {
  if (!rtcp_authenticated(m)) {
    // The rate limit covers the log line alone; the hand-over is dropped whether or not it is
    // logged.
    if (err_line(m))
      dblog_printf(TAG, DBLOG_WARNING, "%c%c_%c[%s:%d]: %s without SRTCP authentication -> ignored", TULO_FN3,
                   mname(m), m->media_id, what);
    return;
  }
  // The engine keeps the index where it is when the pair lies behind it.
  if (rtpstack_srtp_set_roc(m->p_rtp, ssrc, roc, seq) != 1) return;
  // Reached only after the engine took the pair. A refused pair leaves srtp_roc_req as it was, so
  // the periodic requests go on until a usable answer arrives.
  if (m->rcv.srtp_roc_req > 0) {
    dblog_printf(TAG, DBLOG_INFO, "%s[%s:%u]: RTCP_APP_ST_ROC is received -> stop periodical ROC REQ", __func__,
                 mname(m), m->media_id);
    m->rcv.srtp_roc_req = 0;
  }
}

void raise_event(tulo_media_t* m, uint32_t ev, uint32_t mask_bit, void* data, uint32_t len) {
  tulo_ctr_ctx_t* c = m->p_ctr;
  // An event needs a registered host callback and its bit in the mask. The data handed over here
  // lies on the caller's stack, so the host must copy whatever it wants to keep after returning.
  if (c == nullptr || c->usr_cb == nullptr || (c->usr_cb_mask & mask_bit) == 0) return;
  c->usr_cb(c->usr_cb_ctx, ev, data, len, m->media_id);
}

void log_old_peer(const tulo_media_t* m, const char* fn) {
  dblog_printf(TAG, DBLOG_INFO, "%s[%s:%d]: tulo ver : rmt less than 0x%08x. local 0x%08x", fn, mname(m),
               m->media_id, RTCPRECV_PEER_VER_MIN, TULO_VERSION_WORD);
}

// Returns 0 when there is no RTCP session, which callers treat like a peer that has sent no
// version report.
uint32_t session_has_ver(const tulo_media_t* m) {
  uint32_t v = 0;
  if (m->p_rtcp_s != nullptr) rtcp_get_bl_rcv_tulo_ver(m->p_rtcp_s, &v);
  return v;
}

// The common start of a feedback record: fields not named here are zero, and -1 marks an output
// nobody has set. kind becomes the bool argument of the shaper calls.
rtpchannel_fb_prm_t fb_of(tulo_media_t* m) {
  rtpchannel_fb_prm_t fb{};
  fb.media = m;
  fb.kind = 1;
  fb.result = -1;
  fb.rate = -1;
  return fb;
}

void arc_feedback(const rtpchannel_fb_prm_t& fb) {
  // 0 no rate decided, -1 no RTP shaper: nothing to set either way
  (void)shaper_media_set_rate(fb.media, fb.kind != 0, rtpchannel_arc_rcv_feedback(fb));
}

void rr_link_conditions(tulo_media_t* m, const rtcp_rr_info_t* rr, const tmv& now, double a, double b) {
  // DLSR counts 1/65536 seconds, so 32768 becomes 500000 us and then 500 ms, the unit of the
  // condition limits.
  update_dlsr_rr(m, ntp32_2usec(rr->dlsr) / 1000);

  int32_t ms = 0;
  // True while the last ST_RC is within its time-out. A negative age is excluded first because the
  // unsigned cast would turn it into a huge one, and the product is formed in 64 bits because
  // 5000000 ms times 1000 no longer fits in 32.
  const bool arc_recent = ms_since(now, m->snd.arc_rpt_time, &ms) && ms >= 0 &&
                          static_cast<uint64_t>(ms) * 1000 <= m->snd.arc_rpt_timeout_us;
  // With ARC off, or with ST_RC reports still coming in, an RR just triggers the channel check.
  // Otherwise the RR's loss maxima go into the send rates first, and the ARC mode picks who acts
  // on them.
  if (m->qos[Q_ARC] == ARC_QOS_OFF || arc_recent) {
    rtcprecv_check_channel_condition(m);
  } else {
    ratedb_snd_update_lossratio(media_snd_rates_ctrl(m), &now, a, b);
    const uint32_t mode = m->p_ses_db != nullptr ? m->p_ses_db->arc_mode : 0;
    if (mode == ARC_MODE_CARC) {
      // This record has no payload or subtype, unlike the one an ST_RC sub-packet produces through
      // rtcprecv_app_fb.
      arc_feedback(fb_of(m));
    } else {
      rtcprecv_check_channel_condition(m);
    }
  }
  // The initialiser follows the member order of the event record, in which b stands before a;
  // swapping them would compile and silently exchange the two loss ratios for the host.
  rtcprecv_rr_info_t info{m->snd.rtt_max_us, m->snd.rtt_us, b, a, rr->jitter, 0};
  raise_event(m, RTCPRECV_EV_RR_INFO, RTCPRECV_EVMASK_RR_INFO, &info, sizeof info);
}

void app_st_rtt(tulo_media_t* m, const rtcp_pkt_info_t* p, const tmv& now) {
  const uint32_t r = ntp32_2usec(p->st_rtt);
  // Tested before anything is stored, so an outlier leaves the last value, the average and their
  // time untouched. Exactly 5000000 us still passes.
  if (r > RTCPRECV_ST_RTT_MAX_US) {
    if (err_line(m)) dblog_printf(TAG, DBLOG_NOTICE, "RTCP_APP_ST_RTT: RTT outlier %u [us] -> skip", r);
    return;
  }
  tulo_media_rcv_rtt_t& t = m->rcv.rcv_rtt;
  t.rtt_us = r;
  // Moving average with a weight of one tenth for the new sample: 100000 us followed by 200000 us
  // gives 110000 us. An average of 0 means no sample yet, and the first one is then taken over
  // whole instead of being averaged with zero.
  t.srtt_us = t.srtt_us == 0 ? r : tulo_trunc_sat<uint32_t>(0.9 * t.srtt_us + 0.1 * r);
  t.time = now;
  if (m->p_ses_db != nullptr && m->p_ses_db->p_logplot != nullptr && m->p_plot_rcv != nullptr)
    logplot_put_rtt(m->p_ses_db->p_logplot, m->p_plot_rcv, &now, t.rtt_us, t.srtt_us);
}

void psfb_full_intra(tulo_media_t* m, const rtcp_pkt_info_t* p, const tmv& now) {
  // Set further down once the host has been asked, so repeated PLI or FIR packets do not ask for a
  // second picture while the first is pending.
  if (m->snd.bl_wait_idr != 0) {
    dblog_printf(TAG, DBLOG_INFO, "%c%c_%c[%s:%d]: don't request full intra pic because waiting it now.", TULO_FN3,
                 mname(m), m->media_id);
    return;
  }
  if (tulo_media_snd_chk_accept_full_intra_pic_req(m, &now) != 1) return;
  const uint32_t links = std::min<uint32_t>(m->n_link, TULO_MEDIA_LINK_MAX);
  for (uint32_t i = 0; i < links; ++i) {
    if (m->p_link[i] == nullptr) {
      dblog_printf(TAG, DBLOG_WARNING, "%c%c_%c[%s:%d]: p_other_media[%d] is NULL", TULO_FN3, mname(m), m->media_id,
                   static_cast<int>(i));
      continue;
    }
    // One linked media that refuses stops the request for the whole group. Up to here nothing has
    // been changed, so returning needs no undoing. A null link is skipped and does not count as a
    // refusal.
    if (tulo_media_snd_chk_accept_full_intra_pic_req(m->p_link[i], &now) != 1) return;
  }
  // The dispatcher passes just PLI and FIR to this function, so whatever is not PLI is FIR.
  const uint32_t kind = p->ic == RTCP_PSFB_FMT_PLI ? RTCP_PSFB_KIND_PLI : RTCP_PSFB_KIND_FIR;
  // Waiting only for a picture the host was asked for: after a refused send
  // (logged there) the peer's next request may ask again.
  if (tulo_fo_snd_iframe_req(msg_api(m), tulo_media_get_word(m), m->connect_id, kind, 0) != 1) return;
  // Starts the interval that the gate measures for this media. The linked media receive the wait
  // flag below but not the accept time, so their own interval is not restarted.
  m->snd.fir_accept_time = now;
  m->snd.bl_wait_idr = 1;
  for (uint32_t i = 0; i < links; ++i)
    if (m->p_link[i] != nullptr) m->p_link[i]->snd.bl_wait_idr = 1;
}

void psfb_ack(tulo_media_t* m, const rtcp_pkt_info_t* p, const tmv& now) {
  rtpchannel_psfb_ack_prm_t rec{m, 0, p->ack_cnt, -1, static_cast<uint16_t>(p->ack_seq)};
  // Counts the packets sent after the acknowledged one: last sent 105 and acknowledged 100 give 5.
  // An acknowledgement of the newest packet, or of one ahead of it, gives 0 rather than a negative
  // number cast to unsigned.
  const int32_t d = rtp_seq_diff(m->snd.last_sent_seq, rec.seq);
  rec.inflight = d > 0 ? static_cast<uint32_t>(d) : 0;
  tmv sent{};
  int32_t us = 0;
  // elapsed_us keeps its -1 when there is no sender, the send time of that sequence number is not
  // available, or the difference cannot be formed.
  if (m->snd.p_sender != nullptr && m->snd.p_sender->sent_time(m, rec.seq, &sent) &&
      tmv_sub_2usec_check(&now, &sent) == 1 && tmv_sub_2usec(&now, &sent, &us) == 1)
    rec.elapsed_us = us;
  if (m->snd.p_arc.ptr == nullptr) return;
  // -1 only without an ARC object, which was just looked at.
  (void)rtpchannel_arc_rcv_psfb_ack(rec);
}

void psfb_app(tulo_media_t* m, const rtcp_pkt_info_t* p) {
  if (p->app_type == PSFB_APP_ROC) {
    // A ROC concerns the stream we receive, while a ROC request concerns the stream we send. Each
    // is therefore checked against the opposite direction.
    if (tulo_media_is_rcv(m)) {
      set_roc(m, p->ssrc, p->roc, p->roc_seq, "PSFB_APP_ROC");
    } else if (err_line(m)) {
      dblog_printf(TAG, DBLOG_WARNING, "%c%c_%c[%s:%d]: received PSFB_APP_ROC but receiver is inactive", TULO_FN3,
                   mname(m), m->media_id);
    }
    return;
  }
  if (p->app_type == PSFB_APP_ROC_REQ) {
    if (!tulo_media_is_snd(m)) {
      if (err_line(m))
        dblog_printf(TAG, DBLOG_WARNING, "%c%c_%c[%s:%d]: received PSFB_APP_ROC_REQ but sender is inactive",
                     TULO_FN3, mname(m), m->media_id);
      return;
    }
    uint32_t roc = 0;
    uint16_t seq = 0;
    // The peer asks about our outgoing stream, so the lookup uses the SSRC of our own session and
    // not the one in the packet.
    const uint32_t own = m->p_rtcp_s != nullptr ? m->p_rtcp_s->ssrc : 0;
    if (rtpstack_srtp_get_roc(m->p_rtp, own, &roc, &seq) != 1) return;
    const uint32_t prms[2] = {seq, roc};
    // held back by the request limit: the peer asks again
    (void)rtcpsend_psfb_pkt(m, RTCP_PSFB_KIND_APP, PSFB_APP_ROC, prms);
    return;
  }
  if (err_line(m)) dblog_printf(TAG, DBLOG_ERR, "Invalid RTCP_PSFB_APP type:%d", static_cast<int>(p->app_type));
}

}  // namespace

rtcprecv_cb_tbl_t* rtcprecv_init_cond_conf(tulo_media_t* m, uint32_t sides) {
  if (m == nullptr || m->p_ses_db == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: p_media or its session settings are NULL", TULO_FN3);
    return nullptr;
  }
  tulo_ses_db_t& db = *m->p_ses_db;
  rtcprecv_cb_tbl_t& t = db.rtcp_cb_tbl;
  // Clears the table before filling it, so a slot without an assignment below is null. The table
  // belongs to the session settings, and a later media start on them writes the same pointers
  // again.
  t = rtcprecv_cb_tbl_t{};
  t.fn[RTCPRECV_CB_RTCPPKT] = rtcprecv_rtcppkt_callback;
  t.fn[RTCPRECV_CB_SR] = rtcprecv_sr_callback;
  t.fn[RTCPRECV_CB_RR] = rtcprecv_rr_callback;
  t.fn[RTCPRECV_CB_APP] = rtcprecv_app_callback;
  t.fn[RTCPRECV_CB_PSFB] = rtcprecv_psfb_callback;
  t.fn[RTCPRECV_CB_SSRC_COLLISION] = rtcprecv_rtcp_ssrc_collision;
  t.fn[RTCPRECV_CB_NEW_SSRC] = rtcprecv_new_ssrc_callback;
  t.fn[RTCPRECV_CB_ADDR] = rtcprecv_rtcp_addr_callback;
  t.fn[RTCPRECV_CB_CNAME] = rtcprecv_cname_changed_callback;
  t.fn[RTCPRECV_CB_GET_TIME] = rtcprecv_get_time_callback;
  // A start that does not include the sending side ends here and leaves the shared condition
  // settings and the AARC thresholds as they are.
  if ((sides & TULO_MEDIA_SND) == 0) return &t;

  tulo_cond_conf_t& c = db.cond_conf;
  // The result decides just the log line; the thresholds below are computed from the settings in
  // either case.
  if (tulo_cond_conf_read(&c, db.conf_dir) == 1)
    dblog_printf(TAG, DBLOG_INFO, "%c%c_%c[%s:%d]: read cond param from '%s%s'", TULO_FN3, mname(m), m->media_id,
                 db.conf_dir, TULO_COND_CONF_FILE);
  // The start threshold is the larger of a share of the maximum rate and a fixed minimum, in
  // bytes. With max_rate 250000, ratio 0.5 and a minimum of 400000 bps, the candidates are 125000
  // and 50000, and 125000 is used.
  const uint32_t by_ratio = tulo_trunc_sat<uint32_t>(static_cast<double>(m->snd.max_rate) * c.aarc_start_rate_ratio);
  const uint32_t by_min = c.aarc_start_min_rate_bps > 0 ? static_cast<uint32_t>(c.aarc_start_min_rate_bps / 8) : 0;
  m->snd.start_vrate_byte = std::max(by_ratio, by_min);
  // A zero or negative setting becomes 0; cast directly, a negative one would wrap to a threshold
  // near the top of the 32-bit range.
  m->snd.end_vrate_byte = c.aarc_end_bps > 0 ? static_cast<uint32_t>(c.aarc_end_bps / 8) : 0;
  m->snd.end_counttime = c.aarc_end_cont_time_ms > 0 ? static_cast<uint32_t>(c.aarc_end_cont_time_ms) : 0;
  dblog_printf(TAG, DBLOG_INFO, "%c%c_%c[%s:%d]: start_vrate_byte %u end_vrate_byte %u end_counttime %u ms",
               TULO_FN3, mname(m), m->media_id, m->snd.start_vrate_byte, m->snd.end_vrate_byte, m->snd.end_counttime);
  return &t;
}

int32_t rtcprecv_get_sr_ntp_callback(void* media, ntp64_t* out, uint32_t lsr) {
  tulo_media_t* m = media_of(media);
  if (m == nullptr || out == nullptr) return -1;
  if (m->snd.p_sr != nullptr) return rtcpsend_get_sr_ntp(m->snd.p_sr, out, lsr);
  if (m->qos[Q_SYC] == kSyncMode)
    *out = ntp64_t{0, 0};
  else
    ntp64_get_now(out, nullptr);
  return 1;
}

int32_t tulo_media_snd_chk_accept_full_intra_pic_req(tulo_media_t* m, const tmv* now) {
  if (m == nullptr || now == nullptr) return 0;
  // The RTT word is written by the RR slot and read here once, so both time tests and their log
  // lines work with the same value.
  const uint32_t w = m->snd.rtt_us;
  const uint32_t off = m->snd.p_ireq_prm != nullptr ? m->snd.p_ireq_prm->psfb_intval_offset_us : 0;
  int32_t ms = 0;
  // The sum is formed in 64 bits so that a large offset plus RTT cannot wrap. An offset of 500000
  // us and an RTT of 80000 us give 580 ms: a request after 579 ms is refused, one after 580 ms
  // goes on to the next test.
  if (ms_since(*now, m->snd.fir_accept_time, &ms) && static_cast<int64_t>(ms) < (static_cast<int64_t>(off) + w) / 1000) {
    dblog_printf(TAG, DBLOG_DEBUG, "%s[%s:%d]: removed RTCP_PSFB interval %d ms < rtt %u us + psfb_intval_offset_us %u us",
                 __func__, mname(m), m->media_id, ms, w, off);
    return 0;
  }
  media_sender_t* snd = m->snd.p_sender;
  const tmv fipic = snd != nullptr ? snd->fipic_time(m) : tmv{};
  // A full intra picture sent less than one RTT ago may still be on its way, so the peer may have
  // asked before seeing it. With no sender the time is unset and this test is passed.
  if (ms_since(*now, fipic, &ms) && static_cast<int64_t>(ms) < static_cast<int64_t>(w) / 1000) {
    dblog_printf(TAG, DBLOG_DEBUG,
                 "%s[%s:%d]: latest full intra picture is not received yet. now [%d.%06d] - sent [%d.%06d] = diff %d ms "
                 "< rtt_ewma %d us",
                 __func__, mname(m), m->media_id, static_cast<int>(now->sec), now->usec,
                 static_cast<int>(fipic.sec), fipic.usec, ms, static_cast<int>(w));
    return 0;
  }
  if (snd != nullptr && snd->ring_has_fipic(m)) {
    dblog_printf(TAG, DBLOG_DEBUG, "%s[%s:%d]: ringbuf has already full intra picture", __func__, mname(m),
                 m->media_id);
    return 0;
  }
  return 1;
}

void rtcprecv_get_tulo_ver(tulo_media_t* m, uint8_t qos_stat_ver, uint32_t version) {
  // The first report wins: further ones are ignored while [0] is set. The slots for a new SSRC and
  // a changed CNAME call media_reset_rcv_tulo_ver so that the next source is recorded afresh.
  if (m == nullptr || m->bl_rcv_tulo_ver[0] != 0) return;
  if (tulo_media_is_rcv(m) && m->peer_version == 0 && qos_stat_ver != 0 && version >= RTCPRECV_PEER_VER_MIN)
    dblog_printf(TAG, DBLOG_INFO, "%s[%s:%d]: set NACK_FMT_BR", __func__, mname(m), m->media_id);
  m->rmt_tulo_ver = version;
  m->bl_rcv_tulo_ver[0] = 1;
  dblog_printf(TAG, DBLOG_INFO, "%s[%s:%d]: tulo ver : recv from rmt 0x%08x. local 0x%08x", __func__, mname(m),
               m->media_id, version, TULO_VERSION_WORD);
  // Compares the upper 16 bits alone: 0x02030001 and 0x02030500 count as equal, while 0x02040000
  // differs from both. A peer_version of 0 means that nothing was configured to compare with.
  if (m->peer_version != 0 && (m->peer_version >> 16) != (version >> 16))
    dblog_printf(TAG, DBLOG_WARNING, "%s[%s:%d]: remote tulo ver is different : recv 0x%08x. usr set 0x%08x",
                 __func__, mname(m), m->media_id, version, m->peer_version);
}

void rtcprecv_app_fb(tulo_media_t* m, const rtcprecv_app_arg_t* a, rtpchannel_fb_prm_t* out) {
  if (out == nullptr) return;
  *out = fb_of(m);
  // The record is already filled with defaults at this point, so a missing argument still leaves
  // the caller a defined one.
  if (a == nullptr || a->info == nullptr) return;
  // The record borrows the payload, and for multicast the address, from the callback argument, so
  // it must not be kept beyond the callback.
  out->data = a->info->payload;
  out->subtype = a->info->ic;
  out->rtcp_len = a->info->len;
  // Retransmissions go to the configured peer; only a multicast sender
  // learns a destination from a NACK's source.
  if (m != nullptr && m->bl_mcast != 0 && a->addr != nullptr) {
    out->src_addr = a->addr;
    out->src_addrlen = a->addrlen;
  }
}

int32_t rtcprecv_rtcppkt_callback(void* media, void* arg) {
  tulo_media_t* m = media_of(media);
  auto* s = static_cast<rtcp_s*>(arg);
  if (m == nullptr || s == nullptr) return 1;
  // The counter counts callback runs rather than datagrams: a compound that runs this slot, the RR
  // slot and the APP slot twice adds 4.
  count_rtcp(m);
  tulo_session_t* ses = m->p_ses_db != nullptr ? m->p_ses_db->p_self : nullptr;
  // A compound with no bytes or with a size beyond the receive buffer is not forwarded, though it
  // has been counted.
  if (s->rcvsize > 0 && s->rcvsize <= RTCP_RCV_PKT_SIZE)
    mcu_rtcpforward(ses, m->connect_id, m->media_id, s->rcv_pkt, s->rcvsize);
  return 1;
}

int32_t rtcprecv_sr_callback(void* media, void* arg) {
  tulo_media_t* m = media_of(media);
  auto* p = static_cast<const rtcp_pkt_info_t*>(arg);
  if (m == nullptr) return 1;
  count_rtcp(m);
  if (!tulo_media_is_rcv(m) || p == nullptr || m->p_rtcp_s == nullptr) return 1;
  rtcp_s* s = m->p_rtcp_s;
  // The loss ratios of the first receive database are scaled by 2^32 for the next reports: 0.25
  // becomes 1073741824. A ratio of 1.0 would need 2^32 itself, hence the saturating conversion to
  // 4294967295.
  if (const ratedb_rcv_t* db = m->rcv.p_rtdb_rcv[0]) {
    constexpr double k32 = 4294967296.0;
    rtcp_set_snd_lost(s, p->ssrc, tulo_trunc_sat<uint32_t>(db->loss_long * k32));
    rtcp_set_snd_lost2(s, p->ssrc, tulo_trunc_sat<uint32_t>(db->loss * k32), tulo_trunc_sat<uint32_t>(db->dec_loss * k32));
  }
  rtcp_set_peer_ssrc(s, p->ssrc);
  // With [1] set the version question is settled and an SR changes nothing, unless a version
  // report has come in since while [0] is still clear. Then the state is reset, and if that clears
  // [1] the decision is made again below.
  if (m->bl_rcv_tulo_ver[1] != 0) {
    if (session_has_ver(m) != 0 && m->bl_rcv_tulo_ver[0] == 0) {
      media_reset_rcv_tulo_ver(m, 0);
      dblog_printf(TAG, DBLOG_INFO, "%s[%s:%d]: prev RTCP_APP_ST_QOS_STAT Ver0, but cur Ver1.", __func__, mname(m),
                   m->media_id);
    }
    if (m->bl_rcv_tulo_ver[1] != 0) return 1;
  }
  if (session_has_ver(m) != 0) {
    // [1] stays clear on this path, so the next SR looks at the version state again; the other
    // branch sets it and thereby logs the old peer once.
    if (m->bl_rcv_tulo_ver[0] == 0) media_snd_tulo_ver_on(m);
  } else {
    media_snd_tulo_ver_off(m);
    m->bl_rcv_tulo_ver[1] = 1;
    if (m->bl_rcv_tulo_ver[0] == 0) log_old_peer(m, __func__);
  }
  return 1;
}

int32_t rtcprecv_rr_callback(void* media, void* arg) {
  tulo_media_t* m = media_of(media);
  auto* rr = static_cast<const rtcp_rr_info_t*>(arg);
  if (m == nullptr) return 1;
  count_rtcp(m);
  if (!tulo_media_is_snd(m) || rr == nullptr || m->p_rtcp_s == nullptr) return 1;
  rtcp_s* s = m->p_rtcp_s;
  // tuFecE reads both words in its shaper pass: they are stored whole.
  uint32_t rtt_max = 0, rtt = 0;
  rtcp_get_rr_rtt_max(s, &rtt_max, &rtt);
  m->snd.rtt_max_us.store(rtt_max, std::memory_order_relaxed);
  m->snd.rtt_us.store(rtt, std::memory_order_relaxed);
  tulo_media_send_configure(m);
  double a = 0, b = 0;
  // An unlinked media passes its largest RTT to ARQ. A linked one fetches the two loss maxima
  // instead, which rr_link_conditions uses below.
  if (m->n_link == 0) {
    rtpchannel_arq_set_rtt(m, m->snd.rtt_max_us);
  } else {
    rtcp_get_lost2_max(s, &a, &b);
  }
  rtcp_set_app_rate(s, m->snd.total_rate, m->snd.enc_rate);
  tmv now{};
  // One time is taken for both the link conditions and the sync offset, so they refer to the same
  // instant.
  tmv_get(&now);
  if (m->n_link != 0) rr_link_conditions(m, rr, now, a, b);
  media_update_sync_rtt_offset(m, &now);
  uint32_t valid = 0;
  (void)rtcpsend_check_rr_lsr(m->snd.p_sr, rr->lsr, &valid);  // valid stays 0 when no SR matches
  media_snd_tulo_ver_off(m);
  if (m->bl_rcv_tulo_ver[1] == 0) {
    m->bl_rcv_tulo_ver[1] = 1;
    if (session_has_ver(m) == 0) log_old_peer(m, __func__);
  }
  return 1;
}

int32_t rtcprecv_app_callback(void* media, void* arg) {
  tulo_media_t* m = media_of(media);
  auto* a = static_cast<const rtcprecv_app_arg_t*>(arg);
  if (m == nullptr) return 1;
  count_rtcp(m);
  if (a == nullptr || a->info == nullptr) return 1;
  const rtcp_pkt_info_t* p = a->info;
  tmv now{};
  tmv_get(&now);
  const bool snd = tulo_media_is_snd(m);
  const bool rcv = tulo_media_is_rcv(m);
  switch (p->ic) {
    case ST_RTT:
      // An RTT report is used only when it is marked as concerning our own SSRC; one about another
      // source would distort the average.
      if (rcv && p->bl_own_ssrc != 0) app_st_rtt(m, p, now);
      break;
    case ST_RC:
      if (snd && m->snd.p_arc.ptr != nullptr) {
        // Noted before the feedback runs. The RR slot compares this time with its time-out and
        // falls back to RR loss once the reports stop.
        m->snd.arc_rpt_time = now;
        rtpchannel_fb_prm_t fb{};
        rtcprecv_app_fb(m, a, &fb);
        arc_feedback(fb);
      }
      break;
    case ST_NACK:
    case ST_NACK2:
      if (snd && m->snd.p_arq.ptr != nullptr) {
        rtpchannel_fb_prm_t fb{};
        rtcprecv_app_fb(m, a, &fb);
        // The module returns the bytes it queued for retransmission, and the shaper is told about
        // them so that they are accounted for beside the regular media.
        shaper_media_add_byte(m, fb.kind != 0, rtpchannel_arq_rcv_nack(fb));
      }
      break;
    case ST_LOS2:
      if (snd && m->p_rtcp_s != nullptr) {
        double l0 = 0, l1 = 0;
        // Takes the maxima held by the session rather than the values of this one sub-packet, as
        // the RR slot does.
        rtcp_get_lost2_max(m->p_rtcp_s, &l0, &l1);
        ratedb_snd_update_lossratio(media_snd_rates_ctrl(m), &now, l0, l1);
      }
      break;
    case ST_QOS_STAT: {
      uint32_t started = 0;
      // Must come before the AARC stop, which takes the started flag filled in here.
      media_chk_rmt_arc(m, p->arc, &started);
      if (m->bl_lowrate != 0) media_rcv_qos_stat_stop_aarc(m, started);
      rtcprecv_get_tulo_ver(m, p->qos_stat_ver, p->tulo_ver);
      break;
    }
    case ST_RATE:
      if (rcv && m->p_rtcp_s != nullptr) {
        uint32_t total = 0, data = 0;
        rtcp_get_app_rate(m->p_rtcp_s, &total, &data);
        // The loop is bounded by the count and by the array size, and empty destinations are
        // skipped, so each existing receive database gets the same pair.
        for (uint32_t i = 0; i < m->rcv.n_dst && i < TULO_MEDIA_DST_NUM; ++i)
          if (m->rcv.p_rtdb_rcv[i] != nullptr) ratedb_rcv_set_targetrate(m->rcv.p_rtdb_rcv[i], total, data);
      }
      break;
    case ST_DEL:
      if (rcv && m->p_rtcp_s != nullptr) {
        uint32_t ts = 0, pkts = 0, frms = 0;
        rtcp_get_app_del(m->p_rtcp_s, &ts, &pkts, &frms);
        for (uint32_t i = 0; i < m->rcv.n_dst && i < TULO_MEDIA_DST_NUM; ++i)
          if (m->rcv.p_rtdb_rcv[i] != nullptr) ratedb_rcv_add_delinfo(m->rcv.p_rtdb_rcv[i], ts, pkts, frms);
      }
      break;
    case ST_SYC:
      if (snd && m->bl_dummy != 0 && m->p_rtcp_s != nullptr) {
        uint32_t v[3] = {};
        rtcp_get_app_syc(m->p_rtcp_s, &v[0], &v[1], &v[2]);
        raise_event(m, RTCPRECV_EV_SYC_INFO, RTCPRECV_EVMASK_SYC_INFO, v, sizeof v);
      }
      break;
    case APP_ST_ROC:
      // Needs an SRTP media that receives; set_roc then asks for SRTCP authentication as well.
      if (rcv && m->bl_srtp != 0) set_roc(m, p->ssrc, p->roc, p->roc_seq, "RTCP_APP_ST_ROC");
      break;
    default:
      break;  // ST_LOS is stored by the parse
  }
  return 1;
}

int32_t rtcprecv_psfb_callback(void* media, void* arg) {
  tulo_media_t* m = media_of(media);
  auto* p = static_cast<const rtcp_pkt_info_t*>(arg);
  // Unlike the other packet slots this one does not call count_rtcp, so a PSFB by itself does not
  // raise the receive count.
  if (m == nullptr || p == nullptr) return 1;
  tmv now{};
  tmv_get(&now);
  switch (p->ic) {
    case RTCP_PSFB_FMT_PLI:
    case RTCP_PSFB_FMT_FIR:
      psfb_full_intra(m, p, now);
      break;
    case RTCP_PSFB_FMT_ACK:
      psfb_ack(m, p, now);
      break;
    case RTCP_PSFB_FMT_APP:
      psfb_app(m, p);
      break;
    default:
      if (err_line(m)) dblog_printf(TAG, DBLOG_ERR, "Invalid RTCP_PSFB type:%d", static_cast<int>(p->ic));
      break;
  }
  return 1;
}

int32_t rtcprecv_rtcp_ssrc_collision(void* media, void* arg) {
  tulo_media_t* m = media_of(media);
  auto* ssrc = static_cast<const uint32_t*>(arg);
  if (m == nullptr || ssrc == nullptr) return 1;
  dblog_printf(TAG, DBLOG_INFO, "rtcprecv_rtcp_ssrc_collision[%s][%d]:new ssrc %u", mname(m), m->media_id, *ssrc);
  (void)tulo_fo_set_ssrc(msg_api(m), tulo_media_get_word(m), m->stream_id, *ssrc);  // a refused send is logged there
  return 1;
}

int32_t rtcprecv_new_ssrc_callback(void* media, void*) {
  tulo_media_t* m = media_of(media);
  if (m == nullptr) return 1;
  dblog_printf(TAG, DBLOG_DEBUG, "%s[%s:%d]:new ssrc recevied", __func__, mname(m), m->media_id);
  media_reset_rcv_tulo_ver(m, 0);
  // The version state and the record of sent SR times were built up with the former source and
  // must not be applied to reports of the new one.
  if (tulo_media_is_snd(m)) rtcpsend_reset_sent_lsr(m->snd.p_sr);
  return 1;
}

int32_t rtcprecv_rtcp_addr_callback(void* media, void* arg) {
  tulo_media_t* m = media_of(media);
  if (m == nullptr || arg == nullptr) return 1;
  // a refused send is logged there
  (void)tulo_fo_snd_rmt_addr_changed(msg_api(m), tulo_media_get_word(m), m->connect_id,
                                     static_cast<const sockaddr*>(arg), 1);
  return 1;
}

int32_t rtcprecv_cname_changed_callback(void* media, void*) {
  tulo_media_t* m = media_of(media);
  if (m == nullptr) return 1;
  const bool rcv = tulo_media_is_rcv(m);
  if (rcv) m->rcv.bl_cname_changed = 1;
  // Has to precede the version lookup below: rtcprecv_get_tulo_ver returns at once while [0] is
  // set and would keep the former peer's version.
  media_reset_rcv_tulo_ver(m, 0);
  if (tulo_media_is_snd(m)) rtcpsend_reset_sent_lsr(m->snd.p_sr);
  if (!rcv) return 1;
  uint32_t sr = 0, rr = 0;
  // Before an SR or RR has arrived, a missing version report says nothing about the peer, so it is
  // not yet judged to be an old one.
  if (rtcp_check_recv_type(m->p_rtcp, &sr, &rr, nullptr, nullptr) != 1 || (sr == 0 && rr == 0)) return 1;
  if (session_has_ver(m) == 0) {
    media_snd_tulo_ver_off(m);
    m->bl_rcv_tulo_ver[1] = 1;
    log_old_peer(m, __func__);
    return 1;
  }
  uint8_t qv = 0;
  uint32_t ver = 0;
  if (rtcp_get_tulo_ver(m->p_rtcp_s, &qv, &ver) == 1) {
    media_snd_tulo_ver_on(m);
    rtcprecv_get_tulo_ver(m, qv, ver);
  }
  return 1;
}

int32_t rtcprecv_get_time_callback(void* media, void* arg) {
  tulo_media_t* m = media_of(media);
  auto* out = static_cast<ntp64_t*>(arg);
  if (out == nullptr) return 1;
  // Only a receiving media outside sync mode gets the current time. A null media, a pure sender
  // and sync mode get zero, so the output is filled whenever it exists.
  if (m != nullptr && tulo_media_is_rcv(m) && m->qos[Q_SYC] != kSyncMode)
    ntp64_get_now(out, nullptr);
  else
    *out = ntp64_t{0, 0};
  return 1;
}
