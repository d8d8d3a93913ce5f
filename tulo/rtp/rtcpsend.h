// RTCP sending of a media: every built compound goes into the shaper's
// RTCP queue or straight to the RTCP channel; PSFB feedback (PLI, FIR,
// receive acknowledgement, ROC request and answer) with its rate limits;
// and the sender-report state of a sending media, which ties the encoder
// task's 24,576,000 Hz counter to the SRs through a counter-to-NTP
// converter shared by the media of one connection (one NTP timeline for
// audio and video), keeping the lsr of the last 16 reports for the round
// trips and the lsr checks of received report blocks. The shaper's RTCP
// queueing is a typed call that returns its result (docs/ARCHITECTURE.md,
// "Typed calls").
//
// Threads: everything runs on tuCtrM. rtcpsend_pkt_w_shaper takes the
// media's the send lock (through the sender's enqueue_rtcp door) and must be
// called without it. Log tag TU_CSND_.
#pragma once

#include <cstdint>

#include "tulo/runtime/tmv.h"
#include "tulo/runtime/tulo_util.h"

struct tulo_media_t;

constexpr uint32_t RTCPSEND_PKT_SIZE = 1470;  // buffer of every compound built here
constexpr uint32_t RTCPSEND_ECNT_NUM = 16;    // SR ring entries
constexpr uint32_t RTCPSEND_ECNT_RATE = 24576000;  // encoder counter, Hz

// SR state words.
enum : uint32_t {
  RTCPSEND_SR_IDLE = 0,
  RTCPSEND_SR_REQUESTED = 2,  // 0x30005 sent, its answer 0x10005 is outstanding
};

// Sender-report record of one connection, shared by its sending media.
// Made and freed by the connection object.
struct sr_cmn_t {
  uint8_t connect_id;
  cntntp64_t* p_cntntp;  // made at the first valid counter answer of any media; null until then
  uint32_t ref_cnt;      // SR states attached
};

// One SR ring entry.
struct ecnt_info_t {
  uint32_t valid;
  uint64_t ecnt;  // encoder counter
  uint32_t rtp_ts;
  uint32_t prev_rtp_ts;  // the timestamp the slot held before
  tmv time;              // local time of the answer; zero none
  uint32_t lsr;          // middle 32 bits of the counter's NTP time
};

// SR state of one sending media (snd.p_sr).
struct tulo_sr_state_t {
  uint8_t media_id;
  uint8_t media_type;
  uint8_t connect_id;
  uint32_t state;  // RTCPSEND_SR_*
  ecnt_info_t ecnt_info[RTCPSEND_ECNT_NUM];
  uint32_t ecnt_info_idx;  // newest entry
  uint32_t ecnt_info_num;  // entries filled, at most 16
  sr_cmn_t* p_cmn;
  uint32_t cnt_rate;
  uint32_t bl_sent_lsr;  // an lsr has been noted
  uint32_t sent_lsr;
  tulo_ratelimit_t lsr_rl;  // "Bad RTCP_RR's lsr" lines
};

// Sending. pkt must point to a buffer of at least RTCPSEND_PKT_SIZE bytes
// (protection writes the SRTCP trailer behind the compound). hint is not
// passed on; bl_protected 1: the compound is already SRTCP-protected.
// Shaper mode >= 1 with an RTCP queue: queued (the queue's 1 or -1);
// otherwise sent at once: 1 when bytes left, -1 (also while no remote
// RTCP address is known). -1 for a media with no active side.
[[nodiscard]] int32_t rtcpsend_pkt_w_shaper(tulo_media_t* m, uint8_t* pkt, uint32_t len, uint32_t hint,
                                            uint32_t bl_protected);

