/*
 * Writes and reads an SDES packet holding one chunk with a CNAME. On the way out
 * rtcpsdes_cname_set fills the item once, and rtcp_create_sdes then sends it through
 * rtcpsdes_write and rtcpsdes_chunk_copy, which share rtcpsdes_chunk_len for their sizes. On the
 * way in rtcpsdes_cname_parse walks the items by their length bytes. Both ways reach the two-byte
 * item header through the field accessors.
 */
#include "tulo/rtp/rtcp_sdes.h"

#include <cstdio>
#include <cstring>

#include "tulo/runtime/be_bytes.h"
#include "tulo/rtp/rtcp_session.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_util.h"

namespace {

constexpr const char* TAG = "TU_RTCP";

constexpr rtcp_field_t SDES_FIELDS[RTCPSDES_FIELD_NUM] = {
    {0, 0, 8},  // item type
    {0, 8, 8},  // item length
};

}  // namespace

uint32_t rtcpsdes_get_field(const uint8_t* p, uint32_t id) {
  if (id >= RTCPSDES_FIELD_NUM) {
    dblog_printf(TAG, DBLOG_ERR, "rtcpsdes_get_field: invalid field id %u", id);
    return 0;
  }
  // The item header may be the last two bytes of a packet: never read a
  // whole word.
  uint32_t w = static_cast<uint32_t>(tulo::get_be16(p)) << 16;
  // The two bytes sit in the top half of w because the table counts bits from the most significant
  // one: bytes 01 05 give 0x01050000, and position 8, width 8 yields 5.
  return bitfield_get(w, SDES_FIELDS[id].pos, SDES_FIELDS[id].width);
}

void rtcpsdes_set_field(uint8_t* p, uint32_t id, uint32_t value) {
  if (id >= RTCPSDES_FIELD_NUM) {
    dblog_printf(TAG, DBLOG_ERR, "rtcpsdes_set_field: invalid field id %u", id);
    return;
  }
  // The current bytes are read first so that setting one field keeps the other.
  uint32_t w = static_cast<uint32_t>(tulo::get_be16(p)) << 16;
  w = bitfield_set(w, value, SDES_FIELDS[id].pos, SDES_FIELDS[id].width);
  tulo::put_be16(p, static_cast<uint16_t>(w >> 16));
}

int32_t rtcpsdes_cname_set(rtcp_sdes_item_t* item, const char* text) {
  if (item == nullptr || text == nullptr) return -1;
  // Scanning stops at 256 characters, so a longer or unterminated text is refused without reading
  // on. The refusal comes before the memset, so the old item survives.
  size_t c = strnlen(text, RTCP_CNAME_MAX + 1);
  if (c > RTCP_CNAME_MAX) return -1;
  memset(item, 0, sizeof *item);
  item->type = RTCP_SDES_CNAME;
  item->len = static_cast<uint8_t>(c);
  memcpy(item->text, text, c);
  return 1;
}

int32_t rtcpsdes_chunk_copy(uint8_t* dst, int32_t room, const rtcp_sdes_item_t* item) {
  if (dst == nullptr || item == nullptr) return -1;
  int32_t l = rtcpsdes_chunk_len(item->len);
  if (room < l) return -1;
  // The zeros supply the end-of-list byte and the padding. A 5-character name gives (5 + 6) & ~3 =
  // 8: two header bytes, five of text and one zero.
  memset(dst, 0, static_cast<size_t>(l));
  rtcpsdes_set_field(dst, RTCPSDES_TYPE, item->type);
  rtcpsdes_set_field(dst, RTCPSDES_LEN, item->len);
  // The text ends at most 2 + 255 bytes in, inside L, and the record holds
  // 256 text bytes.
  memcpy(dst + 2, item->text, item->len);
  return l;
}

