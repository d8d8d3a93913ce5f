/*
 * Checks both directions of the AAC payload format: a buffer of ADTS frames is split into RTP
 * payloads, and the payloads are joined back into the same bytes. Sending takes one
 * aac_pkt_setframe and then repeated aac_pkt_packet calls until the last flag is set; receiving
 * feeds each payload in order to aac_pkt_parse. The aac_pkt_t carries the progress between calls,
 * so the refusal tests also look at what a failed call leaves behind.
 */
#include "tulo/media/enc/aac_pkt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using ::testing::HasSubstr;

namespace {

using Bytes = std::vector<uint8_t>;

// One ADTS frame of len bytes (7-byte header without CRC, then data).
Bytes adts(int len, uint8_t fill = 0x5A) {
  // The 13-bit ADTS length, header included, is spread over three bytes: the top 2 bits in f[3],
  // the middle 8 in f[4] and the low 3 in f[5]. For 1346 that gives 0x80, 0xA8 and 0x5F. len must
  // be at least 7, or the header writes run past the vector.
  Bytes f(static_cast<size_t>(len), fill);
  f[0] = 0xFF;
  f[1] = 0xF1;
  f[2] = 0x50;
  f[3] = static_cast<uint8_t>(0x80 | ((len >> 11) & 0x03));
  f[4] = static_cast<uint8_t>(len >> 3);
  f[5] = static_cast<uint8_t>((len & 7) << 5 | 0x1F);
  f[6] = 0xFC;
  return f;
}

Bytes concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct State {
  State() : st(aac_pkt_init()) {}
  ~State() { aac_pkt_fin(st); }
  // Returns no packets when the frame is refused, so callers check for an empty result. The guard
  // ends the loop if the last flag never comes.
  std::vector<Bytes> run(const Bytes& frame) {
    std::vector<Bytes> out;
    if (aac_pkt_setframe(st, frame.data(), static_cast<int32_t>(frame.size())) != 1) return out;
    for (int guard = 0; guard < 100; guard++) {
      // Larger than the 1350-byte packets the tests expect, so the split comes from the
      // packetizer's own limit and not from this capacity.
      uint8_t buf[1500 - 12];
      int32_t last = 0;
      int32_t len = aac_pkt_packet(st, buf, sizeof buf, &last);
      EXPECT_GT(len, 0);
      if (len <= 0) break;
      out.emplace_back(buf, buf + len);
      if (last) break;
    }
    return out;
  }
  aac_pkt_t* st;
};

std::vector<size_t> sizes(const std::vector<Bytes>& pkts) {
  std::vector<size_t> s;
  for (const auto& p : pkts) s.push_back(p.size());
  return s;
}

// A payload is 2 bytes of AU-headers-length, 2 bytes of AU header per ADTS frame, then data. One
// frame thus leaves 1350 - 4 = 1346 data bytes, and 3000 splits into 1346, 1346 and 308, each with
// 4 bytes in front.
TEST(AacPkt, PacketSizes) {
  struct Case {
    const char* what;
    Bytes frame;
    std::vector<size_t> expect;
  } cases[] = {
      {"1346 bytes fill one packet", adts(1346), {1350}},
      {"1347 bytes need two", adts(1347), {1350, 5}},
      {"3000 bytes", adts(3000), {1350, 1350, 312}},
      {"two frames", concat({adts(200), adts(300)}), {506}},
      {"empty frame", {}, {2}},
  };
  for (const auto& c : cases) {
    State s;
    EXPECT_EQ(sizes(s.run(c.frame)), c.expect) << c.what;
  }
}

TEST(AacPkt, AuHeaders) {
  State s;
  Bytes frame = concat({adts(200, 1), adts(300, 2)});
  auto pkts = s.run(frame);
  ASSERT_EQ(pkts.size(), 1u);
  // 0x0020 is 32 bits, two AU headers. Each holds the size shifted left by 3 and the position in
  // the low bits: 200 * 8 + 0 = 0x0640 and 300 * 8 + 1 = 0x0961.
  EXPECT_EQ(Bytes(pkts[0].begin(), pkts[0].begin() + 6), (Bytes{0x00, 0x20, 0x06, 0x40, 0x09, 0x61}));
  EXPECT_EQ(Bytes(pkts[0].begin() + 6, pkts[0].end()), frame);

  // Sixteen frames: 256 bits of AU headers, positions counted mod 8.
  std::vector<Bytes> parts(16, adts(20));
  auto p16 = s.run(concat(parts));
  ASSERT_EQ(p16.size(), 1u);
  EXPECT_EQ(p16[0][0], 0x01);
  EXPECT_EQ(p16[0][1], 0x00);
  for (int k = 0; k < 16; k++) {
    uint16_t h = static_cast<uint16_t>(p16[0][2 + 2 * k] << 8 | p16[0][3 + 2 * k]);
    EXPECT_EQ(h >> 3, 20);
    EXPECT_EQ(h & 7, k % 8);
  }
  EXPECT_EQ(p16[0].size(), 2u + 32u + 320u);

  // Every packet of a fragmented frame carries the full AU header.
  auto big = s.run(adts(3000));
  // The size stays that of the whole frame, 3000 * 8 = 0x5DC0, not of the fragment, so a receiver
  // can tell when the frame is complete.
  for (const auto& p : big) EXPECT_EQ(Bytes(p.begin(), p.begin() + 4), (Bytes{0x00, 0x10, 0x5D, 0xC0}));
}

TEST(AacPkt, ParseRebuildsTheFrame) {
  struct Case {
    const char* what;
    Bytes frame;
  } cases[] = {
      {"3000 bytes", adts(3000, 0x33)},
      {"two frames", concat({adts(200, 1), adts(300, 2)})},
      {"585 smallest frames", concat(std::vector<Bytes>(585, adts(7)))},
  };
  for (const auto& c : cases) {
    State tx, rx;
    auto pkts = tx.run(c.frame);
    ASSERT_FALSE(pkts.empty()) << c.what;
    std::vector<int32_t> got;
    for (const auto& p : pkts) got.push_back(aac_pkt_parse(rx.st, nullptr, p.data(), static_cast<int32_t>(p.size())));
    // The parser answers 0 while data is still missing and the full byte count with the packet
    // that completes the frame.
    std::vector<int32_t> want(pkts.size() - 1, 0);
    want.push_back(static_cast<int32_t>(c.frame.size()));
    EXPECT_EQ(got, want) << c.what;
    EXPECT_EQ(Bytes(rx.st->frame, rx.st->frame + c.frame.size()), c.frame) << c.what;
  }
}

TEST(AacPkt, ManySmallFramesStayWithinThePayload) {
  // 585 ADTS frames of 7 bytes: 1172 bytes of AU headers in every packet,
  // so only 178 data bytes fit each 1350-byte payload.
  State s;
  auto pkts = s.run(concat(std::vector<Bytes>(585, adts(7))));
  ASSERT_EQ(pkts.size(), 24u);
  for (const auto& p : pkts) {
    EXPECT_LE(p.size(), AAC_PKT_MAX_PAYLOAD);
    EXPECT_EQ(p[0] << 8 | p[1], 585 * 16);
  }
  EXPECT_EQ(pkts[0].size(), 1350u);
  // 23 packets carry 23 * 178 = 4094 of the 4095 bytes, so the last one holds a single data byte
  // behind its headers.
  EXPECT_EQ(pkts.back().size(), 1172u + 4095u - 23u * 178u);
}

TEST(AacPkt, RefusesFramesItCannotDescribe) {
  Bytes zero_len = adts(100);
  zero_len[3] = 0x80;
  zero_len[4] = 0;
  zero_len[5] = 0x1F;  // length 0: the walk would never advance
  Bytes short_len = adts(100);
  short_len[4] = 0;
  short_len[5] = 5 << 5;  // length 5, below the header
  Bytes past_end = adts(100);
  past_end.resize(60);  // the header still says 100
  Bytes tail = concat({adts(50), Bytes{0xFF, 0xF1, 0x50}});  // 3 stray bytes after a frame
  struct Case {
    const char* what;
    Bytes frame;
    int32_t size;
    const char* log;
  } cases[] = {
      {"ADTS length 0", zero_len, 100, "bad ADTS frame length 0 at byte 0 of 100"},
      {"ADTS length below the header", short_len, 100, "bad ADTS frame length 5 at byte 0"},
      {"ADTS length past the end", past_end, 60, "bad ADTS frame length 100 at byte 0 of 60"},
      {"stray bytes after the last frame", tail, 53, "bad ADTS frame length 0 at byte 50 of 53"},
      {"size above 4096", adts(100), 4097, "aac_pkt_setframe: illegal frame size 4097"},
      {"negative size", adts(100), -1, "aac_pkt_setframe: illegal frame size -1"},
  };
  for (const auto& c : cases) {
    State s;
    Bytes good = adts(30, 9);
    // A valid frame is loaded first, so the packet call below can show that a refused frame did
    // not replace it: 30 bytes plus 4 of headers make 34.
    ASSERT_EQ(aac_pkt_setframe(s.st, good.data(), 30), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(aac_pkt_setframe(s.st, c.frame.data(), c.size), -1) << c.what;
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(c.log)) << c.what;
    // The frame taken before is untouched.
    uint8_t buf[1488];
    int32_t last = 0;
    EXPECT_EQ(aac_pkt_packet(s.st, buf, sizeof buf, &last), 34) << c.what;
    EXPECT_EQ(Bytes(buf + 4, buf + 34), good) << c.what;
  }
}

TEST(AacPkt, PacketRefusesASmallCapacity) {
  State s;
  Bytes f = adts(500);
  ASSERT_EQ(aac_pkt_setframe(s.st, f.data(), 500), 1);
  uint8_t buf[600];
  int32_t last = 0;
  // One byte short of the 504 needed. The refusal must not consume data, since the next call still
  // returns the whole frame.
  EXPECT_EQ(aac_pkt_packet(s.st, buf, 503, &last), -1);
  EXPECT_EQ(aac_pkt_packet(s.st, buf, 504, &last), 504);
  EXPECT_EQ(last, 1);
}

TEST(AacPkt, ParseRefusesHostilePayloads) {
  struct Case {
    const char* what;
    Bytes payload;
    const char* log;
  } cases[] = {
      {"too short", {0x00}, ""},
      {"AU-headers-length not a multiple of 16", {0x00, 0x11, 0x00, 0x40, 0x01}, "does not fit"},
      {"AU headers past the payload", {0x00, 0x40, 0x00, 0x40}, "does not fit"},
      {"AU sizes above the frame buffer", {0x00, 0x20, 0xFF, 0xF8, 0x01, 0x00, 0x01}, "frame is too big. 8223[byte]"},
      {"more data than the AU sizes", {0x00, 0x10, 0x00, 0x10, 1, 2, 3}, "frame size(2[byte]) != capture_size(8[byte])"},
  };
  for (const auto& c : cases) {
    State rx;
    // Half a frame is already collected.
    Bytes first = {0x00, 0x10, 0x00, 0x50, 1, 2, 3, 4, 5};  // AU of 10 bytes, 5 here
    // These 5 bytes stay counted: the last case adds 3 more, which gives the 8 in its log against
    // an announced size of 2. In the case before it, the AU sizes 8191 and 32 add up to 8223.
    ASSERT_EQ(aac_pkt_parse(rx.st, nullptr, first.data(), 9), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(aac_pkt_parse(rx.st, nullptr, c.payload.data(), static_cast<int32_t>(c.payload.size())), -1)
        << c.what;
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(c.log)) << c.what;
  }
  EXPECT_EQ(aac_pkt_parse(nullptr, nullptr, nullptr, 0), -1);
}

}  // namespace
