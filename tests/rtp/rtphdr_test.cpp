/*
 * Exercises the RTP header, sequence and timestamp functions as a caller would, mostly comparing
 * their results with literal bytes and numbers. Headers are written by the setters and read back
 * through the getters, the parser, the packet check and the printers, so a setter error can also
 * show up in later tests. Refusals are judged by the return value, by the line logged to stderr
 * between CaptureStderr and GetCapturedStderr, and in places by what stayed unchanged. The tests
 * share no state, and each capture must be closed before the next one starts.
 */
#include "tulo/rtp/rtphdr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Releases the buffer through rtphdr_fin, so a test that leaves early on a failed ASSERT still
// gives it back.
struct HdrDeleter {
  void operator()(uint8_t* p) const { rtphdr_fin(p); }
};
using Hdr = std::unique_ptr<uint8_t, HdrDeleter>;

TEST(RtpHdr, InitIsZeroedWithVersionAndSsrc) {
  Hdr h(rtphdr_init(0xCAFEBABEu));
  ASSERT_NE(h, nullptr);
  // The version sits in the top two bits of the first byte: 2 << 6 is 0x80. The SSRC is stored
  // most significant byte first.
  const uint8_t want[12] = {0x80, 0, 0, 0, 0, 0, 0, 0, 0xCA, 0xFE, 0xBA, 0xBE};
  EXPECT_EQ(memcmp(h.get(), want, 12), 0);
  for (uint32_t i = 12; i < RTPHDR_BUF_SIZE; i++) ASSERT_EQ(h.get()[i], 0) << i;
  rtphdr_fin(nullptr);  // ignored
}

TEST(RtpHdr, SetWritesWireBytes) {
  // V=2 P=1 X=1 CC=0 | M=1 PT=96 | seq 0x1234 | ts 0xDEADBEEF | ssrc 0x01020304
  uint8_t b[12];
  // Starting from ones exposes any bit that rtphdr_set fails to write; a CC left alone would read
  // 15.
  memset(b, 0xFF, sizeof b);
  rtphdr_set(b, 1, 1, 1, 96, 0x1234, 0xDEADBEEFu, 0x01020304u);
  // 0xB0 is binary 10 1 1 0000 (V, P, X, CC), and 0xE0 is the marker bit 0x80 plus payload type 96
  // (0x60).
  const uint8_t want[12] = {0xB0, 0xE0, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04};
  EXPECT_EQ(memcmp(b, want, 12), 0);
  EXPECT_EQ(rtphdr_get_field(b, RTPHDR_CC), 0u);  // CC cleared even though the buffer held ones
}

TEST(RtpHdr, FieldsReadBackMaskedToTheirWidth) {
  // value is often wider than the field and want is what its low bits leave: payload type 200 in 7
  // bits is 200 - 128 = 72, and marker 2 in one bit is 0.
  struct Case {
    uint32_t id, value, want;
  } cases[] = {
      {RTPHDR_V, 7, 3},           {RTPHDR_P, 1, 1},          {RTPHDR_X, 3, 1},
      {RTPHDR_CC, 0x1F, 0xF},     {RTPHDR_M, 2, 0},          {RTPHDR_PT, 200, 72},
      {RTPHDR_SEQ, 0x12345, 0x2345}, {RTPHDR_TS, 0xFFFFFFFFu, 0xFFFFFFFFu},
      {RTPHDR_SSRC, 0x80000001u, 0x80000001u},
  };
  for (auto& c : cases) {
    uint8_t b[12] = {};
    ASSERT_EQ(rtphdr_set_field(b, c.id, c.value), b);
    EXPECT_EQ(rtphdr_get_field(b, c.id), c.want) << "field " << c.id;
    // No other field moved.
    for (uint32_t other = 0; other < RTPHDR_FIELD_NUM; other++) {
      // The buffer began as zeros, so a non-zero neighbour means bits spilled over. Payload type
      // 200 without its mask would set the marker, which shares its byte.
      if (other != c.id) {
        EXPECT_EQ(rtphdr_get_field(b, other), 0u) << c.id << " touched " << other;
      }
    }
  }
  uint8_t b[12] = {};
  rtphdr_set(b, 0, 0, 1, 200, 65535, 7, 9);
  EXPECT_EQ(rtphdr_get_field(b, RTPHDR_PT), 72u);
  EXPECT_EQ(rtphdr_get_field(b, RTPHDR_M), 1u);
  EXPECT_EQ(rtphdr_get_field(b, RTPHDR_SEQ), 65535u);

  testing::internal::CaptureStderr();
  // An unknown id gives null from the setter but 0 from the getter, which a caller can't tell from
  // a field holding 0.
  EXPECT_EQ(rtphdr_set_field(b, 9, 1), nullptr);
  EXPECT_EQ(rtphdr_get_field(b, 9), 0u);
  testing::internal::GetCapturedStderr();
  uint8_t again[12] = {};
  rtphdr_set(again, 0, 0, 1, 200, 65535, 7, 9);
  EXPECT_EQ(memcmp(b, again, 12), 0);  // unknown id changed nothing
}

