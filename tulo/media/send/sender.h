// The sender of a same-type group (a media and its bonded links): the lock
// of the group's send path (the send lock; each media's p_mtx_snd once), owned by the connection for its whole life and
// shared by the links. It guards every media's send ring, shapers, RTCP
// queue, renumbering state, send counters and notices, shaper pass state
// and send log sites. They live here, one record per media index of the
// group (media_snd_link_t) beside that index's log sites, so that clang's
// check proves each access holds the lock. Of the media's own words
// (tulo_media.h) it guards by comment only a video's snd.p_arc; the send
// side's clear and the record's reset run under it.
// The send-rate record's byte counters, which the send path adds to under
// the lock, are atomics read without it (tulo/runtime/ratedb.h).
// Its mutex is private: outside the sender a thread takes it only through
// media_snd_lock (tulo/control/tulo_media.h), which clang's thread-safety
// check follows; the doors below take it themselves, through media_snd_lock
// too but for log_limited, which uses the private lock and unlock (the check
// follows them as well).
// Lock order: after the FEC encoder's send lock, before a media's
// cond_mutex. Taken on tuCtrM and tuFecE.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>

#include "tulo/media/send/send_config.h"
#include "tulo/rtp/rtpstack_pass.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/snd_held.h"
#include "tulo/runtime/tmv.h"
#include "tulo/runtime/tulo_lock.h"
#include "tulo_common_lin.h"

struct ratedb_snd_t;
struct ringbuf_ent_t;
struct ringbuf_t;
struct rtcp_sr_src_t;
struct rtcpbuf_t;
struct send_pkt_t;
struct tulo_media_t;

// The send path's words of one media of the group. Zero at the start of a
// send but for the link charged (the stop-channel handler clears the record
// with the media's send side, media start the link boost).
struct media_snd_link_t {
  // Renumbering applied by the session before FEC encoding (inner media
  // sequence): the packet handler on tuCtrM renumbers with it, the send
  // path's deletions set it.
  uint32_t bl_keep_renumber;
  uint16_t renumber_seq;
  // Renumbering of the RTP header in data send (outer sequence).
  uint32_t bl_renumber;
  uint16_t renumber_outer_seq;
  // SRTP: the highest sequence number that reached protect, so that a
  // renumbering never reuses one (a reused index re-encrypts new bytes).
  uint32_t bl_srtp_seq_hi;
  uint16_t srtp_seq_hi;
  // Notices: the first-send notice went out; a send-error notice went out
  // and no packet has since, and the last one's time (zero: none yet).
  uint32_t bl_first_sent;
  uint32_t bl_err_noticed;
  tmv err_notice_time;
  // Send time of the latest full-intra-picture packet; zero never.
  tmv last_fipic_time;
  // Last IDR request to the encoder; zero never.
  tmv last_idr_req_time;
  // First frame counted in snd_frame_cnt, and the media timestamp of the
  // last frame counted.
  tmv snd_frame_first_time;
  uint32_t snd_frame_ts;
  // Requested shaping rates (bytes/s) of the RTP and the RTCP side, as the
  // shapers' start and shaper_media_apply_rate set them.
  uint32_t shp_rate_rtp;
  uint32_t shp_rate_rtcp;
  // Shared shaper: the RTP or the RTCP side has nothing left to send.
  uint32_t bl_rtp_empty;
  uint32_t bl_rtcp_empty;
  // Bytes of new packets queued since the last shaper pass: the steps a
  // planned wait skipped ran before they came.
  uint32_t shp_new_bytes;
  // Link boost of the RTP pass: 1 while the shaper sends through a
  // same-type link (not the boost switch, the media's snd.bl_shp_value),
  // the bytes sent on the link meanwhile and the media index charged for a
  // send, -1 own.
  uint32_t shp_boost;
  uint32_t shp_boost_sent;
  int32_t shp_boost_link = -1;
  // The send ring (null when the media has none): made by the sender's
  // start, taken out and freed by its stop, under the lock; media of one
  // index share it (bl_share_ring). Its packets, their queue and sends, and the frame
  // records the shaper pass reads.
  ringbuf_t* ring;
  // The shaper's RTCP queue (null when the media shapes no RTCP): made and
  // freed as the ring is; the RTCP send on tuCtrM adds to it, the
  // shaper pass sends from it.
  rtcpbuf_t* rtcpbuf;
  // The RTP and the RTCP shaper ({shaper_t*, size}; the RTCP one in the
  // separate mode only), made by the shapers' start, freed by their fin.
  tulo_obj_t shp_rtp;
  tulo_obj_t shp_rtcp;
  // The send pass open on this media while bl_pass (rtp_data_pass_scope):
  // the sends of one shaper pass, retransmission walk or drain of the ring
  // share its one bounded wait on a full socket. pass_wait_budget_us: the
  // time the media's passes may still wait, refilled as time goes by
  // (RTP_DATA_PASS_WINDOW_US) up to RTP_DATA_PASS_WAIT_US as of
  // pass_budget_at.
  rtpstack_pass_t pass;
  uint32_t bl_pass;
  uint32_t pass_wait_budget_us;
  tmv pass_budget_at;
  // The send-rate record (null when the media has none): made and freed as
  // the ring is, on tuCtrM; media of one index share it with
  // the ring. The send path adds to its byte counters (atomics) under the
  // lock; tuCtrM reads it without (rates_ctrl).
  ratedb_snd_t* rates;
  // The media that sends through this record: put here by the start (the
  // one of the same index that shares the record keeps it), taken out by
  // its stop. The FEC encoder's callback finds it here.
  tulo_media_t* media;
};

