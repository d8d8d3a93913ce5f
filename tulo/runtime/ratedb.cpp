/*
 * Turns byte and packet counts into smoothed rates and loss ratios, for a sender and for a
 * receiver. Adds pile up in counters; a calculation divides them by the time since the one before,
 * blends the result into running averages and starts the counters again from zero. A main byte
 * counter of -1 means nothing was counted yet, and the first add then starts the clock. The
 * sender's counters are atomic, so adds may run beside a calculation; the receiver's fields are
 * plain, so its callers must keep its calls from overlapping.
 */
#include "tulo/runtime/ratedb.h"

#include <climits>
#include <cstdlib>
#include <new>

#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_util.h"
#include "tulo_common_lin.h"

namespace {

constexpr const char* TAG = "TU_RECVDB";
constexpr const char* TAG_ALLOC = "TU_RATEDB";
constexpr double TC_1S = 1000000.0;
constexpr double TC_033 = 330000.0;

bool tmv_is_set(const tmv& t) { return t.sec != 0 || t.usec != 0; }

// Interval in microseconds; a difference out of range counts as the
// largest interval, which gives every weight its cap.
int32_t intval_us(const tmv* now, const tmv* then, const char* err_line) {
  int32_t us = 0;
  if (tmv_sub_2usec(now, then, &us) < 0) {
    dblog_printf(TAG, DBLOG_ERR, "%s", err_line);
    return INT_MAX;
  }
  return us;
}

// Moves v towards v_new by the share w: with w 0.25, v_new 1000 and v 600 the result is 700.
int32_t smooth_i32(double w, double v_new, int32_t v) { return tulo_trunc_sat<int32_t>(w * v_new + (1.0 - w) * v); }

// Bytes over the interval as a rate; the product is formed first so that
// whole rates come out exact.
int32_t per_sec(int64_t bytes, int32_t us) { return tulo_trunc_sat<int32_t>(static_cast<double>(bytes) * 1e6 / us); }

// A counter that wrapped past INT32_MAX within one interval counts as full.
int64_t taken(std::atomic<int32_t>& c) {
  // Reading and zeroing are one atomic step, so an add that races with it lands in this interval
  // or the next and is not lost.
  int32_t v = c.exchange(0, std::memory_order_relaxed);
  return v < 0 ? INT32_MAX : v;
}

// Relaxed order is enough for a plain sum. Atomic signed addition wraps without undefined
// behaviour, and taken() handles a negative result.
void add_count(std::atomic<int32_t>& c, uint32_t n) {
  c.fetch_add(static_cast<int32_t>(n), std::memory_order_relaxed);
}

void snd_clear(ratedb_snd_t* db) {
  db->bytes_retry.store(0, std::memory_order_relaxed);
  db->bytes_parity.store(0, std::memory_order_relaxed);
  db->bytes_other.store(0, std::memory_order_relaxed);
  db->bytes_pad.store(0, std::memory_order_relaxed);
  db->rate_data = db->rate_retry = db->rate_parity = db->rate_other = db->rate_pad = 0;
  db->rate_data_bt = db->rate_retry_bt = db->rate_parity_bt = 0;
  db->loss = db->loss_smooth = db->loss2 = db->loss2_smooth = 0.0;
  db->t_calc = tmv{0, 0};
  db->t_loss = tmv{0, 0};
  // A reset also drops what ratedb_snd_set_loss_timeout and ratedb_snd_set_r_buftime_us stored, so
  // both have to be set again after it.
  db->loss_timeout_us = RATEDB_LOSS_TIMEOUT_US;
  db->first = 1;
  db->loss_known = 0;
  db->r_buftime_us = 0;
  db->last_intval_us = 0;
  db->w_bt = 0.0;
  // Stored last with release: a thread that reads this -1 with acquire also sees the fields
  // cleared above.
  db->bytes_data.store(-1, std::memory_order_release);
}

void rcv_clear(ratedb_rcv_t* db) {
  *db = ratedb_rcv_t{};
  db->bytes = -1;
  db->avg_pktsize = RATEDB_DEF_PKTSIZE;
}

// A long rate of 0 counts as no history, and both averages then restart at half the sample: 80000
// gives 40000 and 40000. With w1 0.1 the next sample of 80000 moves the long one to 44000.
void rcv_rate(double w1, double w033, int32_t x, int32_t* rate_long, int32_t* rate_short) {
  if (*rate_long == 0) {
    *rate_long = *rate_short = tulo_trunc_sat<int32_t>(0.5 * x);
  } else {
    *rate_long = smooth_i32(w1, x, *rate_long);
    *rate_short = smooth_i32(w033, x, *rate_short);
  }
}

// Loss share num / (den_extra + num) of two count deltas, kept in 0..1
// whatever the counts do.
double loss_share(int64_t num, int64_t den_extra) {
  // 2 lost beside 8 received gives 2 / 10 = 0.2. The floor of 1 avoids a division by zero when
  // both deltas are 0 or a negative num cancels the rest.
  int64_t den = den_extra + num;
  if (den < 1) den = 1;
  double r = static_cast<double>(num) / static_cast<double>(den);
  return r < 0.0 ? 0.0 : (r > 1.0 ? 1.0 : r);
}

}  // namespace

