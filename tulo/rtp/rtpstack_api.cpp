/*
 * Opens and closes the RTP and RTCP socket handlers of a media and applies settings to handlers
 * already open: payload-type check, ToS, CNAME text and multicast membership. Both opens check
 * their arguments, allocate a zeroed handler, let one shared step store the remote address and
 * make the socket, then add callbacks, send function and SRTP trailer length. The RTP handler has
 * to be opened first, because the RTCP open joins the pair record that the RTP open allocates.
 * That record notes which of the two is still open, so the handlers may be closed in either order
 * and the last one frees it. The multicast calls keep their membership records in the handlers,
 * where both the stop call and the close find them.
 */
#include "tulo/rtp/rtpstack_api.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <new>
#include <span>

#include "tulo/rtp/rtcp_psfb.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/rtp/rtpstack_internal.h"
#include "tulo/rtp/rtpstack_srtp.h"
#include "tulo/runtime/be_bytes.h"
#include "tulo/runtime/dblog.h"

using namespace rtpstack_detail;

namespace {

// Hop limit set for IPv4 and IPv6 groups alike; with the kernel's usual default of 1, multicast
// would not get past the first router.
constexpr uint32_t kMcastHops = 64;

bool is_multicast(const sockaddr* sa) {
  if (sa->sa_family == AF_INET)
    return IN_MULTICAST(ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr));
  if (sa->sa_family == AF_INET6) return IN6_IS_ADDR_MULTICAST(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
  return false;
}

// Frees the membership records still kept (the socket's close drops the
// memberships themselves).
void free_mreqs(rtp_rtcp_cmn_t* h) {
  // Walks the whole array and not just mcast_if_cnt entries, since slots can be filled with gaps
  // between them. An unused slot holds null, which free accepts, and clearing each slot allows a
  // second call.
  for (tulo_obj_t& m : h->mreq) {
    free(m.ptr);
    m = {};
  }
}

// The parts of open common to both kinds; false after logging when the
// socket list cannot be made.
[[nodiscard]] bool open_common(rtp_rtcp_cmn_t* h, const ostack_params* prm, uint32_t kind, uint32_t cid,
                               uint16_t* l_port, const sockaddr* rmt_addr, uint64_t rmt_len, int32_t sbuf,
                               int32_t rbuf) {
  // On false the socket list is already dealt with and the caller only has to delete h. On true h
  // owns the sockets.
  h->kind = kind;
  h->cid = cid;
  h->media_id = tulo_media_index(prm->media_word);
  h->media_type = tulo_media_type(prm->media_word);
  // The copy has no bound of its own: both opens must run check_rmt_len first, so that rmt_len
  // fits the 128 bytes of h->rmt_addr.
  if (rmt_addr != nullptr && rmt_len > 0) {
    memcpy(h->rmt_addr, rmt_addr, rmt_len);
    h->rmt_addrlen = static_cast<uint32_t>(rmt_len);
  }
  // The socket takes the family of the remote address, which is read only when the length covers
  // that field. Without a remote address, or with a family other than IPv6, an IPv4 socket is
  // made.
  uint32_t family = rmt_addr != nullptr && rmt_len >= sizeof(sa_family_t) ? rmt_addr->sa_family : AF_INET;
  if (family != AF_INET6) family = AF_INET;
  h->bl_ipv6 = family == AF_INET6 ? 1 : 0;
  int32_t nonblock = prm->nonblock != 0 ? 1 : 0;
  int32_t r = prm->udplite_cscov != 0
                  ? tusock_create_udplite_socklist(&h->socks, l_port, family, sbuf, rbuf, nonblock)
                  : tusock_create_udp_socklist(&h->socks, l_port, family, sbuf, rbuf, nonblock);
  // A first descriptor of 0 counts as a failure too. The list is closed only when the create call
  // reported success but delivered no usable descriptor.
  if (r != 1 || h->socks.ent[0].fd < 1) {
    if (kind == RTPSTK_KIND_RTP)
      dblog_printf(TAG, DBLOG_ERR, "rtpstack_rtpopen: fail to create_usocklist: sock:%d l_port:%u family:%u",
                   h->socks.ent[0].fd, *l_port, family);
    else
      dblog_printf(TAG, DBLOG_ERR, "rtpstack_rtcpopen: fail to create_usocklist:l_port:%u family:%u", *l_port, family);
    if (r == 1) close_socklist(&h->socks);
    return false;
  }
  h->fd = h->socks.ent[0].fd;
  // logged; without it the whole datagram is covered
  if (prm->udplite_cscov != 0) (void)tusock_set_udplite_cscov(h->fd, prm->udplite_cscov);
  // Copied only now because the create call receives l_port by pointer and may have changed the
  // value.
  h->l_port = *l_port;
  h->bl_nonblock = prm->nonblock != 0 ? 1 : 0;
  h->bl_snd_retry = prm->snd_retry != 0 ? 1 : 0;
  h->bl_disable_ssrc_check = prm->bl_disable_ssrc_check;
  h->bl_learn = prm->learn_addr != 0 ? 1 : 0;
  // The filter needs a fixed peer to compare with: no address learning, a stored address and a
  // port other than 0. A multicast group is left out because a group address is never the source
  // of a datagram, so filtering on it would drop all traffic.
  h->bl_src_filter = h->bl_learn == 0 && h->rmt_addrlen > 0 && tusock_get_addrport(rmt(h)) > 0 && !is_multicast(rmt(h))
                         ? 1
                         : 0;
  return true;
}

// Last step of both opens. Negative time-outs are stored uniformly as -1 and leave the socket
// alone; 0 and above are handed to the socket. A refused time-out is logged and does not fail the
// open.
void finish_open(rtp_rtcp_cmn_t* h, const char* fn, const ostack_params* prm) {
  h->snd_timeout_us = prm->snd_timeout_us < 0 ? -1 : prm->snd_timeout_us;
  if (prm->snd_timeout_us >= 0 && tusock_set_timeouts(h->fd, prm->snd_timeout_us, -1) != 1)
    dblog_printf(TAG, DBLOG_WARNING, "%s[%s][%u][%u]: can't set timeout %d us to send for fd %d", fn, mname(h),
                 h->media_id, h->cid, prm->snd_timeout_us, h->fd);
  dblog_printf(TAG, DBLOG_INFO,
               "%s[%s][%u][%u]: fd %d local 0.0.0.0:%d remote %s:%d fix_rcv_ssrc %u timeout_snd_us %d "
               "sock_snd_retry %d",
               fn, mname(h), h->media_id, h->cid, h->fd, h->l_port, h->rmt_addrlen > 0 ? addr_text(rmt(h)) : "",
               h->rmt_addrlen > 0 ? tusock_get_addrport(rmt(h)) : 0, h->fix_rcv_ssrc, prm->snd_timeout_us,
               static_cast<int>(h->bl_snd_retry));
}

// Guards the copy in open_common: a length of 128 passes, 129 is refused. The length is tested
// even when the address pointer is null.
[[nodiscard]] bool check_rmt_len(const char* fn, uint64_t rmt_len) {
  if (rmt_len <= RTPSTK_ADDR_MAX) return true;
  dblog_printf(TAG, DBLOG_ERR, "%s: remote address length %llu is above %u", fn,
               static_cast<unsigned long long>(rmt_len), RTPSTK_ADDR_MAX);
  return false;
}

// Frees the handler with all it owns and sets the caller's pointer to null, so a second close
// through the same pointer logs a warning and returns -1. The RTCP session, the SRTP wrappers and
// the callback context are not owned and stay untouched.
int32_t close_handler(rtp_rtcp_cmn_t** pp, const char* fn) {
  if (pp == nullptr) return -1;
  rtp_rtcp_cmn_t* h = *pp;
  if (h == nullptr) {
    dblog_printf(TAG, DBLOG_WARNING, "%s: handler is NULL", fn);
    return -1;
  }
  // The partner handler still points to the pair, so it is deleted only when the partner's flag is
  // 0. Example: closing RTP first sees rtcp_open 1 and just clears rtp_open; closing RTCP then
  // sees rtp_open 0 and deletes the pair.
  if (rtpstack_pair_t* pr = h->pair) {
    uint32_t& mine = h->kind == RTPSTK_KIND_RTP ? pr->rtp_open : pr->rtcp_open;
    uint32_t other = h->kind == RTPSTK_KIND_RTP ? pr->rtcp_open : pr->rtp_open;
    if (other != 0)
      mine = 0;
    else
      delete pr;
  }
  free_mreqs(h);
  close_socklist(&h->socks);
  delete h;
  *pp = nullptr;
  return 1;
}

}  // namespace

