#include "tulo/rtp/rtcp_sr.h"

#include <cstdio>

#include "tulo/runtime/dblog.h"

namespace {

constexpr const char* TAG = "TU_RTCP";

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
