// The receiving end of the video FEC against blocks made with the
// library's FEC header writers and parity encoders: lost originals come
// back byte for byte while no more rows are lost than parity was sent.
#include "tools/skein_farend/fec_rebuild.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/fec_blocks.h"
#include "tulo/rtp/rtphdr.h"

namespace {

using testsupport::FecMode;
using testsupport::FecOriginal;
using testsupport::FecRebuild;

std::vector<std::vector<uint8_t>> frame(uint32_t n, uint16_t seq0, uint32_t ts, uint32_t seed) {
  std::vector<std::vector<uint8_t>> v;
  for (uint32_t i = 0; i < n; i++) {
    // Rows of different lengths, the longest near a full packet.
    size_t size = 60 + (seed * 7 + i * 131) % 1100 + (i == n / 2 ? 300 : 0);
    v.push_back(testsupport::rtp_test_packet(96, static_cast<uint16_t>(seq0 + i), ts, i + 1 == n, 0x1234, size, seed + i));
  }
  return v;
}

struct Case {
  const char* what;
  FecMode mode;
  uint32_t org, par;
  std::vector<uint32_t> drop;  // indices in send order: originals, then parity
  bool rebuilt;
};

TEST(FecRebuild, LostOriginalsComeBackByteExact) {
  const Case cases[] = {
      {"plain, one original of five, P 2", FecMode::plain, 5, 2, {1}, true},
      {"plain, first and last original", FecMode::plain, 5, 2, {0, 4}, true},
      {"plain, one parity sent of two coded", FecMode::plain, 3, 1, {2}, true},
      {"plain, five originals, n_par 5 coded as 8", FecMode::plain, 10, 5, {2, 3, 5, 7, 9}, true},
      {"plain, an original and four parity", FecMode::plain, 10, 5, {0, 10, 11, 12, 13}, true},
      {"renumbered, three originals and a parity", FecMode::renumbered, 20, 4, {0, 5, 19, 20}, true},
      {"renumbered, sixteen originals, P 16", FecMode::renumbered, 30, 16,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, true},
      {"renumbered, 223 originals, 32 lost", FecMode::renumbered, 223, 32,
       {0, 7, 14, 21, 28, 35, 42, 49, 56, 63, 70, 77, 84, 91, 98, 105, 112, 119, 126, 133, 140, 147, 154, 161, 168,
        175, 182, 189, 196, 203, 210, 222},
       true},
      {"plain, one row more lost than parity", FecMode::plain, 5, 2, {1, 2, 5}, false},
      {"renumbered, n_par 5 but six lost", FecMode::renumbered, 12, 5, {0, 1, 2, 3, 4, 5}, false},
  };
  uint32_t bid = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto orig = frame(c.org, 1000, 90000, bid);
    auto pkts = testsupport::fec_block_packets(c.mode, orig, c.par, bid, 5000);
    ASSERT_EQ(pkts.size(), c.org + c.par);
    FecRebuild rx(c.mode, 96);
    std::vector<FecOriginal> out;
    std::vector<uint16_t> parity_seqs;
    // Originals backwards, then parity: their order among them does not
    // matter.
    std::vector<uint32_t> order;
    for (uint32_t i = c.org; i-- > 0;) order.push_back(i);
    for (uint32_t i = c.org; i < c.org + c.par; i++) order.push_back(i);
    for (uint32_t i : order) {
      if (std::find(c.drop.begin(), c.drop.end(), i) != c.drop.end()) continue;
      EXPECT_EQ(rx.add(pkts[i].data(), static_cast<int32_t>(pkts[i].size()), out, &parity_seqs), i >= c.org ? 1 : 0);
    }
    // The next block begins: a lost parity packet is not waited for.
    auto next = testsupport::fec_block_packets(c.mode, frame(2, 2000, 93000, bid), 1, bid + 1, 6000);
    rx.add(next[0].data(), static_cast<int32_t>(next[0].size()), out);
    std::set<uint32_t> lost_org;
    for (uint32_t d : c.drop) {
      if (d < c.org) lost_org.insert(d);
    }
    std::map<uint16_t, const FecOriginal*> by_seq;
    for (const FecOriginal& o : out) {
      if (o.seq < 2000) by_seq[o.seq] = &o;
    }
    const size_t want = c.rebuilt ? c.org : c.org - lost_org.size();
    EXPECT_EQ(by_seq.size(), want);
    EXPECT_EQ(rx.counters().rebuilt, c.rebuilt ? lost_org.size() : 0u);
    for (const auto& [seq, o] : by_seq) {
      const uint32_t i = static_cast<uint16_t>(seq - 1000);
      ASSERT_LT(i, c.org);
      EXPECT_EQ(o->pkt, orig[i]) << "original " << i;
      EXPECT_EQ(o->rebuilt, lost_org.count(i) == 1);
      EXPECT_EQ(o->marker, i + 1 == c.org);
    }
    // A block is judged once: repairable when it lost no more rows than
    // its parity, and then rebuilt whole.
    rx.flush(out);
    EXPECT_EQ(rx.counters().blocks_repairable, c.rebuilt ? 1u : 0u);
    EXPECT_EQ(rx.counters().blocks_repaired, c.rebuilt ? 1u : 0u);
    if (c.mode == FecMode::plain) {
      ASSERT_GE(parity_seqs.size(), c.par);
      EXPECT_EQ(parity_seqs[0], static_cast<uint16_t>(1000 + c.org));
    } else {
      EXPECT_TRUE(parity_seqs.empty());
    }
    bid++;
  }
}

