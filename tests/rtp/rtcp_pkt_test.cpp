/*
 * Tests the common RTCP header from three sides: reading and writing its fields, refusing lengths
 * that do not match the bytes received, and walking a compound packet for a report on one SSRC.
 * The last test hands packets from all the writers to tshark, so that a mistake shared by writer
 * and parser would still show. For that it builds one compound per frame, saves them as a capture,
 * and compares first a table of chosen fields and then the verbose dissection.
 */
#include "tulo/rtp/rtcp_pkt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/tshark.h"
#include "tulo/rtp/rtcp_bye.h"
#include "tulo/rtp/rtcp_psfb.h"
#include "tulo/rtp/rtcp_rr.h"
#include "tulo/rtp/rtcp_sdes.h"
#include "tulo/rtp/rtcp_sr.h"

using ::testing::HasSubstr;

namespace rtcp_pkt_test {
namespace {

// Joins the words in big-endian order, so packets can be written down as hex words.
std::vector<uint8_t> words(std::initializer_list<uint32_t> ws) {
  std::vector<uint8_t> v;
  for (uint32_t w : ws) {
    uint8_t b[4];
    rtcp_write_u32(b, w);
    v.insert(v.end(), b, b + 4);
  }
  return v;
}

TEST(RtcpHdr, WriteAndFields) {
  uint8_t b[4];
  rtcphdr_write(b, 31, RTCP_PT_PSFB, 0xABCD);
  EXPECT_EQ(b[0], 0x9F);  // V=2, P=0, count 31
  EXPECT_EQ(b[1], 206);
  EXPECT_EQ(b[2], 0xAB);
  EXPECT_EQ(b[3], 0xCD);
  EXPECT_EQ(rtcphdr_get_field(b, RTCPHDR_V), 2u);
  EXPECT_EQ(rtcphdr_get_field(b, RTCPHDR_P), 0u);
  EXPECT_EQ(rtcphdr_get_field(b, RTCPHDR_IC), 31u);
  EXPECT_EQ(rtcphdr_get_field(b, RTCPHDR_TP), 206u);
  EXPECT_EQ(rtcphdr_get_field(b, RTCPHDR_LEN), 0xABCDu);
  // 0x25 & 0x1F = 5, and the bit cut off must not spill into the padding bit. Setting P afterwards
  // gives 0x80 | 0x20 | 5 = 0xA5.
  rtcphdr_set_field(b, RTCPHDR_IC, 0x25);  // masked to 5 bits
  EXPECT_EQ(rtcphdr_get_field(b, RTCPHDR_IC), 5u);
  rtcphdr_set_field(b, RTCPHDR_P, 1);
  EXPECT_EQ(b[0], 0xA5);
  EXPECT_EQ(rtcphdr_get_field(b, RTCPHDR_TP), 206u);  // neighbours kept

  testing::internal::CaptureStderr();
  EXPECT_EQ(rtcphdr_get_field(b, 5), 0u);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("invalid field id 5"));
}

// A valid size yields the packet type, 201 for a receiver report, and moves next past the 4 header
// bytes. Sizes 4 to 1406 are accepted.
TEST(RtcpHdr, CheckSizes) {
  struct Case {
    const char* what;
    int32_t size;
    int32_t want;
  } cases[] = {
      {"below a header word", 3, -1},
      {"one header word", 4, 201},
      {"largest", 1406, 201},
      {"too large", 1407, -1},
  };
  std::vector<uint8_t> buf(1407, 0);
  rtcphdr_write(buf.data(), 0, RTCP_PT_RR, 1);
  for (auto& c : cases) {
    const uint8_t* next = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(rtcphdr_check(buf.data(), c.size, &next), c.want) << c.what;
    testing::internal::GetCapturedStderr();
    if (c.want > 0) {
      EXPECT_EQ(next, buf.data() + 4) << c.what;
    }
  }
}

// One sub-packet in a heap buffer of exactly its bytes, so that any read
// past the end is an ASan error.
struct WssrcCase {
  const char* what;
  uint32_t len;          // length field
  size_t have;           // bytes actually received
  // On success this is 8, the header and SSRC, however long the payload is.
  int32_t want;
  // Text the refusal must log; null marks a case that is accepted.
  const char* log;
};

// A length field of len means 4 * len + 4 bytes in total, 8 of them header and SSRC. So 388 gives
// 1556 bytes with a payload of 1548, the most the record takes, and 389 gives 1552, which is
// refused even though all bytes arrived.
TEST(RtcpHdr, WssrcParseTable) {
  const WssrcCase cases[] = {
      {"fewer than 8 bytes", 1, 7, -1, "pktsize:7 < HEADER+SSRC:8"},
      {"length 0", 0, 8, -1, "len(0) < 1"},
      {"length 1, no payload", 1, 8, 8, nullptr},
      {"length 388 fills the record", 388, 8 + 1548, 8, nullptr},
      {"length 389 too big", 389, 8 + 1552, -1, "payload length is too big(1552)"},
      {"claims one word more than received", 2, 8, -1, "needs 12 bytes, pktsize:8"},
      {"claims 388 words, 100 bytes received", 388, 100, -1, "needs 1556 bytes, pktsize:100"},
      {"claims fewer than received", 2, 40, 8, nullptr},
  };
  auto info = std::make_unique<rtcp_pkt_info_t>();
  for (auto& c : cases) {
    std::unique_ptr<uint8_t[]> pkt(new uint8_t[c.have]);
    for (size_t i = 0; i < c.have; i++) pkt[i] = static_cast<uint8_t>(i * 7 + 1);
    if (c.have >= 4) rtcphdr_write(pkt.get(), 3, RTCP_PT_APP, c.len);
    // The fill serves both outcomes: a refusal must leave 0xA5 in place, and a success must have
    // zeroed fields this packet does not set, such as st_rtt.
    memset(info.get(), 0xA5, sizeof *info);
    testing::internal::CaptureStderr();
    int32_t got = rtcphdr_wssrc_parse(pkt.get(), static_cast<int32_t>(c.have), info.get());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.want) << c.what;
    if (c.log != nullptr) {
      EXPECT_THAT(err, HasSubstr(c.log)) << c.what;
      EXPECT_EQ(info->plsize, static_cast<int32_t>(0xA5A5A5A5)) << c.what << ": record changed on refusal";
    } else {
      // The payload size follows the length field, not the bytes received: with len 2 it is 4,
      // although 40 bytes are there.
      int32_t plsize = static_cast<int32_t>(4 * c.len) - 4;
      EXPECT_EQ(info->ic, 3) << c.what;
      EXPECT_EQ(info->tp, RTCP_PT_APP) << c.what;
      EXPECT_EQ(info->len, c.len) << c.what;
      EXPECT_EQ(info->plsize, plsize) << c.what;
      EXPECT_EQ(info->ssrc, static_cast<uint32_t>(pkt[4] << 24 | pkt[5] << 16 | pkt[6] << 8 | pkt[7])) << c.what;
      EXPECT_EQ(memcmp(info->payload, pkt.get() + 8, static_cast<size_t>(plsize)), 0) << c.what;
      EXPECT_EQ(info->st_rtt, 0u) << c.what << ": values of an earlier sub-packet survive";
    }
  }
}

