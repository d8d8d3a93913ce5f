// APP subtype 8 ST_RATE: the sender's smoothed total send rate and new-data
// send rate (bytes/s).
#pragma once

#include <cstdint>

#include "tulo/rtp/rtcp_app.h"

constexpr int32_t RTCP_APP_RATE_SIZE = 20;

void rtcpapp_rate_write(uint8_t* dst, const rtcp_s* s);
[[nodiscard]] int32_t rtcp_create_app_rate(rtcp_s* s, uint8_t* buf, int32_t room);
[[nodiscard]] int32_t rtcpapp_rate_parse(uint32_t own_ssrc, const uint8_t* p, int32_t plsize, rtcp_pkt_info_t* info);

// The values this side sends.
int32_t rtcp_set_app_rate(rtcp_s* s, uint32_t total, uint32_t data);
// The values of the peer's last ST_RATE.
int32_t rtcp_get_app_rate(const rtcp_s* s, uint32_t* total, uint32_t* data);
