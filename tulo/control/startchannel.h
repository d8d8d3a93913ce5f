// Start-channel record: everything the session side needs to start one side
// of one media, the payload of STARTCHANNEL (0x40001). The main thread writes
// one record per media of connection 0 into the library context once, before
// the session exists (tulo_app_main_set_msg); afterwards only the application
// task changes the header's index and type bytes, flg_sndrcv and
// start_reason, under the context's media_mutex, before each send. The same
// routine fills the MCU (0x40005) and ToS (0x40007) records. Log tag MAIN.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tulo/control/tulo_cnf.h"
#include "tulo/control/tulo_msgid.h"
#include "tulo/rtp/tulo_srtp_prm.h"
#include "tulo/runtime/tulo_msg.h"

constexpr uint32_t STARTCH_CNAME_SIZE = 100;
// A transmitter whose host gives no CNAME gets one of this many random
// bytes (at least 96 bits, RFC 7022) as upper-case hexadecimal text, the
// same for all its media (RFC 3550 6.5.1: receivers bind a participant's
// media by CNAME).
constexpr uint32_t STARTCH_CNAME_RANDOM_BYTES = 12;
constexpr uint32_t STARTCH_TEXT_SIZE = 256;
constexpr uint32_t STARTCH_IFNAME_SIZE = 16;
constexpr uint32_t STARTCH_MAX_PKTSIZE_AUTO = 0xFFFFFFFF;  // no maximum, logged as "auto"

// 432 u32 words, host byte order; text fields zero-terminated and padded.
struct startchannel_param_t {
  tusumsg_cmn_t hdr;  // media index, media type, connection id 0, stream id 0
  uint32_t flg_sndrcv;  // 1 send, 2 receive, set before each send
  uint32_t peer_version;
  uint32_t l_port;
  uint32_t r_port;
  uint32_t rtcp_l_port;
  uint32_t rtcp_r_port;
  char cname[STARTCH_CNAME_SIZE];
  char rmt_addr[STARTCH_TEXT_SIZE];
  char mcast_addr[STARTCH_TEXT_SIZE];
  char mcast_if_addr[STARTCH_TEXT_SIZE];
  char mcast_ifname[STARTCH_IFNAME_SIZE];
  uint32_t codec_type;
  uint32_t hm;
  uint32_t frame_intval;  // us
  uint32_t f_range_id;    // 1 to 4
  uint32_t max_rate;      // bits/s
  uint32_t min_rate;      // bits/s
  uint32_t buftime;       // ms; 0 selects the default of f_range_id
  uint32_t buftime_e;     // ms
  uint32_t max_pktsize;
  uint32_t rtp_pktsize;
  uint32_t snd_opt;
  uint32_t reorder_num;
  uint32_t reorder_timeout_ms;
  uint32_t adup_num;
  uint32_t bl_disable_ssrc_check;
  uint32_t syc_iso;
  uint32_t bl_mcu_member;
  uint32_t sock_nonblock;
  uint32_t bl_send_retry;
  int32_t send_timeout_us;
  uint32_t bl_fir_req;
  uint16_t udplite_cscov;
  uint16_t udplite_pad;
  uint32_t snd_value_a;
  uint32_t snd_value_b;
  uint32_t shp_ref_del;
  float shp_turbo;
  float shp_value;
  uint32_t qosv;
  uint32_t qosconf[QMODE_NUM];
  uint32_t arc_mode;
  uint32_t fec_mode;
  uint32_t fix_mfrm_num;
  uint32_t testmode;
  uint32_t log_intval;
  uint32_t test_loss_ratio;
  uint32_t bl_remote;
  int32_t rtp_pltype;  // -1: the media's default payload type
  uint32_t n_dst;
  char conf_dir[STARTCH_TEXT_SIZE];
  char aux_dir[STARTCH_TEXT_SIZE];
  uint32_t start_reason;  // 1 normal start, 3 restart; set before each send
  uint32_t bl_lowrate;
  uint32_t lowrate_prm[5];  // parameters one to five
  uint32_t pkt_rcv_check_mode;
  uint32_t nopkt_rcv_notice_time;  // s
  uint32_t syn_rtpts_update_intval_ms;
  uint32_t bl_dummy;
  uint32_t srtp_roc_req;
  uint32_t reserved;
  tulo_srtp_prm_t srtp_snd;
  tulo_srtp_prm_t srtp_rcv;
};

