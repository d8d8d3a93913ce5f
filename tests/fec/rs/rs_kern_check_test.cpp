/*
 * Tests that rs_kern_check accepts the kernel table of each path the oracle lists and rejects a
 * table with a single faulty kernel. Each faulty kernel calls the real one through g_real, then
 * flips one bit of its output, in some cases only for certain row counts, loss patterns or block
 * addresses. The tests put one such function at a time into a copy of the table, so g_real must
 * point at the real path before the check runs.
 */
#include "tulo/fec/rs/rs_kern_check.h"

#include <gtest/gtest.h>

#include "fec/rs/rs_oracle.h"
#include "tulo/fec/rs/rs_encode.h"

namespace {

using rs_oracle::ROW;

// Kernels of a real vector path with one byte of their output wrong.
const rs_kern_ops_t* g_real = nullptr;

void enc16_last_byte_wrong(uint8_t* block, uint32_t k, int32_t col_len) {
  g_real->enc[5](block, k, col_len);
  // Rows k to k + 15 hold the parity, so this is the last coded byte of the last parity row.
  block[(k + 15) * ROW + static_cast<size_t>(col_len) - 1] ^= 1;
}

void enc2_wrong_with_many_rows(uint8_t* block, uint32_t k, int32_t col_len) {
  g_real->enc[0](block, k, col_len);
  // With k of 3 or less the output stays correct, so only a check that encodes 4 or more data rows
  // can notice.
  if (k > 3) {
    block[k * ROW + 200] ^= 0x40;
  }
}

void dec32_first_lost_row_wrong(uint8_t* block, int32_t n, int32_t ncols, const int32_t* lost, int32_t l,
                                int32_t np) {
  g_real->dec[9](block, n, ncols, lost, l, np);
  block[static_cast<size_t>(lost[l - 1]) * ROW] ^= 0x80;
}

// Decoders wrong only with fewer lost rows than the parity count, the
// faults a check with P lost rows alone lets through.
void dec8_one_lost_parity_row_wrong(uint8_t* block, int32_t n, int32_t ncols, const int32_t* lost, int32_t l,
                                    int32_t np) {
  g_real->dec[3](block, n, ncols, lost, l, np);
  // The last 8 rows are parity: with n = 20 the fault needs a single lost row numbered 12 or
  // higher.
  if (l == 1 && lost[0] >= n - 8) {
    block[static_cast<size_t>(lost[0]) * ROW + 70] ^= 0x01;
  }
}

void dec16_some_lost_rows_wrong_past_first_vector(uint8_t* block, int32_t n, int32_t ncols, const int32_t* lost,
                                                  int32_t l, int32_t np) {
  g_real->dec[5](block, n, ncols, lost, l, np);
  if (l > 1 && l < 16) {
    block[static_cast<size_t>(lost[0]) * ROW + static_cast<size_t>(ncols) - 1] ^= 0x10;
  }
}

void dec4_lost_data_rows_only_wrong(uint8_t* block, int32_t n, int32_t ncols, const int32_t* lost, int32_t l,
                                    int32_t np) {
  g_real->dec[1](block, n, ncols, lost, l, np);
  // With lost listed highest row first, lost[0] below n - 4 means no parity row is lost, and
  // lost[l - 1] is the lowest lost row.
  if (l < 4 && lost[0] < n - 4) {
    block[static_cast<size_t>(lost[l - 1]) * ROW + 130] ^= 0x02;
  }
}

// Kernels wrong only on a block that does not start on a 16-byte boundary
// (the far end's repair from a column offset).
void enc8_wrong_off_boundary(uint8_t* block, uint32_t k, int32_t col_len) {
  g_real->enc[3](block, k, col_len);
  // The fault depends on the address alone, so a check that uses only 16-byte aligned blocks would
  // pass this kernel.
  if (reinterpret_cast<uintptr_t>(block) % 16 != 0) {
    block[k * ROW] ^= 0x04;
  }
}

void dec12_wrong_off_boundary(uint8_t* block, int32_t n, int32_t ncols, const int32_t* lost, int32_t l,
                              int32_t np) {
  g_real->dec[4](block, n, ncols, lost, l, np);
  if (reinterpret_cast<uintptr_t>(block) % 16 != 0) {
    block[static_cast<size_t>(lost[0]) * ROW] ^= 0x08;
  }
}

TEST(RsKernCheck, EveryPathOfThisCpuPasses) {
  for (rs_isa_t isa : rs_oracle::paths()) {
    EXPECT_TRUE(rs_kern_check(rs_kern_vec(isa))) << rs_isa_name(isa);
  }
  EXPECT_EQ(rs_kern_active(), rs_kern_vec(rs_isa_active()));
}

TEST(RsKernCheck, OneWrongKernelFailsThePath) {
  for (rs_isa_t isa : rs_oracle::paths()) {
    if (isa == RS_ISA_SCALAR) {
      continue;
    }
    // The wrong kernels are plain function pointers and cannot carry state, so they find the real
    // path through this global.
    g_real = rs_kern_vec(isa);
    struct Case {
      const char* what;
      void (*edit)(rs_kern_ops_t&);
    };
    const Case cases[] = {
        {"P=16 encoder, last column", [](rs_kern_ops_t& o) { o.enc[5] = enc16_last_byte_wrong; }},
        {"P=2 encoder, many data rows only", [](rs_kern_ops_t& o) { o.enc[0] = enc2_wrong_with_many_rows; }},
        {"E=32 decoder, first lost row", [](rs_kern_ops_t& o) { o.dec[9] = dec32_first_lost_row_wrong; }},
        {"E=8 decoder, one lost parity row only",
         [](rs_kern_ops_t& o) { o.dec[3] = dec8_one_lost_parity_row_wrong; }},
        {"E=16 decoder, 2 to 15 lost rows, last column only",
         [](rs_kern_ops_t& o) { o.dec[5] = dec16_some_lost_rows_wrong_past_first_vector; }},
        {"E=4 decoder, fewer than 4 lost rows, data rows only",
         [](rs_kern_ops_t& o) { o.dec[1] = dec4_lost_data_rows_only_wrong; }},
        {"P=8 encoder, block off a vector boundary", [](rs_kern_ops_t& o) { o.enc[3] = enc8_wrong_off_boundary; }},
        {"E=12 decoder, block off a vector boundary", [](rs_kern_ops_t& o) { o.dec[4] = dec12_wrong_off_boundary; }},
    };
    for (const Case& c : cases) {
      // A fresh copy for each case keeps the real table intact and leaves exactly one wrong entry,
      // so a rejection can be put down to that kernel.
      rs_kern_ops_t ops = *g_real;
      c.edit(ops);
      EXPECT_FALSE(rs_kern_check(&ops)) << rs_isa_name(isa) << ": " << c.what;
    }
  }
}

}  // namespace
