/*
 * Carries packet lists between threads through the rings of a shared-memory set held by one
 * tulo_shm_t behind a tulo_obj_t. A writer either copies a whole list in, getting back the ring
 * offset of its first record, or reserves records and fills them in place; the reader starts from
 * that offset and follows it from record to record. Two semaphores per ring take part: a sync
 * semaphore that a writer may wait on and a reader may post, and a lock held around in-place work.
 * The room queries replay the placement of records on copies of the offsets and change nothing.
 * Most entries first resolve the object with SHM_OF, which logs a bad one; the backlog pair tests
 * it silently.
 */
#include "tulo/runtime/tulo_shm.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "tulo/runtime/dblog.h"

namespace {

constexpr const char* TAG = "TU_SMA";
constexpr const char* TAG_CHECK = "TU_COMM";

// Turns the passed-around object into its tulo_shm_t, or null after a failed size check or an
// empty pointer. func, func_size and line belong to the calling entry, so the log names the place
// that was handed the bad object.
tulo_shm_t* shm_of(const tulo_obj_t* obj, const char* func, std::size_t func_size, int line) {
  if (tulo_obj_check(obj, sizeof(tulo_shm_t), TAG_CHECK, func, func_size, line) != 1) return nullptr;
  if (obj->ptr == nullptr) {
    dblog_printf(TAG_CHECK, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", func[0], func[1],
                 tulo_detail::fn_last(func, func_size), line);
    return nullptr;
  }
  return static_cast<tulo_shm_t*>(obj->ptr);
}
// Has to be a macro: __func__ and __LINE__ must expand in the calling entry, and sizeof needs the
// name as an array there, not as a pointer.
#define SHM_OF(obj) shm_of((obj), __func__, sizeof(__func__), __LINE__)

// Failed post of a sync semaphore: both lines, as every poster logs them.
void log_post_error(const char* func, int line) {
  // The short form keeps the first two characters and the last one of the function name:
  // tulo_shm_post is logged as "tu_t".
  dblog_printf("UNKWN", DBLOG_WARNING, "%c%c_%c: line %d error tusem_post_internal", func[0], func[1],
               func[strlen(func) - 1], line);
  dblog_printf("UNKWN", DBLOG_WARNING, "%s: line %d error tusem_post", func, line);
}

}  // namespace

// Creates the object on the first call; a call on an object that already has its pointer and size
// goes to shmbuf_init on the existing set, and media_infos and media_num are then ignored. A
// failure there leaves the object in place.
int32_t tulo_shm_init(tulo_obj_t* obj, uint32_t shmid, const uint16_t* media_infos, uint32_t media_num) {
  if (obj == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "tulo_shm_init: object is NULL");
    return -1;
  }
  if (obj->ptr != nullptr && obj->size == sizeof(tulo_shm_t)) {
    // An encoder task confirming the object the main thread made.
    dblog_printf(TAG, DBLOG_INFO, "tulo_shm_init: shmid %d", shmid);
    return shmbuf_init(&static_cast<tulo_shm_t*>(obj->ptr)->set, shmid);
  }
  // The empty braces zero held and budget, so a writer that asks for the backlog before the reader
  // has stored one sees 0 for both.
  auto* shm = new (std::nothrow) tulo_shm_t{};
  if (shm == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "tulo_shm_init: malloc error");
    return -1;
  }
  if (media_infos == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "tulo_shm_init: p_media_infos is NULL");
    delete shm;
    return -1;
  }
  // Entries beyond SHMBUF_MEDIA_NUM are dropped without an error, and media_num records the
  // clamped count, not the one passed in.
  uint32_t n = media_num < SHMBUF_MEDIA_NUM ? media_num : SHMBUF_MEDIA_NUM;
  memcpy(shm->set.media_info, media_infos, n * sizeof(uint16_t));
  shm->set.media_num = n;
  dblog_printf(TAG, DBLOG_INFO, "tulo_shm_init: shmid %d", shmid);
  int32_t r = shmbuf_init(&shm->set, shmid);
  if (r != 1) {
    // Nothing half-made is handed out.
    delete shm;
    return r;
  }
  // Set only once the rings are up: pointer and size together are what every other entry takes as
  // a usable object.
  obj->ptr = shm;
  obj->size = sizeof(tulo_shm_t);
  return r;
}

