// ARC mode CARC, delay based. Two rates: the shaper rate `rate_shp`, driven
// per receive acknowledgement by a congestion window that grows while the
// queueing delay stays below a target taken from RTT statistics, and the
// coder rate `snd`, driven per rate report by the sender's own queue delay
// and pulled towards a smoothed copy of the shaper rate (`rate_cod`).
#include <algorithm>

#include "tulo/media/arc/rc_mode.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_util.h"

namespace {

// Smoothing weights: an average moves to keep * average + take * sample.
// The coder rate follows rate_cod up slowly and down faster.
constexpr double CARC_COD_UP_KEEP = 0.97, CARC_COD_UP_TAKE = 0.03;
constexpr double CARC_COD_DOWN_KEEP = 0.92, CARC_COD_DOWN_TAKE = 0.08;
// rate_sm, the long-term rate, while the rate is not above it.
constexpr double CARC_SM_KEEP = 0.998, CARC_SM_TAKE = 0.002;
// The overshoot ratio (sent against measured).
constexpr float CARC_ACT_KEEP = 0.8f, CARC_ACT_TAKE = 0.2f;
// rcv_m, the received rate's falling average: its gain by congestion and by
// whether the measured rate lies below CARC_RCV_LOW of the shaper rate.
constexpr float CARC_RCV_LOW = 0.7f;
constexpr double CARC_RCV_GAIN_CONG_LOW = 0.002, CARC_RCV_GAIN_CONG = 0.02;
constexpr double CARC_RCV_GAIN_LOW = 0.0003, CARC_RCV_GAIN = 0.003;
// First rates: shares of `max`.
constexpr double CARC_INIT_BW = 0.9, CARC_INIT_RCV = 0.8;
// First RTT range around the first sample and the thresholds in it.
constexpr double CARC_INIT_RTT_MAX = 1.8, CARC_INIT_RTT_MIN = 0.9;
constexpr double CARC_INIT_TH_START = 0.5, CARC_INIT_TH_END = 0.3;
// Congestion window, bytes: the divisor's range and the window's range.
constexpr double CARC_CWND_DIV_MIN = 1000.0, CARC_CWND_DIV_MAX = 40000.0;
constexpr double CARC_CWND_MIN = 1000.0, CARC_CWND_MAX = 100000.0;
// Use of the shaper rate: counted from USE_MIN, busy above USE_BUSY.
constexpr double CARC_USE_MIN = 0.1, CARC_USE_MAX = 1.0, CARC_USE_BUSY = 0.5;
// Bandwidth target: a share of the way to rcv_m plus a step, bytes/s.
constexpr double CARC_BW_APPROACH = 0.05;
constexpr uint32_t CARC_BW_STEP_START = 3200, CARC_BW_STEP = 800;

uint32_t trunc_u32(double v) { return tulo_trunc_sat<uint32_t>(v); }

}  // namespace

void rc_rtt_smp_add(rc_snd_t* rc, uint32_t sample, uint32_t* m4, uint32_t* sd) {
  const uint32_t v = sample / 4;
  if (rc->smp_cnt == RC_SMP_NUM) rc->smp_sum -= rc->rtt_smp[rc->smp_idx];
  rc->rtt_smp[rc->smp_idx] = v;
  rc->smp_sum += v;
  rc->smp_idx = (rc->smp_idx + 1) % RC_SMP_NUM;
  if (rc->smp_cnt < RC_SMP_NUM) rc->smp_cnt++;
  const uint32_t mean = rc->smp_sum / rc->smp_cnt;
  // Each difference is squared in 32-bit unsigned arithmetic, as the
  // deviation always has been: samples more than 65,535 apart (RTTs more
  // than about 262 ms apart) wrap. The sum itself is kept in 64 bits.
  uint64_t var = 0;
  for (uint32_t i = 0; i < rc->smp_cnt; i++) {
    const uint32_t diff = rc->rtt_smp[i] - mean;
    var += static_cast<uint32_t>(diff * diff) >> 8;
  }
  const uint64_t mean_sq = var / rc->smp_cnt;  // whole units: the root is taken of the truncated mean
  *sd = 4 * static_cast<uint32_t>(tulo_sqrtf(static_cast<float>(mean_sq)));
  *m4 = 4 * mean;
}

