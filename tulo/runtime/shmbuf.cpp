/*
 * Passes variable-sized packets from a writer to a reader through rings in memory, one ring for
 * each configured direction, medium and sub-index. A record is a size field followed by the
 * payload and padding. The writer copies a record in and then moves the write offset; the reader
 * checks and copies it, then moves the read offset, which gives the space back. Equal offsets mean
 * an empty ring. The lock and sync semaphores stand beside the rings and are not taken by the read
 * and write calls, so callers use them where they need them. shmbuf_init must succeed before the
 * set is used.
 */
#include "tulo/runtime/shmbuf.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "tulo/runtime/bigmem.h"
#include "tulo/runtime/dblog.h"
#include "tulo_common_lin.h"

namespace {

constexpr const char* TAG = "TU_SHM";

[[nodiscard]] bool selection_ok(uint32_t dir, uint32_t media, uint32_t ch, uint32_t sub) {
  return dir < SHMBUF_DIR_NUM && media < SHMBUF_MEDIA_NUM && ch < SHMBUF_CH_NUM && sub < SHMBUF_SUB_NUM;
}

// Gives null both for indices out of range and for a semaphore that was not created, so callers
// need one test only.
tusem_t* sem_of(tusem_t* const (&sems)[SHMBUF_DIR_NUM][SHMBUF_MEDIA_NUM][SHMBUF_CH_NUM][SHMBUF_SUB_NUM],
                uint32_t dir, uint32_t media, uint32_t ch, uint32_t sub) {
  return selection_ok(dir, media, ch, sub) ? sems[dir][media][ch][sub] : nullptr;
}

// The offset is not checked here; the caller must have bounded it first. The copy through memcpy
// avoids reading the size through a cast pointer.
uint32_t rec_size(const shmbuf_t* ring, uint32_t offset) {
  uint32_t s;
  memcpy(&s, reinterpret_cast<const uint8_t*>(ring) + ring->data_offset + offset, sizeof s);
  return s;
}

// The header was built with placement new inside the block, so it is destroyed by hand before the
// block goes back to its allocator.
void free_ring(shmbuf_t* ring) {
  if (ring == nullptr) return;
  ring->~shmbuf_t();
  tulo_bigmem_free(ring);
}

// The log shows a shortened caller name made of its first two characters and its last one:
// shmbuf_unlock appears as sh_k. The caller name therefore needs at least two characters.
[[nodiscard]] int32_t post_logged(tusem_t* sem, const char* caller, int line) {
  if (tusem_post_internal(sem) == 1) return 1;
  dblog_printf("UNKWN", DBLOG_WARNING, "%c%c_%c: line %d error tusem_post_internal", caller[0], caller[1],
               caller[strlen(caller) - 1], line);
  return -1;
}

}  // namespace

bool shmbuf_room(uint32_t size, uint32_t w, uint32_t r, uint32_t s) {
  uint32_t area = shmbuf_data_area(s);
  // The writer has wrapped and must stay below the reader. The comparison is strict because a
  // write offset that reached r would read as empty. The sum is 64-bit so that it cannot overflow.
  if (w < r) return static_cast<uint64_t>(w) + area + SHMBUF_MAX_DATA_SIZE < r;
  // Wrapping lands below r, and w always has room for the largest record.
  if (r > 0) return true;
  // Reader at 0: a write offset that wrapped onto it would make a full ring
  // look empty.
  return static_cast<uint64_t>(w) + SHMBUF_REC_HDR_SIZE + area + SHMBUF_MAX_REC_SIZE <= size;
}

// Returns 1 for room, 0 for none and -1 without a ring. It is meant for the writing side: the
// write offset is loaded relaxed, as in the write itself, while the acquire on the read offset
// pairs with the reader's release.
int32_t shmbuf_check_room(shmbuf_t* ring, uint32_t s) {
  if (ring == nullptr) return -1;
  return shmbuf_room(ring->size, ring->write_offset.load(std::memory_order_relaxed),
                     ring->read_offset.load(std::memory_order_acquire), s)
             ? 1
             : 0;
}