// Size of the handler structure alone; the separately allocated pair record is not included. A
// null out is accepted and still gives 1.
int32_t rtpstack_get_handler_size(uint32_t* out) {
  if (out != nullptr) *out = sizeof(rtp_rtcp_cmn_t);
  return 1;
}

int32_t rtpstack_get_socket(const rtp_rtcp_cmn_t* h) {
  if (h == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: hrtxp is NULL", __func__);
    return -1;
  }
  return h->fd;
}

// On success the caller owns the handler and gives it back through rtpstack_rtpclose. p_rtcp_s,
// cb_ctx, send_ctx and the pp_srtp array are kept as pointers, so they must outlive the handler.
int32_t rtpstack_rtpopen(const ostack_params* prm, rtp_rtcp_cmn_t** out, uint32_t cid, uint16_t* l_port,
                         const sockaddr* rmt_addr, uint64_t rmt_len, rtpstack_cb_t cb_deliver,
                         rtpstack_cb_t cb_collision, rtpstack_cb_t cb_addr_changed, rtpstack_cb_t cb_srtp_fail,
                         void* cb_ctx, rtcp_s* p_rtcp_s, uint32_t sbuf, uint32_t rbuf, uint32_t* out_fd,
                         tulo_srtp_t** pp_srtp, uint32_t test_loss_value, uint32_t bl_test_loss, uint32_t fix_rcv_ssrc,
                         rtpstack_send_fn_t send_fn, void* send_ctx, uint32_t bl_snd_timing) {
  static constexpr const char* FN = "rtpstack_rtpopen";
  if (prm == nullptr || out == nullptr || out_fd == nullptr || l_port == nullptr) return -1;
  *out = nullptr;
  if (!check_rmt_len(FN, rmt_len)) return -1;
  // The empty braces zero the whole handler. Later code depends on it: a null mreq pointer means
  // no membership, and callbacks not assigned here stay null.
  auto* h = new (std::nothrow) rtp_rtcp_cmn_t{};
  if (h == nullptr) {
    int e = errno;
    dblog_printf(TAG, DBLOG_ERR, "rtpstack_rtpopen: malloc error [%d][%s]\n", e, tulo_strerror(e));
    return -1;
  }
  if (!open_common(h, prm, RTPSTK_KIND_RTP, cid, l_port, rmt_addr, rmt_len, static_cast<int32_t>(sbuf),
                   static_cast<int32_t>(rbuf))) {
    delete h;
    return -1;
  }
  h->p_rtcp_s = p_rtcp_s;
  h->cb_deliver = cb_deliver;
  h->cb_ssrc_collision = cb_collision;
  h->cb_addr_changed = cb_addr_changed;
  h->cb_srtp_fail = cb_srtp_fail;
  h->cb_ctx = cb_ctx;
  // With this fallback send_fn is set in each handler that opens, so a null argument means the
  // socket layer's own send.
  h->send_fn = send_fn != nullptr ? send_fn : rtpstack_send_socklist;
  h->send_ctx = send_ctx;
  // The socket list is open by now, so this failure path has to close it before deleting the
  // handler.
  h->pair = new (std::nothrow) rtpstack_pair_t{};
  if (h->pair == nullptr) {
    int e = errno;
    dblog_printf(TAG, DBLOG_ERR, "rtpstack_rtpopen: rtp_rtcp_cmn_t malloc error[%d][%s]", e, tulo_strerror(e));
    close_socklist(&h->socks);
    delete h;
    return -1;
  }
  // rtcp_open stays 0 until rtpstack_rtcpopen joins. An RTP handler used alone therefore frees the
  // pair at its own close.
  h->pair->rtp_open = 1;
  h->bl_snd_timing = bl_snd_timing;
  h->pp_srtp = pp_srtp;
  // The sending wrapper is asked first and the receiving one serves only when there is no sender.
  // Without either, srtp_addlen keeps its zero.
  tulo_srtp_t* w = srtp_of(h, TULO_SRTP_SND) != nullptr ? srtp_of(h, TULO_SRTP_SND) : srtp_of(h, TULO_SRTP_RCV);
  // a wrapper that cannot tell it fails its protect calls too, logged there
  if (w != nullptr) (void)rtpstack_srtp_get_addlen(w, h->media_id, 1, &h->srtp_addlen, nullptr);
  h->test_loss_value = test_loss_value;
  h->bl_test_loss = bl_test_loss;
  h->fix_rcv_ssrc = fix_rcv_ssrc;
  finish_open(h, FN, prm);
  *out_fd = static_cast<uint32_t>(h->fd);
  *out = h;
  return 1;
}

