// Memory a host gets back: N transmitters (FEC preset, video and audio)
// are started at once from N host threads, fed a few frames, stopped and
// deleted, over and over; after each cycle, with every object deleted,
// the process's resident set is read from /proc/self/statm. Prints one
// line per reported cycle and a summary:
//   rss before=<MB> cycle1=<MB> last=<MB> growth=<MB> (cycles <n>, transmitters <n>)
// Usage: skein_rss_churn [--cycles 100] [--tx 16] [--preset 2] [--frames 10]
//                        [--log-folder DIR]   (default: no debug log)
// Like a host, it sees only the public header and loads libSkein.so.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "interface/libSkein.h"
#include "tests/support/adts.h"

namespace {

double rss_mb() {
  FILE* f = fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  long size = 0, res = 0;
  const int n = fscanf(f, "%ld %ld", &size, &res);
  fclose(f);
  if (n != 2) return -1;
  return static_cast<double>(res) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

std::vector<uint8_t> nal(uint8_t type, uint32_t size) {
  std::vector<uint8_t> f{0, 0, 0, 1, static_cast<uint8_t>(0x60 | type)};
  for (uint32_t i = 1; i < size; i++) f.push_back(static_cast<uint8_t>((i * 13 + size) | 0x80));
  return f;
}

struct Opts {
  uint32_t cycles = 100;
  uint32_t tx = 16;
  uint32_t preset = RTP_QOS_FEC_ARQ;
  uint32_t frames = 10;
  std::string log_folder;
};

// One host thread: its transmitter's whole life in one cycle. False when
// a call failed.
bool one(const Opts& o, uint32_t k) {
  RtpCallbackTable cb{};
  void* tx = nullptr;
  if (!RtpTransmitter_Create(&tx, &cb)) return false;
  if (!o.log_folder.empty()) RtpTransmitter_SetLogFolder(tx, o.log_folder.c_str());
  RtpTransmitterParams p{};
  snprintf(p.address, sizeof p.address, "%s", "127.0.0.1");
  p.video_bps = 4000000;
  for (uint32_t& port : p.ports) port = 9;  // discard: nothing listens
  p.mode = RTP_MODE_VIDEO_AUDIO;
  p.qos_preset = o.preset;
  p.log_level = 6;
  p.test_mode = o.log_folder.empty() ? 0xFFFFFFFFu : 0;
  bool ok = RtpTransmitter_Start(tx, &p);
  if (ok) {
    const auto idr = nal(5, 40000 + 1000 * k);
    const auto slice = nal(1, 8000);
    const auto aac = testsupport::adts(400);
    for (uint32_t i = 0; i < o.frames; i++) {
      const auto& v = i == 0 ? idr : slice;
      RtpTransmitter_PushEncodedVideoFrame(tx, v.data(), static_cast<int32_t>(v.size()), i * 3600);
      RtpTransmitter_PushEncodedAudioFrame(tx, aac.data(), static_cast<int32_t>(aac.size()), i * 1920);
    }
    ok = RtpTransmitter_Stop(tx);
  }
  return RtpTransmitter_Delete(tx) && ok;
}

}  // namespace

int main(int argc, char** argv) {
  Opts o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--cycles") o.cycles = static_cast<uint32_t>(atoi(argv[i + 1]));
    else if (a == "--tx") o.tx = static_cast<uint32_t>(atoi(argv[i + 1]));
    else if (a == "--preset") o.preset = static_cast<uint32_t>(atoi(argv[i + 1]));
    else if (a == "--frames") o.frames = static_cast<uint32_t>(atoi(argv[i + 1]));
    else if (a == "--log-folder") o.log_folder = argv[i + 1];
    else {
      fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  Skein_Initialize();
  const double before = rss_mb();
  double first = 0, last = 0;
  uint32_t failed = 0;
  for (uint32_t c = 1; c <= o.cycles; c++) {
    std::vector<std::thread> hosts;
    std::vector<char> ok(o.tx, 0);
    for (uint32_t k = 0; k < o.tx; k++) hosts.emplace_back([&, k] { ok[k] = one(o, k) ? 1 : 0; });
    for (auto& h : hosts) h.join();
    for (char v : ok) failed += v == 0 ? 1 : 0;
    last = rss_mb();
    if (c == 1) first = last;
    if (c == 1 || c % 10 == 0 || c == o.cycles) printf("cycle %u rss %.1f MB\n", c, last);
    fflush(stdout);
  }
  Skein_Shutdown();
  printf("rss before=%.1f cycle1=%.1f last=%.1f growth=%.1f MB (cycles %u, transmitters %u, preset %u, failed %u)\n",
         before, first, last, last - first, o.cycles, o.tx, o.preset, failed);
  return failed == 0 ? 0 : 1;
}
