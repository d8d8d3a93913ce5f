// label: threads
#include "tulo/media/enc/enc_task.h"

#include <gmock/gmock.h>
#include <sys/socket.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/enc_task_rig.h"
#include "support/fds.h"
#include "support/test_h264.h"
#include "tulo/control/tulo_msgid.h"
#include "tulo/media/enc/avc_pktz.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/runtime/pktbuflist.h"
#include "tulo/runtime/tulo_shm.h"
#include "tulo/runtime/tusem.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr uint16_t kVideo0 = tulo_media_word(TULO_MEDIA_VIDEO, 0);
constexpr uint32_t kShmid = 0x310;
constexpr uint32_t kSsrc = 0x5EC0FFEE;

using Msg = test_rx_msg;

// The encoder task with a codec counter, as the host configures it.
class EncTask : public EncTaskRig {
 protected:
  EncTask() : EncTaskRig(kShmid, kSsrc) {}
  void SetUp() override {
    EncTaskRig::SetUp();
    cnt_ = codec_cnt_init(CODEC_CNT_RATE);
    ASSERT_NE(cnt_, nullptr);
    cnf_.enc_rate_bps = 2000000;
    cnf_.rate_factor = 0.9f;
    cnf_.codec_cnt_snd = cnt_;
  }
  void TearDown() override {
    EncTaskRig::TearDown();  // the task is joined before its counter goes
    codec_cnt_fin(cnt_);
  }

  void cnt_req(uint8_t stream_id) {
    tulo_codec_ctl_msg_t m{};
    tulo_msg_set_tulomsg_cmn(&m.cmn, TUMSGID_TULOCOD_ENC_CNT_RTPTS_REQ, kVideo0, 0xFF, stream_id);
    send(base_, TUMSGID_TULOCOD_ENC_CNT_RTPTS_REQ, &m, sizeof m);
  }
  void set_ssrc(uint32_t ssrc, uint8_t stream_id = 0) {
    tulo_value_msg_t m{};
    tulo_msg_set_tulomsg_cmn(&m.cmn, TUMSGID_TULOCOD_SET_SSRC, kVideo0, 0xFF, stream_id);
    m.value = ssrc;
    send(base_, TUMSGID_TULOCOD_SET_SSRC, &m, sizeof m);
  }
  void poke() {
    tulo_enc_trigger_msg_t m{};
    send(main_, TUMSGID_CNFCOD_ENC_TRIGGER, &m, sizeof m);
  }
  void set_rate(uint32_t bps, uint32_t pktsize) {
    tulo_encrate_msg_t m{};
    tulo_msg_set_tulomsg_cmn(&m.cmn, TUMSGID_CNFCOD_SET_ENCRATE, kVideo0, 0xFF, 0);
    m.rate_bps = bps;
    m.pktsize = pktsize;
    send(main_, TUMSGID_CNFCOD_SET_ENCRATE, &m, sizeof m);
  }
  // 0xF000F00D: one more encode, with the capture time at offset 8.
  void input() {
    tulo_enc_input_msg_t m{};
    const tmv t = now();
    memcpy(m.data + 8, &t, sizeof t);
    send(main_, TUMSGID_CNFCOD_ENC_INPUT, &m, sizeof m);
  }
  static size_t bytes(const std::vector<std::vector<uint8_t>>& pkts) {
    size_t n = 0;
    for (const auto& p : pkts) n += p.size();
    return n;
  }

  // The packets of one notice, read from the ring as the base task does.
  std::vector<std::vector<uint8_t>> read_list(const tulo_pktlist_msg_t& note) {
    uint8_t** bufs;
    uint32_t* lens;
    pktbuflist_set_copy_mode(list_, &bufs, &lens);
    std::vector<std::vector<uint8_t>> out;
    EXPECT_EQ(tulo_shm_read_pktlist(&shm_, 0, note.cmn.media_index, note.cmn.stream_id, 0, note.offset, bufs, lens,
                                    static_cast<int32_t>(note.pktnum), PKTBUFLIST_BUF_SIZE, note.read_arg),
              1);
    for (uint32_t i = 0; i < note.pktnum; i++) out.emplace_back(bufs[i], bufs[i] + lens[i]);
    return out;
  }
  // The notices of one frame (up to the packet with the marker).
  std::vector<std::vector<uint8_t>> frame_packets(tulo_pktlist_msg_t* first_note = nullptr) {
    std::vector<std::vector<uint8_t>> pkts;
    for (;;) {
      Msg m;
      if (!recv(base_, &m)) {
        ADD_FAILURE() << "no notice";
        return pkts;
      }
      EXPECT_EQ(m.id, TUMSGID_CODTULO_VIDEO_PKTLIST);
      EXPECT_EQ(m.src, 5u);
      auto note = m.as<tulo_pktlist_msg_t>();
      if (first_note != nullptr && pkts.empty()) *first_note = note;
      auto l = read_list(note);
      pkts.insert(pkts.end(), l.begin(), l.end());
      uint32_t marker = 0;
      EXPECT_EQ(rtphdr_parse(pkts.back().data(), static_cast<int32_t>(pkts.back().size()), nullptr, &marker, nullptr,
                             nullptr),
                1);
      if (marker == 1) return pkts;
    }
  }
  uint32_t ts_of(const std::vector<uint8_t>& pkt) {
    uint32_t ts = 0;
    EXPECT_EQ(rtphdr_parse(pkt.data(), static_cast<int32_t>(pkt.size()), nullptr, nullptr, &ts, nullptr), 1);
    return ts;
  }
  tulo_enc_cnt_rtpts_msg_t cnt_reply() {
    Msg m;
    EXPECT_TRUE(recv(base_, &m));
    EXPECT_EQ(m.id, TUMSGID_CODTULO_ACK_ENC_CNT_RTPTS);
    return m.as<tulo_enc_cnt_rtpts_msg_t>();
  }

