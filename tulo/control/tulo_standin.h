// Stand-ins: the thinnest functions under the real names and signatures of
// the modules the session, connection and media objects call that land
// later. Each refuses or does nothing; its module replaces it (deleting it
// here) when it lands.
#pragma once

#include <cstdint>

#include "tulo/media/send/rtp_data_send.h"
#include "tulo/media/send/shaper_media.h"
#include "tulo/media/send/shaper_send_loop.h"
#include "tulo/runtime/tmv.h"
#include "tulo_common_lin.h"

struct tulo_media_t;
struct tulo_connection_t;
struct tulo_session_t;
struct tulo_media_dst_stat_t;
struct recvdb_t;
struct rcvbuf_ent_t;

// QoS initialisers and releases of the media path: obj describes a
// media_qos_init_prm_t or a media_qos_fin_prm_t. An initialiser does
// nothing unless status is 1; a switch that is off succeeds, one that is
// on sets status -1, so a start that asks for the object fails.
int32_t rtpchannel_arc_init(tulo_obj_t* obj);
int32_t rtpchannel_arc_fin(tulo_obj_t* obj);

// Receive path.
void media_rcv_update_loss_stat(tulo_media_dst_stat_t* qos, uint16_t media_word, uint8_t connect_id, int32_t lost,
                                recvdb_t* db, uint32_t disorder);
// Counts one sync-format entry of an assembled frame into the frame's
// counters (more than nothing: the frame's verdict depends on it).
void rcv_count_frame_info(const rcvbuf_ent_t* e, tulo_media_dst_stat_t* frame, tulo_media_t* m, uint32_t dest);

// QoS feedback receivers of the RTCP callbacks: ARC glue and the
// channel-condition classifier. obj describes an rtpchannel_fb_prm_t or an
// rtpchannel_psfb_ack_prm_t; each logs its call at debug level, leaves the
// record's outputs as they came (-1: nothing to apply) and returns 1.
int32_t rtpchannel_arc_rcv_feedback(tulo_obj_t* obj);
int32_t rtpchannel_arc_rcv_psfb_ack(tulo_obj_t* obj);
// The condition after the call: the media's cond_state, unchanged.
uint32_t rtcprecv_check_channel_condition(tulo_media_t* m);

// Channel-condition classifier, called by the send path's tick: each sets
// what it names and returns 1.
int32_t rtcprecv_set_cond_flags(tulo_media_t* m, uint32_t value);
int32_t rtcprecv_set_condition_aarc(tulo_media_t* m, uint32_t condition);

// ARC glue called by the packet handlers and the periodic tasks; each does
// nothing and returns 1.
int32_t rtpchannel_arc_set_maxminrate(tulo_obj_t* obj);
struct rtpchannel_arc_timeout_prm_t {
  tulo_media_t* media;
  const tmv* now;
};
int32_t rtpchannel_arc_chk_timeout(tulo_obj_t* obj);
void snd_set_total_rate(tulo_media_t* m, uint32_t rate, const tmv* now, uint32_t forced);
void rtcprecv_check_rr_timeout(tulo_media_t* m, const tmv* now);
// ARC maximum (bytes/s) and minimum min_rate, obj {rtpchannel_arc_rate_prm_t, 16}.
struct rtpchannel_arc_rate_prm_t {
  tulo_media_t* media;
  uint32_t rate;
};
int32_t rtpchannel_arc_set_maxrate(tulo_obj_t* obj);
