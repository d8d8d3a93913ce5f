/*
 * Writes a goodbye packet for one source, then parses records whose source count and length
 * disagree. The number of sources returned is the smallest of the count, what the length holds and
 * the caller's limit.
 */
#include "tulo/rtp/rtcp_bye.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(RtcpBye, WriteIsByteExact) {
  uint8_t b[8];
  ASSERT_EQ(rtcpbye_write(b, sizeof b, 0xCAFEBABEu), 8);
  const uint8_t want[8] = {0x81, 203, 0, 1, 0xCA, 0xFE, 0xBA, 0xBE};
  EXPECT_EQ(memcmp(b, want, 8), 0);
  EXPECT_EQ(rtcpbye_write(b, 7, 1), -1);
}

TEST(RtcpBye, ParseStaysInsideTheLength) {
  struct Case {
    const char* what;
    uint8_t count;
    int32_t plsize;
    uint32_t max;
    uint32_t want;
  } cases[] = {
      {"single source", 1, 0, 31, 1},
      {"count 31, length holds one", 31, 0, 31, 1},
      {"count 3, length holds two", 3, 4, 31, 2},
      {"count 2, reason text behind", 2, 12, 31, 2},
      {"count 0", 0, 8, 31, 0},
      {"capped by the caller", 5, 16, 3, 3},
  };
  auto info = std::make_unique<rtcp_pkt_info_t>();
  for (auto& c : cases) {
    memset(info.get(), 0, sizeof *info);
    info->ic = c.count;
    info->tp = RTCP_PT_BYE;
    info->ssrc = 100;
    info->plsize = c.plsize;
    // The first source is the record's own ssrc, and each 4 payload bytes add one more, so a
    // plsize of 4 holds 1 + 4 / 4 = 2. All 8 words are filled whatever plsize says, so reading too
    // far would show up as a larger n.
    for (uint32_t i = 0; i < 8; i++) rtcp_write_u32(info->payload + 4 * i, 101 + i);
    uint32_t ssrcs[31] = {};
    uint32_t n = rtcpbye_parse(info.get(), ssrcs, c.max);
    EXPECT_EQ(n, c.want) << c.what;
    for (uint32_t i = 0; i < n; i++) EXPECT_EQ(ssrcs[i], 100 + i) << c.what;
  }
}

}  // namespace
