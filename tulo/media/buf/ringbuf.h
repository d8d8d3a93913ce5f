// Send ring buffer of one sending media: every outgoing RTP packet between
// its hand-over by the session and the moment it is both sent and old
// enough to forget. It keeps the send queue (new packets in order, requeued
// retransmissions at its front), finds packets by sequence number for NACKs,
// deletes by age, and keeps per-frame information for the shaper's deadline
// and rate questions, removal of whole stale frames and padding.
//
// Threads and locks: used on tuCtrM and, for FEC-protected video, on
// tuFecE. The ring takes no lock of its own: every caller holds the media's
// ring-buffer mutex (the send lock, shared by bonded links that share the ring)
// across each call (checked in debug builds, see snd_mtx). The packet-log
// callback runs inside the caller's lock.
#pragma once

#include <cstdint>
#include <mutex>

#include "tulo/media/buf/buf.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tmv.h"

class media_sender_t;  // tulo/media/send/sender.h

// Entry states.
enum : uint32_t {
  RINGBUF_ST_UNSENT = 0,
  RINGBUF_ST_SENT = 1,
  RINGBUF_ST_DROPPED = 2,
  RINGBUF_ST_SOCKERR = 3,
};

// Packet-log callback ids.
enum : uint32_t {
  RINGBUF_LOG_SHP_REFRESH_DEL = 0,
  RINGBUF_LOG_DEL_EXPIRED = 1,
  RINGBUF_LOG_DEL_LATE_RESEND = 2,
  RINGBUF_LOG_FORCE_SENT = 3,
  RINGBUF_LOG_FORCE_DEL = 4,
};

constexpr uint32_t RINGBUF_ADDR_MAX = 128;

// One packet.
struct ringbuf_ent_t {
  uint8_t exist;
  uint8_t bl_parity;
  uint8_t bl_resend;  // linked into the queue as a retransmission
  uint16_t seq;       // of the packet's own RTP header
  uint16_t pktsize;   // RTP packet bytes
  uint16_t sndsize;   // bytes on the wire (packet plus SRTP trailer room); all accounting uses it
  uint16_t hdrlen;    // payload offset
  int32_t inner_seq;  // sequence number of the renumbered original header, -1 when none
  uint8_t* pkt;       // the packet's bytes in the store
  uint32_t state;     // RINGBUF_ST_*
  uint32_t bl_forward;
  uint32_t bl_srtp_done;  // the stored copy is protected in place, trailer within sndsize
  uint32_t ts;            // of the packet's own RTP header
  tmv sent_time;
  tmv queued_time;
  tmv ready_time;
  ringbuf_ent_t* prev;  // send-queue links
  ringbuf_ent_t* next;
  buf_entry_t* store_ent;
  uint32_t bl_frame_start;
  uint32_t bl_other_link;
  uint8_t dest_addr[RINGBUF_ADDR_MAX];
  uint32_t dest_addrlen;
  int32_t resend_cnt;  // -1 until requested again
  uint32_t media_ts;   // timestamp and marker of the media (original) header
  uint32_t marker;
  int32_t frminfo_id;  // frame record index, -1 when none
  uint32_t bl_fipic;
};

// One frame.
struct ringbuf_frm_ent_t {
  uint32_t exist;
  uint32_t ready_size;  // sndsize bytes waiting in the send queue
  uint32_t total_size;  // sndsize bytes held in the ring
  uint32_t frm_pkt_num;
  tmv frm_time;  // the deadlines count from it; zero when none was given
};

struct ringbuf_frminfo_t {
  uint8_t media_id;
  uint8_t media_type;
  ringbuf_frm_ent_t* frm_ent;  // circular table
  uint32_t size;
  uint32_t head_id;  // oldest frame
  uint32_t tail_id;  // newest frame
  uint32_t num;
  int32_t r_buftime_us;  // receiver buffer time, INT_MAX when configured negative
  int32_t half_r_buftime_us;
  // Sync RTT offset estimator.
  tmv base_time;
  uint32_t last_offset;
  tmv update_time;
  float sync_rtt_offset_f;
  int32_t sync_rtt_offset_us;
  uint32_t bl_settled;
};

using ringbuf_logpkt_cb_t = void (*)(void* ctx, uint32_t log_id, uint32_t seq_from, uint32_t seq_to);

