#include "tulo/media/enc/avc_pktz.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

using ::testing::HasSubstr;

namespace {

using Bytes = std::vector<uint8_t>;

// A NAL unit of n bytes: header byte hdr, then a counting pattern with no
// zero bytes (so no start code can appear inside).
Bytes nal(uint8_t hdr, int n) {
  Bytes b(static_cast<size_t>(n));
  if (n > 0) b[0] = hdr;
  for (int i = 1; i < n; i++) b[static_cast<size_t>(i)] = static_cast<uint8_t>(1 + i % 250);
  return b;
}

// An access unit of NAL units behind 4-byte start codes.
Bytes au(const std::vector<Bytes>& nals, bool long_sc = true) {
  Bytes out;
  for (const auto& n : nals) {
    if (long_sc) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

struct Pkt {
  Bytes payload;
  int last;
};

struct Pktz {
  explicit Pktz(int pktsize = 1350) : st(avc_pktz_init(AVC_PKTZ_UNIT_NUM, pktsize, AVC_PKTZ_MODE_STAP)) {}
  ~Pktz() { avc_pktz_fin(st); }
  // Every payload of one access unit; empty when setframe refused it.
  std::vector<Pkt> run(const Bytes& frame, int32_t* setframe = nullptr) {
    std::vector<Pkt> out;
    int32_t r = avc_pktz_setframe(st, frame.data(), static_cast<uint32_t>(frame.size()), 0, nullptr);
    if (setframe != nullptr) *setframe = r;
    if (r != 1) return out;
    for (int guard = 0; guard < 5000; guard++) {
      uint8_t buf[1500];
      int32_t last = -1;
      int32_t len = avc_pktz_packet(st, buf, sizeof buf, &last);
      EXPECT_GT(len, 0);
      if (len <= 0) break;
      out.push_back({Bytes(buf, buf + len), last});
      if (last) break;
    }
    return out;
  }
  avc_pktz_t* st;
};

// What a payload is: "S<n>" single NAL unit, "A<n>" STAP-A, "F<n><flags>"
// FU-A of n data bytes with S/E flags.
std::string kind(const Bytes& p) {
  uint8_t t = p[0] & 0x1F;
  if (t == AVC_NAL_STAP_A) return "A" + std::to_string(p.size());
  if (t == AVC_NAL_FU_A) {
    std::string s = "F" + std::to_string(p.size() - 2);
    if (p[1] & AVC_FU_S) s += "s";
    if (p[1] & AVC_FU_E) s += "e";
    return s;
  }
  return "S" + std::to_string(p.size());
}

std::vector<std::string> kinds(const std::vector<Pkt>& pkts) {
  std::vector<std::string> k;
  for (const auto& p : pkts) k.push_back(kind(p.payload));
  return k;
}

// Rebuilds the access unit from the payloads with the depacketizer.
Bytes depacketize(const std::vector<Pkt>& pkts, avc_depkt_t* d) {
  Bytes fb(1 << 20);
  int32_t off = 0;
  for (const auto& p : pkts) {
    off = avc_depkt(fb.data(), static_cast<int32_t>(fb.size()), p.payload.data(),
                    static_cast<int32_t>(p.payload.size()), d);
    EXPECT_GE(off, 0);
    if (off < 0) return {};
  }
  fb.resize(static_cast<size_t>(off));
  return fb;
}

TEST(AvcPktz, PlansPayloadsPerUnit) {
  const Bytes sps = nal(0x67, 10), pps = nal(0x68, 4);
  struct Case {
    const char* what;
    int pktsize;
    std::vector<Bytes> nals;
    std::vector<std::string> expect;
  } cases[] = {
      {"parameter sets aggregated, IDR fragmented", 1350, {sps, pps, nal(0x65, 5000)},
       {"A19", "F1348s", "F1348", "F1348", "F955e"}},
      {"2700-byte unit", 1350, {nal(0x41, 2700)}, {"F1348s", "F1348", "F3e"}},
      {"unit of pktsize - 1 goes whole", 1350, {nal(0x41, 1349)}, {"S1349"}},
      {"unit of pktsize goes whole", 1350, {nal(0x41, 1350)}, {"S1350"}},
      {"unit of pktsize + 1 is fragmented", 1350, {nal(0x41, 1351)}, {"F1348s", "F2e"}},
      {"STAP-A of exactly pktsize", 1350, {nal(0x06, 448), nal(0x06, 448), nal(0x06, 447)}, {"A1350"}},
      {"STAP-A one byte over", 1350, {nal(0x06, 448), nal(0x06, 448), nal(0x06, 448)}, {"A901", "S448"}},
      {"a fragment ends the aggregation", 1350, {sps, nal(0x65, 2000), pps, nal(0x06, 5)},
       {"S10", "F1348s", "F651e", "A14"}},
      {"small packet size", 100, {sps, pps, nal(0x65, 300)}, {"A19", "F98s", "F98", "F98", "F5e"}},
  };
  for (const auto& c : cases) {
    Pktz z(c.pktsize);
    auto pkts = z.run(au(c.nals));
    EXPECT_EQ(kinds(pkts), c.expect) << c.what;
    for (size_t i = 0; i < pkts.size(); i++) {
      EXPECT_EQ(pkts[i].last, i + 1 == pkts.size() ? 1 : 0) << c.what;
      EXPECT_LE(pkts[i].payload.size(), static_cast<size_t>(c.pktsize)) << c.what;
    }
    // The far end rebuilds the same NAL units.
    avc_depkt_t d{};
    EXPECT_EQ(depacketize(pkts, &d), au(c.nals)) << c.what;
  }
}

TEST(AvcPktz, PayloadBytesOfStapAndFragments) {
  const Bytes sps = nal(0x67, 10), pps = nal(0x68, 4), idr = nal(0x65, 5000);
  Pktz z;
  auto pkts = z.run(au({sps, pps, idr}));
  ASSERT_EQ(pkts.size(), 5u);
  EXPECT_EQ(avc_pktz_get_idr(z.st), 1);

  // STAP-A: header with the highest NRI of its units, then length + unit.
  Bytes stap = {0x60 | 24, 0, 10};
  stap.insert(stap.end(), sps.begin(), sps.end());
  stap.insert(stap.end(), {0, 4});
  stap.insert(stap.end(), pps.begin(), pps.end());
  EXPECT_EQ(pkts[0].payload, stap);

  // FU-A: indicator NRI | 28, FU header S/E | type; the NAL header byte
  // itself is not sent, the data follow in order.
  Bytes joined;
  for (size_t i = 1; i < pkts.size(); i++) {
    const Bytes& p = pkts[i].payload;
    EXPECT_EQ(p[0], 0x60 | 28);
    uint8_t fu = 5 | (i == 1 ? 0x80 : 0) | (i == 4 ? 0x40 : 0);
    EXPECT_EQ(p[1], fu) << i;
    joined.insert(joined.end(), p.begin() + 2, p.end());
  }
  EXPECT_EQ(joined, Bytes(idr.begin() + 1, idr.end()));

  avc_depkt_t d{};
  Bytes rebuilt = depacketize(pkts, &d);
  EXPECT_EQ(rebuilt, au({sps, pps, idr}));
  EXPECT_EQ(d.idr, 1);
  EXPECT_EQ(d.sps, 1);
  EXPECT_EQ(avc_depkt_chk_idr_sps(&d), 1);
}

TEST(AvcPktz, StartCodesAndEmptyUnits) {
  const Bytes a = nal(0x41, 20), b = nal(0x06, 7);
  struct Case {
    const char* what;
    Bytes frame;
    std::vector<std::string> expect;
  } cases[] = {
      {"3-byte start codes", au({a, b}, false), {"A32"}},
      {"bytes before the first start code are ignored", [&] {
         Bytes f = {9, 9, 9};
         Bytes rest = au({a});
         f.insert(f.end(), rest.begin(), rest.end());
         return f;
       }(), {"S20"}},
      {"trailing zeros before a start code are not sent", [&] {
         Bytes f = au({a});
         f.insert(f.end(), {0, 0, 0, 0});
         Bytes rest = au({b});
         f.insert(f.end(), rest.begin(), rest.end());
         return f;
       }(), {"A32"}},
      {"start codes back to back", [&] {
         Bytes f = {0, 0, 0, 1, 0, 0, 0, 1};
         Bytes rest = au({a});
         f.insert(f.end(), rest.begin(), rest.end());
         return f;
       }(), {"S20"}},
      {"start code at the end", [&] {
         Bytes f = au({a, b});
         f.insert(f.end(), {0, 0, 0, 1});
         return f;
       }(), {"A32"}},
      {"zeros at the end of the access unit are not sent", [&] {
         Bytes f = au({a});
         f.insert(f.end(), {0, 0, 0});
         return f;
       }(), {"S20"}},
      {"nor those after a fragmented last unit", [&] {
         Bytes f = au({nal(0x41, 2700)});
         f.insert(f.end(), {0, 0, 0, 0});
         return f;
       }(), {"F1348s", "F1348", "F3e"}},
      {"empty unit between two", [&] {
         Bytes f = au({a});
         f.insert(f.end(), {0, 0, 1});
         Bytes rest = au({b});
         f.insert(f.end(), rest.begin(), rest.end());
         return f;
       }(), {"A32"}},
  };
  for (const auto& c : cases) {
    Pktz z;
    auto pkts = z.run(c.frame);
    EXPECT_EQ(kinds(pkts), c.expect) << c.what;
    ASSERT_FALSE(pkts.empty()) << c.what;
    EXPECT_EQ(pkts.back().last, 1) << c.what;
  }
}

TEST(AvcPktz, RefusedFrames) {
  struct Case {
    const char* what;
    Bytes frame;
    const char* log;
  } cases[] = {
      {"no start code", nal(0x41, 50), "se_t: not found NAL"},
      {"only a start code", {0, 0, 0, 1}, "not found NAL"},
      {"empty", {}, ""},
      {"1025 NAL units", [] {
         std::vector<Bytes> v(1025, nal(0x06, 2));
         return au(v, false);
       }(), "nal num in AU exceed 1023."},
  };
  for (const auto& c : cases) {
    Pktz z;
    testing::internal::CaptureStderr();
    int32_t r = 0;
    auto pkts = z.run(c.frame, &r);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, -1) << c.what;
    EXPECT_THAT(err, HasSubstr(c.log)) << c.what;
    uint8_t buf[16];
    int32_t last = 0;
    EXPECT_EQ(avc_pktz_packet(z.st, buf, sizeof buf, &last), 0) << c.what;
  }
  // 1024 units are still taken.
  Pktz z;
  int32_t r = 0;
  z.run(au(std::vector<Bytes>(1024, nal(0x06, 2)), false), &r);
  EXPECT_EQ(r, 1);
}

// Far more payloads than the first unit table holds: the table grows, the
// access unit goes out whole.
TEST(AvcPktz, UnitTableGrowsWithTheAccessUnit) {
  // At packet size 3 every fragment carries one byte: 9 + 1999 + 1 payloads.
  Pktz z(3);
  const Bytes f = au({nal(0x41, 10), nal(0x65, 2000), nal(0x41, 2)});
  auto pkts = z.run(f);
  ASSERT_EQ(pkts.size(), 2009u);
  EXPECT_EQ(pkts.back().last, 1);
  avc_depkt_t d{};
  EXPECT_EQ(depacketize(pkts, &d), f);
}

// An access unit beyond what the table may grow to is refused whole: no
// payload of it, never a truncated one.
TEST(AvcPktz, AccessUnitBeyondTheTableSendsNothing) {
  Pktz z(AVC_PKTZ_PKTSIZE_MAX);
  const Bytes f = au({nal(0x67, 10), nal(0x65, AVC_PKTZ_FRAME_MAX + 2 * AVC_PKTZ_UNIT_NUM * AVC_PKTZ_PKTSIZE_MAX)});
  testing::internal::CaptureStderr();
  int32_t r = 0;
  auto pkts = z.run(f, &r);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(pkts.empty());
  EXPECT_THAT(err, HasSubstr("AVC unit exceeded 1024. " + std::to_string(f.size() - 4 - 10 - 4) + " bytes remain."));
  uint8_t buf[1500];
  int32_t last = 0;
  EXPECT_EQ(avc_pktz_packet(z.st, buf, sizeof buf, &last), 0);
  // The next access unit goes out as usual.
  EXPECT_EQ(kinds(z.run(au({nal(0x41, 20)}))), (std::vector<std::string>{"S20"}));
}

// Every NAL unit type a single NAL unit packet may carry travels whole,
// fragmented and aggregated; a type-0 unit's middle fragments are FU-A
// like any other.
TEST(AvcPktz, EveryNalTypeRoundTrips) {
  for (int t = 0; t <= 23; t++) {
    if (t == AVC_NAL_AUD) continue;  // the depacketizer starts over at a delimiter
    const uint8_t hdr = static_cast<uint8_t>(0x60 | t);
    struct Case {
      Bytes frame;
      std::vector<std::string> expect;
    } cases[] = {
        {au({nal(hdr, 3000), nal(hdr, 20), nal(0x41, 30)}), {"F1348s", "F1348", "F303e", "A55"}},
        {au({nal(hdr, 40), nal(hdr, 20), nal(0x41, 30)}), {"A97"}},
        {au({nal(hdr, 40)}), {"S40"}},
    };
    for (const auto& c : cases) {
      Pktz z;
      auto pkts = z.run(c.frame);
      EXPECT_EQ(kinds(pkts), c.expect) << "type " << t;
      avc_depkt_t d{};
      EXPECT_EQ(depacketize(pkts, &d), c.frame) << "type " << t;
    }
  }
}

TEST(AvcPktz, PacketSizeIsClampedToTheBuffers) {
  Pktz z;
  struct Case {
    int32_t set;
    int32_t expect;
  } cases[] = {{1000, 1000}, {5000, AVC_PKTZ_PKTSIZE_MAX}, {2, AVC_PKTZ_PKTSIZE_MIN}, {0, AVC_PKTZ_PKTSIZE_MIN},
               {-7, AVC_PKTZ_PKTSIZE_MIN}, {1350, 1350}};
  for (const auto& c : cases) {
    EXPECT_EQ(avc_pktz_set_pktsize(z.st, c.set), 0);
    EXPECT_EQ(avc_pktz_get_pktsize(z.st), c.expect) << c.set;
  }
  EXPECT_EQ(avc_pktz_get_pktsize(nullptr), 0);

  // A payload larger than the capacity offered is refused, not written.
  auto* st = z.st;
  Bytes f = au({nal(0x41, 1000)});
  ASSERT_EQ(avc_pktz_setframe(st, f.data(), static_cast<uint32_t>(f.size()), 0, nullptr), 1);
  uint8_t buf[1500];
  memset(buf, 0xEE, sizeof buf);
  int32_t last = 0;
  EXPECT_EQ(avc_pktz_packet(st, buf, 999, &last), -1);
  EXPECT_EQ(buf[0], 0xEE);
  EXPECT_EQ(avc_pktz_packet(st, buf, 1000, &last), 1000);
}

TEST(AvcPktz, RandomAccessUnitsRoundTrip) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; round++) {
    int pktsize = std::uniform_int_distribution<int>(100, 1472)(rng);
    int n = std::uniform_int_distribution<int>(1, 12)(rng);
    std::vector<Bytes> nals;
    for (int k = 0; k < n; k++) {
      int len = std::uniform_int_distribution<int>(1, k % 3 == 0 ? 6000 : 300)(rng);
      Bytes b = nal(static_cast<uint8_t>(0x20 | std::uniform_int_distribution<int>(1, 8)(rng)), len);
      // Random bytes, with every 00 00 0x (x < 4) escaped as the encoder would.
      for (size_t i = 1; i < b.size(); i++) b[i] = static_cast<uint8_t>(rng());
      Bytes esc;
      for (uint8_t v : b) {
        if (esc.size() >= 2 && esc[esc.size() - 1] == 0 && esc[esc.size() - 2] == 0 && v < 4) esc.push_back(3);
        esc.push_back(v);
      }
      if (esc.back() == 0) esc.push_back(0x80);  // rbsp trailing bits
      nals.push_back(esc);
    }
    Pktz z(pktsize);
    Bytes f = au(nals);
    // The plan the packetizer sizes its ring room by: no fewer units than
    // payloads, none above the packet size.
    ASSERT_EQ(avc_pktz_setframe(z.st, f.data(), static_cast<uint32_t>(f.size()), 0, nullptr), 1);
    const int32_t planned = avc_pktz_get_units(z.st);
    auto pkts = z.run(f);
    ASSERT_FALSE(pkts.empty());
    ASSERT_GE(planned, static_cast<int32_t>(pkts.size())) << "round " << round;
    EXPECT_EQ(avc_pktz_get_units(z.st), 0) << "taken whole";
    for (const auto& p : pkts) ASSERT_LE(p.payload.size(), static_cast<size_t>(pktsize));
    avc_depkt_t d{};
    ASSERT_EQ(depacketize(pkts, &d), f) << "round " << round << " pktsize " << pktsize;
  }
}