// Frees the object whatever shmbuf_fin returns and passes that result on. Pointer and size are
// cleared, so a second call fails in SHM_OF instead of freeing twice. No other thread may still be
// inside an entry with this object.
int32_t tulo_shm_fin(tulo_obj_t* obj) {
  tulo_shm_t* shm = SHM_OF(obj);
  if (shm == nullptr) return -1;
  dblog_printf(TAG, DBLOG_INFO, "tulo_shm_fin");
  int32_t r = shmbuf_fin(&shm->set);
  delete shm;
  obj->ptr = nullptr;
  obj->size = 0;
  return r;
}

// Copies the list record by record behind the current write offset. An empty list writes nothing
// and returns that offset, though with sync set it still waits first.
int32_t tulo_shm_write_pktlist(const tulo_obj_t* obj, uint32_t dir, uint8_t media, uint8_t ch, uint32_t sub,
                               uint8_t* const* pkts, const uint32_t* sizes, int32_t pktnum, uint32_t sync,
                               int32_t timeout_ms) {
  tulo_shm_t* shm = SHM_OF(obj);
  if (shm == nullptr) return -1;
  if (pktnum > SHMBUF_MAX_PKTNUM) {
    dblog_printf(TAG, DBLOG_ERR, "tulo_shm_write_pktlist[%d][%d][%d]: pktnum:%d is larger than max:%d", dir, media,
                 ch, pktnum, SHMBUF_MAX_PKTNUM);
    return -1;
  }
  if (pktnum > 0 && (pkts == nullptr || sizes == nullptr)) {
    dblog_printf(TAG, DBLOG_ERR, "tulo_shm_write_pktlist[%d][%d][%d]: packet list is NULL", dir, media, ch);
    return -1;
  }
  // Waits before the write offset is read and before anything is written, so a wait that does not
  // succeed leaves the ring as it was and needs no rollback.
  if (sync != 0) {
    int32_t r = shmbuf_sync_wait(&shm->set, dir, media, ch, sub, timeout_ms);
    if (r != 1) return r;
  }
  // Serves twice: as the result that tells the reader where the list begins, and as the point to
  // return to when a later packet fails.
  int32_t start = shmbuf_get_write_offset(&shm->set, dir, media, ch, sub);
  if (start < 0 || pktnum < 1) return start;
  // A size above INT32_MAX would turn negative in the cast below, so it is refused before the
  // call.
  for (int32_t i = 0; i < pktnum; i++) {
    // A null packet would only reserve its record: refused like a bad size.
    int32_t r = pkts[i] == nullptr || sizes[i] > INT32_MAX
                    ? -1
                    : shmbuf_write_pkt_shm(&shm->set, dir, media, ch, sub, pkts[i], static_cast<int32_t>(sizes[i]));
    // Example: in a list of three whose third packet finds no room, the first two are already in
    // the ring; setting the offset back to start drops both. With sync set the rollback also posts
    // the semaphore, giving back what the wait above took, so the next attempt can pass it.
    if (r >= 0) continue;
    // undoing a failed write: the write's failure is what is reported
    (void)tulo_shm_delete_written_pkts(obj, dir, media, ch, sub, start, static_cast<int32_t>(sync));
    if (r == SHMBUF_ERR_BUSY) return SHMBUF_ERR_BUSY;
    dblog_printf(TAG, DBLOG_ERR, "tulo_shm_write_pktlist[%d][%d][%d]: shmbuf_write error. offset_h %d idx %d", dir,
                 media, ch, start, i);
    return -1;
  }
  return start;
}

int32_t tulo_shm_write_room(const tulo_obj_t* obj, uint32_t dir, uint8_t media, uint8_t ch, uint32_t sub,
                            const uint32_t* sizes, int32_t pktnum) {
  tulo_shm_t* shm = SHM_OF(obj);
  if (shm == nullptr || (pktnum > 0 && sizes == nullptr)) return -1;
  shmbuf_t* ring = shmbuf_get_ring(&shm->set, dir, media, ch, sub);
  if (ring == nullptr) return -1;
  // The writes of the list, placed without writing: only this thread moves
  // the write offset, and the reader only makes room.
  uint32_t w = ring->write_offset.load(std::memory_order_relaxed);
  // Read once for the whole list. If the reader moves on meanwhile, this value only understates
  // the room, so an answer of 1 holds until this thread writes.
  const uint32_t r = ring->read_offset.load(std::memory_order_acquire);
  for (int32_t i = 0; i < pktnum; i++) {
    // Sizes are checked as the walk reaches them: when an earlier record does not fit, the answer
    // is 0 even if a later size is invalid.
    if (sizes[i] == 0 || sizes[i] > SHMBUF_MAX_PKT_SIZE) return -1;
    if (!shmbuf_room(ring->size, w, r, sizes[i])) return 0;
    // Steps by header plus data area, not by the bare size, so the next record is tested from
    // where it would really begin.
    w = shmbuf_next_pos(w, SHMBUF_REC_HDR_SIZE + shmbuf_data_area(sizes[i]), ring->size);
  }
  return 1;
}

