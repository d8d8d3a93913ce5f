/*
 * Checks the codec record with its send and receive media tables. Init gives both sides the same
 * index and owner; adding a medium stores its pointer in the lowest free slot and reports the
 * slot, and that number is what a later delete takes.
 */
#include "tulo/runtime/tulo_codec_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::HasSubstr;

namespace {

// Turns a number into a pointer that is stored and compared but refers to no object, so nothing
// under test may follow it.
tulo_media_t* fake(uintptr_t n) { return reinterpret_cast<tulo_media_t*>(n); }

TEST(CodecInfo, CreatedForItsIndexAndOwner) {
  tulo_codec_info_t* info = nullptr;
  ASSERT_EQ(tulo_codec_info_init(&info, 2, 0, 0x1234), 1);
  EXPECT_EQ(info->snd.codec_idx, 2);
  EXPECT_EQ(info->rcv.codec_idx, 2);
  EXPECT_EQ(info->snd.owner, 0x1234u);
  EXPECT_EQ(info->rcv.owner, 0x1234u);
  EXPECT_EQ(info->snd.marker, -1);
  for (auto& e : info->snd.tbl) EXPECT_EQ(e.used, 0u);
  EXPECT_EQ(tulo_codec_info_fin(info), 1);
}

TEST(CodecInfo, TablesTakeTheLowestFreeSlot) {
  tulo_codec_info_t* info = nullptr;
  ASSERT_EQ(tulo_codec_info_init(&info, 0, 0, 0), 1);
  uint32_t slot = 99;
  EXPECT_EQ(tulo_codec_info_add_rcv_media(&info->rcv, fake(0x10), &slot), 1);
  EXPECT_EQ(slot, 0u);
  EXPECT_EQ(tulo_codec_info_add_rcv_media(&info->rcv, fake(0x20), &slot), 1);
  EXPECT_EQ(slot, 1u);
  EXPECT_EQ(tulo_codec_info_del_rcv_media(&info->rcv, 0), 1);
  EXPECT_EQ(info->rcv.tbl[0].media, nullptr);
  // Slot 1 is still in use, so the third medium lands in the freed slot 0 and not at the end.
  EXPECT_EQ(tulo_codec_info_add_rcv_media(&info->rcv, fake(0x30), &slot), 1);
  EXPECT_EQ(slot, 0u);
  EXPECT_EQ(info->rcv.tbl[0].media, fake(0x30));

  for (uint32_t i = 0; i < 4; i++) {
    ASSERT_EQ(tulo_codec_info_add_snd_media(&info->snd, fake(0x100 + i), &slot), 1);
    EXPECT_EQ(slot, i);
  }
  testing::internal::CaptureStderr();
  // The send table holds four entries. The fifth add fails and leaves slot at 3 from the last
  // success.
  EXPECT_EQ(tulo_codec_info_add_snd_media(&info->snd, fake(0x200), &slot), -1);
  // Slots run from 0 to 3, so 4 is the first id out of range.
  EXPECT_EQ(tulo_codec_info_del_snd_media(&info->snd, 4), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr(":no empty entry"));
  EXPECT_THAT(err, HasSubstr("tu_a:no mached entry:id:4"));
  EXPECT_EQ(slot, 3u);
  tulo_codec_info_fin(info);
}

}  // namespace