// This parser accepts version 1, whereas the compound walk tested further down stops at such a
// header.
TEST(RtcpHdr, VersionAndPaddingIgnored) {
  auto pkt = words({0x41C90001u, 0x01020304u});  // V=1, P=0, RR
  auto info = std::make_unique<rtcp_pkt_info_t>();
  ASSERT_EQ(rtcphdr_wssrc_parse(pkt.data(), 8, info.get()), 8);
  EXPECT_EQ(info->tp, RTCP_PT_RR);
  EXPECT_EQ(info->ic, 1);
  EXPECT_EQ(info->ssrc, 0x01020304u);
}

TEST(RtcpHdr, Sprint) {
  auto info = std::make_unique<rtcp_pkt_info_t>();
  info->ic = 1;
  info->tp = RTCP_PT_SR;
  info->len = 12;
  info->ssrc = 42;
  char line[128];
  EXPECT_GT(rtcphdr_sprint(info.get(), line, sizeof line), 0);
  EXPECT_STREQ(line, "RTCPHDR:ic:  1 tp: 200 len:    12 ssrc:        42");
  info->tp = RTCP_PT_PSFB;
  // The record printer changes its label for feedback packets; the raw printer below keeps the
  // plain label even for type 206.
  EXPECT_GT(rtcphdr_sprint(info.get(), line, sizeof line), 0);
  EXPECT_STREQ(line, "RTCP_PSFB_HDR:fmt:  1 tp: 206 len:    12 ssrc:        42");
  auto wire = words({0x81CE0002u, 42});
  EXPECT_GT(rtcphdr_raw_sprint(wire.data(), line, sizeof line), 0);
  EXPECT_STREQ(line, "RTCPHDR:ic:  1 tp: 206 len:     2 ssrc:        42");
  char small[8];
  // A line that does not fit is cut, and the result is the 7 characters stored, not the full
  // length snprintf would give.
  EXPECT_EQ(rtcphdr_sprint(info.get(), small, sizeof small), 7);
  EXPECT_EQ(rtcphdr_sprint(nullptr, line, sizeof line), 0);
}