  codec_cnt_t* cnt_ = nullptr;
};

TEST_F(EncTask, StopIsAnsweredWithItsReasonAndFinEndsTheThread) {
  const int fds = test_open_fd_count();
  start();
  for (uint32_t reason : {2u, 0u, 1u}) {
    ctl(TUMSGID_CNFCOD_XXX_ENC_START);
    ctl(TUMSGID_CNFCOD_XXX_ENC_STOP, reason);
    Msg m;
    ASSERT_TRUE(recv(main_, &m));
    EXPECT_EQ(m.id, TUMSGID_CODCNF_ACK_ENC_STOP);
    auto ack = m.as<tulo_codec_ctl_msg_t>();
    EXPECT_EQ(ack.stop_reason, reason);
    EXPECT_EQ(ack.cmn.conn_id, 0xFF);
    EXPECT_EQ(ack.cmn.stream_id, 0);
  }
  fin();
  EXPECT_TRUE(quiet(main_));  // one init acknowledgement only
  EXPECT_TRUE(quiet(base_));
  EXPECT_EQ(test_open_fd_count(), fds);
}

// An idle task waits on its messages with no time-out: in the ready and in
// the encoding state the kernel does not schedule it once in half a second
// (its context switches stay where they were), and the next message wakes
// it. The half second is a span watched, not a wait for something to come.
TEST_F(EncTask, IdleTaskIsNotScheduledUntilAMessageComes) {
  start();
  const int tid = test_thread_by_name("tuEncT");
  ASSERT_NE(tid, 0);
  struct Case {
    const char* what;
    uint32_t msgid;  // 0: none
  } cases[] = {{"ready", 0}, {"encoding", TUMSGID_CNFCOD_XXX_ENC_START}};
  uint32_t ssrc = 0x100;
  auto answered = [&] {
    // Once answered, every message before it has been handled.
    set_ssrc(++ssrc);
    Msg m;
    ASSERT_TRUE(recv(base_, &m));
    EXPECT_EQ(m.id, TUMSGID_CODTULO_ACK_SSRC);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.msgid != 0) ctl(c.msgid);
    answered();
    test_thread_sched before, after;
    ASSERT_TRUE(test_thread_wait_blocked(tid, &before));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(test_thread_sched_read(tid, &after));
    EXPECT_TRUE(after.blocked);
    EXPECT_EQ(after.switches, before.switches) << "woke with no message";
  }
  test_thread_sched before, after;
  ASSERT_TRUE(test_thread_wait_blocked(tid, &before));
  answered();
  ASSERT_TRUE(test_thread_sched_read(tid, &after));
  EXPECT_GT(after.switches, before.switches) << "a message wakes it";
  fin();
}

// Told to stop with nothing queued, the blocked task ends at once: the stop
// wakes its wait, which has no time-out to find the flag by. The bound is a
// guard against a hang; after one, ENC_FIN lets the join return.
TEST_F(EncTask, StopWakesTheBlockedTaskWithNoMessagePending) {
  const int fds = test_open_fd_count();
  start();
  const int tid = test_thread_by_name("tuEncT");
  ASSERT_NE(tid, 0);
  test_thread_sched s;
  ASSERT_TRUE(test_thread_wait_blocked(tid, &s));
  EXPECT_EQ(enc_task_stop(&cnf_), 1);
  auto joined = std::async(std::launch::async, [&] { return enc_task_join(&cnf_); });
  const bool ended = joined.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!ended) ctl(TUMSGID_CNFCOD_XXX_ENC_FIN);
  EXPECT_TRUE(ended) << "the stop did not wake the task";
  EXPECT_EQ(joined.get(), 1);
  running_ = false;
  EXPECT_EQ(cnf_.enc_thread, nullptr);
  EXPECT_TRUE(quiet(main_));  // no stop acknowledgement: ENC_STOP was not sent
  EXPECT_EQ(test_open_fd_count(), fds) << "the endpoint and the stop descriptor are closed";
}

