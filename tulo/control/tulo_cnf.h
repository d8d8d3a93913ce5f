// The configuration record of one library instance ("tulo_cnf") and its
// defaults. The interface objects build it on their stack for every start
// (zero, tulo_lib_main_set_default, the host's parameters) and the library
// start copies it into the instance's context; from then on the main thread,
// the application task and codec initiation read that copy. Log tag TU_COMM.
#pragma once

#include <cstdint>

#include "tulo/runtime/dblog.h"
#include "tulo_common_lin.h"

constexpr uint32_t TULO_MEDIA_NUM = 4;

// QoS switches, in this order in every record that carries them.
enum : uint32_t {
  Q_ARQ = 0,
  Q_FEC = 1,
  Q_ARC = 2,
  Q_SHP = 3,
  Q_SYC = 4,
  Q_PPR = 5,
  QMODE_NUM = 6,
};

// qos[Q_FEC] of a media: its FEC mode, set by the start-channel handling
// from the switch, the media type, qosv and the MCU membership.
enum : uint32_t {
  FEC_QOS_OFF = 0,
  FEC_QOS_DUP = 1,          // audio sent in several copies; video (qosv not 2 to 4) is refused by the FEC start
  FEC_QOS_VIDEO = 2,        // video parity (an MCU member)
  FEC_QOS_VIDEO_MULTI = 3,  // video parity, the encoder's multi-block setting on
  FEC_QOS_BONDED = 4,       // the sync-coupled (MFF) video variants, without and with it
  FEC_QOS_BONDED_MULTI = 5,
};
[[nodiscard]] constexpr bool fec_on(uint32_t q) { return q != FEC_QOS_OFF; }
[[nodiscard]] constexpr bool fec_dup(uint32_t q) { return q == FEC_QOS_DUP; }
// Parity FEC with its headers on the wire (a video mode).
[[nodiscard]] constexpr bool fec_parity(uint32_t q) { return q >= FEC_QOS_VIDEO; }
[[nodiscard]] constexpr bool fec_bonded(uint32_t q) { return q == FEC_QOS_BONDED || q == FEC_QOS_BONDED_MULTI; }
[[nodiscard]] constexpr bool fec_unbonded_parity(uint32_t q) { return q == FEC_QOS_VIDEO || q == FEC_QOS_VIDEO_MULTI; }
[[nodiscard]] constexpr bool fec_multi_block(uint32_t q) {
  return q == FEC_QOS_VIDEO_MULTI || q == FEC_QOS_BONDED_MULTI;
}

// qos[Q_ARC] of a media: ARC_QOS_ON while the media's rate control runs.
enum : uint32_t {
  ARC_QOS_OFF = 0,
  ARC_QOS_ON = 2,
};
[[nodiscard]] constexpr bool arc_on(uint32_t q) { return q == ARC_QOS_ON; }

// fec_mode of the start-channel record (0 .. FEC_MODE_MAX); it chooses the
// renumbering of a media with parity FEC.
enum : uint32_t {
  FEC_MODE_PLAIN = 0,     // plain FEC headers, no renumbering
  FEC_MODE_MARTEN = 1,    // MARTEN renumbering
  FEC_MODE_MARTEN_A = 2,  // MARTEN, with the media's bl_fec_mode_a
  FEC_MODE_MAX = 2,
};

// snd.renumbering of a media.
enum : int32_t {
  SND_RENUM_NONE = -1,       // no parity FEC
  SND_RENUM_OFF = 0,         // plain FEC headers
  SND_RENUM_MARTEN = 1,      // MARTEN: originals renumbered inside the FEC header
  SND_RENUM_MARTEN_MFF = 2,  // MARTEN with the MFF variant (refused by the FEC start)
};
[[nodiscard]] constexpr bool renumbering_on(int32_t r) { return r == SND_RENUM_MARTEN; }
[[nodiscard]] constexpr bool renumbering_marten(int32_t r) {
  return r == SND_RENUM_MARTEN || r == SND_RENUM_MARTEN_MFF;
}

// qosv values: QOSV_OTHER forces every QoS switch off.
constexpr uint32_t QOSV_OTHER = 0;

