// Tuning values of adaptive rate control, read from an "arc.conf" file.
// Each sender keeps its own copy (no process-wide state), filled with the
// defaults at creation and overwritten from its file by the modes that read
// it (CARC its keys, STEP its keys) at their first calculation.
#pragma once

#include <cstdint>

struct arc_conf_t {
  // CARC
  double cwnd_decr;
  double cwnd_gain;
  double cwnd_gain_start;
  double cwnd_minus_gain;
  double cwnd_decr_ewma;
  double cwnd_incr_ewma;
  int32_t rtt_tgt_max_us;
  int32_t rtt_tgt_min_us;
  int32_t rtt_std_dev_min_us;
  double rtt_tgt_sigma;
  double rtt_cong_start_sigma;
  double rtt_cong_end_sigma;
  double rtt_thresh_big_sigma;
  double rtt_thresh_big_sigma2;
  double off_tgt_min;
  double off_tgt_max;
  double off_tgt_warn;
  double rate_shp_ewma;
  double rate_shp_decr;
  double delay_th_upper_us;
  double delay_th_upper_max_us;
  double delay_th_lower_us;
  double cod_rate_gain;
  double cod_rate_gain_start;
  double cod_rate_minus_gain;
  double cod_rate_minus_gain_min;
  double cod_rate_decr;
  double cod_rate_act_rat_dif;
  double cwnd_ev_loss;
  double cwnd_ev_loss_rvr;
  double cwnd_ev_loss_rvr2;
  double cwnd_ev_loss_rvr_avg;
  double rate_rcv2bw_gain;
  // STEP
  int32_t step_bps;
  int32_t chg_intval_msec;
  int32_t stay_max_rate_flag;
  int32_t adj_low_rate_flag;
};

// Which keys a reader takes: the mode reads only its own.
enum arc_conf_group_t : uint32_t {
  ARC_CONF_CARC = 0,
  ARC_CONF_STEP = 1,
};

// Smallest STEP_BPS accepted: the step is STEP_BPS / 8 bytes per second and
// must not be 0.
constexpr int32_t ARC_CONF_STEP_BPS_MIN = 8;

void arc_conf_set_defaults(arc_conf_t* conf);

// Reads the keys of `group` from the file at `path` into `conf`; keys match
// whole, each value taken is logged, keys of the other group and unknown
// keys are ignored. 1 when the file was read, -1 when it could not be opened
// (conf unchanged).
[[nodiscard]] int32_t arc_conf_read(arc_conf_t* conf, const char* path, arc_conf_group_t group);
