// label: threads
// The library's clock jumps or stops mid-stream: a transmitter with
// adaptive rate control streams to the feedback peer, which sends receiver
// reports and rate reports; after a steady start the clock seam moves the
// library's clock forward by an hour and two seconds later back again, or
// holds it still for a second. The library must not crash (the sanitizer
// builds check the arithmetic), keeps sending an hour ahead, and its send
// rate and the encoder rate it tells the host come back to the band they
// held before.
//
// The peer runs in a child process forked before the library starts, so
// its own clock does not jump; it writes its counters to a pipe every
// 100 ms, each line with the time it took them and the arrival time of the
// latest packet counted (the clock both processes share), so a parent that
// reads late, or a peer that reads its socket late, still places them right.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "interface/libSkein.h"
#include "interface/rtp_if_common.h"
#include "interface/rtp_transmitter.h"
#include "tools/skein_farend/fb_peer.h"
#include "support/host_params.h"
#include "support/msg_fixture.h"
#include "support/param_name.h"
#include "support/temp_dir.h"
#include "support/test_h264.h"
#include "support/udp_peer.h"
#include "tulo/control/tulo_cnf.h"
#include "tulo/runtime/tmv.h"
#include "tulo/runtime/tulo_msg.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int FPS = 25;
constexpr uint32_t VIDEO_BPS = 2000000;
constexpr uint32_t FRAME_BYTES = 1200000 / 8 / FPS;  // 1.2 Mbit/s pushed
constexpr int64_t HOUR_US = 3600LL * 1000000;

// Counters of the peer at one moment, as the child reports them.
struct PeerSample {
  double at_s = 0;  // when the child took them, s since the parent's t0
  double came_s = 0;  // when the latest packet of `received` came
  uint64_t received = 0;
  uint64_t rr_sent = 0;
  uint64_t arc_sent = 0;
};

// The peer in a child process: video RTP on rtp_port, RTCP on rtp_port + 1,
// feedback to where the sender's RTCP comes from. One line per 100 ms on
// the pipe: "steady_ns received rr_sent arc_sent came_steady_ns".
pid_t start_peer(uint16_t rtp_port, int* read_fd, uint32_t run_ms) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid != 0) {
    close(fds[1]);
    *read_fd = fds[0];
    return pid;
  }
  close(fds[0]);
  testsupport::PeerConfig pc;
  pc.rtp_port = rtp_port;
  pc.rtcp_port = static_cast<uint16_t>(rtp_port + 1);
  pc.rr_ms = 100;
  pc.arc = true;
  pc.playout_ms = 150;
  pc.run_ms = run_ms;
  testsupport::FbPeer peer(pc);
  if (peer.start() != 1) _exit(2);
  while (peer.running()) {
    const testsupport::PeerStats s = peer.stats();
    char line[160];
    tmv now{};
    tmv_get(&now);
    const long long at_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    // The peer's clock is the library's: the arrival as long before at_ns.
    const long long came_ns = at_ns - (now.sec * 1000000LL + now.usec - s.received_us) * 1000;
    const int n =
        snprintf(line, sizeof line, "%lld %llu %llu %llu %lld\n", at_ns, static_cast<unsigned long long>(s.received),
                 static_cast<unsigned long long>(s.rr_sent), static_cast<unsigned long long>(s.arc_sent), came_ns);
    if (write(fds[1], line, static_cast<size_t>(n)) != n) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  peer.stop();
  _exit(0);
}

// Reads what the child wrote so far; complete lines become samples.
void read_samples(int fd, std::string* pending, std::vector<PeerSample>* out, Clock::time_point t0) {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return;
    pending->append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending->find('\n')) != std::string::npos) {
      PeerSample s;
      long long at_ns = 0, came_ns = 0;
      unsigned long long r = 0, rr = 0, arc = 0;
      if (sscanf(pending->substr(0, nl).c_str(), "%lld %llu %llu %llu %lld", &at_ns, &r, &rr, &arc, &came_ns) == 5) {
        s.at_s = std::chrono::duration<double>(Clock::time_point(std::chrono::nanoseconds(at_ns)) - t0).count();
        s.came_s = std::chrono::duration<double>(Clock::time_point(std::chrono::nanoseconds(came_ns)) - t0).count();
        s.received = r;
        s.rr_sent = rr;
        s.arc_sent = arc;
        out->push_back(s);
      }
      pending->erase(0, nl + 1);
    }
  }
}

