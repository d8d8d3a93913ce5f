/*
 * Runs a rate-control sender on simulated time against a model path and records how its rate
 * moves. The open-loop driver feeds it reports made up from a given path state; the closed loop
 * carries modelled packets through encoder, send queue, shaper, bottleneck and receiver, whose
 * feedback then sets the next rates. Both step in 1 ms ticks and take a zero from
 * rc_snd_chk_timeout as a rate cut. The closed loop's state sits in the locals of one function and
 * its lambdas share it by reference, so the order of steps within a tick shapes the result. Window
 * queries and CSV traces read the recorded bins and events afterwards.
 */
#include "support/arc_sim.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>

#include "support/temp_dir.h"
#include "tulo/media/arc/rc_rcv.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/runtime/be_bytes.h"
#include "tulo/runtime/tulo_util.h"

namespace testsupport::arcsim {

std::array<uint8_t, RC_RPT_SIZE> make_report(uint16_t seq, uint16_t hold_us, uint32_t rate, double loss,
                                             uint32_t rate_lim, uint32_t value) {
  std::array<uint8_t, RC_RPT_SIZE> r{'A', 'R', 'C', 0};
  tulo::put_be32(r.data() + RC_RPT_OFF_VALUE, value);
  tulo::put_be16(r.data() + RC_RPT_OFF_SEQ, seq);
  tulo::put_be16(r.data() + RC_RPT_OFF_HOLD, hold_us);
  tulo::put_be32(r.data() + RC_RPT_OFF_RATE, rate);
  // Loss travels as a whole number of millionths, so 0.25 becomes 250000; the conversion saturates
  // rather than wraps.
  tulo::put_be32(r.data() + RC_RPT_OFF_LOSS, tulo_trunc_sat<uint32_t>(loss * 1e6));
  tulo::put_be32(r.data() + RC_RPT_OFF_RATE_LIM, rate_lim);
  return r;
}

// Dropping the microseconds and adding a second moves up to the next whole second: a reading of
// 10.9 s gives a base of 11 s.
sim_clock::sim_clock() {
  tmv real{};
  tmv_get(&real);
  base_ = tmv{real.sec + 1, 0};
}

tmv sim_clock::at(int64_t us) const {
  int64_t total = base_.sec * 1000000 + base_.usec + us;
  int64_t sec = total / 1000000;
  int64_t usec = total % 1000000;
  // Division truncates toward zero, so a negative total leaves a negative remainder: -1 us becomes
  // second -1 with 999999 us.
  if (usec < 0) {
    usec += 1000000;
    sec--;
  }
  return tmv{sec, static_cast<int32_t>(usec)};
}

// The order differs from rc_snd_init, which takes log_on before cmn and id.
sender::sender(uint32_t mode, uint32_t max, uint32_t min, uint32_t init, const char* conf_dir,
               const char* conf_name, ratectl_cmn_t* cmn, uint16_t id, int32_t log_on)
    : rc(rc_snd_init(mode, max, min, init, log_on, cmn, id, 0, conf_dir, conf_name)) {}

// A report that fails to parse returns RC_NO_RATE before any rate is calculated. With rtt_us 0 the
// send time stays zero; with 40000 and a hold of 5000 it lies 45000 us before `now`.
uint32_t feed(rc_snd_t* rc, const tmv& now, const report_in& r) {
  auto rpt = make_report(r.seq, r.hold_us, r.rcv_rate, r.loss, r.rate_lim);
  if (rc_snd_parse_rtcpapp(rc, rpt.data(), static_cast<uint32_t>(rpt.size())) < 0) return RC_NO_RATE;
  tmv sendtime{};
  if (r.rtt_us != 0) {
    // The named packet left one path RTT plus the receiver's hold before now.
    tmv_sub_usec(&now, r.rtt_us + r.hold_us, &sendtime);
  }
  return rc_snd_calc_rate(rc, &now, &sendtime, r.rate_act, r.other_rcv, r.pkt_size, r.queue_delay, r.buftime,
                          r.cond_flag, r.loss, r.pl_rvr);
}

// The run starts at the clock's present time and leaves the clock on its last tick, so runs can
// follow one another on the same sender. The end tick is included.
std::vector<sample> run_openloop(rc_snd_t* rc, sim_clock& clk, int64_t duration_us,
                                 const std::function<path_state(int64_t t_us)>& path) {
  std::vector<sample> out;
  const int64_t start = clk.us();
  int64_t next_report = start;
  uint32_t applied = rc->snd;
  uint16_t seq = 0;
  for (int64_t t = start; t - start <= duration_us; t += 1000) {
    clk.set(t);
    const tmv now = clk.now();
    const path_state ps = path(t - start);
    if (t >= next_report) {
      // Stepping from the due time, not from t, keeps rounding to ticks from adding up: reports
      // fall at 0, 34, 67 and 100 ms.
      next_report += RPT_INTV_US;
      if (ps.reports) {
        report_in r;
        r.rate_act = applied;
        r.rcv_rate = std::min(applied, ps.capacity);
        r.loss = ps.loss;
        r.rtt_us = ps.rtt_us;
        r.seq = seq;
        // Packets of a rate of `applied` bytes/s in 1406-byte packets.
        seq = static_cast<uint16_t>(seq + std::max<uint32_t>(1, applied / 1406 / 30));
        // A refused report leaves the applied rate as it was but is still recorded. The `continue`
        // then skips the time-out check for this tick; a tick whose report is withheld does reach
        // it.
        if (feed(rc, now, r) != RC_NO_RATE) applied = std::max(rc->snd, rc->min);
        out.push_back({t - start, rc->snd, applied, r.rate_act, r.rcv_rate, ps.loss, rc->ls, rc->rtt, rc->s, true});
        continue;
      }
    }
    if (rc_snd_chk_timeout(rc, &now, nullptr, 30.0f) == 0) {
      applied = std::max(rc->snd, rc->min);
      out.push_back({t - start, rc->snd, applied, 0, 0, ps.loss, rc->ls, rc->rtt, rc->s, false});
    }
  }
  return out;
}

// Returns false without an error when the variable is unset or empty or the file can't be opened,
// so tests may call it unconditionally.
bool trace::write(const std::string& name) const {
  const char* dir = getenv("ARC_SIM_CSV");
  if (dir == nullptr || dir[0] == '\0') return false;
  std::string path = std::string(dir) + "/" + name + ".csv";
  std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(path.c_str(), "w"), fclose);
  if (!f) return false;
  for (size_t i = 0; i < columns_.size(); i++) fprintf(f.get(), "%s%s", i ? "," : "", columns_[i].c_str());
  fprintf(f.get(), "\n");
  for (const auto& row : rows_) {
    for (size_t i = 0; i < row.size(); i++) fprintf(f.get(), "%s%.9g", i ? "," : "", row[i]);
    fprintf(f.get(), "\n");
  }
  return true;
}

