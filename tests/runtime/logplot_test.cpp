// label: threads
#include "tulo/runtime/logplot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/log_files.h"
#include "tulo_common_lin.h"

using ::testing::HasSubstr;
using testsupport::read_file;
using testsupport::split_lines;
using TempDir = testsupport::log_dir;

namespace {

// media word {index, type} as the media passes it
constexpr uint8_t VIDEO1[2] = {1, TULO_MEDIA_VIDEO};

// Owns one logplot for the length of a test. The tests declare it after their TempDir, so C++
// destroys it first and logplot_fin runs while the directory object still exists.
struct Plot {
  logplot_t* p = nullptr;
  // The prefix goes in front of each file name as it stands, so callers pass the directory with a
  // trailing slash. A constructor cannot use a fatal ASSERT, so a failed init is only recorded
  // here and p may still be null in the test body.
  explicit Plot(const std::string& prefix, int32_t mode = 0) {
    EXPECT_EQ(logplot_init(&p, mode, 0, 0, prefix.c_str(), static_cast<uint32_t>(prefix.size())), 1);
  }
  ~Plot() { logplot_fin(p); }
  // The argument order differs from logplot_add_data, which takes the mode before the kind. The
  // media word is fixed to VIDEO1, whose index 1 shows up as m1 in the file names.
  logplot_data_t* add(uint32_t kind, uint32_t cid = 0, uint32_t stream = 0, uint32_t mode = 0) {
    return logplot_add_data(p, mode, kind, VIDEO1, cid, "cname", 5, stream);
  }
  // Builds a time stamp relative to the plot's current time_offset, so the first column of a log
  // line can be predicted as ms / 1000. The offset is read on each call, which matters once a put
  // call has moved it.
  tmv at_ms(int64_t ms) const {
    tmv t = p->time_offset;
    t.sec += ms / 1000;
    t.usec += static_cast<int32_t>(ms % 1000) * 1000;
    // Division truncates towards zero, so a negative ms can leave a negative remainder. With an
    // offset usec of 200000 and ms = -1500, usec becomes -300000, and the borrow turns that into
    // 700000 with one second less. One borrow is enough because the remainder stays above -1000
    // ms.
    if (t.usec < 0) {
      t.usec += 1000000;
      t.sec--;
    }
    return t;
  }
};

// On a line without a space rfind gives npos, which wraps to 0 when 1 is added, so the whole line
// comes back.
std::string last_column(const std::string& line) { return line.substr(line.rfind(' ') + 1); }

TEST(Logplot, ModeFourCreatesNothing) {
  logplot_t sentinel{};
  // The sentinel tells "not written" apart from "set to null": mode 4 reports success with 1 yet
  // must leave the caller's pointer as it was. A null destination, by contrast, gives -1.
  logplot_t* p = &sentinel;
  EXPECT_EQ(logplot_init(&p, 4, 0, 0, "x/", 2), 1);
  EXPECT_EQ(p, &sentinel);
  EXPECT_EQ(logplot_init(nullptr, 0, 0, 0, "x/", 2), -1);
  // Every later call on the missing object does nothing.
  tmv now{};
  EXPECT_EQ(logplot_add_graph(nullptr, 1, 1, 0, 3, 10), nullptr);
  EXPECT_EQ(logplot_add_data(nullptr, 0, 0, VIDEO1, 0, nullptr, 0, 0), nullptr);
  logplot_put_rate(nullptr, nullptr, &now, 1, 2, 3, 4, 5, 6, 7, 8, 9, 1.0);
  logplot_put_rtt(nullptr, nullptr, &now, 1, 2);
  logplot_put_ratio(nullptr, nullptr, &now, 1, 2, 3, 4, 5, 6);
  logplot_del_data(nullptr);
  logplot_del_graph(nullptr, nullptr);
  logplot_fin(nullptr);
}

TEST(Logplot, InitMakesRateRatioAndRttGraphs) {
  TempDir d;
  Plot pl(d.path() + "/");
  logplot_t* p = pl.p;
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->graph_count, 3);
  // One row for each graph in slot order, with the fields in the order in which logplot_add_graph
  // takes them.
  struct Want {
    uint32_t type, line_group, key, y_axis;
    float scale;
  } want[] = {{1, 1, 0, 3, 10.0f}, {2, 2, 0, 3, 20.0f}, {3, 1, 3, 2, 300.0f}};
  for (int i = 0; i < 3; i++) {
    ASSERT_NE(p->graphs[i], nullptr);
    EXPECT_EQ(p->graphs[i]->type, want[i].type);
    EXPECT_EQ(p->graphs[i]->slot, static_cast<uint32_t>(i));
    EXPECT_EQ(p->graphs[i]->line_group, want[i].line_group);
    EXPECT_EQ(p->graphs[i]->key, want[i].key);
    EXPECT_EQ(p->graphs[i]->y_axis, want[i].y_axis);
    EXPECT_EQ(p->graphs[i]->y_scale, want[i].scale);
  }
  // An existing graph is found again; a rate graph of another key is new.
  EXPECT_EQ(logplot_add_graph(p, 1, 1, 0, 3, 10), p->graphs[0]);
  // Type 2 is matched although line group, key, axis and scale all differ from the stored graph,
  // while for type 1 a different key is enough to get a new graph.
  EXPECT_EQ(logplot_add_graph(p, 2, 9, 5, 1, 1), p->graphs[1]);
  // Slots 0 to 2 are taken, so the new graph lands in slot 3. The scale argument 0 is replaced by
  // 5.0.
  logplot_graph_t* g = logplot_add_graph(p, 1, 1, 1, 3, 0);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->slot, 3u);
  EXPECT_EQ(g->y_scale, 5.0f);
  EXPECT_EQ(p->graph_count, 4);
  logplot_del_graph(p, g);
  EXPECT_EQ(p->graph_count, 3);
  EXPECT_EQ(p->graphs[3], nullptr);
}

