// ARC modes BMV1 and RRRC: the send rate from the TCP-friendly throughput
// equation (b = 2 packets per acknowledgement).
#include <algorithm>
#include <climits>

#include "tulo/media/arc/rc_mode.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_util.h"

namespace {
constexpr uint32_t RRRC_PKT_SIZE = RC_PKT_SIZE_DEF;
// BMV1: a report lowers the rate to at most this share of it.
constexpr double BMV1_CUT_MAX = 0.5;
// RRRC: the RTT the increase counts with at least, us; below CUT_BELOW of
// the measured rate the equation rate cuts the rate to CUT.
constexpr uint32_t RRRC_RTT_MIN_US = 5000;
constexpr uint32_t RRRC_INC_DIV = 3;
constexpr double RRRC_CUT_BELOW = 0.2, RRRC_CUT = 0.2;
}

uint32_t rc_tfrc_rate(uint32_t s, uint32_t rtt_us, double p) {
  const int32_t r = static_cast<int32_t>(std::min<uint32_t>(rtt_us, INT32_MAX));
  const int32_t t_rto = static_cast<int32_t>(std::max<int64_t>(4 * static_cast<int64_t>(r), 500000));
  // Both roots are the deliberately inexact five-step ones: for small p they
  // come out high, so X comes out lower than the exact equation gives.
  const double root_a = tulo_sqrtf(static_cast<float>(4 * p / 3));
  const double root_b = std::min(1.0, 3 * static_cast<double>(tulo_sqrtf(static_cast<float>(6 * p / 8))));
  const double den = (r / 1e6) * root_a + (t_rto / 1e6) * root_b * p * (1 + 32 * p * p);
  if (!(den > 0)) return UINT32_MAX;
  return tulo_trunc_sat<uint32_t>(s / den);
}

int32_t rc_bmv1_calc_rate(rc_snd_t* rc, uint32_t rate_act, uint32_t s, const tmv* now) {
  (void)rate_act;
  (void)now;
  // BMV1 never leaves ARC_S_INIT, so the filters hold the latest sample.
  const uint32_t r = rc->rtt_f2;
  const double p = rc->ls > 0 ? rc->ls : 1e-6;
  const uint32_t x = rc_tfrc_rate(s, r, p);
  if (x <= rc->snd) {
    // At most halve per report.
    const double half = rc->snd * BMV1_CUT_MAX;
    rc->snd = std::max(rc->min, half > x ? tulo_trunc_sat<uint32_t>(half) : x);
  } else if (r > 0) {
    const uint64_t step = static_cast<uint64_t>(s) * rc->rtcp_intv / r;
    rc->snd = static_cast<uint32_t>(std::min<uint64_t>({rc->snd + step, x, rc->max}));
  }
  if (rc->rate_cap != 0 && rc->snd > rc->rate_cap) rc->snd = rc->rate_cap;
  return 1;
}

int32_t rc_rrrc_calc_rate(rc_snd_t* rc, uint32_t rate_act, uint32_t s, const tmv* now) {
  (void)s;
  (void)now;
  if (rate_act == 0) rc->s = ARC_S_INIT;
  if (rc->s == ARC_S_NORMAL) {
    const uint32_t r = rc->rtt;
    const double p = rc->ls;
    const uint32_t x = p > 1e-6 ? rc_tfrc_rate(RRRC_PKT_SIZE, r, p) : rc->max;
    if (x >= rate_act) {
      // Room to grow: one packet per RTT over a report interval, a third of
      // it per report.
      uint64_t snd = rc->snd;
      if (r > 0) {
        rc->dlt = tulo_trunc_sat<uint32_t>(static_cast<double>(rc->rtcp_intv) / std::max<uint32_t>(r, RRRC_RTT_MIN_US) *
                                           RRRC_PKT_SIZE);
        snd += rc->dlt / RRRC_INC_DIV;
      }
      rc->snd = static_cast<uint32_t>(std::min<uint64_t>({snd, x, rc->max}));
    } else if (RRRC_CUT_BELOW * rate_act > x) {
      rc->snd = tulo_trunc_sat<uint32_t>(rc->snd * RRRC_CUT);
    } else {
      rc->snd = tulo_trunc_sat<uint32_t>(static_cast<double>(rc->snd) * x / rate_act);
    }
    rc->snd = std::min(std::max(rc->snd, rc->min), rc->max);
    dblog_printf(RC_TAG, DBLOG_DEBUG,
                 "%c%c_%c: [ARC_S_NORMAL] rate_act %d bps, ploss %0.6f,\n"
                 "                rate_rcv %d bps, rate_rcv_max %d bps\n"
                 "                => est %d bps, RTT %d us, RTTintapp %d ms, rate_delta_decr = %d,\n"
                 "                cnt_ratercvmax_update = %d, rate_delta_act = %d bps\n"
                 "                => rate_snd %d bps\n",
                 TULO_FN3, rc_bps(rate_act), rc->ls, rc_bps(rc->rcv), rc_bps(rc->rcv_m), rc_bps(x), r,
                 rc->rtcp_intv / 1000, rc->dlt_d, rc->cnt_max, rc_bps(rc->dlt / 3), rc_bps(rc->snd));
    return 1;
  }
  if (rc->s == ARC_S_SLSTART) {
    const uint64_t cand = rc->rcv == 0 ? 2 * static_cast<uint64_t>(rc->snd)
                                       : std::max<uint64_t>(2 * static_cast<uint64_t>(std::min(rc->rcv, rate_act)),
                                                            rc->snd);
    rc->snd = std::max(static_cast<uint32_t>(std::min<uint64_t>(cand, rc->max)), rc->min);
    dblog_printf(RC_TAG, DBLOG_DEBUG, "%c%c_%c: [ARC_S_SLSTART] rate_snd %d bps, rate_act %d bps, rate_rcv %d bps\n",
                 TULO_FN3, rc_bps(rc->snd), rc_bps(rate_act), rc_bps(rc->rcv));
    return 1;
  }
  if (rc->s != ARC_S_INIT) {
    dblog_printf(RC_TAG, DBLOG_NOTICE, "%c%c_%c: state error[%d] -> normal\n", TULO_FN3, rc->s);
    rc->s = ARC_S_NORMAL;
    return 1;
  }
  rc->rtt = std::max(rc->rtt, RC_RTT_MIN);
  rc->snd = std::max(std::min(rc->init, rc->max), rc->min);
  rc->s = ARC_S_SLSTART;
  dblog_printf(RC_TAG, DBLOG_NOTICE, "%c%c_%c: [ARC_S_INIT]\n", TULO_FN3);
  return 1;
}
