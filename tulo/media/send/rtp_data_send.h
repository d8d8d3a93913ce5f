// Data send: the last step of the media path before the RTP stack. Each RTP
// packet of a sending media is renumbered when a deletion asked for it and
// then sent at once (no send ring buffer) or stored in the ring and left to
// the shaper. Every transmission (new data, retransmission, padding,
// duplicates) goes through rtp_data_send_entry, which counts the bytes in
// the media's send-rate categories, writes the packet-log line and handles
// socket errors; a run of the ring (rtp_data_send_run_from_ringbuf) takes
// the same steps around one batch of sends. A loss emulation drops packets before the socket.
//
// Threads: tuCtrM, and tuFecE for FEC-protected video through the FEC send
// callback. Every function here except rtp_data_snd_tick is called with the
// media's the send lock held (when the media has one). Reactions that must not
// run there (host events, the condition change of a busy socket, the ARC
// report time-out check, the IDR request to the encoder) are left as
// RTP_DATA_EV_* bits in the sender (post_events); rtp_data_snd_tick takes them on
// tuCtrM without the lock. Log tag TU_DSND.
//
// Send errors reach the host: a socket error other than a full buffer
// (EAGAIN, EINTR) raises host event 7 with RTP_DATA_SEND_ERR_CODE | errno
// (low 12 bits), at the first failed send of a media and again only after
// a packet of it went out since, at most once a second. The event table's
// notice codes have none for this; without it a host sending toward an
// unreachable address could not tell that nothing leaves.
#pragma once

#include <cstdint>

#include "tulo/media/send/send_pkt.h"
#include "tulo/runtime/tmv.h"

struct media_snd_link_t;
struct rtpstack_pass_t;
struct tulo_media_t;
struct ringbuf_ent_t;

constexpr uint32_t RTP_DATA_SRC_LOCAL = 254;  // srcid of the media's own data
static_assert(send_pkt_t{}.srcid == RTP_DATA_SRC_LOCAL);
constexpr uint32_t RTP_DATA_NO_LIMIT = 0xFFFFFFFFu;
constexpr uint32_t RTP_DATA_DST_NUM = 4;  // destination flags, by media index
constexpr uint32_t RTP_DATA_FIRST_SENT_CODE = 0x07001000u;
constexpr uint32_t RTP_DATA_SEND_ERR_CODE = 0x07008000u;  // | errno & 0xFFF
constexpr int32_t RTP_DATA_LOG_STR_SIZE = 512;

// Reaction bits (media_sender_t::post_events).
enum : uint32_t {
  RTP_DATA_EV_FIRST_SENT = 1u << 0,    // host event 7, 0x07001000
  RTP_DATA_EV_SOCK_VERYBAD = 1u << 1,  // busy socket: condition inputs and condition VeryBad
  RTP_DATA_EV_ARC_CHK = 1u << 2,       // ARC report time-out check
  RTP_DATA_EV_IDR_REQ = 1u << 3,       // full-intra-picture request to the encoder (kind 2)
  RTP_DATA_EV_SEND_ERR = 1u << 4,      // host event 7, RTP_DATA_SEND_ERR_CODE with snd.send_errno
};

// One transmission, on the caller's stack.
struct rtp_data_snd_t {
  ringbuf_ent_t* ent;
  int32_t result;  // bytes, or negative
  int32_t err;     // errno of a failed socket send, else 0
  tmv send_time;
  uint32_t bl_drop;  // loss emulation
  int32_t hint;      // link hint
  uint32_t sent_by[RTP_DATA_DST_NUM];
  uint32_t bl_sent_any;
  tmv duration;  // of the socket send
};

// One packet of the immediate path (no send ring): its send and what the
// counts after it need.
struct imm_pkt_t {
  rtp_data_snd_t s;
  uint32_t pktsize;  // without the SRTP trailer
  uint32_t sndsize;  // with it
  uint32_t bl_parity;
  uint32_t bl_forward;
  uint32_t prot;  // protected (before, or by the send)
};

// A whole packet list (up to 68 packets) in one batch send. The arrays it
// sizes take 17 KB of the shaper pass's stack and 7 KB of a scope's flush.
constexpr uint32_t RTP_DATA_BATCH_MAX = 100;
// Largest packet plus the largest SRTP trailer.
constexpr uint32_t RTP_DATA_IMM_BUF_SIZE = 1516 + 64;

// A frame's immediate sends in one go. While the scope lives, the packets
// that the thread which opened it sends for its media without a send ring
// are copied and held; its end (or a full batch) hands them to the RTP
// stack together: one system call for the frame where the kernel takes it,
// the same datagrams in the same order, and each packet counted, noticed
// and logged as a single send would be. Another thread's sends, and the
// ring's, go at once as before. Open it without the media's send lock; the
// end takes it. tuCtrM. The held copies live in a store of the thread that
// grows to its largest batch.
class rtp_data_batch_scope {
 public:
  explicit rtp_data_batch_scope(tulo_media_t* m);
  ~rtp_data_batch_scope();
  rtp_data_batch_scope(const rtp_data_batch_scope&) = delete;
  rtp_data_batch_scope& operator=(const rtp_data_batch_scope&) = delete;
  // The calling thread's open scope of m, or null.
  static rtp_data_batch_scope* open_for(const tulo_media_t* m);
  // Under the send lock: p and the size bytes of pkt held for the send.
  void stage(const imm_pkt_t& p, const uint8_t* pkt, uint32_t size);
  // Sends what is held: flush takes the send lock, flush_held runs under it.
  void flush();
  void flush_held();