// The source filter's walk looks only at the sub-packets the compound
// parse reads: a report on us past them is not taken. Each compound sits in
// a heap buffer of exactly its bytes (ASan).
TEST(RtcpCompound, ReportsOnTable) {
  constexpr uint32_t US = 0x0A0A0A0Au, THEM = 0x0B0B0B0Bu;
  auto rr = [](uint32_t from) { return words({0x80C90001u, from}); };
  // One report block: 8 words, so the length field is 7. The sender report below adds 5 words of
  // sender information, which makes 13 words and a length of 12.
  auto rr_on = [](uint32_t from, uint32_t about) { return words({0x81C90007u, from, about, 0, 0, 0, 0, 0}); };
  auto sr_on = [](uint32_t from, uint32_t about) {
    return words({0x81C8000Cu, from, 1, 2, 3, 4, 5, about, 0, 0, 0, 0, 0});
  };
  auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> v;
    for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
  };
  auto empty_rrs = [&](int n) {
    std::vector<uint8_t> v;
    for (int i = 0; i < n; i++) v = cat({v, rr(THEM)});
    return v;
  };
  // The 10th and 11th sub-packet cases below depend on this limit; if it changes, their counts
  // must change with it.
  static_assert(RTCP_COMPOUND_SUB_MAX == 10);
  struct Case {
    const char* what;
    std::vector<uint8_t> c;
    int32_t want;
  };
  // Three cases contain our SSRC where a careless walk would find it. One sub-packet claims a
  // block its length of 1 leaves no room for, one follows a version 1 header, and one claims 36
  // bytes when only 32 are left.
  const Case cases[] = {
      {"RR naming us", rr_on(THEM, US), 1},
      {"SR naming us", sr_on(THEM, US), 1},
      {"RR naming another SSRC", rr_on(THEM, US ^ 1), 0},
      {"report on us as the 10th sub-packet", cat({empty_rrs(9), rr_on(THEM, US)}), 1},
      {"report on us as the 11th sub-packet", cat({empty_rrs(10), rr_on(THEM, US)}), 0},
      {"report on us as the 11th sub-packet, 4 bytes behind", cat({empty_rrs(10), rr_on(THEM, US), words({0x80000000u})}),
       0},
      {"block count beyond the sub-packet's length", words({0x81C90001u, THEM, US}), 0},
      {"version 1 header before a report on us", cat({words({0x40C90001u, THEM}), rr_on(THEM, US)}), 0},
      {"report on us longer than the datagram", cat({rr(THEM), words({0x81C90008u, THEM, US, 0, 0, 0, 0, 0})}), 0},
  };
  for (const auto& c : cases) {
    std::unique_ptr<uint8_t[]> pkt(new uint8_t[c.c.size()]);
    memcpy(pkt.get(), c.c.data(), c.c.size());
    EXPECT_EQ(rtcp_compound_reports_on(pkt.get(), static_cast<int32_t>(c.c.size()), US), c.want) << c.what;
  }
}

// ---- independent peer: tshark dissects every packet type we write ----

