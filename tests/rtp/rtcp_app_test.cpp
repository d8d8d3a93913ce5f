/*
 * Tests the helpers shared by the application packets: the header writers, the check that a
 * payload holds the entries it claims, and the check made before a build.
 */
#include "tulo/rtp/rtcp_app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tulo/rtp/rtcp_session.h"

using ::testing::HasSubstr;

namespace {

TEST(RtcpApp, HeaderAndEntryHeader) {
  uint8_t b[20];
  // The length field counts words less one, so 20 bytes give 20 / 4 - 1 = 4.
  rtcpapp_hdr_write(b, ST_RATE, 20, 0x01020304u);
  const uint8_t want[12] = {0x88, 204, 0, 4, 1, 2, 3, 4, 'T', 'U', 'L', 'O'};
  EXPECT_EQ(memcmp(b, want, 12), 0);
  rtcpapp_en_hdr_write(b + 8, 3);
  const uint8_t en[8] = {'T', 'U', 'L', 'O', 0, 0, 0, 3};
  EXPECT_EQ(memcmp(b + 8, en, 8), 0);
}

TEST(RtcpApp, EntriesFitWithoutOverflow) {
  struct Case {
    int32_t plsize;
    uint32_t n;
    int32_t ent;
    bool want;
  } cases[] = {
      {8, 0, 8, true},          {7, 0, 8, false},         {16, 1, 8, true},
      {15, 1, 8, false},        {8, 0x20000000u, 8, false},  // 8 + 8n wraps to 8 in 32 bits
      {20, 1, 12, true},        {8, 0x15555556u, 12, false}, {1548, 192, 8, true},
      {1548, 193, 8, false},    {1548, 0xFFFFFFFFu, 12, false},
  };
  // An entry list needs 8 + n * ent bytes and may be shorter than the payload: 192 entries of 8
  // need 1544 of 1548, while 193 need 1552.
  for (auto& c : cases) {
    EXPECT_EQ(rtcpapp_entries_fit(c.plsize, c.n, c.ent), c.want) << c.plsize << " " << c.n << " " << c.ent;
  }
}

TEST(RtcpApp, BuildRefusals) {
  rtcp_s* s = rtcp_init(1, 1, "x", 0, 300000);
  testing::internal::CaptureStderr();
  // The three letters only form the log prefix, here "rt_e".
  EXPECT_FALSE(rtcpapp_build_ok(nullptr, 100, 20, 'r', 't', 'e'));
  EXPECT_FALSE(rtcpapp_build_ok(s, 19, 20, 'r', 't', 'e'));
  EXPECT_TRUE(rtcpapp_build_ok(s, 20, 20, 'r', 't', 'e'));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("rt_e: rtcp_s is NULL"));
  EXPECT_THAT(err, HasSubstr("rt_e: bufsize is too small for RTCP report packet 20"));
  rtcp_fin(s);
}

}  // namespace
