#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tulo/runtime/dblog.h"

namespace {

// One library instance's debug log at level INFO, shared by every
// benchmark (a second instance would turn on the per-thread lookup).
struct BenchLog {
  std::string dir;
  std::string path;
  dblog_handler_t* h = nullptr;
  BenchLog() {
    char tmpl[] = "/tmp/skein-bench-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) dir = tmpl;
    path = dir + "/dblog.txt";
    dblog_init(0, path.c_str(), &h, nullptr, DBLOG_INFO, nullptr, nullptr);
  }
  uint64_t size() const {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }
  // Waits until the writer thread has written `bytes` in all.
  void drained(uint64_t bytes) const {
    while (size() < bytes) std::this_thread::yield();
  }
};

BenchLog& bench_log() {
  static auto* log = new BenchLog;
  return *log;
}

// "%06ld.%03ld %-9s %-7s " + "written 12345678 of a media line" + newline
constexpr uint64_t LINE = 29 + 32 + 1;
constexpr uint64_t BANNER = (29 + 51 + 1) + (29 + 38 + 1);

}  // namespace

// A line above the handler's level: no lock, no system call, no formatting.
static void BM_DblogBelowLevel(benchmark::State& state) {
  bench_log();
  int i = 0;
  for (auto _ : state) dblog_printf("TU_BENCH", DBLOG_DEBUG, "dropped %d %s", i++, "text");
}
BENCHMARK(BM_DblogBelowLevel)->Threads(1)->Threads(4);

// A written line: one format into the file sink's slot and one post. The
// writer drains the ring (untimed) every 256 lines, so it never fills.
static void BM_DblogWrittenLine(benchmark::State& state) {
  BenchLog& log = bench_log();
  static uint64_t written = BANNER;
  log.drained(written);
  int i = 0, batch = 0;
  for (auto _ : state) {
    dblog_printf("TU_BENCH", DBLOG_INFO, "written %08d of a media line", i++ % 100000000);
    written += LINE;
    if (++batch == 256) {
      state.PauseTiming();
      log.drained(written);
      batch = 0;
      state.ResumeTiming();
    }
  }
  log.drained(written);  // the loop's timing has ended
}
BENCHMARK(BM_DblogWrittenLine);
