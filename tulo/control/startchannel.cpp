/*
 * Turns one configuration into the per-media records that start the channels, along with the MCU
 * info and table entries. tulo_app_main_set_msg checks the media count, fills the MCU arrays,
 * clears the start records and then builds one record per medium. Each record first gets the
 * common values from fill_common; the switch on the media type then overrides some of them, and
 * two closing rules look at the outcome. That order matters, since the later steps rely on zeroed
 * memory and on the settings already overridden.
 */
#include "tulo/control/startchannel.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tulo/media/arc/rc_snd.h"
#include "tulo/runtime/dblog.h"

namespace {

constexpr const char* TAG = "MAIN";

// A configuration text into a record field: the source is read as its own
// field holds it, at most M - 1 characters (an unterminated field is cut at
// its last byte); the record was zeroed, so the rest stays padding.
template <size_t N, size_t M>
void copy_text(char (&dst)[N], const char (&src)[M]) {
  tulo_msg_get_text(dst, N, src, M - 1);
}

uint32_t saturating_double(uint32_t v) {
  // The product is formed in 64 bits so that the overflow can be seen: 0x80000000 doubles to
  // 0x100000000 and is clamped to 0xFFFFFFFF, where 32-bit arithmetic would wrap to 0.
  uint64_t d = 2 * static_cast<uint64_t>(v);
  return d > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(d);
}

// Random bytes from the kernel's generator, else OpenSSL's; false when
// neither gives them.
[[nodiscard]] bool strong_random(uint8_t* out, size_t n) {
  // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
  // continues from got and retries on EINTR. After any other error RAND_bytes refills the whole
  // buffer from its start, and a partial result is not kept.
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r < 0 && errno != EINTR) {
      break;
    }
  }
  return got == n || RAND_bytes(out, static_cast<int>(n)) == 1;
}

// The CNAME of a transmitter whose host gives none: STARTCH_CNAME_RANDOM_BYTES
// random bytes as upper-case hexadecimal text, shared by all its media.
[[nodiscard]] bool random_cname(char (&out)[2 * STARTCH_CNAME_RANDOM_BYTES + 1]) {
  uint8_t b[STARTCH_CNAME_RANDOM_BYTES];
  if (!strong_random(b, sizeof b)) return false;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < sizeof b; i++) {
    // High nibble first: byte 0x3F becomes the characters '3' and 'F'.
    out[2 * i] = kHex[b[i] >> 4];
    out[2 * i + 1] = kHex[b[i] & 0xF];
  }
  out[2 * sizeof b] = '\0';
  return true;
}