// PSFB feedback: kind 1 PLI, 2 FIR, 3 receive acknowledgement (prms {seq,
// count}), 4 application feedback with app_type 0 ROC request or 1 ROC
// answer (prms {seq, ROC}). Only a receiving media may send, except the
// ROC answer. PLI/FIR wait (PSFB interval offset + smoothed RTT) after the
// previous one, ROC requests max(100 ms, RTT); a PLI/FIR of a video media
// marks it and its same-type links as waiting for the IDR picture.
// 1 sent; -1 refused, suppressed or failed; kind 3: the send result.
[[nodiscard]] int32_t rtcpsend_psfb_pkt(tulo_media_t* m, uint32_t kind, uint32_t app_type, const uint32_t* prms);

// Connection record: made by connection init, freed (with its converter)
// by connection fin.
[[nodiscard]] sr_cmn_t* rtcpsend_sr_cmn_init(uint8_t connect_id);
void rtcpsend_sr_cmn_fin(sr_cmn_t* cmn);

// SR state of a sending media, made by media start with the connection's
// record (p_conn_arrays->p_sr_cmn) and stored in m->snd.p_sr: 1, or -1
// (nothing stored). A state already there is freed first.
[[nodiscard]] int32_t rtcpsend_sr_init(tulo_media_t* m, sr_cmn_t* cmn);
// Frees the state made by rtcpsend_sr_init; the caller clears snd.p_sr.
// The last state of a connection frees its converter, so the next start
// makes a new one.
void rtcpsend_sr_fin(tulo_sr_state_t* sr);

// The SR cycle. At every report time (1 ms media event): asks the encoder
// task for a {counter, RTP timestamp} pair (0x30005) when idle. 1 asked,
// 0 one is outstanding or the media has no SR state, -1 the send failed.
[[nodiscard]] int32_t rtcpsend_sr_req_ecnt(tulo_media_t* m);
// Whether the media's request is outstanding. Until its answer comes a
// report time has nothing to do but move on by an interval, so the media
// keeps no timer for it: rtcpsend_sr_catch_up moves it on when the media
// runs (or the answer comes) as the timer would have at each report time.
[[nodiscard]] bool rtcpsend_sr_waiting(const tulo_media_t* m);
void rtcpsend_sr_catch_up(tulo_media_t* m, const tmv* now);
// The encoder task's answer (0x10005 handler): valid 0 returns to idle and
// brings the next report forward to now; otherwise the pair goes into the
// ring and, with a request outstanding, the SR compound is built and sent.
// No SR leaves without the connection's converter. 1 sent, 0 nothing to
// send, -1 a build or send failure.
[[nodiscard]] int32_t rtcpsend_sr_w_ecnt(tulo_media_t* m, uint32_t rtp_ts, uint64_t ecnt, int32_t valid);

// Counter to NTP through the connection's converter: 1, or -1 (logged,
// nothing written) without state, record, out or converter.
[[nodiscard]] int32_t rtcpsend_cnt2ntp(const tulo_sr_state_t* sr, uint64_t ecnt, ntp64_t* out);
// The NTP time, extrapolated to now, of the SR whose lsr is given (the
// newest when none matches): the sender-time provider of the RTCP session.
// 1 (0 written while no answer came yet), -1.
[[nodiscard]] int32_t rtcpsend_get_sr_ntp(const tulo_sr_state_t* sr, ntp64_t* out, uint32_t lsr);
// The lsr of a received report block: accepted when not older than the
// last one noted (serial arithmetic), else logged (rate-limited); it
// becomes sent_lsr in both cases and *bl_valid is 1. 1, or -1 for nulls.
[[nodiscard]] int32_t rtcpsend_check_rr_lsr(tulo_sr_state_t* sr, uint32_t lsr, uint32_t* bl_valid);
// Forgets the noted lsr (a new peer SSRC or CNAME). 1, or -1.
int32_t rtcpsend_reset_sent_lsr(tulo_sr_state_t* sr);
// The sending SRTP stream's rollover counter and sequence into the RTCP
// session for the next APP_ST_ROC: 1, or -1.
[[nodiscard]] int32_t rtcpsend_set_roc_from_stream(tulo_media_t* m);