trace openloop_trace(const std::vector<sample>& s) {
  // The names pair with the values below by position only; change both together.
  trace t({"t_ms", "snd", "applied", "rate_act", "rcv", "loss", "ls", "rtt_us", "state", "report"});
  for (const auto& x : s) {
    t.add({x.t_us / 1000.0, double(x.snd), double(x.applied), double(x.rate_act), double(x.rcv), x.loss,
           x.ls, double(x.rtt_us), double(x.state), x.report ? 1.0 : 0.0});
  }
  return t;
}

}  // namespace testsupport::arcsim

// ---- Closed loop.

namespace testsupport::arcsim {

namespace {

constexpr uint32_t PKT = 1406;
constexpr int64_t FRAME_US = 1000000 / 30;
constexpr int64_t BIN_US = 100000;

// splitmix64: the same stream on every platform.
struct rng {
  uint64_t s;
  double uniform() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // The top 53 bits divided by 2^53 give a double in [0, 1), so a loss ratio of 1 drops every
    // packet.
    return static_cast<double>(z >> 11) * (1.0 / 9007199254740992.0);
  }
};

struct packet {
  uint16_t seq;
  uint32_t size;
  uint32_t ts;
  bool marker;
  int64_t queued_us;  // entered the send queue
  int64_t at_us;      // arrival time of the event holding it
};

// One queue carries both kinds: `rpt` and `loss` count when `ack` is false, `ack_seq` and
// `ack_count` when it is true.
struct feedback {
  int64_t at_us;
  bool ack;
  std::array<uint8_t, RC_RPT_SIZE> rpt;
  double loss;  // the loss ratio the sender's statistics hold with it
  uint16_t ack_seq;
  uint32_t ack_count;
};

// w(T) of the rate statistics: I / T, at most 0.5, at least 0.001.
double weight(int64_t interval_us, double t_us) {
  // With a 330000 us period, an interval of 33000 weighs 0.1, while 200000 would weigh 0.61 and is
  // held at 0.5.
  double w = interval_us / t_us;
  return w >= 0.5 ? 0.5 : std::max(w, 0.001);
}

}  // namespace

