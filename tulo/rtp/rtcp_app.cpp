#include "tulo/rtp/rtcp_app.h"

#include <cstring>

#include "tulo/runtime/dblog.h"

namespace {

constexpr const char* TAG = "TU_RTCP";

}  // namespace

void rtcpapp_hdr_write(uint8_t* buf, uint32_t subtype, int32_t size, uint32_t ssrc) {
  rtcphdr_write(buf, subtype, RTCP_PT_APP, static_cast<uint32_t>(size / 4 - 1));
  rtcp_write_u32(buf + 4, ssrc);
  memcpy(buf + 8, TULO_APP_NAME, TULO_APP);
}

void rtcpapp_en_hdr_write(uint8_t* dst, uint32_t count) {
  memcpy(dst, TULO_APP_NAME, TULO_APP);
  rtcp_write_u32(dst + TULO_APP, count);
}

bool rtcpapp_build_ok(const rtcp_s* s, int32_t room, int32_t need, char a, char b, char c) {
  if (s == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: rtcp_s is NULL", a, b, c);
    return false;
  }
  if (room < need) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: bufsize is too small for RTCP report packet %d", a, b, c, need);
    return false;
  }
  return true;
}

bool rtcpapp_entries_fit(int32_t plsize, uint32_t n, int32_t ent_size) {
  if (plsize < APP_EN_HDR || ent_size <= 0) return false;
  return n <= static_cast<uint32_t>(plsize - APP_EN_HDR) / static_cast<uint32_t>(ent_size);
}

bool rtcpapp_fixed_fits(int32_t plsize, int32_t need, char a, char b, char c) {
  if (plsize < TULO_APP) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: plsize:%d < TULO_APP:%d", a, b, c, plsize, TULO_APP);
    return false;
  }
  if (plsize < need) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: plsize:%d is not enough for req_size:%d", a, b, c, plsize, need);
    return false;
  }
  return true;
}