TEST(RtpHdr, WithoutSsrcKeepsTheSsrcWord) {
  uint8_t b[12];
  rtphdr_set(b, 0, 0, 0, 0, 0, 0, 0xAABBCCDDu);
  uint32_t w0 = rtphdr_set_wo_ssrc(b, 0, 1, 1, 105, 77, 90000);
  // The result is the first header word as a number: 0x90 is V=2 with X, 0xE9 is the marker plus
  // 105 (0x69), and 0x004D is 77.
  EXPECT_EQ(w0, 0x90E9004Du);
  EXPECT_EQ(rtphdr_get_field(b, RTPHDR_TS), 90000u);
  EXPECT_EQ(rtphdr_get_field(b, RTPHDR_SSRC), 0xAABBCCDDu);
  rtphdr_set_ssrc(b, 5);
  EXPECT_EQ(rtphdr_get_field(b, RTPHDR_SSRC), 5u);
  EXPECT_EQ(rtphdr_get_field(b, RTPHDR_SEQ), 77u);
}

TEST(RtpHdr, CsrcListLengthAndCopy) {
  Hdr h(rtphdr_init(1));
  const uint8_t csrc[8] = {0, 0, 0, 1, 0, 0, 0, 2};
  // A null list counts as no list whatever the count says, so the length stays at the fixed 12
  // bytes.
  EXPECT_EQ(rtphdr_set_csrc(h.get(), nullptr, 2), 12);
  EXPECT_EQ(rtphdr_get_len(h.get()), 12u);
  // The result is the new header length, 12 + 4 * 2 = 20.
  EXPECT_EQ(rtphdr_set_csrc(h.get(), csrc, 2), 20);
  EXPECT_EQ(rtphdr_get_field(h.get(), RTPHDR_CC), 2u);
  EXPECT_EQ(rtphdr_get_len(h.get()), 20u);
  EXPECT_EQ(memcmp(h.get() + 12, csrc, 8), 0);

  std::array<uint8_t, RTPHDR_BUF_SIZE> dst{};
  // The filler marks bytes that rtphdr_copy must leave alone; it copies the header's own length,
  // not the whole buffer.
  dst.fill(0xEE);
  EXPECT_EQ(rtphdr_copy(dst.data(), h.get()), 20u);
  EXPECT_EQ(memcmp(dst.data(), h.get(), 20), 0);
  EXPECT_EQ(dst[20], 0xEE);  // nothing beyond the CSRC list

  // CC has four bits, so 15 entries is the limit. Asking for 16 is refused and the earlier list of
  // two stays in force.
  std::vector<uint8_t> big(4 * 16, 0x11);
  testing::internal::CaptureStderr();
  EXPECT_EQ(rtphdr_set_csrc(h.get(), big.data(), 16), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(rtphdr_get_len(h.get()), 20u);

  // The longest header is 12 + 4 * 15 = 72 bytes, which the copy below must match with
  // RTPHDR_MAX_LEN.
  EXPECT_EQ(rtphdr_set_csrc(h.get(), big.data(), 15), 72);
  EXPECT_EQ(rtphdr_copy(dst.data(), h.get()), RTPHDR_MAX_LEN);
}

// A packet buffer of exactly `size` bytes so ASan sees any read past it.
std::vector<uint8_t> packet(uint32_t size, uint32_t cc, bool x, uint16_t xlen, uint8_t pt = 96) {
  std::vector<uint8_t> p(size, 0);
  // The header is built in a full-size scratch buffer and then cut to size, so a packet can
  // announce more than it holds.
  std::vector<uint8_t> hdr(RTPHDR_BUF_SIZE, 0);
  rtphdr_set(hdr.data(), 0, x ? 1 : 0, 0, pt, 1, 2, 3);
  // Must follow rtphdr_set, which clears CC.
  rtphdr_set_field(hdr.data(), RTPHDR_CC, cc);
  uint32_t hlen = 12 + 4 * cc;
  if (x) {
    hdr[hlen] = 0x00;
    hdr[hlen + 1] = 0x6D;
    // The length counts 32-bit words after the 4-byte extension header, high byte first. With cc 2
    // and xlen 2 the payload starts at 12 + 8 + 4 + 8 = 32.
    hdr[hlen + 2] = static_cast<uint8_t>(xlen >> 8);
    hdr[hlen + 3] = static_cast<uint8_t>(xlen);
  }
  memcpy(p.data(), hdr.data(), std::min<uint32_t>(size, x ? hlen + 4 : hlen));
  return p;
}

TEST(RtpPktCheck, SizesHeadersAndExtensions) {
  struct Case {
    const char* what;
    uint32_t size, cc;
    bool x;
    uint16_t xlen;
    int32_t want;          // payload type or -1
    // Compared only for accepted packets, like payload_off.
    int32_t ext_off;       // -1: no extension
    int32_t payload_off;   // when accepted
    const char* log;       // expected line, or null for none
  } cases[] = {
      {"smallest packet", 12, 0, false, 0, 96, -1, 12, nullptr},
      {"largest packet", 1516, 0, false, 0, 96, -1, 12, nullptr},
      {"11 bytes", 11, 0, false, 0, -1, -1, 0, "rtppkt_check: packet size is invalid (11)"},
      {"1517 bytes", 1517, 0, false, 0, -1, -1, 0, "rtppkt_check: packet size is invalid (1517)"},
      {"X set, extension header does not fit", 12, 0, true, 0, -1, -1, 0,
       "header size indication (16) is bigger than datasize (12)"},
      {"extension length 0", 16, 0, true, 0, 96, 12, 16, nullptr},
      {"CSRC list before the extension", 40, 2, true, 2, 96, 20, 32, nullptr},
      {"extension body longer than packet", 40, 0, true, 7, -1, 12, 0,
       "header size indication (44) is bigger than datasize (40)"},
      {"CSRC list longer than packet", 20, 15, false, 0, -1, -1, 0,
       "header size indication (72) is bigger than datasize (20)"},
      {"CSRC list longer than packet, with X", 20, 15, true, 0, -1, -1, 0,
       "header size indication (76) is bigger than datasize (20)"},
      {"largest extension length", 1516, 0, true, 0xFFFF, -1, 12, 0,
       "header size indication (262156) is bigger than datasize (1516)"},
  };
  for (auto& c : cases) {
    auto p = packet(c.size, c.cc, c.x, c.xlen);
    // Address 1 is neither null nor inside the packet, so a null ext afterwards proves that
    // rtppkt_check wrote it.
    uint8_t* ext = reinterpret_cast<uint8_t*>(1);
    uint8_t* pl = reinterpret_cast<uint8_t*>(1);
    testing::internal::CaptureStderr();
    int32_t got = rtppkt_check(p.data(), static_cast<int32_t>(p.size()), &ext, &pl);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.want) << c.what;
    if (c.log != nullptr) {
      EXPECT_THAT(err, HasSubstr(c.log)) << c.what;
    } else {
      EXPECT_EQ(err, "") << c.what;
    }
    if (c.want >= 0) {
      // For the 12-byte packet this is the end of the buffer: an empty payload is accepted.
      EXPECT_EQ(pl - p.data(), c.payload_off) << c.what;
      if (c.ext_off < 0) {
        EXPECT_EQ(ext, nullptr) << c.what;
      } else {
        EXPECT_EQ(ext - p.data(), c.ext_off) << c.what;
      }
    }
  }
}

