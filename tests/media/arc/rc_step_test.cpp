#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/arc_sim.h"
#include "support/temp_dir.h"
#include "tulo/media/arc/rc_snd.h"

using ::testing::HasSubstr;

namespace {

using testsupport::arcsim::report_in;
using testsupport::arcsim::sender;
using testsupport::arcsim::sim_clock;

// The rate after each of `n` reports 10 s apart (the first at t = 0).
std::vector<uint32_t> walk(rc_snd_t* rc, int n, int64_t every_us = 10000000) {
  sim_clock clk;
  std::vector<uint32_t> out;
  report_in r;
  r.rate_act = 123456;  // ignored
  r.rcv_rate = 1;
  r.loss = 0.5;
  for (int i = 0; i < n; i++) {
    EXPECT_NE(feed(rc, clk.now(), r), RC_NO_RATE);
    out.push_back(rc->snd);
    clk.advance(every_us);
  }
  return out;
}

// Defaults: 125 kB/s steps every 10 s between 8 and 400 kB/s.
TEST(Step, SawtoothWithDefaults) {
  testsupport::temp_dir d;
  testing::internal::CaptureStderr();
  sender s(ARC_MODE_STEP, 400000, 8000, 100000, d.dir().c_str());
  std::vector<uint32_t> got = walk(s.rc, 11);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(got, (std::vector<uint32_t>{8000, 125000, 250000, 375000, 400000, 375000, 250000, 125000, 8000,
                                        125000, 250000}));
  EXPECT_EQ(s.rc->s, ARC_S_NORMAL);
  // A missing arc.conf still starts the mode with the defaults.
  EXPECT_THAT(err, HasSubstr("cannot open '" + d.dir() + "arc.conf'"));
}

TEST(Step, ReportsBetweenStepsChangeNothing) {
  sender s(ARC_MODE_STEP, 400000, 8000, 100000, "/nonexistent/");
  testing::internal::CaptureStderr();
  std::vector<uint32_t> got = walk(s.rc, 9, 3000000);  // 0, 3, ... 24 s: steps at 12 and 24 s
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(got, (std::vector<uint32_t>{8000, 8000, 8000, 8000, 125000, 125000, 125000, 125000, 250000}));
  // No time-out handler: reports stopping leave the rate alone.
  sim_clock clk;
  tmv later = clk.at(60000000);
  EXPECT_EQ(rc_snd_chk_timeout(s.rc, &later, nullptr, 30.0f), 1);
  EXPECT_EQ(s.rc->snd, 250000u);
}

TEST(Step, FileSettings) {
  testsupport::temp_dir d;
  d.write("arc.conf",
          "STEP_BPS = 800000\n"
          "CHG_INTVAL_MSEC = 1000\n"
          "STAY_MAX_RATE_FLAG = 1\n"
          "ADJ_LOW_RATE_FLAG = 0\n");
  testing::internal::CaptureStderr();
  sender s(ARC_MODE_STEP, 250000, 8000, 100000, d.dir().c_str());
  std::vector<uint32_t> got = walk(s.rc, 6, 1000000);
  std::string err = testing::internal::GetCapturedStderr();
  // Without the low-rate adjustment the first step adds to min; the walk
  // then stays at max.
  EXPECT_EQ(got, (std::vector<uint32_t>{8000, 108000, 208000, 250000, 250000, 250000}));
  EXPECT_THAT(err, HasSubstr("read step arc param from"));
  EXPECT_THAT(err, HasSubstr("step bps [800000] interval [1000] msec, stay MAX bps [1], adjust low rate [0]"));
}

// STEP_BPS = 0 would make a step of 0 bytes/s (and a division by zero when
// rounding): the value is refused and the default step kept.
TEST(Step, ZeroStepIsRefused) {
  testsupport::temp_dir d;
  d.write("arc.conf", "STEP_BPS = 0\nCHG_INTVAL_MSEC = 1000\n");
  testing::internal::CaptureStderr();
  sender s(ARC_MODE_STEP, 400000, 8000, 100000, d.dir().c_str());
  std::vector<uint32_t> got = walk(s.rc, 6, 1000000);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(got, (std::vector<uint32_t>{8000, 125000, 250000, 375000, 400000, 375000}));
  EXPECT_THAT(err, HasSubstr("STEP_BPS = 0 refused"));
}

}  // namespace
