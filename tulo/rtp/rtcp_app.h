// RTCP APP packets named "TULO": the parts every subtype shares. Each
// subtype has its own module beside this one (rtcp_app_<name>) with its
// builder, its reader and the session values it sends and receives.
#pragma once

#include <cstdint>

#include "tulo/rtp/rtcp_pkt.h"

struct rtcp_s;

// Subtypes (the header's count field).
enum : uint32_t {
  ST_RTT = 1,
  ST_RC = 2,  // rate-control report: media path
  ST_NACK = 3,  // media path
  ST_LOS = 4,
  ST_LOS2 = 6,
  ST_QOS_STAT = 7,
  ST_RATE = 8,
  ST_DEL = 9,
  ST_NACK2 = 10,  // media path
  ST_SYC = 11,
  APP_ST_ROC = 12,
};

constexpr int32_t TULO_APP = 4;                     // size of the name
constexpr int32_t APP_EN_HDR = 8;                   // name and entry count
constexpr int32_t RTCP_APP_HDR_SIZE = 8 + TULO_APP;  // header, SSRC, name
constexpr uint8_t TULO_APP_NAME[4] = {'T', 'U', 'L', 'O'};

// Header (count = subtype, PT 204, length of `size` bytes), own SSRC and
// name: the first 12 bytes of every APP packet built here.
void rtcpapp_hdr_write(uint8_t* buf, uint32_t subtype, int32_t size, uint32_t ssrc);
// Name and entry count (APP_EN_HDR).
void rtcpapp_en_hdr_write(uint8_t* dst, uint32_t count);

// Shared refusals of the builders, logged with the builder's "%c%c_%c"
// letters: a null session or a room below `need`. True when building may go
// on.
[[nodiscard]] bool rtcpapp_build_ok(const rtcp_s* s, int32_t room, int32_t need, char a, char b, char c);

// Shared checks of the fixed-size readers: plsize holds the name and
// `need` bytes in all. Logs with the reader's letters.
[[nodiscard]] bool rtcpapp_fixed_fits(int32_t plsize, int32_t need, char a, char b, char c);

// The per-SSRC readers: p at the name, an entry count, then n entries of
// ent_size bytes starting with an SSRC. `take` runs for each entry whose
// SSRC is own_ssrc (the last one wins) and sets bl_own_ssrc; 8 + n x
// ent_size consumed, or -1 when plsize cannot hold them. `hdr_label` names
// the entry header in the short-payload line; logs with the reader's
// letters.
[[nodiscard]] int32_t rtcpapp_ent_parse(uint32_t own_ssrc, const uint8_t* p, int32_t plsize, int32_t ent_size,
                                        rtcp_pkt_info_t* info, void (*take)(const uint8_t* ent, rtcp_pkt_info_t* info),
                                        const char* hdr_label, char a, char b, char c);

// Entry count bounds of the per-SSRC readers: whether `plsize` holds the
// entry header and n entries of ent_size bytes, worked out without
// overflow for any n.
[[nodiscard]] bool rtcpapp_entries_fit(int32_t plsize, uint32_t n, int32_t ent_size);