TEST(RtpPktCheck, RefusalLogsHeaderAndDump) {
  // X is set but the packet ends at byte 12, so there is no extension header to print and the log
  // must leave XHDR out.
  auto p = packet(12, 0, true, 0, 105);
  uint8_t *ext, *pl;
  testing::internal::CaptureStderr();
  EXPECT_EQ(rtppkt_check(p.data(), 12, &ext, &pl), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("rtphdr_check: RTP x:1 m:0 cc:0 pt:105 seq:    1 ts:         2 ssrc:3"));
  EXPECT_THAT(err, Not(HasSubstr("XHDR")));
  EXPECT_THAT(err, HasSubstr("rtphdr_check: DUMP: 90 69 00 01 00 00 00 02 00 00 00 03 \n"));

  // The extension header fits in 20 bytes but its body doesn't (12 + 4 + 12 = 28). It is therefore
  // logged, and ext is set although the packet is refused.
  auto q = packet(20, 0, true, 3);
  testing::internal::CaptureStderr();
  EXPECT_EQ(rtppkt_check(q.data(), 20, &ext, &pl), -1);
  err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("XHDR:dbp:109 len: 3 "));
  EXPECT_EQ(ext, q.data() + 12);

  // The dump stops after 85 bytes.
  auto r = packet(200, 0, true, 100);
  testing::internal::CaptureStderr();
  EXPECT_EQ(rtppkt_check(r.data(), 200, &ext, &pl), -1);
  err = testing::internal::GetCapturedStderr();
  auto pos = err.find("DUMP: ");
  ASSERT_NE(pos, std::string::npos);
  // Each dumped byte takes two hex digits and a space, so 85 bytes make 255 characters; the 6
  // skips "DUMP: ".
  EXPECT_EQ(err.substr(pos + 6, err.find('\n', pos) - pos - 6).size(), 255u);

  testing::internal::CaptureStderr();
  // This packet is refused for its length anyway, so the logged line is what shows that the null
  // check ran.
  EXPECT_EQ(rtppkt_check(r.data(), 200, nullptr, &pl), -1);
  EXPECT_EQ(rtppkt_check(nullptr, 200, &ext, &pl), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("rtppkt_check: some pointers are null"));
}

