// APP subtype 12 APP_ST_ROC: the SRTP rollover counter and RTP sequence of
// the sender's stream, sent once per rtcp_set_app_roc with the next SR.
#pragma once

#include <cstdint>

#include "tulo/rtp/rtcp_app.h"

constexpr int32_t RTCP_APP_ROC_SIZE = 20;

// {u16 1, u16 sequence, u32 ROC}: the 8 bytes after the name.
void rtcpapp_roc_write(uint8_t* dst, const rtcp_s* s);
// 0 unless one is pending, else 20 (and no longer pending); -1.
[[nodiscard]] int32_t rtcp_create_app_roc(rtcp_s* s, uint8_t* buf, int32_t room);
[[nodiscard]] int32_t rtcpapp_roc_parse(uint32_t own_ssrc, const uint8_t* p, int32_t plsize, rtcp_pkt_info_t* info);

// Our ROC and sequence for the next SR compound.
int32_t rtcp_set_app_roc(rtcp_s* s, uint32_t roc, uint16_t seq);
