// ARC modes WARC and WMARC, for wireless paths. Both follow an available
// rate `rate_ar` (the received rate scaled by how far the sender overshoots
// what it measures), grow additively while the path is clear and, while it
// is congested, hold the rate down for a computed time. WARC decides
// congestion from RTT thresholds, WMARC from loss statistics.
#include <algorithm>
#include <cmath>

#include "tulo/media/arc/rc_mode.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_util.h"

namespace {

constexpr uint32_t WARC_RTT_CAP = 800000;

// Smoothing weights: an average moves to keep * average + take * sample.
// rate_ar follows a received target above it (RISE) faster than one below
// it (FALL).
constexpr double WARC_AR_RISE_KEEP = 0.6, WARC_AR_RISE_TAKE = 0.4;
constexpr double WARC_AR_FALL_KEEP = 0.94, WARC_AR_FALL_TAKE = 0.06;
constexpr double WMARC_AR_RISE_KEEP = 0.8, WMARC_AR_RISE_TAKE = 0.2;
constexpr double WMARC_AR_FALL_KEEP = 0.96, WMARC_AR_FALL_TAKE = 0.04;
// WARC's candidate rate: rate_ar against the window rate of the last RTT.
constexpr double WARC_WIN_KEEP = 0.75, WARC_WIN_TAKE = 0.25;
// rate_sm, the long-term rate: WARC and WMARC (WMARC only while it falls).
constexpr double WARC_SM_KEEP = 0.998, WARC_SM_TAKE = 0.002;
constexpr double WMARC_SM_KEEP = 0.9985, WMARC_SM_TAKE = 0.0015;
// The equation rate under loss pulls the rate and rate_ar down.
constexpr double WARC_EQ_SND_KEEP = 0.875, WARC_EQ_SND_TAKE = 0.125;
// Additive increase per report interval: a fifth of a packet per RTT.
constexpr double WARC_INC_BYTES = RC_PKT_SIZE_DEF / 5.0;
// Growth cap: old rate + CAP_APPROACH of the way to rate_sm + CAP_STEP.
constexpr double RC_CAP_APPROACH = 0.01;
constexpr uint32_t WARC_CAP_STEP = 25000;
constexpr uint32_t WMARC_CAP_STEP = 20000;
// A congestion hold lasts the RTT spread over WARC_HOLD_SPREAD_DIV; a
// new hold cuts the rate (and, after a loss increase, rate_ar) to this share.
constexpr double WARC_HOLD_SPREAD_DIV = 0.28;
constexpr double WARC_HOLD_CUT = 0.86;
constexpr double WMARC_HOLD_CUT = 0.9;
// Above the received target the rate moves towards it: g keeps of the rate.
constexpr double WARC_PULL_KEEP_CLEAR = 0.8, WARC_PULL_KEEP_CONG = 0.4;
constexpr double WMARC_PULL_KEEP_CLEAR = 0.8, WMARC_PULL_KEEP_LOSS = 0.5;
constexpr double WMARC_PULL_ABOVE = 1.1;  // rate > 1.1 x target
// ... which also lowers the base of the next hold.
constexpr double WMARC_BASE_CUT = 0.9;
// WMARC increase: a packet per RTT (at least WMARC_RTT_MIN_US) per report
// interval, times GAIN_FAST while rate_ar lies 10 % above the rate (else
// GAIN_SLOW), less LOSS_DAMP x loss (LOSS_DAMP_MAX at most).
constexpr uint32_t WMARC_RTT_MIN_US = 3000;
constexpr double WMARC_AR_AHEAD = 1.1;
constexpr double WMARC_GAIN_FAST = 0.8, WMARC_GAIN_SLOW = 0.5;
constexpr double WMARC_LOSS_DAMP = 4, WMARC_LOSS_DAMP_MAX = 0.8;
// Loss-recovery cap after a recovered loss: this share of the hold's base.
constexpr double WMARC_LR_SHARE = 0.95;
// Report time-out: the rate falls to this share, rate_ar towards it.
constexpr double WMARC_TO_CUT = 0.9;
constexpr double WMARC_TO_AR_KEEP = 0.8, WMARC_TO_AR_TAKE = 0.2;

uint32_t trunc_u32(double v) { return tulo_trunc_sat<uint32_t>(v); }

// The received target: what arrives, scaled by the overshoot ratio.
uint32_t received_target(const rc_snd_t* rc) {
  return tulo_trunc_sat<uint32_t>(static_cast<float>(rc->rcv) * rc->act_ratio);
}

// Window rate over an RTT that grew from rtt_in to r: bytes / (2r - rtt_in).
// A window that makes no sense (2r <= rtt_in, possible when the filters
// start from 0) gives `fallback` instead of dividing by zero or a negative time.
double window_rate(double bytes, uint32_t r, uint32_t rtt_in, uint32_t fallback) {
  const int64_t span = 2 * static_cast<int64_t>(r) - static_cast<int64_t>(rtt_in);
  const int32_t span32 = static_cast<int32_t>(std::clamp<int64_t>(span, INT32_MIN, INT32_MAX));
  if (span32 <= 0) return fallback;
  return bytes / (span32 / 1e6);
}

// Far above the longest hold start_hold gives (WARC: the 0.8 s RTT cap's
// spread / 0.28, x 1.5, about 4.3 s; WMARC: one RTT).
constexpr int32_t HOLD_MAX_MS = 60000;

// Milliseconds left of a hold; 0 when the difference fails, and when the
// hold ends further ahead than any hold lasts: it was set while the clock
// ran ahead, and that clock has since gone back.
int32_t hold_left_ms(const tmv& hold, const tmv* now) {
  int32_t rem = 0;
  if (tmv_sub_2msec(&hold, now, &rem) != 1) {
    dblog_printf(RC_TAG, DBLOG_ERR, "%c%c_%c: tmv_sub_2usec error", TULO_FN3);
    return 0;
  }
  return rem > HOLD_MAX_MS ? 0 : rem;
}

// Starts a new congestion hold of hold_us from now: half as long again
// after a loss increase, which also cuts rate_ar by loss_cut. The
// milliseconds of the hold.
int32_t start_hold(rc_snd_t* rc, const tmv* now, double hold_us, double loss_cut) {
  if (rc->b_ls != 0) {
    hold_us *= 1.5;
    rc->rate_ar = trunc_u32(rc->rate_ar * loss_cut);
  }
  const uint32_t us = trunc_u32(hold_us);
  tmv_add_usec(now, us, &rc->tmv_hold);
  return static_cast<int32_t>(us / 1000);
}

bool second_reached(rc_snd_t* rc, const tmv* now) {
  const uint32_t sec = static_cast<uint32_t>(now->sec);
  if (sec < rc->out_last + rc->out_intv) return false;
  rc->out_last = sec;
  return true;
}

void warc_normal(rc_snd_t* rc, uint32_t rate_act, uint32_t t, bool log) {
  const uint32_t old = rc->snd;
  const uint32_t r = rc->rtt_f2;
  rc->rate_ar = rc->rate_ar < t ? trunc_u32(WARC_AR_RISE_KEEP * rc->rate_ar + WARC_AR_RISE_TAKE * t)
                                : trunc_u32(WARC_AR_FALL_KEEP * rc->rate_ar + WARC_AR_FALL_TAKE * t);
  const float per_rtt = 33367.0f / static_cast<float>(std::max<uint32_t>(rc->rtt_f32, 1));
  const uint32_t inc = tulo_trunc_sat<uint32_t>(per_rtt * WARC_INC_BYTES);
  const double w = window_rate(inc + (r / 1e6) * old, r, rc->rtt_in, old);
  uint32_t c = trunc_u32(WARC_WIN_KEEP * rc->rate_ar + WARC_WIN_TAKE * w);
  rc->rtt_in = r;
  uint32_t cap;
  if (c > rc->rate_sm) {
    cap = old + WARC_CAP_STEP;
    rc->rate_sm = std::max(rc->rate_sm, cap);
  } else {
    // rate_sm - old wraps when rate_sm < old; c <= rate_sm < old then stays
    // below any cap, so the wrap changes nothing.
    cap = trunc_u32(old + RC_CAP_APPROACH * static_cast<uint32_t>(rc->rate_sm - old) + WARC_CAP_STEP);
  }
  c = std::min(c, cap);
  rc->snd = std::min(std::max(c, rc->min), rc->max);
  if (log) {
    dblog_printf(RC_TAG, DBLOG_INFO,
                 "%c%c_%c:[NORM] new%5.1f snd%5.1f act%5.1f rcv%5.1f(%5.1f) AR%5.1f sm%5.1f inc%4.2f pl %0.5f "
                 "RTT%4.1f(S%3.0f,E%2.0f) Sp%d %4.2f %c",
                 TULO_FN3, rc_mbps(rc->snd), rc_mbps(old), rc_mbps(rate_act), rc_mbps(rc->rcv), rc_mbps(t),
                 rc_mbps(rc->rate_ar), rc_mbps(rc->rate_sm), static_cast<double>(inc), rc->ls, rc->rtt / 1000.0,
                 rc->th_cong_start / 1000.0, rc->th_cong_end / 1000.0, 0, static_cast<double>(rc->act_ratio),
                 rc->b_ls ? '!' : ' ');
  }
}

void warc_congestion(rc_snd_t* rc, uint32_t rate_act, uint32_t s, uint32_t t, const tmv* now, bool log) {
  const uint32_t old = rc->snd;
  int32_t rem = hold_left_ms(rc->tmv_hold, now);
  rc->rate_ar = trunc_u32(WARC_AR_FALL_KEEP * rc->rate_ar + WARC_AR_FALL_TAKE * t);
  if (rc->bl_cong != 0 && rem <= 0) {
    // A hold ends while still congested: a new hold, longer after a loss
    // increase. rtt_hi may lie below rtt_min; the hold is then 0, not the
    // hours an unsigned difference would give.
    const int64_t spread = std::max<int64_t>(0, static_cast<int64_t>(rc->rtt_hi) - rc->rtt_min);
    rem = start_hold(rc, now, static_cast<double>(tulo_trunc_sat<uint32_t>(spread / WARC_HOLD_SPREAD_DIV)),
                     WARC_HOLD_CUT);
    rc->snd = trunc_u32(rc->rate_ar * WARC_HOLD_CUT);
  } else if (rc->bl_cong == 0 && rem <= 0) {
    rc->s = ARC_S_NORMAL;
  }
  const uint32_t r = rc->rtt_f2;
  const double w = window_rate((r / 1e6) * rc->snd, r, rc->rtt_in, rc->snd);
  rc->rtt_in = r;
  const uint32_t nm = trunc_u32(WARC_WIN_KEEP * rc->rate_ar + WARC_WIN_TAKE * w);
  if (nm < rc->snd) rc->snd = static_cast<uint32_t>((static_cast<uint64_t>(nm) + rc->snd) / 2);
  if (rc->snd > t) {
    const double g = rc->bl_cong == 0 ? WARC_PULL_KEEP_CLEAR : WARC_PULL_KEEP_CONG;
    if (log) {
      dblog_printf(RC_TAG, DBLOG_INFO, "%c%c_%c:[CONG] reduced rate by rate_rcv(%5.1f): original rate_snd:%5.1f",
                   TULO_FN3, rc_mbps(t), rc_mbps(rc->snd));
    }
    rc->snd = trunc_u32((1 - g) * t + g * rc->snd);
  }
  rc->snd = std::min(std::max(rc->snd, rc->min), rc->max);
  if (log) {
    dblog_printf(RC_TAG, DBLOG_INFO,
                 "%c%c_%c:[CONG] new%5.1f snd%5.1f act%5.1f rcv%5.1f(%5.1f) AR%5.1f nm%5.1f pl %0.5f "
                 "RTT%4.1f(S%3.0f,E%2.0f) Sp%d %4.2f %c RT%d",
                 TULO_FN3, rc_mbps(rc->snd), rc_mbps(old), rc_mbps(rate_act), rc_mbps(rc->rcv), rc_mbps(t),
                 rc_mbps(rc->rate_ar), rc_mbps(nm), rc->ls, rc->rtt / 1000.0, rc->th_cong_start / 1000.0,
                 rc->th_cong_end / 1000.0, rc->bl_cong, static_cast<double>(rc->act_ratio), rc->b_ls ? '!' : ' ',
                 rem);
  }
  if (rc->bl_cong != 0) {
    // The equation with the exact constants sqrt(2/3) and sqrt(3/8) and the
    // five-step root.
    const double p = rc->ls > 0 ? rc->ls : 1e-6;
    const double root = tulo_sqrtf(static_cast<float>(p));
    const float r_s = static_cast<float>(rc->rtt_f2 / 1e6);
    const float rto_s = static_cast<float>(4 * static_cast<double>(rc->rtt_f2) / 1e6);
    const double den = r_s * 0.816496581 * root + rto_s * 0.612372436 * root * p * (1 + 32 * p * p);
    const int32_t x = den > 0 ? tulo_trunc_sat<int32_t>(s / den) : INT32_MAX;
    if (static_cast<int64_t>(rc->snd) > x) {
      rc->snd = trunc_u32(WARC_EQ_SND_TAKE * x + WARC_EQ_SND_KEEP * rc->snd);
      rc->rate_ar = trunc_u32(WARC_AR_FALL_TAKE * x + WARC_AR_FALL_KEEP * rc->rate_ar);
    }
  }
}

}  // namespace

