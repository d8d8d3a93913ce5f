// label: threads
// skein-send --fast --tail 0 into skein-farend: Stop follows the last push
// at once. What the pushes handed over still goes out within Stop's bound:
// on the loopback (presets 0, 2 and 4) the far end gets every frame
// skein-send says left. On a link slower than the pushes (2 Mbit/s with a
// 2 s queue, in a network namespace of the test's own) Stop drops what the
// link has not taken within its bound: skein-send's sent: line counts only
// what left, says how many frames Stop dropped, and the far end got no
// more than it says.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/h264_clip.h"
#include "support/host_program.h"
#include "support/net_if.h"
#include "support/param_name.h"
#include "support/temp_dir.h"
#include "support/tools.h"
#include "support/udp_peer.h"

namespace skein_send_stop_test {
namespace {

using testsupport::read_file;

// A medium of skein-send's sent: line and of the far end's last line.
struct Medium {
  bool found = false;
  uint64_t left = 0, read = 0, dropped = 0;  // skein-send: frames that left, read, dropped at Stop
  bool far_found = false;
  uint64_t complete = 0, assembled = 0;  // the far end: complete frames, of those it assembled
};

void parse_sent(const std::string& out, const char* name, Medium* m) {
  std::smatch k;
  const std::regex re(std::string(" ") + name +
                      " ([0-9]+)/([0-9]+) frames [0-9]+ bytes( \\(([0-9]+) more taken, dropped at Stop\\))?,");
  const size_t at = out.find("\nsent:");
  if (at == std::string::npos) return;
  const std::string line = out.substr(at + 1, out.find('\n', at + 1) - at - 1);
  if (!std::regex_search(line, k, re)) return;
  m->found = true;
  m->left = std::stoull(k[1]);
  m->read = std::stoull(k[2]);
  m->dropped = k[4].matched ? std::stoull(k[4]) : 0;
}

void parse_far(const std::string& log, const char* name, Medium* m) {
  const size_t at = log.rfind(std::string("\n") + name + ": ");
  if (at == std::string::npos) return;
  const std::string line = log.substr(at + 1, log.find('\n', at + 1) - at - 1);
  std::smatch k;
  if (!std::regex_search(line, k, std::regex("frames ([0-9]+) complete of ([0-9]+),"))) return;
  m->far_found = true;
  m->complete = std::stoull(k[1]);
  m->assembled = std::stoull(k[2]);
}

// Exit status after a SIGINT, -1 for a signal, -2 when killed after 20 s.
int interrupt(pid_t pid) { return testsupport::interrupt_program(pid); }

// Three port pairs apart from each other: the sender's video and audio,
// and the far end's output (video at out, audio at out + 2).
bool pick_ports(uint16_t* video, uint16_t* audio, uint16_t* out) {
  std::vector<uint16_t> taken;
  const auto clash = [&taken](uint32_t p) {
    for (uint16_t q : taken)
      if (p + 1 >= q && p <= q + 1u) return true;
    return false;
  };
  *out = 0;
  for (int i = 0; i < 60 && *out == 0; i++) {
    const uint16_t p = testsupport::free_port_pair();
    if (p == 0 || clash(p)) continue;
    if (taken.size() < 2) {
      taken.push_back(p);
    } else if (!clash(p + 2u) && testsupport::udp_rx_queue(static_cast<uint16_t>(p + 2)) < 0 &&
               testsupport::udp_rx_queue(static_cast<uint16_t>(p + 3)) < 0) {
      *out = p;
    }
  }
  if (*out == 0) return false;
  *video = taken[0];
  *audio = taken[1];
  return true;
}

struct StopRun {
  testsupport::ProgramOutcome sent;
  int far_rc = -3;
  std::string far_log;
  Medium video, audio;
};

// skein-send at `preset` with --fast --tail 0 (its clip in dir) into
// skein-farend, which is stopped settle_ms after skein-send ended.
void run(const std::string& dir, bool audio, uint32_t preset, int settle_ms, StopRun* r) {
  uint16_t vp = 0, ap = 0, out = 0;
  ASSERT_TRUE(pick_ports(&vp, &ap, &out));
  std::vector<std::string> media = {
      "--video",          dir + "/clip.h264", "--video-port",         std::to_string(vp), "--audio-port",
      std::to_string(ap), "--preset",         std::to_string(preset), "--rate",           "4M"};
  if (audio) media.insert(media.end(), {"--audio", dir + "/clip.aac"});
  std::vector<std::string> args = media;
  args.insert(args.end(), {"--dry-run", "--sdp", dir + "/send.sdp"});
  ASSERT_EQ(testsupport::run_program(SKEIN_SEND_PATH, args, dir, std::chrono::seconds(20)).status, 0);
  const pid_t fe = testsupport::spawn_program(
      {SKEIN_FAREND_PATH, "receive", "--sdp", dir + "/send.sdp", "--bind", "127.0.0.1", "--out-port",
       std::to_string(out), "--out-sdp", dir + "/local.sdp", "--seconds", "120", "--stats", "0"},
      dir + "/farend.txt", {.out_too = true, .env = {}});
  ASSERT_GT(fe, 0);
  // The output SDP appears, whole, once every port is bound.
  bool up = false;
  for (int i = 0; i < 600 && !up; i++) {
    up = access((dir + "/local.sdp").c_str(), F_OK) == 0;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (up) {
    args = media;
    args.insert(args.end(), {"--fast", "--tail", "0", "--log-folder", dir});
    r->sent = testsupport::run_program(SKEIN_SEND_PATH, args, dir, std::chrono::seconds(60));
    std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
  }
  r->far_rc = interrupt(fe);
  r->far_log = read_file(dir + "/farend.txt");
  ASSERT_TRUE(up) << r->far_log;
  parse_sent(r->sent.out, "video", &r->video);
  parse_sent(r->sent.out, "audio", &r->audio);
  parse_far(r->far_log, "video", &r->video);
  parse_far(r->far_log, "audio", &r->audio);
}

struct StopCase {
  const char* what;
  uint32_t preset;
};

class SkeinSendStop : public ::testing::TestWithParam<StopCase> {};

// The loopback takes every frame within Stop's bound: none is dropped, and
// the far end gets every one skein-send says left (the pushes refused
// none; --fast pushes a refused one again).
TEST_P(SkeinSendStop, WhatThePushesHandedOverReachesTheFarEnd) {
  const StopCase c = GetParam();
  testsupport::temp_dir d;
  const std::string dir = d.path().string();
  ASSERT_TRUE(testsupport::make_test_clip(dir));
  StopRun r;
  ASSERT_NO_FATAL_FAILURE(run(dir, true, c.preset, 1000, &r));
  ASSERT_EQ(r.sent.status, 0) << r.sent.out << r.sent.err;
  EXPECT_EQ(r.far_rc, 0) << r.far_log;
  printf(
      "[ figure ] preset %u: sent video %llu/%llu (%llu dropped at Stop), audio %llu/%llu; far end video %llu "
      "complete, audio %llu\n",
      c.preset, static_cast<unsigned long long>(r.video.left), static_cast<unsigned long long>(r.video.read),
      static_cast<unsigned long long>(r.video.dropped), static_cast<unsigned long long>(r.audio.left),
      static_cast<unsigned long long>(r.audio.read), static_cast<unsigned long long>(r.video.complete),
      static_cast<unsigned long long>(r.audio.complete));
  for (const Medium* m : {&r.video, &r.audio}) {
    SCOPED_TRACE(m == &r.video ? "video" : "audio");
    ASSERT_TRUE(m->found) << r.sent.out;
    ASSERT_TRUE(m->far_found) << r.far_log;
    EXPECT_EQ(m->left, m->read) << r.sent.out;
    EXPECT_EQ(m->dropped, 0u) << r.sent.out;
    EXPECT_EQ(m->complete, m->left) << r.far_log;
  }
  EXPECT_NE(r.sent.out.find("stats video (last, at Stop): "), std::string::npos) << r.sent.out;
  EXPECT_NE(r.sent.out.find(", 0 frames dropped at Stop\n"), std::string::npos) << r.sent.out;
}

INSTANTIATE_TEST_SUITE_P(Presets, SkeinSendStop,
                         ::testing::Values(StopCase{"preset0", 0}, StopCase{"preset2", 2}, StopCase{"preset4", 4}),
                         testsupport::name_by_what{});

// A link slower than the pushes: 8 Mbit/s of 720p video for 3 s pushed at
// once into 2 Mbit/s. Stop sends for its bound and drops the rest; the
// sent: line says so, and counts as left only what the far end could get.
TEST(SkeinSendStopSlowLink, WhatStopDroppedIsSaid) {
  SKEIN_TEST_IN_SHAPED_NETNS("tbf rate 2mbit burst 32kbit latency 2000ms");
  testsupport::temp_dir d;
  const std::string dir = d.path().string();
  testsupport::H264Clip clip;
  ASSERT_TRUE(testsupport::make_h264_clip(dir, 75, 8000000, &clip));
  StopRun r;
  // The link's queue holds 2 s: the far end reads on until it is empty.
  ASSERT_NO_FATAL_FAILURE(run(dir, false, 2, 4000, &r));
  ASSERT_EQ(r.sent.status, 0) << r.sent.out << r.sent.err;
  EXPECT_EQ(r.far_rc, 0) << r.far_log;
  ASSERT_TRUE(r.video.found) << r.sent.out;
  ASSERT_TRUE(r.video.far_found) << r.far_log;
  std::smatch k;
  ASSERT_TRUE(std::regex_search(r.sent.out, k, std::regex(" refused ([0-9]+),"))) << r.sent.out;
  const uint64_t refused = std::stoull(k[1]);
  printf(
      "[ figure ] 2 Mbit/s: sent video %llu/%llu, %llu dropped at Stop, %llu refused; far end %llu complete of "
      "%llu\n",
      static_cast<unsigned long long>(r.video.left), static_cast<unsigned long long>(r.video.read),
      static_cast<unsigned long long>(r.video.dropped), static_cast<unsigned long long>(refused),
      static_cast<unsigned long long>(r.video.complete), static_cast<unsigned long long>(r.video.assembled));
  EXPECT_EQ(r.video.read, clip.aus.size());
  EXPECT_GT(r.video.dropped, 0u) << r.sent.out;
  EXPECT_EQ(r.video.left + r.video.dropped + refused, r.video.read) << "each frame read left, was dropped or refused";
  EXPECT_NE(r.sent.out.find(", " + std::to_string(r.video.dropped) + " frames dropped at Stop\n"), std::string::npos)
      << r.sent.out;
  // A frame Stop cut short is dropped; the far end gets no more whole.
  EXPECT_LE(r.video.complete, r.video.left) << r.far_log;
  EXPECT_GT(r.video.complete, 0u) << r.far_log;
}

}  // namespace
}  // namespace skein_send_stop_test
