// RTCP packet queue of a media whose RTCP shares the shaper with RTP: built
// RTCP compounds wait here, oldest first, until the shaper's RTCP tokens let
// the send loop take them. A fixed ring of slots over a packet store.
//
// No lock of its own: it is filled and drained under the media's send lock
// (tuCtrM, and tuFecE for FEC-protected video), which its only callers, the
// shaper glue and send loops, take or check.
#pragma once

#include <cstdint>

#include "tulo/media/buf/buf.h"

constexpr uint32_t RTCPBUF_SIZE = 46440;
constexpr int32_t RTCPBUF_ENT_NUM = 20;

struct rtcpbuf_ent_t {
  uint8_t* pkt;        // the copy in the store
  uint16_t size;       // bytes to send
  uint16_t wire_size;  // size plus the SRTCP trailer: what the shaper counts
  buf_entry_t* store_ent;
  uint32_t bl_protected;  // already SRTCP-protected, sent as is
  uint32_t exist;
};

struct rtcpbuf_t {
  uint16_t entsize;
  uint16_t entnum;
  rtcpbuf_ent_t* ent;
  rtcpbuf_ent_t* head;  // oldest, null when empty
  rtcpbuf_ent_t* tail;  // newest, null when empty
  buf_t* store;
};

// Holds up to entry_num packets (and store_size bytes of 16-byte blocks).
[[nodiscard]] rtcpbuf_t* rtcpbuf_init(uint32_t store_size, int32_t entry_num);
void rtcpbuf_fin(rtcpbuf_t* q);
// Empties the slots; the store's blocks are not released.
void rtcpbuf_clear(rtcpbuf_t* q);
// Copies one packet in; null when the queue or the store is full.
[[nodiscard]] rtcpbuf_ent_t* rtcpbuf_add_entry(rtcpbuf_t* q, const uint8_t* pkt, uint32_t size, uint32_t wire_size,
                                               uint32_t bl_protected);
[[nodiscard]] rtcpbuf_ent_t* rtcpbuf_get_entry(rtcpbuf_t* q);
// Drops the head.
void rtcpbuf_del_entry(rtcpbuf_t* q);
