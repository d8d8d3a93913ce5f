/*
 * Exercises the FEC header code at byte level, first field by field and then on whole packets.
 * Four builder functions produce RTP packets whose FEC header lies inside the RTP extension or at
 * the start of the payload. The tests pass these packets to the parser, the locator, the parity
 * check and the log printers, and compare the results with literal values. The builders share
 * helpers with the code they test, so tshark also reads the same packets as an outside opinion on
 * the RTP framing.
 */
#include "tulo/media/fec/fec_hdr.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/tshark.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/runtime/be_bytes.h"
#include "support/dblog_capture.h"
#include "tulo/media/fec/rtpchannel_fec.h"

namespace {

constexpr uint32_t SSRC = 0x0A0B0C0D;

// Form 1: layout-A parity of a block of org originals, parity row of maxlen.
std::vector<uint8_t> form1(uint16_t seq, uint32_t bseq, uint32_t org, uint32_t par, uint32_t bid, uint32_t maxlen) {
  // The 24 bytes are the RTP header (12), the extension's profile and length (4) and the layout-A
  // FEC header (8). The extension length is 0 words, so for an RTP reader the FEC header at offset
  // 16 already belongs to the payload. The fill byte stands for the parity row.
  std::vector<uint8_t> p(24 + maxlen, 0xC3);
  rtphdr_set(p.data(), 0, 1, 0, 96, seq, 90000, SSRC);
  fec_xhdr_set_parity_a(p.data() + 12);
  fec_hdr_payload_set(p.data() + 16, 96, bseq, org, par, bid);
  return p;
}

// Form 2: a plain-mode original of len bytes (its 12-byte header included)
// re-sent with the 16-byte extension.
std::vector<uint8_t> form2(uint16_t seq, uint32_t bseq, uint32_t org, uint32_t par, uint32_t bid, uint32_t len) {
  std::vector<uint8_t> p(len + 16, 0x65);
  rtphdr_set(p.data(), 0, 1, 1, 96, seq, 90000, SSRC);
  // The 16 bytes go between the RTP header and the old payload: 4 of profile and length, then 12
  // of extension data, which is 3 words. The payload therefore moves from offset 12 to 28. The
  // length passed here is that of the grown packet, len + 16.
  fec_hdr_org_set(p.data() + 12, 96, len + 16, bseq, org, par, bid);
  return p;
}

// Form 3: layout-B parity.
std::vector<uint8_t> form3(uint16_t seq, uint32_t bseq, uint32_t org, uint32_t par, uint32_t bid, uint32_t maxlen) {
  std::vector<uint8_t> p(24 + maxlen, 0x3C);
  rtphdr_set(p.data(), 0, 1, 0, FEC_MARTEN_PT, seq, 90000, SSRC);
  tulo::put_be16(p.data() + 12, FEC_XHDR_PROF_B);
  tulo::put_be16(p.data() + 14, FEC_XHDR_LEN_B_PARITY);
  uint8_t* h = p.data() + 16;
  // The setters change one bit field and keep its neighbours, so the flag word must be cleared of
  // the 0x3C fill first; otherwise flags not set below, such as E and M, would read as garbage.
  // The second word needs no clearing, since org and par cover its 32 bits.
  tulo::put_be32(h, 0);
  fec_hdr_ext_set_field(h, FEC_HDR_B_P, 1);
  fec_hdr_ext_set_field(h, FEC_HDR_B_BID, bid);
  fec_hdr_ext_set_field(h, FEC_HDR_B_BSEQ, bseq);
  fec_hdr_ext_set_field(h, FEC_HDR_B_ORG, org);
  fec_hdr_ext_set_field(h, FEC_HDR_B_PAR, par);
  return p;
}

// Form 4: a renumbered original carrying its own RTP header.
std::vector<uint8_t> form4(uint16_t seq, uint32_t bseq, uint32_t bid, uint32_t fs, uint16_t inner_seq, uint32_t len) {
  std::vector<uint8_t> p(len + 24, 0x47);
  rtphdr_set(p.data(), 0, 1, 0, FEC_MARTEN_PT, seq, 90000, SSRC);
  tulo::put_be16(p.data() + 12, FEC_XHDR_PROF_B);
  // The extension spans 5 words, or 20 bytes: the flag word, the length word and the 12-byte inner
  // RTP header. It runs from offset 16 to 36.
  tulo::put_be16(p.data() + 14, FEC_XHDR_LEN_B_SYNC);
  uint8_t* h = p.data() + 16;
  tulo::put_be32(h, 0);
  fec_hdr_ext_set_field(h, FEC_HDR_B_FRAME_START, fs);
  fec_hdr_ext_set_field(h, FEC_HDR_B_BID, bid);
  fec_hdr_ext_set_field(h, FEC_HDR_B_BSEQ, bseq);
  // This length takes the four bytes where a parity packet has org and par. For 0x0102 the org
  // half reads 0 and the par half reads 0x0102, which the parser's 8-bit output cuts to 2.
  tulo::put_be32(p.data() + 20, len);
  rtphdr_set(p.data() + 24, 0, 1, 1, FEC_MARTEN_PT, inner_seq, 93000, SSRC);
  return p;
}

TEST(FecHdr, LayoutARoundTrip) {
  uint8_t h[8];
  fec_hdr_payload_set(h, 96, 12, 200, 31, 0xDEADBEEF);
  const uint8_t want[8] = {96, 12, 200, 31, 0xDE, 0xAD, 0xBE, 0xEF};
  EXPECT_EQ(memcmp(h, want, 8), 0);
  struct Case {
    uint32_t id, want;
  } cases[] = {{FEC_HDR_A_ZERO, 0}, {FEC_HDR_A_PT, 96}, {FEC_HDR_A_BSEQ, 12},
               {FEC_HDR_A_ORG, 200}, {FEC_HDR_A_PAR, 31}, {FEC_HDR_A_BID, 0xDEADBEEF}};
  for (const auto& c : cases) {
    EXPECT_EQ(fec_hdr_get_field(h, c.id, FEC_HDR_LAYOUT_A), c.want) << c.id;
  }
  // Values are limited to their widths; other fields keep their bits.
  fec_hdr_payload_set(h, 200, 1, 2, 3, 4);
  // The payload type has 7 bits: 200 - 128 = 72. The surplus bit is dropped and must not spill
  // into the zero bit above it, which the next check confirms.
  EXPECT_EQ(fec_hdr_payload_get_field(h, FEC_HDR_A_PT), 72u);
  EXPECT_EQ(fec_hdr_payload_get_field(h, FEC_HDR_A_ZERO), 0u);
  ASSERT_EQ(fec_hdr_payload_set_field(h, FEC_HDR_A_ORG, 0x1FF), 1);
  EXPECT_EQ(fec_hdr_payload_get_field(h, FEC_HDR_A_ORG), 0xFFu);
  EXPECT_EQ(fec_hdr_payload_get_field(h, FEC_HDR_A_PAR), 3u);
  EXPECT_EQ(fec_hdr_payload_get_field(h, FEC_HDR_A_BSEQ), 1u);
  // Ids outside the table are refused.
  EXPECT_EQ(fec_hdr_payload_get_field(h, FEC_HDR_A_FIELD_NUM), 0u);
  EXPECT_EQ(fec_hdr_payload_set_field(h, FEC_HDR_A_FIELD_NUM, 1), -1);
  EXPECT_EQ(fec_hdr_ext_get_field(h, FEC_HDR_B_FIELD_NUM), 0u);
  EXPECT_EQ(fec_hdr_ext_set_field(h, 99, 1), -1);
}

TEST(FecHdr, LayoutBRoundTrip) {
  uint8_t h[8] = {};
  struct Case {
    uint32_t id, value, want;
  } cases[] = {{FEC_HDR_B_E, 3, 3},       {FEC_HDR_B_P, 1, 1},      {FEC_HDR_B_X, 1, 1},
               {FEC_HDR_B_FRAME_START, 1, 1}, {FEC_HDR_B_M, 1, 1},  {FEC_HDR_B_BID, 0x7FF, 0x3FF},
               {FEC_HDR_B_BSEQ, 300, 300}, {FEC_HDR_B_ORG, 223, 223}, {FEC_HDR_B_PAR, 32, 32}};
  // The fields are all written before the first one is read back, so a setter that damages a
  // neighbouring field shows up in the second loop.
  for (const auto& c : cases) ASSERT_EQ(fec_hdr_ext_set_field(h, c.id, c.value), 1);
  for (const auto& c : cases) {
    EXPECT_EQ(fec_hdr_get_field(h, c.id, FEC_HDR_LAYOUT_B), c.want) << c.id;
  }
  // E takes 2 bits, P, X, the frame start and M one each and the block id 10, which fill the first
  // two bytes with ones. The rest are 16-bit values: 300 is 0x012C, 223 is 0x00DF and 32 is
  // 0x0020. The id 0x7FF loses its top bit and becomes 0x3FF.
  const uint8_t want[8] = {0xFF, 0xFF, 0x01, 0x2C, 0x00, 0xDF, 0x00, 0x20};
  EXPECT_EQ(memcmp(h, want, 8), 0);
}

TEST(FecHdr, ParseTheFourForms) {
  struct Case {
    const char* what;
    std::vector<uint8_t> pkt;
    int32_t want;
    uint32_t bid;
    uint8_t bseq, org, par;
    uint32_t fs;
  } cases[] = {
      {"form 1: layout-A parity", form1(10, 12, 10, 3, 777, 100), 1, 777, 12, 10, 3, 9},
      {"form 2: plain original, profile = pt", form2(11, 4, 10, 3, 777, 80), 0, 777, 4, 10, 3, 9},
      {"form 3: layout-B parity, bseq keeps its low byte", form3(12, 300, 223, 32, 1023, 100), 1, 1023, 44, 223, 32,
       0},
      {"form 4: org and par read the length word", form4(13, 5, 9, 1, 4000, 0x0102), 0, 9, 5, 0, 2, 1},
  };
  for (auto& c : cases) {
    // fs starts at 9 as a marker. Layout A has no frame-start flag, so the parser leaves the
    // variable alone and forms 1 and 2 expect 9 again, while the layout-B forms overwrite it with
    // 0 or 1.
    uint32_t bid = 0, fs = 9;
    uint8_t bseq = 0, org = 0, par = 0;
    EXPECT_EQ(fec_hdr_parse_pkt(c.pkt.data(), static_cast<int32_t>(c.pkt.size()), &bid, &bseq, &org, &par, &fs),
              c.want)
        << c.what;
    EXPECT_EQ(bid, c.bid) << c.what;
    EXPECT_EQ(bseq, c.bseq) << c.what;
    EXPECT_EQ(org, c.org) << c.what;
    EXPECT_EQ(par, c.par) << c.what;
    EXPECT_EQ(fs, c.fs) << c.what;
    uint8_t* ext = c.pkt.data() + 12;
    EXPECT_EQ(fec_hdr_is_parity(ext), c.want) << c.what;
  }
  EXPECT_EQ(fec_hdr_is_parity(nullptr), -1);
  // Layout-A parity's header is the payload; the others follow the XHDR.
  auto p1 = form1(1, 0, 1, 1, 1, 8);
  EXPECT_EQ(fec_hdr_locate(p1.data() + 12, p1.data() + 16), p1.data() + 16);
  auto p2 = form2(1, 0, 1, 1, 1, 20);
  EXPECT_EQ(fec_hdr_locate(p2.data() + 12, p2.data() + 28), p2.data() + 16);
  EXPECT_EQ(fec_hdr_locate(nullptr, p2.data()), nullptr);
}

TEST(FecHdr, ParseRefusesHeadersOutsideThePacket) {
  struct Case {
    const char* what;
    std::vector<uint8_t> pkt;
  } cases[] = {
      {"no extension", std::vector<uint8_t>(40, 0)},
      {"0x006D with 7 payload bytes", form1(1, 0, 1, 1, 1, 0)},
      {"other profile, extension of one word", {}},
      {"0x0079, extension of one word", {}},
      {"shorter than an RTP header", std::vector<uint8_t>(11, 0)},
  };
  rtphdr_set(cases[0].pkt.data(), 0, 0, 0, 96, 1, 1, 1);
  // With no parity row form 1 is 24 bytes long. Cutting it to 23 leaves the 8-byte FEC header one
  // byte short.
  cases[1].pkt.resize(16 + 7);
  for (int i : {2, 3}) {
    auto& p = cases[i].pkt;
    p.assign(40, 0);
    rtphdr_set(p.data(), 0, 1, 0, 96, 1, 1, 1);
    tulo::put_be16(p.data() + 12, i == 2 ? 96 : FEC_XHDR_PROF_B);
    // One word gives the extension 4 bytes, too few for the 8-byte FEC header. The packet itself
    // has 40 bytes, so the refusal has to come from the declared extension length and not from the
    // packet size.
    tulo::put_be16(p.data() + 14, 1);
  }
  for (auto& c : cases) {
    // An exact-size copy on the heap: a read past it is caught by ASan.
    std::vector<uint8_t> exact(c.pkt);
    // Nonzero start values show that a refused packet still gets org and par cleared, so a caller
    // does not go on with counts from an earlier packet.
    uint8_t org = 9, par = 9;
    EXPECT_EQ(fec_hdr_parse_pkt(exact.data(), static_cast<int32_t>(exact.size()), nullptr, nullptr, &org, &par,
                                nullptr),
              -1)
        << c.what;
    EXPECT_EQ(org, 0) << c.what;
    EXPECT_EQ(par, 0) << c.what;
  }
}

TEST(FecHdr, PacketLogTexts) {
  char t[128];
  uint8_t a[8];
  fec_hdr_payload_set(a, 96, 5, 10, 3, 77);
  int32_t n = fec_hdr_payload_sprint(a, t, sizeof t);
  EXPECT_STREQ(t, "FEC:pt: 96 bseq:  5 org: 10 par: 3 bid:77 ");
  EXPECT_EQ(n, static_cast<int32_t>(strlen(t)));
  auto p3 = form3(1, 12, 10, 3, 5, 8);
  fec_hdr_ext_sprint(p3.data() + 16, t, sizeof t);
  EXPECT_STREQ(t, "FEC:E:0 P:1 M:0 bseq:        12 bid:   5 org:        10 par:         3 ");
  auto p4 = form4(1, 7, 6, 1, 1, 20);
  fec_hdr_ext_sprint(p4.data() + 16, t, sizeof t);
  // Without the P flag org and par are left out of the text, because in an original those bytes
  // hold the packet length.
  EXPECT_STREQ(t, "FEC:E:0 P:0 M:0 bseq:         7 bid:   6 ");
  // The result counts the characters stored, here 4 plus the terminator in a buffer of 5. This
  // differs from snprintf, which would return the length of the uncut text.
  EXPECT_EQ(fec_hdr_payload_sprint(a, t, 5), 4) << "cut to the buffer";
  EXPECT_STREQ(t, "FEC:");
}

// An independent dissector reads the forms as RTP with the extension we
// say: X set, the profile value and the length in words.
TEST(FecHdrPeer, TsharkDissectsTheFourForms) {
  if (!testsupport::have_tools({"tshark"})) GTEST_SKIP() << "tshark is not installed";
  std::vector<std::vector<uint8_t>> pkts = {form1(100, 10, 10, 3, 777, 1200), form2(101, 4, 10, 3, 777, 1000),
                                            form3(102, 300, 223, 32, 1023, 1200), form4(103, 5, 9, 1, 4000, 1000)};
  std::string pcap = testsupport::temp_path("fec_hdr") + ".pcap";
  ASSERT_TRUE(testsupport::write_udp_pcap(pcap, 40100, 40102, pkts));
  // The port alone does not tell tshark that the payload is RTP, so the decoding is forced for the
  // destination port.
  const std::string decode = "-d udp.port==40102,rtp ";
  int st = 0;
  std::string fields = testsupport::tshark_run(
      pcap, decode + "-T fields -E separator=# -e rtp.version -e rtp.ext -e rtp.p_type -e rtp.seq -e rtp.ext.profile -e rtp.ext.len",
      &st);
  ASSERT_EQ(st, 0) << fields;
  std::vector<std::string> rows = testsupport::tshark_rows(fields);
  ASSERT_EQ(rows.size(), 4u) << fields;
  // The columns are version, X, payload type, sequence number, profile and extension length in
  // words. Form 2 uses its payload type 96 as the profile, hence 0x0060. The lengths 0, 3, 2 and 5
  // match 0, 12, 8 and 20 bytes of extension data.
  EXPECT_EQ(rows[0], "2#1#96#100#0x006d#0");
  EXPECT_EQ(rows[1], "2#1#96#101#0x0060#3");
  EXPECT_EQ(rows[2], "2#1#109#102#0x0079#2");
  EXPECT_EQ(rows[3], "2#1#109#103#0x0079#5");
  std::string verbose = testsupport::tshark_run(pcap, decode + "-V");
  EXPECT_FALSE(testsupport::tshark_has_malformed(verbose)) << verbose;
  // The capture stays on disk after a failure so that it can be opened by hand.
  if (!HasFailure()) std::remove(pcap.c_str());
}

// The packet-log print of the media path: layout B through the extension
// printer, any other layout through the payload printer; nothing to print
// gives an empty text.
TEST(FecHdr, MediaPathPrintAndDump) {
  char t[128], want[128];
  uint8_t a[8];
  fec_hdr_payload_set(a, 96, 5, 10, 3, 77);
  EXPECT_EQ(fec_hdr_payload_dump(a), fec_hdr_payload_sprint(a, want, sizeof want));
  auto p3 = form3(1, 12, 10, 3, 5, 8);
  struct Case {
    const char* what;
    const uint8_t* hdr;
    uint32_t layout;
    const char* text;
  };
  const Case cases[] = {
      {"layout A", a, FEC_HDR_LAYOUT_A, "FEC:pt: 96 bseq:  5 org: 10 par: 3 bid:77 "},
      {"layout B", p3.data() + 16, FEC_HDR_LAYOUT_B,
       "FEC:E:0 P:1 M:0 bseq:        12 bid:   5 org:        10 par:         3 "},
      {"an unknown layout reads as A", a, 7, "FEC:pt: 96 bseq:  5 org: 10 par: 3 bid:77 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The returned length leaves out the terminating zero, as strlen does.
    EXPECT_EQ(rtpchannel_fec_print_hdr({c.hdr, t, sizeof t, c.layout}), static_cast<int32_t>(strlen(c.text)));
    EXPECT_STREQ(t, c.text);
  }
  EXPECT_EQ(rtpchannel_fec_print_hdr({nullptr, t, sizeof t, 0}), 0);
}

}  // namespace
