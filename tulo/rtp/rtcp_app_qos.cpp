/*
 * Exchanges the QoS switches and the library version of both sides. The set call stores our
 * values, the write call packs the switches into one word of 4-bit fields, and the parse call
 * unpacks a received word into the packet info. rtcp_get_tulo_ver later searches the packet infos
 * of the session for that result.
 */
#include "tulo/rtp/rtcp_app_qos.h"

#include "tulo/rtp/rtcp_session.h"
#include "tulo/runtime/be_bytes.h"
#include "tulo/runtime/dblog.h"
#include "tulo_common_lin.h"

namespace {

constexpr const char* TAG = "TU_RTCP";
constexpr int32_t QOS_STAT_PL = 12;  // name, switch word, version

// Reads s, so call it only after the null check; the log line for a null session therefore leaves
// the letter out.
const char* media_letter(const rtcp_s* s) { return tulo_media_name(static_cast<uint8_t>(s->media_type)); }

}  // namespace

void rtcpapp_qos_stat_write(uint8_t* dst, const rtcp_s* s) {
  // Each value is cut to 4 bits so that it cannot spill into its neighbour. With arq 1, fec 2,
  // qos_stat_ver 1 and the rest 0 the word is 0x01000021; the top 4 bits stay 0.
  uint32_t w = (s->arq & 0xFu) | (s->fec & 0xFu) << 4 | (s->arc & 0xFu) << 8 | (s->syn & 0xFu) << 12 |
               (s->shp & 0xFu) << 16 | (s->ppr & 0xFu) << 20 | (s->qos_stat_ver & 0xFu) << 24;
  rtcp_write_u32(dst, w);
  rtcp_write_u32(dst + 4, s->tulo_ver);
}

int32_t rtcp_create_app_qos_stat(rtcp_s* s, uint8_t* buf, int32_t room) {
  if (!rtcpapp_build_ok(s, room, RTCP_APP_QOS_STAT_SIZE, TULO_FN3)) return -1;
  rtcpapp_hdr_write(buf, ST_QOS_STAT, RTCP_APP_QOS_STAT_SIZE, s->ssrc);
  rtcpapp_qos_stat_write(buf + RTCP_APP_HDR_SIZE, s);
  return RTCP_APP_QOS_STAT_SIZE;
}

int32_t rtcpapp_qos_stat_parse(uint32_t, const uint8_t* p, int32_t plsize, rtcp_pkt_info_t* info) {
  if (!rtcpapp_fixed_fits(plsize, QOS_STAT_PL, TULO_FN3)) return -1;
  uint32_t w = tulo::get_be32(p + TULO_APP);
  info->arq = static_cast<uint8_t>(w & 0xF);
  info->fec = static_cast<uint8_t>(w >> 4 & 0xF);
  info->arc = static_cast<uint8_t>(w >> 8 & 0xF);
  info->syn = static_cast<uint8_t>(w >> 12 & 0xF);
  info->shp = static_cast<uint8_t>(w >> 16 & 0xF);
  info->ppr = static_cast<uint8_t>(w >> 20 & 0xF);
  info->qos_stat_ver = static_cast<uint8_t>(w >> 24 & 0xF);
  // With report version 0 tulo_ver is left as it was, yet 12 bytes are still consumed because the
  // layout is fixed.
  if (info->qos_stat_ver != 0) info->tulo_ver = tulo::get_be32(p + TULO_APP + 4);
  return QOS_STAT_PL;
}

int32_t rtcp_set_qos_stat(rtcp_s* s, uint32_t version, uint8_t arq, uint8_t fec, uint8_t arc, uint8_t syn,
                          uint8_t shp, uint8_t ppr) {
  if (s == nullptr) return -1;
  // A nonzero report version is what makes the reader on the other side take the library version.
  s->qos_stat_ver = 1;
  s->tulo_ver = version;
  s->arq = arq;
  s->fec = fec;
  s->arc = arc;
  s->syn = syn;
  s->shp = shp;
  s->ppr = ppr;
  return 1;
}

int32_t rtcp_set_bl_snd_tulo_ver(rtcp_s* s, uint32_t on) {
  if (s == nullptr) return -1;
  s->bl_snd_tulo_ver = on;
  dblog_printf(TAG, DBLOG_DEBUG, "%c%c_%c[%s]: bl_snd_tulo_ver %d", TULO_FN3, media_letter(s), static_cast<int>(on));
  return 1;
}

int32_t rtcp_get_bl_rcv_tulo_ver(const rtcp_s* s, uint32_t* out) {
  if (s == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c rtcp_s is NULL", TULO_FN3);
    return -1;
  }
  if (out == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s]: p_bl_rcv_tulo_ver is NULL", TULO_FN3, media_letter(s));
    return -1;
  }
  *out = s->bl_rcv_tulo_ver;
  return 1;
}

int32_t rtcp_get_tulo_ver(const rtcp_s* s, uint8_t* qos_stat_ver, uint32_t* version) {
  if (s == nullptr) return -1;
  if (qos_stat_ver == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s]: p_qos_stat_ver is NULL", TULO_FN3, media_letter(s));
    return -1;
  }
  if (version == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s]: p_tulo_ver is NULL", TULO_FN3, media_letter(s));
    return -1;
  }
  // Without a received APP there is nothing to search, and the outputs are left alone.
  if (s->bl_rcv_app == 0) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s]: not received RTCP_APP", TULO_FN3, media_letter(s));
    return -1;
  }
  for (int32_t i = 0; i < s->pkt_num; i++) {
    const rtcp_pkt_info_t& pi = s->pkt_info[i];
    // In an APP packet the count bits of the header hold the subtype, so ic is compared with
    // ST_QOS_STAT.
    if (pi.tp == RTCP_PT_APP && pi.ic == ST_QOS_STAT) {
      *qos_stat_ver = pi.qos_stat_ver;
      *version = pi.tulo_ver;
      break;
    }
  }
  return 1;
}
