// skein-send: streams an Annex-B H.264 stream and an ADTS AAC stream (files,
// pipes, FIFOs or standard input) through libSkein to an RTP receiver, as
// a host application would: only the library's public header, the library
// loaded as libSkein.so.
//
// Threads: the main thread reads the inputs, paces and pushes the frames
// and prints. The library's callbacks run on its own threads: they only
// queue what they were given, and the main thread prints it between pushes.
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "interface/libSkein.h"
#include "tools/skein_send/debug_log.h"
#include "tools/skein_send/events.h"
#include "tools/skein_send/media_file.h"
#include "tools/skein_send/sdp.h"
#include "tools/skein_send/send_watch.h"

namespace {

using namespace skein_send;
using Clock = std::chrono::steady_clock;

constexpr int EXIT_BAD_FILE = 1;  // also a failed start
constexpr int EXIT_BAD_ARGS = 2;
constexpr int EXIT_REFUSED = 3;  // the library refused a push
constexpr int EXIT_NOT_SENT = 4;  // every send failed, or all failed for a second (no route, ...)
constexpr uint32_t AUDIO_CLOCK = 48000;
constexpr uint32_t VIDEO_CLOCK = 90000;

// The signal that asked for the stop, 0 while none came.
volatile sig_atomic_t g_stop = 0;

// Stopped by a signal: 128 + its number (130 Ctrl-C, 143 SIGTERM).
int exit_interrupted() { return 128 + g_stop; }

// First SIGINT or SIGTERM: stop cleanly. A second one while the stop
// hangs: leave now.
extern "C" void on_signal(int sig) {
  if (g_stop) _exit(128 + g_stop);
  g_stop = sig;
}

// ---- options ----

struct Options {
  std::string video, audio, address = "127.0.0.1", sdp, log_folder;
  uint32_t video_port = 5004, audio_port = 5006;
  uint32_t video_rtcp = 0, audio_rtcp = 0;  // 0: the RTP port + 1
  int64_t mode = -1;                        // -1: from the files given
  uint32_t preset = 0, log_level = 4, test_mode = 0;
  uint32_t rate = 0;  // 0: from the video file
  uint32_t fps_num = 0, fps_den = 0;
  double tail_s = 1.0;
  double wait_s = 30;  // for a live input's first bytes; 0: no limit
  bool fast = false, dry_run = false, quiet = false, refused_ok = false;
};

struct Opt {
  const char* name;
  const char* arg;  // null: a flag
  const char* help;
  std::function<bool(const char*)> set;  // false: the value is refused
};

bool parse_u32(const char* s, uint64_t lo, uint64_t hi, uint32_t& out) {
  if (*s < '0' || *s > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = strtoull(s, &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

bool parse_double(const char* s, double lo, double hi, double& out) {
  errno = 0;
  char* end = nullptr;
  const double v = strtod(s, &end);
  if (errno != 0 || end == s || *end != '\0' || !std::isfinite(v) || v < lo || v > hi) return false;
  out = v;
  return true;
}

// Bits per second with an optional k or M: "800k", "2.5M", "4000000".
bool parse_rate(const char* s, uint32_t& out) {
  std::string t = s;
  double mult = 1;
  if (!t.empty() && (t.back() == 'k' || t.back() == 'K')) mult = 1e3;
  if (!t.empty() && t.back() == 'M') mult = 1e6;
  if (mult != 1) t.pop_back();
  double v;
  if (t.empty() || !parse_double(t.c_str(), 1, 2147483647.0, v)) return false;
  v *= mult;
  if (v < 1000 || v > 2147483647.0) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

// "25", "29.97" or "30000/1001", 1 to 300 frames per second.
bool parse_fps(const char* s, uint32_t& num, uint32_t& den) {
  const char* slash = strchr(s, '/');
  uint64_t n, d;
  if (slash != nullptr) {
    uint32_t a, b;
    if (!parse_u32(std::string(s, slash).c_str(), 1, 1000000000, a) || !parse_u32(slash + 1, 1, 1000000000, b))
      return false;
    n = a;
    d = b;
  } else {
    double v;
    if (!parse_double(s, 1, 300, v)) return false;
    n = static_cast<uint64_t>(std::llround(v * 1000));
    d = 1000;
  }
  if (n < d || n > d * 300) return false;
  const uint64_t g = std::gcd(n, d);
  num = static_cast<uint32_t>(n / g);
  den = static_cast<uint32_t>(d / g);
  return true;
}

std::vector<Opt> options(Options& o) {
  const auto port = [](uint32_t& v) { return [&v](const char* s) { return parse_u32(s, 1, 65535, v); }; };
  const auto text = [](std::string& v) {
    return [&v](const char* s) {
      v = s;
      return !v.empty();
    };
  };
  return {
      {"--video", "FILE", "Annex-B H.264 stream, '-' for standard input; one push per access unit", text(o.video)},
      {"--audio", "FILE", "ADTS AAC stream at 48 kHz, '-' for standard input; one push per ADTS frame", text(o.audio)},
      {"--address", "ADDR", "numeric IPv4 or IPv6 address of the receiver, or a multicast group (127.0.0.1)",
       text(o.address)},
      {"--video-port", "N", "video RTP port (5004); RTCP on N+1 unless --video-rtcp-port", port(o.video_port)},
      {"--video-rtcp-port", "N", "video RTCP port", port(o.video_rtcp)},
      {"--audio-port", "N", "audio RTP port (5006); RTCP on N+1 unless --audio-rtcp-port", port(o.audio_port)},
      {"--audio-rtcp-port", "N", "audio RTCP port", port(o.audio_rtcp)},
      {"--mode", "N", "0 audio, 1 video, 2 video and audio (default: from the files given)",
       [&o](const char* s) {
         uint32_t v;
         if (!parse_u32(s, 0, 2, v)) return false;
         o.mode = v;
         return true;
       }},
      {"--preset", "N",
       "QoS preset (0): 0 plain RTP, any RTP receiver; 1 FEC and shaper, 3 FEC and a fast shaper: standard "
       "receivers take the parity for H.264 and may lose or break pictures; 2 FEC, NACK "
       "retransmission and shaper, 4 every guard with adaptive rate: standard receivers decode no picture; "
       "for exact pictures receive presets 1-4 with skein-farend receive",
       [&o](const char* s) { return parse_u32(s, 0, 4, o.preset); }},
      {"--rate", "BPS",
       "video bit rate in bits/s, k or M allowed (default: the file's mean rate with the preset's headers and FEC "
       "parity, + 25%, at least 300k)",
       [&o](const char* s) { return parse_rate(s, o.rate); }},
      {"--fps", "RATE", "video frame rate: 25, 29.97 or 30000/1001 (default: the SPS timing, else 25)",
       [&o](const char* s) { return parse_fps(s, o.fps_num, o.fps_den); }},
      {"--fast", nullptr,
       "push the frames as fast as they come and the library takes them, not in real time (a refused push is "
       "pushed again for up to 2 s): at presets 1-4 the library refuses pushes that run ahead while it holds more "
       "than it sends in the receiver's buffer time, so the video goes out at about --rate (above it where the "
       "frames plus parity exceed it); at preset 0 (no shaper) at the machine's speed; for a sink that keeps up "
       "(one that stores or passes on what comes): a player or decoder reading the stream in real time keeps only "
       "part of it",
       [&o](const char*) { return o.fast = true; }},
      {"--wait", "SECONDS", "wait this long for a live input's first bytes, 0 for ever (30)",
       [&o](const char* s) { return parse_double(s, 0, 86400, o.wait_s); }},
      {"--allow-refused", nullptr, "exit 0 even when the library refused pushes (default: exit status 3)",
       [&o](const char*) { return o.refused_ok = true; }},
      {"--tail", "SECONDS", "keep the transmitter running this long after the last frame (1)",
       [&o](const char* s) { return parse_double(s, 0, 3600, o.tail_s); }},
      {"--sdp", "FILE", "write the SDP a receiver needs to FILE", text(o.sdp)},
      {"--dry-run", nullptr, "check the files, write the SDP and print what would be sent; send nothing",
       [&o](const char*) { return o.dry_run = true; }},
      {"--log-level", "N", "debug-log level, 0 (emergencies) to 7 (debug) (4)",
       [&o](const char* s) { return parse_u32(s, 0, 7, o.log_level); }},
      {"--log-folder", "DIR", "folder of the debug log and statistics files (the library's default)",
       text(o.log_folder)},
      {"--test-mode", "N", "library test mode: 0 normal, 4294967295 no debug log at all (0)",
       [&o](const char* s) { return parse_u32(s, 0, 0xFFFFFFFFu, o.test_mode); }},
      {"--quiet", nullptr, "no progress lines", [&o](const char*) { return o.quiet = true; }},
      {"--help", nullptr, "this text", nullptr},
  };
}

void usage(FILE* f, const std::vector<Opt>& opts) {
  fprintf(f,
          "usage: skein-send [options] --video FILE.h264 [--audio FILE.aac]\n"
          "       skein-send [options] --audio FILE.aac\n"
          "       ffmpeg ... -f h264 - | skein-send [options] --video -\n"
          "Streams H.264 and AAC through libSkein over RTP to a receiver, and prints the\n"
          "library's callbacks as they come. Video goes in decode order with each\n"
          "picture's presentation time (90 kHz, from the picture order counts, so\n"
          "B-frames are fine), audio with 48 kHz sample counts. A file is sent at its\n"
          "frame rate; a pipe, FIFO or device ('-' is standard input) is live: read\n"
          "as it comes, each frame goes out once it has arrived and is due by the\n"
          "stream's clock. Ctrl-C stops cleanly.\n\n");
  for (const auto& o : opts) {
    std::string head = std::string(o.name) + (o.arg != nullptr ? std::string(" ") + o.arg : "");
    fprintf(f, "  %-22s %s\n", head.c_str(), o.help);
  }
  fprintf(f,
          "\nExit status: 0 sent, 1 unreadable or malformed input or failed start, 2 bad\n"
          "arguments, 3 the library refused a push (unless --allow-refused), 4 nothing\n"
          "could be sent, or no send went through for a second (no route to the address:\n"
          "it stops then; the first send error is printed), 130 stopped by Ctrl-C\n"
          "(SIGINT), 143 stopped by SIGTERM.\n");
}

// 0: go on; otherwise the exit status.
int parse_args(int argc, char** argv, Options& o) {
  const std::vector<Opt> opts = options(o);
  for (int i = 1; i < argc; i++) {
    const Opt* hit = nullptr;
    for (const auto& op : opts)
      if (strcmp(argv[i], op.name) == 0) hit = &op;
    if (hit == nullptr) {
      fprintf(stderr, "skein-send: unknown option '%s' (--help lists them)\n", argv[i]);
      return EXIT_BAD_ARGS;
    }
    if (hit->set == nullptr) {
      usage(stdout, opts);
      exit(0);
    }
    const char* val = "";
    if (hit->arg != nullptr) {
      if (i + 1 >= argc) {
        fprintf(stderr, "skein-send: %s needs a value (%s)\n", hit->name, hit->arg);
        return EXIT_BAD_ARGS;
      }
      val = argv[++i];
    }
    if (!hit->set(val)) {
      fprintf(stderr, "skein-send: bad value '%s' for %s: %s\n", val, hit->name, hit->help);
      return EXIT_BAD_ARGS;
    }
  }
  return 0;
}

// ---- what was asked, checked ----

struct Plan {
  uint32_t mode = 0;
  bool video = false, audio = false;
  bool ipv6 = false, multicast = false;
  uint32_t ports[4] = {0, 0, 0, 0};  // video RTP, RTCP, audio RTP, RTCP
};

int check_args(const Options& o, Plan& p) {
  const auto bad = [](const std::string& msg) {
    fprintf(stderr, "skein-send: %s\n", msg.c_str());
    return EXIT_BAD_ARGS;
  };
  p.video = !o.video.empty();
  p.audio = !o.audio.empty();
  if (!p.video && !p.audio) return bad("nothing to send: give --video FILE and/or --audio FILE (--help)");
  if (o.video == "-" && o.audio == "-") return bad("--video and --audio cannot both read standard input");
  const uint32_t from_files = p.video && p.audio ? 2 : p.video ? 1 : 0;
  if (o.mode >= 0 && static_cast<uint32_t>(o.mode) != from_files) {
    static const char* need[] = {"--audio only", "--video only", "both --video and --audio"};
    return bad("--mode " + std::to_string(o.mode) + " needs " + need[o.mode]);
  }
  p.mode = from_files;
  in6_addr a6;
  in_addr a4;
  if (o.address.size() >= sizeof(RtpTransmitterParams{}.address))
    return bad("bad address '" + o.address + "': too long");
  if (inet_pton(AF_INET, o.address.c_str(), &a4) == 1) {
    p.multicast = (ntohl(a4.s_addr) >> 28) == 0xE;
  } else if (inet_pton(AF_INET6, o.address.c_str(), &a6) == 1) {
    p.ipv6 = true;
    p.multicast = a6.s6_addr[0] == 0xFF;
  } else {
    return bad("bad address '" + o.address + "': not a numeric IPv4 or IPv6 address");
  }
  const auto rtcp = [](uint32_t rtp, uint32_t given) { return given != 0 ? given : rtp + 1; };
  p.ports[0] = o.video_port;
  p.ports[1] = rtcp(o.video_port, o.video_rtcp);
  p.ports[2] = o.audio_port;
  p.ports[3] = rtcp(o.audio_port, o.audio_rtcp);
  std::vector<uint32_t> used;
  if (p.video) used.insert(used.end(), {p.ports[0], p.ports[1]});
  if (p.audio) used.insert(used.end(), {p.ports[2], p.ports[3]});
  for (uint32_t v : used)
    if (v > 65535) return bad("RTCP port 65536 is out of range: give its port with --video-rtcp-port/--audio-rtcp-port");
  std::vector<uint32_t> sorted = used;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
    return bad("the RTP and RTCP ports of the media must all differ");
  return 0;
}

// ---- the debug log, for a failed start ----

// Where the library writes its debug log: --log-folder, else
// "$LOGUTILITY_OUTDIR/YYYY-MM-DD" or "./Logs/YYYY-MM-DD" (local date).
std::string log_folder(const Options& o) {
  if (!o.log_folder.empty()) return o.log_folder;
  const char* env = getenv("LOGUTILITY_OUTDIR");
  const time_t now = time(nullptr);
  struct tm tm {};
  char date[16] = "YYYY-MM-DD";
  if (localtime_r(&now, &tm) != nullptr) strftime(date, sizeof date, "%Y-%m-%d", &tm);
  return std::string(env != nullptr && *env != '\0' ? env : "./Logs") + "/" + date;
}

// The start's line naming the debug log file; its path ("" when there
// is none).
std::string print_log_place(const Options& o, time_t since) {
  if (o.test_mode == 0xFFFFFFFFu) {
    printf("debug log: none (--test-mode 4294967295)\n");
    return "";
  }
  const std::string folder = log_folder(o);
  const std::string path = newest_log(folder, since);
  char* abs = realpath((path.empty() ? folder : path).c_str(), nullptr);
  printf("debug log: %s%s\n", abs != nullptr ? abs : (path.empty() ? folder : path).c_str(),
         o.log_folder.empty() ? " (--log-folder DIR puts it in DIR)" : "");
  free(abs);
  return path;
}

// Why the library refused a push, as its debug log at `path` says.
std::string refusal_reason(const Options& o, const std::string& path) {
  if (o.test_mode == 0xFFFFFFFFu) return "no debug log says why (--test-mode 4294967295)";
  std::vector<std::string> lines;
  std::string err;
  if (path.empty() || !log_tail(path, 64, lines, err)) return "the debug log says why";
  const std::string why = last_refusal(lines);
  return why.empty() ? "the debug log " + path + " says why" : "the debug log says: " + why;
}

// After a refused start: the end of the debug log that start wrote (a
// file changed at `since` or later), never from a folder the library
// itself refuses (it has said why on stderr).
void print_log_tail(const Options& o, time_t since) {
  if (o.test_mode == 0xFFFFFFFFu) return;
  const std::string folder = log_folder(o);
  std::string why;
  if (!log_folder_trusted(folder, why)) {
    fprintf(stderr, "skein-send: log folder %s: %s; no debug log read from it\n", folder.c_str(), why.c_str());
    return;
  }
  const std::string path = newest_log(folder, since);
  std::vector<std::string> lines;
  std::string err;
  if (path.empty() || !log_tail(path, 8, lines, err)) {
    fprintf(stderr, "skein-send: no debug log of this start in %s%s%s\n", folder.c_str(), err.empty() ? "" : ": ",
            err.c_str());
    return;
  }
  fprintf(stderr, "skein-send: the end of %s:\n", path.c_str());
  for (const auto& l : lines) fprintf(stderr, "  %s\n", l.c_str());
}

std::string seconds(double s) {
  char b[32];
  snprintf(b, sizeof b, "%.2f s", s);
  return b;
}

// ---- the inputs ----

// One medium's input and the reader that cuts it into frames. A regular
// file is read through before the start (its reader then keeps places
// only, and holds the stream's parameters) and sent from its index.
template <class Reader>
struct Stream {
  Input in;
  Reader rd;
  FileUnits<Reader> file;
  bool done = false;  // the end was read and the reader finished
  bool any = false;   // a byte came
};
using VideoStream = Stream<AnnexbReader>;
using AudioStream = Stream<AdtsReader>;

// Says once where a cut input ended: its whole units are sent.
template <class Reader>
void tell_cut(const Stream<Reader>& s) {
  if (!s.rd.end_note().empty()) printf("warning: %s %s\n", s.in.name().c_str(), s.rd.end_note().c_str());
}

// Reads once what a live input has: 1 something read (or the end), 0
// nothing now, -1 a fault (err set, with the input's name).
template <class Reader>
int pump(Stream<Reader>& s, std::string& err) {
  if (s.done) return 0;
  const uint8_t* b = nullptr;
  const long n = s.in.read_some(b, err);
  if (n == -2) return -1;
  if (n == -1) return 0;
  if (n > 0) {
    s.any = true;
    if (!s.rd.feed(b, static_cast<size_t>(n), err)) {
      err = s.in.name() + ": " + err;
      return -1;
    }
    return 1;
  }
  s.done = true;
  if (!s.rd.finish(err)) {
    err = s.in.name() + ": " + err;
    return -1;
  }
  tell_cut(s);
  return 1;
}

// The next unit of a medium as far as it has arrived: true with out and
// data pointing at its bytes (until the medium is read again); false when
// none is there yet, at the end (s.done) or at a fault (err).
template <class Reader>
bool next_unit(Stream<Reader>& s, typename Reader::Unit& out, const uint8_t*& data, std::string& err) {
  if (!s.in.live()) {
    if (s.done) return false;
    if (s.file.next(s.in, out, data, err)) return true;
    s.done = true;
    return false;
  }
  while (!s.rd.pop(out)) {
    if (pump(s, err) <= 0) return false;
  }
  data = out.data.data();
  return true;
}

// Waits up to 20 ms (and not past until) for a live input to have bytes,
// printing the callbacks meanwhile.
void wait_inputs(Events& ev, const std::vector<int>& fds, Clock::time_point until) {
  if (fds.empty()) {
    ev.drain_until(until, &g_stop);
    return;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  std::vector<pollfd> p;
  for (int fd : fds) p.push_back({fd, POLLIN, 0});
  poll(p.data(), p.size(), static_cast<int>(std::clamp<int64_t>(left, 0, 20)));
  ev.drain_until(Clock::now(), &g_stop);
}

struct Scan {
  uint64_t pictures = 0, units = 0, bytes = 0;  // video
  uint64_t frames = 0, samples = 0;             // audio
};

// Reads the live inputs side by side until the stream parameters of each
// are known. Each is read as it comes, also once its own parameters are
// known: a producer writing both (one ffmpeg, two FIFOs) writes one only
// as far as the other is read.
template <class M>
bool wait_live_params(M& m, bool live_v, bool live_a, double wait_s, std::string& err) {
  const Clock::time_point begin = Clock::now();
  const Clock::time_point until = begin + std::chrono::milliseconds(static_cast<int64_t>(wait_s * 1000));
  bool told = false;
  for (;;) {
    const bool need_v = live_v && !m.video.rd.has_params(), need_a = live_a && !m.audio.rd.has_params();
    if (!need_v && !need_a) return true;
    int got = 0;
    std::vector<pollfd> fds;
    const auto step = [&](auto& s, bool need) {
      const int r = pump(s, err);
      if (r < 0) return false;
      if (r > 0) got++;
      if (s.done && need && !s.rd.has_params()) {
        err = s.in.name() + ": ended before its stream parameters";
        return false;
      }
      if (!s.done) fds.push_back({s.in.fd(), POLLIN, 0});
      return true;
    };
    if (live_v && !step(m.video, need_v)) return false;
    if (live_a && !step(m.audio, need_a)) return false;
    if (got > 0) continue;
    const bool any = need_v ? m.video.any : m.audio.any;
    const std::string name = need_v ? m.video.in.name() : m.audio.in.name();
    if (g_stop) {
      err = "interrupted while waiting for " + name;
      return false;
    }
    if (wait_s > 0 && Clock::now() >= until) {
      err = name + ": " + (any ? "no stream parameters" : "nothing") + " within " + seconds(wait_s) +
            (any ? "" : " (no writer? --wait changes the limit)");
      return false;
    }
    if (!told && !any && Clock::now() - begin >= std::chrono::seconds(1)) {
      fprintf(stderr, "skein-send: waiting for %s\n", name.c_str());
      told = true;
    }
    poll(fds.data(), fds.size(), 50);
  }
}

// ---- what is sent, and how fast ----

struct Media {
  VideoStream video;
  AudioStream audio;
  Scan scan;
  uint32_t fps_num = 25, fps_den = 1;
  const char* fps_from = "default";
  uint32_t rate = 0;
  double video_s = 0, audio_s = 0;  // files only
  const char* rate_from = "";
};

constexpr uint32_t LIVE_RATE_DEFAULT = 4000000;
// What an SDP written before a live stream announces: H.264 with its
// parameter sets in the stream (an empty VideoFile), AAC LC at 48 kHz,
// two channels.
const VideoFile LIVE_VIDEO{};
const AudioFile LIVE_AUDIO{2, 3, 48000, 2};

bool live_video(const Plan& plan, const Media& m) { return plan.video && m.video.in.live(); }
// A video file's mean rate, bits/s (0: none known).
double mean_bps(const Media& m) { return m.video_s > 0 ? m.scan.bytes * 8.0 / m.video_s : 0; }

// The video bytes a preset puts on the wire per byte of the file: RTP and
// FEC headers and the FEC parity, at no loss and with room in the rate (the
// parity controller adds a packet a block then). Measured as the UDP payload
// to the video port over the file's bytes on loopback, for files of 1.3 to
// 13 packets a picture, the largest rounded up: presets 1 and 3 2.07 to 2.23
// (1.39 for the larger pictures), preset 2 1.05 to 1.24, preset 4 1.10 to
// 1.72; the fewer packets a picture, the larger the share of its block's
// parity. Preset 0 adds only the RTP headers.
double wire_factor(uint32_t preset) {
  switch (preset) {
    case 0:
      return 1.0;
    case 2:
      return 1.25;
    case 4:
      return 1.75;
    default:
      return 2.25;
  }
}
bool live_audio(const Plan& plan, const Media& m) { return plan.audio && m.audio.in.live(); }

// Opens every input (none waits for its writer) and reads each regular
// file through; 0 or the exit status. Live inputs are not read yet.
int open_media(const Options& o, const Plan& plan, Media& m) {
  std::string err;
  const auto fail = [&err] {
    fprintf(stderr, "skein-send: %s\n", err.c_str());
    return EXIT_BAD_FILE;
  };
  if (plan.video && !m.video.in.open(o.video, err)) return fail();
  if (plan.audio && !m.audio.in.open(o.audio, err)) return fail();
  // A regular file is read through once before anything is sent: a fault
  // anywhere in it is refused before the start, and its length and mean
  // rate are known.
  if (plan.video && !m.video.in.live()) {
    m.video.rd = AnnexbReader(false);
    if (!m.video.file.scan(m.video.in, m.video.rd, err)) return fail();
    tell_cut(m.video);
    m.scan.pictures = m.video.file.count();
    m.scan.units = m.video.file.duration();
    m.scan.bytes = m.video.file.bytes();
  }
  if (plan.audio && !m.audio.in.live()) {
    m.audio.rd = AdtsReader(false);
    if (!m.audio.file.scan(m.audio.in, m.audio.rd, err)) return fail();
    tell_cut(m.audio);
    m.scan.frames = m.audio.file.count();
    m.scan.samples = m.audio.file.duration();
  }
  return 0;
}

// The live inputs' stream parameters, read side by side; 0 or the exit
// status. sdp_first: an SDP was written for them from the command line.
int live_params(const Options& o, const Plan& plan, Media& m, bool sdp_first) {
  std::string err;
  if (!wait_live_params(m, live_video(plan, m), live_audio(plan, m), o.wait_s, err)) {
    fprintf(stderr, "skein-send: %s\n", err.c_str());
    return EXIT_BAD_FILE;
  }
  const AudioFile& a = m.audio.rd.info();
  if (sdp_first && live_audio(plan, m) &&
      (a.object_type != LIVE_AUDIO.object_type || a.channels != LIVE_AUDIO.channels)) {
    fprintf(stderr,
            "skein-send: %s: AAC object type %u, %u channel(s); the SDP written before the stream announced AAC LC "
            "(object type 2), 48 kHz, 2 channels: encode it so, e.g. ffmpeg ... -c:a aac -ac 2 -ar 48000 -f adts\n",
            m.audio.in.name().c_str(), a.object_type, a.channels);
    return EXIT_BAD_FILE;
  }
  return 0;
}

// The audio clock, the frame rate and the video rate; 0 or the exit status.
int check_media(const Options& o, const Plan& plan, Media& m) {
  const AudioFile& a = m.audio.rd.info();
  if (plan.audio && m.audio.rd.has_params() && a.sample_rate != AUDIO_CLOCK) {
    const std::string in = o.audio == "-" ? "-" : o.audio;
    fprintf(stderr,
            "skein-send: %s: %u Hz audio; the library's audio clock is 48 kHz: re-encode it, e.g. ffmpeg -i %s "
            "-c:a aac -ar 48000 -f adts out.aac\n",
            m.audio.in.name().c_str(), a.sample_rate, in.c_str());
    return EXIT_BAD_FILE;
  }
  const VideoFile& v = m.video.rd.info();
  if (o.fps_num != 0) {
    m.fps_num = o.fps_num;
    m.fps_den = o.fps_den;
    m.fps_from = "--fps";
  } else if (v.fps_num != 0) {
    m.fps_num = v.fps_num;
    m.fps_den = v.fps_den;
    m.fps_from = "SPS timing";
  }
  const bool video_file = plan.video && !m.video.in.live();
  m.video_s = video_file ? m.scan.units / 2.0 * m.fps_den / m.fps_num : 0;
  m.audio_s = plan.audio && !m.audio.in.live() ? static_cast<double>(m.scan.samples) / AUDIO_CLOCK : 0;
  m.rate = o.rate;
  if (m.rate != 0) {
    m.rate_from = "--rate";
  } else if (plan.video && !video_file) {
    m.rate = LIVE_RATE_DEFAULT;
    m.rate_from = "live input: give --rate";
  } else {
    // What the frames and the preset's repair traffic need, and a quarter
    // more for the larger pictures: all of it goes out before Stop.
    m.rate = static_cast<uint32_t>(std::clamp(mean_bps(m) * wire_factor(o.preset) * 1.25, 300000.0, 2147483647.0));
    m.rate_from = !plan.video ? "default" : o.preset == 0 ? "mean + 25%" : "mean with the preset's parity + 25%";
  }
  return 0;
}

void print_plan(const Options& o, const Plan& plan, const Media& m) {
  if (plan.video) {
    const VideoFile& v = m.video.rd.info();
    const double fps = static_cast<double>(m.fps_num) / m.fps_den;
    printf("video: %s, ", m.video.in.name().c_str());
    if (v.width != 0) printf("%ux%u, ", v.width, v.height);
    if (m.video.in.live()) {
      printf("live at %.3f fps (%s)", fps, m.fps_from);
    } else {
      printf("%llu access units at %.3f fps (%s), %s, mean %.3f Mbit/s",
             static_cast<unsigned long long>(m.scan.pictures), fps, m.fps_from, seconds(m.video_s).c_str(),
             mean_bps(m) / 1e6);
    }
    // The SPS's max_num_reorder_frames.
    if (m.video.rd.has_params() && v.reorder_frames > 0)
      printf(", B-frames (reorder depth %u: sent in decode order, each stamped with its presentation time)",
             v.reorder_frames);
    printf("\n");
  }
  if (plan.audio) {
    const AudioFile& a = m.audio.rd.info();
    printf("audio: %s, ", m.audio.in.name().c_str());
    if (m.audio.rd.has_params())
      printf("AAC object type %u, %u Hz, %u channel(s), ", a.object_type, a.sample_rate, a.channels);
    if (m.audio.in.live()) {
      printf("live\n");
    } else {
      printf("%llu frames, %llu samples, %s\n", static_cast<unsigned long long>(m.scan.frames),
             static_cast<unsigned long long>(m.scan.samples), seconds(m.audio_s).c_str());
    }
  }
  printf("to %s%s:", o.address.c_str(), plan.multicast ? " (multicast)" : "");
  if (plan.video) printf(" video RTP %u RTCP %u,", plan.ports[0], plan.ports[1]);
  if (plan.audio) printf(" audio RTP %u RTCP %u,", plan.ports[2], plan.ports[3]);
  printf(" mode %u, preset %u", plan.mode, o.preset);
  if (plan.video) printf(", video rate %.3f Mbit/s (%s)", m.rate / 1e6, m.rate_from);
  const bool live = (plan.video && m.video.in.live()) || (plan.audio && m.audio.in.live());
  printf(", %s%s\n", o.fast ? "as fast as the library takes them" : "real time", live ? ", live input as it arrives" : "");
  printf("preset %u: %s\n", o.preset, preset_note(o.preset));
  // The rate is the ceiling of all the video sent; the library bends it
  // for frames that come late at the receiver, and a file above it makes
  // every frame late.
  if (o.rate != 0 && mean_bps(m) > o.rate) {
    printf(
        "warning: the video file's mean rate %.3f Mbit/s is above --rate %.3f Mbit/s: that rate cannot carry "
        "it in time, so frames late at the receiver go out at once and the video goes out above --rate (give a "
        "--rate above the file's, or re-encode it at the rate)\n",
        mean_bps(m) / 1e6, o.rate / 1e6);
  }
}

// Writes --sdp. A live input's medium is described from the command line
// alone (LIVE_VIDEO, LIVE_AUDIO), so the SDP is there before its stream.
int write_sdp(const Options& o, const Plan& plan, const Media& m) {
  if (o.sdp.empty()) return 0;
  SdpParams sp;
  sp.address = o.address;
  sp.preset = o.preset;
  sp.ipv6 = plan.ipv6;
  sp.multicast = plan.multicast;
  sp.video_port = plan.ports[0];
  sp.video_rtcp = plan.ports[1];
  sp.audio_port = plan.ports[2];
  sp.audio_rtcp = plan.ports[3];
  sp.video = !plan.video ? nullptr : m.video.in.live() ? &LIVE_VIDEO : &m.video.rd.info();
  sp.audio = !plan.audio ? nullptr : m.audio.in.live() ? &LIVE_AUDIO : &m.audio.rd.info();
  const std::string text = make_sdp(sp);
  FILE* f = fopen(o.sdp.c_str(), "w");
  if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) {
    fprintf(stderr, "skein-send: cannot write %s: %s\n", o.sdp.c_str(), strerror(errno));
    return EXIT_BAD_FILE;
  }
  const bool live = live_video(plan, m) || live_audio(plan, m);
  printf("sdp: %s%s\n", o.sdp.c_str(), live ? " (the live media from the command line, before their stream)" : "");
  fflush(stdout);
  return 0;
}

// ---- sending ----

// The sizes of the latest frames a medium's pushes took: those Stop drops
// are the latest ones (it sends in order), and their bytes did not leave.
// Stop drops at most what the library queues, far fewer frames than kept.
struct RecentSizes {
  static constexpr size_t KEEP = 65536;
  std::deque<uint32_t> sizes;
  void add(size_t n) {
    sizes.push_back(static_cast<uint32_t>(n));
    if (sizes.size() > KEEP) sizes.pop_front();
  }
  uint64_t last_bytes(size_t frames) const {
    uint64_t b = 0;
    for (size_t i = 0; i < frames && i < sizes.size(); i++) b += sizes[sizes.size() - 1 - i];
    return b;
  }
};

struct Totals {
  size_t video_frames = 0, audio_frames = 0;  // pushed
  size_t video_read = 0, audio_read = 0;
  uint64_t video_bytes = 0, audio_bytes = 0;
  RecentSizes video_sizes, audio_sizes;
  size_t video_refused = 0, audio_refused = 0;
  size_t retried = 0;  // pushes made again after a refusal (--fast)
  double late_max_ms = 0;  // push after its due time (real time only, files)
  bool timed = false;      // a file's frame was pushed by its due time
  double push_max_ms = 0;  // longest push call
  double push_sum_ms = 0;
};

// How far a live input is read ahead of what is sent.
constexpr size_t LIVE_AHEAD_PICTURES = 64, LIVE_AHEAD_FRAMES = 256;

// Pushes every frame of the inputs in time; 0, or EXIT_BAD_FILE after an
// input fault (printed).
// With --fast, how long a refused push is tried again: the packet ring
// between the push and the send path fills when pushes outrun it, and
// drains within milliseconds; at presets 1-4 pushes that run ahead of
// their stream are refused while the send path holds more than it sends
// in the receiver's buffer time, and taken again as the shaper sends.
constexpr auto FAST_RETRY_FOR = std::chrono::seconds(2);
constexpr auto FAST_RETRY_FIRST = std::chrono::milliseconds(1), FAST_RETRY_MAX = std::chrono::milliseconds(64);

// Ends early once watch says that no send goes through.
int stream(void* tx, const Options& o, const Plan& plan, Media& m, Events& events, SendWatch& watch, Totals& t,
           const std::string& log_path) {
  const bool live_v = plan.video && m.video.in.live(), live_a = plan.audio && m.audio.in.live();
  // Half-frame units of the video clock. A file's picture goes out when
  // the latest presentation time so far is due, as a live encoder hands
  // them over: a P-picture when it is taken, the B-pictures before it in
  // presentation order right after it.
  uint64_t latest_units = 0;
  const auto unit_us = [&](uint64_t units) {
    return std::chrono::microseconds(static_cast<int64_t>(units * 1000000ull * m.fps_den / (2ull * m.fps_num)));
  };
  const auto video_ts = [&](uint64_t units) { return units * VIDEO_CLOCK * m.fps_den / (2ull * m.fps_num); };
  Picture pic;
  AudioFrame frame;
  const uint8_t* pic_bytes = nullptr;  // pic's bytes, frame's
  const uint8_t* frame_bytes = nullptr;
  bool have_pic = false, have_frame = false;
  uint64_t audio_ts = 0;  // samples before `frame`
  double pos_s = 0;
  std::vector<int> live_fds;
  const Clock::time_point t0 = Clock::now();
  Clock::time_point next_progress = t0 + std::chrono::seconds(1);
  std::string err;
  while (!g_stop && !watch.failed(Clock::now())) {
    // A live input is read ahead as it comes, up to a bound; past it only
    // while the other medium has no frame to send, so that a producer of
    // both (one ffmpeg, two FIFOs) never stalls on the medium not read.
    const bool ahead_v = live_v && !m.video.done &&
                         (m.video.rd.queued() < LIVE_AHEAD_PICTURES || (plan.audio && !have_frame));
    const bool ahead_a = live_a && !m.audio.done &&
                         (m.audio.rd.queued() < LIVE_AHEAD_FRAMES || (plan.video && !have_pic));
    if (ahead_v && pump(m.video, err) < 0) break;
    if (ahead_a && pump(m.audio, err) < 0) break;
    // The next frame of each medium, as far as it has arrived.
    if (plan.video && !have_pic) have_pic = next_unit(m.video, pic, pic_bytes, err);
    if (!err.empty()) break;
    if (plan.audio && !have_frame) have_frame = next_unit(m.audio, frame, frame_bytes, err);
    if (!err.empty()) break;
    const bool video_end = !plan.video || (!have_pic && m.video.done);
    const bool audio_end = !plan.audio || (!have_frame && m.audio.done);
    if (video_end && audio_end) break;
    const Clock::time_point now = Clock::now();
    const Clock::time_point never = Clock::time_point::max();
    // A live input's frames go out as they arrive, but not ahead of the
    // stream's own clock: a producer faster than real time is sent in
    // real time.
    // Each frame's time on the stream's clock.
    const Clock::time_point at_v = t0 + unit_us(std::max(latest_units, pic.pts_units));
    const Clock::time_point at_a = t0 + std::chrono::microseconds(audio_ts * 1000000 / AUDIO_CLOCK);
    const Clock::time_point due_v = !have_pic ? never : o.fast ? now : at_v;
    const Clock::time_point due_a = !have_frame ? never : o.fast ? now : at_a;
    live_fds.clear();
    if (ahead_v || (live_v && !have_pic && !m.video.done)) live_fds.push_back(m.video.in.fd());
    if (ahead_a || (live_a && !have_frame && !m.audio.done)) live_fds.push_back(m.audio.in.fd());
    // A file's next frame waits for the other file's earlier one.
    const bool wait_v = plan.video && !have_pic && !m.video.done && !live_v;
    const bool wait_a = plan.audio && !have_frame && !m.audio.done && !live_a;
    const Clock::time_point when = std::min(due_v, due_a);
    if (when == never || wait_v || wait_a || when > now) {
      wait_inputs(events, live_fds, when == never ? now + std::chrono::milliseconds(20) : when);
      continue;
    }
    // With --fast both are due now: the earlier on the stream's clock goes
    // first, so neither medium waits for the other's end while the library
    // holds the pushes to its rate.
    const bool is_video = o.fast && have_pic && have_frame ? at_v <= at_a : due_v <= due_a;
    const Clock::time_point start = Clock::now();
    // A live input's frames go out as they come: only a file's are late.
    if (!o.fast && !(is_video ? live_v : live_a)) {
      t.late_max_ms = std::max(t.late_max_ms, std::chrono::duration<double, std::milli>(start - when).count());
      t.timed = true;
    }
    const auto push = [&] {
      return is_video ? RtpTransmitter_PushEncodedVideoFrameWithFormat(tx, pic_bytes, static_cast<int32_t>(pic.length),
                                                                       video_ts(pic.pts_units), RTP_FORMAT_ANNEXB)
                      : RtpTransmitter_PushEncodedAudioFrame(tx, frame_bytes, static_cast<int32_t>(frame.length),
                                                             audio_ts);
    };
    bool ok = push();
    // The push call itself, not the pauses of pushing again.
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    bool retried = false;
    if (!ok && o.fast) {
      // As fast as the library takes them: a full ring takes the frame
      // once the send path has read it.
      retried = true;
      const Clock::time_point give_up = Clock::now() + FAST_RETRY_FOR;
      std::chrono::milliseconds pause = FAST_RETRY_FIRST;
      while (!ok && !g_stop && Clock::now() < give_up) {
        events.drain_until(std::min(give_up, Clock::now() + pause), &g_stop);
        pause = std::min(pause * 2, FAST_RETRY_MAX);
        ok = push();
        t.retried++;
      }
    }
    if (ok) watch.pushed(is_video, is_video ? pic.length : frame.length);
    size_t index;
    if (is_video) {
      (ok ? t.video_frames : t.video_refused)++;
      if (ok) {
        t.video_bytes += pic.length;
        t.video_sizes.add(pic.length);
      }
      index = ++t.video_read;
      latest_units = std::max(latest_units, pic.pts_units);
      pos_s = std::max(pos_s, static_cast<double>(latest_units) * m.fps_den / (2.0 * m.fps_num));
      have_pic = false;
    } else {
      (ok ? t.audio_frames : t.audio_refused)++;
      if (ok) {
        t.audio_bytes += frame.length;
        t.audio_sizes.add(frame.length);
      }
      index = ++t.audio_read;
      audio_ts += frame.samples;
      pos_s = std::max(pos_s, static_cast<double>(audio_ts) / AUDIO_CLOCK);
      have_frame = false;
    }
    t.push_max_ms = std::max(t.push_max_ms, took);
    t.push_sum_ms += took;
    if (!ok && t.video_refused + t.audio_refused <= 10) {
      const size_t bytes = is_video ? pic.length : frame.length;
      printf("refused: %s frame %zu (%zu bytes)\n", is_video ? "video" : "audio", index, bytes);
      fflush(stdout);
      fprintf(stderr, "skein-send: the library refused %s frame %zu (%zu bytes)%s: %s\n", is_video ? "video" : "audio",
              index, bytes, retried ? ", pushed again for 2 s" : "", refusal_reason(o, log_path).c_str());
    }
    events.drain_until(Clock::now(), &g_stop);
    if (!o.quiet && Clock::now() >= next_progress) {
      next_progress += std::chrono::seconds(1);
      printf("progress: %.1f", pos_s);
      if (m.video_s > 0 || m.audio_s > 0) printf("/%.1f", std::max(m.video_s, m.audio_s));
      printf(" s");
      if (plan.video) {
        printf(", video %zu", t.video_read);
        if (!live_v) printf("/%llu", static_cast<unsigned long long>(m.scan.pictures));
      }
      if (plan.audio) {
        printf(", audio %zu", t.audio_read);
        if (!live_a) printf("/%llu", static_cast<unsigned long long>(m.scan.frames));
      }
      printf("\n");
    }
  }
  if (!err.empty()) {
    fprintf(stderr, "skein-send: %s\n", err.c_str());
    return EXIT_BAD_FILE;
  }
  if (plan.video && m.video.rd.order_faults() != 0)
    printf("warning: %llu pictures presented out of their order count (the stream reorders deeper than its SPS says)\n",
           static_cast<unsigned long long>(m.video.rd.order_faults()));
  return 0;
}

// One medium of the sent: line: the frames (and their bytes) that left,
// of those read, and those its pushes handed over that Stop dropped.
void print_sent(const char* name, size_t taken, size_t read, uint64_t bytes, const RecentSizes& sizes,
                const Events& events, bool video) {
  uint32_t dropped = 0;
  const bool told = events.dropped_at_stop(video, &dropped);
  const size_t lost = std::min<size_t>(dropped, taken);
  printf(" %s %zu/%zu frames %llu bytes", name, taken - lost, read,
         static_cast<unsigned long long>(bytes - std::min(bytes, sizes.last_bytes(lost))));
  if (told && dropped != 0) printf(" (%u more taken, dropped at Stop)", dropped);
  printf(",");
}

void print_totals(const Plan& plan, const Totals& t, double took_s, bool fast, const Events& events) {
  const size_t pushes = t.video_frames + t.video_refused + t.audio_frames + t.audio_refused;
  printf("sent:");
  if (plan.video) print_sent("video", t.video_frames, t.video_read, t.video_bytes, t.video_sizes, events, true);
  if (plan.audio) print_sent("audio", t.audio_frames, t.audio_read, t.audio_bytes, t.audio_sizes, events, false);
  printf(" refused %zu,", t.video_refused + t.audio_refused);
  if (t.retried != 0) printf(" pushed again %zu times after a refusal (--fast),", t.retried);
  printf(" in %.2f s; push call mean %.3f ms max %.3f ms, ", took_s, pushes ? t.push_sum_ms / pushes : 0.0, t.push_max_ms);
  if (fast) {
    printf("no frame due times (--fast)\n");
  } else if (!t.timed) {
    printf("late: not measured for live input (its frames go out as they come)\n");
  } else {
    printf("late max %.3f ms (the latest push after its frame was due by the stream's clock)\n", t.late_max_ms);
  }
}

// Frames the library took that went nowhere, and why.
void print_unsent(const Plan& plan, size_t video, uint64_t video_bytes, size_t audio, uint64_t audio_bytes,
                  const std::string& why) {
  printf("not sent:");
  if (plan.video) printf(" video %zu frames %llu bytes,", video, static_cast<unsigned long long>(video_bytes));
  if (plan.audio) printf(" audio %zu frames %llu bytes,", audio, static_cast<unsigned long long>(audio_bytes));
  printf(" %s\n", why.c_str());
}

RtpTransmitterParams transmitter_params(const Options& o, const Plan& plan, uint32_t rate) {
  RtpTransmitterParams params{};
  memcpy(params.address, o.address.c_str(), o.address.size() + 1);
  params.video_bps = rate;
  params.multicast = plan.multicast ? 1 : 0;
  for (int i = 0; i < 4; i++) params.ports[i] = plan.ports[i];
  params.mode = plan.mode;
  params.qos_preset = o.preset;
  params.log_level = o.log_level;
  params.test_mode = o.test_mode;
  return params;
}

void catch_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (int rc = parse_args(argc, argv, o); rc != 0) return rc;
  Plan plan;
  if (int rc = check_args(o, plan); rc != 0) return rc;
  catch_signals();
  Media m;
  if (int rc = open_media(o, plan, m); rc != 0) return g_stop ? exit_interrupted() : rc;
  // A receiver opens the SDP before the stream starts: for live inputs it
  // is written before they are read, and a dry run does not read them.
  const bool live = live_video(plan, m) || live_audio(plan, m);
  if (live) {
    if (int rc = write_sdp(o, plan, m); rc != 0) return rc;
    if (!o.dry_run) {
      if (int rc = live_params(o, plan, m, !o.sdp.empty()); rc != 0) return g_stop ? exit_interrupted() : rc;
    }
  }
  if (int rc = check_media(o, plan, m); rc != 0) return rc;
  print_plan(o, plan, m);
  if (!live) {
    if (int rc = write_sdp(o, plan, m); rc != 0) return rc;
  }
  if (o.dry_run) return 0;

  Events events;
  events.set_media(plan.video, plan.audio);
  const RtpCallbackTable cb = events.table();
  const RtpTransmitterParams params = transmitter_params(o, plan, m.rate);
  fflush(stdout);
  Skein_Initialize();
  void* tx = nullptr;
  if (!RtpTransmitter_Create(&tx, &cb)) {
    fprintf(stderr, "skein-send: RtpTransmitter_Create failed\n");
    Skein_Shutdown();
    return EXIT_BAD_FILE;
  }
  if (!o.log_folder.empty()) RtpTransmitter_SetLogFolder(tx, o.log_folder.c_str());
  // Seconds: the log's change time is compared at that grain.
  const time_t start_at = time(nullptr) - 1;
  if (!RtpTransmitter_Start(tx, &params)) {
    fprintf(stderr, "skein-send: RtpTransmitter_Start failed toward %s\n", o.address.c_str());
    RtpTransmitter_Delete(tx);
    Skein_Shutdown();
    print_log_tail(o, start_at);
    return EXIT_BAD_FILE;
  }
  printf("started\n");
  const std::string log_path = print_log_place(o, start_at);
  fflush(stdout);

  Totals t;
  SendWatch watch;
  watch.set_peer(o.address, static_cast<uint16_t>(plan.video ? plan.ports[0] : plan.ports[2]));
  events.watch_sends(&watch);
  const Clock::time_point t0 = Clock::now();
  const int input_rc = stream(tx, o, plan, m, events, watch, t, log_path);
  const double took_s = std::chrono::duration<double>(Clock::now() - t0).count();
  // The send path may still hold the last frames (shaper, FEC blocks).
  const Clock::time_point tail_end = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(o.tail_s * 1000));
  while (!g_stop && input_rc == 0 && !watch.failed(Clock::now()) && Clock::now() < tail_end)
    events.drain_until(std::min(tail_end, Clock::now() + SendWatch::PROBE_EVERY), &g_stop);
  const bool interrupted = g_stop != 0;
  const bool gave_up = !interrupted && watch.failed(Clock::now());
  if (interrupted) printf("interrupted: stopping\n");
  if (gave_up)
    printf("stopping: no send went through for %.1f s (%s)\n", watch.failed_for_s(), strerror(watch.error()));
  const bool stopped = RtpTransmitter_Stop(tx);
  RtpTransmitter_Delete(tx);
  Skein_Shutdown();
  events.drain_until(Clock::now(), nullptr);
  if (events.dropped() != 0)
    printf("callbacks: %llu not printed (queue full)\n", static_cast<unsigned long long>(events.dropped()));
  // Never "sent" for what went nowhere.
  const bool nothing_out = events.send_errors() != 0 && events.first_sent() == 0;
  if (nothing_out) {
    print_unsent(plan, t.video_frames, t.video_bytes, t.audio_frames, t.audio_bytes,
                 "pushed; none went out: " + std::string(strerror(events.first_errno())));
  } else if (gave_up) {
    Totals sent = t;
    sent.video_frames -= watch.unsent_frames(true);
    sent.video_bytes -= watch.unsent_bytes(true);
    sent.audio_frames -= watch.unsent_frames(false);
    sent.audio_bytes -= watch.unsent_bytes(false);
    print_totals(plan, sent, took_s, o.fast, events);
    print_unsent(plan, watch.unsent_frames(true), watch.unsent_bytes(true), watch.unsent_frames(false),
                 watch.unsent_bytes(false),
                 "pushed while no send went through: " + std::string(strerror(watch.error())));
  } else {
    print_totals(plan, t, took_s, o.fast, events);
  }
  fflush(stdout);
  if (!stopped) {
    fprintf(stderr, "skein-send: RtpTransmitter_Stop failed\n");
    return EXIT_BAD_FILE;
  }
  if (events.send_errors() != 0)
    printf("send errors: %u notice(s), the first: %s\n", events.send_errors(), strerror(events.first_errno()));
  if (interrupted) return exit_interrupted();
  if (input_rc != 0) return input_rc;
  if (nothing_out) {
    fprintf(stderr, "skein-send: nothing could be sent to %s: %s\n", o.address.c_str(), strerror(events.first_errno()));
    return EXIT_NOT_SENT;
  }
  if (gave_up) {
    fprintf(stderr, "skein-send: sending to %s failed for %.1f s: %s\n", o.address.c_str(), watch.failed_for_s(),
            strerror(watch.error()));
    return EXIT_NOT_SENT;
  }
  const size_t refused = t.video_refused + t.audio_refused;
  if (refused != 0 && !o.refused_ok) {
    fprintf(stderr, "skein-send: the library refused %zu push(es) (--allow-refused exits 0 anyway)\n", refused);
    return EXIT_REFUSED;
  }
  return 0;
}
