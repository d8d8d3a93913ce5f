/*
 * Checks how optional tuning thresholds are read from condition.conf into one instance's settings,
 * and how a sending media's rate limits are derived from them. A test writes the file into a
 * temporary directory, starts the media through rtcprecv_init_cond_conf, then reads back the
 * shared settings, the media's snd fields and the returned callback table. Settings and table live
 * in the session object, so repeated starts build on the same values while two instances stay
 * apart. The last test calls the reader directly for its return codes.
 */
#include "tulo/rtp/tulo_cond_conf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "support/temp_dir.h"
#include "tulo/control/tulo_media.h"
#include "tulo/control/tulo_ses_db.h"
#include "tulo/rtp/rtcprecv.h"

namespace {

// One library instance's shared settings with a sending media of it.
struct Instance {
  testsupport::temp_dir dir;
  tulo_ses_db_t ses{};
  std::unique_ptr<tulo_media_t> m = std::make_unique<tulo_media_t>();
  // An empty text writes no file at all, which is how the tests get the missing-file case.
  explicit Instance(const std::string& file = "") {
    if (!file.empty()) dir.write("condition.conf", file);
    snprintf(ses.conf_dir, sizeof ses.conf_dir, "%s", dir.dir().c_str());
    // m points into this same object, so an Instance must stay where it was built: a moved one
    // would leave m pointing at the old settings.
    m->p_ses_db = &ses;
    // The start threshold is a share of this rate: at the default ratio of 0.05 it gives 500,000,
    // well above the floor of 300,000 / 8 = 37,500.
    m->snd.max_rate = 10000000;
  }
  rtcprecv_cb_tbl_t* start(uint32_t sides) { return rtcprecv_init_cond_conf(m.get(), sides); }
};

TEST(TuloCondConf, MissingFileKeepsTheDefaults) {
  Instance in;
  ASSERT_NE(in.start(TULO_MEDIA_SND), nullptr);
  const tulo_cond_conf_t& c = in.ses.cond_conf;
  EXPECT_EQ(c.idle_time_sec, 2);
  EXPECT_EQ(c.bad_min_cont_time_ms, 200);
  EXPECT_EQ(c.vbad_min_cont_time_ms, 1000);
  EXPECT_EQ(c.dlsr_bad_start_ms, 400);
  EXPECT_EQ(c.dlsr_vbad_start_ms, 900);
  EXPECT_EQ(c.dlsr_badvbad_end_ms, 200);
  EXPECT_EQ(c.rr_bad_start_ms, 400);
  EXPECT_EQ(c.rr_vbad_start_ms, 900);
  EXPECT_DOUBLE_EQ(c.aarc_start_rate_ratio, 0.05);
  EXPECT_EQ(c.aarc_start_min_rate_bps, 300000);
  EXPECT_EQ(c.aarc_start_diff_bps, 1500000);
  EXPECT_EQ(c.aarc_end_bps, 500000);
  EXPECT_EQ(c.aarc_end_cont_time_ms, 1500);
  // max(10,000,000 x 0.05, 300,000 / 8), 500,000 / 8, 1500 ms.
  EXPECT_EQ(in.m->snd.start_vrate_byte, 500000u);
  EXPECT_EQ(in.m->snd.end_vrate_byte, 62500u);
  EXPECT_EQ(in.m->snd.end_counttime, 1500u);
}

TEST(TuloCondConf, OneKeyOverriddenAndAPrefixIgnored) {
  // COND_DLSR is shorter than a real key and the _X name longer, so matching on a prefix in either
  // direction would replace 300 with 5 or 7. The ratio line has leading blanks and a trailing
  // remark, and the last line has a key without a value, which must leave idle_time_sec alone.
  Instance in(
      "# tuning\n"
      "COND_DLSR_BAD_START_MS = 300\n"
      "COND_DLSR = 5\n"
      "COND_DLSR_BAD_START_MS_X = 7\n"
      "  COND_AARC_START_RATE_RATIO=0.001 # low\n"
      "COND_RR_VBAD_START_MS = 99999999999\n"
      "COND_IDLE_TIME_SEC\n");
  ASSERT_NE(in.start(TULO_MEDIA_SND), nullptr);
  // Starts from the type's own initial values, so fields not set below stand for settings the file
  // must not have changed.
  tulo_cond_conf_t want{};
  want.dlsr_bad_start_ms = 300;
  want.aarc_start_rate_ratio = 0.001;
  want.rr_vbad_start_ms = INT32_MAX;  // saturated
  const tulo_cond_conf_t& c = in.ses.cond_conf;
  EXPECT_EQ(c.dlsr_bad_start_ms, want.dlsr_bad_start_ms);
  EXPECT_EQ(c.dlsr_vbad_start_ms, want.dlsr_vbad_start_ms);
  EXPECT_EQ(c.dlsr_badvbad_end_ms, want.dlsr_badvbad_end_ms);
  EXPECT_EQ(c.idle_time_sec, want.idle_time_sec);
  EXPECT_EQ(c.rr_vbad_start_ms, want.rr_vbad_start_ms);
  EXPECT_DOUBLE_EQ(c.aarc_start_rate_ratio, 0.001);
  // 10,000 is below 300,000 / 8.
  EXPECT_EQ(in.m->snd.start_vrate_byte, 37500u);
}

// Lines hold 255 characters: the tail of a longer one is skipped with it
// (its key is not taken), a line of exactly 255 is read whole; a ratio that
// is no finite number keeps the value in force.
TEST(TuloCondConf, OverlongLineTailAndNonFiniteRatioAreNotTaken) {
  // The setting takes 29 characters and 226 spaces pad it to 255, the longest line still read
  // whole.
  std::string exact = "COND_DLSR_VBAD_START_MS = 950";
  exact += std::string(255 - exact.size(), ' ');
  // The # and 254 x's fill the first 255 characters, so the key starts exactly where a reader
  // taking lines in pieces would resume. Treating that remainder as a new line would store 111.
  Instance in("#" + std::string(254, 'x') + "COND_DLSR_BAD_START_MS = 111\n" + exact + "\n" +
              "COND_AARC_START_RATE_RATIO = nan\n"
              "COND_RR_BAD_START_MS = 450\n");
  ASSERT_NE(in.start(TULO_MEDIA_SND), nullptr);
  const tulo_cond_conf_t& c = in.ses.cond_conf;
  EXPECT_EQ(c.dlsr_bad_start_ms, 400) << "the tail of the long line";
  EXPECT_EQ(c.dlsr_vbad_start_ms, 950);
  EXPECT_DOUBLE_EQ(c.aarc_start_rate_ratio, 0.05);
  EXPECT_EQ(c.rr_bad_start_ms, 450);
}

TEST(TuloCondConf, ReceiveOnlyStartReadsNoFileAndKeepsTheThresholds) {
  Instance in("COND_DLSR_BAD_START_MS = 300\n");
  // An arbitrary marker: if the thresholds were derived on a receive-only start, 11 would be
  // overwritten.
  in.m->snd.start_vrate_byte = 11;
  rtcprecv_cb_tbl_t* t = in.start(TULO_MEDIA_RCV);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(in.ses.cond_conf.dlsr_bad_start_ms, 400);
  EXPECT_EQ(in.m->snd.start_vrate_byte, 11u);
  EXPECT_NE(t->fn[RTCPRECV_CB_RR], nullptr);  // the table is filled all the same
}

TEST(TuloCondConf, AKeyMissingFromALaterFileKeepsTheEarlierValue) {
  Instance in("COND_DLSR_BAD_START_MS = 300\n");
  ASSERT_NE(in.start(TULO_MEDIA_SND), nullptr);
  // The new file lacks the DLSR key. A start that reset the settings before reading would bring
  // back 400 instead of keeping 300.
  in.dir.write("condition.conf", "COND_RR_BAD_START_MS = 450\n");
  ASSERT_NE(in.start(TULO_MEDIA_SND), nullptr);
  EXPECT_EQ(in.ses.cond_conf.dlsr_bad_start_ms, 300);
  EXPECT_EQ(in.ses.cond_conf.rr_bad_start_ms, 450);
}

// Two library instances in one process keep their own settings and tables.
TEST(TuloCondConf, InstancesKeepTheirOwnValues) {
  Instance a("COND_DLSR_BAD_START_MS = 300\n");
  Instance b("COND_DLSR_BAD_START_MS = 700\nCOND_IDLE_TIME_SEC = 5\n");
  rtcprecv_cb_tbl_t* ta = a.start(TULO_MEDIA_SND);
  rtcprecv_cb_tbl_t* tb = b.start(TULO_MEDIA_SND);
  ASSERT_NE(ta, nullptr);
  ASSERT_NE(tb, nullptr);
  EXPECT_NE(ta, tb);
  EXPECT_EQ(ta, &a.ses.rtcp_cb_tbl);
  EXPECT_EQ(a.ses.cond_conf.dlsr_bad_start_ms, 300);
  EXPECT_EQ(a.ses.cond_conf.idle_time_sec, 2);
  EXPECT_EQ(b.ses.cond_conf.dlsr_bad_start_ms, 700);
  EXPECT_EQ(b.ses.cond_conf.idle_time_sec, 5);
}

TEST(TuloCondConf, TableSlots) {
  Instance in;
  rtcprecv_cb_tbl_t* t = in.start(TULO_MEDIA_SND);
  ASSERT_NE(t, nullptr);
  for (uint32_t i = 0; i < RTCPRECV_CB_NUM; ++i) {
    SCOPED_TRACE(i);
    // Comparing the two conditions checks both directions: slots 4 and 10 must be empty, and the
    // others must be filled.
    EXPECT_EQ(t->fn[i] == nullptr, i == 4 || i == 10);
  }
  EXPECT_EQ(t->fn[RTCPRECV_CB_GET_TIME], rtcprecv_get_time_callback);
  tulo_media_t lone{};
  EXPECT_EQ(rtcprecv_init_cond_conf(&lone, TULO_MEDIA_SND), nullptr);  // no instance settings
}

TEST(TuloCondConf, OverlongPathIsRefused) {
  tulo_cond_conf_t c{};
  std::string dir(300, 'd');
  // A refused call gives -1, for a path that is too long or a null target, while a file that can't
  // be found gives 0 and is no error.
  EXPECT_EQ(tulo_cond_conf_read(&c, dir.c_str()), -1);
  EXPECT_EQ(tulo_cond_conf_read(nullptr, "/"), -1);
  EXPECT_EQ(tulo_cond_conf_read(&c, "/nonexistent-dir-for-test/"), 0);
}

}  // namespace
