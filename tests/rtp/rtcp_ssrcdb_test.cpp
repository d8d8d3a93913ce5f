/*
 * Exercises the receive state that RTCP keeps for a source. Sequence numbers fed through
 * rtcp_update_seq validate the source and build its counters, from which the loss,
 * highest-sequence and jitter functions derive report values. That state carries over from call to
 * call, so packet order matters, and calculating the loss also closes the interval behind its
 * fraction. The last tests work on a database entry instead, checking CNAME changes and the age of
 * the last receiver report.
 */
#include "tulo/rtp/rtcp_ssrcdb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

using ::testing::HasSubstr;

namespace {

// A fresh source as the database makes it.
rtcp_src_stat_t fresh() {
  rtcp_src_stat_t s{};
  s.probation = 1;
  return s;
}

void feed(rtcp_src_stat_t* s, std::initializer_list<uint16_t> seqs) {
  for (uint16_t q : seqs) rtcp_update_seq(s, q, 0, 0);
}

// A source validates when a packet directly follows the previous one; that packet becomes base_seq
// and the first one received. In the wrap row 65535 is the base, 0 adds a cycle of 65536, and 1
// gives 65537 with 3 received. The jump from 12 to 3012 is skipped, but 3013 right after it
// restarts the count with received 1.
TEST(RtcpStat, SequenceTable) {
  struct Case {
    const char* what;
    std::vector<uint16_t> seqs;
    uint32_t probation, received, ext_max, base_seq;
  } cases[] = {
      {"one packet: still on probation", {100}, 1, 0, 100, 0},
      {"two in sequence validate", {100, 101}, 0, 1, 101, 101},
      {"out of order before validation restarts probation", {100, 102, 103}, 0, 1, 103, 103},
      {"in-sequence run", {100, 101, 102, 103, 104}, 0, 4, 104, 101},
      {"wrap adds a cycle", {65534, 65535, 0, 1}, 0, 3, 65536 + 1, 65535},
      {"gap below 3000 counts loss", {10, 11, 2999}, 0, 2, 2999, 11},
      {"jump of 3000 ignored once", {10, 11, 12, 3012}, 0, 2, 12, 11},
      {"then taken as a restart", {10, 11, 12, 3012, 3013}, 0, 1, 3013, 3013},
      {"jump then no follow-up stays", {10, 11, 12, 3012, 13}, 0, 3, 13, 11},
      {"duplicates are counted", {10, 11, 11, 11}, 0, 3, 11, 11},
      {"late packet within misorder window", {10, 11, 12, 13, 9}, 0, 4, 13, 11},
  };
  for (auto& c : cases) {
    rtcp_src_stat_t s = fresh();
    // The return is 1 even for packets that are ignored or still on probation, so it does not tell
    // whether a packet was counted.
    for (uint16_t q : c.seqs) EXPECT_EQ(rtcp_update_seq(&s, q, 0, 0), 1);
    EXPECT_EQ(s.probation, c.probation) << c.what;
    EXPECT_EQ(s.received, c.received) << c.what;
    EXPECT_EQ(rtcp_get_ext_max_seq(&s), c.ext_max) << c.what;
    EXPECT_EQ(s.base_seq, c.base_seq) << c.what;
  }
}

TEST(RtcpStat, LossTable) {
  struct Case {
    const char* what;
    std::vector<uint16_t> seqs;
    uint8_t fraction;
    int32_t lost;
  } cases[] = {
      {"no loss", {100, 101, 102, 103, 104}, 0, 0},
      // validated at 101: 5 expected, 4 received, 256 / 5
      {"one of five lost", {100, 101, 102, 104, 105}, 51, 1},
      {"duplicates: negative loss, fraction 0", {100, 101, 102, 102, 102, 103}, 0, -2},
      // a new source starts at max_seq 0, so seq 1 validates it at once
      {"seq 1 validates a new source", {1, 2, 4}, 64, 1},
  };
  for (auto& c : cases) {
    rtcp_src_stat_t s = fresh();
    for (uint16_t q : c.seqs) rtcp_update_seq(&s, q, 0, 0);
    uint8_t f = 99;
    int32_t lost = 99;
    rtcp_calc_lost(&s, &f, &lost);
    EXPECT_EQ(lost, c.lost) << c.what;
    EXPECT_EQ(f, c.fraction) << c.what;
  }
  // The interval closes at each report: a clean second interval reads 0
  // while the cumulative loss stays.
  rtcp_src_stat_t s = fresh();
  feed(&s, {100, 101, 103});
  uint8_t f = 0;
  int32_t lost = 0;
  rtcp_calc_lost(&s, &f, &lost);
  EXPECT_EQ(lost, 1);
  EXPECT_EQ(f, 85);  // 1 of 3 expected since validation
  // These add 3 expected and 3 received, so the fraction is 0, while 101 to 106 makes 6 expected,
  // 5 received and a cumulative loss of 1.
  feed(&s, {104, 105, 106});
  rtcp_calc_lost(&s, &f, &lost);
  EXPECT_EQ(lost, 1);
  EXPECT_EQ(f, 0);
}

TEST(RtcpStat, LossClampsToTwentyFourBits) {
  rtcp_src_stat_t s{};
  s.cycles = 0x10000000u;  // expected far above received
  s.base_seq = 0;
  s.received = 1;
  uint8_t f = 0;
  int32_t lost = 0;
  rtcp_calc_lost(&s, &f, &lost);
  EXPECT_EQ(lost, 0x7FFFFF);
  rtcp_src_stat_t d{};
  // One packet is expected here, so the loss is 1 - 0x01000000, below the signed 24-bit minimum.
  d.received = 0x01000000u;  // far more received than expected
  rtcp_calc_lost(&d, &f, &lost);
  EXPECT_EQ(lost, -0x800000);
  EXPECT_EQ(f, 0);
}

TEST(RtcpStat, JitterOverKnownTransits) {
  // RFC 3550 A.8 by hand: transits 1000, 1010, 990, 1000 (arrival - ts).
  rtcp_src_stat_t s = fresh();
  rtcp_update_seq(&s, 1, 0, 0);
  rtcp_update_seq(&s, 2, 0, 0);  // validated: no sample yet
  EXPECT_EQ(s.transit, 0u);
  const uint32_t ts[] = {3000, 6000, 9000, 12000};
  const uint32_t arrival[] = {4000, 7010, 9990, 13000};
  uint32_t j = 0;
  uint32_t prev = 0;
  for (int i = 0; i < 4; i++) {
    rtcp_update_seq(&s, static_cast<uint16_t>(3 + i), ts[i], arrival[i]);
    uint32_t transit = arrival[i] - ts[i];
    if (prev != 0) {
      uint32_t d = transit > prev ? transit - prev : prev - transit;
      j += d - ((j + 8) >> 4);
    }
    prev = transit;
  }
  EXPECT_EQ(s.jitter, j);
  // The transits differ by 10, 20 and 10, so the scaled jitter runs 10, 29, 37 and the reported
  // value is 37 >> 4 = 2.
  EXPECT_EQ(s.jitter, 10u + 20u - ((10u + 8) >> 4) + 10u - ((29u + 8) >> 4));
  EXPECT_EQ(rtcp_get_jitter(&s), s.jitter >> 4);
}

TEST(RtcpDb, SdesUpdate) {
  r_info_t e{};
  rtcp_sdes_item_t a{1, 3, "abc"};
  rtcp_sdes_item_t b{1, 3, "abd"};
  rtcp_sdes_item_t other{2, 3, "xyz"};
  testing::internal::CaptureStderr();
  EXPECT_EQ(rtcp_udate_db_sdes(&e, &a), -1);  // first CNAME
  EXPECT_EQ(rtcp_udate_db_sdes(&e, &a), -1);  // same
  EXPECT_EQ(rtcp_udate_db_sdes(&e, &other), -1);
  // The prev:abc in the log below also shows that the type 2 item did not replace the stored
  // CNAME.
  EXPECT_EQ(rtcp_udate_db_sdes(&e, &b), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("rtcp_udate_db_sdes: first received cname new:abc"));
  EXPECT_THAT(err, HasSubstr("rtcp_udate_db_sdes: changed cname new:abd prev:abc"));
  EXPECT_STREQ(e.cname.text, "abd");
}

TEST(RtcpDb, RrReceiveTime) {
  r_info_t e{};
  tmv now{1000100, 0};
  EXPECT_EQ(rtcp_chk_rr_rcv_time(&e, &now, 10000), 0);  // never set
  e.tmv_rr_rcv = {1000091, 0};
  EXPECT_EQ(rtcp_chk_rr_rcv_time(&e, &now, 10000), 1);
  e.tmv_rr_rcv = {1000090, 0};
  // An age of exactly 10 s already fails the 10000 ms limit, while 9 s above passes.
  EXPECT_EQ(rtcp_chk_rr_rcv_time(&e, &now, 10000), 0);
  uint32_t ts = 0;
  EXPECT_EQ(rtcp_get_last_rtp_info(&e, &ts, nullptr, nullptr), -1);
}

}  // namespace
