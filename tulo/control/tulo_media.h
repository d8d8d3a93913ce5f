// Media object: the transport state of one media index of one connection.
// Identity and channels, receive statistics and transport options live at
// the top; the send side (`snd`) and the receive side (`rcv`) are records
// of their own that the stop-channel handler clears on their own
// (tulo_media_snd_clear, through the sender's end_send;
// tulo_media_rcv_clear). Connection init creates the objects in session
// media order; everything that touches them runs on tuCtrM, except the FEC
// encoder thread tuFecE, which sends through a media under its send mutex.
// Log tag TU_MEDIA.
//
// Lock order, the one order of the whole engine:
//   FEC encoder send lock  ->  the group's sender (snd.p_sender, tulo/media/send/sender.h)
//   ->  snd.cond_mutex (recursive)
// No code takes an earlier lock of this chain while it holds a later one.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "tulo/control/tulo_cnf.h"
#include "tulo/control/tulo_ses_db.h"
#include "tulo/media/arc/snd_total_rate.h"
#include "tulo/media/send/send_config.h"
#include "tulo/media/send/sender.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tmv.h"
#include "tulo/runtime/tulo_evq.h"
#include "tulo/runtime/tulo_shm.h"
#include "tulo/runtime/tulo_util.h"
#include "tulo_common_lin.h"

struct tulo_ctr_ctx_t;
struct tulo_connection_t;
struct tulo_conn_arrays_t;
struct tulo_codec_snd_t;
struct tulo_codec_rcv_t;
struct lowrate_ctrl_t;
// Modules of the channels, the RTCP session and the media path.
struct rtp_rtcp_cmn_t;   // RTP or RTCP channel handler
struct rtcp_s;           // RTCP session
struct tulo_srtp_t;      // SRTP wrapper
struct tulo_sr_state_t;  // sender-report state of a sending media
struct ringbuf_t;
struct rtcpbuf_t;
struct shaper_t;
struct ratedb_snd_t;
struct ratedb_rcv_t;
struct rc_snd_t;  // ARC sender
struct rc_rcv_t;  // ARC receiver half
struct arq_snd_t;
struct fec_enc_t;
struct rcvbuf_t;
struct fwbuf_t;
struct reorderbuf_t;
struct recvdb_t;
struct cntrtpts_t;
struct logplot_data_t;

constexpr uint32_t TULO_MEDIA_DST_NUM = 2;  // receive destinations at most
constexpr uint32_t TULO_MEDIA_LINK_MAX = SEND_LINK_MAX;
constexpr uint32_t TULO_MEDIA_TEXT_SIZE = 256;
constexpr uint32_t TULO_MEDIA_IFNAME_SIZE = 16;
constexpr uint32_t TULO_MEDIA_LOWRATE_PRM_NUM = 5;

// ch_flg_sndrcv bits.
constexpr uint32_t TULO_MEDIA_SND = 0x1;
constexpr uint32_t TULO_MEDIA_RCV = 0x2;

// cond_sub indexes, in the classifier's order.
enum : uint32_t {
  COND_SUB_RTT = 0,
  COND_SUB_LOSS = 1,
  COND_SUB_DLSR = 2,
  COND_SUB_RR = 3,
  COND_SUB_AARC = 4,  // also called the rate sub-condition
  COND_SUB_NUM = 5,
};

// Channel condition (cond_state, the cond_sub flags).
enum : uint32_t {
  COND_GOOD = 0,
  COND_BAD = 1,
  COND_VERYBAD = 2,
};

// r_port value: the peer's port is learned from its first packet.
constexpr uint32_t TULO_MEDIA_PORT_LEARN = 0xFFFFFFFEu;
// rtcp_r_port values.
constexpr uint32_t TULO_MEDIA_RTCP_PORT_NEXT = 0xFFFFFFFFu;  // r_port + 1
constexpr uint32_t TULO_MEDIA_RTCP_PORT_WAIT = 0xFFFFFFFEu;  // 0, no RTCP sent until one is received

// Intra-request parameters of one media slot and side, owned by the
// connection (ireq_snd / ireq_rcv) and shared by a same-type group.
struct ireq_prm_t {
  uint32_t bl_init;  // first timestamp seen; also called have-previous on the receive path
  uint32_t prev_ts;  // last RTP timestamp
  uint32_t multiplier;
  uint32_t psfb_intval_offset_us;  // interval offset of full-intra requests
  uint32_t min_frame_intval_us;    // receive path: smallest frame interval measured
  uint32_t bl_intval_valid;        // receive path: min_frame_intval_us holds a measurement
};

