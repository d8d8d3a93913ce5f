/*
 * Checks what the codec side sends, from the encoder task of media 0 to the main task, the base
 * task and another encoder task. As in the other sender tests, a table couples calls with expected
 * ids, destinations and bytes, and table.check runs it. A second test makes sure refused calls
 * leave the queues empty. The last one attaches a codec task to shared rings that must already
 * exist, then detaches before the rings are released.
 */
#include "tulo/control/tulo_codec_if.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/msg_tasks.h"

using ::testing::HasSubstr;

namespace tulo_codec_if_test {
namespace {

constexpr uint16_t MW = 0x0100;  // video, media index 0
constexpr uint8_t SID = 2;

// Builds the message handed to tulo_set_enc_handler. The numbers differ from one another so that
// swapped fields are noticed.
tulo_pktlist_msg_t pktlist(uint8_t index, uint8_t type) {
  tulo_pktlist_msg_t m{};
  m.cmn = {index, type, 0xFF, SID};
  m.pktnum = 12;
  m.read_arg = 0;
  m.offset = 4096;
  m.idr = 1;
  // The values run from 0xF0 to 0xFF, the last one still fitting into a byte.
  for (int i = 0; i < 16; i++) m.frame_info[i] = static_cast<uint8_t>(0xF0 + i);
  return m;
}

// Spells out the wire image of pktlist(): the count 12 at offset 4, 4096 at 12, the idr flag at 16
// and the 16 info bytes from 24, which makes 40 in total. A value changed in pktlist() must be
// changed here too.
test_payload pktlist_bytes(uint8_t index, uint8_t type) {
  tulo_pktlist_msg_t m = pktlist(index, type);
  return std::move(test_payload(40).hdr(index, type, 0xFF, SID).u32(4, 12).u32(12, 4096).u32(16, 1).raw(24, m.frame_info, 16));
}

// Sends through the encoder task of media 0 and reads each message back at
// its destination.
TEST(CodecSenders, RoundTripOfEveryPayload) {
  test_msg_tasks t;
  ASSERT_TRUE(t.ok());
  const tulo_pktlist_msg_t video = pktlist(0, 1), audio = pktlist(1, 0), fecc = pktlist(2, 2);
  // No two bytes of the three numbers are equal, so a swapped field or a wrong byte order shows
  // up.
  tulo_enc_cnt_rtpts_msg_t cnt{{0, 1, 0xFF, SID}, 0x01020304, 0x05060708, 0x0A0B0C0D, 1};
  tulo_dec_info_msg_t dinfo{{0, 1, 0, SID}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}};

