// The relay's link model on its own, without sockets or clocks: loss
// statistics, the bottleneck's rate, reordering, duplication, seeds.
#include "tools/skein_farend/relay_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

namespace {

using testsupport::Link;
using testsupport::LinkConfig;
using testsupport::LinkEmit;

// Offers n packets of `size` bytes, one every gap_us, and lets every hold
// run out.
std::vector<LinkEmit> run(Link& l, int n, uint32_t size, int64_t gap_us) {
  std::vector<LinkEmit> out;
  for (int i = 0; i < n; i++) l.offer(static_cast<uint64_t>(i), size, i * gap_us, out);
  l.expire(INT64_MAX, out);
  return out;
}

TEST(RelayLink, RandomLossStaysWithinBinomialBounds) {
  constexpr int N = 100000;
  constexpr double P = 0.05;
  // 4.5 standard deviations: a correct model fails about once in 150,000 runs.
  const double sd = std::sqrt(N * P * (1 - P));
  for (uint64_t seed : {1ull, 2ull, 0xC0FFEEull}) {
    LinkConfig c;
    c.loss = P;
    Link l(c, seed);
    run(l, N, 1200, 1000);
    const auto& k = l.counters();
    EXPECT_NEAR(static_cast<double>(k.drop_loss), N * P, 4.5 * sd) << "seed " << seed;
    EXPECT_EQ(k.in, static_cast<uint64_t>(N));
    EXPECT_EQ(k.out + k.drop_loss, k.in);
  }
}

TEST(RelayLink, BurstLossFollowsGilbertElliott) {
  // Stationary loss p / (p + r) = 0.0385, mean burst 1 / r = 4 packets.
  LinkConfig c;
  c.ge_p = 0.01;
  c.ge_r = 0.25;
  Link l(c, 7);
  std::vector<LinkEmit> out = run(l, 100000, 1200, 1000);
  const double rate = static_cast<double>(l.counters().drop_burst) / 100000;
  EXPECT_NEAR(rate, 0.01 / 0.26, 0.006);
  int bursts = 0;
  for (size_t i = 1; i < out.size(); i++) bursts += out[i].id != out[i - 1].id + 1;
  ASSERT_GT(bursts, 0);
  EXPECT_NEAR(static_cast<double>(l.counters().drop_burst) / bursts, 4.0, 0.5);
}

TEST(RelayLink, BottleneckPassesItsRate) {
  struct Case {
    const char* what;
    uint64_t rate_bps;
    int64_t gap_us;  // offered: 1400 bytes per gap
    bool drops;
  };
  const Case cases[] = {
      {"2x overload at 8 Mbit/s", 8000000, 700, true},
      {"1.25x overload at 20 Mbit/s", 20000000, 448, true},
      {"under the rate", 8000000, 2000, false},
  };
  for (const Case& cs : cases) {
    LinkConfig c;
    c.rate_bps = cs.rate_bps;
    c.queue_ms = 50;
    Link l(c, 3);
    constexpr int64_t SPAN_US = 5000000;
    const int n = static_cast<int>(SPAN_US / cs.gap_us);
    std::vector<LinkEmit> out = run(l, n, 1400, cs.gap_us);
    // Bytes that left within [1 s, 4 s): past the start, before the tail.
    uint64_t bytes = 0;
    for (const LinkEmit& e : out) {
      if (e.at_us >= 1000000 && e.at_us < 4000000) bytes += 1400;
    }
    const double got = bytes * 8 / 3.0;
    const double offered = 1400 * 8 * 1e6 / static_cast<double>(cs.gap_us);
    const double want = std::min(offered, static_cast<double>(cs.rate_bps));
    EXPECT_NEAR(got, want, want * 0.02) << cs.what;
    EXPECT_EQ(l.counters().drop_queue != 0, cs.drops) << cs.what;
    // Drop-tail at 50 ms: no packet waits longer than the queue plus itself.
    int64_t worst = 0;
    for (const LinkEmit& e : out) worst = std::max(worst, e.at_us - static_cast<int64_t>(e.id) * cs.gap_us);
    EXPECT_LE(worst, 50000 + int64_t{1400 * 8} * 1000000 / static_cast<int64_t>(cs.rate_bps) + 1) << cs.what;
  }
}

// Ten 1000-byte packets at once into 8 Mbit/s: the n-th waits n ms behind
// the ones before it; a packet after the queue drained waits nothing.
TEST(RelayLink, BottleneckCountsTheQueueWait) {
  LinkConfig c;
  c.rate_bps = 8000000;
  Link l(c, 1);
  std::vector<LinkEmit> out;
  for (int i = 0; i < 10; i++) l.offer(static_cast<uint64_t>(i), 1000, 0, out);
  l.offer(10, 1000, 50000, out);
  EXPECT_EQ(l.counters().queued, 11u);
  EXPECT_EQ(l.counters().queue_us_sum, 45000u);  // 0 + 1 + ... + 9 ms
  EXPECT_EQ(l.counters().queue_us_max, 9000u);
}

TEST(RelayLink, NarrowedBottleneckTakesItsNewRateAtOnce) {
  LinkConfig c;
  c.rate_bps = 8000000;
  c.queue_ms = 20;
  Link l(c, 1);
  std::vector<LinkEmit> out;
  // 16 Mbit/s offered for 2 s; the rate halves after the first second.
  for (int i = 0; i < 2000; i++) {
    if (i == 1000) {
      c.rate_bps = 4000000;
      l.set_config(c);
    }
    l.offer(static_cast<uint64_t>(i), 1000, i * 1000 / 2, out);
  }
  auto rate_in = [&](int64_t from, int64_t to) {
    uint64_t b = 0;
    for (const LinkEmit& e : out) b += (e.at_us >= from && e.at_us < to) ? 1000 : 0;
    return b * 8 / ((to - from) / 1e6);
  };
  EXPECT_NEAR(rate_in(100000, 450000), 8e6, 8e6 * 0.02);
  EXPECT_NEAR(rate_in(650000, 950000), 4e6, 4e6 * 0.02);
}

TEST(RelayLink, ReorderingKeepsEveryPacket) {
  LinkConfig c;
  c.reorder = 0.1;
  c.reorder_depth = 3;
  c.delay_us = 5000;
  Link l(c, 11);
  std::vector<LinkEmit> out = run(l, 10000, 1000, 1000);
  std::vector<int> seen(10000, 0);
  int late = 0;
  uint64_t highest = 0;
  for (size_t i = 0; i < out.size(); i++) {
    seen[out[i].id]++;
    if (i > 0 && out[i].id < highest) {
      late++;
      EXPECT_LE(highest - out[i].id, 3u * 4) << "held back too far";
    }
    highest = std::max(highest, out[i].id);
  }
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int s) { return s == 1; }));
  // A packet held at the very end may have nothing later to pass it.
  EXPECT_LE(static_cast<uint64_t>(late), l.counters().reordered);
  EXPECT_GE(static_cast<uint64_t>(late) + 3, l.counters().reordered);
  EXPECT_NEAR(late, 1000, 150);
  for (size_t i = 1; i < out.size(); i++) EXPECT_GE(out[i].at_us, out[i - 1].at_us) << "emits leave in order";
}