void rc_carc_update_rtt(rc_snd_t* rc) {
  const arc_conf_t& cf = rc->conf;
  const uint32_t r = rc->rtt;
  if (rc->s == ARC_S_INIT) {
    rc->rtt_f2 = rc->rtt_f8 = rc->rtt_f32 = rc->rtt_f256 = r;
    rc->rtt_max = trunc_u32(r * CARC_INIT_RTT_MAX);
    rc->rtt_min = trunc_u32(r * CARC_INIT_RTT_MIN);
    const uint32_t span = rc->rtt_max - rc->rtt_min;
    rc->th_cong_start = rc->th_tgt = trunc_u32(rc->rtt_min + CARC_INIT_TH_START * span);
    rc->th_cong_end = trunc_u32(rc->rtt_min + CARC_INIT_TH_END * span);
    rc->th_big2 = 500000;
    rc->th_big = 250000;
    rc->act_ratio = 1.0f;
    rc->smp_cnt = rc->smp_idx = rc->smp_sum = 0;
    return;
  }
  rc->rtt_f2 = rc->rtt_f2 - rc->rtt_f2 / 2 + r / 2;
  rc->rtt_f8 = rc->rtt_f8 - rc->rtt_f8 / 8 + r / 8;
  rc->rtt_f32 = rc->rtt_f32 - rc->rtt_f32 / 32 + r / 32;
  rc->rtt_f256 = rc->rtt_f256 - rc->rtt_f256 / 256 + r / 256;

  if (rc->s == ARC_S_SLSTART || rc->s == ARC_S_NORMAL || rc->s == ARC_S_CONG) {
    // In congestion only samples below the filtered RTT count.
    const uint32_t limit = rc->s == ARC_S_CONG ? rc->rtt_f32 : rc->th_big;
    if (r < limit || (rc->rtt_f256 > rc->th_cong_end && r < rc->th_big2)) {
      uint32_t cap = rc->rtt_max >= 1800000 ? 900000 : std::max<uint32_t>(30000, rc->rtt_max / 2);
      cap = std::max(cap, rc->rtt_min + 200000);
      const uint32_t sample = r >= cap ? cap : std::max<uint32_t>(r, 100);
      uint32_t m4 = 0, sd = 0;
      rc_rtt_smp_add(rc, sample, &m4, &sd);
      const uint32_t floor = rc->rtt_min + 20000;
      uint32_t dev = m4 + sd >= floor ? sd : floor - m4;
      dev = static_cast<uint32_t>(std::max<int64_t>(dev, cf.rtt_std_dev_min_us));
      rc->th_cong_start = trunc_u32(cf.rtt_cong_start_sigma * dev + m4);
      rc->th_tgt = trunc_u32(cf.rtt_tgt_sigma * dev + m4);
      rc->th_cong_end = trunc_u32(cf.rtt_cong_end_sigma * dev + m4);
      rc->th_big = trunc_u32(cf.rtt_thresh_big_sigma * dev + m4);
      rc->th_big2 = std::max<uint32_t>(500000, trunc_u32(cf.rtt_thresh_big_sigma2 * dev + m4));
    }
  }
  if (r < rc->rtt_min) {
    rc->rtt_min = r;
  } else if (rc->cnt_rtt_min++ > 99 && rc->s != ARC_S_CONG) {
    // The minimum drifts towards the long-term RTT, but not while congested.
    rc->rtt_min = rc->rtt_min - rc->rtt_min / 32 + rc->rtt_f32 / 32;
    rc->cnt_rtt_min = 0;
  }
  if (r > rc->rtt_max) {
    rc->rtt_max = r;
    rc->cnt_rtt_max = 0;
  } else if (rc->cnt_rtt_max++ >= 600) {
    rc->rtt_max = rc->rtt_max - rc->rtt_max / 32 + rc->th_big / 32;
    rc->cnt_rtt_max = 0;
  }
}

void rc_carc_delay_th(const rc_snd_t* rc, int64_t* th_up, int64_t* th_low) {
  // 64-bit: a large buffer time must not overflow the signed arithmetic.
  const arc_conf_t& cf = rc->conf;
  const int64_t buftime = rc->buftime;
  const int64_t up = 2 * (buftime - 4 * static_cast<int64_t>(rc->rtt)) / 5;
  const int64_t lo = (buftime - 8 * static_cast<int64_t>(rc->rtt)) / 5;
  *th_up = static_cast<int64_t>(
      std::min(std::max(static_cast<double>(up), cf.delay_th_upper_us), cf.delay_th_upper_max_us));
  *th_low = lo < *th_up ? std::max<int64_t>(lo, static_cast<int64_t>(cf.delay_th_lower_us)) : *th_up;
}

