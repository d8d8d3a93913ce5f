/*
 * Fills a rate control record with built-in defaults and then overwrites single members from a
 * text file of keys and values. The reader takes the file line by line, splits each line into key
 * and value, and hands the pair to a lookup in a constant table that ties each key to a group and
 * a member pointer. Only the caller's record is written, so separate records can be loaded
 * independently. Defaults have to be set before reading, because a key that is absent or refused
 * leaves its member as it was.
 */
#include "tulo/media/arc/arc_conf.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_util.h"

namespace {

constexpr const char* TAG = "TU_ARC_S";

// KEY_LOG_ONLY marks a key that is still recognised and logged but has no member to store into.
enum key_kind : uint8_t { KEY_REAL, KEY_INT, KEY_LOG_ONLY };

// The kind decides which member pointer may be used: KEY_REAL sets only `real`, KEY_INT only
// `integer`, and KEY_LOG_ONLY leaves both null.
struct key_def {
  const char* key;
  arc_conf_group_t group;
  key_kind kind;
  double arc_conf_t::*real;
  int32_t arc_conf_t::*integer;
};

constexpr key_def real(const char* k, double arc_conf_t::*m) { return {k, ARC_CONF_CARC, KEY_REAL, m, nullptr}; }
constexpr key_def integer(const char* k, arc_conf_group_t g, int32_t arc_conf_t::*m) {
  return {k, g, KEY_INT, nullptr, m};
}

// Searched from the top with the first match winning, so a key should appear once per group. A new
// tunable needs a row here as well as a member and a default.
const key_def KEYS[] = {
    real("CWND_DECR", &arc_conf_t::cwnd_decr),
    real("CWND_GAIN", &arc_conf_t::cwnd_gain),
    real("CWND_GAIN_START", &arc_conf_t::cwnd_gain_start),
    real("CWND_MINUS_GAIN", &arc_conf_t::cwnd_minus_gain),
    real("CWND_DECR_EWMA", &arc_conf_t::cwnd_decr_ewma),
    real("CWND_INCR_EWMA", &arc_conf_t::cwnd_incr_ewma),
    integer("RTT_TGT_MAX_US", ARC_CONF_CARC, &arc_conf_t::rtt_tgt_max_us),
    integer("RTT_TGT_MIN_US", ARC_CONF_CARC, &arc_conf_t::rtt_tgt_min_us),
    integer("RTT_STD_DEV_MIN_US", ARC_CONF_CARC, &arc_conf_t::rtt_std_dev_min_us),
    real("RTT_TGT_SIGMA", &arc_conf_t::rtt_tgt_sigma),
    real("RTT_CONG_START_SIGMA", &arc_conf_t::rtt_cong_start_sigma),
    real("RTT_CONG_END_SIGMA", &arc_conf_t::rtt_cong_end_sigma),
    real("RTT_THRESH_BIG_SIGMA", &arc_conf_t::rtt_thresh_big_sigma),
    real("RTT_THRESH_BIG_SIGMA2", &arc_conf_t::rtt_thresh_big_sigma2),
    real("OFF_TGT_MIN", &arc_conf_t::off_tgt_min),
    real("OFF_TGT_MAX", &arc_conf_t::off_tgt_max),
    real("OFF_TGT_WARN", &arc_conf_t::off_tgt_warn),
    real("RATE_SHP_EWMA", &arc_conf_t::rate_shp_ewma),
    real("RATE_SHP_DECR", &arc_conf_t::rate_shp_decr),
    real("DELAY_TH_UPPER_US", &arc_conf_t::delay_th_upper_us),
    real("DELAY_TH_UPPER_MAX_US", &arc_conf_t::delay_th_upper_max_us),
    real("DELAY_TH_LOWER_US", &arc_conf_t::delay_th_lower_us),
    real("COD_RATE_GAIN", &arc_conf_t::cod_rate_gain),
    real("COD_RATE_GAIN_START", &arc_conf_t::cod_rate_gain_start),
    real("COD_RATE_MINUS_GAIN", &arc_conf_t::cod_rate_minus_gain),
    real("COD_RATE_MINUS_GAIN_MIN", &arc_conf_t::cod_rate_minus_gain_min),
    real("COD_RATE_DECR", &arc_conf_t::cod_rate_decr),
    {"COD_RATE_SHP_EWMA", ARC_CONF_CARC, KEY_LOG_ONLY, nullptr, nullptr},
    {"COD_RATE_SHP_MAX_RAT", ARC_CONF_CARC, KEY_LOG_ONLY, nullptr, nullptr},
    real("COD_RATE_ACT_RAT_DIF", &arc_conf_t::cod_rate_act_rat_dif),
    real("CWND_EV_LOSS", &arc_conf_t::cwnd_ev_loss),
    real("CWND_EV_LOSS_RVR", &arc_conf_t::cwnd_ev_loss_rvr),
    real("CWND_EV_LOSS_RVR2", &arc_conf_t::cwnd_ev_loss_rvr2),
    real("CWND_EV_LOSS_RVR_AVG", &arc_conf_t::cwnd_ev_loss_rvr_avg),
    real("RATE_RCV2BW_GAIN", &arc_conf_t::rate_rcv2bw_gain),
    integer("STEP_BPS", ARC_CONF_STEP, &arc_conf_t::step_bps),
    integer("CHG_INTVAL_MSEC", ARC_CONF_STEP, &arc_conf_t::chg_intval_msec),
    integer("STAY_MAX_RATE_FLAG", ARC_CONF_STEP, &arc_conf_t::stay_max_rate_flag),
    integer("ADJ_LOW_RATE_FLAG", ARC_CONF_STEP, &arc_conf_t::adj_low_rate_flag),
};

// Applies one key/value pair of the reader's group.
void take_key(arc_conf_t* conf, arc_conf_group_t group, const char* key, const char* value) {
  for (const key_def& k : KEYS) {
    if (k.group != group || strcmp(k.key, key) != 0) continue;
    if (k.kind == KEY_INT) {
      int32_t v = tulo_text_to_int(value);
      // Comparing member pointers singles out STEP_BPS without a further kind. A value of 7 would
      // give 7 / 8 = 0 bytes per second and is refused, while 8 gives 1 and is stored.
      if (k.integer == &arc_conf_t::step_bps && v < ARC_CONF_STEP_BPS_MIN) {
        dblog_printf(TAG, DBLOG_WARNING, "conf: %s = %d refused (below %d), keeping %d\n", key, v,
                     ARC_CONF_STEP_BPS_MIN, conf->step_bps);
        return;
      }
      conf->*k.integer = v;
      dblog_printf(TAG, DBLOG_INFO, "conf: %s = %d\n", key, v);
      return;
    }
    double v = strtod(value, nullptr);
    // strtod accepts "inf" and "nan" and returns infinity for an overflowing text such as 1e999. A
    // NaN stored here would make every later threshold comparison false.
    if (!std::isfinite(v)) {
      dblog_printf(TAG, DBLOG_WARNING, "conf: %s = %s refused (not a finite number)\n", key, value);
      return;
    }
    // The kind test must stay: a log-only row arrives here with a null member pointer, and using
    // that is undefined.
    if (k.kind == KEY_REAL) conf->*k.real = v;
    dblog_printf(TAG, DBLOG_INFO, "conf: %s = %lf\n", key, v);
    return;
  }
}

}  // namespace

