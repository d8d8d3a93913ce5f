/*
 * Checks the small helpers of the runtime one by one: bit fields, clock rescaling, bounded copies,
 * saturating casts, config lines, file lists and rate limits. Most tests feed fixed inputs and
 * compare with known answers, often from a table of cases. Failures are checked on two sides, the
 * return value and the text captured from stderr, so the wording of those messages is part of what
 * is tested. The file list tests work in a temporary directory, and the log limit test freezes the
 * library clock, which it has to release again.
 */
#include "tulo/runtime/tulo_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tulo/runtime/tmv.h"

using ::testing::HasSubstr;

namespace {

TEST(Bitfield, Table) {
  // Positions count from the most significant bit, so the shift is 32 - pos - width. For pos 8 and
  // width 8 that is 16, and clearing the field in 0xFFFFFFFF leaves 0xFF00FFFF.
  struct Case {
    const char* what;
    bool set;
    uint32_t word, value, pos, width, want;
  } cases[] = {
      {"get top bit", false, 0x80000000u, 0, 0, 1, 1},
      {"get top two", false, 0xC0000000u, 0, 0, 2, 3},
      {"get low byte", false, 0x123456ABu, 0, 24, 8, 0xAB},
      {"get whole word", false, 0xDEADBEEFu, 0, 0, 32, 0xDEADBEEFu},
      {"get width 0", false, 0xFFFFFFFFu, 0, 4, 0, 0},
      {"set top two", true, 0, 2, 0, 2, 0x80000000u},
      {"set clears field", true, 0xFFFFFFFFu, 0, 8, 8, 0xFF00FFFFu},
      {"set masks value", true, 0, 0x1FF, 24, 8, 0xFF},
      {"set width 0 keeps word", true, 0x1234u, 7, 4, 0, 0x1234u},
  };
  for (auto& c : cases) {
    uint32_t got = c.set ? bitfield_set(c.word, c.value, c.pos, c.width) : bitfield_get(c.word, c.pos, c.width);
    EXPECT_EQ(got, c.want) << c.what;
  }
  testing::internal::CaptureStderr();
  // 32 - 30 - 4 is -2, not a valid shift, so the result is 0 and the old word is not kept. Width 0
  // passes at position 4 (shift 28) but not at position 0, where the shift would be 32.
  EXPECT_EQ(bitfield_set(0xFFFFFFFFu, 1, 30, 4), 0u);
  EXPECT_EQ(bitfield_get(0xFFFFFFFFu, 0, 0), 0u);  // pos 0 and width 0: shift 32
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("bitfield_set: shift_cnt bad value"));
  EXPECT_THAT(err, HasSubstr("bitfield_get: shift_cnt bad value"));
}

TEST(Rescale, KnownAnswers) {
  // The arguments are value, source frequency and target frequency: 90000 ticks at 90000 Hz are
  // one second, or 1000 ticks at 1000 Hz.
  EXPECT_EQ(convert_freq32_uint32_modulo(90000, 90000, 1000), 1000u);
  EXPECT_EQ(convert_freq32_uint32_modulo(0xFFFFFFFFu, 1, 2), 0xFFFFFFFEu);  // wraps modulo 2^32
  // Half a second in microseconds, expressed in units of 1/2^32 s, is 2^31.
  EXPECT_EQ(convert_freq64_uint32_modulo(500000, 1000000, 1ull << 32), 0x80000000u);
  EXPECT_EQ(convert_freq64_uint64_modulo(90000, 90000, 1ull << 32), 1ull << 32);
  EXPECT_EQ(convert_freq32_uint64_modulo(48000, 48000, 90000), 90000u);
  EXPECT_EQ(convert_freq64_uint64_modulo(3, 1, 5), 15u);

  testing::internal::CaptureStderr();
  // A source frequency of 0 yields the largest value of the result type. That can also be a proper
  // result, so only the log line tells the two apart.
  EXPECT_EQ(convert_freq32_uint32_modulo(1, 0, 1), 0xFFFFFFFFu);
  EXPECT_EQ(convert_freq32_uint64_modulo(1, 0, 1), UINT64_MAX);
  EXPECT_EQ(convert_freq64_uint32_modulo(1, 0, 1), 0xFFFFFFFFu);
  EXPECT_EQ(convert_freq64_uint64_modulo(1, 0, 1), UINT64_MAX);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("convert_freq32_uint32_modulo: divided by zero (returned MAX_UINT32)"));
  EXPECT_THAT(err, HasSubstr("convert_freq64_uint64_modulo: divided by zero (returned MAX_UINT64)"));

  // 2^32 comes back as 1, the remainder that division by 2^32 - 1 leaves.
  EXPECT_EQ(convert_double_uint32_modulo(4294967296.0), 1u);
  EXPECT_EQ(convert_double_uint64_modulo(5.0), 5u);
}

