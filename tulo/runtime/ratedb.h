// Rate statistics. The packet paths add counts on every packet; the media's
// periodic task turns them into smoothed rates once per interval. Rates are
// bytes per second.
//
// ratedb_snd_t: the byte counters are added to by the send path on the
// controller thread and on the FEC thread, and read-and-cleared by the
// periodic computation on the controller thread, so they are atomics. Every
// other field belongs to the controller thread.
// ratedb_rcv_t: controller thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "tulo/runtime/tmv.h"

constexpr int32_t RATEDB_MIN_INTVAL_US = 4000;
constexpr int32_t RATEDB_FIRST_INTVAL_US = 33367;
constexpr uint32_t RATEDB_LOSS_TIMEOUT_US = 4 * 33367;
constexpr uint32_t PKTSIZE_MAX = 1500;
// Bytes of one packet where no size is measured yet, and the packet size
// the rate control, the parity estimate and the ARQ budget count with.
constexpr uint32_t RATEDB_DEF_PKTSIZE = 1406;

struct ratedb_snd_t {
  std::atomic<int32_t> bytes_data;  // -1 = no byte yet
  std::atomic<int32_t> bytes_retry;
  std::atomic<int32_t> bytes_parity;
  std::atomic<int32_t> bytes_other;
  std::atomic<int32_t> bytes_pad;
  int32_t rate_data;
  int32_t rate_retry;
  int32_t rate_parity;
  int32_t rate_other;
  int32_t rate_pad;
  int32_t rate_data_bt;
  int32_t rate_retry_bt;
  int32_t rate_parity_bt;
  double loss;
  double loss_smooth;
  tmv t_calc;  // start of the current interval; written by the first add, then by the computation
  tmv t_loss;
  double loss2;
  double loss2_smooth;
  uint32_t loss_timeout_us;
  uint32_t first;
  uint32_t loss_known;
  uint32_t r_buftime_us;
  uint32_t last_intval_us;
  double w_bt;
  // Orders the first add (which starts the interval) between the two
  // sending threads; taken only while bytes_data is -1.
  std::mutex start_mtx;
};

struct ratedb_rcv_t {
  int32_t bytes;  // -1 = no packet yet
  uint32_t lost;
  uint32_t received;
  int32_t rate_short;
  int32_t rate_long;
  double loss;
  double loss_short;
  double loss_long;
  tmv t_rate;
  tmv t_loss;
  uint32_t bytes_a;  // counted apart by the receive path (FEC bytes)
  int32_t rate_a_short;
  int32_t rate_a_long;
  uint32_t bytes_b;  // counted apart by the receive path (duplicate bytes)
  int32_t rate_b_short;
  int32_t rate_b_long;
  double dec_loss;
  uint32_t dec_rcv_prev;
  uint32_t dec_lost_prev;
  uint32_t dec_recovered_prev;
  double dec_frame_loss;
  uint32_t dec_frm_prev;
  uint32_t dec_frm_lost_prev;
  uint32_t avg_pktsize;
  uint32_t rcv_buftime_us;
  uint32_t target_rate;
  uint32_t data_rate;
  uint32_t target_smooth;
  uint32_t ts_first_del;
  uint32_t del_pkt_num;
  uint32_t del_frm_num;
  float sndloss;
};

// Smoothing weight for an interval of intval_us against time constant
// tc_us: intval / tc clamped to 0.001..0.5.
[[nodiscard]] double ratedb_weight(double intval_us, double tc_us);

// Send database
[[nodiscard]] ratedb_snd_t* ratedb_snd_init();
void ratedb_snd_reset(ratedb_snd_t* db);
void ratedb_snd_fin(ratedb_snd_t* db);
void ratedb_snd_add_sndbyte(ratedb_snd_t* db, uint32_t n);
void ratedb_snd_add_retrybyte(ratedb_snd_t* db, uint32_t n);
void ratedb_snd_add_paritybyte(ratedb_snd_t* db, uint32_t n);
void ratedb_snd_add_otherbyte(ratedb_snd_t* db, uint32_t n);
void ratedb_snd_add_padbyte(ratedb_snd_t* db, uint32_t n);
void ratedb_snd_set_parity_rate(ratedb_snd_t* db, int32_t rate);
void ratedb_snd_set_loss_timeout(ratedb_snd_t* db, uint32_t intval_us);
[[nodiscard]] int32_t ratedb_snd_set_r_buftime_us(ratedb_snd_t* db, uint32_t us);
// Controller thread. Returns rate_data + rate_other.
[[nodiscard]] int32_t ratedb_snd_calc_sndrate(ratedb_snd_t* db, const tmv* now);
// Controller thread: bytes were counted and the last calculation (or the
// first byte) lies at least age_us before now.
[[nodiscard]] bool ratedb_snd_calc_stale(const ratedb_snd_t* db, const tmv* now, int32_t age_us);
void ratedb_snd_update_lossratio(ratedb_snd_t* db, const tmv* now, double loss, double loss2);

// Receive database
[[nodiscard]] ratedb_rcv_t* ratedb_rcv_init();
void ratedb_rcv_reset(ratedb_rcv_t* db);
void ratedb_rcv_fin(ratedb_rcv_t* db);
void ratedb_rcv_add_pkt(ratedb_rcv_t* db, uint32_t size, int32_t lost);
// Returns rate_long.
[[nodiscard]] int32_t ratedb_rcv_calc_rcvrate(ratedb_rcv_t* db, const tmv* now);
double ratedb_rcv_calc_declossratio(ratedb_rcv_t* db, uint32_t received, uint32_t lost, uint32_t recovered);
double ratedb_rcv_calc_decframelossratio(ratedb_rcv_t* db, uint32_t frames, uint32_t lost_frames);
void ratedb_rcv_set_targetrate(ratedb_rcv_t* db, uint32_t target, uint32_t data_rate);
void ratedb_rcv_add_delinfo(ratedb_rcv_t* db, uint32_t ts, uint32_t packets, uint32_t frames);
void ratedb_rcv_clear_delinfo(ratedb_rcv_t* db);