class TULO_CAPABILITY("mutex") media_sender_t {
 public:
  media_sender_t() = default;
  media_sender_t(const media_sender_t&) = delete;
  media_sender_t& operator=(const media_sender_t&) = delete;

  // Debug builds: true when this thread holds it. Always true in release
  // builds.
  bool held() const { return snd_mtx_held(this); }
  // For code documented "called with the send lock held": debug builds
  // abort unless this thread holds it; the analysis takes it as held.
  void assert_held() const TULO_ASSERT_CAPABILITY(this) { snd_mtx_assert_held(this); }

  // The send words of the group's media of that index (below
  // TULO_MEDIA_MAX, as connection init numbers them). Held: the reference
  // is for the caller's locked scope only.
  media_snd_link_t& link(uint8_t media_id) TULO_REQUIRES(this) { return links_[slot(media_id)]; }
  // The log sites of that media's send passes and packet handling: each
  // line at most once a second. Held (the caller's dblog_packet_scope lasts
  // no longer than its locked scope); they outlive a stop of the media.
  dblog_sites_t* log_sites(uint8_t media_id) TULO_REQUIRES(this) { return &log_sites_[slot(media_id)]; }
  // Held. Zeroes the record and the reactions of that media index (its
  // send side stopped).
  void clear_link(uint8_t media_id) TULO_REQUIRES(this) {
    link(media_id) = media_snd_link_t{};
    events_[slot(media_id)].store(0);
  }

  // Reactions the send path (tuCtrM or tuFecE, under the lock) leaves for
  // tuCtrM's next tick of the media (RTP_DATA_EV_* bits, rtp_data_snd_tick).
  // Any thread, lock or not: the words are atomic.
  void post_events(uint8_t media_id, uint32_t bits) { events_[slot(media_id)].fetch_or(bits); }
  // The reactions left since the last take, now cleared.
  uint32_t take_events(uint8_t media_id) { return events_[slot(media_id)].exchange(0); }
  uint32_t pending_events(uint8_t media_id) const { return events_[slot(media_id)].load(); }

  // The live words of that media index (send_config.h) as its owner
  // changed them (tuCtrM). Takes no lock: they are atomics, which the send
  // path reads under it.
  void configure(uint8_t media_id, const send_live_t& live) { live_[slot(media_id)] = live; }

