// RTP fixed header and header-extension header (RFC 3550 5.1, 5.3.1), and
// the wrap-around arithmetic of 16-bit sequence numbers and 32-bit RTP
// timestamps. Plain functions without state; any thread may call them.
#pragma once

#include <cstdint>

#include "tulo/runtime/tmv.h"

// A header template is a zeroed buffer of this size: the 12-byte fixed
// header, then room for the CSRC list and the header extension.
constexpr uint32_t RTPHDR_BUF_SIZE = 200;
constexpr uint32_t RTPHDR_MIN_SIZE = 12;
constexpr uint32_t RTPHDR_CSRC_MAX = 15;
// Largest header the fixed part and a full CSRC list make.
constexpr uint32_t RTPHDR_MAX_LEN = RTPHDR_MIN_SIZE + 4 * RTPHDR_CSRC_MAX;
// Accepted size of a received or built packet.
constexpr int32_t RTPPKT_MIN_SIZE = 12;
constexpr int32_t RTPPKT_MAX_SIZE = 1516;
// Header extension header: u16 profile value, u16 body length in words.
constexpr uint32_t RTP_XHDR_SIZE = 4;

// Field ids of rtphdr_set_field / rtphdr_get_field.
enum : uint32_t {
  RTPHDR_V = 0,
  RTPHDR_P = 1,
  RTPHDR_X = 2,
  RTPHDR_CC = 3,
  RTPHDR_M = 4,
  RTPHDR_PT = 5,
  RTPHDR_SEQ = 6,
  RTPHDR_TS = 7,
  RTPHDR_SSRC = 8,
  RTPHDR_FIELD_NUM = 9,
};

// Header building. The header pointer may be a template from rtphdr_init or
// the start of a packet buffer of at least 12 bytes (rtphdr_set_csrc and
// rtphdr_copy need room for the CSRC list too).
[[nodiscard]] uint8_t* rtphdr_init(uint32_t ssrc);
void rtphdr_fin(uint8_t* hdr);
// Writes one field, masked to its width; returns hdr (null for a null hdr
// or an unknown field id, which changes nothing).
uint8_t* rtphdr_set_field(uint8_t* hdr, uint32_t id, uint32_t value);
// Reads one field; 0 for a null hdr or an unknown field id.
[[nodiscard]] uint32_t rtphdr_get_field(const uint8_t* hdr, uint32_t id);
// Writes all 12 bytes: V = 2, CC = 0 and the given fields.
void rtphdr_set(uint8_t* hdr, uint32_t p, uint32_t x, uint32_t m, uint32_t pt, uint32_t seq, uint32_t ts,
                uint32_t ssrc);
// Writes words 0 and 1 and leaves the SSRC; returns word 0 (host order).
[[nodiscard]] uint32_t rtphdr_set_wo_ssrc(uint8_t* hdr, uint32_t p, uint32_t x, uint32_t m, uint32_t pt, uint32_t seq,
                                          uint32_t ts);
void rtphdr_set_ssrc(uint8_t* hdr, uint32_t ssrc);
// Copies a CSRC list (network order) to byte 12 and sets CC; returns the
// header length, 12 for a null list, -1 for a count above 15.
[[nodiscard]] int32_t rtphdr_set_csrc(uint8_t* hdr, const uint8_t* csrc, uint32_t count);
// Copies 12 + 4 x CC bytes of src (at most 72); returns the count.
[[nodiscard]] uint32_t rtphdr_copy(uint8_t* dst, const uint8_t* src);
[[nodiscard]] uint32_t rtphdr_get_len(const uint8_t* hdr);

// Header checking and parsing; packets are untrusted.
// Payload type of a packet of 12..1516 bytes whose header, CSRC list and
// extension fit in size, else -1. *ext is the extension header (null
// without X), *payload the first byte behind header and extension.
[[nodiscard]] int32_t rtppkt_check(uint8_t* pkt, int32_t size, uint8_t** ext, uint8_t** payload);
// Fixed-header fields in host order; each out pointer may be null.
[[nodiscard]] int32_t rtphdr_parse(const uint8_t* pkt, int32_t size, uint16_t* seq, uint32_t* marker, uint32_t* ts,
                                   uint32_t* ssrc);

// Sequence numbers: a - b in -32768..32768, positive when a is later.
[[nodiscard]] int32_t rtp_seq_diff(uint32_t a, uint32_t b);
// Timestamps: a - b when less than 0x7FFFFFFF apart, else +1 (a < b) or
// -1 (a > b): only the direction across the wrap.
[[nodiscard]] int32_t rtp_ts_diff(uint32_t a, uint32_t b);
// (a - b) mod 2^32: the forward distance from b to a.
[[nodiscard]] uint32_t rtp_ts_sub(uint32_t a, uint32_t b);
[[nodiscard]] int32_t rtp_ts_sub_signed(uint32_t a, uint32_t b);
[[nodiscard]] uint32_t rtp_ts_add(uint32_t a, uint32_t b);
// base + (now - ref) in units of rate Hz, mod 2^32; 0 for rate 0 or a
// negative elapsed time.
[[nodiscard]] uint32_t rtp_calc_rtp_ts(uint32_t base, uint32_t rate, const tmv* now, const tmv* ref);

// Printing; the result is the text length.
[[nodiscard]] int32_t rtphdr_sprint(const uint8_t* hdr, char* buf, uint32_t size);
[[nodiscard]] int32_t rtphdr_sprint_xhdr(const uint8_t* xhdr, char* buf, uint32_t size);
void rtp_printlog_rtph(const uint8_t* hdr);