// Receive statistics of one destination; also called the receive QoS
// record on the receive path.
struct tulo_media_dst_stat_t {
  uint32_t rcv_pkts;   // packets delivered (direct mode)
  uint32_t lost_pkts;  // also called the cumulative loss
  uint32_t arq_recovered;
  uint32_t fec_recovered;
  uint32_t decoded;  // also called originals received
  uint32_t disordered;  // also called flagged packets
  uint32_t rcv_frames;   // also called complete frames
  uint32_t lost_frames;  // also called incomplete frames
  float dec_loss;
  float ip_loss;
  float frame_loss;
  uint64_t rcv_bytes;
  uint32_t rcv_rate;
  uint32_t active;  // 1 from receive start
  uint32_t last_org_seq;  // also called the last sequence number handed on
  tmv first_time;  // arrival of the first packet counted in rcv_bytes
  uint32_t byte_pkts;  // packets counted with rcv_bytes
  uint32_t bl_skip_loss_chk;  // the first frame after a reset is not checked for losses across frames
  // Sequence steps of the direct path: with new losses (loss events) or
  // without, and the cumulative loss and packet count at the last step.
  uint32_t loss_events;
  uint32_t lossfree_steps;
  uint32_t step_lost;
  uint32_t step_pkts;
};

struct tulo_media_dst_fps_t {
  float fps;
  uint32_t frames;
  uint32_t lost_frames;
  tmv time;
};

// Frame hand-off state of one receive destination.
struct tulo_media_dst_out_t {
  uint32_t ts_dec;  // timestamp of the frame being assembled
  int32_t pending_cnt;  // packets in the packet ring not yet handed on
  int32_t start_off;    // packet-ring offset of the first pending packet
  uint32_t last_ts;     // timestamp of the last frame handed on
  uint32_t bl_old_frame;
  uint32_t bl_incomplete;
  uint32_t incomplete_ts;
  int32_t pending_loss;
};

