// RTCP BYE: writer and the SSRC list of a received one.
#pragma once

#include <cstdint>

#include "tulo/rtp/rtcp_pkt.h"

constexpr int32_t RTCP_BYE_SIZE = 8;

// BYE for one SSRC, no reason: 8, or -1 when room is smaller.
[[nodiscard]] int32_t rtcpbye_write(uint8_t* buf, int32_t room, uint32_t ssrc);

// The SSRCs a parsed BYE names (the header's SSRC first, then the payload
// words): at most its source count, at most as many as its length holds,
// at most max. Returns how many were stored.
[[nodiscard]] uint32_t rtcpbye_parse(const rtcp_pkt_info_t* info, uint32_t* ssrcs, uint32_t max);

struct rtcp_s;
// BYE for the session's previous own SSRC: 8, or -1.
[[nodiscard]] int32_t rtcp_create_bye(rtcp_s* s, uint8_t* buf, int32_t room);
