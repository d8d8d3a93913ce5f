// skein-send as a user runs it: bad arguments and malformed files end it
// with a clear message, a non-zero status and nothing left running; the
// SDP it writes is what a receiver needs for the files given.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/host_program.h"
#include "support/net_if.h"
#include "support/param_name.h"
#include "support/tshark.h"
#include "tools/skein_farend/relay.h"
#include "support/temp_dir.h"
#include "support/tools.h"
#include "support/udp_peer.h"
#include "tulo/runtime/be_bytes.h"

namespace skein_send_test {
namespace {

using Bytes = std::vector<uint8_t>;

// An SPS and PPS as x264 writes them for 1280x720 High at 25 fps (with VUI
// timing), then `pictures` pictures (an IDR, then P) whose slice data past
// the header the sender never reads.
const Bytes SPS = {0x67, 0x64, 0x00, 0x1f, 0xac, 0xb4, 0x02, 0x80, 0x2d, 0xd8, 0x08, 0x80, 0x00, 0x00, 0x03,
                   0x00, 0x80, 0x00, 0x00, 0x19, 0x07, 0x8c, 0x19, 0x50};
const Bytes PPS = {0x68, 0xef, 0x3c, 0xb0};

Bytes annexb(int pictures = 2) {
  Bytes s;
  for (const Bytes* n : {&SPS, &PPS}) {
    s.insert(s.end(), {0, 0, 0, 1});
    s.insert(s.end(), n->begin(), n->end());
  }
  s.insert(s.end(), {0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0x7f});  // IDR, first_mb_in_slice 0
  // P pictures, first_mb_in_slice 0, with the rest of their header
  // (weights, marking) and data.
  for (int i = 1; i < pictures; i++) {
    s.insert(s.end(), {0, 0, 1, 0x41, 0x9a, 0x02, 0x11, 0x20});
    s.insert(s.end(), 16, 0xFF);
  }
  return s;
}

// One ADTS frame of AAC LC, 48 kHz, stereo, whose header says `len` bytes;
// `body` bytes follow it.
Bytes adts(size_t len, size_t body) {
  Bytes f = {0xFF, 0xF1, 0x4C, static_cast<uint8_t>(0x80 | ((len >> 11) & 3)), static_cast<uint8_t>(len >> 3),
             static_cast<uint8_t>(((len & 7) << 5) | 0x1F), 0xFC};
  f.insert(f.end(), body, 0x21);
  return f;
}

Bytes adts_stream(int frames) {
  Bytes s;
  for (int i = 0; i < frames; i++) {
    Bytes f = adts(7 + 20, 20);
    s.insert(s.end(), f.begin(), f.end());
  }
  return s;
}

std::string write(const testsupport::temp_dir& d, const std::string& name, const Bytes& b) {
  return d.write(name, std::string(b.begin(), b.end()));
}

using Outcome = testsupport::ProgramOutcome;

// The exit status of the child pid once it ended (-1 ended by a signal);
// -2 when it had not ended by `limit` (it is killed then).
int wait_exit(pid_t pid, std::chrono::seconds limit) {
  int st = 0;
  for (const auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &st, 0);
  return -2;
}

// Runs skein-send with args. The limit only guards against a hang: an -O0
// or sanitizer build on a loaded machine takes many times what a release
// build needs (a 30 MiB picture is scanned and copied several times).
Outcome run(const testsupport::temp_dir& d, const std::vector<std::string>& args) {
  return testsupport::run_program(SKEIN_SEND_PATH, args, d.path().string(), std::chrono::seconds(120));
}

struct Case {
  const char* what;
  std::vector<std::string> args;  // $V: a good video file, $A: a good audio file, $D: the folder
  int status;
  const char* message;  // part of what it writes to stderr; $D: the folder
};

class SkeinSendBadInput : public ::testing::TestWithParam<Case> {};

TEST_P(SkeinSendBadInput, ClearErrorNonZeroExitNothingLeft) {
  const Case& c = GetParam();
  testsupport::temp_dir d;
  const std::string dir = d.path().string();
  const std::string v = write(d, "good.h264", annexb()), a = write(d, "good.aac", adts_stream(3));
  const Bytes good = annexb();
  write(d, "cut.h264", Bytes(good.begin(), good.begin() + 14));
  const Bytes ps(good.begin(), good.begin() + static_cast<long>(4 + SPS.size() + 4 + PPS.size()));
  write(d, "noslice.h264", ps);
  write(d, "raw.h264", Bytes{0x65, 0x88, 0x84, 0x21});
  Bytes short_len = adts_stream(1), l3 = adts(3, 20);
  short_len.insert(short_len.end(), l3.begin(), l3.end());
  write(d, "short.aac", short_len);
  write(d, "past.aac", adts(7 + 200, 20));
  write(d, "44k.aac", {0xFF, 0xF1, 0x50, 0x80, 0x00, 0xFF, 0xFC});
  write(d, "in.mp4", {0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 2, 0});
  mkfifo((d.path() / "nowriter.fifo").c_str(), 0600);
  // x265's first two NAL units: a video and a sequence parameter set.
  write(d, "h265.h264", {0, 0, 0, 1, 0x40, 0x01, 0x0c, 0x01, 0xff, 0xff, 0, 0, 0, 1, 0x42, 0x01, 0x01, 0x04});
  std::vector<std::string> args;
  for (std::string s : c.args) {
    for (const auto& [k, val] : {std::pair<std::string, std::string>{"$V", v}, {"$A", a}, {"$D", dir}})
      if (auto p = s.find(k); p != std::string::npos) s.replace(p, 2, val);
    args.push_back(s);
  }
  Outcome r = run(d, args);
  EXPECT_EQ(r.status, c.status) << r.err;
  std::string msg = c.message;
  if (auto p = msg.find("$D"); p != std::string::npos) msg.replace(p, 2, dir);
  EXPECT_NE(r.err.find(msg), std::string::npos) << r.err;
  EXPECT_TRUE(r.group_gone);
}

const Case BAD[] = {
    {"MissingFile", {"--video", "$D/none.h264"}, 1, "cannot read $D/none.h264: No such file or directory"},
    {"TruncatedAnnexB", {"--video", "$D/cut.h264", "--audio", "$A"}, 1, "cut.h264: SPS at byte 4 is truncated or malformed"},
    {"AnnexBWithoutPicture", {"--video", "$D/noslice.h264"}, 1, "noslice.h264: no picture after the parameter sets"},
    {"NoStartCode", {"--video", "$D/raw.h264"}, 1, "raw.h264: not an Annex-B H.264 stream"},
    {"H265", {"--video", "$D/h265.h264"}, 1,
     "h265.h264: not an H.264 stream: it looks like H.265/HEVC (an H.265 video parameter set at byte 4); skein-send "
     "sends H.264 only: re-encode it"},
    {"AdtsLengthBelowHeader", {"--video", "$V", "--audio", "$D/short.aac"}, 1,
     "short.aac: ADTS frame 2 at byte 27: frame length 3 is below its 7-byte header"},
    {"AdtsLengthPastEnd", {"--audio", "$D/past.aac"}, 1,
     "past.aac: ADTS frame 1 at byte 0: frame length 207 runs past the end of the file"},
    {"AudioNot48k", {"--audio", "$D/44k.aac"}, 1,
     "44100 Hz audio; the library's audio clock is 48 kHz: re-encode it, e.g. ffmpeg -i $D/44k.aac -c:a aac -ar 48000"},
    {"Mp4AsVideo", {"--video", "$D/in.mp4"}, 1,
     "in.mp4: not an Annex-B H.264 stream: no start code at its beginning; an MP4 file: extract the H.264 stream "
     "with ffmpeg -i in.mp4 -c:v copy -bsf:v h264_mp4toannexb -f h264 out.h264"},
    {"Mp4AsAudio", {"--audio", "$D/in.mp4"}, 1,
     "in.mp4: ADTS frame 1 at byte 0: no ADTS sync word; an MP4 file: extract the AAC stream with ffmpeg -i in.mp4 "
     "-c:a copy -f adts out.aac"},
    // Endless devices are refused at their first bytes, not read to a cap.
    {"DevZeroAsVideo", {"--video", "/dev/zero"}, 1,
     "/dev/zero: not an Annex-B H.264 stream: no start code in its first 4096 bytes (zero bytes only)"},
    {"DevZeroAsAudio", {"--audio", "/dev/zero"}, 1, "/dev/zero: ADTS frame 1 at byte 0: no ADTS sync word"},
    {"DevUrandomAsVideo", {"--video", "/dev/urandom"}, 1, "/dev/urandom: not an Annex-B H.264 stream"},
    {"DevUrandomAsAudio", {"--audio", "/dev/urandom"}, 1, "/dev/urandom: ADTS frame "},
    // A FIFO nobody opens for writing: skein-send does not hang in open().
    {"FifoWithoutWriter", {"--video", "$D/nowriter.fifo", "--wait", "1"}, 1,
     "nowriter.fifo: nothing within 1.00 s (no writer?"},
    {"BothOnStdin", {"--video", "-", "--audio", "-"}, 2, "--video and --audio cannot both read standard input"},
    {"PortZero", {"--video", "$V", "--video-port", "0"}, 2, "bad value '0' for --video-port"},
    {"PortTooLarge", {"--audio", "$A", "--audio-port", "65536"}, 2, "bad value '65536' for --audio-port"},
    {"AddressNotNumeric", {"--video", "$V", "--address", "localhost"}, 2,
     "bad address 'localhost': not a numeric IPv4 or IPv6 address"},
    {"PortsOverlap", {"--video", "$V", "--audio", "$A", "--audio-port", "5005"}, 2, "ports of the media must all differ"},
    {"ModeWithoutItsFile", {"--video", "$V", "--mode", "2"}, 2, "--mode 2 needs both --video and --audio"},
    {"NothingToSend", {}, 2, "nothing to send"},
    {"UnknownOption", {"--video", "$V", "--bogus"}, 2, "unknown option '--bogus'"},
    {"MissingValue", {"--video"}, 2, "--video needs a value"},
};

INSTANTIATE_TEST_SUITE_P(Table, SkeinSendBadInput, ::testing::ValuesIn(BAD), testsupport::name_by_what());

TEST(SkeinSend, HelpListsEveryOption) {
  testsupport::temp_dir d;
  Outcome r = run(d, {"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* o : {"--video", "--audio", "--address", "--video-port", "--video-rtcp-port", "--audio-port",
                        "--audio-rtcp-port", "--mode", "--preset", "--rate", "--fps", "--fast", "--tail", "--sdp",
                        "--dry-run", "--log-level", "--log-folder", "--test-mode", "--quiet", "--wait",
                        "--allow-refused"})
    EXPECT_NE(r.out.find(std::string("  ") + o + " "), std::string::npos) << o;
}

// A video file above --rate cannot go out in time at that rate: the plan
// warns once and says what the library does then; a file within the rate
// and the default rate get no warning. --help says what --fast sends at.
TEST(SkeinSend, WarnsOnceWhenTheFileIsAboveTheRate) {
  testsupport::temp_dir d;
  const std::string v = write(d, "v.h264", annexb());  // 68 bytes in two pictures, 80 ms: 6.8 kbit/s
  const std::string warning =
      "warning: the video file's mean rate 0.007 Mbit/s is above --rate 0.005 Mbit/s: that "
      "rate cannot carry it in time, so frames late at the receiver go out at once and the "
      "video goes out above --rate";
  const struct {
    std::vector<std::string> args;
    bool warns;
  } cases[] = {{{"--video", v, "--rate", "5k"}, true},
               {{"--video", v, "--rate", "5k", "--fast", "--preset", "2"}, true},
               {{"--video", v, "--rate", "8k"}, false},
               {{"--video", v}, false}};
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--dry-run");
    Outcome r = run(d, args);
    EXPECT_EQ(r.status, 0) << r.err;
    const size_t at = r.out.find(warning);
    EXPECT_EQ(at != std::string::npos, c.warns) << r.out;
    if (at != std::string::npos) {
      EXPECT_EQ(r.out.find("warning:", at + 1), std::string::npos) << r.out;
    }
  }
  Outcome h = run(d, {"--help"});
  const size_t fast = h.out.find("  --fast ");
  ASSERT_NE(fast, std::string::npos) << h.out;
  const std::string line = h.out.substr(fast, h.out.find('\n', fast) - fast);
  EXPECT_NE(line.find("at presets 1-4 the library refuses pushes that run ahead"), std::string::npos) << line;
  EXPECT_NE(line.find("the video goes out at about --rate"), std::string::npos) << line;
  EXPECT_NE(line.find("at preset 0 (no shaper) at the machine's speed"), std::string::npos) << line;
}

// A picture over the library's size cap is refused: the run says so and
// exits 3, or 0 when told that refusals are fine.
TEST(SkeinSend, RefusedPushEndsNonZeroUnlessAllowed) {
  testsupport::temp_dir d;
  Bytes s = annexb();
  s.insert(s.end(), {0, 0, 1, 0x41, 0x9a, 0x02, 0x11, 0x20});  // a third picture of 30 MiB
  s.insert(s.end(), size_t{30} << 20, 0xFF);
  const std::string v = write(d, "big.h264", s);
  const uint16_t port = testsupport::free_port_pair();
  ASSERT_NE(port, 0);
  // Without a debug log, and with one, which says why.
  for (const bool allow : {false, true}) {
    std::vector<std::string> args = {"--video", v, "--video-port", std::to_string(port), "--fast", "--quiet",
                                     "--tail", "0"};
    if (allow) {
      args.insert(args.end(), {"--allow-refused", "--log-folder", d.path().string() + "/logs"});
    } else {
      args.insert(args.end(), {"--test-mode", "4294967295"});
    }
    Outcome r = run(d, args);
    EXPECT_EQ(r.status, allow ? 0 : 3) << r.err;
    EXPECT_NE(r.out.find("sent: video 2/3 frames"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("refused: video frame 3 (31457288 bytes)"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("the library refused 1 push(es)") != std::string::npos, !allow) << r.err;
    const std::string why = "skein-send: the library refused video frame 3 (31457288 bytes), pushed again for 2 s: ";
    const size_t at = r.err.find(why + (allow ? "the debug log says: " : "no debug log says why (--test-mode 4294967295)"));
    EXPECT_NE(at, std::string::npos) << r.err;
    // The log's lines of that push, as far as its writer had them.
    if (allow && at != std::string::npos) {
      EXPECT_NE(r.err.substr(at, r.err.find('\n', at) - at).find("AVC unit exceeded"), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.out.find("audio"), std::string::npos) << "a video-only run names no audio: " << r.out;
    EXPECT_TRUE(r.group_gone);
  }
}

// --fast pushes as fast as the library takes the frames: 300 pictures of
// 48 KB outrun the send path's packet ring, whose refusals skein-send
// waits out and pushes again, with and without the shaper.
TEST(SkeinSend, FastWaitsForTheLibraryToTakeEachFrame) {
  testsupport::temp_dir d;
  Bytes s = annexb();
  s.insert(s.end(), 48000, 0xFF);
  for (int i = 0; i < 298; i++) {
    s.insert(s.end(), {0, 0, 1, 0x41, 0x9a, 0x02, 0x11, 0x20});
    s.insert(s.end(), 48000, 0xFF);
  }
  const std::string v = write(d, "big.h264", s);
  const uint16_t port = testsupport::free_port_pair();
  ASSERT_NE(port, 0);
  for (const char* preset : {"0", "2"}) {
    Outcome r = run(d, {"--video", v, "--video-port", std::to_string(port), "--preset", preset, "--fast", "--quiet",
                        "--tail", "0", "--test-mode", "4294967295"});
    EXPECT_EQ(r.status, 0) << "preset " << preset << ": " << r.out << r.err;
    EXPECT_NE(r.out.find("sent: video 300/300 frames"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("refused 0,"), std::string::npos) << r.out;
    EXPECT_TRUE(r.group_gone);
  }
}

// A video-only run to a port where nobody answers: its statistics line
// names the medium and says that no receiver report came rather than
// printing an unmeasured round-trip time and loss; the encoder rate is
// printed once; nothing names an audio medium. (The library's statistics
// come every 10 s.)
TEST(SkeinSend, StatisticsSayWhatWasMeasured) {
  testsupport::temp_dir d;
  const uint16_t port = testsupport::free_port_pair();
  ASSERT_NE(port, 0);
  Outcome r = run(d, {"--video", write(d, "v.h264", annexb()), "--fps", "1", "--video-port", std::to_string(port),
                      "--tail", "11.5", "--test-mode", "4294967295"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("stats video: send "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("no receiver reports yet"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("notice: FIRST_SENT (the video's first packet went out)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("late max "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" ms (the latest push after its frame was due by the stream's clock)"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("rtt "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("audio"), std::string::npos) << r.out;
  size_t rates = 0;
  for (size_t p = 0; (p = r.out.find("encoder rate:", p)) != std::string::npos; p++) rates++;
  EXPECT_EQ(rates, 1u) << r.out;
}

// SIGTERM stops a run cleanly with the conventional status, 143; the
// start names the debug log file.
TEST(SkeinSend, SigtermExits143AndTheStartNamesTheDebugLog) {
  testsupport::temp_dir d;
  const std::string dir = d.path().string();
  const uint16_t port = testsupport::free_port_pair();
  ASSERT_NE(port, 0);
  const std::string log = dir + "/run.txt";
  const pid_t pid = testsupport::spawn_program({SKEIN_SEND_PATH, "--video", write(d, "v.h264", annexb()), "--fps", "1",
                                                "--video-port", std::to_string(port), "--tail", "60", "--log-folder",
                                                dir + "/logs"},
                                               log, {.out_too = true, .env = {}});
  ASSERT_GT(pid, 0);
  bool started = false;
  for (int i = 0; i < 1200 && !started; i++) {
    started = testsupport::read_file(log).find("debug log: ") != std::string::npos;
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGTERM);
  const int rc = wait_exit(pid, std::chrono::seconds(60));
  const std::string out = testsupport::read_file(log);
  EXPECT_TRUE(started) << out;
  EXPECT_EQ(rc, 143) << out;
  EXPECT_NE(out.find("interrupted: stopping"), std::string::npos) << out;
  const std::string folder = std::filesystem::canonical(d.path() / "logs").string();
  const size_t at = out.find("debug log: " + folder + "/tulo_tx_");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string file = out.substr(at + 11, out.find('\n', at) - at - 11);
  EXPECT_EQ(file.substr(file.size() - 10), "_dblog.txt");
  EXPECT_TRUE(std::filesystem::exists(file)) << file;
}

// A start that fails shows the end of the debug log that start wrote, and
// nothing else: no file of a folder the library refused (whose files
// anyone could have planted), and no log-named link, FIFO or device, which
// would print another file, block the program for good or grow it without
// end.
struct PlantedCase {
  const char* what;
  mode_t folder_mode;
  const char* test_mode;  // "5": a start that fails in a folder the library takes
  const char* says;
};

class SkeinSendFailedStart : public ::testing::TestWithParam<PlantedCase> {};

TEST_P(SkeinSendFailedStart, ReadsNoPlantedLog) {
  const PlantedCase& c = GetParam();
  testsupport::temp_dir d;
  const std::string dir = d.path().string();
  const std::string logs = dir + "/logs";
  ASSERT_EQ(mkdir(logs.c_str(), 0700), 0);
  const std::string secret = d.write("secret.txt", "SECRET-LINE-1\nSECRET-LINE-2\n");
  ASSERT_EQ(symlink(secret.c_str(), (logs + "/tulo_tx_00-00-01_dblog.txt").c_str()), 0);
  ASSERT_EQ(symlink("/dev/zero", (logs + "/tulo_tx_00-00-02_dblog.txt").c_str()), 0);
  ASSERT_EQ(mkfifo((logs + "/tulo_tx_00-00-03_dblog.txt").c_str(), 0600), 0);
  ASSERT_EQ(chmod(logs.c_str(), c.folder_mode), 0);
  const uint16_t port = testsupport::free_port_pair();
  ASSERT_NE(port, 0);
  Outcome r = testsupport::run_program(SKEIN_SEND_PATH,
                                       {"--video", write(d, "v.h264", annexb()), "--video-port", std::to_string(port),
                                        "--log-folder", logs, "--test-mode", c.test_mode},
                                       dir, std::chrono::seconds(60));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("skein-send: RtpTransmitter_Start failed"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("SECRET"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("the end of"), std::string::npos) << r.err;
  EXPECT_LT(r.err.size(), 4096u);
  EXPECT_TRUE(r.group_gone);
}

const PlantedCase PLANTED[] = {
    {"FolderWritableByOthers", 0777, "0", ": writable by others; no debug log read from it"},
    {"OwnFolder", 0700, "5", "no debug log of this start in "},
};

INSTANTIATE_TEST_SUITE_P(Folders, SkeinSendFailedStart, ::testing::ValuesIn(PLANTED), testsupport::name_by_what());

// The count after `what` in skein-send's output ("not sent: video 25
// frames"), -1 when it is not there.
long count_after(const std::string& out, const std::string& what) {
  const size_t at = out.find(what);
  if (at == std::string::npos) return -1;
  return std::strtol(out.c_str() + at + what.size(), nullptr, 10);
}

// Ten seconds of video (250 pictures at 25 fps) and of audio (470 frames).
constexpr int LONG_PICTURES = 250, LONG_FRAMES = 470;

// An address the machine has no route to (in a network namespace of its
// own with only loopback up, so nothing can leave): the library reports
// the failed sends, skein-send prints the first error once, stops within
// about a second (judged by the frames it pushed: far fewer than the ten
// seconds of the files) and exits 4, saying that nothing went out and
// never that it sent any.
struct UnreachableCase {
  const char* what;
  const char* address;
};

class SkeinSendUnreachable : public ::testing::TestWithParam<UnreachableCase> {};

TEST_P(SkeinSendUnreachable, SaysWhyStopsAndExitsNonZero) {
  if (!testsupport::have_tools({"unshare", "ip"})) GTEST_SKIP() << "unshare or ip is not installed (iproute2)";
  if (!testsupport::run_command("unshare -rn sh -c 'ip link set lo up' >/dev/null 2>&1"))
    GTEST_SKIP() << "no network namespace (unshare -rn, ip link) on this machine";
  testsupport::temp_dir d;
  const std::string dir = d.path().string();
  Outcome r = testsupport::run_program(
      "/bin/sh",
      {"-c", "exec unshare -rn sh -c 'ip link set lo up && exec \"$@\"' sh \"$@\"", "sh", SKEIN_SEND_PATH, "--video",
       write(d, "v.h264", annexb(LONG_PICTURES)), "--audio", write(d, "a.aac", adts_stream(LONG_FRAMES)), "--address",
       GetParam().address, "--log-folder", dir + "/logs"},
      dir, std::chrono::seconds(60));
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  const std::string first = "skein-send: sending failed: Network is unreachable (errno 101)\n";
  const size_t at = r.err.find(first);
  EXPECT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(first, at + 1), std::string::npos) << "printed once: " << r.err;
  EXPECT_NE(r.err.find(std::string("nothing could be sent to ") + GetParam().address + ": Network is unreachable"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("FIRST_SENT"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("sent:"), r.out.find("not sent:") + 4) << "no \"sent:\" line: " << r.out;
  EXPECT_NE(r.out.find("stopping: no send went through for "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("pushed; none went out: Network is unreachable"), std::string::npos) << r.out;
  const size_t line = r.out.find("not sent: ");
  const std::string unsent = line == std::string::npos ? "" : r.out.substr(line, r.out.find('\n', line) - line);
  const long video = count_after(unsent, "video "), audio = count_after(unsent, ", audio ");
  EXPECT_GT(video, 0) << r.out;
  EXPECT_LT(video, LONG_PICTURES / 2) << r.out;
  EXPECT_LT(audio, LONG_FRAMES / 2) << r.out;
  EXPECT_TRUE(r.group_gone);
}

const UnreachableCase UNREACHABLE[] = {
    {"Ipv4", "192.0.2.10"},
    {"Ipv6", "2001:db8::10"},
};

INSTANTIATE_TEST_SUITE_P(Addresses, SkeinSendUnreachable, ::testing::ValuesIn(UNREACHABLE), testsupport::name_by_what());

// Four UDP sockets on free ports of one IPv4 address, for skein-send's
// video and audio RTP and RTCP: what arrives on the RTP ones is counted,
// RTP packets with the marker bit (the last packet of a picture, each
// audio frame's packet).
struct Sink {
  int fd[4] = {-1, -1, -1, -1};
  uint16_t port[4] = {0, 0, 0, 0};
  size_t marked[4] = {0, 0, 0, 0};
  explicit Sink(const char* address) {
    for (int i = 0; i < 4; i++) {
      fd[i] = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      const int big = 4 << 20;
      setsockopt(fd[i], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      inet_pton(AF_INET, address, &a.sin_addr);
      socklen_t len = sizeof a;
      if (fd[i] < 0 || bind(fd[i], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          getsockname(fd[i], reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return;
      port[i] = ntohs(a.sin_port);
    }
  }
  ~Sink() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  bool ok() const { return port[3] != 0; }
  // The ports as skein-send's options.
  std::vector<std::string> args() const {
    return {"--video-port", std::to_string(port[0]), "--video-rtcp-port", std::to_string(port[1]),
            "--audio-port", std::to_string(port[2]), "--audio-rtcp-port", std::to_string(port[3])};
  }
  // What is queued on socket i, read: the marked packets so far.
  size_t read(int i) {
    uint8_t b[2048];
    for (ssize_t n; (n = recv(fd[i], b, sizeof b, 0)) >= 0;)
      if (n >= 12 && (b[1] & 0x80) != 0) marked[i]++;
    return marked[i];
  }
};

// The route to the receiver goes away while a stream of ten seconds is
// sent (its address taken off the loopback of a network namespace of the
// test's own): skein-send stops within about a second of it and exits 4;
// its "sent:" line counts only what went out before (what arrived, but for
// the frames in flight when the route went), "not sent:" the rest.
TEST(SkeinSendRouteLost, StopsWithinASecondAndCountsOnlyWhatWentOut) {
  SKEIN_TEST_IN_OWN_NETNS();
  ASSERT_TRUE(testsupport::run_command("ip addr add 10.9.0.2/32 dev lo"));
  testsupport::temp_dir d;
  const std::string dir = d.path().string();
  Sink sink("10.9.0.2");
  ASSERT_TRUE(sink.ok());
  std::vector<std::string> argv = {SKEIN_SEND_PATH,
                                   "--video",
                                   write(d, "v.h264", annexb(LONG_PICTURES)),
                                   "--audio",
                                   write(d, "a.aac", adts_stream(LONG_FRAMES)),
                                   "--address",
                                   "10.9.0.2",
                                   "--test-mode",
                                   "4294967295"};
  const std::vector<std::string> ports = sink.args();
  argv.insert(argv.end(), ports.begin(), ports.end());
  const std::string log = dir + "/out.txt";
  const pid_t pid = testsupport::spawn_program(argv, log, {.out_too = true, .env = {}});
  ASSERT_GT(pid, 0);
  // Ten pictures arrived: the route goes.
  for (int i = 0; i < 3000 && sink.read(0) < 10; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const size_t before = sink.read(0);
  const bool gone = testsupport::run_command("ip addr del 10.9.0.2/32 dev lo");
  const int rc = wait_exit(pid, std::chrono::seconds(60));
  const std::string out = testsupport::read_file(log);
  ASSERT_GE(before, 10u) << out;
  ASSERT_TRUE(gone);
  EXPECT_EQ(rc, 4) << out;
  EXPECT_NE(out.find("skein-send: sending failed: Network is unreachable (errno 101)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("skein-send: sending to 10.9.0.2 failed for "), std::string::npos) << out;
  const long sent = count_after(out, "\nsent: video "),
             read = count_after(out, "\nsent: video " + std::to_string(sent) + "/");
  const long unsent = count_after(out, "\nnot sent: video ");
  const size_t arrived = sink.read(0);
  EXPECT_GE(sent, static_cast<long>(arrived)) << out;
  EXPECT_LE(sent, static_cast<long>(arrived) + 12) << "counted as sent, never arrived: " << out;
  EXPECT_GT(unsent, 0) << out;
  EXPECT_EQ(sent + unsent, read) << out;
  EXPECT_LT(read, LONG_PICTURES / 2) << out;
}

// A file or FIFO cut inside its last frame (H.264: inside the last
// picture's slice header; AAC: inside the last ADTS frame): skein-send
// sends every whole frame before the cut, says once where each input was
// cut, and exits 0. A receiver on loopback counts the pictures and audio
// frames that arrived.
struct CutInputCase {
  const char* what;
  bool fifos;
};

class SkeinSendCutInput : public ::testing::TestWithParam<CutInputCase> {};

TEST_P(SkeinSendCutInput, SendsTheWholeFramesAndSaysWhereItWasCut) {
  testsupport::temp_dir d;
  const std::string dir = d.path().string();
  constexpr int PICTURES = 30, FRAMES = 40;
  const Bytes v = annexb(PICTURES), a = adts_stream(FRAMES);
  // The last P slice keeps its NAL header and one byte; the last ADTS
  // frame (27 bytes) its header and 10 bytes.
  const Bytes cut_v(v.begin(), v.end() - 16 - 3), cut_a(a.begin(), a.end() - 10);
  const size_t last_picture = cut_v.size() - 5, last_frame = a.size() - 27;
  std::string vpath = dir + "/v.h264", apath = dir + "/a.aac";
  std::vector<std::thread> writers;
  if (GetParam().fifos) {
    vpath = dir + "/v.fifo";
    apath = dir + "/a.fifo";
    ASSERT_EQ(mkfifo(vpath.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(apath.c_str(), 0600), 0);
    for (const auto& [path, bytes] : {std::pair<std::string, const Bytes*>{vpath, &cut_v}, {apath, &cut_a}}) {
      writers.emplace_back([path = path, bytes = bytes] {
        const int fd = open(path.c_str(), O_WRONLY);  // once skein-send has opened it
        if (fd < 0) return;
        for (size_t at = 0; at < bytes->size();) {
          const ssize_t n = ::write(fd, bytes->data() + at, bytes->size() - at);
          if (n <= 0) break;
          at += static_cast<size_t>(n);
        }
        close(fd);
      });
    }
  } else {
    write(d, "v.h264", cut_v);
    write(d, "a.aac", cut_a);
  }
  Sink sink("127.0.0.1");
  ASSERT_TRUE(sink.ok());
  std::vector<std::string> args = {"--video", vpath,    "--audio", apath,         "--fast",
                                   "--quiet", "--tail", "0.2",     "--test-mode", "4294967295"};
  const std::vector<std::string> ports = sink.args();
  args.insert(args.end(), ports.begin(), ports.end());
  Outcome r = run(d, args);
  for (auto& w : writers) w.join();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string vnote = "warning: " + vpath + " ends at byte " + std::to_string(cut_v.size()) +
                            " inside access unit " + std::to_string(PICTURES) + " at byte " +
                            std::to_string(last_picture) + " (slice at byte " + std::to_string(last_picture + 3) +
                            ": header truncated or malformed): cut there? That unit is left out, the " +
                            std::to_string(PICTURES - 1) + " before it are whole\n";
  const std::string anote = "warning: " + apath + " ends at byte " + std::to_string(cut_a.size()) +
                            " inside ADTS frame " + std::to_string(FRAMES) + " at byte " + std::to_string(last_frame) +
                            " (frame length 27, 17 bytes of it there): cut there? That frame is left out, the " +
                            std::to_string(FRAMES - 1) + " before it are whole\n";
  for (const std::string& note : {vnote, anote}) {
    const size_t at = r.out.find(note);
    EXPECT_NE(at, std::string::npos) << note << "\n" << r.out;
    EXPECT_EQ(r.out.find(note, at + 1), std::string::npos) << "said once: " << r.out;
  }
  EXPECT_NE(r.out.find("sent: video " + std::to_string(PICTURES - 1) + "/" + std::to_string(PICTURES - 1) + " frames"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("audio " + std::to_string(FRAMES - 1) + "/" + std::to_string(FRAMES - 1) + " frames"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(sink.read(0), static_cast<size_t>(PICTURES - 1));
  EXPECT_EQ(sink.read(2), static_cast<size_t>(FRAMES - 1));
  EXPECT_TRUE(r.group_gone);
}

const CutInputCase CUT_INPUTS[] = {
    {"Files", false},
    {"Fifos", true},
};

INSTANTIATE_TEST_SUITE_P(Inputs, SkeinSendCutInput, ::testing::ValuesIn(CUT_INPUTS), testsupport::name_by_what());

struct SdpCase {
  const char* what;
  std::vector<std::string> args;
  std::string sdp;
};

class SkeinSendSdp : public ::testing::TestWithParam<SdpCase> {};

TEST_P(SkeinSendSdp, WritesWhatTheReceiverNeeds) {
  const SdpCase& c = GetParam();
  testsupport::temp_dir d;
  std::vector<std::string> args = {"--dry-run", "--sdp", (d.path() / "out.sdp").string()};
  const std::string fifo = (d.path() / "live.fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& a : c.args)
    args.push_back(a == "$V"   ? write(d, "v.h264", annexb())
                   : a == "$A" ? write(d, "a.aac", adts_stream(4))
                   : a == "$F" ? fifo
                               : a);
  Outcome r = run(d, args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testsupport::read_file((d.path() / "out.sdp").string()), c.sdp);
  if (std::find(c.args.begin(), c.args.end(), "$V") != c.args.end()) {
    EXPECT_NE(r.out.find("1280x720, 2 access units at 25.000 fps (SPS timing)"), std::string::npos) << r.out;
  }
}

// profile-level-id and sprop-parameter-sets from the SPS and PPS above;
// config 1190: AAC LC (2), 48 kHz (index 3), two channels.
const std::string VIDEO_FMTP =
    "a=rtpmap:105 H264/90000\n"
    "a=fmtp:105 packetization-mode=1; profile-level-id=64001f; "
    "sprop-parameter-sets=Z2QAH6y0AoAt2AiAAAADAIAAABkHjBlQ,aO88sA==\n";
// Presets 2 and 4: the wire's payload type under a name of its own, the
// inner H.264 stream in its parameters.
const std::string FEC_VIDEO_FMTP =
    "a=rtpmap:109 X-SKEIN-FEC/90000\n"
    "a=fmtp:109 inner-pt=105; inner-rtpmap=H264/90000; packetization-mode=1; profile-level-id=64001f; "
    "sprop-parameter-sets=Z2QAH6y0AoAt2AiAAAADAIAAABkHjBlQ,aO88sA==\n";
const std::string AUDIO_FMTP =
    "a=rtpmap:98 MPEG4-GENERIC/48000/2\n"
    "a=fmtp:98 streamtype=5; profile-level-id=1; mode=AAC-hbr; sizelength=13; indexlength=3; indexdeltalength=3; "
    "config=1190\n";

// The session's note on what a standard receiver gets, and the preset.
const std::string PLAIN = "i=preset 0: plain RTP: standard receivers decode every picture and sample from this SDP\n";
const std::string PRESET0 = "a=x-skein-preset:0\n";

const SdpCase SDPS[] = {
    {"VideoAndAudioDefaultPorts", {"--video", "$V", "--audio", "$A"},
     "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=skein-send\n" + PLAIN + "c=IN IP4 127.0.0.1\nt=0 0\n" + PRESET0 +
         "m=video 5004 RTP/AVP 105\n" + VIDEO_FMTP + "m=audio 5006 RTP/AVP 98\n" + AUDIO_FMTP},
    {"Preset2NamesTheFarEnd", {"--video", "$V", "--preset", "2"},
     "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=skein-send\n"
     "i=preset 2: video FEC in the renumbering format (payload type 109): standard receivers decode no picture "
     "(the audio is plain RTP); run skein-farend receive --sdp on this SDP and open the SDP it writes\n"
     "c=IN IP4 127.0.0.1\nt=0 0\na=x-skein-preset:2\nm=video 5004 RTP/AVP 109\n" + FEC_VIDEO_FMTP},
    {"Ipv6WithOwnRtcpPort", {"--video", "$V", "--address", "::1", "--video-port", "20000", "--video-rtcp-port", "20010"},
     "v=0\no=- 0 0 IN IP6 ::1\ns=skein-send\n" + PLAIN + "c=IN IP6 ::1\nt=0 0\n" + PRESET0 +
     "m=video 20000 RTP/AVP 105\na=rtcp:20010\n" + VIDEO_FMTP},
    {"MulticastAudio", {"--audio", "$A", "--address", "239.1.2.3", "--audio-port", "30000"},
     "v=0\no=- 0 0 IN IP4 239.1.2.3\ns=skein-send\n" + PLAIN + "c=IN IP4 239.1.2.3/127\nt=0 0\n" + PRESET0 +
     "m=audio 30000 RTP/AVP 98\n" + AUDIO_FMTP},
    // Live inputs (standard input that is never read, a FIFO without a
    // writer): from the command line alone, the parameter sets left to the
    // stream, AAC LC 48 kHz stereo.
    {"LiveInputsFromTheCommandLine", {"--video", "-", "--audio", "$F"},
     "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=skein-send\n" + PLAIN + "c=IN IP4 127.0.0.1\nt=0 0\n" + PRESET0 +
         "m=video 5004 RTP/AVP 105\na=rtpmap:105 H264/90000\na=fmtp:105 packetization-mode=1\n"
         "m=audio 5006 RTP/AVP 98\n" + AUDIO_FMTP},
};

INSTANTIATE_TEST_SUITE_P(Table, SkeinSendSdp, ::testing::ValuesIn(SDPS), testsupport::name_by_what());

std::vector<std::string> md5_lines(const std::string& p) {
  std::vector<std::string> out;
  std::istringstream in(testsupport::read_file(p));
  for (std::string l; std::getline(in, l);)
    if (!l.empty() && l[0] != '#') out.push_back(l);
  return out;
}

// The audio sample count of a dry run's "audio:" line, 0 when missing.
uint64_t dry_run_samples(const std::string& out) {
  const size_t at = out.find(" samples");
  if (at == std::string::npos) return 0;
  return std::stoull(out.substr(out.rfind(' ', at - 1) + 1));
}

// A dry run of `args` that writes the receiver's SDP to `sdp`: the audio
// sample count it reports, 0 (with a failure) when it did not run well.
uint64_t dry_run_with_sdp(const testsupport::temp_dir& d, std::vector<std::string> args, const std::string& sdp) {
  args.insert(args.end(), {"--dry-run", "--sdp", sdp});
  const Outcome dry = run(d, args);
  EXPECT_EQ(dry.status, 0) << dry.err;
  const uint64_t samples = dry_run_samples(dry.out);
  EXPECT_GT(samples, 0u) << dry.out;
  return dry.status == 0 ? samples : 0;
}

// skein-send reading the video from its standard input and the audio from
// a FIFO, fed by a writer that holds back the second half of each until
// the first packets went out: nothing waits for the end of an input.
// Returns the outcome; out.txt in dir is its standard output.
Outcome run_from_pipe(const std::string& dir, const std::vector<std::string>& args) {
  Outcome r;
  const std::string fifo = dir + "/audio.fifo";
  if (mkfifo(fifo.c_str(), 0600) != 0 && errno != EEXIST) return r;
  int in[2];
  if (pipe(in) != 0) return r;
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    dup2(in[0], 0);
    close(in[0]);
    close(in[1]);
    dup2(open((dir + "/out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
    dup2(open((dir + "/err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
    std::vector<char*> argv{const_cast<char*>(SKEIN_SEND_PATH)};
    std::vector<std::string> a = args;
    a.insert(a.end(), {"--video", "-", "--audio", fifo});
    for (auto& x : a) argv.push_back(const_cast<char*>(x.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  const std::string v = testsupport::read_file(dir + "/clip.h264"), a = testsupport::read_file(dir + "/clip.aac");
  const auto put = [](int fd, const std::string& b, size_t from, size_t to) {
    for (size_t at = from; at < to;) {
      const ssize_t n = ::write(fd, b.data() + at, to - at);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  };
  bool ok = put(in[1], v, 0, v.size() / 2);
  // The FIFO has no writer until now: skein-send has opened it meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int af = open(fifo.c_str(), O_WRONLY);
  ok = ok && af >= 0 && put(af, a, 0, a.size() / 2);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool sent_early = false;
  while (ok && std::chrono::steady_clock::now() < until && !(sent_early = testsupport::read_file(dir + "/out.txt").find("FIRST_SENT") != std::string::npos))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ok = ok && sent_early && put(in[1], v, v.size() / 2, v.size()) && put(af, a, a.size() / 2, a.size());
  close(in[1]);
  if (af >= 0) close(af);
  int st = 0;
  r.status = -2;
  while (std::chrono::steady_clock::now() < until + std::chrono::seconds(30)) {
    if (waitpid(pid, &st, WNOHANG) == pid) {
      r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (r.status == -2) {
    kill(-pid, SIGKILL);
    waitpid(pid, &st, 0);
  }
  r.group_gone = kill(-pid, 0) != 0;
  r.out = testsupport::read_file(dir + "/out.txt");
  r.err = testsupport::read_file(dir + "/err.txt");
  if (!sent_early) r.err += "\n(test: no FIRST_SENT while the inputs were half written)";
  if (!ok) r.status = -3;
  return r;
}

// The pictures of one video stream as they went out, in the order sent:
// the RTP timestamp of each (all its packets carry it, the marker ends it),
// or what made the datagrams no such stream.
struct WirePictures {
  std::vector<uint32_t> ts;
  std::string fault;
};
WirePictures wire_pictures(const std::vector<testsupport::RelayDatagram>& sent) {
  WirePictures w;
  bool open = false;
  uint32_t ssrc = 0, cur = 0;
  for (const auto& g : sent) {
    if (g.kind != 0) continue;
    uint8_t b0 = 0, b1 = 0;
    uint32_t ts = 0, s = 0;
    if (!tulo::rd_u8(g.data, 0, &b0) || !tulo::rd_u8(g.data, 1, &b1) || !tulo::rd_be32(g.data, 4, &ts) ||
        !tulo::rd_be32(g.data, 8, &s) || (b0 >> 6) != 2) {
      w.fault = "a datagram that is no RTP packet";
    } else if ((!w.ts.empty() || open) && s != ssrc) {
      w.fault = "two SSRCs";
    } else if (open && ts != cur) {
      w.fault = "a picture's packets with two timestamps";
    }
    if (!w.fault.empty()) return w;
    ssrc = s;
    cur = ts;
    open = (b1 & 0x80) == 0;
    if (!open) w.ts.push_back(ts);
  }
  if (open) w.fault = "the last picture without its marker";
  return w;
}

// How skein-send gets the clip.
enum class Feed {
  files,
  pipe,      // video on standard input, audio through a FIFO, the SDP from the files
  live_sdp,  // the same, the SDP written for the live inputs before they exist
  fifos,     // one ffmpeg writing the video and the audio into two FIFOs
};

struct FfmpegCase {
  const char* what;
  int bframes;  // of the clip
  Feed feed;
};

// skein-send reading two FIFOs that one ffmpeg writes (a stream copy of
// the clip): ffmpeg opens the video FIFO, then the audio FIFO, and writes
// neither before both are open.
Outcome run_from_two_fifos(const testsupport::temp_dir& d, const std::vector<std::string>& args) {
  const std::string dir = d.path().string(), v = dir + "/v.fifo", a = dir + "/a.fifo";
  Outcome r;
  if (mkfifo(v.c_str(), 0600) != 0 || mkfifo(a.c_str(), 0600) != 0) return r;
  const pid_t ff = testsupport::spawn_program(
      {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", dir + "/clip.h264", "-i", dir + "/clip.aac",
       "-map", "0:v", "-c", "copy", "-f", "h264", "-y", v, "-map", "1:a", "-c", "copy", "-f", "adts", "-y", a},
      dir + "/producer.txt");
  if (ff <= 0) return r;
  std::vector<std::string> all = args;
  all.insert(all.end(), {"--video", v, "--audio", a, "--wait", "10"});
  r = testsupport::run_program(SKEIN_SEND_PATH, all, dir, std::chrono::seconds(40));
  // A producer left blocked in its open or write is a fault too.
  int st = 0, ff_rc = -2;
  for (int i = 0; i < 500 && ff_rc == -2; i++) {
    if (waitpid(ff, &st, WNOHANG) == ff) {
      ff_rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (ff_rc == -2) {
    kill(ff, SIGKILL);
    waitpid(ff, &st, 0);
  }
  if (ff_rc != 0) {
    r.err += "\n(test: the producer ffmpeg ended with " + std::to_string(ff_rc) + ": " +
             testsupport::read_file(dir + "/producer.txt") + ")";
    if (r.status == 0) r.status = -3;
  }
  return r;
}

class SkeinSendFfmpeg : public ::testing::TestWithParam<FfmpegCase> {};

// Mode 2, preset 0, to 127.0.0.1: ffmpeg reading the SDP skein-send wrote
// (one for each medium) decodes every picture bit-exact with a decode of
// the clip, in presentation order, and every audio sample, without a
// warning. The video goes through a relay that keeps what skein-send sent:
// each picture is stamped with its presentation time, one frame after
// another (B-pictures too).
TEST_P(SkeinSendFfmpeg, DecodesEveryFrameAndSample) {
  const FfmpegCase& c = GetParam();
  if (!testsupport::have_tools({"ffmpeg"})) GTEST_SKIP() << "ffmpeg is not installed";
  testsupport::temp_dir d;
  const std::string dir = d.path().string();
  ASSERT_TRUE(testsupport::make_test_clip(dir, c.bframes));
  ASSERT_TRUE(testsupport::run_command("ffmpeg -nostdin -loglevel error -y -i " + dir + "/clip.h264 -fps_mode passthrough -f framemd5 " +
                 dir + "/ref.md5"));
  // One ffmpeg for each medium, each reading the SDP skein-send wrote for
  // its own medium alone. ffmpeg's times for the pictures are not their
  // RTP timestamps: once it has read a sender report it maps them through
  // it (off by the host's push delays, which a loaded machine makes up to
  // a frame), before that it counts from the first timestamp unless that
  // is 0 (skein-send's first picture), and it times the first picture
  // itself. Two pictures may get one time: ffmpeg numbers them as it
  // decodes them instead (setpts), and the relay shows the stamps.
  // ffmpeg is told its ports in the SDP: started again on new ones when a
  // parallel test took one first. Ready once each holds its two sockets.
  const std::string err = dir + "/rx.txt", aerr = dir + "/rx_audio.txt";
  uint16_t vport = 0, aport = 0;
  std::vector<std::string> common, ports, send_ports;
  std::unique_ptr<testsupport::Relay> vrelay_at;
  uint64_t samples = 0;
  pid_t apid = -1;
  const auto receiver = [&](const char* media, const std::string& out, const std::string& log) {
    std::vector<std::string> args = {"ffmpeg",   "-nostdin", "-hide_banner",     "-loglevel", "warning",
                                     "-threads", "1",        "-analyzeduration", "500000"};
    args.insert(args.end(),
                {"-protocol_whitelist", "file,udp,rtp", "-allowed_media_types", media, "-i", dir + "/in.sdp"});
    if (std::string(media) == "video") args.insert(args.end(), {"-vf", "setpts=N/(25*TB)", "-enc_time_base", "1/25"});
    args.insert(args.end(), {"-fps_mode", "passthrough", "-f", "framemd5", "-y", out});
    return testsupport::spawn_program(args, log);
  };
  const auto end_audio = [&] {
    if (apid <= 0) return;
    int st = 0;
    kill(apid, SIGKILL);
    waitpid(apid, &st, 0);
    apid = -1;
  };
  const auto start = [&](const std::vector<uint16_t>& p) -> pid_t {
    end_audio();  // of an attempt whose video ports were taken
    vport = p[0];
    aport = p[1];
    ports = {"--video-port", std::to_string(vport), "--audio-port", std::to_string(aport)};
    common = {"--video", dir + "/clip.h264", "--audio", dir + "/clip.aac"};
    common.insert(common.end(), ports.begin(), ports.end());
    samples = dry_run_with_sdp(d, common, dir + "/in.sdp");
    if (samples == 0) return -1;
    testsupport::RelayConfig rc;
    rc.keep = true;
    rc.run_ms = 120000;
    rc.rcv_rtp_port = vport;
    rc.rcv_rtcp_port = static_cast<uint16_t>(vport + 1);
    vrelay_at = std::make_unique<testsupport::Relay>(rc);
    if (vrelay_at->start() != 1) return -1;
    send_ports = {"--video-port",      std::to_string(vrelay_at->rtp_port()),
                  "--video-rtcp-port", std::to_string(vrelay_at->rtcp_port()),
                  "--audio-port",      std::to_string(aport)};
    if (c.feed == Feed::live_sdp) {
      // The receiver's SDP from the command line alone, before any input
      // exists: standard input is not read, the FIFO has no writer.
      if (access((dir + "/audio.fifo").c_str(), F_OK) != 0) {
        EXPECT_EQ(mkfifo((dir + "/audio.fifo").c_str(), 0600), 0);
      }
      std::vector<std::string> args = ports;
      args.insert(args.end(), {"--video", "-", "--audio", dir + "/audio.fifo", "--dry-run", "--sdp", dir + "/in.sdp"});
      const Outcome live = run(d, args);
      EXPECT_EQ(live.status, 0) << live.err;
      EXPECT_EQ(testsupport::read_file(dir + "/in.sdp").find("sprop-parameter-sets"), std::string::npos);
      if (live.status != 0) return -1;
    }
    apid = receiver("audio", dir + "/a.md5", aerr);
    if (apid <= 0) return -1;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !testsupport::udp_bound_by(apid, {aport, static_cast<uint16_t>(aport + 1)});) {
      int st = 0;
      if (waitpid(apid, &st, WNOHANG) == apid) {
        apid = -1;
        const bool taken = testsupport::read_file(aerr).find("Address already in use") != std::string::npos ||
                           testsupport::udp_rx_queue(aport) >= 0 ||
                           testsupport::udp_rx_queue(static_cast<uint16_t>(aport + 1)) >= 0;
        return taken ? 0 : -1;
      }
      if (std::chrono::steady_clock::now() > until) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return receiver("video", dir + "/v.md5", err);
  };
  const testsupport::udp_peer_start rx =
      testsupport::start_udp_peer(2, start, err, std::chrono::seconds(60), [](const std::vector<uint16_t>& p) {
        return std::vector<uint16_t>{p[0], static_cast<uint16_t>(p[0] + 1)};
      });
  if (rx.pid <= 0) end_audio();
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_GT(rx.pid, 0) << rx.why << testsupport::read_file(aerr);
  ASSERT_GT(apid, 0);
  const pid_t pid = rx.pid;
  testsupport::Relay& vrelay = *vrelay_at;
  Outcome sent;
  std::vector<std::string> run_args = send_ports;
  run_args.insert(run_args.end(), {"--preset", "0", "--quiet", "--tail", "0.3", "--test-mode", "4294967295"});
  if (c.feed == Feed::pipe || c.feed == Feed::live_sdp) {
    sent = run_from_pipe(dir, run_args);
  } else if (c.feed == Feed::fifos) {
    sent = run_from_two_fifos(d, run_args);
  } else {
    std::vector<std::string> args = {"--video", dir + "/clip.h264", "--audio", dir + "/clip.aac"};
    args.insert(args.end(), run_args.begin(), run_args.end());
    sent = run(d, args);
  }
  // The relay has passed everything on before the ends below.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       vrelay.counters().fwd.link.out < vrelay.counters().fwd.link.in && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // An empty RR and a BYE on its medium's RTCP port end each SDP input,
  // once its RTP queue is empty (ffmpeg drops what it has not read by then).
  const uint8_t bye[] = {0x80, 0xc9, 0, 1, 0, 0, 0, 1, 0x81, 0xcb, 0, 1, 0, 0, 0, 1};
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const auto end_on_bye = [&](pid_t p, uint16_t rtp) {
    return testsupport::peer_end_on_bye(
        p, rtp,
        [&] {
          sockaddr_in to{};
          to.sin_family = AF_INET;
          to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          to.sin_port = htons(static_cast<uint16_t>(rtp + 1));
          sendto(fd, bye, sizeof bye, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        },
        std::chrono::seconds(60));
  };
  const int rc = end_on_bye(pid, vport), arc = end_on_bye(apid, aport);
  close(fd);
  vrelay.stop();
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_NE(sent.out.find("refused 0,"), std::string::npos) << sent.out;
  EXPECT_EQ(sent.out.find(", B-frames (reorder depth ") != std::string::npos, c.bframes > 0) << sent.out;
  // The first-send notice comes once for each medium: the first says
  // sending began, the second that both media send.
  size_t first_sent = 0;
  for (size_t p = 0; (p = sent.out.find("notice: FIRST_SENT", p)) != std::string::npos; p++) first_sent++;
  EXPECT_EQ(first_sent, 2u) << sent.out;
  const size_t one = sent.out.find("notice: FIRST_SENT (the first packet went out: sending has begun)\n");
  EXPECT_NE(one, std::string::npos) << sent.out;
  EXPECT_NE(sent.out.find("notice: FIRST_SENT (the second medium's first packet went out: video and audio are both "
                          "sending)\n",
                          one),
            std::string::npos)
      << sent.out;
  // A live input's frames go out as they come: no lateness to tell.
  EXPECT_EQ(sent.out.find("late: not measured for live input") != std::string::npos, c.feed != Feed::files) << sent.out;
  EXPECT_EQ(sent.out.find("late max ") != std::string::npos, c.feed == Feed::files) << sent.out;
  EXPECT_EQ(rc, 0) << testsupport::read_file(err);
  EXPECT_EQ(arc, 0) << testsupport::read_file(aerr);
  EXPECT_EQ(testsupport::read_file(err), "") << "ffmpeg warned (video)";
  EXPECT_EQ(testsupport::read_file(aerr), "") << "ffmpeg warned (audio)";
  std::vector<std::string> ref, got;
  for (const auto& l : md5_lines(dir + "/ref.md5")) ref.push_back(l.substr(l.rfind(',') + 1));
  for (const auto& l : md5_lines(dir + "/v.md5")) got.push_back(l.substr(l.rfind(',') + 1));
  EXPECT_EQ(ref.size(), 50u);
  EXPECT_EQ(got, ref);
  // As sent: 50 pictures, their times one frame (3600 at 90 kHz) after
  // another once sorted; in the order sent rising only without B-pictures.
  const WirePictures w = wire_pictures(vrelay.kept());
  EXPECT_EQ(w.fault, "");
  std::vector<int64_t> at;  // from the first picture sent, in the order sent
  for (uint32_t ts : w.ts) at.push_back(static_cast<int32_t>(ts - w.ts.front()));
  std::string times;
  for (int64_t t : at) times += " " + std::to_string(t);
  EXPECT_EQ(at.size(), 50u) << times;
  EXPECT_EQ(std::is_sorted(at.begin(), at.end()), c.bframes == 0) << times;
  std::vector<int64_t> shown = at, frames;
  std::sort(shown.begin(), shown.end());
  for (size_t i = 0; i < shown.size(); i++) frames.push_back(shown.front() + 3600 * static_cast<int64_t>(i));
  EXPECT_EQ(shown, frames) << times;
  uint64_t decoded = 0;
  for (const auto& l : md5_lines(dir + "/a.md5")) {
    std::vector<std::string> f;
    std::istringstream in(l);
    for (std::string x; std::getline(in, x, ',');) f.push_back(x);
    if (f.size() > 3) decoded += std::stoull(f[3]);
  }
  EXPECT_EQ(decoded, samples);
}

const FfmpegCase FFMPEG[] = {
    {"Files", 0, Feed::files},
    {"BFramePyramidSceneChanges", 3, Feed::files},
    {"PipeAndFifo", 3, Feed::pipe},
    {"LiveSdpWrittenFirst", 3, Feed::live_sdp},
    {"OneFfmpegTwoFifos", 3, Feed::fifos},
};

INSTANTIATE_TEST_SUITE_P(Inputs, SkeinSendFfmpeg, ::testing::ValuesIn(FFMPEG), testsupport::name_by_what());

// GStreamer caps of each medium of an SDP ("video", "audio"): the rtpmap
// and every fmtp parameter, as a udpsrc needs them.
std::vector<std::pair<std::string, std::string>> gst_caps(const std::string& sdp) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(sdp);
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("m=", 0) == 0) {
      const std::string media = l.substr(2, l.find(' ') - 2);
      out.push_back({media, "application/x-rtp,media=" + media + ",payload=" + l.substr(l.rfind(' ') + 1)});
    } else if (l.rfind("a=rtpmap:", 0) == 0 && !out.empty()) {
      std::istringstream enc(l.substr(l.find(' ') + 1));
      std::vector<std::string> f;
      for (std::string x; std::getline(enc, x, '/');) f.push_back(x);
      if (f.size() < 2) return {};
      out.back().second += ",encoding-name=" + f[0] + ",clock-rate=" + f[1];
      if (f.size() > 2) out.back().second += ",encoding-params=(string)" + f[2];
    } else if (l.rfind("a=fmtp:", 0) == 0 && !out.empty()) {
      std::istringstream params(l.substr(l.find(' ') + 1));
      for (std::string kv; std::getline(params, kv, ';');) {
        kv.erase(0, kv.find_first_not_of(' '));
        const size_t eq = kv.find('=');
        if (eq == std::string::npos) return {};
        out.back().second += "," + kv.substr(0, eq) + "=(string)\"" + kv.substr(eq + 1) + "\"";
      }
    }
  }
  return out;
}

bool any_line_with(const std::string& text, const std::vector<std::string>& marks, const std::string& except,
                   std::string* line) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!except.empty() && l.find(except) != std::string::npos) continue;
    for (const auto& m : marks)
      if (l.find(m) != std::string::npos) {
        *line = l;
        return true;
      }
  }
  return false;
}

// Mode 2, preset 0, to 127.0.0.1 through a relay that keeps every datagram:
// GStreamer (udpsrc with the caps of the SDP skein-send wrote,
// rtpjitterbuffer ! rtph264depay ! avdec_h264, rtpmp4gdepay ! avdec_aac)
// decodes every picture and every sample bit-exact with ffmpeg's decode of
// the clip, the pictures with rising presentation times (B-pictures too),
// with no warning from the depayloaders or decoders; tshark finds nothing
// malformed in the RTP and RTCP that skein-send sent.
// The presentation times (ns) of the buffers an `identity name=NAME
// silent=false` passed, from gst-launch -v's output.
std::vector<int64_t> gst_pts(const std::string& log, const std::string& name) {
  std::vector<int64_t> out;
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);) {
    const size_t at = l.find(name + ":sink");
    const size_t p = l.find("pts: ", at == std::string::npos ? l.size() : at);
    if (at == std::string::npos || p == std::string::npos) continue;
    unsigned h = 0, m = 0, sec = 0;
    unsigned long ns = 0;
    if (sscanf(l.c_str() + p + 5, "%u:%u:%u.%lu", &h, &m, &sec, &ns) == 4)
      out.push_back(((int64_t{h} * 60 + m) * 60 + sec) * 1000000000 + static_cast<int64_t>(ns));
  }
  return out;
}

class SkeinSendGstreamer : public ::testing::TestWithParam<FfmpegCase> {};

TEST_P(SkeinSendGstreamer, DecodesEveryFrameAndSampleTsharkSeesNothingMalformed) {
  if (!testsupport::have_tools({"ffmpeg"})) GTEST_SKIP() << "ffmpeg is not installed";
  if (!testsupport::have_tools({"gst-launch-1.0"}))
    GTEST_SKIP() << "gst-launch-1.0 is not installed (scripts/deps.sh installs gstreamer1.0-tools)";
  if (!testsupport::have_tools({"tshark"})) GTEST_SKIP() << "tshark is not installed";
  testsupport::temp_dir d;
  const std::string dir = d.path().string();
  ASSERT_TRUE(testsupport::make_test_clip(dir, GetParam().bframes));
  ASSERT_TRUE(testsupport::run_command("ffmpeg -nostdin -loglevel error -y -i " + dir + "/clip.h264 -f rawvideo -pix_fmt yuv420p " + dir +
                 "/ref.yuv && ffmpeg -nostdin -loglevel error -y -i " + dir + "/clip.aac -f f32le -ac 2 " + dir +
                 "/ref.f32"));

  // GStreamer's ports, told on its command line: it is started again on
  // new ones when a parallel test took one first. skein-send sends to the
  // relays, which pass RTP on.
  const std::string err = dir + "/gst.txt";
  uint16_t gv = 0, ga = 0;
  std::unique_ptr<testsupport::Relay> vrelay_at, arelay_at;
  std::vector<std::string> common;
  uint64_t samples = 0;
  const auto start = [&](const std::vector<uint16_t>& p) -> pid_t {
    gv = p[0];
    ga = p[1];
    testsupport::RelayConfig rc;
    rc.keep = true;
    rc.run_ms = 120000;
    rc.rcv_rtp_port = gv;
    vrelay_at = std::make_unique<testsupport::Relay>(rc);
    rc.rcv_rtp_port = ga;
    arelay_at = std::make_unique<testsupport::Relay>(rc);
    EXPECT_EQ(vrelay_at->start(), 1);
    EXPECT_EQ(arelay_at->start(), 1);
    common = {"--video", dir + "/clip.h264", "--audio", dir + "/clip.aac",
              "--video-port", std::to_string(vrelay_at->rtp_port()), "--video-rtcp-port",
              std::to_string(vrelay_at->rtcp_port()), "--audio-port", std::to_string(arelay_at->rtp_port()),
              "--audio-rtcp-port", std::to_string(arelay_at->rtcp_port())};
    samples = dry_run_with_sdp(d, common, dir + "/in.sdp");
    const auto caps = gst_caps(testsupport::read_file(dir + "/in.sdp"));
    EXPECT_EQ(caps.size(), 2u);
    if (::testing::Test::HasFailure() || caps.size() != 2) return -1;
    EXPECT_EQ(caps[0].first, "video");
    EXPECT_EQ(caps[1].first, "audio");
    // The jitter buffer times pictures by their RTP timestamps alone
    // (mode=none): its default mode mixes in arrival times, which a busy
    // machine skews enough to tie two B-pictures' PTS.
    const std::vector<std::string> pipeline = {
        "gst-launch-1.0", "-v", "-e",
        "udpsrc", "port=" + std::to_string(gv), "caps=" + caps[0].second, "!", "rtpjitterbuffer", "mode=none", "!",
        "rtph264depay", "!", "avdec_h264", "!",
        "video/x-raw,format=I420", "!", "identity", "name=vpts", "silent=false", "!", "filesink",
        "location=" + dir + "/v.yuv",
        "udpsrc", "port=" + std::to_string(ga), "caps=" + caps[1].second, "!", "rtpmp4gdepay", "!", "avdec_aac", "!",
        "audioconvert", "!", "audio/x-raw,format=F32LE,layout=interleaved", "!", "filesink",
        "location=" + dir + "/a.f32"};
    // Errors of everything, warnings of the depayloaders and decoders (a
    // first run's plugin scan may warn about unrelated plugins), without
    // colour codes.
    return testsupport::spawn_program(
        pipeline, err,
        {.out_too = true,
         .env = {{"GST_DEBUG", "*:1,rtp*depay:2,rtpbasedepayload:2,rtpjitterbuffer:2,libav:2,videodecoder:2,audiodecoder:2"},
                 {"GST_DEBUG_NO_COLOR", "1"}}});
  };
  const testsupport::udp_peer_start rx = testsupport::start_udp_peer(
      2, start, err, std::chrono::seconds(60), [](const std::vector<uint16_t>& p) { return p; });
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_GT(rx.pid, 0) << rx.why;
  const pid_t pid = rx.pid;
  testsupport::Relay& vrelay = *vrelay_at;
  testsupport::Relay& arelay = *arelay_at;
  Outcome sent;
  {
    std::vector<std::string> args = common;
    args.insert(args.end(), {"--preset", "0", "--quiet", "--tail", "0.3", "--test-mode", "4294967295"});
    sent = run(d, args);
  }
  // Everything passed on and read: then the end of stream (gst-launch -e
  // turns SIGINT into an EOS that follows the data through the pipeline).
  const auto all_out = [](const testsupport::Relay& r) {
    const auto c = r.counters();
    return c.fwd.link.out + c.fwd.no_peer >= c.fwd.link.in;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(all_out(vrelay) && all_out(arelay)) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool drained = testsupport::udp_wait_queue_below(gv, 0, std::chrono::seconds(30)) &&
                       testsupport::udp_wait_queue_below(ga, 0, std::chrono::seconds(30));
  kill(pid, SIGINT);
  int st = 0, rc_gst = -2;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    if (waitpid(pid, &st, WNOHANG) == pid) {
      rc_gst = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() > limit) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  vrelay.stop();
  arelay.stop();
  const std::string log = testsupport::read_file(err);
  EXPECT_TRUE(drained);
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_NE(sent.out.find("refused 0,"), std::string::npos) << sent.out;
  EXPECT_EQ(rc_gst, 0) << log;
  // The AUs carry their ADTS headers (the AU size counts them):
  // rtpmp4gdepay notes that it skips them, which is no fault.
  std::string bad;
  EXPECT_FALSE(any_line_with(log, {"WARN", "ERROR"}, "Detected ADTS header of 7 bytes, skipping", &bad)) << bad;

  const std::string ref_v = testsupport::read_file(dir + "/ref.yuv"), got_v = testsupport::read_file(dir + "/v.yuv");
  constexpr size_t FRAME = 320 * 240 * 3 / 2;
  EXPECT_EQ(ref_v.size(), 50 * FRAME);
  EXPECT_EQ(got_v.size() / FRAME, 50u);
  EXPECT_TRUE(got_v == ref_v) << "pictures differ from ffmpeg's decode of the clip";
  const std::vector<int64_t> pts = gst_pts(log, "vpts");
  EXPECT_EQ(pts.size(), 50u);
  for (size_t i = 1; i < pts.size(); i++) EXPECT_LT(pts[i - 1], pts[i]) << "picture " << i;
  const std::string ref_a = testsupport::read_file(dir + "/ref.f32"), got_a = testsupport::read_file(dir + "/a.f32");
  EXPECT_EQ(got_a.size() / 8, samples);
  EXPECT_TRUE(got_a == ref_a) << "samples differ from ffmpeg's decode of the clip";

  // tshark over what skein-send sent: RTP and RTCP of both media, nothing
  // malformed and no expert warning.
  const std::string pcap = testsupport::temp_path("skein_send_gst");
  std::string decode;
  size_t n_rtp = 0, n_rtcp = 0;
  {
    testsupport::PcapWriter w(pcap);
    ASSERT_TRUE(w.ok());
    for (const testsupport::Relay* r : {&vrelay, &arelay}) {
      const uint16_t ports[2] = {r->rtp_port(), r->rtcp_port()};
      decode += "-d udp.port==" + std::to_string(ports[0]) + ",rtp -d udp.port==" + std::to_string(ports[1]) +
                ",rtcp ";
      for (const auto& g : r->kept()) {
        ASSERT_TRUE(w.add_udp(g.src_port, ports[g.kind], g.data));
        (g.kind == 0 ? n_rtp : n_rtcp)++;
      }
    }
  }
  EXPECT_GT(n_rtp, 50u + 95u);
  EXPECT_GE(n_rtcp, 2u);
  int tst = -1;
  const std::string rows = testsupport::tshark_run(pcap, decode + "-d rtp.pt==105,h264 -T fields -e frame.protocols", &tst);
  ASSERT_EQ(tst, 0) << rows;
  size_t as_rtp = 0, as_rtcp = 0;
  for (const auto& r : testsupport::tshark_rows(rows)) {
    if (r.find(":rtcp") != std::string::npos) {
      as_rtcp++;
    } else if (r.find(":rtp") != std::string::npos) {
      as_rtp++;
    }
  }
  EXPECT_EQ(as_rtp, n_rtp) << rows;
  EXPECT_EQ(as_rtcp, n_rtcp) << rows;
  // The H.264 dissector marks the slice data and x264's SEI text it does
  // not decode as "Warning/Undecoded": no fault of the stream.
  std::string verbose;
  {
    std::istringstream in(testsupport::tshark_run(pcap, decode + "-d rtp.pt==105,h264 -V", &tst));
    for (std::string l; std::getline(in, l);)
      if (l.find("(Warning/Undecoded)") == std::string::npos) verbose += l + "\n";
  }
  EXPECT_EQ(tst, 0);
  EXPECT_FALSE(testsupport::tshark_has_malformed(verbose)) << verbose.substr(0, 20000);
  if (!HasFailure()) std::remove(pcap.c_str());
}

const FfmpegCase GSTREAMER[] = {
    {"Files", 0, Feed::files},
    {"BFramePyramidSceneChanges", 3, Feed::files},
};

INSTANTIATE_TEST_SUITE_P(Inputs, SkeinSendGstreamer, ::testing::ValuesIn(GSTREAMER), testsupport::name_by_what());

}  // namespace
}  // namespace skein_send_test
