#include "tools/skein_send/media_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

long Input::read_some(const uint8_t*& data, std::string& err) {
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
  if (buf_.empty()) buf_.resize(live_ ? LIVE_READ_SIZE : FILE_READ_SIZE);
  win_len_ = 0;
  const ssize_t n = read(fd_, buf_.data(), buf_.size());
  if (n > 0) {
    data = buf_.data();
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

const uint8_t* Input::read_at(uint64_t off, size_t len, std::string& err) {
  if (off >= win_off_ && off + len <= win_off_ + win_len_) return buf_.data() + (off - win_off_);
  // Read ahead from off: the units are asked for in file order.
  if (buf_.size() < std::max(len, FILE_READ_SIZE)) buf_.resize(std::max({len, FILE_READ_SIZE, 2 * buf_.size()}));
  win_len_ = 0;
  size_t got = 0;
  while (got < len) {
    const ssize_t n = pread(fd_, buf_.data() + got, buf_.size() - got, static_cast<off_t>(off + got));
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    err = n < 0 ? "cannot read " + name_ + ": " + strerror(errno)
                : name_ + ": ends at byte " + std::to_string(off + got) + ", inside a unit read there before (the file changed?)";
    return nullptr;
  }
  win_off_ = off;
  win_len_ = got;
  return buf_.data();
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

const uint8_t* AnnexbReader::ptr(uint64_t off) const {
  return off < held_end() ? buf_.data() + (off - base_) : ext_ + (off - ext_base_);
}

const uint8_t* AnnexbReader::contiguous(uint64_t begin, uint64_t end) {
  if (begin >= held_end()) return ext_ + (begin - ext_base_);
  if (end > held_end()) {
    // The bytes span the held ones and the piece being fed: the piece's
    // part joins the held ones.
    const size_t k = static_cast<size_t>(end - held_end());
    buf_.insert(buf_.end(), ext_, ext_ + k);
    ext_ += k;
    ext_base_ += k;
  }
  return buf_.data() + (begin - base_);
}

void AnnexbReader::copy_range(uint64_t begin, uint64_t end, Bytes& out) const {
  const uint64_t split = std::clamp(held_end(), begin, end);
  out.assign(ptr(begin), ptr(begin) + (split - begin));
  if (end > split) out.insert(out.end(), ptr(split), ptr(split) + (end - split));
}

void AnnexbReader::cut(uint64_t at) {
  cur_.offset = unit_;
  cur_.length = static_cast<size_t>(at - unit_);
  if (copy_) copy_range(unit_, at, cur_.data);
  order_.add(std::move(cur_), reorder_);
  cur_ = Picture{};
  unit_ = at;
  units_++;
}

bool AnnexbReader::feed(const uint8_t* p, size_t n, std::string& err) {
  ext_ = p;
  ext_base_ = held_end();
  const bool ok = scan(ext_base_ + n, err);
  if (ok) {
    // Held for the next pieces: the current unit when its bytes are
    // copied, else the current NAL unit; before the first start code,
    // everything (zero bytes only).
    const uint64_t keep = !started_ ? base_ : copy_ ? unit_ : nal_sc_;
    const uint64_t end = ext_base_ + (p + n - ext_);
    if (keep >= held_end()) {
      buf_.clear();
      base_ = keep;
    } else if (keep > base_) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(keep - base_));
      base_ = keep;
    }
    const uint64_t from = std::max(keep, ext_base_);
    if (end > from) buf_.insert(buf_.end(), ext_ + (from - ext_base_), ext_ + (end - ext_base_));
  }
  ext_ = nullptr;
  ext_base_ = held_end();
  return ok;
}

// Scans the fed piece, which ends at `end`, for start codes: inside a NAL
// unit only zero bytes matter, found with memchr.
bool AnnexbReader::scan(uint64_t end, std::string& err) {
  while (scan_ < end) {
    if (zeros_ == 0 && started_) {
      const uint8_t* from = ext_ + (scan_ - ext_base_);
      const void* z = memchr(from, 0, static_cast<size_t>(end - scan_));
      if (z == nullptr) {
        scan_ = end;
        break;
      }
      scan_ += static_cast<uint64_t>(static_cast<const uint8_t*>(z) - from);
    }
    const uint8_t b = ext_[scan_ - ext_base_];
    if (b == 0) {
      if (++zeros_ > ZERO_RUN_MAX) {
        err = started_ ? "more than " + std::to_string(ZERO_RUN_MAX) + " zero bytes" + byte_at(scan_ - ZERO_RUN_MAX)
                       : "not an Annex-B H.264 stream: no start code in its first " + std::to_string(ZERO_RUN_MAX) +
                             " bytes (zero bytes only)";
        return false;
      }
      scan_++;
      continue;
    }
    const size_t zeros = zeros_;
    zeros_ = 0;
    if (b == 1 && zeros >= 2) {
      // The unit boundary is the start code, with one zero byte before it
      // when there is one (a 4-byte start code).
      if (started_ && !nal_unit(nal_, scan_ - zeros, err)) return false;
      started_ = true;
      nal_ = scan_ + 1;
      nal_sc_ = scan_ - (zeros >= 3 ? 3 : 2);
      scan_++;
      continue;
    }
    if (!started_) {
      err = "not an Annex-B H.264 stream: no start code at its beginning";
      Bytes head;
      copy_range(base_, std::min<uint64_t>(end, base_ + 16), head);
      const std::string hint = container_hint(head, true);
      if (!hint.empty()) err += "; " + hint;
      return false;
    }
    if (zeros >= 3 || (zeros == 2 && b == 2)) {
      err = "forbidden byte sequence 00 00 " + std::string(zeros >= 3 ? "00" : "02") + byte_at(scan_ - 2) +
            " inside a NAL unit (not an H.264 stream?)";
      return false;
    }
    scan_++;
  }
  // The unit so far and the NAL unit being read (less the zero bytes that
  // may end it), each within the cap.
  return within_cap(nal_sc_, end - zeros_, err);
}

// The current unit up to unit_end and its NAL unit up to nal_end: each
// is checked when it ends and after each piece, so one over the cap is
// refused at the same byte however the stream is fed.
bool AnnexbReader::within_cap(uint64_t unit_end, uint64_t nal_end, std::string& err) const {
  const bool unit_over = unit_end - unit_ > ACCESS_UNIT_MAX;
  if (!unit_over && nal_end - nal_sc_ <= ACCESS_UNIT_MAX) return true;
  err = std::string(unit_over ? "access unit" + byte_at(unit_) : "NAL unit" + byte_at(nal_sc_)) + " is over " +
        std::to_string(ACCESS_UNIT_MAX >> 20) + " MiB (not an H.264 stream?)";
  return false;
}

bool AnnexbReader::nal_unit(uint64_t begin, uint64_t end, std::string& err) {
  const uint64_t unit_begin = nal_sc_;
  cut_like_ = true;
  later_slice_ = false;
  if (end <= begin) {
    err = "empty NAL unit" + byte_at(unit_begin);
    return false;
  }
  cut_like_ = false;
  if (!within_cap(unit_begin, end, err)) return false;
  const uint8_t* nal = contiguous(begin, end);
  const size_t len = static_cast<size_t>(end - begin);
  const uint8_t hdr = nal[0];
  const uint8_t type = hdr & 0x1F;
  if (!has_params() && units_ == 0) {
    if (const char* what = hevc_nal_name(nal, len)) {
      err = "not an H.264 stream: it looks like H.265/HEVC (an H.265 " + std::string(what) + byte_at(begin) +
            "); skein-send sends H.264 only: re-encode it, e.g. ffmpeg -i in.h265 -c:v libx264 -f h264 out.h264";
      return false;
    }
  }
  if (hdr & 0x80) {
    err = "NAL unit" + byte_at(begin) + " has its forbidden bit set";
    return false;
  }
  const bool vcl = type >= NAL_SLICE && type <= NAL_IDR;
  if (vcl && len < 2) {
    err = "slice" + byte_at(begin) + " has no header";
    cut_like_ = true;
    return false;
  }
  H264Slice slice;
  const bool has_header = type == NAL_SLICE || type == NAL_PART_A || type == NAL_IDR;
  if (has_header) {
    if (!has_params()) {
      err = "picture" + byte_at(begin) + " before any SPS and PPS";
      return false;
    }
    switch (h264_parse_slice(nal, len, ps_, slice)) {
      case SliceResult::ok:
        break;
      case SliceResult::malformed:
        err = "slice" + byte_at(begin) + ": header truncated or malformed";
        cut_like_ = true;
        // first_mb_in_slice is not 0 (its ue(v) does not begin with 1).
        later_slice_ = in_picture_ && (nal[1] & 0x80) == 0;
        return false;
      case SliceResult::unknown_pps:
        err = "slice" + byte_at(begin) + " refers to a PPS the stream has not given";
        return false;
      case SliceResult::unknown_sps:
        err = "slice" + byte_at(begin) + ": its PPS refers to an SPS the stream has not given";
        return false;
    }
  }
  // A new unit: a delimiter, parameter set or SEI after the slices of a
  // picture, or a primary slice starting at macroblock 0 (the first bit of
  // ue(0) is 1).
  const bool starts =
      in_picture_ && ((type >= NAL_SEI && type <= NAL_AUD) || (type >= 14 && type <= 18) ||
                      (has_header && (nal[1] & 0x80) != 0 && slice.redundant_pic_cnt == 0));
  if (starts) {
    cut(unit_begin);
    in_picture_ = false;
  }
  if (type == NAL_SPS || type == NAL_PPS) {
    H264Sps sps;
    H264Pps pps;
    const bool ok = type == NAL_SPS ? h264_parse_sps(nal, len, sps)
                                    : h264_parse_pps(nal, len, pps);
    if (!ok) {
      err = std::string(type == NAL_SPS ? "SPS" : "PPS") + byte_at(begin) + " is truncated or malformed";
      cut_like_ = true;
      return false;
    }
    Bytes& first = type == NAL_SPS ? info_.sps : info_.pps;
    if (first.empty()) first.assign(nal, nal + len);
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
      err = "picture" + byte_at(begin) + " before any SPS and PPS";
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
  end_note_.clear();
  if (!started_) {
    err = buf_.empty() ? "empty input" : "not an Annex-B H.264 stream: no start code at its beginning";
    return false;
  }
  const uint64_t end = base_ + buf_.size();
  std::string fault;
  if (!nal_unit(nal_, end - zeros_, fault)) {
    if (!cut_like_) {
      err = fault;
      return false;
    }
    return end_cut(end, fault, err);
  }
  if (!in_picture_) return end_cut(end, "", err);
  if (!within_cap(end, end - zeros_, err)) return false;
  cut(end);
  order_.flush();
  return true;
}

// A stream cut inside its last NAL unit can only be seen where that unit
// is refused (a header or parameter set that runs out, a start code
// without a unit) or where the last access unit has no picture: the cut
// slice data of a picture reads as a whole slice.
bool AnnexbReader::end_cut(uint64_t end, const std::string& fault, std::string& err) {
  // The picture before the cut NAL unit is whole unless that unit is one
  // of its later slices.
  if (!fault.empty() && in_picture_ && !later_slice_) cut(nal_sc_);
  if (units_ == 0) {
    err = !fault.empty() ? fault : "no picture after the parameter sets (truncated?)";
    return false;
  }
  end_note_ = "ends at byte " + std::to_string(end) + " inside access unit " + std::to_string(units_ + 1) +
              byte_at(unit_) + (fault.empty() ? ", before its picture" : " (" + fault + ")") +
              ": cut there? That unit is left out, the " + std::to_string(units_) + " before it are whole";
  order_.flush();
  return true;
}

// ---- ADTS ----

bool AdtsReader::feed(const uint8_t* p, size_t n, std::string& err) {
  // A frame that spans pieces is put together in buf_, the piece giving it
  // at most ADTS_FRAME_MAX bytes; the others are cut where they are.
  size_t used = 0;
  if (!buf_.empty()) {
    const uint64_t p_base = base_ + buf_.size();
    const size_t take = std::min(n, ADTS_FRAME_MAX);
    buf_.insert(buf_.end(), p, p + take);
    if (!cut_frames(buf_.data(), buf_.size(), used, err)) return false;
    if (base_ < p_base || take == n) {
      // The next frame begins in the held bytes, or the piece is all held.
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(used));
      buf_.insert(buf_.end(), p + take, p + n);
      return true;
    }
    buf_.clear();
    p += base_ - p_base;
    n -= static_cast<size_t>(base_ - p_base);
  }
  if (!cut_frames(p, n, used, err)) return false;
  buf_.assign(p + used, p + n);
  return true;
}

// Cuts the whole frames of d[0, n), the stream from base_ on: used and
// base_ move past them. False with err at a fault.
bool AdtsReader::cut_frames(const uint8_t* d, size_t n, size_t& used, std::string& err) {
  static constexpr uint32_t RATES[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                         22050, 16000, 12000, 11025, 8000,  7350};
  size_t off = 0;
  std::string e;
  while (n - off >= 2) {
    const auto where = [&] { return "ADTS frame " + std::to_string(frames_ + 1) + byte_at(base_ + off); };
    const uint8_t* h = d + off;
    if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0) {
      e = where() + ": no ADTS sync word";
      if (frames_ == 0) {
        const std::string hint = container_hint(Bytes(d, d + std::min<size_t>(n, 16)), false);
        if (!hint.empty()) e += "; " + hint;
      }
      break;
    }
    if (n - off < 7) break;
    const size_t hdr = (h[1] & 1) ? 7 : 9;
    const uint32_t profile = h[2] >> 6, freq = (h[2] >> 2) & 0xF;
    const uint32_t chan = ((h[2] & 1u) << 2) | (h[3] >> 6);
    const size_t len = (size_t{h[3] & 3u} << 11) | (size_t{h[4]} << 3) | (h[5] >> 5);
    const uint32_t blocks = (h[6] & 3u) + 1;
    if (len < hdr) {
      e = where() + ": frame length " + std::to_string(len) + " is below its " + std::to_string(hdr) + "-byte header";
      break;
    }
    if (len > ADTS_FRAME_MAX) {
      e = where() + ": frame length " + std::to_string(len) + " is over the " + std::to_string(ADTS_FRAME_MAX) +
            " bytes of one push";
      break;
    }
    if (frames_ == 0) {
      if (freq >= 13) {
        e = where() + ": sampling frequency index " + std::to_string(freq) + " is not a rate";
        break;
      }
      if (chan == 0) {
        e = where() + ": channel configuration 0 (set in the stream) is not supported";
        break;
      }
      info_.object_type = profile + 1;
      info_.freq_index = freq;
      info_.sample_rate = RATES[freq];
      info_.channels = chan;
    } else if (profile + 1 != info_.object_type || freq != info_.freq_index || chan != info_.channels) {
      e = where() + ": profile, rate or channels differ from the first frame's";
      break;
    }
    if (n - off < len) break;
    AudioFrame f;
    if (copy_) f.data.assign(h, h + len);
    f.offset = base_ + off;
    f.length = len;
    f.samples = 1024 * blocks;
    out_.push_back(std::move(f));
    frames_++;
    off += len;
  }
  base_ += off;
  used = off;
  if (e.empty()) return true;
  err = e;
  return false;
}