closedloop_result run_closedloop(const closedloop_cfg& cfg) {
  closedloop_result res;
  // The loop includes t == duration_us, which needs one bin past the quotient; the other takes
  // packets that leave the link later. 40 s gives 402 bins.
  res.bins.resize(static_cast<size_t>(cfg.duration_us / BIN_US + 2));
  testsupport::temp_dir scratch;
  const std::string conf_dir = cfg.conf_dir.empty() ? scratch.dir() : cfg.conf_dir;
  sim_clock clk;
  sender snd(cfg.mode, cfg.max, cfg.min, cfg.init, conf_dir.c_str());
  rc_snd_t* rc = snd.rc;
  rc->tmv_last_timeout = clk.at(0);  // created on the simulated clock
  rc_rcv_t* rr = rc_rcv_init(cfg.mode, 0);
  rng rnd{cfg.seed};
  const int64_t one_way = cfg.base_rtt_us / 2;

  // Sender side.
  uint32_t enc_rate = cfg.init;  // the glue's first total rate
  uint32_t shp_rate = cfg.init;
  double tokens = 0;
  std::deque<packet> sendq;
  uint32_t queue_delay = 0;
  uint16_t next_seq = 0, last_sent_seq = 0;
  bool sent_any = false;
  // Indexed by the 16-bit sequence number; -1 means never sent, and a number used again after
  // wrapping overwrites its older time.
  std::vector<int64_t> sent_at(65536, -1);
  uint64_t sent_bytes = 0;
  int64_t t_calc = -1;
  bool first_calc = true;
  uint32_t rate_act = 0;
  int64_t next_frame = 0;
  uint32_t frame_no = 0;

  // Bottleneck.
  double link_free_us = 0;

  // Receiver side.
  std::deque<packet> to_rcv;
  std::deque<feedback> to_snd;
  bool rcv_any = false;
  uint16_t last_seq = 0;
  tmv last_arrival{};
  uint64_t rcv_bytes = 0;
  uint32_t rcv_pkts = 0, rcv_lost = 0;
  int64_t last_report_us = 0;
  double rcv_rate = 0, rcv_loss = 0;
  uint32_t ack_counter = 0, prev_ts = 0;

  // Tested with the time the receiver sends, not the time of arrival. The default bounds of -1 and
  // -1 match no time.
  auto feedback_lost = [&](int64_t t) { return t >= cfg.feedback_stop_from_us && t < cfg.feedback_stop_to_us; };

  // In the last branch, a measured 300000 with `snd` at 200000 leaves the encoder at 200000 and
  // the shaper at 300000. A time-out cut takes the sender's own rate in each mode, so the measured
  // rate can't hold the shaper up.
  auto apply_rate = [&](bool report) {
    // The channel glue: the connection's rate at least `min` goes to the
    // encoder; the shaper takes CARC's own rate, STEP's rate, or otherwise
    // never less than the measured rate.
    rc->rate_apl = std::max(rc->snd, rc->min);
    enc_rate = rc->rate_apl;
    uint32_t arc_rate = 0;
    rc_snd_get_snd_rate(rc, &arc_rate);
    if (!report || rc->mode == ARC_MODE_CARC || rc->mode == ARC_MODE_STEP) {
      shp_rate = arc_rate;
    } else {
      shp_rate = std::max(rate_act, rc->snd);
    }
    shp_rate = std::max(shp_rate, rc->min);
  };

  auto on_packet = [&](const packet& p) {
    const tmv now = clk.at(p.at_us);
    // The first packet counts as gap 1, so nothing before it is taken as lost. Later, 13 after 10
    // is gap 3 and adds two lost packets.
    int32_t gap = rcv_any ? rtp_seq_diff(p.seq, last_seq) : 1;
    rc_rcv_add_packet(rr, gap, &now);
    if (gap >= 1) {
      if (gap >= 2) rcv_lost += static_cast<uint32_t>(gap - 1);
      last_seq = p.seq;
      last_arrival = now;
    }
    rcv_any = true;
    rcv_bytes += p.size;
    rcv_pkts++;
    if (cfg.mode == ARC_MODE_CARC) {
      // Receive acknowledgements as the receive path sends them.
      ack_counter++;
      if (ack_counter >= 32 || (ack_counter >= 6 && (p.marker || p.ts != prev_ts))) {
        if (!feedback_lost(p.at_us)) to_snd.push_back({p.at_us + one_way, true, {}, 0, p.seq, ack_counter});
        // The count restarts even if the acknowledgement is lost, so later ones don't make up for
        // its packets.
        ack_counter = 0;
      }
      prev_ts = p.ts;
    }
  };

  auto on_feedback = [&](const feedback& f) {
    const tmv now = clk.at(f.at_us);
    if (f.ack) {
      const int32_t after = rtp_seq_diff(last_sent_seq, f.ack_seq);
      const int64_t sent = sent_at[f.ack_seq];
      const int32_t rtt = sent >= 0 ? static_cast<int32_t>(f.at_us - sent) : -1;
      // as the channel glue: -1 until CARC has an RTT and a target, or in another mode
      (void)rc_snd_rcv_psfb_ack(rc, static_cast<uint32_t>(std::max(0, after)), f.ack_count, rtt, f.ack_seq, &now);
      // Acknowledgements don't call apply_rate; what they change in the sender reaches encoder and
      // shaper with the next applied report or time-out cut.
      return;
    }
    const int32_t seq = rc_snd_parse_rtcpapp(rc, f.rpt.data(), RC_RPT_SIZE);
    if (seq < 0) return;
    tmv sendtime{};
    if (sent_at[seq] >= 0) {
      sendtime = clk.at(sent_at[seq]);
      // The sequence number only moves forward, so an older report can't take it back.
      if (rc->last_rcv_seq < 0 || rtp_seq_diff(static_cast<uint32_t>(seq), rc->last_rcv_seq) >= 1) {
        rc->last_rcv_seq = seq;
      }
    }
    // The measured send rate, as the send statistics compute it.
    if (t_calc >= 0) {
      const int64_t interval = f.at_us - t_calc;
      // Too short an interval leaves sent_bytes and t_calc alone, so the bytes count in a later
      // measurement. The average starts from 0: 4000 bytes in 40000 us is 100000 bytes/s, but at
      // weight 0.121 rate_act becomes only 12121.
      if (interval >= (first_calc ? 33367 : 4000)) {
        const double r = static_cast<double>(sent_bytes) / interval * 1e6;
        const double w = weight(interval, 330000);
        rate_act = static_cast<uint32_t>(w * r + (1 - w) * rate_act);
        sent_bytes = 0;
        t_calc = f.at_us;
        first_calc = false;
      }
    }
    if (rc_snd_calc_rate(rc, &now, &sendtime, rate_act, 0, PKT, queue_delay, cfg.buftime_us, 0, f.loss, 0) ==
        RC_NO_RATE) {
      return;
    }
    apply_rate(true);
    res.events.push_back({f.at_us, rc->snd, enc_rate, shp_rate, rate_act, tulo::get_be32(f.rpt.data() + 12), rc->ls,
                          rc->rtt, rc->s, queue_delay, true});
  };

  for (int64_t t = 0; t <= cfg.duration_us; t += 1000) {
    // Events due by now, each at its own time.
    while (true) {
      const bool pk = !to_rcv.empty() && to_rcv.front().at_us <= t;
      const bool fb = !to_snd.empty() && to_snd.front().at_us <= t;
      if (!pk && !fb) break;
      // Both queues are in time order, so comparing their fronts replays events in sequence. On a
      // tie the packet goes first.
      if (pk && (!fb || to_rcv.front().at_us <= to_snd.front().at_us)) {
        on_packet(to_rcv.front());
        to_rcv.pop_front();
      } else {
        on_feedback(to_snd.front());
        to_snd.pop_front();
      }
    }

    // The encoder: one frame every 1/30 s at its current rate.
    if (t >= next_frame) {
      // A rate of 100000 gives a 3333-byte frame, sent as 1406, 1406 and 521 bytes with the marker
      // on the last.
      uint32_t bytes = std::max<uint32_t>(enc_rate / 30, 200);
      while (bytes > 0) {
        const uint32_t size = std::min(bytes, PKT);
        bytes -= size;
        sendq.push_back({next_seq++, size, frame_no, bytes == 0, t, 0});
      }
      frame_no++;
      next_frame += FRAME_US;
    }
    // Stale packets leave the send queue after a receiver buffer time.
    while (!sendq.empty() && t - sendq.front().queued_us > cfg.buftime_us) sendq.pop_front();

    // The shaper: a token bucket of 10 ms at its rate.
    const double bucket = std::max(shp_rate / 100.0, 2.0 * PKT);
    tokens = std::min(tokens + shp_rate / 1000.0, bucket);
    while (!sendq.empty() && tokens >= sendq.front().size) {
      packet p = sendq.front();
      sendq.pop_front();
      tokens -= p.size;
      const int64_t delay = t - p.queued_us;
      // Keeps 7/8 of the old value: 8000 followed by a delay of 16000 gives 9000.
      queue_delay = static_cast<uint32_t>((static_cast<uint64_t>(queue_delay) * 7 + delay) / 8);
      sent_at[p.seq] = t;
      last_sent_seq = p.seq;
      sent_any = true;
      sent_bytes += p.size;
      if (t_calc < 0) t_calc = t;
      // The bottleneck: drop-tail on its backlog, then serve.
      const uint32_t cap = std::max<uint32_t>(cfg.capacity(t), 1000);
      closedloop_result::bin& b = res.bins[static_cast<size_t>(t / BIN_US)];
      // Remaining busy time turned into bytes: 50 ms at 500000 bytes/s is 25000. A packet dropped
      // here has already used tokens and counts as sent.
      const double backlog = std::max(0.0, link_free_us - t) * cap / 1e6;
      if (backlog + p.size > cfg.queue_bytes) {
        b.tail_drops++;
        continue;
      }
      const double start = std::max<double>(t, link_free_us);
      link_free_us = start + p.size * 1e6 / cap;
      // Served bytes count in the bin where they leave the link.
      closedloop_result::bin& out = res.bins[std::min(static_cast<size_t>(link_free_us / BIN_US), res.bins.size() - 1)];
      out.bytes += p.size;
      out.qdelay_us += start - t;
      out.packets++;
      // The packet has already used link time and counts as served; it just never arrives. With no
      // random loss set, no number is drawn.
      if (cfg.random_loss > 0 && rnd.uniform() < cfg.random_loss) {
        out.random_drops++;
        continue;
      }
      p.at_us = static_cast<int64_t>(link_free_us) + one_way;
      to_rcv.push_back(p);
    }
    if (sendq.empty()) queue_delay = 0;
    res.bins[static_cast<size_t>(t / BIN_US)].capacity_bytes += cfg.capacity(t) / 1000.0;

    // The receiver's report, every report interval.
    const tmv now = clk.at(t);
    // The check comes first so that it runs on every tick, even before a packet has arrived.
    if (rc_rcv_chk_report(rr, &now) == 1 && rcv_any) {
      const int64_t interval = t - last_report_us;
      if (interval > 0) {
        const double w = weight(interval, 330000);
        rcv_rate = w * (rcv_bytes * 1e6 / interval) + (1 - w) * rcv_rate;
        const uint32_t total = rcv_pkts + rcv_lost;
        const double loss = total > 0 ? static_cast<double>(rcv_lost) / total : 0;
        rcv_loss = w * loss + (1 - w) * rcv_loss;
      }
      // Counters restart with every report, including one then lost on the way back, so its
      // interval shows later only through the smoothed values.
      rcv_bytes = 0;
      rcv_pkts = rcv_lost = 0;
      last_report_us = t;
      rc_rcv_make_rtcpapp(rr, 0, last_seq, &last_arrival, static_cast<uint32_t>(rcv_rate), &now);
      feedback f{t + one_way, false, {}, rcv_loss, 0, 0};
      std::copy(rr->rpt, rr->rpt + RC_RPT_SIZE, f.rpt.begin());
      if (!feedback_lost(t)) to_snd.push_back(f);
    }

    // The 1 ms report time-out check.
    uint16_t seq16 = 0;
    if (rc_snd_chk_timeout(rc, &now, &seq16, 30.0f) == 0) {
      apply_rate(false);
      res.events.push_back({t, rc->snd, enc_rate, shp_rate, rate_act, 0, rc->ls, rc->rtt, rc->s, queue_delay, false});
    }
  }
  (void)sent_any;
  // Copied now because `snd` ends its sender with rc_snd_fin when the function returns.
  res.last = *rc;
  rc_rcv_fin(rr);
  return res;
}

