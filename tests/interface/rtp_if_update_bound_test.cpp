// label: threads
// One bound for a host's Update: its wait for its turn and its waits in
// the library (the media lock, room in the session's queue) all end by one
// deadline a second after the call began, on the library clock (frozen
// here, and moved by the test). A rate the session's queue had no room for
// leaves the configuration record's rates as they were, and Update returns
// false with the reason in the instance's log. The transmitter runs over
// the test session, which holds tuCtrM in a stop request's answer while the
// test fills its queue as a host thread would.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "interface/libSkein.h"
#include "interface/rtp_if_common.h"
#include "interface/rtp_transmitter.h"
#include "support/fds.h"
#include "support/host_params.h"
#include "support/log_files.h"
#include "support/param_name.h"
#include "support/temp_dir.h"
#include "support/test_session.h"
#include "tulo/control/tulo_cnf_snd.h"
#include "tulo/control/tulo_lib_main.h"
#include "tulo/runtime/tmv.h"
#include "tulo/runtime/tulo_msg.h"

namespace {

using namespace std::chrono_literals;

// What keeps one Update waiting, in the order it meets them (ms of the
// library clock after the call began; 0: not in its way).
struct BoundCase {
  const char* what;
  int32_t turn_ms;        // another call holds the object's turn this long
  int32_t lock_ms;        // then the media lock is held this much longer (-1: past the deadline)
  bool queue_full;        // then the session's queue has no room (till past the deadline)
  const char* reason;     // the line that says why it returned false
};

class RtpIfUpdateBound : public ::testing::TestWithParam<BoundCase> {
 protected:
  void SetUp() override {
    Skein_Initialize();
    before_.take();
  }
  void TearDown() override {
    tulo_clock_test_reset();  // a test that failed with the clock frozen
    if (shmid_ != 0) test_session_remove(shmid_);
    Skein_Shutdown();
    before_.expect_none_left();
  }
  testsupport::leftover_check before_;
  uint32_t shmid_ = 0;
};

TEST_P(RtpIfUpdateBound, OneDeadlineForTheWholeCall) {
  const BoundCase& c = GetParam();
  testsupport::temp_dir dir;
  test_session_t s;
  void* tx = nullptr;
  RtpCallbackTable cb{};
  ASSERT_TRUE(RtpTransmitter_Create(&tx, &cb));
  ASSERT_TRUE(RtpTransmitter_SetLogFolder(tx, dir.path().string().c_str()));
  shmid_ = testsupport::next_shmid(0x80, 0x3F);
  test_session_add(shmid_, &s);
  rtp_if_seam_t seam{};
  seam.lib.session = test_session_comp();
  seam.user = reinterpret_cast<void*>(static_cast<uintptr_t>(shmid_));
  seam.edit_cnf = [](void* user, tulo_cnf_t* cnf) { cnf->shmid = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(user)); };
  auto* t = static_cast<RtpTransmitter*>(tx);
  t->seam = &seam;
  RtpTransmitterParams p = testsupport::video_tx_params(9, 9, 2000000, RTP_QOS_NONE, 6);
  ASSERT_TRUE(RtpTransmitter_Start(tx, &p));
  tulo_app_main_handle_t* ctx = t->handle.load()->p;
  const uint32_t max_before = ctx->startch[0].max_rate, min_before = ctx->startch[0].min_rate;
  ASSERT_EQ(max_before, 2000000u);

  if (c.queue_full) {
    // tuCtrM held inside a stop request's answer; the host threads' half of
    // its queue filled until a message no longer goes.
    s.hold_stop_ack = true;
    const uint16_t mw = tulo_media_word(TULO_MEDIA_VIDEO, 0);
    ASSERT_EQ(tulo_cnf_snd_stopchannel(ctx->p_msg_api, mw, 0, TULO_FLG_SND, TULO_STOP_REASON_NORMAL), 1);
    for (int i = 0; i < 60000 && s.stop_held.load() == 0; i++) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(s.stop_held.load(), 1);
    tulo_msg_host_scope host;
    int32_t r = 1;
    for (int i = 0; i < 1000000 && r == 1; i++) r = tulo_cnf_snd_start_arc(ctx->p_msg_api, mw, 0);
    ASSERT_NE(r, 1) << "the queue never filled";
  }
  // The media lock, held from the start by a thread of the test.
  std::promise<void> lock_held, lock_release;
  std::thread locker;
  if (c.lock_ms != 0) {
    locker = std::thread([&] {
      std::lock_guard<std::mutex> lk(ctx->media_mutex);
      lock_held.set_value();
      lock_release.get_future().wait();
    });
    lock_held.get_future().wait();
  }
  bool lock_released = c.lock_ms == 0;
  const auto release_lock = [&] {
    if (lock_released) return;
    lock_released = true;
    lock_release.set_value();
    locker.join();
  };

