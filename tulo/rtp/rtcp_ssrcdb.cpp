/*
 * Keeps reception statistics for one RTP source and answers questions about its database entry.
 * rtcp_update_seq takes each packet through probation, wrap and restart handling and updates the
 * counters and jitter, from which the loss, highest sequence and jitter values are derived. The
 * remaining functions check the age of a report, read the last RTP packet's data and store a
 * received CNAME.
 */
#include "tulo/rtp/rtcp_ssrcdb.h"

#include <cstring>

#include "tulo/runtime/dblog.h"

namespace {

constexpr const char* TAG = "TU_RTCP";

}  // namespace

// Leaves probation, transit and jitter alone, so a restart in mid-stream keeps the running jitter
// estimate.
void rtcp_init_seq(rtcp_src_stat_t* s, uint16_t seq) {
  s->base_seq = seq;
  s->max_seq = seq;
  s->bad_seq = RTCP_SEQ_MOD + 1;  // so seq == bad_seq is false
  s->cycles = 0;
  s->received = 0;
  s->expected_prior = 0;
  s->received_prior = 0;
}

int32_t rtcp_update_seq(rtcp_src_stat_t* s, uint16_t seq, uint32_t ts, uint32_t arrival) {
  // The cast makes the distance wrap at 16 bits: from max_seq 65534 to seq 1 it is 3, a small step
  // forward.
  auto udelta = static_cast<uint16_t>(seq - s->max_seq);
  if (s->probation != 0) {
    // Two packets in sequence validate a source.
    if (seq == static_cast<uint16_t>(s->max_seq + 1)) {
      s->probation--;
      s->max_seq = seq;
      if (s->probation == 0) {
        rtcp_init_seq(s, seq);
        s->received = 1;
      }
    } else {
      s->probation = 1;
      s->max_seq = seq;
    }
    return 1;
  }
  if (udelta < RTCP_MAX_DROPOUT) {
    if (seq < s->max_seq) s->cycles += RTCP_SEQ_MOD;  // wrapped
    s->max_seq = seq;
  } else if (udelta <= RTCP_SEQ_MOD - RTCP_MAX_MISORDER) {
    // A large jump: taken as a restart only when the next packet follows it.
    if (seq == s->bad_seq) {
      // This zeroes received, and the code below then counts the current packet, so expected and
      // received both start at 1.
      rtcp_init_seq(s, seq);
    } else {
      s->bad_seq = (static_cast<uint32_t>(seq) + 1) & (RTCP_SEQ_MOD - 1);
      return 1;
    }
  }
  // else duplicate or reordered: counted, sequence state kept

  uint32_t transit = arrival - ts;
  if (s->transit != 0) {
    auto d = static_cast<int32_t>(transit - s->transit);
    uint32_t ad = d < 0 ? 0u - static_cast<uint32_t>(d) : static_cast<uint32_t>(d);
    // Jitter is held times 16 to keep fractions without floating point: a stored 160 (10 units)
    // and a difference of 26 give 160 + 26 - 10 = 176, or 11 units.
    s->jitter += ad - ((s->jitter + 8) >> 4);
  }
  s->transit = transit;
  s->received++;
  return 1;
}

// Each call closes an interval by moving the prior counters, even with null outputs, so a second
// call without new packets yields fraction 0. With 100 expected and 90 received in the interval,
// the fraction is 10 * 256 / 100 = 25. Duplicates can make the cumulative loss negative; it is
// clamped to the signed 24-bit range.
void rtcp_calc_lost(rtcp_src_stat_t* s, uint8_t* fraction, int32_t* lost) {
  uint32_t expected = rtcp_get_ext_max_seq(s) - s->base_seq + 1;
  int64_t cum = static_cast<int64_t>(expected) - static_cast<int64_t>(s->received);
  uint32_t expected_interval = expected - s->expected_prior;
  uint32_t received_interval = s->received - s->received_prior;
  s->expected_prior = expected;
  s->received_prior = s->received;
  auto lost_interval = static_cast<int32_t>(expected_interval - received_interval);
  uint32_t f = 0;
  if (expected_interval != 0 && lost_interval > 0) {
    f = static_cast<uint32_t>((static_cast<uint64_t>(lost_interval) << 8) / expected_interval);
    if (f > 255) f = 255;  // every packet of the interval lost
  }
  if (cum > 0x7FFFFF) cum = 0x7FFFFF;
  if (cum < -0x800000) cum = -0x800000;
  if (fraction != nullptr) *fraction = static_cast<uint8_t>(f);
  if (lost != nullptr) *lost = static_cast<int32_t>(cum);
}

uint32_t rtcp_get_ext_max_seq(const rtcp_src_stat_t* s) { return s->cycles + s->max_seq; }

uint32_t rtcp_get_jitter(const rtcp_src_stat_t* s) { return s->jitter >> 4; }

int32_t rtcp_chk_rr_rcv_time(const r_info_t* e, const tmv* now, uint32_t limit_ms) {
  if (e == nullptr || now == nullptr || !rtcp_tmv_is_set(e->tmv_rr_rcv)) return 0;
  int32_t ms = 0;
  if (tmv_sub_2msec(now, &e->tmv_rr_rcv, &ms) != 1) return 0;
  // An age equal to the limit is already too old; the 64-bit compare keeps limits above INT32_MAX
  // from turning negative.
  return ms < static_cast<int64_t>(limit_ms) ? 1 : 0;
}

uint32_t rtcp_get_rtt_ewma(const r_info_t* e) { return e != nullptr ? e->rtt_ewma_us : 0; }

int32_t rtcp_get_last_rtp_info(const r_info_t* e, uint32_t* rtp_ts, uint16_t* seq, tmv* t) {
  if (e == nullptr || !rtcp_tmv_is_set(e->tmv_rtp_rcv)) return -1;
  if (rtp_ts != nullptr) *rtp_ts = e->rtp_ts;
  if (seq != nullptr) *seq = e->seq;
  if (t != nullptr) *t = e->tmv_rtp_rcv;
  return 1;
}

int32_t rtcp_udate_db_sdes(r_info_t* e, const rtcp_sdes_item_t* item) {
  if (e == nullptr || item == nullptr || item->type != 1) return -1;
  // An unchanged name and a first name both return -1; only replacing a stored name returns 1.
  if (item->len == e->cname.len && memcmp(item->text, e->cname.text, sizeof item->text) == 0) return -1;
  bool had = e->cname.text[0] != '\0';
  char prev[sizeof e->cname.text];
  memcpy(prev, e->cname.text, sizeof prev);
  e->cname = *item;
  e->cname.text[sizeof e->cname.text - 1] = '\0';
  if (had) {
    dblog_printf(TAG, DBLOG_INFO, "rtcp_udate_db_sdes: changed cname new:%s prev:%s", e->cname.text, prev);
    return 1;
  }
  dblog_printf(TAG, DBLOG_INFO, "rtcp_udate_db_sdes: first received cname new:%s", e->cname.text);
  return -1;
}
