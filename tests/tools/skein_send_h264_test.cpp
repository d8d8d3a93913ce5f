// skein-send's SPS reader against hand-built SPS NAL units: the coded
// lengths of frame_num and the order-count LSBs are range-checked before
// their offset is added, and level_idc 11 with constraint_set3_flag is
// level 1b only in the profiles that define it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/param_name.h"
#include "tools/skein_send/h264_syntax.h"

namespace {

using skein_send::Bytes;

class BitWriter {
 public:
  void u(int n, uint64_t v) {
    for (int i = n - 1; i >= 0; i--) bits_.push_back(((v >> i) & 1) != 0);
  }
  void ue(uint64_t v) {
    const uint64_t x = v + 1;
    int len = 0;
    while ((x >> len) > 1) len++;
    u(len, 0);
    u(len + 1, x);
  }
  // The NAL unit: header byte, the bits with the stop bit, and emulation
  // prevention bytes.
  Bytes nal(uint8_t header) {
    u(1, 1);
    while (bits_.size() % 8 != 0) bits_.push_back(false);
    Bytes out = {header};
    int zeros = 0;
    for (size_t i = 0; i < bits_.size(); i += 8) {
      uint8_t b = 0;
      for (int k = 0; k < 8; k++) b = static_cast<uint8_t>((b << 1) | (bits_[i + k] ? 1 : 0));
      if (zeros >= 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
  }

 private:
  std::vector<bool> bits_;
};

struct SpsCase {
  const char* what;
  uint32_t profile, constraint, level;
  uint64_t frame_num_minus4, poc_lsb_minus4;
  bool ok;
  uint32_t log2_frame_num, log2_poc_lsb;
  uint32_t reorder_frames;  // 176x144: 99 macroblocks a frame
};

// profile_idc, constraint flags, level_idc, seq_parameter_set_id 0, (High:
// 4:2:0, 8 bits, no scaling lists), the two lengths, order-count type 0,
// one reference frame, 176x144 progressive, no cropping, no VUI.
Bytes sps(const SpsCase& c) {
  BitWriter w;
  w.u(8, c.profile);
  w.u(8, c.constraint);
  w.u(8, c.level);
  w.ue(0);
  if (c.profile == 100) {
    w.ue(1);
    w.ue(0);
    w.ue(0);
    w.u(1, 0);
    w.u(1, 0);
  }
  w.ue(c.frame_num_minus4);
  w.ue(0);
  w.ue(c.poc_lsb_minus4);
  w.ue(1);
  w.u(1, 0);
  w.ue(10);
  w.ue(8);
  w.u(1, 1);
  w.u(1, 1);
  w.u(1, 0);
  w.u(1, 0);
  return w.nal(0x67);
}

class SkeinSendSps : public ::testing::TestWithParam<SpsCase> {};

TEST_P(SkeinSendSps, ReadsOrRefuses) {
  const SpsCase& c = GetParam();
  const Bytes n = sps(c);
  skein_send::H264Sps out;
  ASSERT_EQ(skein_send::h264_parse_sps(n.data(), n.size(), out), c.ok);
  if (!c.ok) return;
  EXPECT_EQ(out.width, 176u);
  EXPECT_EQ(out.height, 144u);
  EXPECT_EQ(out.log2_max_frame_num, c.log2_frame_num);
  EXPECT_EQ(out.log2_max_poc_lsb, c.log2_poc_lsb);
  EXPECT_EQ(out.reorder_frames, c.reorder_frames);
}

constexpr uint64_t WRAPS = 0xFFFFFFFCu;  // + 4 is 0 in 32 bits

const SpsCase SPS_CASES[] = {
    {"ShortestLengths", 66, 0, 30, 0, 0, true, 4, 4, 16},
    {"LongestLengths", 66, 0, 30, 12, 12, true, 16, 16, 16},
    {"FrameNumLengthOneTooLong", 66, 0, 30, 13, 0, false, 0, 0, 0},
    {"PocLsbLengthOneTooLong", 66, 0, 30, 0, 13, false, 0, 0, 0},
    {"FrameNumCodeThatWrapsToZero", 66, 0, 30, WRAPS, 0, false, 0, 0, 0},
    {"FrameNumCodeThatWrapsToOne", 66, 0, 30, WRAPS + 1, 0, false, 0, 0, 0},
    {"FrameNumLargestCode", 66, 0, 30, 0xFFFFFFFEu, 0, false, 0, 0, 0},
    {"PocLsbCodeThatWrapsToZero", 66, 0, 30, 0, WRAPS, false, 0, 0, 0},
    {"PocLsbCodeThatWrapsToTwo", 66, 0, 30, 0, WRAPS + 2, false, 0, 0, 0},
    // Level 1b: 396 macroblocks of DPB; level 1.1: 900.
    {"BaselineLevel11Set3Is1b", 66, 0x50, 11, 0, 0, true, 4, 4, 4},
    {"MainLevel11Set3Is1b", 77, 0x10, 11, 0, 0, true, 4, 4, 4},
    {"ExtendedLevel11Set3Is1b", 88, 0x10, 11, 0, 0, true, 4, 4, 4},
    {"BaselineLevel11", 66, 0x40, 11, 0, 0, true, 4, 4, 9},
    {"HighLevel11Set3Is11", 100, 0x10, 11, 0, 0, true, 4, 4, 9},
    {"HighLevel9Is1b", 100, 0, 9, 0, 0, true, 4, 4, 4},
};

INSTANTIATE_TEST_SUITE_P(Table, SkeinSendSps, ::testing::ValuesIn(SPS_CASES), testsupport::name_by_what());

}  // namespace
