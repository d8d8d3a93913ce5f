/*
 * Keeps the state of one RTCP session: own and peer SSRC, send counters and a fixed table of the
 * sources heard. RTP traffic enters through rtcp_rtp_sent and rtcp_rtp_recv, and received
 * compounds through rtcp_pkt_parse, which checks the whole compound first and then applies it to
 * the table. rtcp_create_report turns the same state into the periodic compound and ages the
 * table, while rtcp_create_app wraps a single APP payload. The caller places the datagram in
 * rcv_pkt and its size in rcvsize before parsing, and sets rr_cb and its context if report blocks
 * are to be accepted.
 */
#include "tulo/rtp/rtcp_session.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tulo/rtp/rtcp_app.h"
#include "tulo/rtp/rtcp_app_del.h"
#include "tulo/rtp/rtcp_app_lost.h"
#include "tulo/rtp/rtcp_app_qos.h"
#include "tulo/rtp/rtcp_app_rate.h"
#include "tulo/rtp/rtcp_app_roc.h"
#include "tulo/rtp/rtcp_app_rtt.h"
#include "tulo/rtp/rtcp_app_syc.h"
#include "tulo/rtp/rtcp_bye.h"
#include "tulo/rtp/rtcp_psfb.h"
#include "tulo/rtp/rtcp_rr.h"
#include "tulo/rtp/rtcp_sdes.h"
#include "tulo/rtp/rtcp_sr.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_util.h"
#include "tulo_common_lin.h"

namespace {

constexpr const char* TAG = "TU_RTCP";
// The longest round trip a report block gives, 5 s in NTP 16.16 units: the
// bound the ST_RTT reports and retransmission hold too.
constexpr int32_t RR_RTT_MAX_NTP32 = 5 << 16;

// Seconds in the high half and the fraction in the low half, so a later time is a larger number.
uint64_t ntp64_word(const ntp64_t& n) { return static_cast<uint64_t>(n.sec) << 32 | n.frac; }

// Finds the sender of a sub-packet or RTP packet, inserting it when new;
// a new source in a database that already held one is announced.
[[nodiscard]] r_info_t* find_or_insert(rtcp_s* s, uint32_t ssrc) {
  r_info_t* e = rtcp_find_ssrc(s, ssrc);
  if (e != nullptr) return e;
  // Read before the insert, which may raise r_info_num. BYE does not lower that number, so a
  // source counts here even after it has left.
  bool had = s->r_info_num >= 1;
  e = rtcp_insert_ssrc(s, ssrc);
  if (e != nullptr && had) s->bl_new_ssrc = 1;
  return e;
}

}  // namespace

// A refused compound's line: anyone who reaches the port can send them, so
// at most one a second per kind and session, with the count of the others.
#define RTCP_REFUSAL(s, ...)                            \
  do {                                                  \
    dblog_packet_scope refusal_scope(&(s)->refuse_sites); \
    dblog_printf(__VA_ARGS__);                          \
  } while (0)

// ---- creation and accessors ----

rtcp_s* rtcp_init(uint32_t ssrc, uint32_t media_type, const char* cname, uint32_t allow_own, uint32_t intval_us) {
  // calloc zeroes the table, counters, flags and callback pointers; the lines below set just the
  // members that start otherwise.
  auto* s = static_cast<rtcp_s*>(calloc(1, sizeof(rtcp_s)));
  if (s == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: malloc error", TULO_FN3);
    return nullptr;
  }
  s->ssrc = ssrc;
  s->bl_allow_own = allow_own;
  s->media_type = media_type;
  s->fir_seq = static_cast<uint8_t>(random() & 0xFF);
  s->bl_snd_tulo_ver = 1;
  (void)rtcpsdes_cname_set(&s->cname, "");  // the empty name always fits
  // A name that is too long is logged but not fatal: the session keeps the empty CNAME set just
  // before.
  if (cname != nullptr && rtcpsdes_cname_set(&s->cname, cname) != 1) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: cname error len %d", TULO_FN3, static_cast<int>(strlen(cname)));
  }
  s->intval_us = intval_us;
  // The lifetime is counted in reports, not in time: an interval of one tenth of RTCP_LIFETIME_US
  // gives 10. An interval of 0 gives 0, which avoids the division and keeps entries out of
  // rtcp_count_rr_blk.
  s->lifetime_init = intval_us != 0 ? RTCP_LIFETIME_US / intval_us : 0;
  snprintf(s->name, sizeof s->name, "%s_%s", TAG, tulo_media_name(static_cast<uint8_t>(media_type)));
  return s;
}

int32_t rtcp_fin(rtcp_s* s) {
  free(s);
  return 1;
}

int32_t rtcp_set_tsrate(rtcp_s* s, uint32_t rate) {
  if (s == nullptr) return -1;
  s->ts_rate = rate;
  return 1;
}

