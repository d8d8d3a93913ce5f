/*
 * Checks the replay bitmask, the 128-bit block and the byte helpers without starting the kernel.
 * The bitmask is compared with a plain model after each shift, and the block with its own
 * unshifted copy. The remaining tests pin exact texts, counts and edge results. In both types a
 * right shift moves a bit towards index 0.
 */
#include "tulo/srtp/srtp_datatypes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// The bitmask against a plain vector of bools, over shifts that cross word
// boundaries and the ring's wrap.
TEST(ReplayBitmask, ShiftsMatchABoolVectorModel) {
  for (uint32_t len : {64u, 128u, 32768u}) {
    replay_bitmask_t bm;
    ASSERT_EQ(replay_bitmask_alloc(&bm, len), SRTP_STATUS_OK);
    std::vector<bool> model(len, false);
    std::mt19937 rng(len);
    // A delta at or above len must empty the mask. With len 64 that holds for 64, 65, 32767 and
    // 32768, where the model loop copies nothing.
    for (uint64_t delta : {1ull, 31ull, 32ull, 33ull, 5ull, 32767ull, 7ull, 32768ull, 63ull, 64ull, 65ull, 1ull}) {
      for (int i = 0; i < 40; ++i) {
        uint32_t k = rng() % len;
        replay_bitmask_set(&bm, k);
        model[k] = true;
      }
      replay_bitmask_shift(&bm, delta);
      std::vector<bool> next(len, false);
      for (uint64_t j = 0; j + delta < len; ++j) next[j] = model[j + delta];
      model = next;
      for (uint32_t k = 0; k < len; ++k)
        ASSERT_EQ(replay_bitmask_get(&bm, k), model[k] ? 1 : 0) << "len " << len << " delta " << delta << " bit " << k;
    }
    replay_bitmask_dealloc(&bm);
  }
}

TEST(ReplayBitmask, SizesAndText) {
  replay_bitmask_t bm;
  EXPECT_EQ(replay_bitmask_alloc(&bm, 0), SRTP_STATUS_BAD_ARG);
  // 33 is rounded up to 64, which makes 63 the last valid index and 64 the first one outside.
  ASSERT_EQ(replay_bitmask_alloc(&bm, 33), SRTP_STATUS_OK);
  EXPECT_EQ(bm.length, 64u);
  replay_bitmask_set(&bm, 0);
  replay_bitmask_set(&bm, 63);
  replay_bitmask_set(&bm, 64);  // outside: ignored
  char text[80];
  replay_bitmask_text(&bm, text, sizeof text);
  EXPECT_EQ(strlen(text), 64u);
  EXPECT_EQ(text[0], '1');
  EXPECT_EQ(text[1], '0');
  EXPECT_EQ(text[63], '1');
  // Bit 0 drops out and bit 63 moves to 62. The 8-byte buffer then holds seven digits and the
  // terminator.
  replay_bitmask_shift(&bm, 1);
  replay_bitmask_text(&bm, text, 8);
  EXPECT_STREQ(text, "0000000");
  replay_bitmask_dealloc(&bm);
}

TEST(Block128, ShiftsBothWays) {
  for (uint32_t n : {0u, 1u, 31u, 63u, 64u, 65u, 127u, 128u}) {
    block128_t x;
    block128_clear(&x);
    for (uint32_t i : {0u, 5u, 63u, 64u, 100u, 127u}) block128_set_bit(&x, i);
    block128_t r = x, l = x;
    block128_shift_right(&r, n);
    block128_shift_left(&l, n);
    for (uint32_t j = 0; j < 128; ++j) {
      // With n = 64, bit 100 lands on 36 in r and drops out of l, while bit 5 lands on 69 in l.
      EXPECT_EQ(block128_get_bit(&r, j), j + n < 128 ? block128_get_bit(&x, j + n) : 0) << n << " " << j;
      EXPECT_EQ(block128_get_bit(&l, j), j >= n ? block128_get_bit(&x, j - n) : 0) << n << " " << j;
    }
  }
}

TEST(ByteHelpers, HexCountsAndComparison) {
  const uint8_t b[3] = {0x00, 0xA5, 0xFF};
  EXPECT_STREQ(bytes_to_hex(b, 3), "00a5ff");
  uint8_t out[4] = {};
  // Parsing takes both letter cases and stops at the z, so three bytes are written and counted.
  EXPECT_EQ(hex_to_bytes("00a5FFz", out, sizeof out), 3u);
  EXPECT_EQ(memcmp(out, b, 3), 0);
  EXPECT_EQ(byte_bit_count(0xA5), 4);
  EXPECT_EQ(byte_bit_count(0xFF), 8);
  EXPECT_EQ(bytes_differ(b, out, 3), 0);
  out[2] ^= 0x10;
  EXPECT_EQ(bytes_differ(b, out, 3), 1);
  bytes_wipe(out, sizeof out);
  EXPECT_EQ(out[0] | out[1] | out[2] | out[3], 0);
}

TEST(SrtpDatatypes, Block128FromBytesAndItsTexts) {
  uint8_t src[16];
  for (int i = 0; i < 16; ++i) src[i] = static_cast<uint8_t>(i + 1);
  src[0] = 0x81;
  block128_t b{};
  block128_from_bytes(&b, src);
  EXPECT_EQ(memcmp(&b, src, 16), 0);
  EXPECT_STREQ(block128_hex_text(&b), "8102030405060708090a0b0c0d0e0f10");
  const std::string bits = block128_bits_text(&b);
  ASSERT_EQ(bits.size(), 128u);
  EXPECT_EQ(bits.substr(0, 8), "10000001");  // bit i is bit i of the host-order words
  EXPECT_EQ(bits.substr(8, 8), "01000000");  // byte 1 = 0x02
  // One term for each source byte, starting with 0x81 (2), 0x02 (1) and 0x03 (2).
  EXPECT_EQ(std::count(bits.begin(), bits.end(), '1'), 2 + 1 + 2 + 1 + 2 + 2 + 3 + 1 + 2 + 2 + 3 + 2 + 3 + 3 + 4 + 1);
}

}  // namespace
