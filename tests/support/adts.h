// Test support: an ADTS frame as an AAC encoder hands it over (AAC LC,
// 48 kHz, stereo, no CRC), len bytes in all with its 7-byte header; the
// payload bytes are 0x5A. Header-only, so host programs outside the test
// tree use it as well.
#pragma once

#include <cstdint>
#include <vector>

namespace testsupport {

inline std::vector<uint8_t> adts(uint32_t len) {
  std::vector<uint8_t> b(len, 0x5A);
  b[0] = 0xFF;
  b[1] = 0xF1;
  b[2] = 0x4C;
  b[3] = static_cast<uint8_t>(0x80 | ((len >> 11) & 3));
  b[4] = static_cast<uint8_t>((len >> 3) & 0xFF);
  b[5] = static_cast<uint8_t>(((len & 7) << 5) | 0x1F);
  b[6] = 0xFC;
  return b;
}

}  // namespace testsupport
