// H.264 syntax the sender reads from untrusted bytes: the SPS and PPS
// fields that a slice header depends on, the slice header up to the
// reference marking, and each picture's order count (ITU-T H.264 7.3,
// 8.2.1). Every read is bounded by the NAL unit; a parse that would run
// past it or meets a value out of range fails with no state changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace skein_send {

using Bytes = std::vector<uint8_t>;

// Reads the bits of an RBSP (emulation prevention bytes removed); every
// read past the end sets bad() and yields 0.
class BitReader {
 public:
  explicit BitReader(Bytes rbsp) : b_(std::move(rbsp)) {}
  bool bad() const { return bad_; }
  void fail() { bad_ = true; }
  uint32_t u(int n);
  uint32_t ue();  // codes longer than 32 bits fail
  int32_t se();

 private:
  Bytes b_;
  size_t pos_ = 0;
  bool bad_ = false;
};

// The NAL unit's payload (after its header byte) without emulation
// prevention bytes.
Bytes h264_rbsp(const uint8_t* nal, size_t n);

struct H264Sps {
  uint32_t id = 0, profile = 0, level = 0, constraint = 0;
  uint32_t chroma_array_type = 1;  // 0 with separate colour planes
  bool separate_colour_plane = false;
  uint32_t log2_max_frame_num = 4;
  uint32_t poc_type = 0, log2_max_poc_lsb = 4;
  bool delta_pic_order_always_zero = false;
  int32_t offset_for_non_ref_pic = 0, offset_for_top_to_bottom = 0;
  std::vector<int32_t> offset_for_ref_frame;
  bool frame_mbs_only = true;
  uint32_t width = 0, height = 0;          // after cropping
  uint32_t fps_num = 0, fps_den = 0;       // VUI timing; 0/0 without it
  // Frames that may precede a frame in decoding order and follow it in
  // output order: the VUI's value, else the largest the level allows.
  uint32_t reorder_frames = 16;
};

struct H264Pps {
  uint32_t id = 0, sps_id = 0;
  bool bottom_field_pic_order_in_frame_present = false;
  uint32_t num_ref_idx_default[2] = {1, 1};
  bool weighted_pred = false;
  uint32_t weighted_bipred_idc = 0;
  bool redundant_pic_cnt_present = false;
};

// nal: the whole NAL unit, header byte included. False for one that ends
// early or holds a value out of range.
bool h264_parse_sps(const uint8_t* nal, size_t n, H264Sps& out);
bool h264_parse_pps(const uint8_t* nal, size_t n, H264Pps& out);

struct H264Slice {
  uint32_t nal_ref_idc = 0;
  bool idr = false;
  uint32_t slice_type = 0;  // 0 P, 1 B, 2 I, 3 SP, 4 SI
  uint32_t pps_id = 0;
  uint32_t frame_num = 0;
  bool field = false, bottom = false;
  uint32_t poc_lsb = 0;
  int32_t delta_poc_bottom = 0;
  int32_t delta_poc[2] = {0, 0};
  uint32_t redundant_pic_cnt = 0;
  bool mmco5 = false;  // memory_management_control_operation 5
};

// The header of a slice NAL unit (type 1 or 5) against the parameter sets
// known so far (indexed by id; an empty slot is an unknown id).
struct H264ParamSets {
  std::vector<H264Sps> sps = std::vector<H264Sps>(32);
  std::vector<bool> has_sps = std::vector<bool>(32);
  std::vector<H264Pps> pps = std::vector<H264Pps>(256);
  std::vector<bool> has_pps = std::vector<bool>(256);
};
enum class SliceResult { ok, malformed, unknown_pps, unknown_sps };
SliceResult h264_parse_slice(const uint8_t* nal, size_t n, const H264ParamSets& ps, H264Slice& out);

// Picture order counts in decoding order (8.2.1): the state carried from
// one picture to the next.
class H264Poc {
 public:
  // The picture's order count (the lower of its fields' for a frame).
  int64_t next(const H264Sps& sps, const H264Slice& s);

 private:
  int64_t prev_msb_ = 0, prev_lsb_ = 0;             // type 0, of the previous reference picture
  int64_t prev_frame_num_offset_ = 0;               // types 1 and 2
  uint32_t prev_frame_num_ = 0;
};

}  // namespace skein_send