TEST(AvcDepkt, RefusesPayloadsThatDoNotHoldTogether) {
  uint8_t fb[64];
  struct Case {
    const char* what;
    Bytes payload;
    const char* log;
  } cases[] = {
      {"STAP-A length past the payload", {24, 0, 3, 0x41, 1, 2, 0, 9, 0x41}, "runs past the payload"},
      {"STAP-A length one past", {24, 0, 4, 0x41, 1, 2}, "runs past the payload"},
      {"FU-A without its start", {28, 0x05, 1, 2, 3}, "first packet of fragment units is missing"},
      {"FU-A too short", {28}, "FU-A payload of 1 bytes"},
      {"unknown type", {30, 1, 2}, ""},
      {"frame buffer too small", Bytes(70, 0x41), "framebuf_size is too small!"},
  };
  for (const auto& c : cases) {
    avc_depkt_t d{};
    d.offset = 4;
    memset(fb, 0xEE, sizeof fb);
    testing::internal::CaptureStderr();
    EXPECT_EQ(avc_depkt(fb, sizeof fb, c.payload.data(), static_cast<int32_t>(c.payload.size()), &d), -1) << c.what;
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(c.log)) << c.what;
    for (uint8_t b : fb) ASSERT_EQ(b, 0xEE) << c.what;
  }
  // A STAP-A whose units do not all fit the buffer writes none of them.
  avc_depkt_t d{};
  Bytes stap = {24, 0, 30};
  Bytes u = nal(0x41, 30);
  stap.insert(stap.end(), u.begin(), u.end());
  stap.insert(stap.end(), {0, 30});
  stap.insert(stap.end(), u.begin(), u.end());
  memset(fb, 0xEE, sizeof fb);
  testing::internal::CaptureStderr();
  EXPECT_EQ(avc_depkt(fb, sizeof fb, stap.data(), static_cast<int32_t>(stap.size()), &d), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(fb[0], 0xEE);
  EXPECT_EQ(d.offset, 0);

  // A delimiter late in a STAP-A starts the frame again, but the units
  // before it are written at the old position: they must fit there too.
  Bytes late = {24, 0, 10};
  Bytes v = nal(0x41, 10);
  late.insert(late.end(), v.begin(), v.end());
  late.insert(late.end(), {0, 2, 0x09, 0xF0});
  d = avc_depkt_t{};
  d.offset = 54;
  memset(fb, 0xEE, sizeof fb);
  testing::internal::CaptureStderr();
  EXPECT_EQ(avc_depkt(fb, sizeof fb, late.data(), static_cast<int32_t>(late.size()), &d), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("framebuf_size is too small!"));
  for (uint8_t b : fb) ASSERT_EQ(b, 0xEE);
  d.offset = 50;  // 50 + 14 fits: the unit is written, then the delimiter at 0
  EXPECT_EQ(avc_depkt(fb, sizeof fb, late.data(), static_cast<int32_t>(late.size()), &d), 6);
  EXPECT_EQ(fb[4], 0x09);
}

