/*
 * Sends the RTCP of a media and runs its sender-report cycle. When a report is due, a request for
 * an encoder counter goes out and the state turns to requested. The answer enters through
 * rtcpsend_sr_w_ecnt, which files it in a ring, turns the counter into NTP time and sends the
 * compound. Feedback packets take a separate path with their own rate limits, but both paths end
 * in rtcpsend_pkt_w_shaper. The lsr of a peer's report block is later looked up in the same ring,
 * so SR states must exist before answers arrive and must end before the connection record they
 * point to.
 */
#include "tulo/rtp/rtcpsend.h"

#include <cstring>
#include <new>

#include "tulo/control/tulo_fo_snd.h"
#include "tulo/control/tulo_media.h"
#include "tulo/media/send/shaper_media.h"
#include "tulo/rtp/rtcp_app_roc.h"
#include "tulo/rtp/rtcp_psfb.h"
#include "tulo/rtp/rtpstack_api.h"
#include "tulo/rtp/rtpstack_srtp.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_ctr.h"

namespace {

constexpr const char* TAG = "TU_CSND_";
constexpr int32_t kLsrLogSec = 1;
// Floor for the gap between ROC requests, so that a tiny or still unmeasured round trip does not
// let them follow each other without a pause.
constexpr int32_t kRocReqMinMs = 100;

const char* mname(const tulo_media_t* m) { return tulo_media_name(m->media_type); }

const tulo_msg_api_t* msg_api(const tulo_media_t* m) { return m->p_ctr != nullptr ? m->p_ctr->msg_api : nullptr; }

// Milliseconds since t when t is set and the difference can be formed.
[[nodiscard]] bool ms_since(const tmv& now, const tmv& t, int32_t* ms) {
  // A zero time means the event has not happened yet. Callers read false as "no earlier request",
  // so nothing is held back.
  if (t.sec == 0 && t.usec == 0) return false;
  if (tmv_sub_2msec_check(&now, &t) != 1) return false;
  return tmv_sub_2msec(&now, &t, ms) == 1;
}

uint32_t rcv_srtt_us(const tulo_media_t* m) { return m->rcv.rcv_rtt.srtt_us; }

// PLI / FIR: the request time, the last received timestamp and the IDR
// wait go on the media and its same-type links.
void note_fir(tulo_media_t* m, const tmv& now) {
  // Writes one media's request mark. Without request parameters the timestamp is 0 and bl_fir_ts
  // stays 0, which tells a real timestamp 0 from none.
  auto note = [&](tulo_media_t* x) {
    x->rcv.fir_req_time = now;
    const ireq_prm_t* ir = x->rcv.p_ireq_prm;
    x->rcv.fir_ts = ir != nullptr ? ir->prev_ts : 0;
    x->rcv.bl_fir_ts = ir != nullptr && ir->bl_init != 0 ? 1 : 0;
    x->rcv.bl_fir_wait = 1;
  };
  note(m);
  // Bounded by the link count and by the array size, so a count that is too large cannot run past
  // p_link. Links on another connection are left alone.
  for (uint32_t i = 0; i < m->n_link && i < TULO_MEDIA_LINK_MAX; ++i)
    if (m->p_link[i] != nullptr && m->p_link[i]->connect_id == m->connect_id) note(m->p_link[i]);
}

// The modulo keeps the access inside the ring whatever the index holds. With no answer filed yet
// this is the zeroed entry 0, so callers check its time or the entry count.
ecnt_info_t& newest(tulo_sr_state_t* sr) { return sr->ecnt_info[sr->ecnt_info_idx % RTCPSEND_ECNT_NUM]; }
const ecnt_info_t& newest(const tulo_sr_state_t* sr) { return sr->ecnt_info[sr->ecnt_info_idx % RTCPSEND_ECNT_NUM]; }

}  // namespace

