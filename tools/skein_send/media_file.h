// The sender's inputs, read as they arrive: an Annex-B H.264 elementary
// stream cut into access units with their presentation times, and an ADTS
// AAC stream cut into frames. Every length in the stream is checked
// against the bytes that are there; a malformed stream is refused at its
// first fault with a message that names the byte offset and the fault. A
// stream cut inside its last unit, where the cut shows (an ADTS frame
// length past the end; an H.264 header that runs out, a last access unit
// without its picture), keeps its whole units: the cut one is left out and
// end_note() says where.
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

// Bytes one read takes: a regular file is read in large pieces, a live
// input as it comes (a pipe holds 64 KiB).
constexpr size_t FILE_READ_SIZE = size_t{1} << 18, LIVE_READ_SIZE = size_t{1} << 16;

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
  // Reads what is there into the input's own buffer, data pointing at it
  // until the next read: >0 bytes read, 0 at the end (eof() is then true),
  // -1 nothing yet, -2 a read error (err set).
  long read_some(const uint8_t*& data, std::string& err);
  // Back to the beginning of a regular file.
  bool rewind(std::string& err);
  // The len bytes at offset off of a regular file, in the input's own
  // buffer until the next read (which it reads ahead for, when it is
  // further on); null with err when they are no longer all there.
  const uint8_t* read_at(uint64_t off, size_t len, std::string& err);

 private:
  int fd_ = -1;
  std::string name_;
  bool live_ = false, eof_ = false, fifo_ = false;
  Bytes buf_;
  uint64_t win_off_ = 0;  // file offset of buf_[0] after read_at
  size_t win_len_ = 0;    // bytes of the file there (0: none)
};

// One access unit in decode order with its times in half-frame units
// (a frame counts 2, a field 1).
struct Picture {
  Bytes data;              // start codes included (empty from a reader that keeps places only)
  uint64_t offset = 0;     // of its first byte in the stream
  size_t length = 0;       // its bytes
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
// picture's slices. The units tile the stream: zero bytes before the
// first start code and between NAL units belong to the unit they follow
// or begin.
class AnnexbReader {
 public:
  using Unit = Picture;
  // copy_units false: the pictures carry their place only (offset,
  // length), no bytes, and the reader holds at most the NAL unit being
  // read. The fed bytes are scanned where they are.
  explicit AnnexbReader(bool copy_units = true) : copy_(copy_units) {}
  // False with err (without the input's name) at the first fault.
  bool feed(const uint8_t* p, size_t n, std::string& err);
  // The end of the stream: the last unit ends here (one seen to be cut is
  // left out).
  bool finish(std::string& err);
  // After finish: where the stream was cut and what was left out; empty
  // when it ended with a whole unit.
  const std::string& end_note() const { return end_note_; }
  bool pop(Picture& out) { return order_.pop(out); }
  // Pictures cut and not yet popped.
  size_t queued() const { return order_.size(); }
  // The stream's first SPS and PPS were read.
  bool has_params() const { return !info_.sps.empty() && !info_.pps.empty(); }
  const VideoFile& info() const { return info_; }
  uint64_t order_faults() const { return order_.order_faults(); }

 private:
  // Every position is a stream offset. The reader holds the bytes it still
  // needs in buf_ (from base_); during feed() the piece being fed follows
  // them at ext_base_, read where it is.
  uint64_t held_end() const { return base_ + buf_.size(); }
  const uint8_t* ptr(uint64_t off) const;
  // [begin, end) in one piece of memory: held, or in the fed piece, or
  // (when it spans both) the fed piece's part taken into buf_.
  const uint8_t* contiguous(uint64_t begin, uint64_t end);
  void copy_range(uint64_t begin, uint64_t end, Bytes& out) const;
  bool scan(uint64_t end, std::string& err);
  bool within_cap(uint64_t unit_end, uint64_t nal_end, std::string& err) const;
  // The NAL unit [begin, end), whose start code begins at nal_sc_.
  bool nal_unit(uint64_t begin, uint64_t end, std::string& err);
  void cut(uint64_t at);
  // The end of the stream inside an access unit: fault is why its last NAL
  // unit was refused, empty when the unit has no picture.
  bool end_cut(uint64_t end, const std::string& fault, std::string& err);