uint32_t rtcp_get_intval(const rtcp_s* s) {
  if (s == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: handler is invalid.", TULO_FN3);
    return 0;
  }
  return s->intval_us;
}

int32_t rtcp_set_ssrc(rtcp_s* s, uint32_t ssrc, uint32_t bye) {
  if (s == nullptr) return -1;
  // Setting the SSRC already in use changes nothing, so a pending BYE and prev_ssrc survive the
  // call.
  if (ssrc != s->ssrc) {
    s->prev_ssrc = s->ssrc;
    s->ssrc = ssrc;
    s->bl_bye = bye;
  }
  return 1;
}

int32_t rtcp_set_peer_ssrc(rtcp_s* s, uint32_t ssrc) {
  if (s == nullptr) return -1;
  s->bl_peer_ssrc = 1;
  // rtcp_create_psfb addresses its feedback with this value; it is independent of the source
  // table.
  s->peer_ssrc = ssrc;
  return 1;
}

uint32_t rtcp_get_rr_rtt_max(const rtcp_s* s, uint32_t* rtt, uint32_t* rtt_ewma) {
  uint32_t m = 0, me = 0;
  if (s != nullptr) {
    tmv now{};
    tmv_get(&now);
    for (int32_t i = 0; i < s->r_info_num; i++) {
      const r_info_t& e = s->r_info[i];
      // Entries without a recent report are left out, so a source that has gone quiet cannot hold
      // the maximum up.
      if (!rtcp_rr_recent(e, now)) continue;
      if (e.rtt_us > m) m = e.rtt_us;
      // The two maxima are taken separately and may come from different entries: 30 and 20 ms
      // beside 25 and 28 ms gives 30 and 28.
      if (e.rtt_ewma_us > me) me = e.rtt_ewma_us;
    }
  }
  if (rtt != nullptr) *rtt = m;
  if (rtt_ewma != nullptr) *rtt_ewma = me;
  return me;
}

int32_t rtcp_get_smem_info(const rtcp_s* s, uint32_t slot, uint32_t* ssrc, uint32_t* rtt_ewma) {
  // Outputs are zeroed before any check, so a failed call does not leave old values with the
  // caller.
  if (ssrc != nullptr) *ssrc = 0;
  if (rtt_ewma != nullptr) *rtt_ewma = 0;
  if (slot >= RTCP_SSRC_DB_MAX) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: invalid smem_no :%d", TULO_FN3, static_cast<int>(slot));
    return -1;
  }
  if (s == nullptr) return -1;
  tmv now{};
  tmv_get(&now);
  const r_info_t& e = s->r_info[slot];
  if (!rtcp_rr_recent(e, now)) return -1;
  if (ssrc != nullptr) *ssrc = e.ssrc;
  if (rtt_ewma != nullptr) *rtt_ewma = e.rtt_ewma_us;
  return 1;
}

int32_t rtcp_get_last_rr_info(const rtcp_s* s, rtcp_last_rr_t* out) {
  if (s == nullptr || out == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:pointer is NULL", TULO_FN3);
    return -1;
  }
  *out = s->last_rr;
  return 1;
}

int32_t rtcp_count_rr_blk(const rtcp_s* s) {
  if (s == nullptr) return 0;
  int32_t n = 0;
  for (int32_t i = 0; i < s->r_info_num; i++) {
    // Lifetime reaches 0 when a source stays silent for that many reports; it then keeps its slot
    // but no longer counts.
    if (s->r_info[i].in_use == 1 && s->r_info[i].lifetime >= 1) n++;
  }
  return n;
}

// ---- database ----

r_info_t* rtcp_find_ssrc(rtcp_s* s, uint32_t ssrc) {
  if (s == nullptr) return nullptr;
  for (int32_t i = 0; i < s->r_info_num; i++) {
    // in_use is tested as well because a freed slot has SSRC 0, which could also be searched for.
    if (s->r_info[i].in_use == 1 && s->r_info[i].ssrc == ssrc) return &s->r_info[i];
  }
  return nullptr;
}

