// One remote source of an RTCP session's SSRC database: RFC 3550 reception
// statistics (A.1 sequence validation, A.3 loss, A.8 jitter), SR and RR
// timing for LSR/DLSR and round trips, and the APP values per source.
// Runs on tuCtrM with its session; no locks.
#pragma once

#include <cstdint>

#include "tulo/rtp/rtcp_pkt.h"
#include "tulo/runtime/tmv.h"

constexpr uint32_t RTCP_SSRC_DB_MAX = 32;
constexpr uint32_t RTCP_MAX_DROPOUT = 3000;
constexpr uint32_t RTCP_MAX_MISORDER = 100;
constexpr uint32_t RTCP_SEQ_MOD = 1u << 16;

// RFC 3550 A.1 source state.
struct rtcp_src_stat_t {
  uint16_t max_seq;
  uint32_t cycles;  // multiples of 65,536
  uint32_t base_seq;
  uint32_t bad_seq;
  uint32_t probation;
  uint32_t received;
  uint32_t expected_prior;
  uint32_t received_prior;
  uint32_t transit;
  uint32_t jitter;  // 16 x interarrival jitter, timestamp units
};

struct r_info_t {
  uint32_t in_use;
  int32_t lifetime;  // report intervals left with a report block
  uint32_t bl_rcv_sr;
  uint32_t bl_new_rr;  // report block about us since the last ST_RTT
  uint32_t ssrc;
  rtcp_sdes_item_t cname;
  tmv tmv_heard;
  tmv tmv_rtp_rcv;
  uint32_t rtp_ts;
  uint16_t seq;
  uint32_t lsr;         // NTP32 of the source's last SR
  uint64_t ntp_sr_rcv;  // NTP64 arrival time of that SR
  tmv tmv_sr_rcv;
  uint64_t ntp_rr_rcv;  // sender-side NTP64 at the last block about us
  tmv tmv_rr_rcv;
  uint32_t rtt_ntp32;
  uint32_t rtt_us;
  uint32_t rtt_ewma_us;
  uint32_t snd_lost;     // ratio x 2^32 we send in ST_LOS
  uint32_t snd_lost2[2];
  uint32_t rcv_lost;     // ratio x 2^32 the source reported in ST_LOS
  uint32_t rcv_lost2[2];
  rtcp_src_stat_t stat;
};

void rtcp_init_seq(rtcp_src_stat_t* s, uint16_t seq);
// One RTP packet of sequence seq and timestamp ts arriving at `arrival`
// (timestamp units); always 1.
int32_t rtcp_update_seq(rtcp_src_stat_t* s, uint16_t seq, uint32_t ts, uint32_t arrival);
// Closes the statistics interval: fraction lost of the interval and the
// cumulative loss clamped to signed 24 bits.
void rtcp_calc_lost(rtcp_src_stat_t* s, uint8_t* fraction, int32_t* lost);
[[nodiscard]] uint32_t rtcp_get_ext_max_seq(const rtcp_src_stat_t* s);
[[nodiscard]] uint32_t rtcp_get_jitter(const rtcp_src_stat_t* s);

// 1 when the last report block about us is set and less than limit_ms
// before now, else 0.
[[nodiscard]] int32_t rtcp_chk_rr_rcv_time(const r_info_t* e, const tmv* now, uint32_t limit_ms);
[[nodiscard]] uint32_t rtcp_get_rtt_ewma(const r_info_t* e);
// The last received RTP packet's timestamp, sequence and time; -1 when none
// arrived.
[[nodiscard]] int32_t rtcp_get_last_rtp_info(const r_info_t* e, uint32_t* rtp_ts, uint16_t* seq, tmv* t);
// 1 when a known CNAME changed, -1 otherwise (first CNAME included).
[[nodiscard]] int32_t rtcp_udate_db_sdes(r_info_t* e, const rtcp_sdes_item_t* item);

// Round trips and loss reports older than this are stale.
constexpr uint32_t RTCP_RR_RECENT_MS = 10000;
// An entry in use whose last report block about us is recent.
[[nodiscard]] inline bool rtcp_rr_recent(const r_info_t& e, const tmv& now) {
  return e.in_use == 1 && rtcp_chk_rr_rcv_time(&e, &now, RTCP_RR_RECENT_MS) == 1;
}

// True when a time value has been set.
[[nodiscard]] inline bool rtcp_tmv_is_set(const tmv& t) { return t.sec != 0 || t.usec != 0; }
