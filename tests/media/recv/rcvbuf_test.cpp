/*
 * Drives the receive buffer through its C interface: creation limits, storing, refusal, frame
 * consumption, resets and lookups. Hand-filled packet records go in through `put` or straight into
 * `rcvbuf_put_entry`, and the tests then read both the result code and the buffer's own fields.
 * Most buffers here have 16 slots, so a packet's slot is its sequence number modulo 16, which
 * several cases use to force two numbers into one slot. The packet bytes stay with the test and
 * have to outlive the records that point at them.
 */
#include "tulo/media/recv/rcvbuf.h"

#include <gtest/gtest.h>

#include <vector>

#include "media/recv/recv_rig.h"
#include "support/dblog_capture.h"
#include "tulo/runtime/ratedb.h"

namespace {

// Owns one buffer for the length of a test. `ent` is the number of slots and `mode` goes to
// `rcvbuf_init` unchanged; the destructor frees the buffer even when an ASSERT leaves the test
// early.
struct Rb {
  rcvbuf_t* rb;
  Rb(int32_t ent, uint32_t mode) : rb(rcvbuf_init(tulo_media_word(TULO_MEDIA_VIDEO, 0), 0, 0, 1 << 20, ent, mode, 0)) {}
  ~Rb() { rcvbuf_fin(rb); }
};

// Stores one plain packet; the record points into `keep`.
int32_t put(rcvbuf_t* rb, std::vector<std::vector<uint8_t>>& keep, uint16_t seq, uint32_t ts, uint32_t marker = 0) {
  // Growing `keep` moves the inner vectors but not their heap bytes, so `data_buf` and `pl` of
  // earlier records stay valid.
  keep.push_back(recv_rig::rtp({.seq = seq, .ts = ts, .marker = marker}));
  rtprecv_pkt_t p{};
  p.data_buf = keep.back().data();
  p.pktsize = static_cast<int32_t>(keep.back().size());
  p.wire_size = static_cast<uint32_t>(p.pktsize);
  p.pl = p.data_buf + 12;
  p.seq = seq;
  p.ts = ts;
  p.marker = marker;
  // -1 means the packet has no FEC extension, the value the parser also gives to a packet it does
  // not read as sync format.
  p.sync = -1;
  tmv now{1000, 0};
  return rcvbuf_put_entry(rb, &p, &now, 0, 0, nullptr, nullptr);
}

TEST(Rcvbuf, EntrySizeMustBePowerOfTwo) {
  DblogCapture cap;
  struct Case {
    int32_t ent;
    bool ok;
  };
  // 65536 mod 3 is 1, so 3 is refused. 65536 divides evenly but is refused too, which leaves 32768
  // as the largest size accepted here. For the refused sizes `rcvbuf_fin` is called with null.
  for (const auto& c : {Case{3, false}, Case{65536, false}, Case{0, false}, Case{1, true}, Case{32768, true}}) {
    rcvbuf_t* rb = rcvbuf_init(0x100, 0, 0, 1 << 16, c.ent, 1, 0);
    EXPECT_EQ(rb != nullptr, c.ok) << c.ent;
    rcvbuf_fin(rb);
  }
  EXPECT_TRUE(cap.has("entsize must satisfy (65536 mod entsize == 0)"));
}

TEST(Rcvbuf, FecBlockDistance) {
  struct Case {
    uint32_t bid, ref;
    int32_t sync, want;
  };
  // Each row is block id, reference, sync flag and expected result. The wrapped rows expect only a
  // direction: from 1020 to 5 is 9 steps modulo 1024 and from 0xFFFFFFF0 to 3 is 19 modulo 2^32,
  // yet both give 1. Without a wrap, 5 to 7 gives the distance 2.
  const Case cases[] = {
      {5, 1020, 1, 1},   // wrapped in the 10-bit window
      {1020, 5, 1, -1},
      {7, 5, 0, 2},
      {5, 7, 0, -2},
      {3, 0xFFFFFFF0u, 0, 1},  // wrapped in the 32-bit window
      {0, 900, -1, 1},         // no extension: always after
      {0x7FFFFFFF, 0, -1, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rcvbuf_fbid_diff(c.bid, c.ref, c.sync), c.want) << c.bid << " " << c.ref << " " << c.sync;
}

TEST(Rcvbuf, DuplicateAndUnexpectedPackets) {
  DblogCapture cap;
  Rb b(16, 1);
  std::vector<std::vector<uint8_t>> keep;
  ASSERT_EQ(put(b.rb, keep, 100, 9000), RCVBUF_STORED);
  EXPECT_EQ(put(b.rb, keep, 100, 9000), RCVBUF_DUP);
  // Key 116 lands on the occupied entry of 100 with another timestamp.
  for (int i = 1; i < 64; i++) ASSERT_EQ(put(b.rb, keep, 116, 9100), RCVBUF_UNEXPECTED) << i;
  // The loop made 63 refusals in a row; the 64th returns the reset code instead and empties the
  // buffer.
  EXPECT_EQ(put(b.rb, keep, 116, 9100), RCVBUF_RESET);
  EXPECT_EQ(b.rb->state, RCVBUF_ST_EMPTY);
  EXPECT_EQ(b.rb->latest_ent, nullptr);
  EXPECT_EQ(rcvbuf_check_latest(b.rb), 0);
  EXPECT_TRUE(cap.has("-> reset buffer"));
  // The buffer starts again with the next packet.
  EXPECT_EQ(put(b.rb, keep, 116, 9100), RCVBUF_STORED);
}

TEST(Rcvbuf, SequenceWrapCountsACycle) {
  Rb b(16, 1);
  std::vector<std::vector<uint8_t>> keep;
  put(b.rb, keep, 65535, 100);
  // The first stored packet already sets the count to 1, so the step from 65535 to 0 raises it to
  // 2.
  EXPECT_EQ(b.rb->seq_cycle, 1);
  put(b.rb, keep, 0, 200);
  EXPECT_EQ(b.rb->seq_cycle, 2);
  EXPECT_EQ(b.rb->last_seq, 0);
}

TEST(Rcvbuf, SyncModeFramesAndConsumption) {
  Rb b(16, 1);
  std::vector<std::vector<uint8_t>> keep;
  put(b.rb, keep, 10, 1000);
  put(b.rb, keep, 11, 1000, 1);
  put(b.rb, keep, 12, 2000, 1);
  EXPECT_EQ(rcvbuf_get_read_ent(b.rb, 1000)->seq, 10);
  uint32_t ts = 1000;
  // `ts` is read and written: it names the frame just finished, 1000, and comes back as the next
  // one, 2000.
  EXPECT_EQ(rcvbuf_next_frame(b.rb, &ts), 1);
  EXPECT_EQ(ts, 2000u);
  EXPECT_EQ(b.rb->read_ent->seq, 12);
  EXPECT_EQ(b.rb->ent[10].exist, 0);  // the frame handed on is freed
  // Consuming the latest frame empties the buffer and resynchronises.
  EXPECT_EQ(rcvbuf_next_frame(b.rb, &ts), -4);
  EXPECT_EQ(b.rb->state, RCVBUF_ST_RESYNC);
  EXPECT_EQ(b.rb->read_ent, nullptr);
  // A new timestamp restarts it.
  EXPECT_EQ(put(b.rb, keep, 13, 3000), RCVBUF_STORED);
  EXPECT_EQ(b.rb->state, RCVBUF_ST_RUNNING);
}

TEST(Rcvbuf, MalformedRecordsAreRefusedWithoutChange) {
  Rb b(16, 1);
  std::vector<uint8_t> pkt = recv_rig::rtp({.seq = 1, .ts = 1});
  tmv now{1, 0};
  struct Case {
    const char* name;
    int32_t size;
    int32_t pl_off;
  };
  // The packet is 12 + 20 = 32 bytes, so offset 40 lies past its end, and a size of 2000 would
  // read far beyond the vector if the check came after the copy. Refusal shares the code
  // RCVBUF_DUP, so the caller cannot tell it from a duplicate.
  for (const auto& c : {Case{"payload before the packet", 32, -4}, Case{"payload past the end", 32, 40},
                        Case{"too long", 2000, 12}, Case{"too short", 8, 8}}) {
    rtprecv_pkt_t p{};
    p.data_buf = pkt.data();
    p.pktsize = c.size;
    p.pl = pkt.data() + c.pl_off;
    p.sync = -1;
    EXPECT_EQ(rcvbuf_put_entry(b.rb, &p, &now, 0, 0, nullptr, nullptr), RCVBUF_DUP) << c.name;
  }
  EXPECT_EQ(b.rb->state, RCVBUF_ST_EMPTY);
}

TEST(Rcvbuf, SyncFormatParityIsCountedNotStored) {
  Rb b(16, 1);
  ratedb_rcv_t* db = ratedb_rcv_init();
  std::vector<uint8_t> pkt(40, 0);
  rtphdr_set(pkt.data(), 0, 1, 0, 109, 7, 100, 1);
  rtprecv_pkt_t p{};
  p.data_buf = pkt.data();
  p.pktsize = 40;
  p.wire_size = 40;
  p.pl = pkt.data() + 24;
  p.sync = 1;
  p.parity = 1;
  p.fec = 1;
  tmv now{1, 0};
  // The 40 bytes reach the rate database although no slot is filled, so the state stays empty.
  EXPECT_EQ(rcvbuf_put_entry(b.rb, &p, &now, 0, 0, db, nullptr), RCVBUF_PARITY_SKIPPED);
  EXPECT_EQ(db->bytes_a, 40u);
  EXPECT_EQ(b.rb->state, RCVBUF_ST_EMPTY);
  ratedb_rcv_fin(db);
}

// The buffer's lookups on an empty buffer and after three packets of two
// frames (ts 900, 900, 1800).
TEST(Rcvbuf, LookupsOfTheLatestAndTheReadEntry) {
  DblogCapture cap;
  Rb b(16, 1);
  std::vector<std::vector<uint8_t>> keep;
  uint32_t ts = 1;
  uint16_t seq = 1;
  tmv at{};
  EXPECT_EQ(rcvbuf_is_empty(b.rb), 1);
  EXPECT_EQ(rcvbuf_get_latest_info(b.rb, &ts, &seq, &at), -1);
  EXPECT_TRUE(cap.has("latest_info is NULL"));
  EXPECT_EQ(rcvbuf_get_next_ts(b.rb), 0u);
  EXPECT_EQ(rcvbuf_check_read_ts(b.rb, 900, &at), -1);

  ASSERT_GE(put(b.rb, keep, 10, 900), 0);
  ASSERT_GE(put(b.rb, keep, 11, 900, 1), 0);
  ASSERT_GE(put(b.rb, keep, 12, 1800), 0);
  EXPECT_EQ(rcvbuf_is_empty(b.rb), 0);
  ASSERT_EQ(rcvbuf_get_latest_info(b.rb, &ts, &seq, &at), 1);
  EXPECT_EQ(ts, 1800u);
  EXPECT_EQ(seq, 12);
  EXPECT_EQ(at.sec, 1000);
  b.rb->ts_diff = 900;  // the measured frame interval
  EXPECT_EQ(rcvbuf_get_next_ts(b.rb), 2700u);
  // The unsigned field is taken as signed: adding it blindly would give 1800 - 900 = 900, a time
  // already passed.
  b.rb->ts_diff = static_cast<uint32_t>(-900);
  EXPECT_EQ(rcvbuf_get_next_ts(b.rb), 1800u);  // a negative interval: the latest itself
  EXPECT_EQ(rcvbuf_get_ent(b.rb, 12), rcvbuf_get_ent(b.rb, 28));  // 16 slots
  EXPECT_EQ(rcvbuf_get_ent(b.rb, 12)->seq, 12);
  EXPECT_EQ(rcvbuf_get_ent(nullptr, 12), nullptr);
  // Nothing has been consumed yet, so the read entry still belongs to frame 900.
  EXPECT_EQ(rcvbuf_check_read_ts(b.rb, 900, &at), 1);
  EXPECT_EQ(rcvbuf_check_read_ts(b.rb, 1800, &at), -1);  // not the read entry's frame

  // Counts per sequence number in its slot; another number in the slot restarts it.
  EXPECT_EQ(rcvbuf_count_seq(b.rb, 5), 5);
  EXPECT_EQ(rcvbuf_count_seq(b.rb, 5), 5);
  EXPECT_EQ(b.rb->seqcnt[5].count, 2);
  EXPECT_EQ(rcvbuf_count_seq(b.rb, 21), 5);
  EXPECT_EQ(b.rb->seqcnt[5].count, 1);
  EXPECT_EQ(rcvbuf_count_seq(nullptr, 5), -1);

  // A packet after the latest in number but before it in time is unexpected.
  rtprecv_pkt_t p{};
  p.seq = 13;
  p.ts = 2700;
  p.sync = -1;
  EXPECT_EQ(rcvbuf_check_skip(b.rb, &p), 1);
  p.ts = 900;
  EXPECT_EQ(rcvbuf_check_skip(b.rb, &p), RCVBUF_UNEXPECTED);
  EXPECT_EQ(rcvbuf_check_skip(nullptr, &p), 1);
}

}  // namespace
