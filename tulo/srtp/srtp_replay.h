// Replay databases of an SRTP stream. srtp_replay_db_t keeps the 48-bit RTP
// packet index (ROC << 16 | SEQ), a window of accepted indices and the RTP
// timestamp of the packet that last advanced the index, from which it
// estimates the full index of a packet whose sequence number wrapped.
// srtcp_replay_window_t keeps a 128-index SRTCP window, or on a sending
// stream the SRTCP packet counter. Used by one thread at a time, as the
// stream that holds them.
#pragma once

#include <cstdint>

#include "tulo/srtp/srtp_datatypes.h"
#include "tulo/srtp/srtp_status.h"

using srtp_packet_index_t = uint64_t;

constexpr uint32_t SRTP_SEQ_MEDIAN = 0x8000;
constexpr uint32_t SRTP_SEQ_SPACE = 0x10000;
constexpr uint32_t SRTP_TS_HALF_RANGE = 0x80000000u;
// A packet at most this many sequence numbers behind the current index is
// a late packet of this rollover whatever its timestamp: B-frames reorder
// timestamps against sequence numbers, and network reordering stays far
// below it.
constexpr int32_t SRTP_SEQ_REORDER_MAX = 128;
constexpr srtp_packet_index_t SRTP_INDEX_MASK = 0xFFFFFFFFFFFFull;
constexpr uint32_t SRTCP_WINDOW_BITS = 128;
constexpr uint32_t SRTCP_INDEX_MAX = 0x7FFFFFFF;

struct srtp_replay_db_t {
  srtp_packet_index_t index;  // highest index accepted (receiver) or used (sender)
  replay_bitmask_t bitmask;   // bit length - 1 + d stands for index + d (d <= 0)
  uint32_t last_rtp_ts;       // host order
};

struct srtcp_replay_window_t {
  uint32_t window_start;  // receiver: lowest index of the window; sender: last index sent
  block128_t bitmask;     // bit i: index window_start + i accepted
};

// Window in packets, rounded up to a multiple of 32: 2 for 0, 3 when out of
// memory. The index and the last timestamp start at 0.
[[nodiscard]] srtp_status_t srtp_replay_init(srtp_replay_db_t* db, uint64_t window_size);
[[nodiscard]] srtp_status_t srtp_replay_free(srtp_replay_db_t* db);
uint32_t srtp_replay_window_size(const srtp_replay_db_t* db);
srtp_packet_index_t srtp_replay_index(const srtp_replay_db_t* db);

// Estimated index of a packet (sequence number and RTP timestamp in host
// order) in *guess; returns its distance from the current index, positive
// when newer. A sequence number more than SRTP_SEQ_REORDER_MAX behind with
// a newer timestamp is taken for a rollover; a nearer one, or one with the
// same or an older timestamp, is not.
int32_t srtp_replay_estimate(const srtp_replay_db_t* db, srtp_packet_index_t* guess, uint16_t seq, uint32_t ts);
// 0 when the index at distance delta may be accepted, 9 when it was, 10
// when it lies before the window, 15 when it would lie past 2^48 - 1 (the
// index never wraps: an estimated ROC of 0xFFFFFFFF + 1 is refused, on
// either side, until the stream is re-keyed).
[[nodiscard]] srtp_status_t srtp_replay_check(const srtp_replay_db_t* db, int32_t delta);
// Records the index at distance delta (after a successful check); a forward
// move also stores ts. 15 and nothing recorded past 2^48 - 1.
[[nodiscard]] srtp_status_t srtp_replay_add(srtp_replay_db_t* db, int32_t delta, uint32_t ts);

// Rollover hand-over. Reading changes nothing. Setting refuses a smaller
// ROC with 10 (as the index never wraps, no hand-over moves it back through
// the wrap), leaves the database alone when the index would not move
// forward, and otherwise moves the window forward keeping what it holds.
[[nodiscard]] srtp_status_t srtp_replay_read_roc_seq(const srtp_replay_db_t* db, uint32_t* roc, uint16_t* seq);
[[nodiscard]] srtp_status_t srtp_replay_write_roc_seq(srtp_replay_db_t* db, uint32_t roc, uint16_t seq);
[[nodiscard]] srtp_status_t srtp_replay_set_roc(srtp_replay_db_t* db, uint32_t roc);

void pkt_index_init(srtp_packet_index_t* pi);
// Adds s; 15 and the index unchanged when it would pass 2^48 - 1 (the
// index never wraps).
[[nodiscard]] srtp_status_t pkt_index_advance(srtp_packet_index_t* pi, uint16_t s);
// Estimation for a current index above 0x8000.
int32_t pkt_index_guess(const srtp_packet_index_t* local, srtp_packet_index_t* guess, uint16_t s, uint32_t last_ts,
                        uint32_t ts);

[[nodiscard]] srtp_status_t srtcp_window_init(srtcp_replay_window_t* w);
[[nodiscard]] srtp_status_t srtcp_window_check(const srtcp_replay_window_t* w, uint32_t index);
[[nodiscard]] srtp_status_t srtcp_window_add(srtcp_replay_window_t* w, uint32_t index);
// Sender: the next SRTCP index (1, 2, ...); 15 once 0x7FFFFFFF is used.
[[nodiscard]] srtp_status_t srtcp_window_next(srtcp_replay_window_t* w);
uint32_t srtcp_window_value(const srtcp_replay_window_t* w);
