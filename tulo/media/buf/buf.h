// Packet store: one byte arena used as a circular heap plus a circular table
// of entries recording the blocks in use. Blocks are placed in arrival order
// at a write cursor and may be freed in any order; room comes back only from
// the oldest end, so the store is a FIFO that tolerates holes. Nothing is
// allocated after buf_init.
//
// No lock: a store belongs to one owning buffer (send ring, RTCP queue,
// receive and forward buffers) and is used under that owner's discipline.
#pragma once

#include <cstdint>

// Largest entry table of a buffer built on the store.
constexpr int32_t TUBUF_ENT_MAX = 65535;

struct buf_entry_t {
  uint32_t exist;  // 1 while the block is held
  uint32_t size;   // bytes reserved for the block
  uint8_t* ptr;    // first byte of the block in the arena
};

struct buf_t {
  int32_t bufsize;           // arena bytes
  uint8_t* buf;              // the arena
  int32_t entsize;           // slots in the entry table
  buf_entry_t* ent;          // the entry table
  uint8_t* cur_ptr;          // where the next block starts (if it fits before the end)
  buf_entry_t* cur_ent;      // slot of the next block
  buf_entry_t* deleted_ent;  // slot just before the oldest held block
  uint8_t* deleted_ptr;      // last byte of the freed region at the old end; never written
};

// Results: 1 success, -1 missing handle or argument outside the store,
// -2 store full (no free slot or no room in the arena).

// Null on failure (logged). At most entsize - 1 blocks are held at once.
[[nodiscard]] buf_t* buf_init(int32_t bufsize, int32_t entsize);
void buf_fin(buf_t* b);
// Frees every slot and restores the initial cursors; the arena is kept.
void buf_reset(buf_t* b);

// Records a block the caller has already placed at data.
[[nodiscard]] int32_t buf_add_entry(buf_t* b, uint8_t* data, int32_t size, buf_entry_t** out);
// Places a block of bufsize bytes, copies len (<= bufsize) bytes into it and
// records it. On a refusal nothing changes.
[[nodiscard]] int32_t buf_save_packet(buf_t* b, const uint8_t* data, int32_t len, int32_t bufsize, buf_entry_t** out);
// Multi-piece saves: the pieces are copied back to back. Null when refused.
[[nodiscard]] buf_entry_t* buf_save_h_xh_pl(buf_t* b, const uint8_t* hdr, int32_t hdr_len, const uint8_t* xhdr,
                                            int32_t xhdr_len, const uint8_t* pl, int32_t pl_len);
[[nodiscard]] buf_entry_t* buf_save_h_xh_plh_plb(buf_t* b, const uint8_t* hdr, int32_t hdr_len, const uint8_t* xhdr,
                                                 int32_t xhdr_len, const uint8_t* plh, int32_t plh_len,
                                                 const uint8_t* plb, int32_t plb_len);

// Frees one block (any block). Its bytes come back once every older block
// has been freed too.
[[nodiscard]] int32_t buf_del_entry(buf_t* b, buf_entry_t* del_ent);
[[nodiscard]] int32_t buf_delete_packet(buf_t* b, buf_entry_t* del_ent);

// 1 when a block of size bytes has no room, else 0.
[[nodiscard]] int32_t buf_is_full(buf_t* b, int32_t size);

// Raw copies at a byte offset of the arena.
[[nodiscard]] int32_t buf_write_at(buf_t* b, int32_t offset, const void* src, int32_t len);
[[nodiscard]] int32_t buf_read_at(buf_t* b, int32_t offset, void* dst, int32_t len);
