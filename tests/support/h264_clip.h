// Test support: a generated H.264 clip for end-to-end runs with ffmpeg as
// the decoding peer, and the verdict on what a receiver made of it.
//
//   testsupport::H264Clip clip;
//   ASSERT_TRUE(testsupport::make_h264_clip(dir, 50, 4000000, &clip));
//   ... send clip.aus[i] with RTP timestamp i * 3600; the feedback peer
//   ... writes its complete frames to dir + "/peer.h264"
//   testsupport::DecodeVerdict v = testsupport::judge_peer_output(clip, dir + "/peer.h264", 3600);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/tools.h"

namespace testsupport {

struct H264Clip {
  std::vector<std::vector<uint8_t>> aus;  // Annex-B access units, each from its delimiter on
  std::vector<bool> idr;                  // the unit holds an IDR slice
  std::vector<std::string> md5;           // ffmpeg's decode of the clip, one per frame
};

// ffmpeg encodes `frames` frames of a moving 1280x720 test picture at 25 fps
// and `bps` (libx264, no B frames, an IDR every 25 frames, a delimiter
// before each access unit) into dir, and decodes it; false when either
// fails or the clip does not split into `frames` access units.
bool make_h264_clip(const std::string& dir, uint32_t frames, uint32_t bps, H264Clip* out);

// The frame hashes of an ffmpeg framemd5 file, in its order.
std::vector<std::string> read_framemd5(const std::string& path);
// The access units of an Annex-B stream, each from its delimiter on (the
// zero byte before a 4-byte start code included).
std::vector<std::vector<uint8_t>> split_access_units(const std::vector<uint8_t>& annexb);

// ffmpeg's per-frame MD5s of an Annex-B file, empty when it did not run.
std::vector<std::string> decode_md5(const std::string& annexb);

// What came out of a receiver's Annex-B file of complete frames and its
// list (`annexb` + ".frames": "<RTP timestamp> <1 written | 0 left out>"
// per frame; frame i of the clip has timestamp t0 + i * ts_step, t0 that
// of the first listed frame).
struct DecodeVerdict {
  bool decoded = false;     // ffmpeg read the file
  uint64_t listed = 0;      // frames the receiver assembled, complete or not
  uint64_t written = 0;     // complete, in the file
  uint64_t bit_exact = 0;   // written frames decoded as the clip decodes
  uint64_t decodable = 0;   // written, and every frame since the last IDR written too
  uint64_t decodable_exact = 0;
  uint64_t damaged = 0;     // clip frames not decoded bit-exact (lost, incomplete or wrong)
};
DecodeVerdict judge_peer_output(const H264Clip& clip, const std::string& annexb, uint32_t ts_step);

// Seconds of a loss run: the environment variable SKEIN_LOSS_SECONDS when
// it is set to a number from 1 to 600 (long runs by hand), else def.
uint32_t loss_run_seconds(uint32_t def);

}  // namespace testsupport
