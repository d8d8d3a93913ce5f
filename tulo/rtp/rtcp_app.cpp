/*
 * Writes the common start of the TULO APP packets and checks lengths before payloads are read. The
 * writers test no bounds, so the room check has to pass before they run. On the reading side the
 * entry parser proves that the counted entries fit, then hands matching ones to the caller's
 * callback. No state is kept between calls.
 */
#include "tulo/rtp/rtcp_app.h"

#include <cstring>

#include "tulo/runtime/be_bytes.h"
#include "tulo/runtime/dblog.h"

namespace {

constexpr const char* TAG = "TU_RTCP";

}  // namespace

void rtcpapp_hdr_write(uint8_t* buf, uint32_t subtype, int32_t size, uint32_t ssrc) {
  // RTCP length is in 32-bit words less one: 32 bytes give 32 / 4 - 1 = 7. The division drops a
  // remainder, so size must be a multiple of 4.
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
  // Dividing avoids the product: plsize 32 with 12-byte entries gives 24 / 12 = 2, so n = 3 is
  // refused.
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

int32_t rtcpapp_ent_parse(uint32_t own_ssrc, const uint8_t* p, int32_t plsize, int32_t ent_size,
                          rtcp_pkt_info_t* info, void (*take)(const uint8_t* ent, rtcp_pkt_info_t* info),
                          const char* hdr_label, char a, char b, char c) {
  if (plsize < APP_EN_HDR) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: plsize:%d < %s:%d", a, b, c, plsize, hdr_label, APP_EN_HDR);
    return -1;
  }
  uint32_t n = tulo::get_be32(p + TULO_APP);
  // The count comes from the peer: 8 + n x ent_size must not wrap.
  if (!rtcpapp_entries_fit(plsize, n, ent_size)) {
    uint64_t req = APP_EN_HDR + static_cast<uint64_t>(ent_size) * n;
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: plsize:%d is not enough for ent_num:%u req_size:%llu", a, b, c, plsize, n,
                 static_cast<unsigned long long>(req));
    return -1;
  }
  // Cleared only once the checks pass, so a -1 return leaves info untouched.
  info->bl_own_ssrc = 0;
  const uint8_t* ent = p + APP_EN_HDR;
  for (uint32_t i = 0; i < n; i++, ent += ent_size) {
    if (tulo::get_be32(ent) != own_ssrc) continue;
    take(ent, info);
    info->bl_own_ssrc = 1;
  }
  // Cannot overflow, since the fit check bounds this sum by plsize; bytes after the last entry are
  // not counted.
  return APP_EN_HDR + ent_size * static_cast<int32_t>(n);
}
