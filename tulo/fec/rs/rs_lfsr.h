// The scalar division register of g_P shared by the reference encoder and
// the reference syndrome routines: P bytes held as one little-endian P-byte
// number in 32-bit words (P = 2: the low 16 bits of one word; P = 6: a
// 16-bit part for bytes 0..1 and a word for bytes 2..5). Register byte j is
// the coefficient of x^(P-1-j).
#pragma once

#include <cstdint>

#include "tulo/fec/rs/rs_tables.h"

template <int32_t P>
struct rs_lfsr_reg {
  static constexpr int32_t NW = P / 4;
  uint32_t w[NW] = {};

  static const uint32_t* entry(uint32_t f) {
    if constexpr (P == 4) {
      return &rs_tables.lfsr_p4[f];
    } else if constexpr (P == 8) {
      return rs_tables.lfsr_p8[f];
    } else if constexpr (P == 12) {
      return rs_tables.lfsr_p12[f];
    } else if constexpr (P == 16) {
      return rs_tables.lfsr_p16[f];
    } else if constexpr (P == 20) {
      return rs_tables.lfsr_p20[f];
    } else if constexpr (P == 24) {
      return rs_tables.lfsr_p24[f];
    } else if constexpr (P == 28) {
      return rs_tables.lfsr_p28[f];
    } else {
      static_assert(P == 32, "no packed table for this P");
      return rs_tables.lfsr_p32[f];
    }
  }
  uint32_t byte0() const { return w[0] & 0xFF; }
  uint8_t byte(int32_t j) const { return static_cast<uint8_t>(w[j / 4] >> (8 * (j % 4))); }
  void set_byte(int32_t j, uint8_t v) {
    const int32_t sh = 8 * (j % 4);
    w[j / 4] = (w[j / 4] & ~(0xFFu << sh)) | static_cast<uint32_t>(v) << sh;
  }
  // Register one byte down, `in` entering at byte P-1, then entry f added.
  void shift_in(uint8_t in, uint32_t f) {
    const uint32_t* t = entry(f);
    for (int32_t i = 0; i < NW - 1; i++) {
      w[i] = ((w[i] >> 8) | (w[i + 1] << 24)) ^ t[i];
    }
    w[NW - 1] = ((w[NW - 1] >> 8) | static_cast<uint32_t>(in) << 24) ^ t[NW - 1];
  }
};

template <>
struct rs_lfsr_reg<2> {
  uint32_t w = 0;
  uint32_t byte0() const { return w & 0xFF; }
  uint8_t byte(int32_t j) const { return static_cast<uint8_t>(w >> (8 * j)); }
  void set_byte(int32_t j, uint8_t v) { w = (w & ~(0xFFu << (8 * j))) | static_cast<uint32_t>(v) << (8 * j); }
  void shift_in(uint8_t in, uint32_t f) { w = ((w >> 8) | static_cast<uint32_t>(in) << 8) ^ rs_tables.lfsr_p2[f]; }
};

template <>
struct rs_lfsr_reg<6> {
  uint16_t lo = 0;
  uint32_t hi = 0;
  uint32_t byte0() const { return lo & 0xFF; }
  uint8_t byte(int32_t j) const { return static_cast<uint8_t>(j < 2 ? lo >> (8 * j) : hi >> (8 * (j - 2))); }
  void set_byte(int32_t j, uint8_t v) {
    if (j < 2) {
      lo = static_cast<uint16_t>((lo & ~(0xFF << (8 * j))) | v << (8 * j));
    } else {
      hi = (hi & ~(0xFFu << (8 * (j - 2)))) | static_cast<uint32_t>(v) << (8 * (j - 2));
    }
  }
  void shift_in(uint8_t in, uint32_t f) {
    const rs_lfsr6_t& t = rs_tables.lfsr_p6[f];
    lo = static_cast<uint16_t>(((lo >> 8) | (hi & 0xFF) << 8) ^ t.lo);
    hi = ((hi >> 8) | static_cast<uint32_t>(in) << 24) ^ t.hi;
  }
};
