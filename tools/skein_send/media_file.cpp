#include "tools/skein_send/media_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace skein_send {

namespace {

constexpr uint8_t NAL_SLICE = 1, NAL_PART_A = 2, NAL_IDR = 5, NAL_SEI = 6, NAL_SPS = 7, NAL_PPS = 8, NAL_AUD = 9;

std::string byte_at(uint64_t off) { return " at byte " + std::to_string(off); }

// The name of an H.265 parameter set, delimiter or SEI whose two-byte NAL
// header (layer 0, temporal id 0) this is; null for anything else. As
// H.264 these bytes are an unspecified type, data partitions, or a
// delimiter or SEI with nal_ref_idc set: none starts a real H.264 stream.
const char* hevc_nal_name(const uint8_t* p, size_t n) {
  if (n < 2 || p[1] != 0x01) return nullptr;
  switch (p[0]) {
    case 0x40:
      return "video parameter set";
    case 0x42:
      return "sequence parameter set";
    case 0x44:
      return "picture parameter set";
    case 0x46:
      return "access unit delimiter";
    case 0x4E:
      return "SEI";
    default:
      return nullptr;
  }
}

}  // namespace

// ---- inputs ----

Input::~Input() {
  if (fd_ > 2) close(fd_);
}

bool Input::open(const std::string& path, std::string& err) {
  name_ = path == "-" ? "stdin" : path;
  if (path == "-") {
    fd_ = 0;
  } else {
    // A FIFO's open would wait for its writer: open without waiting, then
    // read only what poll() says is there.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ >= 0) {
      const int fl = fcntl(fd_, F_GETFL);
      if (fl >= 0) fcntl(fd_, F_SETFL, fl & ~O_NONBLOCK);
    }
  }
  struct stat st;
  if (fd_ < 0 || fstat(fd_, &st) != 0) {
    err = "cannot read " + name_ + ": " + strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    err = "cannot read " + name_ + ": " + strerror(EISDIR);
    return false;
  }
  live_ = !S_ISREG(st.st_mode);
  fifo_ = S_ISFIFO(st.st_mode);
  return true;
}

long Input::read_some(Bytes& out, std::string& err) {
  if (eof_) return 0;
  if (live_) {
    // A FIFO never written to is not ready (no hang-up before a writer
    // came), so a missing writer reads as "nothing yet", not as the end.
    pollfd p{fd_, POLLIN, 0};
    const int r = poll(&p, 1, 0);
    if (r == 0 || (r < 0 && errno == EINTR)) return -1;
    if (r < 0) {
      err = "cannot read " + name_ + ": " + strerror(errno);
      return -2;
    }
  }
  uint8_t buf[1 << 16];
  const ssize_t n = read(fd_, buf, sizeof buf);
  if (n > 0) {
    out.insert(out.end(), buf, buf + n);
    return static_cast<long>(n);
  }
  if (n == 0) {
    eof_ = true;
    return 0;
  }
  if (errno == EINTR || errno == EAGAIN) return -1;
  err = "cannot read " + name_ + ": " + strerror(errno);
  return -2;
}

bool Input::rewind(std::string& err) {
  eof_ = false;
  if (lseek(fd_, 0, SEEK_SET) != 0) {
    err = "cannot read " + name_ + " again: " + strerror(errno);
    return false;
  }
  return true;
}

// ---- presentation order ----

void PtsOrder::add(Picture p, uint32_t reorder_pictures) {
  if (p.period_start) flush();
  p.decode_units = dec_units_;
  dec_units_ += p.units;
  p.pts_set = false;
  waiting_.emplace(p.poc, first_index_ + queue_.size());
  queue_.push_back(std::move(p));
  while (waiting_.size() > reorder_pictures) output_lowest();
  // A picture that never becomes the lowest (an order count no later
  // picture of its period goes past) would hold every picture behind it:
  // past the bound it is presented now, out of its order.
  while (queue_.size() > PTS_QUEUE_MAX && !queue_.front().pts_set) {
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (it->second == first_index_) {
        waiting_.erase(it);
        break;
      }
    }
    Picture& f = queue_.front();
    f.pts_units = out_units_;
    f.pts_set = true;
    out_units_ += f.units;
    faults_++;
  }
}

void PtsOrder::flush() {
  while (!waiting_.empty()) output_lowest();
  have_last_ = false;
}

void PtsOrder::output_lowest() {
  const auto it = waiting_.begin();
  Picture& p = queue_[it->second - first_index_];
  if (have_last_ && it->first < last_poc_) faults_++;
  have_last_ = true;
  last_poc_ = it->first;
  p.pts_units = out_units_;
  p.pts_set = true;
  out_units_ += p.units;
  waiting_.erase(it);
}