shmbuf_t* shmbuf_init_header(void* mem, uint32_t alloc_size) {
  // Aligning the data start can cost up to 15 bytes, so 16 are added to the minimum; what is left
  // still holds one record of the largest size.
  if (mem == nullptr || alloc_size < SHMBUF_HDR_SIZE + 16 + SHMBUF_MAX_REC_SIZE) return nullptr;
  auto base = reinterpret_cast<uintptr_t>(mem);
  // Rounds up to the next multiple of 16: a header ending at 0x1008 puts the data at 0x1010, and
  // one ending at 0x1010 leaves it there.
  uintptr_t data = (base + SHMBUF_HDR_SIZE + 15) & ~static_cast<uintptr_t>(15);
  auto* ring = new (mem) shmbuf_t{};
  ring->data_offset = static_cast<uint32_t>(data - base);
  // The size covers the data area alone, and the offsets count from its start, not from the start
  // of the block.
  ring->size = alloc_size - ring->data_offset;
  return ring;
}

uint8_t* shmbuf_data(shmbuf_t* ring) { return reinterpret_cast<uint8_t*>(ring) + ring->data_offset; }

// Returns 1 on success and also when the set is already initialised, -1 on failure. Each failure
// inside the loops goes through shmbuf_fin, so no half-built set is left behind.
int32_t shmbuf_init(shmbuf_set_t* set, uint32_t shmid) {
  if (set == nullptr) return -1;
  if (set->initialised != 0) {
    dblog_printf(TAG, DBLOG_DEBUG, "%s: shmbuf has already existed", "shmbuf_init");
    return 1;
  }
  // The tables are cleared before anything is created, so that shmbuf_fin can tell filled slots
  // from empty ones after an early failure. This must not run on a live set, whose pointers would
  // be lost.
  memset(set->ring, 0, sizeof set->ring);
  memset(set->lock, 0, sizeof set->lock);
  memset(set->sync, 0, sizeof set->sync);
  uint32_t n = set->media_num < SHMBUF_MEDIA_NUM ? set->media_num : SHMBUF_MEDIA_NUM;
  for (uint32_t dir = 0; dir < SHMBUF_DIR_NUM; dir++) {
    for (uint32_t i = 0; i < n; i++) {
      uint32_t m = tulo_media_index(set->media_info[i]);
      uint32_t size = tulo_media_type(set->media_info[i]) == TULO_MEDIA_VIDEO ? SHMBUF_SIZE_VIDEO : SHMBUF_SIZE_OTHER;
      // Direction 0 gets sub-index 0 only; other directions get 0 and 1. A lookup of direction 0
      // with sub-index 1 therefore finds null.
      uint32_t subs = dir == 0 ? 1 : 2;
      for (uint32_t sub = 0; sub < subs; sub++) {
        // The range test must come first because m indexes the table in the second test. That one
        // rejects a medium listed twice, whose second ring would replace the first.
        if (m >= SHMBUF_MEDIA_NUM || set->ring[dir][m][0][sub] != nullptr) {
          dblog_printf(TAG, DBLOG_ERR, "%s: invalid media info 0x%04x", "shmbuf_init", set->media_info[i]);
          shmbuf_fin(set);
          return -1;
        }
        void* mem = tulo_bigmem_calloc(1, size);
        uint32_t key = (shmid << 4) + 4 * dir + m;
        if (mem == nullptr) {
          dblog_printf(TAG, DBLOG_ERR, "%s: malloc error: shmsize %d", "shmbuf_init_each", static_cast<int32_t>(size));
          dblog_printf(TAG, DBLOG_ERR, "shmbuf_init[%d][%d][%d][%d]: shmbuf:error", dir, m, 0, sub);
          shmbuf_fin(set);
          return -1;
        }
        // The ring enters the table before its semaphores are created, so a failure there still
        // lets shmbuf_fin release it.
        set->ring[dir][m][0][sub] = shmbuf_init_header(mem, size);
        if (tusem_create(&set->lock[dir][m][0][sub], key + SHMBUF_SEM_LOCK_KEY, 1) != 1 ||
            tusem_create(&set->sync[dir][m][0][sub], key + SHMBUF_SEM_SYNC_KEY, 1) != 1) {
          dblog_printf(TAG, DBLOG_ERR, "shmbuf_init[%d][%d][%d][%d]: shmbuf:error", dir, m, 0, sub);
          shmbuf_fin(set);
          return -1;
        }
      }
    }
  }
  set->initialised = 1;
  return 1;
}

