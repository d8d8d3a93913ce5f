#include "tulo/srtp/srtp_rng.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

srtp_status_t zero_source(void* dest, uint32_t len) {
  memset(dest, 0, len);
  return SRTP_STATUS_OK;
}

srtp_status_t failing_source(void*, uint32_t) { return SRTP_STATUS_FAIL; }

TEST(Rng, AllZeroSourceFailsMonobitAndRuns) {
  std::vector<uint8_t> zeros(SRTP_STAT_TEST_BYTES, 0);
  EXPECT_EQ(rng_check_monobit(zeros.data()), SRTP_STATUS_SELFTEST_FAIL);
  EXPECT_EQ(rng_check_runs(zeros.data()), SRTP_STATUS_SELFTEST_FAIL);
  EXPECT_EQ(rng_check_poker(zeros.data()), SRTP_STATUS_SELFTEST_FAIL);
  EXPECT_EQ(rng_check_source(zero_source), SRTP_STATUS_SELFTEST_FAIL);
  EXPECT_EQ(rng_check_source_retry(zero_source, 3), SRTP_STATUS_SELFTEST_FAIL);
}

TEST(Rng, RealSourcePassesAndFailuresPropagate) {
  EXPECT_EQ(rng_check_source_retry(srtp_rng_bytes, 25), SRTP_STATUS_OK);
  EXPECT_EQ(rng_check_source_retry(srtp_rng_bytes, 0), SRTP_STATUS_SELFTEST_FAIL);
  EXPECT_EQ(rng_check_source(failing_source), SRTP_STATUS_FAIL);
}

TEST(Rng, BalancedButRegularDataFailsRuns) {
  // 0x55: half the bits set, every run of length 1, no long run.
  std::vector<uint8_t> alt(SRTP_STAT_TEST_BYTES, 0x55);
  EXPECT_EQ(rng_check_monobit(alt.data()), SRTP_STATUS_OK);
  EXPECT_EQ(rng_check_runs(alt.data()), SRTP_STATUS_SELFTEST_FAIL);
  // A run of exactly 26 equal bits inside random data fails at once.
  std::vector<uint8_t> data(SRTP_STAT_TEST_BYTES);
  ASSERT_EQ(srtp_rng_bytes(data.data(), static_cast<uint32_t>(data.size())), SRTP_STATUS_OK);
  data[100] = 0x01;  // bit 0 set, then zeros ...
  data[101] = 0x00;
  data[102] = 0x00;
  data[103] = 0x08;  // ... up to bit 3: 7 + 16 + 3 = 26 zeros
  EXPECT_EQ(rng_check_runs(data.data()), SRTP_STATUS_SELFTEST_FAIL);
}

}  // namespace