TEST(Logplot, FileNamesAndLineStyles) {
  TempDir d;
  Plot pl(d.path() + "/");
  // Names are built from kind, cid, media index and, for receive rate and ratio series only, the
  // stream. Rate series get a line style of their own, while ratio and rtt series have -1.
  struct Case {
    uint32_t kind, stream;
    const char* file;
    int32_t style;
  } cases[] = {
      {LOGPLOT_DATA_SND_RATE, 0, "log_snd_c0_m1.log", 1},
      {LOGPLOT_DATA_RCV_RATE, 1, "log_rcv_c0_m1_s1.log", 4},
      {LOGPLOT_DATA_RATIO, 0, "log_ratio_c0_m1_s0.log", -1},
      {LOGPLOT_DATA_RTT, 0, "log_rtt_c0_m1.log", -1},
  };
  for (auto& c : cases) {
    logplot_data_t* s = pl.add(c.kind, 0, c.stream);
    ASSERT_NE(s, nullptr) << c.file;
    EXPECT_EQ(std::string(s->name), d.file(c.file));
    EXPECT_EQ(s->state, LOGPLOT_SLOT_OPEN);
    EXPECT_EQ(tulo_log_file_max_size(s->file), TULO_LOG_ROTATE_SIZE) << "capped and rotated as the debug log";
    EXPECT_EQ(s->line_style, c.style);
    EXPECT_EQ(s->media_type, TULO_MEDIA_VIDEO);
  }
  // Compares the complete listing, so a stray extra file fails the test too. The names are
  // expected in alphabetical order.
  EXPECT_EQ(d.list(), (std::vector<std::string>{"log_ratio_c0_m1_s0.log", "log_rcv_c0_m1_s1.log", "log_rtt_c0_m1.log",
                                                "log_snd_c0_m1.log"}));
  EXPECT_EQ(pl.add(LOGPLOT_DATA_SND_RATE, 1), nullptr);  // no rate graph serves cid 1
  EXPECT_EQ(pl.add(LOGPLOT_DATA_RATIO, 1), nullptr);
  // Kind 7 stands for an unknown kind, and the next call for a missing media word. Both must yield
  // null rather than a half-made series.
  EXPECT_EQ(pl.add(7), nullptr);
  EXPECT_EQ(logplot_add_data(pl.p, 0, 0, nullptr, 0, nullptr, 0, 0), nullptr);
}

