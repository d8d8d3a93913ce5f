/*
 * Encodes and decodes the sender-info words of an RTCP sender report and builds a session's
 * complete SR or RR. One field table serves the writer, the parser and access by id, so they agree
 * on the layout. The builder counts the reportable sources, checks the space, then writes the
 * header, the sender info for an SR and the report blocks. It also changes the session: an SR
 * updates the sender time, and one block is copied to last_rr.
 */
#include "tulo/rtp/rtcp_sr.h"

#include <cstdio>

#include "tulo/rtp/rtcp_rr.h"
#include "tulo/rtp/rtcp_session.h"
#include "tulo/runtime/dblog.h"

namespace {

constexpr const char* TAG = "TU_RTCP";

// Indexed by the RTCPSR_ ids, so the rows must stay in the order of that enum.
constexpr rtcp_field_t SR_FIELDS[RTCPSR_FIELD_NUM] = {
    {0, 0, 32},  // mntp
    {1, 0, 32},  // lntp
    {2, 0, 32},  // rtp_ts
    {3, 0, 32},  // pkt_cnt
    {4, 0, 32},  // octet_cnt
};

}  // namespace

void rtcpsr_write(uint8_t* buf, uint32_t mntp, uint32_t lntp, uint32_t rtp_ts, uint32_t pkt_cnt,
                  uint32_t octet_cnt) {
  rtcp_field_set(buf, SR_FIELDS[RTCPSR_MNTP], mntp);
  rtcp_field_set(buf, SR_FIELDS[RTCPSR_LNTP], lntp);
  rtcp_field_set(buf, SR_FIELDS[RTCPSR_RTP_TS], rtp_ts);
  rtcp_field_set(buf, SR_FIELDS[RTCPSR_PKT_CNT], pkt_cnt);
  rtcp_field_set(buf, SR_FIELDS[RTCPSR_OCTET_CNT], octet_cnt);
}

uint32_t rtcpsr_get_field(const uint8_t* p, uint32_t id) {
  if (id >= RTCPSR_FIELD_NUM) {
    dblog_printf(TAG, DBLOG_ERR, "rtcpsr_get_field: invalid field id %u", id);
    return 0;
  }
  return rtcp_field_get(p, SR_FIELDS[id]);
}

void rtcpsr_set_field(uint8_t* p, uint32_t id, uint32_t value) {
  if (id >= RTCPSR_FIELD_NUM) {
    dblog_printf(TAG, DBLOG_ERR, "rtcpsr_set_field: invalid field id %u", id);
    return;
  }
  rtcp_field_set(p, SR_FIELDS[id], value);
}

// Both checks come before the first store, so *sr keeps its old contents on -1.
int32_t rtcpsr_parse(const uint8_t* p, int32_t plsize, rtcp_sr_info_t* sr) {
  if (plsize != TULO_SIZEOF_SR) {
    dblog_printf(TAG, DBLOG_ERR, "rtcpsr_parse: plsize:%d != TULO_SIZEOF_SR:%d", plsize, TULO_SIZEOF_SR);
    return -1;
  }
  if (p == nullptr || sr == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "rtcpsr_parse: pointer is NULL");
    return -1;
  }
  sr->mntp = rtcp_field_get(p, SR_FIELDS[RTCPSR_MNTP]);
  sr->lntp = rtcp_field_get(p, SR_FIELDS[RTCPSR_LNTP]);
  sr->rtp_ts = rtcp_field_get(p, SR_FIELDS[RTCPSR_RTP_TS]);
  sr->pkt_cnt = rtcp_field_get(p, SR_FIELDS[RTCPSR_PKT_CNT]);
  sr->octet_cnt = rtcp_field_get(p, SR_FIELDS[RTCPSR_OCTET_CNT]);
  return TULO_SIZEOF_SR;
}

int32_t rtcpsr_sprint(const rtcp_sr_info_t* sr, char* dst, uint32_t size) {
  if (sr == nullptr || dst == nullptr || size == 0) return 0;
  return rtcp_sprint_len(snprintf(dst, size, "RTCPSR:mntp: %9u lntp: %9u rtp_ts: %9u pkt_cnt %9u octet_cnt %9u",
                                  sr->mntp, sr->lntp, sr->rtp_ts, sr->pkt_cnt, sr->octet_cnt),
                         size);
}