bool AdtsReader::finish(std::string& err) {
  end_note_.clear();
  if (frames_ == 0 && buf_.empty()) {
    err = "empty input";
    return false;
  }
  if (buf_.empty()) return true;
  const std::string where = "ADTS frame " + std::to_string(frames_ + 1) + byte_at(base_);
  const std::string left = std::to_string(buf_.size());
  std::string fault, part;
  if (buf_.size() < 7) {
    fault = left + " bytes left, less than a header";
    part = fault;
  } else {
    const std::string len = std::to_string((size_t{buf_[3] & 3u} << 11) | (size_t{buf_[4]} << 3) | (buf_[5] >> 5));
    fault = "frame length " + len + " runs past the end of the file";
    part = "frame length " + len + ", " + left + " bytes of it there";
  }
  if (frames_ == 0) {
    err = where + ": " + fault + " (truncated?)";
    return false;
  }
  // The whole frames before it stay.
  end_note_ = "ends at byte " + std::to_string(base_ + buf_.size()) + " inside " + where + " (" + part +
              "): cut there? That frame is left out, the " + std::to_string(frames_) + " before it are whole";
  return true;
}

bool AdtsReader::pop(AudioFrame& out) {
  if (out_.empty()) return false;
  out = std::move(out_.front());
  out_.pop_front();
  return true;
}

