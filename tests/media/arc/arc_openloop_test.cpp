// Open-loop runs of the ARC modes: synthetic report sequences (steady,
// rising loss, rising RTT, reports stopping) drive one sender, and each
// mode's response is checked for direction and bounds. Set ARC_SIM_CSV to a
// directory to get one CSV trace per run.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/arc_sim.h"
#include "support/temp_dir.h"
#include "tulo/media/arc/rc_mode.h"

namespace arc_openloop_test {
namespace {

using testsupport::arcsim::path_state;
using testsupport::arcsim::sample;

constexpr uint32_t MAX = 1000000;
constexpr uint32_t MIN = 8000;
constexpr uint32_t INIT = 100000;
constexpr uint32_t CAP = 600000;  // what the path delivers, bytes/s

path_state steady(int64_t) { return {CAP, 40000, 0.001, true}; }
path_state lossless(int64_t) { return {CAP, 40000, 0.0, true}; }
// Loss rises from 0.1 % to 10 % between 2 s and 12 s.
path_state rising_loss(int64_t t) {
  double f = std::clamp((t - 2000000) / 10e6, 0.0, 1.0);
  return {CAP, 40000, 0.001 + f * 0.099, true};
}
// RTT rises from 20 ms to 400 ms between 2 s and 12 s.
path_state rising_rtt(int64_t t) {
  double f = std::clamp((t - 2000000) / 10e6, 0.0, 1.0);
  return {CAP, static_cast<uint32_t>(20000 + f * 380000), 0.001, true};
}
// Reports stop between 5 s and 8 s.
path_state reports_stop(int64_t t) { return {CAP, 40000, 0.001, t < 5000000 || t >= 8000000}; }

struct run {
  std::vector<sample> s;
  // Reports in [from, to) seconds.
  std::vector<sample> reports(double from, double to) const {
    std::vector<sample> out;
    for (const auto& x : s) {
      if (x.report && x.t_us >= from * 1e6 && x.t_us < to * 1e6) out.push_back(x);
    }
    return out;
  }
  std::vector<sample> cuts() const {
    std::vector<sample> out;
    for (const auto& x : s) {
      if (!x.report) out.push_back(x);
    }
    return out;
  }
  uint32_t last_snd(double before) const {
    uint32_t v = 0;
    for (const auto& x : s) {
      if (x.t_us < before * 1e6) v = x.snd;
    }
    return v;
  }
};

run go(uint32_t mode, const char* scenario, path_state (*path)(int64_t), int64_t duration_us = 20000000) {
  testsupport::temp_dir d;  // no arc.conf: the defaults
  testsupport::arcsim::sim_clock clk;
  testsupport::arcsim::sender snd(mode, MAX, MIN, INIT, d.dir().c_str());
  run r{testsupport::arcsim::run_openloop(snd.rc, clk, duration_us, path)};
  testsupport::arcsim::openloop_trace(r.s).write(std::string("openloop_") + rc_snd_mode_name(mode) + "_" + scenario);
  return r;
}

void expect_within_bounds(const run& r, uint32_t hi = MAX) {
  for (const auto& x : r.s) {
    EXPECT_LE(x.applied, hi) << x.t_us;
    EXPECT_GE(x.applied, MIN) << x.t_us;
  }
}

// ---- BMV1: the equation itself, at most halving per report.

TEST(OpenLoop, Bmv1) {
  const uint32_t x40 = rc_tfrc_rate(1406, 40000, 0.001);
  // One packet per RTT per report interval up to X, then X.
  run st = go(ARC_MODE_BMV1, "steady", steady, 30000000);
  expect_within_bounds(st);
  auto rep = st.reports(0, 30);
  for (size_t i = 1; i < rep.size(); i++) {
    EXPECT_EQ(rep[i].snd, std::min(rep[i - 1].snd + 1406u * 33332u / 40000u, x40)) << rep[i].t_us;
  }
  EXPECT_EQ(st.last_snd(30), x40);

  run rl = go(ARC_MODE_BMV1, "rising_loss", rising_loss);
  expect_within_bounds(rl);
  rep = rl.reports(2, 20);
  for (size_t i = 1; i < rep.size(); i++) {
    // Below X it grows up to X; above X it falls, by half at most.
    const uint32_t x = rc_tfrc_rate(1406, 40000, rep[i].ls);
    const uint32_t prev = rep[i - 1].snd;
    if (x < prev) {
      EXPECT_LT(rep[i].snd, prev) << rep[i].t_us;
      EXPECT_GE(rep[i].snd, prev / 2) << rep[i].t_us;
    } else {
      EXPECT_LE(rep[i].snd, x) << rep[i].t_us;
    }
  }
  EXPECT_EQ(rl.last_snd(20), rc_tfrc_rate(1406, 40000, 0.1));

  run rr = go(ARC_MODE_BMV1, "rising_rtt", rising_rtt);
  expect_within_bounds(rr);
  EXPECT_EQ(rr.last_snd(20), rc_tfrc_rate(1406, 400000, 0.001));
  EXPECT_LT(rr.last_snd(20), rc_tfrc_rate(1406, 20000, 0.001) / 10);

  // BMV1 stays in its start state, where the time-out never acts.
  run rs = go(ARC_MODE_BMV1, "reports_stop", reports_stop);
  EXPECT_TRUE(rs.cuts().empty());
  EXPECT_EQ(rs.last_snd(7.9), rs.last_snd(5));
}

// ---- RRRC: slow start doubling, then the equation with additive growth.

TEST(OpenLoop, Rrrc) {
  run ll = go(ARC_MODE_RRRC, "lossless", lossless);
  expect_within_bounds(ll);
  auto rep = ll.reports(0, 1);
  ASSERT_GE(rep.size(), 6u);
  EXPECT_EQ(rep[0].snd, INIT);
  EXPECT_EQ(rep[1].snd, 2 * INIT);
  EXPECT_EQ(rep[2].snd, 4 * INIT);
  for (const auto& x : ll.reports(1, 20)) {
    EXPECT_EQ(x.state, ARC_S_SLSTART);  // no loss, no end of slow start
    EXPECT_EQ(x.snd, MAX);
  }

  run rl = go(ARC_MODE_RRRC, "rising_loss", rising_loss);
  expect_within_bounds(rl);
  EXPECT_EQ(rl.reports(1, 2).back().state, ARC_S_NORMAL);
  const uint32_t x10 = rc_tfrc_rate(1406, 40000, 0.1);
  EXPECT_LE(rl.last_snd(20), x10 + x10 / 10);
  EXPECT_LT(rl.last_snd(20), rl.last_snd(2) / 4);

  run rr = go(ARC_MODE_RRRC, "rising_rtt", rising_rtt);
  expect_within_bounds(rr);
  EXPECT_LE(rr.last_snd(20), rc_tfrc_rate(1406, 400000, 0.001) * 11 / 10);
  EXPECT_LT(rr.last_snd(20), rr.last_snd(2));

  // Reports stop: x 0.875 once more than three intervals have passed, then
  // every three intervals; growth again when they return.
  run rs = go(ARC_MODE_RRRC, "reports_stop", reports_stop);
  auto cuts = rs.cuts();
  ASSERT_GE(cuts.size(), 25u);
  ASSERT_LE(cuts.size(), 31u);
  uint32_t prev = rs.last_snd(5.0);
  for (const auto& c : cuts) {
    EXPECT_GE(c.t_us, 5000000);
    EXPECT_LT(c.t_us, 8000000);
    EXPECT_EQ(c.snd, static_cast<uint32_t>(prev * 0.875));
    prev = c.snd;
  }
  EXPECT_GT(rs.last_snd(20), rs.last_snd(8.0));
}

// ---- WIRED: bounded by the equation, pulled back to 1.1 x the received
// rate; reports stopping cut like RRRC.

TEST(OpenLoop, Wired) {
  // Additive growth (one packet per RTT per report) up to the capacity,
  // then held at about 1.1 x the received rate.
  run st = go(ARC_MODE_WIRED, "steady", steady, 30000000);
  expect_within_bounds(st);
  auto early = st.reports(1, 10);
  for (size_t i = 1; i < early.size(); i++) EXPECT_GT(early[i].snd, early[i - 1].snd);
  for (const auto& x : st.reports(20, 30)) {
    EXPECT_EQ(x.state, ARC_S_NORMAL);
    EXPECT_GE(x.snd, CAP);                  // never below what arrives
    EXPECT_LE(x.snd, CAP * 1.1 + 2 * 1406);  // pulled back to about 1.1 x rcv
  }

  run rl = go(ARC_MODE_WIRED, "rising_loss", rising_loss);
  expect_within_bounds(rl);
  const uint32_t x10 = rc_tfrc_rate(1406, 40000, 0.1);
  EXPECT_LE(rl.last_snd(20), x10);
  EXPECT_LT(rl.last_snd(20), rl.last_snd(2) / 4);

  run rr = go(ARC_MODE_WIRED, "rising_rtt", rising_rtt);
  expect_within_bounds(rr);
  EXPECT_LE(rr.last_snd(20), rc_tfrc_rate(1406, 400000, 0.001));

  run rs = go(ARC_MODE_WIRED, "reports_stop", reports_stop);
  auto cuts = rs.cuts();
  ASSERT_GE(cuts.size(), 25u);
  for (const auto& c : cuts) EXPECT_LT(c.t_us, 8000000);
  EXPECT_GT(rs.last_snd(20), rs.last_snd(8.1) + 300000);  // growing again once reports return
}

// ---- STEP: a sawtooth whatever the reports say; no time-out.

TEST(OpenLoop, Step) {
  struct Case {
    const char* name;
    path_state (*path)(int64_t);
  } cases[] = {{"steady", steady}, {"rising_loss", rising_loss}};
  for (auto [name, path] : cases) {
    run r = go(ARC_MODE_STEP, name, path, 95000000);
    std::vector<uint32_t> levels;
    for (const auto& x : r.s) {
      if (levels.empty() || levels.back() != x.snd) levels.push_back(x.snd);
    }
    EXPECT_EQ(levels, (std::vector<uint32_t>{8000, 125000, 250000, 375000, 500000, 625000, 750000, 875000, 1000000,
                                             875000}))
        << name;
  }
  run rs = go(ARC_MODE_STEP, "reports_stop", reports_stop);
  EXPECT_TRUE(rs.cuts().empty());
}

}  // namespace
}  // namespace arc_openloop_test
