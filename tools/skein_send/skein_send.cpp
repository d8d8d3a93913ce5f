// skein-send: streams an Annex-B H.264 file and an ADTS AAC file through
// libSkein to an RTP receiver, as a host application would: only the
// library's public header, the library loaded as libSkein.so.
//
// Threads: the main thread reads the files, paces and pushes the frames and
// prints. The library's callbacks run on its own threads: they only queue
// what they were given, and the main thread prints it between pushes.
#include <arpa/inet.h>
#include <dirent.h>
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
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "interface/libSkein.h"
#include "tools/skein_send/media_file.h"
#include "tools/skein_send/sdp.h"

namespace {

using namespace skein_send;
using Clock = std::chrono::steady_clock;

constexpr int EXIT_BAD_FILE = 1;  // also a failed start
constexpr int EXIT_BAD_ARGS = 2;
constexpr int EXIT_INTERRUPTED = 130;
constexpr uint32_t AUDIO_CLOCK = 48000;
constexpr uint32_t VIDEO_CLOCK = 90000;

volatile sig_atomic_t g_stop = 0;

// First Ctrl-C: stop cleanly. A second one while the stop hangs: leave now.
extern "C" void on_signal(int) {
  if (g_stop) _exit(EXIT_INTERRUPTED);
  g_stop = 1;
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
  bool fast = false, dry_run = false, quiet = false;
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
      {"--video", "FILE", "Annex-B H.264 stream; one push per access unit", text(o.video)},
      {"--audio", "FILE", "ADTS AAC stream at 48 kHz; one push per ADTS frame", text(o.audio)},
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
       "receivers decode every picture but warn about the parity (ffmpeg: a few decode errors); 2 FEC, NACK "
       "retransmission and shaper, 4 every guard with adaptive rate: standard receivers decode no picture, "
       "receive with skein-farend receive",
       [&o](const char* s) { return parse_u32(s, 0, 4, o.preset); }},
      {"--rate", "BPS", "video bit rate in bits/s, k or M allowed (default: the file's mean rate + 25%, at least 300k)",
       [&o](const char* s) { return parse_rate(s, o.rate); }},
      {"--fps", "RATE", "video frame rate: 25, 29.97 or 30000/1001 (default: the SPS timing, else 25)",
       [&o](const char* s) { return parse_fps(s, o.fps_num, o.fps_den); }},
      {"--fast", nullptr, "push as fast as the library takes the frames instead of in real time",
       [&o](const char*) { return o.fast = true; }},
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
          "Streams H.264 and AAC through libSkein over RTP to a receiver, at the files'\n"
          "frame rates (90 kHz video and 48 kHz audio timestamps), and prints the\n"
          "library's callbacks as they come. Ctrl-C stops cleanly.\n\n");
  for (const auto& o : opts) {
    std::string head = std::string(o.name) + (o.arg != nullptr ? std::string(" ") + o.arg : "");
    fprintf(f, "  %-22s %s\n", head.c_str(), o.help);
  }
  fprintf(f,
          "\nExit status: 0 sent, 1 unreadable or malformed file or failed start, 2 bad\n"
          "arguments, 130 stopped by Ctrl-C.\n");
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

// ---- callbacks: queued on the library's threads, printed on main ----

struct Event {
  enum Kind { STATS, RATE, INTRA, NOTICE } kind;
  RtpSendStats stats;
  uint32_t value;
};

struct Events {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Event> q;  // bounded: a stalled printer drops, never blocks the library
  uint64_t dropped = 0;
  void put(const Event& e) {
    {
      std::lock_guard<std::mutex> lk(m);
      if (q.size() < 1024) {
        q.push_back(e);
      } else {
        dropped++;
      }
    }
    cv.notify_one();
  }
};

void cb_rate(uint32_t bps, void* user) { static_cast<Events*>(user)->put({Event::RATE, {}, bps}); }
void cb_intra(void* user) { static_cast<Events*>(user)->put({Event::INTRA, {}, 0}); }
void cb_stats(const RtpSendStats* s, void* user) { static_cast<Events*>(user)->put({Event::STATS, *s, 0}); }
void cb_notice(uint32_t code, void* user) { static_cast<Events*>(user)->put({Event::NOTICE, {}, code}); }

