/*
 * Reads, writes and prints the common RTCP header, and searches a compound for report blocks about
 * one SSRC. Header access goes through one table of bit positions, so the writer, the parser and
 * the printers agree on the layout. rtcphdr_wssrc_parse checks a sub-packet against the bytes
 * received and copies it into a packet info, which other parsers then work on.
 */
#include "tulo/rtp/rtcp_pkt.h"

#include <cstdio>
#include <cstring>

#include "tulo/runtime/be_bytes.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_util.h"

namespace {

constexpr const char* TAG = "TU_RTCP";

// Word, first bit and width, with bit 0 the most significant. The RTCPHDR ids index this table, so
// its order must follow theirs.
constexpr rtcp_field_t HDR_FIELDS[RTCPHDR_FIELD_NUM] = {
    {0, 0, 2},    // V
    {0, 2, 1},    // P
    {0, 3, 5},    // count / FMT / subtype
    {0, 8, 8},    // PT
    {0, 16, 16},  // length
};

}  // namespace

uint32_t rtcp_field_get(const uint8_t* base, const rtcp_field_t& f) {
  return bitfield_get_be32(base, f.word, f.pos, f.width);
}

void rtcp_field_set(uint8_t* base, const rtcp_field_t& f, uint32_t value) {
  bitfield_set_be32(base, f.word, value, f.pos, f.width);
}

// The padding bit stays 0. A BYE with count 1, type 203 and length 1 becomes 0x81CB0001.
void rtcphdr_write(uint8_t* buf, uint32_t count, uint32_t pt, uint32_t length) {
  uint32_t w = 0;
  w = bitfield_set(w, 2, HDR_FIELDS[RTCPHDR_V].pos, HDR_FIELDS[RTCPHDR_V].width);
  w = bitfield_set(w, count, HDR_FIELDS[RTCPHDR_IC].pos, HDR_FIELDS[RTCPHDR_IC].width);
  w = bitfield_set(w, pt, HDR_FIELDS[RTCPHDR_TP].pos, HDR_FIELDS[RTCPHDR_TP].width);
  w = bitfield_set(w, length, HDR_FIELDS[RTCPHDR_LEN].pos, HDR_FIELDS[RTCPHDR_LEN].width);
  tulo::put_be32(buf, w);
}

void rtcp_write_u32(uint8_t* buf, uint32_t value) { tulo::put_be32(buf, value); }

// An invalid id gives 0, which is also a valid field value; only the log tells them apart.
uint32_t rtcphdr_get_field(const uint8_t* p, uint32_t id) {
  if (id >= RTCPHDR_FIELD_NUM) {
    dblog_printf(TAG, DBLOG_ERR, "rtcphdr_get_field: invalid field id %u", id);
    return 0;
  }
  return rtcp_field_get(p, HDR_FIELDS[id]);
}

void rtcphdr_set_field(uint8_t* p, uint32_t id, uint32_t value) {
  if (id >= RTCPHDR_FIELD_NUM) {
    dblog_printf(TAG, DBLOG_ERR, "rtcphdr_set_field: invalid field id %u", id);
    return;
  }
  rtcp_field_set(p, HDR_FIELDS[id], value);
}

// Returns the size of the header with its SSRC, not of the whole sub-packet; the caller must add
// info->plsize to reach the next one. On failure info is left untouched.
int32_t rtcphdr_wssrc_parse(const uint8_t* p, int32_t left, rtcp_pkt_info_t* info) {
  if (left < RTCP_HDR_WSSRC_SIZE) {
    dblog_printf(TAG, DBLOG_ERR, "rtcphdr_wssrc_parse: pktsize:%d < HEADER+SSRC:%d", left, RTCP_HDR_WSSRC_SIZE);
    return -1;
  }
  if (p == nullptr || info == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "rtcphdr_wssrc_parse: rtcph(%p) or  pkt_info(%p) is NULL",
                 static_cast<const void*>(p), static_cast<void*>(info));
    return -1;
  }
  uint32_t ic = rtcp_field_get(p, HDR_FIELDS[RTCPHDR_IC]);
  uint32_t len = rtcp_field_get(p, HDR_FIELDS[RTCPHDR_LEN]);
  uint32_t tp = rtcp_field_get(p, HDR_FIELDS[RTCPHDR_TP]);
  // A length of 0 leaves no word for the SSRC and would make plsize -4.
  if (len < 1) {
    dblog_printf(TAG, DBLOG_ERR, "rtcphdr_wssrc_parse: len(%d) < 1", static_cast<int>(len));
    return -1;
  }
  // The length leaves out the first word but includes the SSRC: 7 gives 28 - 4 = 24 payload bytes.
  int32_t plsize = static_cast<int32_t>(4 * len) - 4;
  if (plsize >= RTCP_PAYLOAD_MAX + 1) {
    dblog_printf(TAG, DBLOG_ERR, "rtcphdr_wssrc_parse: payload length is too big(%d)", plsize);
    return -1;
  }
  // The length field comes from the peer: refuse a sub-packet that claims
  // more than was received before a byte of it is copied.
  if (plsize > left - RTCP_HDR_WSSRC_SIZE) {
    dblog_printf(TAG, DBLOG_ERR, "rtcphdr_wssrc_parse: len(%d) needs %d bytes, pktsize:%d",
                 static_cast<int>(len), plsize + RTCP_HDR_WSSRC_SIZE, left);
    return -1;
  }
  // Also resets the fields that the APP parsers fill, so values from an earlier packet do not
  // linger.
  memset(info, 0, sizeof *info);
  info->ic = static_cast<uint8_t>(ic);
  info->tp = static_cast<uint8_t>(tp);
  info->len = static_cast<uint16_t>(len);
  info->ssrc = tulo::get_be32(p + 4);
  info->plsize = plsize;
  if (plsize > 0) memcpy(info->payload, p + RTCP_HDR_WSSRC_SIZE, static_cast<size_t>(plsize));
  return RTCP_HDR_WSSRC_SIZE;
}