 private:
  tulo_media_t* m_;
  bool active_;  // false inside another scope of the thread, which holds the packets
  uint32_t n_ = 0;
};

// The longest a send pass of the send path waits for room on a full socket:
// the default send time-out (send_timeout_us), the retry's wait for a
// socket that is full for a moment. The passes of a media wait at most that
// long in every RTP_DATA_PASS_WINDOW_US, in all.
constexpr uint32_t RTP_DATA_PASS_WAIT_US = 10000;
constexpr uint32_t RTP_DATA_PASS_WINDOW_US = 100000;

// A send pass of m (rtpstack_pass_t) for the ring's sends of one shaper
// pass, one retransmission walk or one drain of the ring, and for one
// flush of a frame's held packets; opened under m's send lock, inside
// another pass of m it adds nothing. The retry of a send the full socket
// refused waits once a pass, no longer once a packet: on a link slower
// than the send rate the socket stays full, and a wait for every packet
// would hold the sending thread (tuCtrM: every other media, RTCP and every
// control message; tuFecE with the lock) for a time-out per packet while
// the link drains. The refused entry stays curr and the rest queued for
// the next pass; a packet without a ring is lost, as to a full link.
// Nor do the passes wait as often as they find the socket full: there the
// socket lets a waiting sender go only as the link drains, often just
// within the wait, and a wait every pass (tuCtrM runs one every
// millisecond, and takes one message a pass) would again fill the thread's
// time. The media's passes share a budget of RTP_DATA_PASS_WAIT_US in
// every RTP_DATA_PASS_WINDOW_US (a tenth of the thread's time; a pass
// waits only with half of it there): a moment's fullness (a burst on a
// fast link) passes within one wait, a slow link spends the budget and the
// passes then offer without waiting.
class rtp_data_pass_scope {
 public:
  explicit rtp_data_pass_scope(tulo_media_t* m);
  ~rtp_data_pass_scope();
  rtp_data_pass_scope(const rtp_data_pass_scope&) = delete;
  rtp_data_pass_scope& operator=(const rtp_data_pass_scope&) = delete;

 private:
  media_snd_link_t* st_ = nullptr;  // null: inside another pass of m
};
// Under m's send lock: m's open send pass, null outside one.
rtpstack_pass_t* rtp_data_pass(tulo_media_t* m);

// p on m: 1 handled (sent, queued, or dropped while the media waits for an
// IDR picture), -1 refused. p.media_id, p.stream and p.run_shaper are the
// caller's (the MCU check's). The packet is the caller's: it may be
// renumbered in place, never protected in place.
int32_t rtp_data_send(tulo_media_t* m, const send_pkt_t& p);
// Sends the ring's curr (bl_pad: the padding entry) when its sndsize fits
// budget. 1 sent; -1 nothing to send; -2 too big, size in *need; -3 too big
// without need, or a hard socket error (the entry then counts as sent); -4
// the socket would block or was interrupted (the entry stays curr, state 3).
int32_t rtp_data_send_from_ringbuf(tulo_media_t* m, uint32_t budget, uint32_t* need, uint32_t* sent,
                                   uint32_t bl_pad);
// The calls rtp_data_send_from_ringbuf(m, budget - the bytes sent so far,
// need, sent, bl_pad) would make one after the other while they return 1,
// at most RTP_DATA_BATCH_MAX, with their packets handed to the RTP stack
// in one batch (one system call where the kernel takes it): the same
// datagrams in the same order, each entry protected, counted, logged and
// booked in the ring as its own call would, and a failed one as its call
// would (those after it stay queued, untried). Padding, loss emulation,
// copies and an entry with a destination of its own go one by one. The
// last call's result, *sent the bytes of all; after a 1 the budget may
// have room for another run.
int32_t rtp_data_send_run_from_ringbuf(tulo_media_t* m, uint32_t budget, uint32_t* need, uint32_t* sent,
                                       uint32_t bl_pad);
// Sends curr outside any budget: the shaper's way out for a packet bigger
// than its whole bucket. need: the shaper record's failed-size word.
int32_t rtp_data_send_too_big(tulo_media_t* m, uint32_t* need, uint32_t bktsize);
void rtp_data_send_entry(tulo_media_t* m, rtp_data_snd_t* s);
void rtp_data_after_send(tulo_media_t* m, rtp_data_snd_t* s);
void rtp_data_count_sent_frame(tulo_media_t* m, const uint8_t* pkt, uint32_t size, uint32_t bl_parity);
char* rtp_data_log_str(tulo_media_t* m, char* buf, int32_t size, uint32_t pktsize, uint32_t bl_sent_any,
                       uint32_t bl_pad);

// Sets the outer (seq) and inner (inner_seq, MARTEN) renumbering marks;
// a negative number leaves its mark. With SRTP the outer number continues
// after the highest number that reached protect when it would reuse one.
void rtp_data_set_renumber(tulo_media_t* m, int32_t seq, int32_t inner_seq);

// tuCtrM, every 1 ms for every sending media, without the send lock: applies
// the reactions the send path left in the sender (take_events). Returns the bits
// applied.
uint32_t rtp_data_snd_tick(tulo_media_t* m);
