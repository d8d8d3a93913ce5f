#include "tools/skein_send/media_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <numeric>

namespace skein_send {

namespace {

constexpr uint8_t NAL_SLICE = 1, NAL_IDR = 5, NAL_SEI = 6, NAL_SPS = 7, NAL_PPS = 8, NAL_AUD = 9;

std::string at(size_t off) { return " at byte " + std::to_string(off); }

// Reads the bits of an RBSP (emulation prevention bytes removed); every
// read past the end sets `bad` and yields 0.
class BitReader {
 public:
  explicit BitReader(Bytes rbsp) : b_(std::move(rbsp)) {}
  bool bad() const { return bad_; }
  void fail() { bad_ = true; }
  uint32_t u(int n) {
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
  // Exp-Golomb; codes longer than 32 bits are refused.
  uint32_t ue() {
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
  int32_t se() {
    const uint32_t k = ue();
    return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
  }

 private:
  Bytes b_;
  size_t pos_ = 0;
  bool bad_ = false;
};

Bytes unescape(const uint8_t* p, size_t n) {
  Bytes out;
  out.reserve(n);
  int zeros = 0;
  for (size_t i = 0; i < n; i++) {
    if (zeros >= 2 && p[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = p[i] == 0 ? zeros + 1 : 0;
    out.push_back(p[i]);
  }
  return out;
}

bool high_profile(uint32_t idc) {
  for (uint32_t p : {100u, 110u, 122u, 244u, 44u, 83u, 86u, 118u, 128u, 138u, 139u, 134u, 135u})
    if (idc == p) return true;
  return false;
}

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

// Picture size and frame rate from an SPS (NAL header included); false for
// one that ends early or holds a value out of range.
bool parse_sps(const Bytes& nal, VideoFile& v) {
  BitReader r(unescape(nal.data() + 1, nal.size() - 1));
  const uint32_t profile = r.u(8);
  r.u(16);  // constraint flags, level
  if (r.ue() > 31) return false;
  uint32_t chroma = 1;
  if (high_profile(profile)) {
    chroma = r.ue();
    if (chroma > 3) return false;
    if (chroma == 3) r.u(1);
    if (r.ue() > 6 || r.ue() > 6) return false;
    r.u(1);
    if (r.u(1)) {
      for (int i = 0; i < (chroma != 3 ? 8 : 12) && !r.bad(); i++)
        if (r.u(1)) scaling_list(r, i < 6 ? 16 : 64);
    }
  }
  if (r.ue() > 12) return false;
  const uint32_t poc_type = r.ue();
  if (poc_type > 2) return false;
  if (poc_type == 0) {
    if (r.ue() > 12) return false;
  } else if (poc_type == 1) {
    r.u(1);
    r.se();
    r.se();
    const uint32_t n = r.ue();
    if (n > 255) return false;
    for (uint32_t i = 0; i < n && !r.bad(); i++) r.se();
  }
  r.ue();
  r.u(1);
  const uint32_t w_mbs = r.ue() + 1, h_units = r.ue() + 1;
  const uint32_t frame_mbs_only = r.u(1);
  if (!frame_mbs_only) r.u(1);
  r.u(1);
  uint32_t crop[4] = {0, 0, 0, 0};
  if (r.u(1))
    for (auto& c : crop) c = r.ue();
  if (r.bad() || w_mbs > 1024 || h_units > 1024) return false;
  const uint32_t cx = (chroma == 1 || chroma == 2) ? 2 : 1;
  const uint32_t cy = (chroma == 1 ? 2 : 1) * (2 - frame_mbs_only);
  const uint64_t w = uint64_t{w_mbs} * 16, h = uint64_t{h_units} * 16 * (2 - frame_mbs_only);
  const uint64_t crop_w = uint64_t{cx} * (uint64_t{crop[0]} + crop[1]);
  const uint64_t crop_h = uint64_t{cy} * (uint64_t{crop[2]} + crop[3]);
  if (crop_w >= w || crop_h >= h) return false;
  v.width = static_cast<uint32_t>(w - crop_w);
  v.height = static_cast<uint32_t>(h - crop_h);
  if (r.u(1)) {                   // VUI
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
      const uint64_t den = uint64_t{units} * 2;
      // Kept only when it gives 1 to 300 frames per second.
      if (!r.bad() && units != 0 && scale >= den && scale <= den * 300) {
        const uint64_t g = std::gcd(uint64_t{scale}, den);
        v.fps_num = static_cast<uint32_t>(scale / g);
        v.fps_den = static_cast<uint32_t>(den / g);
      }
    }
  }
  return !r.bad();
}

// Offset of the next 00 00 01 at or after from, or n.
size_t next_start_code(const Bytes& d, size_t from) {
  for (size_t i = from; i + 3 <= d.size(); i++) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) return i;
  }
  return d.size();
}

}  // namespace

bool read_file(const std::string& path, Bytes& out, std::string& err) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    err = "cannot read " + path + ": " + strerror(errno);
    return false;
  }
  out.clear();
  uint8_t buf[1 << 16];
  size_t n;
  bool too_big = false;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    if (out.size() + n > MEDIA_FILE_MAX) {
      too_big = true;
      break;
    }
    out.insert(out.end(), buf, buf + n);
  }
  const bool failed = ferror(f) != 0;
  const int e = errno;
  fclose(f);
  if (failed) {
    err = "cannot read " + path + ": " + strerror(e);
    return false;
  }
  if (too_big) {
    err = "cannot read " + path + ": larger than " + std::to_string(MEDIA_FILE_MAX >> 20) + " MiB";
    return false;
  }
  return true;
}

