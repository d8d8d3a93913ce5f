// RTP/RTCP socket channels of a media: one handler per RTP or RTCP socket
// (UDP or UDP-Lite) with its remote address, receive callbacks, injectable
// send function, SRTP wrappers and RTCP session; open, close and settings
// (payload-type check, ToS, CNAME, multicast), protected sending with one
// retry, and the receive wakes with their filters and callback order.
// Log tag TU_RTPSTK.
//
// Source filter: a handler opened with a configured (not learned, unicast)
// remote address drops datagrams from other sources, so that only the peer
// drives rate control, retransmission, intra requests and SSRC changes.
// - RTP: taken only from the configured address and port.
// - RTCP: taken from the configured address and port; from the same
//   address on any other port (a receiver need not send from the port it
//   was given, RFC 3550) only a compound in which, once SRTCP is removed,
//   an SR or RR carries a report block naming this side's SSRC; such a
//   compound is then handled whole, APP and feedback included. The remote
//   address used for sending does not change. An off-path sender does not
//   know the 32-bit SSRC; with SRTCP authentication on, that is the check.
// - Anything from another address is dropped, logged once a second.
//
// Threads: everything runs on tuCtrM, except that tuFecE also enters
// rtpstack_rtpsend through the media path, under the media's send locks.
// The handler has no lock: what the send path reads is fixed at open, its
// rate limits are atomic, and SRTP serialises on the wrapper's own mutex.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <span>

#include "tulo/rtp/rtcp_session.h"
#include "tulo/rtp/rtcprecv.h"
#include "tulo/rtp/rtpstack_pass.h"
#include "tulo/rtp/tulo_srtp.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tmv.h"
#include "tulo/runtime/tulo_ev.h"
#include "tulo/runtime/tulo_util.h"
#include "tulo/runtime/tusock.h"

constexpr uint32_t RTPSTK_ADDR_MAX = 128;
constexpr uint32_t RTPSTK_RCV_SLOT_SIZE = 1548;
constexpr int32_t RTPSTK_RTP_READ_MAX = 1500;
constexpr int32_t RTPSTK_RTCP_READ_MAX = 1470;
constexpr int32_t RTPSTK_RTCP_MIN_SIZE = 8;  // header word and sender SSRC
constexpr uint32_t RTPSTK_RCV_BURST = 11;    // datagrams one non-blocking RTP wake reads
constexpr uint32_t RTPSTK_MCAST_IF_MAX = 32;
constexpr int32_t RTPSTK_RTCP_SOCKBUF = 64000;
constexpr uint32_t RTPSTK_MEDIA_MAX = 4;

// Handler kinds.
enum : uint32_t {
  RTPSTK_KIND_RTCP = 0,
  RTPSTK_KIND_RTP = 1,
};

// Direction flags of rtpstack_rtp_pltype_set.
enum : uint32_t {
  RTPSTK_PLTYPE_SND = 1,
  RTPSTK_PLTYPE_RCV = 2,
};
constexpr uint32_t RTPSTK_PLTYPE_OFF = 0xFFFFFFFFu;

// Multicast flags.
enum : uint32_t {
  RTPSTK_MCAST_SNDOPT = 1,
  RTPSTK_MCAST_JOIN = 2,
};

// Filled by media start for both handlers of a media.
struct ostack_params {
  uint16_t media_word;
  uint32_t bl_disable_ssrc_check;  // kept; the RTCP session acts on it
  uint32_t nonblock;               // non-blocking sockets, several datagrams per RTP wake
  uint32_t snd_retry;              // one more send after EAGAIN / EINTR
  uint32_t learn_addr;             // adopt the source of authenticated packets as remote address
  uint16_t udplite_cscov;          // 0 UDP, else UDP-Lite with this checksum coverage
  int32_t snd_timeout_us;          // negative: leave unset
};

struct rtpstack_pltype_chk_t {
  uint32_t chk;
  uint8_t pltype;
  uint32_t cnt;  // discarded packets
  tmv log_time;
};

// Receive slot: a datagram and its length.
struct rtpstack_rcv_slot_t {
  uint8_t buf[RTPSTK_RCV_SLOT_SIZE];
  uint32_t len;
};

// Shared by the RTP and the RTCP handler of a media; the last to close frees it.
struct rtpstack_pair_t {
  uint32_t rtp_open;
  uint32_t rtcp_open;
  int64_t last_collision_sec;  // wall clock
};

