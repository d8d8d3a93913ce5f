// The packet-ring object of a library instance: the rings through which the
// encoder task of a media hands each frame's packet list to the controller
// thread (direction 0), and the controller hands received packets on
// (direction 1). Passed around as a tulo_obj_t {object, size}; every entry
// checks the size.
//
// Threads: the main thread creates the object before the controller and the
// encoder tasks start; the encoder tasks only confirm it; the controller
// destroys it when it ends. A ring of direction 0 is written by its encoder
// task and read by the controller without a lock: the writer sends its
// notice only after the list is in the ring, and the ring offsets order the
// record bytes (shmbuf.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "tulo/runtime/shmbuf.h"
#include "tulo/runtime/tulo_msg.h"
#include "tulo_common_lin.h"

constexpr int32_t SHMBUF_MAX_PKTNUM = 100;

// Packet-list notice: the payload with which an encoder task tells the base
// task that a list is in its media's ring (video, audio and FECC lists).
struct tulo_pktlist_msg_t {
  tusumsg_cmn_t cmn;       // media index, media type, connection 0xFF, stream id of the list
  uint32_t pktnum;         // 1 to 100
  uint32_t read_arg;       // post flag of the read; the encoder sends 0
  int32_t offset;          // ring offset of the first packet
  uint32_t idr;            // 1 when the list holds an IDR picture
  uint32_t reserved;       // 0
  uint8_t frame_info[16];  // from the packetizer, passed on unchanged
};
static_assert(sizeof(tulo_pktlist_msg_t) == 40, "packet-list notice is 40 bytes");
static_assert(offsetof(tulo_pktlist_msg_t, pktnum) == 4 && offsetof(tulo_pktlist_msg_t, read_arg) == 8 &&
                  offsetof(tulo_pktlist_msg_t, offset) == 12 && offsetof(tulo_pktlist_msg_t, idr) == 16 &&
                  offsetof(tulo_pktlist_msg_t, frame_info) == 24,
              "packet-list notice layout");

// What the reader of a media's ring of direction 0 (the send path on
// tuCtrM and tuFecE) holds back beyond the ring, for its writer (the
// media's encoder task) to weigh a frame against before it takes it:
// `held` bytes wait to be sent, and `budget` bytes are as many as it
// sends within the receiver's buffer time (0: no bound, the media sends at
// once). Written and read without a lock; each word is the latest.
struct tulo_shm_backlog_t {
  uint32_t unread;  // bytes of the ring's records the reader has still to read
  uint32_t held;
  uint32_t budget;
};

struct tulo_shm_t {
  shmbuf_set_t set;  // initialised flag, rings, semaphores, media infos
  std::atomic<uint32_t> held[SHMBUF_MEDIA_NUM];  // tulo_shm_backlog_t, per media of direction 0
  std::atomic<uint32_t> budget[SHMBUF_MEDIA_NUM];
};

// Object and packet lists
[[nodiscard]] int32_t tulo_shm_init(tulo_obj_t* obj, uint32_t shmid, const uint16_t* media_infos, uint32_t media_num);
int32_t tulo_shm_fin(tulo_obj_t* obj);
// Writes a packet list whole or not at all; returns the ring offset of its
// first packet, -1, or SHMBUF_ERR_BUSY (ring full, not logged).
[[nodiscard]] int32_t tulo_shm_write_pktlist(const tulo_obj_t* obj, uint32_t dir, uint8_t media, uint8_t ch,
                                             uint32_t sub, uint8_t* const* pkts, const uint32_t* sizes, int32_t pktnum,
                                             uint32_t sync, int32_t timeout_ms);
// 1 when the ring has room now for a list of pktnum records of the given
// sizes (as tulo_shm_write_pktlist would place them), 0 when not yet, -1
// for a bad object or ring. Logs nothing: a writer may ask again and
// again while the reader drains.
[[nodiscard]] int32_t tulo_shm_write_room(const tulo_obj_t* obj, uint32_t dir, uint8_t media, uint8_t ch, uint32_t sub,
                                          const uint32_t* sizes, int32_t pktnum);
