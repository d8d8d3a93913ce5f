/*
 * Exercises two loss packets, one with a single value per source and one with a pair, from the
 * session's source table to the wire and back. The values set for a source travel in an entry
 * keyed by its SSRC, and a parser given its own SSRC picks out that entry. The last test covers
 * the other direction, where losses stored per source are turned into fractions and maxima.
 */
#include "tulo/rtp/rtcp_app_lost.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "tulo/rtp/rtcp_session.h"
#include "tulo/runtime/be_bytes.h"

using ::testing::HasSubstr;

namespace {

constexpr uint32_t OWN = 0x0A0A0A0Au;

// Owns the session, so a failed ASSERT that leaves the test early still frees it.
struct Fixture {
  rtcp_s* s = rtcp_init(0x55, 1, "x", 0, 300000);
  ~Fixture() { rtcp_fin(s); }
};

TEST(RtcpAppLost, BuildParseRoundTrip) {
  Fixture f;
  r_info_t* a = rtcp_insert_ssrc(f.s, OWN);
  r_info_t* b = rtcp_insert_ssrc(f.s, 0x0B);
  a->lifetime = b->lifetime = 1;
  ASSERT_EQ(rtcp_set_snd_lost(f.s, OWN, 0x40000000u), 1);
  ASSERT_EQ(rtcp_set_snd_lost2(f.s, OWN, 0x20000000u, 0x10000000u), 1);
  EXPECT_EQ(rtcp_set_snd_lost(f.s, 0x77, 1), -1);  // no such source
  uint8_t buf[128];
  // 8 bytes of header and SSRC, 8 of name and entry count, then 2 entries of 8 bytes make 32. The
  // pair format below has 12-byte entries, so 16 + 2 * 12 = 40.
  ASSERT_EQ(rtcp_create_app_lost(f.s, buf, sizeof buf, 2), 32);
  ASSERT_EQ(rtcp_create_app_lost2(f.s, buf + 32, sizeof buf - 32, 2), 40);
  EXPECT_EQ(buf[32], 0x86);  // subtype 6

  auto info = std::make_unique<rtcp_pkt_info_t>();
  std::unique_ptr<uint8_t[]> p(new uint8_t[24]);
  memcpy(p.get(), buf + 8, 24);
  ASSERT_EQ(rtcpapp_lost_parse(OWN, p.get(), 24, info.get()), 24);
  EXPECT_EQ(info->st_los, 0x40000000u);
  EXPECT_EQ(info->bl_own_ssrc, 1u);
  std::unique_ptr<uint8_t[]> q(new uint8_t[32]);
  memcpy(q.get(), buf + 40, 32);
  ASSERT_EQ(rtcpapp_lost2_parse(OWN, q.get(), 32, info.get()), 32);
  EXPECT_EQ(info->st_los2[0], 0x20000000u);
  EXPECT_EQ(info->st_los2[1], 0x10000000u);

  // Two entries for us: the later one counts.
  const uint8_t two[24] = {'T', 'U', 'L', 'O', 0, 0, 0, 2, 0x0A, 0x0A, 0x0A, 0x0A, 0, 0, 0, 1,
                           0x0A, 0x0A, 0x0A, 0x0A, 0, 0, 0, 2};
  ASSERT_EQ(rtcpapp_lost_parse(OWN, two, 24, info.get()), 24);
  EXPECT_EQ(info->st_los, 2u);
}

TEST(RtcpAppLost, CountsMustMatchTheBlocks) {
  Fixture f;
  r_info_t* a = rtcp_insert_ssrc(f.s, OWN);
  a->lifetime = 1;
  rtcp_insert_ssrc(f.s, 0x0B)->lifetime = 1;
  uint8_t buf[128];
  testing::internal::CaptureStderr();
  EXPECT_EQ(rtcp_create_app_lost(f.s, buf, sizeof buf, -1), -1);
  // More sources than blocks: never written past the packet it sized.
  memset(buf, 0xEE, sizeof buf);
  // One block sizes the packet at 16 + 8 = 24 bytes, so byte 24 is the first one past it and must
  // keep the 0xEE fill.
  EXPECT_EQ(rtcp_create_app_lost(f.s, buf, sizeof buf, 1), -1);
  EXPECT_EQ(buf[24], 0xEE);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("rr_blk_cnt < 0. rr_blk_cnt:-1"));
  EXPECT_THAT(err, HasSubstr("ulost_cnt 2 is not equal to rr_blk_cnt 1"));
  // ST_LOS2 has no such check; missing entries are zero.
  ASSERT_EQ(rtcp_create_app_lost2(f.s, buf, sizeof buf, 3), 52);
  // With 16 + 3 * 12 = 52 bytes, the third entry spans bytes 40 to 51: its SSRC is at 40 and its
  // second value at 48.
  EXPECT_EQ(tulo::get_be32(buf + 40), 0u);
  EXPECT_EQ(tulo::get_be32(buf + 48), 0u);
}