TEST(Logplot, TenthSeriesOfAGraphIsRefused) {
  for (uint32_t mode : {0u, 1u}) {
    // A new directory and plot for each mode, so that the file count and the nine slots start from
    // nothing.
    TempDir d;
    Plot pl(d.path() + "/");
    // A set of pointers shows that the nine calls returned nine different slots and not one slot
    // repeatedly.
    std::set<logplot_data_t*> seen;
    for (uint32_t i = 0; i < 9; i++) {
      logplot_data_t* s = pl.add(LOGPLOT_DATA_RCV_RATE, 0, i, mode);
      ASSERT_NE(s, nullptr) << mode << " " << i;
      // Without files the slot still counts as used.
      EXPECT_EQ(s->state, mode == 0 ? LOGPLOT_SLOT_OPEN : LOGPLOT_SLOT_KEPT);
      seen.insert(s);
    }
    EXPECT_EQ(seen.size(), 9u) << mode;
    EXPECT_EQ(pl.add(LOGPLOT_DATA_RCV_RATE, 0, 9, mode), nullptr) << mode;
    EXPECT_EQ(d.list().size(), mode == 0 ? 9u : 0u);
    // The set is sorted by address, so this is some series of the graph and not necessarily the
    // one added first. The test needs just one used slot to free.
    logplot_data_t* first = *seen.begin();
    logplot_del_data(first);
    logplot_del_data(first);  // a freed slot is not freed twice
    // Two deletions of the same series lower the count once, from 9 to 8. That leaves one free
    // slot, so the next add has to return the same pointer.
    EXPECT_EQ(pl.p->graphs[0]->data_count, 8);
    EXPECT_EQ(pl.add(LOGPLOT_DATA_RCV_RATE, 0, 9, mode), first);
  }
}

TEST(Logplot, ModesThreeAndFourAddNoSeries) {
  TempDir d;
  Plot pl(d.path() + "/");
  EXPECT_EQ(pl.add(LOGPLOT_DATA_RTT, 0, 0, LOGPLOT_MODE_NOSERIES), nullptr);
  // The requested mode is stored in the plot even though the series was refused; the plot was
  // opened with mode 0.
  EXPECT_EQ(pl.p->mode, LOGPLOT_MODE_NOSERIES);
  EXPECT_EQ(pl.add(LOGPLOT_DATA_RTT, 0, 0, LOGPLOT_MODE_OFF), nullptr);
  // A refusal does not stick: the mode passed with each add decides, so a file mode works again
  // straight after.
  EXPECT_NE(pl.add(LOGPLOT_DATA_RTT, 0, 0, LOGPLOT_MODE_FILE2), nullptr);
}

// Each line counts itself in its 10 s bucket; a bucket is emptied when the
// 30 s cycle comes back to it.
TEST(Logplot, BucketTotalsAndRttLine) {
  TempDir d;
  Plot pl(d.path() + "/");
  logplot_data_t* s = pl.add(LOGPLOT_DATA_RTT);
  ASSERT_NE(s, nullptr);
  tmv first = pl.at_ms(5000);
  // Traced with three 10 s buckets: 5 s, 15 s and 25 s fill one each, giving totals 1, 2, 3. At 35
  // s the cycle returns to the first bucket, whose old count is dropped before the new one is
  // added, so the total stays 3. The sample at 36 s joins it and gives 4.
  for (int64_t ms : {5000, 15000, 25000, 35000, 36000}) {
    tmv now = pl.at_ms(ms);
    logplot_put_rtt(pl.p, s, &now, 12500, 40000);
  }
  // The series is deleted before its file is read, so the test does not depend on lines being
  // visible while the file is still open.
  logplot_del_data(s);
  std::vector<std::string> lines = split_lines(read_file(d.file("log_rtt_c0_m1.log")));
  ASSERT_EQ(lines.size(), 5u);
  std::vector<std::string> totals;
  for (const auto& l : lines) totals.push_back(last_column(l));
  EXPECT_EQ(totals, (std::vector<std::string>{"1", "2", "3", "3", "4"}));
  char want[128];
  // Columns are seconds since the offset, the two microsecond arguments in milliseconds (12500
  // becomes 12.500), a value that is 0.000 here, the raw time stamp and the bucket total.
  snprintf(want, sizeof want, "5.000 12.500 40.000 0.000 %ld.%06ld 1", static_cast<long>(first.sec),
           static_cast<long>(first.usec));
  EXPECT_EQ(lines[0], want);
}