// Expects a zeroed record and an index m below the media count. What it writes are starting
// values: the caller changes rates, QoS switches, n_dst and others afterwards by media type.
void fill_common(const tulo_cnf_t& cnf, uint8_t m, const char* own_cname, startchannel_param_t* p) {
  const tulo_cnf_media_t& media = cnf.media[m];
  p->hdr = tusumsg_cmn_t{m, media.type, 0, 0};
  p->flg_sndrcv = cnf.flg_snd_rcv;
  p->peer_version = cnf.peer_version;
  p->l_port = static_cast<uint32_t>(cnf.local_port[m]);
  p->r_port = static_cast<uint32_t>(cnf.remote_port[m]);
  p->rtcp_l_port = static_cast<uint32_t>(cnf.rtcp_local_port[m]);
  p->rtcp_r_port = static_cast<uint32_t>(cnf.rtcp_remote_port[m]);
  // A configured name applies to its own medium only; media without one all receive the same
  // own_cname.
  if (media.cname[0] == '\0') {
    snprintf(p->cname, sizeof p->cname, "%s", own_cname);
  } else {
    copy_text(p->cname, media.cname);
  }
  copy_text(p->rmt_addr, cnf.cid0_addr);
  copy_text(p->mcast_addr, cnf.cid0_mcast_addr);
  copy_text(p->mcast_if_addr, cnf.cid0_mcast_if_addr);
  copy_text(p->mcast_ifname, cnf.cid0_mcast_ifname);
  p->codec_type = media.codec;
  p->hm = 0;
  p->frame_intval = cnf.frame_intval;
  p->f_range_id = tulo_app_get_f_range_id(cnf.frame_intval);
  p->max_rate = cnf.video_bps;
  p->min_rate = cnf.min_bps;
  // The STEP mode of rate control needs room below its first step.
  if (cnf.arc_mode == ARC_MODE_STEP && p->min_rate < 64000) p->min_rate = 64000;
  p->buftime = cnf.buftime;
  p->buftime_e = cnf.buftime_e;
  p->max_pktsize = STARTCH_MAX_PKTSIZE_AUTO;
  p->rtp_pktsize = cnf.pktsize;
  p->snd_opt = cnf.snd_opt;
  p->reorder_num = cnf.reorder_num;
  p->reorder_timeout_ms = cnf.reorder_timeout_ms;
  p->adup_num = cnf.adup_num;
  p->bl_disable_ssrc_check = 1;
  p->syc_iso = 0;
  p->bl_mcu_member = cnf.bl_mcu_member;
  p->sock_nonblock = cnf.sock_nonblock;
  p->bl_send_retry = cnf.bl_send_retry;
  p->send_timeout_us = cnf.send_timeout_us;
  p->bl_fir_req = cnf.bl_fir_req;
  p->udplite_cscov = cnf.udplite_cscov;
  p->snd_value_a = 0;
  p->snd_value_b = 0;
  p->shp_ref_del = cnf.shp_ref_del;
  p->shp_turbo = cnf.shp_turbo;
  p->shp_value = cnf.shp_value;
  p->qosv = cnf.qosv;
  for (uint32_t q = 0; q < QMODE_NUM; q++) p->qosconf[q] = cnf.qosconf[q];
  p->arc_mode = cnf.arc_mode;
  p->fec_mode = cnf.fec_mode;
  p->fix_mfrm_num = cnf.fix_mfrm_num;
  p->testmode = static_cast<uint32_t>(cnf.testmode);
  p->log_intval = static_cast<uint32_t>(cnf.log_intval);
  p->test_loss_ratio = cnf.test_loss_ratio;
  p->bl_remote = cnf.bl_remote;
  p->rtp_pltype = -1;
  // Two destinations are only provisional here: the caller goes back to 1 when both Q_FEC and
  // Q_SYC end up zero.
  p->n_dst = media.rtcp_kind == 1 ? 2 : 1;
  copy_text(p->conf_dir, cnf.conf_dir);
  size_t len = strlen(p->conf_dir);  // at most 254 of 256 bytes: the slash fits
  // The slash replaces the terminator, and the zeroed byte behind it ends the text again. An empty
  // directory stays empty, so it does not turn into the root "/".
  if (len > 0 && p->conf_dir[len - 1] != '/' && p->conf_dir[len - 1] != '\\') p->conf_dir[len] = '/';
  copy_text(p->aux_dir, cnf.aux_dir);
  p->start_reason = 0;
  p->bl_lowrate = cnf.bl_lowrate;
  // The five values are rotated by one place: a source of {a, b, c, d, e} is stored as {b, c, d,
  // e, a}.
  for (uint32_t i = 0; i < 4; i++) p->lowrate_prm[i] = cnf.lowrate_prm[i + 1];
  p->lowrate_prm[4] = cnf.lowrate_prm[0];
  p->pkt_rcv_check_mode = cnf.pkt_rcv_check_mode;
  p->nopkt_rcv_notice_time = cnf.nopkt_rcv_notice_time;
  p->syn_rtpts_update_intval_ms = cnf.syn_rtpts_update_intval_ms;
  p->bl_dummy = cnf.bl_dummy;
  p->srtp_roc_req = cnf.srtp_roc_req;
  p->reserved = 0;

  // The initializers go by position, so the field order of tulo_srtp_prm_t must match. The send
  // side is built from the srtp_rtp values and the receive side from the srtp_rtcp values; the
  // next-to-last initializer also differs, 1 here and 0 there.
  p->srtp_snd = tulo_srtp_prm_t{media.srtp_rtp_prm, media.srtp_rtp[0], media.srtp_rtp[1], media.srtp_rtp[2],
                                media.srtp_rtp[3], 0, media.srtp_rtp_key, 1, 0};
  p->srtp_rcv = tulo_srtp_prm_t{media.srtp_rtcp_prm, media.srtp_rtcp[0], media.srtp_rtcp[1], media.srtp_rtcp[2],
                                media.srtp_rtcp[3], 0, media.srtp_rtcp_key, 0, 0};
}

}  // namespace

// Each limit belongs to the class above it: 33333 us gives 1, 34482 gives 2, 100000 gives 3 and
// 200000 gives 4.
uint32_t tulo_app_get_f_range_id(uint32_t frame_intval_us) {
  if (frame_intval_us < 34482) return 1;
  if (frame_intval_us < 83333) return 2;
  if (frame_intval_us < 200000) return 3;
  return 4;
}