TEST_F(EncTask, ConfigurationWithoutItsGroupOrRingIsRefused) {
  uint32_t tid = 7;
  testing::internal::CaptureStderr();
  EXPECT_EQ(enc_task_init(&cnf_, 0, cmn_, nullptr, &tid), -1);
  cnf_.group = nullptr;
  EXPECT_EQ(enc_task_init(&cnf_, 0, cmn_, &shm_, &tid), -1);
  EXPECT_EQ(enc_task_init(nullptr, 0, cmn_, &shm_, &tid), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("obj is NULL"));
  EXPECT_EQ(tid, 7u);
  EXPECT_EQ(cnf_.enc_thread, nullptr);
  EXPECT_EQ(enc_task_join(&cnf_), 1);  // nothing to join
  EXPECT_TRUE(quiet(main_));
}

TEST_F(EncTask, FrameInTheEncodingStateBecomesAnnouncedPackets) {
  start();
  ctl(TUMSGID_CNFCOD_XXX_ENC_START);
  const auto f = test_h264_access_unit(AVC_NAL_IDR, 5000);
  const tmv at = now();
  push(f, 123456, at);
  tulo_pktlist_msg_t note{};
  auto pkts = frame_packets(&note);
  ASSERT_TRUE(released());
  EXPECT_TRUE(not_posted()) << "posted more than once";
  EXPECT_EQ(note.cmn.media_index, 0);
  EXPECT_EQ(note.cmn.media_type, TULO_MEDIA_VIDEO);
  EXPECT_EQ(note.cmn.conn_id, 0xFF);
  EXPECT_EQ(note.cmn.stream_id, 0);
  EXPECT_EQ(note.idr, 1u);
  tmv info{};
  memcpy(&info, note.frame_info, sizeof info);
  EXPECT_EQ(info.sec, at.sec);  // the frame time is the push's capture time
  EXPECT_EQ(info.usec, at.usec);
  ASSERT_EQ(pkts.size(), 4u);  // FU-A fragments of 1348 payload bytes
  uint16_t first_seq = 0;
  for (size_t i = 0; i < pkts.size(); i++) {
    uint8_t *ext, *payload;
    ASSERT_EQ(rtppkt_check(pkts[i].data(), static_cast<int32_t>(pkts[i].size()), &ext, &payload), 105);
    uint16_t seq;
    uint32_t m, ts, ssrc;
    ASSERT_EQ(rtphdr_parse(pkts[i].data(), static_cast<int32_t>(pkts[i].size()), &seq, &m, &ts, &ssrc), 1);
    if (i == 0) first_seq = seq;
    EXPECT_EQ(seq, static_cast<uint16_t>(first_seq + i));
    EXPECT_EQ(m, i + 1 == pkts.size() ? 1u : 0u);
    EXPECT_EQ(ts, 123456u);
    EXPECT_EQ(ssrc, kSsrc);
  }
  // The header state lives on across frames.
  const auto au1 = test_h264_access_unit(1, 100);
  push(au1, 126456);
  auto next = frame_packets();
  ASSERT_TRUE(released());
  ASSERT_EQ(next.size(), 1u);
  uint16_t seq;
  EXPECT_EQ(rtphdr_parse(next[0].data(), static_cast<int32_t>(next[0].size()), &seq, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(seq, static_cast<uint16_t>(first_seq + 4));
  fin();
  EXPECT_TRUE(quiet(base_));
}

// The pushing thread learns whether its frame went out: a frame the
// packetizer refuses sends nothing and reports the push failed.
TEST_F(EncTask, RefusedFrameReportsThePushFailed) {
  std::atomic<int32_t> result{0};
  cnf_.push_result = &result;
  start();
  const auto good = test_h264_access_unit(AVC_NAL_IDR, 3000);
  push(good, 1);  // before ENC_START: nothing sent
  ASSERT_TRUE(released());
  EXPECT_EQ(result.load(), -1);
  ctl(TUMSGID_CNFCOD_XXX_ENC_START);
  push(good, 2);
  frame_packets();
  ASSERT_TRUE(released());
  EXPECT_EQ(result.load(), 1);

  std::vector<uint8_t> refused;  // more NAL units than an access unit may hold
  for (int i = 0; i < AVC_PKTZ_UNIT_NUM + 1; i++) refused.insert(refused.end(), {0, 0, 1, 0x06, 0x01});
  testing::internal::CaptureStderr();
  push(refused, 3);
  ASSERT_TRUE(released());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result.load(), -1);
  EXPECT_THAT(log, HasSubstr("packets of the frame aren't sent."));
  EXPECT_THAT(log, HasSubstr("Failed to encode"));

  push(good, 4);
  frame_packets();
  ASSERT_TRUE(released());
  EXPECT_EQ(result.load(), 1);
  fin();
  EXPECT_TRUE(quiet(base_)) << "no packet of the refused frame";
}

// Lines containing what, in text.
size_t count_lines(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
  return n;
}

TEST_F(EncTask, StormOfRefusedFramesLogsEachSiteOnceASecondWithItsCount) {
  std::atomic<int32_t> result{0};
  cnf_.push_result = &result;
  start();
  ctl(TUMSGID_CNFCOD_XXX_ENC_START);
  const auto good = test_h264_access_unit(AVC_NAL_IDR, 3000);
  push(good, 1);  // the start's lines are out before the capture
  frame_packets();
  ASSERT_TRUE(released());
  std::vector<uint8_t> refused;  // more NAL units than an access unit may hold
  for (int i = 0; i < AVC_PKTZ_UNIT_NUM + 1; i++) refused.insert(refused.end(), {0, 0, 1, 0x06, 0x01});
  constexpr uint32_t kStorm = 50;
  struct Frozen {  // the whole storm falls in one second of the library clock
    Frozen() { tulo_clock_test_freeze(); }
    ~Frozen() { tulo_clock_test_reset(); }
  } frozen;
  testing::internal::CaptureStderr();
  for (uint32_t i = 0; i < kStorm; i++) {
    push(refused, 2 + i);
    ASSERT_TRUE(released());
    EXPECT_EQ(result.load(), -1);
  }
  const std::string storm = testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  tulo_clock_test_shift(1000000);
  push(refused, 2 + kStorm);
  ASSERT_TRUE(released());
  const std::string next = testing::internal::GetCapturedStderr();
  fin();
  for (const char* site : {"Failed to encode", "packets of the frame aren't sent."}) {
    EXPECT_EQ(count_lines(storm, site), 1u) << site << "\n" << storm;
    EXPECT_EQ(count_lines(next, site), 1u) << site << "\n" << next;
  }
  // Every site of the frame says, a second later, how many it held back.
  const size_t sites = count_lines(storm, "\n");
  EXPECT_EQ(count_lines(next, "(" + std::to_string(kStorm - 1) + " similar suppressed)"), sites) << storm << next;
}

TEST_F(EncTask, FrameOutsideTheEncodingStateMakesNoPacketsAndIsReleased) {
  start();
  const auto f = test_h264_access_unit(AVC_NAL_IDR, 3000);
  push(f, 1);  // before ENC_START
  ASSERT_TRUE(released());
  ctl(TUMSGID_CNFCOD_XXX_ENC_START);
  ctl(TUMSGID_CNFCOD_XXX_ENC_STOP, 1);
  Msg m;
  ASSERT_TRUE(recv(main_, &m));
  EXPECT_EQ(m.id, TUMSGID_CODCNF_ACK_ENC_STOP);
  push(f, 2);  // after ENC_STOP
  ASSERT_TRUE(released());
  fin();
  EXPECT_TRUE(not_posted());
  EXPECT_TRUE(quiet(base_));
  EXPECT_EQ(shmbuf_get_write_offset(set(), 0, 0, 0, 0), 0);
}

TEST_F(EncTask, ForgedOrMalformedFrameMessagesAreRefused) {
  start();
  ctl(TUMSGID_CNFCOD_XXX_ENC_START);
  const auto f = test_h264_access_unit(AVC_NAL_IDR, 3000);
  testing::internal::CaptureStderr();
  // From the base task instead of the main task. (Only the instance's own
  // threads can write to the task's queue, so the header names the sender.)
  auto forged = frame_msg(f, 7, &sem_, now());
  send(base_, TUMSGID_CNFCOD_CODED_DATA, &forged, sizeof forged);
  // From the main task but one byte short.
  send(main_, TUMSGID_CNFCOD_CODED_DATA, &forged, sizeof forged - 1);
  // A captured-audio message from another task does not get its semaphore posted either.
  tulo_audio_captured_msg_t cap{};
  cap.sem_slot = reinterpret_cast<uint64_t>(&sem_);
  send(base_, TUMSGID_CNFCOD_AUDIO_ENC_CAPTURED, &cap, sizeof cap);
  set_ssrc(0x1234);  // its acknowledgement shows the task has read everything before it
  Msg m;
  ASSERT_TRUE(recv(base_, &m));
  EXPECT_EQ(m.id, TUMSGID_CODTULO_ACK_SSRC);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("msgid f000f015: refused from task 3"));
  EXPECT_THAT(log, HasSubstr("msgid f000f015: invalid payload size 47 (expected 48)"));
  EXPECT_THAT(log, HasSubstr("msgid f000f00f: refused from task 3"));
  EXPECT_TRUE(not_posted());
  EXPECT_TRUE(quiet(base_));  // no packets
  // The same captured-audio message from the main task is honoured.
  send(main_, TUMSGID_CNFCOD_AUDIO_ENC_CAPTURED, &cap, sizeof cap);
  EXPECT_TRUE(released());
  fin();
}

