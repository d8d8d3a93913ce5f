/*
 * Holds the sender's retransmission state for one media and decides whether a requested packet may
 * be sent again. Two separate limits exist: a count of retransmissions against num_limit, and a
 * byte budget that refills with time. Both are sized from the same estimate of the rate left for
 * repairs. The checks only answer and log; they charge nothing, so the byte budget has to be
 * refilled before a check and charged after a send. A refused request yields TULO_LIMIT, an
 * allowed one 1.
 */
#include "tulo/media/arq/arq_snd.h"

#include <algorithm>
#include <cstdlib>

#include "tulo/include/linux/tulo_common_lin.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/ratedb.h"
#include "tulo/runtime/tulo_util.h"

namespace {

constexpr const char* TAG = "TU_ARQ_S";
// One retransmission per this many bytes of the first interval.
constexpr double ARQ_LIMIT_PER_US = 1.0 / RATEDB_DEF_PKTSIZE;
constexpr double ARQ_EWMA_DEFAULT = 0.1;
// Floor for a recalculated limit, so that a low rate or a short window still leaves room for some
// repairs. The starting limit from set_limit does not use it.
constexpr int32_t ARQ_NUM_LIMIT_MIN = 50;
// Audio and FECC retransmit from a fixed budget.
constexpr int32_t ARQ_RATE_NOT_VIDEO = 250000;

// The caller's function name and its size are passed in so that the log line names the caller
// instead of this helper.
void log_limit(const arq_snd_t* as, const char* func, std::size_t fsize) {
  dblog_printf(TAG, DBLOG_INFO,
               "%c%c_%c[%s:%d]: init arqlimit param  interval_us %u num_arq %d num_limit %d minrate %u", func[0],
               func[1], tulo_detail::fn_last(func, fsize), tulo_media_name(as->media_type), as->media_id,
               as->interval_us, 0, as->num_limit, as->minrate);
}

// Starts a fresh interval ending interval_us after now. No rate is known yet, so the limit assumes
// one byte per microsecond, 1,000,000 bytes/s, divided into packets of the default size.
void set_limit(arq_snd_t* as, const tmv* now, uint32_t minrate, uint32_t interval_us) {
  as->interval_us = interval_us;
  tmv_add_usec(now, interval_us, &as->tmv_update);
  as->num_arq = 0;
  as->num_stop = 0;
  as->num_limit = tulo_trunc_sat<int32_t>(interval_us * ARQ_LIMIT_PER_US);
  as->minrate = minrate;
  as->ewma_decay = ARQ_EWMA_DEFAULT;
}

}  // namespace

arq_snd_t* arq_snd_init(void* media, arq_log_cb_t log_cb, uint16_t media_word, uint32_t minrate,
                        uint32_t interval_us) {
  // The zeroed memory matters: a zero repair_time is what makes the first refill start with a full
  // budget.
  auto* as = static_cast<arq_snd_t*>(calloc(1, sizeof(arq_snd_t)));
  if (as == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: malloc error\n", TULO_FN3);
    return nullptr;
  }
  as->log_ctx = media;
  as->log_cb = log_cb;
  as->media_id = tulo_media_index(media_word);
  as->media_type = tulo_media_type(media_word);
  // Starting guess until arq_set_rtt is called: a fortieth of the interval, so 1 s gives 25000 us.
  as->rtt_us = tulo_trunc_sat<uint32_t>(interval_us * 0.5 / 20);
  as->app_seq = -1;
  as->ent_num = 0;
  tmv now;
  tmv_get(&now);
  set_limit(as, &now, minrate, interval_us);
  log_limit(as, __func__, sizeof(__func__));
  return as;
}

void arq_snd_fin(arq_snd_t* as) { free(as); }

// Restarts the count limit only; the byte budget, the RTT and the estimated rate keep their
// values.
int32_t arq_init_arqlimit_param(arq_snd_t* as, const tmv* now, uint32_t minrate, uint32_t interval_us) {
  if (as == nullptr || now == nullptr) return -1;
  set_limit(as, now, minrate, interval_us);
  log_limit(as, __func__, sizeof(__func__));
  return 1;
}

// A negative sample is dropped and the previous RTT stays; others are clamped to the allowed
// range.
void arq_set_rtt(arq_snd_t* as, int32_t rtt_us) {
  if (as == nullptr) return;
  if (rtt_us < 0) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: rtt_us %d < 0", TULO_FN3, tulo_media_name(as->media_type),
                 as->media_id, rtt_us);
    return;
  }
  if (rtt_us < ARQ_RTT_MIN_US) rtt_us = ARQ_RTT_MIN_US;
  if (rtt_us > ARQ_RTT_MAX_US) rtt_us = ARQ_RTT_MAX_US;
  as->rtt_us = static_cast<uint32_t>(rtt_us);
}

