// The loss statistics the direct receive path keeps per delivered packet,
// over a real receive sequence record.
#include "tulo/control/tulo_media_stat.h"

#include <gtest/gtest.h>

#include <vector>

#include "tulo/control/tulo_media.h"
#include "tulo/runtime/recvdb.h"

namespace {

// One delivered packet. The sequence number goes through the sequence record, while disorder is
// handed to the statistics as it stands, so a case can flag packets whose numbers are in order.
struct Pkt {
  uint16_t seq;
  uint32_t disorder;
};

TEST(TuloMediaStat, LossStatisticsOfDeliveredPackets) {
  struct Case {
    const char* what;
    std::vector<Pkt> pkts;
    // Events and lossfree count the steps between packets, so three packets in order give 2
    // loss-free steps, while step_pkts takes in the first packet as well and gives 3. A lone
    // packet leaves all of them at 0.
    uint32_t lost, pkts_n, flagged, events, lossfree, step_pkts;
  };
  const Case cases[] = {
      {"first packet is no step", {{10, 0}}, 0, 1, 0, 0, 0, 0},
      {"steps without loss", {{10, 0}, {11, 0}, {12, 0}}, 0, 3, 0, 0, 2, 3},
      {"a gap is one loss event", {{10, 0}, {13, 0}, {14, 0}}, 2, 3, 0, 1, 1, 3},
      {"two gaps two events", {{10, 0}, {12, 0}, {15, 0}}, 3, 3, 0, 2, 0, 3},
      {"flagged packets", {{10, 1}, {11, 0}, {12, 1}}, 0, 3, 2, 0, 2, 3},
      // An old packet leaves the record as it was: its last step counts again.
      {"old packet repeats the last step", {{10, 0}, {12, 0}, {11, 0}}, 1, 3, 0, 1, 1, 3},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, or the first packet would be judged as a step from the last
    // packet of the case before.
    recvdb_t* db = recvdb_init();
    ASSERT_NE(db, nullptr);
    tulo_media_dst_stat_t q{};
    for (const Pkt& p : c.pkts) {
      const int32_t step = recvdb_check_seq(db, p.seq, 0, 0, 0);
      // A step of n means n - 1 numbers were skipped: 10 to 13 is a step of 3 and 2 lost. A step
      // below 2, as for the first packet or an old one, counts no loss.
      media_rcv_update_loss_stat(&q, 0x100, 0, step >= 2 ? step - 1 : 0, db, p.disorder);
    }
    EXPECT_EQ(q.lost_pkts, c.lost) << c.what;
    EXPECT_EQ(q.rcv_pkts, c.pkts_n) << c.what;
    EXPECT_EQ(q.decoded, c.pkts_n) << c.what;
    EXPECT_EQ(q.disordered, c.flagged) << c.what;
    EXPECT_EQ(q.loss_events, c.events) << c.what;
    EXPECT_EQ(q.lossfree_steps, c.lossfree) << c.what;
    EXPECT_EQ(q.step_lost, c.events > 0 ? c.lost : 0u) << c.what;
    EXPECT_EQ(q.step_pkts, c.step_pkts) << c.what;
    recvdb_fin(db);
  }
}

// Without a record there is no step to judge: the 3 lost packets still add up, but they make
// neither a loss event nor a loss-free step.
TEST(TuloMediaStat, LossStatisticsWithoutASequenceRecordCountOnly) {
  tulo_media_dst_stat_t q{};
  media_rcv_update_loss_stat(&q, 0x100, 0, 3, nullptr, 1);
  EXPECT_EQ(q.lost_pkts, 3u);
  EXPECT_EQ(q.rcv_pkts, 1u);
  EXPECT_EQ(q.disordered, 1u);
  EXPECT_EQ(q.loss_events + q.lossfree_steps, 0u);
  media_rcv_update_loss_stat(nullptr, 0x100, 0, 3, nullptr, 1);  // no record: nothing
}

}  // namespace
