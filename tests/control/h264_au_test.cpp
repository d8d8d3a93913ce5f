/*
 * Checks how Annex-B access units are scanned for parameter sets and how a push puts the cached
 * SPS and PPS in front of an IDR picture. The helpers build small frames from unit names, and a
 * recording callback keeps what the push hands on, so whole byte strings can be compared. Cache
 * state lives in the avc_annexb_cache_t of each test: earlier pushes decide what a later IDR gets
 * in front, so the order of pushes within a test matters.
 */
#include "tulo/control/h264_au.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// NAL units by name, each behind a 4-byte start code ("sps", "pps", "sei",
// "idr", "p"); a trailing '3' asks for a 3-byte start code. The payload
// bytes tell units and generations apart.
Bytes unit(const std::string& name, uint8_t tag) {
  // The suffix is cut off before the header is chosen, so "idr3" and "idr" give the same NAL type.
  // Start code and header included, the unit is 7 bytes long with the short code and 8 with the
  // long one.
  std::string n = name;
  bool short_sc = !n.empty() && n.back() == '3';
  if (short_sc) n.pop_back();
  // The low five bits of the header are the H.264 NAL type: 7 SPS, 8 PPS, 6 SEI, 5 IDR slice, 1
  // non-IDR slice. A name not listed falls through to 0x41, so a mistyped name silently becomes a
  // P slice.
  uint8_t hdr = n == "sps" ? 0x67 : n == "pps" ? 0x68 : n == "sei" ? 0x06 : n == "idr" ? 0x65 : 0x41;
  Bytes b = short_sc ? Bytes{0, 0, 1, hdr} : Bytes{0, 0, 0, 1, hdr};
  b.insert(b.end(), {tag, static_cast<uint8_t>(tag + 1), 0x80});
  return b;
}