TEST(RelayLink, HeldPacketLeavesWhenItsHoldRunsOut) {
  LinkConfig c;
  c.reorder = 1.0;  // every packet is held
  c.reorder_hold_us = 20000;
  Link l(c, 1);
  std::vector<LinkEmit> out;
  l.offer(1, 100, 0, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(l.next_expiry(), 20000);
  l.expire(19999, out);
  EXPECT_TRUE(out.empty());
  l.expire(20000, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].at_us, 20000);
}

TEST(RelayLink, JitterAndDuplicationKeepOrderAndCount) {
  LinkConfig c;
  c.delay_us = 20000;
  c.jitter_us = 10000;
  c.dup = 0.02;
  Link l(c, 5);
  std::vector<LinkEmit> out = run(l, 20000, 500, 1000);
  const auto& k = l.counters();
  EXPECT_EQ(out.size(), k.out);
  EXPECT_EQ(k.out, 20000 + k.duplicated);
  EXPECT_NEAR(static_cast<double>(k.duplicated), 400, 90);
  for (size_t i = 1; i < out.size(); i++) {
    EXPECT_GE(out[i].id, out[i - 1].id);
    EXPECT_GE(out[i].at_us, out[i - 1].at_us);
  }
  for (const LinkEmit& e : out) {
    const int64_t d = e.at_us - static_cast<int64_t>(e.id) * 1000;
    EXPECT_GE(d, 10000);
  }
  EXPECT_EQ(k.delayed, 20000u);
}

TEST(RelayLink, SeedsReproduce) {
  LinkConfig c;
  c.loss = 0.03;
  c.ge_p = 0.005;
  c.ge_r = 0.3;
  c.reorder = 0.05;
  c.dup = 0.01;
  c.jitter_us = 3000;
  c.rate_bps = 10000000;
  Link a(c, 42), b(c, 42), d(c, 43);
  std::vector<LinkEmit> ea = run(a, 20000, 1300, 900), eb = run(b, 20000, 1300, 900), ed = run(d, 20000, 1300, 900);
  ASSERT_EQ(ea.size(), eb.size());
  for (size_t i = 0; i < ea.size(); i++) {
    EXPECT_EQ(ea[i].id, eb[i].id);
    EXPECT_EQ(ea[i].at_us, eb[i].at_us);
  }
  EXPECT_EQ(a.counters().drop_loss, b.counters().drop_loss);
  EXPECT_EQ(a.counters().drop_burst, b.counters().drop_burst);
  bool differs = ea.size() != ed.size();
  for (size_t i = 0; !differs && i < ea.size(); i++) differs = ea[i].id != ed[i].id || ea[i].at_us != ed[i].at_us;
  EXPECT_TRUE(differs) << "another seed gives another run";
}

}  // namespace