r_info_t* rtcp_insert_ssrc(rtcp_s* s, uint32_t ssrc) {
  if (s == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "insert_ssrc: RTCP session handler is NULL,ssrc:%u", ssrc);
    return nullptr;
  }
  if (ssrc == s->ssrc && s->bl_allow_own == 0) {
    dblog_printf(TAG, DBLOG_ERR, "insert_ssrc: same ssrc of this node has tried to add to ssrc_db,ssrc:%u", ssrc);
    return nullptr;
  }
  r_info_t* e = nullptr;
  // Unused slots at the end are taken first. Slots freed by a BYE are reused once the array has
  // been filled, since r_info_num does not shrink.
  if (s->r_info_num < static_cast<int32_t>(RTCP_SSRC_DB_MAX)) {
    e = &s->r_info[s->r_info_num++];
  } else {
    for (auto& slot : s->r_info) {
      if (slot.in_use == 0) {
        e = &slot;
        break;
      }
    }
    if (e == nullptr) {
      // With no free slot the source heard longest ago gives way. Callers therefore set tmv_heard
      // right after an insert; left at zero, the new entry would look the oldest.
      e = &s->r_info[0];
      for (auto& slot : s->r_info) {
        if (tmv_cmp(&slot.tmv_heard, &e->tmv_heard) < 0) e = &slot;
      }
      dblog_printf(TAG, DBLOG_WARNING, "rtcp_insert_ssrc:db is full: delete ssrc %u add ssrc %u", e->ssrc, ssrc);
    }
  }
  // Clears the statistics, round trip and SR times of the slot's former owner, so none of them
  // count for the new source. Pointers to that former entry now see the new one.
  memset(e, 0, sizeof *e);
  e->ssrc = ssrc;
  e->in_use = 1;
  e->lifetime = 0;
  e->stat.probation = 1;
  return e;
}

r_info_t* rtcp_find_or_insert_ssrc(rtcp_s* s, uint32_t ssrc) {
  if (s == nullptr) return nullptr;
  return find_or_insert(s, ssrc);
}

int32_t rtcp_udate_db_sr(rtcp_s* s, r_info_t* e, const rtcp_sr_info_t* sr, const uint64_t* arrival_ntp,
                         const tmv* now) {
  if (s == nullptr || e == nullptr || sr == nullptr || arrival_ntp == nullptr || now == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "rtcp_udate_db_sr:error");
    return -1;
  }
  e->bl_rcv_sr = 1;
  e->lifetime = static_cast<int32_t>(s->lifetime_init);
  ntp64_t n{sr->mntp, sr->lntp};
  // The middle 32 bits of the SR's NTP time: 0x11223344 and 0x55667788 give 0x33445566.
  // rtcprr_blk_write echoes it as LSR.
  e->lsr = get_ntp32_from_ntp64(&n);
  e->ntp_sr_rcv = *arrival_ntp;
  // Local arrival time, from which rtcprr_blk_write measures DLSR; taking both ends from the local
  // clock keeps clock differences between the hosts out.
  e->tmv_sr_rcv = *now;
  return 1;
}

int32_t rtcp_udate_db_rr(rtcp_s* s, r_info_t* e, rtcp_rr_info_t* rr, const ntp64_t* snd_time, uint32_t reporter) {
  if (s == nullptr || e == nullptr || rr == nullptr || snd_time == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "rtcp_udate_db_rr:error");
    return -1;
  }
  // A block about another source says nothing about this session's round trip, so it changes
  // neither the entry nor the block.
  if (rr->p_ssrc != s->ssrc) return -1;
  rr->ssrc = reporter;
  uint32_t now32 = get_ntp32_from_ntp64(snd_time);
  // Time now, less when the SR left, less how long the peer held it. 0x50000 - 0x20000 - 0x20000 =
  // 0x10000, or 1 s. The signed cast turns a slightly excessive delay into a small negative number
  // instead of a huge round trip.
  auto rtt = static_cast<int32_t>(now32 - rr->lsr - rr->dlsr);
  // A round trip past RR_RTT_MAX_NTP32 names an SR this side never sent (a
  // stranger's report, a broken one): no sample, the last one stands.
  if (rr->lsr == 0 || rtt <= RR_RTT_MAX_NTP32) {
    if (rr->lsr != 0 && rtt > 0) {
      e->rtt_ntp32 = static_cast<uint32_t>(rtt);
      e->rtt_us = ntp32_2usec(e->rtt_ntp32);
    } else {
      // A report of an SR not in the future but with no measurable round
      // trip counts as the smallest one.
      e->rtt_ntp32 = 0;
      // lsr - 1 < now32 is true for a nonzero lsr up to and including now32: now 1000 with lsr
      // 1000 gives 100 us, with lsr 1001 it gives 0.
      e->rtt_us = (rr->lsr != 0 && rr->lsr - 1 < now32) ? 100 : 0;
    }
    // A new value has a weight of one tenth and the average starts at 0, so a first sample of
    // 20000 us yields 2000, and an equal second one 3800.
    e->rtt_ewma_us = tulo_trunc_sat<uint32_t>(0.9 * e->rtt_ewma_us + 0.1 * e->rtt_us);
  }
  rr->rtt = e->rtt_ntp32;
  e->bl_new_rr = 1;
  e->ntp_rr_rcv = ntp64_word(*snd_time);
  // tmv_heard must already hold this packet's arrival; rtcp_pkt_parse stores it before it handles
  // the blocks.
  e->tmv_rr_rcv = e->tmv_heard;
  return 1;
}