bool PtsOrder::pop(Picture& out) {
  if (queue_.empty() || !queue_.front().pts_set) return false;
  out = std::move(queue_.front());
  queue_.pop_front();
  first_index_++;
  return true;
}

// ---- Annex-B ----

std::string AnnexbReader::at(size_t off) const { return byte_at(base_ + off); }

void AnnexbReader::cut(size_t at) {
  cur_.data.assign(buf_.begin(), buf_.begin() + static_cast<long>(at));
  order_.add(std::move(cur_), reorder_);
  cur_ = Picture{};
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(at));
  base_ += at;
  scan_ -= at;
  nal_ = nal_ >= at ? nal_ - at : 0;
  nal_sc_ = nal_sc_ >= at ? nal_sc_ - at : 0;
  any_unit_ = true;
}

bool AnnexbReader::feed(const uint8_t* p, size_t n, std::string& err) {
  buf_.insert(buf_.end(), p, p + n);
  for (; scan_ < buf_.size(); scan_++) {
    const uint8_t b = buf_[scan_];
    if (b == 0) {
      if (++zeros_ > ZERO_RUN_MAX) {
        err = started_ ? "more than " + std::to_string(ZERO_RUN_MAX) + " zero bytes" + at(scan_ - ZERO_RUN_MAX)
                       : "not an Annex-B H.264 stream: no start code in its first " + std::to_string(ZERO_RUN_MAX) +
                             " bytes (zero bytes only)";
        return false;
      }
      continue;
    }
    const size_t zeros = zeros_;
    zeros_ = 0;
    if (b == 1 && zeros >= 2) {
      // The unit boundary is the start code, with one zero byte before it
      // when there is one (a 4-byte start code).
      if (started_ && !nal_unit(nal_, scan_ - zeros, err)) return false;
      // nal_unit may have cut the buffer: scan_ moved with it.
      started_ = true;
      nal_ = scan_ + 1;
      nal_sc_ = scan_ - (zeros >= 3 ? 3 : 2);
      continue;
    }
    if (!started_) {
      err = "not an Annex-B H.264 stream: no start code at its beginning";
      const std::string hint = container_hint(buf_, true);
      if (!hint.empty()) err += "; " + hint;
      return false;
    }
    if (zeros >= 3 || (zeros == 2 && b == 2)) {
      err = "forbidden byte sequence 00 00 " + std::string(zeros >= 3 ? "00" : "02") + at(scan_ - 2) +
            " inside a NAL unit (not an H.264 stream?)";
      return false;
    }
  }
  // The unit so far and the NAL unit that may end it, each within the cap.
  if (nal_sc_ > ACCESS_UNIT_MAX || buf_.size() - nal_sc_ > ACCESS_UNIT_MAX) {
    err = std::string(nal_sc_ > ACCESS_UNIT_MAX ? "access unit" + at(0) : "NAL unit" + at(nal_sc_)) + " is over " +
          std::to_string(ACCESS_UNIT_MAX >> 20) + " MiB (not an H.264 stream?)";
    return false;
  }
  return true;
}

