// label: threads
#include "tulo/runtime/tulo_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_files.h"

using ::testing::HasSubstr;
using testsupport::read_file;
using testsupport::split_lines;
using TempDir = testsupport::log_dir;

namespace {

// A FIFO whose pipe is already full: the sink's writer blocks on its first
// line and holds every later line in the ring.
struct FullFifo {
  TempDir dir;
  std::string path = dir.file("fifo");
  int rfd = -1;
  size_t prefill = 0;

  FullFifo() {
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    // The read end opens first and without blocking: that succeeds with no writer present, while a
    // non-blocking open for writing fails with ENXIO on a FIFO nobody reads.
    rfd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    int wfd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    char chunk[4096];
    memset(chunk, '#', sizeof chunk);
    // Whole chunks fill the pipe until a write would block, then single bytes take the room too
    // small for a chunk, so not one more byte fits. prefill counts them all for drain() to skip.
    for (size_t step : {sizeof chunk, size_t{1}}) {
      for (;;) {
        ssize_t n = write(wfd, chunk, step);
        if (n <= 0) break;
        prefill += static_cast<size_t>(n);
      }
    }
    // The filler stays in the pipe while rfd is open, so closing loses nothing. A writer left open
    // here would keep drain() from ever seeing the end of the data.
    close(wfd);
    fcntl(rfd, F_SETFL, 0);  // the drain below blocks
  }
  ~FullFifo() { close(rfd); }

