// Preparation of Annex-B H.264 access units for the format-2 video push of
// the transmitter object: the last SPS and PPS seen are cached and put in
// front of the IDR slice of every access unit that has one, so that a
// receiver joining late can decode from any IDR; a unit made only of
// parameter sets is not sent.
//
// Threads: the caches and the assembly buffer belong to one transmitter;
// its format-2 pushes must not run concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Members of the transmitter object, in its field order.
struct avc_annexb_cache_t {
  std::vector<uint8_t> frame_buf;  // assembly buffer; only grows
  std::vector<uint8_t> sps;        // last SPS with its start code
  std::vector<uint8_t> pps;        // last PPS with its start code
};

struct avc_annexb_scan_t {
  uint8_t bl_idr;           // an IDR NAL unit (type 5) was seen
  uint8_t bl_sps_pps_only;  // an SPS and a PPS and no other NAL unit
  uint8_t bl_sps;
  uint8_t bl_pps;
  uint32_t idr_offset;  // start code of the first IDR NAL unit
};

// The plain video push of the transmitter (media 0): true when the frame
// was handed over and packetized.
using avc_annexb_push_fn = bool (*)(void* user, const uint8_t* data, int32_t size, uint64_t timestamp);

// Scans one access unit and refreshes the cached parameter sets.
void avc_annexb_scan(avc_annexb_cache_t* tx, const uint8_t* data, int32_t size, avc_annexb_scan_t* out);
// The format-2 push. False for null data, a size below 1 or a unit that
// would grow past i32 with its parameter sets; true without a push for a
// unit of parameter sets only; else the result of push.
[[nodiscard]] bool avc_annexb_push(avc_annexb_cache_t* tx, const uint8_t* data, int32_t size, uint64_t timestamp,
                                   avc_annexb_push_fn push, void* user);
// Replaces the content with len bytes; nothing for len 0.
void vector_assign(std::vector<uint8_t>* v, const uint8_t* data, size_t len);