void rc_update_act_ratio(rc_snd_t* rc, float q, float a_up) {
  q = std::max(q, 1.0f);
  if (std::isinf(q)) {
    rc->act_ratio = 5.0f;  // (1 - a) x ratio + a x infinity, bounded
    return;
  }
  const float a = rc->act_ratio > q ? 1.0f : a_up;
  rc->act_ratio = std::min((1 - a) * rc->act_ratio + a * q, 5.0f);
}

int32_t rc_warc_calc_rate(rc_snd_t* rc, uint32_t rate_act, uint32_t s, const tmv* now) {
  if (tmv_cmp(now, &rc->tmv_mode) >= 1) rc->tmv_mode = *now;
  const bool log = second_reached(rc, now);
  if (rc->bl_cong != 0) {
    if (rc->th_cong_end > rc->rtt && rc_ratio(rc->rtt_f2, rc->rtt_f32) <= 1.2f && rc->ls_prev >= rc->ls) {
      rc->bl_cong = 0;
    }
  } else if (rc->rtt > rc->th_cong_start || rc->rtt > rc->th_tgt || rc->ls > rc->ls_prev) {
    rc->bl_cong = 1;
  }
  if (rc->s == ARC_S_CONG && rc->ls > rc->ls_prev && rc->rtt > rc->th_big) {
    rc->rtt_max = rc->rtt_max - rc->rtt_max / 2 + rc->rtt / 2;
  }
  rc_update_act_ratio(rc, rc_ratio(static_cast<float>(rc->snd), static_cast<float>(rate_act)), 0.5f);
  const uint32_t t = received_target(rc);

  if (rc->s == ARC_S_INIT) {
    rc_leave_init(rc, now, ARC_S_NORMAL);
    const uint32_t half_sum = (rc->max + rc->init) / 2;
    rc->rate_ar = half_sum > rc->max ? rc->max / 2 : half_sum;
    rc->rate_sm = trunc_u32(0.9 * rc->pp);
    dblog_printf(RC_TAG, DBLOG_INFO, "%c%c_%c:[INIT] rate_snd %5.1f AR %5.1f", TULO_FN3, rc_mbps(rc->snd),
                 rc_mbps(rc->rate_ar));
  } else if (rc->s != ARC_S_NORMAL && rc->s != ARC_S_CONG) {
    dblog_printf(RC_TAG, DBLOG_NOTICE, "%c%c_%c:[MAIN] state error[%d] -> normal", TULO_FN3, rc->s);
    rc->s = ARC_S_NORMAL;
  } else {
    if (rc->s == ARC_S_NORMAL && rc->bl_cong == 0) {
      warc_normal(rc, rate_act, t, log);
    } else {
      rc->s = ARC_S_CONG;
      warc_congestion(rc, rate_act, s, t, now, log);
    }
  }
  rc->rate_sm = trunc_u32(WARC_SM_TAKE * rc->snd + WARC_SM_KEEP * rc->rate_sm);
  rc->ls_prev = rc->ls;
  return 1;
}