// Weight of a new sample: the interval's share of the time constant, kept in 0.001..0.5 so that a
// sample never outweighs the history. 33000 us over 330000 gives 0.1; 200000 would give 0.61 and
// is cut to 0.5.
double ratedb_weight(double intval_us, double tc_us) {
  if (tc_us <= 0.0) return 0.5;
  double w = intval_us / tc_us;
  if (w >= 0.5) return 0.5;
  return w < 0.001 ? 0.001 : w;
}

ratedb_snd_t* ratedb_snd_init() {
  // Created with new, not calloc, because the atomics and the mutex need their constructors;
  // ratedb_snd_fin must therefore use delete.
  auto* db = new (std::nothrow) ratedb_snd_t{};
  if (db == nullptr) {
    dblog_printf(TAG_ALLOC, DBLOG_ERR, "ratedb_snd_init: ratedb_snd_t malloc error");
    return nullptr;
  }
  snd_clear(db);
  return db;
}

void ratedb_snd_reset(ratedb_snd_t* db) {
  if (db != nullptr) snd_clear(db);
}

void ratedb_snd_fin(ratedb_snd_t* db) { delete db; }

void ratedb_snd_add_sndbyte(ratedb_snd_t* db, uint32_t n) {
  if (db == nullptr) return;
  // The check without the lock keeps later adds cheap. The second one under the lock stops a
  // thread that lost the race from setting t_calc again and wiping bytes already counted.
  if (db->bytes_data.load(std::memory_order_acquire) == -1) {
    std::lock_guard<std::mutex> lk(db->start_mtx);
    if (db->bytes_data.load(std::memory_order_relaxed) == -1) {
      // first is still 1 from the creation or reset.
      tmv_get(&db->t_calc);
      db->bytes_data.store(0, std::memory_order_release);
    }
  }
  add_count(db->bytes_data, n);
}

// Does not start the clock: bytes counted here before the first ratedb_snd_add_sndbyte wait for
// the first calculation after it.
void ratedb_snd_add_retrybyte(ratedb_snd_t* db, uint32_t n) {
  if (db != nullptr) add_count(db->bytes_retry, n);
}
void ratedb_snd_add_paritybyte(ratedb_snd_t* db, uint32_t n) {
  if (db != nullptr) add_count(db->bytes_parity, n);
}
void ratedb_snd_add_otherbyte(ratedb_snd_t* db, uint32_t n) {
  if (db != nullptr) add_count(db->bytes_other, n);
}
void ratedb_snd_add_padbyte(ratedb_snd_t* db, uint32_t n) {
  if (db != nullptr) add_count(db->bytes_pad, n);
}

// Replaces the average itself, so the next calculation blends its measured parity rate into this
// value.
void ratedb_snd_set_parity_rate(ratedb_snd_t* db, int32_t rate) {
  if (db != nullptr) db->rate_parity = rate;
}

void ratedb_snd_set_loss_timeout(ratedb_snd_t* db, uint32_t intval_us) {
  if (db == nullptr) return;
  // Four intervals without a report count as silence: 5000000 us gives 20 s. The 64-bit product
  // keeps a large interval from wrapping into a short timeout.
  uint64_t t = 4ull * intval_us;
  db->loss_timeout_us = t > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(t);
}

int32_t ratedb_snd_set_r_buftime_us(ratedb_snd_t* db, uint32_t us) {
  if (db == nullptr) return -1;
  // Zero is refused because a stored 0 means that no buffer time is set and switches the _bt
  // averages off.
  if (us == 0) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: r_buftime == 0", TULO_FN3);
    return -1;
  }
  db->r_buftime_us = us;
  return 1;
}