int32_t rtcp_create_sr_rr(rtcp_s* s, uint8_t* buf, int32_t room, uint32_t type, int32_t* blk_cnt,
                          const rtcp_sr_src_t* sr_src) {
  int32_t dummy = 0;
  // With dummy replacing a null pointer, later stores need no test; -1 is set before the first
  // check so that every failed return reports it.
  if (blk_cnt == nullptr) blk_cnt = &dummy;
  *blk_cnt = -1;
  if (type != RTCP_PT_SR && type != RTCP_PT_RR) {
    dblog_printf(TAG, DBLOG_ERR, "rtcp_create_sr_rr: invalid rtcp_rype");
    return -1;
  }
  if (s == nullptr || buf == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "rtcp_create_sr_rr: rtcp_s or buf is NULL");
    return -1;
  }
  int32_t n = 0;
  const r_info_t* latest = nullptr;
  for (int32_t i = 0; i < s->r_info_num; i++) {
    const r_info_t& e = s->r_info[i];
    if (e.in_use != 1 || e.lifetime < 1) continue;
    n++;
    // On equal receive times the >= lets the later slot win.
    if (latest == nullptr || tmv_cmp(&e.tmv_rtp_rcv, &latest->tmv_rtp_rcv) >= 0) latest = &e;
  }
  int32_t head = type == RTCP_PT_SR ? RTCP_HDR_WSSRC_SIZE + TULO_SIZEOF_SR : RTCP_HDR_WSSRC_SIZE;
  // An SR with two sources needs 28 + 2 * 24 = 76 bytes, and its header length is then 76 / 4 - 1
  // = 18, counted in words less one.
  int32_t need = head + TULO_SIZEOF_RR * n;
  if (need > room) {
    dblog_printf(TAG, DBLOG_ERR, "rtcp_create_sr_rr: bufsize is too small for RTCP report packet %d", need);
    return -1;
  }
  // The count field of an RTCP header has five bits, so one packet can announce at most 31 blocks.
  if (n >= static_cast<int32_t>(RTCP_RR_BLK_MAX) + 1) {
    dblog_printf(TAG, DBLOG_ERR, "rtcp_create_sr_rr: invalid RTCP RR blk %d", n);
    return -1;
  }
  rtcphdr_write(buf, static_cast<uint32_t>(n), type, static_cast<uint32_t>(need / 4 - 1));
  rtcp_write_u32(buf + 4, s->ssrc);
  if (type == RTCP_PT_SR) {
    // Reached only after all checks, so a refused build leaves s->snd as it was.
    if (sr_src != nullptr) {
      s->snd.ntp = sr_src->ntp;
      s->snd.rtp_ts = sr_src->rtp_ts;
    } else {
      ntp64_get_now(&s->snd.ntp, nullptr);
    }
    rtcpsr_write(buf + RTCP_HDR_WSSRC_SIZE, s->snd.ntp.sec, s->snd.ntp.frac, s->snd.rtp_ts, s->snd.pkt_cnt,
                 s->snd.octet_cnt);
  }
  uint8_t* p = buf + head;
  // This filter must match the counting pass: an extra block would run past need, and a missing
  // one would make the header count wrong.
  for (int32_t i = 0; i < s->r_info_num; i++) {
    r_info_t* e = &s->r_info[i];
    if (e->in_use != 1 || e->lifetime < 1) continue;
    rtcprr_blk_write(p, e);
    // Read back from the bytes just written, so last_rr matches the outgoing block; with no
    // reportable source it keeps its earlier values.
    if (e == latest) {
      rtcp_rr_info_t rr{};
      (void)rtcprr_parse(p, TULO_SIZEOF_RR, &rr);  // the block was just written whole
      s->last_rr = {rr.p_ssrc, rr.f_lost, rr.c_lost, rr.em_seq, rr.jitter, rr.lsr, rr.dlsr};
    }
    p += TULO_SIZEOF_RR;
  }
  *blk_cnt = n;
  return need;
}