// One send, handed to the handler's send function.
struct rtpstack_send_req_t {
  uint32_t media_id;
  uint32_t cid;
  uint32_t hint;  // from the caller, unchanged
  uint32_t rtcp;  // 0 RTP, 1 RTCP
  void* ctx;      // send context given at open
  int32_t fd;
  const uint8_t* pkt;
  uint32_t len;
  const sockaddr* dst;
  uint32_t dstlen;
  uint64_t flags;  // always 0
  void* ctrl;      // null
  uint32_t ctrl_len;
  uint32_t sent_by[RTPSTK_MEDIA_MAX];  // by media index: set for each media whose socket sent the packet
};
// Send-request flag: offer the datagram without waiting for room (a full
// socket refuses it at once, EAGAIN). The default send function honours
// it; a send function given at open may wait instead.
constexpr uint64_t RTPSTK_SEND_NOWAIT = 1;

// Bytes sent, or negative with errno set.
using rtpstack_send_fn_t = int32_t (*)(rtpstack_send_req_t* req);

// RTP receive callbacks, fn(context, record); records valid only during the call.
using rtpstack_cb_t = int32_t (*)(void* ctx, void* rec);
struct rtpstack_deliver_t {
  rtpstack_rcv_slot_t* slot;
  rtpstack_rcv_slot_t* slot_again;
  uint32_t* len;
};
struct rtpstack_ssrc_chg_t {
  uint32_t new_ssrc;
  uint32_t one;
};
struct rtpstack_srtp_fail_t {
  uint32_t rejected;  // failed authentication or the replay check
  uint32_t roc_req;   // ask the sender for its rollover counter
  rtpstack_rcv_slot_t* slot;
};

struct rtp_rtcp_cmn_t {
  uint32_t cid;
  uint8_t media_id;
  uint8_t media_type;
  uint32_t kind;  // RTPSTK_KIND_*
  int32_t fd;
  uint16_t l_port;
  rtpstack_pltype_chk_t pltype_snd;
  rtpstack_pltype_chk_t pltype_rcv;  // the one the RTP receive consults
  rtpstack_cb_t cb_deliver;
  rtpstack_cb_t cb_ssrc_collision;
  rtpstack_cb_t cb_addr_changed;
  rtpstack_cb_t cb_srtp_fail;
  rtpstack_send_fn_t send_fn;
  void* send_ctx;
  void* cb_ctx;  // the media
  uint8_t rmt_addr[RTPSTK_ADDR_MAX];
  uint32_t rmt_addrlen;
  rtcp_s* p_rtcp_s;
  rtcprecv_cb_tbl_t rtcp_cb;  // RTCP handler
  rtpstack_rcv_slot_t rcv[2];  // RTP handler
  uint32_t bl_mcast;
  tulo_obj_t mreq[RTPSTK_MCAST_IF_MAX];
  uint32_t mcast_if_cnt;
  tulo_ratelimit_t err_rl;  // send errors and short packets, wall-clock seconds
  rtpstack_pair_t* pair;
  uint32_t bl_disable_ssrc_check;
  uint32_t bl_learn;
  uint32_t bl_ipv6;
  uint32_t bl_nonblock;
  uint32_t bl_snd_retry;
  uint64_t snd_flags;
  int32_t snd_timeout_us;  // the socket's send time-out set at open; negative: none (waits as long as it takes)
  tulo_srtp_t** pp_srtp;  // {sending, receiving}, either may be null
  uint32_t srtp_addlen;   // trailer the sending wrapper adds to this handler's packets
  uint32_t test_loss_value;
  uint32_t bl_test_loss;
  uint32_t fix_rcv_ssrc;
  tulo_ratelimit_t bad_ssrc_rl;
  uint32_t bl_snd_timing;
  uint32_t bl_src_filter;  // the source filter of the module comment
  tulo_ratelimit_t foreign_rl;
  tulo_ratelimit_t learn_rl;
  tulo_ratelimit_t coll_rl;
  tulo_ratelimit_t rcv_rl;  // other receive error lines
  dblog_sites_t pkt_sites;  // lines caused by a received datagram
  socklist_t socks;
  uint32_t gso_off;  // the kernel refused a GSO send: batches go as single datagrams
};

