/*
 * Writes a BYE for one SSRC and lists the SSRCs named by a received one.
 */
#include "tulo/rtp/rtcp_bye.h"

#include "tulo/rtp/rtcp_session.h"
#include "tulo/runtime/be_bytes.h"
#include "tulo/runtime/dblog.h"

int32_t rtcpbye_write(uint8_t* buf, int32_t room, uint32_t ssrc) {
  if (buf == nullptr || room < RTCP_BYE_SIZE) return -1;
  // The length field counts 32-bit words minus one: 8 / 4 - 1 = 1.
  rtcphdr_write(buf, 1, RTCP_PT_BYE, 1);
  rtcp_write_u32(buf + 4, ssrc);
  return RTCP_BYE_SIZE;
}

uint32_t rtcpbye_parse(const rtcp_pkt_info_t* info, uint32_t* ssrcs, uint32_t max) {
  if (info == nullptr || ssrcs == nullptr || max == 0 || info->ic == 0) return 0;
  // The source count is 5 bits; the length decides how many words exist.
  uint32_t words = info->plsize > 0 ? static_cast<uint32_t>(info->plsize) / 4 : 0;
  uint32_t n = info->ic;
  // One SSRC is in the header and the rest are in the payload: a count of 3 with 4 payload bytes
  // yields 2.
  if (n > 1 + words) n = 1 + words;
  if (n > max) n = max;
  ssrcs[0] = info->ssrc;
  for (uint32_t i = 1; i < n; i++) ssrcs[i] = tulo::get_be32(info->payload + 4 * (i - 1));
  return n;
}

int32_t rtcp_create_bye(rtcp_s* s, uint8_t* buf, int32_t room) {
  if (s == nullptr || buf == nullptr || room < RTCP_BYE_SIZE) {
    dblog_printf("TU_RTCP", DBLOG_ERR, "rtcp_create_bye: bufsize is too small for RTCP report packet %d",
                 RTCP_BYE_SIZE);
    return -1;
  }
  // Names prev_ssrc, not the ssrc that the APP writers put in their headers.
  return rtcpbye_write(buf, room, s->prev_ssrc);
}