// ---- per-packet hooks ----

int32_t rtcp_rtp_sent(rtcp_s* s, uint32_t payload_bytes, uint32_t rtp_ts, uint32_t ssrc) {
  if (s == nullptr) return -1;
  // The first packet merely settles the SSRC. A change after packets have gone out also asks for a
  // BYE, which the next complete report carries.
  if (ssrc != s->ssrc || s->bl_sent_once == 0) {
    uint32_t bye = 0;
    if (s->bl_sent_once != 0) {
      dblog_printf(TAG, DBLOG_INFO, "%c%c_%c: ssrc has changed %u -> %u", TULO_FN3, s->ssrc, ssrc);
      bye = 1;
    } else {
      dblog_printf(TAG, DBLOG_INFO, "%c%c_%c: ssrc set %u", TULO_FN3, ssrc);
    }
    if (ssrc != s->ssrc) {
      s->prev_ssrc = s->ssrc;
      s->ssrc = ssrc;
      s->bl_bye = bye;
    }
  }
  // Makes the next rtcp_create_report build an SR instead of an RR.
  s->bl_rtp_sent = 1;
  s->bl_sent_once = 1;
  s->snd.pkt_cnt++;
  s->snd.octet_cnt += payload_bytes;
  ntp64_get_now(&s->snd.ntp, nullptr);
  s->snd.rtp_ts = rtp_ts;
  return 1;
}

int32_t rtcp_rtp_recv(rtcp_s* s, uint32_t ssrc, uint32_t rtp_ts, uint16_t seq) {
  if (s == nullptr) return -1;
  // A packet with our own SSRC is a loop or a collision; -2 tells it apart from the other
  // failures, and no entry is made for it.
  if (ssrc == s->ssrc && s->bl_allow_own == 0) return -2;
  r_info_t* e = find_or_insert(s, ssrc);
  if (e == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: database is full", TULO_FN3);
    return -1;
  }
  tmv now{};
  tmv_get(&now);
  e->lifetime = static_cast<int32_t>(s->lifetime_init);
  e->tmv_heard = now;
  e->tmv_rtp_rcv = now;
  e->rtp_ts = rtp_ts;
  e->seq = seq;
  // Without a clock rate the arrival time cannot be put into RTP units. The entry is already
  // refreshed by then, but its sequence and jitter statistics stay as they were.
  if (s->ts_rate == 0) return -1;
  tmv zero{0, 0};
  // Arrival is expressed in the sender's clock units so that it can be set against rtp_ts for the
  // jitter.
  uint32_t arrival = rtp_calc_rtp_ts(0, s->ts_rate, &now, &zero);
  rtcp_update_seq(&e->stat, seq, rtp_ts, arrival);
  return 1;
}

// ---- compound parse ----

namespace {

// Report blocks of an SR or RR, `blk` at the first block inside the
// sub-packet's payload copy. 1, or the result that ends the parse.
[[nodiscard]] int32_t parse_blocks(rtcp_s* s, rtcp_pkt_info_t* pi, r_info_t* e, const uint8_t* blk) {
  // Replaces the default of 1 from the parse: from here the flag says whether one of the blocks
  // names this session.
  pi->bl_own_ssrc = 0;
  for (uint32_t i = 0; i < pi->ic; i++, blk += TULO_SIZEOF_RR) {
    rtcp_rr_info_t* rr = &pi->rr[i];
    (void)rtcprr_parse(blk, TULO_SIZEOF_RR, rr);  // whole blocks: the packet length was checked
    if (rr->p_ssrc == s->ssrc) pi->bl_own_ssrc = 1;
    // Tested per block, so an SR or RR without blocks passes even when no callback is set.
    if (s->rr_cb == nullptr || s->rr_cb_ctx == nullptr) {
      dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: callback (%p) is NULL or rtcpch handler (%p) is NULL", TULO_FN3,
                   reinterpret_cast<void*>(s->rr_cb), s->rr_cb_ctx);
      return -1;
    }
    ntp64_t snd{0, 0};
    // The callback receives the block's LSR and supplies the local send time that the round trip
    // is measured from; a seconds value still 0 afterwards means there is none.
    int32_t r = s->rr_cb(s->rr_cb_ctx, &snd, rr->lsr);
    // A result other than 1 ends the parse and becomes its result; blocks applied earlier stay
    // applied.
    if (r != 1) return r;
    if (snd.sec != 0) {
      if (rtcp_udate_db_rr(s, e, rr, &snd, pi->ssrc) == 1) {
        s->bl_rcv_rr = 1;
        // With several blocks about this session the last accepted one is kept.
        s->rr_own = *rr;
      }
    } else {
      dblog_printf(TAG, DBLOG_DEBUG, "%c%c_%c:rtcp_update_db_rr: ntp_time_snd_local(%x,%x) <= 0", TULO_FN3, snd.sec,
                   snd.frac);
    }
  }
  pi->rr_num = pi->ic;
  return 1;
}

