// Reusable list of up to 400 packets as two parallel arrays (pointers,
// lengths), the form the packet-ring list calls take. Copy mode: each slot
// owns a 1516-byte buffer. Pointer mode: slots point at data owned
// elsewhere. One thread owns a list; every user sets the mode it needs.
#pragma once

#include <cstdint>

constexpr int32_t PKTBUFLIST_MAX = 400;
// One slot's copy buffer: the largest packet-ring record.
constexpr uint32_t PKTBUFLIST_BUF_SIZE = 1516;

enum : uint32_t {
  PKTBUFLIST_PTR_MODE = 0,
  PKTBUFLIST_COPY_MODE = 1,
};

struct pktbuflist_t {
  uint32_t mode;
  uint32_t len[PKTBUFLIST_MAX];
  uint8_t* ptr[PKTBUFLIST_MAX];  // pointer mode
  uint8_t* buf[PKTBUFLIST_MAX];  // copy mode, 16-byte aligned
  void* raw[PKTBUFLIST_MAX];     // allocations behind buf
};

[[nodiscard]] pktbuflist_t* pktbuflist_init();
int32_t pktbuflist_fin(pktbuflist_t* list);
int32_t pktbuflist_set_ptr_mode(pktbuflist_t* list, uint8_t*** ptrs, uint32_t** lens);
int32_t pktbuflist_set_copy_mode(pktbuflist_t* list, uint8_t*** bufs, uint32_t** lens);
// Pointer mode: stores one slot; returns the length, or -1.
[[nodiscard]] int32_t pktbuflist_set_ptr(pktbuflist_t* list, int32_t id, uint8_t* ptr, int32_t len);
// The slot's buffer or pointer (by mode) and its length; 1 or -1.
[[nodiscard]] int32_t pktbuflist_get_ptr(pktbuflist_t* list, int32_t id, uint8_t** ptr, uint32_t* len);
// Copy mode: header then payload into the slot's buffer; returns the sum,
// or -1 (also when the two exceed the buffer: nothing is copied).
[[nodiscard]] int32_t pktbuflist_copy_pkt(pktbuflist_t* list, int32_t id, const uint8_t* hdr, uint32_t hdr_len,
                                          const uint8_t* payload, uint32_t payload_len);