int32_t arq_clear_arqlimit_cnt(arq_snd_t* as) {
  if (as == nullptr) return -1;
  as->num_arq = 0;
  as->num_stop = 0;
  return 1;
}

// The return value tells only whether the check worked; refresh tells whether the interval has
// ended. The counters are not cleared here, which is left to arq_clear_arqlimit_cnt or
// arq_update_arqlimit.
int32_t arq_check_arqlimit_interval(arq_snd_t* as, const tmv* now, uint32_t* refresh) {
  if (as == nullptr) return -1;
  if (refresh != nullptr) *refresh = 0;
  if ((as->tmv_update.sec == 0 && as->tmv_update.usec == 0) || now == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: as->tmv_update == NULL or tmv_now == NULL", TULO_FN3,
                 tulo_media_name(as->media_type), as->media_id);
    return -1;
  }
  int32_t diff = 0;
  if (tmv_sub_2msec(&as->tmv_update, now, &diff) != 1) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d] tmv_sub_2msec error", TULO_FN3, tulo_media_name(as->media_type),
                 as->media_id);
    return -1;
  }
  if (diff < 0) {
    // The next interval counts from now, not from the old deadline, so a late call does not set
    // off a run of overdue refreshes.
    tmv_add_usec(now, as->interval_us, &as->tmv_update);
    if (refresh != nullptr) *refresh = 1;
  }
  return 1;
}

namespace {

// Bytes per second available for retransmission at total rate `rate`.
int32_t repair_rate(const arq_snd_t* as, uint32_t rate, uint32_t retry_rate, uint32_t parity_rate) {
  // Signed 64-bit because the difference can go below zero before minrate lifts it. For video,
  // half the total less what repairs already use: 400000 with retry 50000 and parity 30000 leaves
  // 120000 bytes/s.
  int64_t r;
  if (as->media_type != TULO_MEDIA_VIDEO)
    r = ARQ_RATE_NOT_VIDEO;
  else
    r = static_cast<int64_t>(rate * 0.5) - (static_cast<int64_t>(retry_rate) + parity_rate);
  if (r < static_cast<int64_t>(as->minrate)) r = as->minrate;
  return tulo_trunc_sat<int32_t>(static_cast<double>(r));
}

}  // namespace

// On the two failures below, the rate, decay and interval are already stored, but num_limit and
// the counters stay as they were.
int32_t arq_update_arqlimit(arq_snd_t* as, uint32_t avg_pktsize, uint32_t rate, uint32_t retry_rate,
                            uint32_t parity_rate, uint32_t interval_us, double ewma) {
  if (as == nullptr) return -1;
  as->rate = repair_rate(as, rate, retry_rate, parity_rate);
  as->ewma_decay = ewma == 0.0 ? ARQ_EWMA_DEFAULT : ewma;
  as->interval_us = interval_us;
  // Written as a negation so that NaN is caught along with negative values; 0.0 was replaced by
  // the default above.
  if (!(as->ewma_decay > 0.0)) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: ewma_decay %3.2f can't calc as->narq.", TULO_FN3,
                 tulo_media_name(as->media_type), as->media_id, as->ewma_decay);
    return -1;
  }
  if (avg_pktsize == 0) {
    // No packet has been measured: keep the limit in force.
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: avg_pktsize 0 can't calc as->narq.", TULO_FN3,
                 tulo_media_name(as->media_type), as->media_id);
    return -1;
  }
  // The limit covers the span the moving average looks back over, not one interval. With 1 s and
  // decay 0.1 that is 10 s; at 120000 bytes/s and 1200-byte packets it allows 1000
  // retransmissions.
  double window_us = static_cast<double>(tulo_trunc_sat<int64_t>(interval_us / as->ewma_decay));
  int32_t n = tulo_trunc_sat<int32_t>(window_us * (static_cast<double>(as->rate) / avg_pktsize) / 1000000.0);
  as->num_limit = n > ARQ_NUM_LIMIT_MIN ? n : ARQ_NUM_LIMIT_MIN;
  as->num_arq = 0;
  as->num_stop = 0;
  return 1;
}