// Needs an RTP handler that is still open, since its pair record is shared. p_rtcp_s must not be
// null here, because the report callback is written into it. The callback table is copied, while
// cb_ctx, send_ctx and pp_srtp are kept as pointers.
int32_t rtpstack_rtcpopen(const ostack_params* prm, rtp_rtcp_cmn_t** out, uint32_t cid, uint16_t* l_port,
                          const sockaddr* rmt_addr, uint64_t rmt_len, const rtcprecv_cb_tbl_t* cb_tbl, void* cb_ctx,
                          rtcp_s* p_rtcp_s, rtp_rtcp_cmn_t* rtp, uint32_t* out_fd, tulo_srtp_t** pp_srtp,
                          uint32_t test_loss_value, uint32_t bl_test_loss, uint32_t fix_rcv_ssrc,
                          rtcp_rr_cb_t sr_provider, rtpstack_send_fn_t send_fn, void* send_ctx) {
  static constexpr const char* FN = "rtpstack_rtcpopen";
  if (prm == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: ostack_params is NULL", FN);
    return -1;
  }
  if (rtp == nullptr || out == nullptr || out_fd == nullptr || l_port == nullptr || rtp->pair == nullptr ||
      p_rtcp_s == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: p_rtxpch or p_socket is NULL", FN);
    return -1;
  }
  if (!check_rmt_len(FN, rmt_len)) return -1;
  auto* h = new (std::nothrow) rtp_rtcp_cmn_t{};
  if (h == nullptr) {
    int e = errno;
    dblog_printf(TAG, DBLOG_ERR, "rtcpstack_rtpopen: malloc error [%d][%s]\n", e, tulo_strerror(e));
    *out = nullptr;
    return -1;
  }
  if (!open_common(h, prm, RTPSTK_KIND_RTCP, cid, l_port, rmt_addr, rmt_len, RTPSTK_RTCP_SOCKBUF,
                   RTPSTK_RTCP_SOCKBUF)) {
    delete h;
    *out = nullptr;
    return -1;
  }
  h->p_rtcp_s = p_rtcp_s;
  // Without a table the callbacks keep the zeros of the allocation.
  if (cb_tbl != nullptr) h->rtcp_cb = *cb_tbl;
  h->cb_ctx = cb_ctx;
  h->send_fn = send_fn != nullptr ? send_fn : rtpstack_send_socklist;
  h->send_ctx = send_ctx;
  // Joined only after the socket was made. No step below can fail, so rtcp_open is not left at 1
  // for a handler that was deleted again, which would keep the RTP close from freeing the pair.
  h->pair = rtp->pair;
  h->pair->rtcp_open = 1;
  // The session calls back with the same context as the handler's receive callbacks, so cb_ctx
  // must suit both.
  p_rtcp_s->rr_cb = sr_provider;
  p_rtcp_s->rr_cb_ctx = cb_ctx;
  h->pp_srtp = pp_srtp;
  // An already protected compound goes out with its SRTCP trailer.
  // a wrapper that cannot tell it fails its protect calls too, logged there
  if (tulo_srtp_t* w = srtp_of(h, TULO_SRTP_SND))
    (void)rtpstack_srtp_get_addlen(w, h->media_id, 1, nullptr, &h->srtp_addlen);
  h->test_loss_value = test_loss_value;
  h->bl_test_loss = bl_test_loss;
  h->fix_rcv_ssrc = fix_rcv_ssrc;
  finish_open(h, FN, prm);
  *out_fd = static_cast<uint32_t>(h->fd);
  *out = h;
  return 1;
}

