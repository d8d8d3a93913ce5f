// Textbook Reed-Solomon encoder for the codec's tests: bitwise field
// multiplication (0x11D), the generator polynomial as a product of
// (x + alpha^i), parity by polynomial long division. Slow and independent
// of every table and kernel of the codec.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tulo/fec/rs/rs_encode.h"
#include "tulo/fec/rs/rs_kernels.h"

namespace rs_oracle {

inline uint8_t mul(uint8_t a, uint8_t b) {
  uint8_t p = 0;
  while (b != 0) {
    if (b & 1) {
      p ^= a;
    }
    const bool carry = (a & 0x80) != 0;
    a = static_cast<uint8_t>(a << 1);
    if (carry) {
      a ^= 0x1D;
    }
    b >>= 1;
  }
  return p;
}

inline uint8_t pow(uint8_t a, int e) {
  uint8_t r = 1;
  for (int i = 0; i < e; i++) {
    r = mul(r, a);
  }
  return r;
}

// g_P, highest coefficient first (g[0] = 1).
inline std::vector<uint8_t> generator(int p) {
  std::vector<uint8_t> g{1};
  for (int i = 0; i < p; i++) {
    const uint8_t root = pow(2, i);
    std::vector<uint8_t> next(g.size() + 1, 0);
    for (size_t k = 0; k < g.size(); k++) {
      next[k] ^= g[k];                 // x * g
      next[k + 1] ^= mul(g[k], root);  // root * g
    }
    g = next;
  }
  return g;
}

// Remainder of m(x) x^P divided by g = generator(P); m[0] is the highest
// coefficient, the result too.
inline std::vector<uint8_t> parity(const std::vector<uint8_t>& m, const std::vector<uint8_t>& g) {
  const int p = static_cast<int>(g.size()) - 1;
  std::vector<uint8_t> d(m);
  d.resize(m.size() + p, 0);
  for (size_t i = 0; i < m.size(); i++) {
    const uint8_t q = d[i];
    if (q == 0) {
      continue;
    }
    for (int j = 0; j <= p; j++) {
      d[i + j] ^= mul(q, g[j]);
    }
  }
  return std::vector<uint8_t>(d.end() - p, d.end());
}

// c(x) at x, c[0] the highest coefficient.
inline uint8_t eval(const std::vector<uint8_t>& c, uint8_t x) {
  uint8_t s = 0;
  for (uint8_t v : c) {
    s = mul(s, x) ^ v;
  }
  return s;
}

// Test helpers over blocks.

constexpr size_t ROW = RS_MEM_COLUMN;

// Every kernel path this CPU can run, the scalar reference first.
inline std::vector<rs_isa_t> paths() {
  std::vector<rs_isa_t> out;
  for (int32_t i = 0; i < RS_ISA_COUNT; i++) {
    if (rs_isa_supported(static_cast<rs_isa_t>(i))) {
      out.push_back(static_cast<rs_isa_t>(i));
    }
  }
  return out;
}

// A block of n rows filled with random bytes.
inline std::vector<uint8_t> random_block(std::mt19937& rng, uint32_t n) {
  std::vector<uint8_t> b(static_cast<size_t>(n) * ROW);
  for (size_t i = 0; i < b.size(); i += 4) {
    const uint32_t w = rng();
    std::memcpy(&b[i], &w, 4);  // ROW is a multiple of 4
  }
  return b;
}

// "" when the blocks are equal, else where they first differ (a plain
// vector comparison would print both blocks whole).
inline std::string first_diff(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
  if (got.size() != want.size()) {
    return "size " + std::to_string(got.size()) + " != " + std::to_string(want.size());
  }
  if (std::memcmp(got.data(), want.data(), got.size()) == 0) {
    return "";
  }
  size_t i = 0;
  while (got[i] == want[i]) {
    i++;
  }
  return "row " + std::to_string(i / ROW) + " col " + std::to_string(i % ROW) + ": " + std::to_string(got[i]) +
         " != " + std::to_string(want[i]);
}

inline std::vector<uint8_t> column(const std::vector<uint8_t>& block, uint32_t n, size_t j) {
  std::vector<uint8_t> c(n);
  for (uint32_t i = 0; i < n; i++) {
    c[i] = block[i * ROW + j];
  }
  return c;
}

// The block as the oracle codes it: parity rows n-P .. n-1 of columns
// 0 .. col_len-1 replaced, everything else as it was.
inline std::vector<uint8_t> encode(std::vector<uint8_t> block, int p, int32_t col_len, uint32_t n) {
  const uint32_t k = n - static_cast<uint32_t>(p);
  const std::vector<uint8_t> g = generator(p);
  std::vector<uint8_t> m(k);
  for (int32_t j = 0; j < col_len; j++) {
    for (uint32_t i = 0; i < k; i++) {
      m[i] = block[i * ROW + j];
    }
    const std::vector<uint8_t> par = parity(m, g);
    for (int i = 0; i < p; i++) {
      block[(k + i) * ROW + j] = par[i];
    }
  }
  return block;
}

}  // namespace rs_oracle
