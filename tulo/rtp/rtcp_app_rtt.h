// APP subtype 1 ST_RTT: the round-trip time this sender measured for each
// receiver, {SSRC, RTT as NTP32} per entry.
#pragma once

#include <cstdint>

#include "tulo/rtp/rtcp_app.h"
#include "tulo/rtp/rtcp_ssrcdb.h"

void rtcpapp_rtt_ent_write(uint8_t* dst, const r_info_t* e);
// Entries for the sources with a new report block about us (their
// bl_new_rr is cleared); 16 + 8n bytes, 16 with none; -1.
[[nodiscard]] int32_t rtcp_create_app_rtt(rtcp_s* s, uint8_t* buf, int32_t room);
// p at the name, plsize bytes: 8 + 8n consumed, or -1. Stores the value of
// the last entry for own_ssrc and sets bl_own_ssrc when there is one.
[[nodiscard]] int32_t rtcpapp_rtt_parse(uint32_t own_ssrc, const uint8_t* p, int32_t plsize, rtcp_pkt_info_t* info);
