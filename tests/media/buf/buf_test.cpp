/*
 * Exercises a packet store that keeps variable-size blocks in a circular byte arena, with a
 * circular slot table beside it. A save takes the next slot and puts its block at cur_ptr, or at
 * the arena start when it would reach the arena end; a free moves deleted_ptr and deleted_ent up
 * to the last block given back in save order. The results checked are 1 for done, -2 for no room
 * and -1 for a bad argument. Fixed cases pin the edges with hand-worked offsets, and a long random
 * run compares the store with a byte-by-byte model.
 */
#include "tulo/media/buf/buf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <vector>
#include "support/dblog_capture.h"

namespace {

// Ends the store through buf_fin when the pointer goes out of scope, which also covers an ASSERT
// that returns from a test early.
struct BufDel {
  void operator()(buf_t* b) const { buf_fin(b); }
};
using BufPtr = std::unique_ptr<buf_t, BufDel>;

BufPtr make(int32_t bufsize, int32_t entsize) { return BufPtr(buf_init(bufsize, entsize)); }

// Saves n bytes of one fill value, with copy length and block size equal. The slot pointer starts
// as null, so a refusal that sets no slot hands null to the caller and not a slot from an earlier
// save.
int32_t save(buf_t* b, int32_t n, buf_entry_t** out = nullptr, uint8_t fill = 0xAB) {
  std::vector<uint8_t> data(static_cast<size_t>(n), fill);
  buf_entry_t* e = nullptr;
  int32_t r = buf_save_packet(b, data.data(), n, n, &e);
  if (out) *out = e;
  return r;
}

TEST(PacketStore, InitialStateAndFirstBlockLimit) {
  auto b = make(100, 8);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->cur_ptr, b->buf);
  EXPECT_EQ(b->cur_ent, b->ent);
  // Both deletion marks start on the last element, directly behind the cursors in circular order.
  // That distance is what tells an empty store from a full one, where cursor and mark meet.
  EXPECT_EQ(b->deleted_ent, b->ent + 7);
  EXPECT_EQ(b->deleted_ptr, b->buf + 99);
  // bufsize bytes never fit: the last byte is never used.
  EXPECT_EQ(save(b.get(), 100), -2);
  EXPECT_EQ(buf_is_full(b.get(), 100), 1);
  EXPECT_EQ(buf_is_full(b.get(), 99), 0);
  buf_entry_t* e = nullptr;
  EXPECT_EQ(save(b.get(), 99, &e), 1);
  EXPECT_EQ(e->ptr, b->buf);
  EXPECT_EQ(e->size, 99u);
  EXPECT_EQ(b->cur_ptr, b->buf + 99);
}

TEST(PacketStore, HoldsEntsizeMinusOneBlocks) {
  auto b = make(1000, 5);
  for (int i = 0; i < 4; i++) ASSERT_EQ(save(b.get(), 10), 1) << i;
  // The arena has room, the slot table does not.
  EXPECT_EQ(buf_is_full(b.get(), 10), 0);
  // Kept to show that a save refused for want of a slot has not already moved the byte cursor.
  uint8_t* cur = b->cur_ptr;
  EXPECT_EQ(save(b.get(), 10), -2);
  EXPECT_EQ(b->cur_ptr, cur);
  // Four saves take the slot cursor from 0 to 4, where the mark of a five-slot table starts.
  // Meeting the mark means no free slot, which is why one slot stays unused.
  EXPECT_EQ(b->cur_ent, b->deleted_ent);
}