TEST_F(EncTask, SsrcChangeIsAcknowledgedAndCarriedByLaterPackets) {
  start();
  ctl(TUMSGID_CNFCOD_XXX_ENC_START);
  set_ssrc(0xABCDEF01, 2);
  Msg m;
  ASSERT_TRUE(recv(base_, &m));
  ASSERT_EQ(m.id, TUMSGID_CODTULO_ACK_SSRC);
  auto ack = m.as<tulo_ack_ssrc_msg_t>();
  EXPECT_EQ(ack.result, 1);
  EXPECT_EQ(ack.cmn.media_index, 0);
  EXPECT_EQ(ack.cmn.media_type, TULO_MEDIA_VIDEO);
  EXPECT_EQ(ack.cmn.stream_id, 2);
  const auto au2 = test_h264_access_unit(AVC_NAL_IDR, 200);
  push(au2, 9000);
  auto pkts = frame_packets();
  ASSERT_TRUE(released());
  uint32_t ssrc = 0;
  EXPECT_EQ(rtphdr_parse(pkts[0].data(), static_cast<int32_t>(pkts[0].size()), nullptr, nullptr, nullptr, &ssrc), 1);
  EXPECT_EQ(ssrc, 0xABCDEF01u);
  fin();
}

TEST_F(EncTask, ThinningDropsTheLastFramesOfEachPeriod) {
  cnf_.skip_period = 5;
  cnf_.skip_count = 2;
  start();
  ctl(TUMSGID_CNFCOD_XXX_ENC_START);
  std::vector<uint32_t> sent;
  const auto f = test_h264_access_unit(AVC_NAL_IDR, 100);
  for (uint32_t k = 0; k < 10; k++) {
    push(f, 1000 * k);
    ASSERT_TRUE(released()) << k;
  }
  set_ssrc(kSsrc);  // marks the end of the frames' notices
  for (;;) {
    Msg m;
    ASSERT_TRUE(recv(base_, &m));
    if (m.id == TUMSGID_CODTULO_ACK_SSRC) break;
    for (const auto& p : read_list(m.as<tulo_pktlist_msg_t>())) sent.push_back(ts_of(p) / 1000);
  }
  EXPECT_EQ(sent, (std::vector<uint32_t>{0, 1, 2, 5, 6, 7}));
  fin();
}

