// skein_host_bench: the library measured as a host sees it, through the
// exported functions of libSkein.so, streaming an Annex-B H.264 file and an
// ADTS AAC file in real time to UDP sockets on loopback.
//
//   stream  one transmitter driven by this program, a minimal host that
//           holds the clip in memory, streams the clip: CPU per media second,
//           push-to-wire latency of every frame (push call to the kernel
//           receive time of the frame's first packet), peak memory and what
//           holds it. Or another sender streams the same clip, its CPU
//           counted: skein-send (--skein-send PATH), `ffmpeg -re -i F.mkv
//           -map 0:v -c copy -f rtp ... -map 0:a -c copy -f rtp ...`
//           (--ffmpeg, one process for both media) or GStreamer
//           (--gstreamer)
//   idle    one running transmitter with nothing to send: the CPU of its ticks
//           and the wake-ups per second of each of its threads
//   scale   N transmitters in one process, each pushing the clip from its own
//           thread: achieved rate, frames late, CPU and memory per transmitter
//   handoff the machine's floor under that latency: one datagram from this
//           thread to another over loopback, which then sends one packet
//
// The sender (this process's pushing threads and every library thread, or
// ffmpeg) runs on --cores; the receiving thread runs on the other cores (or
// --rx-cores) and its CPU is not counted. A stream's CPU per media second is
// the sender's CPU over the streaming window, the first to the last RTP
// packet on the wire, for every sender alike (cpu_s: its whole run, start-up
// included); --busy-rx makes the receiver poll without sleeping, so that the
// sender does not pay for waking it at each packet. Every run prints one line of key=value figures
// (scripts/bench_host.sh runs them and sums them up).
#include <arpa/inet.h>
#include <dirent.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench/host/rtp_sink.h"
#include "interface/libSkein.h"
#include "tools/skein_send/media_file.h"

// Large blocks the library allocates, noted while armed: every malloc of
// the process comes here, libSkein.so's included.
namespace {
constexpr size_t BIG_BLOCK = 64 * 1024;
constexpr size_t BIG_SLOTS = 4096;
std::atomic<bool> g_note_big{false};
std::atomic<size_t> g_big_n{0};
size_t g_big[BIG_SLOTS];

void note(size_t n) {
  if (n < BIG_BLOCK || !g_note_big.load(std::memory_order_relaxed)) return;
  const size_t i = g_big_n.fetch_add(1);
  if (i < BIG_SLOTS) g_big[i] = n;
}
}  // namespace

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* malloc(size_t n) {
  note(n);
  return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
  note(a * b);
  return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
  note(n);
  return __libc_realloc(p, n);
}
}

namespace {

using host_bench::RtpSink;
using host_bench::StreamRx;
using skein_send::AudioClip;
using skein_send::VideoClip;

// Payload types the library gives H.264 and AAC (those of skein-send's SDP).
constexpr int PT_H264 = 105;
constexpr int PT_AAC = 98;
constexpr uint32_t VIDEO_CLOCK = 90000;
constexpr uint32_t AUDIO_CLOCK = 48000;

[[noreturn]] void die(const std::string& msg) {
  fprintf(stderr, "skein_host_bench: %s\n", msg.c_str());
  exit(2);
}

int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

void sleep_until(int64_t ns) {
  timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &t, nullptr) == EINTR) {
  }
}

// ---- options: --key value, all optional but the files ----

struct Args {
  std::map<std::string, std::string> kv;
  std::string get(const std::string& k, const std::string& def = "") const {
    auto it = kv.find(k);
    return it == kv.end() ? def : it->second;
  }
  double num(const std::string& k, double def) const {
    auto it = kv.find(k);
    if (it == kv.end()) return def;
    char* end = nullptr;
    const double v = strtod(it->second.c_str(), &end);
    if (end == it->second.c_str() || *end != '\0' || !std::isfinite(v)) die("bad value for --" + k);
    return v;
  }
  bool flag(const std::string& k) const { return kv.count(k) != 0; }
};

Args parse(int argc, char** argv, int from) {
  static const char* flags[] = {"ffmpeg", "gstreamer", "help", "busy-rx"};
  Args a;
  for (int i = from; i < argc; i++) {
    const std::string_view arg = argv[i];
    if (arg.size() < 3 || arg.substr(0, 2) != "--") die("unexpected argument '" + std::string(arg) + "'");
    const std::string k(arg.substr(2));
    if (std::find_if(std::begin(flags), std::end(flags), [&](const char* f) { return k == f; }) != std::end(flags)) {
      a.kv[k] = "1";
      continue;
    }
    if (i + 1 >= argc) die("--" + k + " needs a value");
    a.kv[k] = argv[++i];
  }
  return a;
}

// "2,3" or "2-3" or "0-1,4".
std::vector<int> parse_cpus(const std::string& s) {
  std::vector<int> out;
  std::stringstream ss(s);
  for (std::string part; std::getline(ss, part, ',');) {
    int a = -1, b = -1;
    if (sscanf(part.c_str(), "%d-%d", &a, &b) == 2 && a >= 0 && b >= a && b < CPU_SETSIZE) {
      for (int c = a; c <= b; c++) out.push_back(c);
    } else if (sscanf(part.c_str(), "%d", &a) == 1 && a >= 0 && a < CPU_SETSIZE) {
      out.push_back(a);
    } else {
      die("bad cpu list '" + s + "'");
    }
  }
  return out;
}

cpu_set_t cpu_set_of(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  return set;
}

// The online cpus not in `used`: where the receiving thread runs.
std::vector<int> other_cpus(const std::vector<int>& used) {
  cpu_set_t all;
  std::vector<int> out;
  if (sched_getaffinity(0, sizeof all, &all) != 0) return out;
  for (int c = 0; c < CPU_SETSIZE; c++)
    if (CPU_ISSET(c, &all) && std::find(used.begin(), used.end(), c) == used.end()) out.push_back(c);
  return out;
}

// Pins the calling thread; threads it starts afterwards inherit the set.
void pin_self(const std::vector<int>& cpus) {
  if (cpus.empty()) return;
  const cpu_set_t set = cpu_set_of(cpus);
  if (sched_setaffinity(0, sizeof set, &set) != 0) die(std::string("sched_setaffinity: ") + strerror(errno));
}

// ---- process figures ----

int64_t self_cpu_ns() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const auto ns = [](const timeval& t) { return int64_t{t.tv_sec} * 1000000000 + int64_t{t.tv_usec} * 1000; };
  return ns(ru.ru_utime) + ns(ru.ru_stime);
}