TEST(FecRebuild, ForeignAndTruncatedPacketsAreRefused) {
  auto orig = frame(6, 10, 3000, 9);
  for (FecMode mode : {FecMode::plain, FecMode::renumbered}) {
    auto pkts = testsupport::fec_block_packets(mode, orig, 2, 3, 77);
    FecRebuild rx(mode);
    std::vector<FecOriginal> out;
    // Every prefix of every packet: nothing is read past its end and no
    // malformed one yields an original.
    for (const auto& p : pkts) {
      for (size_t n = 0; n < p.size(); n++) rx.add(p.data(), static_cast<int32_t>(n), out);
    }
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(rx.counters().rebuilt, 0u);
    // A plain RTP packet is no FEC packet, in either mode.
    EXPECT_EQ(rx.add(orig[0].data(), static_cast<int32_t>(orig[0].size()), out), -1);
  }
  // The other mode's packets are not taken for this mode's.
  auto plain = testsupport::fec_block_packets(FecMode::plain, orig, 2, 3);
  auto ren = testsupport::fec_block_packets(FecMode::renumbered, orig, 2, 3);
  FecRebuild rp(FecMode::plain), rr(FecMode::renumbered);
  std::vector<FecOriginal> out;
  EXPECT_EQ(rp.add(ren[0].data(), static_cast<int32_t>(ren[0].size()), out), -1);
  EXPECT_EQ(rr.add(plain[0].data(), static_cast<int32_t>(plain[0].size()), out), -1);
  EXPECT_EQ(rr.add(plain[6].data(), static_cast<int32_t>(plain[6].size()), out), -1);
  EXPECT_TRUE(out.empty());
  // and are counted: a peer set up for the wrong mode shows it.
  EXPECT_EQ(rp.counters().other_mode, 1u);
  EXPECT_EQ(rr.counters().other_mode, 2u);
}

// A parity packet of no row (24 bytes: header, extension, layout A) is
// refused, and the block is rebuilt from the parity that is whole.
TEST(FecRebuild, EmptyParityRowIsRefused) {
  auto orig = frame(5, 300, 9000, 3);
  auto pkts = testsupport::fec_block_packets(FecMode::plain, orig, 2, 8, 0);
  FecRebuild rx(FecMode::plain, 96);
  std::vector<FecOriginal> out;
  for (uint32_t i = 0; i < 5; i++)
    if (i != 2) rx.add(pkts[i].data(), static_cast<int32_t>(pkts[i].size()), out);
  EXPECT_EQ(rx.add(pkts[5].data(), 24, out), -1);
  EXPECT_EQ(rx.counters().refused, 1u);
  EXPECT_EQ(rx.add(pkts[6].data(), static_cast<int32_t>(pkts[6].size()), out), 1);
  rx.flush(out);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_TRUE(out.back().rebuilt);
  EXPECT_EQ(out.back().pkt, orig[2]);
}

// A row rebuilt from parity that does not read as RTP version 2 of the
// block's SSRC is not handed on.
TEST(FecRebuild, RebuiltRowOfNoRtpOfTheStreamIsRefused) {
  struct Bad {
    const char* what;
    uint8_t byte0;
    uint32_t ssrc;
  };
  const Bad bads[] = {{"version 0", 0x00, 0x1234}, {"version 3", 0xC0, 0x1234}, {"another SSRC", 0x80, 0x9999}};
  for (FecMode mode : {FecMode::plain, FecMode::renumbered}) {
    for (const Bad& b : bads) {
      SCOPED_TRACE(b.what);
      auto orig = frame(4, 500, 12000, 5);
      orig[1][0] = b.byte0;
      rtphdr_set_field(orig[1].data(), RTPHDR_SSRC, b.ssrc);
      auto pkts = testsupport::fec_block_packets(mode, orig, 2, 11, 40);
      FecRebuild rx(mode, 96);
      std::vector<FecOriginal> out;
      for (uint32_t i = 0; i < pkts.size(); i++)
        if (i != 1) rx.add(pkts[i].data(), static_cast<int32_t>(pkts[i].size()), out);
      rx.flush(out);
      EXPECT_EQ(out.size(), 3u);
      for (const FecOriginal& o : out) EXPECT_FALSE(o.rebuilt);
      EXPECT_EQ(rx.counters().refused_rebuilt, 1u);
    }
  }
}

}  // namespace