// Send side. The stop-channel handler zeroes it whole except p_lowrate_ctrl
// and p_ireq_prm (tulo_media_snd_clear, under the send lock through the
// sender's end_send). Only tuCtrM and the FEC encoder thread tuFecE touch
// it; tuFecE only on the send path under the send lock (parity sends, the
// shaper pass after them). Who may touch a field, where its comment or the
// comment over its group says:
//   [tuCtrM]        only that thread;
//   [atomic]        any thread (tuCtrM writes it without the send mutex);
//   [set at start]  written by media start or the start-channel handler
//                   before tuFecE runs, then only read until media stop.
// "[tuCtrM; ...]" names the narrower pattern of a word tuFecE also sees.
// The words the group's send lock guards are the sender's
// (media_snd_link_t, tulo/media/send/sender.h), where clang's check proves
// each access holds it.
struct tulo_media_snd_t {
  // [atomic] Produces its own stream. The MCU-table handler switches it;
  // the send path reads it.
  std::atomic<uint32_t> bl_encode;
  // [atomic] The rate words the shaper pass reads of its own media and of
  // the other link; rate control and the ticks write them on tuCtrM.
  std::atomic<uint32_t> cur_rate;  // total send rate in force; also called the total rate on the send path
  std::atomic<uint32_t> max_rate;
  uint32_t min_rate;   // [tuCtrM]
  uint32_t init_rate;  // [tuCtrM]
  // [tuCtrM; set at start, then rewritten for audio media only, where
  // tuFecE never sends] Audio copies in force; also called the audio copy
  // count on the send path.
  uint32_t adup_cur;
  uint32_t adup_num;  // [tuCtrM] configured audio copies
  uint32_t snd_opt;   // [tuCtrM]
  // [set at start] Sender (send lock) of the same-type group, owned by
  // the connection. Guards the ring, the shapers, the RTCP queue and the
  // send path. After the FEC encoder's send lock, before cond_mutex. Taken
  // only through media_snd_lock (and the sender's own log_limited door).
  media_sender_t* p_sender;
  int32_t snd_notice_state;  // [tuCtrM] -1 after start-channel, 0 after a silent period, 1 once notified
  uint32_t snd_value_a;      // [tuCtrM] RTP bucket size, 0 automatic; also called rtpbktsize on the send path
  uint32_t snd_value_b;      // [tuCtrM] RTCP bucket size, 0 automatic; also called rtcpbktsize on the send path
  uint32_t shp_ref_del;      // [set at start]
  // The link boost of the RTP pass (shp_boost, shp_boost_sent,
  // shp_boost_link), the shaper's RTCP queue (rtcpbuf) and the RTP and RTCP
  // shapers (shp_rtp, shp_rtcp) are the group sender's (media_snd_state,
  // media_snd_rtcp_queue, media_snd_shaper).
  float shp_turbo;          // [set at start] largest turbo ratio
  // [tuCtrM] The RTP pass waits for the due time of
  // shaper_media_rtp_due instead of running every millisecond, since the
  // pass at shp_pass_time.
  uint32_t bl_shp_timer;
  tmv shp_pass_time;
  uint32_t bl_shp_value;    // [set at start] boost switch; also called shp_boost on the send path
  float shp_value;          // [tuCtrM] boost ratio, video
  // [atomic] Waiting for an IDR picture, and dropping P pictures until it
  // comes: set by the send path's deletions (tuCtrM or tuFecE), tested and
  // cleared by the packet handler and the full-intra request on tuCtrM.
  std::atomic<uint32_t> bl_wait_idr;  // waiting for an IDR picture (the deletions set it)
  std::atomic<uint32_t> bl_drop_p;    // P pictures dropped until it comes
  // [tuCtrM] 0 good, 1 bad, 2 very bad; written under cond_mutex.
  uint32_t cond_sub[COND_SUB_NUM];
  uint32_t cond_sub_prev[COND_SUB_NUM];  // [tuCtrM] the flags as last logged
  // [atomic] Written on tuCtrM under cond_mutex; the send path on tuFecE
  // reads it. Also called condition on the send path.
  std::atomic<uint32_t> cond_state;
  // Recursive lock of the channel-condition logic, made by media start
  // (null when the media has none). Taken last: after the send lock. [set at start]
  std::recursive_mutex* cond_mutex;
  tmv cond_bad_start;  // [tuCtrM] when the condition last worsened; zero none
  // The renumbering state (bl_keep_renumber, renumber_seq: also called
  // bl_renumber_inner and renumber_inner_seq on the send path; bl_renumber,
  // renumber_outer_seq), the SRTP sequence high mark, the first-send and
  // send-error notices, the full-intra and IDR-request times and the frame
  // count's marks are the group sender's (media_snd_state).
  // The send ring (ringbuf_t) and the send-rate record (ratedb_snd_t) are
  // the group sender's (media_snd_ring, media_snd_rates, media_snd_rates_ctrl).
  // [tuCtrM; a video's written under the send lock] {rc_snd_t*, size}: ARC
  // start and stop set it at any time; the send path on tuFecE (video only)
  // tests it under the mutex.
  tulo_obj_t p_arc;
  tulo_obj_t p_arq;     // [tuCtrM] {arq_snd_t*, size}
  tulo_obj_t p_fecenc;  // [set at start] {fec_enc_t*, size}; empty without FEC
  std::atomic<uint32_t> avg_pktsize;  // [atomic] 1406 after start-channel; the send path updates it
  // [atomic] Measured send rate, written by ARC and the ticks on tuCtrM;
  // the shaper pass reads it. Also called snd_rate on the send path.
  std::atomic<uint32_t> snd_rate_meas;
  uint32_t enc_rate;         // [tuCtrM] new-data share of the send rate
  snd_enc_rate_told_t enc_rate_told;  // [tuCtrM] the encoder rate the host heard last (event 8)
  // [tuCtrM] Rate (bits/s) and packet size of the last encoder-rate message
  // sent (0x20001); 0 none.
  uint32_t enc_msg_bps;
  uint32_t enc_msg_pktsize;
  uint32_t total_rate;       // [tuCtrM] smoothed total send rate
  // The requested shaping rates (shp_rate_rtp, shp_rate_rtcp), the shared
  // shaper's empty sides and the bytes queued since the last pass are the
  // group sender's (media_snd_state).
  uint16_t fecc_seq;        // [tuCtrM]
  tulo_sr_state_t* p_sr;    // [tuCtrM]
  // [set at start] Packets go through the send ring buffer; also called the
  // ring mode on the send path.
  uint32_t bl_ringbuf;
  // [tuCtrM] Notices of the encoder task's packet lists that wait in the
  // packet ring, oldest first, until the send ring has room for them
  // (tulo_trans_pktdata.h).
  std::deque<tulo_pktlist_msg_t> held_lists;
  // [tuCtrM] The send stop's drain (tulo_trans_stopchannel.h): the channel
  // stop of a media with frames still queued waits, its request's side and
  // reason kept, until they are sent or stop_drain_end has passed.
  uint32_t bl_stop_drain;
  tmv stop_drain_end;
  uint32_t stop_drain_flg;
  uint32_t stop_drain_reason;
  // [tuCtrM] Packetizing and ring set-up.
  uint32_t max_pktsize;  // 0xFFFFFFFF none
  uint32_t rtp_pltype;
  uint32_t rtp_pktsize;  // also called the packet size on the send path
  uint32_t hdr_size;
  uint32_t plsize;
  uint32_t bl_priority_node;
  uint32_t bl_share_ring;
  // [atomic] Receiver buffering time; the buffer-time handler changes it on
  // tuCtrM, the shaper pass reads it. Also called r_buftime_us on the send
  // path.
  std::atomic<uint32_t> buftime_us;
  // [tuCtrM; written for audio media only, where tuFecE never sends]
  uint32_t aarc_copies;
  // [tuCtrM] AARC.
  uint32_t aarc_max;    // AARC base rate; also called the audio base rate on the send path
  uint32_t dup_factor;  // audio duplicate factor of FEC mode 1, 0 none
  uint32_t start_vrate_byte;  // smoothed video rate below which AARC may start
  uint32_t end_vrate_byte;    // video room at or above which the AARC end timer runs
  uint32_t end_counttime;     // ms the video room must last to end AARC
  uint32_t bl_aarc_end_timer;  // the AARC end timer runs
  tmv aarc_end_start;          // and since when
  // [tuCtrM] Low-rate control and intra requests.
  lowrate_ctrl_t* p_lowrate_ctrl;  // kept over stop, freed by fin
  uint32_t lowrate_prm[TULO_MEDIA_LOWRATE_PRM_NUM];
  ireq_prm_t* p_ireq_prm;
  uint32_t bl_fec_mode_a;  // [tuCtrM] start-channel FEC mode 2 or 4
  // [set at start] 1 on, 0 off, -1 not applicable; also called the MARTEN
  // mode on the send path.
  int32_t renumbering;
  // [tuCtrM] FEC set-up.
  uint32_t bl_fec_mode_hi;
  uint32_t fix_mfrm_num;   // frames per FEC block, 0 no cap
  uint32_t fec_fix_num_par;  // fixed parity count, 0 from the tables
  uint32_t fec_interleave;   // parity interleaving
  // [atomic] Written on tuCtrM (RTCP receive, ticks); the send path on
  // tuFecE reads them.
  std::atomic<uint32_t> rtt_max_us;  // the RRs' round trip (us, rtcp_get_rr_rtt_max's rtt)
  std::atomic<uint32_t> rtt_us;      // its smoothed value (us, rtt_ewma there)
  // [tuCtrM] SRTP rollover-counter reports.
  uint32_t srtp_roc_period;
  uint32_t bl_roc_send;
  uint32_t srtcp_trailer_len;  // [set at start]
  // Send-path bookkeeping.
  // [atomic] Sequence number of the last packet sent (tuCtrM or tuFecE,
  // under the send lock); ARC's time-out line reads it on tuCtrM without it.
  std::atomic<uint16_t> last_sent_seq;
  std::atomic<uint32_t> send_errno;  // [atomic] errno of the pending send-error notice
  tmv fir_accept_time;               // [tuCtrM] last full-intra request of the peer that was accepted; zero never
  tmv arc_rpt_time;          // [tuCtrM] last ARC rate report
  uint32_t arc_rpt_timeout_us;  // [tuCtrM]
  tmv rtt_log_time;          // [tuCtrM] last RTT line of the condition log
  // The reactions the send path leaves for tuCtrM's next tick are the
  // group sender's (post_events, take_events).
  // [atomic] Boost on/off asked for by the condition logic (which holds cond_mutex,
  // so it cannot take the send lock); the next RTP pass applies it (SHP_BOOST_REQ_*).
  std::atomic<uint32_t> shp_boost_req;
};

