// Receive sequence record of one received RTP stream: last sequence
// numbers, timestamps and markers, and the count of sequence wraps.
// Controller thread only.
#pragma once

#include <cstdint>

struct recvdb_t {
  int32_t cycles;  // sequence wraps seen; -1 = no packet yet
  uint16_t prev_seq;
  uint16_t last_seq;
  uint32_t prev_ts;
  uint32_t last_ts;
  uint32_t prev_marker;
  uint32_t last_marker;
};

[[nodiscard]] recvdb_t* recvdb_init();
void recvdb_fin(recvdb_t* db);
void recvdb_reset(recvdb_t* db);
// Takes one received packet and returns its sequence step from the last
// accepted one (1 for the first packet). A step below 1 changes nothing
// unless force is set.
[[nodiscard]] int32_t recvdb_check_seq(recvdb_t* db, uint16_t seq, uint32_t ts, uint32_t marker, int32_t force);
