/*
 * Takes one 24-byte RTCP report block from struct to wire and back, then through both text
 * printers, and checks that the parser accepts no other size. The loss fraction and the loss count
 * share one 32-bit word, so the test changes one and checks the other.
 */
#include "tulo/rtp/rtcp_rr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

using ::testing::HasSubstr;

namespace {

TEST(RtcpRr, WriteParseRoundTrip) {
  std::unique_ptr<uint8_t[]> b(new uint8_t[24]);
  // Filling with 0xFF makes the zero bytes of the expected block prove that the writer stored
  // them.
  memset(b.get(), 0xFF, 24);
  // c_lost of -1 in 24 bits, fraction 0x40
  rtcp_rr_info_t rr{0, 0x01020304u, 0x40, 0xFFFFFFFFu, 0x00010005u, 17, 0xAABBCCDDu, 0x00018000u, 0};
  rtcprr_info_write(b.get(), &rr);
  const uint8_t want[24] = {1, 2, 3, 4, 0x40, 0xFF, 0xFF, 0xFF, 0, 1, 0, 5,
                            0, 0, 0, 17, 0xAA, 0xBB, 0xCC, 0xDD, 0, 1, 0x80, 0};
  EXPECT_EQ(memcmp(b.get(), want, 24), 0);
  EXPECT_EQ(rtcprr_get_field(b.get(), RTCPRR_F_LOST), 0x40u);
  // The struct's 0xFFFFFFFF is cut to the field's 24 bits, so it reads back as 0xFFFFFF.
  EXPECT_EQ(rtcprr_get_field(b.get(), RTCPRR_C_LOST), 0xFFFFFFu);
  rtcprr_set_field(b.get(), RTCPRR_C_LOST, 3);
  EXPECT_EQ(b[4], 0x40);  // fraction kept

  rtcp_rr_info_t got{};
  ASSERT_EQ(rtcprr_parse(b.get(), 24, &got), 24);
  EXPECT_EQ(got.p_ssrc, 0x01020304u);
  EXPECT_EQ(got.f_lost, 0x40);
  EXPECT_EQ(got.c_lost, 3u);
  EXPECT_EQ(got.em_seq, 0x00010005u);
  EXPECT_EQ(got.jitter, 17u);
  EXPECT_EQ(got.lsr, 0xAABBCCDDu);
  EXPECT_EQ(got.dlsr, 0x00018000u);

  char line[160], raw[160];
  EXPECT_GT(rtcprr_sprint(&got, line, sizeof line), 0);
  EXPECT_STREQ(line,
               "RTCPRR:p_ssrc:  16909060 f_lost: 64 c_lost:        3 em_seq     65541 jitter        17 lsr "
               "2864434397 dlsr     98304");
  // Prints straight from the wire bytes and must give the same text as the parsed struct.
  EXPECT_GT(rtcprr_raw_sprint(b.get(), raw, sizeof raw), 0);
  EXPECT_STREQ(raw, line);
}

TEST(RtcpRr, ParseNeedsExactlyTwentyFourBytes) {
  uint8_t b[28] = {};
  rtcp_rr_info_t rr{};
  // 9 must survive both refusals: a wrong size leaves the output alone.
  rr.p_ssrc = 9;
  testing::internal::CaptureStderr();
  EXPECT_EQ(rtcprr_parse(b, 20, &rr), -1);
  EXPECT_EQ(rtcprr_parse(b, 28, &rr), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("rtcprr_parse: plsize:20 != TULO_SIZEOF_RR:24"));
  EXPECT_THAT(err, HasSubstr("rtcprr_parse: plsize:28 != TULO_SIZEOF_RR:24"));
  EXPECT_EQ(rr.p_ssrc, 9u);
}

}  // namespace
