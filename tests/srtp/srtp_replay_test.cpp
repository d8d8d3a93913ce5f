/*
 * Checks how a 16-bit sequence number and a timestamp are turned into a 48-bit packet index
 * (rollover counter above, sequence number below), and which indices the replay windows then take.
 * The RTP tests go through a small wrapper that runs estimate, check and add in that order,
 * because the check needs the delta from the estimate and the add must follow only a successful
 * check. Later tests hand rollover counters over, drive the index to its upper end, and cover the
 * separate SRTCP window and the sender's packet index. Each test owns its state, so the order
 * between tests does not matter.
 */
#include "tulo/srtp/srtp_replay.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "support/param_name.h"

namespace {

// Frees the database in the destructor, so a test that leaves early through a failed ASSERT still
// releases it. The starting index is 0.
struct Db {
  srtp_replay_db_t db{};
  explicit Db(uint64_t window = 128) { EXPECT_EQ(srtp_replay_init(&db, window), SRTP_STATUS_OK); }
  ~Db() { EXPECT_EQ(srtp_replay_free(&db), SRTP_STATUS_OK); }
  // Accepts (checks and records) a packet; returns the check status.
  srtp_status_t accept(uint16_t seq, uint32_t ts) {
    srtp_packet_index_t guess = 0;
    // The delta is the signed distance from the stored index to the guess, and check and add work
    // from it alone. The guess itself is not needed here.
    int32_t delta = srtp_replay_estimate(&db, &guess, seq, ts);
    srtp_status_t st = srtp_replay_check(&db, delta);
    // A refused packet must not be recorded, or it would move the window and the stored timestamp.
    if (st == SRTP_STATUS_OK) {
      EXPECT_EQ(srtp_replay_add(&db, delta, ts), SRTP_STATUS_OK);
    }
    return st;
  }
};

// One estimate from a given state. The first two numbers are the stored index and timestamp, the
// next two the arriving packet. With index 0x7000 and sequence 0x6F00 in ROC 1, the delta is
// 0x16F00 - 0x7000 = 65280; in ROC 0 it is -256.
struct EstimateCase {
  const char* what;
  srtp_packet_index_t index;
  uint32_t last_ts;
  uint16_t seq;
  uint32_t ts;
  uint32_t want_roc;
  int32_t want_delta;
};

void PrintTo(const EstimateCase& c, std::ostream* os) { *os << c.what; }

class Estimate : public ::testing::TestWithParam<EstimateCase> {};

TEST_P(Estimate, GivesRocAndDelta) {
  const EstimateCase& c = GetParam();
  Db d;
  // The state is written directly, since reaching an index such as 0x19000 by accepting packets
  // would take many steps.
  d.db.index = c.index;
  d.db.last_rtp_ts = c.last_ts;
  srtp_packet_index_t guess = 0;
  int32_t delta = srtp_replay_estimate(&d.db, &guess, c.seq, c.ts);
  // The upper bits hold the rollover counter, while the low 16 bits must be the received sequence
  // number unchanged, whichever ROC was chosen.
  EXPECT_EQ(guess >> 16, c.want_roc) << c.what;
  EXPECT_EQ(guess & 0xFFFF, c.seq) << c.what;
  EXPECT_EQ(delta, c.want_delta) << c.what;
}

// A mid-range stored timestamp, so the cases can step to either side of it without crossing the
// 32-bit wrap by accident.
constexpr uint32_t L = 90000;

// The timestamp decides only when the sequence number is lower but less than half its range
// behind. Up to 128 behind counts as late whatever the timestamp says; from 129 a newer timestamp
// means the next rollover. Newer is judged modulo 2^32: 0xFFFFFF00 to 0x100 is 0x200 ahead. At
// exactly half the range the larger number wins.
INSTANTIATE_TEST_SUITE_P(
    Replay, Estimate,
    ::testing::Values(
        EstimateCase{"fresh database takes the sequence number", 0, 0, 5, 0, 0, 5},
        EstimateCase{"fresh database, seq 0", 0, 0, 0, 0, 0, 0},
        EstimateCase{"0xFFF0 -> 5 wraps by sequence alone", 0xFFF0, L, 5, L + 3000, 1, 21},
        EstimateCase{"0xFFF0 -> 5 wraps even with an old timestamp", 0xFFF0, L, 5, L - 3000, 1, 21},
        EstimateCase{"0x7000: lower seq, newer ts is the next rollover", 0x7000, L, 0x6F00, L + 3000, 1, 65280},
        EstimateCase{"0x7000: lower seq, same ts is reordering", 0x7000, L, 0x6F00, L, 0, -256},
        EstimateCase{"0x7000: lower seq, older ts is old", 0x7000, L, 0x6F00, L - 3000, 0, -256},
        EstimateCase{"ROC 1, 0x9000: lower seq, newer ts", 0x19000, L, 0x8F00, L + 3000, 2, 65280},
        EstimateCase{"ROC 1, 0x9000: lower seq, older ts", 0x19000, L, 0x8F00, L - 3000, 1, -256},
        EstimateCase{"ROC 1, 0x1000: far-ahead seq belongs to ROC 0", 0x11000, L, 0xF000, L - 10, 0,
                     0xF000 - 0x1000 - 65536},
        EstimateCase{"ts exactly half a range ahead counts as newer", 0x7000, 0x10, 0x6F00, 0x80000010, 1, 65280},
        EstimateCase{"ts half a range behind (L > T) does not", 0x7000, 0x80000010, 0x6F00, 0x10, 0, -256},
        EstimateCase{"ts newer across the 32-bit wrap", 0x7000, 0xFFFFFF00, 0x6F00, 0x100, 1, 65280},
        EstimateCase{"ts one past half a range is older", 0x7000, L, 0x6F00, L + 0x80000001, 0, -256},
        // B-frames: seq 10 (ts 9000) overtaken by seq 11 (ts 3000).
        EstimateCase{"B-frame reorder: one behind with a newer ts is late", 11, 3000, 10, 9000, 0, -1},
        EstimateCase{"B-frame reorder above the median stays in its ROC", 0x19000, L, 0x8FFF, L + 6000, 1, -1},
        EstimateCase{"128 behind with a newer ts is still late", 0x7000, L, 0x7000 - 128, L + 3000, 0, -128},
        EstimateCase{"129 behind with a newer ts is the next rollover", 0x7000, L, 0x7000 - 129, L + 3000, 1,
                     65536 - 129}),
    testsupport::name_by_what());

TEST(Replay, RepeatsAndOldIndicesAreRefused) {
  Db d;  // 128 packets
  EXPECT_EQ(d.accept(1000, 1), SRTP_STATUS_OK);
  EXPECT_EQ(d.accept(1000, 1), SRTP_STATUS_REPLAYED);
  EXPECT_EQ(d.accept(998, 1), SRTP_STATUS_OK) << "late but unseen";
  EXPECT_EQ(d.accept(998, 1), SRTP_STATUS_REPLAYED);
  // With 1000 as the newest index the window covers 873 to 1000, so 873 is the last one that fits
  // and 872 falls out.
  EXPECT_EQ(d.accept(1000 - 127, 1), SRTP_STATUS_OK) << "length - 1 back is bit 0";
  EXPECT_EQ(d.accept(1000 - 128, 1), SRTP_STATUS_TOO_OLD);
  EXPECT_EQ(srtp_replay_index(&d.db), 1000u);
  EXPECT_EQ(d.accept(1200, 7), SRTP_STATUS_OK);
  EXPECT_EQ(d.db.last_rtp_ts, 7u) << "stored by the packet that advanced the index";
  // 1199 lies behind 1200, so it sets its own bit but moves neither the index nor the timestamp
  // used by later estimates.
  EXPECT_EQ(d.accept(1199, 6), SRTP_STATUS_OK);
  EXPECT_EQ(d.db.last_rtp_ts, 7u) << "a late packet leaves the timestamp";
  EXPECT_EQ(srtp_replay_index(&d.db), 1200u);
}

TEST(Replay, WindowSizes) {
  srtp_replay_db_t db{};
  EXPECT_EQ(srtp_replay_init(&db, 0), SRTP_STATUS_BAD_ARG);
  // The size is rounded up, never down: 100 becomes 128 and 32767 becomes 32768, while 64 and 128
  // stay as asked. Each successful init is paired with a free before the struct is used again.
  for (auto [asked, bits] : {std::pair<uint64_t, uint32_t>{128, 128}, {64, 64}, {100, 128}, {32767, 32768}}) {
    ASSERT_EQ(srtp_replay_init(&db, asked), SRTP_STATUS_OK);
    EXPECT_EQ(srtp_replay_window_size(&db), bits) << asked;
    EXPECT_EQ(srtp_replay_free(&db), SRTP_STATUS_OK);
  }
}

TEST(Replay, SequenceWrapGivesRocOne) {
  Db d(32767);
  uint32_t ts = 1000;
  // The counter runs past 65535 and the cast wraps it, so 65536 arrives as sequence number 0. The
  // last value, 65635, is index 0x10000 + 99.
  for (uint32_t s = 65000; s < 65536 + 100; ++s, ts += 160)
    ASSERT_EQ(d.accept(static_cast<uint16_t>(s), ts), SRTP_STATUS_OK) << s;
  EXPECT_EQ(srtp_replay_index(&d.db), 0x10000u + 99);
  // 65500 is 135 behind the newest index. That is outside a window of 128, so the large window is
  // needed to get a replay status here and not a too-old one.
  EXPECT_EQ(d.accept(65500, 1000 + 500 * 160), SRTP_STATUS_REPLAYED) << "ROC 0 packet before the wrap";
}

// Reading or setting the rollover counter never makes accepted indices
// acceptable again.
TEST(Replay, RocHandOverKeepsTheWindow) {
  Db d;
  ASSERT_EQ(d.accept(500, 10), SRTP_STATUS_OK);
  ASSERT_EQ(d.accept(499, 10), SRTP_STATUS_OK);
  // The starting 9 differs from the expected 0, which shows that the read really stores the
  // counter.
  uint32_t roc = 9;
  uint16_t seq = 0;
  EXPECT_EQ(srtp_replay_read_roc_seq(&d.db, &roc, &seq), SRTP_STATUS_OK);
  EXPECT_EQ(roc, 0u);
  EXPECT_EQ(seq, 500);
  EXPECT_EQ(d.accept(500, 10), SRTP_STATUS_REPLAYED) << "after a read";

  // A lower sequence number in the same ROC is ignored with an OK status, whereas a lower ROC,
  // tried further down, is refused as too old.
  EXPECT_EQ(srtp_replay_write_roc_seq(&d.db, 0, 400), SRTP_STATUS_OK) << "not ahead: left alone";
  EXPECT_EQ(srtp_replay_index(&d.db), 500u);
  EXPECT_EQ(d.accept(499, 10), SRTP_STATUS_REPLAYED);

  // The window slides by 10 and keeps its bits: 500 stays marked, while 505 and 510 are still
  // unseen and can each be accepted once.
  EXPECT_EQ(srtp_replay_write_roc_seq(&d.db, 0, 510), SRTP_STATUS_OK) << "forward move";
  EXPECT_EQ(srtp_replay_index(&d.db), 510u);
  EXPECT_EQ(d.accept(500, 10), SRTP_STATUS_REPLAYED) << "still inside the window";
  EXPECT_EQ(d.accept(505, 10), SRTP_STATUS_OK);
  EXPECT_EQ(d.accept(510, 10), SRTP_STATUS_OK) << "the handed-over index itself was not received";

  EXPECT_EQ(srtp_replay_write_roc_seq(&d.db, 2, 3), SRTP_STATUS_OK);
  EXPECT_EQ(srtp_replay_index(&d.db), 0x20003u);
  EXPECT_EQ(srtp_replay_write_roc_seq(&d.db, 1, 0xFFFF), SRTP_STATUS_TOO_OLD);
  EXPECT_EQ(srtp_replay_index(&d.db), 0x20003u);
  EXPECT_EQ(srtp_replay_set_roc(&d.db, 1), SRTP_STATUS_TOO_OLD);
  // Only the rollover counter is replaced; the sequence number 3 from the earlier write is kept.
  EXPECT_EQ(srtp_replay_set_roc(&d.db, 3), SRTP_STATUS_OK);
  EXPECT_EQ(srtp_replay_index(&d.db), 0x30003u);
}

// The 48-bit index never wraps: past ROC 0xFFFFFFFF, SEQ 0xFFFF every new
// index is refused (the stream needs new keys), and no hand-over moves the
// index back to a small ROC.
TEST(Replay, IndexNeverWrapsPast48Bits) {
  Db d;
  // Jumps to the index just before the last one, so a single packet reaches the end.
  ASSERT_EQ(srtp_replay_write_roc_seq(&d.db, 0xFFFFFFFF, 0xFFFE), SRTP_STATUS_OK);
  EXPECT_EQ(d.accept(0xFFFF, 10), SRTP_STATUS_OK) << "the last index";
  const srtp_packet_index_t last = 0xFFFFFFFFFFFFull;
  EXPECT_EQ(srtp_replay_index(&d.db), last);
  EXPECT_EQ(d.accept(0xFFFF, 10), SRTP_STATUS_REPLAYED);
  struct Case {
    const char* what;
    uint16_t seq;
    uint32_t ts;
  };
  // Each of these would belong to the rollover after the last. 0x7FFE is 32767 ahead of 0xFFFF,
  // still inside the forward half of the sequence range.
  const Case cases[] = {
      {"next sequence number", 0, 20},
      {"small sequence number, same timestamp", 10, 10},
      {"just below the median ahead", 0x7FFE, 20},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(d.accept(c.seq, c.ts), SRTP_STATUS_KEY_EXPIRED) << c.what;
    EXPECT_EQ(srtp_replay_index(&d.db), last) << c.what;
  }
  // Calling add directly, without a check first, hits the same limit, so the index cannot be
  // pushed over by skipping the check.
  EXPECT_EQ(srtp_replay_add(&d.db, 1, 30), SRTP_STATUS_KEY_EXPIRED);
  EXPECT_EQ(srtp_replay_index(&d.db), last);
  EXPECT_EQ(d.accept(0xFFF0, 5), SRTP_STATUS_OK) << "late packets of the last rollover still count";
  EXPECT_EQ(srtp_replay_write_roc_seq(&d.db, 0, 20), SRTP_STATUS_TOO_OLD);
  EXPECT_EQ(srtp_replay_set_roc(&d.db, 0), SRTP_STATUS_TOO_OLD);
  EXPECT_EQ(srtp_replay_index(&d.db), last);
}

TEST(SrtcpWindow, Table) {
  srtcp_replay_window_t w;
  ASSERT_EQ(srtcp_window_init(&w), SRTP_STATUS_OK);
  EXPECT_EQ(srtcp_window_check(&w, 1000), SRTP_STATUS_OK);
  ASSERT_EQ(srtcp_window_add(&w, 1000), SRTP_STATUS_OK);
  // The value is the lowest index the window covers: 1000 - 127 = 873. The newest index therefore
  // sits in bit 127.
  EXPECT_EQ(srtcp_window_value(&w), 873u);
  EXPECT_EQ(block128_get_bit(&w.bitmask, 127), 1);
  struct Case {
    uint32_t index;
    srtp_status_t want;
  } cases[] = {{872, SRTP_STATUS_TOO_OLD}, {873, SRTP_STATUS_OK}, {999, SRTP_STATUS_OK},
               {1000, SRTP_STATUS_REPLAYED}, {1001, SRTP_STATUS_OK}, {0xFFFFFFFFu, SRTP_STATUS_OK}};
  // An index above the window is acceptable however far ahead it is, because checking does not
  // move the window.
  for (const auto& c : cases) EXPECT_EQ(srtcp_window_check(&w, c.index), c.want) << c.index;
  ASSERT_EQ(srtcp_window_add(&w, 950), SRTP_STATUS_OK);
  EXPECT_EQ(srtcp_window_check(&w, 950), SRTP_STATUS_REPLAYED);
  // Sliding to 1010 moves the start to 883, so the mark for 1000 shifts from bit 127 to bit 117
  // and the one for 950 from 77 to 67.
  ASSERT_EQ(srtcp_window_add(&w, 1010), SRTP_STATUS_OK);
  EXPECT_EQ(srtcp_window_value(&w), 883u);
  EXPECT_EQ(srtcp_window_check(&w, 1000), SRTP_STATUS_REPLAYED) << "kept across the slide";
  EXPECT_EQ(srtcp_window_check(&w, 950), SRTP_STATUS_REPLAYED);
  ASSERT_EQ(srtcp_window_add(&w, 5000), SRTP_STATUS_OK);
  EXPECT_EQ(srtcp_window_check(&w, 1010), SRTP_STATUS_TOO_OLD);
  EXPECT_EQ(srtcp_window_check(&w, 4999), SRTP_STATUS_OK) << "a long jump clears the window";
}

// A sender uses the same struct as a plain counter held in the window start. It stops at
// 0x7FFFFFFF, the largest 31-bit SRTCP index, and a refused step leaves the value as it was.
TEST(SrtcpWindow, SendCounter) {
  srtcp_replay_window_t w;
  ASSERT_EQ(srtcp_window_init(&w), SRTP_STATUS_OK);
  EXPECT_EQ(srtcp_window_next(&w), SRTP_STATUS_OK);
  EXPECT_EQ(srtcp_window_value(&w), 1u);
  w.window_start = 0x7FFFFFFE;
  EXPECT_EQ(srtcp_window_next(&w), SRTP_STATUS_OK);
  EXPECT_EQ(srtcp_window_value(&w), 0x7FFFFFFFu);
  EXPECT_EQ(srtcp_window_next(&w), SRTP_STATUS_KEY_EXPIRED);
  EXPECT_EQ(srtcp_window_value(&w), 0x7FFFFFFFu);
}

// The sender's index: starts at 0, advances by the step, and never wraps
// past 2^48 - 1.
TEST(SrtpReplay, PacketIndexInitAndAdvance) {
  // A non-zero start shows that init overwrites the old value.
  srtp_packet_index_t i = 77;
  pkt_index_init(&i);
  EXPECT_EQ(i, 0u);
  EXPECT_EQ(pkt_index_advance(&i, 0xFFFF), SRTP_STATUS_OK);
  EXPECT_EQ(pkt_index_advance(&i, 2), SRTP_STATUS_OK);
  EXPECT_EQ(i, 0x10001u);  // ROC 1, sequence 1
  i = SRTP_INDEX_MASK - 2;
  EXPECT_EQ(pkt_index_advance(&i, 2), SRTP_STATUS_OK);
  EXPECT_EQ(i, SRTP_INDEX_MASK);  // the last index is usable
  EXPECT_EQ(pkt_index_advance(&i, 1), SRTP_STATUS_KEY_EXPIRED);
  EXPECT_EQ(i, SRTP_INDEX_MASK);
  i = SRTP_INDEX_MASK - 1;
  // A step that would pass the end is refused whole; the index is neither clamped to the maximum
  // nor partly advanced.
  EXPECT_EQ(pkt_index_advance(&i, 0xFFFF), SRTP_STATUS_KEY_EXPIRED);
  EXPECT_EQ(i, SRTP_INDEX_MASK - 1);
}

}  // namespace
