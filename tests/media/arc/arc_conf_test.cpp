/*
 * Checks the reader that overlays rate control settings from a text file on a record of defaults.
 * Each test fills a record with the defaults, writes a small file into a temporary directory,
 * reads it for one group of keys (CARC or STEP), then compares both the record and the lines
 * logged to stderr. The return value tells only whether the file could be read: 1 even when single
 * lines are refused, -1 when there is no file to open.
 */
#include "tulo/media/arc/arc_conf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The record is zeroed first, so a field that the defaults function did not set would show up as 0
// and not as stack garbage.
arc_conf_t defaults() {
  arc_conf_t c{};
  arc_conf_set_defaults(&c);
  return c;
}

TEST(ArcConf, Defaults) {
  arc_conf_t c = defaults();
  EXPECT_DOUBLE_EQ(c.cwnd_decr, 0.97);
  EXPECT_DOUBLE_EQ(c.cwnd_gain, 400);
  EXPECT_EQ(c.rtt_tgt_max_us, 150000);
  EXPECT_EQ(c.rtt_tgt_min_us, 15000);
  EXPECT_DOUBLE_EQ(c.off_tgt_min, -1.5);
  EXPECT_DOUBLE_EQ(c.delay_th_upper_us, 220000);
  EXPECT_DOUBLE_EQ(c.cwnd_ev_loss_rvr, 1e-5);
  EXPECT_DOUBLE_EQ(c.rate_rcv2bw_gain, 1.2);
  EXPECT_EQ(c.step_bps, 1000000);
  EXPECT_EQ(c.chg_intval_msec, 10000);
  EXPECT_EQ(c.stay_max_rate_flag, 0);
  EXPECT_EQ(c.adj_low_rate_flag, 1);
}

// The longer key CWND_GAINX stands before CWND_GAIN, so a match by prefix would take or log the 9;
// only the whole key counts, and the gain ends at 3.
TEST(ArcConf, WholeKeysOfTheReadersGroup) {
  testsupport::temp_dir d;
  std::string path = d.write("arc.conf",
                             "# tuning\n"
                             "CWND_GAINX = 9\n"
                             "CWND_GAIN = 3\n"
                             "  RTT_TGT_MAX_US=90000   # comment\n"
                             "cwnd_decr = 0.5\n"
                             "COD_RATE_SHP_EWMA = 0.7\n"
                             "STEP_BPS = 64000\n"
                             "broken line\n"
                             "\n");
  arc_conf_t c = defaults();
  // Only one stderr capture can be active at a time, so each one is ended by GetCapturedStderr
  // before the next begins.
  testing::internal::CaptureStderr();
  EXPECT_EQ(arc_conf_read(&c, path.c_str(), ARC_CONF_CARC), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_DOUBLE_EQ(c.cwnd_gain, 3.0);
  EXPECT_EQ(c.rtt_tgt_max_us, 90000);
  EXPECT_DOUBLE_EQ(c.cwnd_decr, 0.97);   // keys are case-sensitive
  EXPECT_EQ(c.step_bps, 1000000);        // a STEP key: not CARC's
  EXPECT_THAT(err, HasSubstr("conf: CWND_GAIN = 3.000000"));
  EXPECT_THAT(err, HasSubstr("conf: RTT_TGT_MAX_US = 90000"));
  EXPECT_THAT(err, HasSubstr("conf: COD_RATE_SHP_EWMA = 0.700000"));  // logged, not kept
  EXPECT_THAT(err, Not(HasSubstr("CWND_GAINX")));

  // The same file read for the other group gives the mirror image: STEP_BPS is now taken as 64000,
  // while CWND_GAIN is passed over and stays 400.
  arc_conf_t st = defaults();
  EXPECT_EQ(arc_conf_read(&st, path.c_str(), ARC_CONF_STEP), 1);
  EXPECT_EQ(st.step_bps, 64000);
  EXPECT_DOUBLE_EQ(st.cwnd_gain, 400);
}

// Three outcomes for odd integers: 0 is refused and the default of 1000000 stays, a number too
// large for 32 bits is clamped to the maximum, and text without digits is stored as 0 over the
// default of 1.
TEST(ArcConf, RefusedValuesKeepTheDefault) {
  testsupport::temp_dir d;
  std::string path = d.write("arc.conf",
                             "STEP_BPS = 0\n"
                             "CHG_INTVAL_MSEC = 99999999999999\n"
                             "ADJ_LOW_RATE_FLAG = abc\n");
  arc_conf_t c = defaults();
  testing::internal::CaptureStderr();
  EXPECT_EQ(arc_conf_read(&c, path.c_str(), ARC_CONF_STEP), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(c.step_bps, 1000000);
  EXPECT_THAT(err, HasSubstr("STEP_BPS = 0 refused"));
  EXPECT_EQ(c.chg_intval_msec, 2147483647);  // saturated, not undefined
  EXPECT_EQ(c.adj_low_rate_flag, 0);         // as the C conversion reads it

  // The record is reused: the STEP read left the CARC fields at their defaults. 1e400 is beyond
  // the range of a double and converts to infinity, so it is refused like the written inf.
  path = d.write("nan.conf", "CWND_GAIN = nan\nCWND_DECR = inf\nCWND_DECR_EWMA = 1e400\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(arc_conf_read(&c, path.c_str(), ARC_CONF_CARC), 1);
  err = testing::internal::GetCapturedStderr();
  EXPECT_DOUBLE_EQ(c.cwnd_gain, 400);
  EXPECT_DOUBLE_EQ(c.cwnd_decr, 0.97);
  EXPECT_DOUBLE_EQ(c.cwnd_decr_ewma, 0.98);
  EXPECT_THAT(err, HasSubstr("not a finite number"));
}

TEST(ArcConf, LongLinesAndMissingFile) {
  testsupport::temp_dir d;
  // The tail of an over-long comment must not read as a key of its own.
  std::string longline = "# " + std::string(253, 'x') + "CWND_GAIN = 7\n";
  // The key part is 19 characters and the padding 236, which makes 255 before the newline: the
  // longest line still accepted. Coming right after the over-long line, it also shows that reading
  // resumes at the next line start.
  std::string exact = "CWND_MINUS_GAIN = 5" + std::string(236, ' ') + "\n";  // 255 characters
  ASSERT_EQ(exact.size(), 256u);
  std::string path = d.write("arc.conf", longline + exact + "CWND_GAIN_START = 6");  // no final newline
  arc_conf_t c = defaults();
  testing::internal::CaptureStderr();
  EXPECT_EQ(arc_conf_read(&c, path.c_str(), ARC_CONF_CARC), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_DOUBLE_EQ(c.cwnd_gain, 400);
  EXPECT_DOUBLE_EQ(c.cwnd_minus_gain, 5);
  EXPECT_DOUBLE_EQ(c.cwnd_gain_start, 6);
  EXPECT_THAT(err, HasSubstr("line longer than 255 characters"));

  arc_conf_t before = c;
  // Missing file, empty path and null path all give -1 and leave the record alone: the start gain
  // keeps the 6 read above and does not fall back to a default.
  EXPECT_EQ(arc_conf_read(&c, (d.dir() + "none.conf").c_str(), ARC_CONF_CARC), -1);
  EXPECT_EQ(arc_conf_read(&c, "", ARC_CONF_CARC), -1);
  EXPECT_EQ(arc_conf_read(&c, nullptr, ARC_CONF_CARC), -1);
  EXPECT_DOUBLE_EQ(c.cwnd_gain_start, before.cwnd_gain_start);
}

}  // namespace
