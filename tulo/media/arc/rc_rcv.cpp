/*
 * Estimates a stream's loss event rate from the packet counts between loss events and writes it,
 * with the received rate and a hold time, into a big-endian report. rc_rcv_add_packet fills a ring
 * of intervals, rc_rcv_chk_report says when a report is due, and rc_rcv_make_rtcpapp recomputes
 * the estimate and fills the buffer. They share `state`, which goes from NEW to FIRST at the first
 * check and to RUNNING at the first report built after it.
 */
#include "tulo/media/arc/rc_rcv.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "tulo/runtime/be_bytes.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_util.h"

namespace {

constexpr const char* TAG = "TU_ARC_R";

// Also maps a negative index into 0..m-1: slot(-1, 9) is 8, where % alone gives -1.
int32_t slot(int32_t i, int32_t m) { return ((i % m) + m) % m; }

}  // namespace

rc_rcv_t* rc_rcv_init(uint32_t mode, uint32_t intv) {
  dblog_printf(TAG, DBLOG_INFO, "rc_rcv_init: mode:%s \n", rc_snd_mode_name(mode));
  // Zeroed memory matters: rc_rcv_reset leaves `rtt`, `rate_ovr`, `tmv_rate_lim` and `rpt` as they
  // are.
  auto* rr = static_cast<rc_rcv_t*>(calloc(1, sizeof(rc_rcv_t)));
  if (rr == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "rc_rcv_t: malloc error\n");
    return nullptr;
  }
  rr->mode = mode;
  rc_rcv_reset(rr, intv);
  rr->rpt[0] = 'A';
  rr->rpt[1] = 'R';
  rr->rpt[2] = 'C';
  rr->rpt[3] = 0;
  return rr;
}

void rc_rcv_fin(rc_rcv_t* rr) { free(rr); }

void rc_rcv_reset(rc_rcv_t* rr, uint32_t intv) {
  if (rr == nullptr) return;
  rr->state = RC_RCV_S_NEW;
  rr->tmv_next = tmv{};
  rr->rate_lim = 0;
  rr->rpt_intv = rr->rpt_intv0 = intv != 0 ? intv : RC_RTCP_INTV_DEF;
  rr->ppl = rc_ppl_t{};
  rr->ppl.n = RC_PPL_N;
  float w = 1.0f;
  for (int32_t i = 0; i < RC_PPL_N; i++) {
    // Gives the weights 1, 1, 1, 1, 0.8, 0.6, 0.4, 0.2, newest interval first, so old losses fade
    // out.
    if (i >= 4) w -= 0.2f;
    rr->ppl.w[i] = w;
  }
  rr->ppl.df = 1.0f;
  rr->ppl.win_us = rr->rpt_intv;
  rr->ppl.bl_recalc = 1;
}

void rc_rcv_set_rtt(rc_rcv_t* rr, uint32_t rtt) {
  if (rr == nullptr || rtt >= RC_RTT_MAX) return;
  rr->rtt = rtt;
  rr->ppl.win_us = rr->rpt_intv;
}

void rc_rcv_add_packet(rc_rcv_t* rr, int32_t gap, const tmv* now) {
  if (rr == nullptr || now == nullptr) return;
  rc_ppl_t& e = rr->ppl;
  // Before the first report check every packet moves the window on, so no
  // loss event counts yet.
  if (rr->state == RC_RCV_S_NEW) tmv_add_usec(now, e.win_us, &e.tmv_win);
  if (gap >= 2 && tmv_cmp(now, &e.tmv_win) >= 1) {
    // A loss event begins; losses within one window count as one.
    e.loss_events++;
    // The discount is folded into the history before it is lifted: each used slot takes the mean
    // interval, so a p of 0.01 writes 100.
    if (e.df < 1.0f) {
      const double p = rc_ppl_calc(&e);
      e.df = 1.0f;
      const int32_t mean = p > 0 ? tulo_trunc_sat<int32_t>(1 / p + 0.5) : 0;
      for (int32_t& v : e.intv) {
        if (v > 0) v = mean;
      }
    }
    // Closes the open interval and opens the next in a ring of n + 1 = 9 slots, so 0 follows 8 and
    // the oldest is overwritten. The packet that showed the gap becomes the first of the new
    // interval.
    e.k = slot(e.k + 1, e.n + 1);
    e.intv[e.k] = 0;
    tmv_add_usec(now, e.win_us, &e.tmv_win);
    e.bl_recalc = 1;
  }
  if (e.intv[e.k] < INT32_MAX) e.intv[e.k]++;  // saturates on a stream of 2^31 packets
}

