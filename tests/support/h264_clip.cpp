/*
 * Generates an H.264 clip with ffmpeg, cuts it into access units and scores a receiver's output
 * file against it. make_h264_clip fills three parallel vectors, and judge_peer_output indexes them
 * by the frame number it works out from an RTP timestamp. The clip and the receiver's file both go
 * through decode_md5, so hashes are compared between decodes made with the same options.
 */
#include "support/h264_clip.h"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "tulo/media/enc/avc_pktz.h"

namespace testsupport {

std::vector<std::string> read_framemd5(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(read_file(path));
  // The hash is the text after the last comma. A line without a comma is kept whole, since npos +
  // 1 is 0.
  for (std::string l; std::getline(in, l);)
    if (!l.empty() && l[0] != '#') out.push_back(l.substr(l.rfind(',') + 1));
  return out;
}

std::vector<std::vector<uint8_t>> split_access_units(const std::vector<uint8_t>& s) {
  std::vector<int32_t> starts;
  const int32_t n = static_cast<int32_t>(s.size());
  for (int32_t pos = avc_find_start_code(s.data(), n, 0); pos >= 0; pos = avc_find_start_code(s.data(), n, pos + 3)) {
    // The low five bits of the byte after the 3-byte start code are the NAL type. A zero just
    // before the start code belongs to its 4-byte form, so a delimiter found at 101 after a zero
    // at 100 starts its unit at 100.
    if (pos + 3 < n && (s[static_cast<size_t>(pos + 3)] & 0x1F) == AVC_NAL_AUD)
      starts.push_back(pos > 0 && s[static_cast<size_t>(pos - 1)] == 0 ? pos - 1 : pos);
  }
  std::vector<std::vector<uint8_t>> aus;
  for (size_t i = 0; i < starts.size(); i++) {
    // A unit runs up to the next delimiter, the last one to the end of the stream. Bytes before
    // the first delimiter land in no unit.
    const int32_t end = i + 1 < starts.size() ? starts[i + 1] : n;
    aus.emplace_back(s.begin() + starts[i], s.begin() + end);
  }
  return aus;
}

namespace {

bool has_idr(const std::vector<uint8_t>& au) {
  const int32_t n = static_cast<int32_t>(au.size());
  for (int32_t pos = avc_find_start_code(au.data(), n, 0); pos >= 0; pos = avc_find_start_code(au.data(), n, pos + 3))
    if (pos + 3 < n && (au[static_cast<size_t>(pos + 3)] & 0x1F) == AVC_NAL_IDR) return true;
  return false;
}

}  // namespace

std::vector<std::string> decode_md5(const std::string& annexb) {
  const std::string md5 = annexb + ".md5";
  if (!run_command("ffmpeg -nostdin -hide_banner -loglevel quiet -y -threads 1 -f h264 -i " + annexb +
                   " -fps_mode passthrough -f framemd5 " + md5))
    return {};
  return read_framemd5(md5);
}

bool make_h264_clip(const std::string& dir, uint32_t frames, uint32_t bps, H264Clip* out) {
  const std::string clip = dir + "/clip.h264";
  // Without B frames, coded order is display order, so md5[i] belongs to aus[i]. The inserted
  // delimiters are what split_access_units cuts at.
  if (!run_command("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=25 "
          "-frames:v " + std::to_string(frames) + " -threads 1 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 -b:v " +
          std::to_string(bps) + " -bf 0 -bsf:v h264_metadata=aud=insert -f h264 " + clip))
    return false;
  const std::string v = read_file(clip);
  out->aus = split_access_units(std::vector<uint8_t>(v.begin(), v.end()));
  out->idr.clear();
  for (const auto& au : out->aus) out->idr.push_back(has_idr(au));
  out->md5 = decode_md5(clip);
  return out->aus.size() == frames && out->md5.size() == frames;
}

DecodeVerdict judge_peer_output(const H264Clip& clip, const std::string& annexb, uint32_t ts_step) {
  DecodeVerdict v;
  std::vector<bool> written(clip.aus.size(), false);
  std::istringstream in(read_file(annexb + ".frames"));
  bool first = true;
  uint32_t t0 = 0;
  for (std::string l; std::getline(in, l);) {
    std::istringstream f(l);
    uint32_t ts = 0, ok = 0;
    if (!(f >> ts >> ok)) continue;
    // The first listed frame sets the origin even when it was left out of the file.
    if (first) t0 = ts;
    first = false;
    v.listed++;
    // Unsigned, so the distance survives a timestamp wrap: t0 4294965496 and ts 1800 give 3600,
    // which is frame 1 at a step of 3600.
    const uint32_t d = ts - t0;
    if (ok == 0 || ts_step == 0 || d % ts_step != 0 || d / ts_step >= written.size()) continue;
    written[d / ts_step] = true;
    v.written++;
  }
  const std::vector<std::string> got = decode_md5(annexb);
  // With no frame written an empty decode is expected and is not held against the file.
  v.decoded = !got.empty() || v.written == 0;
  // The clip's pictures all differ: a frame is bit-exact when its picture
  // is among the decoded ones.
  const std::set<std::string> dec(got.begin(), got.end());
  bool chain = false;
  for (size_t i = 0; i < written.size(); i++) {
    // A chain starts at a written IDR unit and breaks at the first unit not written. With IDRs at
    // 0 and 25 and only frame 10 missing, 0 to 9 and 25 onward are decodable, 11 to 24 are not.
    chain = written[i] && (clip.idr[i] || chain);
    const bool exact = written[i] && i < clip.md5.size() && dec.count(clip.md5[i]) != 0;
    v.bit_exact += exact;
    v.decodable += chain;
    v.decodable_exact += chain && exact;
    v.damaged += !exact;
  }
  return v;
}

uint32_t loss_run_seconds(uint32_t def) {
  const char* e = getenv("SKEIN_LOSS_SECONDS");
  if (e == nullptr) return def;
  // Text without a leading number parses as 0, which the range check turns into def.
  const unsigned long s = strtoul(e, nullptr, 10);
  return s >= 1 && s <= 600 ? static_cast<uint32_t>(s) : def;
}

}  // namespace testsupport
