// Media shaper glue: creates the shapers of a sending media by its shaper
// mode (0 off, 1 one RTP shaper, 2 one shared RTP+RTCP shaper, 3 an RTP and
// an RTCP shaper), turns the media-level requests of the other modules (ARC
// rates, a new maximum rate, retransmission and RTCP bytes, boost, a fixed
// rate, dropped bytes) into operations on the right shaper, and frees them
// at media stop. Every entry point takes a size-checked tulo_obj_t.
//
// The two rates the glue leaves open are read this way:
// - The cap handed to shaper_set_rate (and the "total rate" of the send
//   loops) is the total send rate in force, snd.cur_rate: the total-rate
//   logic stores it before it sets the shaper rate, so the cap always
//   matches the rate just decided; the smoothed snd.total_rate lags it.
// - A sender reset re-applies the rate the start chose: init_rate for a
//   video media with ARC on (2), max_rate otherwise (shaper_media_start_rate).
//
// Locks: the shapers, the RTCP queue and the send-state words are guarded
// by the media's p_mtx_snd. The entry points marked "locks" take it and must
// not be called with it held; those marked "held" are called with it held
// (from the data send and the condition logic's burst). No other lock is
// taken. Log tags TU_SHP and TU_CSND_.
#pragma once

#include <cstdint>

#include "tulo_common_lin.h"

struct tulo_media_t;

enum : uint32_t {
  SHP_MODE_OFF = 0,
  SHP_MODE_NORMAL = 1,  // SHP_NORMAL: RTP only
  SHP_MODE_SHARED = 2,  // RTP and RTCP on one shaper
  SHP_MODE_SEPARATE = 3,
};
constexpr double RTCP_SHARE = 0.05;

// snd.shp_boost_req: a pending request and its value.
enum : uint32_t {
  SHP_BOOST_REQ_PENDING = 1u << 1,
  SHP_BOOST_REQ_ON = 1u << 0,
};

// The RTCP feedback record of the ARC glue, the NACK service and the rate
// and byte operations here.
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

// What the data send (or the condition logic) says about packets just
// queued in the ring.
struct shp_pkt_info_t {
  uint32_t sndsize;         // wire bytes queued
  uint32_t bl_ts_advanced;  // the packet opened a new media timestamp
};

struct shp_add_packets_prm_t {
  tulo_media_t* media;
  const shp_pkt_info_t* info;
  uint32_t del_bytes;  // removed from the ring by the same call
};

struct shp_add_rtcp_prm_t {
  tulo_media_t* media;
  uint8_t* pkt;
  uint32_t size;
  uint32_t bl_protected;  // SRTCP-protected already, size includes the trailer
  int32_t result;         // 1 queued, -1 refused
};

struct shp_media_prm_t {
  tulo_media_t* media;
  int32_t value;
};

struct shp_fixed_prm_t {
  tulo_media_t* media;
  uint32_t bl_rtp;
  uint32_t on;
  uint32_t rate;
};

// Locks. obj: media_qos_init_prm_t. Always leaves status 1.
int32_t rtpchannel_shp_init(tulo_obj_t* obj);
// Locks. obj: the tulo_media_t. Runs shaper_media_send_loop.
int32_t rtpchannel_shp_send(tulo_obj_t* obj);
// Locks. Whether a send pass has anything to do: bytes queued on either
// shaper, an RTCP packet waiting, a boost request, or boost padding that
// can flow.
bool shaper_media_has_work(tulo_media_t* m);
// Held. obj: shp_add_packets_prm_t.
int32_t rtpchannel_shp_add_packets(tulo_obj_t* obj);
// Locks. obj: shp_add_rtcp_prm_t. Queues the packet, then runs the send loop.
int32_t rtpchannel_shp_add_rtcp(tulo_obj_t* obj);
// Locks. obj: shp_media_prm_t.
int32_t shaper_media_reset(tulo_obj_t* obj);
// Locks. obj: media_qos_fin_prm_t.
int32_t shaper_media_fin(tulo_obj_t* obj);
// Locks. obj: the tulo_media_t, its max_rate already stored.
int32_t shaper_media_set_maxrate(tulo_obj_t* obj);
// Locks. obj: rtpchannel_fb_prm_t.
int32_t shaper_media_set_rate(tulo_obj_t* obj);
int32_t shaper_media_add_byte(tulo_obj_t* obj);
// Held. obj: shp_media_prm_t.
int32_t shaper_media_use_boost_byte(tulo_obj_t* obj);
// Takes no lock (the condition logic calls it under cond_mutex): the
// request is left in snd.shp_boost_req for the next RTP pass.
int32_t shaper_media_set_boost(tulo_obj_t* obj);
// Locks. obj: shp_fixed_prm_t.
int32_t shaper_media_set_fixed_rate(tulo_obj_t* obj);
// Held. obj: shp_add_packets_prm_t.
int32_t shaper_media_del_byte(tulo_obj_t* obj);

// Internal operations, held.
int32_t shaper_media_apply_rate(tulo_media_t* m, uint32_t bl_rtp, uint32_t rate);
void shaper_media_apply_add_byte(tulo_media_t* m, uint32_t bl_rtp, int32_t n);
// RTP rate a start or a reset applies.
uint32_t shaper_media_start_rate(const tulo_media_t* m);
// The side's shaper, null without one (modes: RTP side 1-3; RTCP side
// shp_rtcp in mode 3, shp_rtp in modes 1 and 2).
struct shaper_t* shaper_media_side(tulo_media_t* m, uint32_t bl_rtp);