  bool copy_;
  Bytes buf_;
  uint64_t base_ = 0;     // stream offset of buf_[0]
  const uint8_t* ext_ = nullptr;  // the piece being fed
  uint64_t ext_base_ = 0;         // its stream offset
  uint64_t unit_ = 0;     // first byte of the current unit
  uint64_t scan_ = 0;     // where the start-code search goes on
  uint64_t nal_ = 0;      // first byte of the current NAL unit (after its start code)
  uint64_t nal_sc_ = 0;   // where its start code begins (with one zero byte before it)
  size_t zeros_ = 0;      // zero bytes just before scan_
  bool started_ = false;  // the first start code was seen
  bool in_picture_ = false;
  uint64_t units_ = 0;  // access units cut
  // The last NAL unit refused is one a cut can make: empty, or a header
  // or parameter set that runs out.
  bool cut_like_ = false;
  // The refused NAL unit is a slice of the current picture, not its first.
  bool later_slice_ = false;
  std::string end_note_;
  Picture cur_;
  uint32_t reorder_ = 16;
  H264ParamSets ps_;
  H264Poc poc_;
  VideoFile info_;
  PtsOrder order_;
};

struct AudioFrame {
  Bytes data;  // header included (empty from a reader that keeps places only)
  uint64_t offset = 0;  // of its first byte in the stream
  size_t length = 0;
  uint32_t samples = 0;
};

// Cuts an ADTS stream fed in pieces into frames; refuses a missing sync
// word, a frame length below its header, a frame over ADTS_FRAME_MAX, an
// unknown sampling rate, channel configuration 0, a frame whose format
// differs from the first's, and a stream with no whole frame. A cut last
// frame is left out (end_note()).
class AdtsReader {
 public:
  using Unit = AudioFrame;
  // copy_units false: the frames carry their place only.
  explicit AdtsReader(bool copy_units = true) : copy_(copy_units) {}
  bool feed(const uint8_t* p, size_t n, std::string& err);
  bool finish(std::string& err);
  const std::string& end_note() const { return end_note_; }
  bool pop(AudioFrame& out);
  size_t queued() const { return out_.size(); }
  bool has_params() const { return frames_ > 0; }
  const AudioFile& info() const { return info_; }

 private:
  bool cut_frames(const uint8_t* d, size_t n, size_t& used, std::string& err);

  bool copy_;
  Bytes buf_;         // a frame that spans the pieces fed, from base_
  uint64_t base_ = 0;  // stream offset of the first byte not cut
  uint64_t frames_ = 0;
  std::string end_note_;
  AudioFile info_;
  std::deque<AudioFrame> out_;
};

// A unit's place in a regular file and its time.
struct UnitRef {
  uint64_t offset;
  uint32_t length;
  uint32_t duration;   // half-frame units of a picture, samples of an audio frame
  uint64_t pts_units;  // a picture's units presented before it
};

// Units a file's index holds at most: 24 MiB of index, 11 hours of 25 fps
// video or 6 of 48 kHz AAC. A longer file is read again as it is sent.
constexpr size_t INDEX_MAX = size_t{1} << 20;

// A regular file read through once before anything is sent: a fault
// anywhere in it is refused before the start, its units are counted, and
// each unit's place and time is kept. Then its units are given in order,
// each read at its place; a file of more than index_max units is instead
// read again from its beginning through a fresh reader.
template <class Reader>
class FileUnits {
 public:
  using Unit = typename Reader::Unit;
  explicit FileUnits(size_t index_max = INDEX_MAX) : max_(index_max) {}
  // Reads in through from its beginning; rd (a fresh reader, keeping
  // places only) then holds the stream's parameters. False with err
  // ("NAME: ...") at the first fault.
  bool scan(Input& in, Reader& rd, std::string& err);
  uint64_t count() const { return count_; }
  uint64_t bytes() const { return bytes_; }
  uint64_t duration() const { return duration_; }  // of every unit
  bool indexed() const { return indexed_; }
  // The next unit: true with out (length, offset and the time: pts_units
  // or samples) and data pointing at its bytes until the next read of in;
  // false at the end (err empty) or at a fault (err set, "NAME: ...").
  bool next(Input& in, Unit& out, const uint8_t*& data, std::string& err);

 private:
  size_t max_;
  std::vector<UnitRef> index_;
  size_t next_ = 0;
  bool indexed_ = false;
  uint64_t count_ = 0, bytes_ = 0, duration_ = 0;
  uint64_t end_ = 0;  // bytes the scan read: the file's length then
  // Reading again, past the index's bound: the end was read, the bytes and
  // units read so far. A unit is checked against the scan when given.
  bool again_end_ = false;
  uint64_t again_bytes_ = 0, again_units_ = 0;
  Reader rd_;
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