constexpr uint32_t OWN = 0x11111111u;
// Stands for the remote side: the reported source and the target of the feedback.
constexpr uint32_t PEER = 0x22222222u;

// The buffer has 8 bytes for the report, 8 for the SDES header and SSRC, and 260 for the largest
// item: 2 + 255 bytes, then the terminator and padding. It is cut to the size actually written.
std::vector<uint8_t> empty_rr_sdes(const rtcp_sdes_item_t& cname) {
  std::vector<uint8_t> v(8 + 8 + 260);
  rtcphdr_write(v.data(), 0, RTCP_PT_RR, 1);
  rtcp_write_u32(v.data() + 4, OWN);
  int32_t n = rtcpsdes_write(v.data() + 8, static_cast<int32_t>(v.size() - 8), OWN, &cname);
  v.resize(8 + static_cast<size_t>(n));
  return v;
}

// ASSERT_GT returns from the function and so needs a void one, which is why the result goes out
// through v. The 7 is the sequence number that tshark later shows for the FIR.
void append_psfb(std::vector<uint8_t>& v, uint32_t kind, uint32_t app, const uint32_t vals[2]) {
  uint8_t b[RTCP_PSFB_MAX_SIZE];
  int32_t n = rtcppsfb_write(b, sizeof b, OWN, kind, app, PEER, 7, vals);
  ASSERT_GT(n, 0);
  v.insert(v.end(), b, b + n);
}

