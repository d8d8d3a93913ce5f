/*
 * Sends three opaque 32-bit values to the peer and reads back three from it. The set call fills
 * app_syc for the create call, and the get call reads the separate rcv_app_syc.
 */
#include "tulo/rtp/rtcp_app_syc.h"

#include "tulo/rtp/rtcp_session.h"
#include "tulo/runtime/be_bytes.h"
#include "tulo_common_lin.h"

namespace {

// The 4 name bytes plus four words; the parser reads three of them but consumes the fourth as
// well.
constexpr int32_t SYC_PL = 20;

}  // namespace

int32_t rtcp_create_app_syc(rtcp_s* s, uint8_t* buf, int32_t room) {
  if (!rtcpapp_build_ok(s, room, RTCP_APP_SYC_SIZE, TULO_FN3)) return -1;
  rtcpapp_hdr_write(buf, ST_SYC, RTCP_APP_SYC_SIZE, s->ssrc);
  for (int i = 0; i < 3; i++) rtcp_write_u32(buf + RTCP_APP_HDR_SIZE + 4 * i, s->app_syc[i]);
  // Fills the last word, so that no old buffer bytes go out in the 28-byte packet.
  rtcp_write_u32(buf + RTCP_APP_HDR_SIZE + 12, 0);
  return RTCP_APP_SYC_SIZE;
}

int32_t rtcpapp_syc_parse(uint32_t, const uint8_t* p, int32_t plsize, rtcp_pkt_info_t* info) {
  if (!rtcpapp_fixed_fits(plsize, SYC_PL, TULO_FN3)) return -1;
  for (int i = 0; i < 3; i++) info->st_syc[i] = tulo::get_be32(p + TULO_APP + 4 * i);
  info->bl_own_ssrc = 1;
  return SYC_PL;
}

int32_t rtcp_set_app_syc(rtcp_s* s, uint32_t v0, uint32_t v1, uint32_t v2) {
  if (s == nullptr) return -1;
  s->app_syc[0] = v0;
  s->app_syc[1] = v1;
  s->app_syc[2] = v2;
  return 1;
}

int32_t rtcp_get_app_syc(const rtcp_s* s, uint32_t* v0, uint32_t* v1, uint32_t* v2) {
  if (s == nullptr) return -1;
  if (v0 != nullptr) *v0 = s->rcv_app_syc[0];
  if (v1 != nullptr) *v1 = s->rcv_app_syc[1];
  if (v2 != nullptr) *v2 = s->rcv_app_syc[2];
  return 1;
}