struct tulo_media_rcv_rtt_t {
  uint32_t rtt_us;
  uint32_t srtt_us;
  tmv time;
};

// Receive side. Cleared whole when receiving stops, n_dst kept
// (tulo_media_rcv_clear).
struct tulo_media_rcv_t {
  uint32_t rcv_buftime_ms[TULO_MEDIA_DST_NUM];
  std::mutex* rcv_mutex;  // receive buffers' output; made while bl_rcvbuf is 1
  int32_t dst_seq[TULO_MEDIA_DST_NUM];  // -1 no packet yet; also called the first-packet marker
  int32_t rcv_notice_state;
  uint32_t bl_decode;  // consumes its own stream; also called the local-output flag
  uint32_t bl_rcv_started;
  rcvbuf_t* p_rcvbuf[TULO_MEDIA_DST_NUM];
  fwbuf_t* p_fwbuf;
  tulo_obj_t rcv_arc;  // {rc_rcv_t*, size}
  tulo_obj_t rcv_fec;  // receive FEC decoder
  recvdb_t* p_recvdb;
  ratedb_rcv_t* p_rtdb_rcv[TULO_MEDIA_DST_NUM];
  reorderbuf_t* p_reorderbuf;
  tmv dec_ts[TULO_MEDIA_DST_NUM];  // output deadline of the frame at the read entry; zero none
  tulo_media_dst_out_t dst_out[TULO_MEDIA_DST_NUM];
  tulo_media_rcv_rtt_t rcv_rtt;
  uint32_t fir_ts;
  uint32_t bl_fir_ts;
  uint32_t bl_fir_wait;
  tmv fir_req_time;  // last PLI or FIR sent; zero never
  tmv roc_req_time;  // last PSFB ROC request sent; zero never
  uint32_t rcv_rate[TULO_MEDIA_DST_NUM];
  uint32_t bl_rcvbuf;  // also called the receive-buffers-in-use flag
  uint32_t bl_fir_req;  // also called the full-intra-request-on-loss flag
  uint32_t reorder_num;
  uint32_t reorder_timeout_ms;
  uint32_t reorder_delay_ms;
  cntrtpts_t* p_cntrtpts;
  uint32_t rtp_pltype_rcv;
  uint32_t n_dst;
  ireq_prm_t* p_ireq_prm;
  uint32_t arq_mode;
  uint8_t reorder_depth;
  uint32_t syn_rtpts_update_intval_ms;
  uint32_t srtp_roc_req;
  uint32_t bl_sync_update;
  uint32_t sync_off_sec;
  uint32_t aarc_timeout_cnt;
  // Receive-path state.
  uint32_t ssrc;  // current SSRC, adopted from the first packet
  uint32_t bl_cname_changed;  // also called the another-CNAME flag
  uint32_t ack_cnt;  // packets since the last receive acknowledgement
  uint32_t ack_ts;   // timestamp of the previous packet
  uint32_t bl_stop_partner_aarc;  // stop the partner's AARC on every packet
  uint8_t dec_id;    // decoder slot of the receive codec, 255 none
  uint32_t dec_handler;  // 1 after receive start
  uint32_t fec_dec_bid;  // last FEC-decoded block id
  uint32_t bl_fec_dec_bid;
  uint32_t direct_pkt_cnt;  // packets of destination 0 received without a receive buffer
};

