// label: threads
// Rate control for real: a transmitter with the exported preset 4 (ARC,
// ARQ, FEC, shaper, sync) streams a 720p clip of 4 Mbit/s through the
// relay's bottleneck (40 ms round trip, a deep drop-tail queue) to the
// feedback peer, which sends RRs, ARC rate reports and NACKs. The host
// follows the encoder rate of the rate callback by choosing among
// pre-encoded rates of the clip. The bottleneck starts at 2 Mbit/s and
// rises to 6 Mbit/s: the send rate settles under the bottleneck, the
// encoder is retuned, the queue stays short, and the rate climbs again.
// The rates per second, the time to adapt, the queue and the loss are
// printed. scripts/arc_bottleneck.sh runs longer phases by hand
// (ARC_BOTTLENECK_PHASE_S).
//
// A starved machine (the suite in parallel under TSan on two cores) holds
// back the relay's and the peer's threads: packets and reports come late,
// which the rate control rightly reads as queueing delay and answers with a
// lower rate, for as long as the starvation lasts. The wide phase therefore
// runs on (up to HIGH_EXTRA_MAX_S more) until its last two seconds show the
// climb and a whole second of it has passed the old bottleneck by a quarter
// (the check's own count: a climb that began in the last quarter second can
// lift the two seconds while no whole second shows it yet); an unloaded run
// ends after its six seconds, and the time taken is printed.
//
// The narrow phase's queue is the rate control's own: the relay takes each
// datagram's arrival from the kernel, so a relay that reads late adds no
// wait (how late it read is printed), and the sender's rate swings round the
// bottleneck, the queue growing until the round trip crosses the congestion
// thresholds. Those thresholds follow the mean and the spread of the round
// trips of about the last thousand reports (the whole test), the spread's
// term growing with its square (the root the rate control takes is inexact
// for large values), and a starved process widens it, most at the start,
// where the first reports come late and behind the first picture (under TSan
// on two loaded cores: first round trips of 280-420 ms, a threshold of
// 550-750 ms through the phase, the queue at 600-900 ms before each cut and
// the encoder cut to 220-300 kbit/s; the release build on those cores under
// more load: 110-150 ms and 0.8-1.2 Mbit/s); reports that come late read as
// queueing and hold the rate down. So the narrow phase runs on too (up to
// LOW_EXTRA_MAX_S more) while its measured half (ending at the decision)
// shows the queue over its bound or the rate under its floor, AND this
// process measurably waited for a processor in any second of the phase so
// far (StarveProbe; what a starved start did to the round trips stays in
// the thresholds: TSan on two otherwise idle cores, 0.56 threads waiting in
// the first second and under 0.1 after it, held the half at 59 %) or a
// backlog overflowed the queue.
//
// It also runs on, loaded or not, while its measured half is over the
// ceiling. The rate control climbs (up to 200 kbit/s a report, some 25
// reports a second) until the round trip crosses its threshold, then cuts:
// its rate swings round the bottleneck, with seconds of 2.5-3.2 Mbit/s
// before a cut on an idle machine, and a half that ends on the climb of a
// swing averages over the bottleneck until the cut that follows. Where load
// has widened the threshold, the queue grows for longer before each cut
// (ASan on two loaded cores: a second of 3.5 Mbit/s, the half ending there
// at 112 %, the one a second later at 104 %). That is where in its swing
// the half ends, not a rate the library settled on; a rate control that
// stays over the bottleneck never comes under the ceiling, runs out the
// extra seconds, fills the queue and fails the checks.
//
// A backlog: once this process has waited for a processor, the host's
// pushes and the library's sends that were held back go at once (the
// shaper sends packets past their time straight away), and the queue may
// overflow. Its drops (within a second after such a wait) are no decision
// of the rate control, which rightly cuts the rate for them and needs a
// while to climb back (a CI run starved for half its first second sent
// 4.3 Mbit/s in the next, and the queue dropped 117 packets).
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "interface/libSkein.h"
#include "interface/rtp_if_common.h"
#include "interface/rtp_transmitter.h"
#include "support/farend.h"
#include "support/host_params.h"
#include "support/msg_fixture.h"
#include "support/temp_dir.h"
#include "support/test_h264.h"
#include "tulo/control/tulo_cnf.h"
#include "tulo/runtime/tulo_msg.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int FPS = 25;
constexpr uint32_t CLIP_BPS = 4000000;
constexpr uint64_t LOW_BPS = 2000000;
constexpr uint64_t HIGH_BPS = 6000000;
constexpr int SAMPLE_MS = 250;
constexpr int HIGH_EXTRA_MAX_S = 30;  // the longest the wide phase runs on past its own seconds
constexpr int LOW_EXTRA_MAX_S = 30;   // the same for the narrow phase, while starved
constexpr double LOW_QUEUE_MS = 400;  // the narrow phase's bound on the mean queue wait
constexpr double LOW_FLOOR = 0.60;    // and its floor on the send rate, of the bottleneck
constexpr double LOW_CEIL = 1.10;     // and its ceiling
// A window counts as starved when the probe lost more than this share of
// it, or the process's threads waited for a processor more than this many
// at a time on average (0.02-0.06 for the release build on an idle
// machine, 0.2-0.8 beside busy loops on two cores).
constexpr double STARVED_SHARE = 0.02;
constexpr double STARVED_WAITING = 0.1;
constexpr double CLIMB_BPS = 1.25 * LOW_BPS;
// The pre-encoded rates of the clip, bits per second.
constexpr uint32_t RUNGS[] = {250000, 500000, 750000, 1000000, 1250000, 1500000, 1750000, 2000000,
                              2500000, 3000000, 3500000, 4000000};

