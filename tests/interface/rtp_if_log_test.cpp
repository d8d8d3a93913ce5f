// label: threads
// The debug log against a hostile peer and a careless host, through the
// exported functions: a flood of RTCP from the peer's own address leaves a
// small log, and Start, pushes and Stop write nothing on the host's stdout
// or stderr.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "interface/libSkein.h"
#include "interface/rtp_if_common.h"
#include "interface/rtp_transmitter.h"
#include "support/adts.h"
#include "support/fds.h"
#include "support/host_params.h"
#include "support/log_files.h"
#include "support/msg_fixture.h"
#include "support/temp_dir.h"
#include "support/test_h264.h"
#include "support/udp_peer.h"
#include "tulo/control/tulo_cnf.h"
#include "tulo/runtime/be_bytes.h"

namespace rtp_if_log_test {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int FPS = 25;
constexpr uint32_t PEER_SSRC = 0x5EED0001u;

// fd 1 and 2 go to pipes while this lives; a thread drains each, so a
// writer never blocks on a full pipe.
class FdCapture {
 public:
  FdCapture() {
    fflush(stdout);
    fflush(stderr);
    for (int i = 0; i < 2; i++) {
      int p[2];
      if (pipe(p) != 0) continue;
      saved_[i] = dup(i + 1);
      dup2(p[1], i + 1);
      close(p[1]);
      readers_[i] = std::thread([this, i, fd = p[0]] {
        char b[4096];
        for (;;) {
          ssize_t n = read(fd, b, sizeof b);
          if (n <= 0) break;
          text_[i].append(b, static_cast<size_t>(n));
        }
        close(fd);
      });
    }
  }
  ~FdCapture() { finish(); }
  void finish() {
    if (done_) return;
    done_ = true;
    fflush(stdout);
    fflush(stderr);
    for (int i = 0; i < 2; i++) {
      if (saved_[i] < 0) continue;
      dup2(saved_[i], i + 1);  // the pipe's last writer closes: its reader ends
      close(saved_[i]);
      if (readers_[i].joinable()) readers_[i].join();
    }
  }
  const std::string& out() const { return text_[0]; }
  const std::string& err() const { return text_[1]; }

