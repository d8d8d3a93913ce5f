/*
 * Checks rs_gf_matrix_inv, which inverts the leading n x n block of a row-major array over
 * GF(2^8), against fixed inverses, random matrices and orders outside the normal range. matrix()
 * lays literal rows out at stride S, and product() multiplies a result back with the oracle's
 * bitwise arithmetic, so that check does not lean on the codec's own tables. Several outputs start
 * as 0xDEAD, too large for a field element, so a cell that should have been left alone shows up if
 * written.
 */
#include "tulo/fec/rs/rs_matrix.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "fec/rs/rs_oracle.h"

namespace {

constexpr int32_t S = 32;

// Row r, column c lands at r * 32 + c, so {{1, 1}, {1, 2}} fills cells 0, 1, 32 and 33 and the
// rest stay zero.
std::vector<uint32_t> matrix(std::initializer_list<std::initializer_list<uint32_t>> rows) {
  std::vector<uint32_t> m(S * S, 0);
  int r = 0;
  for (auto row : rows) {
    int c = 0;
    for (uint32_t v : row) {
      m[r * S + c++] = v;
    }
    r++;
  }
  return m;
}

// a x b over the leading n x n blocks, bitwise field arithmetic.
std::vector<uint32_t> product(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, int n, int stride) {
  std::vector<uint32_t> p(static_cast<size_t>(stride) * stride, 0);
  for (int i = 0; i < n; i++) {
    for (int j = 0; j < n; j++) {
      // Addition in the field is XOR, so the sum stays within a byte.
      uint8_t s = 0;
      for (int k = 0; k < n; k++) {
        s ^= rs_oracle::mul(a[i * stride + k], b[k * stride + j]);
      }
      p[i * stride + j] = s;
    }
  }
  return p;
}

TEST(RsMatrixInv, KnownInverses) {
  struct Case {
    const char* what;
    std::vector<uint32_t> in;
    int32_t n;
    std::vector<uint32_t> want;
  };
  // For order 2 the inverse is the adjugate over the determinant, with no signs to flip: {{1, 1},
  // {1, 2}} has determinant 2 ^ 1 = 3, whose inverse is 244, and 244 x 2 = 245 gives the top left
  // cell.
  const Case cases[] = {
      {"order 1", matrix({{7}}), 1, matrix({{186}})},
      {"identity", matrix({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}), 3, matrix({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}})},
      {"locators 1, 2", matrix({{1, 1}, {1, 2}}), 2, matrix({{245, 244}, {244, 244}})},
      {"locators 1, 4", matrix({{1, 1}, {1, 4}}), 2, matrix({{166, 167}, {167, 167}})},
      // A zero pivot is taken from the row below instead of zeroing the row.
      {"zero first pivot", matrix({{0, 1}, {1, 0}}), 2, matrix({{0, 1}, {1, 0}})},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> out(S * S, 0xDEAD);
    const std::vector<uint32_t> in = c.in;
    EXPECT_EQ(rs_gf_matrix_inv(out.data(), in.data(), c.n, S), 1) << c.what;
    EXPECT_EQ(in, c.in) << c.what;
    for (int i = 0; i < S; i++) {
      for (int j = 0; j < S; j++) {
        const uint32_t want = (i < c.n && j < c.n) ? c.want[i * S + j] : 0xDEAD;
        ASSERT_EQ(out[i * S + j], want) << c.what << " at " << i << "," << j;
      }
    }
  }
}

TEST(RsMatrixInv, EmptyOrderWritesNothing) {
  std::vector<uint32_t> out(S * S, 0xDEAD);
  const std::vector<uint32_t> in = matrix({{3}});
  EXPECT_EQ(rs_gf_matrix_inv(out.data(), in.data(), 0, S), 1);
  EXPECT_EQ(rs_gf_matrix_inv(out.data(), in.data(), -4, S), 1);
  EXPECT_EQ(out, std::vector<uint32_t>(S * S, 0xDEAD));
}

// A singular block is reported and leaves the output as it was.
TEST(RsMatrixInv, SingularIsRefused) {
  std::vector<uint32_t> out(S * S, 0xDEAD);
  // Row 1 is 2 x row 0 in the field, so the rank is 2 although no row is zero.
  const std::vector<uint32_t> in = matrix({{1, 2, 3}, {2, 4, 6}, {0, 0, 5}});
  EXPECT_EQ(rs_gf_matrix_inv(out.data(), in.data(), 3, S), 0);
  EXPECT_EQ(out, std::vector<uint32_t>(S * S, 0xDEAD));
}

// Random invertible matrices of every order, including ones that need row
// exchanges, and non-default strides.
TEST(RsMatrixInv, RandomMatricesInvert) {
  std::mt19937 rng(5);
  for (int32_t n = 1; n <= RS_MATRIX_MAX; n++) {
    for (int32_t stride : {n, 33}) {
      std::vector<uint32_t> in(static_cast<size_t>(stride) * stride, 0);
      for (int i = 0; i < n; i++) {
        for (int j = 0; j < n; j++) {
          in[i * stride + j] = rng() % 4 == 0 ? 0 : rng() & 0xFF;  // zeros make pivots move
        }
      }
      std::vector<uint32_t> out(in.size(), 0);
      const int32_t r = rs_gf_matrix_inv(out.data(), in.data(), n, stride);
      if (r == 0) {
        continue;  // singular draw
      }
      // For square matrices a one-sided product equal to the identity is enough to prove the
      // inverse.
      const std::vector<uint32_t> id = product(in, out, n, stride);
      for (int i = 0; i < n; i++) {
        for (int j = 0; j < n; j++) {
          ASSERT_EQ(id[i * stride + j], i == j ? 1u : 0u) << "n=" << n << " stride=" << stride;
        }
      }
    }
  }
}

// n above the stride: the leading stride x stride block is inverted and the
// result says so.
TEST(RsMatrixInv, OrderAboveStride) {
  // Twice the identity inverts to 142 on the diagonal, as 2 x 142 = 1. The 0 returned here comes
  // with a written output, unlike the singular case, so 0 alone does not tell a caller that the
  // output is untouched.
  std::vector<uint32_t> in(S * S, 0);
  for (int i = 0; i < S; i++) {
    in[i * S + i] = 2;
  }
  std::vector<uint32_t> out(S * S, 0);
  EXPECT_EQ(rs_gf_matrix_inv(out.data(), in.data(), 33, S), 0);
  for (int i = 0; i < S; i++) {
    EXPECT_EQ(out[i * S + i], 142u);
  }
}

TEST(RsMatrixInv, OrderAboveWorkCopyIsRefused) {
  // The identity is invertible and the stride equals n, so only the order can cause the 0.
  const int32_t n = RS_MATRIX_MAX + 1;
  std::vector<uint32_t> in(static_cast<size_t>(n) * n, 0);
  for (int i = 0; i < n; i++) {
    in[i * n + i] = 1;
  }
  std::vector<uint32_t> out(in.size(), 0xDEAD);
  EXPECT_EQ(rs_gf_matrix_inv(out.data(), in.data(), n, n), 0);
  EXPECT_EQ(out, std::vector<uint32_t>(in.size(), 0xDEAD));
}

}  // namespace