TEST(PacketStore, BlockEndingAtArenaEndWrapsToStart) {
  // Blocks 0..39 and 40..79, the first freed: the marker is 39, cur_ptr 80.
  // A block that would end exactly at the arena end goes to the start,
  // where it must stay below the marker.
  struct Case {
    const char* what;
    int32_t n;
    int32_t want;
  } cases[] = {{"20 bytes wrap", 20, 1}, {"39 bytes end just before the marker", 39, 1},
               {"40 bytes would cover the marker", 40, -2}, {"19 bytes still fit at the cursor", 19, 1}};
  for (const auto& c : cases) {
    auto b = make(100, 8);
    buf_entry_t *a = nullptr, *d = nullptr, *w = nullptr;
    ASSERT_EQ(save(b.get(), 40, &a), 1);
    ASSERT_EQ(save(b.get(), 40, &d), 1);
    ASSERT_EQ(buf_del_entry(b.get(), a), 1);
    ASSERT_EQ(b->deleted_ptr, b->buf + 39);
    EXPECT_EQ(save(b.get(), c.n, &w), c.want) << c.what;
    if (c.want == 1 && w != nullptr) {
      // 80 + 19 = 99 is below the arena size of 100, so that block stays at the cursor; 80 + 20 =
      // 100 is not, so it moves to byte 0. There 39 bytes take 0..38 and leave the marker at 39
      // clear.
      EXPECT_EQ(w->ptr, c.n == 19 ? b->buf + 80 : b->buf) << c.what;
    }
  }
}

TEST(PacketStore, RoomEndsAtTheFreedRegionMarker) {
  // Non-wrapping free region: marker ahead of cur_ptr.
  auto b = make(100, 16);
  buf_entry_t* e[4] = {};
  ASSERT_EQ(save(b.get(), 50, &e[0]), 1);  // 0..49
  ASSERT_EQ(save(b.get(), 40, &e[1]), 1);  // 50..89
  ASSERT_EQ(buf_del_entry(b.get(), e[0]), 1);
  ASSERT_EQ(save(b.get(), 20, &e[2]), 1);  // wraps: 0..19
  // The marker is 49; cur_ptr 20. n = 29 ends at 48 (fits), n = 30 covers 49.
  EXPECT_EQ(buf_is_full(b.get(), 29), 0);
  EXPECT_EQ(buf_is_full(b.get(), 30), 1);
  // The refused save comes first, so the 29 bytes that fit afterwards also prove that the refusal
  // left the cursor at 20.
  EXPECT_EQ(save(b.get(), 30), -2);
  EXPECT_EQ(save(b.get(), 29), 1);
}

TEST(PacketStore, OutOfOrderFreeReclaimsOnlyWithTheOldest) {
  auto b = make(100, 8);
  buf_entry_t *a = nullptr, *c = nullptr;
  ASSERT_EQ(save(b.get(), 30, &a), 1);
  ASSERT_EQ(save(b.get(), 30, &c), 1);
  uint8_t* before = b->deleted_ptr;
  // The younger block is freed first. Its bytes lie behind a block still held, so neither mark may
  // move yet.
  ASSERT_EQ(buf_del_entry(b.get(), c), 1);
  EXPECT_EQ(b->deleted_ptr, before);
  EXPECT_EQ(b->deleted_ent, b->ent + 7);
  ASSERT_EQ(buf_del_entry(b.get(), a), 1);
  // Freeing the older block takes the younger one with it: the byte mark passes 0..29 and 30..59
  // in one call and stops at 59, and the slot mark goes from 7 round to 1.
  EXPECT_EQ(b->deleted_ptr, b->buf + 59);
  EXPECT_EQ(b->deleted_ent, b->ent + 1);
}

TEST(PacketStore, RefusalsChangeNothing) {
  auto b = make(64, 4);
  buf_entry_t* e = nullptr;
  ASSERT_EQ(save(b.get(), 16, &e), 1);
  // Must be copied before the cases array, because the refused calls run while that array is
  // initialized. The copy holds the store's own fields, not the slot table, hence the separate
  // check of e at the end.
  buf_t snap = *b;
  // Smaller than the 64 bytes the last case asks to read, so that call has to be refused before
  // anything is copied.
  uint8_t data[32] = {};
  struct Case {
    const char* what;
    int32_t r;
  } cases[] = {
      {"null store", buf_save_packet(nullptr, data, 4, 4, nullptr)},
      {"copy longer than the block", buf_save_packet(b.get(), data, 20, 16, nullptr)},
      {"empty block", buf_save_packet(b.get(), data, 0, 0, nullptr)},
      {"negative length", buf_save_packet(b.get(), data, -1, 16, nullptr)},
      {"entry outside the arena", buf_add_entry(b.get(), data, 4, nullptr)},
      {"entry reaching the arena end", buf_add_entry(b.get(), b->buf + 60, 4, nullptr)},
      {"delete of a foreign slot", buf_del_entry(b.get(), reinterpret_cast<buf_entry_t*>(data))},
      {"delete off a slot boundary",
       buf_del_entry(b.get(), reinterpret_cast<buf_entry_t*>(reinterpret_cast<uint8_t*>(b->ent) + 1))},
      {"write past the arena", buf_write_at(b.get(), 60, data, 4)},
      {"read past the arena", buf_read_at(b.get(), 0, data, 64)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.r, -1) << c.what;
  }
  EXPECT_EQ(memcmp(&snap, b.get(), sizeof snap), 0);
  EXPECT_EQ(e->exist, 1u);
}