struct ringbuf_t {
  uint8_t media_id;
  uint8_t media_type;
  uint8_t conn_id;
  uint32_t last_ts;  // newest media timestamp seen
  uint16_t entsize;
  uint16_t cur_idx;  // slot of the next added packet
  uint16_t entnum;
  uint16_t buftime_ms;
  uint32_t bl_valid_sent_ts;
  uint32_t sent_ts;  // media timestamp of the last frame whose first packet was sent
  uint32_t next_seq;
  uint32_t next_inner_seq;
  uint32_t queue_delay_us;
  uint32_t renum_mode;
  uint32_t bl_fec;
  uint32_t prev_marker;
  ringbuf_ent_t* ent;  // entsize ring slots, then the spare
  ringbuf_ent_t* oldest;
  ringbuf_ent_t* tail;  // last entry of the send queue
  ringbuf_ent_t* curr;  // next entry to send, null when nothing waits
  ringbuf_ent_t* return_ent;  // the spare
  ringbuf_ent_t* pad_cur;
  ringbuf_ent_t* pad_start;
  buf_t* store;
  ringbuf_frminfo_t* frminfo;  // null without frame information
  ringbuf_logpkt_cb_t logpkt_cb;
  void* logpkt_ctx;
  uint16_t* seq_slot;  // newest slot of every sequence number, checked against the slot
  dblog_sites_t log_sites;  // per-packet lines: one a second each
  // The media's sender (send lock), set by media start; debug builds check
  // on every call that the caller holds it (null: not checked).
  const media_sender_t* snd_mtx;
};

// Creation and teardown. media_word: id in the low byte, type in the high.
[[nodiscard]] ringbuf_t* ringbuf_init(uint16_t media_word, uint8_t conn_id, int32_t bufsize, int32_t entsize,
                                      uint16_t buftime_ms, uint32_t renum_mode, uint32_t bl_fec, uint32_t bl_frminfo,
                                      int32_t frame_num, int32_t r_buftime_us, void* ctx, ringbuf_logpkt_cb_t cb);
void ringbuf_fin(ringbuf_t* rb);
void ringbuf_clear(ringbuf_t* rb);
void ringbuf_set_r_buftime(ringbuf_t* rb, int32_t r_buftime_us, uint16_t buftime_ms);
[[nodiscard]] int32_t ringbuf_is_full(ringbuf_t* rb, int32_t size);

// Adding and sending. A refused add returns null and leaves nothing of the
// packet behind (sent entries deleted to make room stay deleted).
[[nodiscard]] ringbuf_ent_t* ringbuf_add_entry(ringbuf_t* rb, uint8_t* pkt, uint32_t pktsize, uint32_t sndsize,
                                               uint8_t bl_parity, uint32_t bl_forward, uint32_t* bl_ts_advanced,
                                               const tmv* frm_time, uint32_t bl_fipic, int32_t bl_srtp_done);
// Records that curr was just sent (at sent_time, now when null) and moves
// curr on. 1, or -1 when nothing was waiting.
[[nodiscard]] int32_t ringbuf_set_sent(ringbuf_t* rb, const tmv* sent_time, uint32_t bl_other_link);
void ringbuf_set_dest_addr(ringbuf_ent_t* e, const void* addr, uint32_t len);

// Lookup.
[[nodiscard]] ringbuf_ent_t* ringbuf_search_seq(ringbuf_t* rb, uint16_t seq);
[[nodiscard]] tmv* ringbuf_get_sendtime(ringbuf_t* rb, uint16_t seq, tmv* out, uint32_t bl_skip_other_link);
[[nodiscard]] ringbuf_ent_t* ringbuf_search_sent_after(ringbuf_t* rb, const tmv* t);
[[nodiscard]] int32_t ringbuf_search_frame_last_seq(ringbuf_t* rb, uint16_t seq, uint32_t media_ts, int32_t* out_seq);
// 1 queued, 0 not queued. mode 1 counts requests, others keep the largest count.
[[nodiscard]] int32_t ringbuf_put_resend_entry(ringbuf_t* rb, ringbuf_ent_t* e, int32_t count, const tmv* ready_time,
                                               int32_t mode);