TEST(RtpHdrParse, FieldsAndRefusal) {
  uint8_t b[12];
  rtphdr_set(b, 0, 0, 1, 96, 0xFFFE, 0x89ABCDEFu, 0x11223344u);
  uint16_t seq = 0;
  // m starts at 9, a value a one-bit marker can't have, so reading 1 shows it was written.
  uint32_t m = 9, ts = 0, ssrc = 0;
  ASSERT_EQ(rtphdr_parse(b, 12, &seq, &m, &ts, &ssrc), 1);
  EXPECT_EQ(seq, 0xFFFE);
  EXPECT_EQ(m, 1u);
  EXPECT_EQ(ts, 0x89ABCDEFu);
  EXPECT_EQ(ssrc, 0x11223344u);
  ts = 0;
  // Each output is optional; a null one is skipped and the others are still filled.
  EXPECT_EQ(rtphdr_parse(b, 12, nullptr, nullptr, &ts, nullptr), 1);
  EXPECT_EQ(ts, 0x89ABCDEFu);

  // A refused packet must leave the caller's variables as they were.
  seq = 7;
  testing::internal::CaptureStderr();
  EXPECT_EQ(rtphdr_parse(b, 11, &seq, &m, &ts, &ssrc), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("rtphdr_parse: pktsize:11 < hdr_min_size:12"));
  EXPECT_EQ(seq, 7);
}

TEST(RtpSeq, DiffAcrossTheWrap) {
  // want is a - b taken the short way round 65536: 10 - 65500 = -65490, plus 65536 gives 46. At
  // exactly half the circle the sign is the reverse of the plain difference, so 32768 - 0 gives
  // -32768.
  struct Case {
    uint32_t a, b;
    int32_t want;
  } cases[] = {
      {0, 65535, 1},       {65535, 0, -1},      {32768, 0, -32768}, {0, 32768, 32768},
      {100, 100, 0},       {10, 65500, 46},     {65500, 10, -46},   {32767, 0, 32767},
      {0, 32767, -32767},  {1000, 999, 1},      {0x1FFFF, 0, -1},  // only the low 16 bits count
  };
  for (auto& c : cases) EXPECT_EQ(rtp_seq_diff(c.a, c.b), c.want) << c.a << " - " << c.b;
}

