// label: threads
#include "tulo/runtime/logpkt.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/log_files.h"
#include "tulo/runtime/tulo_log.h"

using ::testing::HasSubstr;
using testsupport::read_file;
using testsupport::split_lines;
using TempDir = testsupport::log_dir;

namespace {

// Asks one open call for both the send log and the receive logs. Tests that need only the send log
// pass LOGPKT_KIND_SND with zero streams.
constexpr uint32_t BOTH = LOGPKT_KIND_SND | LOGPKT_KIND_RCV;

// Ties one logpkt_t to a test's scope. Tests declare it after their TempDir, so it is destroyed
// first and logpkt_exit runs while the directory object still exists.
struct Logpkt {
  logpkt_t* lp = nullptr;
  explicit Logpkt(const std::string& prefix) {
    // An empty prefix is passed as null with size 0. The size leaves out the terminator. lp stays
    // null when init refuses, which is why the destructor checks it.
    logpkt_init(prefix.empty() ? nullptr : prefix.c_str(), static_cast<uint32_t>(prefix.size()), &lp);
  }
  ~Logpkt() {
    if (lp != nullptr) logpkt_exit(lp);
  }
};

// The function under test takes a va_list, which only a variadic caller can build. The connection
// id is fixed at 0.
void snd_with_arg(logpkt_t* lp, int32_t media, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  logpkt_snd_write_with_arg(lp, media, 0, format, ap);
  va_end(ap);
}

TEST(Logpkt, ModeZeroOpensNothing) {
  TempDir d;
  Logpkt l(d.path() + "/");
  ASSERT_NE(l.lp, nullptr);
  EXPECT_EQ(l.lp->mode, 1u);
  // Mode 0 returns 1, the same value as a real open, so success alone does not mean that a file
  // exists. The mode set by init stays at 1.
  EXPECT_EQ(logpkt_open_file(l.lp, 0, 1, 0, 2, BOTH), 1);
  // With mode 0 even a null handle succeeds; with mode 3 the same handle gives -1, as
  // NullObjectAndBadPrefix checks.
  EXPECT_EQ(logpkt_open_file(nullptr, 0, 1, 0, 2, BOTH), 1);
  EXPECT_TRUE(d.list().empty());
  EXPECT_EQ(l.lp->mode, 1u);
}

TEST(Logpkt, FileNamesLinesAndClose) {
  TempDir d;
  Logpkt l(d.path() + "/p_");
  // Two streams on media 1 give three files: one send log shared by the media, and one receive log
  // for each stream.
  ASSERT_EQ(logpkt_open_file(l.lp, 3, 1, 0, 2, BOTH), 1);
  EXPECT_EQ(l.lp->mode, 3u);
  EXPECT_EQ(d.list(), (std::vector<std::string>{"p_logpkt_rcv_c0_m1_s0.log", "p_logpkt_rcv_c0_m1_s1.log",
                                                "p_logpkt_snd_c0_m1.log"}));
  EXPECT_NE(logpkt_snd_getfile(l.lp, 1, 0), nullptr);
  EXPECT_NE(logpkt_rcv_getfile(l.lp, 1, 0, 0), nullptr);
  EXPECT_NE(logpkt_rcv_getfile(l.lp, 1, 0, 1), nullptr);
  EXPECT_EQ(logpkt_rcv_getfile(l.lp, 1, 0, 2), nullptr);
  EXPECT_EQ(logpkt_snd_getfile(l.lp, 0, 0), nullptr);
  ASSERT_NE(l.lp->files[1], nullptr);
  // Counts kinds, not files: the send log is one and the two receive logs together are another, so
  // three files give 2.
  EXPECT_EQ(l.lp->files[1]->open_count, 2u);
  // One line a packet: every file is capped and rotated as the debug log.
  EXPECT_EQ(tulo_log_file_max_size(l.lp->files[1]->snd), TULO_LOG_ROTATE_SIZE);
  EXPECT_EQ(tulo_log_file_max_size(l.lp->files[1]->rcv[1]), TULO_LOG_ROTATE_SIZE);

  logpkt_snd_write(l.lp, 1, 0, "%ld.%06ld snd %d\n", 5L, 7L, 9);
  snd_with_arg(l.lp, 1, "arg %s\n", "list");
  logpkt_rcv_write(l.lp, 1, 0, 1, "rcv %s\n", "s1");
  // One close ends both kinds. The contents are read below without any wait, so close has to
  // finish the queued lines before it returns.
  logpkt_close_file(l.lp, 1, 0);
  EXPECT_EQ(l.lp->files[1], nullptr);  // the record is freed
  EXPECT_EQ(logpkt_snd_getfile(l.lp, 1, 0), nullptr);
  // Writes after a close are dropped silently; the exact contents compared below would show any
  // that got through.
  logpkt_snd_write(l.lp, 1, 0, "after close\n");
  logpkt_rcv_write(l.lp, 1, 0, 0, "after close\n");

  EXPECT_EQ(read_file(d.file("p_logpkt_snd_c0_m1.log")), "5.000007 snd 9\narg list\n");
  EXPECT_EQ(read_file(d.file("p_logpkt_rcv_c0_m1_s1.log")), "rcv s1\n");
  EXPECT_EQ(read_file(d.file("p_logpkt_rcv_c0_m1_s0.log")), "");
  // The close times live in the logpkt_t, not in the freed record, so they can still be read here.
  EXPECT_GT(l.lp->close_time[1][0].sec, 0);
  EXPECT_GT(l.lp->close_time[1][1].sec, 0);
}

TEST(Logpkt, NoPrefixWritesInTheWorkingDirectory) {
  TempDir d;
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(chdir(d.path().c_str()), 0);
  {
    // The inner scope closes the logs before the working directory, which the whole process
    // shares, is switched back.
    Logpkt l("");
    ASSERT_EQ(logpkt_open_file(l.lp, 3, 2, 0, 1, BOTH), 1);
  }
  ASSERT_EQ(chdir(here), 0);
  EXPECT_EQ(d.list(), (std::vector<std::string>{"logpkt_rcv_c0_m2_s0.log", "logpkt_snd_c0_m2.log"}));
}

TEST(Logpkt, RestartTruncatesTheLogs) {
  TempDir d;
  Logpkt l(d.path() + "/");
  ASSERT_EQ(logpkt_open_file(l.lp, 3, 0, 0, 1, BOTH), 1);
  logpkt_snd_write(l.lp, 0, 0, "first run\n");
  logpkt_close_file(l.lp, 0, 0);
  ASSERT_EQ(logpkt_open_file(l.lp, 3, 0, 0, 1, BOTH), 1);
  // Opening an open log again replaces it without leaking its sink.
  ASSERT_EQ(logpkt_open_file(l.lp, 3, 0, 0, 1, BOTH), 1);
  // Replacing open logs must not count them again: the value stays 2, not 4, so a single close
  // still frees everything.
  EXPECT_EQ(l.lp->files[0]->open_count, 2u);
  logpkt_snd_write(l.lp, 0, 0, "second run\n");
  logpkt_close_file(l.lp, 0, 0);
  EXPECT_EQ(read_file(d.file("logpkt_snd_c0_m0.log")), "second run\n");
}

TEST(Logpkt, FailingSecondReceiveFileClosesTheFirst) {
  TempDir d;
  Logpkt l(d.path() + "/");
  std::string blocker = d.file("logpkt_rcv_c0_m0_s1.log");
  // A directory sitting at the path of stream 1 makes fopen fail whatever the user's permissions,
  // after stream 0 has already been opened.
  ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(logpkt_open_file(l.lp, 3, 0, 0, 2, BOTH), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("logpkt_add_file: fopen(" + blocker + ") error [21][Is a directory]"));
  EXPECT_EQ(logpkt_rcv_getfile(l.lp, 0, 0, 0), nullptr);
  // A return of -1 undoes only the receive kind. The send log stays open and counted, so the
  // caller still has to close it.
  EXPECT_NE(logpkt_snd_getfile(l.lp, 0, 0), nullptr);
  EXPECT_EQ(l.lp->files[0]->open_count, 1u);
  logpkt_snd_write(l.lp, 0, 0, "still open\n");
  logpkt_close_file(l.lp, 0, 0);
  EXPECT_EQ(read_file(d.file("logpkt_snd_c0_m0.log")), "still open\n");
}

// Only connection 0, media 0..3 and streams 0 and 1 fit the record.
TEST(Logpkt, RefusesIdsOutsideTheRecord) {
  TempDir d;
  Logpkt l(d.path() + "/");
  // Each case breaks one bound and keeps the other values valid, such as media 4 just past 3, or 3
  // streams where two fit.
  struct Case {
    int32_t media, cid;
    uint32_t streams;
  } cases[] = {{4, 0, 1}, {-1, 0, 1}, {0, 1, 1}, {0, -1, 1}, {0, 0, 3}};
  for (auto& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(logpkt_open_file(l.lp, 3, c.media, c.cid, c.streams, BOTH), -1);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("logpkt_open_file: invalid media"));
  }
  // The ids are checked before any file is created.
  EXPECT_TRUE(d.list().empty());
  ASSERT_EQ(logpkt_open_file(l.lp, 3, 0, 0, 2, BOTH), 1);
  logpkt_snd_write(l.lp, 4, 0, "x\n");
  logpkt_snd_write(l.lp, 0, 1, "x\n");
  logpkt_rcv_write(l.lp, 0, 0, 2, "x\n");
  // This value is -1 when read as signed, so a signed check of the upper bound alone would let it
  // through.
  logpkt_rcv_write(l.lp, 0, 0, 0xFFFFFFFFu, "x\n");
  EXPECT_EQ(logpkt_snd_getfile(l.lp, 0, 1), nullptr);
  EXPECT_EQ(logpkt_rcv_getfile(l.lp, -3, 0, 0), nullptr);
  logpkt_close_file(l.lp, 9, 0);
  logpkt_close_file(l.lp, 0, 0);
  for (const auto& n : d.list()) EXPECT_EQ(read_file(d.file(n)), "") << n;
}

