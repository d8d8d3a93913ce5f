/*
 * Moves one video media between normal sending, IDR pictures only and a stop, by at most one
 * transition per call. lowrate_ctrl_exe turns the byte rate into bits per second and hands it to
 * the handler of the current state, which weighs rate and loss against the thresholds stored by
 * lowrate_ctrl_init. A wanted change is timed by lowrate_due through pending and pending_since,
 * then sent out as messages, and the state word moves only after the last of these returned 1.
 * Nothing here locks, so calls on one record must not overlap.
 */
#include "tulo/control/tulo_lowrate.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tulo/control/tulo_fo_snd.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_util.h"
#include "tulo_common_lin.h"

namespace {

constexpr const char* TAG = "TU_LOWR";
constexpr uint8_t STREAM_ID = 0;

// The timing rule: a transition already pending (as `want` or as `keep`)
// keeps its start time, any other starts now. True once it has been
// pending for the change interval.
bool lowrate_due(lowrate_ctrl_t* lc, uint32_t want, uint32_t keep, const tmv* now) {
  // With a 2000 ms interval, STOP pending since 10.0 s and IDR_ONLY wanted at 11.5 s with keep
  // STOP, the change is due at 12.0 s, not 13.5 s. The separate test for LOWRATE_PEND_NONE
  // matters: an idle pending would otherwise equal keep and the start time would not be set.
  if (lc->pending != want && (keep == LOWRATE_PEND_NONE || lc->pending != keep)) lc->pending_since = *now;
  lc->pending = want;
  tmv elapsed{};
  tmv_sub(now, &lc->pending_since, &elapsed);
  return tmv_cmp(&elapsed, &lc->chg_intval) >= 0;
}

uint16_t mw(const lowrate_ctrl_t* lc) { return static_cast<uint16_t>(lc->media_word); }
uint8_t cid(const lowrate_ctrl_t* lc) { return static_cast<uint8_t>(lc->connect_id); }

// On a failed send pending and pending_since stay as they are, so the next call that still meets
// the condition is due at once.
[[nodiscard]] int32_t to_idr_only(lowrate_ctrl_t* lc, uint32_t r) {
  const int32_t ret = tulo_fo_snd_use_only_idr_pic(lc->p_msg_api, mw(lc), STREAM_ID, 1);
  if (ret != 1) return ret;
  lc->state = LOWRATE_IDR_ONLY;
  lc->rcv_rate_ewma = r;
  lc->pending = LOWRATE_PEND_NONE;
  return 1;
}

[[nodiscard]] int32_t to_stop(lowrate_ctrl_t* lc) {
  const int32_t ret = tulo_fo_snd_low_trans_rate(lc->p_msg_api, mw(lc), cid(lc));
  if (ret != 1) return ret;
  lc->state = LOWRATE_STOP;
  lc->pending = LOWRATE_PEND_NONE;
  return 1;
}

[[nodiscard]] int32_t exe_normal(lowrate_ctrl_t* lc, uint32_t r, double p, const tmv* now) {
  if (!(p > LOWRATE_LOSS_TH)) {
    lc->pending = LOWRATE_PEND_NONE;
    return 1;
  }
  // Once IDR_ONLY is being timed, a fall to stop_bps or below does not switch the target to STOP;
  // the IDR-only step is finished first, and STOP then needs its own full interval.
  if (r > lc->stop_bps || lc->pending == LOWRATE_PEND_IDR_ONLY) {
    if (lc->use_idr_only == 1 && r <= lc->to_idr_only_bps) {
      if (!lowrate_due(lc, LOWRATE_PEND_IDR_ONLY, LOWRATE_PEND_STOP, now)) return 1;
      dblog_printf(TAG, DBLOG_NOTICE, "%s[%u]: rate %u bps, ploss %lf : NORMAL -> IDR_ONLY", "lowrate_ctrl_exe_normal",
                   lc->media_word, r, p);
      return to_idr_only(lc, r);
    }
    lc->pending = LOWRATE_PEND_NONE;
    return 1;
  }
  if (!lowrate_due(lc, LOWRATE_PEND_STOP, LOWRATE_PEND_NONE, now)) return 1;
  dblog_printf(TAG, DBLOG_NOTICE, "%s[%u]: rate %u bps, ploss %lf : NORMAL -> STOP", "lowrate_ctrl_exe_normal",
               lc->media_word, r, p);
  return to_stop(lc);
}

[[nodiscard]] int32_t exe_idr_only(lowrate_ctrl_t* lc, uint32_t r, double p, const tmv* now) {
  // In floating point: the difference is negative whenever the rate falls
  // below the average.
  const double ewma = (static_cast<double>(r) - static_cast<double>(lc->rcv_rate_ewma)) * 0.1 + lc->rcv_rate_ewma;
  // Updated on every call in this state, with a weight of one tenth: an average of 400000 and a
  // rate of 300000 give about 390000. A single low reading therefore hardly moves the stop
  // decision below.
  lc->rcv_rate_ewma = static_cast<uint32_t>(ewma);
  if (p > LOWRATE_LOSS_TH && lc->rcv_rate_ewma <= lc->stop_bps) {
    if (!lowrate_due(lc, LOWRATE_PEND_STOP, LOWRATE_PEND_NONE, now)) return 1;
    dblog_printf(TAG, DBLOG_NOTICE, "%s[%u]: rate %u bps, ploss %lf, rcv_rate_ewma %u bps : IDR_ONLY -> STOP",
                 "lowrate_ctrl_exe_idr_only", lc->media_word, r, p, lc->rcv_rate_ewma);
    return to_stop(lc);
  }
  // Any loss at all bars the way back to NORMAL and restarts its timing, even loss too small to
  // count towards a stop.
  if (p > 0.0) {
    lc->pending = LOWRATE_PEND_NONE;
    return 1;
  }
  // The sum is formed in 64 bits, as two large 32-bit parameters could wrap to a small threshold.
  if (static_cast<uint64_t>(lc->rcv_rate_ewma) <
      static_cast<uint64_t>(lc->to_idr_only_bps) + lc->recovery_margin_bps) {
    lc->pending = LOWRATE_PEND_NONE;
    return 1;
  }
  if (!lowrate_due(lc, LOWRATE_PEND_NORMAL, LOWRATE_PEND_NONE, now)) return 1;
  const int32_t ret = tulo_fo_snd_use_only_idr_pic(lc->p_msg_api, mw(lc), STREAM_ID, 0);
  if (ret != 1) return ret;
  lc->state = LOWRATE_NORMAL;
  lc->pending = LOWRATE_PEND_NONE;
  return 1;
}

[[nodiscard]] int32_t exe_stop(lowrate_ctrl_t* lc, uint32_t r, double p, const tmv* now) {
  if (p > LOWRATE_LOSS_TH) {
    lc->pending = LOWRATE_PEND_NONE;
    return 1;
  }
  const uint64_t margin = lc->recovery_margin_bps;
  // margin is 64 bits wide, which widens the whole sum. With stop_bps 200000, to_idr_only_bps
  // 500000 and a margin of 100000, video resumes as IDR_ONLY from 300000 and as NORMAL from
  // 600000; without the IDR-only stage, NORMAL starts at 300000.
  const uint64_t t = (lc->use_idr_only == 1 ? lc->to_idr_only_bps : lc->stop_bps) + margin;
  if (r < t || lc->pending == LOWRATE_PEND_IDR_ONLY) {
    if (lc->use_idr_only != 1 || r < lc->stop_bps + margin) {
      lc->pending = LOWRATE_PEND_NONE;
      return 1;
    }
    // A rate that slips below t while NORMAL is being timed keeps the time already served and
    // resumes as IDR_ONLY instead.
    if (!lowrate_due(lc, LOWRATE_PEND_IDR_ONLY, LOWRATE_PEND_NORMAL, now)) return 1;
    dblog_printf(TAG, DBLOG_NOTICE, "%s[%u]: rate %u bps, ploss %lf : STOP -> IDR_ONLY", "lowrate_ctrl_exe_stop",
                 lc->media_word, r, p);
    (void)tulo_fo_snd_use_only_idr_pic(lc->p_msg_api, mw(lc), STREAM_ID, 1);
    const int32_t ret = tulo_fo_snd_inc_trans_rate(lc->p_msg_api, mw(lc), cid(lc));
    if (ret != 1) return ret;
    lc->state = LOWRATE_IDR_ONLY;
    // The smoothing starts from the rate that ended the stop, as it does
    // when IDR_ONLY is entered from NORMAL.
    lc->rcv_rate_ewma = r;
    lc->pending = LOWRATE_PEND_NONE;
    return 1;
  }
  if (!lowrate_due(lc, LOWRATE_PEND_NORMAL, LOWRATE_PEND_NONE, now)) return 1;
  dblog_printf(TAG, DBLOG_NOTICE, "%s[%u]: rate %u bps, ploss %lf : STOP -> NORMAL", "lowrate_ctrl_exe_stop",
               lc->media_word, r, p);
  // If the second send fails, the state stays STOP and the next due call repeats both messages.
  int32_t ret = tulo_fo_snd_use_only_idr_pic(lc->p_msg_api, mw(lc), STREAM_ID, 0);
  if (ret != 1) return ret;
  ret = tulo_fo_snd_inc_trans_rate(lc->p_msg_api, mw(lc), cid(lc));
  if (ret != 1) return ret;
  lc->state = LOWRATE_NORMAL;
  lc->pending = LOWRATE_PEND_NONE;
  return 1;
}

}  // namespace