// Works like tulo_shm_write_room for equal sizes, but also tells a ring that is full for now from
// one where waiting cannot help. A pktnum of 0 gives 1.
int32_t tulo_shm_write_room_for(const tulo_obj_t* obj, uint32_t dir, uint8_t media, uint8_t ch, uint32_t sub,
                                uint32_t size, uint32_t pktnum) {
  tulo_shm_t* shm = SHM_OF(obj);
  if (shm == nullptr || size == 0 || size > SHMBUF_MAX_PKT_SIZE) return -1;
  shmbuf_t* ring = shmbuf_get_ring(&shm->set, dir, media, ch, sub);
  if (ring == nullptr) return -1;
  // The records placed without writing, with the reader where it is and
  // with the reader at the writer (the ring read empty).
  const uint32_t w0 = ring->write_offset.load(std::memory_order_relaxed);
  const uint32_t r = ring->read_offset.load(std::memory_order_acquire);
  const uint32_t rec = SHMBUF_REC_HDR_SIZE + shmbuf_data_area(size);
  // Places pktnum records from w0 against an assumed reader position; w is a local copy, so the
  // two trials below start from the same place.
  auto fits = [&](uint32_t reader) {
    uint32_t w = w0;
    for (uint32_t i = 0; i < pktnum; i++) {
      if (!shmbuf_room(ring->size, w, reader, size)) return false;
      w = shmbuf_next_pos(w, rec, ring->size);
    }
    return true;
  };
  if (fits(r)) return 1;
  // Reader equal to writer means an empty ring. If the list fits then, waiting for the reader is
  // worthwhile (0); if not, the caller needs fewer or smaller records (2).
  return fits(w0) ? 0 : 2;
}

void tulo_shm_set_backlog(const tulo_obj_t* obj, uint8_t media, uint32_t held, uint32_t budget) {
  // Tested by hand because SHM_OF would log. The media bound comes before the index into held and
  // budget.
  if (obj == nullptr || obj->ptr == nullptr || obj->size != sizeof(tulo_shm_t) || media >= SHMBUF_MEDIA_NUM) return;
  tulo_shm_t* shm = static_cast<tulo_shm_t*>(obj->ptr);
  // Two independent stores: a writer asking in between can see the new held beside the old budget,
  // so the pair is an estimate and not a snapshot.
  shm->held[media].store(held, std::memory_order_relaxed);
  shm->budget[media].store(budget, std::memory_order_relaxed);
}

int32_t tulo_shm_backlog(const tulo_obj_t* obj, uint8_t media, tulo_shm_backlog_t* out) {
  if (out == nullptr) return -1;
  *out = tulo_shm_backlog_t{};
  if (obj == nullptr || obj->ptr == nullptr || obj->size != sizeof(tulo_shm_t) || media >= SHMBUF_MEDIA_NUM) return -1;
  tulo_shm_t* shm = static_cast<tulo_shm_t*>(obj->ptr);
  // Looks only at direction 0, channel 0, sub 0 of the media, whereas held and budget are kept per
  // media.
  shmbuf_t* ring = shmbuf_get_ring(&shm->set, 0, media, 0, 0);
  if (ring == nullptr) return -1;
  const uint32_t w = ring->write_offset.load(std::memory_order_relaxed);
  const uint32_t r = ring->read_offset.load(std::memory_order_acquire);
  // Past a wrap the writer stands below the reader: with size 1000, r 900 and w 100 the result is
  // 1000 - 900 + 100 = 200. Equal offsets give 0, that is, an empty ring.
  out->unread = w >= r ? w - r : ring->size - r + w;
  out->held = shm->held[media].load(std::memory_order_relaxed);
  out->budget = shm->budget[media].load(std::memory_order_relaxed);
  return 1;
}

