// ARC sender: turns the far receiver's rate reports into the send rate of
// one sending media. The core keeps the per-report bookkeeping, the RTT
// filters and the report time-out; the seven modes differ only in the three
// handlers installed at creation.
//
// Threads: every operation runs on the session thread; ARC takes no lock.
// The record is plain data so that the channel glue can read and write the
// fields it shares with ARC (rate_apl, bl_wmarc, the RTT filters, ...).
#pragma once

#include <cstdint>

#include "tulo/media/arc/arc_conf.h"
#include "tulo/runtime/ratedb.h"
#include "tulo/runtime/tmv.h"

struct tulo_media_t;
struct rc_snd_t;

// Modes, indexing the mode-name table.
enum : uint32_t {
  ARC_MODE_BMV1 = 0,
  ARC_MODE_WIRED = 1,
  ARC_MODE_WARC = 2,
  ARC_MODE_WMARC = 3,
  ARC_MODE_RRRC = 4,
  ARC_MODE_CARC = 5,
  ARC_MODE_STEP = 6,
  ARC_MODE_NUM = 7,
};

// States of `s`.
enum : uint32_t {
  ARC_S_INIT = 0,
  ARC_S_SLSTART = 1,
  ARC_S_NORMAL = 2,
  ARC_S_CONG = 5,
};

constexpr uint32_t RC_RPT_SIZE = 24;         // the rate report, APP subtype 2
constexpr uint32_t RC_RTCP_INTV_DEF = 33332;  // receiver's default report interval, us
constexpr uint32_t RC_RATE_MIN = 8000;        // lowest `min`, bytes/s
constexpr uint32_t RC_RTT_MIN = 100;          // RTT sample limits, us
constexpr uint32_t RC_RTT_MAX = 5000000;
constexpr uint32_t RC_PKT_SIZE_DEF = RATEDB_DEF_PKTSIZE;
constexpr uint32_t RC_NO_RATE = 0xFFFFFFFFu;  // rc_snd_calc_rate: no new rate
constexpr uint32_t RC_HIST_NUM = 30;
constexpr uint32_t RC_SMP_NUM = 1024;
constexpr uint32_t RC_CONF_PATH_SIZE = 256;

// Byte offsets in the 24-byte rate report (big-endian fields).
enum : uint32_t {
  RC_RPT_OFF_NAME = 0,     // "ARC\0", not checked by the parser
  RC_RPT_OFF_VALUE = 4,    // receiver value, handed to the host unchanged
  RC_RPT_OFF_SEQ = 8,      // u16 sequence number of the last packet received
  RC_RPT_OFF_HOLD = 10,    // u16 us from that packet's arrival to the report
  RC_RPT_OFF_RATE = 12,    // u32 received rate, bytes/s
  RC_RPT_OFF_LOSS = 16,    // u32 loss event rate x 1e6
  RC_RPT_OFF_RATE_LIM = 20,  // u32 rate limit requested by the receiver, 0 none
};

// Handler slots. calc_rate returns 1 when `snd` holds the new rate; s is the
// report's packet size (at least 1000). chk_timeout returns 1 when nothing
// changed, 0 when it lowered the rate; frame_intv is in us or -1.
using rc_calc_rate_fn = int32_t (*)(rc_snd_t* rc, uint32_t rate_act, uint32_t s, const tmv* now);
using rc_chk_timeout_fn = int32_t (*)(rc_snd_t* rc, const tmv* now, int32_t frame_intv);
using rc_update_rtt_fn = void (*)(rc_snd_t* rc);

struct ratectl_cmn_t;

// One per sending media that runs ARC. Rates in bytes/s, times in us.
struct rc_snd_t {
  uint32_t mode;
  uint32_t s;
  uint32_t conn;
  uint32_t rtt;  // latest sample, 100..5,000,000
  uint32_t rtt_f2;
  uint32_t rtt_f8;
  uint32_t rtt_f32;
  uint32_t rtt_f256;
  uint32_t rtt_in;
  uint32_t snd;  // the send rate, result of every calculation
  uint32_t max;
  uint32_t tmax;  // sum of `max` over the two joined media, 0 alone
  uint32_t min;   // never below RC_RATE_MIN
  uint32_t init;
  uint32_t pp;  // "pp threshold" rate, 0 for none
  uint32_t rate_act;
  uint32_t dlt;
  uint32_t dlt_d;
  double ls;
  double ls_s;
  double ls_m;
  double pl_lng;
  double pl_rvr;
  double pl_rvr_avg;
  uint32_t b_ls;
  uint8_t rpt[RC_RPT_SIZE];  // last report exactly as received
  uint32_t rtcp_intv;
  tmv tmv_last_rtcp_app;
  tmv tmv_last_timeout;
  int32_t last_rcv_seq;  // -1 for none
  uint32_t buftime;
  rc_calc_rate_fn calc_rate;
  rc_chk_timeout_fn chk_timeout;
  rc_update_rtt_fn update_rtt;
  uint32_t rcv;
  uint32_t rcv_prev;
  uint32_t rcv_m;
  uint32_t cnt_max;
  uint32_t rtt_min;
  uint32_t cnt_rtt_min;

