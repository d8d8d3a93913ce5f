// RTCP session of one media channel: own sender state and CNAME, the SSRC
// database of up to 32 remote sources, the parse of a received compound
// into database updates and parsed sub-packets, the periodic report
// compound and the APP values sent and received. Created at media start,
// used only on tuCtrM; nothing here locks.
#pragma once

#include <cstdint>

#include "tulo/rtp/rtcp_pkt.h"
#include "tulo/rtp/rtcp_ssrcdb.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tmv.h"
#include "tulo/runtime/tulo_util.h"

constexpr int32_t RTCP_RCV_PKT_SIZE = 1548;
constexpr int32_t RTCP_PKT_INFO_MAX = RTCP_COMPOUND_SUB_MAX;
constexpr uint32_t RTCP_LIFETIME_US = 6600000;  // a source keeps report blocks 6.6 s
constexpr uint32_t TULO_VERSION = 0x03010400;

// Sender-time provider: the current time on the NTP scale of the own SRs
// for a report block carrying `lsr`; 1 on success.
using rtcp_rr_cb_t = int32_t (*)(void* ctx, ntp64_t* out, uint32_t lsr);

// Sender info handed to an SR build: the NTP time and RTP timestamp of one
// instant of the media clock.
struct rtcp_sr_src_t {
  ntp64_t ntp;
  uint32_t rtp_ts;
};

struct rtcp_sender_t {
  ntp64_t ntp;  // of the last sent RTP packet (or of the SR source)
  uint32_t rtp_ts;
  uint32_t pkt_cnt;
  uint32_t octet_cnt;
};

struct rtcp_last_rr_t {
  uint32_t p_ssrc;
  uint8_t f_lost;
  uint32_t c_lost;
  uint32_t em_seq;
  uint32_t jitter;
  uint32_t lsr;
  uint32_t dlsr;
};

struct rtcp_s {
  uint32_t bl_rtp_sent;   // RTP sent since the last report: SR, else RR
  uint32_t bl_sent_once;  // RTP ever sent under the current own SSRC
  uint32_t bl_bye;        // next report ends with a BYE for prev_ssrc
  uint32_t ssrc;
  uint32_t prev_ssrc;
  rtcp_sender_t snd;
  rtcp_sdes_item_t cname;
  rtcp_last_rr_t last_rr;
  uint32_t intval_us;
  r_info_t r_info[RTCP_SSRC_DB_MAX];
  int32_t r_info_num;  // slots ever used; never decreases
  uint8_t rcv_pkt[RTCP_RCV_PKT_SIZE];
  int32_t rcvsize;
  rtcp_pkt_info_t pkt_info[RTCP_PKT_INFO_MAX];
  int32_t pkt_num;
  // What the last compound held.
  uint32_t bl_rcv_sr;
  uint32_t bl_rcv_rr;
  uint32_t bl_rcv_app;
  uint32_t bl_rcv_psfb;
  uint32_t bl_cname_changed;
  rtcp_pkt_info_t* p_sr_pkt;
  rtcp_rr_info_t rr_own;
  uint32_t ts_rate;  // Hz of the received media; 0: no reception statistics
  char name[10];     // "TU_RTCP_A", "_V", "_F"
  uint32_t bl_allow_own;
  // Lines for refused compounds: one a second per kind, however many arrive.
  mutable dblog_sites_t refuse_sites;
  uint32_t peer_ssrc;
  uint32_t bl_peer_ssrc;
  uint8_t fir_seq;
  uint32_t media_type;
  // APP values this side sends.
  uint8_t qos_stat_ver;
  uint32_t tulo_ver;
  uint8_t arq, fec, arc, syn, shp, ppr;
  uint32_t app_rate[2];
  uint32_t ts_first_del;
  uint32_t del_pkt_num;
  uint32_t del_frm_num;
  uint32_t roc;
  uint16_t roc_seq;
  uint32_t app_syc[3];
  // APP values the peer sent in its last report of each kind, kept apart
  // from ours so that nothing received is echoed back as our own.
  uint32_t rcv_app_rate[2];
  uint32_t rcv_app_del[3];
  uint32_t rcv_app_syc[3];
  void* rr_cb_ctx;
  rtcp_rr_cb_t rr_cb;
  uint32_t bl_snd_tulo_ver;
  uint32_t bl_rcv_tulo_ver;
  uint32_t bl_snd_roc;
  uint32_t bl_new_ssrc;
  uint32_t lifetime_init;
};