// A "Key:   123 kB" line of /proc/self/status, in KiB.
long status_kib(const char* key) {
  std::ifstream f("/proc/self/status");
  const size_t n = strlen(key);
  for (std::string line; std::getline(f, line);)
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') return atol(line.c_str() + n + 1);
  return -1;
}

// Sets VmHWM back to the current RSS (Linux 4.0 and later).
void reset_hwm() {
  FILE* f = fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return;
  fputs("5", f);
  fclose(f);
}

size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Threads of this process whose affinity is not `want` (the receiving
// thread, `except`, left out).
int threads_not_on(const std::vector<int>& want, pid_t except) {
  if (want.empty()) return 0;
  const cpu_set_t w = cpu_set_of(want);
  int bad = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    const pid_t t = static_cast<pid_t>(atoi(e->d_name));
    if (t <= 0 || t == except) continue;
    cpu_set_t s;
    if (sched_getaffinity(t, sizeof s, &s) == 0 && !CPU_EQUAL(&s, &w)) bad++;
  }
  closedir(d);
  return bad;
}

// Resident memory by kind of mapping (/proc/self/smaps), KiB: the
// program's heap and anonymous mappings (glibc arenas and large blocks,
// thread stacks) and file mappings.
struct MemSplit {
  long heap = 0, anon = 0, stack_like = 0, file = 0;
  long largest_anon = 0;
};

MemSplit mem_split() {
  MemSplit m;
  std::ifstream f("/proc/self/smaps");
  std::string name;
  unsigned long lo = 0, hi = 0;
  for (std::string line; std::getline(f, line);) {
    unsigned long a, b;
    // A mapping's first line: "lo-hi perms offset dev inode [name]"; the
    // others are "Key: value" with the key in capitals.
    if (sscanf(line.c_str(), "%lx-%lx ", &a, &b) == 2) {
      std::istringstream ss(line);
      std::string range, perms, off, dev, inode;
      ss >> range >> perms >> off >> dev >> inode;
      std::getline(ss, name);
      name.erase(0, std::min(name.size(), name.find_first_not_of(' ')));
      lo = a;
      hi = b;
      continue;
    }
    if (line.compare(0, 4, "Rss:") == 0) {
      const long kib = atol(line.c_str() + 4);
      const unsigned long size_kib = (hi - lo) / 1024;
      if (name == "[heap]") {
        m.heap += kib;
      } else if (name.empty()) {
        // glibc thread stacks are 8 MiB (+ guard); arenas are 64 MiB reservations.
        if (size_kib >= 8188 && size_kib <= 8196) {
          m.stack_like += kib;
        } else {
          m.anon += kib;
          m.largest_anon = std::max(m.largest_anon, kib);
        }
      } else if (name[0] == '/') {
        m.file += kib;
      } else {
        m.anon += kib;
      }
    }
  }
  return m;
}

// "SIZExCOUNT,..." of the noted blocks, largest total first, and their sum in KiB.
std::string big_blocks(long& total_kib) {
  std::map<size_t, size_t> by_size;
  const size_t n = std::min(g_big_n.load(), BIG_SLOTS);
  for (size_t i = 0; i < n; i++) by_size[g_big[i]]++;
  std::vector<std::pair<size_t, size_t>> v(by_size.begin(), by_size.end());
  std::sort(v.begin(), v.end(), [](const auto& x, const auto& y) { return x.first * x.second > y.first * y.second; });
  std::string out;
  total_kib = 0;
  for (size_t i = 0; i < v.size(); i++) {
    total_kib += static_cast<long>(v[i].first * v[i].second / 1024);
    if (i >= 6) continue;
    if (!out.empty()) out += ',';
    out += std::to_string(v[i].first);
    out += 'x';
    out += std::to_string(v[i].second);
  }
  return out.empty() ? "-" : out;
}

// CPU of this process's threads by name (the library names its threads),
// milliseconds: "name:ms,..." largest first, `except` left out.
std::map<std::string, double> thread_cpu_ms(pid_t except) {
  std::map<std::string, double> by_name;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return by_name;
  const double tick_ms = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  while (dirent* e = readdir(d)) {
    const pid_t t = static_cast<pid_t>(atoi(e->d_name));
    if (t <= 0 || t == except) continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/stat");
    std::string line;
    std::getline(f, line);
    // "tid (comm) state ...": utime and stime are the 12th and 13th fields after the comm.
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    unsigned long long ut = 0, st = 0;
    for (int i = 1; i <= 13 && rest >> field; i++) {
      if (i == 12) ut = strtoull(field.c_str(), nullptr, 10);
      if (i == 13) st = strtoull(field.c_str(), nullptr, 10);
    }
    by_name[line.substr(open + 1, close - open - 1)] += static_cast<double>(ut + st) * tick_ms;
  }
  closedir(d);
  return by_name;
}

// Calls fn(dir) for each thread of this process named `name`, dir its
// /proc/self/task/<tid> folder.
template <typename Fn>
void for_each_thread_named(const char* name, Fn fn) {
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    if (atoi(e->d_name) <= 0) continue;
    const std::string dir = std::string("/proc/self/task/") + e->d_name;
    std::ifstream c(dir + "/comm");
    std::string comm;
    std::getline(c, comm);
    if (comm == name) fn(dir);
  }
  closedir(d);
}

// CPU the threads named `name` ran, ns, from their schedstat (the
// scheduler's own nanosecond count, not the 10 ms ticks of stat).
unsigned long long thread_run_ns(const char* name) {
  unsigned long long n = 0;
  for_each_thread_named(name, [&](const std::string& dir) {
    std::ifstream f(dir + "/schedstat");
    unsigned long long run = 0;
    if (f >> run) n += run;
  });
  return n;
}

