/*
 * Builds a packet from a session's two rates, checks it byte for byte and reads it back. Both
 * directions refuse a buffer that is too short.
 */
#include "tulo/rtp/rtcp_app_rate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "tulo/rtp/rtcp_session.h"

using ::testing::HasSubstr;

namespace {

TEST(RtcpAppRate, BuildParseRoundTrip) {
  rtcp_s* s = rtcp_init(0x55, 1, "x", 0, 300000);
  rtcp_set_app_rate(s, 250000, 200000);
  uint8_t buf[20];
  ASSERT_EQ(rtcp_create_app_rate(s, buf, sizeof buf), 20);
  // The rates are big-endian words in the order they were set: 250000 is 0x0003D090 and 200000 is
  // 0x00030D40.
  const uint8_t want[20] = {0x88, 204, 0, 4, 0, 0, 0, 0x55, 'T', 'U', 'L', 'O', 0, 0x03, 0xD0, 0x90,
                            0,    0x03, 0x0D, 0x40};
  EXPECT_EQ(memcmp(buf, want, 20), 0);
  std::unique_ptr<uint8_t[]> p(new uint8_t[12]);
  memcpy(p.get(), buf + 8, 12);
  auto info = std::make_unique<rtcp_pkt_info_t>();
  ASSERT_EQ(rtcpapp_rate_parse(0, p.get(), 12, info.get()), 12);
  EXPECT_EQ(info->st_rate[0], 250000u);
  EXPECT_EQ(info->st_rate[1], 200000u);
  EXPECT_EQ(info->bl_own_ssrc, 1u);
  testing::internal::CaptureStderr();
  // 8 bytes hold the name and one rate, while 4 + 2 * 4 = 12 are needed.
  EXPECT_EQ(rtcpapp_rate_parse(0, p.get(), 8, info.get()), -1);
  EXPECT_EQ(rtcp_create_app_rate(s, buf, 19), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("plsize:8 is not enough for req_size:12"));
  rtcp_fin(s);
}

}  // namespace