int32_t rtcpsdes_write(uint8_t* buf, int32_t room, uint32_t ssrc, const rtcp_sdes_item_t* item) {
  if (buf == nullptr || item == nullptr) return -1;
  int32_t l = rtcpsdes_chunk_len(item->len);
  if (room < l + RTCP_HDR_WSSRC_SIZE) return -1;
  // The packet is l + 8 bytes and the field counts words less one, hence (l + 4) / 4: for l = 8
  // that is 16 bytes and a field of 3.
  rtcphdr_write(buf, 1, RTCP_PT_SDES, static_cast<uint32_t>((l + 4) / 4));
  rtcp_write_u32(buf + 4, ssrc);
  return rtcpsdes_chunk_copy(buf + RTCP_HDR_WSSRC_SIZE, room - RTCP_HDR_WSSRC_SIZE, item) + RTCP_HDR_WSSRC_SIZE;
}

int32_t rtcpsdes_cname_parse(const uint8_t* p, int32_t plsize, rtcp_sdes_item_t* item) {
  if (item == nullptr || (p == nullptr && plsize > 0)) {
    dblog_printf(TAG, DBLOG_ERR, "rtcpsdes_cname_parse: pointer is NULL");
    return -1;
  }
  // Cleared first, so a payload without a CNAME leaves type 0 and an empty text.
  memset(item, 0, sizeof *item);
  int32_t pos = 0;
  while (pos < plsize) {
    // Zeros are stepped over one byte at a time and do not end the walk, so an item behind them is
    // still read.
    if (p[pos] == 0) {  // end of list, padding
      pos++;
      continue;
    }
    int32_t rest = plsize - pos;
    if (rest < TULO_SIZEOF_SDES_MIN) {
      dblog_printf(TAG, DBLOG_ERR,
                   "rtcpsdes_cname_parse: rest_plsize:%d < TULO_SIZEOF_SDES_MIN:%d ptr:%p sdes:%p plsize:%d", rest,
                   TULO_SIZEOF_SDES_MIN, static_cast<const void*>(p + pos), static_cast<void*>(item), plsize);
      return -1;
    }
    uint32_t type = rtcpsdes_get_field(p + pos, RTCPSDES_TYPE);
    uint32_t len = rtcpsdes_get_field(p + pos, RTCPSDES_LEN);
    if (type == RTCP_SDES_CNAME) {
      // The header's two bytes count too: with rest 8 the longest text accepted is 6. A CNAME that
      // claims more is logged and ignored, and an earlier complete one stays.
      if (static_cast<int32_t>(len) + TULO_SIZEOF_SDES_MIN <= rest) {
        item->type = RTCP_SDES_CNAME;
        item->len = static_cast<uint8_t>(len);
        memcpy(item->text, p + pos + TULO_SIZEOF_SDES_MIN, len);
        // len comes from one byte, so it is at most 255 and the NUL fits into the 256 characters.
        item->text[len] = '\0';
      } else {
        dblog_printf(TAG, DBLOG_ERR, "rtcpsdes_cname_parse: length is too large2. len:%d", static_cast<int>(len));
      }
    }
    // Items of other types are passed over by their length. A length beyond the end carries pos
    // past plsize, which ends the loop without an error.
    pos += static_cast<int32_t>(len) + TULO_SIZEOF_SDES_MIN;
  }
  return plsize;
}

int32_t rtcpsdes_sprint(const rtcp_sdes_item_t* item, char* dst, uint32_t size) {
  if (item == nullptr || dst == nullptr || size == 0) return 0;
  // The precision bounds the text to 255 characters even if the record holds no NUL.
  return rtcp_sprint_len(snprintf(dst, size, "RTCPSDES:tp: %2u len: %2u cname: %.*s", static_cast<unsigned>(item->type),
                                  static_cast<unsigned>(item->len), static_cast<int>(sizeof item->text - 1),
                                  item->text),
                         size);
}

int32_t rtcp_create_sdes(rtcp_s* s, uint8_t* buf, int32_t room) {
  if (s == nullptr || buf == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "rtcp_create_sdes: rtcp_s or buf is NULL");
    return -1;
  }
  // rtcpsdes_write tests the same size, but testing here allows the needed byte count to be
  // logged.
  int32_t need = rtcpsdes_chunk_len(s->cname.len) + RTCP_HDR_WSSRC_SIZE;
  if (need > room) {
    dblog_printf(TAG, DBLOG_ERR, "rtcp_create_sdes: bufsize is too small for RTCP report packet %d", need);
    return -1;
  }
  return rtcpsdes_write(buf, room, s->ssrc, &s->cname);
}