// Also works on a partly built set, since empty slots are skipped. It walks channel 0 only, the
// one channel shmbuf_init fills. No lock is taken, so both sides must have stopped using the
// rings: pointers from shmbuf_get_ring or shmbuf_get_ptr dangle afterwards.
int32_t shmbuf_fin(shmbuf_set_t* set) {
  if (set == nullptr) return -1;
  set->initialised = 0;
  for (uint32_t dir = 0; dir < SHMBUF_DIR_NUM; dir++) {
    for (uint32_t m = 0; m < SHMBUF_MEDIA_NUM; m++) {
      for (uint32_t sub = 0; sub < SHMBUF_SUB_NUM; sub++) {
        free_ring(set->ring[dir][m][0][sub]);
        set->ring[dir][m][0][sub] = nullptr;
        if (set->lock[dir][m][0][sub] != nullptr) tusem_close(&set->lock[dir][m][0][sub]);
        if (set->sync[dir][m][0][sub] != nullptr) tusem_close(&set->sync[dir][m][0][sub]);
      }
    }
  }
  return 1;
}

// The common lookup for the calls below that work on a ring. An index out of range and an unfilled
// slot give the same null and the same log line.
shmbuf_t* shmbuf_get_ring(shmbuf_set_t* set, uint32_t dir, uint32_t media, uint32_t ch, uint32_t sub) {
  shmbuf_t* ring = nullptr;
  if (set != nullptr && selection_ok(dir, media, ch, sub)) ring = set->ring[dir][media][ch][sub];
  if (ring == nullptr)
    dblog_printf(TAG, DBLOG_ERR, "%s[%u][%u][%u][%u]: shmbuf is NULL", "shmbuf_get_ring", dir, media, ch, sub);
  return ring;
}

// The relaxed load yields a position only; it does not make the record bytes before it visible. A
// reader gets that from the acquire load in shmbuf_read_w_size_pad.
int32_t shmbuf_get_write_offset(shmbuf_set_t* set, uint32_t dir, uint32_t media, uint32_t ch, uint32_t sub) {
  shmbuf_t* ring = shmbuf_get_ring(set, dir, media, ch, sub);
  return ring == nullptr ? -1 : static_cast<int32_t>(ring->write_offset.load(std::memory_order_relaxed));
}

int32_t shmbuf_get_read_offset(shmbuf_set_t* set, uint32_t dir, uint32_t media, uint32_t ch, uint32_t sub) {
  shmbuf_t* ring = shmbuf_get_ring(set, dir, media, ch, sub);
  return ring == nullptr ? -1 : static_cast<int32_t>(ring->read_offset.load(std::memory_order_relaxed));
}

// Moves the write position without writing a record. Setting it equal to the read offset makes the
// ring empty, and whatever lies between the reader and the new position counts as published.
int32_t shmbuf_set_write_offset(shmbuf_set_t* set, uint32_t dir, uint32_t media, uint32_t ch, uint32_t sub,
                                int32_t offset) {
  shmbuf_t* ring = shmbuf_get_ring(set, dir, media, ch, sub);
  if (ring == nullptr) return -1;
  // The writer writes a whole record at its offset, so only a record
  // position is accepted: 16-byte aligned with room for the largest record.
  if (offset < 0 || static_cast<uint64_t>(offset) + SHMBUF_MAX_REC_SIZE > ring->size || offset % 16 != 0) {
    dblog_printf(TAG, DBLOG_ERR, "%s: offset:%d > bufsize:%d or under 0\n", "shmbuf_set_write_offset", offset,
                 static_cast<int32_t>(ring->size));
    return -1;
  }
  ring->write_offset.store(static_cast<uint32_t>(offset), std::memory_order_release);
  return 1;
}

// Gives the writer the space up to this offset without reading it, because shmbuf_room measures
// against this value. The release store pairs with the writer's acquire load.
int32_t shmbuf_set_read_offset(shmbuf_set_t* set, uint32_t dir, uint32_t media, uint32_t ch, uint32_t sub,
                               int32_t offset) {
  shmbuf_t* ring = shmbuf_get_ring(set, dir, media, ch, sub);
  if (ring == nullptr) return -1;
  if (offset < 0 || static_cast<uint32_t>(offset) >= ring->size) {
    dblog_printf(TAG, DBLOG_ERR, "%s: offset:%d > bufsize:%d\n", "shmbuf_set_read_offset", offset,
                 static_cast<int32_t>(ring->size));
    return -1;
  }
  ring->read_offset.store(static_cast<uint32_t>(offset), std::memory_order_release);
  return 1;
}

