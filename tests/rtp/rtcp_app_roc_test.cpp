/*
 * Follows one rollover counter and sequence number from the setter to the parser. A set arms
 * exactly one build: before it, and after the packet has been built, the builder returns 0.
 */
#include "tulo/rtp/rtcp_app_roc.h"

#include <gtest/gtest.h>

#include <memory>

#include "tulo/rtp/rtcp_session.h"

namespace {

TEST(RtcpAppRoc, OncePerSet) {
  rtcp_s* s = rtcp_init(0x55, 1, "x", 0, 300000);
  uint8_t buf[20];
  EXPECT_EQ(rtcp_create_app_roc(s, buf, sizeof buf), 0);
  rtcp_set_app_roc(s, 0x01020304u, 0xBEEF);
  ASSERT_EQ(rtcp_create_app_roc(s, buf, sizeof buf), 20);
  // The payload puts the sequence number 0xBEEF ahead of the counter, although the setter takes
  // the counter first.
  const uint8_t want[20] = {0x8C, 204, 0, 4, 0, 0, 0, 0x55, 'T', 'U', 'L', 'O', 0, 1, 0xBE, 0xEF, 1, 2, 3, 4};
  EXPECT_EQ(memcmp(buf, want, 20), 0);
  EXPECT_EQ(rtcp_create_app_roc(s, buf, sizeof buf), 0);
  std::unique_ptr<uint8_t[]> p(new uint8_t[12]);
  memcpy(p.get(), want + 8, 12);
  p[5] = 9;  // the first u16 is not examined
  auto info = std::make_unique<rtcp_pkt_info_t>();
  ASSERT_EQ(rtcpapp_roc_parse(0, p.get(), 12, info.get()), 12);
  EXPECT_EQ(info->roc, 0x01020304u);
  EXPECT_EQ(info->roc_seq, 0xBEEFu);
  testing::internal::CaptureStderr();
  EXPECT_EQ(rtcpapp_roc_parse(0, p.get(), 11, info.get()), -1);
  testing::internal::GetCapturedStderr();
  rtcp_fin(s);
}

}  // namespace