// Valid only while the reader has not been told of the records being dropped. The post is made
// even when the rollback is refused, and a failed post is only logged; the result is that of the
// rollback.
int32_t tulo_shm_delete_written_pkts(const tulo_obj_t* obj, uint32_t dir, uint8_t media, uint8_t ch, uint32_t sub,
                                     int32_t offset, int32_t post) {
  tulo_shm_t* shm = SHM_OF(obj);
  if (shm == nullptr) return -1;
  int32_t r = shmbuf_set_write_offset(&shm->set, dir, media, ch, sub, offset);
  if (post != 0 && shmbuf_sync_post(&shm->set, dir, media, ch, sub) != 1) log_post_error(__func__, __LINE__);
  return r;
}

// Copies records out one after another, each read yielding the offset of the next, so only the
// first offset has to be handed over. The argument checks return before the post at the end.
int32_t tulo_shm_read_pktlist(const tulo_obj_t* obj, uint32_t dir, uint8_t media, uint8_t ch, uint32_t sub,
                              int32_t offset, uint8_t* const* bufs, uint32_t* sizes, int32_t pktnum,
                              int32_t capacity, uint32_t post) {
  tulo_shm_t* shm = SHM_OF(obj);
  if (shm == nullptr) return -1;
  if (pktnum > SHMBUF_MAX_PKTNUM) {
    dblog_printf(TAG, DBLOG_ERR, "tulo_shm_read_pktlist[%d][%d][%d]: pktnum:%d is larger than max:%d", dir, media,
                 ch, pktnum, SHMBUF_MAX_PKTNUM);
    return -1;
  }
  if (pktnum > 0 && (bufs == nullptr || sizes == nullptr)) {
    dblog_printf(TAG, DBLOG_ERR, "tulo_shm_read_pktlist[%d][%d][%d]: packet list is NULL", dir, media, ch);
    return -1;
  }
  int32_t result = 1;
  int32_t off = offset;
  for (int32_t i = 0; i < pktnum; i++) {
    int32_t next = off;
    int32_t r = bufs[i] == nullptr ? -1 : shmbuf_read_pkt_shm(&shm->set, dir, media, ch, sub, off, bufs[i], capacity, &next);
    // A failure is stored as -1 cast to unsigned, 0xFFFFFFFF. Reading stops there, so sizes after
    // the failed entry are not written and must not be used.
    sizes[i] = static_cast<uint32_t>(r);
    if (r < 0) {
      dblog_printf(TAG, DBLOG_ERR, "tulo_shm_read_pktlist[%d][%d][%d]: shmbuf_read error. pkt %d offset %d", dir,
                   media, ch, i, off);
      for (int32_t j = 0; j < i; j++)
        dblog_printf(TAG, DBLOG_ERR, "tulo_shm_read_pktlist[%d][%d][%d]: %d size %d", dir, media, ch, j,
                     static_cast<int32_t>(sizes[j]));
      result = -1;
      break;
    }
    off = next;
  }
  // Reached after a failed read too, so that a writer waiting on the sync semaphore is not held up
  // by one bad record.
  if (post != 0 && shmbuf_sync_post(&shm->set, dir, media, ch, sub) != 1) log_post_error(__func__, __LINE__);
  return result;
}

// Begins an in-place list. Clearing the packet count here is what makes the limit in count_packet
// apply per list, so each new list has to start with this call or with tulo_shm_write_lock.
int32_t tulo_shm_write_start(const tulo_obj_t* obj, uint32_t dir, uint8_t media, uint8_t ch, uint32_t sub,
                             uint32_t sync, int32_t timeout_ms) {
  tulo_shm_t* shm = SHM_OF(obj);
  if (shm == nullptr) return -1;
  if (shmbuf_clear_pktcnt(&shm->set, dir, media, ch, sub) != 1) return -1;
  if (sync != 0) {
    int32_t r = shmbuf_sync_wait(&shm->set, dir, media, ch, sub, timeout_ms);
    if (r < 1) return r;
  }
  return shmbuf_get_write_offset(&shm->set, dir, media, ch, sub);
}

