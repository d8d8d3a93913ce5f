// In-process packet rings between two tasks. Each ring has one writer
// thread and one reader thread: the writer owns write_offset and the record
// bytes, the reader owns read_offset. Both offsets are atomics: the writer
// stores write_offset with release after the record bytes, the reader loads
// it with acquire before reading a record; the reader stores read_offset
// with release after copying a record out, the writer loads it with acquire
// before reusing space. No lock on this path.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "tulo/runtime/tmv.h"
#include "tulo/runtime/tusem.h"

constexpr uint32_t SHMBUF_MAX_DATA_SIZE = 1516;  // data plus padding of one record
constexpr uint32_t SHMBUF_REC_HDR_SIZE = 16;
constexpr uint32_t SHMBUF_MAX_REC_SIZE = SHMBUF_REC_HDR_SIZE + SHMBUF_MAX_DATA_SIZE;  // 1532
constexpr uint32_t SHMBUF_MAX_PKT_SIZE = 1503;
constexpr uint32_t SHMBUF_HDR_SIZE = 48;
constexpr uint32_t SHMBUF_SIZE_VIDEO = 2051080;
constexpr uint32_t SHMBUF_SIZE_OTHER = 54280;
// Ring full, refusal not logged. Callers recognise it by the low byte 2 of
// its negation.
constexpr int32_t SHMBUF_ERR_BUSY = -61442;
constexpr int32_t SHMBUF_ERRLOG_INTVAL_SEC = 3;

// Ring set arrangement: [direction][media index][channel id][sub-ring].
// Direction 0: written by the encoder task, read by the controller (sub-ring
// 0 only). Direction 1: written by the controller (sub-rings 0 and 1).
constexpr uint32_t SHMBUF_DIR_NUM = 2;
constexpr uint32_t SHMBUF_MEDIA_NUM = 4;
constexpr uint32_t SHMBUF_CH_NUM = 1;
constexpr uint32_t SHMBUF_SUB_NUM = 2;
constexpr uint32_t SHMBUF_SEM_LOCK_KEY = 20992;
constexpr uint32_t SHMBUF_SEM_SYNC_KEY = 21000;

// Header at the start of a ring's allocation; the data area follows at
// data_offset and holds records {u32 size, 12 reserved bytes, data, pad}.
struct shmbuf_t {
  uint32_t size;         // usable bytes of the data area
  uint32_t data_offset;  // 48..63: first 16-byte aligned address at least 48 bytes in
  std::atomic<uint32_t> write_offset;
  std::atomic<uint32_t> read_offset;
  uint32_t pktcnt;  // packets handed out since the last write start (zero-copy writing)
  // Full-ring log limiter, writer only.
  uint32_t err_flag;
  tmv err_time;
  uint32_t err_count;
};
static_assert(sizeof(shmbuf_t) == SHMBUF_HDR_SIZE, "ring header is 48 bytes");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "ring offsets must be lock-free words");

struct shmbuf_set_t {
  uint32_t initialised;
  shmbuf_t* ring[SHMBUF_DIR_NUM][SHMBUF_MEDIA_NUM][SHMBUF_CH_NUM][SHMBUF_SUB_NUM];
  tusem_t* lock[SHMBUF_DIR_NUM][SHMBUF_MEDIA_NUM][SHMBUF_CH_NUM][SHMBUF_SUB_NUM];
  tusem_t* sync[SHMBUF_DIR_NUM][SHMBUF_MEDIA_NUM][SHMBUF_CH_NUM][SHMBUF_SUB_NUM];
  uint16_t media_info[SHMBUF_MEDIA_NUM];  // media words of the instance
  uint32_t media_num;
};

// Record geometry: data area A of a record of s bytes (the next multiple of
// 16 above s) and the position after a record at p of length L.
[[nodiscard]] constexpr uint32_t shmbuf_data_area(uint32_t s) { return s + 16 - (s % 16); }
[[nodiscard]] constexpr uint32_t shmbuf_next_pos(uint32_t p, uint32_t rec_len, uint32_t size) {
  return static_cast<uint64_t>(p) + rec_len + SHMBUF_MAX_REC_SIZE > size ? 0 : p + rec_len;
}

