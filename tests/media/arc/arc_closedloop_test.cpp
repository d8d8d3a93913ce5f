// The acceptance test of rate control: every mode in a closed loop with a
// bottleneck link (500 kB/s, 40 ms base RTT, 75 kB drop-tail queue), the
// receiver half reporting every 33.3 ms (and acknowledging for CARC), and an
// encoder and shaper following the sender as the channel glue does.
// Deterministic (fixed seed, simulated clock). ARC_SIM_CSV=<dir> writes a
// trace per run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "support/arc_sim.h"
#include "tulo/media/arc/rc_mode.h"

namespace {

using testsupport::arcsim::cl_sample;
using testsupport::arcsim::closedloop_cfg;
using testsupport::arcsim::closedloop_result;

constexpr uint32_t CAP = 500000;
constexpr double HALVE_FROM = 30, HALVE_TO = 45;
constexpr double STOP_FROM = 30, STOP_TO = 35;

enum scenario { STEADY, HALVING, LOSS1, LOSS5, STOP, SCENARIOS };
const char* const NAMES[SCENARIOS] = {"steady", "halving", "loss1", "loss5", "stop"};

closedloop_cfg config(uint32_t mode, scenario sc) {
  closedloop_cfg c;
  c.mode = mode;
  c.duration_us = 60000000;
  switch (sc) {
    case STEADY:
      c.duration_us = 90000000;
      break;
    case HALVING:
      c.capacity = [](int64_t t) { return (t >= HALVE_FROM * 1e6 && t < HALVE_TO * 1e6) ? CAP / 2 : CAP; };
      break;
    case LOSS1:
      c.random_loss = 0.01;
      break;
    case LOSS5:
      c.random_loss = 0.05;
      break;
    case STOP:
      c.duration_us = 45000000;
      c.feedback_stop_from_us = static_cast<int64_t>(STOP_FROM * 1e6);
      c.feedback_stop_to_us = static_cast<int64_t>(STOP_TO * 1e6);
      break;
    default:
      break;
  }
  return c;
}

class ClosedLoop : public ::testing::Test {
 protected:
  // Every run once per test program.
  static const closedloop_result& run(uint32_t mode, scenario sc) {
    static std::map<std::pair<uint32_t, int>, closedloop_result> cache;
    auto key = std::make_pair(mode, static_cast<int>(sc));
    auto it = cache.find(key);
    if (it == cache.end()) {
      it = cache.emplace(key, testsupport::arcsim::run_closedloop(config(mode, sc))).first;
      testsupport::arcsim::closedloop_trace(it->second).write(std::string("closedloop_") + rc_snd_mode_name(mode) + "_" +
                                                 NAMES[sc]);
    }
    return it->second;
  }

  static void expect_rates_within_bounds(uint32_t mode) {
    for (int sc = 0; sc < SCENARIOS; sc++) {
      for (const cl_sample& e : run(mode, static_cast<scenario>(sc)).events) {
        ASSERT_GE(e.encoder, 8000u) << NAMES[sc] << " " << e.t_us;
        ASSERT_LE(e.encoder, 1000000u) << NAMES[sc] << " " << e.t_us;
      }
    }
  }

  // The last report before `t_s`.
  static cl_sample last_report_before(const closedloop_result& r, double t_s) {
    cl_sample last{};
    for (const auto& e : r.reports(0, t_s)) last = e;
    return last;
  }

