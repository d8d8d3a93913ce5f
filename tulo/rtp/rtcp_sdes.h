// RTCP SDES with its single CNAME chunk: item header bit table, the CNAME
// item, the chunk writer and the CNAME parser.
#pragma once

#include <cstdint>

#include "tulo/rtp/rtcp_pkt.h"

constexpr uint8_t RTCP_SDES_CNAME = 1;

// Item-header field ids (16-bit header in the top half of a word).
enum : uint32_t {
  RTCPSDES_TYPE = 0,
  RTCPSDES_LEN = 1,
  RTCPSDES_FIELD_NUM = 2,
};

// Reads / writes only the two bytes of the item header at p.
[[nodiscard]] uint32_t rtcpsdes_get_field(const uint8_t* p, uint32_t id);
void rtcpsdes_set_field(uint8_t* p, uint32_t id, uint32_t value);

// Chunk bytes after the SSRC for a CNAME of c characters: the item, the
// end-of-list byte and padding to a word boundary, (c + 6) & ~3.
[[nodiscard]] constexpr int32_t rtcpsdes_chunk_len(uint32_t c) { return static_cast<int32_t>((c + 6) & ~3u); }

// Stores `text` as a CNAME item (type 1, its length, NUL and zero padding).
// 1, or -1 with nothing changed for a null item or text longer than 255.
[[nodiscard]] int32_t rtcpsdes_cname_set(rtcp_sdes_item_t* item, const char* text);

// Copies the chunk bytes of `item` (see rtcpsdes_chunk_len) to dst: their
// number, or -1 when room is smaller.
[[nodiscard]] int32_t rtcpsdes_chunk_copy(uint8_t* dst, int32_t room, const rtcp_sdes_item_t* item);

// A whole SDES packet for `ssrc` with the CNAME item: L + 8 bytes, or -1
// when room is smaller.
[[nodiscard]] int32_t rtcpsdes_write(uint8_t* buf, int32_t room, uint32_t ssrc, const rtcp_sdes_item_t* item);

// Walks the payload of an SDES (bytes after the chunk SSRC) as the items of
// one chunk and keeps the last complete CNAME: plsize, or -1 when an item
// header is cut off by the end.
[[nodiscard]] int32_t rtcpsdes_cname_parse(const uint8_t* p, int32_t plsize, rtcp_sdes_item_t* item);

[[nodiscard]] int32_t rtcpsdes_sprint(const rtcp_sdes_item_t* item, char* dst, uint32_t size);

struct rtcp_s;
// SDES with the session's own SSRC and CNAME: L + 8 bytes, or -1.
[[nodiscard]] int32_t rtcp_create_sdes(rtcp_s* s, uint8_t* buf, int32_t room);
