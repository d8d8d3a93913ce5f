// Simulation harness for adaptive rate control: a simulated clock, rate
// reports built as the far end would send them, an open-loop driver that
// feeds a sender synthetic report sequences, and a CSV trace written only on
// request (environment variable ARC_SIM_CSV naming a directory).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tulo/media/arc/rc_snd.h"
#include "tulo/runtime/tmv.h"

namespace testsupport::arcsim {

// Report interval of the far end, us.
constexpr int64_t RPT_INTV_US = 33332;

// A 24-byte rate report; fields big-endian.
std::array<uint8_t, RC_RPT_SIZE> make_report(uint16_t seq, uint16_t hold_us, uint32_t rate, double loss,
                                             uint32_t rate_lim = 0, uint32_t value = 0);

// Simulated time in whole microseconds. Its origin lies one second after the
// library clock's reading at construction, on a whole second, so that a
// sender created with the real clock sees every simulated time as later,
// and results do not depend on when the test runs.
class sim_clock {
 public:
  sim_clock();
  tmv now() const { return at(t_); }
  tmv at(int64_t us) const;
  int64_t us() const { return t_; }
  void advance(int64_t us) { t_ += us; }
  void set(int64_t us) { t_ = us; }

 private:
  tmv base_{};
  int64_t t_ = 0;
};

// Owns one sender.
struct sender {
  explicit sender(uint32_t mode, uint32_t max = 1000000, uint32_t min = 8000, uint32_t init = 100000,
                  const char* conf_dir = nullptr, const char* conf_name = nullptr, ratectl_cmn_t* cmn = nullptr,
                  uint16_t id = 0x0100, int32_t log_on = 0);
  ~sender() { rc_snd_fin(rc); }
  sender(const sender&) = delete;
  sender& operator=(const sender&) = delete;
  rc_snd_t* rc = nullptr;
};

// One report as the far end builds it and the glue hands it to the sender.
struct report_in {
  uint32_t rcv_rate = 0;   // report field 12
  double loss = 0;         // report field 16 and the caller's loss argument
  uint32_t rtt_us = 0;     // path RTT of the named packet; 0: send time unknown
  uint16_t hold_us = 0;    // report field 10
  uint32_t rate_lim = 0;   // report field 20
  uint16_t seq = 0;        // report field 8
  uint32_t rate_act = 0;   // the sender's measured send rate
  int32_t other_rcv = 0;
  uint32_t pkt_size = 1406;
  uint32_t queue_delay = 0;
  uint32_t buftime = 1000000;
  int32_t cond_flag = 0;
  double pl_rvr = 0;
};

// Parses and applies one report at `now`; the result of rc_snd_calc_rate.
uint32_t feed(rc_snd_t* rc, const tmv& now, const report_in& r);

// What the path looks like at a moment of an open-loop run.
struct path_state {
  uint32_t capacity;  // bytes/s the receiver can get
  uint32_t rtt_us;
  double loss;
  bool reports;  // false: no report reaches the sender
};

struct sample {
  int64_t t_us;
  uint32_t snd;       // the sender's rate after the event
  uint32_t applied;   // what the glue applies (at least `min`)
  uint32_t rate_act;
  uint32_t rcv;
  double loss;     // what the path reported
  double ls;       // the sender's loss after the report
  uint32_t rtt_us;
  uint32_t state;
  bool report;  // true: a report, false: a time-out reduction
};

// Drives a sender open-loop: a report every RPT_INTV_US while the path says
// so, with the received rate = min(rate sent, capacity), and the time-out
// check every millisecond. Records every report and every reduction.
std::vector<sample> run_openloop(rc_snd_t* rc, sim_clock& clk, int64_t duration_us,
                                 const std::function<path_state(int64_t t_us)>& path);

// A table of numbers for a person to plot.
class trace {
 public:
  explicit trace(std::vector<std::string> columns) : columns_(std::move(columns)) {}
  void add(std::vector<double> row) { rows_.push_back(std::move(row)); }
  // Writes <ARC_SIM_CSV>/<name>.csv when ARC_SIM_CSV is set; true when written.
  bool write(const std::string& name) const;

 private:
  std::vector<std::string> columns_;
  std::vector<std::vector<double>> rows_;
};

// The samples of an open-loop run as a trace.
trace openloop_trace(const std::vector<sample>& s);

// ---- Closed loop: sender, encoder, shaper, a bottleneck link with a
// drop-tail queue, the receiver half, and the feedback path, all on one
// simulated clock (1 ms tick, event times in microseconds) with a fixed
// random seed.

struct closedloop_cfg {
  uint32_t mode = ARC_MODE_BMV1;
  uint32_t max = 1000000;
  uint32_t min = 8000;
  uint32_t init = 100000;
  int64_t duration_us = 40000000;
  // Bottleneck capacity (bytes/s) over time.
  std::function<uint32_t(int64_t t_us)> capacity = [](int64_t) { return 500000u; };
  uint32_t base_rtt_us = 40000;
  uint32_t queue_bytes = 75000;  // drop-tail limit of the bottleneck
  double random_loss = 0;        // after the bottleneck
  // Feedback (reports and acknowledgements) lost on the way back in [from, to).
  int64_t feedback_stop_from_us = -1;
  int64_t feedback_stop_to_us = -1;
  uint32_t buftime_us = 1000000;
  uint64_t seed = 1;
  std::string conf_dir;  // "" : a directory without arc.conf
};

struct cl_sample {
  int64_t t_us;
  uint32_t snd;      // the sender's rate
  uint32_t encoder;  // the rate the encoder follows (at least `min`)
  uint32_t shaper;   // the shaper's rate
  uint32_t rate_act;
  uint32_t rcv;  // received rate of the report
  double ls;
  uint32_t rtt_us;
  uint32_t state;
  uint32_t queue_delay_us;  // the send queue's smoothed delay
  bool report;              // false: a time-out reduction
};

struct closedloop_result {
  std::vector<cl_sample> events;  // every applied report and time-out cut
  // Per 100 ms bin: bytes through the bottleneck, its capacity x bin,
  // queueing delay summed over the packets served, packets, tail drops.
  struct bin {
    double bytes = 0, capacity_bytes = 0, qdelay_us = 0;
    uint32_t packets = 0, tail_drops = 0, random_drops = 0;
  };
  std::vector<bin> bins;
  rc_snd_t last{};  // the sender as the run left it
  double utilisation(double from_s, double to_s) const;
  double mean_queue_delay_ms(double from_s, double to_s) const;
  uint32_t tail_drops(double from_s, double to_s) const;
  std::vector<cl_sample> reports(double from_s, double to_s) const;
  std::vector<cl_sample> cuts(double from_s, double to_s) const;
  // Mean sender rate `snd` over the reports of a window.
  double mean_snd(double from_s, double to_s) const;
  double mean_rcv(double from_s, double to_s) const;
};

closedloop_result run_closedloop(const closedloop_cfg& cfg);
trace closedloop_trace(const closedloop_result& r);

}  // namespace testsupport::arcsim