 private:
  int saved_[2] = {-1, -1};
  std::thread readers_[2];
  std::string text_[2];
  bool done_ = false;
};

int udp_bound(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

uint64_t folder_bytes(const fs::path& dir) {
  uint64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

std::vector<std::string> folder_lines(const fs::path& dir) {
  std::vector<std::string> all;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    auto l = testsupport::split_lines(testsupport::read_file(e.path().string()));
    all.insert(all.end(), l.begin(), l.end());
  }
  return all;
}

// RTCP the peer could send, most of it refused or pointless: reports with
// an unknown LSR, sub-packets whose length claims more than follows, a
// lone SR, a short PSFB, noise.
class RtcpFlood {
 public:
  explicit RtcpFlood(uint32_t media_ssrc) : media_ssrc_(media_ssrc), rng_(test_random_seed()) {}
  std::vector<uint8_t> next() {
    std::vector<uint8_t> b;
    auto u32 = [&](uint32_t v) {
      uint8_t w[4];
      tulo::put_be32(w, v);
      b.insert(b.end(), w, w + 4);
    };
    auto hdr = [&](uint8_t count, uint8_t pt, uint16_t words) {
      b.push_back(static_cast<uint8_t>(0x80 | count));
      b.push_back(pt);
      b.push_back(static_cast<uint8_t>(words >> 8));
      b.push_back(static_cast<uint8_t>(words));
      u32(PEER_SSRC);
    };
    auto rr = [&] {
      hdr(1, 201, 7);
      u32(media_ssrc_);
      u32(rng_() & 0x00FFFFFFu);
      u32(rng_());
      u32(rng_() & 0xFFFF);
      u32(rng_() | 1u);  // an LSR no sender report carried
      u32(rng_() & 0xFFFF);
    };
    switch (kind_++ % 7) {
      case 0:
        rr();
        break;
      case 1:  // claims 40 words, carries 6
        hdr(1, 201, 40);
        for (int i = 0; i < 6; i++) u32(rng_());
        break;
      case 2:  // a report, then a sub-packet longer than the rest
        rr();
        hdr(0, 202, 30);
        break;
      case 3:  // an SR alone
        hdr(0, 200, 6);
        for (int i = 0; i < 5; i++) u32(rng_());
        break;
      case 4:  // PSFB application message with no FCI
        hdr(15, 206, 2);
        u32(media_ssrc_);
        break;
      case 5:  // report with a block count its length does not hold
        hdr(3, 201, 7);
        for (int i = 0; i < 6; i++) u32(rng_());
        break;
      default:  // noise behind a version-2 first byte
        b.resize(8 + rng_() % 200);
        for (auto& x : b) x = static_cast<uint8_t>(rng_());
        b[0] = static_cast<uint8_t>(0x80 | (b[0] & 0x3F));
        break;
    }
    return b;
  }

 private:
  uint32_t media_ssrc_;
  std::mt19937 rng_;
  uint32_t kind_ = 0;
};

// A peer's two sockets on loopback and a transmitter sending video to them
// from fixed local ports (so the flood knows where to go).
struct Link {
  uint16_t rtp_port = 0, rtcp_port = 0, local = 0;
  int rtp_fd = -1, rtcp_fd = -1;
  void* tx = nullptr;
  rtp_if_seam_t seam{};
  testsupport::log_dir logs;

  bool open() {
    rtp_fd = udp_bound(&rtp_port);
    rtcp_fd = udp_bound(&rtcp_port);
    for (int i = 0; i < 20 && local == 0; i++) local = testsupport::free_port_pair();
    return rtp_fd >= 0 && rtcp_fd >= 0 && local != 0;
  }
  ~Link() {
    if (tx != nullptr) RtpTransmitter_Delete(tx);
    if (rtp_fd >= 0) close(rtp_fd);
    if (rtcp_fd >= 0) close(rtcp_fd);
  }
  bool start(uint32_t preset, uint32_t level, uint32_t bps) {
    RtpCallbackTable cb{};
    if (!RtpTransmitter_Create(&tx, &cb) || !RtpTransmitter_SetLogFolder(tx, logs.path().c_str())) return false;
    testsupport::local_port_seam(&seam, &local);
    static_cast<RtpTransmitter*>(tx)->seam = &seam;
    RtpTransmitterParams p = testsupport::loopback_tx_params(bps);
    p.ports[0] = rtp_port;
    p.ports[1] = rtcp_port;
    p.ports[2] = rtp_port;
    p.ports[3] = rtcp_port;
    p.mode = RTP_MODE_VIDEO;
    p.qos_preset = preset;
    p.log_level = level;
    return RtpTransmitter_Start(tx, &p);
  }
  bool push(int frame, size_t bytes) {
    const auto au = test_h264_access_unit(frame % FPS == 0 ? 5 : 1, bytes);
    return RtpTransmitter_PushEncodedVideoFrame(tx, au.data(), static_cast<int32_t>(au.size()),
                                                static_cast<uint32_t>(frame) * (90000 / FPS));
  }
  // SSRC of the first RTP packet the peer reads, 0 when none came.
  uint32_t media_ssrc() const {
    uint8_t b[2048];
    if (!test_wait_readable(rtp_fd, 5000)) return 0;
    ssize_t n = recv(rtp_fd, b, sizeof b, 0);
    return n >= 12 ? tulo::get_be32(b + 8) : 0;
  }
};

// A peer floods the transmitter's RTCP port from its own RTCP socket while
// the host pushes more video than the rate allows (stale packets go
// unsent). Every line a datagram or a packet event causes is limited to one
// a second per kind and media, with the count of the others: the whole log
// folder stays below 256 KiB, whatever the number of datagrams.
TEST(RtpIfLog, RtcpFloodFromThePeerLeavesASmallLog) {
  constexpr uint64_t LOG_BOUND = 256 * 1024;
  constexpr int FLOOD_S = 3;
  ASSERT_TRUE(Skein_Initialize());
  {
    Link link;
    ASSERT_TRUE(link.open());
    ASSERT_TRUE(link.start(RTP_QOS_FEC_ARQ, 7, 500000));
    int frame = 0;
    ASSERT_TRUE(link.push(frame++, 4000));
    const uint32_t ssrc = link.media_ssrc();
    ASSERT_NE(ssrc, 0u);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(link.local + 1));
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0};
    std::thread flood([&] {
      RtcpFlood f(ssrc);
      uint8_t drain[2048];
      while (!stop.load()) {
        for (int i = 0; i < 50; i++) {
          const auto b = f.next();
          if (sendto(link.rtcp_fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0)
            sent++;
        }
        while (recv(link.rtp_fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
        }
        while (recv(link.rtcp_fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    // Frames of 30 kB at 25 fps: six times the 500 kbit/s the shaper lets out.
    auto next = Clock::now();
    for (int i = 0; i < FPS * FLOOD_S; i++) {
      link.push(frame++, 30000);
      next += std::chrono::milliseconds(1000 / FPS);
      std::this_thread::sleep_until(next);
    }
    stop = true;
    flood.join();
    EXPECT_TRUE(RtpTransmitter_Stop(link.tx));

    const uint64_t bytes = folder_bytes(link.logs.path());
    const auto lines = folder_lines(link.logs.path());
    std::map<std::string, size_t> by_text;
    size_t suppressed = 0;
    for (const auto& l : lines) {
      if (l.find("similar suppressed") != std::string::npos) suppressed++;
      by_text[l.substr(std::min<size_t>(l.size(), 29), 48)]++;
    }
    std::vector<std::pair<size_t, std::string>> top;
    for (const auto& [k, v] : by_text) top.emplace_back(v, k);
    std::sort(top.rbegin(), top.rend());
    printf("[log flood] %llu datagrams in %d s: log folder %llu bytes, %zu lines, %zu with a suppressed count\n",
           static_cast<unsigned long long>(sent.load()), FLOOD_S, static_cast<unsigned long long>(bytes),
           lines.size(), suppressed);
    for (size_t i = 0; i < top.size() && i < 12; i++) printf("  %5zu %s\n", top[i].first, top[i].second.c_str());
    EXPECT_GT(sent.load(), 5000u);
    EXPECT_GE(suppressed, 1u);
    EXPECT_LT(bytes, LOG_BOUND);
  }
  Skein_Shutdown();
}

// Start, pushes of both media and Stop of an ordinary run write nothing to
// the host's stdout or stderr: the start's details and every notice go to
// the debug log.
TEST(RtpIfLog, OrdinaryRunWritesNothingOnStdoutOrStderr) {
  ASSERT_TRUE(Skein_Initialize());
  std::string log;
  {
    Link link;
    ASSERT_TRUE(link.open());
    FdCapture cap;
    RtpCallbackTable cb{};
    ASSERT_TRUE(RtpTransmitter_Create(&link.tx, &cb));
    ASSERT_TRUE(RtpTransmitter_SetLogFolder(link.tx, link.logs.path().c_str()));
    RtpTransmitterParams p = testsupport::loopback_tx_params(1000000);
    p.ports[0] = link.rtp_port;
    p.ports[1] = link.rtcp_port;
    p.ports[2] = link.rtp_port;
    p.ports[3] = link.rtcp_port;
    p.mode = RTP_MODE_VIDEO_AUDIO;
    p.qos_preset = RTP_QOS_FEC_ARQ;
    p.log_level = 7;
    for (int round = 0; round < 3; round++) {
      ASSERT_TRUE(RtpTransmitter_Start(link.tx, &p));
      const std::vector<uint8_t> aac = testsupport::adts(200);
      // Pushed at the stream's pace, as an ordinary host does.
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < 10; i++) {
        std::this_thread::sleep_until(t0 + i * std::chrono::milliseconds(1000 / FPS));
        EXPECT_TRUE(link.push(i, 3000));
        EXPECT_TRUE(RtpTransmitter_PushEncodedAudioFrame(link.tx, aac.data(), static_cast<int32_t>(aac.size()),
                                                         static_cast<uint32_t>(i) * 1024));
      }
      EXPECT_TRUE(RtpTransmitter_Stop(link.tx));
    }
    cap.finish();
    EXPECT_EQ(cap.out(), "");
    EXPECT_EQ(cap.err(), "");
    for (const auto& l : folder_lines(link.logs.path())) log += l + "\n";
  }
  Skein_Shutdown();
  EXPECT_NE(log.find("LOG_DETAILS testmode:0"), std::string::npos);
  EXPECT_NE(log.find("Automatic start channel[0]"), std::string::npos);
}

// Start in `folder`, then Stop: Start's result and what it wrote on stderr.
bool start_in(const std::string& folder, std::string* err, uint32_t test_mode = 0) {
  Link link;
  if (!link.open()) return false;
  RtpCallbackTable cb{};
  if (!RtpTransmitter_Create(&link.tx, &cb) || !RtpTransmitter_SetLogFolder(link.tx, folder.c_str())) return false;
  RtpTransmitterParams p = testsupport::loopback_tx_params(1000000);
  p.ports[0] = link.rtp_port;
  p.ports[1] = link.rtcp_port;
  p.ports[2] = link.rtp_port;
  p.ports[3] = link.rtcp_port;
  p.mode = RTP_MODE_VIDEO;
  p.log_level = 6;
  p.test_mode = test_mode;
  FdCapture cap;
  const bool ok = RtpTransmitter_Start(link.tx, &p);
  if (ok) RtpTransmitter_Stop(link.tx);
  cap.finish();
  *err = cap.err();
  return ok;
}

bool has_dblog(const std::string& folder) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().filename().string().find("_dblog.txt") != std::string::npos) return true;
  return false;
}

// Log folders up to the header's 255 characters work (the debug log is in
// the folder, made with its parents); a longer one, one writable by others,
// one of another user and one under a file make Start fail with the
// reason on stderr.
TEST(RtpIfLog, LogFolderLengthsAndOwnersAtStart) {
  ASSERT_TRUE(Skein_Initialize());
  testsupport::temp_dir base;
  const std::string b = base.path().string();
  const std::string open = b + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  const std::string theirs = b + "/theirs";
  ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  }
  const std::string plain = b + "/plain";
  base.write("plain", "not a folder\n");
  struct Case {
    std::string what, folder;
    bool ok;
    std::string err;
  } cases[] = {
      {"173 characters", testsupport::path_of_length(b + "/l173", 173), true, ""},
      {"174 characters", testsupport::path_of_length(b + "/l174", 174), true, ""},
      {"254 characters, ending in '/'", testsupport::path_of_length(b + "/l254", 253) + "/", true, ""},
      {"255 characters", testsupport::path_of_length(b + "/l255", 255), true, ""},
      {"256 characters", testsupport::path_of_length(b + "/l256", 256), false,
       "log folder of 256 characters refused: at most 255"},
      {"400 characters", testsupport::path_of_length(b + "/l400", 400), false,
       "log folder of 400 characters refused: at most 255"},
      {"writable by others", open, false, "is writable by others (mode 777): refused"},
      {"another user's", theirs, !root, root ? "not by this process's user" : ""},
      {"under a file", plain + "/logs/today", false, "cannot create log folder " + plain + "/logs: Not a directory"},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_EQ(start_in(c.folder, &err), c.ok) << c.what << ": " << err;
    if (c.err.empty()) {
      EXPECT_EQ(err, "") << c.what;
    } else {
      EXPECT_NE(err.find(c.err), std::string::npos) << c.what << ": " << err;
    }
    EXPECT_EQ(has_dblog(c.folder), c.ok) << c.what;
  }
  Skein_Shutdown();
}

// Without any debug log (test_mode 0xFFFFFFFF) the folder is not used: a
// longer one does not stop Start, and nothing is made in it.
TEST(RtpIfLog, NoDebugLogLeavesALongFolderUnused) {
  ASSERT_TRUE(Skein_Initialize());
  testsupport::temp_dir base;
  const std::string folder = testsupport::path_of_length(base.path().string() + "/l400", 400);
  std::string err;
  EXPECT_TRUE(start_in(folder, &err, 0xFFFFFFFFu)) << err;
  EXPECT_EQ(err, "");
  std::error_code ec;
  EXPECT_FALSE(fs::exists(base.path() / "l400", ec));
  Skein_Shutdown();
}

// A careless host pushing to a transmitter it never started: each refused
// push would be a line on stderr; they come one a second per medium, with
// the count of the others.
TEST(RtpIfLog, RefusedPushesWriteAFewLines) {
  void* tx = nullptr;
  RtpCallbackTable cb{};
  ASSERT_TRUE(RtpTransmitter_Create(&tx, &cb));
  const auto au = test_h264_access_unit(5, 1000);
  FdCapture cap;
  for (int i = 0; i < 2000; i++) {
    EXPECT_FALSE(RtpTransmitter_PushEncodedVideoFrame(tx, au.data(), static_cast<int32_t>(au.size()), i));
    EXPECT_FALSE(RtpTransmitter_PushEncodedAudioFrame(tx, au.data(), static_cast<int32_t>(au.size()), i));
  }
  cap.finish();
  EXPECT_TRUE(RtpTransmitter_Delete(tx));
  EXPECT_EQ(cap.out(), "");
  const auto lines = testsupport::split_lines(cap.err());
  EXPECT_GE(lines.size(), 1u);
  EXPECT_LE(lines.size(), 40u) << cap.err().substr(0, 2000);
}

// Links planted under the debug log's names of the next seconds point at a
// file of the host's: Start writes its log beside them, never through them.
TEST(RtpIfLog, PlantedLinkInTheFolderIsNotFollowed) {
  ASSERT_TRUE(Skein_Initialize());
  testsupport::temp_dir folder, other;
  const std::string victim = other.write("victim", "precious\n");
  const std::time_t now = std::time(nullptr);
  for (std::time_t t = now; t < now + 4; t++) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char name[64];
    strftime(name, sizeof name, "/tulo_tx_%H-%M-%S_dblog.txt", &tm);
    ASSERT_EQ(symlink(victim.c_str(), (folder.path().string() + name).c_str()), 0);
  }
  std::string err;
  EXPECT_TRUE(start_in(folder.path().string(), &err)) << err;
  EXPECT_EQ(testsupport::read_file(victim), "precious\n");
  EXPECT_TRUE(has_dblog(folder.path().string()));
  Skein_Shutdown();
}

}  // namespace
}  // namespace rtp_if_log_test
