#include "tulo/control/tulo_standin.h"

#include <cstring>
#include <new>

#include "tulo/control/startchannel.h"
#include "tulo/control/tulo_fo_snd.h"
#include "tulo/control/tulo_media.h"
#include "tulo/control/tulo_session.h"
#include "tulo/media/fec/fec_hdr.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tmv.h"

namespace {
int32_t refuse(const char* name) {
  dblog_printf("TU_COMM", DBLOG_ERR, "%s: not available", name);
  return -1;
}
}  // namespace

#define TULO_STANDIN_HANDLER(name) \
  int32_t name(tulo_obj_t*, tulo_obj_t*) { return refuse(#name); }

// Channel start and stop answer with a failure, so that the main task's
// start fails instead of waiting for an acknowledgement.
int32_t tulo_trans_startchannel(tulo_obj_t* arg, tulo_obj_t* prms) {
  tulo_session_t* s = nullptr;
  tulo_msg_info_t* in = nullptr;
  tulo_media_t* m = nullptr;
  if (tulo_session_handler_check("TU_COMM", arg, prms, &s, &in, &m) != 1) return -1;
  startchannel_param_t rec;
  memcpy(&rec, in->data, sizeof rec);
  tulo_ack_startchannel_msg_t ack{rec.hdr, rec.flg_sndrcv, -1, rec.start_reason};
  ack.cmn.stream_id = TULO_MSG_NONE;
  if (s->p_ctr != nullptr) tulo_fo_snd_ack_startchannel(s->p_ctr->msg_api, &ack);
  return refuse("tulo_trans_startchannel");
}

int32_t tulo_trans_stopchannel(tulo_obj_t* arg, tulo_obj_t* prms) {
  tulo_session_t* s = nullptr;
  tulo_msg_info_t* in = nullptr;
  tulo_media_t* m = nullptr;
  if (tulo_session_handler_check("TU_COMM", arg, prms, &s, &in, &m) != 1) return -1;
  tulo_stopchannel_msg_t rec;
  memcpy(&rec, in->data, sizeof rec);
  tulo_ack_stopchannel_msg_t ack{};
  ack.cmn = rec.cmn;
  ack.cmn.stream_id = TULO_MSG_NONE;
  ack.flg_sndrcv = rec.flg_sndrcv;
  ack.result = -1;
  if (s->p_ctr != nullptr) tulo_fo_snd_ack_stopchannel(s->p_ctr->msg_api, &ack);
  return refuse("tulo_trans_stopchannel");
}
TULO_STANDIN_HANDLER(tulo_trans_setmaxminrate)
TULO_STANDIN_HANDLER(tulo_trans_mcu_table)
TULO_STANDIN_HANDLER(tulo_reply_sndrcvinfo)
TULO_STANDIN_HANDLER(tulo_trans_set_tos)
TULO_STANDIN_HANDLER(tulo_trans_priority_node)
TULO_STANDIN_HANDLER(tulo_trans_set_r_buftime)
TULO_STANDIN_HANDLER(tulo_trans_set_pktsize)
TULO_STANDIN_HANDLER(tulo_trans_rtcp_psfb)
TULO_STANDIN_HANDLER(tulo_trans_idr_received)
TULO_STANDIN_HANDLER(tulo_trans_enc_cnt_rtpts_ack)
TULO_STANDIN_HANDLER(tulo_trans_dec_info_ack)
TULO_STANDIN_HANDLER(tulo_trans_ssrc_ack)
TULO_STANDIN_HANDLER(tulo_trans_recv_pktinfo)
TULO_STANDIN_HANDLER(tulo_trans_start_transrate_chk)
TULO_STANDIN_HANDLER(tulo_trans_stop_transrate_chk)
TULO_STANDIN_HANDLER(tulo_trans_start_arc)
TULO_STANDIN_HANDLER(tulo_trans_stop_arc)
TULO_STANDIN_HANDLER(tulo_trans_send_pktdata_to_ringbuf)
#undef TULO_STANDIN_HANDLER

int32_t tulo_media_stop(tulo_media_t*, uint32_t) { return refuse("tulo_media_stop"); }

struct sr_cmn_t {
  uint8_t connect_id;
  cntntp64_t* p_cntntp;
  uint32_t ref_cnt;
};

sr_cmn_t* rtcpsend_sr_cmn_init(uint8_t connect_id) {
  auto* c = new (std::nothrow) sr_cmn_t{};
  if (c != nullptr) c->connect_id = connect_id;
  return c;
}

void rtcpsend_sr_cmn_fin(sr_cmn_t* cmn) { delete cmn; }

int32_t rcv_dec_frame_schedule(tulo_connection_t*) { return 1; }
int32_t snd_fec_update_param(tulo_session_t*) { return 1; }

// No ARC object is made: the record's status says so.
int32_t rtpchannel_arc_init(tulo_obj_t* obj) {
  if (tulo_obj_check(obj, sizeof(media_qos_init_prm_t), "TU_COMM", __func__, sizeof(__func__), __LINE__) != 1)
    return -1;
  static_cast<media_qos_init_prm_t*>(obj->ptr)->status = -1;
  return 1;
}
int32_t rtpchannel_arc_fin(tulo_obj_t*) { return 1; }
int32_t rtpchannel_arq_fin(tulo_obj_t*) { return 1; }
int32_t rtpchannel_fec_fin(tulo_obj_t*) { return 1; }

int32_t rtpchannel_fec_parse_hdr(tulo_obj_t* obj) {
  if (TULO_OBJ_CHECK(obj, sizeof(rtpchannel_fec_parse_prm_t), "TU_RFEC") != 1) return -1;
  auto* p = static_cast<rtpchannel_fec_parse_prm_t*>(obj->ptr);
  if (p == nullptr) return -1;
  p->result = fec_hdr_parse_pkt(p->pkt, static_cast<int32_t>(p->size), p->bid, p->bseq, p->org, p->par,
                                p->frame_start);
  return 1;
}
int32_t rtpchannel_fec_reset(tulo_obj_t*) { return 1; }
int32_t rtpchannel_arc_chk_timeout(tulo_obj_t*) { return 1; }
int32_t rtcprecv_set_cond_flags(tulo_media_t* m, uint32_t value) {
  if (m == nullptr) return -1;
  for (uint32_t k = 0; k < COND_SUB_AARC; k++) m->snd.cond_sub[k] = value;
  return 1;
}
int32_t rtcprecv_set_condition_aarc(tulo_media_t* m, uint32_t condition) {
  if (m == nullptr) return -1;
  m->snd.cond_state = condition;
  return 1;
}
