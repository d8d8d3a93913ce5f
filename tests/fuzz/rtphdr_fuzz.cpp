// Received RTP datagrams through the header checks.
#include <cstdint>
#include <cstring>
#include <vector>

#include "tulo/rtp/rtphdr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy so any read past the datagram is caught.
  std::vector<uint8_t> pkt(data, data + size);
  uint8_t* ext = nullptr;
  uint8_t* pl = nullptr;
  int32_t n = static_cast<int32_t>(size > 4096 ? 4096 : size);
  int32_t pt = rtppkt_check(pkt.data(), n, &ext, &pl);
  if (pt >= 0) {
    if (pl < pkt.data() || pl > pkt.data() + n) __builtin_trap();
    if (ext != nullptr && (ext < pkt.data() || ext + RTP_XHDR_SIZE > pl)) __builtin_trap();
  }
  uint16_t seq;
  uint32_t m, ts, ssrc;
  rtphdr_parse(pkt.data(), n, &seq, &m, &ts, &ssrc);
  return 0;
}