// Open and close.
[[nodiscard]] int32_t rtpstack_rtpopen(const ostack_params* prm, rtp_rtcp_cmn_t** out, uint32_t cid, uint16_t* l_port,
                                       const sockaddr* rmt, uint64_t rmt_len, rtpstack_cb_t cb_deliver,
                                       rtpstack_cb_t cb_collision, rtpstack_cb_t cb_addr_changed,
                                       rtpstack_cb_t cb_srtp_fail, void* cb_ctx, rtcp_s* p_rtcp_s, uint32_t sbuf,
                                       uint32_t rbuf, uint32_t* out_fd, tulo_srtp_t** pp_srtp, uint32_t test_loss_value,
                                       uint32_t bl_test_loss, uint32_t fix_rcv_ssrc, rtpstack_send_fn_t send_fn,
                                       void* send_ctx, uint32_t bl_snd_timing);
[[nodiscard]] int32_t rtpstack_rtcpopen(const ostack_params* prm, rtp_rtcp_cmn_t** out, uint32_t cid, uint16_t* l_port,
                                        const sockaddr* rmt, uint64_t rmt_len, const rtcprecv_cb_tbl_t* cb_tbl,
                                        void* cb_ctx, rtcp_s* p_rtcp_s, rtp_rtcp_cmn_t* rtp, uint32_t* out_fd,
                                        tulo_srtp_t** pp_srtp, uint32_t test_loss_value, uint32_t bl_test_loss,
                                        uint32_t fix_rcv_ssrc, rtcp_rr_cb_t sr_provider, rtpstack_send_fn_t send_fn,
                                        void* send_ctx);
int32_t rtpstack_rtpclose(rtp_rtcp_cmn_t** pp);
int32_t rtpstack_rtcpclose(rtp_rtcp_cmn_t** pp);
[[nodiscard]] int32_t rtpstack_get_socket(const rtp_rtcp_cmn_t* h);
[[nodiscard]] int32_t rtpstack_get_handler_size(uint32_t* out);

// Settings and queries.
// Payload type 0..127, or RTPSTK_PLTYPE_OFF to switch the check off.
[[nodiscard]] int32_t rtpstack_rtp_pltype_set(rtp_rtcp_cmn_t** pp, uint32_t pltype, uint32_t flags);
[[nodiscard]] int32_t rtpstack_set_tos(rtp_rtcp_cmn_t* rtp, rtp_rtcp_cmn_t* rtcp, uint32_t tos);
[[nodiscard]] int32_t rtpstack_get_cname(const rtp_rtcp_cmn_t* h, char* buf, uint32_t size, const char* prefix,
                                         uint32_t prefix_len);
[[nodiscard]] int32_t rtpstack_mcast_sockopt_start(rtp_rtcp_cmn_t* rtp, rtp_rtcp_cmn_t* rtcp, const char* group,
                                                   const char* ifname, const char* ifaddr, uint32_t flags);
[[nodiscard]] int32_t rtpstack_mcast_sockopt_stop(rtp_rtcp_cmn_t* rtp, rtp_rtcp_cmn_t* rtcp, uint32_t flags);
// Builders: the compound's size or -1 (create_report: 0 for a null
// handler). The compound is built with room for the SRTCP trailer.
[[nodiscard]] int32_t rtpstack_rtcp_create_report(rtp_rtcp_cmn_t* rtcp, const rtcp_sr_src_t* sr_src, uint8_t* buf,
                                                  uint32_t size);
[[nodiscard]] int32_t rtpstack_rtcp_create_app(rtp_rtcp_cmn_t* rtcp, uint8_t subtype, const uint8_t* payload,
                                               uint32_t plsize, uint8_t* buf, uint32_t size);
[[nodiscard]] int32_t rtpstack_rtcp_create_psfb(rtp_rtcp_cmn_t* rtcp, uint32_t kind, uint32_t app_type,
                                                const uint32_t* prms, uint8_t* buf, uint32_t size);
// 1 with the receipt time of the first entry in use that has one; -1 when
// only entries no longer in use have one; -2 when none has.
[[nodiscard]] int32_t rtpstack_rtcp_get_report_rcv_time(const rtp_rtcp_cmn_t* rtcp, tmv* out);
[[nodiscard]] int32_t rtcp_check_recv_type(const rtp_rtcp_cmn_t* rtcp, uint32_t* sr, uint32_t* rr, uint32_t* app,
                                           uint32_t* psfb);

