// A host program (skein-send) run by a test as a user runs it: in its own
// process group, bounded in time, its output kept; and the short clip the
// program streams in tests.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

struct ProgramOutcome {
  int status = -1;  // exit status; -1 killed by a signal, -2 hung and killed here
  std::string out, err;
  bool group_gone = false;  // no process of its group left after it ended
};

// Runs path with args (stdout and stderr into files in dir); a run past
// limit has its whole group killed.
ProgramOutcome run_program(const std::string& path, const std::vector<std::string>& args, const std::string& dir,
                           std::chrono::seconds limit);

// A 2 s clip in dir made by ffmpeg: clip.h264 (x264, 320x240, 25 fps, 50
// pictures; bframes > 0: up to that many B-pictures in a row, as a
// pyramid, so decode order is not presentation order, and two scene
// changes that x264 starts with I-pictures) and clip.aac (ADTS
// AAC LC, 48 kHz stereo). False when ffmpeg is missing (under
// SKEIN_REQUIRE_PEERS=1 also a failure, as have_tools) or failed.
bool make_test_clip(const std::string& dir, int bframes = 0);

}  // namespace testsupport