// ---- a regular file's units ----

namespace {

void set_time(Picture& p, const UnitRef& r) { p.pts_units = r.pts_units; }
void set_time(AudioFrame& f, const UnitRef& r) { f.samples = r.duration; }
UnitRef ref_of(const Picture& p) {
  return {p.offset, static_cast<uint32_t>(p.length), p.units, p.pts_units};
}
UnitRef ref_of(const AudioFrame& f) { return {f.offset, static_cast<uint32_t>(f.length), f.samples, 0}; }

}  // namespace

template <class Reader>
bool FileUnits<Reader>::scan(Input& in, Reader& rd, std::string& err) {
  index_.clear();
  indexed_ = true;
  for (;;) {
    const uint8_t* b = nullptr;
    const long n = in.read_some(b, err);
    if (n < 0) {
      if (n == -2) return false;
      continue;  // interrupted
    }
    if (!(n > 0 ? rd.feed(b, static_cast<size_t>(n), err) : rd.finish(err))) {
      err = in.name() + ": " + err;
      return false;
    }
    end_ += static_cast<uint64_t>(n);
    Unit u;
    while (rd.pop(u)) {
      count_++;
      bytes_ += u.length;
      const UnitRef r = ref_of(u);
      duration_ += r.duration;
      if (!indexed_) continue;
      if (index_.size() >= max_) {
        indexed_ = false;
        std::vector<UnitRef>().swap(index_);
        continue;
      }
      index_.push_back(r);
    }
    if (n == 0) break;
  }
  if (!indexed_ && !in.rewind(err)) return false;
  return true;
}

