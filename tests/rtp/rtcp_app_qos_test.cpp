/*
 * Sends six small settings and a version through the status packet and compares both the exact
 * bytes and the parsed fields. The parser leaves the own-SSRC flag alone, and it refuses a payload
 * shorter than 12 bytes.
 */
#include "tulo/rtp/rtcp_app_qos.h"

#include <gtest/gtest.h>

#include <memory>

#include "tulo/rtp/rtcp_session.h"

namespace {

TEST(RtcpAppQos, BuildParseRoundTrip) {
  rtcp_s* s = rtcp_init(0x55, 1, "x", 0, 300000);
  rtcp_set_qos_stat(s, TULO_VERSION, 1, 2, 3, 4, 5, 0x16);  // 0x16 keeps its low nibble
  uint8_t buf[20];
  ASSERT_EQ(rtcp_create_app_qos_stat(s, buf, sizeof buf), 20);
  // After the name comes the version byte 1, then one nibble per setting with the last argument
  // first: 6, 5, 4, 3, 2, 1 gives 65 43 21. The final word is TULO_VERSION.
  const uint8_t want[20] = {0x87, 204, 0, 4, 0, 0, 0, 0x55, 'T', 'U', 'L', 'O', 0x01, 0x65, 0x43, 0x21,
                            0x03, 0x01, 0x04, 0x00};
  EXPECT_EQ(memcmp(buf, want, 20), 0);
  std::unique_ptr<uint8_t[]> p(new uint8_t[12]);
  memcpy(p.get(), buf + 8, 12);
  auto info = std::make_unique<rtcp_pkt_info_t>();
  info->bl_own_ssrc = 7;
  ASSERT_EQ(rtcpapp_qos_stat_parse(0, p.get(), 12, info.get()), 12);
  EXPECT_EQ(info->arq, 1);
  EXPECT_EQ(info->fec, 2);
  EXPECT_EQ(info->arc, 3);
  EXPECT_EQ(info->syn, 4);
  EXPECT_EQ(info->shp, 5);
  EXPECT_EQ(info->ppr, 6);
  EXPECT_EQ(info->qos_stat_ver, 1);
  EXPECT_EQ(info->tulo_ver, TULO_VERSION);
  EXPECT_EQ(info->bl_own_ssrc, 7u);  // left as it was
  testing::internal::CaptureStderr();
  EXPECT_EQ(rtcpapp_qos_stat_parse(0, p.get(), 11, info.get()), -1);
  EXPECT_EQ(rtcpapp_qos_stat_parse(0, p.get(), 3, info.get()), -1);
  testing::internal::GetCapturedStderr();
  rtcp_fin(s);
}

}  // namespace