int32_t rc_carc_calc_rate(rc_snd_t* rc, uint32_t rate_act, uint32_t s, const tmv* now) {
  (void)s;
  const arc_conf_t& cf = rc->conf;
  rc->tmv_mode = *now;
  if (rc->bl_cong != 0) {
    if (rc->th_cong_end > rc->rtt_f2 && rc_ratio(rc->rtt_f2, rc->rtt_f32) <= 1.2f && rc->ls_prev >= rc->ls) {
      rc->bl_cong = 0;
    }
  } else if (rc->th_cong_start < rc->rtt_f2 || rc->pl_lng > cf.cwnd_ev_loss || rc->pl_rvr > cf.cwnd_ev_loss_rvr) {
    rc->bl_cong = 1;
  }
  const float q = rate_act == 0 ? 1.0f : static_cast<float>(rc->snd) / static_cast<float>(rate_act);
  rc->act_ratio = CARC_ACT_KEEP * rc->act_ratio + CARC_ACT_TAKE * q;
  const double f = std::clamp<double>(rc->act_ratio, 1 - cf.cod_rate_act_rat_dif, 1 + cf.cod_rate_act_rat_dif);

  const int64_t buftime = rc->buftime;
  int64_t th_up = 0, th_low = 0;
  rc_carc_delay_th(rc, &th_up, &th_low);

  if (rc->s == ARC_S_SLSTART && rc->bl_cong != 0) {
    rc->s = ARC_S_NORMAL;
    dblog_printf(RC_TAG, DBLOG_INFO, "%c%c_%c[%s:%d]: congestion -> exiting startup state", TULO_FN3,
                 rc_type_name(rc), rc->m);
  }

  if (rc->s == ARC_S_INIT) {
    if (arc_conf_read(&rc->conf, rc->conf_path, ARC_CONF_CARC) == 1) {
      dblog_printf(RC_TAG, DBLOG_INFO, "%c%c_%c[%s:%d]: read carc param from '%s'", TULO_FN3, rc_type_name(rc),
                   rc->m, rc->conf_path);
    }
    rc_leave_init(rc, now, ARC_S_SLSTART);
    const uint32_t half_sum = (rc->max + rc->init) / 2;
    rc->rate_shp = half_sum;
    rc->rate_ar = half_sum > rc->max ? rc->max / 2 : half_sum;
    rc->rate_cod = rc->init;
    rc->rate_bw = trunc_u32(CARC_INIT_BW * rc->max);
    rc->rcv_m = trunc_u32(CARC_INIT_RCV * rc->max);
    rc->rate_sm = rc->max;
    dblog_printf(RC_TAG, DBLOG_INFO, "%c%c_%c[%s:%d]:INIT rate_snd %5.1f rate_max %5.1f", TULO_FN3,
                 rc_type_name(rc), rc->m, rc_mbps(rc->snd), rc_mbps(rc->max));
  } else if (rc->s == ARC_S_SLSTART || rc->s == ARC_S_NORMAL || rc->s == ARC_S_CONG) {
    const bool dec = rc->pl_lng > cf.cwnd_ev_loss || rc->pl_rvr > cf.cwnd_ev_loss_rvr2 ||
                     rc->pl_rvr_avg > cf.cwnd_ev_loss_rvr_avg || rc->rtt_f32 > rc->th_big2 || rc->s == ARC_S_CONG;
    const int64_t qd = rc->queue_delay;
    if (qd > th_up) {
      // With a buffer time at or below th_up the step would divide by zero or
      // a negative span and raise the rate while the queue grows: take the
      // smallest factor instead.
      float factor = static_cast<float>(cf.cod_rate_minus_gain_min);
      if (buftime > th_up) {
        factor = std::max(static_cast<float>(1 - cf.cod_rate_minus_gain * static_cast<double>(qd - th_up) /
                                                    static_cast<double>(buftime - th_up)),
                          static_cast<float>(cf.cod_rate_minus_gain_min));
      }
      rc->snd = trunc_u32(rc->snd * static_cast<double>(factor));
    }
    if (dec) {
      rc->snd = trunc_u32(rc->snd * cf.cod_rate_decr);
    } else if (qd < th_up) {
      if (qd < th_low && rc->snd < rc->rate_cod) {
        const double g = rc->s == ARC_S_SLSTART ? cf.cod_rate_gain_start : cf.cod_rate_gain;
        rc->snd = trunc_u32(rc->snd + (1 - static_cast<double>(qd) / th_low) * (rc->rtcp_intv / 1e6) *
                                          rc->rate_sm * g);
      } else if (rc->rate_cod > f * rc->snd) {
        rc->snd = trunc_u32(CARC_COD_UP_KEEP * rc->snd + CARC_COD_UP_TAKE * rc->rate_cod);
      }
    }
    if (rc->snd > rc->rate_cod) rc->snd = trunc_u32(CARC_COD_DOWN_KEEP * rc->snd + CARC_COD_DOWN_TAKE * rc->rate_cod);
    rc->snd = rc->snd >= rc->max ? rc->max : std::max(rc->snd, rc->min);
  }

  rc->rate_sm = rc->rate_sm < rc->snd ? rc->snd : trunc_u32(CARC_SM_KEEP * rc->rate_sm + CARC_SM_TAKE * rc->snd);
  if (rc->rcv > rc->rcv_m) {
    rc->rcv_m = static_cast<uint32_t>((static_cast<uint64_t>(rc->rcv) + rc->rcv_m) / 2);
  } else {
    const bool low = rc_ratio(static_cast<float>(rate_act), static_cast<float>(rc->rate_shp)) < CARC_RCV_LOW;
    const double g = rc->bl_cong != 0 ? (low ? CARC_RCV_GAIN_CONG_LOW : CARC_RCV_GAIN_CONG)
                                      : (low ? CARC_RCV_GAIN_LOW : CARC_RCV_GAIN);
    rc->rcv_m = trunc_u32((1 - g) * rc->rcv_m + g * rc->rcv);
  }
  rc->ls_prev = rc->ls;
  return 1;
}

