// The sender's input files: an Annex-B H.264 elementary stream cut into
// access units, and an ADTS AAC stream cut into frames. Every length in a
// file is checked against the bytes that are there; a malformed file is
// refused with a message that names the file, the byte offset and the
// fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace skein_send {

using Bytes = std::vector<uint8_t>;

struct Span {
  size_t off;
  size_t len;
};

struct VideoFile {
  Bytes data;
  std::vector<Span> aus;  // one access unit each, start codes included
  Bytes sps, pps;         // the first of each, without start code
  uint32_t width = 0, height = 0;
  // Frame rate from the SPS timing information (num/den frames per
  // second); 0/0 when the stream carries none.
  uint32_t fps_num = 0, fps_den = 0;
};

struct AudioFile {
  Bytes data;
  std::vector<Span> frames;              // one ADTS frame each, header included
  std::vector<uint32_t> frame_samples;   // samples per channel of each frame
  uint64_t samples = 0;                  // in all
  uint32_t object_type = 0;              // MPEG-4 audio object type (2: AAC LC)
  uint32_t freq_index = 0, sample_rate = 0;
  uint32_t channels = 0;                 // ADTS channel configuration 1..7
};

// Largest file either loader reads.
constexpr size_t MEDIA_FILE_MAX = size_t{1} << 30;
// Largest ADTS frame one audio push takes.
constexpr size_t ADTS_FRAME_MAX = 4096;

// Whole file into out; false with err set ("cannot read PATH: reason").
bool read_file(const std::string& path, Bytes& out, std::string& err);

// Cuts data into access units: a new unit begins at an access unit
// delimiter, SPS, PPS or SEI after a picture's slices, or at a slice whose
// first_mb_in_slice is 0 after a picture's slices. False with err (without
// the file name) for data that is not an Annex-B stream, a malformed SPS, a
// forbidden bit, or no picture after the parameter sets.
bool parse_annexb(Bytes data, VideoFile& out, std::string& err);
bool load_video(const std::string& path, VideoFile& out, std::string& err);

// Cuts data into ADTS frames; false with err for a missing sync word, a
// frame length below its header or past the end, a frame over
// ADTS_FRAME_MAX, an unknown sampling rate, channel configuration 0, or a
// frame whose format differs from the first's.
bool parse_adts(Bytes data, AudioFile& out, std::string& err);
bool load_audio(const std::string& path, AudioFile& out, std::string& err);

// AudioSpecificConfig of the stream as hex (e.g. "1190").
std::string aac_config_hex(const AudioFile& a);

}  // namespace skein_send