// The caller owns the record and releases it with lowrate_ctrl_fin; *out is written on success
// only. The api pointer is kept, not its contents, so the endpoint must outlive the record.
int32_t lowrate_ctrl_init(lowrate_ctrl_t** out, uint32_t connect_id, uint32_t media_word, const tulo_msg_api_t* api,
                          const uint32_t* prm) {
  if (out == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: pp_video_state_ctl is NULL", "lowrate_ctrl_init");
    return -1;
  }
  if (prm == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: p_cnf is NULL", "lowrate_ctrl_init");
    return -1;
  }
  auto* lc = static_cast<lowrate_ctrl_t*>(calloc(1, sizeof(lowrate_ctrl_t)));
  if (lc == nullptr) {
    const int e = errno;
    dblog_printf(TAG, DBLOG_ERR, "%s: malloc error[%d][%s]", "lowrate_ctrl_init", e, tulo_strerror(e));
    return -1;
  }
  lc->state = LOWRATE_NORMAL;
  lc->connect_id = connect_id;
  lc->media_word = media_word;
  lc->p_msg_api = api;
  lc->pending = LOWRATE_PEND_NONE;
  lc->to_idr_only_bps = prm[0];
  lc->stop_bps = prm[1];
  lc->recovery_margin_bps = prm[2];
  lc->chg_intval_ms = prm[3];
  lc->use_idr_only = prm[4];
  lc->chg_intval.sec = lc->chg_intval_ms / 1000;
  // 2500 ms becomes 2 s and 500000 us.
  lc->chg_intval.usec = static_cast<int32_t>(lc->chg_intval_ms % 1000) * 1000;
  dblog_printf(TAG, DBLOG_INFO,
               "%s[%u]: state %u, to idr only [%u] bps, stop [%u] bps, recovery margin [%u] bps, chg intval [%u] msec, "
               "use idr only %d",
               "lowrate_ctrl_init", lc->media_word, lc->state, lc->to_idr_only_bps, lc->stop_bps,
               lc->recovery_margin_bps, lc->chg_intval_ms, static_cast<int32_t>(lc->use_idr_only));
  *out = lc;
  return 1;
}

