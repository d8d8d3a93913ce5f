/*
 * Sends round-trip times to the sources that have a new report block, and picks our own value out
 * of a received list. The bl_new_rr flag of a table entry decides whether it is included, and
 * building the packet uses the flag up.
 */
#include "tulo/rtp/rtcp_app_rtt.h"

#include "tulo/rtp/rtcp_session.h"
#include "tulo/runtime/be_bytes.h"
#include "tulo_common_lin.h"

namespace {

constexpr int32_t ENT_SIZE = 8;

}  // namespace

void rtcpapp_rtt_ent_write(uint8_t* dst, const r_info_t* e) {
  rtcp_write_u32(dst, e->ssrc);
  rtcp_write_u32(dst + 4, e->rtt_ntp32);
}

int32_t rtcp_create_app_rtt(rtcp_s* s, uint8_t* buf, int32_t room) {
  if (!rtcpapp_build_ok(s, room, 0, TULO_FN3)) return -1;
  uint32_t n = 0;
  for (int32_t i = 0; i < s->r_info_num; i++) {
    // This test must match the one in the writing loop, since need and the entry count rest on it:
    // two hits give 12 + 4 + 16 = 32 bytes.
    if (s->r_info[i].in_use == 1 && s->r_info[i].bl_new_rr == 1) n++;
  }
  int32_t need = RTCP_APP_HDR_SIZE + 4 + ENT_SIZE * static_cast<int32_t>(n);
  if (!rtcpapp_build_ok(s, room, need, TULO_FN3)) return -1;
  rtcpapp_hdr_write(buf, ST_RTT, need, s->ssrc);
  rtcpapp_en_hdr_write(buf + 8, n);
  uint8_t* p = buf + RTCP_APP_HDR_SIZE + 4;
  for (int32_t i = 0; i < s->r_info_num; i++) {
    r_info_t* e = &s->r_info[i];
    if (e->in_use != 1 || e->bl_new_rr != 1) continue;
    rtcpapp_rtt_ent_write(p, e);
    // Cleared as the entry is written; a failed size check above leaves the flags set.
    e->bl_new_rr = 0;
    p += ENT_SIZE;
  }
  return need;
}

int32_t rtcpapp_rtt_parse(uint32_t own_ssrc, const uint8_t* p, int32_t plsize, rtcp_pkt_info_t* info) {
  return rtcpapp_ent_parse(
      own_ssrc, p, plsize, ENT_SIZE, info,
      [](const uint8_t* ent, rtcp_pkt_info_t* pi) { pi->st_rtt = tulo::get_be32(ent + 4); }, "app_enhdr", TULO_FN3);
}