// The clip at one rate: an IDR picture three times the size of the others,
// one per second.
struct Rung {
  uint32_t bps;
  std::vector<uint8_t> idr, p;
};

struct Host {
  std::atomic<uint32_t> enc_bps{CLIP_BPS};
  std::mutex mu;
  std::vector<std::pair<double, uint32_t>> rates;  // (s since start, bps) of each callback
  Clock::time_point t0 = Clock::now();
  static void on_rate(uint32_t bps, void* user) {
    auto* h = static_cast<Host*>(user);
    h->enc_bps.store(bps);
    std::lock_guard<std::mutex> lk(h->mu);
    h->rates.emplace_back(std::chrono::duration<double>(Clock::now() - h->t0).count(), bps);
  }
};

struct Sample {
  double t;  // s since the first push
  uint64_t bytes_in, drop_queue, queued, queue_us_sum;
  uint32_t enc_bps, rung_bps;
  uint64_t starved_us, waited_us;  // StarveProbe's counts so far
  uint64_t in, read_late_us_sum;  // the relay's forward datagrams and their read lateness
};

// How long this process's threads waited for a processor, two ways: a
// thread that naps for 1 ms counts what each nap took beyond 2 ms (which
// also shows a virtual machine's stolen time), and every 10 naps it adds up
// the time each thread of the process spent runnable without a processor
// (the kernel's count, /proc/self/task/*/schedstat). The nap sees only its
// own wake-ups: beside busy loops on two cores, with the library's threads
// short of processor time, it lost 1 % while the threads waited 0.3 at a
// time on average.
class StarveProbe {
 public:
  StarveProbe()
      : th_([this] {
          for (int n = 0; !stop_.load(); n++) {
            if (n % 10 == 0) add_waits();
            const auto a = Clock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - a).count();
            if (us > 2000) starved_.fetch_add(static_cast<uint64_t>(us - 1000));
          }
        }) {}
  ~StarveProbe() {
    stop_ = true;
    th_.join();
  }
  uint64_t starved_us() const { return starved_.load(); }
  uint64_t waited_us() const { return waited_ns_.load() / 1000; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> starved_{0};
  std::atomic<uint64_t> waited_ns_{0};
  std::map<long, uint64_t> last_ns_;  // each thread's count at the last reading (the probe's thread only)
  // A thread that ended since the last reading takes what it waited after it along.
  void add_waits() {
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return;
    std::map<long, uint64_t> now;
    uint64_t add = 0;
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      FILE* f = fopen((std::string("/proc/self/task/") + e->d_name + "/schedstat").c_str(), "r");
      if (f == nullptr) continue;
      unsigned long long on_cpu = 0, waited = 0;
      if (fscanf(f, "%llu %llu", &on_cpu, &waited) == 2) {
        const long tid = std::atol(e->d_name);
        const auto it = last_ns_.find(tid);
        add += waited - (it != last_ns_.end() && it->second <= waited ? it->second : 0);
        now[tid] = waited;
      }
      fclose(f);
    }
    closedir(d);
    if (!last_ns_.empty()) waited_ns_.fetch_add(add);  // the first reading is the base
    last_ns_ = std::move(now);
  }
  std::thread th_;
};