TEST(PacketStore, MultiPieceSaveAndRawAccess) {
  auto b = make(128, 4);
  const uint8_t h[] = {1, 2, 3}, x[] = {4, 5}, p[] = {6, 7, 8, 9};
  buf_entry_t* e = buf_save_h_xh_pl(b.get(), h, 3, x, 2, p, 4);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->size, 9u);
  const uint8_t want[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(memcmp(e->ptr, want, 9), 0);
  // A null piece of length 0 adds nothing, so the same 3 + 2 + 4 bytes result, and the block
  // starts at byte 9, right behind the first one.
  buf_entry_t* f = buf_save_h_xh_plh_plb(b.get(), h, 3, nullptr, 0, x, 2, p, 4);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->ptr, b->buf + 9);
  uint8_t got[9] = {};
  EXPECT_EQ(buf_read_at(b.get(), 9, got, 9), 1);
  const uint8_t want2[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(memcmp(got, want2, 9), 0);
  EXPECT_EQ(buf_write_at(b.get(), 0, want, 9), 1);
  buf_reset(b.get());
  EXPECT_EQ(b->cur_ptr, b->buf);
  EXPECT_EQ(b->ent[0].exist, 0u);
  EXPECT_EQ(b->deleted_ptr, b->buf + 127);
}

// A model of the store over bytes: blocks in FIFO order, the bytes of every
// unreclaimed block taken, plus the one guard byte that ends the freed
// region. A block may go at the write cursor or, failing that, at the arena
// start, wherever every byte is free and it stays clear of the last byte.
struct Model {
  // A block with held false has been freed but still occupies its bytes and its slot, because an
  // older block is in use.
  struct Block {
    int32_t start, size;
    bool held;
    buf_entry_t* slot;
    uint8_t fill;
  };
  int32_t bufsize, entsize;
  std::vector<bool> used;
  std::deque<Block> blocks;  // unreclaimed, oldest first
  int32_t cur = 0, guard;

  Model(int32_t bs, int32_t es) : bufsize(bs), entsize(es), used(bs, false), guard(bs - 1) {}

  // The >= keeps the last arena byte unused: with 100 bytes, a block of 20 at 80 is refused here.
  // The guard byte blocks a position even when no block uses it.
  bool fits(int32_t at, int32_t n) const {
    if (at + n >= bufsize) return false;
    for (int32_t i = at; i < at + n; i++)
      if (used[i] || i == guard) return false;
    return true;
  }
  int32_t place(int32_t n) const {
    if (static_cast<int32_t>(blocks.size()) >= entsize - 1) return -1;
    // The start is tried only when the block would reach the arena end. If it would end earlier
    // but runs into taken bytes at the cursor, it is refused without a look at the start.
    if (cur + n < bufsize) return fits(cur, n) ? cur : -1;
    return fits(0, n) ? 0 : -1;
  }
  void add(int32_t at, int32_t n, buf_entry_t* slot, uint8_t fill) {
    for (int32_t i = at; i < at + n; i++) used[i] = true;
    blocks.push_back({at, n, true, slot, fill});
    cur = at + n;
  }
  // Reclaims from the oldest end while the front is free, so freeing the oldest block may release
  // several at once, and freeing a younger one releases nothing.
  void free_block(size_t k) {
    blocks[k].held = false;
    while (!blocks.empty() && !blocks.front().held) {
      const Block& f = blocks.front();
      for (int32_t i = f.start; i < f.start + f.size; i++) used[i] = false;
      // Has to be set before pop_front, since f refers to the front element.
      guard = f.start + f.size - 1;
      blocks.pop_front();
    }
  }
};