bool parse_annexb(Bytes data, VideoFile& v, std::string& err) {
  v = VideoFile{};
  v.data = std::move(data);
  const Bytes& d = v.data;
  size_t sc = next_start_code(d, 0);
  for (size_t i = 0; i < sc && i < d.size(); i++) {
    if (d[i] != 0) sc = d.size();
  }
  if (sc >= d.size()) {
    err = d.empty() ? "empty file" : "not an Annex-B H.264 stream: no start code at its beginning";
    return false;
  }
  bool in_picture = false;  // the current unit holds slices
  size_t au_start = 0;
  while (sc < d.size()) {
    const size_t nal = sc + 3;
    const size_t next = next_start_code(d, nal);
    size_t end = next;
    while (end > nal && d[end - 1] == 0) end--;  // zero bytes before the next start code
    if (end == nal) {
      err = "empty NAL unit" + at(sc);
      return false;
    }
    const uint8_t hdr = d[nal];
    const uint8_t type = hdr & 0x1F;
    if (hdr & 0x80) {
      err = "NAL unit" + at(nal) + " has its forbidden bit set";
      return false;
    }
    const bool vcl = type >= NAL_SLICE && type <= NAL_IDR;
    if (vcl && end - nal < 2) {
      err = "slice" + at(nal) + " has no header";
      return false;
    }
    // A new unit: a delimiter, parameter set or SEI after the slices of a
    // picture, or a slice starting at macroblock 0 (first bit of ue(0) is 1).
    const bool starts =
        in_picture && ((type >= NAL_SEI && type <= NAL_AUD) || (type >= 14 && type <= 18) ||
                       (vcl && (d[nal + 1] & 0x80) != 0));
    // The unit begins at its first start code, with a fourth zero byte.
    const size_t unit_begin = sc > 0 && d[sc - 1] == 0 ? sc - 1 : sc;
    if (starts) {
      v.aus.push_back({au_start, unit_begin - au_start});
      au_start = unit_begin;
      in_picture = false;
    }
    if (type == NAL_SPS && v.sps.empty()) {
      v.sps.assign(d.begin() + static_cast<long>(nal), d.begin() + static_cast<long>(end));
      if (v.sps.size() < 4 || !parse_sps(v.sps, v)) {
        err = "SPS" + at(nal) + " is truncated or malformed";
        return false;
      }
    }
    if (type == NAL_PPS && v.pps.empty()) v.pps.assign(d.begin() + static_cast<long>(nal), d.begin() + static_cast<long>(end));
    if (vcl) {
      if (v.sps.empty() || v.pps.empty()) {
        err = "picture" + at(nal) + " before any SPS and PPS";
        return false;
      }
      in_picture = true;
    }
    sc = next;
  }
  if (!in_picture) {
    err = v.aus.empty() ? "no picture after the parameter sets (truncated?)"
                        : "ends" + at(au_start) + " without a picture (truncated?)";
    return false;
  }
  v.aus.push_back({au_start, d.size() - au_start});
  return true;
}