int32_t tulo_shm_write_lock(const tulo_obj_t* obj, uint32_t dir, uint8_t media, uint8_t ch, uint32_t sub,
                            uint32_t sync, int32_t timeout_ms) {
  // The sync wait has to end before the lock is taken: a reader needs the lock in
  // tulo_shm_read_lock before it gets to its post, so waiting with the lock held would keep that
  // post from coming.
  int32_t w = tulo_shm_write_start(obj, dir, media, ch, sub, sync, timeout_ms);
  if (w < 0) return w;
  // No second check is needed: write_start has already returned a negative value for a bad object.
  auto* shm = static_cast<tulo_shm_t*>(obj->ptr);
  if (shmbuf_lock(&shm->set, dir, media, ch, sub) != 1) return -1;
  return w;
}

namespace {
// Counts one handed-out packet; false (logged) beyond a list's limit.
[[nodiscard]] bool count_packet(tulo_shm_t* shm, uint32_t dir, uint8_t media, uint8_t ch, uint32_t sub,
                                const char* func) {
  // The count is raised first and then compared, so the 100th packet of a list passes and the
  // 101st is refused.
  int32_t cnt = shmbuf_inc_pktcnt(&shm->set, dir, media, ch, sub);
  if (cnt < 0) return false;
  if (cnt > SHMBUF_MAX_PKTNUM) {
    dblog_printf(TAG, DBLOG_ERR, "%s[%d][%d][%d]:cnt:%d > SHMBUF_MAX_PKTNUM:%d", func, dir, media, ch, cnt,
                 SHMBUF_MAX_PKTNUM);
    return false;
  }
  return true;
}
}  // namespace

uint8_t* tulo_shm_write_get_packet_ptr(const tulo_obj_t* obj, uint32_t dir, uint8_t media, uint8_t ch, uint32_t sub,
                                       int32_t size) {
  tulo_shm_t* shm = SHM_OF(obj);
  if (shm == nullptr || !count_packet(shm, dir, media, ch, sub, "tulo_shm_write_get_packet_ptr")) return nullptr;
  // Taken before the reservation, because the write moves the offset on; w still names this record
  // when its pointer is formed below.
  int32_t w = shmbuf_get_write_offset(&shm->set, dir, media, ch, sub);
  // With null data the record is reserved at the given size and its bytes are left for the caller
  // to fill in.
  int32_t r = shmbuf_write_pkt_shm(&shm->set, dir, media, ch, sub, nullptr, size);
  if (r < 0) {
    if (r != SHMBUF_ERR_BUSY)
      dblog_printf(TAG, DBLOG_ERR, "tulo_shm_write_get_packet_ptr[%d][%d][%d]:size %d", dir, media, ch, size);
    return nullptr;
  }
  return shmbuf_get_ptr(&shm->set, dir, media, ch, sub, w);
}

// For a packet whose size is known only after it is built: the caller fills the place, then calls
// tulo_shm_write_set_pktsize to make it a record. The write offset does not move in between, so a
// second call before that returns the same place.
uint8_t* tulo_shm_write_get_packet_ptr_wo_pktsize(const tulo_obj_t* obj, uint32_t dir, uint8_t media, uint8_t ch,
                                                  uint32_t sub) {
  tulo_shm_t* shm = SHM_OF(obj);
  if (shm == nullptr || !count_packet(shm, dir, media, ch, sub, "tulo_shm_write_get_packet_ptr_wo_pktsize"))
    return nullptr;
  // The caller writes before the record is reserved: hand out the place
  // only when even the largest packet would not reach unread records.
  shmbuf_t* ring = shmbuf_get_ring(&shm->set, dir, media, ch, sub);
  if (shmbuf_check_room(ring, SHMBUF_MAX_PKT_SIZE) != 1) return nullptr;
  return shmbuf_get_ptr(&shm->set, dir, media, ch, sub, shmbuf_get_write_offset(&shm->set, dir, media, ch, sub));
}

// Second half of the call above: reserves the record where the caller has already put the data,
// null again meaning that nothing is copied. The packet was counted when its place was handed out,
// so it is not counted here.
int32_t tulo_shm_write_set_pktsize(const tulo_obj_t* obj, uint32_t dir, uint8_t media, uint8_t ch, uint32_t sub,
                                   int32_t size) {
  tulo_shm_t* shm = SHM_OF(obj);
  if (shm == nullptr) return -1;
  int32_t r = shmbuf_write_pkt_shm(&shm->set, dir, media, ch, sub, nullptr, size);
  if (r >= 0) return 1;
  if (r == SHMBUF_ERR_BUSY) return SHMBUF_ERR_BUSY;
  dblog_printf(TAG, DBLOG_ERR, "tulo_shm_write_set_pktsize[%d][%d][%d]:size %d", dir, media, ch, size);
  return -1;
}