// Both closes run the same code: the handler's own kind field decides which pair flag is cleared,
// and the name passed is only for the log.
int32_t rtpstack_rtpclose(rtp_rtcp_cmn_t** pp) { return close_handler(pp, "rtpstack_rtpclose"); }
int32_t rtpstack_rtcpclose(rtp_rtcp_cmn_t** pp) { return close_handler(pp, "rtpstack_rtcpclose"); }

int32_t rtpstack_rtp_pltype_set(rtp_rtcp_cmn_t** pp, uint32_t pltype, uint32_t flags) {
  static constexpr const char* FN = "rtpstack_rtp_pltype_set";
  tmv now{};
  tmv_get(&now);
  if (pp == nullptr || *pp == nullptr) return -1;
  rtp_rtcp_cmn_t* h = *pp;
  // One direction per call: with both flag bits set (3) only the receive check is changed. Flags
  // with neither bit give -1.
  rtpstack_pltype_chk_t* pc = (flags & RTPSTK_PLTYPE_RCV) != 0   ? &h->pltype_rcv
                              : (flags & RTPSTK_PLTYPE_SND) != 0 ? &h->pltype_snd
                                                                 : nullptr;
  if (pc == nullptr) return -1;
  // Tested before the range check, because the value for off is above 127 and would be refused
  // there. The old payload type stays stored but chk 0 disables it.
  if (pltype == RTPSTK_PLTYPE_OFF) {
    pc->chk = 0;
  } else if (pltype > 127) {  // the RTP header field holds 7 bits
    dblog_printf(TAG, DBLOG_ERR, "%s[%s][c:%d][s:%d]: invalid rtp pltype:%d", FN, mname(h), static_cast<int>(h->cid),
                 h->media_id, static_cast<int>(pltype));
    // A refused type leaves the previous check, its counter and its log time as they were.
    return -1;
  } else {
    pc->chk = 1;
    pc->pltype = static_cast<uint8_t>(pltype);
  }
  // Each accepted call, switching off included, restarts the count of discarded packets. The log
  // time is set 3 seconds back (now 100 s gives 97 s), so an interval measured from it starts at 3
  // seconds and not at 0.
  pc->cnt = 0;
  tmv_sub_sec(&now, 3, &pc->log_time);
  dblog_printf(TAG, DBLOG_INFO, "%s[%s][c:%d][s:%d]: PLTYPE_INFO chk:%d pltype:%d cnt:%d log_time:%d[sec]", FN,
               mname(h), static_cast<int>(h->cid), h->media_id, static_cast<int>(pc->chk), pc->pltype,
               static_cast<int>(pc->cnt), static_cast<int>(pc->log_time.sec));
  return 1;
}

