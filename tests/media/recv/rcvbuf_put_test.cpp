// Storing into the receive buffer, step by step: older packets, the
// resynchronising state, the sequence tracking that keeps the latest entry,
// the sync format's outer numbers and the ARQ notice.
#include <gtest/gtest.h>

#include <vector>

#include "support/dblog_capture.h"
#include "tulo/media/recv/rcvbuf.h"
#include "tulo/media/recv/rtprecv.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo_common_lin.h"

namespace rcvbuf_put_test {
namespace {

// put stores one packet; next moves the buffer on from the frame just decoded, as happens after a
// hand-off.
enum class Op { put, next };

// The defaults describe a plain packet that is stored without a notice, so each helper below sets
// only what its form adds.
struct Step {
  Op op;
  uint16_t seq = 0;  // outer number; the key unless sync is 1
  uint32_t ts = 0;
  int32_t sync = -1;
  uint16_t org = 0;  // key of a sync-format packet
  uint32_t bid = 0;
  uint32_t parity = 0;
  uint32_t marker = 0;
  uint32_t recover = 0;
  int32_t want = 1;          // result of the put, or of the frame move
  uint32_t notice = 0;       // the ARQ notice the put gives (0: none)
  int32_t latest = -1;       // key of the latest entry afterwards, -1 unchecked
};

Step put(uint16_t seq, uint32_t ts, int32_t want = 1, uint32_t notice = 0) {
  Step s{Op::put};
  s.seq = seq;
  s.ts = ts;
  s.want = want;
  s.notice = notice;
  return s;
}
// sync 0 marks a packet with a FEC header, whose block number bid decides whether it is older.
// Such a step expects no ARQ notice.
Step fec(uint16_t seq, uint32_t ts, uint32_t bid, uint32_t parity, int32_t want) {
  Step s = put(seq, ts, want);
  s.sync = 0;
  s.bid = bid;
  s.parity = parity;
  return s;
}
// Expects the packet to become the latest entry under its original number org, not under the outer
// number.
Step sync(uint16_t outer, uint16_t org, uint32_t ts, uint32_t recover, uint32_t notice) {
  Step s = put(outer, ts, 1, notice);
  s.sync = 1;
  s.org = org;
  s.recover = recover;
  s.latest = org;
  return s;
}
// The expected result is 1 when another frame follows and -4 when the buffer has run dry.
Step next(int32_t want) {
  Step s{Op::next};
  s.want = want;
  return s;
}
Step with_latest(Step s, int32_t key) {
  s.latest = key;
  return s;
}
Step with_marker(Step s) {
  s.marker = 1;
  return s;
}

struct Case {
  const char* what;
  uint32_t mode;  // 1 sync, 0 FEC
  uint32_t arq;   // ARQ mode word of the buffer
  std::vector<Step> steps;
  uint32_t ts_diff;  // afterwards
  const char* line;
};

TEST(RcvbufPut, StepsOfStoring) {
  // In the first case the move to block 6 leaves 3000 as the previous timestamp, so block 3 is
  // behind: its original gives -2, its parity -3. In the sync format case outer 100 gives notice
  // 3, 99 gives none because it is not after 100, and 101 gives none because it was recovered. In
  // the last case ts_diff becomes 6000 - 3000 = 3000, and the step of 0x40000000, or 1073741824,
  // is too large to replace it.
  const Case cases[] = {
      {"sync mode: behind the decoded frame an original and a parity packet are older",
       1,
       0,
       {fec(10, 3000, 5, 0, 1), fec(11, 6000, 6, 0, 1), next(1), fec(8, 0, 3, 0, -2), fec(9, 0, 3, 1, -3)},
       0,
       "older packet. ts 0 seq 8 ts_dec 6000 ts_dec_prev 3000"},
      {"FEC mode: a block not after the decoded one is older", 0, 0, {fec(10, 3000, 5, 0, 1), fec(11, 3000, 4, 0, -2)},
       0, "older packet. ts 3000 seq 11"},
      {"resynchronising: the consumed timestamp again is refused, a new one restarts",
       1,
       0,
       {put(10, 3000), next(-4), put(11, 0, -2), put(12, 9000)},
       0,
       "when underrun"},
      {"an older sequence number is stored but keeps the latest entry",
       1,
       0,
       {with_latest(put(20, 3000), 20), with_latest(put(18, 3000), 20)},
       0,
       nullptr},
      {"sync format: an outer number not after the sync number gives no notice; a recovered one skips it",
       1,
       1,
       {sync(100, 10, 3000, 0, 3), sync(99, 11, 3000, 0, 0), sync(101, 12, 3000, 5, 0)},
       0,
       nullptr},
      {"ARQ notice: a new timestamp 3, then the marker 6 or 2; a huge step keeps the distance",
       1,
       1,
       {put(1, 3000, 1, 3), put(2, 6000, 1, 3), with_marker(put(3, 6000, 1, 6)), put(4, 6000, 1, 2),
        put(5, 6000 + 0x40000000u, 1, 3)},
       3000,
       "Too large ts_diff 1073741824"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // A new capture for each case, so a line logged by an earlier case cannot satisfy this one.
    DblogCapture log;
    rcvbuf_t* rb = rcvbuf_init(tulo_media_word(TULO_MEDIA_VIDEO, 0), 0, 0, 1 << 20, 256, k.mode, k.arq);
    ASSERT_NE(rb, nullptr);
    // Declared inside the loop body, so the packet bytes live until after rcvbuf_fin has released
    // the buffer that was given pointers to them.
    std::vector<std::vector<uint8_t>> keep;
    keep.reserve(k.steps.size());
    for (size_t i = 0; i < k.steps.size(); i++) {
      const Step& s = k.steps[i];
      SCOPED_TRACE(i);
      if (s.op == Op::next) {
        uint32_t ts = rb->ts_dec;  // the frame just handed on
        EXPECT_EQ(rcvbuf_next_frame(rb, &ts), s.want);
        continue;
      }
      keep.emplace_back(60, 0xA5);
      rtphdr_set(keep.back().data(), 0, 0, s.marker, 96, s.seq, s.ts, 0x1234);
      rtprecv_pkt_t p{};
      p.data_buf = keep.back().data();
      p.pktsize = 60;
      p.wire_size = 60;
      p.pl = p.data_buf + 12;
      p.pt = 96;
      p.seq = s.seq;
      p.ts = s.ts;
      p.marker = s.marker;
      p.sync = s.sync;
      p.org_seq = s.org;
      // Only sync 0 carries a FEC header. With sync 1 the key is org_seq, with -1 it is seq.
      p.fec = s.sync == 0 ? 1 : 0;
      p.fec_bid = s.bid;
      p.parity = s.parity;
      tmv at{1000, 0};
      uint32_t notice = 0;
      EXPECT_EQ(rcvbuf_put_entry(rb, &p, &at, s.recover, 0, nullptr, &notice), s.want);
      EXPECT_EQ(notice, s.notice);
      if (s.latest >= 0) {
        ASSERT_NE(rb->latest_ent, nullptr);
        EXPECT_EQ(rb->latest_ent->seq, s.latest);
      }
    }
    // Checked once after all steps, since it is the distance left at the end that counts.
    EXPECT_EQ(rb->ts_diff, k.ts_diff);
    if (k.line != nullptr) {
      EXPECT_TRUE(log.has(k.line));
    }
    rcvbuf_fin(rb);
  }
}

// 64 older packets in a row: the sender is blamed once and the count restarts.
TEST(RcvbufPut, SixtyFourOlderPacketsAreLoggedAndTheCountRestarts) {
  DblogCapture log;
  rcvbuf_t* rb = rcvbuf_init(tulo_media_word(TULO_MEDIA_VIDEO, 0), 0, 0, 1 << 20, 256, 0, 0);
  ASSERT_NE(rb, nullptr);
  std::vector<uint8_t> b(60, 0);
  rtprecv_pkt_t p{};
  p.data_buf = b.data();
  p.pktsize = 60;
  p.pl = b.data() + 12;
  p.sync = 0;
  p.fec = 1;
  p.fec_bid = 5;
  p.ts = 3000;
  p.seq = 1;
  tmv at{1000, 0};
  ASSERT_EQ(rcvbuf_put_entry(rb, &p, &at, 0, 0, nullptr, nullptr), 1);
  // Block 4 is behind the stored block 5. The timestamp stays the same and the sequence numbers
  // rise from 2 to 65, so it is the block number alone that makes all 64 packets older.
  p.fec_bid = 4;
  for (uint16_t i = 0; i < 64; i++) {
    p.seq = static_cast<uint16_t>(2 + i);
    ASSERT_EQ(rcvbuf_put_entry(rb, &p, &at, 0, 0, nullptr, nullptr), -2);
  }
  EXPECT_TRUE(log.has("over64 <- maybe sender error"));
  // The 64th refusal logs the line and sets the count back, so it reads 0 here and not 64.
  EXPECT_EQ(rb->unexpected, 0u);
  rcvbuf_fin(rb);
}

}  // namespace
}  // namespace rcvbuf_put_test
