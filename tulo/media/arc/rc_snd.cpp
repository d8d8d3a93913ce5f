/*
 * Turns each rate report into a send rate and lowers the rate when reports stop.
 * rc_snd_parse_rtcpapp stores the raw report, and rc_snd_calc_rate decodes it from there, so
 * parsing comes first. rc_snd_calc_rate updates the RTT, received rate and loss averages, then
 * calls the mode's handler, which leaves its result in `snd`. Between reports rc_snd_chk_timeout
 * runs the mode's time-out handler, and rc_snd_timeout_due tells when that can next act. Senders
 * of one connection meet in a ratectl_cmn_t, which must outlive them because rc_snd_fin still
 * writes to it.
 */
#include "tulo/media/arc/rc_snd.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "tulo/media/arc/rc_mode.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/runtime/be_bytes.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_util.h"

namespace {

// Indexed by ARC_MODE_*, like MODE_TABLE below; a new mode needs its entry at the same position in
// both.
constexpr char MODE_NAMES[ARC_MODE_NUM][8] = {"BMV1", "WIRED", "WARC", "WMARC", "RRRC", "CARC", "STEP"};
constexpr const char* TYPE_NAMES[5] = {"A", "V", "F", "W", "C"};
constexpr uint8_t COMMON_INDEX = 4;  // media index of the common record
// Report-interval smoothing gains: d / T within GAIN_MIN..GAIN_MAX, for the
// long, middle and short averages.
constexpr double RC_GAIN_MAX = 0.5, RC_GAIN_MIN = 0.001;
constexpr double RC_GAIN_T_LONG_US = 1e6, RC_GAIN_T_MID_US = 330000, RC_GAIN_T_SHORT_US = 100000;
// First congestion window: this share of the first rate, bytes.
constexpr double RC_CWND_INIT_SHARE = 0.08;
// Report time-out: the rate falls by 12.5 %.
constexpr double RC_TIMEOUT_CUT = 0.875;
// A reset starts at most at this share of the path rate.
constexpr double RC_RESET_PP_SHARE = 0.6;

struct mode_handlers {
  rc_calc_rate_fn calc_rate;
  rc_chk_timeout_fn chk_timeout;
  rc_update_rtt_fn update_rtt;
};

// STEP has no time-out handler, so rc_snd_chk_timeout answers 1 for it and rc_snd_timeout_due 0.
const mode_handlers MODE_TABLE[ARC_MODE_NUM] = {
    {rc_bmv1_calc_rate, rc_snd_chk_rtcp_timeout, rc_snd_update_rtt},   // BMV1
    {rc_wired_calc_rate, rc_snd_chk_rtcp_timeout, rc_snd_update_rtt},  // WIRED
    {rc_warc_calc_rate, rc_warc_chk_timeout, rc_warc_update_rtt},      // WARC
    {rc_wmarc_calc_rate, rc_wmarc_chk_timeout, rc_snd_update_rtt},     // WMARC
    {rc_rrrc_calc_rate, rc_snd_chk_rtcp_timeout, rc_snd_update_rtt},   // RRRC
    {rc_carc_calc_rate, rc_carc_chk_timeout, rc_carc_update_rtt},      // CARC
    {rc_step_calc_rate, nullptr, rc_snd_update_rtt},                   // STEP
};

// Decodes from the stored report; until one is parsed or set, the zeroed buffer yields 0.
uint32_t rpt_u32(const rc_snd_t* rc, uint32_t off) { return tulo::get_be32(rc->rpt + off); }
uint16_t rpt_u16(const rc_snd_t* rc, uint32_t off) { return tulo::get_be16(rc->rpt + off); }

// Gain of a report-interval smoothing step.
double interval_gain(int32_t d, double t) {
  // The longer the gap between reports, the more the new sample weighs. A d of 33332 gives 0.033,
  // 0.101 and 0.333 for the long, middle and short averages; 80000 would give 0.8 on the short one
  // and is held at 0.5.
  double g = static_cast<double>(d) / t;
  if (g >= RC_GAIN_MAX) return RC_GAIN_MAX;
  return std::max(g, RC_GAIN_MIN);
}

uint32_t clamp_rtt(int64_t r) {
  // The signed input lets a hold time longer than the measured span come out as 100 instead of
  // wrapping to a huge RTT.
  if (r >= RC_RTT_MAX) return RC_RTT_MAX;
  return static_cast<uint32_t>(std::max<int64_t>(r, RC_RTT_MIN));
}

}  // namespace

const char* rc_snd_mode_name(uint32_t mode) { return mode < ARC_MODE_NUM ? MODE_NAMES[mode] : "?"; }

