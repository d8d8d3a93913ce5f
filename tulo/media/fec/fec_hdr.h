// FEC headers of the video packets the FEC encoder sends, inside or right
// after an RTP header extension (XHDR: u16 profile, u16 length in words).
//
// Layout A, fec_hdr_payload (plain FEC mode), 8 bytes:
//   w0: 0(1) pt(7) bseq(8) org(8) par(8)     w1: bid(32)
// Layout B, fec_hdr_ext (MARTEN renumbering mode), 8 bytes:
//   w0: E(2) P(1) X(1) frame_start(1) M(1) bid(10) bseq(16)
//   w1: org(16) par(16)                      (parity packets only)
// Bits count from the top of each big-endian word.
//
// Packet forms:
//   1 layout-A parity: RTP(12, X) | XHDR{0x006D, 0} | layout A | parity row
//   2 plain original:  RTP(h, X) | XHDR{pt, 3} | A w0 | bid | total length | payload
//   3 layout-B parity: RTP(12, X, PT 109) | XHDR{0x0079, 2} | layout B | parity row
//   4 renumbered original: RTP(12, X, PT 109) | XHDR{0x0079, 5} | B w0 | L(32)
//                          | the original's 12-byte RTP header | payload
//
// Plain functions without state; any thread may call them.
#pragma once

#include <cstdint>

constexpr uint16_t FEC_XHDR_PROF_A = 0x006D;  // layout-A parity
constexpr uint16_t FEC_XHDR_PROF_B = 0x0079;  // layout B
constexpr uint16_t FEC_XHDR_LEN_B_PARITY = 2;
constexpr uint16_t FEC_XHDR_LEN_B_SYNC = 5;
constexpr uint16_t FEC_XHDR_LEN_ORG = 3;
constexpr uint32_t FEC_HDR_SIZE = 8;
constexpr uint32_t FEC_HDR_ORG_XHDR_SIZE = 16;
constexpr uint8_t FEC_MARTEN_PT = 109;

// Field ids of layout A.
enum : uint32_t {
  FEC_HDR_A_ZERO = 0,
  FEC_HDR_A_PT = 1,
  FEC_HDR_A_BSEQ = 2,
  FEC_HDR_A_ORG = 3,
  FEC_HDR_A_PAR = 4,
  FEC_HDR_A_BID = 5,
  FEC_HDR_A_FIELD_NUM = 6,
};
// Field ids of layout B.
enum : uint32_t {
  FEC_HDR_B_X = 0,
  FEC_HDR_B_P = 1,
  FEC_HDR_B_BSEQ = 2,
  FEC_HDR_B_ORG = 3,
  FEC_HDR_B_PAR = 4,
  FEC_HDR_B_BID = 5,
  FEC_HDR_B_E = 6,
  FEC_HDR_B_M = 7,
  FEC_HDR_B_FRAME_START = 8,
  FEC_HDR_B_FIELD_NUM = 9,
};
enum : uint32_t {
  FEC_HDR_LAYOUT_A = 0,
  FEC_HDR_LAYOUT_B = 1,
};

// Writers (the caller provides the bytes).
void fec_hdr_payload_set(uint8_t* hdr, uint32_t pt, uint32_t bseq, uint32_t org, uint32_t par, uint32_t bid);
void fec_hdr_org_set(uint8_t* xhdr, uint32_t pt, uint32_t total_len, uint32_t bseq, uint32_t org, uint32_t par,
                     uint32_t bid);
void fec_xhdr_set_parity_a(uint8_t* xhdr);

// One field of an 8-byte header; 0 for an id outside the layout's table.
[[nodiscard]] uint32_t fec_hdr_payload_get_field(const uint8_t* hdr, uint32_t id);
[[nodiscard]] uint32_t fec_hdr_ext_get_field(const uint8_t* hdr, uint32_t id);
// layout FEC_HDR_LAYOUT_B reads layout B, anything else layout A.
[[nodiscard]] uint32_t fec_hdr_get_field(const uint8_t* hdr, uint32_t id, uint32_t layout);
// Write one field, keeping the others; -1 for an id outside the table.
int32_t fec_hdr_payload_set_field(uint8_t* hdr, uint32_t id, uint32_t value);
int32_t fec_hdr_ext_set_field(uint8_t* hdr, uint32_t id, uint32_t value);

// Where the FEC header of a packet with this extension starts: the payload
// for profile 0x006D, else right after the extension header; null without
// an extension.
[[nodiscard]] uint8_t* fec_hdr_locate(const uint8_t* xhdr, uint8_t* payload);
// 1 for a parity packet's extension (0x006D, or 0x0079 of length 2), 0 for
// another, -1 for none.
[[nodiscard]] int32_t fec_hdr_is_parity(const uint8_t* xhdr);

// Parses a received packet: 1 parity, 0 original, -1 when the packet has no
// usable FEC header (org and par then read 0). Reads nothing outside size
// bytes. bseq, org and par keep their low byte. Every output may be null.
[[nodiscard]] int32_t fec_hdr_parse_pkt(uint8_t* pkt, int32_t size, uint32_t* bid, uint8_t* bseq, uint8_t* org,
                                        uint8_t* par, uint32_t* frame_start);

// Packet-log texts; the result is the text length.
int32_t fec_hdr_payload_sprint(const uint8_t* hdr, char* dst, uint32_t n);
int32_t fec_hdr_ext_sprint(const uint8_t* hdr, char* dst, uint32_t n);
int32_t fec_hdr_payload_dump(const uint8_t* hdr);