TEST(Strings, StrncpyWnull) {
  char dst[4];
  memset(dst, 'x', sizeof dst);
  testing::internal::CaptureStderr();
  // Six characters and the terminator need 7 bytes and the buffer has 4. Nothing is cut to fit:
  // the copy is refused and the destination becomes an empty string.
  EXPECT_EQ(tulo_strncpy_wnull(dst, 4, "abcdef", 6), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("tulo_strncpy_wnull(): Bad length s1size:4 cpy:6"));
  EXPECT_STREQ(dst, "");
  // Three characters and the terminator fill the four bytes exactly.
  EXPECT_EQ(tulo_strncpy_wnull(dst, 4, "abcdef", 3), 1);
  EXPECT_STREQ(dst, "abc");
  memset(dst, 'x', sizeof dst);
  // A count of 0 succeeds without touching the buffer, so not even a terminator is written; the
  // caller cannot rely on a string being there.
  EXPECT_EQ(tulo_strncpy_wnull(dst, 4, "abc", 0), 1);
  EXPECT_EQ(dst[0], 'x');
  EXPECT_EQ(tulo_strncpy_wnull(dst, 4, "ab", 9), 1);  // short source fits though n does not
  EXPECT_STREQ(dst, "ab");

  // An unterminated source is never read past n in the error line.
  char raw[8];
  // Eight bytes without a terminator. A ninth Q in the message would mean the print ran past the
  // given count.
  memset(raw, 'Q', sizeof raw);
  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_strncpy_wnull(dst, 4, raw, 8), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("s2:QQQQQQQQ"));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("QQQQQQQQQ")));
  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_strncpy_wnull(nullptr, 4, "a", 1), -1);
  EXPECT_EQ(tulo_strncpy_wnull(dst, 4, nullptr, 1), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("s2:(null)"));

  EXPECT_EQ(tulo_strlen(nullptr), 0u);
  EXPECT_EQ(tulo_strlen("abc"), 3u);
}

TEST(Descriptors, SetCheckCopy) {
  int v = 5, w = 0;
  tulo_obj_t a{}, b{};
  EXPECT_EQ(tulo_obj_set(&a, &v, sizeof v), 1);
  EXPECT_EQ(a.ptr, &v);
  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_obj_set(nullptr, &v, 4), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("tu_t:"));  // tulo_obj_set -> t,u,t

  EXPECT_EQ(TULO_OBJ_CHECK(&a, sizeof(int), "TU_COMM"), 1);
  testing::internal::CaptureStderr();
  // The stored size must match the expected one, which catches a descriptor that holds another
  // type.
  EXPECT_EQ(TULO_OBJ_CHECK(&a, 8, "TU_COMM"), -1);
  EXPECT_EQ(TULO_OBJ_CHECK(nullptr, 8, "TU_COMM"), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("invalid obj size: obj->size 4 size 8"));
  EXPECT_THAT(err, HasSubstr("obj is NULL"));
  EXPECT_THAT(err, HasSubstr("Te_y:"));  // TestBody

  tulo_obj_set(&b, &w, sizeof w);
  // Copies the bytes the descriptors point at, not the descriptors: w takes the value of v.
  EXPECT_EQ(tulo_obj_memcpy(&b, &a), 1);
  EXPECT_EQ(w, 5);
  char small;
  tulo_obj_set(&b, &small, 1);
  testing::internal::CaptureStderr();
  // The destination has 1 byte and the source 4, so the copy is refused.
  EXPECT_EQ(tulo_obj_memcpy(&b, &a), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("tulo_obj_memcpy: error"));
}

TEST(Memcpy, RefusesShortDestination) {
  char d[4] = {0};
  EXPECT_EQ(memcpy_s(d, 4, "abcd", 4), 1);
  EXPECT_EQ(memcmp(d, "abcd", 4), 0);
  testing::internal::CaptureStderr();
  // The array really has 4 bytes; the stated length of 3 decides. The refusal comes before any
  // byte is written, so the old text stays whole.
  EXPECT_EQ(memcpy_s(d, 3, "wxyz", 4), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("dest_len >= copy_count"));
  EXPECT_EQ(memcmp(d, "abcd", 4), 0);
}

