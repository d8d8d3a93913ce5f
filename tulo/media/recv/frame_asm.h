// Frame assembly and decoder hand-off of the receive path (log tag
// TU_DRCV). Direct mode: each delivered packet goes to the session's packet
// ring and the collected packets of a frame are handed to the decoder task
// (tulo_dec_handler_msg_t). Buffered mode (sync mode, or video FEC mode 2
// or more): the connection's 1 ms tick picks the overdue destination,
// walks its frame in the receive buffer, counts received, lost and
// recovered packets, hands the packets on in batches of at most 100,
// records complete and incomplete frames and moves the buffer on.
//
// tuCtrM only. The scheduler holds the media's receive-output mutex while
// it reads and advances a receive buffer.
#pragma once

#include <cstdint>

#include "tulo/runtime/tmv.h"

struct tulo_media_t;
struct tulo_connection_t;
struct rcvbuf_ent_t;

// Packets handed on in one batch at most: the packet ring's list limit.
constexpr int32_t FRAME_ASM_BATCH = 100;
// Room the store must still have for a waiting FEC frame to go on waiting.
constexpr int32_t FRAME_ASM_WAIT_ROOM = 1406;

// Counters of one assembled frame.
struct rcv_frame_cnt_t {
  int32_t rcv_org = 0, loss_org = 0, arq_org = 0, fec_org = 0;
  int32_t rcv_par = 0, loss_par = 0, disordered = 0;
  uint32_t par_bytes = 0;
  uint32_t bl_org = 0;        // an original was counted: gaps are measured from last_org_seq
  uint16_t last_org_seq = 0;
};

// Counts one existing entry of a sync-format frame: parity as parity; an
// original by its recovery (recovered ones also as missing) and every
// sequence gap to the frame's previous original as missing. Records the
// original's sequence number in destination dest's statistics.
void rcv_count_frame_info(const rcvbuf_ent_t* e, rcv_frame_cnt_t* f, tulo_media_t* m, uint32_t dest);

// 1 written (and handed on when a frame is complete), -1 packet-ring
// failure, -2 hand-off refused (the packets stay pending).
[[nodiscard]] int32_t rcv_write_decpkt(tulo_media_t* m, uint32_t dest, uint8_t* pkt, uint32_t len, uint64_t value,
                                       uint32_t handler, uint32_t lock);
// 1, -1 packet-ring failure, -2 hand-off refused. With the session's
// list-write switch off each packet goes through rcv_write_decpkt: 1, or
// the result of the last packet that failed.
[[nodiscard]] int32_t rcv_write_decpkt_list(tulo_media_t* m, uint32_t dest, uint8_t** pkts, uint32_t* lens, int32_t n,
                                            uint32_t lock, uint64_t value, uint32_t fec_mark);
// The result of tulo_fo_set_dec_handler; -1 for a media of another
// connection than 0.
[[nodiscard]] int32_t rcv_snd_dec_frame(tulo_media_t* m, uint32_t dest, uint32_t start_off, uint32_t count,
                                        uint64_t value, uint32_t handler, uint32_t lock, uint32_t fec_mark);
// pkt holds at least an RTP fixed header.
void rcv_measure_frame_interval(tulo_media_t* m, const uint8_t* pkt);
void rcv_reset_rcvbuf(tulo_media_t* m, uint32_t dest);
// The connection's 1 ms event; rcv_dec_frame_schedule_at takes the time.
int32_t rcv_dec_frame_schedule(tulo_connection_t* conn);
int32_t rcv_dec_frame_schedule_at(tulo_connection_t* conn, const tmv* now);