namespace {
template <typename F>
void over_bins(const closedloop_result& r, double from_s, double to_s, F f) {
  // The factor 10 is bins per second and must follow BIN_US. The end is exclusive: 1.0 to 2.0
  // covers bins 10 to 19.
  for (size_t i = static_cast<size_t>(from_s * 10); i < static_cast<size_t>(to_s * 10) && i < r.bins.size(); i++) {
    f(r.bins[i]);
  }
}
}  // namespace

// Can pass 1 after a capacity drop, since a packet's service time is fixed by the capacity when it
// joined the link. Returns 0 for a window without capacity.
double closedloop_result::utilisation(double from_s, double to_s) const {
  double b = 0, c = 0;
  over_bins(*this, from_s, to_s, [&](const bin& x) {
    b += x.bytes;
    c += x.capacity_bytes;
  });
  return c > 0 ? b / c : 0;
}

// Averages over packets, not bins, so busy bins weigh more. The wait excludes the packet's own
// transmission and the shaper's queue.
double closedloop_result::mean_queue_delay_ms(double from_s, double to_s) const {
  double d = 0;
  uint64_t n = 0;
  over_bins(*this, from_s, to_s, [&](const bin& x) {
    d += x.qdelay_us;
    n += x.packets;
  });
  return n > 0 ? d / n / 1000 : 0;
}