TEST(Logplot, RateAndRatioLines) {
  TempDir d;
  Plot pl(d.path() + "/");
  logplot_data_t* rate = pl.add(LOGPLOT_DATA_SND_RATE);
  logplot_data_t* ratio = pl.add(LOGPLOT_DATA_RATIO);
  ASSERT_NE(rate, nullptr);
  ASSERT_NE(ratio, nullptr);
  tmv now = pl.at_ms(2000);
  // Rates are printed times 8 and divided by 1,000,000, so 1000000 gives 8.000 and 125 gives
  // 0.001, while 25000 is divided by 1000. The arguments 125000 and 0 are printed last, after the
  // bucket total, so last_column would not find the total on a rate line.
  logplot_put_rate(pl.p, rate, &now, 1000000, 250000, 0, 0, 0, 125, 125000, 0, 25000, 0.5);
  // Ratios are printed as percentages, 0.0125 as 1.250, and padded with blanks. The comparison
  // covers the whole line and therefore the padding as well.
  logplot_put_ratio(pl.p, ratio, &now, 0.0125, 0.5, 0, 0, 1.0, 0);
  logplot_del_data(rate);
  logplot_del_data(ratio);
  char t[64];
  snprintf(t, sizeof t, "%ld.%06ld", static_cast<long>(now.sec), static_cast<long>(now.usec));
  EXPECT_EQ(read_file(d.file("log_snd_c0_m1.log")), std::string("2.000 8.000 2.000 0.000 0.000 0.000 0.001 25.000 "
                                                                "0.500000 ") +
                                                        t + " 1 1.000 0.000\n");
  EXPECT_EQ(read_file(d.file("log_ratio_c0_m1_s0.log")),
            std::string("2.000  1.250 50.000  0.000   0.000 100.000  0.000 ") + t + " 1\n");
}

TEST(Logplot, FailedTimeDifferenceResetsTheOffset) {
  TempDir d;
  Plot pl(d.path() + "/");
  logplot_data_t* s = pl.add(LOGPLOT_DATA_RTT);
  // 3,000,000,000 ms is more than a signed 32-bit count can hold (2,147,483,647), which makes the
  // difference to the offset fail.
  tmv far = pl.at_ms(3000000000LL);
  testing::internal::CaptureStderr();
  logplot_put_rtt(pl.p, s, &far, 1000, 2000);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("logplot_put_rtt: tmv_sub_2msec error -> update tmv_offset"));
  EXPECT_EQ(pl.p->time_offset.sec, far.sec);
  // at_ms now starts from the moved offset, so this sample lies 1.5 s after far and its line
  // begins with 1.500. The failed sample itself was still written, at 0.000.
  tmv later = pl.at_ms(1500);
  logplot_put_rtt(pl.p, s, &later, 1000, 2000);
  logplot_del_data(s);
  std::vector<std::string> lines = split_lines(read_file(d.file("log_rtt_c0_m1.log")));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("0.000 1.000 2.000", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("1.500 ", 0), 0u) << lines[1];
}

// A sample stamped before the plot's zero still lands in a bucket.
TEST(Logplot, SampleBeforeTheOffset) {
  TempDir d;
  Plot pl(d.path() + "/");
  logplot_data_t* s = pl.add(LOGPLOT_DATA_RTT);
  tmv before = pl.at_ms(-25000);
  logplot_put_rtt(pl.p, s, &before, 1000, 2000);
  // A plain division would turn -25 s into bucket -2, so the index has to be brought back into 0
  // to 2 before it is used.
  EXPECT_LT(s->bucket, 3u);
  EXPECT_EQ(s->total, 1u);
  logplot_del_data(s);
  EXPECT_EQ(read_file(d.file("log_rtt_c0_m1.log")).rfind("-25.000 ", 0), 0u);
}

TEST(Logplot, ModeOneCountsWithoutWriting) {
  TempDir d;
  Plot pl(d.path() + "/");
  logplot_data_t* s = pl.add(LOGPLOT_DATA_RTT, 0, 0, LOGPLOT_MODE_NOFILE);
  // Unlike modes 3 and 4, this mode returns a usable series whose totals keep running; only the
  // file is left out.
  ASSERT_NE(s, nullptr);
  tmv now = pl.at_ms(1000);
  logplot_put_rtt(pl.p, s, &now, 1, 2);
  EXPECT_EQ(s->total, 1u);
  EXPECT_TRUE(d.list().empty());
}

}  // namespace