int32_t rtcpsend_pkt_w_shaper(tulo_media_t* m, uint8_t* pkt, uint32_t len, uint32_t /*hint*/, uint32_t bl_protected) {
  if (m == nullptr || pkt == nullptr) return -1;
  const uint32_t flg = m->ch_flg_sndrcv.load();
  if (flg == 0) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s][%u]: flg_sndrcv(%d) is not active ", TULO_FN3, mname(m), m->media_id,
                 static_cast<int>(flg));
    return -1;
  }
  // Queued when the media's shaper has an RTCP queue; otherwise sent at once.
  if (m->qos[Q_SHP] >= 1) {
    // A result of 0 means the shaper has no RTCP queue, and the packet falls through to the direct
    // send. Any other value is the queue's own result and ends the call, so a packet is not sent
    // twice.
    if (const int32_t q = rtpchannel_shp_add_rtcp(m, pkt, len, bl_protected); q != 0) return q;
  }
  // The capacity passed is the fixed buffer size, not len, because protection may write behind the
  // compound. A smaller buffer would be overrun.
  int32_t r = rtpstack_rtcpsend(m->p_rtcp, pkt, len, RTCPSEND_PKT_SIZE, 0, bl_protected);
  return r > 0 ? 1 : -1;
}

int32_t rtcpsend_psfb_pkt(tulo_media_t* m, uint32_t kind, uint32_t app_type, const uint32_t* prms) {
  if (m == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: p_media is NULL", TULO_FN3);
    return -1;
  }
  // A ROC answer speaks for the sending side, so it is the one feedback type let through on a
  // media that does not receive.
  const bool roc_answer = kind == RTCP_PSFB_KIND_APP && app_type == PSFB_APP_ROC;
  if (!tulo_media_is_rcv(m) && !roc_answer) {
    dblog_printf(TAG, DBLOG_ERR,
                 "%c%c_%c[%s:%d]: NOT ALLOWED flg_sndrcv for rcv is not set flg:%d, msgtype %u, apptype %u", TULO_FN3,
                 mname(m), m->media_id, static_cast<int>(m->ch_flg_sndrcv.load()), kind, app_type);
    return -1;
  }
  tmv now{};
  tmv_get(&now);
  int32_t ms = 0;
  if (kind == RTCP_PSFB_KIND_PLI || kind == RTCP_PSFB_KIND_FIR) {
    const uint64_t off = m->rcv.p_ireq_prm != nullptr ? m->rcv.p_ireq_prm->psfb_intval_offset_us : 0;
    // Offset and round trip are added in microseconds before the division. An offset of 100,000
    // and an srtt of 50,000 give 150 ms. With neither known the limit is 0 and nothing is
    // suppressed.
    const uint64_t limit_ms = (off + rcv_srtt_us(m)) / 1000;
    // PLI and FIR share one request time, so either holds back the other. A negative difference,
    // after the clock moved back, does not suppress; otherwise requests could stay blocked until
    // the clock caught up.
    if (ms_since(now, m->rcv.fir_req_time, &ms) && ms >= 0 && static_cast<uint64_t>(ms) < limit_ms) return -1;
    // The mark is set before the packet is built, so the interval also runs after a failed build
    // or send. Other media types leave the request time as it is.
    if (m->media_type == TULO_MEDIA_VIDEO) note_fir(m, now);
  } else if (kind == RTCP_PSFB_KIND_APP && app_type == PSFB_APP_ROC_REQ) {
    int64_t limit_ms = rcv_srtt_us(m) / 1000;
    // An srtt of 40,000 us gives 40 ms and is raised to 100; one of 250,000 us keeps its 250 ms.
    if (limit_ms < kRocReqMinMs) limit_ms = kRocReqMinMs;
    if (ms_since(now, m->rcv.roc_req_time, &ms) && ms >= 0 && ms < limit_ms) return -1;
    m->rcv.roc_req_time = now;
  }
  uint8_t buf[RTCPSEND_PKT_SIZE];
  int32_t n = rtpstack_rtcp_create_psfb(m->p_rtcp, kind, app_type, prms, buf, sizeof buf);
  if (n <= 0) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: rtcp_pktbuf err cid: %u rtcp_pkt_size %d", TULO_FN3, m->connect_id, n);
    return -1;
  }
  int32_t r = rtcpsend_pkt_w_shaper(m, buf, static_cast<uint32_t>(n), 0, 0);
  // Acknowledgements return here without the info line below, and so do failed sends of the other
  // kinds.
  if (kind == RTCP_PSFB_KIND_ACK || r != 1) return r;
  dblog_printf(TAG, DBLOG_INFO, "%c%c_%c[%s:%d][%u]: sent RTCP PSFB pkt (type %u, apptype %u size %d)", TULO_FN3,
               mname(m), m->media_id, m->connect_id, kind, app_type, n);
  return 1;
}