bool AnnexbReader::nal_unit(size_t begin, size_t end, std::string& err) {
  const size_t unit_begin = nal_sc_;
  if (end <= begin) {
    err = "empty NAL unit" + at(unit_begin);
    return false;
  }
  const uint8_t hdr = buf_[begin];
  const uint8_t type = hdr & 0x1F;
  if (!has_params() && !any_unit_) {
    if (const char* what = hevc_nal_name(buf_.data() + begin, end - begin)) {
      err = "not an H.264 stream: it looks like H.265/HEVC (an H.265 " + std::string(what) + at(begin) +
            "); skein-send sends H.264 only: re-encode it, e.g. ffmpeg -i in.h265 -c:v libx264 -f h264 out.h264";
      return false;
    }
  }
  if (hdr & 0x80) {
    err = "NAL unit" + at(begin) + " has its forbidden bit set";
    return false;
  }
  const bool vcl = type >= NAL_SLICE && type <= NAL_IDR;
  if (vcl && end - begin < 2) {
    err = "slice" + at(begin) + " has no header";
    return false;
  }
  H264Slice slice;
  const bool has_header = type == NAL_SLICE || type == NAL_PART_A || type == NAL_IDR;
  if (has_header) {
    if (!has_params()) {
      err = "picture" + at(begin) + " before any SPS and PPS";
      return false;
    }
    switch (h264_parse_slice(buf_.data() + begin, end - begin, ps_, slice)) {
      case SliceResult::ok:
        break;
      case SliceResult::malformed:
        err = "slice" + at(begin) + ": header truncated or malformed";
        return false;
      case SliceResult::unknown_pps:
        err = "slice" + at(begin) + " refers to a PPS the stream has not given";
        return false;
      case SliceResult::unknown_sps:
        err = "slice" + at(begin) + ": its PPS refers to an SPS the stream has not given";
        return false;
    }
  }
  // A new unit: a delimiter, parameter set or SEI after the slices of a
  // picture, or a primary slice starting at macroblock 0 (the first bit of
  // ue(0) is 1).
  const bool starts =
      in_picture_ && ((type >= NAL_SEI && type <= NAL_AUD) || (type >= 14 && type <= 18) ||
                      (has_header && (buf_[begin + 1] & 0x80) != 0 && slice.redundant_pic_cnt == 0));
  if (starts) {
    cut(unit_begin);
    begin -= unit_begin;
    end -= unit_begin;
    in_picture_ = false;
  }
  if (type == NAL_SPS || type == NAL_PPS) {
    H264Sps sps;
    H264Pps pps;
    const bool ok = type == NAL_SPS ? h264_parse_sps(buf_.data() + begin, end - begin, sps)
                                    : h264_parse_pps(buf_.data() + begin, end - begin, pps);
    if (!ok) {
      err = std::string(type == NAL_SPS ? "SPS" : "PPS") + at(begin) + " is truncated or malformed";
      return false;
    }
    Bytes& first = type == NAL_SPS ? info_.sps : info_.pps;
    if (first.empty()) first.assign(buf_.begin() + static_cast<long>(begin), buf_.begin() + static_cast<long>(end));
    if (type == NAL_SPS) {
      if (info_.width == 0) {
        info_.width = sps.width;
        info_.height = sps.height;
        info_.fps_num = sps.fps_num;
        info_.fps_den = sps.fps_den;
        info_.reorder_frames = sps.reorder_frames;
      }
      ps_.sps[sps.id] = sps;
      ps_.has_sps[sps.id] = true;
    } else {
      ps_.pps[pps.id] = pps;
      ps_.has_pps[pps.id] = true;
    }
  }
  if (vcl) {
    if (!has_params()) {
      err = "picture" + at(begin) + " before any SPS and PPS";
      return false;
    }
    if (!in_picture_ && has_header) {
      const H264Sps& sps = ps_.sps[ps_.pps[slice.pps_id].sps_id];
      cur_.idr = slice.idr;
      cur_.period_start = slice.idr || slice.mmco5;
      cur_.poc = poc_.next(sps, slice);
      cur_.units = slice.field ? 1 : 2;
      reorder_ = sps.reorder_frames * (sps.frame_mbs_only ? 1 : 2);
    }
    in_picture_ = true;
  }
  return true;
}

bool AnnexbReader::finish(std::string& err) {
  if (!started_) {
    err = buf_.empty() ? "empty input" : "not an Annex-B H.264 stream: no start code at its beginning";
    return false;
  }
  if (!nal_unit(nal_, buf_.size() - zeros_, err)) return false;
  if (!in_picture_) {
    err = any_unit_ ? "ends" + at(0) + " without a picture (truncated?)"
                    : "no picture after the parameter sets (truncated?)";
    return false;
  }
  cut(buf_.size());
  order_.flush();
  return true;
}

// ---- ADTS ----

bool AdtsReader::feed(const uint8_t* p, size_t n, std::string& err) {
  static constexpr uint32_t RATES[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                         22050, 16000, 12000, 11025, 8000,  7350};
  buf_.insert(buf_.end(), p, p + n);
  size_t off = 0;
  while (buf_.size() - off >= 2) {
    const std::string where = "ADTS frame " + std::to_string(frames_ + 1) + byte_at(base_ + off);
    const uint8_t* h = buf_.data() + off;
    if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0) {
      err = where + ": no ADTS sync word";
      if (frames_ == 0) {
        const std::string hint = container_hint(buf_, false);
        if (!hint.empty()) err += "; " + hint;
      }
      break;
    }
    if (buf_.size() - off < 7) break;
    const size_t hdr = (h[1] & 1) ? 7 : 9;
    const uint32_t profile = h[2] >> 6, freq = (h[2] >> 2) & 0xF;
    const uint32_t chan = ((h[2] & 1u) << 2) | (h[3] >> 6);
    const size_t len = (size_t{h[3] & 3u} << 11) | (size_t{h[4]} << 3) | (h[5] >> 5);
    const uint32_t blocks = (h[6] & 3u) + 1;
    if (len < hdr) {
      err = where + ": frame length " + std::to_string(len) + " is below its " + std::to_string(hdr) + "-byte header";
      break;
    }
    if (len > ADTS_FRAME_MAX) {
      err = where + ": frame length " + std::to_string(len) + " is over the " + std::to_string(ADTS_FRAME_MAX) +
            " bytes of one push";
      break;
    }
    if (frames_ == 0) {
      if (freq >= 13) {
        err = where + ": sampling frequency index " + std::to_string(freq) + " is not a rate";
        break;
      }
      if (chan == 0) {
        err = where + ": channel configuration 0 (set in the stream) is not supported";
        break;
      }
      info_.object_type = profile + 1;
      info_.freq_index = freq;
      info_.sample_rate = RATES[freq];
      info_.channels = chan;
    } else if (profile + 1 != info_.object_type || freq != info_.freq_index || chan != info_.channels) {
      err = where + ": profile, rate or channels differ from the first frame's";
      break;
    }
    if (buf_.size() - off < len) break;
    out_.push_back({Bytes(h, h + len), 1024 * blocks});
    frames_++;
    off += len;
  }
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(off));
  base_ += off;
  return err.empty();
}