int32_t rc_carc_rcv_psfb_ack(rc_snd_t* rc, uint32_t inflight, uint32_t count, int32_t rtt_us, const tmv* now) {
  const arc_conf_t& cf = rc->conf;
  int32_t d = 0;
  if (rc_tmv_zero(rc->tmv_ack) || tmv_sub_2usec(now, &rc->tmv_ack, &d) != 1) {
    dblog_printf(RC_TAG, DBLOG_WARNING, "%c%c_%c[%s:%d]: tmv_sub_2usec error -> never mind", TULO_FN3,
                 rc_type_name(rc), rc->m);
    d = INT32_MAX;
  }
  rc->tmv_ack = *now;
  if (rtt_us >= 1) {
    const uint32_t r = std::clamp<uint32_t>(static_cast<uint32_t>(rtt_us), RC_RTT_MIN, RC_RTT_MAX);
    rc->rtt = (r + rc->rtt) / 2;
  }
  if (rc->rtt == 0 || rc->th_tgt == 0) return -1;

  // Queueing delay against its target, as a signed fraction of the target.
  int64_t tgt = static_cast<int64_t>(rc->th_tgt) - rc->rtt_min;
  tgt = std::clamp<int64_t>(tgt, cf.rtt_tgt_min_us, std::max(cf.rtt_tgt_min_us, cf.rtt_tgt_max_us));
  tgt = std::max<int64_t>(tgt, 1);  // a zero target from arc.conf must not divide
  const int64_t qd = rc->rtt > rc->rtt_min ? rc->rtt - rc->rtt_min : 1;
  const double off =
      std::clamp(static_cast<double>(tgt - qd) / static_cast<double>(tgt), cf.off_tgt_min, cf.off_tgt_max);

  const float ratio = rc_ratio(static_cast<float>(rc->rate_act), static_cast<float>(rc->rate_shp));
  const double r = std::clamp<double>(ratio, CARC_USE_MIN, CARC_USE_MAX);
  const bool busy = r > CARC_USE_BUSY;
  const bool slow_start = rc->s == ARC_S_SLSTART;

  const double bytes = static_cast<double>(rc->pkt_size) * count;
  if (rc->pl_lng <= cf.cwnd_ev_loss && rc->pl_rvr <= cf.cwnd_ev_loss_rvr && rc->pl_rvr_avg <= cf.cwnd_ev_loss_rvr_avg) {
    if (off >= 0 && busy) {
      const double gain = slow_start ? cf.cwnd_gain_start : cf.cwnd_gain;
      rc->cwnd += cf.cwnd_incr_ewma * bytes * gain * off * r /
                  std::clamp(rc->cwnd, CARC_CWND_DIV_MIN, CARC_CWND_DIV_MAX);
    }
  } else {
    rc->cwnd *= cf.cwnd_decr;
  }
  if (off < 0 && busy)
    rc->cwnd += bytes * cf.cwnd_minus_gain * off / std::clamp(rc->cwnd, CARC_CWND_DIV_MIN, CARC_CWND_DIV_MAX);
  rc->cwnd = std::clamp(rc->cwnd, CARC_CWND_MIN, CARC_CWND_MAX);

  // Bandwidth estimate.
  const uint64_t two_max = 2 * static_cast<uint64_t>(rc->max);
  uint64_t w = two_max;
  if (rc->rtt_f32 > 0) {
    const double bw = rc->cwnd / (rc->rtt_f32 / 1e6);
    if (bw < static_cast<double>(two_max)) w = std::max<uint64_t>(rc->min, tulo_trunc_sat<uint64_t>(bw));
  }
  const double rb = rc->rcv_m * cf.rate_rcv2bw_gain;
  const uint32_t k = slow_start ? CARC_BW_STEP_START : CARC_BW_STEP;
  uint32_t t;
  if (rc->rate_bw <= tulo_trunc_sat<uint32_t>(rb)) {
    t = rc->rcv_m >= rc->rate_bw ? trunc_u32(rc->rate_bw + CARC_BW_APPROACH * (rc->rcv_m - rc->rate_bw) + k)
                                 : trunc_u32(static_cast<double>(rc->rate_bw) + k);
  } else {
    t = busy ? trunc_u32(rb) : rc->rate_bw;
  }
  if (busy) {
    rc->rate_bw = static_cast<uint32_t>(std::min<uint64_t>(rc->rate_bw + w / 128 - rc->rate_bw / 128, UINT32_MAX));
  }
  if (rc->rate_bw > t) rc->rate_bw = rc->rate_bw + t / 4 - rc->rate_bw / 4;

  // Shaper rate.
  if (rc->cwnd > static_cast<double>(inflight) * rc->pkt_size) {
    const double a = r * cf.rate_shp_ewma;
    const double goal = off < cf.off_tgt_warn ? static_cast<double>(std::min<uint64_t>(w, rc->rcv)) : rc->rate_bw;
    rc->rate_shp = trunc_u32((1 - a) * rc->rate_shp + a * goal);
  } else {
    rc->rate_shp = trunc_u32(rc->rate_shp * cf.rate_shp_decr);
  }
  if (rc->rate_shp > rc->max) {
    rc->rate_shp = rc->max;
    rc->cwnd = cf.cwnd_decr_ewma * rc->cwnd + (1 - cf.cwnd_decr_ewma) * (rc->rtt_f32 / 1e6) * rc->rate_bw;
  }
  rc->rate_shp = std::max(rc->rate_shp, rc->min);

  // Coder target, smoothed over a quarter of the buffer time.
  if (rc->rate_cod == 0) {
    rc->rate_cod = rc->rate_shp;
  } else {
    const uint32_t quarter = rc->buftime / 4;
    double e = quarter == 0 ? 0.5 : static_cast<double>(d) / quarter;
    e = e >= 0.5 ? 0.5 : std::max(e, 0.0001);
    rc->rate_cod = trunc_u32((1 - e) * rc->rate_cod + e * rc->rate_shp);
  }
  return 1;
}