TEST(AvcDepkt, FlagsAndDelimiter) {
  uint8_t fb[256];
  avc_depkt_t d{};
  Bytes sps = nal(0x67, 5), idr = nal(0x65, 9), aud = {0x09, 0xF0}, p = nal(0x41, 6);
  EXPECT_EQ(avc_depkt(fb, sizeof fb, sps.data(), 5, &d), 9);
  EXPECT_EQ(avc_depkt(fb, sizeof fb, idr.data(), 9, &d), 22);
  EXPECT_EQ(avc_depkt_chk_idr_sps(&d), 1);
  // A delimiter starts the next access unit at offset 0.
  EXPECT_EQ(avc_depkt(fb, sizeof fb, aud.data(), 2, &d), 6);
  EXPECT_EQ(d.idr, 0);
  EXPECT_EQ(avc_depkt(fb, sizeof fb, p.data(), 6, &d), 16);
  avc_depkt_reset(&d);
  EXPECT_EQ(d.offset, 0);
  EXPECT_EQ(d.sps, 0);
  d.idr = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(avc_depkt_chk_idr_sps(&d), 0);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("SPS was not recevied"));
}

TEST(AvcPktz, StripStartCodes) {
  Pktz z;
  Bytes f = au({nal(0x41, 5)});
  ASSERT_EQ(avc_pktz_setframe(z.st, f.data(), static_cast<uint32_t>(f.size()), 0, nullptr), 1);
  // Point the unit at the start code, as a caller that keeps start codes would.
  z.st->units[0].offset = 0;
  z.st->units[0].length = static_cast<int32_t>(f.size());
  avc_strip_start_codes(z.st, 1, f.data());
  EXPECT_EQ(z.st->units[0].offset, 4);
  EXPECT_EQ(z.st->units[0].length, 5);
  // A unit without a start code is left alone.
  avc_strip_start_codes(z.st, 1, f.data());
  EXPECT_EQ(z.st->units[0].offset, 4);
}