void rc_warc_update_rtt(rc_snd_t* rc) {
  const uint32_t r = rc->rtt;
  if (rc->s == ARC_S_INIT) {
    rc->rtt_f2 = rc->rtt_f8 = rc->rtt_f32 = rc->rtt_f256 = r;
    rc->rtt_min = trunc_u32(r * 0.98);
    rc->rate_ar = rc->rcv != 0 ? rc->rcv : trunc_u32(rc->max * 0.5);
    rc->act_ratio = 1.0f;
    // rtt_max is still 0: the span wraps, so the start thresholds lie above
    // any real RTT until the next report replaces them.
    const uint32_t span = rc->rtt_max - rc->rtt_min;
    rc->th_cong_start = rc->th_tgt = static_cast<uint32_t>(static_cast<int64_t>(rc->rtt_min + 0.5 * span));
    rc->th_cong_end = static_cast<uint32_t>(static_cast<int64_t>(rc->rtt_min + 0.3 * span));
    rc->th_big2 = 500000;
    rc->th_big = 250000;
    rc->smp_idx = rc->smp_cnt = rc->smp_sum = 0;
    rc_snd_track_rcv_max(rc);
    return;
  }
  rc->rtt_f2 = rc->rtt_f2 - rc->rtt_f2 / 2 + r / 2;
  rc->rtt_f8 = rc->rtt_f8 - rc->rtt_f8 / 8 + r / 8;
  rc->rtt_f32 = rc->rtt_f32 - rc->rtt_f32 / 32 + r / 32;
  rc->rtt_f256 = rc->rtt_f256 - rc->rtt_f256 / 256 + r / 256;

  if (rc->s == ARC_S_NORMAL ||
      (rc->s == ARC_S_CONG && (r < rc->rtt_f32 || rc->rtt_f256 > rc->th_cong_end))) {
    uint32_t cap = std::clamp<uint32_t>(rc->rtt_max / 2, 30000, 300000);
    cap = std::max(cap, rc->rtt_min + 200000);
    const uint32_t sample = r > cap ? cap : std::max<uint32_t>(r, 20000);
    uint32_t m4 = 0, sd = 0;
    rc_rtt_smp_add(rc, sample, &m4, &sd);
    const uint32_t floor = rc->rtt_min + 20000;
    const uint32_t dev = m4 + sd >= floor ? sd : floor - m4;
    rc->th_cong_start = m4 + 2 * dev;
    rc->th_tgt = trunc_u32(m4 + 1.4 * dev);
    rc->th_cong_end = m4 + dev;
    rc->th_big = m4 + 3 * dev;
    rc->th_big2 = m4 + 4 * dev;
  }
  if (r < rc->rtt_min) {
    rc->rtt_min = r;
  } else if (rc->cnt_rtt_min++ >= 30 && rc->s != ARC_S_CONG) {
    rc->rtt_min = rc->rtt_min - rc->rtt_min / 32 + rc->rtt_f32 / 32;
    rc->cnt_rtt_min = 0;
  }
  if (r > rc->rtt_max) {
    rc->rtt_max = std::min(r, WARC_RTT_CAP);
    rc->cnt_rtt_max = 0;
  } else if (rc->cnt_rtt_max++ >= 800) {
    rc->rtt_max = rc->rtt_max - rc->rtt_max / 32 + rc->th_big / 32;
    rc->cnt_rtt_max = 0;
  }
  if (r > rc->rtt_hi) {
    rc->rtt_hi = std::min(r, WARC_RTT_CAP);
  } else {
    rc->rtt_hi = rc->rtt_hi - rc->rtt_hi / 32 + rc->rtt_f32 / 32;
  }
  rc_snd_track_rcv_max(rc);
}