int32_t lowrate_ctrl_fin(lowrate_ctrl_t* lc) {
  if (lc == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: p_lowrate_ctrl is NULL", "lowrate_ctrl_fin");
    return -1;
  }
  dblog_printf(TAG, DBLOG_INFO, "%s[%u]", "lowrate_ctrl_fin", lc->media_word);
  free(lc);
  return 1;
}

// A caller that passes now must use one clock throughout, since it is compared with the
// pending_since of earlier calls.
int32_t lowrate_ctrl_exe(lowrate_ctrl_t* lc, uint32_t rate, double loss, const tmv* now) {
  if (lc == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: p_lowrate_ctrl is NULL", "lowrate_ctrl_exe");
    return -1;
  }
  tmv t{};
  if (now == nullptr) {
    tmv_get(&t);
    now = &t;
  }
  // bps; a byte rate beyond 2^29 saturates rather than wrapping.
  const uint64_t bps = static_cast<uint64_t>(rate) * 8;
  // 536870911 bytes per second still fits as 4294967288; one more gives 2^32 and is held at
  // 4294967295.
  const uint32_t r = bps > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bps);
  switch (lc->state) {
    case LOWRATE_NORMAL:
      return exe_normal(lc, r, loss, now);
    case LOWRATE_IDR_ONLY:
      return exe_idr_only(lc, r, loss, now);
    case LOWRATE_STOP:
      return exe_stop(lc, r, loss, now);
    default:
      dblog_printf(TAG, DBLOG_ERR, "%s[%u]: state [%d] is wrong", "lowrate_ctrl_exe", lc->media_word,
                   static_cast<int32_t>(lc->state));
      return -1;
  }
}
