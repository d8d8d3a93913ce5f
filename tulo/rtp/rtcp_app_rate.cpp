/*
 * Sends two rates to the peer and reads the peer's own. The set call fills app_rate, from which
 * the packet is built, while the get call reads the separate rcv_app_rate.
 */
#include "tulo/rtp/rtcp_app_rate.h"

#include "tulo/rtp/rtcp_session.h"
#include "tulo/runtime/be_bytes.h"
#include "tulo_common_lin.h"

namespace {

// The 4 name bytes plus two 32-bit words.
constexpr int32_t RATE_PL = 12;

}  // namespace

void rtcpapp_rate_write(uint8_t* dst, const rtcp_s* s) {
  rtcp_write_u32(dst, s->app_rate[0]);
  rtcp_write_u32(dst + 4, s->app_rate[1]);
}

int32_t rtcp_create_app_rate(rtcp_s* s, uint8_t* buf, int32_t room) {
  if (!rtcpapp_build_ok(s, room, RTCP_APP_RATE_SIZE, TULO_FN3)) return -1;
  rtcpapp_hdr_write(buf, ST_RATE, RTCP_APP_RATE_SIZE, s->ssrc);
  rtcpapp_rate_write(buf + RTCP_APP_HDR_SIZE, s);
  return RTCP_APP_RATE_SIZE;
}

int32_t rtcpapp_rate_parse(uint32_t, const uint8_t* p, int32_t plsize, rtcp_pkt_info_t* info) {
  if (!rtcpapp_fixed_fits(plsize, RATE_PL, TULO_FN3)) return -1;
  info->st_rate[0] = tulo::get_be32(p + TULO_APP);
  info->st_rate[1] = tulo::get_be32(p + TULO_APP + 4);
  // The packet has no list of SSRCs to match, so its values count as meant for us; the SSRC
  // argument is unnamed for that reason.
  info->bl_own_ssrc = 1;
  return RATE_PL;
}

int32_t rtcp_set_app_rate(rtcp_s* s, uint32_t total, uint32_t data) {
  if (s == nullptr) return -1;
  s->app_rate[0] = total;
  s->app_rate[1] = data;
  return 1;
}

int32_t rtcp_get_app_rate(const rtcp_s* s, uint32_t* total, uint32_t* data) {
  if (s == nullptr) return -1;
  // A null output is skipped, so a caller can ask for one rate.
  if (total != nullptr) *total = s->rcv_app_rate[0];
  if (data != nullptr) *data = s->rcv_app_rate[1];
  return 1;
}
