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
struct tulo_media_dst_stat_t;
struct recvdb_t;
struct rcvbuf_ent_t;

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

// Session-wide FEC parameter update.
int32_t snd_fec_update_param(tulo_session_t* ses);

// QoS initialisers and releases of the media path: obj describes a
// media_qos_init_prm_t or a media_qos_fin_prm_t.
int32_t rtpchannel_arc_init(tulo_obj_t* obj);
int32_t rtpchannel_arc_fin(tulo_obj_t* obj);
int32_t rtpchannel_arq_fin(tulo_obj_t* obj);
int32_t rtpchannel_fec_fin(tulo_obj_t* obj);
int32_t shaper_media_fin(tulo_obj_t* obj);

// Receive path: RTCP sending, MCU forwarding and the media helpers.
// PSFB of the given kind (2 FIR, 3 receive acknowledgement {seq, count},
// 4 ROC request); refused (-1) with a debug line naming kind and data.
int32_t rtcpsend_psfb_pkt(tulo_media_t* m, uint32_t kind, uint32_t sub, uint32_t* data);
// Nothing to send: 1.
int32_t mcu_rtpsend(tulo_session_t* ses, uint8_t connect_id, uint8_t dec_id, uint32_t media_id, uint8_t* pkt,
                    uint32_t size, uint32_t old, tmv* time, uint32_t idr, uint32_t trail);
int32_t rcv_reset_all(tulo_media_t* m);
int32_t media_rcv_stop_aarc(tulo_media_t* m);
int32_t media_rcv_stat_add_byte(tulo_media_t* m, uint32_t dest, int32_t bytes);
void media_rcv_update_loss_stat(tulo_media_dst_stat_t* qos, uint16_t media_word, uint8_t connect_id, int32_t lost,
                                recvdb_t* db, uint32_t disorder);
// Counts one sync-format entry of an assembled frame into the frame's
// counters (more than nothing: the frame's verdict depends on it).
void rcv_count_frame_info(const rcvbuf_ent_t* e, tulo_media_dst_stat_t* frame, tulo_media_t* m, uint32_t dest);
