// RTCP SR sender info: its bit table, writer, parser and log line.
#pragma once

#include <cstdint>

#include "tulo/rtp/rtcp_pkt.h"

// Sender-info field ids.
enum : uint32_t {
  RTCPSR_MNTP = 0,
  RTCPSR_LNTP = 1,
  RTCPSR_RTP_TS = 2,
  RTCPSR_PKT_CNT = 3,
  RTCPSR_OCTET_CNT = 4,
  RTCPSR_FIELD_NUM = 5,
};

// The five sender-info words at buf (20 bytes).
void rtcpsr_write(uint8_t* buf, uint32_t mntp, uint32_t lntp, uint32_t rtp_ts, uint32_t pkt_cnt,
                  uint32_t octet_cnt);

uint32_t rtcpsr_get_field(const uint8_t* p, uint32_t id);
void rtcpsr_set_field(uint8_t* p, uint32_t id, uint32_t value);

// 20, or -1 unless plsize is exactly TULO_SIZEOF_SR.
int32_t rtcpsr_parse(const uint8_t* p, int32_t plsize, rtcp_sr_info_t* sr);

int32_t rtcpsr_sprint(const rtcp_sr_info_t* sr, char* dst, uint32_t size);