sr_cmn_t* rtcpsend_sr_cmn_init(uint8_t connect_id) {
  // Value initialisation leaves the converter null and the count 0. The converter needs a counter
  // value to start from, so it is made only when the first valid answer arrives.
  auto* c = new (std::nothrow) sr_cmn_t{};
  if (c == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%d]: malloc error", TULO_FN3, connect_id);
    return nullptr;
  }
  c->connect_id = connect_id;
  tmv now{};
  tmv_get(&now);
  dblog_printf(TAG, DBLOG_INFO, "%ld.%06ld:%c%c_%c[%d]", static_cast<long>(now.sec), static_cast<long>(now.usec),
               TULO_FN3, connect_id);
  return c;
}

// Attached SR states keep a pointer to this record and write its count when they end, so they must
// be finished first. The converter is still here only if no last state has freed it.
void rtcpsend_sr_cmn_fin(sr_cmn_t* cmn) {
  if (cmn == nullptr) return;
  if (cmn->p_cntntp != nullptr) cntntp64_fin(cmn->p_cntntp);
  delete cmn;
}

int32_t rtcpsend_sr_init(tulo_media_t* m, sr_cmn_t* cmn) {
  if (m == nullptr || cmn == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: p_media or sr_cmn is NULL", TULO_FN3);
    return -1;
  }
  // The old state gives up its reference before the new one takes its own. If it was the last, the
  // converter goes too. Clearing the pointer keeps a failed allocation below from leaving a freed
  // state on the media.
  if (m->snd.p_sr != nullptr) {
    rtcpsend_sr_fin(m->snd.p_sr);
    m->snd.p_sr = nullptr;
  }
  auto* sr = new (std::nothrow) tulo_sr_state_t{};
  if (sr == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: malloc error", TULO_FN3, mname(m), m->media_id);
    return -1;
  }
  sr->media_id = m->media_id;
  sr->media_type = m->media_type;
  sr->connect_id = m->connect_id;
  sr->p_cmn = cmn;
  sr->cnt_rate = RTCPSEND_ECNT_RATE;
  // Counted only once the allocation has succeeded, so each reference has a state whose end gives
  // it back.
  cmn->ref_cnt++;
  m->snd.p_sr = sr;
  tmv now{};
  tmv_get(&now);
  dblog_printf(TAG, DBLOG_INFO, "%ld.%06ld:%c%c_%c[%s:%d][%u]", static_cast<long>(now.sec),
               static_cast<long>(now.usec), TULO_FN3, mname(m), m->media_id, m->connect_id);
  return 1;
}

void rtcpsend_sr_fin(tulo_sr_state_t* sr) {
  if (sr == nullptr) return;
  if (sr_cmn_t* c = sr->p_cmn) {
    if (c->ref_cnt > 0) c->ref_cnt--;
    // The pointer is cleared after the free, so that rtcpsend_sr_cmn_fin does not free the
    // converter again and the next valid answer sees that a new one is needed.
    if (c->ref_cnt == 0 && c->p_cntntp != nullptr) {
      cntntp64_fin(c->p_cntntp);
      c->p_cntntp = nullptr;
    }
  }
  delete sr;
}

int32_t rtcpsend_sr_req_ecnt(tulo_media_t* m) {
  if (m == nullptr || m->snd.p_sr == nullptr) return 0;
  tulo_sr_state_t* sr = m->snd.p_sr;
  // One request at a time: the ring and the report logic pair an answer with the single
  // outstanding request. rtcpsend_sr_w_ecnt brings the state back to idle.
  if (sr->state != RTCPSEND_SR_IDLE) return 0;
  // Idle stays idle when the request cannot be sent: the next tick asks again.
  if (tulo_fo_req_enc_cnt_rtpts(msg_api(m), tulo_media_get_word(m), m->stream_id) != 1) return -1;
  sr->state = RTCPSEND_SR_REQUESTED;
  return 1;
}

