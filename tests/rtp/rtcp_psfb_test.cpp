/*
 * Checks the writers and readers of RTCP payload-specific feedback packets against bytes written
 * out by hand. The write tests build a packet from OWN to PEER, compare it whole, and expect -1
 * for a short buffer, an unknown kind or missing values. The parse tests read the feedback part
 * from heap blocks and hold that a failed parse leaves the caller's variables untouched. Error
 * lines go to stderr, so it is captured around the calls that are meant to fail.
 */
#include "tulo/rtp/rtcp_psfb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using ::testing::HasSubstr;

namespace rtcp_psfb_test {
namespace {

constexpr uint32_t OWN = 0x11111111u;
constexpr uint32_t PEER = 0x22222222u;

TEST(RtcpPsfb, WriteEveryFormByteExact) {
  // First value lands in 16 bits on the wire, so 0x1234 becomes the bytes 0x12 0x34 at the start
  // of the last eight.
  const uint32_t ack[2] = {0x1234, 0};
  // Sequence number first, then ROC: the packet ends in 0xBE 0xEF followed by 1 2 3 4.
  const uint32_t roc[2] = {0xBEEF, 0x01020304u};
  struct Case {
    const char* what;
    uint32_t kind, app;
    const uint32_t* vals;
    // Bytes 2 and 3 hold the length in 32-bit words minus one: the 12-byte PLI is three words, so
    // 2. The first byte is version 2 in the top bits plus the format, 0x81 for format 1.
    std::vector<uint8_t> want;
  } cases[] = {
      {"PLI", RTCP_PSFB_KIND_PLI, 0, nullptr, {0x81, 206, 0, 2, 0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22}},
      {"FIR",
       RTCP_PSFB_KIND_FIR,
       0,
       nullptr,
       {0x84, 206, 0, 4, 0x11, 0x11, 0x11, 0x11, 0, 0, 0, 0, 0x22, 0x22, 0x22, 0x22, 0xFE, 0, 0, 0}},
      {"receive acknowledgement",
       RTCP_PSFB_KIND_ACK,
       0,
       ack,
       {0x8A, 206, 0, 5, 0x11, 0x11, 0x11, 0x11, 0, 0, 0, 0, 0x22, 0x22, 0x22, 0x22, 0x12, 0x34, 0, 0, 0, 0, 0, 0}},
      {"ROC request",
       RTCP_PSFB_KIND_APP,
       PSFB_APP_ROC_REQ,
       nullptr,
       {0x8F, 206, 0, 3, 0x11, 0x11, 0x11, 0x11, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"ROC",
       RTCP_PSFB_KIND_APP,
       PSFB_APP_ROC,
       roc,
       {0x8F, 206, 0, 4, 0x11, 0x11, 0x11, 0x11, 0, 0, 0, 0, 0, 1, 0xBE, 0xEF, 1, 2, 3, 4}},
  };
  for (auto& c : cases) {
    uint8_t b[RTCP_PSFB_MAX_SIZE];
    // The fill marks untouched memory: after a 12-byte PLI, b[12] must still read 0xEE.
    memset(b, 0xEE, sizeof b);
    ASSERT_EQ(rtcppsfb_write(b, sizeof b, OWN, c.kind, c.app, PEER, 0xFE, c.vals),
              static_cast<int32_t>(c.want.size()))
        << c.what;
    EXPECT_EQ(std::vector<uint8_t>(b, b + c.want.size()), c.want) << c.what;
    EXPECT_EQ(b[c.want.size()], 0xEE) << c.what << ": wrote past its size";
    testing::internal::CaptureStderr();
    // One byte less than the packet needs, 11 for the PLI, must be refused and not cut short.
    EXPECT_EQ(rtcppsfb_write(b, static_cast<int32_t>(c.want.size()) - 1, OWN, c.kind, c.app, PEER, 0, c.vals), -1)
        << c.what;
    testing::internal::GetCapturedStderr();
  }
}

TEST(RtcpPsfb, WriteRefusesUnknownKinds) {
  uint8_t b[RTCP_PSFB_MAX_SIZE];
  // Values are supplied here so that the first three refusals can only come from the kind or app
  // type.
  const uint32_t v[2] = {0, 0};
  testing::internal::CaptureStderr();
  EXPECT_EQ(rtcppsfb_write(b, sizeof b, OWN, 5, 0, PEER, 0, v), -1);
  EXPECT_EQ(rtcppsfb_write(b, sizeof b, OWN, 0, 0, PEER, 0, v), -1);
  EXPECT_EQ(rtcppsfb_write(b, sizeof b, OWN, RTCP_PSFB_KIND_APP, 2, PEER, 0, v), -1);
  // The forms that carry caller values refuse to build without them.
  EXPECT_EQ(rtcppsfb_write(b, sizeof b, OWN, RTCP_PSFB_KIND_ACK, 0, PEER, 0, nullptr), -1);
  EXPECT_EQ(rtcppsfb_write(b, sizeof b, OWN, RTCP_PSFB_KIND_APP, PSFB_APP_ROC, PEER, 0, nullptr), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("Invalid type:5"));
  EXPECT_THAT(err, HasSubstr("Invalid type:0"));
  EXPECT_THAT(err, HasSubstr("Invalid app type:2"));
}

TEST(RtcpPsfb, AckParse) {
  std::unique_ptr<uint8_t[]> fci(new uint8_t[12]);
  rtcppsfb_ack_write(fci.get(), PEER, 700, 0);
  uint32_t ssrc = 0, first = 0, second = 0;
  ASSERT_EQ(rtcppsfb_ack_parse(fci.get(), 12, &ssrc, &first, &second), 1);
  EXPECT_EQ(ssrc, PEER);
  EXPECT_EQ(first, 700u);
  EXPECT_EQ(second, 32u);  // 0 reads as 32
  // The caller may pass nullptr for outputs it does not want.
  rtcppsfb_ack_write(fci.get(), PEER, 1, 5);
  ASSERT_EQ(rtcppsfb_ack_parse(fci.get(), 12, nullptr, nullptr, &second), 1);
  EXPECT_EQ(second, 5u);
  // 77 shows whether the 11-byte input, one byte short, writes to the output before it fails.
  second = 77;
  EXPECT_EQ(rtcppsfb_ack_parse(fci.get(), 11, &ssrc, &first, &second), -1);
  EXPECT_EQ(second, 77u);
}

TEST(RtcpPsfb, AppParse) {
  struct Case {
    const char* what;
    std::vector<uint8_t> fci;
    int32_t want;
    uint32_t roc;
    uint16_t seq;
  } cases[] = {
      {"ROC request leaves ROC and seq", {0, 0, 0, 0}, 0, 99, 98},
      {"ROC", {0, 1, 0x12, 0x34, 0, 0, 1, 0}, 1, 256, 0x1234},
      {"ROC cut off", {0, 1, 0x12, 0x34, 0, 0, 1}, -1, 99, 98},
      {"shorter than a word", {0, 0, 0}, -1, 99, 98},
      {"unknown type", {0, 9, 0, 0}, 9, 99, 98},
  };
  for (auto& c : cases) {
    // The block has exactly the input's size, so a memory checker can notice a read past a cut-off
    // input.
    std::unique_ptr<uint8_t[]> fci(new uint8_t[c.fci.size()]);
    memcpy(fci.get(), c.fci.data(), c.fci.size());
    // Start values no case parses to; a case that expects 55, 99 or 98 back proves that the output
    // was not written.
    uint32_t type = 55, roc = 99;
    uint16_t seq = 98;
    EXPECT_EQ(rtcppsfb_app_parse(fci.get(), static_cast<int32_t>(c.fci.size()), &type, &roc, &seq), c.want)
        << c.what;
    EXPECT_EQ(roc, c.roc) << c.what;
    EXPECT_EQ(seq, c.seq) << c.what;
    // On success the return value and the type output agree, also for the unknown type 9.
    EXPECT_EQ(type, c.want < 0 ? 55u : static_cast<uint32_t>(c.want)) << c.what;
  }
}

TEST(RtcpPsfb, FirSprint) {
  rtcp_fir_t fir{PEER, 7, {0, 0, 0}};
  char line[80];
  EXPECT_GT(rtcpfir_sprint(&fir, line, sizeof line), 0);
  // 572662306 is PEER, 0x22222222, in decimal.
  EXPECT_STREQ(line, "RTCP_FIR_FCI:ssrc: 572662306 seq: 7 reserved: 000000");
}

}  // namespace
}  // namespace rtcp_psfb_test