  // Time-out cuts of a feedback gap: each a fixed factor of the rate before,
  // spaced by at least `spacing_ms`, none before `first_ms` after the last
  // report.
  static void expect_cuts(const closedloop_result& r, double factor, int64_t first_ms, int64_t spacing_ms,
                          bool floor_min) {
    const cl_sample before = last_report_before(r, STOP_FROM + 0.03);
    uint32_t prev = before.snd;
    int64_t prev_t = before.t_us;
    auto cuts = r.cuts(STOP_FROM, STOP_TO + 1);
    ASSERT_FALSE(cuts.empty());
    EXPECT_GE(cuts[0].t_us - before.t_us, first_ms * 1000);
    for (const auto& c : cuts) {
      const uint32_t want = static_cast<uint32_t>(prev * factor);
      EXPECT_EQ(c.snd, floor_min ? std::max(want, 8000u) : want) << c.t_us;
      EXPECT_GE(c.t_us - prev_t, spacing_ms * 1000) << c.t_us;
      prev = c.snd;
      prev_t = c.t_us;
    }
  }
};

TEST_F(ClosedLoop, Deterministic) {
  const closedloop_result a = testsupport::arcsim::run_closedloop(config(ARC_MODE_CARC, LOSS1));
  const closedloop_result& b = run(ARC_MODE_CARC, LOSS1);
  ASSERT_EQ(a.events.size(), b.events.size());
  for (size_t i = 0; i < a.events.size(); i++) {
    ASSERT_EQ(a.events[i].t_us, b.events[i].t_us);
    ASSERT_EQ(a.events[i].snd, b.events[i].snd);
    ASSERT_EQ(a.events[i].shaper, b.events[i].shaper);
  }
}

// The figures of the closing note: utilisation and mean queueing delay of
// the steady link over 30..90 s.
TEST_F(ClosedLoop, SteadyLinkFigures) {
  printf("mode    utilisation  mean queueing delay  tail drops\n");
  for (uint32_t mode = 0; mode < ARC_MODE_NUM; mode++) {
    const closedloop_result& r = run(mode, STEADY);
    printf("%-6s  %10.3f  %16.1f ms  %10u\n", rc_snd_mode_name(mode), r.utilisation(30, 90),
           r.mean_queue_delay_ms(30, 90), r.tail_drops(30, 90));
    // Every mode but STEP (which ignores the link) fills at least half of
    // it; RRRC is still climbing back after the loss that ended its slow start.
    if (mode != ARC_MODE_STEP) {
      EXPECT_GT(r.utilisation(30, 90), 0.5) << rc_snd_mode_name(mode);
    }
  }
}

// BMV1 settles at X of the equation with the five-step root, from the RTT
// and loss it measures: never above it, and under random loss close to it.
// On the loss-free link X follows the queueing RTT and the link is full.
TEST_F(ClosedLoop, Bmv1SettlesAtTheEquation) {
  expect_rates_within_bounds(ARC_MODE_BMV1);
  for (scenario sc : {STEADY, LOSS1, LOSS5}) {
    const closedloop_result& r = run(ARC_MODE_BMV1, sc);
    double sum_snd = 0, sum_x = 0;
    for (const auto& e : r.reports(30, 60)) {
      const uint32_t x = std::min(rc_tfrc_rate(1406, e.rtt_us, e.ls), 1000000u);
      EXPECT_LE(e.snd, x) << NAMES[sc] << " " << e.t_us;
      sum_snd += e.snd;
      sum_x += x;
    }
    if (sc != STEADY) {
      EXPECT_GT(sum_snd / sum_x, 0.95) << NAMES[sc];
    }
  }
  EXPECT_GT(run(ARC_MODE_BMV1, STEADY).utilisation(30, 90), 0.95);
  // With random loss the equation, not the link, sets the rate.
  EXPECT_LT(run(ARC_MODE_BMV1, LOSS5).utilisation(20, 60), run(ARC_MODE_BMV1, LOSS1).utilisation(20, 60));
  EXPECT_LT(run(ARC_MODE_BMV1, LOSS1).utilisation(20, 60), 0.6);
  EXPECT_TRUE(run(ARC_MODE_BMV1, STOP).cuts(0, 60).empty());  // no time-out in its start state
}

// RRRC computes with the equation only once a loss shows; after the
// halving its rate falls below 1.1 x the received rate within a few reports
// of the first loss report.
TEST_F(ClosedLoop, RrrcFollowsTheHalvedLink) {
  expect_rates_within_bounds(ARC_MODE_RRRC);
  const closedloop_result& r = run(ARC_MODE_RRRC, HALVING);
  auto rep = r.reports(HALVE_FROM, HALVE_TO);
  ASSERT_GT(last_report_before(r, HALVE_FROM).snd, CAP / 2);  // above the new capacity
  size_t first_loss = 0;
  while (first_loss < rep.size() && rep[first_loss].ls <= 1e-6) first_loss++;
  ASSERT_LT(first_loss, rep.size());
  bool below = false;
  for (size_t i = first_loss; i < std::min(rep.size(), first_loss + 5); i++) below |= rep[i].snd < 1.1 * rep[i].rcv;
  EXPECT_TRUE(below);
  expect_cuts(run(ARC_MODE_RRRC, STOP), 0.875, 100, 99, false);
  EXPECT_LT(run(ARC_MODE_RRRC, LOSS5).utilisation(20, 60), run(ARC_MODE_RRRC, LOSS1).utilisation(20, 60));
}

// WIRED pulls back against the rate sent one RTT ago as soon as the
// received rate drops.
TEST_F(ClosedLoop, WiredFollowsTheHalvedLink) {
  expect_rates_within_bounds(ARC_MODE_WIRED);
  const closedloop_result& r = run(ARC_MODE_WIRED, HALVING);
  ASSERT_GT(last_report_before(r, HALVE_FROM).snd, CAP / 2);
  auto rep = r.reports(HALVE_FROM, HALVE_TO);
  ASSERT_GE(rep.size(), 10u);
  bool below = false;
  for (size_t i = 0; i < 10; i++) below |= rep[i].snd < 1.1 * rep[i].rcv;
  EXPECT_TRUE(below);
  // On the steady link it holds the link at about 1.1 x the received rate.
  for (const auto& e : run(ARC_MODE_WIRED, STEADY).reports(30, 90)) EXPECT_LE(e.snd, 1.2 * e.rcv) << e.t_us;
  expect_cuts(run(ARC_MODE_WIRED, STOP), 0.875, 100, 99, false);
}

// CARC keeps the queueing delay below its RTT target and the link full
// without a single drop.
TEST_F(ClosedLoop, CarcKeepsTheQueueAtItsTarget) {
  expect_rates_within_bounds(ARC_MODE_CARC);
  const closedloop_result& r = run(ARC_MODE_CARC, STEADY);
  EXPECT_EQ(r.tail_drops(10, 90), 0u);
  EXPECT_GT(r.utilisation(30, 90), 0.95);
  const double qd = r.mean_queue_delay_ms(30, 90);
  EXPECT_LE(qd, r.last.conf.rtt_tgt_max_us / 1000.0);
  EXPECT_LE(qd + 40, r.last.th_tgt / 1000.0);
  // Random loss below its loss limits does not move it.
  EXPECT_GT(run(ARC_MODE_CARC, LOSS5).utilisation(20, 60), 0.95);
  // Without reports: x COD_RATE_DECR once more than three report intervals
  // have passed, then every three intervals, for as long as they stay away.
  const closedloop_result& s = run(ARC_MODE_CARC, STOP);
  expect_cuts(s, 0.98, 100, 99, false);
  EXPECT_GE(s.cuts(STOP_FROM, STOP_TO + 1).size(), 45u);
  for (const auto& c : s.cuts(0, 60)) EXPECT_EQ(c.shaper, std::max(c.snd, 8000u));
}

// WARC: a time-out acts only in its congestion phase (x 0.86 per 101 ms).
TEST_F(ClosedLoop, Warc) {
  expect_rates_within_bounds(ARC_MODE_WARC);
  EXPECT_GT(run(ARC_MODE_WARC, STEADY).utilisation(30, 90), 0.9);
  EXPECT_GT(run(ARC_MODE_WARC, HALVING).utilisation(HALVE_FROM + 2, HALVE_TO), 0.8);
  const closedloop_result& s = run(ARC_MODE_WARC, STOP);
  for (const auto& c : s.cuts(0, 60)) EXPECT_EQ(c.state, ARC_S_CONG) << c.t_us;
  EXPECT_LT(run(ARC_MODE_WARC, LOSS5).utilisation(20, 60), run(ARC_MODE_WARC, LOSS1).utilisation(20, 60));
}

// WMARC without reports: -10 % about every 101 ms, for at most 3 s after
// the last report.
TEST_F(ClosedLoop, WmarcStopsCuttingThreeSecondsAfterTheLastReport) {
  expect_rates_within_bounds(ARC_MODE_WMARC);
  const closedloop_result& s = run(ARC_MODE_WMARC, STOP);
  expect_cuts(s, 0.9, 101, 101, true);
  const cl_sample before = last_report_before(s, STOP_FROM + 0.03);
  auto cuts = s.cuts(STOP_FROM, STOP_TO + 1);
  EXPECT_LE(cuts.back().t_us - before.t_us, 3000000);
  EXPECT_GE(cuts.size(), 25u);
  EXPECT_LE(cuts.size(), 30u);
  EXPECT_GT(run(ARC_MODE_WMARC, HALVING).utilisation(HALVE_FROM + 2, HALVE_TO), 0.8);
}

// STEP walks its sawtooth whatever the link does.
TEST_F(ClosedLoop, StepSawtooth) {
  expect_rates_within_bounds(ARC_MODE_STEP);
  std::vector<uint32_t> levels;
  for (const auto& e : run(ARC_MODE_STEP, STEADY).reports(0, 90)) {
    if (levels.empty() || levels.back() != e.snd) levels.push_back(e.snd);
  }
  EXPECT_EQ(levels, (std::vector<uint32_t>{8000, 125000, 250000, 375000, 500000, 625000, 750000, 875000, 1000000}));
  EXPECT_TRUE(run(ARC_MODE_STEP, STOP).cuts(0, 60).empty());
}

}  // namespace