// Tags as in tulo_media_snd_t. Connection init sets identity and links
// ([set at start]: before any thread but tuCtrM runs); the stop-channel
// handler's reset keeps them.
struct tulo_media_t {
  // Identity, addressing and channels.
  // [atomic] Active sides (TULO_MEDIA_SND, TULO_MEDIA_RCV); also called
  // flg_sndrcv on the send path. Read by tuFecE, written on tuCtrM.
  std::atomic<uint32_t> ch_flg_sndrcv;
  char cname[TULO_MEDIA_TEXT_SIZE];  // [tuCtrM]
  uint8_t connect_id;  // [set at start] also called conn_id on the send path
  // [tuCtrM] Status and receive counters.
  int32_t media_status;
  uint32_t rtcp_rcv_cnt;
  uint32_t rtp_rcv_cnt;  // also called the packet counter on the receive path
  uint32_t pkt_rcv_check_mode;
  uint32_t nopkt_rcv_notice_time;
  // [tuCtrM] Addresses and ports.
  char rmt_addr[TULO_MEDIA_TEXT_SIZE];
  char mcast_addr[TULO_MEDIA_TEXT_SIZE];
  char mcast_if_addr[TULO_MEDIA_TEXT_SIZE];
  char mcast_ifname[TULO_MEDIA_IFNAME_SIZE];
  uint32_t r_port;
  uint32_t l_port;
  uint32_t rtcp_r_port;
  int32_t rtcp_l_port;
  // [set at start] Channels, opened by media start and closed by media stop.
  rtp_rtcp_cmn_t* p_rtp;  // also called the RTP stack on the send path
  rtp_rtcp_cmn_t* p_rtcp;
  rtcp_s* p_rtcp_s;  // also called the RTCP database on the send path

  // [tuCtrM] Receive statistics; the stop-channel handler resets them when
  // the receive side stops.
  tulo_media_dst_stat_t dst_stat[TULO_MEDIA_DST_NUM];
  tulo_media_dst_stat_t dst_stat_prev[TULO_MEDIA_DST_NUM];
  tulo_media_dst_fps_t dst_fps[TULO_MEDIA_DST_NUM];
  float fps_snd;  // [tuCtrM] also called the measured frame rate on the send path, 0 unknown
  // [atomic] Frames sent: counted by the send path (tuCtrM or tuFecE, under
  // the send lock), read by the 1 s statistics without it.
  std::atomic<uint32_t> snd_frame_cnt;
  // [tuCtrM] Frame-rate and RTCP times, log plots.
  uint32_t snd_frame_last;
  tmv fps_snd_time;
  tmv rtcp_next_time;
  tmv start_time;  // sockets opened; zero closed
  logplot_data_t* p_plot_snd;  // also called the rate plot file on the send path
  logplot_data_t* p_plot_rate[TULO_MEDIA_DST_NUM];
  logplot_data_t* p_plot_ratio[TULO_MEDIA_DST_NUM];
  logplot_data_t* p_plot_rcv;

