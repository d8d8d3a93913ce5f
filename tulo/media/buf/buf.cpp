/*
 * Keeps packets of varying size as unbroken blocks in one ring of bytes, the arena, beside a ring
 * of slots that records where each block lies. A save asks place() for room and buf_add_entry
 * records the block in cur_ent; buf_del_entry marks a slot free and moves deleted_ent and
 * deleted_ptr over the oldest run of freed slots. Blocks may be freed in any order, but their
 * space comes back in the order it was filled, so one old block still held keeps everything after
 * it. buf_write_at and buf_read_at reach the arena by offset and leave cursors and slots alone. No
 * lock is taken here, so calls on one buf_t must be serialised by the callers.
 */
#include "tulo/media/buf/buf.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tulo/rtp/rtphdr.h"
#include "tulo/runtime/bigmem.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_util.h"

namespace {

constexpr const char* TAG = "TU_BUF";
constexpr const char* TAG_R = "TU_BUFR";
constexpr const char* TAG_S = "TU_BUFS";

// "%c%c_%c" letters of this module: "but" for the store functions, "bul"
// for the entry functions.
#define BUF_FN 'b', 'u', 't'
#define BUL_FN 'b', 'u', 'l'

// Ranges are tested on integers because C++ does not define an order between pointers into
// unrelated objects, and the pointers checked here may come from anywhere.
uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Offset of p in the arena, or -1 when p is outside it.
int64_t arena_off(const buf_t* b, const uint8_t* p) {
  if (p == nullptr || addr(p) < addr(b->buf) || addr(p) >= addr(b->buf) + static_cast<uint32_t>(b->bufsize))
    return -1;
  return static_cast<int64_t>(addr(p) - addr(b->buf));
}

// Index of a slot pointer, or -1 when it is outside the table or off a slot
// boundary.
int64_t slot_id(const buf_t* b, const buf_entry_t* e) {
  // A pointer into the middle of a slot would pass the range test alone; the remainder test
  // refuses it before anything is written through it.
  uintptr_t first = addr(b->ent);
  uintptr_t past = first + static_cast<uintptr_t>(b->entsize) * sizeof(buf_entry_t);
  if (e == nullptr || addr(e) < first || addr(e) >= past) return -1;
  uintptr_t d = addr(e) - first;
  if (d % sizeof(buf_entry_t) != 0) return -1;
  return static_cast<int64_t>(d / sizeof(buf_entry_t));
}

// For log lines: an invalid slot prints as 4294967295 instead of a plausible index.
uint32_t id_of(const buf_t* b, const buf_entry_t* e) {
  int64_t id = slot_id(b, e);
  return id < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(id);
}

// The slot table is circular: the slot after the last one is slot 0.
buf_entry_t* next_slot(const buf_t* b, buf_entry_t* e) { return e + 1 == b->ent + b->entsize ? b->ent : e + 1; }

// Timestamp and sequence number of the RTP header at the start of a block,
// for the "buf full" lines; zero when the block is too short to hold them.
void hdr_ts_seq(const uint8_t* p, int64_t size, uint32_t* ts, uint32_t* seq) {
  *ts = 0;
  *seq = 0;
  if (p == nullptr || size < static_cast<int64_t>(RTPHDR_MIN_SIZE)) return;
  *ts = rtphdr_get_field(p, RTPHDR_TS);
  *seq = rtphdr_get_field(p, RTPHDR_SEQ);
}

// Placement rule shared by every save and buf_is_full: where a block of n
// bytes goes, or null when it has no room. A block never reaches the last
// byte of the arena, and never covers deleted_ptr.
[[nodiscard]] uint8_t* place(const buf_t* b, int64_t n) {
  // Offsets are 64-bit so that cur + n cannot overflow. A cursor outside the arena gives no room.
  int64_t cur = arena_off(b, b->cur_ptr);
  int64_t del = arena_off(b, b->deleted_ptr);
  if (cur < 0 || del < 0 || n < 0) return nullptr;
  // The strict bound keeps cur_ptr inside the arena after the save: with bufsize 100 and cur 80,
  // 19 bytes fit and leave the cursor at 99. A block of 20 would leave it at 100, which arena_off
  // rejects.
  if (cur + n < b->bufsize) {
    // A deleted_ptr at or ahead of the cursor means that the start of the arena is not free
    // either, so the wrap below is not tried.
    if (del >= cur && del < cur + n) return nullptr;
    return b->buf + cur;
  }
  // The tail is too short, so the block goes to the start and the tail is skipped. With bufsize
  // 100, cur 80 and n 30, a deleted_ptr at 40 gives offset 0; at 20 the block would cover it, and
  // at 99 nothing at the start has been freed, so both are refused.
  if (del < cur && del >= n) return b->buf;
  return nullptr;
}

// The empty state: the freed end sits just behind the write position in both rings. buf_add_entry
// reads cur_ent equal to deleted_ent as full, so the two must start apart.
void set_initial(buf_t* b) {
  b->cur_ptr = b->buf;
  b->cur_ent = b->ent;
  b->deleted_ent = b->ent + (b->entsize - 1);
  b->deleted_ptr = b->buf + (b->bufsize - 1);
}

// Last byte of the block of a slot; a slot that never held a block ends at
// the arena's last byte.
uint8_t* block_last(const buf_t* b, const buf_entry_t* e) {
  // buf_add_entry refuses sizes below 1, so a null pointer or zero size means an unused slot; size
  // - 1 would make no sense for it.
  if (e->ptr == nullptr || e->size == 0) return b->buf + (b->bufsize - 1);
  return e->ptr + (e->size - 1);
}

// Places and records a block of the given pieces; the common part of the
// multi-piece saves.
[[nodiscard]] buf_entry_t* save_pieces(buf_t* b, const char* fname, const uint8_t* const* pieces, const int32_t* lens,
                                       int n) {
  if (b == nullptr) {
    dblog_printf(TAG_S, DBLOG_ERR, "%c%c_%c: buf is NULL, pktsize:%d", BUF_FN, 0);
    return nullptr;
  }
  // Summed in 64 bits, so large piece lengths cannot wrap to a small total that place() would
  // accept. Pieces of length 0 or less are skipped, and their pointers may be null.
  int64_t total = 0;
  for (int i = 0; i < n; i++) {
    if (lens[i] > 0) {
      if (pieces[i] == nullptr) return nullptr;
      total += lens[i];
    }
  }
  uint8_t* at = total >= 1 ? place(b, total) : nullptr;
  if (at == nullptr) {
    dblog_printf(TAG_R, DBLOG_ERR, "%s: cur_ptr(%p) catch up to deleted_ptr(%p) pktsize_shift:%d buf_area:%p-%p",
                 fname, static_cast<void*>(b->cur_ptr), static_cast<void*>(b->deleted_ptr),
                 static_cast<int>(total), static_cast<void*>(b->buf),
                 static_cast<void*>(b->buf + (b->bufsize - 1)));
    return nullptr;
  }
  uint8_t* w = at;
  for (int i = 0; i < n; i++) {
    if (lens[i] > 0) {
      memcpy(w, pieces[i], static_cast<size_t>(lens[i]));
      w += lens[i];
    }
  }
  b->cur_ptr = at + total;
  buf_entry_t* slot = nullptr;
  // The cast keeps the value: place() granted room, so total is below bufsize, which is an
  // int32_t.
  if (buf_add_entry(b, at, static_cast<int32_t>(total), &slot) != 1) return nullptr;
  return slot;
}

}  // namespace

