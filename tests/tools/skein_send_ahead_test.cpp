// label: threads
// A host that pushes ahead of real time, as a user runs one: skein-send
// --fast, and skein-send stopped for seconds (SIGSTOP) that then catches up
// with the frames it owes, send a 6 s clip into skein-farend over a shaped
// loopback (tc tbf in a network namespace of the test's own, far above the
// rate). The library refuses the pushes that run ahead while its send path
// holds what it sends in the receiver's buffer time, and the video reaches
// the wire at about --rate, not at the link's speed: judged by the
// refusals skein-send counts and by the video bytes of each second of
// dumpcap's capture, from the packets' own capture times. A host in real
// time stopped for a second (a loaded machine's stall, longer) catches up
// without a refusal.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/host_program.h"
#include "support/net_if.h"
#include "support/param_name.h"
#include "support/temp_dir.h"
#include "support/tools.h"
#include "support/udp_peer.h"

namespace skein_send_ahead_test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int FRAMES = 150;  // 6 s at 25 fps
// The link: tbf on the namespace's loopback, many times the rate.
constexpr const char* LINK = "tc qdisc add dev lo root tbf rate 20mbit burst 32kb latency 300ms";

// The exit status of pid once it ends (-1 for a signal); killed and -2
// when it has not ended within `limit`.
int wait_exit(pid_t pid, std::chrono::seconds limit) {
  int st = 0;
  for (const auto until = Clock::now() + limit; Clock::now() < until;) {
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -2;
}

// Capture time (us) and UDP payload bytes of each IPv4 packet of a libpcap
// file of the loopback (Ethernet frames, microsecond times).
struct Datagram {
  int64_t at_us;
  uint32_t bytes;
};
std::vector<Datagram> read_capture(const std::string& path) {
  const std::string b = testsupport::read_file(path);
  std::vector<Datagram> out;
  uint32_t magic = 0, link = 0;
  if (b.size() < 24) return out;
  memcpy(&magic, b.data(), 4);
  memcpy(&link, b.data() + 20, 4);
  if (magic != 0xa1b2c3d4u || link != 1) return out;
  for (size_t at = 24; at + 16 <= b.size();) {
    uint32_t h[4];
    memcpy(h, b.data() + at, sizeof h);
    at += 16 + h[2];
    if (h[3] > 42) out.push_back({static_cast<int64_t>(h[0]) * 1000000 + h[1], h[3] - 42});
  }
  return out;
}

// The most bytes within any `window_us` of the capture.
uint64_t busiest(const std::vector<Datagram>& d, int64_t window_us) {
  uint64_t sum = 0, best = 0;
  for (size_t i = 0, j = 0; j < d.size(); j++) {
    sum += d[j].bytes;
    while (d[j].at_us - d[i].at_us >= window_us) sum -= d[i++].bytes;
    best = std::max(best, sum);
  }
  return best;
}

struct AheadCase {
  const char* what;
  uint32_t preset;
  bool fast;      // skein-send --fast, else in real time with a stall
  int stall_ms;   // the stall of the host in real time
  bool refusals;  // pushes ahead refused (else none: every frame taken)
};

class SkeinSendAhead : public ::testing::TestWithParam<AheadCase> {};

TEST_P(SkeinSendAhead, RefusedAheadAndSentAtTheRate) {
  SKEIN_TEST_IN_OWN_NETNS();
  const AheadCase& c = GetParam();
  if (!testsupport::have_tools({"ffmpeg", "dumpcap", "ip"})) GTEST_SKIP() << "ffmpeg, dumpcap or tc is not installed";
  if (!testsupport::run_command(std::string(LINK) + " >/dev/null 2>&1")) GTEST_SKIP() << "the kernel has no tbf";
  testsupport::temp_dir d;
  const std::string dir = d.path().string();
  ASSERT_TRUE(testsupport::run_command(
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 6 -c:v libx264 "
      "-preset ultrafast -bf 0 -g 25 -b:v 400k -maxrate 500k -bufsize 400k -pix_fmt yuv420p -f h264 '" +
      dir + "/clip.h264'"));
  const uint16_t port = testsupport::free_port_pair(), out = testsupport::free_port_pair();
  ASSERT_NE(port, 0);
  ASSERT_NE(out, 0);
  ASSERT_NE(port, out);
  std::vector<std::string> media = {"--video", dir + "/clip.h264", "--video-port", std::to_string(port)};
  media.insert(media.end(), {"--preset", std::to_string(c.preset)});
  std::vector<std::string> args = media;
  args.insert(args.end(), {"--dry-run", "--sdp", dir + "/clip.sdp"});
  const testsupport::ProgramOutcome plan =
      testsupport::run_program(SKEIN_SEND_PATH, args, dir, std::chrono::seconds(20));
  ASSERT_EQ(plan.status, 0) << plan.err;
  // The rate: three times the clip's, so the video with its parity fits
  // it in real time (preset 1's parity more than doubles a clip of one or
  // two packets a picture; at twice the clip's the backlog grew and what
  // was left at Stop was dropped).
  std::smatch mm;
  ASSERT_TRUE(std::regex_search(plan.out, mm, std::regex("mean ([0-9.]+) Mbit/s"))) << plan.out;
  const double rate = 3 * std::stod(mm[1]) * 1e6;

  const pid_t farend = testsupport::spawn_program(
      {SKEIN_FAREND_PATH, "receive", "--sdp", dir + "/clip.sdp", "--out-port", std::to_string(out), "--stats", "0"},
      dir + "/farend.txt", {.out_too = true, .env = {}});
  const pid_t cap = testsupport::spawn_program({"dumpcap", "-q", "-P", "-i", "lo", "-s", "96", "-f",
                                                "udp dst port " + std::to_string(port), "-w", dir + "/video.pcap"},
                                               dir + "/dumpcap.txt");
  ASSERT_GT(farend, 0);
  ASSERT_GT(cap, 0);
  EXPECT_TRUE(testsupport::udp_wait_bound(port, std::chrono::seconds(20)));
  for (const auto until = Clock::now() + std::chrono::seconds(20);
       Clock::now() < until && testsupport::read_file(dir + "/dumpcap.txt").find("Capturing on") == std::string::npos;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  args = media;
  args.insert(args.end(), {"--rate", std::to_string(static_cast<uint32_t>(rate)), "--allow-refused", "--tail", "1",
                           "--log-folder", dir + "/logs"});
  if (c.fast) args.push_back("--fast");
  std::vector<std::string> argv = {SKEIN_SEND_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t send = testsupport::spawn_program(argv, dir + "/send.txt", {.out_too = true, .env = {}});
  ASSERT_GT(send, 0);
  if (!c.fast) {
    // A second into the stream the host stops; then it pushes the frames
    // it owes at once.
    for (const auto until = Clock::now() + std::chrono::seconds(30);
         Clock::now() < until && testsupport::read_file(dir + "/send.txt").find("progress:") == std::string::npos;)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(send, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(c.stall_ms));
    kill(send, SIGCONT);
  }
  const int sent_status = wait_exit(send, std::chrono::seconds(120));
  kill(cap, SIGINT);
  kill(farend, SIGINT);
  EXPECT_EQ(wait_exit(cap, std::chrono::seconds(20)), 0);
  EXPECT_EQ(wait_exit(farend, std::chrono::seconds(20)), 0);
  const std::string sent = testsupport::read_file(dir + "/send.txt");
  const std::string far = testsupport::read_file(dir + "/farend.txt");
  ASSERT_EQ(sent_status, 0) << sent;

  // What the library decided: pushes ahead refused (skein-send --fast
  // pushes them again until they are taken; the stalled host drops them).
  ASSERT_TRUE(std::regex_search(sent, mm, std::regex("sent: video ([0-9]+)/([0-9]+) frames"))) << sent;
  const int taken = std::stoi(mm[1]);
  EXPECT_EQ(std::stoi(mm[2]), FRAMES);
  if (c.fast) {
    EXPECT_EQ(taken, FRAMES) << sent;
    EXPECT_TRUE(std::regex_search(sent, mm, std::regex("pushed again ([0-9]+) times")) && std::stoi(mm[1]) > 0)
        << "no push was refused:\n"
        << sent;
  } else if (!c.refusals) {
    EXPECT_EQ(taken, FRAMES) << sent;
    EXPECT_NE(sent.find("refused 0,"), std::string::npos) << sent;
  } else {
    EXPECT_TRUE(std::regex_search(sent, mm, std::regex("refused ([0-9]+),")) && std::stoi(mm[1]) > 0)
        << "no push was refused:\n"
        << sent;
  }
  // What went out: no second of the capture above 1.5 times the rate (the
  // shaper's bucket and its hurry for frames due), where pushing at the
  // machine's speed put the clip into the link's speed.
  const std::vector<Datagram> v = read_capture(dir + "/video.pcap");
  uint64_t total = 0;
  for (const Datagram& g : v) total += g.bytes;
  const double second_bits = static_cast<double>(busiest(v, 1000000)) * 8;
  printf(
      "[ ahead    ] %s: rate %.3f Mbit/s, %zu packets, %.3f Mbit; busiest second %.3f Mbit, busiest 100 ms "
      "%.3f Mbit/s; %s",
      c.what, rate / 1e6, v.size(), static_cast<double>(total) * 8 / 1e6, second_bits / 1e6,
      static_cast<double>(busiest(v, 100000)) * 8 * 10 / 1e6, sent.substr(sent.find("sent:")).c_str());
  ASSERT_GE(v.size(), static_cast<size_t>(taken)) << testsupport::read_file(dir + "/dumpcap.txt");
  EXPECT_LE(second_bits, 1.5 * rate);
  // And the far end assembled the frames the library took (a loaded
  // machine may make a few late, which the send path then drops).
  ASSERT_TRUE(std::regex_search(far, mm, std::regex("video: .*frames ([0-9]+) complete of ([0-9]+)"))) << far;
  EXPECT_GE(std::stoi(mm[1]), taken * 9 / 10) << far;
}

const AheadCase CASES[] = {
    {"FastFec", 1, true, 0, true},
    {"FastFecArq", 2, true, 0, true},
    {"FastAllGuards", 4, true, 0, true},
    {"StalledFecArq", 2, false, 4000, true},
    {"StalledBrieflyFecArq", 2, false, 1000, false},
};

INSTANTIATE_TEST_SUITE_P(Hosts, SkeinSendAhead, ::testing::ValuesIn(CASES), testsupport::name_by_what());

}  // namespace
}  // namespace skein_send_ahead_test