const char* rc_type_name(const rc_snd_t* rc) {
  // Tested first because the common record is a byte copy and still carries the first sender's
  // mtype.
  if (rc->m == COMMON_INDEX) return TYPE_NAMES[4];
  return rc->mtype < 4 ? TYPE_NAMES[rc->mtype] : "?";
}

// Builds a sender in state INIT, then enters it in the shared record if one is given. An unknown
// mode or lack of memory returns null; a bad media index only costs the sender its place in the
// shared record.
rc_snd_t* rc_snd_init(uint32_t mode, uint32_t max, uint32_t min, uint32_t init, int32_t log_on, ratectl_cmn_t* cmn,
                      uint16_t id, uint32_t conn, const char* conf_dir, const char* conf_name) {
  const char* name = (conf_name != nullptr && conf_name[0] != '\0') ? conf_name : "arc.conf";
  const uint8_t m = tulo_media_index(id);
  const uint8_t mtype = tulo_media_type(id);
  // The mode is checked before the sender joins `arc_common`, so a refused
  // sender never leaves a pointer behind in the shared record.
  if (mode >= ARC_MODE_NUM) {
    dblog_printf(RC_TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: failed to init mode: %s", TULO_FN3, tulo_media_name(mtype), m,
                 rc_snd_mode_name(mode));
    return nullptr;
  }
  auto* rc = static_cast<rc_snd_t*>(calloc(1, sizeof(rc_snd_t)));
  if (rc == nullptr) {
    int e = errno;
    dblog_printf(RC_TAG, DBLOG_ERR, "%c%c_%c: malloc error[%d][%s]", TULO_FN3, e, tulo_strerror(e));
    return nullptr;
  }
  // A relative name is read only from a named tuning folder; without one
  // conf_path stays empty: the defaults, and no file looked for (never in
  // the working directory).
  const bool absolute = name[0] == '/' || name[0] == '\\';
  // Folder and name are joined as they stand, so conf_dir has to end in its own separator.
  if (!absolute && conf_dir != nullptr && conf_dir[0] != '\0') {
    int n = snprintf(rc->conf_path, sizeof rc->conf_path, "%s%s", conf_dir, name);
    (void)n;  // cut at 256 bytes
  } else if (absolute) {
    tulo_strncpy_wnull(rc->conf_path, sizeof rc->conf_path, name, static_cast<int32_t>(strlen(name)));
  }

  tmv now{};
  tmv_get(&now);
  rc->mode = mode;
  rc->pkt_size = RC_PKT_SIZE_DEF;
  rc->max = max;
  rc->min = std::max(min, RC_RATE_MIN);
  rc->init = rc->snd = std::max(init, min);
  rc->rate_shp = (rc->max + rc->init) / 2;  // 32-bit sum, halved
  rc->rate_cod = rc->init;
  rc->s = ARC_S_INIT;
  rc->dlt_d = 1;
  // An init of 100000 bytes/s gives a window of 8000 bytes.
  rc->cwnd = rc->init * RC_CWND_INIT_SHARE;
  // -1 marks that no acknowledgement has come yet, since 0 is a valid sequence number.
  rc->last_rcv_seq = -1;
  rc->tmv_last_timeout = now;
  rc->cmn = cmn;
  rc->m = m;
  rc->mtype = mtype;
  rc->conn = conn;
  arc_conf_set_defaults(&rc->conf);
  rc->calc_rate = MODE_TABLE[mode].calc_rate;
  rc->chk_timeout = MODE_TABLE[mode].chk_timeout;
  rc->update_rtt = MODE_TABLE[mode].update_rtt;

  // The index selects a slot in `ent`, so one out of range must not get that far. The sender goes
  // on alone.
  if (cmn != nullptr && m >= TULO_MEDIA_MAX) {
    dblog_printf(RC_TAG, DBLOG_ERR, "%c%c_%c: arc_common : media index %d out of range, not joined", TULO_FN3, m);
    rc->cmn = cmn = nullptr;
  }
  if (cmn != nullptr) {
    cmn->ent[m] = {1, rc};
    // Only a sender that joins while slot 0 is taken makes the common record, so the media with
    // index 0 has to be created first.
    if (cmn->ent[0].used != 0 && m != 0) {
      rc_snd_t* first = cmn->ent[0].rc;
      auto* c = static_cast<rc_snd_t*>(calloc(1, sizeof(rc_snd_t)));
      if (c == nullptr) {
        dblog_printf(RC_TAG, DBLOG_ERR, "%c%c_%c: arc_common : rc_s common handler is empty", TULO_FN3);
      } else if (first == nullptr) {
        dblog_printf(RC_TAG, DBLOG_ERR, "%c%c_%c: arc_common : rc_s second media handler is empty", TULO_FN3);
        free(c);
      } else {
        // The copy takes over the first sender's handlers and `cmn` as well. The totals follow in
        // rc_snd_update_total, which finds the copy only once common_on is set.
        memcpy(c, first, sizeof *c);
        c->m = COMMON_INDEX;
        c->init = c->snd = first->snd;
        // A third sender of the connection replaces the common record
        // instead of leaking the one made for the second.
        if (cmn->common != nullptr) free(cmn->common);
        cmn->common = c;
        cmn->common_on = 1;
        rc_snd_update_total(rc);
        dblog_printf(RC_TAG, DBLOG_INFO,
                     "%c%c_%c: arc_common: Existing[%s]:max:%d New[%s]:max:%d Common[%s]:max:%d snd:%d tmax:%d "
                     "min:%d init:%d pp:%d",
                     TULO_FN3, rc_type_name(first), first->max, rc_type_name(rc), rc->max, rc_type_name(c), c->max,
                     c->snd, c->tmax, c->min, c->init, c->pp);
      }
    }
  }

  rc->out_intv = log_on != 0 ? 1 : 60;
  rc->rapid_intv = 1;
  rc->out_last = rc->rapid_last = static_cast<uint32_t>(now.sec);
  if (log_on != 0) {
    dblog_printf(RC_TAG, DBLOG_INFO, "%c%c_%c[%s:%d]:  mode:%s s:%d snd:%d max:%d tmax:%d min:%d init:%d pp:%d",
                 TULO_FN3, rc_type_name(rc), rc->m, rc_snd_mode_name(mode), rc->s, rc->snd, rc->max, rc->tmax,
                 rc->min, rc->init, rc->pp);
  }
  return rc;
}