// Takes the offset of a record and returns the address of its payload, past the size field. The
// pointer leads into the ring itself, so the bytes may be overwritten once the read offset has
// moved beyond the record.
uint8_t* shmbuf_get_ptr(shmbuf_set_t* set, uint32_t dir, uint32_t media, uint32_t ch, uint32_t sub,
                        int32_t offset) {
  shmbuf_t* ring = shmbuf_get_ring(set, dir, media, ch, sub);
  if (ring == nullptr) return nullptr;
  // At least one payload byte must lie inside the data area, hence the comparison with >= after
  // adding the header.
  if (offset < 0 || static_cast<uint64_t>(offset) + SHMBUF_REC_HDR_SIZE >= ring->size) {
    dblog_printf(TAG, DBLOG_ERR, "%s: offset:%d > bufsize:%d\n", "shmbuf_get_ptr",
                 static_cast<int32_t>(static_cast<int64_t>(offset) + SHMBUF_REC_HDR_SIZE),
                 static_cast<int32_t>(ring->size));
    return nullptr;
  }
  return shmbuf_data(ring) + offset + SHMBUF_REC_HDR_SIZE;
}

int32_t shmbuf_clear_pktcnt(shmbuf_set_t* set, uint32_t dir, uint32_t media, uint32_t ch, uint32_t sub) {
  shmbuf_t* ring = shmbuf_get_ring(set, dir, media, ch, sub);
  if (ring == nullptr) return -1;
  ring->pktcnt = 0;
  return 1;
}

// Returns the count after the increment, so the first call after a clear gives 1.
int32_t shmbuf_inc_pktcnt(shmbuf_set_t* set, uint32_t dir, uint32_t media, uint32_t ch, uint32_t sub) {
  shmbuf_t* ring = shmbuf_get_ring(set, dir, media, ch, sub);
  if (ring == nullptr) return -1;
  return static_cast<int32_t>(++ring->pktcnt);
}

// Passes on the result of tusem_wait, or -1 when there is no semaphore. Each successful lock needs
// one shmbuf_unlock with the same four indices.
int32_t shmbuf_lock(shmbuf_set_t* set, uint32_t dir, uint32_t media, uint32_t ch, uint32_t sub) {
  tusem_t* sem = set == nullptr ? nullptr : sem_of(set->lock, dir, media, ch, sub);
  if (sem == nullptr) return -1;
  return tusem_wait(sem, -1);
}

int32_t shmbuf_unlock(shmbuf_set_t* set, uint32_t dir, uint32_t media, uint32_t ch, uint32_t sub) {
  tusem_t* sem = set == nullptr ? nullptr : sem_of(set->lock, dir, media, ch, sub);
  if (sem == nullptr) return -1;
  return post_logged(sem, __func__, __LINE__);
}

int32_t shmbuf_sync_wait(shmbuf_set_t* set, uint32_t dir, uint32_t media, uint32_t ch, uint32_t sub,
                         int32_t timeout_ms) {
  tusem_t* sem = set == nullptr ? nullptr : sem_of(set->sync, dir, media, ch, sub);
  if (sem == nullptr) return -1;
  int32_t r = tusem_wait(sem, timeout_ms);
  // A timeout is logged but still returned as -3, so callers can tell it from other failures.
  if (r == -3)
    dblog_printf(TAG, DBLOG_WARNING, "%s: Connection timed out. timeout_ms %d", "shmbuf_sync_wait", timeout_ms);
  return r;
}

int32_t shmbuf_sync_post(shmbuf_set_t* set, uint32_t dir, uint32_t media, uint32_t ch, uint32_t sub) {
  tusem_t* sem = set == nullptr ? nullptr : sem_of(set->sync, dir, media, ch, sub);
  if (sem == nullptr) return -1;
  return tusem_post_internal(sem) == 1 ? 1 : -1;
}

// Wipes the records but leaves both offsets as they are. A record that was still unread then has
// size 0, which the read call refuses.
int32_t shmbuf_clear_data(shmbuf_set_t* set, uint32_t dir, uint32_t media, uint32_t ch, uint32_t sub) {
  shmbuf_t* ring = shmbuf_get_ring(set, dir, media, ch, sub);
  if (ring == nullptr) return -1;
  memset(shmbuf_data(ring), 0, ring->size);
  return 1;
}

