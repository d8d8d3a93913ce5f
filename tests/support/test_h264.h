// H.264 access units for tests of the sending path.
#pragma once

#include <cstdint>
#include <vector>

// An Annex-B access unit of one NAL unit: a 4-byte start code, then nal_size
// bytes (the header byte with NRI 3 and nal_type, then bytes that never
// form a start code).
std::vector<uint8_t> test_h264_access_unit(uint8_t nal_type, uint32_t nal_size);