  // Doors of rate control, retransmission and RTCP (tuCtrM).
  // What a retransmission walk reads of m's send side, for the walk's
  // span under the lock: m's ring, other's ring (the same-type link named;
  // null: none named or it has none), whether m has its RTP shaper and the
  // shaper's requested rate (bytes/s).
  struct resend_view_t {
    ringbuf_t* ring;
    ringbuf_t* link_ring;
    bool shaper;
    uint32_t shp_rate_rtp;
  };
  using resend_fn = void (*)(void* ctx, const resend_view_t& v);
  // Retransmissions from m's ring: the NACK service's walk and the
  // condition logic's burst. With m still sending through this sender and
  // a ring there, runs walk(ctx, v) under the lock, one lock for all the
  // packets a walk queues again (requeue) and paces (pace_resend; the walk
  // takes the lock as held with media_snd_assert_held). False (walk not
  // run) without.
  // tuCtrM, the one thread that frees the ring, so the walk's entries
  // stay.
  bool resend(tulo_media_t* m, const tulo_media_t* other, resend_fn walk, void* ctx) TULO_EXCLUDES(this);
  // Held, in a walk of resend on m: queues the entry e of m's ring again,
  // count and bl_bitrun as ringbuf_put_resend_entry takes them, ready at
  // now; its result (1 queued; 0 or below nothing queued).
  int32_t requeue(const tulo_media_t* m, ringbuf_ent_t* e, int32_t count, const tmv& now, uint32_t bl_bitrun)
      TULO_REQUIRES(this);
  // Held, after each packet a walk queued again on m: how a retransmission
  // leaves. With a shaper mode (resend_paced) it waits for the shaper's
  // passes, which send it in turn with the tokens of the rate (0; the walk
  // counts its bytes into the shaper); without one it goes out at once,
  // in the walk's send pass: rtp_data_send_from_ringbuf's result, *sent
  // its bytes when 1 (-4: the socket would block, the walk stops).
  int32_t pace_resend(tulo_media_t* m, uint32_t* sent) TULO_REQUIRES(this);
  // Whether m's retransmissions wait for its shaper (a shaper mode).
  static bool resend_paced(const tulo_media_t* m);
  // The send time of m's latest full-intra-picture packet, which the send
  // path writes on tuFecE too; zero: never, or m no longer sends through
  // this sender.
  tmv fipic_time(const tulo_media_t* m) TULO_EXCLUDES(this);
  // Whether m's send queue holds a full-intra-picture packet that is not
  // a resend (ringbuf_check_fipic); false without a ring.
  bool ring_has_fipic(const tulo_media_t* m) TULO_EXCLUDES(this);
  // m's RTCP report (rtpstack_rtcp_create_report's result) into buf,
  // built under the lock of m's sender when it has one: the sender counters
  // the report reads are written by sends on tuFecE. A media that does
  // not send has no sender; its report (an RR) takes no lock.
  static int32_t report(const tulo_media_t* m, const rtcp_sr_src_t* src, uint8_t* buf, uint32_t size);
  // ARC start and stop: sets m's {rc_snd_t*, size} (empty: none). A
  // video's under the lock of its sender: the send path on tuFecE tests it
  // under the lock, so an object leaves the media under it before it is
  // freed. No audio is sent on tuFecE, and AARC starts and stops under the
  // video's cond_mutex, where no send lock may be taken: an audio's
  // without it.
  static void set_arc(tulo_media_t* m, tulo_obj_t arc);

  // Doors for readers of m's send ring outside the send path (rate control,
  // FEC, the RTCP receive, the condition logic); each takes the lock
  // itself, so the ring pointer is read under it, and finds no ring for a
  // media that no longer sends through this sender. Whether m has a ring.
  bool has_ring(const tulo_media_t* m) TULO_EXCLUDES(this);
  // The ring's smoothed queue delay (us); none without a ring.
  uint32_t queue_delay(const tulo_media_t* m, uint32_t none = 0) TULO_EXCLUDES(this);
  // The send time of the ring's packet seq (other links' sends skipped):
  // true with *t, false when the ring holds no send of it.
  bool sent_time(const tulo_media_t* m, uint16_t seq, tmv* t) TULO_EXCLUDES(this);

  // The way in for RTP packets: the packet handler's and the MCU check's
  // originals, the FEC encoder's originals and parity (through its send
  // callback). Takes the lock; rtp_data_send's result for a media that
  // still sends through this sender (the packet queued in the ring or
  // sent), 1 (nothing done) for one that does not. Retransmissions are
  // queued by the NACK service's walk over the ring, under the lock.
  int32_t enqueue(tulo_media_t* m, const send_pkt_t& p) TULO_EXCLUDES(this);
  // The FEC encoder's send callback (fec_enc_send_cb_t), ctx the sender:
  // the encoder's originals and parity of its media (p.media_id, as
  // start put it here) go in as enqueue's, as the own source's, while the
  // session's MCU table sends the own encoder's stream on that media
  // (send_live_t::bl_own_stream; 1, nothing done, otherwise, without a
  // sender or when the media does not send); -1 for a stream other than 0
  // or a media that is not video. With p.run_shaper, a pass follows under
  // the same lock, whatever became of the packet.
  static int32_t enqueue_fec(void* ctx, const send_pkt_t& p);
  // The way in for RTCP compounds: with m still sending through this
  // sender and its shaper's RTCP queue there, the compound (bl_protected:
  // SRTCP-protected already, size includes the trailer) is queued, counted
  // by the shaper and a pass run: 1, or -1 refused (the queue is full).
  // 0 (nothing done) without that queue: the caller sends it itself.
  int32_t enqueue_rtcp(tulo_media_t* m, uint8_t* pkt, uint32_t size, uint32_t bl_protected) TULO_EXCLUDES(this);

