/*
 * Bit, hex and memory helpers, split between two window representations. The 128-bit block is
 * moved bodily by its shifts, while the replay bitmask stays put and moves only its head, so get,
 * set and shift must agree on the same logical-to-physical mapping. The functions that return
 * debug text share one buffer per thread: a later call overwrites the text of an earlier one, so
 * use or copy it first.
 */
#include "tulo/srtp/srtp_datatypes.h"

#include <openssl/crypto.h>

#include <cstring>

#include "tulo/srtp/srtp_debug.h"

namespace {

// Shared by the debug texts of one thread.
thread_local char t_text[1024];

// Each macro level adds two index bits, whose four values contribute 0, 1, 1 and 2 set bits. Entry
// 0xC1 lies in the last quarter, B6(2), at offset 1, which gives 2 + 1 = 3.
constexpr uint8_t kBitCount[256] = {
#define B2(n) (n), (n) + 1, (n) + 1, (n) + 2
#define B4(n) B2(n), B2((n) + 1), B2((n) + 1), B2((n) + 2)
#define B6(n) B4(n), B4((n) + 1), B4((n) + 1), B4((n) + 2)
    B6(0), B6(1), B6(1), B6(2)
#undef B6
#undef B4
#undef B2
};

// Clears `count` physical bits from `start`, without wrap.
void clear_run(uint32_t* words, uint32_t start, uint32_t count) {
  // Single bits up to a word boundary, then whole words, then the remainder. With start 30 and
  // count 40 this clears bits 30 and 31, the word 32..63, and bits 64..69.
  while (count > 0 && (start & 31) != 0) {
    words[start >> 5] &= ~(1u << (start & 31));
    ++start;
    --count;
  }
  if (count >= 32) {
    memset(&words[start >> 5], 0, (count >> 5) * sizeof(uint32_t));
    start += count & ~31u;
    count &= 31;
  }
  while (count > 0) {
    words[start >> 5] &= ~(1u << (start & 31));
    ++start;
    --count;
  }
}

}  // namespace

void block128_clear(block128_t* x) { x->v64[0] = x->v64[1] = 0; }

int block128_get_bit(const block128_t* x, uint32_t i) {
  if (i >= 128) return 0;
  return static_cast<int>(x->v64[i >> 6] >> (i & 63) & 1);
}

void block128_set_bit(block128_t* x, uint32_t i) {
  if (i < 128) x->v64[i >> 6] |= uint64_t{1} << (i & 63);
}

void block128_shift_right(block128_t* x, uint32_t n) {
  if (n >= 128) {
    block128_clear(x);
  } else if (n >= 64) {
    x->v64[0] = x->v64[1] >> (n - 64);
    x->v64[1] = 0;
  } else if (n > 0) {
    // Word 0 must take its carry before word 1 is shifted. The n > 0 test keeps 64 - n below 64,
    // since a shift by the full width is undefined.
    x->v64[0] = x->v64[0] >> n | x->v64[1] << (64 - n);
    x->v64[1] >>= n;
  }
}

void block128_shift_left(block128_t* x, uint32_t n) {
  if (n >= 128) {
    block128_clear(x);
  } else if (n >= 64) {
    x->v64[1] = x->v64[0] << (n - 64);
    x->v64[0] = 0;
  } else if (n > 0) {
    // Mirror of the right shift: word 1 takes the top n bits of word 0 before word 0 changes.
    x->v64[1] = x->v64[1] << n | x->v64[0] >> (64 - n);
    x->v64[0] <<= n;
  }
}

void block128_from_bytes(block128_t* x, const uint8_t* src) { memcpy(x->v64, src, 16); }

const char* block128_hex_text(const block128_t* x) { return bytes_to_hex(x->v64, 16); }

const char* block128_bits_text(const block128_t* x) {
  for (uint32_t i = 0; i < 128; ++i) t_text[i] = block128_get_bit(x, i) ? '1' : '0';
  t_text[128] = '\0';
  return t_text;
}

srtp_status_t replay_bitmask_alloc(replay_bitmask_t* bm, uint64_t bits) {
  bm->length = 0;
  bm->head = 0;
  bm->words = nullptr;
  // The 2^31 limit lets the rounded length fit 32 bits and keeps head + k from overflowing. A
  // request for 100 bits gives length 128, held in 16 bytes.
  if (bits == 0 || bits > (uint64_t{1} << 31)) return SRTP_STATUS_BAD_ARG;
  uint32_t length = static_cast<uint32_t>((bits + 31) & ~uint64_t{31});
  auto* words = static_cast<uint32_t*>(srtp_mem_alloc(length / 8));
  if (words == nullptr) return SRTP_STATUS_NO_MEMORY;
  memset(words, 0, length / 8);
  bm->words = words;
  bm->length = length;
  return SRTP_STATUS_OK;
}