uint32_t closedloop_result::tail_drops(double from_s, double to_s) const {
  uint32_t n = 0;
  over_bins(*this, from_s, to_s, [&](const bin& x) { n += x.tail_drops; });
  return n;
}

std::vector<cl_sample> closedloop_result::reports(double from_s, double to_s) const {
  std::vector<cl_sample> out;
  for (const auto& e : events) {
    if (e.report && e.t_us >= from_s * 1e6 && e.t_us < to_s * 1e6) out.push_back(e);
  }
  return out;
}

std::vector<cl_sample> closedloop_result::cuts(double from_s, double to_s) const {
  std::vector<cl_sample> out;
  for (const auto& e : events) {
    if (!e.report && e.t_us >= from_s * 1e6 && e.t_us < to_s * 1e6) out.push_back(e);
  }
  return out;
}

// Each report weighs the same whatever the time between them; time-out cuts are left out, and a
// window without reports gives 0.
double closedloop_result::mean_snd(double from_s, double to_s) const {
  auto r = reports(from_s, to_s);
  double s = 0;
  for (const auto& e : r) s += e.snd;
  return r.empty() ? 0 : s / r.size();
}

double closedloop_result::mean_rcv(double from_s, double to_s) const {
  auto r = reports(from_s, to_s);
  double s = 0;
  for (const auto& e : r) s += e.rcv;
  return r.empty() ? 0 : s / r.size();
}

// Time-out rows show 0 under rcv because no report came with them; use the report column to tell
// them from a measured zero.
trace closedloop_trace(const closedloop_result& r) {
  trace t({"t_ms", "snd", "encoder", "shaper", "rate_act", "rcv", "ls", "rtt_us", "state", "send_qdelay_us",
           "report"});
  for (const auto& e : r.events) {
    t.add({e.t_us / 1000.0, double(e.snd), double(e.encoder), double(e.shaper), double(e.rate_act), double(e.rcv),
           e.ls, double(e.rtt_us), double(e.state), double(e.queue_delay_us), e.report ? 1.0 : 0.0});
  }
  return t;
}

}  // namespace testsupport::arcsim
