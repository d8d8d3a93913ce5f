/*
 * Covers the packet that hands each source its measured round trip. The builder lists the sources
 * flagged with a new report and clears the flags, and the parser looks for the entry of the SSRC
 * it is given.
 */
#include "tulo/rtp/rtcp_app_rtt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "tulo/rtp/rtcp_session.h"
#include "tulo/runtime/be_bytes.h"

using ::testing::HasSubstr;

namespace rtcp_app_rtt_test {
namespace {

constexpr uint32_t OWN = 0x0A0A0A0Au;

TEST(RtcpAppRtt, BuildParseRoundTrip) {
  rtcp_s* s = rtcp_init(0x55, 1, "x", 0, 300000);
  uint8_t buf[64];
  ASSERT_EQ(rtcp_create_app_rtt(s, buf, sizeof buf), 16);  // no fresh report: n = 0
  EXPECT_EQ(tulo::get_be32(buf + 12), 0u);
  r_info_t* a = rtcp_insert_ssrc(s, OWN);
  r_info_t* b = rtcp_insert_ssrc(s, 0x0B);
  EXPECT_NE(rtcp_insert_ssrc(s, 0x0C), nullptr);  // no new report: not listed
  a->bl_new_rr = b->bl_new_rr = 1;
  a->rtt_ntp32 = 0x1234;
  b->rtt_ntp32 = 0x5678;
  testing::internal::CaptureStderr();
  // Two entries need 16 + 2 * 8 = 32 bytes, so 31 is one short. The refusal must leave the flags
  // set, or these round trips would never be sent.
  EXPECT_EQ(rtcp_create_app_rtt(s, buf, 31), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(a->bl_new_rr, 1u);
  ASSERT_EQ(rtcp_create_app_rtt(s, buf, sizeof buf), 32);
  EXPECT_EQ(a->bl_new_rr, 0u);  // each round trip reported once
  // Both flags are now clear, so only the 16 bytes with a count of 0 remain.
  EXPECT_EQ(rtcp_create_app_rtt(s, buf + 32, 16), 16);

  // The receiver OWN reads its own entry.
  std::unique_ptr<uint8_t[]> p(new uint8_t[24]);
  memcpy(p.get(), buf + 8, 24);
  auto info = std::make_unique<rtcp_pkt_info_t>();
  ASSERT_EQ(rtcpapp_rtt_parse(OWN, p.get(), 24, info.get()), 24);
  EXPECT_EQ(info->bl_own_ssrc, 1u);
  EXPECT_EQ(info->st_rtt, 0x1234u);
  // A packet without an entry for the reader is still valid: it is consumed whole, and the flag
  // left by the previous parse is reset to 0.
  ASSERT_EQ(rtcpapp_rtt_parse(0x99, p.get(), 24, info.get()), 24);
  EXPECT_EQ(info->bl_own_ssrc, 0u);
  rtcp_fin(s);
}

TEST(RtcpAppRtt, ParseRefusals) {
  const uint8_t hdr_only[8] = {'T', 'U', 'L', 'O', 0, 0, 0, 2};
  auto info = std::make_unique<rtcp_pkt_info_t>();
  testing::internal::CaptureStderr();
  EXPECT_EQ(rtcpapp_rtt_parse(OWN, hdr_only, 7, info.get()), -1);
  EXPECT_EQ(rtcpapp_rtt_parse(OWN, hdr_only, 8, info.get()), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("plsize:7 < app_enhdr:8"));
  EXPECT_THAT(err, HasSubstr("plsize:8 is not enough for ent_num:2 req_size:24"));
}

}  // namespace
}  // namespace rtcp_app_rtt_test