void replay_bitmask_dealloc(replay_bitmask_t* bm) {
  if (bm->words != nullptr) srtp_mem_free(bm->words);
  bm->words = nullptr;
  bm->length = 0;
  bm->head = 0;
}

void replay_bitmask_clear(replay_bitmask_t* bm) {
  if (bm->words != nullptr) memset(bm->words, 0, bm->length / 8);
  bm->head = 0;
}

int replay_bitmask_get(const replay_bitmask_t* bm, uint32_t k) {
  // Also covers a mask without words: its length is 0, so the null pointer is not read.
  if (k >= bm->length) return 0;
  uint32_t p = bm->head + k;
  // Both head and k are below length, so one subtraction is enough to wrap.
  if (p >= bm->length) p -= bm->length;
  return static_cast<int>(bm->words[p >> 5] >> (p & 31) & 1);
}

void replay_bitmask_set(replay_bitmask_t* bm, uint32_t k) {
  if (k >= bm->length) return;
  uint32_t p = bm->head + k;
  if (p >= bm->length) p -= bm->length;
  bm->words[p >> 5] |= 1u << (p & 31);
}

void replay_bitmask_shift(replay_bitmask_t* bm, uint64_t n) {
  if (n == 0 || bm->length == 0) return;
  if (n >= bm->length) {
    replay_bitmask_clear(bm);
    return;
  }
  // The n oldest positions leave the window and come back as the n newest,
  // which must be clear.
  auto count = static_cast<uint32_t>(n);
  // The run may cross the physical end. With length 128, head 120 and n 20, bits 120..127 and then
  // 0..11 are cleared, and head becomes 12.
  uint32_t first = bm->length - bm->head < count ? bm->length - bm->head : count;
  clear_run(bm->words, bm->head, first);
  if (count > first) clear_run(bm->words, 0, count - first);
  bm->head += count;
  if (bm->head >= bm->length) bm->head -= bm->length;
}

void replay_bitmask_text(const replay_bitmask_t* bm, char* buf, std::size_t size) {
  if (size == 0) return;
  std::size_t n = 0;
  for (uint32_t k = 0; k < bm->length && n + 1 < size; ++k) buf[n++] = replay_bitmask_get(bm, k) ? '1' : '0';
  buf[n] = '\0';
}

int byte_bit_count(uint8_t b) { return kBitCount[b]; }

char nibble_hex_char(uint8_t nibble) { return "0123456789abcdef"[nibble & 0xF]; }

const char* bytes_to_hex(const void* buf, std::size_t len) {
  const auto* p = static_cast<const uint8_t*>(buf);
  // 511 bytes need 1022 digits and a terminator, which fit the 1024-character buffer.
  if (len > 511) len = 511;
  for (std::size_t i = 0; i < len; ++i) {
    t_text[2 * i] = nibble_hex_char(p[i] >> 4);
    t_text[2 * i + 1] = nibble_hex_char(p[i]);
  }
  t_text[2 * len] = '\0';
  return t_text;
}

int text_is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a character that text_is_hex accepted; whatever is not a digit or a..f is treated as
// A..F.
static uint8_t hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  return static_cast<uint8_t>(c - 'A' + 10);
}

std::size_t hex_to_bytes(const char* hex, uint8_t* out, std::size_t max) {
  std::size_t n = 0;
  // The second digit is read only if the first is valid, so parsing stops at the terminator. "0aF"
  // yields the single byte 0x0a.
  while (n < max && text_is_hex(hex[0]) && text_is_hex(hex[1])) {
    out[n++] = static_cast<uint8_t>(hex_value(hex[0]) << 4 | hex_value(hex[1]));
    hex += 2;
  }
  return n;
}

int bytes_differ(const void* a, const void* b, std::size_t len) {
  const auto* x = static_cast<const volatile uint8_t*>(a);
  const auto* y = static_cast<const volatile uint8_t*>(b);
  uint8_t acc = 0;
  // Differences are gathered without an early exit, and the volatile reads keep the compiler from
  // adding one.
  for (std::size_t i = 0; i < len; ++i) acc |= static_cast<uint8_t>(x[i] ^ y[i]);
  return acc != 0;
}

void bytes_wipe(void* buf, std::size_t len) { OPENSSL_cleanse(buf, len); }
