// Which source a medium of the far end takes (SourcePick), driven by the
// arrivals of a few senders on a timeline of their own: which streams it
// takes, in what order, why, and by when.
#include "tools/skein_farend/source_pick.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/param_name.h"

namespace source_pick_test {
namespace {

using testsupport::SourceId;
using testsupport::SourcePick;
using testsupport::TakeWhy;

struct Src {
  const char* ip;
  uint16_t port;
  uint32_t ssrc;
};

// A packet, an SR with CNAME (from the source's host, its RTCP port), or
// the source's BYE, at t seconds.
struct Ev {
  double t;
  char kind;  // 'p', 's', 'b'
  int src;
  uint16_t seq;
};

// A sender's run: a packet every period_ms from t0 to t1, numbered from
// seq0; an SR just before its first packet and every sr_s seconds (0:
// none).
void run(std::vector<Ev>& ev, int src, double t0, double t1, double period_ms, double sr_s = 0, uint16_t seq0 = 1000) {
  uint16_t seq = seq0;
  double next_sr = t0 - 0.001;
  for (double t = t0; t <= t1 + 1e-9; t += period_ms / 1000) {
    if (sr_s > 0 && t >= next_sr) {
      ev.push_back({next_sr, 's', src, 0});
      next_sr += sr_s;
    }
    ev.push_back({t, 'p', src, seq++});
  }
}

struct Took {
  int src;
  TakeWhy why;
  double t;
};

struct Drive {
  std::vector<Src> srcs;
  SourcePick pick;
  std::vector<Took> took;
  std::vector<std::vector<uint16_t>> held;  // the packets each take handed over
  std::vector<bool> stale;
  std::vector<uint16_t> stale_hi;
  uint16_t hi = 0;  // the highest number taken of the stream
  bool have_hi = false;

  Drive(std::vector<Src> s, const testsupport::NetAddr& prefer) : srcs(std::move(s)), pick(prefer) {}