const char* notice_name(uint32_t code) {
  switch (code) {
    case RTP_NOTICE_LOWRATE_RESTART:
      return "LOWRATE_RESTART (media sent again)";
    case RTP_NOTICE_LOWRATE_STOP:
      return "LOWRATE_STOP (media stopped: link rate too low)";
    case RTP_NOTICE_CHANNEL_GOOD:
      return "CHANNEL_GOOD";
    case RTP_NOTICE_CHANNEL_BAD:
      return "CHANNEL_BAD";
    case RTP_NOTICE_CHANNEL_VERYBAD:
      return "CHANNEL_VERYBAD";
    case RTP_NOTICE_FIRST_SENT:
      return "FIRST_SENT (a medium's first packet went out)";
    case RTP_NOTICE_FIRST_PACKET:
      return "FIRST_PACKET (first RTCP from the receiver)";
    case RTP_NOTICE_NO_PACKET:
      return "NO_PACKET (nothing from the receiver for 15 s)";
    default:
      return nullptr;
  }
}

double mbps(uint32_t bps) { return bps / 1e6; }

void print_event(const Event& e) {
  switch (e.kind) {
    case Event::STATS: {
      const RtpSendStats& s = e.stats;
      printf("stats: send %.3f Mbit/s, parity %.3f, retrans %.3f, target %.3f Mbit/s, rtt %.1f ms, loss ip %.2f%% "
             "decoder %.2f%%\n",
             mbps(s.send_bps), mbps(s.parity_bps), mbps(s.retrans_bps), mbps(s.target_bps), s.rtt_us / 1000.0,
             s.ip_loss * 100.0, s.decoder_loss * 100.0);
      break;
    }
    case Event::RATE:
      printf("encoder rate: %.3f Mbit/s\n", mbps(e.value));
      break;
    case Event::INTRA:
      printf("intra request: the receiver asked for an IDR picture\n");
      break;
    case Event::NOTICE: {
      const char* n = notice_name(e.value);
      if (n != nullptr) {
        printf("notice: %s\n", n);
      } else {
        printf("notice: 0x%08X\n", e.value);
      }
      break;
    }
  }
}

// Prints what the callbacks queued; waits for more until `until`.
void drain_until(Events& ev, Clock::time_point until) {
  std::unique_lock<std::mutex> lk(ev.m);
  for (;;) {
    while (!ev.q.empty()) {
      const Event e = ev.q.front();
      ev.q.pop_front();
      lk.unlock();
      print_event(e);
      lk.lock();
    }
    fflush(stdout);
    if (g_stop || Clock::now() >= until) return;
    // Short waits: a Ctrl-C is seen within 50 ms.
    ev.cv.wait_until(lk, std::min(until, Clock::now() + std::chrono::milliseconds(50)));
  }
}

// ---- the debug log, for a failed start ----

std::string newest_log(const std::string& folder) {
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return "";
  std::string best;
  time_t best_t = 0;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n.rfind("tulo_tx_", 0) != 0 || n.size() < 10 || n.substr(n.size() - 10) != "_dblog.txt") continue;
    struct stat st;
    const std::string path = folder + "/" + n;
    if (stat(path.c_str(), &st) == 0 && (best.empty() || st.st_mtime >= best_t)) {
      best = path;
      best_t = st.st_mtime;
    }
  }
  closedir(d);
  return best;
}

void print_log_tail(const std::string& folder) {
  const std::string path = folder.empty() ? "" : newest_log(folder);
  if (path.empty()) {
    fprintf(stderr, "skein-send: the library's debug log says why%s\n",
            folder.empty() ? " (--log-folder DIR puts it in DIR)" : "");
    return;
  }
  std::ifstream f(path);
  std::deque<std::string> last;
  for (std::string line; std::getline(f, line);) {
    last.push_back(line);
    if (last.size() > 8) last.pop_front();
  }
  fprintf(stderr, "skein-send: the end of %s:\n", path.c_str());
  for (const auto& l : last) fprintf(stderr, "  %s\n", l.c_str());
}

// ---- sending ----

struct Totals {
  size_t video_frames = 0, audio_frames = 0;
  uint64_t video_bytes = 0, audio_bytes = 0;
  size_t video_refused = 0, audio_refused = 0;
  double late_max_ms = 0;   // push after its due time (real time only)
  double push_max_ms = 0;   // longest push call
  double push_sum_ms = 0;
};

