// What the sender of a media index reads of its media: the words of the
// media record the send path needs, copied by the media's owner (tuCtrM)
// into a record of their own, so that the send path reads nothing of the
// media record and the media record is nobody's but its owner's.
//
// Two parts. setup: fixed from the sender's start to its stop (identity,
// modes, channels, the objects' geometry, where the send path reports).
// live: the words rate control, the condition logic, the RTCP receive and
// the ticks change while the media sends; the sender keeps them as atomics,
// since its owner writes them (configure) while the send path on tuFecE
// reads them. Built by tulo_media_send_config (tulo/control/tulo_media.h).
#pragma once

#include <atomic>
#include <cstdint>

#include "tulo_common_lin.h"

struct logpkt_t;
struct rtcp_s;
struct rtp_rtcp_cmn_t;

// Same-type links of a media at most.
constexpr uint32_t SEND_LINK_MAX = 4;

// A word of the live part: a std::atomic that copies (a load and a store),
// so that the record copies whole.
template <class T>
class send_word_t {
 public:
  send_word_t(T v = T{}) : v_(v) {}  // NOLINT: a word converts
  send_word_t(const send_word_t& o) : v_(o.load()) {}
  send_word_t& operator=(const send_word_t& o) {
    v_.store(o.load());
    return *this;
  }
  send_word_t& operator=(T v) {
    v_.store(v);
    return *this;
  }
  T load() const { return v_.load(); }
  operator T() const { return load(); }  // NOLINT: a word reads as its value

 private:
  std::atomic<T> v_;
};

// The atomics of the media record the send path writes for the media's
// owner: the record lives as long as the media, longer than any start.
struct send_marks_t {
  std::atomic<uint32_t>* bl_wait_idr = nullptr;  // waiting for an IDR picture (deletions set it)
  std::atomic<uint32_t>* bl_drop_p = nullptr;    // P pictures dropped until it comes
  std::atomic<uint16_t>* last_sent_seq = nullptr;
  std::atomic<uint32_t>* send_errno = nullptr;  // errno of the pending send-error notice
  std::atomic<uint32_t>* avg_pktsize = nullptr;
  std::atomic<uint32_t>* snd_frame_cnt = nullptr;
};

// Fixed from start to stop.
struct send_setup_t {
  // Identity.
  uint8_t media_id = 0;
  uint8_t media_type = 0;
  uint8_t connect_id = 0;
  // Same-type links (their media indexes, in the same sender).
  uint8_t n_link = 0;
  uint8_t link_id[SEND_LINK_MAX] = {};
  // Channels, opened by media start before it and closed after the stop.
  rtp_rtcp_cmn_t* p_rtp = nullptr;
  rtp_rtcp_cmn_t* p_rtcp = nullptr;
  rtcp_s* p_rtcp_s = nullptr;
  // Modes: shaper (qos[Q_SHP]), FEC (qos[Q_FEC]), packets through the send
  // ring, renumbering (snd.renumbering).
  uint32_t shp_mode = 0;
  uint32_t fec_mode = 0;
  uint32_t bl_ringbuf = 0;
  int32_t renumbering = 0;
  // SRTP: on, its overhead on an RTP packet, the SRTCP trailer.
  uint32_t bl_srtp = 0;
  uint32_t srtp_addlen = 0;
  uint32_t srtcp_trailer_len = 0;
  // Media clock (Hz) of the stream, 0 unknown.
  uint32_t clock_rate = 0;
  // Shaper set-up: deletions of late data on, largest turbo ratio, the
  // boost switch and ratio, the RTP and RTCP bucket sizes (0 automatic),
  // the start rate of a video with ARC on.
  uint32_t shp_ref_del = 0;
  float shp_turbo = 0.0f;
  uint32_t bl_shp_value = 0;
  float shp_value = 0.0f;
  uint32_t rtp_bktsize = 0;
  uint32_t rtcp_bktsize = 0;
  uint32_t init_rate = 0;
  // The send ring, made by the start when bl_ringbuf (and not FECC):
  // bytes and entries, span (ms), frame records (count), the receiver's
  // buffer time it starts with, and its packet-log writer.
  int32_t ring_bytes = 0;
  int32_t ring_ents = 0;
  uint16_t ring_ms = 0;
  uint32_t ring_frminfo = 0;
  int32_t ring_frames = 0;
  int32_t ring_buftime_us = 0;
  uint32_t ring_parity = 0;  // parity FEC: the ring reads the FEC header
  void* ring_log_ctx = nullptr;
  void (*ring_log)(void* ctx, uint32_t log_id, uint32_t seq_from, uint32_t seq_to) = nullptr;
  // Ring and rate record shared with the media of the same index that
  // started first (a multicast twin): this start makes neither.
  uint32_t bl_share_ring = 0;
  // The shaper's RTCP queue, made by the start when rtcpbuf_bytes is not
  // 0: its store (bytes) and entries.
  uint32_t rtcpbuf_bytes = 0;
  int32_t rtcpbuf_ents = 0;
  // The send-rate record's loss time-out (us).
  uint32_t rates_loss_timeout_us = 0;
  // Packet log and loss emulation of the session; host events wanted (the
  // host has a callback).
  logpkt_t* logpkt = nullptr;
  uint32_t test_loss_value = 0;
  uint32_t bl_host_events = 0;
  // The session's shared-memory record, where the send path leaves the
  // backlog of the media (bl_backlog: one its encoder task feeds, which
  // weighs each pushed frame against it) and the stop clears it.
  tulo_obj_t backlog_shm{nullptr, 0};
  uint32_t bl_backlog = 0;
  // Makes the media's 1 ms event due at once (any thread).
  void (*kick)(void* ctx) = nullptr;
  void* kick_ctx = nullptr;
  send_marks_t marks;
};

// Changed while the media sends (configure).
struct send_live_t {
  // The media sends (its send flag).
  send_word_t<uint32_t> bl_snd;
  // Produces its own stream (bl_encode); the session's MCU table sends
  // the own encoder's packets (its send entry is local), which the FEC
  // encoder's callback checks.
  send_word_t<uint32_t> bl_encode;
  send_word_t<uint32_t> bl_own_stream;
  // Rates (bytes/s): the total send rate in force, the maximum, the
  // measured send rate.
  send_word_t<uint32_t> cur_rate;
  send_word_t<uint32_t> max_rate;
  send_word_t<uint32_t> snd_rate_meas;
  // Receiver buffer time (us).
  send_word_t<uint32_t> buftime_us;
  // Channel condition and the RR's round trips (us).
  send_word_t<uint32_t> cond_state;
  send_word_t<uint32_t> rtt_us;
  send_word_t<uint32_t> rtt_max_us;
  // Audio copies in force, and the rate control's copies.
  send_word_t<uint32_t> adup_cur;
  send_word_t<uint32_t> aarc_copies;
  // ARC mode (qos[Q_ARC]) and a video's ARC sender present.
  send_word_t<uint32_t> arc_mode;
  send_word_t<uint32_t> bl_arc;
  // The FEC encoder ({fec_enc_t*, size}; null without FEC).
  send_word_t<void*> fecenc;
};

struct send_config_t {
  send_setup_t setup;
  send_live_t live;
};