// Either handler may be null, but not both. A tos of 0 returns 1 without touching the sockets, so
// it does not clear a marking set earlier.
int32_t rtpstack_set_tos(rtp_rtcp_cmn_t* rtp, rtp_rtcp_cmn_t* rtcp, uint32_t tos) {
  static constexpr const char* FN = "rtpstack_set_tos";
  if (rtp == nullptr && rtcp == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "rtpstack_set_tos: pointer null : p_rtp & p_rtcp");
    return -1;
  }
  const rtp_rtcp_cmn_t* any = rtp != nullptr ? rtp : rtcp;
  dblog_printf(TAG, DBLOG_INFO, "%s:[%s][%d]: tos:0x%x", FN, mname(any), any->media_id, tos);
  if (tos == 0) return 1;
  int32_t result = 1;
  // A failure on one handler is remembered in result and the other one is still set, so -1 can
  // mean that one of them was marked.
  for (rtp_rtcp_cmn_t* h : {rtp, rtcp}) {
    if (h == nullptr) continue;
    // For IPv6 the traffic class also goes into the stored destination address, where it takes
    // bits 20 to 27 of the flow word: tos 0xB8 becomes 0x0B800000 before the byte swap. The
    // assignment sets the flow label bits to 0. The length test makes sure that a full IPv6
    // address is stored.
    if (h->bl_ipv6 != 0 && h->rmt_addrlen >= sizeof(sockaddr_in6)) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(h->rmt_addr);
      a6->sin6_flowinfo = htonl((tos & 0xFF) << 20);
    }
    if (set_tos(h->fd, h->bl_ipv6 != 0 ? AF_INET6 : AF_INET, tos, 0) != 1) {
      dblog_printf(TAG, DBLOG_ERR, "%s:[%s][%d]: set_tos error", FN, mname(h), h->media_id);
      result = -1;
    }
  }
  // Checked after both sockets were handled: mixed families return -1 even when each socket took
  // its value.
  if (rtp != nullptr && rtcp != nullptr && rtp->bl_ipv6 != rtcp->bl_ipv6) {
    dblog_printf(TAG, DBLOG_ERR,
                 "%s:[%s][%d]: rtp_family is different from rtcp family. rtp_fam %d rtcp fam %d", FN, mname(rtp),
                 rtp->media_id, rtp->bl_ipv6 != 0 ? AF_INET6 : AF_INET, rtcp->bl_ipv6 != 0 ? AF_INET6 : AF_INET);
    result = -1;
  }
  return result;
}