TEST(PacketStore, RandomSaveAndFreeMatchesModel) {
  struct Shape {
    // The third shape draws blocks of up to 70 bytes for an arena of 64 and has room for two
    // slots, so refusals for size and for slots both come up often.
    int32_t bufsize, entsize, max_block;
  } shapes[] = {{97, 7, 40}, {512, 33, 60}, {64, 3, 70}};
  for (const auto& s : shapes) {
    std::mt19937 rng(12345 + s.bufsize);
    auto b = make(s.bufsize, s.entsize);
    ASSERT_TRUE(b);
    Model m(s.bufsize, s.entsize);
    uint8_t fill = 1;
    for (int step = 0; step < 20000; step++) {
      size_t held = 0;
      for (const auto& blk : m.blocks) held += blk.held;
      // With nothing held the step must be a save: the free branch takes a random number modulo
      // held.
      bool do_save = held == 0 || rng() % 100 < 55;
      if (do_save) {
        int32_t n = 1 + static_cast<int32_t>(rng() % static_cast<uint32_t>(s.max_block));
        std::vector<uint8_t> data(static_cast<size_t>(n), fill);
        buf_entry_t* slot = nullptr;
        int32_t r = buf_save_packet(b.get(), data.data(), n, n, &slot);
        // The model has not changed since the store was called, so asking it afterwards still
        // gives the prediction for the same state.
        int32_t at = m.place(n);
        ASSERT_EQ(r, at >= 0 ? 1 : -2) << "step " << step << " n " << n;
        if (r == 1) {
          ASSERT_EQ(slot->ptr, b->buf + at) << "step " << step;
          m.add(at, n, slot, fill);
          // Runs through 1..250 and starts over, so neighbouring blocks carry different bytes and
          // an overwrite shows up.
          fill = static_cast<uint8_t>(fill % 250 + 1);
        }
      } else {
        // Free a random held block.
        size_t pick = rng() % held, k = 0;
        // Counts pick down over held blocks alone, so k stops on the held block chosen and passes
        // those freed earlier.
        for (; k < m.blocks.size(); k++)
          if (m.blocks[k].held && pick-- == 0) break;
        // The store is called before the model, because free_block may pop blocks[k] and with it
        // the slot pointer needed here.
        ASSERT_EQ(buf_del_entry(b.get(), m.blocks[k].slot), 1);
        m.free_block(k);
      }
      ASSERT_EQ(b->deleted_ptr, b->buf + m.guard) << "step " << step;
      // No held block was overwritten.
      for (const auto& blk : m.blocks) {
        if (!blk.held) continue;
        for (int32_t i = 0; i < blk.size; i++)
          ASSERT_EQ(b->buf[blk.start + i], blk.fill) << "step " << step;
      }
    }
  }
}

// The packet form of a deletion: the block is given back like buf_del_entry;
// a missing store is refused with its line.
TEST(Buf, DeletePacketFreesTheBlock) {
  // Installed before the calls, so that the line written for the missing store is caught.
  DblogCapture cap;
  buf_t* b = buf_init(4096, 8);
  ASSERT_NE(b, nullptr);
  const std::vector<uint8_t> data(1000, 0x11);
  buf_entry_t* e = nullptr;
  ASSERT_GE(buf_save_packet(b, data.data(), 1000, 1000, &e), 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->exist, 1u);
  EXPECT_EQ(buf_delete_packet(b, e), 1);
  EXPECT_EQ(e->exist, 0u);
  // Lies on the stack, outside the store's slot table, and must be refused.
  buf_entry_t foreign{};
  EXPECT_EQ(buf_delete_packet(b, &foreign), -1);
  EXPECT_EQ(buf_delete_packet(nullptr, e), -1);
  EXPECT_TRUE(cap.has("buf is NULL, alloc_pktsize:"));
  buf_fin(b);
}

}  // namespace
