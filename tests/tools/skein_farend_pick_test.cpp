// label: threads
// Which sender skein-farend receive takes, and what it counts of a stream,
// through the real programs: skein-send, senders of the test's own and
// ffmpeg on the SDP the far end writes. A stream at a media rate is taken
// over one that trickles or sends no reports, of two alike one is taken
// whole, a named sender over any other; a late packet of a stream given
// up is not handed on; the tail of a stream is asked for again or counted
// as lost; an IPv6 session is received.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "support/sanitized.h"
#include "support/farend_cli.h"
#include "support/h264_clip.h"
#include "support/host_program.h"
#include "support/param_name.h"
#include "support/temp_dir.h"
#include "support/tools.h"
#include "support/udp_peer.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/runtime/be_bytes.h"

namespace skein_farend_pick_test {
namespace {

using testsupport::read_file;
using namespace testsupport::farend_cli;

// The counts of a medium's refused lines ("video: refused N RTP packets
// ..."), added up, and whether one named `from`.
uint64_t refused_in(const std::string& log, const char* medium, const std::string& from, bool* named) {
  uint64_t n = 0;
  const std::string head = std::string(medium) + ": refused ";
  for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
    if (at != 0 && log[at - 1] != '\n') continue;
    n += std::strtoull(log.c_str() + at + head.size(), nullptr, 10);
    const std::string line = log.substr(at, log.find('\n', at) - at);
    if (named != nullptr && line.find("from " + from) != std::string::npos) *named = true;
  }
  return n;
}

// The line of the stream taken last ("stream N (SSRC ... taken at"), or "".
std::string stream_line(const std::string& log, int n) {
  const std::string head = "stream " + std::to_string(n) + " (SSRC ";
  const size_t at = log.rfind(head);
  return at == std::string::npos ? "" : log.substr(at, log.find(") taken at", at) - at);
}

// Whether a line of the far end says "received N of N packets": every
// packet of its streams came.
bool all_received(const std::string& line) {
  unsigned long long got = 0, of = 0;
  const size_t at = line.find("received ");
  return at != std::string::npos && sscanf(line.c_str() + at, "received %llu of %llu packets", &got, &of) == 2 &&
         got == of && got > 0;
}

uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  return getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 ? ntohs(a.sin_port) : 0;
}