// Codec ids of the start-channel record and the encoder configuration.
constexpr uint8_t TULO_CODEC_AAC = 11;
constexpr uint8_t TULO_CODEC_H264 = 19;
constexpr uint8_t TULO_CODEC_FECC = 21;

// Host event callback: (user pointer, event id, data, data length, media
// index). Called on library threads; data is valid only during the call;
// the result is ignored.
using tulo_usr_cb_t = int32_t (*)(void* user, uint32_t ev_id, void* data, uint32_t len, uint8_t media_index);

constexpr uint32_t TULO_CNF_TEXT_SIZE = 256;
constexpr uint32_t TULO_CNF_IFNAME_SIZE = 16;
constexpr uint32_t TULO_CNF_CNAME_SIZE = 68;
constexpr uint32_t TULO_CNF_DIR_SIZE = 255;

// Debug-log settings handed unchanged to every encoder task.
struct tulo_dblog_cnf_t {
  uint32_t opt;
  uint32_t prm_b;
  uint32_t prm_c;
  uint32_t prm_d;
  uint32_t prm_e;
  uint32_t prm_f;
  uint32_t prm_g;
  char dir[TULO_CNF_TEXT_SIZE];
  char prefix[TULO_CNF_TEXT_SIZE];
};

// One media entry, indexed by media index.
struct tulo_cnf_media_t {
  uint8_t type;   // 0 audio, 1 video, 2 FECC
  uint8_t codec;  // 11 AAC, 19 H.264
  uint32_t bl_rtp_ts_const_mode;
  int32_t enc_cpuid;  // -1 automatic
  int32_t dec_cpuid;
  uint32_t rtcp_kind;      // 1 gives the start-channel record n_dst 2
  uint32_t srtp_rtp_prm;   // SSRC of the sending SRTP block (0 any)
  uint32_t srtp_rtcp_prm;  // SSRC of the receiving SRTP block
  char cname[TULO_CNF_CNAME_SIZE];  // empty: the transmitter's random CNAME (startchannel.h)
  uint32_t srtp_rtp[4];   // rtp_cipher, rtp_auth, rtcp_cipher, rtcp_auth of the sending block
  uint64_t srtp_rtp_key;  // its num_pkt_key_chg
  uint32_t srtp_rtcp[4];  // the receiving block's choices
  uint64_t srtp_rtcp_key;
};

// Default rotation size of the debug log: with the nine rotated files an
// instance's log holds at most about ten times this.
constexpr int32_t TULO_DBLOG_MAX_SIZE_DEFAULT = 4 * 1024 * 1024;

