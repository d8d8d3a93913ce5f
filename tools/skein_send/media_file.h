// The sender's inputs, read as they arrive: an Annex-B H.264 elementary
// stream cut into access units with their presentation times, and an ADTS
// AAC stream cut into frames. Every length in the stream is checked
// against the bytes that are there; a malformed stream is refused at its
// first fault with a message that names the byte offset and the fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "tools/skein_send/h264_syntax.h"

namespace skein_send {

// What the receiver's SDP and the start line need of each stream.
struct VideoFile {
  Bytes sps, pps;  // the first of each, without start code
  uint32_t width = 0, height = 0;
  // Frame rate from the SPS timing information (num/den frames per
  // second); 0/0 when the stream carries none.
  uint32_t fps_num = 0, fps_den = 0;
  uint32_t reorder_frames = 0;  // of the first SPS
};

struct AudioFile {
  uint32_t object_type = 0;  // MPEG-4 audio object type (2: AAC LC)
  uint32_t freq_index = 0, sample_rate = 0;
  uint32_t channels = 0;     // ADTS channel configuration 1..7
};

// Largest ADTS frame one audio push takes.
constexpr size_t ADTS_FRAME_MAX = 4096;
// Largest access unit the reader holds; the library's own cap is lower.
constexpr size_t ACCESS_UNIT_MAX = size_t{32} << 20;
// Longest run of zero bytes taken before the first start code or between
// NAL units (a real stream has one or two).
constexpr size_t ZERO_RUN_MAX = 4096;

// An input opened for reading without blocking: a file, '-' (standard
// input), a pipe, a FIFO (opened without waiting for its writer) or a
// device.
class Input {
 public:
  Input() = default;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input();
  bool open(const std::string& path, std::string& err);
  const std::string& name() const { return name_; }
  int fd() const { return fd_; }
  // Not a regular file: frames go out as they arrive.
  bool live() const { return live_; }
  bool eof() const { return eof_; }
  // Reads what is there onto out: >0 bytes read, 0 at the end (eof() is
  // then true), -1 nothing yet, -2 a read error (err set).
  long read_some(Bytes& out, std::string& err);
  // Back to the beginning of a regular file.
  bool rewind(std::string& err);

 private:
  int fd_ = -1;
  std::string name_;
  bool live_ = false, eof_ = false, fifo_ = false;
};

// One access unit in decode order with its times in half-frame units
// (a frame counts 2, a field 1).
struct Picture {
  Bytes data;              // start codes included
  bool idr = false;
  bool period_start = false;  // IDR or memory_management_control_operation 5
  int64_t poc = 0;
  uint32_t units = 2;
  uint64_t decode_units = 0;  // units of the pictures decoded before it
  uint64_t pts_units = 0;     // units of the pictures presented before it
  bool pts_set = false;
};

// Pictures held for their presentation time at most (a stream's own
// reorder depth is at most 32 pictures).
constexpr size_t PTS_QUEUE_MAX = 128;

// Presentation times from decode order: a picture leaves for output when
// more pictures wait than the stream's reorder depth allows (or at the
// next IDR or order-count reset, or the end), lowest order count first,
// and is stamped with the units presented before it.
class PtsOrder {
 public:
  void add(Picture p, uint32_t reorder_pictures);
  void flush();
  // The next picture in decode order once its time is known.
  bool pop(Picture& out);
  bool empty() const { return queue_.empty(); }
  size_t size() const { return queue_.size(); }
  uint64_t order_faults() const { return faults_; }

 private:
  void output_lowest();
  std::deque<Picture> queue_;
  uint64_t first_index_ = 0;                   // of queue_.front()
  std::multimap<int64_t, uint64_t> waiting_;   // order count -> picture index
  uint64_t out_units_ = 0, dec_units_ = 0;
  bool have_last_ = false;
  int64_t last_poc_ = 0;
  uint64_t faults_ = 0;  // pictures presented after a higher order count of their period
};

// Cuts an Annex-B stream fed in pieces into access units: a new unit
// begins at an access unit delimiter, SPS, PPS or SEI after a picture's
// slices, or at a primary slice whose first_mb_in_slice is 0 after a
// picture's slices.
class AnnexbReader {
 public:
  // False with err (without the input's name) at the first fault.
  bool feed(const uint8_t* p, size_t n, std::string& err);
  // The end of the stream: the last unit is complete.
  bool finish(std::string& err);
  bool pop(Picture& out) { return order_.pop(out); }
  // Pictures cut and not yet popped.
  size_t queued() const { return order_.size(); }
  // The stream's first SPS and PPS were read.
  bool has_params() const { return !info_.sps.empty() && !info_.pps.empty(); }
  const VideoFile& info() const { return info_; }
  uint64_t order_faults() const { return order_.order_faults(); }

 private:
  // The NAL unit [begin, end) of buf_, whose start code begins at nal_sc_.
  bool nal_unit(size_t begin, size_t end, std::string& err);
  void cut(size_t at);
  std::string at(size_t off) const;

  Bytes buf_;             // from the current unit's first byte
  uint64_t base_ = 0;     // stream offset of buf_[0]
  size_t scan_ = 0;       // where the start-code search goes on
  size_t nal_ = 0;        // first byte of the current NAL unit (after its start code)
  size_t nal_sc_ = 0;     // where its start code begins (with one zero byte before it)
  size_t zeros_ = 0;      // zero bytes just before scan_
  bool started_ = false;  // the first start code was seen
  bool in_picture_ = false;
  bool any_unit_ = false;
  Picture cur_;
  uint32_t reorder_ = 16;
  H264ParamSets ps_;
  H264Poc poc_;
  VideoFile info_;
  PtsOrder order_;
};

struct AudioFrame {
  Bytes data;  // header included
  uint32_t samples = 0;
};

// Cuts an ADTS stream fed in pieces into frames; refuses a missing sync
// word, a frame length below its header, a frame over ADTS_FRAME_MAX, an
// unknown sampling rate, channel configuration 0, a frame whose format
// differs from the first's, and (at the end) a cut frame.
class AdtsReader {
 public:
  bool feed(const uint8_t* p, size_t n, std::string& err);
  bool finish(std::string& err);
  bool pop(AudioFrame& out);
  size_t queued() const { return out_.size(); }
  bool has_params() const { return frames_ > 0; }
  const AudioFile& info() const { return info_; }

 private:
  Bytes buf_;
  uint64_t base_ = 0;
  uint64_t frames_ = 0;
  AudioFile info_;
  std::deque<AudioFrame> out_;
};

// A whole file in memory, cut into its units (benchmark clips): the same
// readers, the units in decode order.
struct Span {
  size_t off;
  size_t len;
};
struct VideoClip : VideoFile {
  Bytes data;
  std::vector<Span> aus;
};
struct AudioClip : AudioFile {
  Bytes data;
  std::vector<Span> frames;
  std::vector<uint32_t> frame_samples;
};
// False with err ("PATH: ...").
bool load_video(const std::string& path, VideoClip& out, std::string& err);
bool load_audio(const std::string& path, AudioClip& out, std::string& err);

// AudioSpecificConfig of the stream as hex (e.g. "1190").
std::string aac_config_hex(const AudioFile& a);

// How to get an elementary stream out of the container whose first bytes
// these are ("" when it looks like none).
std::string container_hint(const Bytes& head, bool video);

}  // namespace skein_send
