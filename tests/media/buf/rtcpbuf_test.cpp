/*
 * Checks the RTCP packet queue as a FIFO: rtcpbuf_add_entry appends, rtcpbuf_get_entry shows the
 * oldest entry without removing it, and rtcpbuf_del_entry drops it. The tests also read ent, head,
 * tail and entnum directly, so they pin which slot an entry takes as well as its contents. Each
 * test builds its own queue, so none depends on another.
 */
#include "tulo/media/buf/rtcpbuf.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

struct QDel {
  void operator()(rtcpbuf_t* q) const { rtcpbuf_fin(q); }
};
using QPtr = std::unique_ptr<rtcpbuf_t, QDel>;

QPtr make() { return QPtr(rtcpbuf_init(RTCPBUF_SIZE, RTCPBUF_ENT_NUM)); }

TEST(RtcpQueue, HoldsTheTwentyItPromises) {
  auto q = make();
  ASSERT_TRUE(q);
  std::vector<uint8_t> pkt(1000, 0x81);
  for (int i = 0; i < 20; i++) {
    // The one buffer is overwritten before each add, so the check of pkt[1] below holds only if
    // every entry keeps its own copy of the bytes.
    pkt[1] = static_cast<uint8_t>(i);
    ASSERT_NE(rtcpbuf_add_entry(q.get(), pkt.data(), 1000, 1010, 0), nullptr) << i;
  }
  EXPECT_EQ(q->entnum, 20);
  EXPECT_EQ(rtcpbuf_add_entry(q.get(), pkt.data(), 1000, 1010, 0), nullptr) << "twenty-first";
  // Oldest first.
  for (int i = 0; i < 20; i++) {
    rtcpbuf_ent_t* e = rtcpbuf_get_entry(q.get());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->pkt[1], i);
    rtcpbuf_del_entry(q.get());
  }
  EXPECT_EQ(rtcpbuf_get_entry(q.get()), nullptr);
}

TEST(RtcpQueue, EmptiedQueueStartsAtTheFirstSlot) {
  auto q = make();
  uint8_t pkt[77] = {0x80, 0xC9};
  rtcpbuf_ent_t* a = rtcpbuf_add_entry(q.get(), pkt, 77, 91, 1);
  ASSERT_EQ(a, q->ent);
  EXPECT_EQ(a->store_ent->size, 96u) << "wire size 91 raised to 96";
  EXPECT_EQ(a->size, 77);
  EXPECT_EQ(a->wire_size, 91);
  EXPECT_EQ(a->bl_protected, 1u);
  ASSERT_EQ(rtcpbuf_add_entry(q.get(), pkt, 77, 91, 0), q->ent + 1);
  rtcpbuf_del_entry(q.get());
  rtcpbuf_del_entry(q.get());
  EXPECT_EQ(q->entnum, 0);
  EXPECT_EQ(q->head, nullptr);
  EXPECT_EQ(q->tail, nullptr);
  rtcpbuf_del_entry(q.get());  // nothing to drop
  // Draining resets the slot position; had it simply moved on, this entry would land in q->ent +
  // 2.
  EXPECT_EQ(rtcpbuf_add_entry(q.get(), pkt, 77, 91, 0), q->ent);
}

TEST(RtcpQueue, RefusalsLeaveTheQueueAsItWas) {
  auto q = make();
  uint8_t pkt[64] = {};
  struct Case {
    const char* what;
    const uint8_t* p;
    uint32_t size, wire;
  } cases[] = {{"no packet", nullptr, 10, 10},
               {"wire size below the size", pkt, 64, 60},
               {"empty packet", pkt, 0, 0},
               {"wire size beyond the entry", pkt, 64, 70000},
               {"larger than the store", pkt, 64, RTCPBUF_SIZE}};
  for (const auto& c : cases) {
    EXPECT_EQ(rtcpbuf_add_entry(q.get(), c.p, c.size, c.wire, 0), nullptr) << c.what;
  }
  EXPECT_EQ(q->entnum, 0);
  EXPECT_EQ(q->head, nullptr);
  EXPECT_EQ(rtcpbuf_get_entry(nullptr), nullptr);
}

TEST(RtcpQueue, KeepsMovingOverTheStore) {
  // Add and drain far more bytes than the store holds.
  auto q = make();
  std::vector<uint8_t> pkt(1500);
  for (int round = 0; round < 2000; round++) {
    uint32_t n = 40 + static_cast<uint32_t>(round * 37 % 1400);
    pkt[0] = static_cast<uint8_t>(round);
    ASSERT_NE(rtcpbuf_add_entry(q.get(), pkt.data(), n, n + 14, 0), nullptr) << round;
    // Every third round only adds, so the queue grows until it holds 15; from then on each round
    // also drops one, which keeps it below the limit of 20 entries.
    if (round % 3 != 0 || q->entnum >= 15) {
      // Held entries come from consecutive rounds: in round 4 three are held, so the oldest is 4 -
      // 3 + 1 = 2. The cast wraps at 256 just as pkt[0] does.
      ASSERT_EQ(rtcpbuf_get_entry(q.get())->pkt[0], static_cast<uint8_t>(round - q->entnum + 1));
      rtcpbuf_del_entry(q.get());
    }
  }
}

// Clearing empties the queue; it takes new entries from its first slot.
TEST(Rtcpbuf, ClearEmptiesTheQueue) {
  rtcpbuf_t* q = rtcpbuf_init(4096, 4);
  ASSERT_NE(q, nullptr);
  // The RTCP length field counts 32-bit words less one, so 9 stands for (9 + 1) * 4 = 40 bytes,
  // the size of the array.
  const uint8_t pkt[40] = {0x80, 201, 0, 9};
  for (int i = 0; i < 3; ++i) ASSERT_NE(rtcpbuf_add_entry(q, pkt, sizeof pkt, sizeof pkt, 0), nullptr);
  EXPECT_EQ(q->entnum, 3);
  rtcpbuf_clear(q);
  EXPECT_EQ(q->entnum, 0);
  EXPECT_EQ(q->head, nullptr);
  EXPECT_EQ(q->tail, nullptr);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(q->ent[i].exist, 0u);
  EXPECT_EQ(rtcpbuf_add_entry(q, pkt, sizeof pkt, sizeof pkt, 0), &q->ent[0]);
  rtcpbuf_clear(nullptr);
  rtcpbuf_fin(q);
}

}  // namespace
