/*
 * Checks the queue that holds packets back before they are forwarded. Packets are added at the
 * tail with their arrival time and leave from the head, either one at a time or when the delayed
 * forwarding finds them old enough. A fixed number of entries limits the queue, and a full queue
 * refuses new packets instead of dropping old ones.
 */
#include "tulo/media/recv/fwbuf.h"

#include <gtest/gtest.h>

#include <vector>

#include "media/recv/recv_rig.h"
#include "support/dblog_capture.h"

namespace {

TEST(Fwbuf, EntryCountIsCapped) {
  DblogCapture cap;
  // A request for 70000 entries is cut to 65535, the largest 16-bit number, and logged; the buffer
  // is still created.
  fwbuf_t* fb = fwbuf_init(1 << 16, 70000);
  ASSERT_NE(fb, nullptr);
  EXPECT_EQ(fb->entsize, 65535);
  EXPECT_TRUE(cap.has("entsize > TUBUF_ENT_MAX -> set TUBUF_ENT_MAX"));
  fwbuf_fin(fb);
}

TEST(Fwbuf, FullBufferRefusesAndDropsInOrder) {
  DblogCapture cap;
  // Room for 64 KiB but only three entries, so it is the entry count that refuses the fourth
  // packet.
  fwbuf_t* fb = fwbuf_init(1 << 16, 3);
  ASSERT_NE(fb, nullptr);
  std::vector<uint8_t> pkt = recv_rig::rtp({.seq = 1});
  tmv t{5, 0};
  for (int i = 0; i < 3; i++) ASSERT_NE(fwbuf_add_entry(fb, pkt.data(), static_cast<int32_t>(pkt.size()), &t, 0), nullptr);
  EXPECT_EQ(fwbuf_add_entry(fb, pkt.data(), static_cast<int32_t>(pkt.size()), &t, 0), nullptr);
  EXPECT_TRUE(cap.has("entnum(3) >= entsize(3)"));
  for (int i = 0; i < 3; i++) fwbuf_del_head(fb);
  EXPECT_EQ(fb->count, 0);
  EXPECT_EQ(fb->head, nullptr);
  EXPECT_EQ(fb->tail, nullptr);
  EXPECT_EQ(fwbuf_get_head_time(fb), nullptr);
  // After the last one leaves, the next packet takes the first entry.
  EXPECT_EQ(fwbuf_add_entry(fb, pkt.data(), static_cast<int32_t>(pkt.size()), &t, 0), fb->ent);
  EXPECT_EQ(fwbuf_add_entry(fb, nullptr, 10, &t, 0), nullptr);
  EXPECT_EQ(fwbuf_add_entry(fb, pkt.data(), 0, &t, 0), nullptr);
  fwbuf_fin(fb);
}

TEST(Fwbuf, ForwardedStrictlyAfterTheDelay) {
  recv_rig::media m;
  m->rcv.p_fwbuf = fwbuf_init(1 << 16, 16);
  std::vector<uint8_t> pkt = recv_rig::rtp({.seq = 1});
  const tmv t{2000, 500000};
  const tmv t2{2000, 600000};
  ASSERT_NE(fwbuf_add_entry(m->rcv.p_fwbuf, pkt.data(), static_cast<int32_t>(pkt.size()), &t, 0), nullptr);
  ASSERT_NE(fwbuf_add_entry(m->rcv.p_fwbuf, pkt.data(), static_cast<int32_t>(pkt.size()), &t2, 1), nullptr);
  struct Step {
    tmv now;
    uint16_t left;
  };
  // The delay is 100 ms and must be exceeded: the packet of 500000 us stays at 600000 and leaves
  // at 600001, the one of 600000 leaves at 700001. The steps share one buffer, so they have to run
  // in rising time.
  for (const auto& s : {Step{{2000, 600000}, 2}, Step{{2000, 600001}, 1}, Step{{2000, 700000}, 1},
                        Step{{2000, 700001}, 0}}) {
    rcv_mcu_forward_delayed_at(m.get(), &s.now);
    EXPECT_EQ(m->rcv.p_fwbuf->count, s.left) << s.now.usec;
  }
  fwbuf_fin(m->rcv.p_fwbuf);
}

// A reset empties the buffer without freeing it; it takes packets again.
TEST(Fwbuf, ResetEmptiesAndKeepsTheBuffer) {
  fwbuf_t* fb = fwbuf_init(1 << 16, 4);
  ASSERT_NE(fb, nullptr);
  const uint8_t pkt[100] = {0x80, 96};
  const tmv t{5, 0};
  for (int i = 0; i < 4; ++i) ASSERT_NE(fwbuf_add_entry(fb, pkt, sizeof pkt, &t, 0), nullptr);
  EXPECT_EQ(fwbuf_add_entry(fb, pkt, sizeof pkt, &t, 0), nullptr);  // full
  fwbuf_reset(fb);
  EXPECT_EQ(fb->count, 0);
  EXPECT_EQ(fb->head, nullptr);
  EXPECT_EQ(fb->tail, nullptr);
  // Taking four packets again shows that every entry is free after the reset, not just that the
  // counter reads 0.
  for (int i = 0; i < 4; ++i) EXPECT_NE(fwbuf_add_entry(fb, pkt, sizeof pkt, &t, 0), nullptr);
  // A null buffer is accepted and ignored.
  fwbuf_reset(nullptr);
  fwbuf_fin(fb);
}

}  // namespace