  // [tuCtrM] Transport options.
  uint32_t bl_mcast;
  uint32_t sock_nonblock;
  uint32_t bl_send_retry;
  uint16_t udplite_cscov;
  int32_t send_timeout_us;
  uint32_t mcu;
  uint32_t qosv;
  // [set at start] Q_ARQ .. Q_PPR. qos[Q_ARC] is also called arc, qos[Q_SHP]
  // shp and qos[Q_SYC] SYC on the send path. Only qos[Q_ARC] changes later,
  // on tuCtrM (ARC start and stop); tuFecE never reads it.
  uint32_t qos[QMODE_NUM];
  uint32_t rtcp_mode;  // [tuCtrM]

  tulo_media_snd_t snd;
  tulo_media_rcv_t rcv;  // [tuCtrM]

  // Links and bookkeeping.
  tulo_codec_snd_t* synccod_snd;  // [set at start] also called the codec record on the send path
  tulo_codec_rcv_t* synccod_rcv;  // [tuCtrM]
  uint32_t synccod_snd_id;        // [tuCtrM]
  uint32_t synccod_rcv_id;        // [tuCtrM]
  // [set at start] Owners: host callback, user object and event mask live
  // in p_ctr.
  tulo_ctr_ctx_t* p_ctr;
  tulo_ses_db_t* p_ses_db;
  tulo_conn_arrays_t* p_conn_arrays;
  tulo_connection_t* p_conn;
  // [tuCtrM] Events of the media.
  tulo_evq_event_id_t ev_fd;
  tulo_evq_event_id_t ev_periodic;
  tulo_evq_event_id_t ev_slow;
  tulo_evq_event_id_t ev_wake;
  // [atomic] Set by tulo_media_kick on any thread: the 1 ms event is due at once.
  std::atomic<uint32_t> kick;
  uint32_t rcv_fec_state;  // [tuCtrM]
  // [set at start] Index and type.
  uint8_t media_id;
  uint8_t media_type;
  // [tuCtrM] Stream byte of the start-channel header; also called the
  // sending decoder slot.
  uint8_t stream_id;
  uint32_t bl_snd_log;  // [tuCtrM]
  uint32_t bl_rcv_log;  // [tuCtrM]
  // [set at start] SRTP on, and its overhead (also called srtp_overhead on
  // the send path).
  uint32_t bl_srtp;
  uint32_t srtp_addlen;
  // [tuCtrM] Partner, SRTP wrappers and version exchange.
  tulo_media_t* p_partner_audio;
  tulo_srtp_t* p_srtp[2];  // sending, receiving
  uint32_t bl_rcv_tulo_ver[2];  // version received, version checked
  uint32_t bl_snd_tulo_ver;
  uint32_t peer_version;
  uint32_t rmt_tulo_ver;
  // [set at start] Same-type links (by connection init); their send records
  // are read under the group's send lock.
  uint8_t n_link;
  tulo_media_t* p_link[TULO_MEDIA_LINK_MAX];
  // [tuCtrM]
  tulo_media_t* p_partner_video;
  uint32_t rtcp_intval_us;
  uint32_t rtcp_intval_half_us;
  uint32_t sync_value;
  uint32_t bl_lowrate;
  uint32_t bl_dummy;
  tulo_ratelimit_t rtcp_rcv_rl;  // per-packet error lines of the RTCP receive callbacks
  // The log sites of the send passes are the group sender's
  // (media_snd_log_sites).
};

// Typed views of the object slots: null when the slot is empty or holds a
// record of another size.
template <typename T>
[[nodiscard]] T* tulo_media_obj(const tulo_obj_t& o) {
  return o.ptr != nullptr && o.size == sizeof(T) ? static_cast<T*>(o.ptr) : nullptr;
}

[[nodiscard]] constexpr uint16_t tulo_media_get_word(const tulo_media_t* m) {
  return tulo_media_word(m->media_type, m->media_id);
}
[[nodiscard]] inline bool tulo_media_is_snd(const tulo_media_t* m) {
  return (m->ch_flg_sndrcv.load() & TULO_MEDIA_SND) != 0;
}
[[nodiscard]] inline bool tulo_media_is_rcv(const tulo_media_t* m) {
  return (m->ch_flg_sndrcv.load() & TULO_MEDIA_RCV) != 0;
}

