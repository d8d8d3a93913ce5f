/*
 * Checks the life of a sync object, passed in and out through pointer-and-size descriptors, and
 * the conversion of a time to a counter value. Create fills the descriptor named in its record,
 * and destroy takes that same descriptor.
 */
#include "tulo/rtp/tulo_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::HasSubstr;

namespace {

TEST(TuloSync, CreateAndDestroy) {
  // Starts non-null so that the checks below prove create overwrote both fields.
  tulo_obj_t out{reinterpret_cast<void*>(1), 1};
  tulo_sync_create_t rec{0x105, 300000, &out};
  tulo_obj_t obj{&rec, sizeof rec};
  ASSERT_EQ(tulo_sync_create(&obj), 1);
  ASSERT_NE(out.ptr, nullptr);
  EXPECT_EQ(out.size, sizeof(tulo_sync_t));
  auto* s = static_cast<tulo_sync_t*>(out.ptr);
  EXPECT_EQ(s->cid, 5);  // low byte
  EXPECT_EQ(s->rpt_intval_us, 300000u);
  EXPECT_EQ(s->window, 4423680u);
  ASSERT_NE(s->p_cnt, nullptr);
  EXPECT_EQ(s->p_cnt->rate, 24576000u);
  // Each half of the start comes from a 31-bit random value.
  EXPECT_EQ(s->p_cnt->start & 0x8000000080000000ull, 0u);
  EXPECT_EQ(s->media_state[3], 0u);

  ASSERT_EQ(tulo_sync_destroy(&out), 1);
  EXPECT_EQ(out.ptr, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_sync_destroy(&out), -1);  // size 0 now: no double free
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("invalid obj size: obj->size 0"));
}

TEST(TuloSync, RefusesBadDescriptors) {
  tulo_obj_t out{};
  tulo_sync_create_t rec{1, 100000, &out};
  tulo_obj_t short_obj{&rec, 12};
  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_sync_create(&short_obj), -1);
  EXPECT_EQ(tulo_sync_create(nullptr), -1);
  // The size is right here, so the null pointer itself has to be refused.
  tulo_obj_t no_sync{nullptr, sizeof(tulo_sync_t)};
  EXPECT_EQ(tulo_sync_destroy(&no_sync), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("invalid obj size: obj->size 12 size 16"));
  EXPECT_THAT(err, HasSubstr("obj is NULL"));
  EXPECT_EQ(out.ptr, nullptr);
}

TEST(TuloSync, CounterAtTime) {
  tulo_sync_cnt_t cnt{123456789ull, 24576000};
  tmv t{2, 500000};
  EXPECT_EQ(tulo_sync_get_cnt(&cnt, &t), 123456789ull + 61440000ull);
  tmv zero{0, 0};
  EXPECT_EQ(tulo_sync_get_cnt(&cnt, &zero), 123456789ull);
  // The clock's own origin: 1,000,000 s.
  tmv origin{1000000, 1};
  // The extra microsecond is worth 24.576 units, cut to 24. Multiplying the rate by the whole time
  // in microseconds would give about 2.46e19, beyond 64 bits, so seconds and microseconds must be
  // scaled separately or in a wider type.
  EXPECT_EQ(tulo_sync_get_cnt(&cnt, &origin), 123456789ull + 24576000000000ull + 24ull);
}

}  // namespace