// Context switches of this process's threads named `name`: every wait of
// the controller's loop that ends is one, so their rate is its wake-ups.
unsigned long long thread_switches(const char* name) {
  unsigned long long n = 0;
  for_each_thread_named(name, [&](const std::string& dir) {
    std::ifstream f(dir + "/status");
    std::string line;
    while (std::getline(f, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        n += strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
  });
  return n;
}

// Context switches of each thread of this process but `except`, by thread
// id: a thread that blocks adds one at each wake-up, whatever the load.
std::map<pid_t, std::pair<std::string, unsigned long long>> thread_switches_by_tid(pid_t except) {
  std::map<pid_t, std::pair<std::string, unsigned long long>> out;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    const pid_t t = static_cast<pid_t>(atoi(e->d_name));
    if (t <= 0 || t == except) continue;
    const std::string dir = std::string("/proc/self/task/") + e->d_name;
    std::ifstream c(dir + "/comm");
    std::string comm;
    std::getline(c, comm);
    std::ifstream f(dir + "/status");
    std::string line;
    unsigned long long n = 0;
    while (std::getline(f, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        n += strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
    out[t] = {comm, n};
  }
  closedir(d);
  return out;
}

// Wake-ups per second of the threads that lived through the span:
// "name:rate,..." in thread-id (start) order, a repeated name numbered
// from its second thread on (tuEncT, tuEncT.2).
std::string thread_wakeups_text(const std::map<pid_t, std::pair<std::string, unsigned long long>>& before,
                                const std::map<pid_t, std::pair<std::string, unsigned long long>>& after,
                                double seconds) {
  std::map<std::string, int> seen;
  std::string out;
  for (const auto& [tid, a] : after) {
    const auto it = before.find(tid);
    if (it == before.end() || seconds <= 0) continue;
    std::string n = a.first;
    std::replace(n.begin(), n.end(), ' ', '_');
    const int k = ++seen[n];
    if (k > 1) n += "." + std::to_string(k);
    char rate[32];
    snprintf(rate, sizeof rate, "%.1f", static_cast<double>(a.second - it->second.second) / seconds);
    if (!out.empty()) out += ',';
    out += n + ":" + rate;
  }
  return out.empty() ? "-" : out;
}

std::string thread_cpu_text(const std::map<std::string, double>& before, const std::map<std::string, double>& after) {
  std::vector<std::pair<double, std::string>> v;
  for (const auto& [name, ms] : after) {
    const auto it = before.find(name);
    v.emplace_back(ms - (it == before.end() ? 0.0 : it->second), name);
  }
  std::sort(v.rbegin(), v.rend());
  std::string out;
  for (const auto& [ms, name] : v) {
    if (!out.empty()) out += ',';
    std::string n = name;
    std::replace(n.begin(), n.end(), ' ', '_');
    out += n + ":" + std::to_string(std::lround(ms));
  }
  return out.empty() ? "-" : out;
}

int thread_count() { return static_cast<int>(status_kib("Threads")); }

// ---- figures ----

struct Pct {
  double p50 = 0, p99 = 0, max = 0;
  size_t n = 0;
};

Pct percentiles(std::vector<double> v) {
  Pct p;
  p.n = v.size();
  if (v.empty()) return p;
  std::sort(v.begin(), v.end());
  const auto at = [&](double q) {
    size_t i = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
    return v[std::min(v.size() - 1, i == 0 ? 0 : i - 1)];
  };
  p.p50 = at(0.50);
  p.p99 = at(0.99);
  p.max = v.back();
  return p;
}

// ---- the clip ----

struct Clip {
  VideoClip video;
  AudioClip audio;
  std::string video_path, audio_path;
  double fps = 25;
  double seconds = 0;
  double video_bps = 0;  // mean rate of the video file
  uint64_t video_ts(size_t i) const { return static_cast<uint64_t>(std::llround(i * VIDEO_CLOCK / fps)); }
};

void load_clip(const Args& a, Clip& c) {
  c.video_path = a.get("video");
  c.audio_path = a.get("audio");
  if (c.video_path.empty()) die("--video FILE is needed");
  std::string err;
  if (!skein_send::load_video(c.video_path, c.video, err)) die(err);
  if (!c.audio_path.empty() && !skein_send::load_audio(c.audio_path, c.audio, err)) die(err);
  if (!c.audio_path.empty() && c.audio.sample_rate != AUDIO_CLOCK) die(c.audio_path + ": not 48 kHz");
  c.fps = c.video.fps_num != 0 ? static_cast<double>(c.video.fps_num) / c.video.fps_den : 25.0;
  c.fps = a.num("fps", c.fps);
  c.seconds = c.video.aus.size() / c.fps;
  c.video_bps = c.video.data.size() * 8.0 / c.seconds;
}

// One transmitter's pushes: every video and audio frame at its due time
// (t0 + its timestamp), on the calling thread.
struct PushLog {
  std::vector<int64_t> video_call, video_due, audio_call;
  std::vector<double> video_took_us;
  size_t video_refused = 0, audio_refused = 0;
  double push_late_max_ms = 0;
};

void push_clip(void* tx, const Clip& c, int64_t t0, PushLog& log) {
  const size_t nv = c.video.aus.size(), na = c.audio.frames.size();
  log.video_call.reserve(nv);
  log.video_due.reserve(nv);
  log.video_took_us.reserve(nv);
  log.audio_call.reserve(na);
  uint64_t audio_ts = 0;
  size_t vi = 0, ai = 0;
  while (vi < nv || ai < na) {
    const bool is_video = vi < nv && (ai >= na || c.video_ts(vi) * AUDIO_CLOCK <= audio_ts * VIDEO_CLOCK);
    const int64_t due = is_video ? t0 + static_cast<int64_t>(c.video_ts(vi) * 1000000000 / VIDEO_CLOCK)
                                 : t0 + static_cast<int64_t>(audio_ts * 1000000000 / AUDIO_CLOCK);
    sleep_until(due);
    const int64_t start = now_ns();
    log.push_late_max_ms = std::max(log.push_late_max_ms, (start - due) / 1e6);
    if (is_video) {
      const skein_send::Span& s = c.video.aus[vi];
      const bool ok = RtpTransmitter_PushEncodedVideoFrameWithFormat(
          tx, c.video.data.data() + s.off, static_cast<int32_t>(s.len), c.video_ts(vi), RTP_FORMAT_ANNEXB);
      const int64_t end = now_ns();
      if (ok) {
        log.video_call.push_back(start);
        log.video_due.push_back(due);
        log.video_took_us.push_back((end - start) / 1e3);
      } else {
        log.video_refused++;
      }
      vi++;
    } else {
      const skein_send::Span& s = c.audio.frames[ai];
      const bool ok = RtpTransmitter_PushEncodedAudioFrame(tx, c.audio.data.data() + s.off,
                                                           static_cast<int32_t>(s.len), audio_ts);
      if (ok) {
        log.audio_call.push_back(start);
      } else {
        log.audio_refused++;
      }
      audio_ts += c.audio.frame_samples[ai];
      ai++;
    }
  }
}

// Push call to the first packet of the same frame (the n-th frame seen on
// the wire is the n-th frame pushed).
std::vector<double> wire_latency_us(const std::vector<int64_t>& calls, const StreamRx& rx) {
  std::vector<double> out;
  const size_t n = std::min(calls.size(), rx.frames.size());
  for (size_t i = 0; i < n; i++) out.push_back((rx.frames[i].first_ns - calls[i]) / 1e3);
  return out;
}

// ---- the library ----

void noop_rate(uint32_t, void*) {}
void noop_intra(void*) {}
void noop_stats(const RtpSendStats*, void*) {}
void noop_notice(uint32_t, void*) {}

struct Transmitter {
  void* tx = nullptr;
  bool start(const RtpSink& sink, int index, const Clip& c, uint32_t preset, const Args& a, bool with_audio) {
    RtpCallbackTable cb{};
    cb.on_encoder_rate = noop_rate;
    cb.on_intra_request = noop_intra;
    cb.on_send_stats = noop_stats;
    cb.on_notice = noop_notice;
    if (!RtpTransmitter_Create(&tx, &cb)) return false;
    const std::string logs = a.get("log-folder");
    if (!logs.empty()) RtpTransmitter_SetLogFolder(tx, logs.c_str());
    RtpTransmitterParams p{};
    snprintf(p.address, sizeof p.address, "127.0.0.1");
    // The rate skein-send gives by default at preset 0: the clip's mean rate
    // + 25 % (at presets 1-4 it adds the parity's share: give --rate to match).
    p.video_bps = static_cast<uint32_t>(a.num("rate", std::max(300000.0, c.video_bps * 1.25)));
    for (int k = 0; k < 4; k++) p.ports[k] = sink.ports(index).port[k];
    p.mode = with_audio ? RTP_MODE_VIDEO_AUDIO : RTP_MODE_VIDEO;
    p.qos_preset = preset;
    p.log_level = static_cast<uint32_t>(a.num("log-level", 4));
    p.test_mode = logs.empty() ? 0xFFFFFFFFu : 0;
    return RtpTransmitter_Start(tx, &p);
  }
  void stop() {
    if (tx == nullptr) return;
    RtpTransmitter_Stop(tx);
    RtpTransmitter_Delete(tx);
    tx = nullptr;
  }
};

// ---- the sender's CPU over the streaming window ----

// CPU of a sender over time: a thread on the receiver's cores reads the
// sender's threads' schedstat (ns on CPU) every 5 ms. The CPU between the
// first and the last packet on the wire is read off these samples, so a
// sender's start-up (ffmpeg opening its input) and its end are not counted.
class CpuSampler {
 public:
  ~CpuSampler() { stop(); }
  // pid 0: this process, less the threads in `except` and the sampler.
  void start(pid_t pid, std::vector<pid_t> except, const std::vector<int>& cpus) {
    pid_ = pid;
    except_ = std::move(except);
    running_ = true;
    th_ = std::thread([this] { run(); });
    if (!cpus.empty()) {
      const cpu_set_t set = cpu_set_of(cpus);
      pthread_setaffinity_np(th_.native_handle(), sizeof set, &set);
    }
  }
  void stop() {
    running_ = false;
    if (th_.joinable()) th_.join();
  }
  // A last sample: the sender's total CPU once it has ended (its threads'
  // files are gone then).
  void add(int64_t t_ns, int64_t cpu_ns) {
    if (samples_.empty() || cpu_ns >= samples_.back().second) samples_.emplace_back(t_ns, cpu_ns);
  }
  // CPU seconds between two CLOCK_REALTIME instants, interpolated.
  double cpu_s_between(int64_t a, int64_t b) const { return (at(b) - at(a)) / 1e9; }
  size_t samples() const { return samples_.size(); }
  // The sampler's own CPU (in this process's figures when it samples it).
  int64_t own_cpu_ns() const { return own_ns_; }

 private:
  double at(int64_t t) const {
    if (samples_.empty()) return 0;
    if (t <= samples_.front().first) return static_cast<double>(samples_.front().second);
    for (size_t i = 1; i < samples_.size(); i++) {
      const auto& [t1, c1] = samples_[i];
      if (t > t1) continue;
      const auto& [t0, c0] = samples_[i - 1];
      return c0 + static_cast<double>(c1 - c0) * static_cast<double>(t - t0) / static_cast<double>(std::max<int64_t>(1, t1 - t0));
    }
    return static_cast<double>(samples_.back().second);
  }
  void run() {
    except_.push_back(static_cast<pid_t>(gettid()));
    const std::string dir = pid_ == 0 ? "/proc/self/task" : "/proc/" + std::to_string(pid_) + "/task";
    std::map<pid_t, int64_t> by_tid;  // a thread that ended keeps its last reading
    while (running_.load()) {
      DIR* d = opendir(dir.c_str());
      if (d == nullptr) break;
      const int64_t t = now_ns();
      while (dirent* e = readdir(d)) {
        const pid_t tid = static_cast<pid_t>(atoi(e->d_name));
        if (tid <= 0 || std::find(except_.begin(), except_.end(), tid) != except_.end()) continue;
        char path[96];
        snprintf(path, sizeof path, "%s/%d/schedstat", dir.c_str(), static_cast<int>(tid));
        FILE* f = fopen(path, "r");
        if (f == nullptr) continue;
        long long ns = 0;
        if (fscanf(f, "%lld", &ns) == 1) by_tid[tid] = std::max<int64_t>(by_tid[tid], ns);
        fclose(f);
      }
      closedir(d);
      int64_t sum = 0;
      for (const auto& [tid, ns] : by_tid) sum += ns;
      add(t, sum);
      usleep(5000);
    }
    timespec own{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &own);
    own_ns_ = int64_t{own.tv_sec} * 1000000000 + own.tv_nsec;
  }
  pid_t pid_ = 0;
  std::vector<pid_t> except_;
  std::vector<std::pair<int64_t, int64_t>> samples_;  // CLOCK_REALTIME ns, CPU ns
  std::atomic<bool> running_{false};
  int64_t own_ns_ = 0;
  std::thread th_;
};

// ---- stream ----

// Runs a peer sender to its end, pinned to cpus, its stdout dropped; its
// exit code, its CPU in ru.
int run_peer(std::vector<std::string> args, const std::vector<int>& cpus, rusage& ru, CpuSampler& cpu,
             const std::vector<int>& sampler_cpus) {
  const pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    if (!cpus.empty()) {
      const cpu_set_t set = cpu_set_of(cpus);
      sched_setaffinity(0, sizeof set, &set);
    }
    std::vector<char*> av;
    for (auto& s : args) av.push_back(s.data());
    av.push_back(nullptr);
    if (FILE* null = freopen("/dev/null", "w", stdout); null == nullptr) _exit(126);
    execvp(av[0], av.data());
    _exit(127);
  }
  cpu.start(pid, {}, sampler_cpus);
  int status = 0;
  if (wait4(pid, &status, 0, &ru) != pid) die("wait4 failed");
  cpu.stop();
  const auto ns = [](const timeval& t) { return int64_t{t.tv_sec} * 1000000000 + int64_t{t.tv_usec} * 1000; };
  cpu.add(now_ns(), ns(ru.ru_utime) + ns(ru.ru_stime));
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// GStreamer's payloaders on the same container, paced by the sinks' clock
// (sync=true), payload types 96 and 97 as ffmpeg's.
int run_gstreamer(const Clip& c, const std::string& input, const RtpSink& sink, const std::vector<int>& cpus,
                  rusage& ru, CpuSampler& cpu,
                   const std::vector<int>& sampler_cpus) {
  const host_bench::SinkPorts& p = sink.ports(0);
  std::vector<std::string> args = {"gst-launch-1.0", "-q", "filesrc", "location=" + input, "!", "matroskademux",
                                   "name=d", "d.video_0", "!", "queue", "!", "h264parse", "!", "rtph264pay", "pt=96",
                                   "config-interval=-1", "!", "udpsink", "host=127.0.0.1",
                                   "port=" + std::to_string(p.port[0]), "sync=true"};
  if (!c.audio_path.empty())
    args.insert(args.end(), {"d.audio_0", "!", "queue", "!", "aacparse", "!", "rtpmp4gpay", "pt=97", "!", "udpsink",
                             "host=127.0.0.1", "port=" + std::to_string(p.port[2]), "sync=true"});
  return run_peer(args, cpus, ru, cpu, sampler_cpus);
}

int run_ffmpeg(const Clip& c, const std::string& input, const RtpSink& sink, const std::vector<int>& cpus, rusage& ru, CpuSampler& cpu,
                   const std::vector<int>& sampler_cpus) {
  // The same streams in one container: ffmpeg's RTP muxer needs the AAC
  // config up front, which an ADTS input gives only with the first frame.
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-i", input};
  const auto url = [](uint16_t rtp, uint16_t rtcp) {
    return "rtp://127.0.0.1:" + std::to_string(rtp) + "?rtcpport=" + std::to_string(rtcp);
  };
  const host_bench::SinkPorts& p = sink.ports(0);
  args.insert(args.end(), {"-map", "0:v", "-c", "copy", "-f", "rtp", url(p.port[0], p.port[1])});
  if (!c.audio_path.empty())
    args.insert(args.end(), {"-map", "0:a", "-c", "copy", "-f", "rtp", url(p.port[2], p.port[3])});
  // Its SDP goes to stdout: not this program's figures.
  return run_peer(args, cpus, ru, cpu, sampler_cpus);
}

// skein-send on the same files, ports and video rate as the minimal host.
int run_skein_send(const Clip& c, const std::string& path, const RtpSink& sink, uint32_t preset, const Args& a,
                   const std::vector<int>& cpus, rusage& ru, CpuSampler& cpu,
                   const std::vector<int>& sampler_cpus) {
  const host_bench::SinkPorts& p = sink.ports(0);
  const auto rate = static_cast<uint32_t>(a.num("rate", std::max(300000.0, c.video_bps * 1.25)));
  std::vector<std::string> args = {path,
                                   "--video", c.video_path,
                                   "--address", "127.0.0.1",
                                   "--video-port", std::to_string(p.port[0]),
                                   "--video-rtcp-port", std::to_string(p.port[1]),
                                   "--preset", std::to_string(preset),
                                   "--rate", std::to_string(rate),
                                   "--tail", std::to_string(a.num("tail-ms", 300) / 1000),
                                   "--log-level", std::to_string(static_cast<uint32_t>(a.num("log-level", 4))),
                                   "--quiet"};
  if (!c.audio_path.empty())
    args.insert(args.end(), {"--audio", c.audio_path, "--audio-port", std::to_string(p.port[2]), "--audio-rtcp-port",
                             std::to_string(p.port[3])});
  const std::string logs = a.get("log-folder");
  if (logs.empty()) {
    args.insert(args.end(), {"--test-mode", "4294967295"});
  } else {
    args.insert(args.end(), {"--log-folder", logs});
  }
  return run_peer(args, cpus, ru, cpu, sampler_cpus);
}

int cmd_stream(const Args& a) {
  Clip c;
  load_clip(a, c);
  const std::vector<int> cpus = parse_cpus(a.get("cores", ""));
  const uint32_t preset = static_cast<uint32_t>(a.num("preset", 0));
  const bool gst = a.flag("gstreamer");
  const bool ffmpeg = a.flag("ffmpeg") || gst;
  const std::string skein_send_path = a.get("skein-send");
  const bool peer = ffmpeg || !skein_send_path.empty();
  const bool audio = !c.audio_path.empty();
  // ffmpeg gives its streams the first dynamic payload types.
  RtpSink sink(1, ffmpeg ? 96 : PT_H264, ffmpeg ? 97 : PT_AAC, c.video.aus.size());
  if (!sink.ok()) die("cannot open the receiving sockets");
  const bool busy = a.flag("busy-rx");
  const std::vector<int> rx_cpus = a.kv.count("rx-cores") != 0 ? parse_cpus(a.get("rx-cores"))
                                   : cpus.empty()              ? std::vector<int>{}
                                                               : other_cpus(cpus);
  sink.start(rx_cpus, busy);
  pin_self(cpus);

  CpuSampler cpu;
  double cpu_s = 0;
  long hwm_delta = 0, heap_delta = 0, max_rss_kib = 0;
  int threads = 0, unpinned = 0;
  std::string by_thread;
  double ctrm_wakes_per_s = 0;
  double ctrm_ms_per_media_s = 0, enc_ms_per_media_s = 0;  // schedstat: tuCtrM, the encoder tasks together
  MemSplit split{};
  PushLog log;
  const int64_t t_begin = now_ns();
  if (peer) {
    rusage ru{};
    const std::string input = a.get("ffmpeg-input");
    if (ffmpeg && input.empty()) die("--ffmpeg needs --ffmpeg-input FILE (the clip's streams in one container)");
    const int rc = !skein_send_path.empty() ? run_skein_send(c, skein_send_path, sink, preset, a, cpus, ru, cpu, rx_cpus)
                   : gst                    ? run_gstreamer(c, input, sink, cpus, ru, cpu, rx_cpus)
                                            : run_ffmpeg(c, input, sink, cpus, ru, cpu, rx_cpus);
    if (rc != 0)
      die((!skein_send_path.empty() ? skein_send_path : std::string(gst ? "gst-launch-1.0" : "ffmpeg")) +
          " exited with " + std::to_string(rc));
    const auto s = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    cpu_s = s(ru.ru_utime) + s(ru.ru_stime);
    max_rss_kib = ru.ru_maxrss;
  } else {
    const long rss0 = status_kib("VmRSS");
    const size_t heap0 = heap_in_use();
    const MemSplit split0 = mem_split();
    reset_hwm();
    g_note_big = true;
    const auto by_thread0 = thread_cpu_ms(sink.tid());
    const int64_t cpu0 = self_cpu_ns(), sink0 = sink.thread_cpu_ns();
    cpu.start(0, {sink.tid()}, rx_cpus);
    Skein_Initialize();
    Transmitter t;
    if (!t.start(sink, 0, c, preset, a, audio)) die("RtpTransmitter_Start failed");
    // The loop's switches from here on: the start's own are not the stream's.
    const unsigned long long sw0 = thread_switches("tuCtrM");
    const unsigned long long ctrm0 = thread_run_ns("tuCtrM"), enc0 = thread_run_ns("tuEncT");
    const int64_t started = now_ns();
    push_clip(t.tx, c, now_ns() + 20000000, log);
    // What the shaper still holds.
    usleep(static_cast<useconds_t>(a.num("tail-ms", 300) * 1000));
    cpu.stop();
    ctrm_wakes_per_s = static_cast<double>(thread_switches("tuCtrM") - sw0) / ((now_ns() - started) / 1e9);
    ctrm_ms_per_media_s = static_cast<double>(thread_run_ns("tuCtrM") - ctrm0) / 1e6 / c.seconds;
    enc_ms_per_media_s = static_cast<double>(thread_run_ns("tuEncT") - enc0) / 1e6 / c.seconds;
    hwm_delta = status_kib("VmHWM") - rss0;
    heap_delta = (static_cast<long>(heap_in_use()) - static_cast<long>(heap0)) / 1024;
    threads = thread_count();
    unpinned = std::max(0, threads_not_on(cpus, 0) - 1);  // less the receiving thread
    g_note_big = false;
    by_thread = thread_cpu_text(by_thread0, thread_cpu_ms(sink.tid()));
    split = mem_split();
    split.heap -= split0.heap;
    split.anon -= split0.anon;
    split.stack_like -= split0.stack_like;
    split.file -= split0.file;
    t.stop();
    Skein_Shutdown();
    cpu_s = ((self_cpu_ns() - cpu0) - (sink.thread_cpu_ns() - sink0) - cpu.own_cpu_ns()) / 1e9;
  }
  usleep(100000);
  sink.stop();
  const double wall_s = (now_ns() - t_begin) / 1e9;
  const StreamRx& v = sink.video(0);
  const StreamRx& au = sink.audio(0);
  const double rx_mbps = (v.bytes + au.bytes) * 8.0 / c.seconds / 1e6;
  // The streaming window: the first to the last RTP packet on the wire.
  const int64_t first_ns = v.first_ns == 0 ? au.first_ns : au.first_ns == 0 ? v.first_ns : std::min(v.first_ns, au.first_ns);
  const int64_t last_ns = std::max(v.last_ns, au.last_ns);
  const double win_s = first_ns != 0 && last_ns > first_ns ? (last_ns - first_ns) / 1e9 : 0;
  const double win_cpu_s = win_s > 0 ? cpu.cpu_s_between(first_ns, last_ns) : 0;

  printf("stream sender=%s preset=%s rx=%s clip_mbps=%.2f media_s=%.2f wall_s=%.2f cpu_s=%.3f whole_cpu_per_media_s=%.4f "
         "win_s=%.2f win_cpu_s=%.4f cpu_per_media_s=%.4f cpu_samples=%zu "
         "rx_mbps=%.3f rx_video_frames=%zu/%zu rx_video_pkts=%llu rx_other_pt=%llu rx_audio_pkts=%llu rx_rtcp=%llu",
         !skein_send_path.empty() ? "skein-send" : gst ? "gstreamer" : ffmpeg ? "ffmpeg" : "skein",
         ffmpeg ? "-" : std::to_string(preset).c_str(), busy ? "busy" : "sleeping", c.video_bps / 1e6, c.seconds,
         wall_s, cpu_s, cpu_s / c.seconds, win_s, win_cpu_s, win_s > 0 ? win_cpu_s / win_s : 0.0, cpu.samples(), rx_mbps,
         v.frames.size(), c.video.aus.size(),
         static_cast<unsigned long long>(v.packets), static_cast<unsigned long long>(v.other_pt),
         static_cast<unsigned long long>(au.packets), static_cast<unsigned long long>(sink.rtcp_packets()));
  if (peer) {
    printf(" maxrss_kib=%ld\n", max_rss_kib);
    return 0;
  }
  const Pct lat = percentiles(wire_latency_us(log.video_call, v));
  const Pct alat = percentiles(wire_latency_us(log.audio_call, au));
  const Pct took = percentiles(log.video_took_us);
  long big_kib = 0;
  const std::string big = big_blocks(big_kib);
  printf(" refused=%zu lat_p50_us=%.0f lat_p99_us=%.0f lat_max_us=%.0f lat_n=%zu alat_p50_us=%.0f alat_p99_us=%.0f "
         "alat_max_us=%.0f push_p50_us=%.0f push_p99_us=%.0f push_max_us=%.0f push_late_max_ms=%.2f "
         "hwm_delta_kib=%ld heap_delta_kib=%ld big_blocks_kib=%ld big_blocks=%s threads=%d thread_cpu_ms=%s unpinned=%d "
         "rss_heap_kib=%ld rss_anon_kib=%ld rss_stacks_kib=%ld rss_file_kib=%ld largest_anon_kib=%ld "
         "ctrm_wakeups_per_s=%.1f ctrm_ms_per_media_s=%.3f enc_ms_per_media_s=%.3f\n",
         log.video_refused + log.audio_refused, lat.p50, lat.p99, lat.max, lat.n, alat.p50, alat.p99, alat.max,
         took.p50, took.p99, took.max, log.push_late_max_ms, hwm_delta, heap_delta, big_kib, big.c_str(), threads, by_thread.c_str(), unpinned, split.heap,
         split.anon, split.stack_like, split.file, split.largest_anon, ctrm_wakes_per_s, ctrm_ms_per_media_s,
         enc_ms_per_media_s);
  return 0;
}

// ---- idle ----

int cmd_idle(const Args& a) {
  const std::vector<int> cpus = parse_cpus(a.get("cores", ""));
  const uint32_t preset = static_cast<uint32_t>(a.num("preset", 0));
  const double seconds = a.num("seconds", 10);
  Clip c;  // only its rate is read: 8 Mbit/s
  c.video_bps = 8e6 / 1.25;
  RtpSink sink(1, PT_H264, PT_AAC, 16);
  if (!sink.ok()) die("cannot open the receiving sockets");
  sink.start(cpus.empty() ? std::vector<int>{} : other_cpus(cpus));
  pin_self(cpus);
  Skein_Initialize();
  Transmitter t;
  if (!t.start(sink, 0, c, preset, a, true)) die("RtpTransmitter_Start failed");
  usleep(500000);  // start-up work done
  const pid_t sink_tid = sink.tid();
  const auto by_thread0 = thread_cpu_ms(sink_tid);
  const unsigned long long sw0 = thread_switches("tuCtrM");
  const auto wakes0 = thread_switches_by_tid(sink_tid);
  const int64_t cpu0 = self_cpu_ns(), sink0 = sink.thread_cpu_ns(), t0 = now_ns();
  usleep(static_cast<useconds_t>(seconds * 1e6));
  const double cpu_s = ((self_cpu_ns() - cpu0) - (sink.thread_cpu_ns() - sink0)) / 1e9;
  const unsigned long long sw = thread_switches("tuCtrM") - sw0;
  const auto wakes1 = thread_switches_by_tid(sink_tid);
  const std::string by_thread = thread_cpu_text(by_thread0, thread_cpu_ms(sink_tid));
  const double wall_s = (now_ns() - t0) / 1e9;
  const std::string wakes = thread_wakeups_text(wakes0, wakes1, wall_s);
  const int threads = thread_count();
  t.stop();
  Skein_Shutdown();
  sink.stop();
  printf("idle preset=%u seconds=%.2f cpu_s=%.4f cpu_ms_per_s=%.3f ctrm_wakeups_per_s=%.1f threads=%d thread_cpu_ms=%s "
         "thread_wakeups_per_s=%s rx_pkts=%llu rx_rtcp=%llu\n",
         preset, wall_s, cpu_s, cpu_s * 1e3 / wall_s, static_cast<double>(sw) / wall_s, threads, by_thread.c_str(),
         wakes.c_str(),
         static_cast<unsigned long long>(sink.video(0).packets + sink.audio(0).packets),
         static_cast<unsigned long long>(sink.rtcp_packets()));
  return 0;
}

// ---- scale ----

int cmd_scale(const Args& a) {
  Clip c;
  load_clip(a, c);
  const std::vector<int> cpus = parse_cpus(a.get("cores", ""));
  const uint32_t preset = static_cast<uint32_t>(a.num("preset", 0));
  const int n = static_cast<int>(a.num("count", 16));
  const bool audio = !c.audio_path.empty();
  const double late_limit_ms = a.num("late-ms", 50);
  if (n < 1 || n > 256) die("--count 1..256");
  RtpSink sink(n, PT_H264, PT_AAC, c.video.aus.size());
  if (!sink.ok()) die("cannot open the receiving sockets");
  sink.start(cpus.empty() ? std::vector<int>{} : other_cpus(cpus));
  pin_self(cpus);

  const long rss0 = status_kib("VmRSS");
  reset_hwm();
  const int threads0 = thread_count();
  Skein_Initialize();
  std::vector<Transmitter> txs(static_cast<size_t>(n));
  for (int i = 0; i < n; i++)
    if (!txs[i].start(sink, i, c, preset, a, audio)) die("RtpTransmitter_Start of transmitter " + std::to_string(i) + " failed");
  const auto by_thread0 = thread_cpu_ms(sink.tid());
  const int64_t cpu0 = self_cpu_ns(), sink0 = sink.thread_cpu_ns();
  // Spread over one frame interval: hosts' encoders are not in step.
  const int64_t t0 = now_ns() + 100000000;
  const int64_t spread = static_cast<int64_t>(1e9 / c.fps / n);
  std::vector<PushLog> logs(static_cast<size_t>(n));
  std::vector<int64_t> starts(static_cast<size_t>(n));
  std::vector<std::thread> pushers;
  for (int i = 0; i < n; i++) {
    starts[i] = t0 + i * spread;
    pushers.emplace_back([&, i] { push_clip(txs[i].tx, c, starts[i], logs[i]); });
  }
  for (auto& p : pushers) p.join();
  usleep(static_cast<useconds_t>(a.num("tail-ms", 300) * 1000));
  const double cpu_s = ((self_cpu_ns() - cpu0) - (sink.thread_cpu_ns() - sink0)) / 1e9;
  const std::string by_thread = thread_cpu_text(by_thread0, thread_cpu_ms(sink.tid()));
  const long hwm_delta = status_kib("VmHWM") - rss0;
  const int threads = thread_count() - threads0;
  const int unpinned = std::max(0, threads_not_on(cpus, 0) - 1);  // less the receiving thread
  const MemSplit split = mem_split();
  for (auto& t : txs) t.stop();
  Skein_Shutdown();
  usleep(100000);
  sink.stop();

  // Every video frame's times, for finding where a late frame's time went:
  // transmitter, frame, due, push call, push return, first and marked packet
  // at the receiver (ns, CLOCK_REALTIME).
  if (const std::string dump = a.get("dump"); !dump.empty()) {
    FILE* f = fopen(dump.c_str(), "w");
    if (f == nullptr) die("cannot write " + dump);
    for (int i = 0; i < n; i++) {
      const StreamRx& v = sink.video(i);
      const PushLog& l = logs[i];
      const size_t m = std::min(v.frames.size(), l.video_due.size());
      for (size_t k = 0; k < m; k++)
        fprintf(f, "%d %zu %lld %lld %lld %lld %lld\n", i, k, static_cast<long long>(l.video_due[k]),
                static_cast<long long>(l.video_call[k]),
                static_cast<long long>(l.video_call[k] + static_cast<int64_t>(l.video_took_us[k] * 1e3)),
                static_cast<long long>(v.frames[k].first_ns), static_cast<long long>(v.frames[k].marker_ns));
    }
    fclose(f);
  }
  double mbps_min = 1e9, mbps_max = 0, late_max_ms = -1e9, push_late_max_ms = 0;
  size_t late = 0, frames_rx = 0, frames_tx = 0, refused = 0;
  for (int i = 0; i < n; i++) {
    const StreamRx& v = sink.video(i);
    const StreamRx& au = sink.audio(i);
    const double mbps = (v.bytes + au.bytes) * 8.0 / c.seconds / 1e6;
    double tx_late_max = -1e9;
    size_t tx_late = 0;
    const size_t m = std::min(v.frames.size(), logs[i].video_due.size());
    for (size_t k = 0; k < m; k++) {
      const auto& f = v.frames[k];
      const double ms = ((f.marker_ns != 0 ? f.marker_ns : f.first_ns) - logs[i].video_due[k]) / 1e6;
      tx_late_max = std::max(tx_late_max, ms);
      if (ms > late_limit_ms) tx_late++;
    }
    printf("scale_tx index=%d rx_mbps=%.3f rx_frames=%zu/%zu late_max_ms=%.2f late_over_limit=%zu "
           "push_late_max_ms=%.2f\n",
           i, mbps, v.frames.size(), c.video.aus.size(), tx_late_max, tx_late, logs[i].push_late_max_ms);
    mbps_min = std::min(mbps_min, mbps);
    mbps_max = std::max(mbps_max, mbps);
    late_max_ms = std::max(late_max_ms, tx_late_max);
    push_late_max_ms = std::max(push_late_max_ms, logs[i].push_late_max_ms);
    late += tx_late;
    frames_rx += v.frames.size();
    frames_tx += c.video.aus.size();
    refused += logs[i].video_refused + logs[i].audio_refused;
  }
  printf("scale count=%d preset=%u cores=%s clip_mbps=%.2f media_s=%.2f rx_mbps_min=%.3f rx_mbps_max=%.3f "
         "rx_frames=%zu/%zu refused=%zu late_limit_ms=%.0f late_over_limit=%zu late_max_ms=%.2f "
         "push_late_max_ms=%.2f cpu_s=%.3f cpu_pct_of_cores=%.1f cpu_pct_per_tx=%.2f hwm_delta_kib=%ld "
         "hwm_per_tx_kib=%ld threads_per_tx=%.1f unpinned=%d rss_heap_kib=%ld rss_anon_kib=%ld rss_stacks_kib=%ld "
         "thread_cpu_ms=%s\n",
         n, preset, a.get("cores", "all").c_str(), c.video_bps / 1e6, c.seconds, mbps_min, mbps_max, frames_rx,
         frames_tx, refused, late_limit_ms, late, late_max_ms, push_late_max_ms, cpu_s,
         cpu_s / c.seconds * 100 / std::max<size_t>(1, cpus.size()), cpu_s / c.seconds * 100 / n, hwm_delta,
         hwm_delta / n, static_cast<double>(threads) / n, unpinned, split.heap, split.anon, split.stack_like,
         by_thread.c_str());
  return 0;
}

// ---- handoff ----

// The floor under the push-to-wire latency on this machine: the calling
// thread hands a datagram over loopback to a second thread blocked in
// recv, which sends one RTP packet to the receiver; at the frames' pace.
int cmd_handoff(const Args& a) {
  const std::vector<int> cpus = parse_cpus(a.get("cores", ""));
  const int n = static_cast<int>(a.num("count", 500));
  const int64_t interval = static_cast<int64_t>(a.num("interval-ms", 40) * 1e6);
  RtpSink sink(1, PT_H264, PT_AAC, static_cast<size_t>(n));
  if (!sink.ok() || n < 1) die("cannot open the receiving sockets");
  sink.start(cpus.empty() ? std::vector<int>{} : other_cpus(cpus));
  pin_self(cpus);
  const int in = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), out = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in lo{};
  lo.sin_family = AF_INET;
  lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof lo;
  if (in < 0 || out < 0 || bind(in, reinterpret_cast<sockaddr*>(&lo), sizeof lo) != 0 ||
      getsockname(in, reinterpret_cast<sockaddr*>(&lo), &len) != 0)
    die("cannot open the hand-over sockets");
  sockaddr_in peer = lo;
  peer.sin_port = htons(sink.ports(0).port[0]);
  std::thread worker([&] {
    uint8_t pkt[1200] = {0x80, 0x80 | PT_H264};
    for (int i = 0; i < n; i++) {
      uint32_t ts;
      if (recv(in, &ts, sizeof ts, 0) != sizeof ts) break;
      pkt[4] = static_cast<uint8_t>(ts >> 24);
      pkt[5] = static_cast<uint8_t>(ts >> 16);
      pkt[6] = static_cast<uint8_t>(ts >> 8);
      pkt[7] = static_cast<uint8_t>(ts);
      sendto(out, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    }
  });
  std::vector<int64_t> calls;
  const int64_t t0 = now_ns() + 10000000;
  for (int i = 0; i < n; i++) {
    sleep_until(t0 + i * interval);
    const uint32_t ts = static_cast<uint32_t>(i + 1) * 3600;
    calls.push_back(now_ns());
    sendto(out, &ts, sizeof ts, 0, reinterpret_cast<sockaddr*>(&lo), sizeof lo);
  }
  worker.join();
  usleep(100000);
  sink.stop();
  close(in);
  close(out);
  const Pct lat = percentiles(wire_latency_us(calls, sink.video(0)));
  printf("handoff count=%d lat_p50_us=%.0f lat_p99_us=%.0f lat_max_us=%.0f lat_n=%zu\n", n, lat.p50, lat.p99, lat.max,
         lat.n);
  return 0;
}

void usage() {
  printf(
      "usage: skein_host_bench stream --video F.h264 [--audio F.aac] [--preset N] [--cores LIST]\n"
      "         [--ffmpeg | --gstreamer, with --ffmpeg-input F.mkv (the same streams in one container)]\n"
      "         [--skein-send PATH (skein-send streams the files instead of this program)]\n"
      "         [--rx-cores LIST (the receiver's; default the others)] [--busy-rx (a receiver that never sleeps)]\n"
      "       skein_host_bench idle [--preset N] [--seconds S] [--cores LIST]\n"
      "       skein_host_bench scale --video F.h264 [--audio F.aac] [--count N] [--preset N] [--cores LIST]\n"
      "       skein_host_bench handoff [--count N] [--interval-ms MS] [--cores LIST]\n"
      "options: --rate BPS (video rate given to Start; default the clip's mean + 25%%), --fps RATE,\n"
      "  --log-folder DIR (default: no debug log), --log-level N (4), --tail-ms MS (300), --late-ms MS (50), --dump FILE (scale: every frame's times)\n"
      "Each run prints one line of key=value figures; scripts/bench_host.sh runs the set.\n");
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc < 2 || strcmp(argv[1], "--help") == 0) {
    usage();
    return argc < 2 ? 2 : 0;
  }
  const Args a = parse(argc, argv, 2);
  const std::string cmd = argv[1];
  if (cmd == "stream") return cmd_stream(a);
  if (cmd == "idle") return cmd_idle(a);
  if (cmd == "scale") return cmd_scale(a);
  if (cmd == "handoff") return cmd_handoff(a);
  usage();
  return 2;
}