int32_t shmbuf_write_pkt_shm(shmbuf_set_t* set, uint32_t dir, uint32_t media, uint32_t ch, uint32_t sub,
                             const uint8_t* data, int32_t size) {
  shmbuf_t* ring = shmbuf_get_ring(set, dir, media, ch, sub);
  int32_t r = ring == nullptr ? -1 : shmbuf_write_w_size_pad(ring, data, size);
  // A busy result stays silent here, otherwise this line would undo the log limit kept in
  // shmbuf_write_w_size_pad.
  if (r < 0 && r != SHMBUF_ERR_BUSY)
    dblog_printf(TAG, DBLOG_ERR, "%s[%d][%d][%d]: error %d", "shmbuf_write_pkt_shm", dir, media, ch, r);
  return r;
}

// Without a ring the inner call is skipped, so *next keeps the caller's value.
int32_t shmbuf_read_pkt_shm(shmbuf_set_t* set, uint32_t dir, uint32_t media, uint32_t ch, uint32_t sub,
                            int32_t offset, uint8_t* dst, int32_t capacity, int32_t* next) {
  shmbuf_t* ring = shmbuf_get_ring(set, dir, media, ch, sub);
  int32_t r = ring == nullptr ? -1 : shmbuf_read_w_size_pad(ring, offset, dst, capacity, next);
  if (r < 0)
    dblog_printf(TAG, DBLOG_ERR, "%s[%d][%d][%d]: error r_offset:%d", "shmbuf_read_pkt_shm", dir, media, ch, offset);
  return r;
}

// Returns the new write offset on success, not a byte count. Sizes from 1 to SHMBUF_MAX_PKT_SIZE
// are accepted, and nothing in the data area changes on failure.
int32_t shmbuf_write_w_size_pad(shmbuf_t* ring, const uint8_t* data, int32_t size) {
  if (ring == nullptr) return -1;
  if (size >= static_cast<int32_t>(SHMBUF_MAX_PKT_SIZE + 1)) {
    dblog_printf(TAG, DBLOG_ERR, "%s: data+pad is larger than SHMBUF_MAX_DATA_SIZE %d\n", "shmbuf_write_w_size_pad",
                 static_cast<int32_t>(shmbuf_data_area(static_cast<uint32_t>(size))));
    return -1;
  }
  if (size <= 0) {
    dblog_printf(TAG, DBLOG_ERR, "%s: datasize is too small: %d\n", "shmbuf_write_w_size_pad", size);
    return -1;
  }
  uint32_t s = static_cast<uint32_t>(size);
  uint32_t area = shmbuf_data_area(s);
  uint32_t rec_len = SHMBUF_REC_HDR_SIZE + area;
  uint32_t w = ring->write_offset.load(std::memory_order_relaxed);  // own word
  // Acquire pairs with the reader's release: once space appears free, the reader has finished
  // copying out of it.
  uint32_t r = ring->read_offset.load(std::memory_order_acquire);
  if (!shmbuf_room(ring->size, w, r, s)) {
    tmv now;
    tmv_get(&now);
    // Limits the log for a full ring. If three writes fail in a row within the interval, the first
    // logs and returns -1, and the next two return busy and raise err_count to 2. The first
    // failure after the interval logs that 2 and starts again from 0.
    if (ring->err_flag != 0 && now.sec - ring->err_time.sec < SHMBUF_ERRLOG_INTVAL_SEC) {
      ring->err_count++;
      return SHMBUF_ERR_BUSY;
    }
    dblog_printf(TAG, DBLOG_ERR,
                 "%s: reader dont read data yet. read %d write %d size+pad %d bufsize %d err_cnt %u. restrict errlog "
                 "intval %d(sec)\n",
                 "shmbuf_write_w_size_pad", static_cast<int32_t>(r), static_cast<int32_t>(w),
                 static_cast<int32_t>(area + SHMBUF_REC_HDR_SIZE), static_cast<int32_t>(ring->size), ring->err_count,
                 SHMBUF_ERRLOG_INTVAL_SEC);
    ring->err_count = 0;
    ring->err_time = now;
    ring->err_flag = 1;
    return -1;
  }
  uint8_t* rec = shmbuf_data(ring) + w;
  memcpy(rec, &s, sizeof s);
  // With null data the size is still written and the record published, and the payload keeps the
  // bytes already in the ring.
  if (data != nullptr) memcpy(rec + SHMBUF_REC_HDR_SIZE, data, s);
  uint32_t next = shmbuf_next_pos(w, rec_len, ring->size);
  ring->write_offset.store(next, std::memory_order_release);  // publishes the record
  return static_cast<int32_t>(next);
}

