// ARC mode WIRED, for fixed networks: bounded by the throughput equation,
// additive growth while the RTT stays near its minimum, and a pull-back
// when the rate sent one RTT ago exceeds what the receiver got.
#include <algorithm>

#include "tulo/media/arc/rc_mode.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_util.h"

namespace {

constexpr uint32_t WIRED_PKT_SIZE = RC_PKT_SIZE_DEF;
// Increase: a packet per RTT (at least WIRED_RTT_MIN_US) per report
// interval, whole while the rate lies below WIRED_GROW_BELOW of rcv_m, else
// divided by dlt_d (and, above rcv_m, by up to WIRED_PROBE_DIV_MAX) while
// the queue delay stays below WIRED_QUEUE_CLEAR_US; a fuller queue at or
// above rcv_m cuts the rate to WIRED_BACK_OFF.
constexpr uint32_t WIRED_RTT_MIN_US = 5000;
constexpr double WIRED_GROW_BELOW = 0.9;
constexpr int64_t WIRED_QUEUE_CLEAR_US = 10001;
constexpr uint32_t WIRED_PROBE_RATE = 1024000;
constexpr uint32_t WIRED_PROBE_DIV_MAX = 8;
constexpr double WIRED_BACK_OFF = 0.9;
// A sent rate one RTT ago above WIRED_EST_ABOVE x received scales down.
constexpr double WIRED_EST_ABOVE = 1.1;
// Loss: the rate falls to CUT when the equation rate lies below CUT of
// the measured rate, else in proportion; dlt_d grows to WIRED_DLT_D_MAX.
constexpr double WIRED_CUT = 0.875;
constexpr uint32_t WIRED_DLT_D_MAX = 5;
// A change of more than this share of the rate is logged as rapid.
constexpr double WIRED_RAPID_SHARE = 0.4;
// Shares of the path rate the start and the slow start keep to.
constexpr double WIRED_INIT_PP_SHARE = 0.8, WIRED_SLSTART_PP_SHARE = 0.9;
// The receiver's reports come every 33,367 us (nominally); the history holds
// one entry per report.
constexpr uint32_t WIRED_RPT_US = 33367;

uint32_t current_second() {
  tmv t{};
  tmv_get(&t);
  return static_cast<uint32_t>(t.sec);
}

// The measured send rate one RTT ago, interpolated between two reports.
uint32_t wired_rate_one_rtt_ago(const rc_snd_t* rc, uint32_t r, uint32_t rate_act) {
  const uint32_t k = std::min<uint32_t>(r / WIRED_RPT_US, RC_HIST_NUM - 1);
  const uint32_t a = rc->hist[k];
  const uint32_t b = k == 0 ? rate_act : rc->hist[k - 1];
  const double f = static_cast<double>(r % WIRED_RPT_US) / WIRED_RPT_US;
  return tulo_trunc_sat<uint32_t>((1 - f) * b + f * a);
}

void wired_normal(rc_snd_t* rc, uint32_t rate_act) {
  const uint32_t old = rc->snd;
  const uint32_t r = rc->rtt_f2;
  const double p = rc->ls == 0 ? 1e-6 : rc->ls;
  const uint32_t x = rc_tfrc_rate(WIRED_PKT_SIZE, r, p);
  if (x >= rate_act) {
    if (r > 0) {
      rc->dlt = tulo_trunc_sat<uint32_t>(static_cast<double>(rc->rtcp_intv) / std::max<uint32_t>(r, WIRED_RTT_MIN_US) *
                                         WIRED_PKT_SIZE);
    }
    uint64_t snd = rc->snd;
    if (snd < WIRED_GROW_BELOW * rc->rcv_m) {
      snd += rc->dlt;
    } else if (static_cast<int64_t>(r) - static_cast<int64_t>(rc->rtt_min) < WIRED_QUEUE_CLEAR_US) {
      uint32_t inc = rc->dlt / std::max<uint32_t>(rc->dlt_d, 1);
      if (rc->snd > rc->rcv_m) {
        // Above the best rate seen so far, probe more gently.
        const uint32_t k = rc->snd <= WIRED_PROBE_RATE ? WIRED_PROBE_RATE / rc->snd : 1;
        inc /= std::min<uint32_t>(WIRED_PROBE_DIV_MAX, k);
      }
      snd += inc;
    } else if (rc->snd >= rc->rcv_m) {
      snd = tulo_trunc_sat<uint32_t>(rc->snd * WIRED_BACK_OFF);
    }
    rc->snd = static_cast<uint32_t>(std::min<uint64_t>(snd, UINT32_MAX));
    const uint32_t est = wired_rate_one_rtt_ago(rc, r, rate_act);
    if (est > WIRED_EST_ABOVE * rc->rcv) {
      rc->snd = std::max(tulo_trunc_sat<uint32_t>(rc->snd * WIRED_EST_ABOVE * rc->rcv / est), rc->rcv);
    }
    rc->snd = std::min({rc->snd, x, rc->max});
  } else {
    if (rc->b_ls != 0) {
      rc->dlt_d = std::min<uint32_t>(rc->dlt_d + 1, WIRED_DLT_D_MAX);
      rc->rcv_m = static_cast<uint32_t>((static_cast<uint64_t>(rc->rcv) + rc->rcv_m) / 2);
    }
    rc->snd = WIRED_CUT * rate_act > x ? tulo_trunc_sat<uint32_t>(rc->snd * WIRED_CUT)
                                        : tulo_trunc_sat<uint32_t>(static_cast<double>(rc->snd) * x / rate_act);
  }
  rc->snd = std::min(std::max(rc->snd, rc->min), rc->max);

  const uint32_t sec = current_second();
  const uint32_t change = rc->snd > old ? rc->snd - old : old - rc->snd;
  if (change > WIRED_RAPID_SHARE * old && sec >= rc->rapid_last + rc->rapid_intv) {
    dblog_printf(RC_TAG, DBLOG_INFO,
                 "%c%c_%c: [%s][%d][ARC_S_NORMAL] rapid rate change : rate_snd %d rate_act %d rate_rcv %d est %d RTT "
                 "%d ploss %0.4f\n",
                 TULO_FN3, rc_type_name(rc), rc->conn, rc_kbps(rc->snd), rc_kbps(rate_act), rc_kbps(rc->rcv),
                 rc_kbps(x), r / 1000, p);
    rc->rapid_last = sec;
  }
  if (sec >= rc->out_last + rc->out_intv) {
    dblog_printf(RC_TAG, DBLOG_INFO,
                 "%c%c_%c: [%s][%d][ARC_S_NORMAL] rate_snd %d rate_act %d rate_rcv %d est %d RTT %d ploss %0.4f\n",
                 TULO_FN3, rc_type_name(rc), rc->conn, rc_kbps(rc->snd), rc_kbps(rate_act), rc_kbps(rc->rcv),
                 rc_kbps(x), r / 1000, p);
    rc->out_last = sec;
  }
}

}  // namespace

