// Receive buffer of one receiving media and destination: the jitter and
// frame buffer of the buffered receive path (sync mode, or video FEC mode 2
// or more). Packets are stored by key sequence number (the embedded
// original's in the sync format) in a power-of-two array of entries, their
// bytes in a packet store; the buffer tracks the entry to decode next
// (read_ent), the newest entry (latest_ent), the decode timestamp and, in
// FEC mode, the FEC block being decoded. Frame assembly reads frames out of
// it and releases them with rcvbuf_next_frame.
//
// tuCtrM only; frame assembly holds the media's receive-output mutex while
// it walks and advances the buffer. Nothing is allocated after init. Log
// tags TU_BUFR (creation, storing), TU_BUFS (store errors), TU_BUF (null
// checks).
#pragma once

#include <cstdint>

#include "tulo/media/buf/buf.h"
#include "tulo/media/recv/rtprecv.h"
#include "tulo/runtime/tmv.h"

struct ratedb_rcv_t;

constexpr int32_t RCVBUF_ENT_MAX = 32768;
// Unexpected or older packets in a row that reset the buffer.
constexpr uint32_t RCVBUF_UNEXPECTED_MAX = 64;

enum : uint16_t {
  RCVBUF_ST_EMPTY = 0,
  RCVBUF_ST_RESYNC = 1,
  RCVBUF_ST_RUNNING = 2,
};
enum : uint8_t {
  RCVBUF_RCV_DIRECT = 0,
  RCVBUF_RCV_ARQ = 3,
  RCVBUF_RCV_FEC = 5,
};
// Results of rcvbuf_put_entry.
enum : int32_t {
  RCVBUF_STORED = 1,
  RCVBUF_PARITY_SKIPPED = 0,
  RCVBUF_DUP = -1,
  RCVBUF_OLD_ORG = -2,
  RCVBUF_OLD_PAR = -3,
  RCVBUF_UNEXPECTED = -4,
  RCVBUF_RESET = -5,
};

struct rcvbuf_ent_t {
  uint8_t exist;
  uint8_t fec;
  uint8_t parity;
  uint8_t recover;  // 0 as received, 3 by retransmission, 5 by FEC
  uint8_t disorder;
  uint8_t direct;
  uint16_t seq;  // key; kept when the entry is freed
  uint16_t rtp_seq;
  uint16_t size;
  uint16_t pl_len;
  uint8_t* data;
  uint8_t* payload;
  uint32_t ts;
  uint32_t fbid;
  tmv arrival;
  buf_entry_t* slot;
  uint16_t pt;
  int32_t sync_off;
  int32_t sync;
  uint32_t fec_flag;
  uint32_t marker;
};

struct rcvbuf_seqcnt_t {
  uint16_t seq;
  uint16_t count;
};

struct rcvbuf_t {
  uint8_t media_id;
  uint8_t media_type;
  uint8_t connect_id;
  uint32_t stream;
  uint16_t state;
  uint16_t entsize;
  uint16_t last_seq;
  uint16_t seq_cycle;  // 0 nothing stored yet
  rcvbuf_ent_t* ent;
  rcvbuf_ent_t* read_ent;
  rcvbuf_ent_t* latest_ent;
  rcvbuf_seqcnt_t* seqcnt;
  uint32_t ts_dec_prev;
  uint32_t ts_dec;
  uint32_t unexpected;
  uint32_t ts_diff;
  buf_t* store;
  uint32_t errors;
  uint32_t fbid_dec;
  uint32_t mode;  // 1 sync mode (frames by timestamp), 0 FEC mode (by block)
  uint32_t arq_flags;
  uint32_t arq_ver_flags;
  uint16_t sync_seq;
};

[[nodiscard]] rcvbuf_t* rcvbuf_init(uint32_t media_word, uint8_t connect_id, uint32_t stream, int32_t store_bytes,
                                    int32_t entsize, uint32_t mode, uint32_t arq_mode);
void rcvbuf_reset(rcvbuf_t* rb);
void rcvbuf_fin(rcvbuf_t* rb);
[[nodiscard]] int32_t rcvbuf_put_entry(rcvbuf_t* rb, const rtprecv_pkt_t* pkt, const tmv* arrival, uint32_t recover,
                                       uint8_t disorder, ratedb_rcv_t* rdb, uint32_t* notice);
[[nodiscard]] int32_t rcvbuf_next_frame(rcvbuf_t* rb, uint32_t* ts_dec);
[[nodiscard]] rcvbuf_ent_t* rcvbuf_get_read_ent(rcvbuf_t* rb, uint32_t ts);
[[nodiscard]] int32_t rcvbuf_get_read_info(rcvbuf_t* rb, uint32_t* ts, uint16_t* seq, tmv* arrival);
[[nodiscard]] int32_t rcvbuf_check_latest(const rcvbuf_t* rb);
[[nodiscard]] int32_t rcvbuf_is_full(rcvbuf_t* rb, int32_t n);
[[nodiscard]] uint16_t rcvbuf_get_seq_count(const rcvbuf_t* rb, uint16_t seq);
[[nodiscard]] int32_t rcvbuf_fbid_diff(uint32_t bid, uint32_t ref, int32_t sync);
// The same distance over a window of its own (frame assembly: 1023 or 65535).
[[nodiscard]] int32_t rcvbuf_fbid_diff_win(uint32_t bid, uint32_t ref, uint32_t window);
[[nodiscard]] int32_t rcvbuf_unexpected(rcvbuf_t* rb, uint32_t ts, uint16_t key, const rcvbuf_ent_t* e);
// The entry after (or before) e in the array, wrapping.
[[nodiscard]] rcvbuf_ent_t* rcvbuf_next_ent(const rcvbuf_t* rb, const rcvbuf_ent_t* e);
[[nodiscard]] rcvbuf_ent_t* rcvbuf_prev_ent(const rcvbuf_t* rb, const rcvbuf_ent_t* e);
[[nodiscard]] int32_t rcvbuf_is_empty(const rcvbuf_t* rb);
[[nodiscard]] rcvbuf_ent_t* rcvbuf_get_ent(rcvbuf_t* rb, uint16_t seq);
[[nodiscard]] int32_t rcvbuf_get_latest_info(rcvbuf_t* rb, uint32_t* ts, uint16_t* seq, tmv* arrival);
[[nodiscard]] uint32_t rcvbuf_get_next_ts(const rcvbuf_t* rb);
int32_t rcvbuf_count_seq(rcvbuf_t* rb, uint16_t seq);
[[nodiscard]] int32_t rcvbuf_check_read_ts(rcvbuf_t* rb, uint32_t ts, tmv* arrival);
[[nodiscard]] int32_t rcvbuf_check_skip(rcvbuf_t* rb, const rtprecv_pkt_t* pkt);
