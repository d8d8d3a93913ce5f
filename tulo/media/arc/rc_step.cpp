// ARC mode STEP: ignores the feedback and walks the rate between `min` and
// `max` in fixed steps on a fixed period (a test mode for the rate path).
#include <algorithm>

#include "tulo/media/arc/rc_mode.h"
#include "tulo/runtime/dblog.h"

namespace {

// v rounded up to the next multiple of step (step > 0; v may be negative).
int64_t round_up(int64_t v, int64_t step) {
  int64_t q = v / step;
  if (q * step < v) q++;
  return q * step;
}

uint32_t to_rate(int64_t v) { return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, UINT32_MAX)); }

}  // namespace

int32_t rc_step_calc_rate(rc_snd_t* rc, uint32_t rate_act, uint32_t s, const tmv* now) {
  (void)rate_act;
  (void)s;
  if (rc->s == ARC_S_INIT) {
    if (rc->conf_path[0] != '\0') {
      if (arc_conf_read(&rc->conf, rc->conf_path, ARC_CONF_STEP) != 1) {
        dblog_printf(RC_TAG, DBLOG_WARNING, "%c%c_%c[%s:%d]: cannot open '%s'", TULO_FN3, rc_type_name(rc), rc->m,
                     rc->conf_path);
      } else {
        dblog_printf(RC_TAG, DBLOG_INFO,
                     "%c%c_%c[%s:%d]: read step arc param from '%s', step bps [%d] interval [%d] msec, stay MAX bps "
                     "[%d], adjust low rate [%d]",
                     TULO_FN3, rc_type_name(rc), rc->m, rc->conf_path, rc->conf.step_bps, rc->conf.chg_intval_msec,
                     rc->conf.stay_max_rate_flag, rc->conf.adj_low_rate_flag);
      }
    }
    rc->s = ARC_S_NORMAL;
    rc->bl_step_up = 1;
    rc->snd = rc->min;
    dblog_printf(RC_TAG, DBLOG_INFO, "%c%c_%c[%s:%d]:INIT rate_snd %5.1f rate_max %5.1f", TULO_FN3, rc_type_name(rc),
                 rc->m, rc_mbps(rc->snd), rc_mbps(rc->max));
  }
  if (rc_tmv_zero(rc->tmv_mode)) {
    rc->tmv_mode = *now;
    return 1;
  }
  int32_t d = 0;
  if (tmv_sub_2msec(now, &rc->tmv_mode, &d) != 1) {
    dblog_printf(RC_TAG, DBLOG_ERR, "%c%c_%c: tmv_sub_2msec err", TULO_FN3);
    rc->tmv_mode = *now;
    return -1;
  }
  if (d < rc->conf.chg_intval_msec) return 1;

  // STEP_BPS below 8 is refused when the file is read, so the step is >= 1.
  const int64_t step = std::max<int32_t>(rc->conf.step_bps / 8, 1);
  const int64_t snd = rc->snd;
  if (rc->bl_step_up != 0) {
    if (rc->conf.adj_low_rate_flag != 0 && snd < step) {
      rc->snd = to_rate(step);
    } else if (rc->snd < rc->max) {
      rc->snd = to_rate(std::min<int64_t>(rc->max, snd + step));
    } else if (rc->conf.stay_max_rate_flag != 0) {
      rc->snd = rc->max;
    } else {
      rc->bl_step_up = 0;
      rc->snd = to_rate(round_up(snd - step, step));
    }
  } else if (rc->snd <= rc->min) {
    rc->snd = to_rate(step);
    rc->bl_step_up = 1;
  } else {
    rc->snd = to_rate(std::max<int64_t>(snd - step, rc->min));
  }
  rc->tmv_mode = *now;
  dblog_printf(RC_TAG, DBLOG_NOTICE, "%c%c_%c: changed rate_snd %lf mbps bl_step_up %d intval %d ms", TULO_FN3,
               rc_mbps(rc->snd), rc->bl_step_up, d);
  return 1;
}