int32_t rc_warc_chk_timeout(rc_snd_t* rc, const tmv* now, int32_t frame_intv) {
  (void)frame_intv;
  if (rc->tmv_mode.sec == 0) return 1;
  int32_t d = 0;
  if (tmv_sub_2msec(now, &rc->tmv_mode, &d) != 1) {
    dblog_printf(RC_TAG, DBLOG_ERR, "%c%c_%c: tmv_sub_2msec error", TULO_FN3);
    d = 0;
  }
  if (d < 101) return 1;
  const uint32_t old = rc->snd;
  if (rc->s == ARC_S_CONG) {
    rc->snd = std::max(trunc_u32(rc->snd * 0.86), rc->min);
    rc->rate_ar = trunc_u32(0.4 * rc->snd + 0.6 * rc->rate_ar);
    if (old > rc->snd && old - rc->snd >= 8001) {
      dblog_printf(RC_TAG, DBLOG_INFO,
                   "%c%c_%c: rtcp_timeout (%dms) rate_snd was reduced. rate_snd %.2f rate_AR %.2f ploss %0.6f\n",
                   TULO_FN3, d, rc_mbps(rc->snd), rc_mbps(rc->rate_ar), rc->ls);
    }
  }
  // The caller's now is the current time on the session thread.
  rc->tmv_mode = *now;
  return rc->snd == old ? 1 : 0;
}