TEST(RtpTs, DiffSubAddAcrossTheWrap) {
  // diff is exact only while the plain distance is below 0x7FFFFFFF; beyond that it is just 1 or
  // -1 for the direction. sub is the distance modulo 2^32, so 5 against 0xFFFFFFF0 gives diff 1
  // but sub 16 + 5 = 21.
  struct Case {
    uint32_t a, b;
    int32_t diff;
    uint32_t sub;
  } cases[] = {
      {5, 0xFFFFFFF0u, 1, 21},
      {0xFFFFFFF0u, 5, -1, 0xFFFFFFEBu},
      {100, 50, 50, 50},
      {50, 100, -50, 0xFFFFFFCEu},
      {0x7FFFFFFEu, 0, 0x7FFFFFFE, 0x7FFFFFFEu},  // just under the limit: exact
      {0x7FFFFFFFu, 0, -1, 0x7FFFFFFFu},          // at the limit: direction only
      {0, 0x7FFFFFFFu, 1, 0x80000001u},
      {7, 7, 0, 0},
  };
  for (auto& c : cases) {
    EXPECT_EQ(rtp_ts_diff(c.a, c.b), c.diff) << c.a << " - " << c.b;
    EXPECT_EQ(rtp_ts_sub(c.a, c.b), c.sub) << c.a << " - " << c.b;
    EXPECT_EQ(rtp_ts_sub_signed(c.a, c.b), static_cast<int32_t>(c.sub)) << c.a << " - " << c.b;
  }
  // Written as plain numbers because the loop derives its signed expectation by a cast.
  EXPECT_EQ(rtp_ts_sub_signed(5, 0xFFFFFFF0u), 21);
  EXPECT_EQ(rtp_ts_sub_signed(0xFFFFFFF0u, 5), -21);
  EXPECT_EQ(rtp_ts_add(0xFFFFFFF0u, 0x20), 0x10u);
}

TEST(RtpTs, ElapsedTimeInClockUnits) {
  tmv ref{1000000, 250000};
  tmv now{1000001, 750000};  // 1.5 s later
  // 1.5 s at 90000 units per second is 135000, added to the base of 1000.
  EXPECT_EQ(rtp_calc_rtp_ts(1000, 90000, &now, &ref), 136000u);
  EXPECT_EQ(rtp_calc_rtp_ts(0, 48000, &now, &ref), 72000u);
  EXPECT_EQ(rtp_calc_rtp_ts(0xFFFFFFFFu, 90000, &ref, &ref), 0xFFFFFFFFu);
  tmv far{ref.sec + 100000, ref.usec};  // 9e9 units: wraps
  // 9000000000 less twice 2^32 leaves 410065408.
  EXPECT_EQ(rtp_calc_rtp_ts(0, 90000, &far, &ref), static_cast<uint32_t>(9000000000ull));
  tmv sub{ref.sec, ref.usec + 1};
  EXPECT_EQ(rtp_calc_rtp_ts(0, 90000, &sub, &ref), 0u);  // 0.09 units truncates

  tmv before{1000000, 750000};
  tmv after{1000001, 250000};  // -0.5 s
  testing::internal::CaptureStderr();
  // The difference is -1 s plus 500000 us, together -0.5 s, and the log prints those two parts
  // side by side. The 0 returned is also a valid timestamp, so the log line is what identifies the
  // refusal.
  EXPECT_EQ(rtp_calc_rtp_ts(1000, 90000, &before, &after), 0u);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("rtp_calc_rtp_ts: tmv_diff:-1.500000 < 0"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(rtp_calc_rtp_ts(1000, 0, &now, &ref), 0u);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("rtp_calc_rtp_ts: RTP TS rate = 0"));
}

TEST(RtpHdr, PrintLine) {
  uint8_t b[16];
  rtphdr_set(b, 0, 1, 1, 96, 42, 3000, 0xFFFFFFFFu);
  char line[128];
  int32_t n = rtphdr_sprint(b, line, sizeof line);
  EXPECT_STREQ(line, "RTP x:1 m:1 cc:0 pt: 96 seq:   42 ts:      3000 ssrc:4294967295 ");
  EXPECT_EQ(n, static_cast<int32_t>(strlen(line)));
  EXPECT_EQ(rtphdr_sprint(nullptr, line, sizeof line), 0);
  char small[8];
  // A short buffer gets 7 characters and the terminator, and the result counts what was stored,
  // unlike snprintf, which returns the full length.
  EXPECT_EQ(rtphdr_sprint(b, small, sizeof small), 7);
  EXPECT_STREQ(small, "RTP x:1");

  const uint8_t x[4] = {0x00, 0x79, 0x00, 0x05};
  // The profile word 0x0079 prints as 121, and the length is padded to two places, which makes 20
  // characters.
  EXPECT_EQ(rtphdr_sprint_xhdr(x, line, sizeof line), 20);
  EXPECT_STREQ(line, "XHDR:dbp:121 len: 5 ");

  testing::internal::CaptureStderr();
  rtp_printlog_rtph(b);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("rtp_printlog_rtph: RTP x:1 m:1"));
}

}  // namespace
