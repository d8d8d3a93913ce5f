/*
 * Converts between time and RTP timestamps in two independent ways. The generator turns a time, or
 * a count of fixed steps, into a timestamp counted from a random base; it is made by init, armed
 * by start, asked by calc and released by fin. The cntrtpts converter goes the other way,
 * extending 32-bit timestamps past their wrap and mapping them onto a 64-bit counter. Both carry
 * state from one call to the next and take no lock.
 */
#include "tulo/rtp/tulo_rtp_ts.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tulo/rtp/rtphdr.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_util.h"
#include "tulo_common_lin.h"

namespace {

constexpr const char* TAG = "TU_RTP_TS";
constexpr const char* TAG_CNT = "TU_RTP";

// *ts = base + rate x (t - start): true; or 0xFFFFFFFF with the log when t
// is earlier than the start: false.
[[nodiscard]] bool ts_since_start(const tulo_rtp_ts_t* g, const tmv* t, uint32_t* ts) {
  tmv d{};
  tmv_sub(t, &g->start, &d);
  if (d.sec < 0) {
    dblog_printf(TAG, DBLOG_ERR, "rtp_calc_rtp_ts: tmv_diff:%ld.%06ld < 0", static_cast<long>(d.sec),
                 static_cast<long>(d.usec));
    *ts = 0xFFFFFFFFu;
    return false;
  }
  *ts = rtp_calc_rtp_ts(g->rtp_ts_base, g->ts_rate, t, &g->start);
  return true;
}

}  // namespace

int32_t tulo_rtp_ts_init(tulo_rtp_ts_t** out) {
  if (out == nullptr) return -1;
  auto* g = static_cast<tulo_rtp_ts_t*>(calloc(1, sizeof(tulo_rtp_ts_t)));
  if (g == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: malloc error", TULO_FN3);
    return -1;
  }
  *out = g;
  return 1;
}

int32_t tulo_rtp_ts_fin(tulo_rtp_ts_t* g) {
  if (g == nullptr) return -1;
  memset(g, 0, sizeof *g);
  free(g);
  return 1;
}

int32_t tulo_rtp_ts_start(tulo_rtp_ts_t* g, uint32_t ts_rate, uint32_t ts_calc_type, uint32_t ts_const_intval) {
  if (g == nullptr) return -1;
  g->ts_rate = ts_rate;
  // random() yields at most 31 bits, so the base lies below 0x80000000. Each start draws a new
  // one, so timestamps do not continue from an earlier start.
  g->rtp_ts_base = static_cast<uint32_t>(random());
  g->ts_calc_type = ts_calc_type;
  g->ts_const_intval = ts_const_intval;
  tmv_get(&g->start);
  g->last = g->start;
  dblog_printf(TAG, DBLOG_INFO, "TULO_RTP_TS_INIT ts_rate:%u rtp_ts_base:%u ts_calc_type:%u ts_const_intval:%u ",
               g->ts_rate, g->rtp_ts_base, g->ts_calc_type, g->ts_const_intval);
  return 1;
}

int32_t tulo_rtp_ts_calc(tulo_rtp_ts_t* g, const tmv* now, int32_t sync, uint32_t* ts) {
  if (g == nullptr || ts == nullptr) return -1;
  // The struct is zeroed when made, so a calc before start ends here as well, with 0 and *ts
  // untouched.
  if (g->ts_rate == 0) {
    dblog_printf(TAG, DBLOG_ERR, "rtp_calc_rtp_ts: RTP TS rate = 0\n");
    return 0;
  }
  switch (g->ts_calc_type) {
    case TS_TYPE_CLOCK:
      if (now == nullptr) return -1;
      (void)ts_since_start(g, now, ts);  // an earlier time is logged and answers 0xFFFFFFFF
      return 1;
    case TS_TYPE_CONST_INTERVAL: {
      if (sync != 0) {
        dblog_printf(TAG, DBLOG_WARNING, "Does not support TS_TYPE_CONST_INTERVAL for sync calculations %d", 1);
        *ts = 0;
        return 1;
      }
      // One step per call, whatever the time: the clock is not read.
      tmv t{};
      // The step is added before the conversion, so the first call already lies one interval after
      // the start: with 20000 us at rate 90000 the timestamps are base + 1800, base + 3600 and so
      // on.
      tmv_add_usec(&g->last, g->ts_const_intval, &t);
      if (ts_since_start(g, &t, ts)) g->last = t;
      return 1;
    }
    default:
      dblog_printf(TAG, DBLOG_ERR, "Invalid TS Calucation Type %d", static_cast<int>(g->ts_calc_type));
      return -1;
  }
}

cntrtpts_t* cntrtpts_init(uint64_t cnt_base, uint32_t rtp_ts_base, uint32_t cnt_rate, uint32_t ts_rate) {
  auto* c = static_cast<cntrtpts_t*>(calloc(1, sizeof(cntrtpts_t)));
  if (c == nullptr) {
    dblog_printf(TAG_CNT, DBLOG_ERR, "cntrtpts_init: cntrtpts_t malloc error[%d][%s]", errno, tulo_strerror(errno));
    return nullptr;
  }
  c->cnt_base = cnt_base;
  c->rtp_ts_base = rtp_ts_base;
  c->cnt_rate = cnt_rate;
  c->ts_rate = ts_rate;
  return c;
}

cntrtpts_t* cntrtpts_fin(cntrtpts_t* c) {
  if (c != nullptr) {
    memset(c, 0, sizeof *c);
    free(c);
  }
  // The null result lets the caller release the converter and clear its pointer in one assignment.
  return nullptr;
}

uint64_t cntrtpts_calc(cntrtpts_t* c, uint32_t ts) {
  if (c == nullptr) return 0;
  // A wrap is counted only on a jump from about the top quarter of the range to the bottom one:
  // prev_ts 0xFFFFFF00 then ts 0x100 raises wrap from 0 to 1 and makes ext 0x100000100. A small
  // step back, such as 0x200 to 0x100, is not taken for one.
  if (ts < 0x3FFFFFFFu && c->prev_ts >= 0xBFFFFFFEu) c->wrap++;
  uint64_t ext = (static_cast<uint64_t>(c->wrap) << 32) + ts;
  // The base is subtracted from the extended value, so the distance keeps growing across a wrap:
  // with base 0xFFFFFF00 the example above gives 0x200 ticks.
  uint64_t cnt = c->cnt_base + convert_freq32_uint64_modulo(ext - c->rtp_ts_base, c->ts_rate, c->cnt_rate);
  c->prev_ts = ts;
  return cnt;
}