// Queue state.
[[nodiscard]] uint32_t ringbuf_get_unsent_size(ringbuf_t* rb);
// The frames with an original still in the send queue, retransmissions and
// parity left out: one for each run of one media timestamp along the
// queue (a frame partly sent counts). *last_ts (optional): the media
// timestamp of the last of them, untouched when there is none.
[[nodiscard]] uint32_t ringbuf_count_unsent_frames(ringbuf_t* rb, uint32_t* last_ts);
// Room for new packets: the store bytes and the slots they may take without
// deleting a packet not yet sent (sent ones give way, oldest first).
void ringbuf_room(ringbuf_t* rb, uint32_t* bytes, uint32_t* slots);
int32_t ringbuf_get_next_seq(ringbuf_t* rb, uint32_t* next_seq, uint32_t* next_inner_seq);
int32_t ringbuf_check_fipic(ringbuf_t* rb, uint32_t* bl_fipic);

// Deletion of the oldest entries. bytes (when given) receives what the
// shaper still counted as waiting.
[[nodiscard]] int32_t ringbuf_del_entry(ringbuf_t* rb, uint32_t bl_force, uint32_t* bytes);
[[nodiscard]] int32_t ringbuf_del_old_entry(ringbuf_t* rb, uint32_t latest_ts, uint32_t ts_rate, uint32_t* bytes);

[[nodiscard]] ringbuf_frm_ent_t* ringbuf_get_frm_ent(ringbuf_frminfo_t* fi, const ringbuf_ent_t* e);
void ringbuf_frminfo_sub_ready(ringbuf_frminfo_t* fi, const ringbuf_ent_t* e);

// Frame removal, queue clean-up and deadline queries. Each needs the frame
// information and returns -1 without it.
[[nodiscard]] uint32_t ringbuf_del_unsent_frames(ringbuf_t* rb, uint32_t request_bytes, int32_t* seq,
                                                 int32_t* inner_seq);
[[nodiscard]] int32_t ringbuf_del_frames(ringbuf_t* rb, uint32_t bl_ts_limit, uint32_t ts_limit, uint32_t* bytes,
                                         uint32_t* last_media_ts, uint32_t* pkts, uint32_t* frames);
[[nodiscard]] int32_t ringbuf_set_sent_frame(ringbuf_t* rb, uint32_t* bytes);
[[nodiscard]] int32_t ringbuf_del_late_resend(ringbuf_t* rb, int32_t rtt_us, const tmv* now, uint32_t bl_no_deadline,
                                              uint32_t* bytes);
[[nodiscard]] int32_t ringbuf_calc_required_rate(ringbuf_t* rb, uint32_t rtt_us, const tmv* now, uint32_t* rate);
// The same for the queue without its newest leave_out bytes (packets queued
// after a moment the caller replays).
[[nodiscard]] int32_t ringbuf_calc_required_rate_before(ringbuf_t* rb, uint32_t rtt_us, const tmv* now,
                                                        uint32_t leave_out, uint32_t* rate);
[[nodiscard]] int32_t ringbuf_check_past(ringbuf_t* rb, int32_t rtt_us, int32_t sync_rtt_offset_us, const tmv* now,
                                         uint32_t* bl_past, int32_t* remaining_us);
int32_t ringbuf_get_sent_ts(ringbuf_t* rb, uint32_t* bl_valid_sent_ts, uint32_t* sent_ts);
[[nodiscard]] ringbuf_ent_t* ringbuf_drop_tail_entry(ringbuf_t* rb, ringbuf_ent_t* e, uint32_t* bytes, int32_t* seq,
                                                     int32_t* inner_seq);

// Sync RTT offset.
[[nodiscard]] int32_t ringbuf_get_sync_rtt_offset(ringbuf_t* rb, int32_t* sync_rtt_offset_us);
[[nodiscard]] int32_t ringbuf_update_sync_rtt_offset(ringbuf_t* rb, uint32_t offset_us, const tmv* now);
[[nodiscard]] int32_t ringbuf_set_sync_rtt_base(ringbuf_t* rb, const tmv* t);

// Padding source: held packets whose frames are still alive at the receiver.
[[nodiscard]] ringbuf_ent_t* ringbuf_get_pad_entry(ringbuf_t* rb);
void ringbuf_next_pad_entry(ringbuf_t* rb);
