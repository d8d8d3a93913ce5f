// RTCP receive callbacks of a media: the twelve-slot table the RTCP channel
// runs after a received compound has been parsed into the RTCP session,
// each slot called as fn(media, argument) on tuCtrM, and what each does
// (round trips, loss and rate reports, NACKs, full-intra requests and
// their gate, receive acknowledgements, the SRTP rollover hand-over, peer
// version bookkeeping, host events 11 and 13); the sender-time provider of
// the RTCP session; and the condition settings read at the start of a
// media's sending side. The QoS modules are called with typed arguments
// and return their results (the shaping rate, the bytes a NACK queued),
// which the callbacks hand on (docs/ARCHITECTURE.md, "Typed calls").
//
// State: the table and the condition settings belong to the library
// instance (tulo_ses_db_t::rtcp_cb_tbl and ::cond_conf), never to the
// process, so instances neither share nor race on them.
// Locks: the ring buffer and the send-state words are read under the
// media's the send lock; the DLSR and RR-timeout sub-condition flags are
// written under its cond_mutex; neither is held while the other is taken
// or while a QoS module is called. Log tag TU_CRCV_.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "tulo/rtp/rtcp_pkt.h"
#include "tulo/runtime/tmv.h"

struct tulo_media_t;
struct rtpchannel_fb_prm_t;

enum : uint32_t {
  RTCPRECV_CB_RTCPPKT = 0,      // the compound (rtcp_s), first sub-packet an SR or an RR with blocks
  RTCPRECV_CB_SR = 1,           // the SR's rtcp_pkt_info_t
  RTCPRECV_CB_RR = 2,           // rr_own (rtcp_rr_info_t)
  RTCPRECV_CB_APP = 3,          // rtcprecv_app_arg_t, once per APP sub-packet
  RTCPRECV_CB_PSFB = 5,         // the PSFB's rtcp_pkt_info_t, once per PSFB
  RTCPRECV_CB_SSRC_COLLISION = 6,  // uint32_t* new SSRC
  RTCPRECV_CB_NEW_SSRC = 7,     // null
  RTCPRECV_CB_ADDR = 8,         // the learned sender address (sockaddr*)
  RTCPRECV_CB_CNAME = 9,        // the SDES rtcp_pkt_info_t, once per SDES
  RTCPRECV_CB_GET_TIME = 11,    // ntp64_t* arrival time to fill
  RTCPRECV_CB_NUM = 12,
};

using rtcprecv_cb_t = int32_t (*)(void* media, void* arg);

struct rtcprecv_cb_tbl_t {
  rtcprecv_cb_t fn[RTCPRECV_CB_NUM];
};

// Argument of the APP slot; valid only during the call.
struct rtcprecv_app_arg_t {
  const sockaddr* addr;
  uint32_t addrlen;
  rtcp_pkt_info_t* info;
};

// Record handed to the QoS modules.
// rtpchannel_arc_rcv_psfb_ack: one PSFB FMT 10 receive acknowledgement.
struct rtpchannel_psfb_ack_prm_t {
  tulo_media_t* media;
  uint32_t inflight;    // packets sent after the acknowledged one
  uint32_t count;       // the acknowledgement's count field
  int32_t elapsed_us;   // since the acknowledged packet was sent, -1 unknown
  uint16_t seq;         // acknowledged RTP sequence number
};
static_assert(sizeof(rtpchannel_psfb_ack_prm_t) == 24);

// Host event 11 (RR information), 32 bytes.
struct rtcprecv_rr_info_t {
  uint32_t rtt_max_us;
  uint32_t rtt_us;
  double lost2_b;  // second ST_LOS2 maximum
  double lost2_a;  // first
  uint32_t jitter;
  uint32_t reserved;
};
static_assert(sizeof(rtcprecv_rr_info_t) == 32 && offsetof(rtcprecv_rr_info_t, jitter) == 24);
constexpr uint32_t RTCPRECV_EV_RR_INFO = 11;
constexpr uint32_t RTCPRECV_EV_SYC_INFO = 13;
// Bits of the controller's host event mask.
constexpr uint32_t RTCPRECV_EVMASK_RR_INFO = 1u << 0;
constexpr uint32_t RTCPRECV_EVMASK_SYC_INFO = 1u << 2;

constexpr uint32_t RTCPRECV_PEER_VER_MIN = 0x02030000;  // peers below it send no version report
constexpr uint32_t RTCPRECV_ST_RTT_MAX_US = 5000000;    // larger ST_RTT values are outliers

// Media start: fills the instance's table (slots 4 and 10 empty) and
// returns it for rtpstack_rtcpopen to copy; with bit 0 of sides (the
// sending side starts) it also reads "condition.conf" from the session's
// configuration directory into the instance's settings and sets the
// media's AARC thresholds. Null for a media without session settings.
[[nodiscard]] rtcprecv_cb_tbl_t* rtcprecv_init_cond_conf(tulo_media_t* m, uint32_t sides);

// The sender-time provider (rtcp_rr_cb_t) for rtpstack_rtcpopen, with the
// media as context: with an SR state the time on the NTP scale of the own
// SRs for lsr (rtcpsend_get_sr_ntp); without one 0 in sync mode
// (qos[Q_SYC] 2), else now. 1, or the SR state's result.
[[nodiscard]] int32_t rtcprecv_get_sr_ntp_callback(void* media, ntp64_t* out, uint32_t lsr);

// 1 when a full-intra request may be served now: none accepted within the
// PSFB interval offset + smoothed RTT, the latest full intra picture sent
// more than an RTT ago, and none waiting in the send ring buffer. Takes
// the send lock for the ring.
[[nodiscard]] int32_t tulo_media_snd_chk_accept_full_intra_pic_req(tulo_media_t* m, const tmv* now);

// The feedback record of one APP sub-packet for the ARC and NACK
// receivers: the data from the name on, subtype, length field, outputs -1.
// The source address is given only for a multicast media: a unicast
// sender answers its configured peer, never the address a NACK came from.
void rtcprecv_app_fb(tulo_media_t* m, const rtcprecv_app_arg_t* a, rtpchannel_fb_prm_t* out);

// Records the peer's library version from its first version report.
void rtcprecv_get_tulo_ver(tulo_media_t* m, uint8_t qos_stat_ver, uint32_t version);

// The callbacks by slot; each returns 1.
int32_t rtcprecv_rtcppkt_callback(void* media, void* arg);
int32_t rtcprecv_sr_callback(void* media, void* arg);
int32_t rtcprecv_rr_callback(void* media, void* arg);
int32_t rtcprecv_app_callback(void* media, void* arg);
int32_t rtcprecv_psfb_callback(void* media, void* arg);
int32_t rtcprecv_rtcp_ssrc_collision(void* media, void* arg);
int32_t rtcprecv_new_ssrc_callback(void* media, void* arg);
int32_t rtcprecv_rtcp_addr_callback(void* media, void* arg);
int32_t rtcprecv_cname_changed_callback(void* media, void* arg);
int32_t rtcprecv_get_time_callback(void* media, void* arg);