int32_t ratedb_snd_calc_sndrate(ratedb_snd_t* db, const tmv* now) {
  if (db == nullptr || now == nullptr) return 0;
  // bytes_data leaves -1 only after the first add has set t_calc; the
  // acquire pairs with that add's release.
  if (db->bytes_data.load(std::memory_order_acquire) == -1) return db->rate_data + db->rate_other;
  int32_t us = intval_us(now, &db->t_calc, "ratedb_snd_calc_sndrate: tmv_sub_2usec error -> intval_us = MAX_INT");
  // Too short an interval would give wild rates. Counters and t_calc stay as they are, so the
  // bytes count in a later call; the first interval has a minimum of its own.
  if (us < RATEDB_MIN_INTVAL_US || (db->first == 1 && us < RATEDB_FIRST_INTVAL_US))
    return db->rate_data + db->rate_other;
  db->first = 0;
  double w = ratedb_weight(us, TC_033);
  // 50000 bytes in 200000 us make 250000 per second; with weight 0.5 an average of 150000 then
  // moves to 200000.
  int32_t r_data = per_sec(taken(db->bytes_data), us);
  int32_t r_retry = per_sec(taken(db->bytes_retry), us);
  int32_t r_parity = per_sec(taken(db->bytes_parity), us);
  int32_t r_other = per_sec(taken(db->bytes_other), us);
  int32_t r_pad = per_sec(taken(db->bytes_pad), us);
  db->rate_data = smooth_i32(w, r_data, db->rate_data);
  db->rate_retry = smooth_i32(w, r_retry, db->rate_retry);
  db->rate_parity = smooth_i32(w, r_parity, db->rate_parity);
  db->rate_other = smooth_i32(w, r_other, db->rate_other);
  db->rate_pad = smooth_i32(w, r_pad, db->rate_pad);
  // A second set of averages, from the same samples, follows the buffer time: 1000000 us gives a
  // time constant of 300000, so an interval of 30000 weighs 0.1.
  if (db->r_buftime_us != 0) {
    double w_bt = ratedb_weight(us, 0.3 * db->r_buftime_us);
    db->w_bt = w_bt;
    db->last_intval_us = static_cast<uint32_t>(us);
    db->rate_data_bt = smooth_i32(w_bt, r_data, db->rate_data_bt);
    db->rate_retry_bt = smooth_i32(w_bt, r_retry, db->rate_retry_bt);
    db->rate_parity_bt = smooth_i32(w_bt, r_parity, db->rate_parity_bt);
  }
  db->t_calc = *now;
  if (db->loss_known == 1 && tmv_is_set(db->t_loss)) {
    int32_t d = intval_us(&db->t_calc, &db->t_loss, "ratedb_snd_calc_sndrate: tmv_sub_2use error");
    // The test for d > 0 comes before the cast, since a negative age would turn into a huge
    // unsigned one and expire the loss at once.
    if (d > 0 && static_cast<uint32_t>(d) > db->loss_timeout_us) {
      dblog_printf(TAG, DBLOG_WARNING, "ratedb_snd_calc_sndrate: no packet loss infomation for %d[ms]. no receiver?",
                   static_cast<int32_t>(db->loss_timeout_us / 1000));
      db->loss_smooth = 0.0;
      db->loss2_smooth = 0.0;
      // Makes the next report replace the averages instead of being blended with the zeros.
      db->loss_known = 0;
    }
  }
  // Retry, parity and padding bytes are not part of the returned rate.
  return db->rate_data + db->rate_other;
}

bool ratedb_snd_calc_stale(const ratedb_snd_t* db, const tmv* now, int32_t age_us) {
  if (db == nullptr || now == nullptr) return false;
  // As in the calculation: t_calc is valid once bytes_data has left -1.
  if (db->bytes_data.load(std::memory_order_acquire) == -1) return false;
  int32_t us = 0;
  // A time difference that cannot be expressed counts as stale.
  return tmv_sub_2usec(now, &db->t_calc, &us) < 0 || us >= age_us;
}

void ratedb_snd_update_lossratio(ratedb_snd_t* db, const tmv* now, double loss, double loss2) {
  if (db == nullptr || now == nullptr) return;
  int32_t us = 0;
  if (db->loss_known != 0)
    us = intval_us(now, &db->t_loss, "ratedb_snd_update_lossratio: tmv_sub_2usec error -> intval_us = MAX_INT");
  db->loss = loss;
  db->loss2 = loss2;
  // The first report, one after a timeout and those before the first rate calculation are taken
  // unsmoothed. Later ones are weighted by the time since the last report: after 165000 us, 0.20
  // moves an average of 0.10 to 0.15.
  if (db->first == 1 || db->loss_known == 0) {
    db->loss_smooth = loss;
    db->loss2_smooth = loss2;
    db->loss_known = 1;
  } else {
    double w = ratedb_weight(us, TC_033);
    db->loss_smooth = w * loss + (1.0 - w) * db->loss_smooth;
    db->loss2_smooth = w * loss2 + (1.0 - w) * db->loss2_smooth;
  }
  db->t_loss = *now;
}

