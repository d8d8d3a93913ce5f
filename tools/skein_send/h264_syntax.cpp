/*
 * Turns H.264 NAL units into the few header fields a sender needs, plus each picture's order
 * count. BitReader walks the unescaped payload. The SPS and PPS parsers fill structs that the
 * caller stores by id, and the slice parser looks them up there, because the width and presence of
 * slice fields depend on them. H264Poc then takes a parsed slice with its SPS, in decoding order.
 * Fields that are not kept are still read, since there is no other way to find where the next one
 * begins. Each parser fills a local struct and copies it out on success.
 */
#include "tools/skein_send/h264_syntax.h"

#include <algorithm>
#include <numeric>

namespace skein_send {

// Most significant bit first. Running out of bits drops the part already read and returns 0, which
// is also a valid value, so callers must look at bad() before relying on a result.
uint32_t BitReader::u(int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; i++) {
    if (pos_ >= b_.size() * 8) {
      bad_ = true;
      return 0;
    }
    v = (v << 1) | ((b_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
    pos_++;
  }
  return v;
}

// Exp-Golomb: z leading zeros, a 1, then z more bits, giving 2^z - 1 plus those bits. 00101 has z
// = 2 and suffix 01, so 3 + 1 = 4. With z at most 31 the largest value is 2^32 - 2, so the
// callers' ue() + 1 cannot wrap to 0.
uint32_t BitReader::ue() {
  int zeros = 0;
  while (!bad_ && u(1) == 0) {
    if (++zeros > 31) {
      bad_ = true;
      return 0;
    }
  }
  if (bad_) return 0;
  return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + u(zeros));
}

// Odd codes are positive and even ones negative: 1, 2, 3, 4 give 1, -1, 2, -2. The largest code
// still fits in int32_t either way.
int32_t BitReader::se() {
  const uint32_t k = ue();
  return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
}

// Starts at 1 to skip the NAL header byte. 00 00 03 01 becomes 00 00 01.
Bytes h264_rbsp(const uint8_t* p, size_t n) {
  Bytes out;
  out.reserve(n);
  int zeros = 0;
  for (size_t i = 1; i < n; i++) {
    if (zeros >= 2 && p[i] == 3) {
      // The count restarts after a dropped 03, so in 00 00 03 00 00 03 both 03 bytes are removed.
      zeros = 0;
      continue;
    }
    zeros = p[i] == 0 ? zeros + 1 : 0;
    out.push_back(p[i]);
  }
  return out;
}

namespace {

// Profiles whose SPS carries the chroma format, bit depths and scaling lists. A wrong answer here
// would shift every later field.
bool high_profile(uint32_t idc) {
  for (uint32_t p : {100u, 110u, 122u, 244u, 44u, 83u, 86u, 118u, 128u, 138u, 139u, 134u, 135u})
    if (idc == p) return true;
  return false;
}

// Reads past one list, whose values are not kept. Once next is 0 the rest of the list repeats last
// and has no bits in the stream, so reading must stop there: from the initial 8, a delta of -8
// gives 256 % 256 = 0.
void scaling_list(BitReader& r, int size) {
  int32_t last = 8, next = 8;
  for (int j = 0; j < size && !r.bad(); j++) {
    if (next != 0) {
      const int32_t delta = r.se();
      if (delta < -128 || delta > 127) return r.fail();
      next = (last + delta + 256) % 256;
    }
    if (next != 0) last = next;
  }
}

// Only moves the reader on; the bound keeps a huge count from driving the loop.
void hrd_parameters(BitReader& r) {
  const uint32_t cpb_cnt = r.ue() + 1;
  if (cpb_cnt > 32) return r.fail();
  r.u(8);  // bit_rate_scale, cpb_size_scale
  for (uint32_t i = 0; i < cpb_cnt && !r.bad(); i++) {
    r.ue();
    r.ue();
    r.u(1);
  }
  r.u(20);  // four delay and offset lengths
}

// MaxDpbFrames of the level (Table A-1) for the picture size, at most 16.
// Level 1b is level_idc 9, or level_idc 11 with constraint_set3_flag in
// the Baseline, Main and Extended profiles; elsewhere 11 is level 1.1.
uint32_t max_dpb_frames(uint32_t profile, uint32_t level, uint32_t constraint, uint64_t frame_mbs) {
  struct Row {
    uint32_t level, mbs;
  };
  static constexpr Row ROWS[] = {{9, 396},     {10, 396},    {11, 900},    {12, 2376},   {13, 2376},
                                 {20, 2376},   {21, 4752},   {22, 8100},   {30, 8100},   {31, 18000},
                                 {32, 20480},  {40, 32768},  {41, 32768},  {42, 34816},  {50, 110400},
                                 {51, 184320}, {52, 184320}, {60, 696320}, {61, 696320}, {62, 696320}};
  uint64_t dpb_mbs = 0;
  const bool level_1b = level == 11 && (constraint & 0x10) != 0 && (profile == 66 || profile == 77 || profile == 88);
  for (const Row& row : ROWS)
    if (row.level == (level_1b ? 9 : level)) dpb_mbs = row.mbs;
  // An unknown level or an empty picture gets the cap of 16, the most cautious reorder depth.
  // Otherwise, 1280x720 at level 31 is 80 * 45 = 3600 macroblocks, and 18000 / 3600 = 5 frames.
  if (dpb_mbs == 0 || frame_mbs == 0) return 16;
  return static_cast<uint32_t>(std::min<uint64_t>(dpb_mbs / frame_mbs, 16));
}

}  // namespace

bool h264_parse_sps(const uint8_t* nal, size_t n, H264Sps& out) {
  if (n < 4) return false;
  H264Sps v;
  BitReader r(h264_rbsp(nal, n));
  v.profile = r.u(8);
  v.constraint = r.u(8);
  v.level = r.u(8);
  v.id = r.ue();
  // The id later indexes the 32 SPS slots of H264ParamSets.
  if (v.id > 31) return false;
  uint32_t chroma = 1;
  if (high_profile(v.profile)) {
    chroma = r.ue();
    if (chroma > 3) return false;
    if (chroma == 3) v.separate_colour_plane = r.u(1) != 0;
    if (r.ue() > 6 || r.ue() > 6) return false;  // bit depths
    r.u(1);
    if (r.u(1)) {
      for (int i = 0; i < (chroma != 3 ? 8 : 12) && !r.bad(); i++)
        if (r.u(1)) scaling_list(r, i < 6 ? 16 : 64);
    }
  }
  // 0 also tells pred_weight_table that slices carry no chroma weights.
  v.chroma_array_type = v.separate_colour_plane ? 0 : chroma;
  // log2_max_frame_num_minus4 and log2_max_pic_order_cnt_lsb_minus4 are
  // 0..12: the coded value is checked before the 4 is added, so no code
  // wraps to a small length.
  const uint32_t frame_num_minus4 = r.ue();
  if (frame_num_minus4 > 12) return false;
  v.log2_max_frame_num = frame_num_minus4 + 4;
  v.poc_type = r.ue();
  if (v.poc_type > 2) return false;
  if (v.poc_type == 0) {
    const uint32_t poc_lsb_minus4 = r.ue();
    if (poc_lsb_minus4 > 12) return false;
    v.log2_max_poc_lsb = poc_lsb_minus4 + 4;
  } else if (v.poc_type == 1) {
    v.delta_pic_order_always_zero = r.u(1) != 0;
    v.offset_for_non_ref_pic = r.se();
    v.offset_for_top_to_bottom = r.se();
    const uint32_t cycle = r.ue();
    if (cycle > 255) return false;
    for (uint32_t i = 0; i < cycle && !r.bad(); i++) v.offset_for_ref_frame.push_back(r.se());
  }
  r.ue();  // max_num_ref_frames
  r.u(1);
  // Picture size in macroblocks; the height counts field macroblock rows when frame_mbs_only is 0,
  // hence the factor of 2 below.
  const uint32_t w_mbs = r.ue() + 1, h_units = r.ue() + 1;
  v.frame_mbs_only = r.u(1) != 0;
  if (!v.frame_mbs_only) r.u(1);
  r.u(1);
  uint32_t crop[4] = {0, 0, 0, 0};
  if (r.u(1))
    for (auto& c : crop) c = r.ue();
  if (r.bad() || w_mbs > 1024 || h_units > 1024) return false;
  const uint32_t fields = v.frame_mbs_only ? 1 : 2;
  // Crop offsets count chroma samples, and row pairs in interlaced streams. 1080 lines in 4:2:0
  // progressive are 68 * 16 = 1088 less a bottom crop of 4 * 2 = 8. The sums are 64-bit because
  // each offset may be close to 2^32.
  const uint32_t cx = (chroma == 1 || chroma == 2) ? 2 : 1;
  const uint32_t cy = (chroma == 1 ? 2 : 1) * fields;
  const uint64_t w = uint64_t{w_mbs} * 16, h = uint64_t{h_units} * 16 * fields;
  const uint64_t crop_w = uint64_t{cx} * (uint64_t{crop[0]} + crop[1]);
  const uint64_t crop_h = uint64_t{cy} * (uint64_t{crop[2]} + crop[3]);
  if (crop_w >= w || crop_h >= h) return false;
  v.width = static_cast<uint32_t>(w - crop_w);
  v.height = static_cast<uint32_t>(h - crop_h);
  // The fallback from the level; a bitstream restriction in the VUI replaces it below.
  v.reorder_frames = max_dpb_frames(v.profile, v.level, v.constraint, uint64_t{w_mbs} * h_units * fields);
  if (r.u(1)) {                   // VUI
    // Only the value 255 is followed by an explicit 16:16 ratio.
    if (r.u(1) && r.u(8) == 255)  // aspect ratio
      r.u(32);
    if (r.u(1)) r.u(1);  // overscan
    if (r.u(1)) {        // video signal type
      r.u(4);
      if (r.u(1)) r.u(24);
    }
    if (r.u(1)) {  // chroma location
      r.ue();
      r.ue();
    }
    if (r.u(1)) {  // timing
      const uint32_t units = r.u(32), scale = r.u(32);
      r.u(1);  // fixed_frame_rate_flag
      // The clock ticks twice per frame: units 1001 and scale 60000 give 60000 / 2002, reduced to
      // 30000 / 1001. As scale >= den is required, den fits in 32 bits when it is stored.
      const uint64_t den = uint64_t{units} * 2;
      // Kept only when it gives 1 to 300 frames per second.
      if (!r.bad() && units != 0 && scale >= den && scale <= den * 300) {
        const uint64_t g = std::gcd(uint64_t{scale}, den);
        v.fps_num = static_cast<uint32_t>(scale / g);
        v.fps_den = static_cast<uint32_t>(den / g);
      }
    }
    const bool nal_hrd = r.u(1) != 0;
    if (nal_hrd) hrd_parameters(r);
    const bool vcl_hrd = r.u(1) != 0;
    if (vcl_hrd) hrd_parameters(r);
    // One flag shared by both HRD blocks, present if either is.
    if (nal_hrd || vcl_hrd) r.u(1);
    r.u(1);  // pic_struct_present_flag
    if (r.u(1)) {  // bitstream restriction
      r.u(1);
      for (int i = 0; i < 4; i++) r.ue();
      const uint32_t reorder = r.ue(), dec_buffering = r.ue();
      if (r.bad() || reorder > 16 || dec_buffering > 16) return false;
      v.reorder_frames = reorder;
    }
  }
  if (r.bad()) return false;
  out = v;
  return true;
}

// The SPS it names need not be known yet; that is checked when a slice uses the PPS. Reading stops
// at the last field a slice header needs.
bool h264_parse_pps(const uint8_t* nal, size_t n, H264Pps& out) {
  if (n < 2) return false;
  H264Pps p;
  BitReader r(h264_rbsp(nal, n));
  p.id = r.ue();
  p.sps_id = r.ue();
  if (r.bad() || p.id > 255 || p.sps_id > 31) return false;
  r.u(1);  // entropy_coding_mode_flag
  p.bottom_field_pic_order_in_frame_present = r.u(1) != 0;
  const uint32_t groups = r.ue() + 1;
  if (groups > 8) return false;
  if (groups > 1) {
    const uint32_t map_type = r.ue();
    if (map_type > 6) return false;
    if (map_type == 0) {
      for (uint32_t i = 0; i < groups && !r.bad(); i++) r.ue();
    } else if (map_type == 2) {
      // The last group is the background and has no rectangle of its own.
      for (uint32_t i = 0; i + 1 < groups && !r.bad(); i++) {
        r.ue();
        r.ue();
      }
    } else if (map_type >= 3 && map_type <= 5) {
      r.u(1);
      r.ue();
    } else if (map_type == 6) {
      const uint32_t units = r.ue() + 1;
      if (units > (1u << 20)) return false;
      // Bits needed for a group number, rounded up: 5 groups take 3 bits.
      int bits = 0;
      while ((1u << bits) < groups) bits++;
      for (uint32_t i = 0; i < units && !r.bad(); i++) r.u(bits);
    }
  }
  p.num_ref_idx_default[0] = r.ue() + 1;
  p.num_ref_idx_default[1] = r.ue() + 1;
  if (p.num_ref_idx_default[0] > 32 || p.num_ref_idx_default[1] > 32) return false;
  p.weighted_pred = r.u(1) != 0;
  p.weighted_bipred_idc = r.u(2);
  if (p.weighted_bipred_idc > 2) return false;
  r.se();
  r.se();
  r.se();
  r.u(2);  // deblocking_filter_control_present_flag, constrained_intra_pred_flag
  p.redundant_pic_cnt_present = r.u(1) != 0;
  if (r.bad()) return false;
  out = p;
  return true;
}

namespace {

// Skips one list's commands: 3 ends them, and each other code carries one value. A list without an
// end is cut off after 100 commands.
bool ref_pic_list_modification(BitReader& r) {
  if (!r.u(1)) return true;
  for (int i = 0; i < 100 && !r.bad(); i++) {
    const uint32_t idc = r.ue();
    if (idc == 3) return true;
    if (idc > 5) return false;
    r.ue();
  }
  return false;
}

void pred_weight_table(BitReader& r, const H264Sps& sps, const uint32_t num_ref[2], bool b) {
  r.ue();
  if (sps.chroma_array_type != 0) r.ue();
  for (int list = 0; list < (b ? 2 : 1); list++) {
    for (uint32_t i = 0; i < num_ref[list] && !r.bad(); i++) {
      if (r.u(1)) {
        r.se();
        r.se();
      }
      if (sps.chroma_array_type != 0 && r.u(1))
        for (int j = 0; j < 4; j++) r.se();
    }
  }
}

}  // namespace

namespace {

// Needs n >= 2. Ids are range-checked before they index the tables, and the PPS must be found
// before its SPS can be.
SliceResult parse_slice(const uint8_t* nal, size_t n, const H264ParamSets& ps, H264Slice& out) {
  H264Slice s;
  s.nal_ref_idc = (nal[0] >> 5) & 3;
  s.idr = (nal[0] & 0x1F) == 5;
  BitReader r(h264_rbsp(nal, n));
  r.ue();  // first_mb_in_slice
  const uint32_t type = r.ue();
  if (type > 9) return SliceResult::malformed;
  s.slice_type = type % 5;
  s.pps_id = r.ue();
  if (r.bad() || s.pps_id > 255) return SliceResult::malformed;
  if (!ps.has_pps[s.pps_id]) return SliceResult::unknown_pps;
  const H264Pps& pps = ps.pps[s.pps_id];
  if (!ps.has_sps[pps.sps_id]) return SliceResult::unknown_sps;
  const H264Sps& sps = ps.sps[pps.sps_id];
  if (sps.separate_colour_plane) r.u(2);
  s.frame_num = r.u(static_cast<int>(sps.log2_max_frame_num));
  if (!sps.frame_mbs_only) {
    s.field = r.u(1) != 0;
    if (s.field) s.bottom = r.u(1) != 0;
  }
  if (s.idr) r.ue();  // idr_pic_id
  if (sps.poc_type == 0) {
    s.poc_lsb = r.u(static_cast<int>(sps.log2_max_poc_lsb));
    if (pps.bottom_field_pic_order_in_frame_present && !s.field) s.delta_poc_bottom = r.se();
  } else if (sps.poc_type == 1 && !sps.delta_pic_order_always_zero) {
    s.delta_poc[0] = r.se();
    if (pps.bottom_field_pic_order_in_frame_present && !s.field) s.delta_poc[1] = r.se();
  }
  if (pps.redundant_pic_cnt_present) s.redundant_pic_cnt = r.ue();
  const bool p = s.slice_type == 0 || s.slice_type == 3, b = s.slice_type == 1;
  if (b) r.u(1);  // direct_spatial_mv_pred_flag
  uint32_t num_ref[2] = {pps.num_ref_idx_default[0], pps.num_ref_idx_default[1]};
  if (p || b) {
    if (r.u(1)) {
      num_ref[0] = r.ue() + 1;
      if (b) num_ref[1] = r.ue() + 1;
      if (num_ref[0] > 32 || num_ref[1] > 32) return SliceResult::malformed;
    }
  }
  // Slice types 2 and 4 (I, SI) have no lists to modify.
  if (s.slice_type != 2 && s.slice_type != 4 && !ref_pic_list_modification(r)) return SliceResult::malformed;
  if (b && !ref_pic_list_modification(r)) return SliceResult::malformed;
  // Bi-prediction mode 2 derives its weights, so only mode 1 has a table to skip.
  if ((pps.weighted_pred && p) || (pps.weighted_bipred_idc == 1 && b)) pred_weight_table(r, sps, num_ref, b);
  if (s.nal_ref_idc != 0) {
    if (s.idr) {
      r.u(2);
    } else if (r.u(1)) {  // adaptive_ref_pic_marking_mode_flag
      for (int i = 0;; i++) {
        if (i > 100 || r.bad()) return SliceResult::malformed;
        const uint32_t op = r.ue();
        if (op == 0) break;
        if (op > 6) return SliceResult::malformed;
        if (op == 5) s.mmco5 = true;
        // Operation 3 carries two values, 5 none and the others one, so 3 matches two of these
        // tests.
        if (op == 1 || op == 3) r.ue();
        if (op == 2) r.ue();
        if (op == 3 || op == 6) r.ue();
        if (op == 4) r.ue();
      }
    }
  }
  if (r.bad()) return SliceResult::malformed;
  out = s;
  return SliceResult::ok;
}

// Bytes of a slice NAL unit that hold its header but for an unusual one
// (long reordering or weight tables).
constexpr size_t SLICE_HEAD_BYTES = 256;

}  // namespace

SliceResult h264_parse_slice(const uint8_t* nal, size_t n, const H264ParamSets& ps, H264Slice& out) {
  if (n < 2) return SliceResult::malformed;
  // The header is read from the unit's first bytes, not from the RBSP of
  // a whole slice: the RBSP of a prefix is a prefix of the RBSP, so a
  // header that fits reads the same. One that does not, or a fault, is
  // read again from the whole unit.
  if (n > SLICE_HEAD_BYTES && parse_slice(nal, SLICE_HEAD_BYTES, ps, out) == SliceResult::ok) return SliceResult::ok;
  return parse_slice(nal, n, ps, out);
}

// Call once per picture, not per slice, as each call advances the state.
int64_t H264Poc::next(const H264Sps& sps, const H264Slice& s) {
  int64_t top = 0, bottom = 0;
  const int64_t max_frame_num = int64_t{1} << sps.log2_max_frame_num;
  if (sps.poc_type == 0) {
    if (s.idr) prev_msb_ = prev_lsb_ = 0;
    const int64_t max_lsb = int64_t{1} << sps.log2_max_poc_lsb, lsb = s.poc_lsb;
    // The stream sends only the low bits, so a jump of half the range or more means a wrap. With
    // max_lsb 16, going from 14 to 2 adds 16 and gives 18; going back from 1 to 15 subtracts 16.
    int64_t msb = prev_msb_;
    if (lsb < prev_lsb_ && prev_lsb_ - lsb >= max_lsb / 2) {
      msb = prev_msb_ + max_lsb;
    } else if (lsb > prev_lsb_ && lsb - prev_lsb_ > max_lsb / 2) {
      msb = prev_msb_ - max_lsb;
    }
    top = msb + lsb;
    bottom = s.field ? msb + lsb : top + s.delta_poc_bottom;
    // Non-reference pictures leave the base alone, since a receiver may drop them.
    if (s.nal_ref_idc != 0) {
      prev_msb_ = msb;
      prev_lsb_ = lsb;
    }
  } else {
    int64_t offset = 0;
    // A smaller frame_num than before means it wrapped: with max_frame_num 16, 15 then 0 raises
    // the offset by 16.
    if (!s.idr) offset = prev_frame_num_ > s.frame_num ? prev_frame_num_offset_ + max_frame_num : prev_frame_num_offset_;
    if (sps.poc_type == 1) {
      const int64_t cycle = static_cast<int64_t>(sps.offset_for_ref_frame.size());
      // An empty cycle leaves abs_frame at 0, which also keeps the division below from dividing by
      // zero.
      int64_t abs_frame = cycle != 0 ? offset + s.frame_num : 0;
      if (s.nal_ref_idc == 0 && abs_frame > 0) abs_frame--;
      int64_t expected = 0;
      if (abs_frame > 0) {
        int64_t per_cycle = 0;
        for (int32_t o : sps.offset_for_ref_frame) per_cycle += o;
        // Whole cycles plus a partial one: offsets {2, 4} and abs_frame 5 give 2 * 6 + 2 = 14.
        const int64_t cycles = (abs_frame - 1) / cycle, in_cycle = (abs_frame - 1) % cycle;
        // cycles is not negative, so per_cycle alone gives the sign of an overflow. Stopping at a
        // quarter of the range leaves room for the additions that follow.
        if (__builtin_mul_overflow(cycles, per_cycle, &expected)) expected = per_cycle < 0 ? INT64_MIN / 4 : INT64_MAX / 4;
        for (int64_t i = 0; i <= in_cycle; i++) expected += sps.offset_for_ref_frame[static_cast<size_t>(i)];
      }
      if (s.nal_ref_idc == 0) expected += sps.offset_for_non_ref_pic;
      if (!s.field) {
        top = expected + s.delta_poc[0];
        bottom = top + sps.offset_for_top_to_bottom + s.delta_poc[1];
      } else {
        top = expected + s.delta_poc[0];
        bottom = expected + sps.offset_for_top_to_bottom + s.delta_poc[0];
      }
    } else {
      // Type 2 outputs in decoding order: frame_num 3 gives 6 for a reference picture and 5 for a
      // non-reference one.
      const int64_t t = s.idr ? 0 : s.nal_ref_idc == 0 ? 2 * (offset + s.frame_num) - 1 : 2 * (offset + s.frame_num);
      top = bottom = t;
    }
    prev_frame_num_offset_ = offset;
    prev_frame_num_ = s.frame_num;
  }
  int64_t poc = !s.field ? std::min(top, bottom) : s.bottom ? bottom : top;
  if (s.mmco5) {
    // The picture's order counts become relative to itself (8.2.1), and
    // it is the first of a new output period.
    const int64_t temp = poc;
    poc = 0;
    if (sps.poc_type == 0) {
      prev_msb_ = 0;
      // Overrides what was stored above: a frame with top 20 and bottom 18 has temp 18 and leaves
      // 2 as the base for the next picture.
      prev_lsb_ = s.field && s.bottom ? 0 : top - temp;
    }
    prev_frame_num_offset_ = 0;
    prev_frame_num_ = 0;
  }
  return poc;
}

}  // namespace skein_send