  test_send_table table;
  // The acknowledgements go to task 0, the main task, whereas the packet list and the other
  // 0x1000x rows go to task 3, the base task.
  table.add("ACK_ENC_INIT", [](auto* a) { return tulo_snd_ack_enc_init(a, MW, SID); }, 0xf100f001, 0,
      std::move(test_payload(12).hdr(0, 1, 0xFF, SID)));
  table.add("ACK_DEC_INIT", [](auto* a) { return tulo_snd_ack_dec_init(a, MW, SID); }, 0xf100f002, 0,
      std::move(test_payload(12).hdr(0, 1, 0xFF, SID)));
  table.add("ACK_ENC_STOP", [](auto* a) { return tulo_snd_ack_enc_stop(a, MW, SID, 2); }, 0xf100f003, 0,
      std::move(test_payload(12).hdr(0, 1, 0xFF, SID).u32(8, 2)));
  table.add("ACK_DEC_START", [](auto* a) { return tulo_snd_ack_dec_start(a, MW, SID); }, 0xf100f004, 0,
      std::move(test_payload(12).hdr(0, 1, 0xFF, SID)));
  // The last argument picks the receiver: 1 addresses the encoder of media index 1, task 6, while
  // the header still names media 0 as the subject.
  table.add("RTPTS_SET", [](auto* a) { return tulo_snd_rtpts_set_notice(a, MW, SID, 1); }, 0xf200f001, 6,
      std::move(test_payload(4).hdr(0, 1, 0xFF, SID)));
  // One function serves three messages and chooses the id by the media type in the header: type 1
  // gives 0x10001, type 0 gives 0x10002 and type 2 gives 0x10003.
  table.add("VIDEO_PKTLIST", [&](auto* a) { return tulo_set_enc_handler(a, &video); }, 0x10001, 3, pktlist_bytes(0, 1));
  table.add("AUDIO_PKTLIST", [&](auto* a) { return tulo_set_enc_handler(a, &audio); }, 0x10002, 3, pktlist_bytes(1, 0));
  table.add("FECC_PKTLIST", [&](auto* a) { return tulo_set_enc_handler(a, &fecc); }, 0x10003, 3, pktlist_bytes(2, 2));
  table.add("IDR_SENT", [](auto* a) { return tulo_snd_idr_sent(a, MW, SID, 3000); }, 0x10004, 3,
      std::move(test_payload(8).hdr(0, 1, 0xFF, SID).u32(4, 3000)));
  table.add("ACK_ENC_CNT_RTPTS", [&](auto* a) { return tulo_snd_enc_cnt_rtpts(a, &cnt); }, 0x10005, 3,
      std::move(test_payload(20).hdr(0, 1, 0xFF, SID).u32(4, 0x01020304).u32(8, 0x05060708).u32(12, 0x0A0B0C0D).u32(16, 1)));
  table.add("DEC_INFO", [&](auto* a) { return tulo_snd_dec_info(a, &dinfo); }, 0x10006, 3,
      std::move(test_payload(16).hdr(0, 1, 0, SID).raw(4, dinfo.data, 12)));
  table.add("ACK_SSRC", [](auto* a) { return tulo_snd_ack_ssrc(a, MW, SID, -1); }, 0x10007, 3,
      std::move(test_payload(12).hdr(0, 1, 0xFF, SID).u32(4, 0xFFFFFFFF)));

  table.check(t, tulo_1e);
}

TEST(CodecSenders, UnsupportedMediaTypeSendsNothing) {
  test_msg_tasks t;
  ASSERT_TRUE(t.ok());
  // Type 3 is the first value beyond the three that have a message id.
  tulo_pktlist_msg_t m = pktlist(0, 3);
  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_set_enc_handler(t.api[tulo_1e], &m), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("tulo_set_enc_handler: unsupported media ?"));
  EXPECT_TRUE(t.nothing_queued(tulo_base));
  // A fresh capture, as the previous one ended when its text was fetched; this one just keeps the
  // expected error output out of the test log.
  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_set_enc_handler(t.api[tulo_1e], nullptr), -1);
  EXPECT_EQ(tulo_snd_ack_enc_init(nullptr, MW, SID), -1);
  EXPECT_EQ(tulo_snd_rtpts_set_notice(t.api[tulo_1e], MW, SID, 4), -1) << "no encoder task for index 4";
  testing::internal::GetCapturedStderr();
  // tulo_1e is left out of the list because it is the sending task.
  for (uint32_t task : {kiv_cnf, tulo_base, tulo_1d}) EXPECT_TRUE(t.nothing_queued(task)) << task;
}

TEST(CodecInterface, AttachesTheTaskToTheRings) {
  tulo_obj_t shm{nullptr, 0};
  const uint16_t words[2] = {0x0100, 0x0001};
  // The rings have to be created before the codec interface attaches, and under the same id, 77.
  // Teardown runs in reverse: tulo_fin_codec_if first, tulo_shm_fin last.
  ASSERT_EQ(tulo_shm_init(&shm, 77, words, 2), 1) << "the main thread's rings";
  // The pairs are index and type, the reverse of the byte order in words: 0x0100 corresponds to
  // {0, 1} and 0x0001 to {1, 0}.
  tulo_codec_if_prm_t prm{&shm, 77, {{0, 1}, {1, 0}}, 2};
  EXPECT_EQ(tulo_init_codec_if(&prm), 1);
  EXPECT_EQ(tulo_fin_codec_if(), 1);
  EXPECT_EQ(tulo_shm_fin(&shm), 1);

  testing::internal::CaptureStderr();
  tulo_codec_if_prm_t none{nullptr, 0, {}, 0};
  EXPECT_EQ(tulo_init_codec_if(&none), -1);
  EXPECT_EQ(tulo_init_codec_if(nullptr), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("tulo_init_codec_if:tulo_shm_init error"));
}

}  // namespace
}  // namespace tulo_codec_if_test
