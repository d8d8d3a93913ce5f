// label: threads
// The frame send and the dynamic parameters against instances over the
// test session: refusals and their lines, the copy buffer, the frame's
// result from the encoder task, rate limits and media start and stop.
#include "tulo/control/tulo_lib_entry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/dblog_capture.h"
#include "support/fds.h"
#include "support/temp_dir.h"
#include "support/test_h264.h"
#include "support/test_session.h"
#include "tulo/control/tulo_cnf_snd.h"
#include "tulo/control/tulo_lib_main.h"
#include "tulo/control/tulo_msgid.h"

namespace {

class LibEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    EXPECT_EQ(tulo_lib_main_module_init(), 1);
    before_.take();
  }
  void TearDown() override {
    if (h_ != nullptr) {
      EXPECT_EQ(tulo_lib_main_stop(h_), 1);
    }
    for (uint32_t id : shmids_) test_session_remove(id);
    tulo_lib_main_module_fin();
    before_.expect_none_left();
  }
  // An instance over the test session whose lines go to `cap`.
  tulo_app_main_handle_t* start(uint8_t n_media = 2, bool auto_start = true, uint32_t dummy = 0) {
    tulo_cnf_t c;
    const uint32_t id = testsupport::next_shmid(0xC0, 0x3F);
    test_session_cnf(&c, id, n_media);
    test_session_add(id, &s_);
    shmids_.push_back(id);
    c.bl_auto_start = auto_start ? 1 : 0;
    c.bl_dummy = dummy;
    c.testmode = 0;
    c.dblog_max_size = -1;
    c.log_level = DBLOG_DEBUG;
    c.dblog_print_cb = DblogCapture::print_fn();
    tulo_lib_main_seam_t sm{};
    sm.session = test_session_comp();
    h_ = tulo_lib_main_start_ex(&c, -1, &sm);
    EXPECT_NE(h_, nullptr);
    if (h_ == nullptr) return nullptr;
    tulo_lib_main_wait_setup(h_->p);
    return h_->p;
  }
  int32_t send(uint32_t m, const std::vector<uint8_t>& f, uint32_t ts = 0) {
    coded_data_t cd{const_cast<uint8_t*>(f.data()), static_cast<uint32_t>(f.size()), ts};
    return tulo_lib_main_send_coded_data(h_, m, &cd, -1);
  }
  int32_t dyn(int32_t id, void* buf, int32_t size) { return tulo_lib_main_set_dyn_prm(h_, id, buf, size); }

  DblogCapture cap_;
  test_session_t s_;
  tulo_lib_handle_t* h_ = nullptr;
  testsupport::leftover_check before_;
  std::vector<uint32_t> shmids_;
};

TEST_F(LibEntry, FrameRefusalsAndTheirLines) {
  const auto idr = test_h264_access_unit(5, 1000);
  coded_data_t cd{const_cast<uint8_t*>(idr.data()), static_cast<uint32_t>(idr.size()), 0};
  EXPECT_EQ(tulo_lib_main_send_coded_data(nullptr, 4, &cd, -1), -1);
  EXPECT_TRUE(cap_.has("tulo_lib_main_send_coded_data: media_id [4] is wrong. Range: 0-3"));
  EXPECT_FALSE(cap_.has("obj is NULL")) << "the media index is checked before the handle";
  EXPECT_EQ(tulo_lib_main_send_coded_data(nullptr, 0, &cd, -1), -1);
  EXPECT_TRUE(cap_.has("obj is NULL"));
  EXPECT_TRUE(cap_.has("tulo_lib_main_send_coded_data[0]: main handler is NULL"));
  tulo_lib_handle_t bad{nullptr, 12};
  EXPECT_EQ(tulo_lib_main_send_coded_data(&bad, 0, &cd, -1), -1);
  EXPECT_TRUE(cap_.has("invalid obj size: obj->size 12"));

  ASSERT_NE(start(), nullptr);
  EXPECT_EQ(send(0, {}), -1);
  coded_data_t null_data{nullptr, 10, 0};
  EXPECT_EQ(tulo_lib_main_send_coded_data(h_, 0, &null_data, -1), -1);
  EXPECT_TRUE(cap_.has("tulo_lib_main_send_coded_data[0]: coded data is NULL"));
  coded_data_t empty{const_cast<uint8_t*>(idr.data()), 0, 0};
  EXPECT_EQ(tulo_lib_main_send_coded_data(h_, 0, &empty, -1), -1);
  EXPECT_TRUE(cap_.has("tulo_lib_main_send_coded_data[0]: coded data size is 0"));
  coded_data_t huge{const_cast<uint8_t*>(idr.data()), 0x80000000u, 0};
  EXPECT_EQ(tulo_lib_main_send_coded_data(h_, 0, &huge, -1), -1);
  EXPECT_TRUE(cap_.has("coded data size 2147483648 exceed framebuf size MAX"));
  EXPECT_EQ(send(0, idr), 1) << "the media still takes frames";
}