bool rtcpsend_sr_waiting(const tulo_media_t* m) {
  return m != nullptr && m->snd.p_sr != nullptr && m->snd.p_sr->state == RTCPSEND_SR_REQUESTED;
}

void rtcpsend_sr_catch_up(tulo_media_t* m, const tmv* now) {
  const int64_t step = m->rtcp_intval_us;
  tmv& next = m->rtcp_next_time;
  // Nothing moves without a positive interval, which also guards the division below, without a
  // report time set, or while that time still lies ahead.
  if (step <= 0 || (next.sec == 0 && next.usec == 0) || tmv_cmp(&next, now) > 0) return;
  // The first report time after now, whole intervals on (the grid is kept).
  const int64_t late = (now->sec - next.sec) * 1000000 + (now->usec - next.usec);
  // With a step of 1,000,000 us, next at 10.0 s and now at 12.3 s, late is 2,300,000, so three
  // steps are added and next becomes 13.0 s. When now equals next, late is 0 and one step is
  // added, so the result always lies after now.
  const int64_t add = (late / step + 1) * step;
  const tmv d{add / 1000000, static_cast<int32_t>(add % 1000000)};
  tmv_add(&next, &d, &next);
}

int32_t rtcpsend_sr_w_ecnt(tulo_media_t* m, uint32_t rtp_ts, uint64_t ecnt, int32_t valid) {
  if (m == nullptr || m->snd.p_sr == nullptr) return 0;
  tulo_sr_state_t* sr = m->snd.p_sr;
  tmv now{};
  // A failed answer leaves the ring and the converter untouched.
  if (valid == 0) {
    tmv_get(&now);
    sr->state = RTCPSEND_SR_IDLE;
    m->rtcp_next_time = now;
    // The 1 ms event waits for the report time it set before the request:
    // the kick makes it run, and ask again, at the loop's next pass.
    tulo_media_kick(m);
    return 0;
  }
  ntp64_t now_ntp{};
  // One call yields the NTP time and the local time, so both describe the same instant. The
  // converter is anchored on the first, the ring entry on the second.
  ntp64_get_now(&now_ntp, &now);
  sr_cmn_t* cmn = sr->p_cmn;
  if (cmn == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d][%u]: sr_cmn is null", TULO_FN3, mname(m), m->media_id,
                 m->connect_id);
  } else if (cmn->p_cntntp == nullptr) {
    // This counter value is now.
    cmn->p_cntntp = cntntp64_init(ecnt, &now_ntp, RTCPSEND_ECNT_RATE);
  }
  // An answer nobody waits for may still have started the shared converter above, but it adds no
  // ring entry and sends no report.
  if (sr->state != RTCPSEND_SR_REQUESTED) return 0;
  sr->state = RTCPSEND_SR_IDLE;
  // The report time had no timer while the request was out: on the grid
  // again, and the media's event takes it.
  rtcpsend_sr_catch_up(m, &now);
  tulo_media_kick(m);
  // The first entry goes to slot 0 without advancing. Later ones advance first, so the index
  // points at the newest entry; after slot 15 comes slot 0 again, overwriting the oldest.
  if (sr->ecnt_info_num > 0) {
    sr->ecnt_info_idx = (sr->ecnt_info_idx + 1) % RTCPSEND_ECNT_NUM;
    if (sr->ecnt_info_num < RTCPSEND_ECNT_NUM) sr->ecnt_info_num++;
  } else {
    sr->ecnt_info_idx = 0;
    sr->ecnt_info_num = 1;
  }
  ecnt_info_t& e = newest(sr);
  // Must come before rtp_ts is overwritten. The saved value is from the slot's previous use, 16
  // reports back once the ring is full, and 0 before that.
  e.prev_rtp_ts = e.rtp_ts;
  e.valid = 1;
  e.ecnt = ecnt;
  e.rtp_ts = rtp_ts;
  e.time = now;
  ntp64_t ntp{};
  // No SR without the converter: its NTP words would be made up.
  if (rtcpsend_cnt2ntp(sr, ecnt, &ntp) != 1) {
    e.lsr = 0;
    return -1;
  }
  e.lsr = get_ntp32_from_ntp64(&ntp);
  // Done before the compound is built, so that the RTCP session already holds the counter when
  // report runs.
  if (m->snd.bl_roc_send != 0) {
    // Fails while the send stream has no key or no protected packet yet:
    // there is no counter to announce, and the next period sets the mark again.
    (void)rtcpsend_set_roc_from_stream(m);
    m->snd.bl_roc_send = 0;
  }
  // NTP time and RTP timestamp belong to the same counter reading. A receiver uses this pair to
  // align the streams, so they must not come from different answers.
  rtcp_sr_src_t src{ntp, rtp_ts};
  uint8_t buf[RTCPSEND_PKT_SIZE];
  const int32_t n = media_sender_t::report(m, &src, buf, sizeof buf);
  if (n <= 0) return n < 0 ? -1 : 0;
  if (rtcpsend_pkt_w_shaper(m, buf, static_cast<uint32_t>(n), 0, 0) != 1) return -1;
  // The lsr noted is one that left in an SR.
  if (sr->bl_sent_lsr == 0) {
    sr->sent_lsr = e.lsr;
    sr->bl_sent_lsr = 1;
    dblog_printf(TAG, DBLOG_DEBUG, "%c%c_%c[%s:%d][%u]: set lsr %u for rtcp sr", TULO_FN3, mname(m), m->media_id,
                 m->connect_id, e.lsr);
    // Replaces the grid time set by the catch-up: after this first SR, the next report is due a
    // full interval from now.
    tmv_add_usec(&now, m->rtcp_intval_us, &m->rtcp_next_time);
  }
  return 1;
}