Bytes au(const std::vector<std::pair<std::string, uint8_t>>& units) {
  Bytes out;
  for (const auto& [n, t] : units) {
    Bytes u = unit(n, t);
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// Stands in for the frame send. The function is static so that it fits a plain function pointer,
// and the object comes back through user. Bytes are copied because the pointer may lead into the
// cache's assembly buffer, which the next push overwrites.
struct Pushes {
  std::vector<Bytes> frames;
  std::vector<uint64_t> ts;
  bool result = true;
  static bool push(void* user, const uint8_t* data, int32_t size, uint64_t timestamp) {
    auto* self = static_cast<Pushes*>(user);
    self->frames.emplace_back(data, data + size);
    self->ts.push_back(timestamp);
    return self->result;
  }
};

// A cached parameter set: the unit with its start code; with a 4-byte start
// code following, it ends with that code's leading zero.
Bytes cached(const std::string& name, uint8_t tag, bool next_is_long) {
  Bytes u = unit(name + "3", tag);
  Bytes c(u.begin(), u.end());
  if (next_is_long) c.push_back(0);
  return c;
}

TEST(AvcAnnexb, PushSequence) {
  // One cache serves all steps, so they cannot be reordered: the first needs it empty, the second
  // fills it, and the last replaces what the ones between relied on.
  avc_annexb_cache_t tx;
  Pushes out;
  struct Step {
    const char* what;
    Bytes frame;
    bool sent;
    Bytes expect;  // what was pushed, when sent
  };
  // Parameter sets are cached with a 3-byte start code (the scan finds the
  // last three bytes of a 4-byte code) and the next code's leading zero.
  // The PPS ended its access unit: no zero after it.
  const Bytes sps1 = cached("sps", 0x10, true), pps1 = cached("pps", 0x20, false);
  // Here an IDR with a 4-byte code follows the PPS, so pps2 takes that code's leading zero and is
  // 8 bytes long, against 7 for pps1.
  const Bytes sps2 = cached("sps", 0x30, true), pps2 = cached("pps", 0x40, true);
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes o;
    for (const auto& p : parts) o.insert(o.end(), p.begin(), p.end());
    return o;
  };
  // The IDR's own code is found at offset 1, so its first zero stays in front and the sets go in
  // after it: 0, then 00 00 01 67 10 11 80 00, then 00 00 01 68 20 21 80, then 00 00 01 65 and the
  // payload. SPS and PPS thus read as 4-byte codes, the IDR as a 3-byte one.
  const Bytes idr_au = au({{"idr", 0x50}});
  Step steps[] = {
      {"IDR before any parameter set: unchanged", idr_au, true, idr_au},
      {"parameter sets only: cached, not sent", au({{"sps", 0x10}, {"pps", 0x20}}), false, {}},
      {"IDR alone: parameter sets in front", idr_au, true, cat({Bytes{0}, sps1, pps1, unit("idr3", 0x50)})},
      {"P frame: unchanged", au({{"p", 0x60}}), true, au({{"p", 0x60}})},
      {"SEI before the IDR stays in front", au({{"sei", 0x70}, {"idr", 0x50}}), true,
       cat({unit("sei", 0x70), Bytes{0}, sps1, pps1, unit("idr3", 0x50)})},
      {"IDR picture of two slices: parameter sets before the first", au({{"idr", 0x50}, {"idr", 0x52}}), true,
       cat({Bytes{0}, sps1, pps1, unit("idr3", 0x50), unit("idr", 0x52)})},
      {"unit with new parameter sets: refreshed caches follow them",
       au({{"sps", 0x30}, {"pps", 0x40}, {"idr", 0x50}}), true,
       cat({unit("sps", 0x30), unit("pps", 0x40), Bytes{0}, sps2, pps2, unit("idr3", 0x50)})},
  };
  for (const auto& s : steps) {
    size_t before = out.frames.size();
    // True is expected for the step with parameter sets only as well: caching without sending
    // counts as success.
    EXPECT_TRUE(avc_annexb_push(&tx, s.frame.data(), static_cast<int32_t>(s.frame.size()), 42, &Pushes::push, &out))
        << s.what;
    // An ASSERT, because the comparison below calls back(), which is undefined on an empty vector.
    ASSERT_EQ(out.frames.size(), before + (s.sent ? 1 : 0)) << s.what;
    if (s.sent) {
      EXPECT_EQ(out.frames.back(), s.expect) << s.what;
      EXPECT_EQ(out.ts.back(), 42u);
    }
  }
  EXPECT_EQ(tx.sps, sps2);
  EXPECT_EQ(tx.pps, pps2);
}

// Runs the scan without a push. The sets-only flag needs both kinds: an SPS alone leaves it 0. The
// IDR offset is that of the first slice's start code: the 8-byte SEI unit in front of a 3-byte
// code gives 8.
TEST(AvcAnnexb, ScanResults) {
  struct Case {
    const char* what;
    Bytes frame;
    avc_annexb_scan_t expect;
    Bytes sps, pps;
  } cases[] = {
      {"SPS and PPS only", au({{"sps3", 1}, {"pps3", 2}}), {0, 1, 1, 1, 0}, unit("sps3", 1), unit("pps3", 2)},
      {"SPS only", au({{"sps3", 1}}), {0, 0, 1, 0, 0}, unit("sps3", 1), {}},
      {"two IDR slices: the first one counts", au({{"sei", 1}, {"idr3", 2}, {"idr3", 3}}), {1, 0, 0, 0, 8}, {}, {}},
      {"start code at the very end", [] {
         // The closing start code has no header byte behind it. It must end the SPS without being
         // counted as a unit, and the scan must not read past the frame for its type.
         Bytes f = au({{"sps3", 1}});
         f.insert(f.end(), {0, 0, 1});
         return f;
       }(), {0, 0, 1, 0, 0}, unit("sps3", 1), {}},
      {"no start code", Bytes{1, 2, 3, 4}, {0, 0, 0, 0, 0}, {}, {}},
  };
  for (const auto& c : cases) {
    avc_annexb_cache_t tx;
    avc_annexb_scan_t r;
    avc_annexb_scan(&tx, c.frame.data(), static_cast<int32_t>(c.frame.size()), &r);
    EXPECT_EQ(r.bl_idr, c.expect.bl_idr) << c.what;
    EXPECT_EQ(r.bl_sps_pps_only, c.expect.bl_sps_pps_only) << c.what;
    EXPECT_EQ(r.bl_sps, c.expect.bl_sps) << c.what;
    EXPECT_EQ(r.bl_pps, c.expect.bl_pps) << c.what;
    EXPECT_EQ(r.idr_offset, c.expect.idr_offset) << c.what;
    EXPECT_EQ(tx.sps, c.sps) << c.what;
    EXPECT_EQ(tx.pps, c.pps) << c.what;
  }
}

TEST(AvcAnnexb, RefusalsAndPushResult) {
  avc_annexb_cache_t tx;
  Pushes out;
  Bytes f = au({{"p", 1}});
  EXPECT_FALSE(avc_annexb_push(&tx, nullptr, 10, 0, &Pushes::push, &out));
  EXPECT_FALSE(avc_annexb_push(&tx, f.data(), 0, 0, &Pushes::push, &out));
  EXPECT_FALSE(avc_annexb_push(&tx, f.data(), -5, 0, &Pushes::push, &out));
  EXPECT_FALSE(avc_annexb_push(&tx, f.data(), static_cast<int32_t>(f.size()), 0, nullptr, &out));
  EXPECT_TRUE(out.frames.empty());
  // The push's own result is returned.
  out.result = false;
  EXPECT_FALSE(avc_annexb_push(&tx, f.data(), static_cast<int32_t>(f.size()), 0, &Pushes::push, &out));

  // A large cached parameter set goes in front all the same.
  out.result = true;
  // Only the SPS is filled, the PPS stays empty: one cached set is enough for an insertion, and
  // the empty one adds no bytes.
  tx.sps.assign(1000, 0x67);
  Bytes idr = au({{"idr", 1}});
  EXPECT_TRUE(avc_annexb_push(&tx, idr.data(), static_cast<int32_t>(idr.size()), 0, &Pushes::push, &out));
  EXPECT_EQ(out.frames.back().size(), idr.size() + 1000);
}

TEST(AvcAnnexb, AssemblyBufferOnlyGrows) {
  avc_annexb_cache_t tx;
  Pushes out;
  Bytes ps = au({{"sps", 1}, {"pps", 2}});
  EXPECT_TRUE(avc_annexb_push(&tx, ps.data(), static_cast<int32_t>(ps.size()), 0, &Pushes::push, &out));
  Bytes big = au({{"idr", 1}});
  // The filling goes in before the last byte and holds neither 0 nor 1, so it cannot form a start
  // code and the frame stays one IDR unit.
  big.insert(big.end() - 1, 500, 0x55);
  EXPECT_TRUE(avc_annexb_push(&tx, big.data(), static_cast<int32_t>(big.size()), 0, &Pushes::push, &out));
  // The size of frame_buf is the room reached so far, not the length of the last frame; that
  // length goes to the callback separately. An unchanged size and address after a smaller frame
  // show that the buffer was reused.
  size_t cap = tx.frame_buf.size();
  const uint8_t* where = tx.frame_buf.data();
  Bytes small = au({{"idr", 1}});
  EXPECT_TRUE(avc_annexb_push(&tx, small.data(), static_cast<int32_t>(small.size()), 0, &Pushes::push, &out));
  EXPECT_EQ(tx.frame_buf.size(), cap);
  EXPECT_EQ(tx.frame_buf.data(), where);
  // 8 bytes of IDR, 8 of SPS with the following zero and 7 of PPS make 23, although the buffer
  // still has room for the larger frame.
  EXPECT_EQ(out.frames.back().size(), small.size() + tx.sps.size() + tx.pps.size());
}

TEST(AvcAnnexb, VectorAssign) {
  std::vector<uint8_t> v = {1, 2, 3};
  const uint8_t d[2] = {9, 8};
  // Length 0 keeps the old content instead of emptying the vector, so an empty unit cannot wipe a
  // cached set.
  vector_assign(&v, d, 0);
  EXPECT_EQ(v, (Bytes{1, 2, 3}));
  vector_assign(&v, d, 2);
  EXPECT_EQ(v, (Bytes{9, 8}));
  // Passes when the call returns: a null target must be tolerated.
  vector_assign(nullptr, d, 2);
}

}  // namespace
