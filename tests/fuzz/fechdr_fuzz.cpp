// Received RTP packets through the FEC header parse and the packet-log texts.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tulo/media/fec/fec_hdr.h"
#include "tulo/rtp/rtphdr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  // An exact-size copy so any read past the packet is caught.
  std::vector<uint8_t> pkt(data, data + size);
  int32_t n = static_cast<int32_t>(size);
  uint32_t bid = 0, fs = 0;
  uint8_t bseq = 0, org = 0, par = 0;
  int32_t r = fec_hdr_parse_pkt(pkt.data(), n, &bid, &bseq, &org, &par, &fs);
  if (r < 0) {
    if (org != 0 || par != 0) __builtin_trap();
    return 0;
  }
  // A parsed packet's header lies inside it: the texts may read it.
  uint8_t* ext = nullptr;
  uint8_t* pl = nullptr;
  if (rtppkt_check(pkt.data(), n, &ext, &pl) < 0 || ext == nullptr) __builtin_trap();
  if (fec_hdr_is_parity(ext) != r) __builtin_trap();
  uint8_t* hdr = fec_hdr_locate(ext, pl);
  if (hdr < pkt.data() || hdr + FEC_HDR_SIZE > pkt.data() + n) __builtin_trap();
  char text[160];
  fec_hdr_payload_sprint(hdr, text, sizeof text);
  fec_hdr_ext_sprint(hdr, text, sizeof text);
  return 0;
}
