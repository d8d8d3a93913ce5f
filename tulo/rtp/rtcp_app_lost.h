// APP subtypes 4 ST_LOS and 6 ST_LOS2: the loss ratios (x 2^32) a receiver
// measured for each source it reports on, one or two per entry.
#pragma once

#include <cstdint>

#include "tulo/rtp/rtcp_app.h"
#include "tulo/rtp/rtcp_ssrcdb.h"

void rtcpapp_lost_ent_write(uint8_t* dst, const r_info_t* e);
void rtcpapp_lost2_ent_write(uint8_t* dst, const r_info_t* e);

// One entry per source that got a report block (in use, lifetime >= 1);
// rr_blk_cnt is the number of blocks just written. ST_LOS fails when the
// count differs; ST_LOS2 zero-fills missing entries. 16 + 8 (12) x count.
[[nodiscard]] int32_t rtcp_create_app_lost(rtcp_s* s, uint8_t* buf, int32_t room, int32_t rr_blk_cnt);
[[nodiscard]] int32_t rtcp_create_app_lost2(rtcp_s* s, uint8_t* buf, int32_t room, int32_t rr_blk_cnt);

// Readers: p at the name; bytes consumed or -1. The value addressed to
// own_ssrc (the last such entry) is stored with bl_own_ssrc.
[[nodiscard]] int32_t rtcpapp_lost_parse(uint32_t own_ssrc, const uint8_t* p, int32_t plsize, rtcp_pkt_info_t* info);
[[nodiscard]] int32_t rtcpapp_lost2_parse(uint32_t own_ssrc, const uint8_t* p, int32_t plsize, rtcp_pkt_info_t* info);

// Values to send for a source.
int32_t rtcp_set_snd_lost(rtcp_s* s, uint32_t ssrc, uint32_t lost);
int32_t rtcp_set_snd_lost2(rtcp_s* s, uint32_t ssrc, uint32_t lost0, uint32_t lost1);
// Values a source reported about us.
int32_t rtcp_set_lost(r_info_t* e, uint32_t lost);
int32_t rtcp_set_lost2(r_info_t* e, uint32_t lost0, uint32_t lost1);
[[nodiscard]] double rtcp_get_lost(const r_info_t* e);
[[nodiscard]] int32_t rtcp_get_lost2(const r_info_t* e, double* lost0, double* lost1);
// Largest reported ratio over sources whose last report block about us is
// less than 10 s old; 0.0 when none.
[[nodiscard]] double rtcp_get_lost_max(const rtcp_s* s);
int32_t rtcp_get_lost2_max(const rtcp_s* s, double* lost0, double* lost1);
