/*
 * Converts report blocks between their 24 wire bytes and rtcp_rr_info_t and formats them for the
 * log. RR_FIELDS drives both directions, so writer and parser agree as long as its rows follow the
 * order of the RTCPRR_ ids. rtcprr_blk_write gathers the values of a database entry from its
 * reception statistics and last SR and passes them to rtcprr_info_write; rtcprr_parse is the way
 * back.
 */
#include "tulo/rtp/rtcp_rr.h"

#include <cstdio>

#include "tulo/rtp/rtcp_ssrcdb.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tmv.h"

namespace {

constexpr const char* TAG = "TU_RTCP";

// Word 1 is the one shared word: 0x40000003 reads as f_lost 64 and c_lost 3.
constexpr rtcp_field_t RR_FIELDS[RTCPRR_FIELD_NUM] = {
    {0, 0, 32},  // p_ssrc
    {1, 0, 8},   // f_lost
    {1, 8, 24},  // c_lost
    {2, 0, 32},  // em_seq
    {3, 0, 32},  // jitter
    {4, 0, 32},  // lsr
    {5, 0, 32},  // dlsr
};

// c_lost is printed as the raw unsigned field, so a loss of -1 shows as 16777215.
constexpr const char* RR_FMT = "RTCPRR:p_ssrc: %9u f_lost: %2u c_lost: %8u em_seq %9u jitter %9u lsr %9u dlsr %9u";

}  // namespace

uint32_t rtcprr_get_field(const uint8_t* p, uint32_t id) {
  if (id >= RTCPRR_FIELD_NUM) {
    dblog_printf(TAG, DBLOG_ERR, "rtcprr_get_field: invalid field id %u", id);
    return 0;
  }
  return rtcp_field_get(p, RR_FIELDS[id]);
}

void rtcprr_set_field(uint8_t* p, uint32_t id, uint32_t value) {
  if (id >= RTCPRR_FIELD_NUM) {
    dblog_printf(TAG, DBLOG_ERR, "rtcprr_set_field: invalid field id %u", id);
    return;
  }
  rtcp_field_set(p, RR_FIELDS[id], value);
}

void rtcprr_info_write(uint8_t* buf, const rtcp_rr_info_t* rr) {
  rtcp_field_set(buf, RR_FIELDS[RTCPRR_P_SSRC], rr->p_ssrc);
  // f_lost and c_lost share word 1: start it from zero
  rtcp_write_u32(buf + 4, 0);
  rtcp_field_set(buf, RR_FIELDS[RTCPRR_F_LOST], rr->f_lost);
  rtcp_field_set(buf, RR_FIELDS[RTCPRR_C_LOST], rr->c_lost);
  rtcp_field_set(buf, RR_FIELDS[RTCPRR_EM_SEQ], rr->em_seq);
  rtcp_field_set(buf, RR_FIELDS[RTCPRR_JITTER], rr->jitter);
  rtcp_field_set(buf, RR_FIELDS[RTCPRR_LSR], rr->lsr);
  rtcp_field_set(buf, RR_FIELDS[RTCPRR_DLSR], rr->dlsr);
}

int32_t rtcprr_parse(const uint8_t* p, int32_t plsize, rtcp_rr_info_t* rr) {
  // An exact match, not a minimum: a caller with several blocks passes them one at a time, as
  // parse_blocks does in steps of 24 bytes.
  if (plsize != TULO_SIZEOF_RR) {
    dblog_printf(TAG, DBLOG_ERR, "rtcprr_parse: plsize:%d != TULO_SIZEOF_RR:%d", plsize, TULO_SIZEOF_RR);
    return -1;
  }
  if (p == nullptr || rr == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "rtcprr_parse: pointer is NULL");
    return -1;
  }
  // ssrc and rtt are not on the wire and keep what the record held until rtcp_udate_db_rr fills
  // them.
  rr->p_ssrc = rtcp_field_get(p, RR_FIELDS[RTCPRR_P_SSRC]);
  rr->f_lost = static_cast<uint8_t>(rtcp_field_get(p, RR_FIELDS[RTCPRR_F_LOST]));
  rr->c_lost = rtcp_field_get(p, RR_FIELDS[RTCPRR_C_LOST]);
  rr->em_seq = rtcp_field_get(p, RR_FIELDS[RTCPRR_EM_SEQ]);
  rr->jitter = rtcp_field_get(p, RR_FIELDS[RTCPRR_JITTER]);
  rr->lsr = rtcp_field_get(p, RR_FIELDS[RTCPRR_LSR]);
  rr->dlsr = rtcp_field_get(p, RR_FIELDS[RTCPRR_DLSR]);
  return TULO_SIZEOF_RR;
}

int32_t rtcprr_sprint(const rtcp_rr_info_t* rr, char* dst, uint32_t size) {
  if (rr == nullptr || dst == nullptr || size == 0) return 0;
  return rtcp_sprint_len(snprintf(dst, size, RR_FMT, rr->p_ssrc, static_cast<unsigned>(rr->f_lost), rr->c_lost,
                                  rr->em_seq, rr->jitter, rr->lsr, rr->dlsr),
                         size);
}

int32_t rtcprr_raw_sprint(const uint8_t* p, char* dst, uint32_t size) {
  if (p == nullptr || dst == nullptr || size == 0) return 0;
  rtcp_rr_info_t rr{};
  (void)rtcprr_parse(p, TULO_SIZEOF_RR, &rr);  // a whole block: the zeros stand only for a null one
  return rtcprr_sprint(&rr, dst, size);
}

namespace {

uint32_t ntp32_of(const tmv& t) {
  ntp64_t n{};
  tmv2ntp64(&t, 0, &n);
  return get_ntp32_from_ntp64(&n);
}

}  // namespace

void rtcprr_blk_write(uint8_t* buf, r_info_t* e) {
  rtcp_rr_info_t rr{};
  rr.p_ssrc = e->ssrc;
  rr.em_seq = rtcp_get_ext_max_seq(&e->stat);
  int32_t lost = 0;
  // Call this once per report: it ends the statistics interval, so a second call would measure
  // f_lost over a new one.
  rtcp_calc_lost(&e->stat, &rr.f_lost, &lost);
  // The signed loss goes out as 24-bit two's complement: -1 becomes 0xFFFFFF.
  rr.c_lost = static_cast<uint32_t>(lost) & 0xFFFFFFu;
  rr.jitter = rtcp_get_jitter(&e->stat);
  // Without an SR from this source both fields stay 0, which rtcp_udate_db_rr on the other side
  // takes as no round-trip sample.
  if (e->bl_rcv_sr != 0) {
    tmv now{};
    tmv_get(&now);
    rr.lsr = e->lsr;
    // Both times pass through the same conversion, and the unsigned subtraction survives a wrap of
    // the 32-bit value. The unit is 1/65536 s, so 1.5 s gives 98304.
    rr.dlsr = ntp32_of(now) - ntp32_of(e->tmv_sr_rcv);
  }
  rtcprr_info_write(buf, &rr);
}