// Reads an APP sub-packet's payload into `pi`: bytes used, or -1 when it
// is too short for its subtype. The media path's subtypes and unknown ones
// are stepped over.
[[nodiscard]] int32_t parse_app(const rtcp_s* s, rtcp_pkt_info_t* pi) {
  using parse_fn = int32_t (*)(uint32_t, const uint8_t*, int32_t, rtcp_pkt_info_t*);
  struct app_row_t {
    uint32_t subtype;
    parse_fn parse;
    const char* name;
  };
  // The peer's ROC stays in the parsed record for the APP callback; it never
  // becomes ours to send.
  static constexpr app_row_t kApp[] = {
      {ST_RTT, rtcpapp_rtt_parse, "ST_RTT"},
      {ST_LOS, rtcpapp_lost_parse, "ST_LOS"},
      {ST_LOS2, rtcpapp_lost2_parse, "ST_LOS2"},
      {ST_QOS_STAT, rtcpapp_qos_stat_parse, "ST_QOS_STAT"},
      {ST_RATE, rtcpapp_rate_parse, "ST_RATE"},
      {ST_DEL, rtcpapp_del_parse, "ST_DEL"},
      {ST_SYC, rtcpapp_syc_parse, "ST_SYC"},
      {APP_ST_ROC, rtcpapp_roc_parse, "APP_ST_ROC"},
  };
  for (const app_row_t& row : kApp) {
    // In an APP packet the count field holds the subtype.
    if (pi->ic != row.subtype) continue;
    int32_t used = row.parse(s->ssrc, pi->payload, pi->plsize, pi);
    if (used < 0) {
      RTCP_REFUSAL(s, TAG, DBLOG_ERR, "%c%c_%c:invalid size %s", TULO_FN3, row.name);
      return -1;
    }
    return used;
  }
  // Reporting the whole payload as used keeps an unknown subtype from being logged as carrying
  // useless data.
  return pi->plsize;
}

// What a read APP sub-packet changes in the session and its sender's entry.
void apply_app(rtcp_s* s, const rtcp_pkt_info_t* pi, r_info_t* e) {
  s->bl_rcv_app = 1;
  switch (pi->ic) {
    case ST_LOS:
      // A loss report about another receiver's stream must not change how this session judges its
      // own.
      if (pi->bl_own_ssrc) rtcp_set_lost(e, pi->st_los);
      break;
    case ST_LOS2:
      if (pi->bl_own_ssrc) rtcp_set_lost2(e, pi->st_los2[0], pi->st_los2[1]);
      break;
    case ST_QOS_STAT:
      if (pi->qos_stat_ver != 0) s->bl_rcv_tulo_ver = 1;
      dblog_printf(TAG, DBLOG_INFO,
                   "%c%c_%c[%s]: ST_QOS_STAT : arq 0x%x, fec 0x%x, arc 0x%x, syn 0x%x, shp 0x%x, ppr 0x%x, "
                   "qos_stat_ver 0x%x, tulo_ver 0x%x",
                   TULO_FN3, tulo_media_name(static_cast<uint8_t>(s->media_type)), pi->arq, pi->fec, pi->arc, pi->syn,
                   pi->shp, pi->ppr, pi->qos_stat_ver, pi->tulo_ver);
      break;
    case ST_RATE:
      // Rate, delay and sync values are session-wide: a later APP packet, from whichever sender,
      // overwrites them.
      memcpy(s->rcv_app_rate, pi->st_rate, sizeof s->rcv_app_rate);
      break;
    case ST_DEL:
      memcpy(s->rcv_app_del, pi->st_del, sizeof s->rcv_app_del);
      break;
    case ST_SYC:
      memcpy(s->rcv_app_syc, pi->st_syc, sizeof s->rcv_app_syc);
      break;
    // ST_RTT, APP_ST_ROC and unknown subtypes change no more than bl_rcv_app here; their values
    // stay in pi.
    default:
      break;
  }
}

