// skein-send's stream readers cut the same units wherever the pieces they
// are fed end (start codes split across reads included), whether they copy
// the units or keep their places only, and refuse a malformed stream at the
// same byte; a regular file read through once is then sent from its index
// (or, past the index's bound, read again) unit for unit as a reader cuts
// it, and a file cut short after its scan is refused.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "support/param_name.h"
#include "support/temp_dir.h"
#include "tools/skein_send/media_file.h"

namespace {

using skein_send::AdtsReader;
using skein_send::AnnexbReader;
using skein_send::AudioFrame;
using skein_send::Bytes;
using skein_send::Picture;

// x264's SPS and PPS for 1280x720 High at 25 fps, an IDR and a P slice
// header (first_mb_in_slice 0), and slice data with no zero byte.
const Bytes SPS = {0x67, 0x64, 0x00, 0x1f, 0xac, 0xb4, 0x02, 0x80, 0x2d, 0xd8, 0x08, 0x80, 0x00, 0x00, 0x03,
                   0x00, 0x80, 0x00, 0x00, 0x19, 0x07, 0x8c, 0x19, 0x50};
const Bytes PPS = {0x68, 0xef, 0x3c, 0xb0};
const Bytes IDR = {0x65, 0x88, 0x84, 0x21, 0x7f, 0xff, 0xff};
Bytes p_slice(size_t data) {
  Bytes b = {0x41, 0x9a, 0x02, 0x11, 0x20};
  b.insert(b.end(), data, 0xFF);
  return b;
}

// An Annex-B stream and where its access units begin.
struct Stream {
  Bytes bytes;
  std::vector<size_t> starts;
  // `zeros` zero bytes, 01, the NAL unit; new_unit: it begins an access
  // unit, at its start code's last three zero bytes (the first unit at 0).
  Stream& nal(size_t zeros, const Bytes& body, bool new_unit) {
    bytes.insert(bytes.end(), zeros, 0);
    const size_t one = bytes.size();
    bytes.push_back(1);
    bytes.insert(bytes.end(), body.begin(), body.end());
    if (new_unit) starts.push_back(starts.empty() ? 0 : one - std::min<size_t>(zeros, 3));
    return *this;
  }
  Stream& raw(const Bytes& b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
};

Stream three_pictures(size_t zeros) {
  Stream s;
  return s.nal(zeros, SPS, true).nal(zeros, PPS, false).nal(zeros, IDR, false).nal(zeros, p_slice(20), true).nal(
      zeros, p_slice(9), true);
}

struct Cut {
  std::vector<Picture> pics;
  std::string err;  // empty: finished
  std::string note;  // where a cut stream ended
};

// Feeds s in pieces of the given lengths (the last one repeated), then
// finishes.
Cut read(const Bytes& s, const std::vector<size_t>& pieces, bool copy) {
  AnnexbReader rd(copy);
  Cut c;
  size_t at = 0, k = 0;
  bool ok = true;
  while (ok && at < s.size()) {
    const size_t n = std::min(s.size() - at, pieces[std::min(k++, pieces.size() - 1)]);
    ok = rd.feed(s.data() + at, n, c.err);
    at += n;
  }
  if (ok) ok = rd.finish(c.err);
  c.note = rd.end_note();
  Picture p;
  while (rd.pop(p)) c.pics.push_back(std::move(p));
  if (ok) {
    EXPECT_TRUE(c.err.empty());
  }
  return c;
}

struct ScanCase {
  const char* what;
  Stream (*make)();
  std::string (*err)(const Stream& s);  // null: the stream is good
};

Stream huge_nal(size_t data) {
  Stream s;
  return s.nal(3, SPS, true).nal(3, PPS, false).nal(3, IDR, false).nal(3, p_slice(data), true).nal(3, p_slice(4), true);
}

// Built when the test runs: the huge streams are tens of MiB.
const ScanCase SCAN_CASES[] = {
    {"ThreeByteStartCodes", [] { return three_pictures(2); }, nullptr},
    {"FourByteStartCodes", [] { return three_pictures(3); }, nullptr},
    // Zero bytes before the first start code belong to the first unit,
    // those past three before a start code to the unit before it, and
    // those at the end to the last one.
    {"LeadingAndTrailingZeros",
     [] {
       Stream s;
       s.nal(7, SPS, true).nal(2, PPS, false).nal(3, IDR, false).nal(9, p_slice(3), true).nal(3, p_slice(3), true);
       return s.raw({0, 0, 0, 0, 0});
     },
     nullptr},
    {"EmulationPreventionInsideANal",
     [] {
       Stream s;
       s.nal(3, SPS, true).nal(3, PPS, false).nal(3, IDR, false);
       Bytes p = p_slice(16);
       p.insert(p.end(), {0, 0, 3, 0, 0, 3, 1, 0, 0, 3});
       return s.nal(3, p, true);
     },
     nullptr},
    {"EmptyStream", [] { return Stream{}; }, [](const Stream&) { return std::string("empty input"); }},
    {"NoStartCode", [] { return Stream{}.raw({0x65, 0x88, 0x84, 0x21, 0x00, 0x00, 0x01}); },
     [](const Stream&) { return std::string("not an Annex-B H.264 stream: no start code at its beginning"); }},
    {"ZerosOnly", [] { return Stream{}.raw(Bytes(5000, 0)); },
     [](const Stream&) {
       return std::string("not an Annex-B H.264 stream: no start code in its first 4096 bytes (zero bytes only)");
     }},
    {"ForbiddenSequence", [] { return three_pictures(3).raw({0xAA, 0x00, 0x00, 0x02, 0xBB}); },
     [](const Stream& s) { return "forbidden byte sequence 00 00 02 at byte " + std::to_string(s.bytes.size() - 4); }},
    {"ZeroRunOverTheBound", [] { return three_pictures(3).raw(Bytes(4097, 0)).raw({1, 0x41}); },
     [](const Stream&) {
       return "more than 4096 zero bytes at byte " + std::to_string(three_pictures(3).bytes.size());
     }},
    {"HugeNal", [] { return huge_nal(size_t{5} << 20); }, nullptr},
    {"NalOverTheCap", [] { return huge_nal(skein_send::ACCESS_UNIT_MAX); },
     [](const Stream& s) { return "NAL unit at byte " + std::to_string(s.starts[1]) + " is over 32 MiB"; }},
};

class SkeinSendAnnexbScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(SkeinSendAnnexbScan, SameUnitsWhereverThePiecesEnd) {
  const ScanCase& c = GetParam();
  const Stream stream = c.make();
  const std::string want_err = c.err != nullptr ? c.err(stream) : "";
  const Bytes& s = stream.bytes;
  // Whole, one byte at a time, and (for the small streams) split once at
  // every byte; the huge ones in read-sized pieces and odd ones.
  std::vector<std::vector<size_t>> piecings = {{s.size() + 1}};
  if (s.size() < 100000) {
    piecings.push_back({1});
    for (size_t k = 1; k < s.size(); k++) piecings.push_back({k, s.size()});
  } else {
    piecings.push_back({skein_send::LIVE_READ_SIZE});
    piecings.push_back({skein_send::FILE_READ_SIZE});
    piecings.push_back({100003});
  }
  for (const auto& pieces : piecings) {
    for (const bool copy : {true, false}) {
      SCOPED_TRACE("first piece " + std::to_string(pieces[0]) + (copy ? ", copying" : ", places only"));
      const Cut got = read(s, pieces, copy);
      if (!want_err.empty()) {
        EXPECT_NE(got.err.find(want_err), std::string::npos) << got.err;
        continue;
      }
      ASSERT_EQ(got.err, "");
      ASSERT_EQ(got.pics.size(), stream.starts.size());
      for (size_t i = 0; i < got.pics.size(); i++) {
        const size_t end = i + 1 < stream.starts.size() ? stream.starts[i + 1] : s.size();
        EXPECT_EQ(got.pics[i].offset, stream.starts[i]) << "unit " << i;
        ASSERT_EQ(got.pics[i].length, end - stream.starts[i]) << "unit " << i;
        if (copy) {
          EXPECT_TRUE(std::equal(got.pics[i].data.begin(), got.pics[i].data.end(), s.begin() + stream.starts[i]))
              << "unit " << i;
        } else {
          EXPECT_TRUE(got.pics[i].data.empty());
        }
      }
      EXPECT_EQ(got.pics.front().idr, true);
      EXPECT_EQ(got.pics.back().pts_units, 2 * (got.pics.size() - 1));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SkeinSendAnnexbScan, ::testing::ValuesIn(SCAN_CASES), testsupport::name_by_what());

// A stream cut inside its last access unit, where the cut shows: the units
// before it are kept, the cut one is left out and the note names it
// (wherever the pieces end); with no whole unit before it, it is refused.
struct EndCutCase {
  const char* what;
  Stream (*make)();
  size_t kept;
  std::string (*says)(const Stream& s);  // part of the note, or of the fault when nothing is kept
};

const EndCutCase END_CUTS[] = {
    {"InTheHeaderOfTheNextPicture",
     [] {
       return three_pictures(3).nal(3, {0x41, 0x9a}, true);
     },
     3,
     [](const Stream& s) {
       return "ends at byte " + std::to_string(s.bytes.size()) + " inside access unit 4 at byte " +
              std::to_string(s.starts[3]) + " (slice at byte " + std::to_string(s.starts[3] + 4) +
              ": header truncated or malformed): cut there? That unit is left out, the 3 before it are whole";
     }},
    // first_mb_in_slice 9: the last picture lacks a slice.
    {"InTheHeaderOfALaterSlice",
     [] {
       return three_pictures(3).nal(3, {0x41, 0x1a}, false);
     },
     2, [](const Stream& s) { return "inside access unit 3 at byte " + std::to_string(s.starts[2]) + " (slice"; }},
    {"BeforeThePictureOfTheNextUnit", [] { return three_pictures(3).nal(3, SPS, true); }, 3,
     [](const Stream& s) {
       return "inside access unit 4 at byte " + std::to_string(s.starts[3]) + ", before its picture";
     }},
    {"AfterAStartCode", [] { return three_pictures(3).nal(3, {}, true); }, 3,
     [](const Stream& s) { return "(empty NAL unit at byte " + std::to_string(s.starts[3]) + ")"; }},
    {"NoWholeUnit", [] { return Stream{}.nal(3, Bytes(SPS.begin(), SPS.begin() + 5), true); }, 0,
     [](const Stream&) { return std::string("SPS at byte 4 is truncated or malformed"); }},
};

class SkeinSendAnnexbEndCut : public ::testing::TestWithParam<EndCutCase> {};

TEST_P(SkeinSendAnnexbEndCut, KeepsTheWholeUnitsAndNamesTheCut) {
  const EndCutCase& c = GetParam();
  const Stream s = c.make();
  const std::string says = c.says(s);
  for (const size_t piece : {s.bytes.size(), size_t{1}}) {
    for (const bool copy : {true, false}) {
      SCOPED_TRACE("pieces of " + std::to_string(piece) + (copy ? ", copying" : ", places only"));
      const Cut got = read(s.bytes, {piece}, copy);
      if (c.kept == 0) {
        EXPECT_NE(got.err.find(says), std::string::npos) << got.err;
        continue;
      }
      EXPECT_EQ(got.err, "");
      EXPECT_NE(got.note.find(says), std::string::npos) << got.note;
      ASSERT_EQ(got.pics.size(), c.kept);
      EXPECT_EQ(got.pics.back().offset + got.pics.back().length, s.starts[c.kept]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SkeinSendAnnexbEndCut, ::testing::ValuesIn(END_CUTS), testsupport::name_by_what());

// ADTS, AAC LC 48 kHz stereo: a frame of `len` bytes.
Bytes adts(size_t len) {
  Bytes f = {0xFF, 0xF1, 0x4C, static_cast<uint8_t>(0x80 | ((len >> 11) & 3)), static_cast<uint8_t>(len >> 3),
             static_cast<uint8_t>(((len & 7) << 5) | 0x1F), 0xFC};
  for (size_t i = 7; i < len; i++) f.push_back(static_cast<uint8_t>(i));
  return f;
}

TEST(SkeinSendAdtsScan, SameFramesAndFaultWhereverThePiecesEnd) {
  Bytes s;
  std::vector<size_t> starts;
  for (size_t len : {27, 4096, 9, 300}) {
    starts.push_back(s.size());
    const Bytes f = adts(len);
    s.insert(s.end(), f.begin(), f.end());
  }
  Bytes bad = s;
  const Bytes short_frame = adts(3);  // below its header
  bad.insert(bad.end(), short_frame.begin(), short_frame.end());
  for (size_t k = 1; k <= s.size(); k++) {
    SCOPED_TRACE("split at " + std::to_string(k));
    for (const bool copy : {true, false}) {
      AdtsReader rd(copy);
      std::string err;
      ASSERT_TRUE(rd.feed(s.data(), k, err)) << err;
      if (k < s.size()) {
        ASSERT_TRUE(rd.feed(s.data() + k, s.size() - k, err)) << err;
      }
      ASSERT_TRUE(rd.finish(err)) << err;
      AudioFrame f;
      for (size_t i = 0; i < starts.size(); i++) {
        ASSERT_TRUE(rd.pop(f));
        const size_t end = i + 1 < starts.size() ? starts[i + 1] : s.size();
        EXPECT_EQ(f.offset, starts[i]);
        EXPECT_EQ(f.length, end - starts[i]);
        EXPECT_EQ(f.samples, 1024u);
        if (copy) {
          EXPECT_TRUE(std::equal(f.data.begin(), f.data.end(), s.begin() + starts[i]));
        }
      }
      EXPECT_FALSE(rd.pop(f));

      AdtsReader br(copy);
      bool ok = br.feed(bad.data(), k, err);
      if (ok) ok = br.feed(bad.data() + k, bad.size() - k, err);
      EXPECT_FALSE(ok);
      EXPECT_NE(err.find("ADTS frame 5 at byte " + std::to_string(s.size()) + ": frame length 3 is below"),
                std::string::npos)
          << err;
    }
  }
}

// ---- a regular file's units ----

template <class Reader>
std::vector<typename Reader::Unit> all_units(const Bytes& s) {
  Reader rd;
  std::string err;
  EXPECT_TRUE(rd.feed(s.data(), s.size(), err) && rd.finish(err)) << err;
  std::vector<typename Reader::Unit> v;
  typename Reader::Unit u;
  while (rd.pop(u)) v.push_back(u);
  return v;
}

struct FileCase {
  const char* what;
  size_t index_max;
  bool indexed;
};

class SkeinSendFileUnits : public ::testing::TestWithParam<FileCase> {};

TEST_P(SkeinSendFileUnits, SentUnitForUnitAsCut) {
  const FileCase& c = GetParam();
  testsupport::temp_dir d;
  // Long enough for several reads of the file.
  Stream vs;
  vs.nal(3, SPS, true).nal(3, PPS, false).nal(3, IDR, false);
  for (int i = 0; i < 40; i++) vs.nal(3, p_slice(30000 + 977 * i), true);
  Bytes as;
  for (int i = 0; i < 3000; i++) {
    const Bytes f = adts(100 + i % 400);
    as.insert(as.end(), f.begin(), f.end());
  }
  const std::string vpath = d.write("v.h264", std::string(vs.bytes.begin(), vs.bytes.end()));
  const std::string apath = d.write("a.aac", std::string(as.begin(), as.end()));

  const auto expect = [&](auto file, auto rd, const std::string& path, const auto& want, auto same_time) {
    skein_send::Input in;
    std::string err;
    ASSERT_TRUE(in.open(path, err)) << err;
    ASSERT_TRUE(file.scan(in, rd, err)) << err;
    EXPECT_TRUE(rd.has_params());
    EXPECT_EQ(file.indexed(), c.indexed);
    EXPECT_EQ(file.count(), want.size());
    typename std::decay_t<decltype(want)>::value_type u;
    const uint8_t* data = nullptr;
    for (size_t i = 0; i < want.size(); i++) {
      ASSERT_TRUE(file.next(in, u, data, err)) << "unit " << i << ": " << err;
      ASSERT_EQ(u.length, want[i].data.size()) << "unit " << i;
      EXPECT_TRUE(std::equal(data, data + u.length, want[i].data.begin())) << "unit " << i;
      EXPECT_EQ(u.offset, want[i].offset);
      EXPECT_TRUE(same_time(u, want[i])) << "unit " << i;
    }
    EXPECT_FALSE(file.next(in, u, data, err));
    EXPECT_EQ(err, "");
  };
  expect(skein_send::FileUnits<AnnexbReader>(c.index_max), AnnexbReader(false), vpath, all_units<AnnexbReader>(vs.bytes),
         [](const Picture& a, const Picture& b) { return a.pts_units == b.pts_units; });
  expect(skein_send::FileUnits<AdtsReader>(c.index_max), AdtsReader(false), apath, all_units<AdtsReader>(as),
         [](const AudioFrame& a, const AudioFrame& b) { return a.samples == b.samples; });
}

const FileCase FILE_CASES[] = {
    {"FromTheIndex", skein_send::INDEX_MAX, true},
    {"ReadAgainPastTheIndexBound", 5, false},
};
INSTANTIATE_TEST_SUITE_P(Table, SkeinSendFileUnits, ::testing::ValuesIn(FILE_CASES), testsupport::name_by_what());

TEST(SkeinSendFileUnits, EmptyFileRefusedAtItsScan) {
  testsupport::temp_dir d;
  skein_send::Input in;
  std::string err;
  ASSERT_TRUE(in.open(d.write("empty.h264", ""), err)) << err;
  skein_send::FileUnits<AnnexbReader> file;
  AnnexbReader rd(false);
  EXPECT_FALSE(file.scan(in, rd, err));
  EXPECT_NE(err.find("empty.h264: empty input"), std::string::npos) << err;
}

// A file cut after its scan: the units before the cut are given, then the
// file's name and where it ends, never a unit cut short. Read again past
// the index's bound, a unit that now ends the file is the cut one.
struct CutCase {
  const char* what;
  size_t index_max;
  size_t picture;  // cut at this picture's start
  size_t into;     // plus these bytes
  size_t given;    // units given before the fault
};

class SkeinSendFileCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(SkeinSendFileCut, StopsWithTheFileName) {
  const CutCase& c = GetParam();
  testsupport::temp_dir d;
  const Stream s = three_pictures(3);
  const std::string path = d.write("v.h264", std::string(s.bytes.begin(), s.bytes.end()));
  skein_send::Input in;
  std::string err;
  ASSERT_TRUE(in.open(path, err)) << err;
  skein_send::FileUnits<AnnexbReader> file(c.index_max);
  AnnexbReader rd(false);
  ASSERT_TRUE(file.scan(in, rd, err)) << err;
  const size_t cut = s.starts[c.picture] + c.into;
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(cut)), 0);
  Picture p;
  const uint8_t* data = nullptr;
  for (size_t i = 0; i < c.given; i++) {
    ASSERT_TRUE(file.next(in, p, data, err)) << i << ": " << err;
    EXPECT_EQ(p.offset + p.length, s.starts[i + 1]);
  }
  EXPECT_FALSE(file.next(in, p, data, err));
  EXPECT_NE(err.find(path + ": ends at byte " + std::to_string(cut)), std::string::npos) << err;
}

const CutCase CUTS[] = {
    {"IndexedInsideAPicture", skein_send::INDEX_MAX, 1, 3, 1},
    {"IndexedInsideTheLastPicture", skein_send::INDEX_MAX, 2, 12, 2},
    {"IndexedAtAPictureStart", skein_send::INDEX_MAX, 2, 0, 2},
    {"ReadAgainInsideTheLastPicture", 1, 2, 12, 2},
    // Read again, the picture before the cut now ends the file: whole or
    // not, it is not sent.
    {"ReadAgainAtAPictureStart", 1, 2, 0, 1},
};
INSTANTIATE_TEST_SUITE_P(Table, SkeinSendFileCut, ::testing::ValuesIn(CUTS), testsupport::name_by_what());

}  // namespace