int32_t rtcphdr_check(const uint8_t* buf, int32_t size, const uint8_t** next) {
  if (buf == nullptr || size < RTCP_CHECK_SIZE_MIN || size > RTCP_CHECK_SIZE_MAX) {
    dblog_printf(TAG, DBLOG_ERR, "rtcphdr_check: invalid size %d", size);
    return -1;
  }
  if (next != nullptr) *next = buf + 4;
  return static_cast<int32_t>(rtcp_field_get(buf, HDR_FIELDS[RTCPHDR_TP]));
}

// Returns 1 when a report block names ssrc, else 0. A malformed sub-packet ends the search with 0,
// but a match in an earlier one has already returned 1.
int32_t rtcp_compound_reports_on(const uint8_t* buf, int32_t size, uint32_t ssrc) {
  if (buf == nullptr || size <= 0) return 0;
  const std::span<const uint8_t> c(buf, static_cast<std::size_t>(size));
  constexpr std::size_t kBlock = 24;
  std::size_t at = 0;
  uint16_t len_words = 0;
  uint8_t b0 = 0, pt = 0;
  // Only the sub-packets the compound parse reads count.
  for (int32_t sub = 0; sub < RTCP_COMPOUND_SUB_MAX && tulo::rd_u8(c, at, &b0) && tulo::rd_u8(c, at + 1, &pt) &&
                        tulo::rd_be16(c, at + 2, &len_words);
       ++sub) {
    const std::size_t len = (static_cast<std::size_t>(len_words) + 1) * 4;
    // Subtracting from the size, rather than adding to at, avoids overflow; the header reads above
    // ensure that at is inside the buffer.
    if ((b0 >> 6) != 2 || len > c.size() - at) return 0;
    // Blocks follow 8 header bytes and, in an SR, 20 bytes of sender info. For other types first
    // equals len, so the block loop does not run.
    const std::size_t first = pt == RTCP_PT_SR ? 28 : pt == RTCP_PT_RR ? 8 : len;
    const std::size_t blocks = b0 & 0x1Fu;
    // Both the count and the length limit the loop: an RR of 32 bytes claiming 2 blocks has one
    // examined, since 8 + 48 > 32.
    for (std::size_t k = 0; k < blocks && first + (k + 1) * kBlock <= len; ++k) {
      uint32_t v = 0;
      if (tulo::rd_be32(c, at + first + k * kBlock, &v) && v == ssrc) return 1;
    }
    at += len;
  }
  return 0;
}

// snprintf returns the length it wanted, not what it stored. This gives the characters really in
// the buffer: 60 wanted with size 40 gives 39, and an error gives 0.
int32_t rtcp_sprint_len(int n, uint32_t size) {
  if (n < 0 || size == 0) return 0;
  return static_cast<uint32_t>(n) >= size ? static_cast<int32_t>(size - 1) : n;
}

namespace {

int32_t hdr_sprint(uint32_t ic, uint32_t tp, uint32_t len, uint32_t ssrc, bool psfb_form, char* dst,
                   uint32_t size) {
  const char* fmt = psfb_form && tp == RTCP_PT_PSFB ? "RTCP_PSFB_HDR:fmt: %2u tp: %2u len: %5u ssrc: %9u"
                                       : "RTCPHDR:ic: %2u tp: %2u len: %5u ssrc: %9u";
  return rtcp_sprint_len(snprintf(dst, size, fmt, ic, tp, len, ssrc), size);
}

}  // namespace

int32_t rtcphdr_sprint(const rtcp_pkt_info_t* info, char* dst, uint32_t size) {
  if (info == nullptr || dst == nullptr || size == 0) return 0;
  return hdr_sprint(info->ic, info->tp, info->len, info->ssrc, true, dst, size);
}

// Takes no length, so the caller must provide at least 8 readable bytes. PSFB packets get the
// plain format here, unlike in rtcphdr_sprint.
int32_t rtcphdr_raw_sprint(const uint8_t* p, char* dst, uint32_t size) {
  if (p == nullptr || dst == nullptr || size == 0) return 0;
  return hdr_sprint(rtcp_field_get(p, HDR_FIELDS[RTCPHDR_IC]), rtcp_field_get(p, HDR_FIELDS[RTCPHDR_TP]),
                    rtcp_field_get(p, HDR_FIELDS[RTCPHDR_LEN]), tulo::get_be32(p + 4), false, dst, size);
}
