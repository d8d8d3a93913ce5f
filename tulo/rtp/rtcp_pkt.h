// RTCP common header, the bit-table field codec every RTCP reader and
// writer goes through, and the parsed record of one received sub-packet.
#pragma once

#include <cstddef>
#include <cstdint>

// Packet types.
enum : uint32_t {
  RTCP_PT_SR = 200,
  RTCP_PT_RR = 201,
  RTCP_PT_SDES = 202,
  RTCP_PT_BYE = 203,
  RTCP_PT_APP = 204,
  RTCP_PT_RTPFB = 205,
  RTCP_PT_PSFB = 206,
};

constexpr int32_t TULO_SIZEOF_SR = 20;
constexpr int32_t TULO_SIZEOF_RR = 24;
constexpr int32_t TULO_SIZEOF_SDES_MIN = 2;
// Header word and sender SSRC: the least every sub-packet holds.
constexpr int32_t RTCP_HDR_WSSRC_SIZE = 8;
// Largest payload (bytes after the sender SSRC) a sub-packet may carry.
constexpr int32_t RTCP_PAYLOAD_MAX = 1548;
constexpr uint32_t RTCP_RR_BLK_MAX = 31;
// Sub-packets of one received compound: the parse reads this many and
// refuses a compound with more, so nothing past them goes unchecked; the
// source filter's walk looks at no more either.
constexpr int32_t RTCP_COMPOUND_SUB_MAX = 10;
constexpr uint32_t RTCP_CNAME_MAX = 255;
// Size limits of rtcphdr_check.
constexpr int32_t RTCP_CHECK_SIZE_MIN = 4;
constexpr int32_t RTCP_CHECK_SIZE_MAX = 1406;

// One field of a bit table: 32-bit big-endian word index, first bit counted
// from the most significant bit, width in bits.
struct rtcp_field_t {
  uint8_t word;
  uint8_t pos;
  uint8_t width;
};

// Field `f` of the words starting at `base`; the caller guarantees the word
// is inside the buffer.
[[nodiscard]] uint32_t rtcp_field_get(const uint8_t* base, const rtcp_field_t& f);
void rtcp_field_set(uint8_t* base, const rtcp_field_t& f, uint32_t value);

// Common header field ids.
enum : uint32_t {
  RTCPHDR_V = 0,
  RTCPHDR_P = 1,
  RTCPHDR_IC = 2,
  RTCPHDR_TP = 3,
  RTCPHDR_LEN = 4,
  RTCPHDR_FIELD_NUM = 5,
};

// Parsed records, host byte order.
struct rtcp_sr_info_t {
  uint32_t mntp;
  uint32_t lntp;
  uint32_t rtp_ts;
  uint32_t pkt_cnt;
  uint32_t octet_cnt;
};

struct rtcp_rr_info_t {
  uint32_t ssrc;  // reporter, filled by the SSRC database
  uint32_t p_ssrc;
  uint8_t f_lost;
  uint32_t c_lost;  // the 24-bit field as read
  uint32_t em_seq;
  uint32_t jitter;
  uint32_t lsr;
  uint32_t dlsr;
  uint32_t rtt;  // NTP32, filled by the SSRC database
};

struct rtcp_sdes_item_t {
  uint8_t type;  // 1 = CNAME
  uint8_t len;
  char text[256];  // NUL-terminated
};

// One received sub-packet. The APP and PSFB values are filled by their
// readers; everything is cleared when the header is parsed, so no value of
// an earlier compound survives.
struct rtcp_pkt_info_t {
  uint8_t ic;  // count / FMT / APP subtype
  uint8_t tp;  // PT
  uint16_t len;
  uint32_t ssrc;
  uint8_t payload[RTCP_PAYLOAD_MAX];  // bytes after the sender SSRC
  int32_t plsize;
  uint32_t bl_own_ssrc;
  rtcp_sr_info_t sr;
  rtcp_rr_info_t rr[RTCP_RR_BLK_MAX];
  uint32_t rr_num;
  rtcp_sdes_item_t cname;
  // APP "TULO" values
  uint32_t st_rtt;
  uint32_t st_los;
  uint32_t st_los2[2];
  uint8_t qos_stat_ver;
  uint32_t tulo_ver;
  uint8_t arq, fec, arc, syn, shp, ppr;
  // PSFB FMT 10
  uint32_t ack_seq;
  uint32_t ack_cnt;
  // PSFB FMT 15 (the ROC pair is shared with APP_ST_ROC)
  uint32_t app_type;
  uint32_t roc;
  uint16_t roc_seq;
  uint32_t st_rate[2];
  uint32_t st_del[3];
  uint32_t st_syc[3];
};

// Header word: V = 2, P = 0.
void rtcphdr_write(uint8_t* buf, uint32_t count, uint32_t pt, uint32_t length);
void rtcp_write_u32(uint8_t* buf, uint32_t value);

// Field access by id on the header word; an unknown id logs and reads 0 /
// writes nothing.
[[nodiscard]] uint32_t rtcphdr_get_field(const uint8_t* p, uint32_t id);
void rtcphdr_set_field(uint8_t* p, uint32_t id, uint32_t value);

// Header and sender SSRC of the sub-packet at `p` with `left` bytes left in
// the compound: 8, or -1 when the bytes cannot hold the header, the length
// field is 0, or the sub-packet claims more bytes than are left or than the
// record holds. Nothing is written on refusal.
[[nodiscard]] int32_t rtcphdr_wssrc_parse(const uint8_t* p, int32_t left, rtcp_pkt_info_t* info);

// PT of the first header, `next` past the header word; -1 when size is
// outside 4..1406.
[[nodiscard]] int32_t rtcphdr_check(const uint8_t* buf, int32_t size, const uint8_t** next);

// 1 when a report block of an SR or RR in the compound names `ssrc`, else
// 0: a walk of the wire bytes that changes no state and reads nothing past
// `size` or past a sub-packet's length; it stops at the first header that
// is not version 2 or claims more bytes than are left, and after
// RTCP_COMPOUND_SUB_MAX sub-packets.
[[nodiscard]] int32_t rtcp_compound_reports_on(const uint8_t* buf, int32_t size, uint32_t ssrc);

// Log formatters: one line into dst, its length; 0 for null arguments.
[[nodiscard]] int32_t rtcphdr_sprint(const rtcp_pkt_info_t* info, char* dst, uint32_t size);
// The same from the wire (header word and SSRC, 8 bytes at p).
[[nodiscard]] int32_t rtcphdr_raw_sprint(const uint8_t* p, char* dst, uint32_t size);

// snprintf bounded to the buffer: the characters actually stored.
[[nodiscard]] int32_t rtcp_sprint_len(int n, uint32_t size);
