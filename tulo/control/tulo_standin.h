// Stand-ins: the thinnest functions under the real names and signatures of
// the modules the session, connection and media objects call that land
// later. Each refuses or does nothing (channel start and stop answer with
// a failure); its module replaces it (deleting it here) when it lands.
#pragma once

#include <cstdint>

#include "tulo/runtime/tmv.h"
#include "tulo_common_lin.h"

struct tulo_media_t;
struct tulo_connection_t;
struct tulo_session_t;
struct sr_cmn_t;

// Message handlers of the session: plain callbacks, arg {session, size},
// prms {tulo_msg_info_t, size}.
int32_t tulo_trans_startchannel(tulo_obj_t* arg, tulo_obj_t* prms);
int32_t tulo_trans_stopchannel(tulo_obj_t* arg, tulo_obj_t* prms);
int32_t tulo_trans_setmaxminrate(tulo_obj_t* arg, tulo_obj_t* prms);
int32_t tulo_trans_mcu_table(tulo_obj_t* arg, tulo_obj_t* prms);
int32_t tulo_reply_sndrcvinfo(tulo_obj_t* arg, tulo_obj_t* prms);
int32_t tulo_trans_set_tos(tulo_obj_t* arg, tulo_obj_t* prms);
int32_t tulo_trans_priority_node(tulo_obj_t* arg, tulo_obj_t* prms);
int32_t tulo_trans_set_r_buftime(tulo_obj_t* arg, tulo_obj_t* prms);
int32_t tulo_trans_set_pktsize(tulo_obj_t* arg, tulo_obj_t* prms);
int32_t tulo_trans_rtcp_psfb(tulo_obj_t* arg, tulo_obj_t* prms);
int32_t tulo_trans_idr_received(tulo_obj_t* arg, tulo_obj_t* prms);
int32_t tulo_trans_enc_cnt_rtpts_ack(tulo_obj_t* arg, tulo_obj_t* prms);
int32_t tulo_trans_dec_info_ack(tulo_obj_t* arg, tulo_obj_t* prms);
int32_t tulo_trans_ssrc_ack(tulo_obj_t* arg, tulo_obj_t* prms);
int32_t tulo_trans_recv_pktinfo(tulo_obj_t* arg, tulo_obj_t* prms);
int32_t tulo_trans_start_transrate_chk(tulo_obj_t* arg, tulo_obj_t* prms);
int32_t tulo_trans_stop_transrate_chk(tulo_obj_t* arg, tulo_obj_t* prms);
int32_t tulo_trans_start_arc(tulo_obj_t* arg, tulo_obj_t* prms);
int32_t tulo_trans_stop_arc(tulo_obj_t* arg, tulo_obj_t* prms);
int32_t tulo_trans_send_pktdata_to_ringbuf(tulo_obj_t* arg, tulo_obj_t* prms);

// Media stop of one side (flg_sndrcv 1 send, 2 receive).
int32_t tulo_media_stop(tulo_media_t* m, uint32_t flg_sndrcv);

// Sender-report record of a connection.
sr_cmn_t* rtcpsend_sr_cmn_init(uint8_t connect_id);
void rtcpsend_sr_cmn_fin(sr_cmn_t* cmn);

// Receive frame scheduler of a connection.
int32_t rcv_dec_frame_schedule(tulo_connection_t* conn);
// Session-wide FEC parameter update.
int32_t snd_fec_update_param(tulo_session_t* ses);

// QoS initialisers and releases of the media path: obj describes a
// media_qos_init_prm_t or a media_qos_fin_prm_t.
int32_t rtpchannel_arc_init(tulo_obj_t* obj);
int32_t rtpchannel_arc_fin(tulo_obj_t* obj);
int32_t rtpchannel_arq_fin(tulo_obj_t* obj);
int32_t rtpchannel_fec_fin(tulo_obj_t* obj);

// Called by the send path.
// FEC channel glue. Parse record of rtpchannel_fec_parse_hdr; result is
// fec_hdr_parse_pkt's (1 parity, 0 original, -1 no FEC header).
struct rtpchannel_fec_parse_prm_t {
  uint8_t* pkt;
  uint32_t size;
  uint32_t* bid;
  uint8_t* bseq;
  uint8_t* org;
  uint8_t* par;
  uint32_t* frame_start;
  int32_t result;
};
int32_t rtpchannel_fec_parse_hdr(tulo_obj_t* obj);
// obj: the media's FEC encoder descriptor {fec_enc_t*, size}. Called with
// the media's p_mtx_snd held: it must not take the encoder's send lock
// (that lock comes first in the engine's order).
int32_t rtpchannel_fec_reset(tulo_obj_t* obj);
// ARC channel glue: report time-out check, record {media, now} (16 bytes).
struct rtpchannel_arc_chk_prm_t {
  tulo_media_t* media;
  const tmv* now;
};
int32_t rtpchannel_arc_chk_timeout(tulo_obj_t* obj);
// Channel-condition classifier.
int32_t rtcprecv_set_cond_flags(tulo_media_t* m, uint32_t value);
int32_t rtcprecv_set_condition_aarc(tulo_media_t* m, uint32_t condition);
