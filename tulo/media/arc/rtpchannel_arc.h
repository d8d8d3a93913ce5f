// ARC channel glue: binds the ARC sender (rc_snd_t) to a sending media.
// Creates and frees it with the media's QoS start and stop, reads the rate
// keys of condition.conf into the instance's settings, feeds every rate
// report (RTCP APP subtype 2) and, in CARC mode, every RR to the rate
// computation, passes PSFB receive acknowledgements on and runs the report
// time-out. After a report it derives the connection-wide rate, applies it
// through snd_set_total_rate, raises host event 12, writes the rate plot
// line and, for a media with other links, updates the RTT and loss
// sub-conditions and runs the channel-condition classifier. The entry
// points take typed arguments and return their results, in place of
// size-checked descriptors (docs/ARCHITECTURE.md, "Typed calls").
//
// Threads: tuCtrM only; ARC takes no lock. Host event 12 is raised with no
// lock held here. Log tag TU_RARC; an ARC slot of another size is logged
// under TU_COMM and treated as empty.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tulo/runtime/tmv.h"
#include "tulo_common_lin.h"

struct media_qos_fin_prm_t;
struct media_qos_init_prm_t;
struct rtpchannel_fb_prm_t;
struct rtpchannel_psfb_ack_prm_t;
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

// Media start and the ARC switch-on: 1, or -1 when the ARC object cannot
// be made (an unknown mode, no memory).
[[nodiscard]] int32_t rtpchannel_arc_init(const media_qos_init_prm_t& prm);
// Frees the ARC object prm.arc names and empties that slot.
void rtpchannel_arc_fin(const media_qos_fin_prm_t& prm);
// One rate report or RR: the shaping rate the caller applies (bytes/s;
// the measured send rate without an ARC object), -1 for a record without
// a media.
[[nodiscard]] int32_t rtpchannel_arc_rcv_feedback(const rtpchannel_fb_prm_t& fb);
// 1, or -1 without an ARC object.
[[nodiscard]] int32_t rtpchannel_arc_rcv_psfb_ack(const rtpchannel_psfb_ack_prm_t& p);
void rtpchannel_arc_chk_timeout(tulo_media_t* m, const tmv& now);
// When the report time-out check can next act (rc_snd_timeout_due): 1 with
// *due, 0 for none (no ARC object, or nothing to time out).
[[nodiscard]] int32_t rtpchannel_arc_timeout_due(tulo_media_t* m, tmv* due);
// The media's max_rate and min_rate into its ARC object.
void rtpchannel_arc_set_maxminrate(tulo_media_t* m);
// rate: the maximum, bytes/s, with the media's min_rate.
void rtpchannel_arc_set_maxrate(tulo_media_t* m, uint32_t rate);
// Getters: arc is the media's ARC slot (snd.p_arc). 1 when written, -1
// (nothing written) without an ARC object.
[[nodiscard]] int32_t rtpchannel_arc_get_values(const tulo_obj_t& arc, uint32_t* rtt_us, double* ls);
[[nodiscard]] int32_t rtpchannel_arc_get_report_value(const tulo_obj_t& arc, uint32_t* rate);
[[nodiscard]] int32_t rtpchannel_arc_get_snd_rate(const tulo_obj_t& arc, uint32_t* rate);
// The newest sequence number acknowledged to ARC, -1 for none or without
// an ARC object.
[[nodiscard]] int32_t rtpchannel_arc_get_ack_seq(const tulo_obj_t& arc);

// The connection-wide rate (step shared by a report and the time-out):
// the smallest non-zero `snd` of the connection's sending media that run
// ARC with bl_wmarc set and are not non-priority nodes, else this media's
// own `snd`; never below the ARC minimum. Also stored in rate_apl.
[[nodiscard]] uint32_t rtpchannel_arc_conn_rate(tulo_media_t* m);
// RTT and loss sub-conditions from the ARC state after a report.
void rtpchannel_arc_update_cond(tulo_media_t* m);
