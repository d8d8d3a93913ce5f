#include "tulo/fec/rs/rs_matrix.h"

#include "tulo/fec/rs/rs_tables.h"

int32_t rs_gf_matrix_inv(uint32_t* out, const uint32_t* in, int32_t n, int32_t stride) {
  const int32_t m = n < stride ? n : stride;
  const int32_t result = n <= stride ? 1 : 0;
  if (m <= 0) {
    return result;
  }
  if (m > RS_MATRIX_MAX || out == nullptr || in == nullptr) {
    return 0;
  }
  rs_ensure_init();
  const uint8_t* mul = rs_tables.mul;
  // Both halves are worked on locally so that a singular matrix leaves
  // `out` as it was.
  uint8_t work[RS_MATRIX_MAX][RS_MATRIX_MAX];
  uint8_t res[RS_MATRIX_MAX][RS_MATRIX_MAX];
  for (int32_t i = 0; i < m; i++) {
    for (int32_t k = 0; k < m; k++) {
      // Elements are field values; an out-of-range word keeps its low byte.
      work[i][k] = static_cast<uint8_t>(in[i * stride + k]);
      res[i][k] = i == k ? 1 : 0;
    }
  }
  for (int32_t i = 0; i < m; i++) {
    if (work[i][i] == 0) {
      int32_t r = i + 1;
      while (r < m && work[r][i] == 0) {
        r++;
      }
      if (r == m) {
        return 0;  // singular
      }
      for (int32_t k = 0; k < m; k++) {
        const uint8_t w = work[i][k];
        work[i][k] = work[r][k];
        work[r][k] = w;
        const uint8_t v = res[i][k];
        res[i][k] = res[r][k];
        res[r][k] = v;
      }
    }
    const uint8_t* q = &mul[rs_tables.inv[work[i][i]] * 256];
    work[i][i] = 1;
    for (int32_t k = i + 1; k < m; k++) {
      work[i][k] = q[work[i][k]];
    }
    for (int32_t k = 0; k < m; k++) {
      res[i][k] = q[res[i][k]];
    }
    for (int32_t r = 0; r < m; r++) {
      if (r == i || work[r][i] == 0) {
        continue;
      }
      // Row i is zero left of the pivot and 1 at it.
      const uint8_t* f = &mul[work[r][i] * 256];
      work[r][i] = 0;
      for (int32_t k = i + 1; k < m; k++) {
        work[r][k] ^= f[work[i][k]];
      }
      for (int32_t k = 0; k < m; k++) {
        res[r][k] ^= f[res[i][k]];
      }
    }
  }
  for (int32_t i = 0; i < m; i++) {
    for (int32_t k = 0; k < m; k++) {
      out[i * stride + k] = res[i][k];
    }
  }
  return result;
}