void rc_snd_fin(rc_snd_t* rc) {
  if (rc == nullptr) return;
  dblog_printf(RC_TAG, DBLOG_INFO, "%c%c_%c[%s]", TULO_FN3, rc_type_name(rc));
  if (ratectl_cmn_t* cmn = rc->cmn; cmn != nullptr) {
    // The slot is cleared only if it still names this sender; a later one with the same index may
    // have taken it.
    if (rc->m < TULO_MEDIA_MAX && cmn->ent[rc->m].rc == rc) cmn->ent[rc->m] = {0, nullptr};
    // Whichever joined sender ends first takes the common record down; the one that remains runs
    // without it.
    if (cmn->common_on != 0) {
      free(cmn->common);
      cmn->common_on = 0;
      cmn->common = nullptr;
      dblog_printf(RC_TAG, DBLOG_INFO, "%c%c_%c: dual stream terminated. channel terminated m = %d", TULO_FN3,
                   rc->m);
    }
  }
  free(rc);
}

int32_t rc_snd_parse_rtcpapp(rc_snd_t* rc, const uint8_t* payload, uint32_t size) {
  if (rc == nullptr) return -1;
  if (payload == nullptr || size != RC_RPT_SIZE) {
    dblog_printf(RC_TAG, DBLOG_ERR, "%c%c_%c: payload size error. size %d", TULO_FN3, size);
    return -1;
  }
  // Kept undecoded: rc_snd_calc_rate and the accessors each read the fields they need from this
  // copy.
  memcpy(rc->rpt, payload, RC_RPT_SIZE);
  return rpt_u16(rc, RC_RPT_OFF_SEQ);
}

