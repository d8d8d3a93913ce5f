#include "tulo/runtime/tulo_select.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::HasSubstr;

namespace {

struct Registry {
  tulo_select_t* s = nullptr;
  explicit Registry(uint32_t us) { EXPECT_EQ(tulo_select_init(&s, us), 1); }
  ~Registry() { tulo_select_fin(s); }
};

TEST(Select, MaxFdBookkeeping) {
  Registry r(1000);
  for (int fd : {5, 9, 7}) ASSERT_EQ(tulo_select_add(r.s, fd), 1);
  EXPECT_EQ(r.s->max_fd, 9u);
  EXPECT_EQ(r.s->num_fd, 3);
  for (int fd : {5, 9, 7}) EXPECT_TRUE(FD_ISSET(fd, &r.s->master));
  ASSERT_EQ(tulo_select_del(r.s, 9), 1);
  EXPECT_EQ(r.s->max_fd, 7u);
  EXPECT_FALSE(FD_ISSET(9, &r.s->master));
  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_select_del(r.s, 9), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("there is not entry for fd[9]"));
  // The freed entry is reused: the array does not grow.
  ASSERT_EQ(tulo_select_add(r.s, 11), 1);
  EXPECT_EQ(r.s->ent_num, 3);
  EXPECT_EQ(r.s->max_fd, 11u);
  ASSERT_EQ(tulo_select_del(r.s, 5), 1);
  ASSERT_EQ(tulo_select_del(r.s, 7), 1);
  ASSERT_EQ(tulo_select_del(r.s, 11), 1);
  EXPECT_EQ(r.s->max_fd, 0u);
  EXPECT_EQ(r.s->num_fd, 0);
}

TEST(Select, DuplicateDescriptorTakesTwoEntries) {
  Registry r(0);
  tulo_select_add(r.s, 4);
  tulo_select_add(r.s, 4);
  EXPECT_EQ(r.s->num_fd, 2);
  tulo_select_del(r.s, 4);
  EXPECT_TRUE(FD_ISSET(4, &r.s->master));
  tulo_select_del(r.s, 4);
  EXPECT_FALSE(FD_ISSET(4, &r.s->master));
}

TEST(Select, RefusesDescriptorsOutsideTheSet) {
  Registry r(1000);
  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_select_add(r.s, FD_SETSIZE), -1);
  EXPECT_EQ(tulo_select_add(r.s, -1), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("outside the select set"));
  EXPECT_EQ(r.s->num_fd, 0);
  EXPECT_EQ(tulo_select_add(r.s, FD_SETSIZE - 1), 1);
  EXPECT_EQ(r.s->max_fd, static_cast<uint32_t>(FD_SETSIZE - 1));
}

TEST(Select, IntervalAndRestore) {
  Registry r(1500000);
  ASSERT_NE(r.s->p_intval, nullptr);
  EXPECT_EQ(r.s->intval.tv_sec, 1);
  EXPECT_EQ(r.s->intval.tv_usec, 500000);
  r.s->intval.tv_sec = 0;  // what select() leaves behind
  r.s->intval.tv_usec = 3;
  timeval* tv = tulo_select_prepare(r.s);
  EXPECT_EQ(tv->tv_sec, 1);
  EXPECT_EQ(tv->tv_usec, 500000);
  Registry inf(0);
  EXPECT_EQ(inf.s->p_intval, nullptr);
  EXPECT_EQ(tulo_select_prepare(inf.s), nullptr);
}

TEST(Select, NullArguments) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_select_init(nullptr, 1), -1);
  EXPECT_EQ(tulo_select_add(nullptr, 1), -1);
  EXPECT_EQ(tulo_select_del(nullptr, 1), -1);
  EXPECT_EQ(tulo_select_fin(nullptr), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("tulo_select_init: pp_h_select is NULL"));
  EXPECT_THAT(err, HasSubstr("tulo_select_del: p_select or entry is NULL"));
  EXPECT_THAT(err, HasSubstr("tulo_select_fin: p_h_select is NULL"));
}

}  // namespace