template <class Reader>
bool FileUnits<Reader>::next(Input& in, Unit& out, const uint8_t*& data, std::string& err) {
  if (indexed_) {
    if (next_ >= index_.size()) return false;
    const UnitRef& r = index_[next_++];
    data = in.read_at(r.offset, r.length, err);
    if (data == nullptr) return false;
    out.offset = r.offset;
    out.length = r.length;
    set_time(out, r);
    return true;
  }
  // Past the index's bound: read again as the stream goes. A file cut or
  // grown since the scan would give a unit the scan did not see (the last
  // one cut short, or longer): each is checked against the scan.
  for (;;) {
    if (rd_.pop(out)) {
      const uint64_t end = out.offset + out.length;
      if (again_units_ >= count_ || end > end_ || (again_end_ && end == again_bytes_ && end != end_)) {
        err = in.name() + ": " + (end > end_ || again_units_ >= count_ ? "longer" : "ends at byte " + std::to_string(end)) +
              ", not the " + std::to_string(end_) + " bytes it had when read through (the file changed?)";
        return false;
      }
      again_units_++;
      data = out.data.data();
      return true;
    }
    if (again_end_) {
      if (again_units_ == count_) return false;
      err = in.name() + ": ends after " + std::to_string(again_units_) + " of the " + std::to_string(count_) +
            " units read there before (the file changed?)";
      return false;
    }
    const uint8_t* b = nullptr;
    const long n = in.read_some(b, err);
    if (n == -2) return false;
    if (n == -1) continue;
    if (n == 0) again_end_ = true;
    again_bytes_ += static_cast<uint64_t>(std::max(n, 0L));
    if (!(n > 0 ? rd_.feed(b, static_cast<size_t>(n), err) : rd_.finish(err))) {
      err = in.name() + ": " + err;
      return false;
    }
  }
}

template class FileUnits<AnnexbReader>;
template class FileUnits<AdtsReader>;

namespace {

// Reads the whole input through the reader; take(unit) keeps each unit.
template <class Reader, class Take>
bool load(const std::string& path, Reader& rd, std::string& err, Take take) {
  Input in;
  if (!in.open(path, err)) return false;
  for (;;) {
    const uint8_t* b = nullptr;
    const long n = in.read_some(b, err);
    if (n == -2) return false;
    if (n == -1) {
      pollfd p{in.fd(), POLLIN, 0};
      poll(&p, 1, 50);
      continue;
    }
    const bool ok = n > 0 ? rd.feed(b, static_cast<size_t>(n), err) : rd.finish(err);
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
