// APP subtype 11 ST_SYC: three sync values and a zero word.
#pragma once

#include <cstdint>

#include "tulo/rtp/rtcp_app.h"

constexpr int32_t RTCP_APP_SYC_SIZE = 28;

[[nodiscard]] int32_t rtcp_create_app_syc(rtcp_s* s, uint8_t* buf, int32_t room);
[[nodiscard]] int32_t rtcpapp_syc_parse(uint32_t own_ssrc, const uint8_t* p, int32_t plsize, rtcp_pkt_info_t* info);

// The values this side sends.
int32_t rtcp_set_app_syc(rtcp_s* s, uint32_t v0, uint32_t v1, uint32_t v2);
// The values of the peer's last ST_SYC; null outputs are skipped.
int32_t rtcp_get_app_syc(const rtcp_s* s, uint32_t* v0, uint32_t* v1, uint32_t* v2);