// Returns 1 on success, also for zero media, and -1 on failure. startch must hold TULO_MEDIA_NUM
// records, the MCU arrays at least n_media entries. A failure after the first checks leaves
// partial output: the MCU entries are already written, and an unknown type leaves the records of
// earlier media filled.
int32_t tulo_app_main_set_msg(const tulo_cnf_t* cnf, tulo_mcu_info_t* mcu_info, tulo_mcu_table_t* mcu_table,
                              startchannel_param_t* startch) {
  if (cnf == nullptr || mcu_info == nullptr || mcu_table == nullptr || startch == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", TULO_FN3, __LINE__);
    return -1;
  }
  const uint8_t n = cnf->n_media;
  if (n > TULO_MEDIA_NUM) {
    // The records are arrays of four: a larger count would write past them.
    dblog_printf(TAG, DBLOG_ERR, "%s: number of media(%d) is bigger than TULO_MEDIA_NUM:%d", "tulo_app_main_set_msg",
                 n, static_cast<int>(TULO_MEDIA_NUM));
    return -1;
  }

  // Collected in a pass of its own, so the low-rate decision for video does not depend on whether
  // audio comes before or after it.
  bool has_audio = false;
  for (uint8_t m = 0; m < n; m++) {
    const uint8_t type = cnf->media[m].type;
    if (type == TULO_MEDIA_VIDEO) mcu_info[m] = tulo_mcu_info_t{{m, TULO_MEDIA_VIDEO, 0, 0}, 0xFE, 0xFE};
    // Mode 1 with precedence 5 gives the ToS byte 0xA0.
    mcu_table[m] = tulo_mcu_table_t{{m, type, 0, 0}, 1, 5, 0, 0, 0, 0, 40};
    if (type == TULO_MEDIA_AUDIO) has_audio = true;
  }

  // Clears the unused records too, and does so before the return for zero media. The text copies
  // and the added slash in fill_common depend on these zeros.
  memset(startch, 0, TULO_MEDIA_NUM * sizeof(startchannel_param_t));
  if (n == 0) return 1;

  // Drawn once ahead of the loop so that all media can share it. This happens even when every
  // medium has a configured name, so a lack of random bytes fails the call in that case as well.
  char own_cname[2 * STARTCH_CNAME_RANDOM_BYTES + 1] = {};
  if (!random_cname(own_cname)) {
    dblog_printf(TAG, DBLOG_ERR, "%s: no random bytes for the CNAME", "tulo_app_main_set_msg");
    return -1;
  }
  for (uint8_t m = 0; m < n; m++) {
    startchannel_param_t* p = &startch[m];
    fill_common(*cnf, m, own_cname, p);
    switch (cnf->media[m].type) {
      case TULO_MEDIA_AUDIO:
        // Replaces the configured interval, while f_range_id keeps the class fill_common derived
        // from the configured one.
        p->frame_intval = 50000;
        // Both rates get the same value, which also discards the minimum set for the STEP mode:
        // audio_bps 64000 gives 128000 for each.
        p->max_rate = saturating_double(cnf->audio_bps);
        p->min_rate = p->max_rate;
        p->qosconf[Q_ARC] = 0;
        p->qosconf[Q_PPR] = 0;
        // FEC stays as configured for audio only while Q_SYC is on.
        if (p->qosconf[Q_SYC] == 0) p->qosconf[Q_FEC] = 0;
        p->bl_fir_req = 0;
        p->fec_mode = FEC_MODE_PLAIN;
        break;
      case TULO_MEDIA_VIDEO:
        p->hdr.stream_id = 0;
        p->qosconf[Q_PPR] = 0;
        if (p->codec_type == 22 || p->codec_type == 24 || p->codec_type == 26) p->bl_fir_req = 0;
        if (!has_audio && p->bl_lowrate != 0) {
          dblog_printf(TAG, DBLOG_WARNING, "%s[%d]: lowrate control is set to OFF because audio is not used.",
                       "tulo_app_main_set_msg", m);
          p->bl_lowrate = 0;
        }
        break;
      case TULO_MEDIA_FECC:
        p->codec_type = TULO_CODEC_FECC;
        p->qosconf[Q_ARQ] = 0;
        p->qosconf[Q_FEC] = 0;
        p->qosconf[Q_ARC] = 0;
        p->qosconf[Q_SYC] = 0;
        p->qosconf[Q_PPR] = 0;
        p->bl_fir_req = 0;
        p->n_dst = 1;
        p->fec_mode = FEC_MODE_PLAIN;
        p->bl_lowrate = 0;
        break;
      default:
        dblog_printf(TAG, DBLOG_ERR, "no such media type %d ", cnf->media[m].type);
        memset(p, 0, sizeof *p);  // no half-written record is left for a later send
        return -1;
    }
    if (p->bl_dummy != 0) p->bl_fir_req = 0;
    // Has to follow the switch, which may clear these settings: audio with rtcp_kind 1 and Q_SYC 0
    // starts with n_dst 2, loses Q_FEC above and ends with 1.
    if (p->qosconf[Q_FEC] == 0 && p->qosconf[Q_SYC] == 0) p->n_dst = 1;
  }
  return 1;
}

// Forces a terminator into the last byte of each text field, so that string functions stop inside
// the record. Shorter texts are unchanged; one that fills its field loses its last character. A
// text field added to the record needs its line here.
void startchannel_param_terminate_texts(startchannel_param_t* prm) {
  if (prm == nullptr) return;
  prm->cname[sizeof prm->cname - 1] = '\0';
  prm->rmt_addr[sizeof prm->rmt_addr - 1] = '\0';
  prm->mcast_addr[sizeof prm->mcast_addr - 1] = '\0';
  prm->mcast_if_addr[sizeof prm->mcast_if_addr - 1] = '\0';
  prm->mcast_ifname[sizeof prm->mcast_ifname - 1] = '\0';
  prm->conf_dir[sizeof prm->conf_dir - 1] = '\0';
  prm->aux_dir[sizeof prm->aux_dir - 1] = '\0';
}