// Sending. `room` is the size of the packet's buffer: protecting needs
// len + trailer <= room. With *p_protected 1 the packet was protected
// before (a retransmission) and goes out with its trailer as it is.
// Returns the bytes sent, -1, or the wrapper's failure result. `pass`
// (optional) bounds the waits on a full socket (rtpstack_pass_t); in a
// pass that is full already the packet is not tried: -1 with errno
// EAGAIN, nothing protected, sent or counted.
[[nodiscard]] int32_t rtpstack_rtpsend(rtp_rtcp_cmn_t* rtp, uint8_t* pkt, uint32_t len, uint32_t room,
                                       const sockaddr* dst, int32_t dstlen, uint32_t skip_stats, uint32_t* p_protected,
                                       uint32_t drop, uint32_t hint, uint32_t* sent_by, tmv* duration,
                                       rtpstack_pass_t* pass = nullptr);
// One packet of rtpstack_rtpsend_batch: rtpstack_rtpsend's arguments
// (to the handler's peer) and, after the send, its result.
struct rtpstack_batch_pkt_t {
  uint8_t* pkt;
  uint32_t len;
  uint32_t room;
  uint32_t skip_stats;
  uint32_t* p_protected;
  uint32_t drop;
  uint32_t hint;
  int32_t result;  // rtpstack_rtpsend's result
  int32_t err;     // errno of a failed send, else 0
  uint32_t sent_by[RTPSTK_MEDIA_MAX];
  // Not tried: with bl_stop an earlier packet failed (result 0); without,
  // the pass found the socket full (result -1, EAGAIN). Not counted.
  uint32_t bl_untried;
};
// The packets as rtpstack_rtpsend would send them one after the other with
// the same pass (the same datagrams, order, statistics and log lines);
// with the default send function in as few system calls as
// tusock_send_batch takes. Every packet is protected before the first is
// sent, also one the batch then does not try: untried packets come back
// protected (their *p_protected 1: a later send adds the trailer and does
// not protect them again). `duration` (optional, with send timing on): the
// time of the whole send. A full socket: without a pass each refused
// packet is retried once in the other blocking mode and the batch goes on
// with the next (with send retry off it goes on at once); with a pass the
// first refusal takes the pass's wait and the batch goes on, and a refusal
// after it (or one the pass may not wait for) ends the pass: the packets
// after the refused one are not tried (-1, EAGAIN, bl_untried). bl_stop:
// as a sender that stops at its first failure, the batch ends at the first
// packet that protect refuses or whose send fails (or is short, or that a
// full pass does not try: -1, EAGAIN); the packets after it are untried
// (result 0, bl_untried). Untried packets are not sent and not counted in
// the RTCP statistics. 1, or -1 for a null or non-RTP handler (every
// result -1).
[[nodiscard]] int32_t rtpstack_rtpsend_batch(rtp_rtcp_cmn_t* rtp, std::span<rtpstack_batch_pkt_t> pkts, tmv* duration,
                                             uint32_t bl_stop = 0, rtpstack_pass_t* pass = nullptr);
// Bytes sent, 0 while no remote RTCP port is known, or -1.
[[nodiscard]] int32_t rtpstack_rtcpsend(rtp_rtcp_cmn_t* rtcp, uint8_t* pkt, uint32_t len, uint32_t room, uint32_t hint,
                                        uint32_t bl_protected);
[[nodiscard]] int32_t rtpstack_sendsize_validate(rtp_rtcp_cmn_t* h, int32_t result, uint32_t len, uint32_t ts,
                                                 uint16_t seq, const uint32_t* sent_by);
[[nodiscard]] int32_t rtpstack_rtpforward(rtp_rtcp_cmn_t* rtp, const uint8_t* pkt, int32_t len);
// The default send function: the socket layer's send.
[[nodiscard]] int32_t rtpstack_send_socklist(rtpstack_send_req_t* req);

// Descriptor-readable callbacks of the controller's event queue; the
// event's module descriptor holds a pointer to the handler pointer.
int32_t rtpstack_rtprecv(tulo_ev_obj_t* ev);
int32_t rtpstack_rtcprecv(tulo_ev_obj_t* ev);