double rc_ppl_calc(rc_ppl_t* ppl) {
  if (ppl == nullptr) return 0.0;
  rc_ppl_t& e = *ppl;
  const int32_t m = e.n + 1;
  const int32_t n = std::min(e.n, RC_PPL_N);
  if (e.bl_recalc == 1) {
    e.bl_recalc = 0;
    // The mean is that of this recomputation: its weight sum starts over too.
    e.i_mean = 0;
    e.w_tot = 0;
    bool any = false;
    for (int32_t i = 0; i < n; i++) {
      const int32_t v = e.intv[slot(e.k + e.n - i, m)];
      if (v > 0) {
        e.i_mean += e.w[i] * static_cast<double>(v);
        e.w_tot += e.w[i];
        any = true;
      }
    }
    const int32_t open = e.intv[slot(e.k, m)];
    if (any && e.i_mean > 0 && e.w_tot > 0) {
      e.i_mean /= e.w_tot;
      // An open interval over twice the mean discounts the history: mean 100 and open 400 give
      // 0.5, open 150 stays at 1.
      e.df = open > 0 ? static_cast<float>(std::min(1.0, 2 * e.i_mean / open)) : 1.0f;
    } else {
      e.df = 1.0f;
    }
  } else {
    e.df = 1.0f;
  }
  const double d = std::max(static_cast<double>(e.df), 0.5);
  double s1 = 0, w1 = 0, s0 = 0, w0 = 0;
  for (int32_t i = 0; i < n; i++) {
    const double wi = i == 0 ? e.w[i] : e.w[i] * d;
    // `a` runs from the open interval back over the 7 newest closed ones, `b` over the 8 closed
    // ones alone.
    const int32_t a = e.intv[slot(e.k + e.n + 1 - i, m)];
    const int32_t b = e.intv[slot(e.k + e.n - i, m)];
    if (a > 0) {
      s1 += wi * a;
      w1 += wi;
    }
    if (b > 0) {
      s0 += wi * b;
      w0 += wi;
    }
  }
  if (e.loss_events == 0) {
    e.p = 0;
    return e.p;
  }
  double interval;
  // The open interval counts only when it raises the sum. With eight closed intervals of 100 and
  // 50 open, s1 is below s0, so the mean stays 100 and p is 1/101, about 0.0099.
  if (w1 < 1e-8 || (w0 >= 1e-8 && s1 <= s0)) {
    // With no positive interval at all (a loss at the first packet) the mean
    // is 0, not 0 / 0: the estimate is capped below as a very lossy stream.
    interval = w0 >= 1e-8 ? s0 / w0 : 0;
  } else {
    interval = s1 / w1;
  }
  e.p = 1 / (interval + 1);
  if (e.p > 0.5) {
    dblog_printf(TAG, DBLOG_WARNING, "rc_ppl_calc: ploss calculation error %lf -> %lf\n", e.p, 0.5);
    e.p = 0.5;
  }
  return e.p;
}

int32_t rc_rcv_chk_report(rc_rcv_t* rr, const tmv* now) {
  if (rr == nullptr || now == nullptr) return 0;
  // Leaving NEW also stops rc_rcv_add_packet from moving the loss window on. In FIRST each check
  // answers 1 until a report is built.
  if (rr->state == RC_RCV_S_NEW) {
    rr->state = RC_RCV_S_FIRST;
    return 0;
  }
  if (rr->state == RC_RCV_S_FIRST || tmv_cmp(now, &rr->tmv_next) >= 1) {
    tmv_add_usec(now, rr->rpt_intv, &rr->tmv_next);
    return 1;
  }
  return 0;
}

void rc_rcv_make_rtcpapp(rc_rcv_t* rr, uint32_t value, uint16_t last_seq, const tmv* arrival, uint32_t rate,
                         const tmv* now) {
  if (rr == nullptr) return;
  tmv t{};
  if (now == nullptr) {
    tmv_get(&t);
    now = &t;
  }
  tulo::put_be32(rr->rpt + RC_RPT_OFF_VALUE, value);
  tulo::put_be16(rr->rpt + RC_RPT_OFF_SEQ, last_seq);
  tulo::put_be32(rr->rpt + RC_RPT_OFF_LOSS, tulo_trunc_sat<uint32_t>(rc_ppl_calc(&rr->ppl) * 1000000));
  if (rr->state == RC_RCV_S_FIRST) {
    rr->state = RC_RCV_S_RUNNING;
    tulo::put_be32(rr->rpt + RC_RPT_OFF_RATE, rr->rate_ovr != 0 ? rr->rate_ovr : rate);
  } else {
    tulo::put_be32(rr->rpt + RC_RPT_OFF_RATE, rate);
  }
  if (!(rr->tmv_rate_lim.sec == 0 && rr->tmv_rate_lim.usec == 0)) {
    int32_t ms = 0;
    if (tmv_sub_2msec(now, &rr->tmv_rate_lim, &ms) != 1) {
      dblog_printf(TAG, DBLOG_ERR, "rc_rcv_make_rtcpapp:tmv_sub_2msec error");
    } else if (ms > static_cast<int64_t>(4) * rr->rpt_intv / 1000) {
      rr->rate_lim = 0;
      rr->tmv_rate_lim = tmv{};
    }
  }
  tulo::put_be32(rr->rpt + RC_RPT_OFF_RATE_LIM, rr->rate_lim);
  // Hold time, 0..65535 us; a second or more saturates at once.
  uint16_t hold = 0;
  if (arrival != nullptr) {
    tmv d{};
    tmv_sub(now, arrival, &d);
    if (d.sec >= 1) {
      hold = 65535;
    } else if (d.sec == 0) {
      hold = static_cast<uint16_t>(std::min<int32_t>(d.usec, 65535));
    }
  }
  tulo::put_be16(rr->rpt + RC_RPT_OFF_HOLD, hold);
}

// Returns the result of the last rc_ppl_calc run; packets received since then are not in it.
double rc_rcv_get_ploss(const rc_rcv_t* rr) { return rr == nullptr ? 0.0 : rr->ppl.p; }