TEST_F(EncTask, CounterRequestBeforeTheFirstFrameIsAnsweredAfterIt) {
  cnf_.stream_id = 0;
  start();
  ctl(TUMSGID_CNFCOD_XXX_ENC_START);
  cnt_req(3);
  set_ssrc(kSsrc);
  Msg m;
  ASSERT_TRUE(recv(base_, &m));
  EXPECT_EQ(m.id, TUMSGID_CODTULO_ACK_SSRC) << "the counter reply waits for the first frame";
  const tmv at = now();
  const auto au3 = test_h264_access_unit(AVC_NAL_IDR, 100);
  push(au3, 90000, at);
  auto r = cnt_reply();  // before the frame's packets
  const tmv got_at = now();
  EXPECT_EQ(r.cmn.stream_id, 3);
  EXPECT_EQ(r.cmn.media_index, 0);
  EXPECT_EQ(r.cmn.media_type, TULO_MEDIA_VIDEO);
  EXPECT_EQ(r.one, 1u);
  // The pair lies on the frame's line: its counter time is the capture
  // time plus the time since, and the timestamp has moved on as much.
  const uint64_t cnt = static_cast<uint64_t>(r.cnt_hi) << 32 | r.cnt_lo;
  const uint64_t lo = codec_cnt_calc(cnt_, &at);
  const uint64_t hi = codec_cnt_calc(cnt_, &got_at);
  EXPECT_LE(cnt - lo, hi - lo);
  const uint32_t dts = r.rtp_ts - 90000;
  EXPECT_LE(dts, (hi - lo) / (CODEC_CNT_RATE / 90000) + 1);
  EXPECT_NEAR(static_cast<double>(dts) / 90000, static_cast<double>(cnt - lo) / CODEC_CNT_RATE, 0.001);
  frame_packets();
  ASSERT_TRUE(released());
  fin();
}

TEST_F(EncTask, LateFrameAfterAWrapKeepsTheCounterOnItsLine) {
  start();
  ctl(TUMSGID_CNFCOD_XXX_ENC_START);
  const auto f = test_h264_access_unit(1, 100);
  const tmv base = now();
  for (uint32_t ts : {0xFFFFFF00u, 0x00000100u, 0xFFFFFF80u}) {
    push(f, ts, base);
    frame_packets();
    ASSERT_TRUE(released());
  }
  const tmv at = now();
  push(f, 0x00000200, at);
  frame_packets();
  ASSERT_TRUE(released());
  cnt_req(0);
  auto r = cnt_reply();
  const tmv got_at = now();
  {
    std::lock_guard<std::mutex> lock(group_.mtx);
    EXPECT_EQ(group_.roundup, 1u);
    EXPECT_EQ(group_.ts_last, 0x200u);
  }
  // 0x300 ticks after the group's first frame, plus the time since the push.
  tmv line{};
  tmv dist{0, 8533};
  tmv_add(&base, &dist, &line);
  tmv since{};
  tmv_sub(&got_at, &at, &since);
  tmv upper{};
  tmv_add(&line, &since, &upper);
  const uint64_t cnt = static_cast<uint64_t>(r.cnt_hi) << 32 | r.cnt_lo;
  EXPECT_LE(cnt - codec_cnt_calc(cnt_, &line), codec_cnt_calc(cnt_, &upper) - codec_cnt_calc(cnt_, &line));
  fin();
}

