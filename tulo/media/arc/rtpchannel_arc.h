// ARC channel glue: binds the ARC sender (rc_snd_t) to a sending media.
// Creates and frees it with the media's QoS start and stop, reads the rate
// keys of condition.conf into the instance's settings, feeds every rate
// report (RTCP APP subtype 2) and, in CARC mode, every RR to the rate
// computation, passes PSFB receive acknowledgements on and runs the report
// time-out. After a report it derives the connection-wide rate, applies it
// through snd_set_total_rate, raises host event 12, writes the rate plot
// line and, for a media with other links, updates the RTT and loss
// sub-conditions and runs the channel-condition classifier.
//
// Threads: tuCtrM only; ARC takes no lock. Host event 12 is raised with no
// lock held here. Log tag TU_RARC; descriptor checks under TU_COMM.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tulo/runtime/tmv.h"
#include "tulo_common_lin.h"

struct tulo_media_t;

// Host event 12: the values of the rate report just received, host order.
struct rtpchannel_arc_ev_info_t {
  uint32_t value;     // report offset 4
  uint16_t seq;       // report offset 8
  uint16_t hold;      // report offset 10
  uint32_t rate;      // report offset 12
  uint32_t zero;
  double loss;        // report offset 16 / 1,000,000
  uint32_t rate_lim;  // report offset 20
  uint32_t rtt_us;    // ARC's rtt before this report
};
static_assert(sizeof(rtpchannel_arc_ev_info_t) == 32);
static_assert(offsetof(rtpchannel_arc_ev_info_t, loss) == 16);
static_assert(offsetof(rtpchannel_arc_ev_info_t, rtt_us) == 28);

// rtpchannel_arc_chk_timeout.
struct rtpchannel_arc_timeout_prm_t {
  tulo_media_t* media;
  const tmv* now;
};

// rtpchannel_arc_set_maxrate.
struct rtpchannel_arc_rate_prm_t {
  tulo_media_t* media;
  uint32_t rate;  // the maximum, bytes/s
};

// Getters: arc is the media's ARC descriptor (snd.p_arc); out a uint32_t*
// (report value, send rate) or an int32_t* (acknowledged sequence number).
struct rtpchannel_arc_get_prm_t {
  tulo_obj_t* arc;
  void* out;
};
struct rtpchannel_arc_values_prm_t {
  tulo_obj_t* arc;
  uint32_t* rtt_us;
  double* ls;
};

// obj: media_qos_init_prm_t. Works only while status is 1; a failed
// creation sets it to -1. Returns 1.
int32_t rtpchannel_arc_init(tulo_obj_t* obj);
// obj: media_qos_fin_prm_t. Frees the ARC object its arc names. Returns 1.
int32_t rtpchannel_arc_fin(tulo_obj_t* obj);
// obj: rtpchannel_fb_prm_t; its rate becomes the shaping rate. Returns 1.
int32_t rtpchannel_arc_rcv_feedback(tulo_obj_t* obj);
// obj: rtpchannel_psfb_ack_prm_t. -1 without an ARC object, else 1.
int32_t rtpchannel_arc_rcv_psfb_ack(tulo_obj_t* obj);
// obj: rtpchannel_arc_timeout_prm_t. Returns 1.
int32_t rtpchannel_arc_chk_timeout(tulo_obj_t* obj);
// When the report time-out check can next act (rc_snd_timeout_due): 1 with
// *due, 0 for none (no ARC object, or nothing to time out).
int32_t rtpchannel_arc_timeout_due(tulo_media_t* m, tmv* due);
// obj: the tulo_media_t. Returns 1.
int32_t rtpchannel_arc_set_maxminrate(tulo_obj_t* obj);
// obj: rtpchannel_arc_rate_prm_t. Returns 1.
int32_t rtpchannel_arc_set_maxrate(tulo_obj_t* obj);
// 1 (nothing written without an ARC object); get_ack_seq -1 then.
int32_t rtpchannel_arc_get_values(tulo_obj_t* obj);
int32_t rtpchannel_arc_get_report_value(tulo_obj_t* obj);
int32_t rtpchannel_arc_get_snd_rate(tulo_obj_t* obj);
int32_t rtpchannel_arc_get_ack_seq(tulo_obj_t* obj);

// The connection-wide rate (step shared by a report and the time-out):
// the smallest non-zero `snd` of the connection's sending media that run
// ARC with bl_wmarc set and are not non-priority nodes, else this media's
// own `snd`; never below the ARC minimum. Also stored in rate_apl.
uint32_t rtpchannel_arc_conn_rate(tulo_media_t* m);
// RTT and loss sub-conditions from the ARC state after a report.
void rtpchannel_arc_update_cond(tulo_media_t* m);
