// label: threads
#include "tulo/control/tulo_lib_main.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/dblog_capture.h"
#include "support/fds.h"
#include "support/temp_dir.h"
#include "support/test_h264.h"
#include "support/test_session.h"
#include "tulo/control/tulo_app_task.h"
#include "tulo/control/tulo_lib_entry.h"

namespace {

using clk = std::chrono::steady_clock;

int64_t ms_since(clk::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - t0).count();
}

bool wait_until(const std::function<bool()>& f, int ms = 5000) {
  const auto until = clk::now() + std::chrono::milliseconds(ms);
  while (!f()) {
    if (clk::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class LibMain : public ::testing::Test {
 protected:
  void SetUp() override {
    EXPECT_EQ(tulo_lib_main_module_init(), 1);
    before_.take();
  }
  void TearDown() override {
    for (uint32_t id : shmids_) test_session_remove(id);
    tulo_clock_test_reset();
    tulo_lib_main_module_fin();
    before_.expect_none_left();
  }
  // A configuration with its own test session record.
  tulo_cnf_t cnf(test_session_t* s, uint8_t n_media = 1) {
    tulo_cnf_t c;
    const uint32_t id = testsupport::next_shmid();
    test_session_cnf(&c, id, n_media);
    test_session_add(id, s);
    shmids_.push_back(id);
    return c;
  }
  // Lines of the instance's debug log go to `cap`.
  static void capture_into(tulo_cnf_t* c) {
    c->testmode = 0;
    c->dblog_max_size = -1;  // no file
    c->log_level = DBLOG_DEBUG;
    c->dblog_print_cb = DblogCapture::print_fn();
  }
  static tulo_lib_main_seam_t seam() {
    tulo_lib_main_seam_t s{};
    s.session = test_session_comp();
    return s;
  }
  // One frame through the library's data call, as the frame entry does.
  static bool push_frame(tulo_lib_handle_t* h, uint32_t ts) {
    tulo_app_main_handle_t* ctx = tulo_lib_main_check_handle(h);
    if (ctx == nullptr || tulo_lib_main_push_enter(ctx) != 1) return false;
    static const std::vector<uint8_t> idr = test_h264_access_unit(5, 3000);
    tmv now{};
    tmv_get(&now);
    const int32_t r = tulo_app_call_codec_send_data(ctx, 0, idr.data(), static_cast<uint32_t>(idr.size()),
                                                    ts, &ctx->send_sem[0], &now);
    if (r == 1) {
      EXPECT_EQ(tusem_wait(ctx->send_sem[0], -1), 1);
    }
    tulo_lib_main_push_leave(ctx);
    return r == 1;
  }
  testsupport::leftover_check before_;
  std::vector<uint32_t> shmids_;
};

TEST_F(LibMain, StartAndStopLeaveNoThreadOrDescriptor) {
  test_session_t s;
  tulo_cnf_t c = cnf(&s, 2);
  auto sm = seam();
  tulo_lib_handle_t* h = tulo_lib_main_start_ex(&c, -1, &sm);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(s.inits.load(), 1);
  EXPECT_EQ(s.startchannels.load(), 2) << "channel 0 of both media started automatically";
  tulo_app_main_handle_t* ctx = h->p;
  EXPECT_NE(ctx->enc_tid[0].load(), 0u);
  EXPECT_NE(ctx->enc_tid[1].load(), 0u);
  EXPECT_EQ(ctx->enc_state[0].load(), TULO_CODEC_STARTED) << "ENC_START went out before Start returned";
  EXPECT_EQ(ctx->enc_state[1].load(), TULO_CODEC_STARTED);
  EXPECT_EQ(tulo_lib_main_stop(h), 1);
  EXPECT_EQ(s.stopchannels.load(), 2);
  EXPECT_EQ(s.fins.load(), 1);
}

TEST_F(LibMain, PushRightAfterStartIsPacketized) {
  for (int i = 0; i < 5; i++) {
    test_session_t s;
    s.noise_after_start_ack = 60;
    tulo_cnf_t c = cnf(&s);
    auto sm = seam();
    tulo_lib_handle_t* h = tulo_lib_main_start_ex(&c, -1, &sm);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(push_frame(h, 90000));
    EXPECT_TRUE(wait_until([&] { return s.lists.load() >= 1; })) << "the first frame reached the session's ring";
    EXPECT_EQ(s.bad.load(), 0);
    EXPECT_EQ(tulo_lib_main_stop(h), 1);
  }
}

TEST_F(LibMain, AutomaticStartOffReturnsAtOnce) {
  test_session_t s;
  tulo_cnf_t c = cnf(&s);
  c.bl_auto_start = 0;
  auto sm = seam();
  tulo_lib_handle_t* h = tulo_lib_main_start_ex(&c, -1, &sm);
  ASSERT_NE(h, nullptr);
  tulo_lib_main_wait_setup(h->p);
  // The channel is idle once the session's ACK_INIT is in; only then has it
  // a channel to stop.
  EXPECT_TRUE(wait_until([&] { return h->p->snd_ch_state[0].load() == TULO_CH_IDLE; }));
  EXPECT_EQ(s.startchannels.load(), 0);
  EXPECT_EQ(tulo_lib_main_stop(h), 1);
  EXPECT_EQ(s.stopchannels.load(), 1) << "the stop asks the idle channel to stop";
}

// The library's own session on tuCtrM: it comes up and acknowledges its
// init, and the instance stops cleanly.
TEST_F(LibMain, LibrarySessionComesUpAndStops) {
  testsupport::temp_dir dir;
  tulo_cnf_t c;
  test_session_cnf(&c, testsupport::next_shmid());
  c.bl_auto_start = 0;
  snprintf(c.log_dir, sizeof c.log_dir, "%s", dir.path().c_str());
  snprintf(c.conf_dir, sizeof c.conf_dir, "%s", dir.dir().c_str());
  tulo_lib_handle_t* h = tulo_lib_main_start(&c, -1);
  ASSERT_NE(h, nullptr);
  tulo_app_main_handle_t* ctx = h->p;
  tulo_lib_main_wait_setup(ctx);
  EXPECT_TRUE(wait_until([&] { return ctx->snd_ch_state[0].load() == TULO_CH_IDLE; })) << "ACK_INIT arrived";
  EXPECT_EQ(ctx->failed.load(), 0u);
  EXPECT_NE(ctx->ctr_tid, 0u);
  EXPECT_EQ(tulo_lib_main_stop(h), 1);
}

// A named tuning folder passes the log folder's checks before anything
// starts: a refused one fails the start with its reason on stderr.
TEST_F(LibMain, TuningFolderThatFailsTheChecksFailsTheStart) {
  struct Case {
    const char* what;
    std::function<std::string(const testsupport::temp_dir&)> make;
    const char* line;
  };
  const Case cases[] = {
      {"writable by others",
       [](const testsupport::temp_dir& d) {
         std::filesystem::permissions(d.path(), std::filesystem::perms::all);
         return d.dir();
       },
       "is writable by others (mode 777): refused"},
      {"a file", [](const testsupport::temp_dir& d) { return d.write("condition.conf", ""); }, "is not a directory"},
      {"missing", [](const testsupport::temp_dir& d) { return d.dir() + "none/"; }, "is not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::temp_dir dir;
    test_session_t s;
    tulo_cnf_t cf = cnf(&s);
    snprintf(cf.conf_dir, sizeof cf.conf_dir, "%s", c.make(dir).c_str());
    auto sm = seam();
    testing::internal::CaptureStderr();
    tulo_lib_handle_t* h = tulo_lib_main_start_ex(&cf, -1, &sm);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(h, nullptr);
    if (h != nullptr) {
      EXPECT_EQ(tulo_lib_main_stop(h), 1);
    }
    EXPECT_NE(err.find(std::string("tulo_conf_dir_check: tuning folder ") + cf.conf_dir), std::string::npos) << err;
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    EXPECT_EQ(s.inits.load(), 0) << "nothing started";
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
  }
}

// Starts that fail: null, within the bound, nothing left (TearDown).
TEST_F(LibMain, FailedStartsReturnNullAndLeaveNothing) {
  struct Case {
    const char* name;
    std::function<void(test_session_t*)> set;
    bool drop_enc_init;
    const char* line;
  };
  // The limits are met on the shifted clock, so a start fails within the
  // next 1 s time-out of the loop; waiting out a limit in real time takes
  // 10 s. The bound tells the two apart with room for a loaded machine.
  constexpr int64_t kMaxMs = int64_t{TULO_MAIN_START_LIMIT_MS} * 8 / 10;
  static_assert(TULO_MAIN_CHSTART_LIMIT_MS >= TULO_MAIN_START_LIMIT_MS);
  const Case cases[] = {
      {"session init fails", [](test_session_t* s) { s->init_result = -1; }, false, ""},
      {"session init acknowledged with -1", [](test_session_t* s) { s->ack_init_result = -1; }, false, ""},
      {"channel start acknowledged with -1", [](test_session_t* s) { s->start_result = -1; }, false,
       "ret:-1"},
      {"channel start never acknowledged",
       [](test_session_t* s) {
         s->ack_start = false;
         s->shift_on_silence_us = int64_t{TULO_MAIN_CHSTART_LIMIT_MS} * 1000;
       },
       false, "channel start is not acknowledged for"},
      {"session never comes up",
       [](test_session_t* s) {
         s->ack_init = false;
         s->ack_start = false;
         s->shift_on_silence_us = int64_t{TULO_MAIN_CHSTART_LIMIT_MS} * 1000;
       },
       false, "channel start is not acknowledged for"},
      {"encoder never acknowledges its init", [](test_session_t*) {}, true, "init is not done for"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    DblogCapture cap;
    test_session_t s;
    k.set(&s);
    tulo_cnf_t c = cnf(&s);
    capture_into(&c);
    auto sm = seam();
    if (k.drop_enc_init) {
      // The lost acknowledgement; the clock jumps past the start limit,
      // which the next 1 s time-out of the loop sees.
      sm.rx_filter = [](void*, uint32_t msgid, uint32_t) -> int32_t {
        if (msgid != TUMSGID_CODCNF_ACK_ENC_INIT) return 1;
        tulo_clock_test_shift(int64_t{TULO_MAIN_START_LIMIT_MS} * 1000);
        return 0;
      };
    }
    const auto t0 = clk::now();
    EXPECT_EQ(tulo_lib_main_start_ex(&c, -1, &sm), nullptr);
    const int64_t ms = ms_since(t0);
    EXPECT_LT(ms, kMaxMs);
    if (k.line[0] != 0) {
      EXPECT_TRUE(cap.has(k.line)) << k.line;
    }
    EXPECT_TRUE(cap.has("Stopping tulo main loop..."));
    EXPECT_EQ(s.fins.load(), s.init_result == 1 ? 1 : 0);
    printf("[ figure ] %s: start failed after %lld ms\n", k.name, static_cast<long long>(ms));
    tulo_clock_test_reset();
    EXPECT_EQ(test_wait_thread_count(before_.threads), before_.threads);
  }
}

// A configuration whose media has no known type: codec initiation refuses it
// and the start fails, leaving no thread behind.
TEST_F(LibMain, UnknownMediaTypeFailsTheStart) {
  DblogCapture cap;
  test_session_t s;
  tulo_cnf_t c = cnf(&s);
  capture_into(&c);
  c.media[0].type = 9;
  auto sm = seam();
  EXPECT_EQ(tulo_lib_main_start_ex(&c, -1, &sm), nullptr);
  EXPECT_TRUE(cap.has("no such media type 9"));
  EXPECT_EQ(test_wait_thread_count(before_.threads), before_.threads);
}

// A media count outside 1 to 4 is refused by the set-up before the session
// starts, with a line naming n_media: without media the start would fail
// only at the channel start's limit, and more than four overrun the records.
TEST_F(LibMain, MediaCountOutsideOneToFourIsRefusedAtOnce) {
  for (const int n : {0, 5, 255}) {
    SCOPED_TRACE(n);
    DblogCapture cap;
    test_session_t s;
    tulo_cnf_t c = cnf(&s);
    capture_into(&c);
    c.n_media = static_cast<uint8_t>(n);
    auto sm = seam();
    EXPECT_EQ(tulo_lib_main_start_ex(&c, -1, &sm), nullptr);
    EXPECT_TRUE(cap.has("lib_main_loop: n_media " + std::to_string(n) + " is not 1 to 4: refused"));
    EXPECT_EQ(s.inits.load(), 0) << "refused before the session came up";
    EXPECT_FALSE(cap.has("Automatic start channel"));
    EXPECT_EQ(test_wait_thread_count(before_.threads), before_.threads);
  }
}

// A host thread is no library thread: inside the data call its lines still
// go to the instance's log, not to stderr.
TEST_F(LibMain, HostThreadInsideTheDataCallLogsToTheInstance) {
  DblogCapture cap;
  test_session_t s;
  tulo_cnf_t c = cnf(&s);
  capture_into(&c);
  c.bl_auto_start = 0;
  auto sm = seam();
  tulo_lib_handle_t* h = tulo_lib_main_start_ex(&c, -1, &sm);
  ASSERT_NE(h, nullptr);
  tulo_lib_main_wait_setup(h->p);
  uint8_t byte = 0;
  coded_data_t f{&byte, 1, 0};
  int32_t r = 0;
  std::thread([&] { r = tulo_lib_main_send_coded_data(h, 0, &f, 100); }).join();
  EXPECT_EQ(r, -2) << "no channel is up";
  EXPECT_TRUE(cap.has("NOT READY to send -> Removed"));
  EXPECT_EQ(tulo_lib_main_stop(h), 1);
}

// No port is chosen, so there is nothing to retry: a messaging set-up that
// fails ends the start at once.
TEST_F(LibMain, FailedMessagingFailsTheStartAtOnce) {
  DblogCapture cap;
  test_session_t s;
  tulo_cnf_t c = cnf(&s);
  capture_into(&c);
  auto sm = seam();
  static std::atomic<int> calls{0};
  calls = 0;
  sm.msg_cmn_init = [](uint32_t, tulo_msg_cmn_t** out, uint32_t) -> int32_t {
    calls++;
    *out = nullptr;
    return -1;
  };
  EXPECT_EQ(tulo_lib_main_start_ex(&c, -1, &sm), nullptr);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(cap.has("failed to set up local messaging -> fin"));
  EXPECT_EQ(s.inits.load(), 0);
}

TEST_F(LibMain, StopReturnsWhenAChannelStopIsNeverAcknowledged) {
  test_session_t s;
  s.ack_stop = false;
  tulo_cnf_t c = cnf(&s);
  auto sm = seam();
  tulo_lib_handle_t* h = tulo_lib_main_start_ex(&c, -1, &sm);
  ASSERT_NE(h, nullptr);
  const auto t0 = clk::now();
  EXPECT_EQ(tulo_lib_main_stop(h), 1);
  const int64_t ms = ms_since(t0);
  EXPECT_GE(ms, 300) << "the deadline is 300 ms";
  EXPECT_LT(ms, 5000) << "checked at the next wake-up (1 s); a guard against a hang";
  EXPECT_EQ(s.stopchannels.load(), 1);
  printf("[ figure ] stop without a stop acknowledgement returned after %lld ms\n", static_cast<long long>(ms));
}

// A push inside the library when the stop begins (entered, on its way to its
// frame semaphore or waiting on it): the stop ends the encoder and tuMain,
// then goes on releasing the media's semaphore while the push is inside,
// and frees the instance only once the push has left.
TEST_F(LibMain, StopWaitsForAPushStillInsideTheLibrary) {
  test_session_t s;
  tulo_cnf_t c = cnf(&s);
  auto sm = seam();
  tulo_lib_handle_t* h = tulo_lib_main_start_ex(&c, -1, &sm);
  ASSERT_NE(h, nullptr);
  tulo_app_main_handle_t* ctx = h->p;
  ASSERT_EQ(tulo_lib_main_push_enter(ctx), 1) << "this thread is now a push inside the library";
  ASSERT_NE(test_thread_by_name("tuMain"), 0);
  auto stop = std::async(std::launch::async, [h] { return tulo_lib_main_stop(h); });
  ASSERT_TRUE(wait_until([] { return test_thread_by_name("tuMain") == 0; }, 30000)) << "tuMain ended";
  // No encoder task is left to post the semaphore, and tuMain posted it
  // once on its way out: the stop itself releases the waits that follow.
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(tusem_wait_bounded(ctx->send_sem[0], 30000), 1) << "wait " << i;
  }
  EXPECT_EQ(stop.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the instance stays while a push is inside";
  tulo_lib_main_push_leave(ctx);
  EXPECT_EQ(stop.get(), 1);
  EXPECT_EQ(s.fins.load(), 1);
}

// tuMain leaves its loop at the stop's deadline with a full queue, and only
// then does tuCtrM answer a channel stop: nobody will read that queue again,
// so the answer must not wait for room while tuMain waits to join tuCtrM.
TEST_F(LibMain, AnAnswerToALoopThatHasEndedDoesNotHoldTheStop) {
  test_session_t s;
  s.hold_stop_ack = true;
  tulo_cnf_t c = cnf(&s);
  auto sm = seam();
  tulo_lib_handle_t* h = tulo_lib_main_start_ex(&c, -1, &sm);
  ASSERT_NE(h, nullptr);
  tulo_app_main_handle_t* ctx = h->p;
  const int32_t rx = ctx->p_msg_cmn->fd[kiv_cnf].load();
  const int32_t tx = ctx->p_msg_cmn->tx[kiv_cnf].load();
  auto stop = std::async(std::launch::async, [h] { return tulo_lib_main_stop(h); });
  // The channel stop is held on tuCtrM; tuMain ends its loop at the deadline.
  ASSERT_TRUE(wait_until([&] { return s.stop_held.load() == 1 && ctx->stop.load() == 1; }, 30000));
  // Nothing reads tuMain's queue any more: fill it.
  alignas(8) uint8_t junk[TULO_MSG_HDR_SIZE + 4] = {};
  const tulo_msg_hdr_t hdr{TUMSGID_TULOCNF_PKT_LOSS, tulo_base, kiv_cnf, 4};
  memcpy(junk, &hdr, sizeof hdr);
  int32_t queued = 0;
  while (send(tx, junk, sizeof junk, MSG_DONTWAIT | MSG_NOSIGNAL) > 0) queued++;
  ASSERT_GT(queued, 0);
  s.hold_stop_ack = false;  // the answer now meets the full queue
  const bool ended = stop.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!ended) {
    // Make room so that the threads can end and the test can report.
    for (int i = 0; i < 64; i++) recv(rx, junk, sizeof junk, MSG_DONTWAIT);
  }
  EXPECT_TRUE(ended) << "the stop hung: tuCtrM waited for room in the queue of the ended loop";
  EXPECT_EQ(stop.get(), 1);
  EXPECT_EQ(s.stop_ack_result.load(), -2) << "the answer to the ended loop is not sent";
  printf("[ figure ] %d messages filled tuMain's queue\n", queued);
}

// The set-up corrects what cannot run before anything starts: bonding with
// no second media of a type, a shaper turbo ratio of 0 or less; and it
// names a known peer version.
TEST_F(LibMain, SetUpCorrectsBondingAndTurboAndNamesThePeerVersion) {
  struct Case {
    const char* what;
    uint8_t second_type;  // of media 1
    uint32_t bonding;
    float turbo;
    uint32_t peer_version;
    uint32_t bonding_after;
    float turbo_after;
    const char* line;  // expected, or null
    const char* absent;
  };
  const Case cases[] = {
      {"bonding of one video and one audio: off", TULO_MEDIA_AUDIO, 1, 1.5f, 0, 0, 1.5f,
       "bonding OFF, video num [1] audio num [1]", "Remote TULO Release Version"},
      {"bonding of two video media: kept", TULO_MEDIA_VIDEO, 1, 1.5f, 0, 1, 1.5f, nullptr, "bonding OFF"},
      {"shaper turbo 0: 1.5", TULO_MEDIA_AUDIO, 0, 0.0f, 0, 0, 1.5f,
       "shaper turbo ratio max [0.000000] is wrong, set to [1.500000]", nullptr},
      {"negative shaper turbo: 1.5", TULO_MEDIA_AUDIO, 0, -2.0f, 0, 0, 1.5f, "shaper turbo ratio max [-2.000000]",
       nullptr},
      {"peer version named", TULO_MEDIA_AUDIO, 0, 2.0f, 0x02030000, 0, 2.0f,
       "[cid:0] Remote TULO Release Version: 0x02030000", "is wrong, set to"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    DblogCapture cap;
    test_session_t s;
    tulo_cnf_t c = cnf(&s, 2);
    capture_into(&c);
    c.bl_auto_start = 0;
    c.media[1].type = k.second_type;
    c.media[1].codec = k.second_type == TULO_MEDIA_VIDEO ? TULO_CODEC_H264 : TULO_CODEC_AAC;
    c.bonding = k.bonding;
    c.shp_turbo = k.turbo;
    c.peer_version = k.peer_version;
    auto sm = seam();
    tulo_lib_handle_t* h = tulo_lib_main_start_ex(&c, -1, &sm);
    ASSERT_NE(h, nullptr);
    tulo_lib_main_wait_setup(h->p);
    EXPECT_EQ(h->p->cnf.bonding, k.bonding_after);
    EXPECT_FLOAT_EQ(h->p->cnf.shp_turbo, k.turbo_after);
    EXPECT_EQ(h->p->session_prm.bonding, k.bonding_after) << "the session gets the corrected value";
    EXPECT_FLOAT_EQ(h->p->startch[0].shp_turbo, k.turbo_after) << "and so does the channel's start record";
    if (k.line != nullptr) {
      EXPECT_TRUE(cap.has(k.line)) << k.line;
    }
    if (k.absent != nullptr) {
      EXPECT_FALSE(cap.has(k.absent)) << k.absent;
    }
    EXPECT_EQ(tulo_lib_main_stop(h), 1);
  }
}

TEST_F(LibMain, BadHandleIsRefused) {
  DblogCapture cap;
  EXPECT_EQ(tulo_lib_main_stop(nullptr), -1);
  tulo_lib_handle_t bad{nullptr, 3};
  EXPECT_EQ(tulo_lib_main_stop(&bad), -1);
  bad.size = sizeof(tulo_app_main_handle_t);
  EXPECT_EQ(tulo_lib_main_stop(&bad), -1);
  EXPECT_TRUE(cap.has("obj is NULL"));
  EXPECT_TRUE(cap.has("invalid obj size: obj->size 3"));
}

// Start, push and stop loops of several instances at once.
TEST_F(LibMain, InstancesStartPushAndStopConcurrently) {
  constexpr int kThreads = 3;
  constexpr int kRounds = 3;
  std::vector<test_session_t> sessions(kThreads * kRounds);
  std::vector<tulo_cnf_t> cnfs;
  for (auto& s : sessions) cnfs.push_back(cnf(&s));
  std::atomic<int> ok{0};
  std::vector<std::thread> th;
  for (int t = 0; t < kThreads; t++) {
    th.emplace_back([&, t] {
      for (int r = 0; r < kRounds; r++) {
        auto sm = seam();
        tulo_lib_handle_t* h = tulo_lib_main_start_ex(&cnfs[t * kRounds + r], -1, &sm);
        if (h == nullptr) continue;
        bool pushed = true;
        for (uint32_t f = 0; f < 3; f++) pushed = push_frame(h, 90000 + 3000 * f) && pushed;
        if (tulo_lib_main_stop(h) == 1 && pushed) ok++;
      }
    });
  }
  for (auto& x : th) x.join();
  EXPECT_EQ(ok.load(), kThreads * kRounds);
  for (auto& s : sessions) EXPECT_EQ(s.bad.load(), 0);
}

TEST_F(LibMain, ModuleInitialisationCountsItsUsers) {
  tmv a{};
  tmv_get(&a);
  EXPECT_EQ(tulo_lib_main_module_init(), 1);
  EXPECT_EQ(tulo_lib_main_module_fin(), 1);
  tmv b{};
  tmv_get(&b);
  EXPECT_GE(tmv_cmp(&b, &a), 0) << "the clock base stays while the fixture still holds its user";
  EXPECT_LT(b.sec - a.sec, 5);
}

}  // namespace