int32_t rc_wired_calc_rate(rc_snd_t* rc, uint32_t rate_act, uint32_t s, const tmv* now) {
  (void)s;
  (void)now;
  if (rc->mtype == TULO_MEDIA_VIDEO && rc->cmn != nullptr && rc->cmn->ent[0].used != 0 &&
      rc->cmn->ent[0].rc == nullptr) {
    dblog_printf(RC_TAG, DBLOG_ERR, "%c%c_%c: second media ARC handler is empty", TULO_FN3);
  }
  if (rate_act == 0) rc->s = ARC_S_INIT;

  if (rc->s == ARC_S_INIT) {
    rc->rtt = std::max(rc->rtt, RC_RTT_MIN);
    // One packet per half RTT.
    const uint32_t tmp = 1000000u / (rc->rtt / 2) * WIRED_PKT_SIZE;
    const uint32_t a = std::max(rc->min, tmp);
    const uint64_t snd = std::min<uint64_t>(a, 2 * static_cast<uint64_t>(rc->init));
    rc->snd = std::min(std::max(static_cast<uint32_t>(snd), rc->min), rc->max);
    dblog_printf(RC_TAG, DBLOG_INFO,
                 "%c%c_%c: [%s][%d][ARC_S_INIT] rate_pp %u, rate_snd %d rate_act %d rate_tmp %d RTT %d\n", TULO_FN3,
                 rc_type_name(rc), rc->conn, rc_kbps(rc->pp), rc_kbps(rc->snd), rc_kbps(rate_act), rc_kbps(a),
                 rc->rtt / 1000);
    rc->s = ARC_S_SLSTART;
    rc_snd_pp_restrict(rc, WIRED_INIT_PP_SHARE);
    rc->snd = std::max(rc->snd, rc->min);
  } else if (rc->s == ARC_S_SLSTART) {
    const uint64_t cand = rc->rcv == 0 ? 2 * static_cast<uint64_t>(rc->snd)
                                       : std::max<uint64_t>(rc->snd, 2 * static_cast<uint64_t>(std::min(rate_act, rc->rcv)));
    rc->snd = static_cast<uint32_t>(std::min<uint64_t>(rc->max, cand));
    rc_snd_pp_restrict(rc, WIRED_SLSTART_PP_SHARE);
    rc->snd = std::max(rc->snd, rc->min);
    const uint32_t sec = current_second();
    if (sec >= rc->out_last + rc->out_intv) {
      dblog_printf(RC_TAG, DBLOG_INFO, "%c%c_%c: [%s][%d][ARC_S_SLSTART] rate_snd %d rate_act %d rate_rcv %d \n",
                   TULO_FN3, rc_type_name(rc), rc->conn, rc_kbps(rc->snd), rc_kbps(rate_act), rc_kbps(rc->rcv));
      rc->out_last = sec;
    }
  } else if (rc->s == ARC_S_NORMAL) {
    wired_normal(rc, rate_act);
  } else {
    dblog_printf(RC_TAG, DBLOG_NOTICE, "%c%c_%c: state error[%d] -> normal\n", TULO_FN3, rc->s);
    rc->s = ARC_S_NORMAL;
  }

  if (rc->rate_cap != 0 && rc->snd > rc->rate_cap) rc->snd = rc->rate_cap;
  if (rc->hist_on != 0) {
    std::copy_backward(rc->hist, rc->hist + RC_HIST_NUM - 1, rc->hist + RC_HIST_NUM);
    rc->hist[0] = rate_act;
  } else if (rate_act != 0) {
    std::fill(rc->hist, rc->hist + RC_HIST_NUM, rate_act);
    rc->hist_on = 1;
  }
  return 1;
}
