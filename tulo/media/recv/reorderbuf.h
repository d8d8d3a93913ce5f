// Reorder buffer of one receiving media: puts received RTP packets back in
// sequence-number order. Up to reorder_num packets are held, each as a
// private copy, in a circular doubly linked ring of reorder_num + 2
// entries; held entries run from head (lowest sequence number) to tail
// along next, free entries from tail->next to head->prev. The oldest packet
// leaves when too many are held, when it arrived behind the highest
// sequence number seen (disorder), or when its deadline passes (the
// media's 1 ms tick). Log tags TU_BUF (creation, clearing), TU_BUFS
// (insertion). tuCtrM only; no lock. Nothing is allocated after init.
#pragma once

#include <cstdint>

#include "tulo/media/recv/rtprecv.h"
#include "tulo/runtime/tmv.h"

// Packet copy of one entry: the largest packet the receive path accepts.
constexpr int32_t REORDERBUF_PKT_SIZE = 1516;
constexpr uint32_t REORDERBUF_ENT_MAX = 65535;

struct reorderbuf_ent_t {
  uint8_t data[REORDERBUF_PKT_SIZE];
  rtprecv_pkt_t pkt;  // held: data_buf, ext and pl point into data
  tmv arrival;
  tmv deadline;
  uint32_t disorder;  // arrived behind the highest sequence number ("bl_do")
  reorderbuf_ent_t* prev;
  reorderbuf_ent_t* next;
};

struct reorderbuf_t {
  uint8_t media_id;
  uint8_t media_type;
  uint8_t connect_id;
  int32_t highest_seq;  // -1 none yet
  uint16_t entries;     // reorder_num + 2
  uint16_t reorder_num;
  uint16_t count;
  reorderbuf_ent_t* ent;
  reorderbuf_ent_t* head;
  reorderbuf_ent_t* tail;
};

[[nodiscard]] reorderbuf_t* reorderbuf_init(uint32_t media_word, uint8_t connect_id, uint16_t reorder_num);
void reorderbuf_fin(reorderbuf_t* rb);
void reorderbuf_clear(reorderbuf_t* rb);
void reorderbuf_reset_seq(reorderbuf_t* rb);
// in: the caller's entry (pkt, arrival and deadline filled; its disorder
// flag is written). 1 with *out the entry to process now (possibly in
// itself) or null; -4 when a held entry has the same sequence number
// (nothing stored, the buffer and *out untouched); -1 for a null buffer or a packet the
// entry copy cannot hold.
[[nodiscard]] int32_t reorderbuf_put_get_entry(reorderbuf_t* rb, reorderbuf_ent_t* in, reorderbuf_ent_t** out);
// Takes the head; returns the count left (0 and *out null when empty), -1
// for a null buffer. A taken entry stays valid until the next insertion.
[[nodiscard]] int32_t reorderbuf_get_entry(reorderbuf_t* rb, reorderbuf_ent_t** out);
[[nodiscard]] int32_t reorderbuf_get_head_time(const reorderbuf_t* rb, tmv* out);
void reorderbuf_print_entry(const reorderbuf_t* rb, const reorderbuf_ent_t* in);
