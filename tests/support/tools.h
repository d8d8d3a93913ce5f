// Test support: outside programs as peers. One way to run a shell command,
// one way to ask whether the programs a test needs are installed.
//
//   if (!testsupport::have_tools({"ffmpeg", "ffprobe"})) GTEST_SKIP() << "ffmpeg is not installed";
//   ASSERT_TRUE(testsupport::run_command("ffmpeg ... >/dev/null"));
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

// A shell command built from a test's own options and temporary paths;
// true when it exited 0.
bool run_command(const std::string& cmd);

// The whole file, empty when it cannot be read.
std::string read_file(const std::string& path);

// True when every named program answers its version option (ffmpeg,
// ffprobe, tshark, gst-launch-1.0, ip, unshare, or any program that takes
// -version).
// With SKEIN_REQUIRE_PEERS=1 (CI sets it) a missing one also fails the test.
bool have_tools(std::initializer_list<std::string_view> names);

// How spawn_program starts a program: stdout into the error file too, and
// variables set in the child's environment.
struct spawn_opts {
  bool out_too = false;
  std::vector<std::pair<std::string, std::string>> env;
};

// Starts argv[0], found on the PATH, in a child process: stdin and stdout
// on /dev/null, stderr into the file err_path. The child's pid (-1 when the
// fork failed); the child ends with status 127 when the program cannot run.
pid_t spawn_program(const std::vector<std::string>& argv, const std::string& err_path, const spawn_opts& o = {});
// A spawned program's exit status after a SIGINT: -1 when a signal ended
// it, -2 when it was still running 20 s later (then killed).
int interrupt_program(pid_t pid);

// Runs body in a forked child and returns its exit status (128 + the
// signal when a signal ended it), -1 when it did not end within limit (the
// child is then killed), -2 when fork failed: a hang fails the test
// instead of the suite.
int run_bounded(const std::function<int()>& body, std::chrono::seconds limit);

// ffmpeg's H.264 RTP packets (payload type 96) of a 320x240 test clip of
// `frames` frames at 25 fps, at most pkt_size bytes each, read from a
// socket of ours (its RTCP goes to the same socket and is left out);
// empty when ffmpeg did not run.
std::vector<std::vector<uint8_t>> ffmpeg_rtp_stream(int frames, int pkt_size);

}  // namespace testsupport