uint32_t rc_snd_calc_rate(rc_snd_t* rc, const tmv* now, const tmv* sendtime, uint32_t rate_act, int32_t other_rcv,
                          uint32_t pkt_size, uint32_t queue_delay, uint32_t buftime, int32_t cond_flag, double loss,
                          double pl_rvr) {
  if (rc == nullptr || now == nullptr) return RC_NO_RATE;
  // 1. Report interval.
  int32_t d = 0;
  bool d_measured = false;
  // In INIT there is no earlier report to measure from, so d_measured stays false, the gains below
  // stay 1 and the first sample fills the averages whole.
  if (rc->s == ARC_S_INIT) {
    rc->rtcp_intv = RC_RTCP_INTV_DEF;
  } else if (tmv_sub_2usec(now, &rc->tmv_last_rtcp_app, &d) == 1) {
    d_measured = true;
    // Only intervals between about a quarter and four times the default are averaged in: 40000
    // after 33332 gives 36666. A long pause therefore does not stretch the report time-out, which
    // is three times this value.
    if (d >= 8334 && d <= 133327) rc->rtcp_intv = (static_cast<uint32_t>(d) + rc->rtcp_intv) >> 1;
  } else {
    dblog_printf(RC_TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: tmv_sub_2usec error", TULO_FN3, rc_type_name(rc), rc->m);
  }
  rc->tmv_last_rtcp_app = *now;

  // 2. RTT sample: time since the named packet was sent, less the
  // receiver's hold time.
  if (sendtime != nullptr && !rc_tmv_zero(*sendtime)) {
    int32_t since = 0;
    if (tmv_sub_2usec(now, sendtime, &since) == 1) {
      rc->rtt = clamp_rtt(static_cast<int64_t>(since) - rpt_u16(rc, RC_RPT_OFF_HOLD));
    } else {
      dblog_printf(RC_TAG, DBLOG_ERR, "rc_snd_calc_rate: tmv_sub_2usec error2");
    }
  }

  // 3. Report values; the received rate saturates rather than wraps.
  rc->pkt_size = pkt_size;
  rc->buftime = buftime;
  rc->rcv_prev = rc->rcv;
  // Summed in 64 bits because other_rcv is signed and may pull the result below zero.
  int64_t rcv = static_cast<int64_t>(rpt_u32(rc, RC_RPT_OFF_RATE)) + other_rcv;
  rc->rcv = static_cast<uint32_t>(std::clamp<int64_t>(rcv, 0, UINT32_MAX));

  // 4.
  if (rc->update_rtt != nullptr) rc->update_rtt(rc);
  // 5. CARC follows the channel condition between 2 and 5 once its slow
  // start is over; the slow start itself ends in CARC's calculation when it
  // finds the path congested.
  if (rc->mode == ARC_MODE_CARC && rc->s != ARC_S_INIT && rc->s != ARC_S_SLSTART) {
    rc->s = cond_flag != 0 ? ARC_S_CONG : ARC_S_NORMAL;
  }
  // 6.
  rc->rate_cap = rpt_u32(rc, RC_RPT_OFF_RATE_LIM);
  rc->rate_act = rate_act;
  // 7. BMV1 and WIRED take the report's own loss.
  if (rc->mode == ARC_MODE_BMV1 || rc->mode == ARC_MODE_WIRED) loss = rpt_u32(rc, RC_RPT_OFF_LOSS) / 1e6;
  // 8.
  rc->b_ls = loss > rc->ls + 1e-6 ? 1 : 0;
  rc->ls = loss;
  rc->pl_rvr = pl_rvr;
  rc->queue_delay = queue_delay;
  // 9. Slow start ends at the first reported loss.
  if (rc->mode != ARC_MODE_CARC && rc->s == ARC_S_SLSTART && loss > 0) rc->s = ARC_S_NORMAL;
  // 10. Gains from the report interval.
  double g_l = 1.0, g_m = 1.0, g_s = 1.0;
  if (d_measured && d > 0) {
    g_l = interval_gain(d, RC_GAIN_T_LONG_US);
    g_m = interval_gain(d, RC_GAIN_T_MID_US);
    g_s = interval_gain(d, RC_GAIN_T_SHORT_US);
  }
  // 11. Own receive-side loss is not the path's.
  double x = std::max(loss - rc->ls_own, 1e-6);
  rc->ls = x;
  // 12.
  rc->ls_m = (1 - g_m) * rc->ls_m + g_m * x;
  rc->pl_lng = g_l * x + (1 - g_l) * rc->pl_lng;
  rc->ls_s = (1 - g_s) * rc->ls_s + g_s * x;
  rc->pl_rvr_avg = (1 - g_m) * rc->pl_rvr_avg + g_m * pl_rvr;
  // 13.
  if (rc->calc_rate == nullptr) return RC_NO_RATE;
  // The handler sees a packet size of at least 1000, while `pkt_size` keeps the value passed in.
  // With a result other than 1 the caller must not take `snd` as a new rate.
  if (rc->calc_rate(rc, rate_act, std::max<uint32_t>(pkt_size, 1000), now) != 1) return RC_NO_RATE;
  return rc->snd;
}

void rc_leave_init(rc_snd_t* rc, const tmv* now, uint32_t state) {
  // `rtt` is still 0 here if no report so far came with a usable send time.
  rc->rtt = std::max(rc->rtt, RC_RTT_MIN);
  rc->rtt_in = std::max(rc->rtt_in, RC_RTT_MIN);
  rc->snd = rc->init;
  rc->act_ratio = 1.0f;
  rc->s = state;
  tmv_add_usec(now, 3000000, &rc->tmv_mode);
}

void rc_snd_track_rcv_max(rc_snd_t* rc) {
  // Eleven reports in a row at or above the highest received rate lower dlt_d by one, down to 1. A
  // single lower report restarts the count.
  if (rc->rcv >= rc->rcv_m) {
    rc->rcv_m = rc->rcv;
    if (++rc->cnt_max >= 11) {
      rc->cnt_max = 0;
      if (rc->dlt_d >= 2) rc->dlt_d--;
    }
  } else {
    rc->cnt_max = 0;
  }
}

void rc_snd_update_rtt(rc_snd_t* rc) {
  if (rc->s == ARC_S_INIT) {
    // The first sample seeds all the filters; started from 0, rtt_f32 would need many reports to
    // approach the real RTT.
    rc->rtt_f2 = rc->rtt_f8 = rc->rtt_f32 = rc->rtt_min = rc->rtt;
  } else {
    rc->rtt_f2 = rc->rtt_f2 - rc->rtt_f2 / 2 + rc->rtt / 2;
    // For example, rtt_f8 at 8000 and a sample of 16000 give 8000 - 1000 + 2000 = 9000.
    rc->rtt_f8 = rc->rtt_f8 - rc->rtt_f8 / 8 + rc->rtt / 8;
    rc->rtt_f32 = rc->rtt_f32 - rc->rtt_f32 / 32 + rc->rtt / 32;
    if (rc->rtt < rc->rtt_min) {
      rc->rtt_min = rc->rtt;
    } else {
      // Every eleventh sample that does not undercut the minimum moves it
      // towards the long-term RTT.
      if (rc->cnt_rtt_min++ >= 10) {
        // With rtt_min 32000 and rtt_f32 64000 this gives 33000, so the minimum can rise again
        // after the path has become slower.
        rc->rtt_min = rc->rtt_min - rc->rtt_min / 32 + rc->rtt_f32 / 32;
        rc->cnt_rtt_min = 0;
      }
    }
  }
  rc_snd_track_rcv_max(rc);
}

int32_t rc_snd_chk_rtcp_timeout(rc_snd_t* rc, const tmv* now, int32_t frame_intv) {
  (void)frame_intv;
  if (rc->s != ARC_S_NORMAL) return 1;
  int32_t d = 0;
  // If the difference cannot be formed, the report counts as overdue, and the base restarts at
  // `now` for the next check.
  if (tmv_sub_2usec(now, &rc->tmv_last_rtcp_app, &d) != 1) {
    dblog_printf(RC_TAG, DBLOG_ERR, "%c%c_%c: tmv_sub_2usec error -> udapte tmv_last_rtcp_app, diff_us = MAX_INT",
                 TULO_FN3);
    rc->tmv_last_rtcp_app = *now;
    d = INT32_MAX;
  }
  // With the default interval this is 99996 us.
  const int64_t limit = 3 * static_cast<int64_t>(rc->rtcp_intv);
  if (d <= limit) return 1;
  if (tmv_sub_2usec_check(now, &rc->tmv_last_timeout) == 1) {
    int32_t since = 0;
    if (tmv_sub_2usec(now, &rc->tmv_last_timeout, &since) != 1) {
      dblog_printf(RC_TAG, DBLOG_ERR, "%c%c_%c: tmv_sub_2usec error2 -> udapte tmv_last_timeout", TULO_FN3);
      rc->tmv_last_timeout = *now;
      since = 0;
    }
    // Allows one cut per limit, not one per call: during a long silence 100000 falls to 87500 and,
    // a limit later, to 76562.
    if (since <= limit) return 1;
  }
  // The rate falls by 12.5 % every three report intervals; `min` is the
  // glue's to apply.
  rc->snd = tulo_trunc_sat<uint32_t>(rc->snd * RC_TIMEOUT_CUT);
  rc->tmv_last_timeout = *now;
  dblog_printf(RC_TAG, DBLOG_INFO, "%c%c_%c: RTCP_APP message timeout %d/%d -> new rate %d", TULO_FN3, d,
               rc->rtcp_intv, rc_kbps(rc->snd));
  return 0;
}

int32_t rc_snd_chk_timeout(rc_snd_t* rc, const tmv* now, uint16_t* last_seq, float fps) {
  if (rc == nullptr) return 1;
  // 30 fps gives 33333 us; a frame rate of zero or less gives -1.
  int32_t frame_intv = fps > 0 ? tulo_trunc_sat<int32_t>(1e6f / fps) : -1;
  // Written before the early returns below, so modes without a time-out handler report it too.
  // With no acknowledgement yet, -1 comes out as 65535.
  if (last_seq != nullptr) *last_seq = static_cast<uint16_t>(rc->last_rcv_seq & 0xFFFF);
  if (rc->chk_timeout == nullptr || now == nullptr) return 1;
  return rc->chk_timeout(rc, now, frame_intv);
}

int32_t rc_snd_timeout_due(const rc_snd_t* rc, float fps, tmv* due) {
  if (rc == nullptr || due == nullptr || rc->chk_timeout == nullptr) return 0;
  // Carries microseconds into seconds: 10 s 950000 us plus 101000 us becomes 11 s 51000 us.
  auto at = [due](const tmv& base, int64_t us) {
    const int64_t t = base.usec + us;
    *due = tmv{base.sec + t / 1000000, static_cast<int32_t>(t % 1000000)};
  };
  switch (rc->mode) {
    case ARC_MODE_WARC:
      if (rc->tmv_mode.sec == 0) return 0;
      at(rc->tmv_mode, 101000);
      return 1;
    case ARC_MODE_WMARC: {
      if (rc->bl_wmarc == 0 || rc->tmv_mode.sec == 0) return 0;
      at(rc->tmv_mode, 101000);
      if (!rc_tmv_zero(rc->tmv_rpt)) {
        tmv r{};
        // Parks the tmv_mode time in `r` so that the second one can be computed into *due; the
        // earlier of the two is returned.
        std::swap(r, *due);
        at(rc->tmv_rpt, 3000000);
        if (tmv_cmp(&r, due) < 0) *due = r;
      }
      return 1;
    }
    case ARC_MODE_CARC: {
      if (rc_tmv_zero(rc->tmv_mode)) return 0;
      const int32_t frame_intv = fps > 0 ? tulo_trunc_sat<int32_t>(1e6f / fps) : -1;
      // Works in whole milliseconds: an interval of 33332 us at 30 fps gives 33, and 3 * 33 + 1
      // makes 100 ms. The extra millisecond puts the result beyond the limit, not on it.
      const int64_t limit_ms = std::max<int64_t>(static_cast<int32_t>(rc->rtcp_intv), frame_intv) / 1000;
      at(rc->tmv_mode, (3 * limit_ms + 1) * 1000);
      return 1;
    }
    case ARC_MODE_STEP:
      return 0;
    default: {
      if (rc->s != ARC_S_NORMAL) return 0;
      // Mirrors rc_snd_chk_rtcp_timeout, which acts only when both the last report and the last
      // cut are more than three intervals old, so the later of the two is the base. A change to
      // either function has to be made in both.
      const int64_t limit = 3 * static_cast<int64_t>(rc->rtcp_intv);
      tmv base = rc->tmv_last_rtcp_app;
      if (!rc_tmv_zero(rc->tmv_last_timeout) && tmv_cmp(&rc->tmv_last_timeout, &base) > 0)
        base = rc->tmv_last_timeout;
      at(base, limit);
      return 1;
    }
  }
}

int32_t rc_snd_rcv_psfb_ack(rc_snd_t* rc, uint32_t inflight, uint32_t count, int32_t rtt_us, uint32_t seq,
                            const tmv* now) {
  if (rc == nullptr) return -1;
  const uint32_t s16 = seq & 0xFFFF;
  // Done in every mode, since rc_snd_chk_timeout and rc_snd_get_last_seq hand the number out. Only
  // a number that rtp_seq_diff puts ahead is taken, so a late acknowledgement does not move it
  // back.
  if (rc->last_rcv_seq == -1 || rtp_seq_diff(s16, static_cast<uint32_t>(rc->last_rcv_seq)) >= 1) {
    rc->last_rcv_seq = static_cast<int32_t>(s16);
  }
  if (rc->mode != ARC_MODE_CARC) return -1;
  tmv t{};
  if (now == nullptr) {
    tmv_get(&t);
    now = &t;
  }
  return rc_carc_rcv_psfb_ack(rc, inflight, count, rtt_us, now);
}

void rc_snd_set_maxminrate(rc_snd_t* rc, uint32_t max, uint32_t min) {
  if (rc == nullptr) return;
  // The bounds alone change here; `snd` keeps its value even if it now lies outside them.
  if (max != 0xFFFFFFFFu) rc->max = max;
  if (min != 0xFFFFFFFFu) rc->min = std::max(min, RC_RATE_MIN);
  if (rc->cmn != nullptr && rc->cmn->ent[0].used != 0) rc_snd_update_total(rc);
}

void rc_snd_set_own_loss(rc_snd_t* rc, double ls_own) {
  // Takes effect at the next report, where rc_snd_calc_rate subtracts it from the loss.
  if (rc != nullptr) rc->ls_own = ls_own;
}

int32_t rc_snd_get_rtt_loss(const rc_snd_t* rc, uint32_t* rtt, double* ls) {
  if (rc == nullptr) return -1;
  // Either output may be null. After a report `ls` is the loss less our own share, at least 1e-6;
  // rc_snd_get_rpt_loss gives the reported figure.
  if (rtt != nullptr) *rtt = rc->rtt;
  if (ls != nullptr) *ls = rc->ls;
  return 1;
}

int32_t rc_snd_get_rpt_rate(const rc_snd_t* rc, uint32_t* rate) {
  // Gives the rate as reported, without the other_rcv that rc_snd_calc_rate adds for `rcv`.
  if (rc == nullptr || rate == nullptr) return -1;
  *rate = rpt_u32(rc, RC_RPT_OFF_RATE);
  return 1;
}

int32_t rc_snd_get_snd_rate(const rc_snd_t* rc, uint32_t* rate) {
  // For CARC the rate handed out is rate_shp, which starts at half the sum of `max` and `init`;
  // the other modes give `snd`.
  if (rc == nullptr || rate == nullptr) return -1;
  *rate = rc->mode == ARC_MODE_CARC ? rc->rate_shp : rc->snd;
  return 1;
}

int32_t rc_snd_get_last_seq(const rc_snd_t* rc, uint32_t* seq) {
  // Before the first acknowledgement the -1 is returned as 0xFFFFFFFF, which no 16-bit number can
  // equal.
  if (rc == nullptr || seq == nullptr) return -1;
  *seq = static_cast<uint32_t>(rc->last_rcv_seq);
  return 1;
}

int32_t rc_snd_get_rpt_loss(const rc_snd_t* rc, double* loss) {
  if (rc == nullptr || loss == nullptr) return -1;
  *loss = rpt_u32(rc, RC_RPT_OFF_LOSS) / 1e6;
  return 1;
}

void rc_snd_update_total(rc_snd_t* rc) {
  if (rc == nullptr || rc->cmn == nullptr) return;
  ratectl_cmn_t* cmn = rc->cmn;
  // Slot 0's sender is the other party to the sum: limits of 500000 and 300000 set `tmax` to
  // 800000 in both senders.
  rc_snd_t* other = cmn->ent[0].used != 0 ? cmn->ent[0].rc : nullptr;
  if (other == nullptr) {
    dblog_printf(RC_TAG, DBLOG_INFO, "%c%c_%c: arc_common : totalrate was not updated. other media is empty \n",
                 TULO_FN3);
    return;
  }
  uint32_t total = other->max + rc->max;
  rc->tmax = other->tmax = total;
  rc_snd_t* c = cmn->common_on != 0 ? cmn->common : nullptr;
  if (c == nullptr) {
    dblog_printf(RC_TAG, DBLOG_INFO,
                 "%c%c_%c: arc_common : totalrate was not updated. common media_info.id is empty \n", TULO_FN3);
    return;
  }
  // The common record gets the sum as its own `max` too, and the two minimums added up.
  c->max = c->tmax = total;
  c->min = other->min + rc->min;
  dblog_printf(RC_TAG, DBLOG_INFO, "%c%c_%c: arc_common : [%s]m:%d:total:%d [%s]m:%d:total:%d \n", TULO_FN3,
               rc_type_name(rc), rc->max, rc->tmax, rc_type_name(other), other->max, other->tmax);
}

void rc_snd_pp_restrict(rc_snd_t* rc, double factor) {
  // Nothing to do without a threshold, or with one at or above `max`. With pp 100000 and factor
  // 1.5, a `snd` of 200000 is cut to 150000 and the state becomes NORMAL, which ends a slow start.
  if (rc->pp == 0 || rc->pp >= rc->max || !(rc->snd > rc->pp * factor)) return;
  dblog_printf(RC_TAG, DBLOG_INFO,
               "%c%c_%c: [%s][%d][ARC_S_PP] restricted rate_snd %d by pp threshold value %d threshold factor %lf\n",
               TULO_FN3, rc_type_name(rc), rc->conn, rc_kbps(rc->snd), rc_kbps(rc->pp), factor);
  rc->snd = tulo_trunc_sat<uint32_t>(rc->pp * factor);
  rc->s = ARC_S_NORMAL;
}

ratectl_cmn_t* ratectl_cmn_init() {
  dblog_printf(RC_TAG, DBLOG_INFO, "arc_common: ratectl_cmn_init()");
  auto* cmn = static_cast<ratectl_cmn_t*>(calloc(1, sizeof(ratectl_cmn_t)));
  if (cmn == nullptr) {
    int e = errno;
    dblog_printf(RC_TAG, DBLOG_ERR, "ratectl_cmn_init: arc_common : malloc error[%d][%s]", e, tulo_strerror(e));
  }
  return cmn;
}

int32_t ratectl_cmn_reset(ratectl_cmn_t* cmn) {
  if (cmn != nullptr) *cmn = ratectl_cmn_t{};
  return 1;
}

// Frees just the shared record. The senders have to be released first, as rc_snd_fin uses it and
// frees the common record.
void ratectl_cmn_fin(ratectl_cmn_t* cmn) { free(cmn); }

int32_t rc_snd_reset(rc_snd_t* rc, int32_t ret, uint32_t pp, uint32_t rtt, int32_t both) {
  if (rc == nullptr) return 0;
  const uint32_t r = clamp_rtt(rtt);
  // A path rate of 100000 caps the start rate at 60000. A `min` above that wins, so a pp of 0
  // starts the sender at `min`.
  const uint32_t i0 = tulo_trunc_sat<uint32_t>(pp * RC_RESET_PP_SHARE);
  auto apply = [&](rc_snd_t* t) {
    t->rtt = r;
    t->pp = pp;
    t->init = std::min(t->init, i0);
    if (t->min > i0) t->init = t->min;
    t->snd = t->init;
  };
  // With `both` set, the sender in slot 0 gets the same path rate and RTT, but its start rate is
  // worked out from its own `init` and `min`.
  if (both != 0 && rc->cmn != nullptr && rc->cmn->ent[0].used != 0 && rc->cmn->ent[0].rc != nullptr) {
    apply(rc->cmn->ent[0].rc);
  }
  apply(rc);
  dblog_printf(RC_TAG, DBLOG_INFO, "%c%c_%c: reset init values PP %d rate init %d rate send %d", TULO_FN3, rc->pp,
               rc->init, rc->snd);
  return ret;
}

void rc_snd_clear(rc_snd_t* rc) {
  if (rc == nullptr) return;
  rc->ls_own = 0;
  rc->ls = 0;
  tmv_get(&rc->tmv_last_timeout);
  rc->tmv_mode = tmv{};
  rc->snd = rc->init;
  // Back in INIT, the next report is treated as the first: it seeds the RTT filters again and
  // replaces the loss averages whole, so they need no clearing here.
  rc->s = ARC_S_INIT;
}

void rc_snd_set_report(rc_snd_t* rc, uint32_t intv, uint32_t rate, uint32_t rtt, double loss) {
  if (rc == nullptr) return;
  // Written in the report's own format, so the accessors read it like a received one: a loss of
  // 0.01 is stored as 10000. The next parsed report overwrites it.
  tulo::put_be32(rc->rpt + RC_RPT_OFF_LOSS, tulo_trunc_sat<uint32_t>(loss * 1e6));
  rc->rtcp_intv = intv;
  tulo::put_be32(rc->rpt + RC_RPT_OFF_RATE, rate);
  rc->rtt = clamp_rtt(rtt);
}

void rc_snd_print_state(const rc_snd_t* rc) {
  if (rc == nullptr) return;
  dblog_printf(RC_TAG, DBLOG_INFO,
               "rc_s1:  s = %d m = %d snd = %d max = %d tmax = %d min = %d init = %d pp = %d dlt = %d dlt_d = %d "
               "ls = %.3f b_ls = %d",
               rc->s, rc->m, rc_kbps(rc->snd), rc_kbps(rc->max), rc_kbps(rc->tmax), rc_kbps(rc->min),
               rc_kbps(rc->init), rc_kbps(rc->pp), rc_kbps(rc->dlt), rc->dlt_d, rc->ls, rc->b_ls);
  // Rates go through rc_kbps, while rtcp_intv and rtt_min are printed in us.
  dblog_printf(RC_TAG, DBLOG_INFO,
               "rc_s2:  rtcp_intv = %d rcv = %d rcv_m = %d cnt_max = %d rtt_min = %d cnt_rtt_min = %d out_intv = %d",
               rc->rtcp_intv, rc_kbps(rc->rcv), rc_kbps(rc->rcv_m), rc->cnt_max, rc->rtt_min, rc->cnt_rtt_min,
               rc->out_intv);
}