int32_t rtpstack_get_cname(const rtp_rtcp_cmn_t* h, char* buf, uint32_t size, const char* prefix, uint32_t prefix_len) {
  if (h == nullptr || buf == nullptr || size == 0) return -1;
  char pre[256] = "";
  if (prefix != nullptr) tulo_strncpy_wnull(pre, sizeof pre, prefix, static_cast<int32_t>(prefix_len));
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  char host[NI_MAXHOST] = "";
  if (getsockname(h->fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    // The numeric flag avoids a reverse name lookup, which could block the caller.
    int r = getnameinfo(reinterpret_cast<sockaddr*>(&local), len, host, sizeof host, nullptr, 0,
                        NI_NUMERICHOST | NI_NUMERICSERV);
    if (r != 0) {
      dblog_printf(TAG, DBLOG_ERR, "rtpstack_get_cname: getnameinfo failed: %s", gai_strerror(r));
      host[0] = '\0';
    }
  }
  snprintf(buf, size, "%s%s", pre, host);
  return 1;
}

// JOIN and SNDOPT act independently and may be given together. IPv6 groups need one join by
// interface index; IPv4 groups are joined once for each interface address, or only on the
// interface that ifaddr or ifname selects. rtcp may be null.
int32_t rtpstack_mcast_sockopt_start(rtp_rtcp_cmn_t* rtp, rtp_rtcp_cmn_t* rtcp, const char* group, const char* ifname,
                                     const char* ifaddr, uint32_t flags) {
  static constexpr const char* FN = "rtpstack_mcast_sockopt_start";
  if (rtp == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "rtpstack_mcast_sockopt_start: rtp handler is null");
    return -1;
  }
  rtp->bl_mcast = 1;
  if (rtcp != nullptr) rtcp->bl_mcast = 1;
  // Numeric only: a name lookup would stall the controller's loop.
  tulo_addrinfo_t g{};
  if (group == nullptr || tulo_get_addrinfo(&g, group, nullptr, AF_UNSPEC, SOCK_DGRAM, AI_NUMERICHOST) != 1) {
    dblog_printf(TAG, DBLOG_ERR, "%s: bad multicast group address %s", FN, group != nullptr ? group : "(null)");
    return -1;
  }
  const auto* gsa = reinterpret_cast<const sockaddr*>(g.addr);
  const int32_t ipv6 = g.family == AF_INET6 ? 1 : 0;
  tulo_addrinfo_t ia{};
  // Parsed in the group's family, so an interface address of the other family counts as not given.
  bool have_ifaddr = ifaddr != nullptr && ifaddr[0] != '\0' &&
                     tulo_get_addrinfo(&ia, ifaddr, nullptr, g.family, SOCK_DGRAM, AI_NUMERICHOST) == 1;
  const bool have_name = ifname != nullptr && ifname[0] != '\0';
  char gtext[64];  // the socket layer's text buffer is reused by every call
  tulo_strncpy_wnull(gtext, sizeof gtext, addr_text(gsa), sizeof gtext);
  // A missing or unknown name gives index 0, which names no interface; SNDOPT below then sets no
  // sending interface. In this branch ifaddr only appears in the log.
  if (ipv6 != 0) {
    // IPv6 memberships name the interface by index: one join.
    uint32_t idx = have_name ? if_nametoindex(ifname) : 0;
    if ((flags & RTPSTK_MCAST_JOIN) != 0) {
      // Without both memberships the media would receive nothing (or no
      // RTCP) of the group: refused, and a half join undone.
      const bool joined = tusock_mcast_join(rtp->fd, gsa, nullptr, idx, 1, &rtp->mreq[0]) == 1 &&
                          (rtcp == nullptr || tusock_mcast_join(rtcp->fd, gsa, nullptr, idx, 1, &rtcp->mreq[0]) == 1);
      if (!joined) {
        // The RTCP join is not attempted when the RTP join fails, so either record may be missing.
        // A non-null pointer marks the ones to undo.
        for (rtp_rtcp_cmn_t* h : {rtp, rtcp})
          if (h != nullptr && h->mreq[0].ptr != nullptr) (void)tusock_mcast_leave(h->fd, &h->mreq[0]);
        dblog_printf(TAG, DBLOG_ERR, "%s: Multicast JOIN failed: mcast_addr %s ifindex %d ipv6 1", FN, gtext,
                     static_cast<int>(idx));
        return -1;
      }
      rtp->mcast_if_cnt = 1;
      if (rtcp != nullptr) rtcp->mcast_if_cnt = 1;
      dblog_printf(TAG, DBLOG_DEBUG, "Multicast JOIN: mcast_addr %s if_cnt %d ipv6 %d", gtext, 1, 1);
    }
    if ((flags & RTPSTK_MCAST_SNDOPT) != 0) {
      for (rtp_rtcp_cmn_t* h : {rtp, rtcp}) {
        if (h == nullptr) continue;
        // A refusal is logged; the group is then sent to with the kernel's defaults.
        (void)set_sock_mcast_hops(h->fd, kMcastHops, 1);
        if (idx != 0) (void)tusock_mcast_set_sndif(h->fd, nullptr, idx, 1);
      }
      dblog_printf(TAG, DBLOG_DEBUG, "Multicast Interface: mcast_ifaddr %s idx %d if_cnt %d ipv6 %d",
                   have_ifaddr ? ifaddr : "", static_cast<int>(idx), 1, 1);
    }
    return 1;
  }
  tusock_ifaddr_t* list = nullptr;
  uint32_t count = 0;
  int32_t lr = tusock_get_ifaddrs(rtp->fd, &list, &count, 0);
  // With an explicit address a failed or empty listing is tolerated, since an entry can be built
  // from that address further down. Without one a failed listing ends the call, and an empty list
  // ends it with 1 and no membership.
  if (!have_ifaddr) {
    if (lr != 1) {
      dblog_printf(TAG, DBLOG_ERR, "%s: Cannot get network interface list", FN);
      free(list);
      return -1;
    }
    if (count == 0) {
      dblog_printf(TAG, DBLOG_DEBUG, "%s: No network interfaces found", FN);
      free(list);
      return lr;
    }
  }
  // After a failed listing nothing is taken from list; only the appended entry can then be used.
  if (lr != 1) count = 0;
  // Room for one appended entry.
  auto* ifs = static_cast<tusock_ifaddr_t*>(calloc(count + 1, sizeof(tusock_ifaddr_t)));
  if (ifs == nullptr) {
    free(list);
    return -1;
  }
  if (count > 0) memcpy(ifs, list, count * sizeof(tusock_ifaddr_t));
  free(list);
  // -1 stands for no particular interface. An entry matches by address or by name, and the first
  // match wins, so if the two arguments point at different interfaces the one listed earlier is
  // used.
  int32_t chosen = -1;
  for (uint32_t i = 0; i < count && chosen < 0; ++i) {
    const bool addr_eq = have_ifaddr && reinterpret_cast<const sockaddr_in*>(ifs[i].addr)->sin_addr.s_addr ==
                                            reinterpret_cast<const sockaddr_in*>(ia.addr)->sin_addr.s_addr;
    // Bounded by the size of the name field, so a name that fills it without a terminator is not
    // read past its end.
    const bool name_eq = have_name && strncmp(ifs[i].name, ifname, sizeof ifs[i].name) == 0;
    if (addr_eq || name_eq)
      chosen = static_cast<int32_t>(i);
  }
  // An address that is not listed gets an entry of its own in the spare slot: with 3 interfaces
  // listed it becomes entry 3, chosen is 3 and count grows to 4. Its index is the fixed value 1,
  // not one looked up.
  if (chosen < 0 && have_ifaddr) {
    tusock_ifaddr_t& e = ifs[count];
    e.index = 1;
    e.addrlen = sizeof(sockaddr_in);
    memcpy(e.addr, ia.addr, sizeof(sockaddr_in));
    chosen = static_cast<int32_t>(count);
    count++;
  } else if (chosen < 0 && have_name) {
    dblog_printf(TAG, DBLOG_WARNING, "%s: ifname %s is not found. -> uses any interfaces", FN, ifname);
  }
  if (count > RTPSTK_MCAST_IF_MAX) {
    dblog_printf(TAG, DBLOG_WARNING, "%s: %u interfaces listed, memberships kept for the first %u", FN, count,
                 RTPSTK_MCAST_IF_MAX);
  }
  // Entry i of ifs uses slot i of mreq, so the range is capped at the array size: of 40 interfaces
  // only entries 0 to 31 can be joined.
  const uint32_t places = count < RTPSTK_MCAST_IF_MAX ? count : RTPSTK_MCAST_IF_MAX;
  if ((flags & RTPSTK_MCAST_JOIN) != 0) {
    // An interface that refuses the group is logged and passed over; one
    // where the RTP socket joined is enough.
    uint32_t tried = 0, joined = 0;
    for (uint32_t i = 0; i < places; ++i) {
      // Skipped interfaces leave their slot null, which is why the undo below and the stop call
      // test each pointer.
      if (chosen >= 0 && static_cast<int32_t>(i) != chosen) continue;
      const auto* a = reinterpret_cast<const sockaddr*>(ifs[i].addr);
      const char* at = tusock_get_addrstr(a);
      if (at == nullptr) continue;
      ++tried;
      if (tusock_mcast_join(rtp->fd, gsa, a, ifs[i].index, 0, &rtp->mreq[i]) == 1) ++joined;
      if (rtcp != nullptr) (void)tusock_mcast_join(rtcp->fd, gsa, a, ifs[i].index, 0, &rtcp->mreq[i]);
      dblog_printf(TAG, DBLOG_DEBUG, "%s: join addr[%d] %s ifname %s ifindex %d", FN, static_cast<int>(i), at,
                   ifs[i].name, static_cast<int>(ifs[i].index));
    }
    // Only RTP joins are counted, so RTCP may have joined somewhere although joined is 0. Those
    // memberships are left again; the RTP side has none to undo.
    if (tried > 0 && joined == 0) {
      for (uint32_t i = 0; i < places; ++i)
        if (rtcp != nullptr && rtcp->mreq[i].ptr != nullptr) (void)tusock_mcast_leave(rtcp->fd, &rtcp->mreq[i]);
      dblog_printf(TAG, DBLOG_ERR, "%s: Multicast JOIN failed on every interface: mcast_addr %s", FN, gtext);
      free(ifs);
      return -1;
    }
    // This is the range of slots to look through when leaving, not the number of successful joins.
    rtp->mcast_if_cnt = places;
    if (rtcp != nullptr) rtcp->mcast_if_cnt = places;
    dblog_printf(TAG, DBLOG_DEBUG, "Multicast JOIN: mcast_addr %s if_cnt %d ipv6 %d", gtext, static_cast<int>(places),
                 0);
  }
  if ((flags & RTPSTK_MCAST_SNDOPT) != 0) {
    for (rtp_rtcp_cmn_t* h : {rtp, rtcp}) {
      if (h == nullptr) continue;
      // A refusal is logged; the group is then sent to with the kernel's defaults.
      (void)set_sock_mcast_hops(h->fd, kMcastHops, 0);
      // Without a chosen interface the option stays unset and the kernel picks the outgoing one.
      if (chosen >= 0)
        (void)tusock_mcast_set_sndif(h->fd, reinterpret_cast<const sockaddr*>(ifs[chosen].addr), ifs[chosen].index, 0);
    }
    dblog_printf(TAG, DBLOG_DEBUG, "Multicast Interface: mcast_ifaddr %s idx %d if_cnt %d ipv6 %d",
                 chosen >= 0 ? addr_text(reinterpret_cast<const sockaddr*>(ifs[chosen].addr)) : "", chosen,
                 static_cast<int>(places), 0);
  }
  free(ifs);
  return 1;
}

