/*
 * Tells the peer how many packets and frames were dropped, and reads such a report back. The add
 * and set calls collect the numbers in the session, the create call turns them into an APP packet,
 * and the parse call copies a received one into the packet info. Values to send and values
 * received sit in separate session fields.
 */
#include "tulo/rtp/rtcp_app_del.h"

#include "tulo/rtp/rtcp_session.h"
#include "tulo/runtime/be_bytes.h"
#include "tulo_common_lin.h"

namespace {

// The 4 name bytes plus three 32-bit words.
constexpr int32_t DEL_PL = 16;

}  // namespace

void rtcpapp_del_write(uint8_t* dst, const rtcp_s* s) {
  rtcp_write_u32(dst, s->ts_first_del);
  rtcp_write_u32(dst + 4, s->del_pkt_num);
  rtcp_write_u32(dst + 8, s->del_frm_num);
}

int32_t rtcp_create_app_del(rtcp_s* s, uint8_t* buf, int32_t room) {
  // Runs before s is read and asks for no space, so the 0 for an empty report does not depend on
  // room for 24 bytes.
  if (!rtcpapp_build_ok(s, room, 0, TULO_FN3)) return -1;
  if (s->del_pkt_num == 0) return 0;
  if (!rtcpapp_build_ok(s, room, RTCP_APP_DEL_SIZE, TULO_FN3)) return -1;
  rtcpapp_hdr_write(buf, ST_DEL, RTCP_APP_DEL_SIZE, s->ssrc);
  rtcpapp_del_write(buf + RTCP_APP_HDR_SIZE, s);
  return RTCP_APP_DEL_SIZE;
}

int32_t rtcpapp_del_parse(uint32_t, const uint8_t* p, int32_t plsize, rtcp_pkt_info_t* info) {
  if (!rtcpapp_fixed_fits(plsize, DEL_PL, TULO_FN3)) return -1;
  for (int i = 0; i < 3; i++) info->st_del[i] = tulo::get_be32(p + TULO_APP + 4 * i);
  info->bl_own_ssrc = 1;
  return DEL_PL;
}

int32_t rtcp_set_app_del(rtcp_s* s, uint32_t ts_first_del, uint32_t del_pkt_num, uint32_t del_frm_num) {
  if (s == nullptr) return -1;
  s->ts_first_del = ts_first_del;
  s->del_pkt_num = del_pkt_num;
  s->del_frm_num = del_frm_num;
  return 1;
}

int32_t rtcp_add_app_del(rtcp_s* s, uint32_t ts, uint32_t pkts, uint32_t frms) {
  if (s == nullptr) return -1;
  // Taken only while the count is 0: after a clear, adding (1000, 2, 1) and (4000, 3, 1) gives
  // 1000, 5, 2.
  if (s->del_pkt_num == 0) s->ts_first_del = ts;
  s->del_pkt_num += pkts;
  s->del_frm_num += frms;
  return 1;
}

int32_t rtcp_clear_app_del(rtcp_s* s) { return rtcp_set_app_del(s, 0, 0, 0); }

int32_t rtcp_get_app_del(const rtcp_s* s, uint32_t* ts_first_del, uint32_t* del_pkt_num, uint32_t* del_frm_num) {
  if (s == nullptr) return -1;
  if (ts_first_del != nullptr) *ts_first_del = s->rcv_app_del[0];
  if (del_pkt_num != nullptr) *del_pkt_num = s->rcv_app_del[1];
  if (del_frm_num != nullptr) *del_frm_num = s->rcv_app_del[2];
  return 1;
}