  // Mode work area.
  // WIRED: rate_act of the last reports, newest first.
  uint32_t hist_on;
  uint32_t hist[RC_HIST_NUM];
  // WARC, WMARC, CARC.
  uint32_t rtt_max;
  uint32_t cnt_rtt_max;
  uint32_t rtt_hi;
  uint32_t bl_cong;
  uint32_t th_cong_start;
  uint32_t th_tgt;
  uint32_t th_cong_end;
  uint32_t th_big2;
  uint32_t th_big;
  tmv tmv_hold;
  double ls_prev;
  uint32_t rtt_smp[RC_SMP_NUM];  // RTT samples / 4
  uint32_t smp_cnt;
  uint32_t smp_idx;
  uint32_t smp_sum;
  uint32_t rate_ar;
  uint32_t rate_cong0;
  uint32_t rate_sm;
  uint32_t rate_apl;  // written by the channel glue
  float act_ratio;
  uint32_t lr_mode;
  uint32_t lr_rate;
  int32_t chw;
  tmv tmv_rpt;
  uint32_t bl_wmarc;  // read by the channel glue
  uint32_t rate_bw;
  tmv tmv_ack;
  // STEP.
  uint32_t bl_step_up;

  tmv tmv_mode;
  double ls_own;
  uint32_t rate_cap;
  double cwnd;
  uint32_t pkt_size;
  uint32_t rate_shp;
  uint32_t rate_cod;
  uint32_t queue_delay;
  char conf_path[RC_CONF_PATH_SIZE];
  uint32_t out_intv;
  uint32_t out_last;
  uint32_t rapid_intv;
  uint32_t rapid_last;
  ratectl_cmn_t* cmn;
  tulo_media_t* media;
  uint8_t m;
  uint8_t mtype;
  arc_conf_t conf;  // this sender's arc.conf values
};

struct ratectl_cmn_ent_t {
  uint32_t used;
  rc_snd_t* rc;
};

// `arc_common`: joins the ARC senders of one connection. The common record
// is a byte copy of slot 0's sender carrying the connection's totals; ARC
// never runs its handlers.
struct ratectl_cmn_t {
  uint8_t reserved[12];
  uint32_t common_on;
  rc_snd_t* common;
  ratectl_cmn_ent_t ent[4];
};

// "BMV1", "WIRED", ...; "?" outside the table.
[[nodiscard]] const char* rc_snd_mode_name(uint32_t mode);

// Creation and release (session thread). id: media index in the low byte,
// media type in the high byte. The tuning file conf_name ("arc.conf" when
// null or empty) is read as given when absolute, else only from conf_dir
// (null or empty: none, the defaults).
[[nodiscard]] rc_snd_t* rc_snd_init(uint32_t mode, uint32_t max, uint32_t min, uint32_t init, int32_t log_on,
                                    ratectl_cmn_t* cmn, uint16_t id, uint32_t conn, const char* conf_dir,
                                    const char* conf_name);
void rc_snd_fin(rc_snd_t* rc);

// The report's last received sequence number (0..65535), or -1 for a
// payload that is not 24 bytes (the record is then unchanged).
[[nodiscard]] int32_t rc_snd_parse_rtcpapp(rc_snd_t* rc, const uint8_t* payload, uint32_t size);

// One report: the new rate, or RC_NO_RATE.
uint32_t rc_snd_calc_rate(rc_snd_t* rc, const tmv* now, const tmv* sendtime, uint32_t rate_act, int32_t other_rcv,
                          uint32_t pkt_size, uint32_t queue_delay, uint32_t buftime, int32_t cond_flag, double loss,
                          double pl_rvr);

// The time-out check: 1 when nothing changed, 0 when the rate was lowered.
int32_t rc_snd_chk_timeout(rc_snd_t* rc, const tmv* now, uint16_t* last_seq, float fps);
// When rc_snd_chk_timeout can next act: 1 with *due (it acts once the
// clock is past it, give or take the millisecond rounding of the mode's
// own check), 0 when it cannot act until a report or a send changes the
// state.
[[nodiscard]] int32_t rc_snd_timeout_due(const rc_snd_t* rc, float fps, tmv* due);

// A PSFB receive acknowledgement: CARC's result, -1 in every other mode.
// `now` is the arrival time; null reads the library clock.
[[nodiscard]] int32_t rc_snd_rcv_psfb_ack(rc_snd_t* rc, uint32_t inflight, uint32_t count, int32_t rtt_us, uint32_t seq,
                                          const tmv* now = nullptr);

// 0xFFFFFFFF leaves a value unchanged.
void rc_snd_set_maxminrate(rc_snd_t* rc, uint32_t max, uint32_t min);
void rc_snd_set_own_loss(rc_snd_t* rc, double ls_own);

// Accessors: -1 (nothing written) for a null handle or output.
int32_t rc_snd_get_rtt_loss(const rc_snd_t* rc, uint32_t* rtt, double* ls);
int32_t rc_snd_get_rpt_rate(const rc_snd_t* rc, uint32_t* rate);
int32_t rc_snd_get_snd_rate(const rc_snd_t* rc, uint32_t* rate);
int32_t rc_snd_get_last_seq(const rc_snd_t* rc, uint32_t* seq);
int32_t rc_snd_get_rpt_loss(const rc_snd_t* rc, double* loss);

// Used by the mode handlers.
void rc_snd_update_total(rc_snd_t* rc);
void rc_snd_pp_restrict(rc_snd_t* rc, double factor);

// Operations nothing in the library calls.
[[nodiscard]] ratectl_cmn_t* ratectl_cmn_init();
int32_t ratectl_cmn_reset(ratectl_cmn_t* cmn);
void ratectl_cmn_fin(ratectl_cmn_t* cmn);
int32_t rc_snd_reset(rc_snd_t* rc, int32_t ret, uint32_t pp, uint32_t rtt, int32_t both);
void rc_snd_clear(rc_snd_t* rc);
void rc_snd_set_report(rc_snd_t* rc, uint32_t intv, uint32_t rate, uint32_t rtt, double loss);
void rc_snd_print_state(const rc_snd_t* rc);