// Returns 1 once the object is good, whatever the unlock gave; -1 stands for a bad object alone.
int32_t tulo_shm_write_unlock(const tulo_obj_t* obj, uint32_t dir, uint8_t media, uint8_t ch, uint32_t sub) {
  tulo_shm_t* shm = SHM_OF(obj);
  if (shm == nullptr) return -1;
  (void)shmbuf_unlock(&shm->set, dir, media, ch, sub);  // a refused post is logged there
  return 1;
}

// Takes the lock and sets the ring's read offset to the list's first record, the position
// tulo_shm_read_get_packet_ptr compares its own offset with.
int32_t tulo_shm_read_lock(const tulo_obj_t* obj, uint32_t dir, uint8_t media, uint8_t ch, uint32_t sub,
                           int32_t offset) {
  tulo_shm_t* shm = SHM_OF(obj);
  if (shm == nullptr) return -1;
  if (shmbuf_lock(&shm->set, dir, media, ch, sub) != 1) return -1;
  return shmbuf_set_read_offset(&shm->set, dir, media, ch, sub, offset);
}

uint8_t* tulo_shm_read_get_packet_ptr(const tulo_obj_t* obj, uint32_t dir, uint8_t media, uint8_t ch, uint32_t sub,
                                      int32_t offset, int32_t* size, int32_t* next) {
  tulo_shm_t* shm = SHM_OF(obj);
  if (shm == nullptr) return nullptr;
  int32_t r_off = shmbuf_get_read_offset(&shm->set, dir, media, ch, sub);
  if (r_off < 0) return nullptr;
  // The caller's offset wins over the ring's. On a mismatch the ring is moved to it and the read
  // goes on, so a lost notice costs its own list but not the ones after it.
  if (r_off != offset) {
    dblog_printf(TAG, DBLOG_ERR, "%s[%d][%d][%d] set_read_offset(%d) != set_read_offset(%d). maybe ipc messages have lost.",
                 "tulo_shm_read_get_packet_ptr", dir, media, ch, r_off, offset);
    // resynchronises after lost messages: a refusal is logged
    (void)shmbuf_set_read_offset(&shm->set, dir, media, ch, sub, offset);
  }
  int32_t n = offset;
  // A null buffer means no copy: the call yields the data size and, in n, the offset of the
  // following record.
  int32_t s = shmbuf_read_pkt_shm(&shm->set, dir, media, ch, sub, offset, nullptr,
                                  static_cast<int32_t>(SHMBUF_MAX_DATA_SIZE), &n);
  // On failure size becomes -1 and next is left untouched, so the caller must look at the returned
  // pointer before going on with next.
  if (size != nullptr) *size = s < 0 ? -1 : s;
  if (s < 0) return nullptr;
  if (next != nullptr) *next = n;
  return shmbuf_get_ptr(&shm->set, dir, media, ch, sub, offset);
}

int32_t tulo_shm_read_unlock(const tulo_obj_t* obj, uint32_t dir, uint8_t media, uint8_t ch, uint32_t sub,
                             uint32_t post) {
  tulo_shm_t* shm = SHM_OF(obj);
  if (shm == nullptr) return -1;
  (void)shmbuf_unlock(&shm->set, dir, media, ch, sub);  // a refused post is logged there
  // Posted after the unlock, so a writer woken by it does not run into a lock this reader still
  // holds.
  if (post != 0 && shmbuf_sync_post(&shm->set, dir, media, ch, sub) != 1) log_post_error(__func__, __LINE__);
  return 1;
}

// Posts the sync semaphore without touching lock or offsets. With post 0 it only checks the
// object; a failed post is logged and still gives 1.
int32_t tulo_shm_post(const tulo_obj_t* obj, uint32_t dir, uint8_t media, uint8_t ch, uint32_t sub, uint32_t post) {
  tulo_shm_t* shm = SHM_OF(obj);
  if (shm == nullptr) return -1;
  if (post != 0 && shmbuf_sync_post(&shm->set, dir, media, ch, sub) != 1) log_post_error(__func__, __LINE__);
  return 1;
}