// What reached the peer between two moments (the samples whose latest
// packet came nearest to them, by the packets' arrival times) against what
// the host pushed in the same span: packets per second and packets per
// pushed frame. The host's pushes are the control: a loaded machine that
// pushes late and then catches up moves both alike; a peer that reads its
// socket late moves neither.
struct Span {
  double pkts_per_s = 0.0;
  double pkts_per_frame = 0.0;
};
Span span_between(const std::vector<PeerSample>& s, const std::vector<double>& pushed_at, double from_s,
                  double to_s) {
  const PeerSample* a = nullptr;
  const PeerSample* b = nullptr;
  for (const PeerSample& x : s) {
    if (x.received == 0) continue;
    if (a == nullptr && x.came_s >= from_s) a = &x;
    if (x.came_s <= to_s) b = &x;
  }
  Span r;
  if (a == nullptr || b == nullptr || b->came_s <= a->came_s) return r;
  const auto frames =
      std::count_if(pushed_at.begin(), pushed_at.end(), [&](double t) { return t >= a->came_s && t < b->came_s; });
  const double pkts = static_cast<double>(b->received - a->received);
  r.pkts_per_s = pkts / (b->came_s - a->came_s);
  if (frames > 0) r.pkts_per_frame = pkts / static_cast<double>(frames);
  return r;
}

struct RateLog {
  std::mutex mu;
  std::vector<std::pair<double, uint32_t>> rates;  // (seconds since start, bps)
  Clock::time_point t0;
};

enum class Fault { hour_ahead_and_back, stopped };

struct ClockCase {
  const char* what;
  Fault fault;
};

// Holds the library clock still while `on`: every millisecond the time
// that passed is taken back.
class ClockHolder {
 public:
  ~ClockHolder() { release(); }
  void hold() {
    on_ = true;
    th_ = std::thread([this] {
      auto last = Clock::now();
      while (on_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto now = Clock::now();
        tulo_clock_test_shift(-std::chrono::duration_cast<std::chrono::microseconds>(now - last).count());
        last = now;
      }
    });
  }
  void release() {
    on_ = false;
    if (th_.joinable()) th_.join();
  }

 private:
  std::atomic<bool> on_{false};
  std::thread th_;
};

class ClockJump : public ::testing::TestWithParam<ClockCase> {};

