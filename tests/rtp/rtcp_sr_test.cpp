/*
 * Round-trips the 20-byte RTCP sender info through the writer, field accessors, parser and
 * one-line printer, then checks that the parser turns down payload lengths of 0, 16 and 24 and
 * leaves mntp alone.
 */
#include "tulo/rtp/rtcp_sr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

using ::testing::HasSubstr;

namespace {

TEST(RtcpSr, WriteParseRoundTrip) {
  // Exactly the 20 sender-info bytes on the heap: a read past them fails
  // under ASan.
  std::unique_ptr<uint8_t[]> b(new uint8_t[20]);
  rtcpsr_write(b.get(), 0x83AA7E80u, 0x80000000u, 0xDEADBEEFu, 7, 0x01020304u);
  const uint8_t want[20] = {0x83, 0xAA, 0x7E, 0x80, 0x80, 0, 0, 0, 0xDE, 0xAD,
                            0xBE, 0xEF, 0,    0,    0,    7, 1, 2, 3,    4};
  EXPECT_EQ(memcmp(b.get(), want, 20), 0);
  EXPECT_EQ(rtcpsr_get_field(b.get(), RTCPSR_RTP_TS), 0xDEADBEEFu);
  // Changes the count from 7 to 8 after the byte comparison, so the parse below yields 8 if the
  // setter wrote into the same word, in the same byte order, that the parser reads.
  rtcpsr_set_field(b.get(), RTCPSR_PKT_CNT, 8);

  rtcp_sr_info_t sr{};
  ASSERT_EQ(rtcpsr_parse(b.get(), 20, &sr), 20);
  EXPECT_EQ(sr.mntp, 0x83AA7E80u);
  EXPECT_EQ(sr.lntp, 0x80000000u);
  EXPECT_EQ(sr.rtp_ts, 0xDEADBEEFu);
  EXPECT_EQ(sr.pkt_cnt, 8u);
  EXPECT_EQ(sr.octet_cnt, 0x01020304u);

  char line[128];
  EXPECT_GT(rtcpsr_sprint(&sr, line, sizeof line), 0);
  EXPECT_STREQ(line, "RTCPSR:mntp: 2208988800 lntp: 2147483648 rtp_ts: 3735928559 pkt_cnt         8 octet_cnt  16909060");
}

TEST(RtcpSr, ParseNeedsExactlyTwentyBytes) {
  uint8_t b[24] = {};
  for (int32_t plsize : {0, 16, 24}) {
    // Nonzero start values let the mntp check tell an untouched struct from one cleared before the
    // length test.
    rtcp_sr_info_t sr{1, 2, 3, 4, 5};
    testing::internal::CaptureStderr();
    EXPECT_EQ(rtcpsr_parse(b, plsize, &sr), -1);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("rtcpsr_parse: plsize:" + std::to_string(plsize) + " != TULO_SIZEOF_SR:20"));
    EXPECT_EQ(sr.mntp, 1u);
  }
}

}  // namespace
