#include "tulo/media/recv/reorderbuf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "media/recv/recv_rig.h"
#include "support/dblog_capture.h"

namespace {

struct Buf {
  reorderbuf_t* rb;
  explicit Buf(uint16_t n) : rb(reorderbuf_init(tulo_media_word(TULO_MEDIA_VIDEO, 0), 0, n)) {}
  ~Buf() { reorderbuf_fin(rb); }
};

// One packet in with deadline `dl_us`; the sequence number released now,
// -1 when nothing is due, or the call's result when it is not 1.
struct Feed {
  std::vector<std::vector<uint8_t>> pkts;
  int32_t put(reorderbuf_t* rb, uint16_t seq, int64_t dl_us = 0, uint32_t* disorder = nullptr) {
    pkts.push_back(recv_rig::rtp({.seq = seq, .ts = seq * 10u}));
    reorderbuf_ent_t in{};
    in.pkt.data_buf = pkts.back().data();
    in.pkt.pktsize = static_cast<int32_t>(pkts.back().size());
    in.pkt.pl = in.pkt.data_buf + 12;
    in.pkt.seq = seq;
    in.deadline = tmv{dl_us / 1000000, static_cast<int32_t>(dl_us % 1000000)};
    reorderbuf_ent_t* out = nullptr;
    int32_t r = reorderbuf_put_get_entry(rb, &in, &out);
    if (r != 1) return r;
    if (out == nullptr) return -1;
    if (disorder != nullptr) *disorder = out->disorder;
    // The released copy carries the packet's bytes.
    EXPECT_EQ(rtphdr_get_field(out->pkt.data_buf, RTPHDR_SEQ), out->pkt.seq);
    return out->pkt.seq;
  }
};

TEST(Reorderbuf, LatePacketOvertakesHeldOnes) {
  Buf b(3);
  Feed f;
  reorderbuf_ent_t* out = nullptr;
  EXPECT_EQ(f.put(b.rb, 9, 100), -1);  // the first packet is held
  EXPECT_EQ(reorderbuf_get_entry(b.rb, &out), 0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->pkt.seq, 9);
  EXPECT_EQ(f.put(b.rb, 10, 200), 10);  // in order, nothing held
  EXPECT_EQ(f.put(b.rb, 12, 300), -1);
  EXPECT_EQ(f.put(b.rb, 13, 400), -1);
  uint32_t disorder = 0;
  EXPECT_EQ(f.put(b.rb, 11, 900, &disorder), 11);  // late: released at once, flagged
  EXPECT_EQ(disorder, 1u);
  // 12 and 13 wait; the head carries the earliest deadline.
  tmv head{};
  ASSERT_EQ(reorderbuf_get_head_time(b.rb, &head), 1);
  EXPECT_EQ(head.usec, 300);
  EXPECT_EQ(reorderbuf_get_entry(b.rb, &out), 1);
  EXPECT_EQ(out->pkt.seq, 12);
  EXPECT_EQ(reorderbuf_get_entry(b.rb, &out), 0);
  EXPECT_EQ(out->pkt.seq, 13);
  EXPECT_EQ(reorderbuf_get_head_time(b.rb, &head), -1);
}

TEST(Reorderbuf, ReleaseOrderTable) {
  struct Case {
    const char* name;
    uint16_t depth;
    std::vector<uint16_t> in;
    std::vector<int32_t> out;  // per input: released seq, -1 none, -4 duplicate
  };
  const Case cases[] = {
      {"depth 0 releases everything", 0, {5, 3, 4, 4}, {5, 3, 4, 4}},
      {"wrap 65535 -> 0 is in order", 2, {65534, 65535, 0, 1}, {-1, -1, 65534, 65535}},
      {"too many held releases the oldest", 2, {1, 3, 5, 7}, {-1, -1, 1, 3}},
      {"duplicate of a held packet", 3, {1, 3, 3}, {-1, -1, -4}},
      {"duplicate of the held first packet", 3, {1, 1}, {-1, -4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Buf b(c.depth);
    Feed f;
    for (size_t i = 0; i < c.in.size(); i++) EXPECT_EQ(f.put(b.rb, c.in[i]), c.out[i]) << "input " << i;
  }
}

// Held numbers that span more than half the sequence space: a repeat is
// still found, nothing is stored, and the held packets leave once each.
TEST(Reorderbuf, DuplicateWhileHeldNumbersSpanHalfTheSpace) {
  Buf b(10);
  Feed f;
  const std::vector<uint16_t> held = {2, 3, 4, 5, 32770, 32771, 32772, 32773};
  for (uint16_t s : held) ASSERT_EQ(f.put(b.rb, s), -1) << s;
  for (uint16_t s : {3, 2, 5, 32770, 32773}) EXPECT_EQ(f.put(b.rb, s), -4) << s;
  EXPECT_EQ(b.rb->count, held.size());
  std::vector<uint16_t> got;
  reorderbuf_ent_t* out = nullptr;
  while (reorderbuf_get_entry(b.rb, &out) >= 0 && out != nullptr) got.push_back(out->pkt.seq);
  EXPECT_EQ(got, held);
}

// A refused duplicate leaves every byte of the buffer as it was: the
// highest sequence number, the held entries and their links, so the next
// in-order packet carries no disorder flag.
TEST(Reorderbuf, RefusedDuplicateLeavesTheBufferAsItWas) {
  struct Case {
    const char* what;
    std::vector<uint16_t> held;
    bool reset_seq;  // forget the highest before the duplicate
    uint16_t dup;
    uint16_t next;  // in order after the held ones
  };
  const Case cases[] = {
      {"duplicate of the oldest while held numbers span past half the space", {0, 30000, 60000}, false, 0, 60001},
      {"duplicate after the highest was forgotten", {12, 13}, true, 13, 14},
      {"duplicate behind the highest", {20, 22, 23}, false, 22, 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Buf b(8);
    Feed f;
    for (uint16_t s : c.held) ASSERT_EQ(f.put(b.rb, s), -1) << s;
    if (c.reset_seq) reorderbuf_reset_seq(b.rb);
    const reorderbuf_t before = *b.rb;
    const size_t ent_bytes = static_cast<size_t>(b.rb->entries) * sizeof(reorderbuf_ent_t);
    const std::vector<uint8_t> ents(reinterpret_cast<const uint8_t*>(b.rb->ent),
                                    reinterpret_cast<const uint8_t*>(b.rb->ent) + ent_bytes);
    EXPECT_EQ(f.put(b.rb, c.dup), -4);
    EXPECT_EQ(b.rb->highest_seq, before.highest_seq);
    EXPECT_EQ(b.rb->count, before.count);
    EXPECT_EQ(b.rb->head, before.head);
    EXPECT_EQ(b.rb->tail, before.tail);
    EXPECT_EQ(memcmp(b.rb->ent, ents.data(), ent_bytes), 0) << "held entries changed";
    if (c.reset_seq) continue;  // the next packet is the first again
    f.pkts.push_back(recv_rig::rtp({.seq = c.next}));
    reorderbuf_ent_t in{};
    in.pkt.data_buf = f.pkts.back().data();
    in.pkt.pktsize = static_cast<int32_t>(f.pkts.back().size());
    in.pkt.seq = c.next;
    in.disorder = 7;
    reorderbuf_ent_t* out = nullptr;
    ASSERT_EQ(reorderbuf_put_get_entry(b.rb, &in, &out), 1);
    EXPECT_EQ(in.disorder, 0u) << "the next in-order packet";
  }
}

TEST(Reorderbuf, HighestSeqSurvivesUntilReset) {
  Buf b(2);
  Feed f;
  reorderbuf_ent_t* out = nullptr;
  f.put(b.rb, 100);
  EXPECT_EQ(reorderbuf_get_entry(b.rb, &out), 0);  // the one held taken
  uint32_t disorder = 0;
  EXPECT_EQ(f.put(b.rb, 50, 0, &disorder), 50);  // behind the highest, nothing held
  EXPECT_EQ(disorder, 1u);
  EXPECT_EQ(f.put(b.rb, 100), -1);  // the highest again with nothing held: stored
  EXPECT_EQ(reorderbuf_get_entry(b.rb, &out), 0);
  reorderbuf_reset_seq(b.rb);
  EXPECT_EQ(f.put(b.rb, 50), -1);  // accepted as the first again
}

TEST(Reorderbuf, DepthLimitsAndOversizedCopy) {
  DblogCapture cap;
  reorderbuf_t* ok = reorderbuf_init(0x100, 0, 65533);
  EXPECT_NE(ok, nullptr);
  reorderbuf_fin(ok);
  EXPECT_EQ(reorderbuf_init(0x100, 0, 65534), nullptr);
  EXPECT_TRUE(cap.has("reorder_num + 2 > TUBUF_ENT_MAX(65535)"));

  // The copy keeps its own bound whatever the caller passes.
  Buf b(2);
  std::vector<uint8_t> big(2000, 0);
  reorderbuf_ent_t in{};
  in.pkt.data_buf = big.data();
  in.pkt.pktsize = 2000;
  reorderbuf_ent_t* out = nullptr;
  EXPECT_EQ(reorderbuf_put_get_entry(b.rb, &in, &out), -1);
  in.pkt.pktsize = 100;
  in.pkt.pl = big.data() + 200;  // outside the packet
  EXPECT_EQ(reorderbuf_put_get_entry(b.rb, &in, &out), -1);
  EXPECT_EQ(b.rb->count, 0);
  EXPECT_EQ(reorderbuf_put_get_entry(nullptr, &in, &out), -1);
  EXPECT_EQ(reorderbuf_get_entry(nullptr, &out), -1);
}

}  // namespace