// Ring set
[[nodiscard]] int32_t shmbuf_init(shmbuf_set_t* set, uint32_t shmid);
int32_t shmbuf_fin(shmbuf_set_t* set);
// The selected ring, or null (with a log line) for an index out of range or
// a ring that does not exist.
[[nodiscard]] shmbuf_t* shmbuf_get_ring(shmbuf_set_t* set, uint32_t dir, uint32_t media, uint32_t ch, uint32_t sub);

// One ring, selected in the set
[[nodiscard]] int32_t shmbuf_get_write_offset(shmbuf_set_t* set, uint32_t dir, uint32_t media, uint32_t ch,
                                              uint32_t sub);
[[nodiscard]] int32_t shmbuf_get_read_offset(shmbuf_set_t* set, uint32_t dir, uint32_t media, uint32_t ch,
                                             uint32_t sub);
[[nodiscard]] int32_t shmbuf_set_write_offset(shmbuf_set_t* set, uint32_t dir, uint32_t media, uint32_t ch,
                                              uint32_t sub, int32_t offset);
[[nodiscard]] int32_t shmbuf_set_read_offset(shmbuf_set_t* set, uint32_t dir, uint32_t media, uint32_t ch, uint32_t sub,
                                             int32_t offset);
[[nodiscard]] uint8_t* shmbuf_get_ptr(shmbuf_set_t* set, uint32_t dir, uint32_t media, uint32_t ch, uint32_t sub,
                                      int32_t offset);
[[nodiscard]] int32_t shmbuf_clear_pktcnt(shmbuf_set_t* set, uint32_t dir, uint32_t media, uint32_t ch, uint32_t sub);
[[nodiscard]] int32_t shmbuf_inc_pktcnt(shmbuf_set_t* set, uint32_t dir, uint32_t media, uint32_t ch, uint32_t sub);
[[nodiscard]] int32_t shmbuf_lock(shmbuf_set_t* set, uint32_t dir, uint32_t media, uint32_t ch, uint32_t sub);
[[nodiscard]] int32_t shmbuf_unlock(shmbuf_set_t* set, uint32_t dir, uint32_t media, uint32_t ch, uint32_t sub);
[[nodiscard]] int32_t shmbuf_sync_wait(shmbuf_set_t* set, uint32_t dir, uint32_t media, uint32_t ch, uint32_t sub,
                                       int32_t timeout_ms);
[[nodiscard]] int32_t shmbuf_sync_post(shmbuf_set_t* set, uint32_t dir, uint32_t media, uint32_t ch, uint32_t sub);
[[nodiscard]] int32_t shmbuf_clear_data(shmbuf_set_t* set, uint32_t dir, uint32_t media, uint32_t ch, uint32_t sub);
// Writes one record (data null: reserves it only). New write offset,
// -1, or SHMBUF_ERR_BUSY.
[[nodiscard]] int32_t shmbuf_write_pkt_shm(shmbuf_set_t* set, uint32_t dir, uint32_t media, uint32_t ch, uint32_t sub,
                                           const uint8_t* data, int32_t size);
// Reads the record at offset (dst null: checks it only). Its data size, or -1.
[[nodiscard]] int32_t shmbuf_read_pkt_shm(shmbuf_set_t* set, uint32_t dir, uint32_t media, uint32_t ch, uint32_t sub,
                                          int32_t offset, uint8_t* dst, int32_t capacity, int32_t* next);

// Room rule: can a record of s bytes be written at w with the reader at r?
[[nodiscard]] bool shmbuf_room(uint32_t size, uint32_t w, uint32_t r, uint32_t s);

// One ring
// 1 when a record of s bytes fits now, 0 when not; writer thread.
[[nodiscard]] int32_t shmbuf_check_room(shmbuf_t* ring, uint32_t s);
[[nodiscard]] shmbuf_t* shmbuf_init_header(void* mem, uint32_t alloc_size);
[[nodiscard]] uint8_t* shmbuf_data(shmbuf_t* ring);
[[nodiscard]] int32_t shmbuf_write_w_size_pad(shmbuf_t* ring, const uint8_t* data, int32_t size);
[[nodiscard]] int32_t shmbuf_read_w_size_pad(shmbuf_t* ring, int32_t offset, uint8_t* dst, int32_t capacity,
                                             int32_t* next);