struct tulo_cnf_t {
  int32_t port_setting_mode;  // port plan for two instances on one host
  int32_t testmode;
  int32_t log_level;
  int32_t log_intval;        // s; 0 or less: 60 (testmode 0) or 10 at start
  uint32_t test_loss_ratio;  // dropped share x 4294967295
  uint8_t n_media;           // 1 to TULO_MEDIA_NUM; the start refuses any other count
  tulo_cnf_media_t media[TULO_MEDIA_NUM];
  char cid0_addr[TULO_CNF_TEXT_SIZE];
  char cid0_mcast_addr[TULO_CNF_TEXT_SIZE];
  char cid0_mcast_if_addr[TULO_CNF_TEXT_SIZE];
  char cid0_mcast_ifname[TULO_CNF_IFNAME_SIZE];
  int32_t local_port[TULO_MEDIA_NUM];        // 0: the socket layer chooses
  int32_t remote_port[TULO_MEDIA_NUM];
  int32_t rtcp_local_port[TULO_MEDIA_NUM];   // -1: RTP port + 1
  int32_t rtcp_remote_port[TULO_MEDIA_NUM];  // -1: RTP port + 1; -2: learned
  uint32_t qosv;
  uint32_t qosconf[QMODE_NUM];  // Q_ARQ .. Q_PPR, 1 on
  uint32_t peer_version;
  uint16_t sig_local_port;   // read by nothing
  uint16_t sig_remote_port;  // read by nothing
  uint32_t bl_mcu_member;
  uint32_t bl_remote;    // 0 a local peer
  uint32_t flg_snd_rcv;  // bit 0 send, bit 1 receive
  char log_dir[TULO_CNF_TEXT_SIZE];
  char log_prefix[TULO_CNF_TEXT_SIZE];
  int32_t dblog_max_size;  // < 0 syslog, 0 no rotation, > 0 rotation size (TULO_DBLOG_MAX_SIZE_DEFAULT)
  uint16_t udplite_cscov;  // 0 plain UDP
  uint32_t buftime;        // ms
  uint32_t buftime_e;      // ms
  uint32_t arc_mode;
  uint8_t fec_mode;
  uint32_t fix_mfrm_num;
  uint32_t shmid;  // 0: the main thread's handle & 0x7FFFFFFF
  uint32_t msg_local_port_begin;
  uint32_t bl_auto_start;
  int32_t tulo_cpuid;
  uint32_t video_bps;
  uint32_t min_bps;
  uint32_t audio_bps;
  uint32_t pktsize;
  uint32_t frame_intval;  // us
  uint32_t width;
  uint32_t height;
  uint32_t enc_prm_a;
  uint32_t enc_prm_b;
  float enc_ratio;
  uint32_t rtp_ts_calc_prm[5];
  uint32_t shp_ref_del;
  float shp_turbo;
  float shp_value;
  uint32_t sock_nonblock;
  uint32_t bl_send_retry;
  int32_t send_timeout_us;  // negative: none
  uint32_t bl_fir_req;
  uint32_t bl_mcu_table;
  uint32_t snd_opt;
  uint32_t reorder_num;
  uint32_t reorder_timeout_ms;
  uint32_t adup_num;
  uint32_t reserved_a;
  uint32_t syn_rtpts_update_intval_ms;
  uint32_t srtp_roc_req;
  uint32_t enc_prm_c;
  uint32_t enc_link_prm[8];
  uint32_t enc_prm_d;
  char conf_dir[TULO_CNF_DIR_SIZE];
  char aux_dir[TULO_CNF_DIR_SIZE];
  tulo_obj_t dblog_cnf;  // {tulo_dblog_cnf_t*, its size}, kept across the defaults
  uint32_t pkt_rcv_check_mode;
  uint32_t nopkt_rcv_notice_time;  // s
  uint32_t bl_enc_flag;
  uint32_t bonding;
  uint32_t bl_dummy;
  void* usr_cb_ctx;
  tulo_usr_cb_t usr_cb;
  uint64_t session_prm_a;  // low word: usr_cb_mask
  ::dblog_print_cb dblog_print_cb;  // replacement print function of the debug log
  ::dblog_ex_cb dblog_ex_cb;        // callback-sink function of the debug log
  void* session_prm_b;     // channel_cb of the RTP/RTCP channels; null: their own
  uint32_t bl_lowrate;
  uint32_t lowrate_prm[5];  // the fifth parameter first, then one to four
};

// All return 1, or -1 for a null record; none allocates.

// The defaults the interface objects start from.
int32_t tulo_lib_main_set_default(tulo_cnf_t* cnf);
// The generic part: zeroes the record (keeping dblog_cnf) and sets the
// mode-independent defaults; fills the dblog_cnf record when it is set.
int32_t tulo_cnf_set_default(tulo_cnf_t* cnf, int32_t port_setting_mode, int32_t testmode, uint8_t n_media);
// Largest port_setting_mode whose ports all fit in 16 bits.
inline constexpr int32_t TULO_CNF_PORT_MODE_MAX = (65535 - 12 - 43000) / 13;
// The port plan of port_setting_mode; -1 leaves the ports alone when the
// mode is outside 0..TULO_CNF_PORT_MODE_MAX.
int32_t tulo_cnf_set_default_ports(tulo_cnf_t* cnf);
[[nodiscard]] int32_t tulo_cnf_set_ipv6_loopback(tulo_cnf_t* cnf);
int32_t tulo_dblog_cnf_set_default(tulo_dblog_cnf_t* dcnf);
