/*
 * Checks the countdown that limits how often a key may be used: setting it, counting down through
 * the soft limit to the hard one, and sharing it by pointer.
 */
#include "tulo/srtp/srtp_key_usage.h"

#include <gtest/gtest.h>

namespace {

TEST(KeyUsage, SoftAndHardLimits) {
  srtp_key_usage_t k{};
  EXPECT_EQ(srtp_key_usage_set(&k, 0xFFFF), SRTP_STATUS_BAD_ARG);
  ASSERT_EQ(srtp_key_usage_set(&k, 0x10000), SRTP_STATUS_OK);
  EXPECT_EQ(srtp_key_usage_count(&k), SRTP_KEY_EVENT_SOFT_LIMIT) << "first use";
  EXPECT_EQ(k.state, SRTP_KEY_STATE_PAST_SOFT_LIMIT);
  // Uses 2 to 0xFFFF bring num_left from 0xFFFF down to 1, so the next count reaches zero.
  for (uint32_t i = 2; i < 0x10000; ++i) ASSERT_EQ(srtp_key_usage_count(&k), SRTP_KEY_EVENT_SOFT_LIMIT) << i;
  EXPECT_EQ(srtp_key_usage_check(&k), SRTP_STATUS_OK);
  EXPECT_EQ(srtp_key_usage_count(&k), SRTP_KEY_EVENT_HARD_LIMIT) << "use 0x10000";
  EXPECT_EQ(srtp_key_usage_check(&k), SRTP_STATUS_KEY_EXPIRED);
  EXPECT_EQ(srtp_key_usage_count(&k), SRTP_KEY_EVENT_HARD_LIMIT) << "stays expired";
  EXPECT_EQ(k.num_left, 0u);
}

TEST(KeyUsage, NormalUntilTheSoftLimit) {
  srtp_key_usage_t k{};
  ASSERT_EQ(srtp_key_usage_set(&k, 0x10002), SRTP_STATUS_OK);
  EXPECT_EQ(srtp_key_usage_count(&k), SRTP_KEY_EVENT_NORMAL);
  EXPECT_EQ(srtp_key_usage_count(&k), SRTP_KEY_EVENT_NORMAL);
  // Two uses take 0x10002 to 0x10000, still normal; the third leaves 0xFFFF, the first value below
  // it.
  EXPECT_EQ(srtp_key_usage_count(&k), SRTP_KEY_EVENT_SOFT_LIMIT);
  srtp_key_usage_t* shared = nullptr;
  EXPECT_EQ(srtp_key_usage_share(nullptr, &shared), SRTP_STATUS_BAD_ARG);
  EXPECT_EQ(srtp_key_usage_share(&k, &shared), SRTP_STATUS_OK);
  EXPECT_EQ(shared, &k);
}

}  // namespace