TEST(Sqrtf, FiveNewtonStepsBitExact) {
  // Five steps from a start of 1 are too few for inputs far from 1: 100 gives 10.03 and 10000
  // gives 323 instead of 100. Callers depend on these exact values. Zero needs a case of its own,
  // since the steps alone would end at 1/32.
  struct Case {
    float x, want;
  } cases[] = {
      {0.0f, 0.0f}, {4.0f, 2.0f}, {2.0f, 1.4142135f}, {100.0f, 10.032578f},
      {10000.0f, 323.0845f}, {1000000.0f, 31260.656f}, {0.01f, 0.10032578f},
  };
  for (auto& c : cases) EXPECT_FLOAT_EQ(tulo_sqrtf(c.x), c.want) << c.x;
  // Recomputed in the test in single precision, step by step.
  for (float x : {3.0f, 7.5f, 1234.5f, 0.25f}) {
    // volatile makes each step store a plain float, so no extra precision is carried over and the
    // results can be compared for equality.
    volatile float y = 1.0f;
    for (int i = 0; i < 5; i++) y = (x / y + y) * 0.5f;
    EXPECT_EQ(tulo_sqrtf(x), y) << x;
  }
}

TEST(TruncSat, SaturatesWhereACastIsUndefined) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Converting a double outside the target's range is undefined in C++, and so is NaN. Here the
  // value goes to the nearest limit and NaN becomes 0; within the range the fraction is dropped.
  struct Case {
    const char* what;
    double x;
    uint32_t u32;
    int32_t i32;
  } cases[] = {
      {"truncates toward zero", 1234.99, 1234u, 1234},
      {"negative", -0.5, 0u, 0},
      {"negative large", -5e9, 0u, INT32_MIN},
      {"NaN", nan, 0u, 0},
      {"+inf", inf, UINT32_MAX, INT32_MAX},
      {"-inf", -inf, 0u, INT32_MIN},
      {"just below u32 max", 4294967294.9, 4294967294u, INT32_MAX},
      {"u32 max", 4294967295.0, UINT32_MAX, INT32_MAX},
      {"above u32 max", 1e12, UINT32_MAX, INT32_MAX},
  };
  for (auto& c : cases) {
    EXPECT_EQ(tulo_trunc_sat<uint32_t>(c.x), c.u32) << c.what;
    EXPECT_EQ(tulo_trunc_sat<int32_t>(c.x), c.i32) << c.what;
  }
  EXPECT_EQ(tulo_trunc_sat<int64_t>(1e300), INT64_MAX);
  // The literal is 2^64, one above UINT64_MAX. A double cannot hold UINT64_MAX itself, so a
  // comparison with it converted to double needs care at this very value.
  EXPECT_EQ(tulo_trunc_sat<uint64_t>(1.8446744073709552e19), UINT64_MAX);
  // Evaluated by the compiler, which rejects undefined conversions in constant expressions.
  static_assert(tulo_trunc_sat<uint32_t>(-1.0) == 0);
}

TEST(AlignedMalloc, AlignedAndZeroed) {
  void* raw = nullptr;
  auto* p = static_cast<uint8_t*>(tulo_aligned_malloc(100, 16, &raw));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
  auto* r = static_cast<uint8_t*>(raw);
  EXPECT_GE(p, r);
  // The aligned block must end within 100 + 16 bytes of the start of the allocation.
  EXPECT_LE(p + 100, r + 116);
  for (int i = 0; i < 100; i++) EXPECT_EQ(p[i], 0);
  // Only the raw pointer may be freed; p can lie up to 16 bytes inside the block.
  free(raw);
}

