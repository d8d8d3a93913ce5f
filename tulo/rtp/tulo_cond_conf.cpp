/*
 * Loads channel-condition settings from a key/value text file into the caller's record. One shared
 * reader opens the file, splits its lines and passes each pair to a callback; the two public calls
 * differ only in that callback. A callback ignores keys it does not know without logging them, so
 * both calls can read the same file. Values go straight into the record, so a key given twice ends
 * with its last accepted value.
 */
#include "tulo/rtp/tulo_cond_conf.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_util.h"

namespace {

constexpr const char* TAG = "TU_CRCV_";

// Ties a key to its field through a member pointer, so a new integer setting needs only a field
// and a row in INT_KEYS.
struct int_key {
  const char* key;
  int32_t tulo_cond_conf_t::*field;
};

const int_key INT_KEYS[] = {
    {"COND_IDLE_TIME_SEC", &tulo_cond_conf_t::idle_time_sec},
    {"COND_BAD_MIN_CONT_TIME_MS", &tulo_cond_conf_t::bad_min_cont_time_ms},
    {"COND_VBAD_MIN_CONT_TIME_MS", &tulo_cond_conf_t::vbad_min_cont_time_ms},
    {"COND_DLSR_BAD_START_MS", &tulo_cond_conf_t::dlsr_bad_start_ms},
    {"COND_DLSR_VBAD_START_MS", &tulo_cond_conf_t::dlsr_vbad_start_ms},
    {"COND_DLSR_BADVBAD_END_MS", &tulo_cond_conf_t::dlsr_badvbad_end_ms},
    {"COND_RR_BAD_START_MS", &tulo_cond_conf_t::rr_bad_start_ms},
    {"COND_RR_VBAD_START_MS", &tulo_cond_conf_t::rr_vbad_start_ms},
    {"COND_AARC_START_MIN_RATE_BPS", &tulo_cond_conf_t::aarc_start_min_rate_bps},
    {"COND_AARC_START_DIFF_BPS", &tulo_cond_conf_t::aarc_start_diff_bps},
    {"COND_AARC_END_BPS", &tulo_cond_conf_t::aarc_end_bps},
    {"COND_AARC_END_CONT_TIME_MS", &tulo_cond_conf_t::aarc_end_cont_time_ms},
};
// Kept out of INT_KEYS because its field is a double, which an int32_t member pointer cannot name.
constexpr const char* RATIO_KEY = "COND_AARC_START_RATE_RATIO";

struct dbl_key {
  const char* key;
  double tulo_cond_conf_t::*field;
};

const dbl_key RC_KEYS[] = {
    {"COND_RC_OTHER_RATE_FACTOR", &tulo_cond_conf_t::rc_other_rate_factor},
    {"COND_RTT_BAD_START_RB_RAT", &tulo_cond_conf_t::rtt_bad_start_rb_rat},
    {"COND_RTT_BAD_START_RB_RAT_MIN", &tulo_cond_conf_t::rtt_bad_start_rb_rat_min},
    {"COND_RTT_BAD_END_ST_RAT_MIN", &tulo_cond_conf_t::rtt_bad_end_st_rat_min},
    {"COND_RTT_VBAD_START_RB_RAT", &tulo_cond_conf_t::rtt_vbad_start_rb_rat},
    {"COND_RTT_VBAD_START_CONST_MS", &tulo_cond_conf_t::rtt_vbad_start_const_ms},
    {"COND_RTT_VBAD_END_CONST_MS", &tulo_cond_conf_t::rtt_vbad_end_const_ms},
    {"COND_LOSS_BAD_START", &tulo_cond_conf_t::loss_bad_start},
    {"COND_LOSS_BAD_END", &tulo_cond_conf_t::loss_bad_end},
    {"COND_LOSS_VBAD_END", &tulo_cond_conf_t::loss_vbad_end},
};

void take_key(tulo_cond_conf_t* conf, const char* key, const char* value) {
  if (strcmp(key, RATIO_KEY) == 0) {
    double v = strtod(value, nullptr);
    // strtod also accepts "inf" and "nan" and turns an overflowing "1e999" into infinity; such a
    // value is refused and the field keeps what it had.
    if (!std::isfinite(v)) {
      dblog_printf(TAG, DBLOG_WARNING, "conf: %s = %s refused (not a finite number)\n", key, value);
      return;
    }
    conf->aarc_start_rate_ratio = v;
    dblog_printf(TAG, DBLOG_INFO, "conf: %s = %lf\n", key, v);
    return;
  }
  for (const int_key& k : INT_KEYS) {
    if (strcmp(k.key, key) != 0) continue;
    conf->*k.field = tulo_text_to_int(value);
    dblog_printf(TAG, DBLOG_INFO, "conf: %s = %d\n", key, conf->*k.field);
    return;
  }
}

void take_rc_key(tulo_cond_conf_t* conf, const char* key, const char* value) {
  for (const dbl_key& k : RC_KEYS) {
    if (strcmp(k.key, key) != 0) continue;
    double v = strtod(value, nullptr);
    if (!std::isfinite(v)) {
      dblog_printf(TAG, DBLOG_WARNING, "conf: %s = %s refused (not a finite number)\n", key, value);
      return;
    }
    conf->*k.field = v;
    dblog_printf(TAG, DBLOG_INFO, "conf: %s = %lf\n", key, v);
    return;
  }
}

using take_fn = void (*)(tulo_cond_conf_t*, const char*, const char*);

[[nodiscard]] int32_t read_file(tulo_cond_conf_t* conf, const char* dir, take_fn take) {
  if (conf == nullptr || dir == nullptr) return -1;
  // No tuning folder named: the defaults, and no file looked for (never in
  // the working directory).
  if (dir[0] == '\0') return 0;
  char path[TULO_COND_CONF_PATH_MAX + 1];
  // The two parts are joined with no separator, so dir has to end in its own slash. The file name
  // takes 14 characters: a dir of 241 still fits (255 plus the terminator), one of 242 is refused.
  int n = snprintf(path, sizeof path, "%s%s", dir, TULO_COND_CONF_FILE);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
    // A cut path would name another file.
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: path of '%s' longer than %u characters", 't', 'u', 'd', TULO_COND_CONF_FILE,
                 TULO_COND_CONF_PATH_MAX);
    return -1;
  }
  std::unique_ptr<FILE, tulo_file_closer> f(fopen(path, "r"));
  // Any failed open counts as a missing file, whatever the reason, and leaves conf as it was.
  if (!f) return 0;
  // Lines hold at most 255 characters; the tail of a longer line is skipped
  // with it rather than read as a line of its own.
  char line[256];
  while (fgets(line, sizeof line, f.get()) != nullptr) {
    size_t len = strlen(line);
    // A full buffer without a newline may still be a whole line: after exactly 255 characters the
    // next read gives the newline or the end of the file, and the line is kept. Any other
    // character means a longer line, whose rest is consumed up to its newline.
    if (len == sizeof line - 1 && line[len - 1] != '\n') {
      int c = fgetc(f.get());
      if (c != EOF && c != '\n') {
        while ((c = fgetc(f.get())) != EOF && c != '\n') {
        }
        continue;
      }
    }
    // As large as the line buffer, so any part of the line fits.
    char key[256];
    char value[256];
    if (tulo_parse_config_line(line, sizeof line, key, sizeof key, value, sizeof value) != 1) continue;
    take(conf, key, value);
  }
  return 1;
}

}  // namespace

int32_t tulo_cond_conf_read(tulo_cond_conf_t* conf, const char* dir) { return read_file(conf, dir, take_key); }
int32_t tulo_cond_conf_read_rc(tulo_cond_conf_t* conf, const char* dir) { return read_file(conf, dir, take_rc_key); }