// Returns the payload size and releases the record. The offset is not compared with the ring's own
// read offset, so the caller must carry *next from one read to the next.
int32_t shmbuf_read_w_size_pad(shmbuf_t* ring, int32_t offset, uint8_t* dst, int32_t capacity, int32_t* next) {
  // Set before any check, so a failed read leaves the caller at the same record.
  if (next != nullptr) *next = offset;
  if (ring == nullptr) return -1;
  // Only record positions: 16-byte aligned, with room for the largest
  // record, so nothing below reads outside the data area.
  if (offset < 0 || static_cast<uint64_t>(offset) + SHMBUF_MAX_REC_SIZE > ring->size || offset % 16 != 0) {
    dblog_printf(TAG, DBLOG_ERR, "%s: wrong r_offset %u bufsize %u\n", "shmbuf_read_w_size_pad",
                 static_cast<uint32_t>(offset), ring->size);
    return -1;
  }
  uint32_t off = static_cast<uint32_t>(offset);
  // Acquire before touching the record: pairs with the writer's release.
  uint32_t w = ring->write_offset.load(std::memory_order_acquire);
  if (w == off) {
    // Nothing is published at the write offset; its bytes may be being
    // written right now, so not even the size field is read.
    dblog_printf(TAG, DBLOG_ERR, "%s: not finished to write yet. read %d write %d size+pad %d\n",
                 "shmbuf_read_w_size_pad", offset, static_cast<int32_t>(w), 0);
    return -1;
  }
  uint32_t s = rec_size(ring, off);
  // Padding is always added, even to a multiple of 16: 20 gives 32, and 32 gives 48. The sum is
  // 64-bit so that a damaged size near the 32-bit limit cannot wrap to a small one.
  uint64_t area = static_cast<uint64_t>(s) + 16 - (s % 16);
  // The whole record, header included, must lie below the write offset;
  // a written record always ends at or before it.
  if (w >= off && off + SHMBUF_REC_HDR_SIZE + area > w) {
    dblog_printf(TAG, DBLOG_ERR, "%s: not finished to write yet. read %d write %d size+pad %d\n",
                 "shmbuf_read_w_size_pad", offset, static_cast<int32_t>(w),
                 static_cast<int32_t>(area + SHMBUF_REC_HDR_SIZE));
    return -1;
  }
  auto ss = static_cast<int32_t>(s);
  // A capacity of 0 skips this test, so a call with null dst and capacity 0 drops the record
  // without copying it.
  if (capacity > 0 && s > static_cast<uint32_t>(capacity)) {
    dblog_printf(TAG, DBLOG_ERR, "%s: size > datasize %d %d\n", "shmbuf_read_w_size_pad", ss, capacity);
    return -1;
  }
  // Together with the position check above, this keeps the copy inside the data area even if the
  // size field is damaged.
  if (s > SHMBUF_MAX_DATA_SIZE) {
    dblog_printf(TAG, DBLOG_ERR, "%s: size>SHMBUF_MAX_DATA_SIZE %d %d\n", "shmbuf_read_w_size_pad", ss,
                 static_cast<int32_t>(SHMBUF_MAX_DATA_SIZE));
    return -1;
  }
  if (s == 0) {
    dblog_printf(TAG, DBLOG_ERR, "%s: size is too small %d\n", "shmbuf_read_w_size_pad", ss);
    return -1;
  }
  if (dst != nullptr) {
    // A destination without a capacity cannot be checked: refused.
    if (capacity < ss) {
      dblog_printf(TAG, DBLOG_ERR, "%s: size > datasize %d %d\n", "shmbuf_read_w_size_pad", ss, capacity);
      return -1;
    }
    memcpy(dst, shmbuf_data(ring) + off + SHMBUF_REC_HDR_SIZE, s);
  }
  uint32_t n = shmbuf_next_pos(off, SHMBUF_REC_HDR_SIZE + static_cast<uint32_t>(area), ring->size);
  ring->read_offset.store(n, std::memory_order_release);  // frees the record for the writer
  if (next != nullptr) *next = static_cast<int32_t>(n);
  return ss;
}