TEST(Logpkt, NeverOpenedMediaWritesAndLogsNothing) {
  TempDir d;
  Logpkt l(d.path() + "/");
  testing::internal::CaptureStderr();
  logpkt_snd_write(l.lp, 3, 0, "x\n");
  logpkt_rcv_write(l.lp, 3, 0, 0, "x\n");
  logpkt_close_file(l.lp, 3, 0);
  // A media that was never opened is an ordinary state and stays quiet, unlike a null handle,
  // which is reported.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(d.list().empty());
}

TEST(Logpkt, NullObjectAndBadPrefix) {
  testing::internal::CaptureStderr();
  logpkt_init("x/", 2, nullptr);
  logpkt_snd_write(nullptr, 0, 0, "x");
  logpkt_rcv_write(nullptr, 0, 0, 0, "x");
  EXPECT_EQ(logpkt_snd_getfile(nullptr, 0, 0), nullptr);
  EXPECT_EQ(logpkt_open_file(nullptr, 3, 0, 0, 0, BOTH), -1);
  logpkt_close_file(nullptr, 0, 0);
  logpkt_exit(nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  for (const char* m : {"logpkt_init: pp_lpkt is NULL", "logpkt_snd_write: hlpkt is NULL",
                        "logpkt_rcv_write: hlpkt is NULL", "logpkt_open_file: hlpkt is NULL",
                        "logpkt_close_file: hlpkt is NULL", "logpkt_exit: hlpkt is NULL"})
    EXPECT_THAT(err, HasSubstr(m));

  // Exactly TULO_LOG_PREFIX_SIZE characters leave no room for a terminator in a buffer of that
  // size, so init refuses and lp stays null.
  std::string longer(TULO_LOG_PREFIX_SIZE, 'p');
  logpkt_t* lp = nullptr;
  testing::internal::CaptureStderr();
  logpkt_init(longer.c_str(), TULO_LOG_PREFIX_SIZE, &lp);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(lp, nullptr);
}

// The media threads and the controller write to one log.
TEST(Logpkt, TwoThreadsShareOneLog) {
  TempDir d;
  Logpkt l(d.path() + "/");
  ASSERT_EQ(logpkt_open_file(l.lp, 3, 0, 0, 0, LOGPKT_KIND_SND), 1);
  testing::internal::CaptureStdout();
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; w++)
    writers.emplace_back([&l, w] {
      for (int i = 0; i < 1000; i++) logpkt_snd_write(l.lp, 0, 0, "w%d %04d\n", w, i);
    });
  for (auto& t : writers) t.join();
  logpkt_close_file(l.lp, 0, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Lines a full ring dropped are counted in notes.
  size_t kept = 0, dropped = 0;
  for (const auto& line : split_lines(read_file(d.file("logpkt_snd_c0_m0.log")))) {
    // A note ends in "): " and a count. Adding 3 skips those characters, so stoul starts at the
    // number.
    const size_t at = line.find("): ");
    if (line.rfind("LOG_BUF_IS_FULL(", 0) == 0 && at != std::string::npos) {
      dropped += std::stoul(line.substr(at + 3));
      continue;
    }
    // "w0 0000" is 7 characters without its newline; a torn or interleaved line would have another
    // length.
    EXPECT_EQ(line.size(), 7u) << line;
    kept++;
  }
  // Two writers of 1000 lines each: every line is either in the file or counted in a note.
  EXPECT_EQ(kept + dropped, 2000u);
}

// A reader asking whether the log is open (as every writer of a packet
// line does first) while the writer thread rotates the file: always open.
TEST(Logpkt, GetfileAnswersOpenThroughoutRotations) {
  TempDir d;
  Logpkt l(d.path() + "/");
  ASSERT_EQ(logpkt_open_file(l.lp, 3, 0, 0, 0, LOGPKT_KIND_SND), 1);
  // Borrowed from the record, so it must not be used after the close at the end.
  tulo_log_file_t* sink = l.lp->files[0]->snd;
  std::atomic<bool> done{false};
  std::atomic<uint32_t> closed_seen{0};
  std::thread reader([&] {
    while (!done.load()) {
      // The reader only counts; the check waits until the thread has been joined.
      if (logpkt_snd_getfile(l.lp, 0, 0) == nullptr) closed_seen++;
    }
  });
  const std::string line(500, 'x');
  // Eight rotations and a bit (the closed moment of a rotation is short);
  // waiting for room keeps every line.
  const uint64_t want = 8 * TULO_LOG_ROTATE_SIZE + 100000;
  // Each line adds 501 bytes with its newline. The loop ends once at least want bytes are queued,
  // so the wait for the written total can finish. A dropped line could leave that wait spinning
  // forever.
  for (uint64_t queued = 0; queued < want; queued += line.size() + 1) {
    while (tulo_log_file_room(sink) == 0) std::this_thread::yield();
    logpkt_snd_write(l.lp, 0, 0, "%s\n", line.c_str());
  }
  while (tulo_log_file_written(sink) < want) std::this_thread::yield();
  // Set only after the bytes are written, so the reader keeps asking through all the rotations.
  done = true;
  reader.join();
  EXPECT_EQ(closed_seen.load(), 0u);
  const std::vector<std::string> files = d.list();
  // Proves that the log did rotate; without that, a zero count from the reader would mean nothing.
  EXPECT_NE(std::find(files.begin(), files.end(), "logpkt_snd_c0_m0.log.2"), files.end());
  logpkt_close_file(l.lp, 0, 0);
}

}  // namespace