bool AdtsReader::finish(std::string& err) {
  if (frames_ == 0 && buf_.empty()) {
    err = "empty input";
    return false;
  }
  if (buf_.empty()) return true;
  const std::string where = "ADTS frame " + std::to_string(frames_ + 1) + byte_at(base_);
  if (buf_.size() < 7) {
    err = where + ": " + std::to_string(buf_.size()) + " bytes left, less than a header (truncated?)";
  } else {
    const size_t len = (size_t{buf_[3] & 3u} << 11) | (size_t{buf_[4]} << 3) | (buf_[5] >> 5);
    err = where + ": frame length " + std::to_string(len) + " runs past the end of the file (truncated?)";
  }
  return false;
}

bool AdtsReader::pop(AudioFrame& out) {
  if (out_.empty()) return false;
  out = std::move(out_.front());
  out_.pop_front();
  return true;
}

namespace {

// Reads the whole input through the reader; take(unit) keeps each unit.
template <class Reader, class Take>
bool load(const std::string& path, Reader& rd, std::string& err, Take take) {
  Input in;
  if (!in.open(path, err)) return false;
  for (;;) {
    Bytes b;
    const long n = in.read_some(b, err);
    if (n == -2) return false;
    if (n == -1) {
      pollfd p{in.fd(), POLLIN, 0};
      poll(&p, 1, 50);
      continue;
    }
    const bool ok = n > 0 ? rd.feed(b.data(), b.size(), err) : rd.finish(err);
    if (!ok) {
      err = in.name() + ": " + err;
      return false;
    }
    take(rd);
    if (n == 0) return true;
  }
}

}  // namespace

bool load_video(const std::string& path, VideoClip& out, std::string& err) {
  out = VideoClip{};
  AnnexbReader rd;
  if (!load(path, rd, err, [&out](AnnexbReader& r) {
        Picture p;
        while (r.pop(p)) {
          out.aus.push_back({out.data.size(), p.data.size()});
          out.data.insert(out.data.end(), p.data.begin(), p.data.end());
        }
      }))
    return false;
  static_cast<VideoFile&>(out) = rd.info();
  return true;
}

bool load_audio(const std::string& path, AudioClip& out, std::string& err) {
  out = AudioClip{};
  AdtsReader rd;
  if (!load(path, rd, err, [&out](AdtsReader& r) {
        AudioFrame f;
        while (r.pop(f)) {
          out.frames.push_back({out.data.size(), f.data.size()});
          out.frame_samples.push_back(f.samples);
          out.data.insert(out.data.end(), f.data.begin(), f.data.end());
        }
      }))
    return false;
  static_cast<AudioFile&>(out) = rd.info();
  return true;
}

std::string aac_config_hex(const AudioFile& a) {
  const uint32_t asc = (a.object_type << 11) | (a.freq_index << 7) | (a.channels << 3);
  char buf[8];
  snprintf(buf, sizeof buf, "%04x", asc & 0xFFFFu);
  return buf;
}

std::string container_hint(const Bytes& head, bool video) {
  const bool mp4 = head.size() >= 8 && memcmp(head.data() + 4, "ftyp", 4) == 0;
  const std::string what = mp4 ? "an MP4 file: " : "from a container file (MP4, MKV, ...): ";
  return what + (video ? "extract the H.264 stream with ffmpeg -i in.mp4 -c:v copy -bsf:v h264_mp4toannexb -f h264 out.h264"
                       : "extract the AAC stream with ffmpeg -i in.mp4 -c:a copy -f adts out.aac");
}

}  // namespace skein_send