buf_t* buf_init(int32_t bufsize, int32_t entsize) {
  if (bufsize < 2 || entsize < 2) {
    // One slot is the separator and the last arena byte is never used:
    // smaller stores could hold nothing.
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: invalid size bufsize:%d entsize:%d", BUF_FN, bufsize, entsize);
    return nullptr;
  }
  auto* b = static_cast<buf_t*>(calloc(1, sizeof(buf_t)));
  if (b == nullptr) {
    // errno is read before logging, since the calls made for the log line may change it.
    int e = errno;
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: malloc error1[%d][%s]", BUF_FN, e, tulo_strerror(e));
    return nullptr;
  }
  b->buf = static_cast<uint8_t*>(tulo_bigmem_calloc(static_cast<size_t>(bufsize), 1));
  b->ent = static_cast<buf_entry_t*>(tulo_bigmem_calloc(static_cast<size_t>(entsize), sizeof(buf_entry_t)));
  // One allocation may have succeeded without the other, so both are released before the struct
  // that holds their pointers.
  if (b->buf == nullptr || b->ent == nullptr) {
    int e = errno;
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: malloc error2[%d][%s]", BUF_FN, e, tulo_strerror(e));
    tulo_bigmem_free(b->buf);
    tulo_bigmem_free(b->ent);
    free(b);
    return nullptr;
  }
  b->bufsize = bufsize;
  b->entsize = entsize;
  set_initial(b);
  return b;
}

