// Byte, hex and bit-array helpers of the SRTP engine: the 128-bit block of
// the SRTCP window, the replay bitmask of the RTP window, hex text for debug
// traces, constant-time comparison and wiping.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tulo/srtp/srtp_status.h"

// 128 bits; bit i is bit (i mod 64) of v64[i / 64].
struct block128_t {
  uint64_t v64[2];
};

void block128_clear(block128_t* x);
int block128_get_bit(const block128_t* x, uint32_t i);
void block128_set_bit(block128_t* x, uint32_t i);
// Toward bit 0: new bit j = old bit j + n; n >= 128 clears everything.
void block128_shift_right(block128_t* x, uint32_t n);
// Away from bit 0: new bit j = old bit j - n; n >= 128 clears everything.
void block128_shift_left(block128_t* x, uint32_t n);
// The 16 bytes of `src` in memory order.
void block128_from_bytes(block128_t* x, const uint8_t* src);
// Debug text in a per-thread buffer: the 16 bytes in hex, or bits 0..127.
const char* block128_hex_text(const block128_t* x);
const char* block128_bits_text(const block128_t* x);

// Bit array of the RTP replay window. Bit 0 is the oldest position, bit
// length - 1 the newest. The words form a ring: logical bit k lives at
// physical bit (head + k) mod length, so a forward move by d clears d bits
// instead of moving every word.
struct replay_bitmask_t {
  uint32_t length;  // bits, a multiple of 32
  uint32_t head;    // physical position of bit 0
  uint32_t* words;
};

// Rounds `bits` up to a multiple of 32; 2 for 0 or above 2^31, 3 when out
// of memory (then length 0 and no words).
[[nodiscard]] srtp_status_t replay_bitmask_alloc(replay_bitmask_t* bm, uint64_t bits);
void replay_bitmask_dealloc(replay_bitmask_t* bm);
void replay_bitmask_clear(replay_bitmask_t* bm);
int replay_bitmask_get(const replay_bitmask_t* bm, uint32_t k);
void replay_bitmask_set(replay_bitmask_t* bm, uint32_t k);
// Toward bit 0 by n: new bit j = old bit j + n, the n newest bits clear.
void replay_bitmask_shift(replay_bitmask_t* bm, uint64_t n);
// Bits 0 .. length - 1 as '0'/'1' into buf (truncated to size - 1).
void replay_bitmask_text(const replay_bitmask_t* bm, char* buf, std::size_t size);

// Set bits of a byte.
int byte_bit_count(uint8_t b);
char nibble_hex_char(uint8_t nibble);
// Lower-case hex of at most 511 bytes, in a per-thread buffer.
const char* bytes_to_hex(const void* buf, std::size_t len);
int text_is_hex(char c);
// Parses pairs of hex digits into out (at most max bytes); returns the bytes
// written, stopping at the first character that is not a hex pair.
std::size_t hex_to_bytes(const char* hex, uint8_t* out, std::size_t max);
// 0 when the len bytes are equal, 1 otherwise; the time does not depend on
// where they differ (tags are compared with it).
int bytes_differ(const void* a, const void* b, std::size_t len);
// Zeroes memory in a way the compiler may not drop.
void bytes_wipe(void* buf, std::size_t len);
