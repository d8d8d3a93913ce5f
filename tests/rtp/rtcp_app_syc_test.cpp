/*
 * Takes three values through the sync packet and back, and shows that the session keeps the values
 * it sends apart from those received from the peer.
 */
#include "tulo/rtp/rtcp_app_syc.h"

#include <gtest/gtest.h>

#include <memory>

#include "tulo/rtp/rtcp_session.h"
#include "tulo/runtime/be_bytes.h"

namespace {

TEST(RtcpAppSyc, BuildParseRoundTrip) {
  rtcp_s* s = rtcp_init(0x55, 1, "x", 0, 300000);
  rtcp_set_app_syc(s, 7, 8, 9);
  uint8_t buf[28];
  ASSERT_EQ(rtcp_create_app_syc(s, buf, sizeof buf), 28);
  EXPECT_EQ(buf[0], 0x8B);
  // The payload has four words after the name; the setter fills three and the last goes out as
  // zero.
  EXPECT_EQ(tulo::get_be32(buf + 24), 0u);
  std::unique_ptr<uint8_t[]> p(new uint8_t[20]);
  memcpy(p.get(), buf + 8, 20);
  auto info = std::make_unique<rtcp_pkt_info_t>();
  ASSERT_EQ(rtcpapp_syc_parse(0, p.get(), 20, info.get()), 20);
  EXPECT_EQ(info->st_syc[0], 7u);
  EXPECT_EQ(info->st_syc[2], 9u);
  testing::internal::CaptureStderr();
  EXPECT_EQ(rtcpapp_syc_parse(0, p.get(), 19, info.get()), -1);
  testing::internal::GetCapturedStderr();
  uint32_t v1 = 5;
  // Null outputs are skipped, and the 5 in v1 is overwritten with 0.
  EXPECT_EQ(rtcp_get_app_syc(s, nullptr, &v1, nullptr), 1);  // the peer's: none yet
  EXPECT_EQ(v1, 0u);
  rtcp_fin(s);
}

}  // namespace