ratedb_rcv_t* ratedb_rcv_init() {
  // Paired with free in ratedb_rcv_fin, which runs no destructor, so the struct must not gain
  // members that need one.
  auto* db = static_cast<ratedb_rcv_t*>(calloc(1, sizeof(ratedb_rcv_t)));
  if (db == nullptr) {
    dblog_printf(TAG_ALLOC, DBLOG_ERR, "ratedb_rcv_init: ratedb_rcv_t malloc error");
    return nullptr;
  }
  rcv_clear(db);
  return db;
}

void ratedb_rcv_reset(ratedb_rcv_t* db) {
  if (db == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: ratedb_rcv_t handler is null", "ratedb_rcv_reset");
    return;
  }
  rcv_clear(db);
}

void ratedb_rcv_fin(ratedb_rcv_t* db) { free(db); }

void ratedb_rcv_add_pkt(ratedb_rcv_t* db, uint32_t size, int32_t lost) {
  if (db == nullptr) return;
  // The first packet starts the clock, and its own bytes count in that first interval.
  if (db->bytes == -1) {
    db->bytes = 0;
    tmv_get(&db->t_rate);
  }
  db->bytes = static_cast<int32_t>(static_cast<uint32_t>(db->bytes) + size);
  db->received++;
  // At most 64 losses per packet: a sequence jump beyond that is a restart
  // of the stream, not loss.
  db->lost += static_cast<uint32_t>(lost < 0 ? 0 : (lost > 64 ? 64 : lost));
}

int32_t ratedb_rcv_calc_rcvrate(ratedb_rcv_t* db, const tmv* now) {
  if (db == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: ratedb_rcv_t handler is null", "ratedb_rcv_calc_rcvrate");
    return 0;
  }
  if (now == nullptr || db->bytes == -1) return db->rate_long;
  int32_t us = intval_us(now, &db->t_rate, "ratedb_rcv_calc_rcvrate: tmv_sub_2usec error -> intval_us = MAX_INT");
  if (us < RATEDB_MIN_INTVAL_US) return db->rate_long;
  double w1 = ratedb_weight(us, TC_1S);
  double w033 = ratedb_weight(us, TC_033);
  // Read back as unsigned, matching the sum in ratedb_rcv_add_pkt, so a count above INT32_MAX
  // keeps its value.
  uint32_t bytes = static_cast<uint32_t>(db->bytes);
  rcv_rate(w1, w033, per_sec(bytes, us), &db->rate_long, &db->rate_short);
  // Moves on even when nothing arrived, so a silent interval measures as rate 0 and pulls the
  // averages down.
  db->t_rate = *now;

  // t_loss is first set further down, so the first interval with packets leaves the average size
  // at its default. Later, 12000 bytes in 10 packets with w1 0.1 move an average of 1000 to 1020.
  if (db->received != 0 && tmv_is_set(db->t_loss)) {
    uint32_t a = bytes / db->received;
    if (db->avg_pktsize != 0) a = tulo_trunc_sat<uint32_t>(w1 * a + (1.0 - w1) * db->avg_pktsize);
    db->avg_pktsize = a;
    if (a > PKTSIZE_MAX) {
      dblog_printf(TAG, DBLOG_ERR, "%s byte_ave_pktsize %u over PKTSIZE_MAX %d nrcv %d -> set DEF %d",
                   "ratedb_calc_rcv_pktsize", a, PKTSIZE_MAX, db->received, RATEDB_DEF_PKTSIZE);
      db->avg_pktsize = RATEDB_DEF_PKTSIZE;
    }
  }

  uint64_t total = static_cast<uint64_t>(db->received) + db->lost;
  if (total == 0) {
    db->loss *= 0.5;  // decays while nothing arrives
  } else {
    // 5 lost beside 95 received give 0.05. Both counts restart together, so the ratio covers just
    // the packets since the last one.
    db->loss = static_cast<double>(db->lost) / static_cast<double>(total);
    db->t_loss = *now;
    db->lost = 0;
    db->received = 0;
  }
  db->loss_short = w033 * db->loss + (1.0 - w033) * db->loss_short;
  db->loss_long = w1 * db->loss + (1.0 - w1) * db->loss_long;

  rcv_rate(w1, w033, per_sec(db->bytes_a, us), &db->rate_a_long, &db->rate_a_short);
  rcv_rate(w1, w033, per_sec(db->bytes_b, us), &db->rate_b_long, &db->rate_b_short);
  db->bytes = 0;
  db->bytes_a = 0;
  db->bytes_b = 0;
  return db->rate_long;
}

