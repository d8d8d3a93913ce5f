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

[[nodiscard]] uint32_t rtcpsr_get_field(const uint8_t* p, uint32_t id);
void rtcpsr_set_field(uint8_t* p, uint32_t id, uint32_t value);

// 20, or -1 unless plsize is exactly TULO_SIZEOF_SR.
[[nodiscard]] int32_t rtcpsr_parse(const uint8_t* p, int32_t plsize, rtcp_sr_info_t* sr);

[[nodiscard]] int32_t rtcpsr_sprint(const rtcp_sr_info_t* sr, char* dst, uint32_t size);

struct rtcp_s;
struct rtcp_sr_src_t;
// SR (type 200) or RR (201) of the session with one report block per
// source in use with lifetime >= 1 (at most 31): 28 + 24n or 8 + 24n
// bytes, *blk_cnt = n; -1 with *blk_cnt = -1. An SR takes its NTP time and
// RTP timestamp from sr_src when given, else now and the last sent RTP
// timestamp.
[[nodiscard]] int32_t rtcp_create_sr_rr(rtcp_s* s, uint8_t* buf, int32_t room, uint32_t type, int32_t* blk_cnt,
                                        const rtcp_sr_src_t* sr_src);