// Ends the life of the arena and the slot table together: slot pointers handed out by the saves
// dangle afterwards.
void buf_fin(buf_t* b) {
  if (b == nullptr) return;
  tulo_bigmem_free(b->buf);
  tulo_bigmem_free(b->ent);
  free(b);
}

void buf_reset(buf_t* b) {
  if (b == nullptr) return;
  // The slots must be zeroed, not just the cursors moved: a later buf_del_entry may recompute
  // deleted_ptr from the last slot, and a stale block there would put it in the wrong place. The
  // arena bytes are left as they are.
  memset(b->ent, 0, static_cast<size_t>(b->entsize) * sizeof(buf_entry_t));
  set_initial(b);
}

// Records a block in the next slot; it neither copies bytes nor moves cur_ptr, which is the
// caller's part. The range must be one that place() granted, as it is checked against the arena
// bounds but not against other blocks. Returns 1, -1 for bad arguments, -2 when no slot is free.
int32_t buf_add_entry(buf_t* b, uint8_t* data, int32_t size, buf_entry_t** out) {
  if (b == nullptr) {
    dblog_printf(TAG_R, DBLOG_ERR, "%c%c_%c: b is NULL", BUL_FN);
    return -1;
  }
  int64_t off = arena_off(b, data);
  if (off < 0 || size < 1 || off + size >= b->bufsize) {
    dblog_printf(TAG_R, DBLOG_ERR, "%c%c_%c: wrong saved_pkt_ptr(%p) size:%d buf(%p:%p)", BUL_FN,
                 static_cast<void*>(data), size, static_cast<void*>(b->buf),
                 static_cast<void*>(b->buf + (b->bufsize - 1)));
    return -1;
  }
  uint32_t nts = 0, nseq = 0;
  // The slots from cur_ent round to deleted_ent are expected to be free; a held one here must not
  // be overwritten, or its block would be lost to its owner.
  if (b->cur_ent->exist == 1) {
    uint32_t ots = 0, oseq = 0;
    hdr_ts_seq(b->cur_ent->ptr, b->cur_ent->size, &ots, &oseq);
    hdr_ts_seq(data, size, &nts, &nseq);
    dblog_printf(TAG_R, DBLOG_ERR,
                 "%c%c_%c: buf full. cur_ent is not deleted yet.cur_id:%u entsize:%u oldpkt ts:%u seq:%u size:%d "
                 "newpkt ts:%u seq:%u size:%d",
                 BUL_FN, id_of(b, b->cur_ent), static_cast<uint32_t>(b->entsize), ots, oseq,
                 static_cast<int>(b->cur_ent->size), nts, nseq, size);
    return -2;
  }
  // The separator slot stays empty so that full and empty look different. With entsize 4,
  // deleted_ent starts at 3; three saves bring cur_ent from 0 to 3 and the fourth is refused.
  if (b->cur_ent == b->deleted_ent) {
    hdr_ts_seq(data, size, &nts, &nseq);
    dblog_printf(TAG_R, DBLOG_ERR,
                 "%c%c_%c: buf full. cur_ent catch up to deleted_ent. cur_id:%u deleted_id:%u entsize:%u newpkt "
                 "ts:%u seq:%u size:%d",
                 BUL_FN, id_of(b, b->cur_ent), id_of(b, b->deleted_ent), static_cast<uint32_t>(b->entsize), nts,
                 nseq, size);
    // The slot after the separator is the oldest one not reclaimed, so the log shows which block
    // holds up the ring.
    buf_entry_t* last = next_slot(b, b->deleted_ent);
    if (last->ptr != nullptr && last->exist) {
      uint32_t lts = 0, lseq = 0;
      hdr_ts_seq(last->ptr, last->size, &lts, &lseq);
      dblog_printf(TAG_R, DBLOG_ERR, "%c%c_%c: buf full. last_exist: id:%u ts:%u seq:%u size:%d", BUL_FN,
                   id_of(b, last), lts, lseq, static_cast<int>(last->size));
    } else {
      dblog_printf(TAG_R, DBLOG_ERR, "%c%c_%c: buf full. last_exist has not exist.:id:%u exist:%d pktaddr:%p",
                   BUL_FN, id_of(b, last), static_cast<int>(last->exist), static_cast<void*>(last->ptr));
    }
    return -2;
  }
  b->cur_ent->exist = 1;
  b->cur_ent->size = static_cast<uint32_t>(size);
  b->cur_ent->ptr = data;
  if (out != nullptr) *out = b->cur_ent;
  b->cur_ent = next_slot(b, b->cur_ent);
  return 1;
}