int32_t rc_wmarc_calc_rate(rc_snd_t* rc, uint32_t rate_act, uint32_t s, const tmv* now) {
  (void)s;
  rc->tmv_mode = rc->tmv_rpt = *now;
  rc->bl_wmarc = 1;
  second_reached(rc, now);
  const double lr = rc->pl_lng > 0 ? rc->ls_s / rc->pl_lng : 1.0;
  if (rc->bl_cong != 0) {
    if (rc_ratio(rc->rtt_f2, rc->rtt_f32) <= 2.0f && lr <= 2.0 && rc->b_ls == 0 && rc->pl_rvr <= 1e-6) {
      rc->bl_cong = 0;
    }
  } else if ((rc->ls_s > 0.01 && lr > 2.0 && rc->b_ls == 1) || rc->pl_rvr > 1e-6) {
    rc->bl_cong = 1;
  }
  // The first report has neither an applied nor a measured rate: 0 / 0 is
  // taken as 1.0.
  rc_update_act_ratio(rc, rc_ratio(static_cast<float>(rc->rate_apl), static_cast<float>(rate_act)), 0.8f);
  const uint32_t t = received_target(rc);

  if (rc->s == ARC_S_INIT) {
    rc_leave_init(rc, now, ARC_S_NORMAL);
    rc->rate_ar = (rc->max + rc->init) / 2;
    rc->rate_sm = rc->init;
    rc->tmv_rpt = tmv{};
    dblog_printf(RC_TAG, DBLOG_INFO, "%c%c_%c[%d]:[INIT] rate_snd %5.1f AR %5.1f", TULO_FN3, rc->conn,
                 rc_mbps(rc->snd), rc_mbps(rc->rate_ar));
  } else if (rc->s != ARC_S_NORMAL && rc->s != ARC_S_CONG) {
    dblog_printf(RC_TAG, DBLOG_NOTICE, "%c%c_%c[%d]:[MAIN] state error[%d] -> normal", TULO_FN3, rc->conn, rc->s);
    rc->s = ARC_S_NORMAL;
  } else if (rc->s == ARC_S_NORMAL && rc->bl_cong == 0) {
    const uint32_t old = rc->snd;
    const uint32_t r = rc->rtt_f2;
    const double p = rc->ls;
    const uint32_t base = r == 0 ? 0
                                 : trunc_u32(static_cast<double>(rc->rtcp_intv) /
                                             std::max<uint32_t>(r, WMARC_RTT_MIN_US) * RC_PKT_SIZE_DEF);
    rc->rate_ar = rc->rate_ar < t ? trunc_u32(WMARC_AR_RISE_KEEP * rc->rate_ar + WMARC_AR_RISE_TAKE * t)
                                  : trunc_u32(WMARC_AR_FALL_KEEP * rc->rate_ar + WMARC_AR_FALL_TAKE * t);
    const double f = rc->rate_ar > WMARC_AR_AHEAD * old ? WMARC_GAIN_FAST : WMARC_GAIN_SLOW;
    const uint32_t inc = trunc_u32(base * (1 - std::min(WMARC_LOSS_DAMP_MAX, WMARC_LOSS_DAMP * p)) * f);
    uint32_t cap = rc->rate_sm >= old ? trunc_u32(old + RC_CAP_APPROACH * (rc->rate_sm - old) + WMARC_CAP_STEP)
                                       : old + WMARC_CAP_STEP;
    cap = std::min(cap, rc->max);
    if (rc->chw >= 1) {
      // The loss-recovery cap holds for `chw` reports without a loss increase.
      cap = std::min(cap, rc->lr_rate);
      if (rc->b_ls == 0 && rc->chw-- < 2) {
        rc->lr_mode = 1;
        rc->lr_rate = 0;
      }
    }
    rc->snd = std::max(std::min({static_cast<uint32_t>(std::min<uint64_t>(uint64_t(old) + inc, UINT32_MAX)), cap,
                                 rc->max}),
                       rc->min);
    rc->rtt_in = r;
    dblog_printf(RC_TAG, DBLOG_DEBUG,
                 "%c%c_%c[%d]:[NORM] new%5d old%5d act%5d rcv%5d(%5d) AR%5d LR%5d MAX%5d inc%3d pl%0.5f RTT%4.1f "
                 "tgt%5d chw%3d %c",
                 TULO_FN3, rc->conn, rc_kbps(rc->snd), rc_kbps(old), rc_kbps(rate_act), rc_kbps(rc->rcv), rc_kbps(t),
                 rc_kbps(rc->rate_ar), rc_kbps(cap), rc_kbps(rc->rate_sm), rc_kbps(inc), rc->ls, r / 1000.0,
                 rc_kbps(rc->lr_rate), rc->chw, rc->b_ls ? '!' : ' ');
  } else {
    rc->s = ARC_S_CONG;
    const uint32_t old = rc->snd;
    const uint32_t r = rc->rtt_f2;
    const double p = rc->ls;
    rc->rate_ar = trunc_u32(WMARC_AR_FALL_KEEP * rc->rate_ar + WMARC_AR_FALL_TAKE * t);
    const bool first_hold = rc_tmv_zero(rc->tmv_hold);
    int32_t rem = 0;
    if (!first_hold) rem = hold_left_ms(rc->tmv_hold, now);
    if (first_hold || rem <= 0) {
      if (rc->bl_cong != 0) {
        rem = start_hold(rc, now, r, WMARC_HOLD_CUT);
        if (first_hold) rc->rate_cong0 = rc->snd;
        const uint32_t base = rc->rate_cong0;
        rc->snd = trunc_u32((1 - p) * base);
        if (rc->pl_rvr > 0.01) {
          rc->lr_rate = rc->lr_mode == 2 ? trunc_u32((WMARC_LR_SHARE * base + rc->lr_rate) / 2)
                                        : trunc_u32(WMARC_LR_SHARE * base);
          rc->lr_mode = 2;
        }
        if (rc->pl_rvr > 0.01 || rc->lr_mode == 2) {
          rc->chw = static_cast<int32_t>(std::min<int64_t>(rc->chw + tulo_trunc_sat<int32_t>(100 * p), 100));
        }
      } else {
        rc->s = ARC_S_NORMAL;
        rc->tmv_hold = tmv{};
      }
    }
    if (rc->snd > WMARC_PULL_ABOVE * t) {
      const double g = rc->b_ls != 0 ? WMARC_PULL_KEEP_LOSS : WMARC_PULL_KEEP_CLEAR;
      const uint32_t nw = trunc_u32((1 - g) * t + g * rc->snd);
      dblog_printf(RC_TAG, DBLOG_DEBUG, "%c%c_%c[%d]:[CONG] Reduced rate by rate_rcv(%5d): rate_snd:%5d -> %5d",
                   TULO_FN3, rc->conn, rc_kbps(t), rc_kbps(rc->snd), rc_kbps(nw));
      rc->snd = nw;
      rc->rate_cong0 = trunc_u32(WMARC_BASE_CUT * rc->rate_cong0);
    }
    rc->snd = std::max(std::min(rc->snd, rc->max), rc->min);
    rc->rtt_in = rc->rtt;
    dblog_printf(RC_TAG, DBLOG_DEBUG,
                 "%c%c_%c[%d]:[CONG] new%5d old%5d act%5d rcv%5d(%5d) AR%5d MAX%5d pl%0.4f pl_lng%0.4f pl_rvr%0.4f "
                 "RTT%4.1f tgt%5d chw%3d rt%4d %c",
                 TULO_FN3, rc->conn, rc_kbps(rc->snd), rc_kbps(old), rc_kbps(rate_act), rc_kbps(rc->rcv), rc_kbps(t),
                 rc_kbps(rc->rate_ar), rc_kbps(rc->rate_sm), rc->ls, rc->pl_lng, rc->pl_rvr, r / 1000.0,
                 rc_kbps(rc->lr_rate), rc->chw, rem, rc->b_ls ? '!' : ' ');
  }
  rc->rate_sm = rc->snd <= rc->rate_sm ? trunc_u32(WMARC_SM_TAKE * rc->snd + WMARC_SM_KEEP * rc->rate_sm) : rc->snd;
  rc->ls_prev = rc->ls;
  return 1;
}

