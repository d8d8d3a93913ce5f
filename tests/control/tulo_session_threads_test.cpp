// label: threads
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/dblog_capture.h"
#include "support/fds.h"
#include "support/msg_fixture.h"
#include "support/temp_dir.h"
#include "tulo/control/tulo_msgid.h"
#include "tulo/control/tulo_session.h"

namespace {

// The session as the controller's component on a real tuCtrM: up with its
// acknowledgement, down on the stop message, nothing left behind.
TEST(TuloSessionThreads, ComesUpAndGoesDownOnTheController) {
  // Both counts are taken before anything is created. The inner block then ends the log capture
  // and the temporary folder before the counts are compared.
  const int fds_before = test_open_fd_count();
  const int threads_before = test_thread_count();
  {
    DblogCapture log;
    testsupport::temp_dir dir;
    tulo_msg_cmn_t* cmn = test_msg_cmn_new();
    ASSERT_NE(cmn, nullptr);
    tulo_msg_api_t* main = nullptr;
    ASSERT_EQ(tulo_msg_api_init(kiv_cnf, nullptr, &main, cmn, nullptr), 1);

    // The controller runs the init callback on its own thread and reaches prm and this string by
    // pointer, so both have to outlive the start.
    const std::string d = dir.path().string();
    tulo_session_prm_t prm{};
    prm.msg_cmn = cmn;
    prm.n_media = 2;
    prm.media_id[0] = {0, TULO_MEDIA_VIDEO};
    prm.media_id[1] = {1, TULO_MEDIA_AUDIO};
    prm.flg_snd_rcv = TULO_FLG_SND;
    prm.log_dir = d.c_str();
    prm.log_prefix = "t";

    tulo_ctr_config_t cfg{};
    cfg.task_id = tulo_base;
    cfg.msg_cmn = cmn;
    cfg.dblog = log.handler();
    cfg.comp_num = 1;
    cfg.comp[0].comp_id = 1;
    const tulo_obj_t none{nullptr, 0};
    const tulo_obj_t p{&prm, sizeof prm};
    tulo_ev_set_event(&cfg.comp[0].init, tulo_session_init_cb, &none, &p);
    tulo_ev_set_event(&cfg.comp[0].fin, tulo_session_fin_cb, &none, &none);
    uint32_t tid = 0;
    ASSERT_EQ(tulo_ctr_start(&cfg, &tid), 1);

    // The acknowledgement comes from another thread, so the test waits up to 5 seconds for it.
    // Receiving it also shows that the session is up before the stop is sent.
    ASSERT_TRUE(test_wait_readable(main->fd, 5000));
    uint8_t buf[TULO_MSG_BUF_SIZE];
    uint32_t id = 0, src = 0, dst = 0, size = 0;
    uint8_t* payload = nullptr;
    ASSERT_EQ(tulo_msg_api_recv_parse(main, buf, sizeof buf, &id, &src, &dst, &payload, &size), 1);
    EXPECT_EQ(id, TUMSGID_TULOCNF_ACK_INIT);
    int32_t result = 0;
    ASSERT_EQ(size, TUMSGID_TULOCNF_ACK_INIT_SIZE);
    memcpy(&result, payload, 4);
    EXPECT_EQ(result, 1);

    // The stop goes through main's message endpoint, so that endpoint and cmn may be released only
    // after this returns. The log lines checked next come from the session's and the connection's
    // end.
    EXPECT_EQ(tulo_ctr_fin(main, tulo_base, cfg.thread), 1);
    EXPECT_TRUE(log.has("tulo_session_fin"));
    EXPECT_TRUE(log.has("tulo_connection_fin[0]"));
    tulo_msg_api_fin(main);
    tulo_msg_cmn_fin(cmn);
  }
  // The thread count is polled, since a finished thread can take a moment to disappear from the
  // system's count.
  EXPECT_EQ(test_wait_thread_count(threads_before), threads_before) << "no thread left behind";
  EXPECT_EQ(test_open_fd_count(), fds_before) << "no descriptor left behind";
}

}  // namespace