  // Reads until every writer closed.
  std::string drain() {
    std::string all;
    char buf[8192];
    for (;;) {
      ssize_t n = read(rfd, buf, sizeof buf);
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
    }
    // Cuts off the filler and keeps what the sink wrote; the min stops substr from throwing when
    // fewer than prefill bytes were read.
    return all.substr(std::min(prefill, all.size()));
  }
};

// Sends stdout to a file without flushing every stream, as gtest's capture
// does: that would wait for the FILE lock of the writer blocked on the FIFO.
struct StdoutToFile {
  std::string path;
  int saved;
  explicit StdoutToFile(std::string p) : path(std::move(p)) {
    // Text already buffered has to leave through the old descriptor 1 before that is replaced, or
    // it would end up in the file.
    fflush(stdout);
    saved = dup(1);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    close(fd);
  }
  // Flushes into the file before switching back, so late text is not lost to the real stdout.
  // Descriptor 1 stays redirected until this runs.
  std::string finish() {
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    return read_file(path);
  }
};

// A full ring drops the line, printing nothing on stdout; the count of
// dropped lines goes to the file before the next line.
TEST(LogFile, FullRingDropsTheLineAndNotesTheCountBeforeTheNext) {
  FullFifo fifo;
  tulo_log_file_t* f = tulo_log_file_open(fifo.path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  for (int i = 1; i <= 511; i++) ASSERT_EQ(tulo_log_file_printf(f, "line %03d\n", i), 9) << i;
  StdoutToFile out(fifo.dir.file("stdout"));
  EXPECT_EQ(tulo_log_file_printf(f, "line %03d\n", 512), -1);
  EXPECT_EQ(tulo_log_file_printf(f, "line %03d\n", 513), -1);
  EXPECT_EQ(out.finish(), "");

  std::string got;
  // The reader must run beside the calls below: the writer moves on only as the pipe empties, and
  // fifo.drain() ends only once closing the sink gives up the last write end.
  std::thread reader([&] { got = fifo.drain(); });
  EXPECT_EQ(tulo_log_file_drain(f, 10000), 1);
  EXPECT_EQ(tulo_log_file_printf(f, "line %03d\n", 514), 9);
  tulo_log_file_close(f);
  reader.join();
  std::vector<std::string> lines = split_lines(got);
  ASSERT_EQ(lines.size(), 513u);
  EXPECT_EQ(lines.front(), "line 001");
  EXPECT_EQ(lines[510], "line 511");
  EXPECT_EQ(lines[511], "LOG_BUF_IS_FULL(" + fifo.path + "): 2 lines dropped");
  EXPECT_EQ(lines[512], "line 514");
}

TEST(LogFile, LongLineKeeps511CharactersAndReportsItsFullLength) {
  TempDir d;
  tulo_log_file_t* f = tulo_log_file_open(d.file("long.log").c_str(), "w");
  ASSERT_NE(f, nullptr);
  // Two marks show the exact cut: 'b' at index 510 is the last character kept, 'c' at 511 the
  // first one lost. The result is still 600, the length before the cut.
  std::string text(600, 'a');
  text[510] = 'b';
  text[511] = 'c';
  EXPECT_EQ(tulo_log_file_printf(f, "%s", text.c_str()), 600);
  EXPECT_EQ(tulo_log_file_printf(f, "%s", ""), 0);  // skipped: nothing to write
  tulo_log_file_close(f);
  EXPECT_EQ(read_file(d.file("long.log")), text.substr(0, 511));
}

TEST(LogFile, CloseWritesEveryQueuedLine) {
  TempDir d;
  std::string path = d.file("q.log");
  tulo_log_file_t* f = tulo_log_file_open(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  for (int i = 0; i < 100; i++) tulo_log_file_printf(f, "%d\n", i);
  tulo_log_file_close(f);
  std::vector<std::string> lines = split_lines(read_file(path));
  ASSERT_EQ(lines.size(), 100u);
  for (int i = 0; i < 100; i++) EXPECT_EQ(lines[static_cast<size_t>(i)], std::to_string(i));
  tulo_log_file_close(nullptr);
}

TEST(LogFile, DrainWaitsForTheWriter) {
  TempDir d;
  std::string path = d.file("q.log");
  tulo_log_file_t* f = tulo_log_file_open(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  for (int i = 0; i < 100; i++) tulo_log_file_printf(f, "%d\n", i);
  EXPECT_EQ(tulo_log_file_drain(f, 10000), 1);
  // The file is read while the sink is still open, so the lines are there because of the drain and
  // not because of close.
  EXPECT_EQ(split_lines(read_file(path)).size(), 100u);
  tulo_log_file_close(f);
  EXPECT_EQ(tulo_log_file_drain(nullptr, 0), -1);
}

// A capped file rotates before the line that would take it past the cap:
// 100 lines of 10 bytes at a cap of 250 bytes make files of 25 lines, the
// newest `keep` earlier ones kept as .1 (newest) to .<keep>.
TEST(LogFile, CappedFileRotatesAndKeepsTheNewestFiles) {
  TempDir d;
  std::string path = d.file("r.log");
  tulo_log_file_t* f = tulo_log_file_open_rotating(path.c_str(), "w", 250, 2);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(tulo_log_file_max_size(f), 250u);
  for (int i = 0; i < 100; i++) tulo_log_file_printf(f, "line %04d\n", i);
  tulo_log_file_close(f);
  EXPECT_EQ(d.list(), (std::vector<std::string>{"r.log", "r.log.1", "r.log.2"}));
  for (const auto& [name, first] : {std::pair{"r.log", 75}, {"r.log.1", 50}, {"r.log.2", 25}}) {
    const std::vector<std::string> lines = split_lines(read_file(d.file(name)));
    ASSERT_EQ(lines.size(), 25u) << name;
    EXPECT_EQ(lines.front(), "line 00" + std::to_string(first)) << name;
  }
  EXPECT_EQ(tulo_log_file_max_size(nullptr), 0u);
}

TEST(LogFile, AppendModeKeepsAndCountsOnlyNewBytes) {
  TempDir d;
  std::string path = d.file("a.log");
  tulo_log_file_t* f = tulo_log_file_open(path.c_str(), "w");
  tulo_log_file_printf(f, "one\n");
  tulo_log_file_close(f);
  f = tulo_log_file_open(path.c_str(), "a");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(tulo_log_file_written(f), 0u);
  tulo_log_file_printf(f, "two\n");
  tulo_log_file_close(f);
  EXPECT_EQ(read_file(path), "one\ntwo\n");
}

TEST(LogFile, OpenFailureAndNullSink) {
  TempDir d;
  testing::internal::CaptureStderr();
  // Mode "w" creates a file but not its directory, hence ENOENT. errno must survive the sink's own
  // message, and is checked before the capture is read back, since that could change it.
  std::string path = d.file("missing/x.log");
  EXPECT_EQ(tulo_log_file_open(path.c_str(), "w"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("tulo_log_file_open: can't open file (" + path + ")"));
  EXPECT_EQ(tulo_log_file_printf(nullptr, "x"), -1);
  EXPECT_EQ(tulo_log_file_written(nullptr), 0u);
}

// Several producers on one sink: every line arrives whole, in each
// producer's order, or is counted in a note when the ring was full.
TEST(LogFile, FourProducers) {
  TempDir d;
  std::string path = d.file("mp.log");
  tulo_log_file_t* f = tulo_log_file_open(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  constexpr int kLines = 2000;
  testing::internal::CaptureStdout();
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; p++)
    producers.emplace_back([f, p] {
      // Without its newline a line has 39 characters: 9 up to the dots and 30 dots. A cut or mixed
      // line fails the length or the sscanf check below.
      for (int i = 0; i < kLines; i++) tulo_log_file_printf(f, "p%d %05d ..............................\n", p, i);
    });
  for (auto& t : producers) t.join();
  tulo_log_file_close(f);
  std::string overflow = testing::internal::GetCapturedStdout();

  std::vector<std::string> lines = split_lines(read_file(path));
  int last[4] = {-1, -1, -1, -1};
  size_t dropped = 0, notes = 0;
  const std::string note = "LOG_BUF_IS_FULL(" + path + "): ";
  for (const auto& l : lines) {
    if (l.rfind(note, 0) == 0) {
      dropped += std::stoul(l.substr(note.size()));
      notes++;
      continue;
    }
    int p = -1, i = -1;
    ASSERT_EQ(sscanf(l.c_str(), "p%d %05d", &p, &i), 2) << l;
    ASSERT_TRUE(p >= 0 && p < 4);
    EXPECT_EQ(l.size(), 39u) << l;
    // Greater, not exactly one more: dropped lines leave gaps in a producer's numbers, but its
    // order must hold.
    EXPECT_GT(i, last[p]);
    last[p] = i;
  }
  EXPECT_EQ(overflow, "");
  // Of the 8000 lines sent, each is either in the file or counted by a note, drops after the last
  // accepted line included.
  EXPECT_EQ(lines.size() - notes + dropped, 4u * kLines);
}

// total is the length before any cut, while text holds at most 511 characters. The newline has to
// fit within those 511, so 510 characters grow by one and 511 give up their last.
TEST(LogLine, EndLineTable) {
  struct Case {
    const char* what;
    std::string text;
    int32_t total;
    std::string want;
  } cases[] = {
      {"newline added", "abc", 3, "abc\n"},
      {"no second newline", "abc\n", 4, "abc\n"},
      {"empty gets a newline", "", 0, "\n"},
      {"510 characters fit with the newline", std::string(510, 'x'), 510, std::string(510, 'x') + "\n"},
      {"511 characters lose the last one", std::string(511, 'x'), 511, std::string(510, 'x') + "\n"},
      {"cut line ends in a newline", std::string(511, 'x'), 900, std::string(510, 'x') + "\n"},
      {"cut line whose kept text ends in a newline", std::string(510, 'x') + "\n", 700, std::string(510, 'x') + "\n"},
  };
  for (auto& c : cases) {
    char text[TULO_LOG_TEXT_SIZE] = {};
    memcpy(text, c.text.data(), c.text.size());
    int32_t n = tulo_log_end_line(text, c.total);
    EXPECT_EQ(std::string(text, static_cast<size_t>(n)), c.want) << c.what;
    EXPECT_EQ(text[n], '\0') << c.what;
  }
}

// Records what the callback got, and can hold the callback up: while open is false it waits before
// recording anything, so lines pile up in the ring. The callback touches the fields under m.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = true;
  std::vector<std::string> texts;
  std::vector<int32_t> levels;
  std::vector<void*> args;
  std::vector<bool> timed;
};

void gate_cb(const dblog_ex_line_t* line) {
  auto* g = static_cast<Gate*>(line->arg);
  std::unique_lock<std::mutex> lk(g->m);
  g->cv.wait(lk, [g] { return g->open; });
  g->texts.emplace_back(line->text);
  g->levels.push_back(line->level);
  g->args.push_back(line->arg);
  g->timed.push_back(line->time != nullptr && line->time->sec >= 1000000);
}

TEST(LogCb, LinesCarryTagLevelNewlineAndTime) {
  Gate g;
  tulo_log_cb_t* c = tulo_log_cb_open(&g, gate_cb);
  ASSERT_NE(c, nullptr);
  // The padded tag takes 10 columns and the level 8; with "hello 7" and the added newline that
  // makes 26. Unlike the file sink, this result counts the line as kept, so the 600-character text
  // gives 511.
  EXPECT_EQ(tulo_log_cb_printf(c, "TU_TEST", DBLOG_INFO, "hello %d", 7), 26);
  EXPECT_EQ(tulo_log_cb_printf(c, "TU_TEST", DBLOG_DEBUG, "ends\n"), 23);
  // 42 is not a known level: the line goes out as DBLOG_ERR, in its text as well as in its level
  // field.
  EXPECT_EQ(tulo_log_cb_printf(c, "TU_TEST", 42, "odd level"), 28);
  EXPECT_EQ(tulo_log_cb_printf(c, "TU_TEST", DBLOG_ERR, "%s", std::string(600, 'z').c_str()), 511);
  tulo_log_cb_close(c);
  // Read without the lock, which relies on no callback running any more once tulo_log_cb_close has
  // returned.
  ASSERT_EQ(g.texts.size(), 4u);
  EXPECT_EQ(g.texts[0], "TU_TEST   INFO    hello 7\n");
  EXPECT_EQ(g.texts[1], "TU_TEST   DEBUG   ends\n");
  EXPECT_EQ(g.texts[2], "TU_TEST   ERR     odd level\n");
  EXPECT_EQ(g.texts[3].size(), 511u);
  EXPECT_EQ(g.texts[3][510], '\n');
  EXPECT_EQ(g.levels, (std::vector<int32_t>{DBLOG_INFO, DBLOG_DEBUG, DBLOG_ERR, DBLOG_ERR}));
  EXPECT_EQ(g.args[0], &g);
  EXPECT_TRUE(g.timed[0]);
}

TEST(LogCb, FullRingDropsAndNotesTheCountBeforeTheNextLine) {
  Gate g;
  g.open = false;
  tulo_log_cb_t* c = tulo_log_cb_open(&g, gate_cb);
  ASSERT_NE(c, nullptr);
  for (int i = 1; i <= 511; i++) ASSERT_GT(tulo_log_cb_printf(c, "TU_TEST", DBLOG_INFO, "line %d", i), 0) << i;
  testing::internal::CaptureStdout();
  EXPECT_EQ(tulo_log_cb_printf(c, "TU_TEST", DBLOG_INFO, "line %d", 512), -1);
  EXPECT_EQ(tulo_log_cb_printf(c, "TU_TEST", DBLOG_INFO, "kept\n"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  {
    // Changing open under the mutex keeps the callback from checking it, missing the notification
    // and then sleeping on.
    std::lock_guard<std::mutex> lk(g.m);
    g.open = true;
  }
  g.cv.notify_all();
  // Polls for about 10 seconds at least before giving up. Once the 511 held lines are delivered
  // the ring has room, so "after" is accepted and follows the note.
  for (int i = 0; i < 10000; i++) {
    {
      std::lock_guard<std::mutex> lk(g.m);
      if (g.texts.size() >= 511) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GT(tulo_log_cb_printf(c, "TU_TEST", DBLOG_INFO, "after"), 0);
  tulo_log_cb_close(c);
  ASSERT_EQ(g.texts.size(), 513u);
  EXPECT_EQ(g.texts[510], "TU_TEST   INFO    line 511\n");
  EXPECT_EQ(g.texts[511], "TU_LOG    WARNING LOG_BUF_IS_FULL: 2 lines dropped\n");
  EXPECT_EQ(g.texts[512], "TU_TEST   INFO    after\n");
}

TEST(LogCb, NullCallbackIsRefused) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_log_cb_open(nullptr, nullptr), nullptr);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("tulo_log_cb_open: callback of dblog_ex_cb is not set"));
  EXPECT_EQ(tulo_log_cb_printf(nullptr, "T", 3, "x"), -1);
  tulo_log_cb_close(nullptr);
}

}  // namespace