TEST(AvcPktz, FindStartCode) {
  const Bytes d = {1, 0, 0, 0, 1, 5, 0, 0, 1};
  EXPECT_EQ(avc_find_start_code(d.data(), 9, 0), 2);
  EXPECT_EQ(avc_find_start_code(d.data(), 9, 3), 6);
  EXPECT_EQ(avc_find_start_code(d.data(), 8, 3), -1);  // not wholly inside
  EXPECT_EQ(avc_find_start_code(d.data(), 9, 7), -1);
  EXPECT_EQ(avc_find_start_code(nullptr, 9, 0), -1);
}

TEST(AvcPktz, SettersAndDepacketizerClear) {
  avc_pktz_t* st = avc_pktz_init(8, 1200, 0);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(avc_pktz_set_mode(st, 1), 1);
  EXPECT_EQ(st->mode, 1);
  EXPECT_EQ(avc_pktz_set_mode(nullptr, 2), 2);
  int ctx = 0;
  EXPECT_EQ(avc_pktz_set_ctx(st, &ctx), 0);
  EXPECT_EQ(st->ctx, &ctx);
  EXPECT_EQ(avc_pktz_set_ctx(nullptr, &ctx), 0);
  avc_pktz_fin(st);

  avc_depkt_t d{1, 500, 1, 1};
  EXPECT_EQ(avc_depkt_clear(&d), 0);
  EXPECT_EQ(d.offset, 0);
  EXPECT_EQ(d.sps, 0);
  EXPECT_EQ(avc_depkt_clear(nullptr), 0);
}

}  // namespace
