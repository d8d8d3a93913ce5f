/*
 * Fills a configuration record with its defaults in layers. The generic layer clears the record
 * and sets values that need no port plan, the port layer works out port numbers from the stored
 * port_setting_mode, and the library layer runs both before writing its own rates, sizes and
 * timeouts. The order matters, since the generic layer wipes whatever was set before it except
 * dblog_cnf. The caller owns the record and the debug-log record it may point to.
 */
#include "tulo/control/tulo_cnf.h"

#include <cstring>

#include "tulo/media/arc/rc_snd.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_util.h"

namespace {

constexpr const char* TAG = "TU_COMM";

template <size_t N>
void set_text(char (&dst)[N], const char* text) {
  // strnlen stops at N - 1, so a longer text is cut silently and the terminator still has room.
  tulo_strncpy_wnull(dst, static_cast<int32_t>(N), text, static_cast<int32_t>(strnlen(text, N - 1)));
}

}  // namespace

int32_t tulo_dblog_cnf_set_default(tulo_dblog_cnf_t* dcnf) {
  if (dcnf == nullptr) return -1;
  memset(dcnf, 0, sizeof *dcnf);
  dcnf->opt = 3073;
  dcnf->prm_b = 0;
  dcnf->prm_c = 3;
  dcnf->prm_d = 1;
  dcnf->prm_e = 30;
  dcnf->prm_f = 0;
  dcnf->prm_g = 0;
  set_text(dcnf->dir, "log");
  set_text(dcnf->prefix, "tu_log_ezn_");
  return 1;
}

int32_t tulo_cnf_set_default(tulo_cnf_t* cnf, int32_t port_setting_mode, int32_t testmode, uint8_t n_media) {
  if (cnf == nullptr) return -1;
  // Saved across the memset because it points to a record supplied by the caller; without the copy
  // the block at the end could never fill that record.
  const tulo_obj_t dblog_cnf = cnf->dblog_cnf;
  memset(cnf, 0, sizeof *cnf);
  cnf->dblog_cnf = dblog_cnf;

  cnf->port_setting_mode = port_setting_mode;
  cnf->testmode = testmode;
  cnf->n_media = n_media;
  cnf->bl_mcu_member = 0;
  cnf->arc_mode = ARC_MODE_WARC;
  cnf->fec_mode = FEC_MODE_MARTEN;
  cnf->fix_mfrm_num = 3;
  cnf->bl_mcu_table = 1;
  cnf->bl_fir_req = 1;
  cnf->log_intval = 0;
  cnf->pkt_rcv_check_mode = 3;
  cnf->nopkt_rcv_notice_time = 15;
  cnf->enc_link_prm[0] = 1;
  cnf->enc_link_prm[1] = 2;

  static constexpr uint8_t types[TULO_MEDIA_NUM] = {TULO_MEDIA_VIDEO, TULO_MEDIA_AUDIO, TULO_MEDIA_VIDEO,
                                                    TULO_MEDIA_AUDIO};
  cnf->tulo_cpuid = -1;
  for (uint32_t m = 0; m < TULO_MEDIA_NUM; m++) {
    cnf->media[m].type = types[m];
    cnf->media[m].enc_cpuid = -1;
    cnf->media[m].dec_cpuid = -1;
  }

  set_text(cnf->cid0_addr, "127.0.0.1");
  cnf->qosv = 3;
  for (uint32_t& q : cnf->qosconf) q = 1;
  set_text(cnf->log_dir, "log");
  cnf->dblog_max_size = TULO_DBLOG_MAX_SIZE_DEFAULT;

  // A debug-log record that fails the check is left as it is, and the result is still 1.
  if (cnf->dblog_cnf.ptr != nullptr && TULO_OBJ_CHECK(&cnf->dblog_cnf, sizeof(tulo_dblog_cnf_t), TAG) == 1)
    tulo_dblog_cnf_set_default(static_cast<tulo_dblog_cnf_t*>(cnf->dblog_cnf.ptr));
  return 1;
}

int32_t tulo_cnf_set_default_ports(tulo_cnf_t* cnf) {
  if (cnf == nullptr) return -1;
  const int32_t p = cnf->port_setting_mode;
  // The 13-port message range is the plan's highest: it must end at 65535.
  if (p < 0 || p > TULO_CNF_PORT_MODE_MAX) {
    dblog_printf(TAG, DBLOG_ERR, "tulo_cnf_set_default_ports: port_setting_mode(%d) out of range 0..%d", p,
                 TULO_CNF_PORT_MODE_MAX);
    return -1;
  }
  for (uint32_t m = 0; m < TULO_MEDIA_NUM; m++) {
    cnf->local_port[m] = 40008 + 2 * static_cast<int32_t>(m);
    // Mode p sends to the ports of the instance with mode p - 1 (mode 0 to
    // its own local plan).
    cnf->remote_port[m] = p != 0 ? 40000 + 2 * static_cast<int32_t>(m) + 8 * p : cnf->local_port[m];
    cnf->rtcp_local_port[m] = -1;
    cnf->rtcp_remote_port[m] = -1;
  }
  // Each mode takes 13 consecutive ports: mode 0 starts at 43000, mode 2 at 43026. The largest
  // mode, 1732, covers 65516 to 65528; 1733 would run past 65535.
  cnf->msg_local_port_begin = static_cast<uint32_t>(43000 + 13 * p);
  return 1;
}

int32_t tulo_cnf_set_ipv6_loopback(tulo_cnf_t* cnf) {
  if (cnf == nullptr) return -1;
  set_text(cnf->cid0_addr, "::1");
  return 1;
}

int32_t tulo_lib_main_set_default(tulo_cnf_t* cnf) {
  if (cnf == nullptr) return -1;
  // Both results can be ignored: cnf is not null here and mode 0 is in range.
  tulo_cnf_set_default(cnf, 0, 0, 1);
  tulo_cnf_set_default_ports(cnf);

  cnf->bl_auto_start = 1;
  cnf->enc_ratio = 0.9f;
  cnf->video_bps = 8000000;
  cnf->min_bps = 64000;
  cnf->audio_bps = 128000;
  cnf->pktsize = 1406;

  // Relies on the types set by the generic layer. All four entries get a codec although n_media is
  // 1, so raising n_media later needs no codec setup.
  for (tulo_cnf_media_t& m : cnf->media) {
    if (m.type == TULO_MEDIA_AUDIO) m.codec = TULO_CODEC_AAC;
    else if (m.type == TULO_MEDIA_VIDEO) m.codec = TULO_CODEC_H264;
  }

  cnf->pkt_rcv_check_mode = 3;
  cnf->nopkt_rcv_notice_time = 15;
  cnf->bl_remote = 0;
  cnf->flg_snd_rcv = 2;
  cnf->reorder_num = 0;
  cnf->reorder_timeout_ms = 20;
  cnf->fec_mode = FEC_MODE_MARTEN;
  cnf->fix_mfrm_num = 3;
  cnf->width = 1280;
  cnf->height = 720;
  cnf->frame_intval = 16683;
  cnf->rtp_ts_calc_prm[0] = 0;
  cnf->log_level = 6;
  cnf->shp_turbo = 1.5f;
  cnf->syn_rtpts_update_intval_ms = 1000;
  cnf->bl_send_retry = 1;
  cnf->send_timeout_us = 10000;
  return 1;
}