int phase_seconds(int dflt) {
  const char* e = std::getenv("ARC_BOTTLENECK_PHASE_S");
  const int v = e != nullptr ? std::atoi(e) : 0;
  return v > 0 ? v : dflt;
}

// Over [from, to] s of the samples: the send rate (bits/s at the relay's
// input: media, parity, retransmissions and RTCP), the mean queue wait
// behind the bottleneck (ms), and the queue drops.
struct Window {
  double send_bps = 0, queue_ms = 0;
  uint64_t drops = 0, packets = 0;
  double starved = 0;       // share of the window the probe lost
  double waiting = 0;       // the process's threads waiting for a processor, on average
  double read_late_ms = 0;  // the relay's mean read lateness
};
Window window(const std::vector<Sample>& s, double from, double to) {
  const Sample* a = nullptr;
  const Sample* b = nullptr;
  for (const Sample& x : s) {
    if (a == nullptr && x.t >= from) a = &x;
    if (x.t <= to) b = &x;
  }
  Window w;
  if (a == nullptr || b == nullptr || b->t <= a->t) return w;
  w.send_bps = static_cast<double>(b->bytes_in - a->bytes_in) * 8 / (b->t - a->t);
  w.packets = b->queued - a->queued;
  w.queue_ms = w.packets > 0 ? static_cast<double>(b->queue_us_sum - a->queue_us_sum) / 1000.0 / w.packets : 0.0;
  w.drops = b->drop_queue - a->drop_queue;
  w.starved = static_cast<double>(b->starved_us - a->starved_us) / 1e6 / (b->t - a->t);
  w.waiting = static_cast<double>(b->waited_us - a->waited_us) / 1e6 / (b->t - a->t);
  w.read_late_ms = b->in > a->in ? static_cast<double>(b->read_late_us_sum - a->read_late_us_sum) / 1000.0 /
                                       static_cast<double>(b->in - a->in)
                                 : 0.0;
  return w;
}
bool starved(const Window& w) { return w.starved > STARVED_SHARE || w.waiting > STARVED_WAITING; }
// Whether any 1 s window in [from, to] was starved.
bool starved_in(const std::vector<Sample>& s, double from, double to) {
  for (double t = from; t + 1.0 <= to + 1e-9; t += SAMPLE_MS / 1000.0)
    if (starved(window(s, t, t + 1.0))) return true;
  return false;
}

// The queue drops up to `to` s: a backlog's (within a second after this
// process was starved) and the others.
struct Drops {
  uint64_t backlog = 0, other = 0;
};
Drops drops_until(const std::vector<Sample>& s, double to) {
  Drops d;
  for (size_t i = 1; i < s.size() && s[i].t <= to; i++)
    (starved(window(s, s[i - 1].t - 1.0, s[i].t)) ? d.backlog : d.other) += s[i].drop_queue - s[i - 1].drop_queue;
  return d;
}

// Seconds from `from` until the end of the first 1 s window whose send
// rate meets `ok`; -1 when none does before `to`.
bool climbed(double bps) { return bps > CLIMB_BPS; }

template <class Ok>
double first_window(const std::vector<Sample>& s, double from, double to, Ok ok) {
  for (double t = from; t + 1.0 <= to + 1e-9; t += SAMPLE_MS / 1000.0)
    if (ok(window(s, t, t + 1.0).send_bps)) return t + 1.0 - from;
  return -1;
}