int32_t rtcpsend_cnt2ntp(const tulo_sr_state_t* sr, uint64_t ecnt, ntp64_t* out) {
  if (sr == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: si is null", TULO_FN3);
    return -1;
  }
  const char* n = tulo_media_name(sr->media_type);
  if (sr->p_cmn == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d][%u]: sr_cmn is null", TULO_FN3, n, sr->media_id, sr->connect_id);
    return -1;
  }
  if (out == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d][%u]: result_ntp64 is null", TULO_FN3, n, sr->media_id,
                 sr->connect_id);
    return -1;
  }
  if (sr->p_cmn->p_cntntp == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d][%u]: cntntp_snd is null", TULO_FN3, n, sr->media_id,
                 sr->connect_id);
    return -1;
  }
  cntntp64_cnt2ntp(sr->p_cmn->p_cntntp, ecnt, out);
  return 1;
}

int32_t rtcpsend_get_sr_ntp(const tulo_sr_state_t* sr, ntp64_t* out, uint32_t lsr) {
  if (sr == nullptr || out == nullptr) return -1;
  const char* n = tulo_media_name(sr->media_type);
  const ecnt_info_t& top = newest(sr);
  // A zero time in the newest slot means that no answer was filed, which counts as success with
  // NTP 0 rather than as an error.
  if (top.time.sec == 0 && top.time.usec == 0) {
    *out = ntp64_t{0, 0};
    return 1;
  }
  if (sr->ecnt_info_num == 0) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d][%u]: there is not ecnt_info. ecnt_info_num %d.", TULO_FN3, n,
                 sr->media_id, sr->connect_id, static_cast<int>(sr->ecnt_info_num));
    return -1;
  }
  const ecnt_info_t* e = nullptr;
  uint32_t idx = sr->ecnt_info_idx % RTCPSEND_ECNT_NUM;
  // Searches from the newest entry backwards and stops after the filled ones, so unused slots with
  // their zero lsr cannot match.
  for (uint32_t i = 0; i < sr->ecnt_info_num && i < RTCPSEND_ECNT_NUM; ++i) {
    if (sr->ecnt_info[idx].lsr == lsr) {
      e = &sr->ecnt_info[idx];
      break;
    }
    // Adding the ring size before taking 1 off makes slot 0 step back to slot 15.
    idx = (idx + RTCPSEND_ECNT_NUM - 1) % RTCPSEND_ECNT_NUM;
  }
  if (e == nullptr) {
    dblog_printf(TAG, DBLOG_WARNING, "%c%c_%c[%s:%d][%u]: not found ecnt_info for lsr %u. use current ecnt_info",
                 TULO_FN3, n, sr->media_id, sr->connect_id, lsr);
    e = &top;
  }
  if (e->time.sec == 0 && e->time.usec == 0) {
    dblog_printf(TAG, DBLOG_WARNING, "%c%c_%c[%s:%d][%u]: not received ecnt yet.", TULO_FN3, n, sr->media_id,
                 sr->connect_id);
    return -1;
  }
  tmv now{};
  tmv_get(&now);
  int32_t d = 0;
  if (tmv_sub_2usec_check(&now, &e->time) != 1 || tmv_sub_2usec(&now, &e->time, &d) != 1) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d][%u]: tmv_sub_2usec error", TULO_FN3, n, sr->media_id,
                 sr->connect_id);
    // With no usable difference the result is the NTP time of the entry itself, not extrapolated.
    d = 0;
  }
  // Widened to 64 bits before the negation, because the lowest int32_t value has no positive
  // counterpart in 32 bits.
  const uint64_t mag = static_cast<uint64_t>(d < 0 ? -static_cast<int64_t>(d) : d);
  // Elapsed microseconds become counter ticks: 500,000 us at 24,576,000 Hz are 12,288,000 ticks.
  // The product is formed in 64 bits, and multiplying first keeps the precision.
  const uint64_t step = mag * sr->cnt_rate / 1000000u;
  // The difference is negative when the local clock has moved back since the answer; the ticks are
  // then taken off.
  const uint64_t cnt = d < 0 ? e->ecnt - step : e->ecnt + step;
  return rtcpsend_cnt2ntp(sr, cnt, out);
}