// Reads a PSFB sub-packet's FCI into `pi`: 1 to keep it, 0 to skip it
// (FCI too short for its FMT, so no callback sees values it does not carry).
[[nodiscard]] int32_t parse_psfb(rtcp_pkt_info_t* pi) {
  const uint8_t* fci = pi->payload + 4;  // behind the media SSRC
  // Goes negative when the packet ends before the media SSRC. Plsize 0 gives -4, which both
  // parsers refuse as too short.
  int32_t fci_size = pi->plsize - 4;
  // Other FMTs, such as PLI and FIR, are kept without a look at their FCI.
  int32_t r = 1;
  if (pi->ic == RTCP_PSFB_FMT_APP) {
    r = rtcppsfb_app_parse(fci, fci_size, &pi->app_type, &pi->roc, &pi->roc_seq);
  } else if (pi->ic == RTCP_PSFB_FMT_ACK) {
    r = rtcppsfb_ack_parse(fci, fci_size, nullptr, &pi->ack_seq, &pi->ack_cnt);
  }
  if (r < 0) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: RTCP_PSFB fmt %u plsize %d too short -> skip", TULO_FN3,
                 static_cast<unsigned>(pi->ic), pi->plsize);
    return 0;
  }
  return 1;
}

}  // namespace

int32_t rtcp_pkt_parse(rtcp_s* s, void*, const ntp64_t* arrival, uint32_t fix_ssrc) {
  if (s == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: rtcp_s is NULL", TULO_FN3);
    return -1;
  }
  // Results of the previous compound are dropped first, so after a refusal the caller finds no
  // packets and no flags.
  s->pkt_num = 0;
  s->bl_rcv_sr = s->bl_rcv_rr = s->bl_rcv_app = s->bl_rcv_psfb = s->bl_cname_changed = 0;
  s->p_sr_pkt = nullptr;
  memset(&s->rr_own, 0, sizeof s->rr_own);
  s->bl_rcv_tulo_ver = 0;
  // A datagram shorter than one header and SSRC holds nothing to report;
  // refusing it keeps the callbacks off the parsed state of the last one.
  if (s->rcvsize < RTCP_HDR_WSSRC_SIZE || s->rcvsize > RTCP_RCV_PKT_SIZE) {
    RTCP_REFUSAL(s, TAG, DBLOG_ERR, "%c%c_%c: invalid rcvsize %d", TULO_FN3, s->rcvsize);
    return -1;
  }
  const int32_t end = s->rcvsize;

  // The whole compound is read and checked before any of it reaches the
  // database: a refused one registers no sender and changes no entry.
  struct sub_t {
    int32_t used;
    bool keep;
  } subs[RTCP_PKT_INFO_MAX];
  // The first pass fills pkt_info and subs alone. Checks that must be able to refuse the whole
  // compound belong in this loop, ahead of the database changes.
  int32_t count = 0;
  int32_t pos = 0;
  for (; pos < end && count < RTCP_PKT_INFO_MAX; count++) {
    rtcp_pkt_info_t* pi = &s->pkt_info[count];
    if (rtcphdr_wssrc_parse(s->rcv_pkt + pos, end - pos, pi) < 0) return -1;
    // The default for types whose reader does not decide it; the SR and RR blocks set it anew in
    // the second pass.
    pi->bl_own_ssrc = 1;
    // With a fixed sender one foreign sub-packet refuses the compound. This test precedes the one
    // for our own SSRC, so -3 wins when both apply.
    if (fix_ssrc != 0 && pi->ssrc != fix_ssrc) return -3;
    if (pi->ssrc == s->ssrc && s->bl_allow_own == 0) return -2;
    // The length field excludes the header word: 6 means 24 + 4 = 28 bytes, an SR without blocks.
    pos += 4 * pi->len + 4;  // inside `end`: checked by the header parse
    sub_t& sub = subs[count];
    sub.used = pi->plsize;
    sub.keep = true;
    switch (pi->tp) {
      case RTCP_PT_SR:
        // pos already stands behind this SR, so reaching end means that nothing follows it.
        if (pos >= end) {
          RTCP_REFUSAL(s, TAG, DBLOG_ERR, "%c%c_%c: Packet with only RTCP_SR.", TULO_FN3);
          return -1;
        }
        // The count field must explain the payload exactly: one block needs 20 + 24 = 44 bytes.
        // parse_blocks relies on this and does no bounds check of its own.
        if (pi->plsize != TULO_SIZEOF_SR + TULO_SIZEOF_RR * pi->ic) {
          RTCP_REFUSAL(s, TAG, DBLOG_ERR, "%c%c_%c:invalid RTCP_SR", TULO_FN3);
          return -1;
        }
        (void)rtcpsr_parse(pi->payload, TULO_SIZEOF_SR, &pi->sr);  // the length was checked just above
        break;
      case RTCP_PT_RR:
        if (pi->plsize != TULO_SIZEOF_RR * pi->ic) {
          RTCP_REFUSAL(s, TAG, DBLOG_ERR, "%c%c_%c:invalid RTCP_RR", TULO_FN3);
          return -1;
        }
        break;
      case RTCP_PT_SDES:
        if (rtcpsdes_cname_parse(pi->payload, pi->plsize, &pi->cname) < 0) {
          RTCP_REFUSAL(s, TAG, DBLOG_ERR, "%c%c_%c:invalid ptr 4", TULO_FN3);
          return -1;
        }
        break;
      case RTCP_PT_APP:
        sub.used = parse_app(s, pi);
        if (sub.used < 0) return -1;
        break;
      case RTCP_PT_PSFB:
        // Unlike a short APP, a short PSFB costs only itself; the rest of the compound is still
        // used.
        sub.keep = parse_psfb(pi) == 1;
        break;
      default:
        break;  // BYE and other types: read while applied, or stepped over
    }
  }
  // Bytes behind the last sub-packet read would go unchecked.
  if (pos < end) {
    RTCP_REFUSAL(s, TAG, DBLOG_ERR, "%c%c_%c: more than %d sub-packets", TULO_FN3, RTCP_PKT_INFO_MAX);
    return -1;
  }

  tmv now{};
  // Taken once, so entries touched by the same compound share one arrival time.
  tmv_get(&now);
  for (int32_t k = 0; k < count; k++) {
    rtcp_pkt_info_t* pi = &s->pkt_info[k];
    // Looked up anew for each sub-packet because a BYE earlier in the compound may have freed the
    // sender's slot.
    r_info_t* e = find_or_insert(s, pi->ssrc);
    if (e == nullptr) {
      dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:db is full!! ssrc %u", TULO_FN3, pi->ssrc);
      return -1;
    }
    e->tmv_heard = now;
    switch (pi->tp) {
      case RTCP_PT_SR: {
        // Without an arrival time the entry keeps its former LSR and SR times.
        if (arrival != nullptr && arrival->sec != 0) {
          uint64_t a = ntp64_word(*arrival);
          (void)rtcp_udate_db_sr(s, e, &pi->sr, &a, &now);  // a refused SR leaves the entry as it was
        }
        // An SR whose NTP seconds are 0 is not offered through p_sr_pkt, though its report blocks
        // are still applied.
        if (pi->sr.mntp != 0) {
          s->bl_rcv_sr = 1;
          s->p_sr_pkt = pi;
        }
        int32_t r = parse_blocks(s, pi, e, pi->payload + TULO_SIZEOF_SR);
        if (r != 1) return r;
        break;
      }
      case RTCP_PT_RR: {
        int32_t r = parse_blocks(s, pi, e, pi->payload);
        if (r != 1) return r;
        break;
      }
      case RTCP_PT_SDES:
        if (rtcp_udate_db_sdes(e, &pi->cname) == 1) s->bl_cname_changed = 1;
        break;
      case RTCP_PT_BYE: {
        uint32_t ssrcs[32];
        // The sender was inserted above if it was unknown, so a BYE that names it frees that slot
        // again.
        uint32_t n = rtcpbye_parse(pi, ssrcs, 32);
        for (uint32_t i = 0; i < n; i++) {
          r_info_t* gone = rtcp_find_ssrc(s, ssrcs[i]);
          if (gone == nullptr) continue;
          // Clearing in_use frees the slot in place. Entries are not moved, so slot numbers and
          // pointers to other entries stay valid.
          gone->in_use = 0;
          gone->ssrc = 0;
          dblog_printf(TAG, DBLOG_INFO, "%c%c_%c:RTCP_BYE recv delete ssrc: %u", TULO_FN3, ssrcs[i]);
        }
        // A reason text behind the SSRCs is not read.
        break;
      }
      case RTCP_PT_APP:
        apply_app(s, pi, e);
        break;
      case RTCP_PT_PSFB:
        if (subs[k].keep) s->bl_rcv_psfb = 1;
        break;
      default:
        break;
    }
    // Leftover bytes are logged but not refused; this sub-packet is still kept.
    if (subs[k].used != pi->plsize) {
      RTCP_REFUSAL(s, TAG, DBLOG_ERR, "%c%c_%c: RTCP packet include useless data", TULO_FN3);
    }
    if (!subs[k].keep) continue;
    // Closes the gap left by skipped sub-packets: if number 1 of 0, 1, 2 is dropped, number 2
    // moves to slot 1 and pkt_num ends at 2. p_sr_pkt has to follow its record, or a later copy
    // could overwrite what it points to.
    if (k != s->pkt_num) {
      s->pkt_info[s->pkt_num] = *pi;
      if (s->p_sr_pkt == pi) s->p_sr_pkt = &s->pkt_info[s->pkt_num];
    }
    s->pkt_num++;
  }
  return s->rcvsize;
}

