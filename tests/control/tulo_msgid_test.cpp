/*
 * Checks how a message between tasks is judged by its id, its sender, its receiver and its size.
 * The expected payload size depends on the id together with the receiving task, and the message
 * check compares the actual size with it. For ids that carry a pointer the sender counts as well.
 * The text helper turns a fixed-size field, which may lack a terminator, into a proper string.
 */
#include "tulo/control/tulo_msgid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

using ::testing::HasSubstr;

namespace {

TEST(MsgIdSize, SharedNumbersAreToldApartByTheReceivingTask) {
  struct Case {
    uint32_t msgid;
    uint32_t size_to_base;
    uint32_t size_to_main;
  } cases[] = {
      {0x4000f, 12, 12},   // R_BUFTIME / IFRAME_REQ notice
      {0x40010, 8, 268},   // PKTSIZE / RMT_ADDR_CHANGED notice
      {0x40011, 1532, 4},  // SEND_PKTDATA / LOW_TRANS_RATE notice
      {0x40012, 0, 4},     // nothing / INC_TRANS_RATE notice
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tulo_msgid_payload_size(c.msgid, tulo_base), c.size_to_base) << std::hex << c.msgid;
    EXPECT_EQ(tulo_msgid_payload_size(c.msgid, kiv_cnf), c.size_to_main) << std::hex << c.msgid;
  }
  // Two names for one number, which is why the id alone cannot tell the size: 0x40010 is 8 bytes
  // to the base task but 268 to the main one.
  EXPECT_EQ(TUMSGID_CNFTULO_R_BUFTIME, TUMSGID_TULOCNF_IFRAME_REQ);
  // Size 0 stands for no message under that number; the check below reports 40003 as unknown.
  EXPECT_EQ(tulo_msgid_payload_size(0x40003, tulo_base), 0u) << "unassigned";
  EXPECT_EQ(tulo_msgid_payload_size(0x40009, tulo_base), 0u) << "unassigned";
  EXPECT_EQ(tulo_msgid_payload_size(0x50001, tulo_base), 0u) << "the controller's own stop message";
}

TEST(MsgIdCheck, RefusesOtherSizesAndForeignPointerSenders) {
  struct Case {
    const char* what;
    uint32_t msgid, src, dst, size;
    int32_t want;
    // Text the refusal must contain on standard error; null means the message is accepted and
    // nothing may be printed.
    const char* line;
  } cases[] = {
      {"exact size", TUMSGID_CNFTULO_STOPCHANNEL, kiv_cnf, tulo_base, 12, 1, nullptr},
      {"short", TUMSGID_CNFTULO_STOPCHANNEL, kiv_cnf, tulo_base, 4, -1, "invalid payload size 4 (expected 12)"},
      {"long", TUMSGID_CNFTULO_STARTCHANNEL, kiv_cnf, tulo_base, 1729, -1, "invalid payload size 1729"},
      {"unknown id", 0x40003, kiv_cnf, tulo_base, 4, -1, "unknown msgid 40003"},
      {"frame from main", TUMSGID_CNFCOD_CODED_DATA, kiv_cnf, tulo_1e, 48, 1, nullptr},
      {"frame from base", TUMSGID_CNFCOD_CODED_DATA, tulo_base, tulo_1e, 48, -1, "refused from task 3"},
      {"audio from encoder", TUMSGID_CNFCOD_AUDIO_ENC_CAPTURED, tulo_2e, tulo_1e, 48, -1, "refused from task 6"},
      {"picture from decoder slot", TUMSGID_CNFCOD_VIDEO_ENC_CAPTURED, tulo_1d, tulo_1e, 32, -1, "refused"},
      {"no pointer, any source", TUMSGID_CNFCOD_SET_ENCRATE, tulo_base, tulo_1e, 12, 1, nullptr},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(tulo_msgid_check("TEST", c.msgid, c.src, c.dst, c.size), c.want) << c.what;
    std::string err = testing::internal::GetCapturedStderr();
    if (c.line != nullptr) {
      EXPECT_THAT(err, HasSubstr(c.line)) << c.what;
    } else {
      EXPECT_EQ(err, "") << c.what;
    }
  }
}

TEST(MsgText, AnUnterminatedFieldIsCut) {
  char field[8];
  memset(field, 'x', sizeof field);
  char out[16];
  // Filled with nonzero bytes, so that the terminator after the eighth character can only come
  // from the call.
  memset(out, 'y', sizeof out);
  EXPECT_EQ(tulo_msg_get_text(out, sizeof out, field, sizeof field), 8u);
  EXPECT_STREQ(out, "xxxxxxxx");

  char small[4];
  // The output size includes the terminator: four bytes hold three characters. The result is the
  // length written, not that of the field.
  EXPECT_EQ(tulo_msg_get_text(small, sizeof small, field, sizeof field), 3u);
  EXPECT_STREQ(small, "xxx");

  const char ok[8] = "ab";
  EXPECT_EQ(tulo_msg_get_text(out, sizeof out, ok, sizeof ok), 2u);
  EXPECT_STREQ(out, "ab");
}

}  // namespace
