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

// The FEC encoder's send callback (MCU forwarding): the packet to the
// media's data send, then the shaper when run_shaper is set. This stand-in
// sends nothing.
int32_t mcu_rtpsend_fec_cb(void* conn_tbl, uint8_t stream, uint8_t media_id, uint8_t* pkt, uint32_t size,
                           void* frm_info, uint32_t bl_fipic, int32_t run_shaper);

// QoS initialisers and releases of the media path: obj describes a
// media_qos_init_prm_t or a media_qos_fin_prm_t.
int32_t rtpchannel_arc_init(tulo_obj_t* obj);
int32_t rtpchannel_arc_fin(tulo_obj_t* obj);
int32_t rtpchannel_arq_fin(tulo_obj_t* obj);
int32_t shaper_media_fin(tulo_obj_t* obj);

// Receive path: MCU forwarding and the media helpers.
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

// RTCP receive callbacks: MCU forwarding of a received compound (nothing
// forwarded) and the media helpers (version report switches, peer QoS
// status, sync RTT offset), each doing nothing and returning 1.
void mcu_rtcpforward(tulo_session_t* ses, uint8_t src_cid, uint8_t media_index, const uint8_t* pkt, int32_t len);
int32_t media_reset_rcv_tulo_ver(tulo_media_t* m, uint32_t flag);
void media_snd_tulo_ver_on(tulo_media_t* m);
void media_snd_tulo_ver_off(tulo_media_t* m);
int32_t media_rcv_qos_stat_stop_aarc(tulo_media_t* m, uint32_t flag);
int32_t media_chk_rmt_arc(tulo_media_t* m, uint32_t flag, uint32_t* started);
int32_t media_update_sync_rtt_offset(tulo_media_t* m, const tmv* now);

// QoS feedback receivers of the RTCP callbacks: ARC glue, ARQ NACK service
// and the channel-condition classifier. obj describes an
// rtpchannel_fb_prm_t (feedback, NACK), an rtpchannel_psfb_ack_prm_t or an
// rtpchannel_arq_rtt_prm_t; each logs its call at debug level, leaves the
// record's outputs as they came (-1: nothing to apply) and returns 1.
int32_t rtpchannel_arc_rcv_feedback(tulo_obj_t* obj);
int32_t rtpchannel_arc_rcv_psfb_ack(tulo_obj_t* obj);
int32_t rtpchannel_arq_rcv_nack(tulo_obj_t* obj);
int32_t rtpchannel_arq_set_rtt(tulo_obj_t* obj);
// The condition after the call: the media's cond_state, unchanged.
uint32_t rtcprecv_check_channel_condition(tulo_media_t* m);

// Shaper glue: the RTCP queue refuses every compound (result -1); the
// rate and byte operations change nothing. Both take the media's p_mtx_snd
// when real, so callers must not hold it.
struct rtpchannel_fb_prm_t {
  tulo_media_t* media;
  const uint8_t* data;  // APP data from the name field on; null for an RR
  const void* src_addr;
  uint32_t src_addrlen;
  uint32_t kind;   // non-zero RTP side, 0 RTCP side
  int32_t result;  // bytes queued for the shaper; -1 before the call
  int32_t rate;    // shaping rate, bytes/s; -1 before the call
  uint8_t subtype;
  uint16_t rtcp_len;
};
struct shp_add_rtcp_prm_t {
  tulo_media_t* media;
  uint8_t* pkt;
  uint32_t size;
  uint32_t bl_protected;  // SRTCP-protected already, size includes the trailer
  int32_t result;         // 1 queued, -1 refused
};
int32_t rtpchannel_shp_add_rtcp(tulo_obj_t* obj);
int32_t shaper_media_set_rate(tulo_obj_t* obj);
int32_t shaper_media_add_byte(tulo_obj_t* obj);
