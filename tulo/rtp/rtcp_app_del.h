// APP subtype 9 ST_DEL: the packets and frames the sender dropped before
// sending them, with the RTP timestamp of the first one.
#pragma once

#include <cstdint>

#include "tulo/rtp/rtcp_app.h"

constexpr int32_t RTCP_APP_DEL_SIZE = 24;

void rtcpapp_del_write(uint8_t* dst, const rtcp_s* s);
// 0 while nothing was dropped, else 24; -1.
[[nodiscard]] int32_t rtcp_create_app_del(rtcp_s* s, uint8_t* buf, int32_t room);
[[nodiscard]] int32_t rtcpapp_del_parse(uint32_t own_ssrc, const uint8_t* p, int32_t plsize, rtcp_pkt_info_t* info);

// The values this side sends.
int32_t rtcp_set_app_del(rtcp_s* s, uint32_t ts_first_del, uint32_t del_pkt_num, uint32_t del_frm_num);
int32_t rtcp_add_app_del(rtcp_s* s, uint32_t ts, uint32_t pkts, uint32_t frms);
int32_t rtcp_clear_app_del(rtcp_s* s);
// The values of the peer's last ST_DEL.
int32_t rtcp_get_app_del(const rtcp_s* s, uint32_t* ts_first_del, uint32_t* del_pkt_num, uint32_t* del_frm_num);
