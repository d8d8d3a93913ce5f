/*
 * Runs a program as a child process with a time limit and collects its exit status and output, and
 * has ffmpeg make the short clip for such runs. Output goes through files in dir, which are read
 * back once the child has been reaped.
 */
#include "support/host_program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/tools.h"

namespace testsupport {

ProgramOutcome run_program(const std::string& path, const std::vector<std::string>& args, const std::string& dir,
                           std::chrono::seconds limit) {
  ProgramOutcome r;
  const std::string out = dir + "/out.txt", err = dir + "/err.txt";
  pid_t pid = fork();
  if (pid == 0) {
    // Parent and child both set the group, so it exists before either goes on, whichever runs
    // first. The parent's kill(-pid) depends on it.
    setpgid(0, 0);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(e, 2);
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process.
    _exit(127);
  }
  if (pid < 0) return r;
  setpgid(pid, pid);
  int st = 0;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (waitpid(pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(-pid, SIGKILL);
      // The killed child still has to be reaped. This wait blocks, and the -2 set next keeps its
      // signal status from being reported as -1.
      waitpid(pid, &st, 0);
      r.status = -2;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (r.status != -2) r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  // Signal 0 delivers nothing and only asks whether the group has a member. It must come after the
  // wait, as an unreaped child would still count.
  r.group_gone = kill(-pid, 0) != 0 && errno == ESRCH;
  r.out = testsupport::read_file(out);
  r.err = testsupport::read_file(err);
  return r;
}

bool make_test_clip(const std::string& dir, int bframes) {
  if (!have_tools({"ffmpeg"})) return false;
  const std::string b = bframes > 0 ? "-preset veryfast -bf " + std::to_string(bframes) + " -b-pyramid normal"
                                    : "-preset ultrafast -bf 0";
  // With B-pictures: three scenes (cuts at pictures 14 and 33, off the
  // 20-picture GOP), each of which x264 starts with an I-picture.
  const std::string video =
      bframes > 0 ? "'testsrc=size=320x240:rate=25:duration=0.56[a];testsrc2=size=320x240:rate=25:duration=0.76[b];"
                    "testsrc=size=320x240:rate=25:duration=1,negate,hflip[c];[a][b][c]concat=n=3:v=1:a=0'"
                  : "testsrc=size=320x240:rate=25";
  // Two seconds at 25 fps make 50 pictures. The three scenes hold 14, 19 and 25, so the last is
  // cut to 17.
  const std::string cmd =
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i " + video + " -f lavfi "
      "-i sine=frequency=440:sample_rate=48000 -map 0:v -t 2 -c:v libx264 " + b + " -g 20 "
      "-pix_fmt yuv420p -f h264 '" + dir + "/clip.h264' -map 1:a -t 2 -c:a aac -ac 2 -ar 48000 -f adts '" + dir +
      "/clip.aac'";
  return run_command(cmd);
}

}  // namespace testsupport
