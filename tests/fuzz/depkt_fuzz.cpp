// Received H.264 and AAC RTP payloads through the depacketizers. The first
// byte picks the depacketizer and the frame-buffer size; the rest is a run
// of payloads, each behind a one-byte length.
#include <cstdint>
#include <cstring>
#include <vector>

#include "tulo/media/enc/aac_pkt.h"
#include "tulo/media/enc/avc_pktz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool aac = data[0] & 1;
  // Exact-size frame buffer so any write past it is caught.
  std::vector<uint8_t> frame(static_cast<size_t>(16 + (data[0] >> 1) * 64));
  avc_depkt_t d{};
  aac_pkt_t* st = aac ? aac_pkt_init() : nullptr;
  size_t pos = 1;
  while (pos < size) {
    size_t len = data[pos++];
    if (len > size - pos) len = size - pos;
    // An exact-size copy of each payload so any read past it is caught.
    std::vector<uint8_t> pl(data + pos, data + pos + len);
    pos += len;
    if (aac) {
      int32_t r = aac_pkt_parse(st, nullptr, pl.data(), static_cast<int32_t>(pl.size()));
      if (r > AAC_PKT_FRAME_MAX || st->offset > static_cast<uint32_t>(AAC_PKT_FRAME_MAX)) __builtin_trap();
    } else {
      int32_t r = avc_depkt(frame.data(), static_cast<int32_t>(frame.size()), pl.data(),
                            static_cast<int32_t>(pl.size()), &d);
      if (r > static_cast<int32_t>(frame.size()) || d.offset < 0 || d.offset > static_cast<int32_t>(frame.size()))
        __builtin_trap();
    }
  }
  aac_pkt_fin(st);
  return 0;
}