// An instance in dummy mode makes its own frames: a pushed one is refused
// before the readiness test.
TEST_F(LibEntry, ADummyInstanceRefusesFrames) {
  ASSERT_NE(start(1, false, 1), nullptr);
  EXPECT_EQ(send(0, test_h264_access_unit(5, 500)), -1);
  EXPECT_TRUE(cap_.has("tulo_lib_main_send_coded_data: not support (DUMMY)"));
  EXPECT_FALSE(cap_.has("NOT READY"));
}

TEST_F(LibEntry, NotReadyBeforeTheMediaStartsAndSilentAfterALowRateStop) {
  tulo_app_main_handle_t* ctx = start(1, false);
  ASSERT_NE(ctx, nullptr);
  const auto idr = test_h264_access_unit(5, 500);
  EXPECT_EQ(send(0, idr), -2);
  EXPECT_TRUE(cap_.has("tulo_lib_main_send_coded_data[V][0]: NOT READY to send -> Removed. state: enc"));
  EXPECT_TRUE(cap_.has("ready 0")) << "the instance's channels are not all up";
  const size_t lines = cap_.count("NOT READY");
  ctx->stop_reason[0].store(TULO_STOP_REASON_LOW_RATE);
  EXPECT_EQ(send(0, idr), -2);
  EXPECT_EQ(cap_.count("NOT READY"), lines) << "no line after a stop for low rate";
  ctx->stop_reason[0].store(0);
  // Media start through the dynamic parameter: then frames go through.
  tulib_dyn_prm_media_t m0{0};
  EXPECT_EQ(dyn(TULIB_DYN_PRM_START_MEDIA, &m0, sizeof m0), 1);
  for (int i = 0; i < 2000 && ctx->enc_state[0].load() != TULO_CODEC_STARTED; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(send(0, idr), 1);
  EXPECT_EQ(dyn(TULIB_DYN_PRM_START_MEDIA, &m0, sizeof m0), 1);
  EXPECT_TRUE(cap_.has("tulo_lib_main_dyn_prm_start_media: TULIB_DYN_PRM_START_MEDIA: media_id [0] is alreay started"));
  EXPECT_EQ(dyn(TULIB_DYN_PRM_STOP_MEDIA, &m0, sizeof m0), 1);
  EXPECT_EQ(dyn(TULIB_DYN_PRM_STOP_MEDIA, &m0, sizeof m0), 1);
  EXPECT_TRUE(cap_.has("media_id [0] is alreay stopped"));
  EXPECT_EQ(send(0, idr), -2) << "a stopped media takes no frame";
}

TEST_F(LibEntry, CopyBufferGrowsOnlyForALargerFrame) {
  tulo_app_main_handle_t* ctx = start(1);
  ASSERT_NE(ctx, nullptr);
  const auto big = test_h264_access_unit(5, 2000), small = test_h264_access_unit(1, 500),
             bigger = test_h264_access_unit(1, 6000);
  EXPECT_EQ(send(0, big), 1);
  const uint8_t* first = ctx->frame_buf[0].buf;
  EXPECT_EQ(ctx->frame_buf[0].cap, big.size());
  EXPECT_EQ(send(0, small, 3000), 1);
  EXPECT_EQ(ctx->frame_buf[0].buf, first) << "a smaller frame reuses the buffer";
  EXPECT_EQ(ctx->frame_buf[0].cap, big.size());
  EXPECT_EQ(send(0, bigger, 6000), 1);
  EXPECT_EQ(ctx->frame_buf[0].cap, bigger.size());
  for (int i = 0; i < 2000 && s_.lists.load() < 3; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(s_.lists.load(), 3);
}

// The encoder task's result word: a frame it could not packetize fails.
TEST_F(LibEntry, AFrameTheEncoderRefusesFails) {
  tulo_app_main_handle_t* ctx = start(2);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(send(0, std::vector<uint8_t>(700, 0x42)), -1) << "no start code";
  EXPECT_EQ(ctx->push_result[0].load(), -1);
  EXPECT_EQ(send(1, std::vector<uint8_t>(100, 0x11)), -1) << "no ADTS header";
  EXPECT_EQ(send(0, test_h264_access_unit(5, 700)), 1);
  EXPECT_EQ(ctx->push_result[0].load(), 1);
}

TEST_F(LibEntry, OwedPostRefusesTheNextFrame) {
  tulo_app_main_handle_t* ctx = start(1);
  ASSERT_NE(ctx, nullptr);
  // As after a wait that timed out with the encoder still holding the frame.
  ctx->frame_buf[0].post_owed.store(1);
  EXPECT_EQ(send(0, test_h264_access_unit(5, 300)), -1);
  EXPECT_TRUE(cap_.has("tulo_lib_main_send_coded_data[0]: tusem_wait after previous tusem_wait was timeout."));
  // The late post arrives: the owed flag is cleared and the frame goes.
  EXPECT_EQ(tusem_post_internal(ctx->send_sem[0]), 1);
  EXPECT_EQ(send(0, test_h264_access_unit(5, 300)), 1);
  EXPECT_EQ(ctx->frame_buf[0].post_owed.load(), 0u);
}

// A wait that ends by its time-out returns -3 and leaves the post owed;
// the encoder's late post is taken by the next frame, which goes. The
// encoder task is kept from taking the frame by holding its group's lock,
// which it takes to place a pushed frame on the time line.
TEST_F(LibEntry, AWaitThatTimesOutLeavesThePostToTheNextFrame) {
  tulo_app_main_handle_t* ctx = start(1);
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(ctx->n_codec_grp, 1u);
  const auto frame = test_h264_access_unit(5, 300);
  tulo_clock_test_freeze();
  std::unique_lock<std::mutex> grp(ctx->codec_grp[0].mtx);
  auto push = std::async(std::launch::async, [&] {
    coded_data_t cd{const_cast<uint8_t*>(frame.data()), static_cast<uint32_t>(frame.size()), 0};
    return tulo_lib_main_send_coded_data(h_, 0, &cd, 100);
  });
  // The library clock runs only when moved: move it until the wait gives up
  // (a guard against a hang, not a time-out under test).
  bool ended = false;
  for (int i = 0; i < 60000 && !ended; i++) {
    tulo_clock_test_shift(20000);
    ended = push.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready;
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(ctx->frame_buf[0].post_owed.load(), 1u);
  grp.unlock();
  const int32_t r = push.get();
  tulo_clock_test_reset();
  EXPECT_EQ(r, -3);
  EXPECT_TRUE(cap_.has("tulo_lib_main_send_coded_data: Connection timed out. timeout_ms 100"));
  // The encoder takes the frame now and posts late: seen here by taking
  // the post and giving it back (a guard against a hang of 60 s).
  ASSERT_EQ(tusem_wait_bounded(ctx->send_sem[0], 60000), 1);
  ASSERT_EQ(tusem_post_internal(ctx->send_sem[0]), 1);
  EXPECT_EQ(ctx->frame_buf[0].post_owed.load(), 1u);
  EXPECT_EQ(send(0, frame, 3000), 1);
  EXPECT_EQ(ctx->frame_buf[0].post_owed.load(), 0u);
  EXPECT_FALSE(cap_.has("tusem_wait after previous tusem_wait was timeout."));
}

// The library stop finishes the encoder with ENC_FIN; when its queue is
// full (the task held in a frame, here by its group's lock) the message
// cannot go, and the task is stopped by its flag: the stop still ends.
TEST_F(LibEntry, AnEncoderWhoseFinishCannotGoIsStoppedByItsFlag) {
  tulo_app_main_handle_t* ctx = start(1);
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(ctx->n_codec_grp, 1u);
  const auto frame = test_h264_access_unit(5, 300);
  std::unique_lock<std::mutex> grp(ctx->codec_grp[0].mtx);
  tulo_clock_test_freeze();
  auto push = std::async(std::launch::async, [&] {
    coded_data_t cd{const_cast<uint8_t*>(frame.data()), static_cast<uint32_t>(frame.size()), 0};
    return tulo_lib_main_send_coded_data(h_, 0, &cd, 100);
  });
  for (int i = 0; i < 60000 && push.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready; i++)
    tulo_clock_test_shift(20000);
  tulo_clock_test_reset();
  if (push.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) grp.unlock();
  ASSERT_EQ(push.get(), -3) << "the encoder task is not held in the frame";
  // Fill the held task's queue until a message no longer goes.
  const uint16_t mw = tulo_media_word(TULO_MEDIA_VIDEO, 0);
  int32_t r = 1;
  {
    tulo_msg_host_scope host;  // a host thread's bounded wait for room, whatever ran on this thread before
    for (int i = 0; i < 100000 && r == 1; i++) r = tulo_cnf_snd_enc_start(ctx->p_msg_api, mw, 0);
  }
  EXPECT_NE(r, 1) << "the queue never filled";
  auto stop = std::async(std::launch::async, [&] { return tulo_lib_main_stop(h_); });
  // A guard against a hang, not a time-out under test.
  for (int i = 0; i < 60000 && !cap_.has("tulo_app_snd_encdec_fin_msg[0][0][1]: Failed to finalize"); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(cap_.has("tulo_app_snd_encdec_fin_msg[0][0][1]: Failed to finalize"));
  grp.unlock();
  EXPECT_EQ(stop.get(), 1);
  h_ = nullptr;
  EXPECT_TRUE(cap_.has("stopped without ENC_FIN"));
}

TEST_F(LibEntry, DynamicParameterRefusals) {
  tulib_dyn_prm_ver_t ver{};
  EXPECT_EQ(tulo_lib_main_set_dyn_prm(nullptr, TULIB_DYN_PRM_GET_TULO_VER, &ver, sizeof ver), 1);
  EXPECT_EQ(ver.version, 0x03010400u);
  EXPECT_STREQ(ver.text, "3.1.4.0");
  EXPECT_EQ(tulo_lib_main_set_dyn_prm(nullptr, TULIB_DYN_PRM_GET_TULO_VER, nullptr, 16), -1);
  EXPECT_EQ(tulo_lib_main_set_dyn_prm(nullptr, TULIB_DYN_PRM_GET_TULO_VER, &ver, 8), -1);
  EXPECT_TRUE(cap_.has("tulo_lib_main_dyn_prm_get_tulo_ver: TULIB_DYN_PRM_GET_TULO_VER: size [8] is not equal [16]"));
  tulib_dyn_prm_media_t m0{0};
  EXPECT_EQ(tulo_lib_main_set_dyn_prm(nullptr, TULIB_DYN_PRM_START_MEDIA, &m0, 4), -1);
  EXPECT_TRUE(cap_.has("tulo_lib_main_set_dyn_prm: main handler is NULL"));

  ASSERT_NE(start(2), nullptr);
  EXPECT_EQ(dyn(9, &m0, 4), -1);
  EXPECT_TRUE(cap_.has("tulo_lib_main_set_dyn_prm: unknown parame_id [9]"));
  EXPECT_EQ(dyn(TULIB_DYN_PRM_STOP_MEDIA, nullptr, 4), -1);
  EXPECT_TRUE(cap_.has("tulo_lib_main_dyn_prm_stop_media: TULIB_DYN_PRM_STOP_MEDIA: p_buf is NULL"));
  EXPECT_EQ(dyn(TULIB_DYN_PRM_SET_PKTSIZE, &m0, 4), -1);
  EXPECT_TRUE(cap_.has("TULIB_DYN_PRM_SET_PKTSIZE: size [4] is not equal [8]"));
  tulib_dyn_prm_media_t m2{2};
  EXPECT_EQ(dyn(TULIB_DYN_PRM_LOW_TRANS_RATE, &m2, 4), -1);
  EXPECT_TRUE(cap_.has("TULIB_DYN_PRM_LOW_TRANS_RATE: media_id [2] is wrong"));
  // The rate's media index is unsigned like every other: -1 is no index.
  tulib_dyn_prm_encrate_t minus{0xFFFFFFFFu, 1000000, -1};
  EXPECT_EQ(dyn(TULIB_DYN_PRM_SET_ENC_BITRATE, &minus, sizeof minus), -1);
  EXPECT_TRUE(cap_.has("tulo_lib_main_dyn_prm_set_encrate: TULIB_DYN_PRM_SET_ENC_BITRATE: media_id [-1] is wrong"));
  tulib_dyn_prm_encrate_t bad_max{0, -2, -1};
  EXPECT_EQ(dyn(TULIB_DYN_PRM_SET_ENC_BITRATE, &bad_max, sizeof bad_max), -1);
  EXPECT_TRUE(cap_.has("maxrate [-2] is wrong."));
  tulib_dyn_prm_encrate_t bad_min{0, 100, -7};
  EXPECT_EQ(dyn(TULIB_DYN_PRM_SET_ENC_BITRATE, &bad_min, sizeof bad_min), -1);
  EXPECT_TRUE(cap_.has("minrate [-7] is wrong."));
}

TEST_F(LibEntry, RateLimitsAndTheMessagesOfIdsFourToEight) {
  tulo_app_main_handle_t* ctx = start(2);
  ASSERT_NE(ctx, nullptr);
  const uint32_t vmax = ctx->startch[0].max_rate, vmin = ctx->startch[0].min_rate;
  tulib_dyn_prm_encrate_t keep{0, -1, -1};
  EXPECT_EQ(dyn(TULIB_DYN_PRM_SET_ENC_BITRATE, &keep, sizeof keep), 1);
  EXPECT_EQ(ctx->startch[0].max_rate, vmax) << "-1 resends the current limits";
  EXPECT_EQ(ctx->startch[0].min_rate, vmin);
  char line[128];
  snprintf(line, sizeof line, "media_id [0] maxrate [%d] minrate [%d]", static_cast<int>(vmax),
           static_cast<int>(vmin));
  EXPECT_TRUE(cap_.has(line)) << line;
  tulib_dyn_prm_encrate_t video{0, 3000000, 500000};
  EXPECT_EQ(dyn(TULIB_DYN_PRM_SET_ENC_BITRATE, &video, sizeof video), 1);
  EXPECT_EQ(ctx->startch[0].max_rate, 3000000u);
  EXPECT_EQ(ctx->startch[0].min_rate, 500000u);
  tulib_dyn_prm_encrate_t audio{1, 96000, 8000};
  EXPECT_EQ(dyn(TULIB_DYN_PRM_SET_ENC_BITRATE, &audio, sizeof audio), 1);
  EXPECT_EQ(ctx->startch[1].max_rate, 96000u);
  EXPECT_EQ(ctx->startch[1].min_rate, 96000u) << "an audio media's minimum is its maximum";

  tulib_dyn_prm_value_t idr{0, 1};
  EXPECT_EQ(dyn(TULIB_DYN_PRM_SET_IDR_ONLY, &idr, sizeof idr), 1);
  // Ids 5 to 8 reach the session as their control requests, connection 0.
  struct Ctl {
    uint32_t msgid, media_word;
    int32_t v0, v1;
  };
  int32_t seen = s_.ctl_msgs.load();
  auto next_ctl = [&]() {
    // A guard against a hang, not a time-out under test.
    for (int i = 0; i < 10000 && s_.ctl_msgs.load() == seen; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    seen = s_.ctl_msgs.load();
    EXPECT_EQ(s_.ctl_cid.load(), 0u);
    return Ctl{s_.ctl_msgid.load(), s_.ctl_media_word.load(), s_.ctl_value[0].load(), s_.ctl_value[1].load()};
  };
  const uint32_t video_mw = tulo_media_word(TULO_MEDIA_VIDEO, 0), audio_mw = tulo_media_word(TULO_MEDIA_AUDIO, 1);
  tulib_dyn_prm_media_t m0{0};
  EXPECT_EQ(dyn(TULIB_DYN_PRM_LOW_TRANS_RATE, &m0, sizeof m0), 1);
  EXPECT_TRUE(cap_.has("tulo_app_call_startarc[0][0]: start ARC"));
  Ctl c = next_ctl();
  EXPECT_EQ(c.msgid, TUMSGID_CNFTULO_START_ARC);
  EXPECT_EQ(c.media_word, video_mw);
  EXPECT_EQ(dyn(TULIB_DYN_PRM_INC_TRANS_RATE, &m0, sizeof m0), 1);
  EXPECT_TRUE(cap_.has("tulo_app_call_stoparc[0][0]: stop ARC"));
  c = next_ctl();
  EXPECT_EQ(c.msgid, TUMSGID_CNFTULO_STOP_ARC);
  EXPECT_EQ(c.media_word, video_mw);
  tulib_dyn_prm_buftime_t bt{1, 200, 100};
  EXPECT_EQ(dyn(TULIB_DYN_PRM_SET_R_BUFTIME, &bt, sizeof bt), 1);
  c = next_ctl();
  EXPECT_EQ(c.msgid, TUMSGID_CNFTULO_R_BUFTIME);
  EXPECT_EQ(c.media_word, audio_mw);
  EXPECT_EQ(c.v0, 200);
  EXPECT_EQ(c.v1, 100);
  tulib_dyn_prm_value_t ps{0, 1200};
  EXPECT_EQ(dyn(TULIB_DYN_PRM_SET_PKTSIZE, &ps, sizeof ps), 1);
  c = next_ctl();
  EXPECT_EQ(c.msgid, TUMSGID_CNFTULO_PKTSIZE);
  EXPECT_EQ(c.media_word, video_mw);
  EXPECT_EQ(c.v0, 1200);
}

// The packet, picture and audio entries refuse what they cannot serve;
// the configuration-file entry reads the file into the record.
// tuMain holds the media lock while it waits for room in tuCtrM's queue; a
// rate change from a callback on tuCtrM that waited for the lock for good
// would leave both waiting. It waits a bounded time and is refused, the
// rates in force kept.
TEST_F(LibEntry, ARateChangeWaitsForTheMediaLockABoundedTime) {
  tulo_app_main_handle_t* ctx = start(2);
  ASSERT_NE(ctx, nullptr);
  const uint32_t vmax = ctx->startch[0].max_rate, vmin = ctx->startch[0].min_rate;
  std::promise<void> release;
  std::promise<void> held;
  std::thread holder([&] {
    std::lock_guard<std::mutex> lk(ctx->media_mutex);
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  auto change = std::async(std::launch::async, [&] {
    tulib_dyn_prm_encrate_t video{0, 3000000, 500000};
    return dyn(TULIB_DYN_PRM_SET_ENC_BITRATE, &video, sizeof video);
  });
  const bool returned = change.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  release.set_value();
  holder.join();
  ASSERT_TRUE(returned) << "the rate change still waits for the media lock";
  EXPECT_EQ(change.get(), -2);
  EXPECT_TRUE(cap_.has("media_id [0]: media start or stop in progress: refused"));
  EXPECT_EQ(ctx->startch[0].max_rate, vmax);
  EXPECT_EQ(ctx->startch[0].min_rate, vmin);
  tulib_dyn_prm_encrate_t video{0, 3000000, 500000};
  EXPECT_EQ(dyn(TULIB_DYN_PRM_SET_ENC_BITRATE, &video, sizeof video), 1) << "taken once the lock is free";
}

TEST_F(LibEntry, PacketPictureAudioAndFileEntries) {
  const uint8_t data[16] = {};
  uint8_t pict[TULO_PICT_SIZE] = {};
  uint32_t ts = 7;
  EXPECT_EQ(tulo_lib_main_send_packet_data(nullptr, 4, data, sizeof data, 0, 0), -1);
  EXPECT_TRUE(cap_.has("tulo_lib_main_send_packet_data: media_id [4] is wrong. Range: 0-3"));
  EXPECT_EQ(tulo_lib_main_send_packet_data(nullptr, 0, data, sizeof data, 0, 0), -1);
  EXPECT_EQ(tulo_lib_main_send_picture(nullptr, pict, &ts), -1);
  EXPECT_EQ(tulo_lib_main_send_audio_captured(nullptr, 0, 0, 0), -1);

  ASSERT_NE(start(), nullptr);
  // The started media takes the packet; a stopped one refuses it as not ready.
  EXPECT_EQ(tulo_lib_main_send_packet_data(h_, 0, data, sizeof data, 0, 0), 1);
  h_->p->media_req[0] = TULO_MEDIA_REQ_STOP;
  EXPECT_EQ(tulo_lib_main_send_packet_data(h_, 0, data, sizeof data, 0, 0), -2);
  EXPECT_TRUE(cap_.has("tulo_lib_main_send_packet_data[V][0]: NOT READY to send -> Removed."));
  h_->p->media_req[0] = TULO_MEDIA_REQ_START;
  pict[0] = TULO_MEDIA_NUM;  // no such media
  EXPECT_EQ(tulo_lib_main_send_picture(h_, pict, &ts), -1);
  EXPECT_EQ(tulo_lib_main_send_picture(h_, nullptr, &ts), -1);
  EXPECT_EQ(tulo_lib_main_send_audio_captured(h_, 0, 0, 9), -1);
  EXPECT_EQ(tulo_lib_main_send_audio_captured(h_, 0, 0, -1), -1);
  // Past the refusals: the picture takes the one slot and goes to the
  // encoder task, which has no capture path and never frees the slot.
  pict[0] = 0;
  EXPECT_EQ(tulo_lib_main_send_picture(h_, pict, &ts), 1);
  EXPECT_EQ(ts, 0u) << "no external time stamps";
  EXPECT_EQ(tulo_lib_main_send_picture(h_, pict, &ts), -2);
  EXPECT_TRUE(cap_.has("tulo_app_call_codec_send_video_data[0]: buf full ridx 0 widx 1 bufnum 1. skip picture 1"));
  // Captured audio: the encoder task releases the wait it was handed.
  EXPECT_EQ(tulo_lib_main_send_audio_captured(h_, 0, 480, 1), 1);
  EXPECT_EQ(tulo_lib_main_send_audio_captured(h_, 0, 480, 0), 1) << "any media with an encoder task";

  testsupport::temp_dir dir;
  const std::string path = dir.write("tulo.cnf", "testmode = 2\n");
  tulo_cnf_t cnf{};
  tulo_lib_main_set_default(&cnf);
  EXPECT_EQ(tulo_lib_main_read_cnffile(&cnf, path.c_str()), 1);
  EXPECT_EQ(cnf.testmode, 2);
}

}  // namespace