// Reserves bufsize bytes and fills the first len of them. With len 100 and bufsize 1500 the slot
// records size 1500, and the other 1400 bytes keep whatever the arena held. Returns 1, -1 for bad
// arguments, -2 when the arena or the slot table is full.
int32_t buf_save_packet(buf_t* b, const uint8_t* data, int32_t len, int32_t bufsize, buf_entry_t** out) {
  if (b == nullptr) {
    dblog_printf(TAG_S, DBLOG_ERR, "%c%c_%c: buf is NULL, pktsize:%d", BUF_FN, len);
    return -1;
  }
  // The copy must stay inside the reserved block, and a block of no bytes
  // would leave the freed-region marker outside the arena.
  if (bufsize < 1 || len < 0 || len > bufsize || (len > 0 && data == nullptr)) {
    dblog_printf(TAG_R, DBLOG_ERR, "%c%c_%c: wrong size len:%d bufsize:%d", BUF_FN, len, bufsize);
    return -1;
  }
  uint8_t* at = place(b, bufsize);
  if (at == nullptr) {
    dblog_printf(TAG_R, DBLOG_ERR, "buf_save_packet: cur_ptr(%p) catch up to deleted_ptr(%p) bufsize:%d buf_area:%p-%p",
                 static_cast<void*>(b->cur_ptr), static_cast<void*>(b->deleted_ptr), bufsize,
                 static_cast<void*>(b->buf), static_cast<void*>(b->buf + (b->bufsize - 1)));
    return -2;
  }
  int32_t r = buf_add_entry(b, at, bufsize, out);
  if (r != 1) return r;
  // len 0 may come with a null data pointer, which memcpy must not be given even for zero bytes.
  if (len > 0) memcpy(at, data, static_cast<size_t>(len));
  // The cursor moves only after the slot is recorded, so a refusal by buf_add_entry leaves the
  // arena position unchanged.
  b->cur_ptr = at + bufsize;
  return 1;
}

// Joins the pieces back to back in one block: lengths 12, 0 and 1000 give 1012 bytes. Returns the
// slot, to be handed to buf_delete_packet later, or null when nothing was recorded.
buf_entry_t* buf_save_h_xh_pl(buf_t* b, const uint8_t* hdr, int32_t hdr_len, const uint8_t* xhdr,
                              int32_t xhdr_len, const uint8_t* pl, int32_t pl_len) {
  const uint8_t* p[] = {hdr, xhdr, pl};
  int32_t l[] = {hdr_len, xhdr_len, pl_len};
  return save_pieces(b, "buf_save_h_xh_pl", p, l, 3);
}

buf_entry_t* buf_save_h_xh_plh_plb(buf_t* b, const uint8_t* hdr, int32_t hdr_len, const uint8_t* xhdr,
                                   int32_t xhdr_len, const uint8_t* plh, int32_t plh_len, const uint8_t* plb,
                                   int32_t plb_len) {
  const uint8_t* p[] = {hdr, xhdr, plh, plb};
  int32_t l[] = {hdr_len, xhdr_len, plh_len, plb_len};
  return save_pieces(b, "buf_save_h_xh_plh_plb", p, l, 4);
}

