#include "support/arc_sim.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "tulo/runtime/be_bytes.h"
#include "tulo/runtime/tulo_util.h"

namespace arcsim {

std::array<uint8_t, RC_RPT_SIZE> make_report(uint16_t seq, uint16_t hold_us, uint32_t rate, double loss,
                                             uint32_t rate_lim, uint32_t value) {
  std::array<uint8_t, RC_RPT_SIZE> r{'A', 'R', 'C', 0};
  tulo::put_be32(r.data() + RC_RPT_OFF_VALUE, value);
  tulo::put_be16(r.data() + RC_RPT_OFF_SEQ, seq);
  tulo::put_be16(r.data() + RC_RPT_OFF_HOLD, hold_us);
  tulo::put_be32(r.data() + RC_RPT_OFF_RATE, rate);
  tulo::put_be32(r.data() + RC_RPT_OFF_LOSS, tulo_trunc_sat<uint32_t>(loss * 1e6));
  tulo::put_be32(r.data() + RC_RPT_OFF_RATE_LIM, rate_lim);
  return r;
}

sim_clock::sim_clock() {
  tmv real{};
  tmv_get(&real);
  base_ = tmv{real.sec + 1, 0};
}

tmv sim_clock::at(int64_t us) const {
  int64_t total = base_.sec * 1000000 + base_.usec + us;
  int64_t sec = total / 1000000;
  int64_t usec = total % 1000000;
  if (usec < 0) {
    usec += 1000000;
    sec--;
  }
  return tmv{sec, static_cast<int32_t>(usec)};
}

sender::sender(uint32_t mode, uint32_t max, uint32_t min, uint32_t init, const char* conf_dir,
               const char* conf_name, ratectl_cmn_t* cmn, uint16_t id, int32_t log_on)
    : rc(rc_snd_init(mode, max, min, init, log_on, cmn, id, 0, conf_dir, conf_name)) {}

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
  trace t({"t_ms", "snd", "applied", "rate_act", "rcv", "loss", "ls", "rtt_us", "state", "report"});
  for (const auto& x : s) {
    t.add({x.t_us / 1000.0, double(x.snd), double(x.applied), double(x.rate_act), double(x.rcv), x.loss,
           x.ls, double(x.rtt_us), double(x.state), x.report ? 1.0 : 0.0});
  }
  return t;
}

}  // namespace arcsim