TEST(ConfigLine, Table) {
  // 1 means a key and value were read, -2 that the line is blank or a comment, and -1 a parse
  // error. Key and value are single words: "A B = 3" gives A, and "v w" gives v.
  struct Case {
    const char* line;
    int32_t ret;
    const char* key;
    const char* value;
  } cases[] = {
      {"  CWND_GAIN = 1.5  # tuned", 1, "CWND_GAIN", "1.5"},
      {"STEP_BPS=100000", 1, "STEP_BPS", "100000"},
      {"A B = 3", 1, "A", "3"},
      {"KEY =", 1, "KEY", ""},
      {"= 5", 1, "", "5"},
      {"\tK\t=\tv w", 1, "K", "v"},
      {"K=v\r\nJUNK=1", 1, "K", "v"},
      {"# note", -2, nullptr, nullptr},
      {"   ", -2, nullptr, nullptr},
      {"", -2, nullptr, nullptr},
      {"KEY 5", -1, nullptr, nullptr},
  };
  for (auto& c : cases) {
    char line[256] = {0}, key[256], value[256];
    snprintf(line, sizeof line, "%s", c.line);
    testing::internal::CaptureStderr();
    EXPECT_EQ(tulo_parse_config_line(line, 256, key, 256, value, 256), c.ret) << c.line;
    std::string err = testing::internal::GetCapturedStderr();
    if (c.ret == 1) {
      EXPECT_STREQ(key, c.key) << c.line;
      EXPECT_STREQ(value, c.value) << c.line;
    }
    if (c.ret == -1) {
      EXPECT_THAT(err, HasSubstr("tu_e: parse error 'KEY 5'"));  // the function's prefix
    }
  }
  // A key or value that does not fit its buffer is a parse error.
  char line[256] = "LONGKEY=1", key[4], value[256];
  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_parse_config_line(line, 256, key, sizeof key, value, 256), -1);
  char line2[256] = "K=123456", key2[8], value2[4];
  // The key fits this time, so it is the value of six characters that fails against four bytes.
  EXPECT_EQ(tulo_parse_config_line(line2, 256, key2, sizeof key2, value2, sizeof value2), -1);
  testing::internal::GetCapturedStderr();
  // The last byte of the buffer always ends the line.
  char full[8];
  memset(full, 'x', sizeof full);
  full[1] = '=';
  char k[8], v[8];
  // The buffer holds x, = and six more x without a terminator. The last byte is given up to end
  // the line, which leaves five.
  EXPECT_EQ(tulo_parse_config_line(full, sizeof full, k, 8, v, 8), 1);
  EXPECT_STREQ(v, "xxxxx");
}

TEST(Strerror, PerThreadText) {
  EXPECT_STREQ(tulo_strerror(ENOENT), strerror(ENOENT));
  EXPECT_GT(strlen(tulo_strerror(123456)), 0u);
}

TEST(Misc, ThreadAndProcessors) {
  EXPECT_GE(tulo_get_nprocs(), 1);
  EXPECT_EQ(tulo_set_thread_cpu(1, 0, "x"), 1);
  EXPECT_EQ(tulo_set_thread_name("tuTestThreadLongName"), 1);
  char name[32] = {0};
  pthread_getname_np(pthread_self(), name, sizeof name);
  // Linux limits a thread name to 15 characters and a terminator, so the longer name is cut, not
  // refused.
  EXPECT_STREQ(name, "tuTestThreadLon");
  EXPECT_EQ(tulo_gettid(), static_cast<uint32_t>(gettid()));
  EXPECT_EQ(tulo_hook_nop_ok(), 1);
}

TEST(Msleep, SleepsAndNegativeReturns) {
  tmv a{}, b{};
  tmv_get(&a);
  // A negative time must return at once; read as unsigned it would be a sleep of weeks.
  tulo_msleep(-5);
  tulo_msleep(20);
  tmv_get(&b);
  int32_t d = 0;
  EXPECT_EQ(tmv_sub_2usec(&b, &a, &d), 1);
  // Only the lower bound is checked, because the scheduler may wake the thread later than asked.
  EXPECT_GE(d, 20000);
}

TEST(SeedRandom, ReturnsClockMicroseconds) {
  tmv now{};
  tmv_get(&now);
  uint32_t us = tulo_seed_random();
  auto expect = static_cast<uint32_t>(now.sec * 1000000 + now.usec);
  // Unsigned subtraction gives the true distance even if the 32-bit microsecond count wraps
  // between the two readings.
  EXPECT_LT(us - expect, 1000000u);
}

class FileList : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so the template must be a writable
    // array.
    char tmpl[] = "/tmp/tulo_filelist_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void touch(const std::string& name) { std::ofstream(dir_ + "/" + name) << "x"; }
  // Lists into max buffers and returns the names as a set, because directory order is not defined.
  // count starts at 99 so that a function that forgot to set it would show up.
  std::set<std::string> list(const std::string& base, const char* ext, uint32_t max = 16) {
    std::vector<std::vector<char>> bufs(max, std::vector<char>(TULO_FILENAME_MAX));
    std::vector<char*> names;
    for (auto& b : bufs) names.push_back(b.data());
    uint32_t count = 99;
    EXPECT_EQ(tulo_get_filelist(base.c_str(), ext, names.data(), max, &count), 1);
    std::set<std::string> out;
    for (uint32_t i = 0; i < count; i++) out.insert(names[i]);
    return out;
  }
  std::string dir_;
};