std::string seconds(double s) {
  char b[32];
  snprintf(b, sizeof b, "%.2f s", s);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (int rc = parse_args(argc, argv, o); rc != 0) return rc;
  Plan plan;
  if (int rc = check_args(o, plan); rc != 0) return rc;

  VideoFile video;
  AudioFile audio;
  std::string err;
  if ((plan.video && !load_video(o.video, video, err)) || (plan.audio && !load_audio(o.audio, audio, err))) {
    fprintf(stderr, "skein-send: %s\n", err.c_str());
    return EXIT_BAD_FILE;
  }
  if (plan.audio && audio.sample_rate != AUDIO_CLOCK) {
    fprintf(stderr, "skein-send: %s: %u Hz audio; the library's audio clock is 48 kHz (encode with -ar 48000)\n",
            o.audio.c_str(), audio.sample_rate);
    return EXIT_BAD_FILE;
  }
  uint32_t fps_num = o.fps_num, fps_den = o.fps_den;
  const char* fps_from = "--fps";
  if (fps_num == 0) {
    fps_num = video.fps_num != 0 ? video.fps_num : 25;
    fps_den = video.fps_num != 0 ? video.fps_den : 1;
    fps_from = video.fps_num != 0 ? "SPS timing" : "default";
  }
  const double fps = static_cast<double>(fps_num) / fps_den;
  const double video_s = plan.video ? video.aus.size() / fps : 0;
  const double audio_s = plan.audio ? static_cast<double>(audio.samples) / AUDIO_CLOCK : 0;
  const double video_mean_bps = video_s > 0 ? video.data.size() * 8.0 / video_s : 0;
  uint32_t rate = o.rate;
  if (rate == 0)
    rate = static_cast<uint32_t>(std::clamp(video_mean_bps * 1.25, 300000.0, 2147483647.0));

  if (plan.video)
    printf("video: %s, %ux%u, %zu access units at %.3f fps (%s), %s, mean %.3f Mbit/s\n", o.video.c_str(),
           video.width, video.height, video.aus.size(), fps, fps_from, seconds(video_s).c_str(), video_mean_bps / 1e6);
  if (plan.audio)
    printf("audio: %s, AAC object type %u, %u Hz, %u channel(s), %zu frames, %llu samples, %s\n", o.audio.c_str(),
           audio.object_type, audio.sample_rate, audio.channels, audio.frames.size(),
           static_cast<unsigned long long>(audio.samples), seconds(audio_s).c_str());
  printf("to %s%s:", o.address.c_str(), plan.multicast ? " (multicast)" : "");
  if (plan.video) printf(" video RTP %u RTCP %u,", plan.ports[0], plan.ports[1]);
  if (plan.audio) printf(" audio RTP %u RTCP %u,", plan.ports[2], plan.ports[3]);
  printf(" mode %u, preset %u, video rate %.3f Mbit/s, %s\n", plan.mode, o.preset, rate / 1e6,
         o.fast ? "as fast as the library takes them" : "real time");
  printf("preset %u: %s\n", o.preset, preset_note(o.preset));

  if (!o.sdp.empty()) {
    SdpParams sp;
    sp.address = o.address;
    sp.preset = o.preset;
    sp.ipv6 = plan.ipv6;
    sp.multicast = plan.multicast;
    sp.video_port = plan.ports[0];
    sp.video_rtcp = plan.ports[1];
    sp.audio_port = plan.ports[2];
    sp.audio_rtcp = plan.ports[3];
    sp.video = plan.video ? &video : nullptr;
    sp.audio = plan.audio ? &audio : nullptr;
    const std::string text = make_sdp(sp);
    FILE* f = fopen(o.sdp.c_str(), "w");
    if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) {
      fprintf(stderr, "skein-send: cannot write %s: %s\n", o.sdp.c_str(), strerror(errno));
      return EXIT_BAD_FILE;
    }
    printf("sdp: %s\n", o.sdp.c_str());
  }
  if (o.dry_run) return 0;

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Events events;
  RtpCallbackTable cb{};
  cb.on_encoder_rate = cb_rate;
  cb.on_intra_request = cb_intra;
  cb.on_send_stats = cb_stats;
  cb.on_notice = cb_notice;
  cb.user = &events;

  RtpTransmitterParams params{};
  memcpy(params.address, o.address.c_str(), o.address.size() + 1);
  params.video_bps = rate;
  params.multicast = plan.multicast ? 1 : 0;
  for (int i = 0; i < 4; i++) params.ports[i] = plan.ports[i];
  params.mode = plan.mode;
  params.qos_preset = o.preset;
  params.log_level = o.log_level;
  params.test_mode = o.test_mode;

  fflush(stdout);
  Skein_Initialize();
  void* tx = nullptr;
  if (!RtpTransmitter_Create(&tx, &cb)) {
    fprintf(stderr, "skein-send: RtpTransmitter_Create failed\n");
    Skein_Shutdown();
    return EXIT_BAD_FILE;
  }
  if (!o.log_folder.empty()) RtpTransmitter_SetLogFolder(tx, o.log_folder.c_str());
  if (!RtpTransmitter_Start(tx, &params)) {
    fprintf(stderr, "skein-send: RtpTransmitter_Start failed toward %s\n", o.address.c_str());
    RtpTransmitter_Delete(tx);
    Skein_Shutdown();
    print_log_tail(o.log_folder);
    return EXIT_BAD_FILE;
  }
  printf("started\n");
  fflush(stdout);

  Totals t;
  const size_t nv = plan.video ? video.aus.size() : 0, na = plan.audio ? audio.frames.size() : 0;
  const auto video_ts = [&](size_t i) { return static_cast<uint64_t>(i) * VIDEO_CLOCK * fps_den / fps_num; };
  uint64_t audio_ts = 0;  // samples before frame ai
  const Clock::time_point t0 = Clock::now();
  const auto due = [&](uint64_t ts, uint32_t clock) {
    return t0 + std::chrono::microseconds(static_cast<int64_t>(ts * 1000000 / clock));
  };
  Clock::time_point next_progress = t0 + std::chrono::seconds(1);
  const double media_s = std::max(video_s, audio_s);
  size_t vi = 0, ai = 0;
  while (!g_stop && (vi < nv || ai < na)) {
    const bool is_video = vi < nv && (ai >= na || video_ts(vi) * AUDIO_CLOCK <= audio_ts * VIDEO_CLOCK);
    const Clock::time_point when = is_video ? due(video_ts(vi), VIDEO_CLOCK) : due(audio_ts, AUDIO_CLOCK);
    if (!o.fast) drain_until(events, when);
    if (g_stop) break;
    const Clock::time_point start = Clock::now();
    if (!o.fast) t.late_max_ms = std::max(t.late_max_ms, std::chrono::duration<double, std::milli>(start - when).count());
    bool ok;
    if (is_video) {
      const Span& s = video.aus[vi];
      ok = RtpTransmitter_PushEncodedVideoFrameWithFormat(tx, video.data.data() + s.off, static_cast<int32_t>(s.len),
                                                          video_ts(vi), RTP_FORMAT_ANNEXB);
      (ok ? t.video_frames : t.video_refused)++;
      if (ok) t.video_bytes += s.len;
      vi++;
    } else {
      const Span& s = audio.frames[ai];
      ok = RtpTransmitter_PushEncodedAudioFrame(tx, audio.data.data() + s.off, static_cast<int32_t>(s.len), audio_ts);
      (ok ? t.audio_frames : t.audio_refused)++;
      if (ok) t.audio_bytes += s.len;
      audio_ts += audio.frame_samples[ai];
      ai++;
    }
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    t.push_max_ms = std::max(t.push_max_ms, took);
    t.push_sum_ms += took;
    if (!ok && t.video_refused + t.audio_refused <= 10)
      printf("refused: %s frame %zu\n", is_video ? "video" : "audio", is_video ? vi : ai);
    if (o.fast) drain_until(events, Clock::now());
    if (!o.quiet && Clock::now() >= next_progress) {
      next_progress += std::chrono::seconds(1);
      const double pos = std::max(nv ? video_ts(vi) / double(VIDEO_CLOCK) : 0.0, na ? audio_ts / double(AUDIO_CLOCK) : 0.0);
      printf("progress: %.1f/%.1f s, video %zu/%zu, audio %zu/%zu\n", pos, media_s, vi, nv, ai, na);
    }
  }
  const double took_s = std::chrono::duration<double>(Clock::now() - t0).count();
  // The send path may still hold the last frames (shaper, FEC blocks).
  if (!g_stop) drain_until(events, Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(o.tail_s * 1000)));
  const bool interrupted = g_stop != 0;
  if (interrupted) printf("interrupted: stopping\n");
  const bool stopped = RtpTransmitter_Stop(tx);
  RtpTransmitter_Delete(tx);
  Skein_Shutdown();
  drain_until(events, Clock::now());
  if (events.dropped != 0) printf("callbacks: %llu not printed (queue full)\n", static_cast<unsigned long long>(events.dropped));
  const size_t pushes = t.video_frames + t.video_refused + t.audio_frames + t.audio_refused;
  printf("sent: video %zu/%zu frames %llu bytes, audio %zu/%zu frames %llu bytes, refused %zu, in %.2f s; "
         "push mean %.3f ms max %.3f ms, late max %.3f ms\n",
         t.video_frames, nv, static_cast<unsigned long long>(t.video_bytes), t.audio_frames, na,
         static_cast<unsigned long long>(t.audio_bytes), t.video_refused + t.audio_refused, took_s,
         pushes ? t.push_sum_ms / pushes : 0.0, t.push_max_ms, t.late_max_ms);
  if (!stopped) {
    fprintf(stderr, "skein-send: RtpTransmitter_Stop failed\n");
    return EXIT_BAD_FILE;
  }
  return interrupted ? EXIT_INTERRUPTED : 0;
}