// The one way to take a media's send lock (its group's sender): locks on
// construction, unlocks on destruction; nothing when the media has no
// sender (a media that does not send). unlock/lock let a walk drop the
// lock between steps. Debug builds record, per thread, the senders it
// holds, so functions documented "called with the send lock held" check it
// with media_snd_assert_held at their top.
class TULO_SCOPED_CAPABILITY media_snd_lock {
 public:
  explicit media_snd_lock(media_sender_t* s) TULO_ACQUIRE(s) : s_(s) { lock(); }
  explicit media_snd_lock(const tulo_media_snd_t& s) TULO_ACQUIRE(s.p_sender) : media_snd_lock(s.p_sender) {}
  explicit media_snd_lock(const tulo_media_t* m) TULO_ACQUIRE(m->snd.p_sender) : media_snd_lock(m->snd.p_sender) {}
  ~media_snd_lock() TULO_RELEASE() { unlock(); }
  media_snd_lock(const media_snd_lock&) = delete;
  media_snd_lock& operator=(const media_snd_lock&) = delete;
  void lock() TULO_ACQUIRE();
  void unlock() TULO_RELEASE();
  bool owns_lock() const { return owns_; }

 private:
  media_sender_t* s_;
  bool owns_ = false;
};

// The analysis cannot follow a lock that may be absent: these two are the
// only place it is taken and given back, and the marks above say what
// they do.
inline void media_snd_lock::lock() TULO_NO_THREAD_SAFETY_ANALYSIS {
  if (s_ == nullptr || owns_) return;
  s_->lock();
  owns_ = true;
}

inline void media_snd_lock::unlock() TULO_NO_THREAD_SAFETY_ANALYSIS {
  if (!owns_) return;
  owns_ = false;
  s_->unlock();
}

// Debug builds: aborts unless this thread holds the media's send lock
// (through media_snd_lock) or the media has none. Nothing in release builds.
// The analysis takes the lock as held after it.
inline void media_snd_assert_held([[maybe_unused]] const tulo_media_t* m) TULO_ASSERT_CAPABILITY(m->snd.p_sender) {
#ifndef NDEBUG
  if (m != nullptr) snd_mtx_assert_held(m->snd.p_sender);
#endif
}

// Held. The media's send words in its group's sender; null when the media
// has no sender (it does not send).
[[nodiscard]] inline media_snd_link_t* media_snd_state(const tulo_media_t* m) TULO_REQUIRES(m->snd.p_sender) {
  return m->snd.p_sender != nullptr ? &m->snd.p_sender->link(m->media_id) : nullptr;
}

// Held. The media's RTCP queue in its group's sender; null when it has
// none or no sender.
inline rtcpbuf_t* media_snd_rtcp_queue(const tulo_media_t* m) TULO_REQUIRES(m->snd.p_sender) {
  return m->snd.p_sender != nullptr ? m->snd.p_sender->link(m->media_id).rtcpbuf : nullptr;
}

// Held. The media's RTP (rtcp false) or RTCP shaper descriptor in its
// group's sender; empty when it has none or no sender.
inline tulo_obj_t media_snd_shaper(const tulo_media_t* m, bool rtcp) TULO_REQUIRES(m->snd.p_sender) {
  if (m->snd.p_sender == nullptr) return tulo_obj_t{nullptr, 0};
  const media_snd_link_t& st = m->snd.p_sender->link(m->media_id);
  return rtcp ? st.shp_rtcp : st.shp_rtp;
}

// Held. The log sites of the media's send passes in its group's sender;
// null (every line logged) when the media has no sender.
inline dblog_sites_t* media_snd_log_sites(const tulo_media_t* m) TULO_REQUIRES(m->snd.p_sender) {
  return m->snd.p_sender != nullptr ? m->snd.p_sender->log_sites(m->media_id) : nullptr;
}

// Held. The media's send ring; null when it has none.
[[nodiscard]] inline ringbuf_t* media_snd_ring(const tulo_media_t* m) TULO_REQUIRES(m->snd.p_sender) {
  return m->snd.p_sender != nullptr ? m->snd.p_sender->link(m->media_id).ring : nullptr;
}

// Held (m's lock, which link, a same-type link of m, shares: debug builds
// check it). The link's send ring; null when it has none.
[[nodiscard]] inline ringbuf_t* media_snd_link_ring([[maybe_unused]] const tulo_media_t* m, const tulo_media_t* link)
    TULO_REQUIRES(m->snd.p_sender) {
  assert(link->snd.p_sender == m->snd.p_sender);
  media_snd_assert_held(link);
  return media_snd_ring(link);
}