int32_t rc_wmarc_chk_timeout(rc_snd_t* rc, const tmv* now, int32_t frame_intv) {
  (void)frame_intv;
  if (rc->bl_wmarc == 0 || rc->tmv_mode.sec == 0) return 1;
  if (!rc_tmv_zero(rc->tmv_rpt)) {
    int32_t since = 0;
    if (tmv_sub_2msec(now, &rc->tmv_rpt, &since) == 1 && since >= 3000) {
      // Three seconds without a report: stop lowering and leave the glue's
      // set of live WMARC links.
      rc->bl_wmarc = 0;
      return 1;
    }
  }
  int32_t d = 0;
  if (tmv_sub_2msec(now, &rc->tmv_mode, &d) != 1) {
    dblog_printf(RC_TAG, DBLOG_ERR, "%c%c_%c: tmv_sub_2msec error", TULO_FN3);
    d = 0;
  }
  if (d < 101) return 1;
  const uint32_t old = rc->snd;
  rc->snd = std::max(trunc_u32(rc->snd * WMARC_TO_CUT), rc->min);
  rc->rate_ar = trunc_u32(WMARC_TO_AR_TAKE * rc->snd + WMARC_TO_AR_KEEP * rc->rate_ar);
  if (old > rc->snd && old - rc->snd >= 8001) {
    dblog_printf(RC_TAG, DBLOG_INFO,
                 "%c%c_%c[%d]: rtcp_timeout (%dms) rate_snd was reduced. rate_snd %5d rate_AR %5d ploss %0.6f\n",
                 TULO_FN3, rc->conn, d, rc_kbps(rc->snd), rc_kbps(rc->rate_ar), rc->ls);
  }
  rc->tmv_mode = *now;
  return rc->snd == old ? 1 : 0;
}