  // For callers that name the media by its connection only (the MCU's
  // sends): find, with ctx, looks the media up under the lock, since a
  // channel stop rewrites the media under it and nothing of it may be read
  // before; null when there is nothing to do. Then as enqueue(m, p) and
  // pump(m, now).
  using find_media_fn = tulo_media_t* (*)(void* ctx);
  int32_t enqueue(find_media_fn find, void* ctx, const send_pkt_t& p) TULO_EXCLUDES(this);
  void pump(find_media_fn find, void* ctx, const tmv* now) TULO_EXCLUDES(this);

  // Doors of the shapers; each takes the lock itself and acts only while m
  // still sends through this sender. The one way from outside the send
  // path to a shaper's rate (shaper_media_apply_rate, which the reset and
  // a new maximum call under the lock they hold): bytes_per_s on m's RTP
  // side (bl_rtp false: its RTCP side). 1 set, -1 the side has no shaper
  // or the shaper mode refuses it.
  int32_t set_rate(tulo_media_t* m, uint32_t bytes_per_s, bool bl_rtp = true) TULO_EXCLUDES(this);
  // One shaper pass of m when it has a shaper mode
  // (shaper_media_send_loop_held): on tuCtrM's 1 ms event with now, its
  // time, which first steps the shaper through the passes a planned wait
  // skipped (shaper_media_timer_catch_up); after a frame's last original
  // (tuCtrM) and a block's last parity (tuFecE) with now null.
  void pump(tulo_media_t* m, const tmv* now) TULO_EXCLUDES(this);

  // Doors of media start, stop and the ticks (tuCtrM).
  // Media start, once m names this sender (c: the start's words,
  // tulo_media_send_config). Under the lock, since a link's pass on tuFecE
  // reads the record meanwhile: clears the link boost of m's index, makes
  // what that index's send path owns, the send-rate record (the buffer
  // time and loss time-out of c), the send ring (c.setup.ring_bytes not 0)
  // and the shaper's RTCP queue (c.setup.rtcpbuf_bytes not 0), and puts m in the
  // record (the FEC encoder's callback finds it there). A slot the media of
  // the same index that started first filled keeps that one's object; with
  // c.setup.bl_share_ring its ring must be there. Then c's live words
  // (configure). 1; -1 no rate record, -2 no ring, -3 no RTCP queue, with
  // nothing of this start left.
  int32_t start(tulo_media_t* m, const send_config_t& c) TULO_EXCLUDES(this);
  // Media stop, after shaper_media_fin, under the lock: takes the ring, the
  // RTCP queue and the rate record out of m's record, clears its shaper
  // descriptors and its ring mode, and frees what m's start made.
  void stop(tulo_media_t* m) TULO_EXCLUDES(this);
  // Media stop, before it joins tuFecE (without the lock): clears m's send
  // flag, which a link's send path on tuFecE tests under the lock.
  void stop_send(tulo_media_t* m) TULO_EXCLUDES(this);
  // The stop-channel handler, after media stop: clears m's send flag, its
  // send side (tulo_media_snd_clear, its record here with it) and its codec
  // record under the lock, since a same-type link's send path on tuFecE
  // still reads m's flags and identity under it.
  void end_send(tulo_media_t* m) TULO_EXCLUDES(this);
  // The stop-channel handler once both sides stopped: reset rewrites m's
  // whole record, under the lock for the same reason.
  void reset_media(tulo_media_t* m, void (*reset)(tulo_media_t* m)) TULO_EXCLUDES(this);
  // The buffer-time handler, which runs while tuFecE sends: m's ring and
  // send-rate record take the new buffer time (ring_ms: the ring's span).
  void set_buftime(const tulo_media_t* m, uint32_t buftime_us, uint16_t ring_ms) TULO_EXCLUDES(this);
  // The send reset: empties m's ring.
  void clear_ring(const tulo_media_t* m) TULO_EXCLUDES(this);
  // The sync update: the ring's sync offset, which the shaper pass on
  // tuFecE reads, restarted at now (rebase) or moved towards rtt_us;
  // ringbuf's result, 1 without a ring.
  int32_t sync_rtt(const tulo_media_t* m, bool rebase, uint32_t rtt_us, const tmv* now) TULO_EXCLUDES(this);
  // The packet handler, before FEC encoding: while the send path's
  // deletions (tuCtrM or tuFecE) keep a renumbering, pkt takes the next
  // inner sequence number.
  void renumber(const tulo_media_t* m, uint8_t* pkt) TULO_EXCLUDES(this);
  // The packet handler, P pictures dropped without a renumbering: the
  // packets after the drop continue at seq. False when one runs already.
  bool keep_renumber(const tulo_media_t* m, uint16_t seq) TULO_EXCLUDES(this);
  // The room in m's ring (bytes, slots): false without a ring.
  bool ring_room(const tulo_media_t* m, uint32_t* bytes, uint32_t* slots) TULO_EXCLUDES(this);
  // The send stop's drain: the frames whose originals still wait in m's
  // ring (ringbuf_count_unsent_frames, *last_ts as there); 0 without one.
  uint32_t unsent_frames(const tulo_media_t* m, uint32_t* last_ts) TULO_EXCLUDES(this);
  // Runs line (the caller's dblog_printf) under the lock with the send log
  // sites of that media index, which limit each line to one a second; the
  // line stays the caller's, whose name its prefix carries.
  template <class F>
  void log_limited(uint8_t media_id, F&& line) TULO_EXCLUDES(this);
  // tuCtrM: the send-rate record of that media index. tuCtrM alone writes
  // the pointer (media start and stop, under the lock), so its own reads
  // need none and may come under cond_mutex, where the lock may not be
  // taken; the analysis cannot tell threads apart and is off for this read.
  ratedb_snd_t* rates_ctrl(uint8_t media_id) const TULO_NO_THREAD_SAFETY_ANALYSIS {
    return links_[slot(media_id)].rates;
  }