TEST(ArcBottleneck, SendRateFollowsTheBottleneck) {
  const int low_s = phase_seconds(8);
  const int high_s = phase_seconds(6);
  std::vector<Rung> rungs;
  for (uint32_t bps : RUNGS) {
    const uint32_t p = bps / 8 / FPS * FPS / (FPS + 2);
    rungs.push_back(Rung{bps, test_h264_access_unit(5, 3 * p), test_h264_access_unit(1, p)});
  }

  Skein_Initialize();
  testsupport::FarEndConfig fc;
  fc.relay.fwd.delay_us = 20000;
  fc.relay.rev.delay_us = 20000;
  fc.relay.fwd.rate_bps = LOW_BPS;
  fc.relay.fwd.queue_ms = 1000;  // deep: an overshoot shows as delay, not only as loss
  fc.relay.seed = 11;
  fc.relay.run_ms = static_cast<uint32_t>(low_s + LOW_EXTRA_MAX_S + high_s + HIGH_EXTRA_MAX_S + 5) * 1000;
  fc.peer.arc = true;
  fc.peer.arc_mode = 2;
  fc.peer.rr_ms = 100;
  fc.peer.nack = 10;
  fc.peer.fec = testsupport::FecMode::plain;
  fc.peer.playout_ms = 300;
  fc.peer.run_ms = fc.relay.run_ms;
  testsupport::FarEnd far(fc);
  ASSERT_EQ(far.start(), 1);

  testsupport::temp_dir logs;
  Host host;
  RtpCallbackTable cb{};
  cb.on_encoder_rate = Host::on_rate;
  cb.user = &host;
  void* tx = nullptr;
  ASSERT_TRUE(RtpTransmitter_Create(&tx, &cb));
  // ARC_BOTTLENECK_LOGS=<dir> keeps the library's logs.
  const char* keep = std::getenv("ARC_BOTTLENECK_LOGS");
  ASSERT_TRUE(RtpTransmitter_SetLogFolder(tx, keep != nullptr ? keep : logs.path().string().c_str()));
  const RtpTransmitterParams p =
      testsupport::video_tx_params(far.rtp_port(), far.rtcp_port(), CLIP_BPS, 4, keep != nullptr ? 7 : 5);
  ASSERT_TRUE(RtpTransmitter_Start(tx, &p));

  std::vector<Sample> samples;
  StarveProbe probe;
  const auto sample = [&](double t, uint32_t rung) {
    const testsupport::RelayDirCounters f = far.relay().counters().fwd;
    const testsupport::LinkCounters& l = f.link;
    samples.push_back(Sample{t, l.bytes_in, l.drop_queue, l.queued, l.queue_us_sum, host.enc_bps.load(), rung,
                             probe.starved_us(), probe.waited_us(), l.in, f.read_late_us_sum});
  };
  const auto t0 = Clock::now();
  {
    // The rate callback reads t0 on the library's callback thread.
    std::lock_guard<std::mutex> lk(host.mu);
    host.t0 = t0;
  }
  const int frames_max = (low_s + LOW_EXTRA_MAX_S + high_s + HIGH_EXTRA_MAX_S) * FPS;
  int next_sample = 0;
  bool raised = false;
  double low_end = low_s;  // when the bottleneck widened
  uint32_t refused = 0;
  double t_end = -1;
  for (int i = 0; i < frames_max; i++) {
    const auto due = t0 + std::chrono::microseconds(int64_t{1000000} * i / FPS);
    std::this_thread::sleep_until(due);
    const double t = std::chrono::duration<double>(Clock::now() - t0).count();
    // The highest rate of the clip at or below the encoder rate.
    const uint32_t want = host.enc_bps.load();
    const Rung* r = &rungs.front();
    for (const Rung& x : rungs)
      if (x.bps <= want) r = &x;
    if (t * 1000 >= next_sample) {
      sample(t, r->bps);
      next_sample += SAMPLE_MS;
      // Past the wide phase's own seconds: on until its last two show the climb, and a whole second of
      // it as the checks below count it.
      if (raised && t >= low_end + high_s && window(samples, t - 2.0, t).send_bps > CLIMB_BPS &&
          first_window(samples, low_end, t, climbed) >= 0) {
        t_end = t;
        break;
      }
    }
    if (!raised && t >= low_end) {
      // On past its own seconds with the rate over the ceiling (the climb of a swing), or with the queue long
      // or the rate low while starved or after a backlog, judged on the window the checks below judge: the one
      // that ends now.
      if (samples.empty() || samples.back().t < t) sample(t, r->bps);
      const Window w = window(samples, t - low_s / 2.0, t);
      const bool held_back = starved_in(samples, 0, t) || drops_until(samples, t).backlog > 0;
      if (t < low_s + LOW_EXTRA_MAX_S &&
          (w.send_bps > LOW_CEIL * LOW_BPS ||
           ((w.queue_ms >= LOW_QUEUE_MS || w.send_bps < LOW_FLOOR * LOW_BPS) && held_back))) {
        low_end = t + 1.0;
      } else {
        testsupport::LinkConfig l = fc.relay.fwd;
        l.rate_bps = HIGH_BPS;
        far.relay().set_fwd(l);
        raised = true;
        low_end = t;
      }
    }
    const std::vector<uint8_t>& f = i % FPS == 0 ? r->idr : r->p;
    if (!RtpTransmitter_PushEncodedVideoFrame(tx, f.data(), static_cast<int32_t>(f.size()),
                                              static_cast<uint32_t>(i) * (90000 / FPS)))
      refused++;
  }
  if (t_end < 0) {
    t_end = std::chrono::duration<double>(Clock::now() - t0).count();
    sample(t_end, 0);
  }
  EXPECT_TRUE(RtpTransmitter_Stop(tx));
  EXPECT_TRUE(RtpTransmitter_Delete(tx));
  const testsupport::PeerStats ps = far.peer().stats();
  const testsupport::RelayCounters rc = far.relay().counters();
  far.stop();
  Skein_Shutdown();

  std::vector<std::pair<double, uint32_t>> rates;
  {
    std::lock_guard<std::mutex> lk(host.mu);
    rates = host.rates;
  }
  printf(
      "[ARC bottleneck] WARC (preset 4), 40 ms RTT; per second: bottleneck, send kbit/s at the relay's input, "
      "mean queue wait ms, queue drops, encoder rate kbit/s in force, clip rate chosen kbit/s, %% of the time the probe "
      "waited for a processor, the process's threads waiting for one on average, the relay's mean read lateness "
      "ms\n");
  for (int sec = 0; sec + 1 <= t_end; sec++) {
    const Window w = window(samples, sec, sec + 1);
    uint32_t enc = 0, rung = 0;
    for (const Sample& x : samples)
      if (x.t <= sec + 1 && x.rung_bps != 0) {
        enc = x.enc_bps;
        rung = x.rung_bps;
      }
    printf("  %2d-%2d s  %s  %5.0f  %6.1f  %3llu  %5u  %5u  %4.1f  %5.2f  %5.1f\n", sec, sec + 1,
           sec < low_end ? "2M" : "6M", w.send_bps / 1000, w.queue_ms, static_cast<unsigned long long>(w.drops),
           enc / 1000, rung / 1000, 100 * w.starved, w.waiting, w.read_late_ms);
  }
  printf("[ARC bottleneck] %zu encoder rate callbacks\n", rates.size());

  // The narrow bottleneck: the second half of its own seconds, at its end.
  const double low_from = low_end - low_s / 2.0;
  const Window low = window(samples, low_from, low_end);
  const Window low_all = window(samples, 0, low_end);
  const double adapt = first_window(samples, 0, low_end, [](double bps) { return bps <= 1.05 * LOW_BPS; });
  // The wide one: its last two seconds, and when the rate first passed the
  // old bottleneck by a quarter.
  const Window high = window(samples, t_end - 2.0, t_end);
  const double climb = first_window(samples, low_end, t_end, climbed);
  // The encoder rate told in the narrow phase, and the one in force in the
  // wide phase (a rate told just before the bottleneck widened may stay).
  uint32_t enc_low_min = CLIP_BPS, enc_high_max = 0;
  for (const auto& [t, bps] : rates)
    if (t < low_end) enc_low_min = std::min(enc_low_min, bps);
  for (const Sample& x : samples)
    if (x.t >= low_end) enc_high_max = std::max(enc_high_max, x.enc_bps);
  const uint64_t rtp_in = rc.fwd.link.in - rc.fwd.rtcp_in;
  printf("[ARC bottleneck] 2 Mbit/s for %.1f s (%.1f s past its %d), %.1f-%.1f s: send %.0f kbit/s = %.0f %% of the "
         "bottleneck, mean queue wait %.1f ms, %.1f %% starved, relay read lateness %.2f ms mean, %.1f ms max (whole "
         "run); first 1 s window at or under 105 %% after %.2f s; encoder rate down to %u kbit/s\n",
         low_end, std::max(0.0, low_end - low_s), low_s, low_from, low_end, low.send_bps / 1000,
         100 * low.send_bps / LOW_BPS, low.queue_ms, 100 * low.starved, low.read_late_ms,
         rc.fwd.read_late_us_max / 1000.0, adapt, enc_low_min / 1000);
  printf("[ARC bottleneck] 6 Mbit/s for %.1f s (%.1f s past its %d): last 2 s: send %.0f kbit/s, mean queue wait "
         "%.1f ms; above 2.5 Mbit/s after %.2f s; encoder rate up to %u kbit/s\n",
         t_end - low_end, std::max(0.0, t_end - low_end - high_s), high_s, high.send_bps / 1000, high.queue_ms, climb,
         enc_high_max / 1000);
  printf("[ARC bottleneck] whole run: RTP %llu packets in, queue drops %llu, largest queue wait %.1f ms; peer: "
         "received %llu, lost %llu, by ARQ %llu, by FEC %llu, rate reports %llu, NACKs %llu\n",
         static_cast<unsigned long long>(rtp_in), static_cast<unsigned long long>(rc.fwd.link.drop_queue),
         rc.fwd.link.queue_us_max / 1000.0, static_cast<unsigned long long>(ps.received),
         static_cast<unsigned long long>(ps.lost), static_cast<unsigned long long>(ps.recovered_arq),
         static_cast<unsigned long long>(ps.recovered_fec), static_cast<unsigned long long>(ps.arc_sent),
         static_cast<unsigned long long>(ps.nack_sent));

  EXPECT_EQ(refused, 0u);
  ASSERT_GT(ps.arc_sent, 10u) << "the peer sent rate reports";
  // Settled under the narrow bottleneck, with the encoder retuned. The
  // rate swings round the bottleneck (a trough every few seconds), so the
  // band is wider than the 70 to 105 % a long run shows
  // (scripts/arc_bottleneck.sh): a loaded machine must not fail it.
  EXPECT_GE(low.send_bps, LOW_FLOOR * LOW_BPS);
  EXPECT_LE(low.send_bps, LOW_CEIL * LOW_BPS);
  EXPECT_LE(low_all.send_bps, 1.15 * LOW_BPS);
  EXPECT_LE(enc_low_min, LOW_BPS) << "the encoder was not retuned to the bottleneck";
  // The queue, which could hold a second, never overflows but for a
  // backlog, and stays short.
  const Drops low_drops = drops_until(samples, low_end);
  printf("[ARC bottleneck] narrow phase: queue drops %llu, and %llu of a backlog\n",
         static_cast<unsigned long long>(low_drops.other), static_cast<unsigned long long>(low_drops.backlog));
  EXPECT_EQ(low_drops.other + low_drops.backlog, low_all.drops);
  EXPECT_EQ(low_drops.other, 0u);
  EXPECT_LT(low.queue_ms, LOW_QUEUE_MS);
  // The wider bottleneck: the rate climbs again.
  EXPECT_GE(climb, 0.0) << "the rate did not climb past the old bottleneck";
  EXPECT_GT(high.send_bps, CLIMB_BPS);
  EXPECT_GT(enc_high_max, LOW_BPS);
}

}  // namespace
