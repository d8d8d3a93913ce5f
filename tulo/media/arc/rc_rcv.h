// ARC receiver half: counts a received stream, estimates the loss event
// rate by the average loss interval method and builds the 24-byte rate
// report that the sender's parser reads. Nothing in the send-only library
// creates one; it is the far end of every rate-control test, and the glue
// reads a paired receiver's loss estimate through rc_rcv_get_ploss.
#pragma once

#include <cstdint>

#include "tulo/media/arc/rc_snd.h"
#include "tulo/runtime/tmv.h"

constexpr int32_t RC_PPL_N = 8;         // intervals averaged
constexpr int32_t RC_PPL_SLOTS = 17;    // interval slots (the first n + 1 used)

// The loss estimator.
struct rc_ppl_t {
  double p;  // last loss event rate, 0..0.5
  double spare;
  double i_mean;  // weighted mean interval of the last recomputation
  double w_tot;   // its weight sum
  int32_t n;
  float w[RC_PPL_N];
  float df;  // history discount factor
  int32_t intv[RC_PPL_SLOTS];  // loss intervals in packets, circular
  int32_t k;                   // slot of the open interval
  tmv tmv_win;                 // end of the current loss-event window
  uint32_t win_us;
  int32_t loss_events;
  uint32_t bl_recalc;
};

enum : uint32_t {
  RC_RCV_S_NEW = 0,
  RC_RCV_S_RUNNING = 2,
  RC_RCV_S_FIRST = 4,  // first report due
};

struct rc_rcv_t {
  uint32_t mode;
  uint32_t state;
  rc_ppl_t ppl;
  uint32_t rtt;
  uint8_t rpt[RC_RPT_SIZE];  // "ARC\0" from creation on
  tmv tmv_next;
  uint32_t rpt_intv;
  uint32_t rpt_intv0;
  uint32_t rate_lim;
  tmv tmv_rate_lim;
  uint32_t rate_ovr;
};

[[nodiscard]] rc_rcv_t* rc_rcv_init(uint32_t mode, uint32_t intv);
void rc_rcv_fin(rc_rcv_t* rr);
void rc_rcv_reset(rc_rcv_t* rr, uint32_t intv);
void rc_rcv_set_rtt(rc_rcv_t* rr, uint32_t rtt);
// One received packet; gap is its sequence distance from the previous one.
void rc_rcv_add_packet(rc_rcv_t* rr, int32_t gap, const tmv* now);
// 1 when a report is due now.
[[nodiscard]] int32_t rc_rcv_chk_report(rc_rcv_t* rr, const tmv* now);
// Fills `rpt`. `now` is when the report is built; null reads the library clock.
void rc_rcv_make_rtcpapp(rc_rcv_t* rr, uint32_t value, uint16_t last_seq, const tmv* arrival, uint32_t rate,
                         const tmv* now = nullptr);
[[nodiscard]] double rc_ppl_calc(rc_ppl_t* ppl);
[[nodiscard]] double rc_rcv_get_ploss(const rc_rcv_t* rr);
