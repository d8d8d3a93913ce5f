/*
 * Sends a rollover counter with its sequence number once per request: the set call stores both and
 * marks them pending, and the create call writes them and removes the mark.
 */
#include "tulo/rtp/rtcp_app_roc.h"

#include "tulo/rtp/rtcp_session.h"
#include "tulo/runtime/be_bytes.h"
#include "tulo_common_lin.h"

namespace {

constexpr int32_t ROC_PL = 12;

}  // namespace

void rtcpapp_roc_write(uint8_t* dst, const rtcp_s* s) {
  tulo::put_be16(dst, 1);
  tulo::put_be16(dst + 2, s->roc_seq);
  rtcp_write_u32(dst + 4, s->roc);
}

int32_t rtcp_create_app_roc(rtcp_s* s, uint8_t* buf, int32_t room) {
  if (!rtcpapp_build_ok(s, room, 0, TULO_FN3)) return -1;
  // The flag decides, not the value, so a counter of 0 is sent too.
  if (s->bl_snd_roc == 0) return 0;
  if (!rtcpapp_build_ok(s, room, RTCP_APP_ROC_SIZE, TULO_FN3)) return -1;
  rtcpapp_hdr_write(buf, APP_ST_ROC, RTCP_APP_ROC_SIZE, s->ssrc);
  rtcpapp_roc_write(buf + RTCP_APP_HDR_SIZE, s);
  // Cleared only after the write, so a call that fails for lack of room leaves the report pending
  // for the next try.
  s->bl_snd_roc = 0;
  return RTCP_APP_ROC_SIZE;
}

int32_t rtcpapp_roc_parse(uint32_t, const uint8_t* p, int32_t plsize, rtcp_pkt_info_t* info) {
  if (!rtcpapp_fixed_fits(plsize, ROC_PL, TULO_FN3)) return -1;
  // the first u16 is not examined
  info->roc_seq = tulo::get_be16(p + TULO_APP + 2);
  info->roc = tulo::get_be32(p + TULO_APP + 4);
  info->bl_own_ssrc = 1;
  return ROC_PL;
}

int32_t rtcp_set_app_roc(rtcp_s* s, uint32_t roc, uint16_t seq) {
  if (s == nullptr) return -1;
  s->roc = roc;
  s->roc_seq = seq;
  s->bl_snd_roc = 1;
  return 1;
}
