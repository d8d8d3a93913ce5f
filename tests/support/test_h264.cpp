/*
 * Builds the unit from filler whose set top bit rules out zero bytes; size 0 leaves the start code
 * alone.
 */
#include "support/test_h264.h"

std::vector<uint8_t> test_h264_access_unit(uint8_t nal_type, uint32_t nal_size) {
  std::vector<uint8_t> f{0, 0, 0, 1};
  if (nal_size == 0) return f;
  f.push_back(static_cast<uint8_t>(0x60 | (nal_type & 0x1F)));
  for (uint32_t i = 1; i < nal_size; i++) f.push_back(static_cast<uint8_t>((i * 13 + nal_size) | 0x80));
  return f;
}