TEST_F(FileList, OnlyRotatedNames) {
  touch("P_dblog_20261215031800.txt");
  touch("P_dblog_20261215031801_01.txt");
  touch("P_dblog.txt");                     // the current file
  touch("P_dblog_notes.txt");               // a user's file that starts with the stem
  touch("P_dblog_2026121503180.txt");       // 13 digits
  touch("P_dblog_20261215031800.txt.bak");  // other extension
  touch("P_dblog_20261215031800.log");
  touch("Q_dblog_20261215031800.txt");
  std::filesystem::create_directory(dir_ + "/P_dblog_20261215031802.txt");  // a directory
  // The base path is split into a directory and a stem. A name counts when the stem is followed by
  // an underscore, 14 digits, an optional numbered suffix and the extension.
  auto got = list(dir_ + "/P_dblog", "txt");
  EXPECT_EQ(got, (std::set<std::string>{"P_dblog_20261215031800.txt", "P_dblog_20261215031801_01.txt"}));
}

TEST_F(FileList, EmptyExtensionAndMax) {
  touch("dblog_20261215031800.");
  touch("dblog_20261215031801.");
  touch("dblog_20261215031802.");
  touch("dblog_20261215031803.txt");
  EXPECT_EQ(list(dir_ + "/dblog", "").size(), 3u);
  // Three files match but there is room for two: the list stops at max and the call still
  // succeeds.
  EXPECT_EQ(list(dir_ + "/dblog", "", 2).size(), 2u);
}

TEST_F(FileList, Errors) {
  uint32_t count = 5;
  // The pointer is left unset, so both calls below have to fail before they store a name.
  char* names[1];
  EXPECT_EQ(tulo_get_filelist("x", "", names, 1, nullptr), -1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_get_filelist((dir_ + "/missing/dblog").c_str(), "txt", names, 1, &count), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("tulo_get_filelist: Cannot open dir:"));
  // The count is reset on failure, so a loop over the names does nothing.
  EXPECT_EQ(count, 0u);
}

TEST(RateLimit, PeriodAndNth) {
  tulo_ratelimit_t rl{};
  // A zeroed state lets the first call through. The next passes at 103, a full period of 3 after
  // 100; the refused calls in between do not move the start.
  EXPECT_TRUE(tulo_ratelimit_period(&rl, 100, 3));
  EXPECT_FALSE(tulo_ratelimit_period(&rl, 101, 3));
  EXPECT_FALSE(tulo_ratelimit_period(&rl, 102, 3));
  EXPECT_TRUE(tulo_ratelimit_period(&rl, 103, 3));
  tulo_ratelimit_t n{};
  int passed = 0;
  for (int i = 0; i < 41; i++) passed += tulo_ratelimit_nth(&n, 20) ? 1 : 0;
  EXPECT_EQ(passed, 3);  // occurrences 1, 21, 41
}

// One line a second of the library clock; the held-back ones are counted
// and handed to the next line that passes.
TEST(RateLimit, LogLimitCountsWhatItHolds) {
  // With the clock frozen, time moves only through the shifts below, however slowly the test runs.
  tulo_clock_test_freeze();
  tulo_loglimit_t l{};
  uint32_t held = 99;
  EXPECT_TRUE(tulo_loglimit_pass(&l, &held));
  EXPECT_EQ(held, 0u);
  for (int i = 0; i < 500; i++) EXPECT_FALSE(tulo_loglimit_pass(&l, &held));
  tulo_clock_test_shift(999000);
  // 999000 microseconds is still short of a second, so this call is held back as well and becomes
  // the 501st.
  EXPECT_FALSE(tulo_loglimit_pass(&l, &held));
  tulo_clock_test_shift(1000);
  EXPECT_TRUE(tulo_loglimit_pass(&l, &held));
  EXPECT_EQ(held, 501u);
  tulo_clock_test_shift(5000000);
  EXPECT_TRUE(tulo_loglimit_pass(&l, &held));
  // The count was handed over with the previous line and starts again from 0.
  EXPECT_EQ(held, 0u);
  // The frozen clock belongs to the library, not to this test, so it must run again for the tests
  // that follow.
  tulo_clock_test_reset();
}

TEST(Media, Words) {
  // The type goes into the high byte and the index into the low byte: video is 1, so index 2 gives
  // 0x0102.
  EXPECT_EQ(tulo_media_word(TULO_MEDIA_VIDEO, 2), 0x0102);
  EXPECT_EQ(tulo_media_type(0x0102), TULO_MEDIA_VIDEO);
  EXPECT_EQ(tulo_media_index(0x0102), 2);
  EXPECT_STREQ(tulo_media_name(TULO_MEDIA_AUDIO), "A");
  EXPECT_STREQ(tulo_media_name(TULO_MEDIA_FECC), "F");
  // An unknown type gets a printable name rather than null, so it can go straight into a log line.
  EXPECT_STREQ(tulo_media_name(9), "?");
}

}  // namespace