// Frames of tshark's verbose output, split at "Frame N:" lines.
std::vector<std::string> split_frames(const std::string& out) {
  // The search for the next frame starts past the current one and includes the newline, so "Frame
  // " inside a line does not split. Output without a first frame gives an empty list.
  std::vector<std::string> frames;
  size_t pos = out.find("Frame 1:");
  while (pos != std::string::npos) {
    size_t next = out.find("\nFrame ", pos + 1);
    frames.push_back(out.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
    pos = next == std::string::npos ? next : next + 1;
  }
  return frames;
}

TEST(RtcpPeer, TsharkDissectsEveryType) {
  if (!testsupport::have_tools({"tshark"})) GTEST_SKIP() << "tshark is not installed";
  rtcp_sdes_item_t cname{};
  ASSERT_EQ(rtcpsdes_cname_set(&cname, "tulo@host.example"), 1);

  std::vector<std::vector<uint8_t>> frames;
  {  // SR with one report block, then SDES
    // 8 bytes of header and SSRC, 20 of sender information and 24 for the report block.
    std::vector<uint8_t> v(52);
    rtcphdr_write(v.data(), 1, RTCP_PT_SR, 12);
    rtcp_write_u32(v.data() + 4, OWN);
    // 0x83AA7E80 is 2208988800, the NTP seconds of the start of 1970.
    rtcpsr_write(v.data() + 8, 0x83AA7E80u, 0x80000000u, 123456, 10, 1000);
    rtcp_rr_info_t rr{0, PEER, 5, 3, 70000, 40, 0x12345678u, 65536, 0};
    rtcprr_info_write(v.data() + 28, &rr);
    auto tail = empty_rr_sdes(cname);
    // Skips the 8 bytes of the empty RR, since the SR already opens this compound.
    v.insert(v.end(), tail.begin() + 8, tail.end());
    frames.push_back(v);
  }
  {  // empty RR, SDES, BYE
    auto v = empty_rr_sdes(cname);
    uint8_t b[8];
    ASSERT_EQ(rtcpbye_write(b, sizeof b, OWN), 8);
    v.insert(v.end(), b, b + 8);
    frames.push_back(v);
  }
  const uint32_t ack[2] = {100, 32};
  const uint32_t roc[2] = {500, 3};
  struct Fb {
    uint32_t kind, app;
    const uint32_t* vals;
  } fbs[] = {{RTCP_PSFB_KIND_PLI, 0, nullptr},
             {RTCP_PSFB_KIND_FIR, 0, nullptr},
             {RTCP_PSFB_KIND_ACK, 0, ack},
             {RTCP_PSFB_KIND_APP, PSFB_APP_ROC_REQ, nullptr},
             {RTCP_PSFB_KIND_APP, PSFB_APP_ROC, roc}};
  for (auto& f : fbs) {
    auto v = empty_rr_sdes(cname);
    append_psfb(v, f.kind, f.app, f.vals);
    frames.push_back(v);
  }

  std::string pcap = testsupport::temp_path("rtcp_pkt") + ".pcap";
  ASSERT_TRUE(testsupport::write_udp_pcap(pcap, 40001, 40003, frames));
  const std::string decode = "-d udp.port==40003,rtcp ";
  int st = 0;
  // Each frame becomes one row: '#' separates the fields and '+' joins repeated values of one
  // field, so an absent field leaves two '#' side by side.
  std::string fields = testsupport::tshark_run(
      pcap,
      decode + "-T fields -E separator=# -E aggregator=+ -e rtcp.pt -e rtcp.senderssrc -e rtcp.timestamp.ntp.msw "
               "-e rtcp.timestamp.rtp -e rtcp.sender.octetcount -e rtcp.ssrc.identifier -e rtcp.ssrc.cum_nr "
               "-e rtcp.ssrc.ext_high -e rtcp.ssrc.lsr -e rtcp.sdes.text -e rtcp.psfb.fmt -e rtcp.mediassrc "
               "-e rtcp.psfb.fir.fci.ssrc -e rtcp.psfb.fir.fci.csn -e rtcp.fci -e rtcp.length_check",
      &st);
  ASSERT_EQ(st, 0) << fields;
  std::vector<std::string> rows = testsupport::tshark_rows(fields);
  ASSERT_EQ(rows.size(), frames.size()) << fields;
  // SSRCs print in hex; a BYE's SSRC is listed with the SDES chunk's.
  EXPECT_EQ(rows[0],
            "200+202#0x11111111#2208988800#123456#1000#0x22222222+0x11111111#3#70000#305419896#"
            "tulo@host.example######1");
  EXPECT_EQ(rows[1], "201+202+203#0x11111111####0x11111111+0x11111111####tulo@host.example######1");
  const std::string fb = "201+202+206#0x11111111+0x11111111####0x11111111####tulo@host.example#";
  EXPECT_EQ(rows[2], fb + "1#0x22222222####1");  // PLI addressed to the peer
  EXPECT_EQ(rows[3], fb + "4#0x00000000#0x22222222#7##1");
  // The FCI is the peer's SSRC, then 100 and 32 as 16-bit values 0x0064 and 0x0020, then a zero
  // word.
  EXPECT_EQ(rows[4], fb + "10#0x00000000###222222220064002000000000#1");
  // Only the 13 characters of "15#0x00000000" are compared after the prefix, because the later
  // fields depend on how tshark reads the FCI.
  EXPECT_EQ(rows[5].substr(0, fb.size() + 13), fb + "15#0x00000000");
  EXPECT_EQ(rows[6].substr(0, fb.size() + 13), fb + "15#0x00000000");

  std::string verbose = testsupport::tshark_run(pcap, decode + "-V");
  auto dissected = split_frames(verbose);
  ASSERT_EQ(dissected.size(), frames.size()) << verbose;
  for (size_t i = 0; i < 5; i++) {
    EXPECT_FALSE(testsupport::tshark_has_malformed(dissected[i])) << dissected[i];
  }
  // tshark reads every FMT 15 FCI as Microsoft's application-layer
  // feedback (u16 type, u16 length, body), which is not this format: its
  // complaints must come after the FCI type it read, and the type must be
  // ours.
  for (size_t i = 5; i < 7; i++) {
    const std::string& f = dissected[i];
    // Frame 5 carries the request and must show type 0, frame 6 the counter with type 1.
    size_t afb = f.find("Application Layer Feedback Type: " + std::to_string(i - 5));
    ASSERT_NE(afb, std::string::npos) << f;
    EXPECT_FALSE(testsupport::tshark_has_malformed(f.substr(0, afb))) << f;
  }
  // After a failure the capture stays on disk for inspection.
  if (!HasFailure()) std::remove(pcap.c_str());
}

}  // namespace
}  // namespace rtcp_pkt_test