TEST(RtcpAppLost, ParseRefusals) {
  // The count 0x15555556 is 357913942, which needs 8 + 12 * 357913942 = 4294967312 bytes. Cut to
  // 32 bits that would be 16, so the logged size shows that the sum is kept wider.
  const uint8_t p[12] = {'T', 'U', 'L', 'O', 0x15, 0x55, 0x55, 0x56, 0, 0, 0, 0};
  auto info = std::make_unique<rtcp_pkt_info_t>();
  testing::internal::CaptureStderr();
  EXPECT_EQ(rtcpapp_lost_parse(OWN, p, 4, info.get()), -1);
  EXPECT_EQ(rtcpapp_lost2_parse(OWN, p, 12, info.get()), -1);  // 8 + 12n wraps in 32 bits
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("plsize:4 < APP_EN_HDR:8"));
  EXPECT_THAT(err, HasSubstr("plsize:12 is not enough for ent_num:357913942 req_size:4294967312"));
}

TEST(RtcpAppLost, ReportedLossMaxima) {
  Fixture f;
  r_info_t* a = rtcp_insert_ssrc(f.s, 1);
  r_info_t* b = rtcp_insert_ssrc(f.s, 2);
  // A nonzero receive time marks the source as having reported, which the maxima require.
  tmv_get(&a->tmv_rr_rcv);
  tmv_get(&b->tmv_rr_rcv);
  rtcp_set_lost(a, 0x40000000u);
  rtcp_set_lost(b, 0x80000000u);
  rtcp_set_lost2(a, 0xC0000000u, 0);
  rtcp_set_lost2(b, 0x40000000u, 0x40000000u);
  // The stored value is a fraction of 2^32: 0x40000000 / 2^32 = 0.25.
  EXPECT_DOUBLE_EQ(rtcp_get_lost(a), 0.25);
  EXPECT_DOUBLE_EQ(rtcp_get_lost_max(f.s), 0.5);
  double x = 0, y = 0;
  ASSERT_EQ(rtcp_get_lost2_max(f.s, &x, &y), 1);
  // Each half of the pair has its own maximum: 0.75 comes from a, 0.25 from b.
  EXPECT_DOUBLE_EQ(x, 0.75);
  EXPECT_DOUBLE_EQ(y, 0.25);
  ASSERT_EQ(rtcp_get_lost2(a, &x, &y), 1);  // one source's own pair
  EXPECT_DOUBLE_EQ(x, 0.75);
  EXPECT_DOUBLE_EQ(y, 0.0);
  EXPECT_EQ(rtcp_get_lost2(nullptr, &x, &y), -1);
  b->tmv_rr_rcv = {0, 0};  // no report about us: not counted
  EXPECT_DOUBLE_EQ(rtcp_get_lost_max(f.s), 0.25);
}

}  // namespace