// Frees one slot and reclaims what it can. Say deleted_ent is 7 of 8 slots and 0, 1 and 2 are
// held: freeing 1 moves nothing, as 0 is still held; freeing 0 then moves deleted_ent to 1, and
// slot 2 stops the run. Both calls return 1.
int32_t buf_del_entry(buf_t* b, buf_entry_t* del_ent) {
  if (b == nullptr) {
    dblog_printf(TAG_R, DBLOG_ERR, "%c%c_%c: b is NULL", BUL_FN);
    return -1;
  }
  if (slot_id(b, del_ent) < 0) {
    dblog_printf(TAG_R, DBLOG_ERR, "%c%c_%c: wrong del_ent(%p) id:%u", BUL_FN, static_cast<void*>(del_ent),
                 static_cast<uint32_t>((addr(del_ent) - addr(b->ent)) / sizeof(buf_entry_t)));
    return -1;
  }
  if (slot_id(b, b->deleted_ent) < 0) {
    dblog_printf(TAG_R, DBLOG_ERR,
                 "buf_del_entry: wrong b->deleted_ent(%p) id:%u b->ent(%p:%p) mod:%u sizeof(buf_entry_t):%u",
                 static_cast<void*>(b->deleted_ent),
                 static_cast<uint32_t>((addr(b->deleted_ent) - addr(b->ent)) / sizeof(buf_entry_t)),
                 static_cast<void*>(b->ent), static_cast<void*>(b->ent + (b->entsize - 1)),
                 static_cast<uint32_t>((addr(b->deleted_ent) - addr(b->ent)) % sizeof(buf_entry_t)),
                 static_cast<uint32_t>(sizeof(buf_entry_t)));
    return -1;
  }
  // Only the flag is cleared: ptr and size must survive, because block_last reads them once the
  // run reaches this slot.
  del_ent->exist = 0;
  if (b->deleted_ent->exist) {
    dblog_printf(TAG_R, DBLOG_ERR,
                 "buf_del_entry: b->deleted entry is not deleted!! exist:%d deleted_id:%u deleting_id:%u entsize:%u",
                 static_cast<int>(b->deleted_ent->exist), id_of(b, b->deleted_ent), id_of(b, del_ent),
                 static_cast<uint32_t>(b->entsize));
    return -1;
  }
  // Reclaim the run of freed slots at the old end.
  buf_entry_t* stop = next_slot(b, b->deleted_ent);
  while (stop != b->cur_ent && stop->exist == 0) stop = next_slot(b, stop);
  // stop is the first slot that is held or next to be written; the one before it, with wrap from 0
  // to the last, becomes the new separator.
  b->deleted_ent = stop == b->ent ? b->ent + (b->entsize - 1) : stop - 1;
  // The separator's old block marks how far the arena is free. Its slot cannot be reused while it
  // is the separator, so ptr and size are still those of that block.
  b->deleted_ptr = block_last(b, b->deleted_ent);
  return 1;
}

int32_t buf_delete_packet(buf_t* b, buf_entry_t* del_ent) {
  if (b == nullptr) {
    dblog_printf(TAG_S, DBLOG_ERR, "%c%c_%c: buf is NULL, alloc_pktsize:%d", BUF_FN,
                 del_ent != nullptr ? static_cast<int>(del_ent->size) : 0);
    return -1;
  }
  return buf_del_entry(b, del_ent);
}

// Tells whether a block of size bytes has room in the arena, by the same rule as the saves. The
// slot table is not looked at, so a save can still be refused after a 0 here. A null store counts
// as full.
int32_t buf_is_full(buf_t* b, int32_t size) {
  if (b == nullptr) return 1;
  return place(b, size) == nullptr ? 1 : 0;
}

// The sum is 64-bit, so a large offset plus len cannot wrap past the test. As with blocks, the
// last arena byte stays out of reach: with bufsize 100 and offset 90, 9 bytes pass and 10 are
// refused.
int32_t buf_write_at(buf_t* b, int32_t offset, const void* src, int32_t len) {
  if (b == nullptr || src == nullptr || offset < 0 || len < 0 ||
      static_cast<int64_t>(offset) + len >= b->bufsize) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: datasize exceeds bufsize\n", BUF_FN);
    return -1;
  }
  memcpy(b->buf + offset, src, static_cast<size_t>(len));
  return 1;
}

// Uses the same bounds as buf_write_at, so any range that could be written can be read back. On -1
// dst is left untouched.
int32_t buf_read_at(buf_t* b, int32_t offset, void* dst, int32_t len) {
  if (b == nullptr || dst == nullptr || offset < 0 || len < 0 ||
      static_cast<int64_t>(offset) + len >= b->bufsize) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: datasize exceeds bufsize\n", BUF_FN);
    return -1;
  }
  memcpy(dst, b->buf + offset, static_cast<size_t>(len));
  return 1;
}