int32_t rc_carc_chk_timeout(rc_snd_t* rc, const tmv* now, int32_t frame_intv) {
  if (rc_tmv_zero(rc->tmv_mode)) return 1;
  int32_t d = 0;
  if (tmv_sub_2msec(now, &rc->tmv_mode, &d) != 1) {
    dblog_printf(RC_TAG, DBLOG_WARNING, "%c%c_%c: tmv_sub_2msec error", TULO_FN3);
    rc->tmv_mode = *now;
    return 1;
  }
  const int64_t limit_ms = std::max<int64_t>(static_cast<int32_t>(rc->rtcp_intv), frame_intv) / 1000;
  if (d <= 3 * limit_ms) return 1;
  const uint32_t old = rc->rate_shp;
  rc->snd = trunc_u32(rc->snd * rc->conf.cod_rate_decr);
  rc->rate_shp = std::max(rc->min, rc->snd);
  if (old > rc->rate_shp && old - rc->rate_shp >= 8001) {
    dblog_printf(RC_TAG, DBLOG_WARNING,
                 "%c%c_%c[%s:%d]: rtcp app timeout (%dms) occurs -> reduce rate. rate_shp %.2f rate_snd %.2f ploss "
                 "%0.6f last_rcv_seq %d\n",
                 TULO_FN3, rc_type_name(rc), rc->m, d, rc_mbps(rc->rate_shp), rc_mbps(rc->snd), rc->ls,
                 rc->last_rcv_seq);
  }
  rc->tmv_mode = *now;
  return rc->rate_shp == old ? 1 : 0;
}