// ---- compound builders ----

int32_t rtcp_create_report(rtcp_s* s, const rtcp_sr_src_t* sr_src, uint8_t* buf, int32_t room) {
  if (s == nullptr || buf == nullptr || room < 0) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: rtcp_s is NULL", TULO_FN3);
    return -1;
  }
  memset(buf, 0, static_cast<size_t>(room));
  // An SR goes out when the caller supplies its source data or RTP was sent since the last report;
  // otherwise an RR.
  bool sr = sr_src != nullptr || s->bl_rtp_sent != 0;
  s->bl_rtp_sent = 0;
  int32_t blk = 0;
  int32_t off = rtcp_create_sr_rr(s, buf, room, sr ? RTCP_PT_SR : RTCP_PT_RR, &blk, sr_src);
  if (off < 1) return -1;
  // 0 is not an error. It is returned before lifetimes and the BYE flag are touched, so a pending
  // BYE waits for a later report.
  if (!sr && blk == 0) return 0;  // nothing to report this interval

  // Moves off past the part just written. A negative size fails the report; 0 fails it too unless
  // the part is optional.
  auto add = [&](int32_t n, bool may_be_empty) {
    if (n < 0 || (n == 0 && !may_be_empty)) return false;
    off += n;
    return true;
  };
  if (!add(rtcp_create_sdes(s, buf + off, room - off), false)) return -1;
  if (sr) {
    if (!add(rtcp_create_app_rtt(s, buf + off, room - off), false)) return -1;
    if (!add(rtcp_create_app_rate(s, buf + off, room - off), false)) return -1;
    if (!add(rtcp_create_app_del(s, buf + off, room - off), true)) return -1;
    rtcp_clear_app_del(s);  // each drop is reported once
    if (!add(rtcp_create_app_roc(s, buf + off, room - off), true)) return -1;
  }
  // The loss packets go with the report blocks and are given the same block count.
  if (blk >= 1) {
    if (!add(rtcp_create_app_lost(s, buf + off, room - off, blk), false)) return -1;
    if (!add(rtcp_create_app_lost2(s, buf + off, room - off, blk), false)) return -1;
  }
  if (s->bl_snd_tulo_ver != 0 || (sr && s->media_type == TULO_MEDIA_AUDIO && s->arc != 0)) {
    if (!add(rtcp_create_app_qos_stat(s, buf + off, room - off), false)) return -1;
  }
  for (int32_t i = 0; i < s->r_info_num; i++) {
    r_info_t& e = s->r_info[i];
    // Lifetimes drop after the parts above are built, so the source is still reported in this
    // compound on its last count; RTP or an accepted SR sets the count back to its start.
    if (e.in_use == 1 && e.lifetime > 0) e.lifetime--;
  }
  if (s->bl_bye != 0) {
    if (!add(rtcp_create_bye(s, buf + off, room - off), false)) return -1;
    // Cleared once the BYE is in the buffer, so too little room leaves it pending for the next
    // report.
    s->bl_bye = 0;
  }
  return off;
}

