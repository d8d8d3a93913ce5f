/*
 * Turns plain arguments into the request structs of the SRTP wrapper library: each call fills one
 * with its result preset to -1, hands it over and passes the outcome back. Calls given a wrapper
 * pointer use it directly; the two rollover-counter calls pick theirs from the RTP handler's pair,
 * the sending side to read and the receiving side to set. No state is kept here between calls.
 */
#include "tulo/rtp/rtpstack_srtp.h"

#include "tulo/rtp/rtpstack_api.h"
#include "tulo/runtime/dblog.h"

namespace {

constexpr const char* TAG = "TU_SRTP";

// The wrapper of `which` in the handler's pair, logged when missing.
tulo_srtp_t* pair_wrapper(const char* func, rtp_rtcp_cmn_t* rtp, uint32_t which) {
  // The checks follow the order of the dereferences, and func is the caller's __func__, so the log
  // names the public call that failed. The index is not checked: it must be TULO_SRTP_SND or
  // TULO_SRTP_RCV.
  if (rtp == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: p_rtp is NULL", func);
    return nullptr;
  }
  if (rtp->pp_srtp == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: rtpch->pp_srtp is NULL", func);
    return nullptr;
  }
  if (rtp->pp_srtp[which] == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: rtpch->pp_srtp[%s] is NULL", func, which == TULO_SRTP_SND ? "SND" : "RCV");
    return nullptr;
  }
  return rtp->pp_srtp[which];
}

}  // namespace

int32_t rtpstack_srtp_init(tulo_srtp_t** pp_srtp, tulo_usr_cb_t usr_cb, void* usr_ctx) {
  if (pp_srtp == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: pp_srtp is NULL", __func__);
    return -1;
  }
  tulo_srtp_init_t d{nullptr, -1, usr_cb, usr_ctx};
  // The pointer is copied out before the result is judged, so *pp_srtp is overwritten on failure
  // too; a live wrapper held there has to be finished first or its pointer is lost.
  const int32_t r = tulo_srtp_init(&d);
  *pp_srtp = d.p_srtp;
  return r;
}

int32_t rtpstack_srtp_fin(tulo_srtp_t* p_srtp) {
  tulo_srtp_fin_t d{p_srtp, -1};
  return tulo_srtp_fin(&d);
}

int32_t rtpstack_srtp_create(tulo_srtp_t* p_srtp, uint8_t media_id, const tulo_srtp_prm_t* prm) {
  if (prm == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: prm is NULL", __func__);
    return -1;
  }
  // Zeroed so that a field not set below is 0. Results other than 1 are folded into -1 at the end,
  // whereas init, fin and delete hand theirs on unchanged.
  tulo_srtp_create_t d{};
  d.p_srtp = p_srtp;
  d.result = -1;
  d.media_id = media_id;
  d.ssrc = prm->ssrc;
  d.rtp_cipher = prm->rtp_cipher;
  d.rtp_auth = prm->rtp_auth;
  d.rtcp_cipher = prm->rtcp_cipher;
  d.rtcp_auth = prm->rtcp_auth;
  d.num_pkt_key_chg = prm->num_pkt_key_chg;
  d.direction = prm->direction;
  // The key is asked for by the first packet that needs it.
  return tulo_srtp_create(&d) == 1 ? 1 : -1;
}

int32_t rtpstack_srtp_delete(tulo_srtp_t* p_srtp, uint8_t media_id) {
  tulo_srtp_destroy_t d{p_srtp, -1, media_id};
  return tulo_srtp_destroy(&d);
}

int32_t rtpstack_srtp_get_addlen(tulo_srtp_t* p_srtp, uint8_t media_id, uint32_t direction, uint32_t* rtp_addlen,
                                 uint32_t* rtcp_addlen) {
  tulo_srtp_addlen_t d{p_srtp, -1, media_id, direction, 0, 0};
  const int32_t r = tulo_srtp_get_addlen(&d);
  if (rtp_addlen != nullptr) *rtp_addlen = r == 1 ? d.rtp_addlen : 0;
  if (rtcp_addlen != nullptr) *rtcp_addlen = r == 1 ? d.rtcp_addlen : 0;
  return r;
}

int32_t rtpstack_srtp_get_roc(rtp_rtcp_cmn_t* rtp, uint32_t ssrc, uint32_t* roc, uint16_t* seq) {
  tulo_srtp_t* p = pair_wrapper(__func__, rtp, TULO_SRTP_SND);
  if (p == nullptr) return -1;
  tulo_srtp_roc_t d{p, -1, rtp->media_id, 0, 0, ssrc};
  if (tulo_srtp_get_roc(&d) != 1) return -1;
  if (roc != nullptr) *roc = d.roc;
  if (seq != nullptr) *seq = d.seq;
  return 1;
}

int32_t rtpstack_srtp_set_roc(rtp_rtcp_cmn_t* rtp, uint32_t ssrc, uint32_t roc, uint16_t seq) {
  tulo_srtp_t* p = pair_wrapper(__func__, rtp, TULO_SRTP_RCV);
  if (p == nullptr) return -1;
  // The struct takes seq before roc, the reverse of this function's parameters.
  tulo_srtp_roc_t d{p, -1, rtp->media_id, seq, roc, ssrc};
  return tulo_srtp_set_roc(&d);
}