// Creation and simple accessors.
[[nodiscard]] rtcp_s* rtcp_init(uint32_t ssrc, uint32_t media_type, const char* cname, uint32_t allow_own,
                                uint32_t intval_us);
int32_t rtcp_fin(rtcp_s* s);
int32_t rtcp_set_tsrate(rtcp_s* s, uint32_t rate);
[[nodiscard]] uint32_t rtcp_get_intval(const rtcp_s* s);
[[nodiscard]] int32_t rtcp_set_ssrc(rtcp_s* s, uint32_t ssrc, uint32_t bye);
// The peer's SSRC as learnt from its SR: PLI media SSRC, FIR and FMT 10 FCI.
int32_t rtcp_set_peer_ssrc(rtcp_s* s, uint32_t ssrc);
uint32_t rtcp_get_rr_rtt_max(const rtcp_s* s, uint32_t* rtt, uint32_t* rtt_ewma);
[[nodiscard]] int32_t rtcp_get_smem_info(const rtcp_s* s, uint32_t slot, uint32_t* ssrc, uint32_t* rtt_ewma);
int32_t rtcp_get_last_rr_info(const rtcp_s* s, rtcp_last_rr_t* out);
[[nodiscard]] int32_t rtcp_count_rr_blk(const rtcp_s* s);

// Database.
[[nodiscard]] r_info_t* rtcp_find_ssrc(rtcp_s* s, uint32_t ssrc);
[[nodiscard]] r_info_t* rtcp_insert_ssrc(rtcp_s* s, uint32_t ssrc);
[[nodiscard]] r_info_t* rtcp_find_or_insert_ssrc(rtcp_s* s, uint32_t ssrc);
[[nodiscard]] int32_t rtcp_udate_db_sr(rtcp_s* s, r_info_t* e, const rtcp_sr_info_t* sr, const uint64_t* arrival_ntp,
                                       const tmv* now);
[[nodiscard]] int32_t rtcp_udate_db_rr(rtcp_s* s, r_info_t* e, rtcp_rr_info_t* rr, const ntp64_t* snd_time,
                                       uint32_t reporter);

// Per-packet hooks of the RTP channel.
int32_t rtcp_rtp_sent(rtcp_s* s, uint32_t payload_bytes, uint32_t rtp_ts, uint32_t ssrc);
[[nodiscard]] int32_t rtcp_rtp_recv(rtcp_s* s, uint32_t ssrc, uint32_t rtp_ts, uint16_t seq);

// Parses rcv_pkt / rcvsize: rcvsize on success, -1 malformed, -2 a
// sub-packet carries the own SSRC, -3 one differs from fix_ssrc (when not
// 0), or the sender-time provider's result when that is not 1. A compound
// with more than RTCP_PKT_INFO_MAX sub-packets is refused (-1) rather than
// read in part: what lies past them would be acted on unchecked.
[[nodiscard]] int32_t rtcp_pkt_parse(rtcp_s* s, void* ignored, const ntp64_t* arrival, uint32_t fix_ssrc);

// The periodic compound: its length, 0 when there is nothing to send, -1.
[[nodiscard]] int32_t rtcp_create_report(rtcp_s* s, const rtcp_sr_src_t* sr_src, uint8_t* buf, int32_t room);
// Empty RR, SDES and one APP packet whose payload (a multiple of 4 bytes)
// starts with the APP name: its length or -1.
[[nodiscard]] int32_t rtcp_create_app(rtcp_s* s, uint32_t subtype, const uint8_t* payload, uint32_t size, uint8_t* buf,
                                      int32_t room);