  tulo_clock_test_freeze();
  // The test's turn, taken first: the Update queues behind it (and has read
  // the clock for its deadline by then).
  auto turn = std::make_unique<rtp_if_call_turn>(&t->calls, "test", RTP_IF_TURN_UNBOUNDED);
  ASSERT_TRUE(*turn);
  RtpTransmitterParams up{};
  up.video_bps = 3000000;
  auto update = std::async(std::launch::async, [&] { return RtpTransmitter_Update(tx, &up); });
  for (int i = 0; i < 60000 && t->calls.queued() < 2; i++) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(t->calls.queued(), 2u) << "the Update waits for its turn";
  int32_t at_ms = 0;  // the library clock, from the Update's start
  const auto move_to = [&](int32_t ms) {
    tulo_clock_test_shift(int64_t{ms - at_ms} * 1000);
    at_ms = ms;
    if (turn && at_ms >= c.turn_ms) turn.reset();
    if (c.lock_ms >= 0 && at_ms >= c.turn_ms + c.lock_ms) release_lock();
  };
  move_to(0);
  // Up to a millisecond before the deadline the call waits, whatever it
  // waits for at the time.
  for (int32_t ms = 100; ms < RTP_IF_UPDATE_MS; ms += 100) {
    move_to(ms);
    EXPECT_NE(update.wait_for(30ms), std::future_status::ready) << "returned at " << ms << " ms";
  }
  move_to(RTP_IF_UPDATE_MS - 1);
  EXPECT_NE(update.wait_for(30ms), std::future_status::ready) << "returned before its deadline";
  // At its deadline it returns (60 s of real time: a guard against a hang).
  move_to(RTP_IF_UPDATE_MS);
  const bool returned = update.wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the Update still waits at its deadline";
  if (!returned) {
    // Its own bounds, if it has them, to end the test.
    for (int i = 0; i < 100 && update.wait_for(10ms) != std::future_status::ready; i++) move_to(at_ms + 200);
  }
  release_lock();
  const bool ok = update.get();
  turn.reset();
  s.hold_stop_ack = false;
  tulo_clock_test_reset();

  EXPECT_FALSE(ok);
  EXPECT_EQ(ctx->startch[0].max_rate, max_before) << "the record's rates are back";
  EXPECT_EQ(ctx->startch[0].min_rate, min_before);
  EXPECT_EQ(t->params.video_bps, 2000000u);
  EXPECT_TRUE(RtpTransmitter_Stop(tx));
  EXPECT_TRUE(RtpTransmitter_Delete(tx));
  const std::string log = testsupport::debug_log_text(dir.path());
  EXPECT_NE(log.find(c.reason), std::string::npos) << c.reason;
}

INSTANTIATE_TEST_SUITE_P(
    Waits, RtpIfUpdateBound,
    ::testing::Values(
        BoundCase{"QueueFull", 0, 0, true,
                  "tulo_lib_main_dyn_prm_set_encrate: TULIB_DYN_PRM_SET_ENC_BITRATE: media_id [0]: the session did "
                  "not take the rates (-2): maxrate [2000000] minrate [64000] kept"},
        BoundCase{"TurnThenQueueFull", 600, 0, true, "the session did not take the rates (-2)"},
        BoundCase{"MediaLockThenQueueFull", 0, 600, true, "the session did not take the rates (-2)"},
        BoundCase{"TurnThenMediaLock", 600, -1, false, "media_id [0]: media start or stop in progress: refused"},
        BoundCase{"TurnToTheDeadline", RTP_IF_UPDATE_MS + 1, 0, false,
                  "RtpTransmitter_Update: no turn within its bound (other calls on the object came first): refused"}),
    testsupport::name_by_what{});

}  // namespace