#define STARTCH_WORD(field, word) static_assert(offsetof(startchannel_param_t, field) == 4 * (word), #field)
STARTCH_WORD(flg_sndrcv, 1);
STARTCH_WORD(peer_version, 2);
STARTCH_WORD(l_port, 3);
STARTCH_WORD(r_port, 4);
STARTCH_WORD(rtcp_l_port, 5);
STARTCH_WORD(rtcp_r_port, 6);
STARTCH_WORD(cname, 7);
STARTCH_WORD(rmt_addr, 32);
STARTCH_WORD(mcast_addr, 96);
STARTCH_WORD(mcast_if_addr, 160);
STARTCH_WORD(mcast_ifname, 224);
STARTCH_WORD(codec_type, 228);
STARTCH_WORD(hm, 229);
STARTCH_WORD(frame_intval, 230);
STARTCH_WORD(f_range_id, 231);
STARTCH_WORD(max_rate, 232);
STARTCH_WORD(min_rate, 233);
STARTCH_WORD(buftime, 234);
STARTCH_WORD(buftime_e, 235);
STARTCH_WORD(max_pktsize, 236);
STARTCH_WORD(rtp_pktsize, 237);
STARTCH_WORD(snd_opt, 238);
STARTCH_WORD(reorder_num, 239);
STARTCH_WORD(reorder_timeout_ms, 240);
STARTCH_WORD(adup_num, 241);
STARTCH_WORD(bl_disable_ssrc_check, 242);
STARTCH_WORD(syc_iso, 243);
STARTCH_WORD(bl_mcu_member, 244);
STARTCH_WORD(sock_nonblock, 245);
STARTCH_WORD(bl_send_retry, 246);
STARTCH_WORD(send_timeout_us, 247);
STARTCH_WORD(bl_fir_req, 248);
STARTCH_WORD(udplite_cscov, 249);
STARTCH_WORD(snd_value_a, 250);
STARTCH_WORD(snd_value_b, 251);
STARTCH_WORD(shp_ref_del, 252);
STARTCH_WORD(shp_turbo, 253);
STARTCH_WORD(shp_value, 254);
STARTCH_WORD(qosv, 255);
STARTCH_WORD(qosconf, 256);
STARTCH_WORD(arc_mode, 262);
STARTCH_WORD(fec_mode, 263);
STARTCH_WORD(fix_mfrm_num, 264);
STARTCH_WORD(testmode, 265);
STARTCH_WORD(log_intval, 266);
STARTCH_WORD(test_loss_ratio, 267);
STARTCH_WORD(bl_remote, 268);
STARTCH_WORD(rtp_pltype, 269);
STARTCH_WORD(n_dst, 270);
STARTCH_WORD(conf_dir, 271);
STARTCH_WORD(aux_dir, 335);
STARTCH_WORD(start_reason, 399);
STARTCH_WORD(bl_lowrate, 400);
STARTCH_WORD(lowrate_prm, 401);
STARTCH_WORD(pkt_rcv_check_mode, 406);
STARTCH_WORD(nopkt_rcv_notice_time, 407);
STARTCH_WORD(syn_rtpts_update_intval_ms, 408);
STARTCH_WORD(bl_dummy, 409);
STARTCH_WORD(srtp_roc_req, 410);
STARTCH_WORD(reserved, 411);
STARTCH_WORD(srtp_snd, 412);
STARTCH_WORD(srtp_rcv, 422);
#undef STARTCH_WORD
static_assert(sizeof(startchannel_param_t) == 432 * 4);
static_assert(sizeof(startchannel_param_t) == TUMSGID_CNFTULO_STARTCHANNEL_SIZE);

// Default buffer time in ms of each frame-rate class, for a buftime of 0.
constexpr uint32_t STARTCH_DEF_BUFTIME_MS[5] = {0, 150, 220, 320, 1120};

// Frame-rate class of a frame interval in microseconds: below 34482 -> 1,
// below 83333 -> 2, below 200000 -> 3, else 4.
[[nodiscard]] uint32_t tulo_app_get_f_range_id(uint32_t frame_intval_us);

// Fills the MCU and ToS records and the start-channel records of media 0
// to n_media - 1 of connection 0 from the configuration (the context's cnf,
// mcu_info, mcu_table and startch, each TULO_MEDIA_NUM entries). Returns 1;
// -1 for a null argument ("%c%c_%c:%d: obj is NULL"), an n_media above 4,
// no random bytes for the CNAME, or an unknown media type (the records of
// later media stay zero). A media's configured CNAME is used as given; the
// others share one random CNAME per call (STARTCH_CNAME_RANDOM_BYTES). Main
// thread.
int32_t tulo_app_main_set_msg(const tulo_cnf_t* cnf, tulo_mcu_info_t* mcu_info, tulo_mcu_table_t* mcu_table,
                              startchannel_param_t* startch);

// Forces a terminator at the end of every text field of a record received
// in a message, so a handler may read them as strings.
void startchannel_param_terminate_texts(startchannel_param_t* prm);