// Another program sending RTP of payload type 105 to the far end's port
// from 127.0.0.2 while a test runs: two packets in sequence, then one every
// `gap_ms`.
class OtherSource {
 public:
  OtherSource(uint16_t port, int gap_ms) : fd_(udp_socket(0, "127.0.0.2")), port_(port), gap_ms_(gap_ms) {}
  ~OtherSource() {
    stop();
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void start() {
    th_ = std::thread([this] {
      for (uint16_t i = 0; !stop_; i++) {
        std::vector<uint8_t> p = rtp_packet(static_cast<uint16_t>(7000 + i), 3600u * i, SSRC);
        p[1] = 0x80 | 105;
        send_to(fd_, port_, p);
        sent_++;
        if (i == 0) continue;
        for (int w = 0; w < gap_ms_ && !stop_; w += 10) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  void stop() {
    stop_ = true;
    if (th_.joinable()) th_.join();
  }
  uint32_t sent() const { return sent_; }
  static constexpr uint32_t SSRC = 0x0BADF00D;

 private:
  int fd_;
  uint16_t port_;
  int gap_ms_;
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> sent_{0};
  std::thread th_;
};

// Another source taken first (it came first): skein-send's stream arrives
// at a media rate with its sender reports and takes over; ffmpeg decodes
// every picture, the far end answers skein-send and says what it refused
// of the other.
struct OverCase {
  const char* what;
  int gap_ms;  // of the other source's packets after its first two
};

class SkeinFarendTakesTheMediaStream : public ::testing::TestWithParam<OverCase> {};

TEST_P(SkeinFarendTakesTheMediaStream, OverTheOneThatCameFirst) {
  if (!testsupport::have_tools({"ffmpeg"})) GTEST_SKIP() << "ffmpeg is not installed";
  testsupport::temp_dir d;
  const std::string dir = d.path().string();
  FfmpegBehindFarend run(dir);
  ASSERT_TRUE(run.prepare(false));
  const std::vector<std::string> media = {"--video", dir + "/clip.h264", "--video-port", std::to_string(run.video)};
  ASSERT_TRUE(run.write_sdp(media));
  ASSERT_TRUE(run.start()) << run.fe_log() << run.rx_log();
  OtherSource other(run.video, GetParam().gap_ms);
  ASSERT_TRUE(other.ok());
  other.start();
  // The far end took it before skein-send starts.
  bool taken = false;
  for (int i = 0; i < 3000 && !taken; i++) {
    taken = run.fe_log().find("\nvideo: received ") != std::string::npos;
    if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  testsupport::ProgramOutcome sent;
  if (taken) {
    std::vector<std::string> args = media;
    args.insert(args.end(), {"--tail", "0.5", "--log-folder", dir});
    sent = testsupport::run_program(SKEIN_SEND_PATH, args, dir, std::chrono::seconds(60));
  }
  other.stop();
  int rx_rc = -3, fe_rc = -3;
  run.end(&rx_rc, &fe_rc);
  const std::string log = run.fe_log();
  ASSERT_TRUE(taken) << log;
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(fe_rc, 0) << log;
  EXPECT_EQ(rx_rc, 0) << run.rx_log();
  EXPECT_EQ(testsupport::read_framemd5(dir + "/v.md5"), run.ref) << log;
  EXPECT_NE(sent.out.find("notice: FIRST_PACKET (the first RTCP from the receiver"), std::string::npos) << sent.out;
  const std::string line = stream_line(log, 2);
  EXPECT_NE(line.find(" from 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(line.find(", over a stream "), std::string::npos) << log;
  EXPECT_EQ(stream_line(log, 3), "") << log;
  // What came of the other source after skein-send's stream was taken is
  // refused and said so; the stream's own packets all came.
  bool named = false;
  const uint64_t refused = refused_in(log, "video", "127.0.0.2:", &named);
  EXPECT_LT(refused, other.sent()) << log;
  if (refused > 0) {
    EXPECT_TRUE(named) << log;
  }
  EXPECT_TRUE(all_received(run.last_line("video"))) << log;
}

const OverCase OVER[] = {
    {"OneThatTrickles", 2500},
    {"OneWithoutReports", 20},
};

INSTANTIATE_TEST_SUITE_P(Table, SkeinFarendTakesTheMediaStream, ::testing::ValuesIn(OVER), testsupport::name_by_what());

// Two senders alike (each at a media rate, its reports from the 50th
// packet on) from the start, their packets interleaved: neither resets
// the other's probation, one is taken and handed on whole, the other
// refused.
TEST(SkeinFarendPick, OfTwoSendersAlikeOneIsTakenWhole) {
  PlainFarend fe;
  ASSERT_TRUE(fe.start()) << fe.log();
  TestSender a(0x11112222, 1000, "127.0.0.1"), b(0x33334444, 5000, "127.0.0.2");
  ASSERT_GE(a.rtp, 0);
  ASSERT_GE(b.rtp, 0);
  constexpr uint32_t N = 200;
  std::vector<OutPkt> got;
  for (uint32_t i = 0; i < N; i++) {
    a.send(fe.port, i >= 50);
    b.send(fe.port, i >= 50);
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
    drain_out(fe.out_fd, got);
  }
  // Handed on within the playout time, reports every 500 ms: generous
  // bounds against a hang.
  for (int i = 0; i < 3000 && (got.size() < N || a.reports + b.reports == 0); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    drain_out(fe.out_fd, got);
    a.reports += drain(a.rtcp);
    b.reports += drain(b.rtcp);
  }
  EXPECT_EQ(interrupt(fe.pid), 0);
  fe.pid = -1;
  drain_out(fe.out_fd, got);
  const std::string log = fe.log();
  ASSERT_EQ(got.size(), N) << log;
  for (size_t i = 1; i < got.size(); i++) ASSERT_EQ(got[i].seq, static_cast<uint16_t>(got[0].seq + i)) << "at " << i;
  EXPECT_EQ(stream_line(log, 2), "") << log;
  EXPECT_NE(log.find("video: received 200 of 200 packets"), std::string::npos) << log;
  EXPECT_NE(log.find("refused as foreign 200\n"), std::string::npos) << log;
  EXPECT_GT(a.reports + b.reports, 0u);
  EXPECT_TRUE(a.reports == 0 || b.reports == 0) << a.reports << " and " << b.reports;
}

// The sender the user names (--source) is taken over a stream at a media
// rate with its reports, and keeps its place: the other does not take it
// back.
TEST(SkeinFarendPick, NamedSenderTakesOverAndStays) {
  PlainFarend fe;
  fe.stats = "1";
  fe.extra = {"--source", "127.0.0.2"};
  ASSERT_TRUE(fe.start()) << fe.log();
  EXPECT_NE(fe.log().find("video: the sender at 127.0.0.2 is taken over any other\n"), std::string::npos) << fe.log();
  TestSender other(0x11112222, 1000, "127.0.0.1"), named(0x33334444, 5000, "127.0.0.2");
  ASSERT_GE(other.rtp, 0);
  ASSERT_GE(named.rtp, 0);
  constexpr uint32_t N = 200;
  std::vector<OutPkt> got;
  for (uint32_t i = 0; i < N; i++) {
    other.send(fe.port);
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
    drain_out(fe.out_fd, got);
  }
  for (int i = 0; i < 3000 && got.size() < N; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    drain_out(fe.out_fd, got);
  }
  ASSERT_EQ(got.size(), N) << fe.log();
  for (uint32_t i = 0; i < N; i++) {
    other.send(fe.port);
    named.send(fe.port);
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
    drain_out(fe.out_fd, got);
  }
  for (int i = 0; i < 3000 && got.size() < 2 * N; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    drain_out(fe.out_fd, got);
  }
  EXPECT_EQ(interrupt(fe.pid), 0);
  fe.pid = -1;
  drain_out(fe.out_fd, got);
  const std::string log = fe.log();
  // Until the named sender passed (its first packet, with its SR before
  // it; else its second) the other's went on: one or two.
  EXPECT_GE(got.size(), 2 * N + 1) << log;
  EXPECT_LE(got.size(), 2 * N + 2) << log;
  for (size_t i = 1; i < got.size(); i++) ASSERT_EQ(got[i].seq, static_cast<uint16_t>(got[0].seq + i)) << "at " << i;
  EXPECT_EQ(stream_line(log, 2),
            "stream 2 (SSRC 33334444 from 127.0.0.2:" + std::to_string(local_port(named.rtp)) + ", the source named")
      << log;
  EXPECT_EQ(stream_line(log, 3), "") << log;
  EXPECT_TRUE(all_received(last_line(log, "video"))) << log;
}

// A connection line that is none of this host's addresses names the
// sender; one of its own (the usual SDP of skein-send) names none, and
// the first sender is taken as ever.
TEST(SkeinFarendPick, ConnectionAddressNamesTheSender) {
  for (const char* c : {"192.0.2.7", "127.0.0.1"}) {
    testsupport::temp_dir d;
    const uint16_t v = testsupport::free_port_pair();
    ASSERT_NE(v, 0);
    const std::string in =
        d.write("in.sdp", std::string("v=0\ns=x\nc=IN IP4 ") + c + "\nt=0 0\na=x-skein-preset:0\nm=video " +
                              std::to_string(v) + " RTP/AVP 96\na=rtpmap:96 H264/90000\n");
    const testsupport::ProgramOutcome r = testsupport::run_program(
        SKEIN_FAREND_PATH, {"receive", "--sdp", in, "--bind", "127.0.0.1", "--seconds", "1", "--stats", "0"},
        d.path().string(), std::chrono::seconds(20));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("video: the sender at 192.0.2.7 is taken over any other\n") != std::string::npos,
              std::string(c) == "192.0.2.7")
        << r.out;
  }
}

// A stream given up and taken again: its packets from before (late, or
// sent twice) are refused, not handed on out of order behind the newer
// stream's.
TEST(SkeinFarendPick, LatePacketsOfAStreamTakenAgainAreRefused) {
  PlainFarend fe;
  ASSERT_TRUE(fe.start()) << fe.log();
  constexpr uint32_t N = 100, LATE = 5;
  std::vector<OutPkt> got;
  const auto wait_out = [&](size_t n) {
    for (int i = 0; i < 3000 && got.size() < n; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      drain_out(fe.out_fd, got);
    }
  };
  TestSender first(0x11112222, 1000), second(0x33334444, 5000, "127.0.0.2");
  for (uint32_t i = 0; i < N; i++) {
    first.send(fe.port);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  wait_out(N);
  send_to(first.rtcp, static_cast<uint16_t>(fe.port + 1), bye(first.ssrc));
  for (uint32_t i = 0; i < N; i++) {
    second.send(fe.port);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  wait_out(2 * N);
  send_to(second.rtcp, static_cast<uint16_t>(fe.port + 1), bye(second.ssrc));
  // The first's last packets again, then it goes on.
  const uint16_t next = first.seq;
  for (uint32_t k = LATE; k > 0; k--)
    send_to(first.rtp, fe.port, rtp_packet(static_cast<uint16_t>(next - k), 3000 * (N - k), first.ssrc));
  for (uint32_t i = 0; i < N; i++) {
    first.send(fe.port);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  wait_out(3 * N);
  EXPECT_EQ(interrupt(fe.pid), 0);
  fe.pid = -1;
  drain_out(fe.out_fd, got);
  const std::string log = fe.log();
  ASSERT_EQ(got.size(), 3 * N) << log;
  for (size_t i = 1; i < got.size(); i++) {
    ASSERT_EQ(got[i].seq, static_cast<uint16_t>(got[0].seq + i)) << "at " << i;
    ASSERT_GT(static_cast<int32_t>(got[i].ts - got[i - 1].ts), 0) << "at " << i;
  }
  EXPECT_NE(log.find("refused as foreign " + std::to_string(LATE) + "\n"), std::string::npos) << log;
}

// Between skein-send and the far end on loopback: RTP and RTCP go on both
// ways, but the RTP packets sent first from the drop_from-th on are
// dropped, so the tail of the stream never arrives as first sent; a packet
// numbered at or below the highest seen (a resend) goes on. With no far end
// (to 0) it counts the packets sent first.
class TailCut {
 public:
  explicit TailCut(uint32_t drop_from) : drop_from_(drop_from) {}
  ~TailCut() {
    stop();
    for (int fd : {in_rtp_, in_rtcp_, out_rtp_, out_rtcp_})
      if (fd >= 0) close(fd);
  }
  // Its sockets: skein-send sends to port() and port() + 1.
  bool open() {
    for (int i = 0; i < 20 && in_rtcp_ < 0; i++) {
      if (in_rtp_ >= 0) close(in_rtp_);
      port_ = testsupport::free_port_pair();
      in_rtp_ = port_ != 0 ? udp_socket(port_) : -1;
      in_rtcp_ = in_rtp_ >= 0 ? udp_socket(static_cast<uint16_t>(port_ + 1)) : -1;
    }
    out_rtp_ = udp_socket();
    out_rtcp_ = udp_socket();
    return in_rtcp_ >= 0 && out_rtp_ >= 0 && out_rtcp_ >= 0;
  }
  uint16_t port() const { return port_; }
  void start(uint16_t to) {
    th_ = std::thread([this, to] { loop(to); });
  }
  void stop() {
    stop_ = true;
    if (th_.joinable()) th_.join();
  }
  uint32_t firsts() const { return firsts_; }
  uint32_t dropped() const { return dropped_; }
  uint32_t resent() const { return resent_; }

 private:
  void loop(uint16_t to) {
    bool have = false;
    uint16_t hi = 0;
    sockaddr_in sender{};
    bool sender_known = false;
    uint8_t b[2048];
    while (!stop_) {
      pollfd p[3] = {{in_rtp_, POLLIN, 0}, {in_rtcp_, POLLIN, 0}, {out_rtcp_, POLLIN, 0}};
      if (poll(p, 3, 20) <= 0) continue;
      if ((p[0].revents & POLLIN) != 0) {
        const ssize_t n = recv(in_rtp_, b, sizeof b, MSG_DONTWAIT);
        if (n >= 12) {
          const uint16_t seq = tulo::get_be16(b + 2);
          bool pass = true;
          if (!have || rtp_seq_diff(seq, hi) > 0) {
            have = true;
            hi = seq;
            pass = firsts_++ < drop_from_;
            dropped_ += pass ? 0 : 1;
          } else {
            resent_++;
          }
          if (pass && to != 0) send_to(out_rtp_, to, std::vector<uint8_t>(b, b + n));
        }
      }
      if ((p[1].revents & POLLIN) != 0) {
        socklen_t len = sizeof sender;
        const ssize_t n = recvfrom(in_rtcp_, b, sizeof b, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sender), &len);
        sender_known = sender_known || n > 0;
        if (n > 0 && to != 0) send_to(out_rtcp_, static_cast<uint16_t>(to + 1), std::vector<uint8_t>(b, b + n));
      }
      if ((p[2].revents & POLLIN) != 0) {
        const ssize_t n = recv(out_rtcp_, b, sizeof b, MSG_DONTWAIT);
        if (n > 0 && sender_known) {
          sendto(in_rtcp_, b, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&sender), sizeof sender);
        }
      }
    }
  }

  uint32_t drop_from_;
  uint16_t port_ = 0;
  int in_rtp_ = -1, in_rtcp_ = -1, out_rtp_ = -1, out_rtcp_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> firsts_{0}, dropped_{0}, resent_{0};
  std::thread th_;
};

// skein-send's last 10 RTP packets never arrive as sent (a first run
// counts them). With NACKs (preset 2) the far end asks for the tail its
// sender's reports count, and ffmpeg decodes every picture; without
// (preset 0) the tail is counted as lost, never "lost 0" beside pictures
// that did not come whole.
struct TailCase {
  const char* what;
  const char* preset;
  bool repaired;
  // The second run sends as many packets as the first. Not with rate
  // control: its FEC follows the round trip and loss the far end reports,
  // which the counting run had none of: a parity packet more or less.
  bool same_count;
};

class SkeinFarendTail : public ::testing::TestWithParam<TailCase> {};

TEST_P(SkeinFarendTail, IsAskedForOrCountedAsLost) {
  if (!testsupport::have_tools({"ffmpeg"})) GTEST_SKIP() << "ffmpeg is not installed";
  const TailCase& c = GetParam();
  constexpr uint32_t CUT = 10;
  testsupport::temp_dir d;
  const std::string dir = d.path().string();
  FfmpegBehindFarend run(dir);
  ASSERT_TRUE(run.prepare(false));
  const std::vector<std::string>& ref = run.ref;
  const std::vector<std::string> media = {"--video", dir + "/clip.h264", "--preset", c.preset,
                                          "--quiet", "--log-folder",     dir};
  std::vector<std::string> args;
  uint32_t total = 0;
  {
    TailCut count(0);
    ASSERT_TRUE(count.open());
    count.start(0);
    args = media;
    args.insert(args.end(), {"--video-port", std::to_string(count.port()), "--tail", "0.2"});
    ASSERT_EQ(testsupport::run_program(SKEIN_SEND_PATH, args, dir, std::chrono::seconds(60)).status, 0);
    count.stop();
    total = count.firsts();
  }
  ASSERT_GT(total, 2 * CUT);
  TailCut cut(total - CUT);
  ASSERT_TRUE(cut.open());
  // The far end's SDP names its own port; skein-send sends to the cut.
  args = media;
  args.insert(args.end(), {"--video-port", std::to_string(run.video)});
  ASSERT_TRUE(run.write_sdp(args));
  ASSERT_TRUE(run.start()) << run.fe_log() << run.rx_log();
  cut.start(run.video);
  args = media;
  args.insert(args.end(), {"--video-port", std::to_string(cut.port()), "--tail", "2"});
  const testsupport::ProgramOutcome sent =
      testsupport::run_program(SKEIN_SEND_PATH, args, dir, std::chrono::seconds(60));
  cut.stop();
  int rx_rc = -3, fe_rc = -3;
  run.end(&rx_rc, &fe_rc);
  const std::string log = run.fe_log();
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(fe_rc, 0) << log;
  EXPECT_EQ(rx_rc, 0) << run.rx_log();
  // The same stream as counted: the last CUT dropped.
  if (c.same_count) {
    EXPECT_EQ(cut.firsts(), total);
    EXPECT_EQ(cut.dropped(), CUT);
  } else {
    EXPECT_GE(cut.dropped(), CUT / 2) << cut.firsts() << " of " << total;
  }
  const std::string line = run.last_line("video");
  const std::vector<std::string> got = testsupport::read_framemd5(dir + "/v.md5");
  if (c.repaired) {
    EXPECT_GE(cut.resent(), 1u) << line;
    // Under a sanitizer on 2 cores a resend of the tail may come after the
    // far end gave it up: the release stage judges the whole repair.
    if (!testsupport::kSanitized) {
      EXPECT_NE(line.find(", lost 0, frames 50 complete of 50,"), std::string::npos) << log;
      EXPECT_EQ(got, ref) << log;
    }
  } else {
    EXPECT_EQ(cut.resent(), 0u);
    EXPECT_NE(line.find(", lost " + std::to_string(CUT) + ", "), std::string::npos) << log;
    // The pictures before the tail came whole; one cut short may follow.
    ASSERT_LT(got.size(), ref.size()) << log;
    ASSERT_GT(got.size(), 1u) << log;
    const auto whole = static_cast<std::ptrdiff_t>(got.size() - 1);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + whole),
              std::vector<std::string>(ref.begin(), ref.begin() + whole));
  }
}

const TailCase TAILS[] = {
    {"WithNacks", "2", true, true},
    {"WithNacksAndRateControl", "4", true, false},
    {"Plain", "0", false, true},
};

INSTANTIATE_TEST_SUITE_P(Table, SkeinFarendTail, ::testing::ValuesIn(TAILS), testsupport::name_by_what());

// An IPv6 session (skein-send to ::1, its SDP "c=IN IP6 ::1"): the far end
// listens on IPv6, answers the sender there, and ffmpeg decodes every
// picture of its output.
TEST(SkeinFarendPick, ReceivesAnIpv6Session) {
  if (!testsupport::have_tools({"ffmpeg"})) GTEST_SKIP() << "ffmpeg is not installed";
  {
    const int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) close(fd);
    if (!ok) GTEST_SKIP() << "no IPv6 loopback";
  }
  testsupport::temp_dir d;
  const std::string dir = d.path().string();
  FfmpegBehindFarend run(dir);
  run.bind = "::1";
  ASSERT_TRUE(run.prepare(false));
  const std::vector<std::string> media = {
      "--video", dir + "/clip.h264", "--video-port", std::to_string(run.video), "--address", "::1", "--preset", "2"};
  ASSERT_TRUE(run.write_sdp(media));
  ASSERT_NE(read_file(dir + "/send.sdp").find("c=IN IP6 ::1\n"), std::string::npos) << read_file(dir + "/send.sdp");
  ASSERT_TRUE(run.start()) << run.fe_log() << run.rx_log();
  std::vector<std::string> args = media;
  args.insert(args.end(), {"--tail", "0.5", "--log-folder", dir});
  const testsupport::ProgramOutcome sent =
      testsupport::run_program(SKEIN_SEND_PATH, args, dir, std::chrono::seconds(60));
  int rx_rc = -3, fe_rc = -3;
  run.end(&rx_rc, &fe_rc);
  const std::string log = run.fe_log();
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(fe_rc, 0) << log;
  EXPECT_EQ(rx_rc, 0) << run.rx_log();
  EXPECT_NE(log.find("receive: preset 2 (FEC and NACK), on [::1]:"), std::string::npos) << log;
  EXPECT_NE(sent.out.find("notice: FIRST_PACKET (the first RTCP from the receiver"), std::string::npos) << sent.out;
  EXPECT_NE(run.last_line("video").find(", frames 50 complete of 50,"), std::string::npos) << log;
  EXPECT_EQ(testsupport::read_framemd5(dir + "/v.md5"), run.ref) << log;
}

}  // namespace
}  // namespace skein_farend_pick_test
