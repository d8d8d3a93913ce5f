// Handlers of the ARC modes and the helpers they share with the sender core.
// Internal to tulo/media/arc; everything runs on the session thread.
#pragma once

#include <cstdint>
#include <limits>

#include "tulo/media/arc/rc_snd.h"
#include "tulo_common_lin.h"

inline constexpr const char* RC_TAG = "TU_ARC_S";

// "A", "V", "F", "W" by media type; "C" for the common record.
[[nodiscard]] const char* rc_type_name(const rc_snd_t* rc);

// Rates in log lines: kbit/s (bytes x 8 / 1000, unsigned) and Mbit/s.
constexpr uint32_t rc_kbps(uint32_t bytes) { return static_cast<uint32_t>(static_cast<uint64_t>(bytes) * 8 / 1000); }
constexpr double rc_mbps(uint32_t bytes) { return static_cast<double>(bytes) * 8 / 1e6; }
// Bytes/s as bit/s for the "%d bps" lines (wraps like the 32-bit field it prints).
constexpr uint32_t rc_bps(uint32_t bytes) { return bytes * 8u; }

constexpr bool rc_tmv_zero(const tmv& t) { return t.sec == 0 && t.usec == 0; }

// num / den in single precision without a division by zero: 0 / 0 gives
// 1.0 (no information, no change) and x / 0 gives +infinity, which every
// caller bounds.
inline float rc_ratio(float num, float den) {
  if (den == 0.0f) return num == 0.0f ? 1.0f : std::numeric_limits<float>::infinity();
  return num / den;
}

// The TCP-friendly throughput (bytes/s) for packet size s, RTT in us and loss
// ratio p, with both roots taken by the five-step tulo_sqrtf.
[[nodiscard]] uint32_t rc_tfrc_rate(uint32_t s, uint32_t rtt_us, double p);

// Core defaults: RTT filter and report time-out.
void rc_snd_update_rtt(rc_snd_t* rc);
int32_t rc_snd_chk_rtcp_timeout(rc_snd_t* rc, const tmv* now, int32_t frame_intv);
// The receive-rate maximum tracker of the default filter (also WARC's).
void rc_snd_track_rcv_max(rc_snd_t* rc);

// BMV1 and RRRC
int32_t rc_bmv1_calc_rate(rc_snd_t* rc, uint32_t rate_act, uint32_t s, const tmv* now);
int32_t rc_rrrc_calc_rate(rc_snd_t* rc, uint32_t rate_act, uint32_t s, const tmv* now);
// WIRED
int32_t rc_wired_calc_rate(rc_snd_t* rc, uint32_t rate_act, uint32_t s, const tmv* now);
// STEP
int32_t rc_step_calc_rate(rc_snd_t* rc, uint32_t rate_act, uint32_t s, const tmv* now);
// WARC and WMARC
int32_t rc_warc_calc_rate(rc_snd_t* rc, uint32_t rate_act, uint32_t s, const tmv* now);
int32_t rc_warc_chk_timeout(rc_snd_t* rc, const tmv* now, int32_t frame_intv);
void rc_warc_update_rtt(rc_snd_t* rc);
int32_t rc_wmarc_calc_rate(rc_snd_t* rc, uint32_t rate_act, uint32_t s, const tmv* now);
int32_t rc_wmarc_chk_timeout(rc_snd_t* rc, const tmv* now, int32_t frame_intv);
// The first report of WARC, WMARC and CARC: the initial rate, RTTs raised
// to the floor, the mode's first state, and three seconds' grace before
// the time-out may act.
void rc_leave_init(rc_snd_t* rc, const tmv* now, uint32_t state);

// The running ratio of sending to measured sending, bounded to 1.0 .. 5.0;
// a is the gain when the ratio rises.
void rc_update_act_ratio(rc_snd_t* rc, float q, float a_up);
// CARC
int32_t rc_carc_calc_rate(rc_snd_t* rc, uint32_t rate_act, uint32_t s, const tmv* now);
int32_t rc_carc_chk_timeout(rc_snd_t* rc, const tmv* now, int32_t frame_intv);
void rc_carc_update_rtt(rc_snd_t* rc);
// The coder's queue-delay thresholds (us) from the buffer time and RTT.
void rc_carc_delay_th(const rc_snd_t* rc, int64_t* th_up, int64_t* th_low);
int32_t rc_carc_rcv_psfb_ack(rc_snd_t* rc, uint32_t inflight, uint32_t count, int32_t rtt_us, const tmv* now);
// Adds one RTT sample (us) to the ring of CARC and WARC and returns the
// ring's mean and deviation (both us, "m4" and "sd").
void rc_rtt_smp_add(rc_snd_t* rc, uint32_t sample, uint32_t* m4, uint32_t* sd);