// Held. The send-rate record the send path counts its bytes into (its
// atomic counters only, ratedb_snd_add_*, and the padding rate the shaper
// glue reads on tuCtrM); null when the media has none.
[[nodiscard]] inline ratedb_snd_t* media_snd_rates(const tulo_media_t* m) TULO_REQUIRES(m->snd.p_sender) {
  return m->snd.p_sender != nullptr ? m->snd.p_sender->link(m->media_id).rates : nullptr;
}

// tuCtrM: the send-rate record for the statistics, rate control, ARQ's
// budget and the RTCP receive; null when the media has none. tuCtrM makes
// and frees it (media start and stop), so the pointer stays good on that
// thread without the send lock (media_sender_t::rates_ctrl); the record's
// byte counters are atomics the send path adds to under the lock, so the
// 1 s statistics read and clear them without waiting for a send pass, and
// its other fields are tuCtrM's.
[[nodiscard]] inline ratedb_snd_t* media_snd_rates_ctrl(const tulo_media_t* m) {
  return m->snd.p_sender != nullptr ? m->snd.p_sender->rates_ctrl(m->media_id) : nullptr;
}

// The sender of the media's same-type group as its connection holds it:
// unlike snd.p_sender it stays the same across stop and start, so a
// thread may take it while tuCtrM clears the media. Falls back to
// snd.p_sender for a media whose connection names none.
[[nodiscard]] media_sender_t* tulo_media_group_sender(const tulo_media_t* m);
// Held (the group's send lock, when the media has a sender). Zeroes the
// send side, keeping p_lowrate_ctrl and p_ireq_prm, and the media's send
// words in the sender.
void tulo_media_snd_clear(tulo_media_t* m);
// Zeroes the receive side, keeping n_dst.
void tulo_media_rcv_clear(tulo_media_t* m);

// The words of m its sender's send path reads (tulo/media/send/send_config.h),
// as they stand: the setup of its start and the live words. tuCtrM.
[[nodiscard]] send_config_t tulo_media_send_config(tulo_media_t* m);
[[nodiscard]] send_live_t tulo_media_send_live(const tulo_media_t* m);
// After a change of a live word of m (a rate, the condition, a round
// trip, the copies, ARC, the send flag): hands the live words to m's
// sender. tuCtrM; takes no lock.
void tulo_media_send_configure(const tulo_media_t* m);

// QoS stop record of the four release functions of the media path.
struct media_qos_fin_prm_t {
  tulo_media_t* media;
  tulo_obj_t* fec;  // null: the FEC encoder is not to be freed
  tulo_obj_t* arq;
  tulo_obj_t* arc;
  void* reserved;
  uint64_t bl_free;  // 1 media stop; 0 ARC off (the shapers stay)
};

// Start record of the four QoS initialisers of the media path (shaper,
// ARQ, FEC, ARC, in that order), built by media start and ARC start.
struct media_qos_init_prm_t {
  tulo_media_t* media;
  void* conn_tbl;      // the session
  tulo_obj_t* fec_obj;  // in the media's codec record
  uint8_t pt;
  uint32_t clock_rate;
  tulo_obj_t* arc_cmn;  // {ratectl_cmn_t array, element size}
  uint32_t arc_mode;
  int32_t arc_log_on;
  void* conn_rec;
  int32_t status;  // 1 go on, -1 failed
};

// 1, or -1 when allocation fails (*out untouched).
[[nodiscard]] int32_t tulo_media_init(tulo_media_t** out, uint16_t media_word, uint8_t connect_id, tulo_ctr_ctx_t* ctr,
                                      tulo_ses_db_t* ses_db, tulo_conn_arrays_t* conn_arrays);
// Stops the active sides, frees the low-rate control and closes the
// media's log files when it opened any. Returns 1.
int32_t tulo_media_fin(tulo_media_t* m);
// Hands the QoS switches to the RTCP session for the version report.
int32_t tulo_media_set_qos_stat(tulo_media_t* m);
// FEC nibble of the QoS status report.
[[nodiscard]] uint8_t tulo_media_qos_fec_nibble(const tulo_media_t* m);
// Switch ARC of the media on or off; both return 1 and do nothing when ARC
// is already in that state. The start returns -1 when the send side's ARC
// object cannot be made: the send side's ARC stays off then.
[[nodiscard]] int32_t tulo_media_arc_start(tulo_media_t* m);
int32_t tulo_media_arc_stop(tulo_media_t* m);
// Makes the media's 1 ms event due at once: its shaper queue grew, the
// send path left reactions in its sender, or a packet arrived. Any
// thread; the first kick after the event ran wakes tuCtrM.
void tulo_media_kick(tulo_media_t* m);