 private:
  static uint8_t slot(uint8_t media_id) {
    assert(media_id < TULO_MEDIA_MAX);
    return media_id < TULO_MEDIA_MAX ? media_id : TULO_MEDIA_MAX - 1;
  }
  friend class media_snd_lock;
  friend struct media_sender_probe;  // tests: whether another holds it
  void lock() TULO_ACQUIRE();
  void unlock() TULO_RELEASE();
  int32_t enqueue_held(tulo_media_t* m, const send_pkt_t& p) TULO_REQUIRES(this);
  void pump_held(tulo_media_t* m, const tmv* now) TULO_REQUIRES(this);

  // What a start made for a media index, each with the media it made it
  // for: that media's stop frees it.
  template <class T>
  struct made_obj_t {
    T* obj;
    const tulo_media_t* by;
  };
  struct made_t {
    made_obj_t<ringbuf_t> ring;
    made_obj_t<rtcpbuf_t> rtcpbuf;
    made_obj_t<ratedb_snd_t> rates;
  };

  tulo_mutex_t mtx_;
  media_snd_link_t links_[TULO_MEDIA_MAX] TULO_GUARDED_BY(this) = {};
  made_t made_[TULO_MEDIA_MAX] TULO_GUARDED_BY(this) = {};
  dblog_sites_t log_sites_[TULO_MEDIA_MAX] TULO_GUARDED_BY(this) = {};
  std::atomic<uint32_t> events_[TULO_MEDIA_MAX] = {};
  send_live_t live_[TULO_MEDIA_MAX];
};

inline void media_sender_t::lock() {
  mtx_.lock();
#ifndef NDEBUG
  media_snd_held_t& h = media_snd_held();
  assert(h.n < media_snd_held_t::MAX);
  if (h.n < media_snd_held_t::MAX) h.mtx[h.n++] = this;
#endif
}

inline void media_sender_t::unlock() {
#ifndef NDEBUG
  media_snd_held_t& h = media_snd_held();
  for (int i = h.n - 1; i >= 0; i--)
    if (h.mtx[i] == this) {
      h.mtx[i] = h.mtx[--h.n];
      break;
    }
#endif
  mtx_.unlock();
}

template <class F>
void media_sender_t::log_limited(uint8_t media_id, F&& line) {
  lock();
  {
    dblog_packet_scope per_packet(log_sites(media_id));
    line();
  }
  unlock();
}