TEST_F(EncTask, FirstFrameOfAGroupNotifiesTheOtherMediaOfItsType) {
  // Media 1 is a second video media of the same group; the test reads its
  // encoder task's port.
  cnf_.media_list[1] = {1, TULO_MEDIA_VIDEO};
  tulo_msg_api_t* other = nullptr;
  ASSERT_EQ(tulo_msg_api_init(tulo_2e, nullptr, &other, cmn_, nullptr), 1);
  start();
  ctl(TUMSGID_CNFCOD_XXX_ENC_START);
  const auto au4 = test_h264_access_unit(AVC_NAL_IDR, 100);
  push(au4, 5000);
  frame_packets();
  ASSERT_TRUE(released());
  Msg m;
  ASSERT_TRUE(recv(other, &m));
  EXPECT_EQ(m.id, TUMSGID_CODCOD_RTPTS_SET);
  EXPECT_EQ(m.src, 5u);
  auto n = m.as<tulo_hdr_msg_t>();
  EXPECT_EQ(n.media_index, 0);
  EXPECT_EQ(n.media_type, TULO_MEDIA_VIDEO);
  const auto au5 = test_h264_access_unit(AVC_NAL_IDR, 100);
  push(au5, 8000);  // the group is set once
  frame_packets();
  ASSERT_TRUE(released());
  fin();
  EXPECT_TRUE(quiet(other));
  tulo_msg_api_fin(other);
}