TEST_P(ClockJump, SendingAndRateControlRecover) {
  const ClockCase& c = GetParam();
  // The peer process is told its ports: started again on new ones when a
  // parallel test took one first.
  uint16_t port = 0;
  int rd = -1;
  const testsupport::udp_peer_start rx = testsupport::start_udp_peer(
      1,
      [&](const std::vector<uint16_t>& ports) {
        port = ports[0];
        if (rd >= 0) close(rd);
        return start_peer(port, &rd, 90000);  // past the longest stream (END_S + EXTRA_S)
      },
      "", std::chrono::seconds(20));
  ASSERT_GT(rx.pid, 0) << rx.why;
  const pid_t pid = rx.pid;

  testsupport::temp_dir logs;
  ASSERT_TRUE(Skein_Initialize());
  RateLog rl;
  rl.t0 = Clock::now();
  RtpCallbackTable cb{};
  cb.user = &rl;
  cb.on_encoder_rate = [](uint32_t bps, void* user) {
    auto* r = static_cast<RateLog*>(user);
    std::lock_guard<std::mutex> lk(r->mu);
    r->rates.emplace_back(std::chrono::duration<double>(Clock::now() - r->t0).count(), bps);
  };
  void* tx = nullptr;
  ASSERT_TRUE(RtpTransmitter_Create(&tx, &cb));
  ASSERT_TRUE(RtpTransmitter_SetLogFolder(tx, logs.path().c_str()));
  // Rate control with the shaper on plain RTP: the peer then needs to
  // understand nothing else.
  rtp_if_seam_t seam{};
  seam.edit_cnf = [](void*, tulo_cnf_t* cnf) {
    cnf->qosconf[Q_ARC] = 1;
    cnf->qosconf[Q_SHP] = 1;
  };
  static_cast<RtpTransmitter*>(tx)->seam = &seam;
  const RtpTransmitterParams p =
      testsupport::video_tx_params(port, port + 1u, VIDEO_BPS, RTP_QOS_NONE, 5);
  ASSERT_TRUE(RtpTransmitter_Start(tx, &p));

  const auto idr = test_h264_access_unit(5, 2 * FRAME_BYTES);
  const auto pf = test_h264_access_unit(1, FRAME_BYTES);
  std::vector<PeerSample> samples;
  std::vector<double> pushed_at;  // s since t0, one per frame pushed
  std::string pending;
  uint32_t refused = 0;
  auto next = Clock::now();
  // The timeline begins once the library runs, and the rate control has
  // told its first rate, which needs the peer's reports: a loaded machine
  // may hold them back for seconds. The stream flows meanwhile; at most 20 s
  // on the timeline begins anyway. So a slow start moves no phase, and the
  // rate before the fault is one the rate control chose.
  int lead = 0;  // frames pushed before the timeline
  for (const auto until = Clock::now() + std::chrono::seconds(20); Clock::now() < until; lead++) {
    {
      std::lock_guard<std::mutex> lk(rl.mu);
      if (!rl.rates.empty()) break;
    }
    const auto& f = lead % FPS == 0 ? idr : pf;
    if (!RtpTransmitter_PushEncodedVideoFrame(tx, f.data(), static_cast<int32_t>(f.size()),
                                              static_cast<uint32_t>(lead) * (90000 / FPS)))
      refused++;
    next += std::chrono::milliseconds(1000 / FPS);
    std::this_thread::sleep_until(next);
  }
  {
    std::lock_guard<std::mutex> lk(rl.mu);
    rl.t0 = Clock::now();
    for (auto& r : rl.rates) r.first = 0;  // in force when the timeline begins
  }
  const Clock::time_point t0 = rl.t0;
  // The fault begins at 3 s and ends at 5 s (the hour ahead) or 4 s (the
  // stopped clock); the last two seconds of the stream (10 s, or more while
  // the encoder rate climbs back) are measured against 1.5 to 3 s.
  constexpr double FAULT_S = 3.0, END_S = 10.0;
  const double fault_end_s = c.fault == Fault::stopped ? 4.0 : 5.0;
  ClockHolder holder;
  bool began = false, ended = false;
  // Whether the last encoder rate told is back in its band (70 % of the
  // rate before the fault). On a loaded machine the climb back can take
  // longer than the clip: the stream goes on, for a bounded time, until it is.
  auto rate_back = [&] {
    std::lock_guard<std::mutex> lk(rl.mu);
    uint32_t before_r = 0, last_r = 0;
    for (const auto& r : rl.rates) {
      if (r.first < FAULT_S) before_r = r.second;
      last_r = r.second;
    }
    return last_r >= before_r * 7 / 10;
  };
  // And whether the packets per pushed frame of the last two seconds are
  // back in the band they held before the fault: a sender held back by a
  // loaded machine sends less, or catches up with more, for a while.
  auto sending_back = [&](double now_s) {
    const Span b = span_between(samples, pushed_at, 1.5, FAULT_S);
    const Span a = span_between(samples, pushed_at, now_s - 2.0, now_s);
    return a.pkts_per_frame > 0.7 * b.pkts_per_frame && a.pkts_per_frame < 1.3 * b.pkts_per_frame;
  };
  // A bound on the climb back under ThreadSanitizer on a loaded machine,
  // which the stream leaves as soon as the rate and the sending are back.
  constexpr double EXTRA_S = 40.0;
  double end_s = END_S;  // when the stream ended
  for (int i = 0;; i++) {
    const double now_s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (now_s >= END_S && (now_s >= END_S + EXTRA_S || (rate_back() && sending_back(now_s)))) {
      end_s = now_s;
      break;
    }
    if (!began && now_s >= FAULT_S) {
      if (c.fault == Fault::stopped) {
        holder.hold();
      } else {
        tulo_clock_test_shift(HOUR_US);
      }
      began = true;
    }
    if (!ended && now_s >= fault_end_s) {
      if (c.fault == Fault::stopped) {
        holder.release();
      } else {
        tulo_clock_test_shift(-HOUR_US);
      }
      ended = true;
    }
    const int k = lead + i;
    const auto& f = k % FPS == 0 ? idr : pf;
    pushed_at.push_back(now_s);
    if (!RtpTransmitter_PushEncodedVideoFrame(tx, f.data(), static_cast<int32_t>(f.size()),
                                              static_cast<uint32_t>(k) * (90000 / FPS)))
      refused++;
    read_samples(rd, &pending, &samples, t0);
    next += std::chrono::milliseconds(1000 / FPS);
    std::this_thread::sleep_until(next);
  }
  holder.release();
  EXPECT_TRUE(RtpTransmitter_Stop(tx));
  // The peer may read its socket late on a loaded machine: it has counted
  // what came once two of its reports taken after the stop count alike.
  const double stopped_s = std::chrono::duration<double>(Clock::now() - t0).count();
  for (const auto until = Clock::now() + std::chrono::seconds(20); Clock::now() < until;) {
    read_samples(rd, &pending, &samples, t0);
    const size_t n = samples.size();
    if (n >= 2 && samples[n - 2].at_s > stopped_s && samples[n - 2].received == samples[n - 1].received) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(RtpTransmitter_Delete(tx));
  Skein_Shutdown();
  tulo_clock_test_reset();
  kill(pid, SIGTERM);
  int st = 0;
  waitpid(pid, &st, 0);
  close(rd);

  const Span before = span_between(samples, pushed_at, 1.5, FAULT_S);
  const Span during = span_between(samples, pushed_at, FAULT_S + 0.2, fault_end_s);
  // The last two seconds of the stream, as for the encoder rate.
  const Span after = span_between(samples, pushed_at, end_s - 2.0, end_s);
  std::vector<std::pair<double, uint32_t>> rates;
  {
    std::lock_guard<std::mutex> lk(rl.mu);
    rates = rl.rates;
  }
  // The encoder rate in force before the fault, and the last one told.
  uint32_t rate_before = 0, rate_last = 0, rate_min = UINT32_MAX, rate_max = 0;
  for (const auto& r : rates) {
    if (r.first < FAULT_S) rate_before = r.second;
    rate_last = r.second;
    rate_min = std::min(rate_min, r.second);
    rate_max = std::max(rate_max, r.second);
  }
  printf("[ clock    ] %s: packets/s at the peer %.0f before, %.0f during, %.0f in the last 2 s; per pushed frame "
         "%.2f, %.2f, %.2f; encoder rate %u bps before, %u..%u told, %u at the end (%zu changes); %u pushes refused\n",
         c.what, before.pkts_per_s, during.pkts_per_s, after.pkts_per_s, before.pkts_per_frame, during.pkts_per_frame,
         after.pkts_per_frame, rate_before, rate_min, rate_max, rate_last, rates.size(), refused);
  ASSERT_GT(before.pkts_per_frame, 0.0) << "the stream reached the peer";
  EXPECT_EQ(refused, 0u);
  // What the library sends of what the host pushed: a clock an hour ahead
  // still runs; a stopped one lets no token into the shaper and no timer
  // fire: there only the recovery counts.
  if (c.fault == Fault::hour_ahead_and_back) {
    EXPECT_GT(during.pkts_per_frame, 0.5 * before.pkts_per_frame) << "sending goes on an hour ahead";
  }
  EXPECT_GT(after.pkts_per_frame, 0.7 * before.pkts_per_frame) << "and after it";
  EXPECT_LT(after.pkts_per_frame, 1.3 * before.pkts_per_frame);
  ASSERT_GT(rate_before, 0u);
  EXPECT_GE(rate_min, 64000u) << "never a zero or collapsed rate";
  EXPECT_LE(rate_max, VIDEO_BPS);
  EXPECT_GE(rate_last, rate_before * 7 / 10) << "the encoder rate returns to its band";
}

const ClockCase CLOCK_CASES[] = {
    {"an hour ahead and back", Fault::hour_ahead_and_back},
    {"stopped for a second", Fault::stopped},
};
INSTANTIATE_TEST_SUITE_P(Faults, ClockJump, ::testing::ValuesIn(CLOCK_CASES), testsupport::name_by_what{});

}  // namespace
