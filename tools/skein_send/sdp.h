// The SDP a receiver needs for what the sender sends: H.264 as payload type
// 105 (packetization-mode 1, the stream's own SPS and PPS when known) and AAC as
// payload type 98 (MPEG4-GENERIC, AAC-hbr), each at its RTP port, with an
// a=rtcp line where RTCP is not on the next port. The QoS preset is named
// in an a=x-skein-preset line (skein-farend reads it) and what a standard
// receiver makes of it in the i= line.
#pragma once

#include <cstdint>
#include <string>

#include "interface/libSkein.h"
#include "tools/skein_send/media_file.h"

namespace skein_send {

// The library's payload types (its header's SDP template).
constexpr int SDP_PT_H264 = RTP_PT_H264;
constexpr int SDP_PT_AAC = RTP_PT_AAC;
// Presets 2 and 4: the video on the wire, FEC in the renumbering format.
constexpr int SDP_PT_FEC = RTP_PT_FEC;

struct SdpParams {
  std::string address;  // numeric, where the stream goes
  bool ipv6 = false;
  bool multicast = false;
  uint32_t preset = 0;
  uint32_t video_port = 0, video_rtcp = 0, audio_port = 0, audio_rtcp = 0;
  const VideoFile* video = nullptr;  // null: no video medium
  const AudioFile* audio = nullptr;  // null: no audio medium
};

std::string base64(const Bytes& b);
std::string make_sdp(const SdpParams& p);
// What a standard RTP receiver (ffmpeg, GStreamer) gets from a QoS preset's
// stream, and what to run instead where it gets nothing: one line.
const char* preset_note(uint32_t preset);

}  // namespace skein_send