// The notice to the other media waits for room in its task's queue, as a
// task's send does; the other task takes the group's lock to stamp its own
// frames, so the wait must not hold that lock.
TEST_F(EncTask, TheNoticeToAFullQueueDoesNotHoldTheGroupsLock) {
  cnf_.media_list[1] = {1, TULO_MEDIA_VIDEO};
  tulo_msg_api_t* other = nullptr;
  ASSERT_EQ(tulo_msg_api_init(tulo_2e, nullptr, &other, cmn_, nullptr), 1);
  start();
  ctl(TUMSGID_CNFCOD_XXX_ENC_START);
  alignas(8) uint8_t junk[TULO_MSG_HDR_SIZE + 4] = {};
  const tulo_msg_hdr_t hdr{TUMSGID_CODCOD_RTPTS_SET, tulo_1e, tulo_2e, 4};
  memcpy(junk, &hdr, sizeof hdr);
  int32_t queued = 0;
  while (::send(cmn_->tx[tulo_2e].load(), junk, sizeof junk, MSG_DONTWAIT | MSG_NOSIGNAL) > 0) queued++;
  ASSERT_GT(queued, 0);
  const uint64_t waits = cmn_->waits.load();
  const auto au = test_h264_access_unit(AVC_NAL_IDR, 100);
  push(au, 5000);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (cmn_->waits.load() == waits && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GT(cmn_->waits.load(), waits) << "the notice found the queue full";
  bool locked = false;
  const auto lock_until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(locked = group_.mtx.try_lock()) && std::chrono::steady_clock::now() < lock_until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (locked) group_.mtx.unlock();
  EXPECT_TRUE(locked) << "the encoder task waits for room holding the group's lock";
  // Room again: the notice goes out behind the junk and the frame is done.
  Msg m;
  for (int32_t i = 0; i < queued; i++) ASSERT_TRUE(recv(other, &m));
  ASSERT_TRUE(recv(other, &m));
  EXPECT_EQ(m.src, 5u);
  frame_packets();
  ASSERT_TRUE(released());
  fin();
  tulo_msg_api_fin(other);
}

TEST_F(EncTask, NoticeFromAGroupMemberSendsTheDelayedReply) {
  start();
  cnt_req(1);
  set_ssrc(kSsrc);
  Msg m;
  ASSERT_TRUE(recv(base_, &m));
  ASSERT_EQ(m.id, TUMSGID_CODTULO_ACK_SSRC);
  {
    // Another media of the group had the first frame.
    std::lock_guard<std::mutex> lock(group_.mtx);
    const tmv base = now();
    rtpts_group_set_first(&group_, 777, &base);
  }
  tulo_hdr_msg_t n{};
  tulo_msg_set_tulomsg_cmn(&n, TUMSGID_CODCOD_RTPTS_SET, tulo_media_word(TULO_MEDIA_VIDEO, 1), 0xFF, 0);
  ASSERT_EQ(tulo_msg_api_send(main_, tulo_2e, 5, TUMSGID_CODCOD_RTPTS_SET, &n, sizeof n), 1);
  auto r = cnt_reply();
  EXPECT_EQ(r.cmn.stream_id, 1);
  EXPECT_LT(r.rtp_ts - 777u, 90000u);  // from the group's first timestamp on
  fin();
}

// Pushes racing the stop: whatever is queued behind ENC_FIN is released.
TEST_F(EncTask, StopWhileAPushWaitsReleasesThePush) {
  std::vector<tusem_t*> sems(3);
  for (auto& s : sems) ASSERT_EQ(tusem_create(&s, 0, 0), 1);
  const auto f = test_h264_access_unit(AVC_NAL_IDR, 2000);
  // Queued before the task reads anything: START, a frame, FIN, two more
  // frames from host threads that block until released.
  ctl(TUMSGID_CNFCOD_XXX_ENC_START);
  auto m0 = frame_msg(f, 1, &sems[0], now());
  send(main_, TUMSGID_CNFCOD_CODED_DATA, &m0, sizeof m0);
  ctl(TUMSGID_CNFCOD_XXX_ENC_FIN);
  std::atomic<int> queued{0};
  std::vector<std::future<int32_t>> pushes;
  for (int i = 1; i < 3; i++) {
    pushes.push_back(std::async(std::launch::async, [&, i] {
      auto m = frame_msg(f, 1 + i, &sems[i], now());
      EXPECT_EQ(tulo_msg_api_send2(main_, 5, TUMSGID_CNFCOD_CODED_DATA, &m, sizeof m), 1);
      queued++;
      return tusem_wait(sems[i], -1);
    }));
    while (queued.load() < i) std::this_thread::yield();
  }
  uint32_t tid = 0;
  ASSERT_EQ(enc_task_init(&cnf_, 0, cmn_, &shm_, &tid), 1);
  ASSERT_EQ(enc_task_join(&cnf_), 1);
  for (auto& p : pushes) {
    ASSERT_EQ(p.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(p.get(), 1);
  }
  EXPECT_TRUE(released(sems[0]));
  for (auto* s : sems) EXPECT_TRUE(not_posted(s)) << "posted once only";
  frame_packets();  // the frame before ENC_FIN was packetized
  EXPECT_TRUE(quiet(base_));
  for (auto& s : sems) tusem_close(&s);
}

TEST(EncTaskTick, OneTimeOutMakesOneFrameAndCountsTheMissedTicks) {
  const tmv T{1000000, 0};
  const int32_t I = 100000;
  struct Case {
    const char* what;
    int64_t late_us;  // time-out after T
    int32_t interval;
    int32_t missed;
    int64_t next_us;  // next tick after T
  } cases[] = {
      {"on time", 0, I, 0, I},
      {"just before the next", I - 1, I, 0, I},
      {"at the next", I, I, 1, 2 * I},
      {"3.5 intervals late", 3 * I + I / 2, I, 3, 4 * I},
      {"an hour at 1 us", 3600000000ll, 1, INT32_MAX, 3600000001ll},
      {"no interval", 5 * I, 0, 0, 0},
      {"negative interval", 5 * I, -5, 0, 0},
  };
  for (const auto& c : cases) {
    tmv next = T;
    tmv now{};
    tmv late{c.late_us / 1000000, static_cast<int32_t>(c.late_us % 1000000)};
    tmv_add(&T, &late, &now);
    EXPECT_EQ(enc_task_dummy_tick(&next, &now, c.interval), c.missed) << c.what;
    tmv d{};
    tmv_sub(&next, &T, &d);
    EXPECT_EQ(d.sec * 1000000 + d.usec, c.next_us) << c.what;
  }
}

// Dummy mode on the shifted clock: the task's wait runs to the next tick, so
// a wake-up by a message after the shift meets the tick at once.
TEST_F(EncTask, DummyModeMakesOneFramePerTimeOut) {
  const int32_t I = 10000000;  // 10 s: real time never reaches a tick
  cnf_.dummy_mode = 1;
  cnf_.frame_interval_us = I;
  cnf_.rate_factor = 0.5f;
  cnf_.enc_rate_bps = 1800;  // 10 s x 0.5 x 1800 bps = 1125 bytes: one packet
  start();
  ctl(TUMSGID_CNFCOD_XXX_ENC_START);
  cnt_req(0);
  cnt_reply();  // START handled: the first tick is due at T = start + I
  tulo_clock_test_shift(I + 3 * I + I / 2);
  poke();
  auto f1 = frame_packets();
  ASSERT_EQ(f1.size(), 1u);
  EXPECT_EQ(f1[0].size(), 1125u);
  uint8_t *ext, *payload;
  EXPECT_EQ(rtppkt_check(f1[0].data(), 1125, &ext, &payload), 105);
  EXPECT_EQ(payload[0], 0);
  EXPECT_EQ(payload[1112], 1112 % 256);  // the placeholder pattern
  cnt_req(0);
  cnt_reply();  // one frame only: nothing came before the reply
  // The next tick is at T + 4 I: a second before it nothing is due.
  tulo_clock_test_shift(I / 2 - 1000000);
  poke();
  cnt_req(0);
  cnt_reply();
  tulo_clock_test_shift(1000000);
  poke();
  auto f2 = frame_packets();
  ASSERT_EQ(f2.size(), 1u);
  const uint32_t dts = ts_of(f2[0]) - ts_of(f1[0]);
  EXPECT_NEAR(dts / 90000.0, I / 2 / 1e6, 0.5);
  fin();
}

// Dummy mode: the rate of 0xF000F004 sets the frame budget (0xFFFFFFFF
// keeps it), 0xF000F00D makes one frame at once, and a second ENC_START
// while encoding changes nothing, not even the time of the next tick.
TEST_F(EncTask, DummyModeTakesTheRateAndTheInputTriggerAndIgnoresARepeatedStart) {
  const int32_t I = 10000000;  // 10 s: real time never reaches a tick
  cnf_.dummy_mode = 1;
  cnf_.frame_interval_us = I;
  cnf_.rate_factor = 0.5f;
  cnf_.enc_rate_bps = 1800;  // 1125 bytes a frame
  testing::internal::CaptureStderr();
  start();
  ctl(TUMSGID_CNFCOD_XXX_ENC_START);
  set_rate(3600, 0xFFFFFFFFu);  // 10 s x 0.5 x 3600 bps = 2250 bytes
  input();
  EXPECT_EQ(bytes(frame_packets()), 2250u);
  set_rate(0xFFFFFFFFu, 0xFFFFFFFFu);
  input();
  EXPECT_EQ(bytes(frame_packets()), 2250u) << "0xFFFFFFFF keeps the rate";
  cnt_req(0);
  cnt_reply();  // one frame per trigger: nothing came before the reply
  tulo_clock_test_shift(I / 2);
  ctl(TUMSGID_CNFCOD_XXX_ENC_START);
  cnt_req(0);
  cnt_reply();
  tulo_clock_test_shift(I / 2 + 1000);
  poke();
  EXPECT_EQ(bytes(frame_packets()), 2250u) << "the tick of the first start";
  fin();
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("TUMSGID_CNFCOD_ENC_START encoder has already started"));
}

// Outside dummy mode the input trigger finds no frame held (a pushed frame
// is released after its own encode) and makes nothing; 0xF000F014 is taken
// without a reply. Neither is an unknown message.
TEST_F(EncTask, InputTriggerAndVideoValueMakeNothingOutsideDummyMode) {
  testing::internal::CaptureStderr();
  start();
  ctl(TUMSGID_CNFCOD_XXX_ENC_START);
  const auto f = test_h264_access_unit(AVC_NAL_IDR, 3000);
  push(f, 9000);
  frame_packets();
  ASSERT_TRUE(released());
  input();
  tulo_value_msg_t v{};
  tulo_msg_set_tulomsg_cmn(&v.cmn, TUMSGID_CNFCOD_SET_VIDEO_VALUE, kVideo0, 0xFF, 0);
  v.value = 77;
  send(main_, TUMSGID_CNFCOD_SET_VIDEO_VALUE, &v, sizeof v);
  cnt_req(0);
  cnt_reply();  // nothing before the reply
  fin();
  EXPECT_THAT(testing::internal::GetCapturedStderr(), Not(HasSubstr("unknown message")));
  EXPECT_TRUE(quiet(base_));
}

TEST_F(EncTask, DummyModeWithoutAFrameIntervalMakesNoFrames) {
  cnf_.dummy_mode = 1;
  cnf_.frame_interval_us = 0;
  testing::internal::CaptureStderr();
  start();
  ctl(TUMSGID_CNFCOD_XXX_ENC_START);
  tulo_clock_test_shift(3600000000ll);
  poke();
  cnt_req(0);
  cnt_reply();  // the task still answers
  fin();
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("frame interval 0 us: no dummy frames"));
  EXPECT_TRUE(quiet(base_));
}

TEST_F(EncTask, UnknownMessagesAreLoggedAndIgnored) {
  start();
  testing::internal::CaptureStderr();
  tulo_fec_info_msg_t fec{};
  send(base_, TUMSGID_TULOCOD_SET_FEC_INFO, &fec, sizeof fec);
  set_ssrc(kSsrc);
  Msg m;
  ASSERT_TRUE(recv(base_, &m));
  EXPECT_EQ(m.id, TUMSGID_CODTULO_ACK_SSRC);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("encoder[ENC_V] unknown message 196620"));
  fin();
}

}  // namespace
