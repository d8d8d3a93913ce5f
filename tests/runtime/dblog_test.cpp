// label: threads
#include "tulo/runtime/dblog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/dblog_capture.h"
#include "support/log_files.h"
#include "support/temp_dir.h"
#include "support/tools.h"
#include "tulo/runtime/tulo_util.h"

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::read_file;
using testsupport::split_lines;
using TempDir = testsupport::log_dir;

namespace {

void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

bool exists(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0;
}

std::string basename_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Lines a full sink dropped, as the notes in its file count them.
size_t dropped_in(const std::string& text) {
  size_t n = 0;
  for (const auto& l : split_lines(text)) {
    const size_t at = l.find("log buffer full: ");
    unsigned k = 0;
    if (at != std::string::npos && sscanf(l.c_str() + at, "log buffer full: %u lines dropped", &k) == 1) n += k;
  }
  return n;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
  return n;
}

// The 29-character prefix: seconds, milliseconds, tag and level name.
bool has_prefix_shape(const std::string& line) {
  static const std::regex re(R"(\d{6}\.\d{3} .{9} (EMERG  |ALERT  |CRIT   |ERR    |WARNING|NOTICE |INFO   |DEBUG  ) )");
  return line.size() >= 29 && std::regex_match(line.substr(0, 29), re);
}

std::string body(const std::string& line) { return line.size() >= 11 ? line.substr(11) : ""; }

std::string stamp_of(time_t t) {
  tm lt{};
  localtime_r(&t, &lt);
  char s[32];
  snprintf(s, sizeof s, "%04d%02d%02d%02d%02d%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour,
           lt.tm_min, lt.tm_sec);
  return s;
}

void set_mtime(const std::string& path, time_t t) {
  timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

TEST(Dblog, LevelNames) {
  const char* want[] = {"EMERG", "ALERT", "CRIT", "ERR", "WARNING", "NOTICE", "INFO", "DEBUG"};
  for (int32_t l = 0; l < 8; l++) EXPECT_STREQ(dblog_level_name(l), want[l]);
  EXPECT_STREQ(dblog_level_name(8), "ERR");
  EXPECT_STREQ(dblog_level_name(-1), "ERR");
}

TEST(Dblog, LevelFilter) {
  struct Case {
    int32_t handler;
    int32_t msg;
    bool shown;
  } cases[] = {{6, 7, false}, {6, 6, true}, {6, 3, true}, {-1, 0, false}, {7, 7, true}, {3, 4, false}, {0, 0, true}};
  for (auto& c : cases) {
    TempDir d;
    std::string path = d.file("dblog.txt");
    dblog_handler_t* h = nullptr;
    dblog_init(0, path.c_str(), &h, nullptr, c.handler, nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    dblog_printf("TU_TEST", c.msg, "probe %d", c.msg);
    dblog_fin(&h);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(read_file(path).find("probe") != std::string::npos, c.shown) << c.handler << " " << c.msg;
  }
}

// Inside a packet scope each format is its own log site: one line a second
// each, the next one carrying the count of the suppressed; outside the
// scope nothing is limited.
TEST(Dblog, PacketScopeLimitsEachSite) {
  tulo_clock_test_freeze();
  TempDir d;
  std::string path = d.file("dblog.txt");
  dblog_handler_t* h = nullptr;
  dblog_init(0, path.c_str(), &h, nullptr, DBLOG_INFO, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  dblog_sites_t sites{};
  auto burst = [&] {
    dblog_packet_scope scope(&sites);
    for (int i = 0; i < 300; i++) {
      dblog_printf("TU_TEST", DBLOG_WARNING, "site a %d\n", i);
      dblog_printf("TU_TEST", DBLOG_WARNING, "site b %d", i);
      dblog_printf("TU_TEST", DBLOG_DEBUG, "above the level %d", i);
    }
  };
  burst();
  tulo_clock_test_shift(1000000);
  burst();
  for (int i = 0; i < 3; i++) dblog_printf("TU_TEST", DBLOG_WARNING, "outside %d", i);
  dblog_fin(&h);
  tulo_clock_test_reset();
  const std::string text = read_file(path);
  EXPECT_EQ(count_of(text, "site a "), 2u);
  EXPECT_EQ(count_of(text, "site b "), 2u);
  EXPECT_THAT(text, HasSubstr("site a 0\n"));
  EXPECT_THAT(text, HasSubstr("site a 0 (299 similar suppressed)\n"));
  EXPECT_THAT(text, HasSubstr("site b 0 (299 similar suppressed)\n"));
  EXPECT_EQ(count_of(text, "above the level"), 0u);
  EXPECT_EQ(count_of(text, "outside "), 3u);
}

// A link planted where the log file goes is never written through: with
// one file the sink is refused, with rotation the link is moved aside as a
// rotated file and a new file takes its place. The target keeps its text.
TEST(Dblog, PlantedLinkIsNotFollowed) {
  for (int32_t max_size : {0, 1000}) {
    TempDir d, other;
    const std::string victim = other.file("victim");
    write_text(victim, "precious\n");
    const std::string path = d.file("dblog.txt");
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    testing::internal::CaptureStderr();
    dblog_handler_t* h = nullptr;
    dblog_init(max_size, path.c_str(), &h, nullptr, DBLOG_INFO, nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    dblog_printf("TU_TEST", DBLOG_INFO, "a line");
    dblog_fin(&h);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(victim), "precious\n") << max_size;
    struct stat st{};
    if (max_size == 0) {
      EXPECT_THAT(err, HasSubstr("can't open file (" + path + ")"));
    } else {
      ASSERT_EQ(lstat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_THAT(read_file(path), HasSubstr("a line"));
    }
  }
}

TEST(Dblog, LineShape) {
  TempDir d;
  std::string path = d.file("dblog.txt");
  dblog_handler_t* h = nullptr;
  dblog_init(0, path.c_str(), &h, nullptr, DBLOG_DEBUG, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  dblog_printf("TU_TEST", DBLOG_INFO, "plain %d", 1);
  dblog_printf("TU_TEST", DBLOG_WARNING, "ends\n");
  dblog_printf("T%sG%n", DBLOG_DEBUG, "tag is text");
  dblog_printf("TU_TEST", DBLOG_ERR, "%s", std::string(600, 'x').c_str());
  dblog_printf("TU_TEST", -2, "bad level");
  dblog_fin(&h);

  std::string text = read_file(path);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::vector<std::string> lines = split_lines(text);
  // The file sink's semaphore line (debug level) comes in with the banner.
  std::erase_if(lines, [](const std::string& l) { return l.find(" TU_SEM ") != std::string::npos; });
  ASSERT_EQ(lines.size(), 9u) << text;
  for (const auto& l : lines) EXPECT_TRUE(has_prefix_shape(l)) << l;
  EXPECT_EQ(body(lines[0]), "TU_COMM   NOTICE  TULO Release Version: 3.1.4.0 (0x03010400) SND_ONLY");
  EXPECT_TRUE(std::regex_match(body(lines[1]),
                               std::regex(R"(TU_COMM   NOTICE  Started logging at \d{4}/\d\d/\d\d \d\d:\d\d:\d\d)")))
      << lines[1];
  EXPECT_EQ(body(lines[2]), "TU_TEST   INFO    plain 1");
  EXPECT_EQ(body(lines[3]), "TU_TEST   WARNING ends");
  EXPECT_EQ(body(lines[4]), "T%sG%n    DEBUG   tag is text");
  EXPECT_EQ(lines[5].size(), 510u);  // 511 with its newline
  EXPECT_EQ(lines[5].substr(29), std::string(481, 'x'));
  EXPECT_EQ(body(lines[6]), "TU_COMM   EMERG   dblogprint: invalid level -2");
  EXPECT_EQ(body(lines[7]), "TU_TEST   ERR     bad level");
  EXPECT_EQ(body(lines[8]), "TU_COMM   INFO    tulo log finished");
}

TEST(Dblog, NoHandlerPrintsOnStderr) {
  testing::internal::CaptureStderr();
  dblog_printf("TU_TEST", DBLOG_DEBUG, "lonely %d", 3);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "lonely 3\n") << "the line alone, no line about the missing handler";
}

TEST(Dblog, ThreadsFindTheirInstance) {
  TempDir d;
  std::string a = d.file("a.txt"), b = d.file("b.txt");
  dblog_handler_t* h1 = nullptr;
  dblog_handler_t* h2 = nullptr;
  dblog_init(0, a.c_str(), &h1, nullptr, DBLOG_INFO, nullptr, nullptr);
  dblog_init(0, b.c_str(), &h2, nullptr, DBLOG_INFO, nullptr, nullptr);
  ASSERT_NE(h1, nullptr);
  ASSERT_NE(h2, nullptr);

  testing::internal::CaptureStderr();
  std::thread([] { dblog_printf("TU_TEST", DBLOG_INFO, "stray"); }).join();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "stray\n");

  std::thread([h2] {
    dblog_add_tid(h2, tulo_gettid());
    dblog_add_tid(h2, tulo_gettid());  // registers once
    dblog_printf("TU_TEST", DBLOG_INFO, "to b");
  }).join();
  dblog_printf("TU_TEST", DBLOG_INFO, "main line");  // main is in both: the first listed wins
  dblog_fin(&h2);
  // One instance left: it serves every thread.
  std::thread([] { dblog_printf("TU_TEST", DBLOG_INFO, "any thread"); }).join();
  dblog_fin(&h1);

  std::string ta = read_file(a), tb = read_file(b);
  EXPECT_THAT(ta, HasSubstr("main line"));
  EXPECT_THAT(ta, HasSubstr("any thread"));
  EXPECT_THAT(ta, Not(HasSubstr("to b")));
  EXPECT_THAT(ta, Not(HasSubstr("stray")));
  EXPECT_THAT(tb, HasSubstr("to b"));
  EXPECT_THAT(tb, HasSubstr("TULO Release Version"));  // each banner goes to its own file
  EXPECT_THAT(tb, Not(HasSubstr("main line")));
  EXPECT_EQ(count_of(ta, "TULO Release Version"), 1u);
}

// max_size 1000: lines rotate the file; eleven rotations keep nine rotated
// files and the current one, removing the oldest first.
TEST(DblogRotation, ElevenRotationsKeepNine) {
  TempDir d;
  std::string path = d.file("p_dblog.txt");
  dblog_handler_t* h = nullptr;
  dblog_init(1000, path.c_str(), &h, nullptr, DBLOG_INFO, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  // Rotated files as they appear in the folder and vanish from it.
  std::vector<std::string> renamed, removed;
  std::set<std::string> seen{"p_dblog.txt"};
  for (int i = 0; i < 50000 && renamed.size() < 11; i++) {
    dblog_printf("TU_TEST", DBLOG_INFO, "line %05d ....................", i);
    const std::vector<std::string> now = d.list();
    for (const auto& n : now)
      if (seen.insert(n).second) renamed.push_back(d.file(n));
    for (const auto& r : renamed)
      if (std::find(now.begin(), now.end(), basename_of(r)) == now.end() &&
          std::find(removed.begin(), removed.end(), r) == removed.end())
        removed.push_back(r);
  }
  dblog_fin(&h);
  // Each rotation's notes open the next file, after its first line.
  const std::string cur = read_file(path);
  EXPECT_THAT(cur, HasSubstr("rename log: " + path + " to " + renamed.back() + "\n"));
  EXPECT_THAT(cur, HasSubstr("remove log: path=" + renamed[1] + " filecount=9\n"));
  ASSERT_EQ(renamed.size(), 11u);
  EXPECT_EQ(removed, (std::vector<std::string>{renamed[0], renamed[1]}));
  // Names carry the time to the second (and a counter within one second):
  // all distinct, and byte order is the order of rotation.
  EXPECT_TRUE(std::is_sorted(renamed.begin(), renamed.end()));
  EXPECT_EQ(std::set<std::string>(renamed.begin(), renamed.end()).size(), 11u);

  std::vector<std::string> want;
  for (size_t i = 2; i < renamed.size(); i++) want.push_back(basename_of(renamed[i]));
  want.push_back("p_dblog.txt");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(d.list(), want);
  static const std::regex name_re(R"(p_dblog_\d{14}(_\d\d)?\.txt)");
  for (size_t i = 2; i < renamed.size(); i++) {
    EXPECT_TRUE(std::regex_match(basename_of(renamed[i]), name_re)) << renamed[i];
    std::string t = read_file(renamed[i]);
    EXPECT_GE(t.size(), 1000u) << renamed[i];
    EXPECT_THAT(split_lines(t).front(), HasSubstr("Started logging at")) << renamed[i];
  }
  EXPECT_THAT(split_lines(read_file(path)).front(), HasSubstr("Started logging at"));
}

// Files of an earlier run count toward the nine; the current file becomes
// the newest rotated file; files that merely share the stem are left alone.
TEST(DblogRotation, EarlierRunFilesAreKeptInOrder) {
  TempDir d;
  std::vector<std::string> olds;
  for (int s : {5, 1, 9, 3, 7, 2, 8, 4, 6}) {
    char n[64];
    snprintf(n, sizeof n, "p_dblog_2020010100000%d.txt", s);
    olds.push_back(n);
    write_text(d.file(n), "old\n");
  }
  for (const char* junk : {"p_dblog_notes.txt", "p_dblog_2020.txt", "other_20200101000000.txt"})
    write_text(d.file(junk), "keep\n");
  std::string path = d.file("p_dblog.txt");
  write_text(path, "old run\n");

  testing::internal::CaptureStderr();
  dblog_handler_t* h = nullptr;
  dblog_init(1000, path.c_str(), &h, nullptr, DBLOG_INFO, nullptr, nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(h, nullptr);
  dblog_fin(&h);

  EXPECT_EQ(err, "");
  EXPECT_THAT(read_file(path), HasSubstr("remove log: path=" + d.path() + "/p_dblog_20200101000001.txt filecount=9\n"));
  EXPECT_FALSE(exists(d.file("p_dblog_20200101000001.txt")));
  std::vector<std::string> names = d.list();
  std::vector<std::string> fresh;
  for (const auto& n : names)
    if (std::regex_match(n, std::regex(R"(p_dblog_\d{14}\.txt)")) && n.rfind("p_dblog_2020", 0) != 0) fresh.push_back(n);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(read_file(d.file(fresh[0])), "old run\n");
  EXPECT_EQ(names.size(), 8u + 1 + 1 + 3);
  for (const char* junk : {"p_dblog_notes.txt", "p_dblog_2020.txt", "other_20200101000000.txt"})
    EXPECT_EQ(read_file(d.file(junk)), "keep\n");
  EXPECT_THAT(read_file(path), HasSubstr("TULO Release Version"));
}

// Rotations within one second never overwrite the earlier rotated file.
TEST(DblogRotation, SameSecondRotationsKeepBoth) {
  TempDir d;
  std::string path = d.file("p_dblog.txt");
  dblog_handler_t* h = nullptr;
  dblog_init(100000, path.c_str(), &h, nullptr, DBLOG_INFO, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  dblog_printf("TU_TEST", DBLOG_INFO, "first");
  testing::internal::CaptureStderr();
  dblog_rename_log(h);
  std::vector<std::string> names = d.list();
  ASSERT_EQ(names.size(), 2u);
  ASSERT_EQ(names[0], "p_dblog.txt");
  std::string first = names[1];
  struct stat st{};
  ASSERT_EQ(stat(d.file(first).c_str(), &st), 0);
  for (int i = 0; i < 2; i++) {
    // The rotation's note reaches the new file through the writer thread;
    // once it is in, nothing else writes to the file.
    for (int w = 0; w < 5000 && read_file(path).find("rename log: ") == std::string::npos; w++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    set_mtime(path, st.st_mtime);  // the new file "was written" in the same second
    dblog_rename_log(h);
  }
  testing::internal::GetCapturedStderr();
  dblog_fin(&h);

  std::string stem = "p_dblog_" + stamp_of(st.st_mtime);
  EXPECT_EQ(first, stem + ".txt");
  EXPECT_EQ(d.list(), (std::vector<std::string>{"p_dblog.txt", stem + ".txt", stem + "_01.txt", stem + "_02.txt"}));
  EXPECT_THAT(read_file(d.file(first)), HasSubstr("first"));
}

// A rotation that cannot rename the file continues it instead of
// truncating it.
TEST(DblogRotation, FailedRenameAppends) {
  TempDir d;
  std::string path = d.file("p_dblog.txt");
  write_text(path, "kept line\n");
  time_t t = 1600000000;
  set_mtime(path, t);
  std::string blocker = d.file("p_dblog_" + stamp_of(t) + "_99.txt");
  write_text(blocker, "newest\n");

  testing::internal::CaptureStderr();
  dblog_handler_t* h = nullptr;
  dblog_init(100000, path.c_str(), &h, nullptr, DBLOG_INFO, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  dblog_fin(&h);
  testing::internal::GetCapturedStderr();

  std::string text = read_file(path);
  EXPECT_THAT(text, HasSubstr("dblog_rename_log: no free name"));
  EXPECT_EQ(text.rfind("kept line\n", 0), 0u) << text;
  EXPECT_THAT(text, HasSubstr("TULO Release Version"));
  EXPECT_EQ(read_file(blocker), "newest\n");
  EXPECT_EQ(d.list().size(), 2u);
}

// The extension is the text after a '.' of the file name; without one the
// rotated names end in the time stamp and a bare '.'.
TEST(DblogRotation, ExtensionCut) {
  struct Case {
    const char* what;
    std::string sub, file, rotated;
  } cases[] = {
      {"extension", "", "dblog.txt", R"(dblog_\d{14}\.txt)"},
      {"no extension", "", "dblog", R"(dblog_\d{14}\.)"},
      {"'.' only in a directory name", "my.logs", "dblog", R"(dblog_\d{14}\.)"},
  };
  for (auto& c : cases) {
    TempDir d;
    std::string dir = c.sub.empty() ? d.path() : d.file(c.sub);
    mkdir(dir.c_str(), 0700);
    std::string path = dir + "/" + c.file;
    write_text(path, "x\n");
    testing::internal::CaptureStderr();
    dblog_handler_t* h = nullptr;
    dblog_init(1000, path.c_str(), &h, nullptr, DBLOG_INFO, nullptr, nullptr);
    dblog_fin(&h);
    testing::internal::GetCapturedStderr();
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 2u) << c.what;
    EXPECT_EQ(names[0], c.file) << c.what;
    EXPECT_TRUE(std::regex_match(names[1], std::regex(c.rotated))) << c.what << ": " << names[1];
    EXPECT_EQ(read_file(dir + "/" + names[1]), "x\n") << c.what;
  }
}

// A host that exits without stopping the library still gets the lines it
// queued before the exit.
TEST(Dblog, LinesQueuedBeforeExitAreWritten) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this test's folder
  TempDir d;
  std::string path = d.file("dblog.txt");
  EXPECT_EXIT(
      {
        dblog_handler_t* h = nullptr;
        dblog_init(0, path.c_str(), &h, nullptr, DBLOG_INFO, nullptr, nullptr);
        for (int i = 0; i < 200; i++) dblog_printf("TU_TEST", DBLOG_INFO, "before exit %d", i);
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::string text = read_file(path);
  EXPECT_THAT(text, HasSubstr("TULO Release Version"));
  EXPECT_THAT(text, HasSubstr("before exit 199\n"));
}

// The folder checks of a start: missing folders are made 0700; a folder
// writable by others, another user's, a file or a too long path is refused
// with a line on stderr.
TEST(Dblog, LogDirPrepare) {
  TempDir d;
  const std::string base = d.path();
  mkdir((base + "/open").c_str(), 0700);
  chmod((base + "/open").c_str(), 0777);
  mkdir((base + "/group").c_str(), 0700);
  chmod((base + "/group").c_str(), 0770);
  write_text(base + "/file", "");
  mkdir((base + "/mine").c_str(), 0700);
  symlink((base + "/mine").c_str(), (base + "/link").c_str());
  const bool root = geteuid() == 0;
  if (root) {
    mkdir((base + "/theirs").c_str(), 0700);
    chown((base + "/theirs").c_str(), 65534, 65534);
    symlink((base + "/mine").c_str(), (base + "/their_link").c_str());
    lchown((base + "/their_link").c_str(), 65534, 65534);
  }
  struct Case {
    std::string what, dir;
    int32_t want;
    std::string err;
  } cases[] = {
      {"missing folders are made", base + "/a/b/c/", 1, ""},
      {"group-writable is the user's choice", base + "/group", 1, ""},
      {"a link of the user's to the user's folder", base + "/link", 1, ""},
      {"writable by others", base + "/open", -1, "is writable by others (mode 777): refused"},
      {"a file", base + "/file", -1, "is not a directory: refused"},
      {"255 characters", testsupport::path_of_length(base, 255), 1, ""},
      {"256 characters", testsupport::path_of_length(base, 256), -1, "log folder of 256 characters refused: at most 255"},
      {"another user's", base + "/theirs", root ? -1 : 1, root ? "not by this process's user" : ""},
      {"a link of another user's", base + "/their_link", root ? -1 : 1, root ? "is a link owned by uid 65534" : ""},
  };
  for (const auto& c : cases) {
    if (!root && c.what.rfind("another", 0) == 0) continue;
    if (!root && c.what == "a link of another user's") continue;
    testing::internal::CaptureStderr();
    EXPECT_EQ(tulo_log_dir_prepare(c.dir.c_str()), c.want) << c.what;
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.err.empty()) {
      EXPECT_EQ(err, "") << c.what;
    } else {
      EXPECT_THAT(err, HasSubstr(c.err)) << c.what;
    }
  }
  for (const char* sub : {"/a", "/a/b", "/a/b/c"}) {
    struct stat st{};
    ASSERT_EQ(stat((base + sub).c_str(), &st), 0) << sub;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
  }
  EXPECT_EQ(tulo_log_dir_prepare(""), 1);
}

TEST(Dblog, SetLogfileName) {
  TempDir d;
  const std::string base = d.path();
  struct Case {
    const char* what;
    std::string dir, prefix, name;
    int32_t size;
    std::string want;
  } cases[] = {
      {"dir, no prefix", base + "/logs", "", "dblog.txt", 512, base + "/logs/dblog.txt"},
      {"dir ending in '/'", base + "/logs/", "P", "dblog.txt", 512, base + "/logs/P_dblog.txt"},
      {"no dir", "", "P", "dblog.txt", 512, "P_dblog.txt"},
      {"name only", "", "", "dblog.txt", 512, "dblog.txt"},
      {"exact fit", "", "P", "dblog.txt", 12, "P_dblog.txt"},
      {"one byte short", "", "P", "dblog.txt", 11, ""},
      {"a dir that does not fit leaves the result empty", base + "/logs", "P", "dblog.txt", 14, ""},
      {"one directory level only", base + "/a/b", "", "dblog.txt", 512, base + "/a/b/dblog.txt"},
  };
  for (auto& c : cases) {
    char out[512];
    memset(out, '?', sizeof out);
    tulo_set_logfile_name(out, c.size, c.dir.c_str(), c.prefix.c_str(), c.name.c_str());
    EXPECT_EQ(std::string(out), c.want) << c.what;
  }
  struct stat st{};
  ASSERT_EQ(stat((base + "/logs").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0077, 0u);
  EXPECT_FALSE(exists(base + "/a"));

  write_text(base + "/plain", "");
  char out[512];
  testing::internal::CaptureStderr();
  tulo_set_logfile_name(out, sizeof out, (base + "/plain").c_str(), "", "dblog.txt");
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("tulo_set_logfile_name: error. [" + base + "/plain] already exists and it is not directory.\n"));
  tulo_set_logfile_name(nullptr, 10, "x", "y", "z");
  tulo_set_logfile_name(out, 0, "x", "y", "z");
}

struct Captured {
  std::mutex m;
  std::vector<std::string> lines;
};

void capture_cb(const dblog_ex_line_t* line) {
  auto* c = static_cast<Captured*>(line->arg);
  std::lock_guard<std::mutex> lk(c->m);
  c->lines.push_back(std::to_string(line->level) + "|" + line->text);
}

Captured* g_printed = nullptr;
void capture_print(const char* tag, int32_t level, const char* format, va_list ap) {
  char text[256];
  vsnprintf(text, sizeof text, format, ap);
  std::lock_guard<std::mutex> lk(g_printed->m);
  g_printed->lines.push_back(std::string(tag) + "|" + std::to_string(level) + "|" + text);
}

TEST(Dblog, CallbackSinkAndPrintFunction) {
  Captured cap;
  dblog_handler_t* h = nullptr;
  dblog_init(0, nullptr, &h, nullptr, DBLOG_INFO, capture_cb, &cap);
  ASSERT_NE(h, nullptr);
  dblog_printf("TU_TEST", DBLOG_INFO, "via cb %d", 1);
  dblog_printf("TU_TEST", DBLOG_DEBUG, "hidden");
  dblog_fin(&h);
  ASSERT_EQ(cap.lines.size(), 4u);
  EXPECT_EQ(cap.lines[0], "5|TU_COMM   NOTICE  TULO Release Version: 3.1.4.0 (0x03010400) SND_ONLY\n");
  EXPECT_THAT(cap.lines[1], HasSubstr("5|TU_COMM   NOTICE  Started logging at "));
  EXPECT_EQ(cap.lines[2], "6|TU_TEST   INFO    via cb 1\n");
  EXPECT_EQ(cap.lines[3], "6|TU_COMM   INFO    tulo log finished\n");

  Captured printed;
  g_printed = &printed;
  dblog_init(0, nullptr, &h, capture_print, DBLOG_INFO, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  dblog_printf("TU_TEST", DBLOG_WARNING, "n=%d", 5);
  dblog_fin(&h);
  g_printed = nullptr;
  EXPECT_THAT(printed.lines, ::testing::Contains("TU_TEST|4|n=5"));
  EXPECT_THAT(printed.lines, ::testing::Contains("TU_COMM|5|TULO Release Version: 3.1.4.0 (0x03010400) SND_ONLY"));
}

TEST(Dblog, SystemLogModeOpensNoFile) {
  TempDir d;
  std::string path = d.file("s.txt");
  dblog_handler_t* h = nullptr;
  dblog_init(-1, path.c_str(), &h, nullptr, DBLOG_INFO, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  dblog_printf("TU_TEST", DBLOG_INFO, "%s to syslog", "100%n%s");  // data, never a format
  dblog_rename_log(h);  // nothing to rotate
  dblog_fin(&h);
  EXPECT_TRUE(d.list().empty());
}

TEST(Dblog, BadArguments) {
  testing::internal::CaptureStderr();
  dblog_init(0, "x", nullptr, nullptr, 6, nullptr, nullptr);
  dblog_fin(nullptr);
  dblog_handler_t* none = nullptr;
  dblog_fin(&none);
  dblog_add_tid(nullptr, 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("dblog_init: pp_dblog is NULL\n"));
  EXPECT_THAT(err, HasSubstr("dblog_fin: p_dblog_h is NULL\n"));
  EXPECT_THAT(err, HasSubstr("dblog_add_tid: p_dblog_h is NULL\n"));

  TempDir d;
  std::string path = d.file("dblog.txt");
  testing::internal::CaptureStderr();
  dblog_handler_t* h = nullptr;
  dblog_init(0, path.c_str(), &h, nullptr, 9, nullptr, nullptr);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("dblog_init: invalid log level 9. log level set to 6"));
  dblog_printf("TU_TEST", DBLOG_INFO, "info shown");
  dblog_printf("TU_TEST", DBLOG_DEBUG, "debug hidden");
  dblog_fin(&h);
  std::string text = read_file(path);
  EXPECT_THAT(text, HasSubstr("info shown"));
  EXPECT_THAT(text, Not(HasSubstr("debug hidden")));
}

// Four registered threads log through one handler: every line arrives whole
// and in each thread's order, or is counted in the note of a full ring.
TEST(DblogThreads, FourProducers) {
  TempDir d;
  std::string path = d.file("dblog.txt");
  dblog_handler_t* h = nullptr;
  dblog_init(0, path.c_str(), &h, nullptr, DBLOG_INFO, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  constexpr int kLines = 500;
  testing::internal::CaptureStdout();
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; p++)
    producers.emplace_back([h, p] {
      dblog_add_tid(h, tulo_gettid());
      for (int i = 0; i < kLines; i++) dblog_printf("TU_TEST", DBLOG_INFO, "p%d %04d", p, i);
    });
  for (auto& t : producers) t.join();
  dblog_fin(&h);
  std::string overflow = testing::internal::GetCapturedStdout();

  int last[4] = {-1, -1, -1, -1};
  size_t n = 0;
  for (const auto& l : split_lines(read_file(path))) {
    ASSERT_TRUE(has_prefix_shape(l)) << l;
    int p = -1, i = -1;
    if (sscanf(l.c_str() + 29, "p%d %04d", &p, &i) != 2) continue;
    ASSERT_TRUE(p >= 0 && p < 4) << l;
    EXPECT_GT(i, last[p]);
    last[p] = i;
    n++;
  }
  EXPECT_EQ(overflow, "");
  // The count holds every line a full ring dropped: the closing line too.
  const std::string text = read_file(path);
  const size_t finish_dropped = text.find("tulo log finished") == std::string::npos ? 1 : 0;
  EXPECT_EQ(n + dropped_in(text), 4u * kLines + finish_dropped);
}

// Rotation while four threads log, with the debug level on so that the
// semaphore lines of the reopened sink are logged during the rotation.
TEST(DblogThreads, FourProducersWhileRotating) {
  TempDir d;
  std::string path = d.file("dblog.txt");
  dblog_handler_t* h = nullptr;
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  dblog_init(3000, path.c_str(), &h, nullptr, DBLOG_DEBUG, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  // The size check at each line counts what the writer thread has written:
  // on a loaded machine it may not have caught up by the 400th line, so the
  // producers go on (for a bounded time) until a rotated file shows.
  std::atomic<bool> rotated{false};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; p++)
    producers.emplace_back([h, p, &d, &rotated, until] {
      dblog_add_tid(h, tulo_gettid());
      for (int i = 0; i < 400 || (!rotated.load() && std::chrono::steady_clock::now() < until); i++) {
        dblog_printf("TU_TEST", DBLOG_INFO, "p%d %04d ..........", p, i % 10000);
        if (p == 0 && i % 50 == 49 && d.list().size() > 1) rotated = true;
        if (i >= 400) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  for (auto& t : producers) t.join();
  dblog_fin(&h);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The rotation's own lines (its sink's semaphore, the rename) went to the
  // files, not to stderr.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  std::vector<std::string> names = d.list();
  EXPECT_LE(names.size(), 10u);
  std::string all;
  for (const auto& n : names) {
    all += read_file(d.file(n));
    for (const auto& l : split_lines(read_file(d.file(n)))) EXPECT_TRUE(has_prefix_shape(l)) << n << ": " << l;
  }
  EXPECT_THAT(all, HasSubstr("rename log: "));
}

// The handler lookup of a logging thread stays safe while other instances
// come and go.
TEST(DblogThreads, LookupWhileInstancesComeAndGo) {
  TempDir d;
  std::string a = d.file("a.txt");
  dblog_handler_t* h1 = nullptr;
  dblog_init(0, a.c_str(), &h1, nullptr, DBLOG_INFO, nullptr, nullptr);
  ASSERT_NE(h1, nullptr);
  std::atomic<bool> stop{false};
  int sent = 0;
  testing::internal::CaptureStdout();
  std::thread logger([&] {
    dblog_add_tid(h1, tulo_gettid());
    while (!stop.load()) {
      if (sent < 20000) dblog_printf("TU_TEST", DBLOG_INFO, "tick %d", sent++);
      std::this_thread::yield();
    }
  });
  std::string b = d.file("b.txt");
  for (int i = 0; i < 50; i++) {
    dblog_handler_t* h2 = nullptr;
    dblog_init(0, b.c_str(), &h2, nullptr, DBLOG_INFO, nullptr, nullptr);
    ASSERT_NE(h2, nullptr);
    dblog_fin(&h2);
  }
  stop = true;
  logger.join();
  dblog_fin(&h1);
  std::string overflow = testing::internal::GetCapturedStdout();
  std::string ta = read_file(a);
  EXPECT_EQ(overflow, "");
  const size_t finish_dropped = ta.find("tulo log finished") == std::string::npos ? 1 : 0;
  EXPECT_EQ(count_of(ta, "tick ") + dropped_in(ta), static_cast<size_t>(sent) + finish_dropped);
  EXPECT_THAT(read_file(b), HasSubstr("tulo log finished"));
}

// The form with a leading context argument prints as dblog_printf does.
TEST(Dblog, PrintfExIgnoresItsContext) {
  DblogCapture cap(DBLOG_INFO);
  int ctx = 0;
  dblog_printf_ex(&ctx, "TU_X", DBLOG_ERR, "value %d of %s", 5, "five");
  dblog_printf_ex(nullptr, "TU_X", DBLOG_INFO, "second");
  EXPECT_EQ(cap.count("TU_X|3|value 5 of five"), 1u);
  EXPECT_EQ(cap.count("TU_X|6|second"), 1u);
}

// A fork while another thread is inside a print: the child's first handler
// starts and takes its lines, and the parent's handler is not the child's
// (it serves threads the child does not have). The child's handler is a
// print function: one that writes a file starts a thread, which a child
// under ThreadSanitizer may not.
std::atomic<bool> g_in_print{false};
std::atomic<bool> g_release{false};
bool g_child_line = false;

void blocking_print(const char*, int32_t, const char* format, va_list) {
  if (strcmp(format, "held") != 0) return;
  g_in_print = true;
  while (!g_release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void child_print(const char*, int32_t, const char* format, va_list) {
  if (strcmp(format, "child line") == 0) g_child_line = true;
}

TEST(Dblog, ForkDuringAPrintLeavesTheChildALogOfItsOwn) {
  TempDir d;
  dblog_handler_t* parent = nullptr;
  dblog_init(0, d.file("parent.txt").c_str(), &parent, blocking_print, DBLOG_INFO, nullptr, nullptr);
  ASSERT_NE(parent, nullptr);
  g_in_print = false;
  g_release = false;
  std::thread printer([] { dblog_printf("TU_TEST", DBLOG_INFO, "held"); });
  while (!g_in_print.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const int status = testsupport::run_bounded(
      [] {
        testing::internal::CaptureStderr();
        dblog_printf("TU_TEST", DBLOG_INFO, "before its own");  // not through the parent's handler
        const bool on_stderr = testing::internal::GetCapturedStderr() == "before its own\n";
        dblog_handler_t* h = nullptr;
        dblog_init(0, nullptr, &h, child_print, DBLOG_INFO, nullptr, nullptr);
        if (h == nullptr) return 2;
        dblog_printf("TU_TEST", DBLOG_INFO, "child line");
        dblog_fin(&h);
        if (!g_child_line) return 3;
        return on_stderr ? 0 : 1;
      },
      std::chrono::seconds(30));
  g_release = true;
  printer.join();
  dblog_fin(&parent);
  EXPECT_EQ(status, 0)
      << "1 a line went through the parent's handler, 2 no handler, 3 its line lost, -1 the child hung";
}

}  // namespace