// Without the JOIN flag only the multicast marks are cleared. The hop limit and sending interface
// set at start are not reset in either case.
int32_t rtpstack_mcast_sockopt_stop(rtp_rtcp_cmn_t* rtp, rtp_rtcp_cmn_t* rtcp, uint32_t flags) {
  if (rtp == nullptr) return -1;
  rtp->bl_mcast = 0;
  if (rtcp != nullptr) rtcp->bl_mcast = 0;
  if ((flags & RTPSTK_MCAST_JOIN) != 0) {
    // The count comes from the RTP handler for both, as start stores the same number in each. An
    // IPv6 join uses slot 0 with a count of 1, so the same loop covers it.
    const uint32_t n = rtp->mcast_if_cnt < RTPSTK_MCAST_IF_MAX ? rtp->mcast_if_cnt : RTPSTK_MCAST_IF_MAX;
    for (uint32_t i = 0; i < n; ++i) {
      // A refused leave is logged; its record is freed and closing the socket drops the membership.
      if (rtp->mreq[i].ptr != nullptr) (void)tusock_mcast_leave(rtp->fd, &rtp->mreq[i]);
      if (rtcp != nullptr && rtcp->mreq[i].ptr != nullptr) (void)tusock_mcast_leave(rtcp->fd, &rtcp->mreq[i]);
    }
    dblog_printf(TAG, DBLOG_DEBUG, "Multicast LEAVE: if_cnt %d", static_cast<int>(n));
    rtp->mcast_if_cnt = 0;
    // free_mreqs goes through all 32 RTCP slots whatever n was. Records still held by the RTP
    // handler are freed when it closes.
    if (rtcp != nullptr) {
      rtcp->mcast_if_cnt = 0;
      free_mreqs(rtcp);
    }
  }
  return 1;
}
