// AAC RTP payloads: an AU-header section (16-bit AU-headers-length in bits,
// then one 16-bit header per ADTS frame: 13-bit AU size, 3-bit position mod
// 8) followed by a chunk of the ADTS-framed frame. Every packet of a frame
// carries the AU headers of the whole frame. The parser collects such
// payloads back into a frame. Log tag AAC_P.
//
// Receivers: an RFC 3640 (AAC-hbr) receiver reads the 3-bit field of the
// second and later AU headers as AU-Index-delta, expecting 0 for
// consecutive AUs; given 1, 2, ... it takes the packet for interleaved and
// loses AUs. Such receivers (GStreamer's) need one ADTS frame per push.
//
// Threads: a state belongs to one encoder task (or one receiver). No locks.
#pragma once

#include <cstdint>

#include "tulo/runtime/tmv.h"

constexpr int32_t AAC_PKT_FRAME_MAX = 4096;
constexpr uint32_t AAC_PKT_MAX_PAYLOAD = 1350;
constexpr int32_t AAC_ADTS_HDR_SIZE = 7;  // shortest ADTS frame: a header without CRC
// Most ADTS frames one frame can hold.
constexpr int32_t AAC_PKT_AU_MAX = AAC_PKT_FRAME_MAX / AAC_ADTS_HDR_SIZE;

struct aac_pkt_t {
  uint8_t frame[AAC_PKT_FRAME_MAX];
  int32_t size;
  uint32_t remaining;  // bytes not yet sent
  uint32_t max_payload;
  uint32_t offset;  // next chunk; the parser's fill position
  // AU-header section of the current frame, built by aac_pkt_setframe.
  uint32_t au_hdr_len;  // bytes: 2 + 2 x AU count
  uint8_t au_hdr[2 + 2 * AAC_PKT_AU_MAX];
};

[[nodiscard]] aac_pkt_t* aac_pkt_init();
void aac_pkt_fin(aac_pkt_t* st);
// Copies one frame and builds its AU headers; 1, or -1 for a size outside
// 0..4096, ADTS lengths that do not cut the frame into frames of at least 7
// bytes, or AU headers that leave no room for data in a packet.
[[nodiscard]] int32_t aac_pkt_setframe(aac_pkt_t* st, const uint8_t* data, int32_t size);
// The next payload (AU headers and the next chunk) into out: its length, or
// -1 when it does not fit capacity. *last = 1 for the frame's final payload.
[[nodiscard]] int32_t aac_pkt_packet(aac_pkt_t* st, uint8_t* out, int32_t capacity, int32_t* last);
// 0 while the frame is incomplete, the frame size once frame[0..size) holds
// it, -1 for a payload refused (state unchanged) or a frame that overran
// its AU sizes (fill position reset).
[[nodiscard]] int32_t aac_pkt_parse(aac_pkt_t* st, const void* unused, const uint8_t* payload, int32_t len);