// Room for pktnum records of at most size bytes each: 1 when the ring has
// it now, 0 when not yet (the reader has still to read what lies there), 2
// when the ring could not hold them even once the reader caught up (from
// where the writer stands), -1 for a bad object, ring or size. Logs
// nothing.
[[nodiscard]] int32_t tulo_shm_write_room_for(const tulo_obj_t* obj, uint32_t dir, uint8_t media, uint8_t ch,
                                              uint32_t sub, uint32_t size, uint32_t pktnum);
// The reader of media's ring of direction 0: what it holds back beyond the
// ring (tulo_shm_backlog_t), stored for the writer. Logs nothing.
void tulo_shm_set_backlog(const tulo_obj_t* obj, uint8_t media, uint32_t held, uint32_t budget);
// The writer of media's ring of direction 0: its unread bytes (records
// with their headers; past a wrap up to one record's room more) and what
// the reader last said it holds back. 1, or -1 for a bad object or ring
// (*out zero).
[[nodiscard]] int32_t tulo_shm_backlog(const tulo_obj_t* obj, uint8_t media, tulo_shm_backlog_t* out);
// Rolls the write offset back to offset; with post set also posts the
// ring's sync semaphore.
[[nodiscard]] int32_t tulo_shm_delete_written_pkts(const tulo_obj_t* obj, uint32_t dir, uint8_t media, uint8_t ch,
                                                   uint32_t sub, int32_t offset, int32_t post);
// Reads pktnum records from offset into bufs (capacity bytes each); sizes
// get the data sizes (-1 for the record that failed). 1 or -1.
[[nodiscard]] int32_t tulo_shm_read_pktlist(const tulo_obj_t* obj, uint32_t dir, uint8_t media, uint8_t ch,
                                            uint32_t sub, int32_t offset, uint8_t* const* bufs, uint32_t* sizes,
                                            int32_t pktnum, int32_t capacity, uint32_t post);

// Zero-copy interface: a writer builds packets in place, a reader looks at
// them in place; the ring's lock semaphore keeps the two apart.
[[nodiscard]] int32_t tulo_shm_write_lock(const tulo_obj_t* obj, uint32_t dir, uint8_t media, uint8_t ch, uint32_t sub,
                                          uint32_t sync, int32_t timeout_ms);
[[nodiscard]] int32_t tulo_shm_write_start(const tulo_obj_t* obj, uint32_t dir, uint8_t media, uint8_t ch, uint32_t sub,
                                           uint32_t sync, int32_t timeout_ms);
[[nodiscard]] uint8_t* tulo_shm_write_get_packet_ptr(const tulo_obj_t* obj, uint32_t dir, uint8_t media, uint8_t ch,
                                                     uint32_t sub, int32_t size);
// Where the next record's data will lie, for up to SHMBUF_MAX_PKT_SIZE
// bytes; null when the ring has no room for them yet.
[[nodiscard]] uint8_t* tulo_shm_write_get_packet_ptr_wo_pktsize(const tulo_obj_t* obj, uint32_t dir, uint8_t media,
                                                                uint8_t ch, uint32_t sub);
[[nodiscard]] int32_t tulo_shm_write_set_pktsize(const tulo_obj_t* obj, uint32_t dir, uint8_t media, uint8_t ch,
                                                 uint32_t sub, int32_t size);
[[nodiscard]] int32_t tulo_shm_write_unlock(const tulo_obj_t* obj, uint32_t dir, uint8_t media, uint8_t ch,
                                            uint32_t sub);
[[nodiscard]] int32_t tulo_shm_read_lock(const tulo_obj_t* obj, uint32_t dir, uint8_t media, uint8_t ch, uint32_t sub,
                                         int32_t offset);
[[nodiscard]] uint8_t* tulo_shm_read_get_packet_ptr(const tulo_obj_t* obj, uint32_t dir, uint8_t media, uint8_t ch,
                                                    uint32_t sub, int32_t offset, int32_t* size, int32_t* next);
[[nodiscard]] int32_t tulo_shm_read_unlock(const tulo_obj_t* obj, uint32_t dir, uint8_t media, uint8_t ch, uint32_t sub,
                                           uint32_t post);
[[nodiscard]] int32_t tulo_shm_post(const tulo_obj_t* obj, uint32_t dir, uint8_t media, uint8_t ch, uint32_t sub,
                                    uint32_t post);
