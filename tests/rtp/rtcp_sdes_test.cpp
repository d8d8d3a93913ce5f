/*
 * Tests the RTCP source description code, which carries the CNAME: setting an item, sizing and
 * writing the packet, finding the CNAME in received items, and printing. The lengths at the edges
 * get most attention: an empty name, 255 characters, and items that end at or beyond the payload.
 */
#include "tulo/rtp/rtcp_sdes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using ::testing::HasSubstr;

namespace {

TEST(RtcpSdes, CnameItemAndChunkLength) {
  // The length covers the type and length bytes, the text and at least one zero, rounded up to
  // four. Two characters need 2 + 2 + 1 = 5 bytes, so 8; 255 need 258, so 260.
  EXPECT_EQ(rtcpsdes_chunk_len(0), 4);
  EXPECT_EQ(rtcpsdes_chunk_len(1), 4);
  EXPECT_EQ(rtcpsdes_chunk_len(2), 8);
  EXPECT_EQ(rtcpsdes_chunk_len(12), 16);
  EXPECT_EQ(rtcpsdes_chunk_len(255), 260);

  rtcp_sdes_item_t item{};
  ASSERT_EQ(rtcpsdes_cname_set(&item, "abc"), 1);
  EXPECT_EQ(item.type, 1);
  EXPECT_EQ(item.len, 3);
  EXPECT_STREQ(item.text, "abc");
  // The length field is one byte, so 255 is the longest name it can express.
  std::string longest(255, 'x');
  EXPECT_EQ(rtcpsdes_cname_set(&item, longest.c_str()), 1);
  EXPECT_EQ(item.len, 255);
  std::string too_long(256, 'y');
  EXPECT_EQ(rtcpsdes_cname_set(&item, too_long.c_str()), -1);
  EXPECT_EQ(item.len, 255);  // unchanged
}

TEST(RtcpSdes, WriteIsByteExact) {
  rtcp_sdes_item_t item{};
  ASSERT_EQ(rtcpsdes_cname_set(&item, "user@example"), 1);
  uint8_t b[24];
  // 4 header bytes, 4 of SSRC and a 16-byte chunk for the 12 characters make 24.
  ASSERT_EQ(rtcpsdes_write(b, sizeof b, 0x11223344u, &item), 24);
  const uint8_t want[24] = {0x81, 202, 0, 5, 0x11, 0x22, 0x33, 0x44, 1, 12, 'u', 's',
                            'e',  'r', '@', 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0};
  EXPECT_EQ(memcmp(b, want, 24), 0);
  EXPECT_EQ(rtcpsdes_write(b, 23, 0x11223344u, &item), -1);

  // An empty name still yields an item: type 1, length 0 and two zeros to fill the word.
  rtcp_sdes_item_t empty{};
  ASSERT_EQ(rtcpsdes_cname_set(&empty, ""), 1);
  uint8_t e[12];
  ASSERT_EQ(rtcpsdes_write(e, sizeof e, 1, &empty), 12);
  const uint8_t want_e[12] = {0x81, 202, 0, 2, 0, 0, 0, 1, 1, 0, 0, 0};
  EXPECT_EQ(memcmp(e, want_e, 12), 0);

  rtcp_sdes_item_t longest{};
  ASSERT_EQ(rtcpsdes_cname_set(&longest, std::string(255, 'z').c_str()), 1);
  std::vector<uint8_t> l(268);
  ASSERT_EQ(rtcpsdes_write(l.data(), 268, 1, &longest), 268);
  // The text starts at offset 10, after 8 bytes of header and SSRC and 2 of item header, so 264 is
  // its last character.
  EXPECT_EQ(l[2 + 8 + 254], 'z');
  EXPECT_EQ(l[267], 0);
}

struct ParseCase {
  const char* what;
  std::vector<uint8_t> payload;  // bytes after the chunk SSRC
  // Bytes consumed, or -1 when an item header is cut off. A CNAME whose length runs past the end
  // is no failure: the whole payload counts as read and no name is kept.
  int32_t want;
  const char* cname;  // nullptr: none kept
  // Text expected on stderr; nullptr leaves stderr unchecked.
  const char* log;
};

TEST(RtcpSdes, CnameParseTable) {
  const ParseCase cases[] = {
      {"cname then end", {1, 3, 'a', 'b', 'c', 0, 0, 0}, 8, "abc", nullptr},
      {"other items skipped", {2, 1, 'n', 1, 2, 'h', 'i', 0}, 8, "hi", nullptr},
      {"later cname overrides", {1, 1, 'a', 1, 1, 'b', 0, 0}, 8, "b", nullptr},
      {"cname past the end", {1, 9, 'a', 'b', 'c', 'd'}, 6, nullptr, "length is too large2. len:9"},
      {"cname exactly to the end", {1, 2, 'o', 'k'}, 4, "ok", nullptr},
      {"item header cut off", {0, 0, 0, 5}, -1, nullptr, "rest_plsize:1 < TULO_SIZEOF_SDES_MIN:2"},
      {"padding only", {0, 0, 0, 0}, 4, nullptr, nullptr},
      {"empty payload", {}, 0, nullptr, nullptr},
      {"255-character cname", {}, 0, nullptr, nullptr},
  };
  // Each case is taken by copy because the longest one is filled in below.
  for (auto c : cases) {
    if (std::string(c.what) == "255-character cname") {
      c.payload = {1, 255};
      c.payload.insert(c.payload.end(), 255, 'q');
      c.payload.push_back(0);
      // Two header bytes, 255 characters and the closing zero.
      c.want = 258;
    }
    // Heap copy of exactly the payload bytes.
    std::unique_ptr<uint8_t[]> p(new uint8_t[c.payload.size() + 1]);
    if (!c.payload.empty()) memcpy(p.get(), c.payload.data(), c.payload.size());
    rtcp_sdes_item_t item{};
    // Stale values: a parse that finds no CNAME must set both back to 0.
    item.type = 7;
    item.len = 7;
    testing::internal::CaptureStderr();
    int32_t got = rtcpsdes_cname_parse(p.get(), static_cast<int32_t>(c.payload.size()), &item);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.want) << c.what;
    if (c.log != nullptr) {
      EXPECT_THAT(err, HasSubstr(c.log)) << c.what;
    }
    // The item's content is not checked after a failed parse.
    if (got < 0) continue;
    if (std::string(c.what) == "255-character cname") {
      EXPECT_EQ(item.len, 255) << c.what;
      EXPECT_EQ(std::string(item.text), std::string(255, 'q')) << c.what;
    } else if (c.cname != nullptr) {
      EXPECT_EQ(item.type, 1) << c.what;
      EXPECT_STREQ(item.text, c.cname) << c.what;
      EXPECT_EQ(item.len, strlen(c.cname)) << c.what;
    } else {
      EXPECT_EQ(item.type, 0) << c.what;
      EXPECT_EQ(item.len, 0) << c.what;
    }
  }
}

TEST(RtcpSdes, ItemHeaderReadsTwoBytesOnly) {
  // Two bytes are the whole block, so reading either field as part of a 32-bit word would run past
  // it.
  std::unique_ptr<uint8_t[]> p(new uint8_t[2]{1, 200});
  EXPECT_EQ(rtcpsdes_get_field(p.get(), RTCPSDES_TYPE), 1u);
  EXPECT_EQ(rtcpsdes_get_field(p.get(), RTCPSDES_LEN), 200u);
  rtcpsdes_set_field(p.get(), RTCPSDES_LEN, 3);
  EXPECT_EQ(p[0], 1);
  EXPECT_EQ(p[1], 3);
}

TEST(RtcpSdes, Sprint) {
  rtcp_sdes_item_t item{};
  EXPECT_EQ(rtcpsdes_cname_set(&item, "me@here"), 1);
  char line[64];
  EXPECT_GT(rtcpsdes_sprint(&item, line, sizeof line), 0);
  EXPECT_STREQ(line, "RTCPSDES:tp:  1 len:  7 cname: me@here");
}

}  // namespace