int32_t rtcpsend_check_rr_lsr(tulo_sr_state_t* sr, uint32_t lsr, uint32_t* bl_valid) {
  if (sr == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: p_sr is null", TULO_FN3);
    return -1;
  }
  if (bl_valid == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d][%u]: p_bl_valid is null", TULO_FN3,
                 tulo_media_name(sr->media_type), sr->media_id, sr->connect_id);
    return -1;
  }
  bool ok = false;
  // In RTCP an lsr of 0 means that the peer has not received an SR yet, so there is nothing to
  // compare.
  if (lsr != 0 && sr->bl_sent_lsr != 0) {
    const uint32_t prev = sr->sent_lsr;
    if (lsr >= prev)
      ok = lsr - prev < 0x7FFFFFFFu;
    else
      ok = prev - lsr >= 0x7FFFFFFFu;  // wrapped forward
  }
  // The verdict decides only about this log line. The limiter is asked after !ok, so good values
  // do not use up its period.
  if (!ok && tulo_ratelimit_period(&sr->lsr_rl, kLsrLogSec))
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: Bad RTCP_RR's lsr %u. prev sent_lsr %u -> continue", TULO_FN3,
                 tulo_media_name(sr->media_type), sr->media_id, lsr, sr->sent_lsr);
  sr->sent_lsr = lsr;
  *bl_valid = 1;
  return 1;
}

int32_t rtcpsend_reset_sent_lsr(tulo_sr_state_t* sr) {
  if (sr == nullptr) return -1;
  // Only the flag is cleared. The next SR that leaves notes its own lsr and restarts the report
  // interval.
  sr->bl_sent_lsr = 0;
  dblog_printf(TAG, DBLOG_DEBUG, "%c%c_%c[%s:%d][%u]: reset sent_lsr", TULO_FN3, tulo_media_name(sr->media_type),
               sr->media_id, sr->connect_id);
  return 1;
}

int32_t rtcpsend_set_roc_from_stream(tulo_media_t* m) {
  if (m == nullptr || m->p_rtcp_s == nullptr) return -1;
  uint32_t roc = 0;
  uint16_t seq = 0;
  // The SSRC of the RTCP session selects the stream. On failure the session keeps what it had, as
  // nothing is written before this check.
  if (rtpstack_srtp_get_roc(m->p_rtp, m->p_rtcp_s->ssrc, &roc, &seq) != 1) return -1;
  return rtcp_set_app_roc(m->p_rtcp_s, roc, seq);
}