int32_t rtcp_create_app(rtcp_s* s, uint32_t subtype, const uint8_t* payload, uint32_t size, uint8_t* buf,
                        int32_t room) {
  if (s == nullptr || buf == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: rtcp_s is NULL", TULO_FN3);
    return -1;
  }
  // The payload begins with the 4-byte name; the length field counts words.
  if (payload == nullptr || size < static_cast<uint32_t>(TULO_APP) || size % 4 != 0 ||
      size > static_cast<uint32_t>(RTCP_PAYLOAD_MAX)) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: invalid payload size %u", TULO_FN3, size);
    return -1;
  }
  if (room < RTCP_HDR_WSSRC_SIZE) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: lack packet bufsize:%d", TULO_FN3, room);
    return -1;
  }
  rtcphdr_write(buf, 0, RTCP_PT_RR, 1);
  rtcp_write_u32(buf + 4, s->ssrc);
  int32_t sdes = rtcp_create_sdes(s, buf + RTCP_HDR_WSSRC_SIZE, room - RTCP_HDR_WSSRC_SIZE);
  // The sum means something only when sdes is positive, which is why the next test looks at sdes
  // first.
  int32_t total = RTCP_HDR_WSSRC_SIZE + sdes + RTCP_HDR_WSSRC_SIZE + static_cast<int32_t>(size);
  if (sdes < 1 || room < total) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: lack packet bufsize:%d", TULO_FN3, room);
    return -1;
  }
  uint8_t* app = buf + RTCP_HDR_WSSRC_SIZE + sdes;
  // The sub-packet is size + 8 bytes and the field counts words less one: a 12-byte payload makes
  // 20 bytes and a field of 4.
  rtcphdr_write(app, subtype, RTCP_PT_APP, (size + 4) / 4);
  rtcp_write_u32(app + 4, s->ssrc);
  memcpy(app + RTCP_HDR_WSSRC_SIZE, payload, size);
  return total;
}