  SourceId id(int i, bool rtcp = false) const {
    SourceId r;
    EXPECT_TRUE(
        testsupport::farend_net_addr(srcs[i].ip, static_cast<uint16_t>(srcs[i].port + (rtcp ? 1 : 0)), &r.from));
    r.ssrc = srcs[i].ssrc;
    return r;
  }
  int stream_src() const {
    for (size_t i = 0; i < srcs.size(); i++)
      if (pick.have() && pick.stream() == id(static_cast<int>(i))) return static_cast<int>(i);
    return -1;
  }
  void take(double t, int64_t us) {
    uint16_t shi = 0;
    bool st = false;
    std::vector<testsupport::HeldPacket> h = pick.take(us, have_hi, hi, &shi, &st);
    took.push_back({stream_src(), pick.why(), t});
    std::vector<uint16_t> seqs;
    for (const auto& p : h) seqs.push_back(static_cast<uint16_t>(p.data[0] << 8 | p.data[1]));
    held.push_back(seqs);
    stale.push_back(st);
    stale_hi.push_back(shi);
    have_hi = !seqs.empty();
    if (have_hi) hi = seqs.back();
  }
  void feed(std::vector<Ev> ev) {
    std::stable_sort(ev.begin(), ev.end(), [](const Ev& a, const Ev& b) { return a.t < b.t; });
    for (const Ev& e : ev) {
      const int64_t us = static_cast<int64_t>(e.t * 1e6 + 0.5);
      pick.expire(us);
      const SourceId s = id(e.src);
      if (e.kind == 'p') {
        if (pick.is_stream(s.ssrc, s.from)) {
          pick.stream_packet(us, e.seq);
          hi = e.seq;
          have_hi = true;
          continue;
        }
        const uint8_t b[2] = {static_cast<uint8_t>(e.seq >> 8), static_cast<uint8_t>(e.seq)};
        if (pick.offer(b, 2, s, e.seq, us)) take(e.t, us);
      } else if (e.kind == 's') {
        if (stream_src() == e.src) {
          pick.stream_confirmed();
        } else if (pick.confirm(s.ssrc, id(e.src, true).from, us)) {
          take(e.t, us);
        }
      } else if (stream_src() == e.src) {
        pick.stream_bye();
      }
    }
  }
};

struct Want {
  int src;
  TakeWhy why;
  double after, by;  // taken at after..by seconds
};

struct PickCase {
  const char* what;
  std::vector<Src> srcs;
  std::vector<Ev> events;
  std::vector<Want> want;
  const char* prefer = "";  // ip
  uint16_t prefer_port = 0;
};

class SourcePickTable : public ::testing::TestWithParam<PickCase> {};

TEST_P(SourcePickTable, TakesTheStreamsInTurn) {
  const PickCase& c = GetParam();
  testsupport::NetAddr prefer;
  if (c.prefer[0] != '\0') {
    ASSERT_TRUE(testsupport::farend_net_addr(c.prefer, c.prefer_port, &prefer));
  }
  Drive d(c.srcs, prefer);
  d.feed(c.events);
  ASSERT_EQ(d.took.size(), c.want.size());
  for (size_t i = 0; i < c.want.size(); i++) {
    SCOPED_TRACE("take " + std::to_string(i));
    EXPECT_EQ(d.took[i].src, c.want[i].src);
    EXPECT_EQ(d.took[i].why, c.want[i].why) << testsupport::take_why_text(d.took[i].why);
    EXPECT_GE(d.took[i].t, c.want[i].after);
    EXPECT_LE(d.took[i].t, c.want[i].by);
  }
}

std::vector<Ev> evs(std::initializer_list<std::vector<Ev>> parts) {
  std::vector<Ev> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

std::vector<Ev> stream(int src, double t0, double t1, double period_ms, double sr_s = 0, uint16_t seq0 = 1000) {
  std::vector<Ev> e;
  run(e, src, t0, t1, period_ms, sr_s, seq0);
  return e;
}

// Two packets in sequence, then one every period_s.
std::vector<Ev> trickle(int src, double t1, double period_s) {
  std::vector<Ev> e = {{0, 'p', src, 100}, {0.01, 'p', src, 101}};
  uint16_t seq = 102;
  for (double t = period_s; t <= t1; t += period_s) e.push_back({t, 'p', src, seq++});
  return e;
}

const Src A1{"127.0.0.1", 1000, 0xA1}, A2{"127.0.0.1", 2000, 0xA2}, A3{"127.0.0.1", 3000, 0xA3},
    B2{"127.0.0.2", 2000, 0xB2}, B9{"127.0.0.2", 9000, 0xB9};

const PickCase CASES[] = {
    // A trickle taken first gives way to a sender at a media rate (another
    // host, no SR): by its fifth packet; the trickle comes back only once
    // the sender has been silent for 3 s.
    {"MediaRateOverATrickle",
     {A1, B2},
     evs({trickle(0, 10, 2.5), stream(1, 0.5, 6, 40)}),
     {{0, TakeWhy::first, 0, 0.02}, {1, TakeWhy::rate, 0.6, 0.7}, {0, TakeWhy::silence, 9, 10}}},
    // Another program's stream (no SR) taken first gives way to a sender
    // whose SR and CNAME came.
    {"ReportsOverAStreamWithout",
     {A1, B2},
     evs({stream(0, 0, 6, 20, 0, 7000), stream(1, 0.5, 5, 40, 0.5)}),
     {{0, TakeWhy::first, 0, 0.03}, {1, TakeWhy::reports, 0.6, 0.7}}},
    // Two senders alike from the start, one packet each in turn: the first
    // to pass is taken at once and kept.
    {"OfTwoInterleavedSendersOneStays",
     {A1, A2},
     evs({stream(0, 0, 5, 20), stream(1, 0.01, 5, 20, 0, 5000)}),
     {{0, TakeWhy::first, 0, 0.03}}},
    // The second's SR came first: it is taken, and the other, at a media
    // rate from its fifth packet, does not take over while the stream
    // taken has not had its fifth yet.
    {"OfTwoInterleavedTheOneConfirmedFirstStays",
     {A1, A2},
     evs({stream(0, 0, 5, 20), {{0.3, 's', 0, 0}}, stream(1, 0.01, 5, 20, 1, 5000)}),
     {{1, TakeWhy::first, 0.01, 0.011}}},
    // A sender run again from the same host is taken with its first
    // packet (its SR came first), once the last run has been quiet for a
    // few frames; from another host only after 3 s of silence.
    {"RerunFromTheSameHostAtOnce",
     {A1, A3},
     evs({stream(0, 0, 2, 40, 1), stream(1, 2.3, 4, 40, 1, 9000)}),
     {{0, TakeWhy::first, 0, 0.01}, {1, TakeWhy::rerun, 2.3, 2.31}}},
    {"RerunWithoutReportsAtItsSecondPacket",
     {A1, A3},
     evs({stream(0, 0, 2, 40), stream(1, 2.3, 4, 40, 0, 9000)}),
     {{0, TakeWhy::first, 0, 0.05}, {1, TakeWhy::rerun, 2.33, 2.35}}},
    {"RerunFromAnotherHostWaitsOutTheSilence",
     {A1, B2},
     evs({stream(0, 0, 2, 40, 1), stream(1, 2.3, 6, 40, 1, 9000)}),
     {{0, TakeWhy::first, 0, 0.01}, {1, TakeWhy::silence, 5, 5.05}}},
    // Nor is another program of the same host that sent beside the
    // stream: it waits out the silence.
    {"SourceBesideTheStreamIsNoRerun",
     {A1, A3},
     evs({stream(0, 0, 2, 40), stream(1, 0.5, 6, 20, 0, 9000)}),
     {{0, TakeWhy::first, 0, 0.05}, {1, TakeWhy::silence, 4.99, 5.03}}},
    // A trickle from the same host is no new run.
    {"TrickleOfTheSameHostIsNoRerun",
     {A1, A3},
     evs({stream(0, 0, 2, 40), {{2.3, 'p', 1, 50}, {3.5, 'p', 1, 51}, {4.7, 'p', 1, 52}, {5.9, 'p', 1, 53}}}),
     {{0, TakeWhy::first, 0, 0.05}, {1, TakeWhy::silence, 5.9, 5.9}}},
    // The source the user named takes over a running stream at once, and a
    // named stream keeps every other out.
    {"NamedSourceTakesOver",
     {A1, B9},
     evs({stream(0, 0, 5, 40, 1), stream(1, 1, 5, 40, 0, 3000)}),
     {{0, TakeWhy::first, 0, 0.01}, {1, TakeWhy::named, 1.04, 1.05}},
     "127.0.0.2",
     9000},
    {"NamedHostAnyPort",
     {A1, B9},
     evs({stream(0, 0, 5, 40, 1), stream(1, 1, 5, 40, 0, 3000)}),
     {{0, TakeWhy::first, 0, 0.01}, {1, TakeWhy::named, 1.04, 1.05}},
     "127.0.0.2",
     0},
    {"NamedStreamKeepsOthersOut",
     {A1, B2},
     evs({stream(0, 0, 5, 40), stream(1, 0.5, 5, 40, 0.5)}),
     {{0, TakeWhy::first, 0, 0.05}},
     "127.0.0.1",
     1000},
    // A second sender like the first beside it (media rate, SRs and CNAME)
    // does not take the stream over, nor does one at a media rate while
    // the stream pauses for less than 3 s.
    {"ForgedSenderBesideTheStream",
     {A1, B2},
     evs({stream(0, 0, 5, 40, 1), stream(1, 1, 5, 20, 0.5, 3000)}),
     {{0, TakeWhy::first, 0, 0.01}}},
    {"PauseUnderThreeSeconds",
     {B2, A1},
     evs({stream(0, 0, 2, 40), stream(0, 4.8, 6, 40, 0, 1051), stream(1, 2.5, 6, 20, 0, 3000)}),
     {{0, TakeWhy::first, 0, 0.05}}},
    // After the stream's BYE the next source that passes is taken.
    {"ByeLetsTheNextIn",
     {A1, B2},
     evs({stream(0, 0, 1, 40, 0.3), {{1.01, 'b', 0, 0}}, stream(1, 0.5, 3, 40, 0, 3000)}),
     {{0, TakeWhy::first, 0, 0.05}, {1, TakeWhy::bye, 1.01, 1.05}}},
};

INSTANTIATE_TEST_SUITE_P(Table, SourcePickTable, ::testing::ValuesIn(CASES), testsupport::name_by_what());

// A datagram of another source between a sender's first two packets
// costs the sender neither: both are handed over when it is taken.
TEST(SourcePick, AStrayBetweenTheFirstTwoPacketsCostsNeither) {
  Drive d({A1, A2}, testsupport::NetAddr{});
  d.feed({{0, 'p', 0, 10}, {0.005, 'p', 1, 777}, {0.01, 'p', 0, 11}});
  ASSERT_EQ(d.took.size(), 1u);
  EXPECT_EQ(d.took[0].src, 0);
  EXPECT_EQ(d.held[0], (std::vector<uint16_t>{10, 11}));
}

// A stream given up and taken again: what it sent before the other took
// over (at or behind the highest number taken then) is refused, late; its
// new packets are taken.
TEST(SourcePick, LatePacketsOfAStreamGivenUpAreRefused) {
  Drive d({A1, B2}, testsupport::NetAddr{});
  std::vector<Ev> ev =
      evs({stream(0, 0, 1, 40, 0, 100),
           {{1.05, 'b', 0, 0}},
           stream(1, 1.1, 1.5, 40),
           {{1.55, 'b', 1, 0}, {1.6, 'p', 0, 110}, {1.61, 'p', 0, 111}, {1.62, 'p', 0, 126}, {1.63, 'p', 0, 127}}});
  d.feed(ev);
  ASSERT_EQ(d.took.size(), 3u);
  EXPECT_EQ(d.took[2].src, 0);
  EXPECT_EQ(d.took[2].why, TakeWhy::bye);
  EXPECT_EQ(d.held[2], (std::vector<uint16_t>{126, 127}));
  EXPECT_TRUE(d.stale[2]);
  EXPECT_EQ(d.stale_hi[2], 125);
  EXPECT_EQ(d.pick.refused(), 2u);
}

// Refused datagrams are told by source, the sender of most first to find.
TEST(SourcePick, RefusedDatagramsAreTalliedBySource) {
  Drive d({A1, A2, B2}, testsupport::NetAddr{});
  d.feed(evs({stream(0, 0, 2, 40, 1), stream(1, 0.5, 0.6, 20, 0, 40000), {{0.7, 'p', 2, 9}}}));
  d.pick.expire(5000000, true);
  const testsupport::RefusedTally t = d.pick.take_tally();
  EXPECT_EQ(t.datagrams, 7u);
  ASSERT_EQ(t.by_source.size(), 2u);
  EXPECT_EQ(t.by_source.at({"127.0.0.1:2000", 0xA2}), 6u);
  EXPECT_EQ(t.by_source.at({"127.0.0.2:2000", 0xB2}), 1u);
  EXPECT_EQ(d.pick.take_tally().datagrams, 0u);
}

}  // namespace
}  // namespace source_pick_test
