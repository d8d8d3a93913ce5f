// Channel-condition settings of one library instance: the thirteen
// COND_* keys (and the ten rate keys of the ARC glue) of "condition.conf" that the RTCP receive callbacks, the
// channel-condition classifier and the RR time-out check read. One record
// per instance (in the session's shared settings, tulo_ses_db_t), read at
// each start of a media's sending side; a key missing from a later file
// keeps the value an earlier file gave. Written only during media start
// on tuCtrM, read there too. Log tag TU_CRCV_.
#pragma once

#include <cstdint>

constexpr const char* TULO_COND_CONF_FILE = "condition.conf";
constexpr uint32_t TULO_COND_CONF_PATH_MAX = 255;

struct tulo_cond_conf_t {
  int32_t idle_time_sec = 2;            // COND_IDLE_TIME_SEC
  int32_t bad_min_cont_time_ms = 200;   // COND_BAD_MIN_CONT_TIME_MS
  int32_t vbad_min_cont_time_ms = 1000; // COND_VBAD_MIN_CONT_TIME_MS
  int32_t dlsr_bad_start_ms = 400;      // COND_DLSR_BAD_START_MS
  int32_t dlsr_vbad_start_ms = 900;     // COND_DLSR_VBAD_START_MS
  int32_t dlsr_badvbad_end_ms = 200;    // COND_DLSR_BADVBAD_END_MS
  int32_t rr_bad_start_ms = 400;        // COND_RR_BAD_START_MS
  int32_t rr_vbad_start_ms = 900;       // COND_RR_VBAD_START_MS
  double aarc_start_rate_ratio = 0.05;  // COND_AARC_START_RATE_RATIO
  int32_t aarc_start_min_rate_bps = 300000;  // COND_AARC_START_MIN_RATE_BPS
  int32_t aarc_start_diff_bps = 1500000;     // COND_AARC_START_DIFF_BPS
  int32_t aarc_end_bps = 500000;             // COND_AARC_END_BPS
  int32_t aarc_end_cont_time_ms = 1500;      // COND_AARC_END_CONT_TIME_MS
  // Rate keys, read at each ARC start (tulo_cond_conf_read_rc).
  double rc_other_rate_factor = 0.5;         // COND_RC_OTHER_RATE_FACTOR
  double rtt_bad_start_rb_rat = 0.5;         // COND_RTT_BAD_START_RB_RAT
  double rtt_bad_start_rb_rat_min = 0.5;     // COND_RTT_BAD_START_RB_RAT_MIN
  double rtt_bad_end_st_rat_min = 0.9;       // COND_RTT_BAD_END_ST_RAT_MIN
  double rtt_vbad_start_rb_rat = 1.0;        // COND_RTT_VBAD_START_RB_RAT
  double rtt_vbad_start_const_ms = 500;      // COND_RTT_VBAD_START_CONST_MS
  double rtt_vbad_end_const_ms = 300;        // COND_RTT_VBAD_END_CONST_MS
  double loss_bad_start = 0.3;               // COND_LOSS_BAD_START
  double loss_bad_end = 0.1;                 // COND_LOSS_BAD_END
  double loss_vbad_end = 0.01;               // COND_LOSS_VBAD_END
};

// Reads dir immediately followed by "condition.conf": each line whose key
// equals one of the thirteen keys in full sets that value (integers
// saturate, a ratio that is not a finite number is refused), the rest is
// ignored. 1 when the file was read; 0 when it is missing (no error);
// -1 for null arguments or a path longer than 255 characters.
[[nodiscard]] int32_t tulo_cond_conf_read(tulo_cond_conf_t* conf, const char* dir);
// The same file, for the ten rate keys only (doubles; a value that is not
// a finite number is refused). Results as above.
[[nodiscard]] int32_t tulo_cond_conf_read_rc(tulo_cond_conf_t* conf, const char* dir);
