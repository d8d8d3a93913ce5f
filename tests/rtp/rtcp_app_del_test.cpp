/*
 * Accumulates two drop reports in one session, builds the packet from them and parses it back. The
 * build yields 0 until something is added and again after the clear, so the order of calls
 * matters.
 */
#include "tulo/rtp/rtcp_app_del.h"

#include <gtest/gtest.h>

#include <memory>

#include "tulo/rtp/rtcp_session.h"
#include "tulo/runtime/be_bytes.h"

namespace {

TEST(RtcpAppDel, OnlyAfterADrop) {
  rtcp_s* s = rtcp_init(0x55, 1, "x", 0, 300000);
  uint8_t buf[24];
  EXPECT_EQ(rtcp_create_app_del(s, buf, sizeof buf), 0);
  rtcp_add_app_del(s, 1111, 2, 1);
  rtcp_add_app_del(s, 2222, 1, 0);  // the first dropped timestamp stays
  ASSERT_EQ(rtcp_create_app_del(s, buf, sizeof buf), 24);
  EXPECT_EQ(buf[0], 0x89);
  EXPECT_EQ(tulo::get_be32(buf + 12), 1111u);
  // The counts of both calls add up, 2 + 1 = 3 here and 1 + 0 = 1 in the next word.
  EXPECT_EQ(tulo::get_be32(buf + 16), 3u);
  EXPECT_EQ(tulo::get_be32(buf + 20), 1u);
  std::unique_ptr<uint8_t[]> p(new uint8_t[16]);
  memcpy(p.get(), buf + 8, 16);
  auto info = std::make_unique<rtcp_pkt_info_t>();
  // The parser starts at the name, 8 bytes into the packet.
  ASSERT_EQ(rtcpapp_del_parse(0, p.get(), 16, info.get()), 16);
  EXPECT_EQ(info->st_del[0], 1111u);
  EXPECT_EQ(info->st_del[1], 3u);
  EXPECT_EQ(info->st_del[2], 1u);
  testing::internal::CaptureStderr();
  EXPECT_EQ(rtcpapp_del_parse(0, p.get(), 15, info.get()), -1);
  testing::internal::GetCapturedStderr();
  rtcp_clear_app_del(s);
  EXPECT_EQ(rtcp_create_app_del(s, buf, sizeof buf), 0);
  rtcp_fin(s);
}

}  // namespace
