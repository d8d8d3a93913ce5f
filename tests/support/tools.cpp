/*
 * Runs outside programs and risky test bodies in child processes and turns the way they end into
 * plain return values. Shell commands block until they are done, while forked children are polled
 * against a time limit and killed when they pass it. Each wait also reaps its child, so a pid must
 * not be used again after its status was returned. A caller of spawn_program owns the pid until it
 * hands it to interrupt_program or waits for it itself.
 */
#include "support/tools.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <csignal>
#include <cstdio>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tools/skein_farend/farend_sock.h"

// Present only in a coverage build (scripts/coverage.sh links it in): writes
// the process's line counts, which _exit would drop.
extern "C" void __gcov_dump(void) __attribute__((weak));

namespace testsupport {

int run_bounded(const std::function<int()>& body, std::chrono::seconds limit) {
  // Text still buffered at the fork would exist in both processes and could be printed twice.
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int st = body();
    if (__gcov_dump != nullptr) __gcov_dump();
    // Skips the exit handlers and static destructors inherited from the parent. Only the status
    // gets back, so a test failure recorded inside body stays in the child unless body returns it.
    _exit(st);
  }
  if (pid < 0) return -2;
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    // A child ended by signal 11 gives 139.
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

bool run_command(const std::string& cmd) {
  int st = system(cmd.c_str());
  return st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool have_tools(std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    const char* opt = n == "tshark"                            ? " -v"
                      : n == "ip"                              ? " -V"
                      : n == "gst-launch-1.0" || n == "unshare" ? " --version"
                                                                : " -version";
    if (run_command(std::string(n) + opt + " >/dev/null 2>&1")) continue;
    // CI installs every peer: there a missing one fails the test instead of
    // letting it skip.
    const char* req = getenv("SKEIN_REQUIRE_PEERS");
    // The failure is recorded without leaving the function, so the caller still gets false and can
    // skip the rest.
    if (req != nullptr && strcmp(req, "1") == 0) ADD_FAILURE() << n << " is needed and missing (SKEIN_REQUIRE_PEERS=1)";
    return false;
  }
  return true;
}

pid_t spawn_program(const std::vector<std::string>& argv, const std::string& err_path, const spawn_opts& o) {
  // Built before the fork: the child only opens, duplicates and runs.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) dup2(fd, 2);
  int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
  }
  // Has to come after /dev/null was put on descriptor 1, which would otherwise replace the file
  // again.
  if (o.out_too && fd >= 0) dup2(fd, 1);
  // Set before execvp, which looks argv[0] up on the PATH of this environment, so a PATH given in
  // env counts.
  for (const auto& [k, v] : o.env) setenv(k.c_str(), v.c_str(), 1);
  if (!args.empty() && args[0] != nullptr) execvp(args[0], args.data());
  _exit(127);
}

int interrupt_program(pid_t pid) {
  kill(pid, SIGINT);
  for (int i = 0; i < 200; i++) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -2;
}

std::vector<std::vector<uint8_t>> ffmpeg_rtp_stream(int frames, int pkt_size) {
  uint16_t port = 0;
  // Bound before ffmpeg starts, and read only after it ended: the whole clip waits in the socket's
  // receive buffer and has to fit there.
  int fd = farend_udp_bind("127.0.0.1", 0, &port);
  if (fd < 0) return {};
  const std::string p = std::to_string(port);
  const bool ok = run_command(
      "ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc=size=320x240:rate=25 -frames:v " +
      std::to_string(frames) + " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 10 -bf 0 -f rtp -pkt_size " +
      std::to_string(pkt_size) + " 'rtp://127.0.0.1:" + p + "?rtcpport=" + p + "' >/dev/null");
  std::vector<std::vector<uint8_t>> out;
  uint8_t buf[2048];
  for (;;) {
    pollfd pf{fd, POLLIN, 0};
    // 200 ms without a datagram counts as the end of the stream.
    if (!ok || poll(&pf, 1, 200) != 1) break;
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    // The mask drops the marker bit: 0xE0 and 0x60 both give 96, while an RTCP sender report (200)
    // gives 72 and is left out.
    if (r >= 12 && (buf[1] & 0x7F) == 96) out.emplace_back(buf, buf + r);
  }
  close(fd);
  return out;
}

}  // namespace testsupport
