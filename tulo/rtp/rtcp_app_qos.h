// APP subtype 7 ST_QOS_STAT: the six QoS switches of each side, the report
// version and the library version.
#pragma once

#include <cstdint>

#include "tulo/rtp/rtcp_app.h"

constexpr int32_t RTCP_APP_QOS_STAT_SIZE = 20;

// Switch word (nibbles arq, fec, arc, syn, shp, ppr, qos_stat_ver from bit
// 0 up) and version: the 8 bytes after the name.
void rtcpapp_qos_stat_write(uint8_t* dst, const rtcp_s* s);
[[nodiscard]] int32_t rtcp_create_app_qos_stat(rtcp_s* s, uint8_t* buf, int32_t room);
// 12 or -1; the version is read only when qos_stat_ver is not 0.
[[nodiscard]] int32_t rtcpapp_qos_stat_parse(uint32_t own_ssrc, const uint8_t* p, int32_t plsize,
                                             rtcp_pkt_info_t* info);

int32_t rtcp_set_qos_stat(rtcp_s* s, uint32_t version, uint8_t arq, uint8_t fec, uint8_t arc, uint8_t syn,
                          uint8_t shp, uint8_t ppr);
int32_t rtcp_set_bl_snd_tulo_ver(rtcp_s* s, uint32_t on);
int32_t rtcp_get_bl_rcv_tulo_ver(const rtcp_s* s, uint32_t* out);
// The report version and library version of the first ST_QOS_STAT of the
// last compound; -1 when it held no APP.
[[nodiscard]] int32_t rtcp_get_tulo_ver(const rtcp_s* s, uint8_t* qos_stat_ver, uint32_t* version);
