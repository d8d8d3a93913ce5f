/*
 * Drives a receive record through in-order, lossy, repeated, old and wrapping 16-bit sequence
 * numbers, then through its life from creation over reset to release. The returned step is the
 * signed distance from last_seq. An accepted packet moves the last_ values into prev_, while a
 * refused one leaves the record as it was.
 */
#include "tulo/runtime/recvdb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::HasSubstr;

namespace {

TEST(RecvDb, SequenceSteps) {
  // The edge rows pin the wrap rule: 65472 to 63 gives 65536 - 65472 + 63 = 127 and one more
  // cycle, while last_seq 65471 or seq 64 leaves cycles at 3.
  struct Case {
    const char* what;
    uint16_t last_seq;
    uint16_t seq;
    int32_t force;
    int32_t want_step;
    int32_t want_cycles;  // starting from 3
    uint16_t want_last;
  } cases[] = {
      {"next in order", 100, 101, 0, 1, 3, 101},
      {"one lost", 100, 102, 0, 2, 3, 102},
      {"wrap by one", 65535, 0, 0, 1, 4, 0},
      {"wrap with loss", 65500, 10, 0, 46, 4, 10},
      {"repeat", 100, 100, 0, 0, 3, 100},
      {"older", 100, 90, 0, -10, 3, 100},
      {"older, forced", 100, 90, 1, -10, 3, 90},
      {"forced back across the wrap", 10, 65500, 1, -46, 3, 65500},
      {"wrap edge: last 65471 is no wrap", 65471, 5, 0, 70, 3, 5},
      {"wrap edge: seq 64 is no wrap", 65472, 64, 0, 128, 3, 64},
      {"wrap edge: 65472 to 63 wraps", 65472, 63, 0, 127, 4, 63},
  };
  for (auto& c : cases) {
    recvdb_t db{3, 7, c.last_seq, 70, 80, 0, 1};
    int32_t step = recvdb_check_seq(&db, c.seq, 999, 0, c.force);
    EXPECT_EQ(step, c.want_step) << c.what;
    EXPECT_EQ(db.cycles, c.want_cycles) << c.what;
    EXPECT_EQ(db.last_seq, c.want_last) << c.what;
    // A repeat also has want_last equal to seq, so the second condition sends it to the branch for
    // an untouched record.
    if (c.want_last == c.seq && c.seq != c.last_seq) {
      EXPECT_EQ(db.prev_seq, c.last_seq) << c.what;
      EXPECT_EQ(db.prev_ts, 80u) << c.what;
      EXPECT_EQ(db.last_ts, 999u) << c.what;
      EXPECT_EQ(db.prev_marker, 1u) << c.what;
      EXPECT_EQ(db.last_marker, 0u) << c.what;
    } else {
      EXPECT_EQ(db.prev_seq, 7) << c.what;
      EXPECT_EQ(db.last_ts, 80u) << c.what;
    }
  }
}

TEST(RecvDb, FirstPacketAndReset) {
  recvdb_t* db = recvdb_init();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->cycles, -1);
  EXPECT_EQ(recvdb_check_seq(db, 500, 1234, 1, 0), 1);
  EXPECT_EQ(db->cycles, 0);
  EXPECT_EQ(db->prev_seq, 500);
  EXPECT_EQ(db->last_seq, 500);
  EXPECT_EQ(db->prev_ts, 1234u);
  EXPECT_EQ(db->last_marker, 1u);
  EXPECT_EQ(recvdb_check_seq(db, 503, 1300, 0, 0), 3);
  recvdb_reset(db);
  // Without the reset, 10 after 503 would be an old packet with step -493.
  EXPECT_EQ(recvdb_check_seq(db, 10, 1, 0, 0), 1);  // starts over
  EXPECT_EQ(db->last_seq, 10);
  recvdb_fin(db);
  recvdb_fin(nullptr);

  testing::internal::CaptureStderr();
  EXPECT_EQ(recvdb_check_seq(nullptr, 1, 1, 1, 0), 0);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("recvdb_check_seq: rtdb handler is null"));
}

}  // namespace
