// Shared settings of a session (`ses_db`): one block in the session record,
// reached by every media and the connection through p_ses_db. Session init
// and the start-channel handler write it; everything else reads it. tuCtrM
// only, apart from the words tuFecE reads while it sends (the MCU table,
// the loss emulation), which change only between a media's start and stop.
#pragma once

#include <cstdint>

#include "tulo/rtp/rtcprecv.h"
#include "tulo/rtp/tulo_cond_conf.h"
#include "tulo_common_lin.h"

struct pktbuflist_t;
struct logpkt_t;
struct logplot_t;
struct ratectl_cmn_t;
struct tulo_session_t;

constexpr uint32_t TULO_SES_TICK_WORDS = 4;
constexpr uint32_t TULO_SES_MCU_ROW = 16;
constexpr uint32_t TULO_SES_DIR_SIZE = 256;
// MCU table entries of a video media.
constexpr uint8_t TULO_MCU_LOCAL = 254;  // this connection encodes / decodes the stream itself
constexpr uint8_t TULO_MCU_NONE = 255;   // not forwarded

// Per media index: the tick record of connection 0.
struct tulo_ses_tick_t {
  uint32_t sec;          // seconds since start
  uint32_t nopkt_sec;    // seconds without packets
  uint32_t nortp_sec;    // seconds without RTP packets
  uint32_t rcv_word;
};

// The host's "no debug log at all": stored as 0, or as an unsigned level it
// would turn on the plots and the packet logs.
constexpr uint32_t TULO_TESTMODE_NO_LOG = 0xFFFFFFFFu;

struct tulo_ses_db_t {
  tulo_ses_tick_t tick[TULO_MEDIA_MAX];
  uint32_t tos[TULO_MEDIA_MAX];
  uint32_t bl_disable_ssrc_check;
  uint32_t testmode;  // plots from 2, packet logs from 3; never TULO_TESTMODE_NO_LOG
  uint32_t arc_mode;
  // Loss emulation ratio x (2^32 - 1), 0 off; also called the connection's
  // loss-emulation probability on the send path.
  uint32_t test_loss_value;
  uint32_t log_intval_s;
  uint32_t syc_iso;
  uint32_t bl_ipv6;
  uint32_t session_ready;
  pktbuflist_t* p_pktbuflist;
  uint8_t ses_mcu_tbl[TULO_MEDIA_MAX][TULO_SES_MCU_ROW];  // byte 0 send, byte 1 receive entry of connection 0
  tulo_obj_t shm;  // packet-ring object {tulo_shm_t*, size}
  // Never assigned (nothing calls ratectl_cmn_init): a running instance has no shared ARC record.
  tulo_obj_t* p_ratectl_cmn;  // {ratectl_cmn_t array, element size}, one per connection
  tulo_session_t* p_self;
  uint32_t test_loss_mode;  // 1 random drop
  uint32_t bl_burst;
  uint32_t burst_word;
  uint16_t media_word[TULO_MEDIA_MAX];  // configuration order
  uint8_t n_media;
  char conf_dir[TULO_SES_DIR_SIZE];
  char conf_dir2[TULO_SES_DIR_SIZE];
  logpkt_t* p_logpkt;
  logplot_t* p_logplot;
  uint32_t bl_srtp;
  uint32_t bl_bonding;  // RTCP interval and media-sync period 100 ms instead of 300 ms
  uint32_t flg_sndrcv;  // bit 0 send, bit 1 receive
  // List-write switch, inverted so a zeroed block has it on: 1 makes frame
  // assembly write a frame packet by packet instead of as one list. No
  // session sets it.
  uint32_t bl_pktlist_write_off;
  uint32_t bl_link_rtt_sel;  // FEC channel state from each media's best link instead of the running maximum (0)
  // The instance's RTCP receive callback table and condition settings,
  // refreshed at each media start (rtcprecv_init_cond_conf).
  rtcprecv_cb_tbl_t rtcp_cb_tbl;
  tulo_cond_conf_t cond_conf;
};