// Replaces the whole record, so values read from a file earlier are lost. The initialisers must
// follow the declaration order of the struct, and a member left out would become 0.
void arc_conf_set_defaults(arc_conf_t* conf) {
  if (conf == nullptr) return;
  *conf = arc_conf_t{
      .cwnd_decr = 0.97,
      .cwnd_gain = 400,
      .cwnd_gain_start = 500,
      .cwnd_minus_gain = 80,
      .cwnd_decr_ewma = 0.98,
      .cwnd_incr_ewma = 0.8,
      .rtt_tgt_max_us = 150000,
      .rtt_tgt_min_us = 15000,
      .rtt_std_dev_min_us = 15000,
      .rtt_tgt_sigma = 2.0,
      .rtt_cong_start_sigma = 1.7,
      .rtt_cong_end_sigma = 1.0,
      .rtt_thresh_big_sigma = 3.0,
      .rtt_thresh_big_sigma2 = 4.0,
      .off_tgt_min = -1.5,
      .off_tgt_max = 2.0,
      .off_tgt_warn = -1.0,
      .rate_shp_ewma = 0.2,
      .rate_shp_decr = 0.94,
      .delay_th_upper_us = 220000,
      .delay_th_upper_max_us = 3000000,
      .delay_th_lower_us = 15000,
      .cod_rate_gain = 0.2,
      .cod_rate_gain_start = 0.35,
      .cod_rate_minus_gain = 0.4,
      .cod_rate_minus_gain_min = 0.6,
      .cod_rate_decr = 0.98,
      .cod_rate_act_rat_dif = 0.1,
      .cwnd_ev_loss = 0.16,
      .cwnd_ev_loss_rvr = 1e-05,
      .cwnd_ev_loss_rvr2 = 0.0001,
      .cwnd_ev_loss_rvr_avg = 0.02,
      .rate_rcv2bw_gain = 1.2,
      .step_bps = 1000000,
      .chg_intval_msec = 10000,
      .stay_max_rate_flag = 0,
      .adj_low_rate_flag = 1,
  };
}

// Pairs are applied as they are met, so the last accepted one wins when a key repeats. The result
// is 1 even if no line held a key of the group.
int32_t arc_conf_read(arc_conf_t* conf, const char* path, arc_conf_group_t group) {
  if (conf == nullptr || path == nullptr || path[0] == '\0') return -1;
  std::unique_ptr<FILE, tulo_file_closer> f(fopen(path, "r"));
  if (!f) return -1;
  // Lines hold at most 255 characters; the tail of a longer line is not a
  // line of its own and is skipped with it.
  char line[256];
  while (fgets(line, sizeof line, f.get()) != nullptr) {
    size_t n = strlen(line);
    // A full buffer without a newline means the line may go on. Testing the length first also
    // keeps the index valid when the string is empty.
    if (n == sizeof line - 1 && line[n - 1] != '\n') {
      // One more character settles it: after exactly 255 characters, a newline or the end of the
      // file means the line was complete, and it is parsed as usual.
      int c = fgetc(f.get());
      if (c != EOF && c != '\n') {
        // Consumes the rest up to the newline, so the next fgets starts on a real line and text
        // from the tail cannot be taken for a key.
        while ((c = fgetc(f.get())) != EOF && c != '\n') {
        }
        dblog_printf(TAG, DBLOG_WARNING, "%c%c_%c: line longer than 255 characters skipped in '%s'", TULO_FN3,
                     path);
        continue;
      }
    }
    // Both buffers are as large as the line, so either part fits whatever the split.
    char key[256];
    char value[256];
    if (tulo_parse_config_line(line, sizeof line, key, sizeof key, value, sizeof value) != 1) continue;
    take_key(conf, group, key, value);
  }
  return 1;
}
