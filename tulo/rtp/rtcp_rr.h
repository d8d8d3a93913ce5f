// RTCP report block: its bit table, writer, parser and log lines.
#pragma once

#include <cstdint>

#include "tulo/rtp/rtcp_pkt.h"

// Report-block field ids.
enum : uint32_t {
  RTCPRR_P_SSRC = 0,
  RTCPRR_F_LOST = 1,
  RTCPRR_C_LOST = 2,
  RTCPRR_EM_SEQ = 3,
  RTCPRR_JITTER = 4,
  RTCPRR_LSR = 5,
  RTCPRR_DLSR = 6,
  RTCPRR_FIELD_NUM = 7,
};

[[nodiscard]] uint32_t rtcprr_get_field(const uint8_t* p, uint32_t id);
void rtcprr_set_field(uint8_t* p, uint32_t id, uint32_t value);

// One 24-byte block from the values of `rr` (p_ssrc .. dlsr; c_lost keeps
// its low 24 bits).
void rtcprr_info_write(uint8_t* buf, const rtcp_rr_info_t* rr);

// 24, or -1 unless plsize is exactly TULO_SIZEOF_RR; fills p_ssrc .. dlsr.
[[nodiscard]] int32_t rtcprr_parse(const uint8_t* p, int32_t plsize, rtcp_rr_info_t* rr);

[[nodiscard]] int32_t rtcprr_sprint(const rtcp_rr_info_t* rr, char* dst, uint32_t size);
// The same from a block on the wire (24 bytes at p).
[[nodiscard]] int32_t rtcprr_raw_sprint(const uint8_t* p, char* dst, uint32_t size);

struct r_info_t;
// The report block about database entry e at this moment: extended
// highest sequence, loss (closing the entry's statistics interval), jitter,
// LSR and DLSR of its last SR.
void rtcprr_blk_write(uint8_t* buf, r_info_t* e);
