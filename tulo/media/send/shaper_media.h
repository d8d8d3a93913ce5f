// Media shaper glue: creates the shapers of a sending media by its shaper
// mode (0 off, 1 one RTP shaper, 2 one shared RTP+RTCP shaper, 3 an RTP and
// an RTCP shaper), turns the media-level requests of the other modules (ARC
// rates, a new maximum rate, retransmission and RTCP bytes, boost, a fixed
// rate, dropped bytes) into operations on the right shaper, and frees them
// at media stop. Each entry point takes the media and typed values and
// returns its result, in place of a size-checked descriptor
// (docs/ARCHITECTURE.md, "Typed calls").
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
// by the media's send lock. The entry points marked "locks" take it and must
// not be called with it held; those marked "held" are called with it held
// (from the data send and the condition logic's burst). No other lock is
// taken. Log tags TU_SHP and TU_CSND_.
#pragma once

#include <cstdint>

#include "tulo/runtime/tmv.h"
#include "tulo_common_lin.h"

struct media_qos_fin_prm_t;
struct media_qos_init_prm_t;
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

// The RTCP feedback record the RTCP receive hands to the ARC glue and the
// NACK service. Their results (the shaping rate, the bytes queued) are
// returned; result and rate keep their places in the record, -1.
struct rtpchannel_fb_prm_t {
  tulo_media_t* media;
  const uint8_t* data;  // APP data from the name field on; null for an RR
  const void* src_addr;
  uint32_t src_addrlen;
  uint32_t kind;   // non-zero RTP side, 0 RTCP side
  int32_t result;  // -1
  int32_t rate;    // -1
  uint8_t subtype;
  uint16_t rtcp_len;
};

// What the data send (or the condition logic) says about packets just
// queued in the ring.
struct shp_pkt_info_t {
  uint32_t sndsize;         // wire bytes queued
  uint32_t bl_ts_advanced;  // the packet opened a new media timestamp
};

// Locks. Media start, first of the four initialisers: when prm.status is 1
// and the media has a shaper mode, makes its shapers. 1, or -1 without a
// media or a sender (the media then sends unshaped; the error is logged).
[[nodiscard]] int32_t rtpchannel_shp_init(const media_qos_init_prm_t& prm);
// Locks. One shaper pass through the sender's door (media_sender_t::pump):
// with now (the 1 ms event's time), after the passes a planned wait skipped.
void rtpchannel_shp_send(tulo_media_t* m, const tmv* now = nullptr);
// Locks. Whether a send pass has anything to do: bytes queued on either
// shaper, an RTCP packet waiting, a boost request, or boost padding that
// can flow.
bool shaper_media_has_work(tulo_media_t* m);
// Held. The packets the data send (or the condition logic) just queued in
// the ring go onto the RTP shaper.
void rtpchannel_shp_add_packets(tulo_media_t* m, const shp_pkt_info_t& info);
// Queues one RTCP compound (bl_protected: SRTCP-protected already, size
// includes the trailer) through the sender's enqueue_rtcp door, which
// checks for the queue and queues under one lock and runs the send loop.
// 1 queued, -1 refused (the queue is full) or no media, 0 nothing done:
// the media has no RTCP queue (the caller sends the compound itself).
[[nodiscard]] int32_t rtpchannel_shp_add_rtcp(tulo_media_t* m, uint8_t* pkt, uint32_t size, uint32_t bl_protected);
// Held. As rtpchannel_shp_add_rtcp, for the door: m has an RTCP queue.
[[nodiscard]] int32_t shaper_media_add_rtcp_held(tulo_media_t* m, uint8_t* pkt, uint32_t size, uint32_t bl_protected);
// Locks. Resets the RTP shaper (its rate 0) and, for a media that sends
// its own stream, re-applies the start rate: 1, the re-applied rate's
// result, or -1 when the media has no RTP shaper.
[[nodiscard]] int32_t shaper_media_reset(tulo_media_t* m);
// Locks. With prm.bl_free set, frees the media's shapers.
void shaper_media_fin(const media_qos_fin_prm_t& prm);
// Locks. Applies m's max_rate (already stored) and bucket sizes; in the
// RTCP modes the RTCP share follows.
void shaper_media_set_maxrate(tulo_media_t* m);
// Locks. A rate of 0 or more (bytes/s) on the side's shaper (bl_rtp: the
// RTP side): 1 set, -1 the side has no shaper (or the mode refuses it), 0 a
// negative rate (none given).
int32_t shaper_media_set_rate(tulo_media_t* m, bool bl_rtp, int32_t rate);
// Locks. Bytes queued elsewhere (retransmissions) onto the side's shaper;
// none when bytes is below 1.
void shaper_media_add_byte(tulo_media_t* m, bool bl_rtp, int32_t bytes);
// Held. Bytes another link sent on m's behalf spend m's boost.
void shaper_media_use_boost_byte(tulo_media_t* m, int32_t bytes);
// Takes no lock (the condition logic calls it under cond_mutex): the
// request is left in snd.shp_boost_req for the next RTP pass. 1, or -1
// when the media has no shaper mode.
int32_t shaper_media_set_boost(tulo_media_t* m, bool on);
// Locks. Turns the side's fixed rate on or off: 1, or -1 when the side has
// no shaper.
int32_t shaper_media_set_fixed_rate(tulo_media_t* m, bool bl_rtp, bool on, uint32_t rate);
// Held. Bytes removed from the ring leave the RTP shaper.
void shaper_media_del_byte(tulo_media_t* m, uint32_t bytes);
// Held. What m's RTP shaper holds back: *held bytes wait to be sent, and
// *budget bytes are what it sends at its rate within the receiver's buffer
// time (at least 1). False, both 0, without an RTP shaper or the ring's
// frame information (nothing bounds the media: it sends at once).
bool shaper_media_backlog(tulo_media_t* m, uint32_t* held, uint32_t* budget);

// Internal operations, held.
int32_t shaper_media_apply_rate(tulo_media_t* m, uint32_t bl_rtp, uint32_t rate);
void shaper_media_apply_add_byte(tulo_media_t* m, uint32_t bl_rtp, int32_t n);
// RTP rate a start or a reset applies.
uint32_t shaper_media_start_rate(const tulo_media_t* m);
// The side's shaper, null without one (modes: RTP side 1-3; RTCP side
// shp_rtcp in mode 3, shp_rtp in modes 1 and 2).
struct shaper_t* shaper_media_side(tulo_media_t* m, uint32_t bl_rtp);
