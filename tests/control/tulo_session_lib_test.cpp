// label: threads
// The library's start and stop with the library's own session on tuCtrM.
#include <gtest/gtest.h>

#include "tulo/media/arc/rc_snd.h"
#include <unistd.h>

#include <atomic>

#include "support/chan_rig.h"
#include "support/dblog_capture.h"
#include "support/fds.h"
#include "support/test_session.h"
#include "tulo/control/tulo_lib_main.h"

namespace {

class SessionLib : public ::testing::Test {
 protected:
  void SetUp() override {
    EXPECT_EQ(tulo_lib_main_module_init(), 1);
    before_.take();
  }
  void TearDown() override {
    tulo_clock_test_reset();
    tulo_lib_main_module_fin();
    before_.expect_none_left();
  }
  tulo_cnf_t cnf(uint8_t n_media) {
    tulo_cnf_t c;
    test_session_cnf(&c, testsupport::next_shmid(0x80, 0x7F), n_media);
    c.testmode = 0;
    c.dblog_max_size = -1;
    c.log_level = DBLOG_DEBUG;
    c.dblog_print_cb = DblogCapture::print_fn();
    return c;
  }
  testsupport::leftover_check before_;
};

TEST_F(SessionLib, WithoutAutomaticStartTheSessionComesUpAndGoesDown) {
  DblogCapture log;
  tulo_cnf_t c = cnf(2);
  c.bl_auto_start = 0;
  tulo_lib_handle_t* h = tulo_lib_main_start(&c, -1);
  ASSERT_NE(h, nullptr);
  tulo_lib_main_wait_setup(h->p);
  EXPECT_TRUE(log.has("tulo_connection_init: connection_id[0]"));
  EXPECT_TRUE(log.has("session_periodic_event"));
  EXPECT_EQ(tulo_lib_main_stop(h), 1);
  EXPECT_TRUE(log.has("tulo_session_fin"));
}

// The channel start of the library's own session opens real sockets toward
// the configured peer and the library stop closes them again; a start that
// fails after its sockets were opened leaves nothing either.
TEST_F(SessionLib, AutomaticStartOpensTheChannelAndStopClosesIt) {
  testsupport::chanrig::Peer rtp, rtcp;
  tulo_cnf_t c = cnf(1);
  for (uint32_t& q : c.qosconf) q = 0;
  c.local_port[0] = 0;
  c.rtcp_local_port[0] = 0;
  c.remote_port[0] = rtp.port;
  c.rtcp_remote_port[0] = rtcp.port;
  const int fds = test_open_fd_count();
  DblogCapture log;
  tulo_lib_handle_t* h = tulo_lib_main_start(&c, -1);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(log.has("registered event: media_periodic_slow_event"));
  EXPECT_GE(test_open_fd_count(), fds + 2) << "RTP and RTCP sockets";
  EXPECT_EQ(tulo_lib_main_stop(h), 1);
  EXPECT_TRUE(log.has("tulo_media_stop[V][0][1]:"));
}

TEST_F(SessionLib, AStartThatFailsAfterItsSocketsLeavesNothing) {
  testsupport::chanrig::Peer rtp, rtcp;
  tulo_cnf_t c = cnf(1);
  for (uint32_t& q : c.qosconf) q = 0;
  c.qosconf[Q_ARC] = 1;  // ARC's set-up comes after the sockets: an unknown mode fails it
  c.arc_mode = ARC_MODE_NUM;
  c.local_port[0] = 0;
  c.rtcp_local_port[0] = 0;
  c.remote_port[0] = rtp.port;
  c.rtcp_remote_port[0] = rtcp.port;
  DblogCapture log;
  EXPECT_EQ(tulo_lib_main_start(&c, -1), nullptr);
  EXPECT_TRUE(log.has("registered event: media_periodic_slow_event"));
  EXPECT_TRUE(log.has("rtpchannel_start:error"));
  EXPECT_TRUE(log.has("ACK_SENT ret -1"));
  EXPECT_TRUE(log.has("tulo_session_fin"));
}  // TearDown: no descriptor, no thread

}  // namespace
