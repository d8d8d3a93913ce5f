// Big-endian reads and writes bounded by the buffer: the building block of
// every wire parser. A read or write past the end is refused (false) and
// touches nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tulo {

[[nodiscard]] inline bool rd_u8(std::span<const uint8_t> b, std::size_t off, uint8_t* v) {
  if (off >= b.size()) return false;
  *v = b[off];
  return true;
}
[[nodiscard]] inline bool rd_be16(std::span<const uint8_t> b, std::size_t off, uint16_t* v) {
  if (off > b.size() || b.size() - off < 2) return false;
  *v = static_cast<uint16_t>(b[off] << 8 | b[off + 1]);
  return true;
}
[[nodiscard]] inline bool rd_be32(std::span<const uint8_t> b, std::size_t off, uint32_t* v) {
  if (off > b.size() || b.size() - off < 4) return false;
  *v = static_cast<uint32_t>(b[off]) << 24 | static_cast<uint32_t>(b[off + 1]) << 16 |
       static_cast<uint32_t>(b[off + 2]) << 8 | b[off + 3];
  return true;
}
[[nodiscard]] inline bool wr_be16(std::span<uint8_t> b, std::size_t off, uint16_t v) {
  if (off > b.size() || b.size() - off < 2) return false;
  b[off] = static_cast<uint8_t>(v >> 8);
  b[off + 1] = static_cast<uint8_t>(v);
  return true;
}
[[nodiscard]] inline bool wr_be32(std::span<uint8_t> b, std::size_t off, uint32_t v) {
  if (off > b.size() || b.size() - off < 4) return false;
  b[off] = static_cast<uint8_t>(v >> 24);
  b[off + 1] = static_cast<uint8_t>(v >> 16);
  b[off + 2] = static_cast<uint8_t>(v >> 8);
  b[off + 3] = static_cast<uint8_t>(v);
  return true;
}

// Unchecked forms for callers that have already checked the length.
[[nodiscard]] inline uint16_t get_be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
[[nodiscard]] inline uint32_t get_be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline void put_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace tulo
