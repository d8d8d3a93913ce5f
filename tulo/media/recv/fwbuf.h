// MCU forward-delay buffer of a receiving video media: packets to forward
// to another connection wait here, in arrival order with their arrival
// time, and the media's 1 ms tick forwards and drops every packet older
// than 100 ms (rcv_mcu_forward_delayed). Entries are used in array order,
// wrapping; bytes live in a packet store. tuCtrM only; no lock; nothing is
// allocated after init. Log tags TU_BUFS (buffer), TU_DSND (forwarding).
#pragma once

#include <cstdint>

#include "tulo/media/buf/buf.h"
#include "tulo/runtime/tmv.h"

struct tulo_media_t;

constexpr uint32_t FWBUF_DELAY_US = 100000;

struct fwbuf_ent_t {
  uint8_t* packet;
  uint16_t size;
  tmv time;
  uint32_t old;
  buf_entry_t* slot;
  uint32_t exist;
};

struct fwbuf_t {
  uint16_t entsize;
  uint16_t count;
  fwbuf_ent_t* ent;
  fwbuf_ent_t* head;
  fwbuf_ent_t* tail;
  buf_t* store;
};

[[nodiscard]] fwbuf_t* fwbuf_init(int32_t store_bytes, int32_t entsize);
void fwbuf_fin(fwbuf_t* fb);
void fwbuf_reset(fwbuf_t* fb);
[[nodiscard]] fwbuf_ent_t* fwbuf_add_entry(fwbuf_t* fb, const uint8_t* packet, int32_t size, const tmv* time,
                                           uint32_t old);
void fwbuf_del_head(fwbuf_t* fb);
[[nodiscard]] const tmv* fwbuf_get_head_time(const fwbuf_t* fb);

// Forwards (mcu_rtpsend) and drops every queued packet of the media's
// forward buffer whose time is before now - 100 ms.
void rcv_mcu_forward_delayed(tulo_media_t* m);
void rcv_mcu_forward_delayed_at(tulo_media_t* m, const tmv* now);