namespace {

// Common end of the refusals: counts the stop and reports it through the media's log callback, if
// there is one. A null now is logged as time zero.
int32_t limit_stop(arq_snd_t* as, const tmv* now, uint16_t seq, int32_t prty, uint32_t nackcnt, uint32_t mode) {
  as->num_stop++;
  if (as->log_cb != nullptr) {
    tmv t{};
    if (now != nullptr) t = *now;
    if (mode == ARQ_MODE_ENTRIES)
      as->log_cb(as->log_ctx,
                 "%ld.%06ld ########   rcv nack %u cnt %u prty %d limit %d stop %d arq %d -> stop ######\n",
                 static_cast<long>(t.sec), static_cast<long>(t.usec), seq, nackcnt, prty, as->num_limit,
                 as->num_stop, as->num_arq);
    else
      as->log_cb(as->log_ctx, "%ld.%06ld ########   rcv nack %u prty %d limit %d stop %d arq %d -> stop ######\n",
                 static_cast<long>(t.sec), static_cast<long>(t.usec), seq, prty, as->num_limit, as->num_stop,
                 as->num_arq);
  }
  return TULO_LIMIT;
}

}  // namespace

int32_t arq_check_arqlimit(arq_snd_t* as, const tmv* now, uint16_t seq, int32_t prty, uint32_t nackcnt) {
  if (as == nullptr) return -1;
  // A spent count alone does not refuse. The NACK must also request many packets, and with entries
  // the packet must have been asked for 3 to 9 times; a first or second request, or a tenth, still
  // passes.
  bool limited = as->num_arq >= as->num_limit && as->req_num >= ARQ_REQ_NUM_LIMIT &&
                 (as->mode == ARQ_MODE_BITRUN || (nackcnt >= 3 && nackcnt <= 9));
  if (!limited) return 1;
  return limit_stop(as, now, seq, prty, nackcnt, as->mode);
}

// Same count and request-size tests without the nackcnt condition, whatever mode the state is in.
int32_t arq_check_arqlimit_run(arq_snd_t* as, const tmv* now, uint16_t seq) {
  if (as == nullptr) return -1;
  if (as->num_arq < as->num_limit || as->req_num < ARQ_REQ_NUM_LIMIT) return 1;
  return limit_stop(as, now, seq, 0, 0, ARQ_MODE_BITRUN);
}

// Refills the byte budget for the time since the last call, at the rate repairs may use now. It
// holds at most window_us worth of that rate, but never less than ARQ_REPAIR_BKT_MIN.
void arq_refill_repair(arq_snd_t* as, const tmv* now, const arq_repair_rates_t& rates, uint32_t window_us) {
  if (as == nullptr || now == nullptr) return;
  int64_t r = std::max<int32_t>(repair_rate(as, rates.total, rates.retry, rates.parity), 0);
  if (as->media_type == TULO_MEDIA_VIDEO && rates.max > 0) {
    // What the media sends besides retransmissions; the min keeps the unsigned subtraction from
    // wrapping. With max 500000, sent 420000 and retry 50000, others is 370000, so repairs may use
    // 130000 bytes/s if that beats the estimate above.
    const int64_t others = static_cast<int64_t>(rates.sent) - std::min(rates.retry, rates.sent);
    r = std::max<int64_t>(r, static_cast<int64_t>(rates.max) - others);
  }
  // At 130000 bytes/s, a 200000 us window gives 26000 bytes, and 10000 us of elapsed time adds
  // 1300.
  const int64_t depth = std::max<int64_t>(ARQ_REPAIR_BKT_MIN, r * window_us / 1000000);
  if (as->repair_time.sec == 0 && as->repair_time.usec == 0) {
    as->repair_bytes = depth;
  } else {
    int32_t el = 0;
    // Time that stands or runs backwards adds nothing.
    if (tmv_sub_2usec(now, &as->repair_time, &el) != 1)
      as->repair_bytes = depth;  // longer ago than a difference holds
    else if (el > 0)
      as->repair_bytes += r * el / 1000000;
  }
  // Also cuts bytes saved up earlier when the rate, and with it the depth, has dropped.
  as->repair_bytes = std::min(as->repair_bytes, depth);
  as->repair_time = *now;
}

// Takes nothing from the budget, so several checks before one arq_use_repair all see the same
// balance.
int32_t arq_check_repair(arq_snd_t* as, const tmv* now, uint16_t seq, uint32_t bytes) {
  if (as == nullptr) return -1;
  if (as->repair_bytes >= static_cast<int64_t>(bytes)) return 1;
  return limit_stop(as, now, seq, 0, 0, ARQ_MODE_BITRUN);
}

// The balance is signed and may go below zero when a send was not checked first; later refills pay
// the debt off before checks pass again.
void arq_use_repair(arq_snd_t* as, uint32_t bytes) {
  if (as != nullptr) as->repair_bytes -= bytes;
}