bool load_video(const std::string& path, VideoFile& v, std::string& err) {
  Bytes d;
  if (!read_file(path, d, err)) return false;
  if (!parse_annexb(std::move(d), v, err)) {
    err = path + ": " + err;
    return false;
  }
  return true;
}

bool parse_adts(Bytes data, AudioFile& a, std::string& err) {
  static constexpr uint32_t RATES[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                         22050, 16000, 12000, 11025, 8000,  7350};
  a = AudioFile{};
  a.data = std::move(data);
  const Bytes& d = a.data;
  if (d.empty()) {
    err = "empty file";
    return false;
  }
  size_t off = 0;
  for (size_t k = 1; off < d.size(); k++) {
    const std::string where = "ADTS frame " + std::to_string(k) + at(off);
    if (d.size() - off < 7) {
      err = where + ": " + std::to_string(d.size() - off) + " bytes left, less than a header (truncated?)";
      return false;
    }
    const uint8_t* h = d.data() + off;
    if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0) {
      err = where + ": no ADTS sync word";
      return false;
    }
    const size_t hdr = (h[1] & 1) ? 7 : 9;
    const uint32_t profile = h[2] >> 6, freq = (h[2] >> 2) & 0xF;
    const uint32_t chan = ((h[2] & 1u) << 2) | (h[3] >> 6);
    const size_t len = (size_t{h[3] & 3u} << 11) | (size_t{h[4]} << 3) | (h[5] >> 5);
    const uint32_t blocks = (h[6] & 3u) + 1;
    if (len < hdr) {
      err = where + ": frame length " + std::to_string(len) + " is below its " + std::to_string(hdr) + "-byte header";
      return false;
    }
    if (len > d.size() - off) {
      err = where + ": frame length " + std::to_string(len) + " runs past the end of the file (truncated?)";
      return false;
    }
    if (len > ADTS_FRAME_MAX) {
      err = where + ": frame length " + std::to_string(len) + " is over the " + std::to_string(ADTS_FRAME_MAX) +
            " bytes of one push";
      return false;
    }
    if (k == 1) {
      if (freq >= 13) {
        err = where + ": sampling frequency index " + std::to_string(freq) + " is not a rate";
        return false;
      }
      if (chan == 0) {
        err = where + ": channel configuration 0 (set in the stream) is not supported";
        return false;
      }
      a.object_type = profile + 1;
      a.freq_index = freq;
      a.sample_rate = RATES[freq];
      a.channels = chan;
    } else if (profile + 1 != a.object_type || freq != a.freq_index || chan != a.channels) {
      err = where + ": profile, rate or channels differ from the first frame's";
      return false;
    }
    a.frames.push_back({off, len});
    a.frame_samples.push_back(1024 * blocks);
    a.samples += 1024 * blocks;
    off += len;
  }
  return true;
}

bool load_audio(const std::string& path, AudioFile& a, std::string& err) {
  Bytes d;
  if (!read_file(path, d, err)) return false;
  if (!parse_adts(std::move(d), a, err)) {
    err = path + ": " + err;
    return false;
  }
  return true;
}

std::string aac_config_hex(const AudioFile& a) {
  const uint32_t asc = (a.object_type << 11) | (a.freq_index << 7) | (a.channels << 3);
  char buf[8];
  snprintf(buf, sizeof buf, "%04x", asc & 0xFFFFu);
  return buf;
}

}  // namespace skein_send