// Takes running totals and works on their growth since the last call. From 100 received, 10 lost,
// 4 recovered to 190, 22, 6: 12 - 2 = 10 stay lost, and 10 / (90 + 10) = 0.1.
double ratedb_rcv_calc_declossratio(ratedb_rcv_t* db, uint32_t received, uint32_t lost, uint32_t recovered) {
  if (db == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: ratedb_rcv_t handler is null", "ratedb_rcv_calc_declossratio");
    return 0.0;
  }
  if (received > db->dec_rcv_prev) {
    // Signed 64-bit, since more may be recovered than newly lost; loss_share turns the negative
    // result into 0.
    int64_t unrecovered = (static_cast<int64_t>(lost) - db->dec_lost_prev) -
                          (static_cast<int64_t>(recovered) - db->dec_recovered_prev);
    db->dec_loss = loss_share(unrecovered, static_cast<int64_t>(received) - db->dec_rcv_prev);
    db->dec_rcv_prev = received;
    db->dec_lost_prev = lost;
    db->dec_recovered_prev = recovered;
  } else if (received < db->dec_rcv_prev) {
    // A total that went back means the counting restarted. The bases go to 0, so the next growing
    // total is measured from zero.
    db->dec_loss = 0.0;
    db->dec_rcv_prev = db->dec_lost_prev = db->dec_recovered_prev = 0;
  } else {
    // Nothing new was received: the ratio halves, and losses reported now move into the base and
    // do not enter a later ratio.
    db->dec_lost_prev = lost;
    db->dec_recovered_prev = recovered;
    db->dec_loss *= 0.5;
  }
  return db->dec_loss;
}

double ratedb_rcv_calc_decframelossratio(ratedb_rcv_t* db, uint32_t frames, uint32_t lost_frames) {
  if (db == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: ratedb_rcv_t handler is null", "ratedb_rcv_calc_decframelossratio");
    return 0.0;
  }
  if (frames > db->dec_frm_prev) {
    db->dec_frame_loss = loss_share(static_cast<int64_t>(lost_frames) - db->dec_frm_lost_prev,
                                    static_cast<int64_t>(frames) - db->dec_frm_prev);
    db->dec_frm_prev = frames;
    db->dec_frm_lost_prev = lost_frames;
  } else if (frames < db->dec_frm_prev) {
    db->dec_frame_loss = 0.0;
    db->dec_frm_prev = db->dec_frm_lost_prev = 0;
  } else {
    // With no new frames, any newly lost one means that all were lost; otherwise the ratio drops
    // to 0 at once instead of halving.
    db->dec_frame_loss = lost_frames > db->dec_frm_lost_prev ? 1.0 : 0.0;
    db->dec_frm_lost_prev = lost_frames;
  }
  return db->dec_frame_loss;
}

void ratedb_rcv_set_targetrate(ratedb_rcv_t* db, uint32_t target, uint32_t data_rate) {
  if (db == nullptr) return;
  db->target_rate = target;
  db->data_rate = data_rate;
  // While the smoothed target is above the data rate it moves 1 % per call, whatever the time
  // between calls: 1000000 with a target of 500000 becomes 995000. Otherwise it jumps to the
  // target.
  if (db->target_smooth != 0 && db->target_smooth > data_rate)
    db->target_smooth = tulo_trunc_sat<uint32_t>(0.99 * db->target_smooth + 0.01 * target);
  else
    db->target_smooth = target;
}

void ratedb_rcv_add_delinfo(ratedb_rcv_t* db, uint32_t ts, uint32_t packets, uint32_t frames) {
  if (db == nullptr) return;
  // Keeps the timestamp of the first deletion since the last clear. A call with 0 packets leaves
  // the count at 0, so the next call sets the timestamp again.
  if (db->del_pkt_num == 0) db->ts_first_del = ts;
  db->del_pkt_num += packets;
  db->del_frm_num += frames;
}

void ratedb_rcv_clear_delinfo(ratedb_rcv_t* db) {
  if (db == nullptr) return;
  db->ts_first_del = 0;
  db->del_pkt_num = 0;
  db->del_frm_num = 0;
}
