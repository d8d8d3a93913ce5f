/*
 * Moves RTP and RTCP datagrams between a handler's socket and the session behind it. An outgoing
 * packet is protected in place when the handler has a send-side SRTP, offered to the socket,
 * checked for its sent size and, for RTP, counted in the RTCP session. A full socket is met either
 * by one retry in the other blocking mode or by a pass, the caller's object that carries a wait
 * budget and a full mark from send to send. An incoming datagram runs through source, SSRC and
 * size filters, then SRTP, and only then may change the remote address, raise a collision or reach
 * the callbacks. On the send path errno is part of the result, so it is saved around calls that
 * could change it.
 */
#include "tulo/rtp/rtpstack_api.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>

#include <algorithm>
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

// Compared with a strict greater-than: after a collision at second 100, second 105 is still held
// and 106 is the first that may act again.
constexpr int32_t kCollisionHoldSec = 5;
// The number named in both bad-SSRC log lines. The limiters themselves get 6: this value plus one
// for RTP, the constant below for RTCP.
constexpr int32_t kBadSsrcLogSec = 5;
constexpr int32_t kRtcpBadSsrcLogSec = 6;
constexpr int32_t kPltypeLogSec = 2;
constexpr int32_t kLearnHoldSec = 1;

// The retry of a send the full socket refused with errno e: one
// rate-limited line, then send() in the other blocking mode and the mode
// back; errno is what send() left.
template <class Send>
void retry_in_other_mode(rtp_rtcp_cmn_t* h, int e, const char* fn, Send send) {
  // The opposite of the socket's normal mode: a non-blocking socket is retried blocking (1), a
  // blocking one non-blocking (0).
  const int32_t retry_blocking = h->bl_nonblock != 0 ? 1 : 0;
  if (tulo_ratelimit_period(&h->err_rl, wall_sec(), 1))
    dblog_printf(TAG, DBLOG_WARNING, "%s[%s:%d]: sendto error EAGAIN[%d](block:%d) -> retry to send (block:%d)\n", fn,
                 mname(h), h->media_id, e, h->bl_nonblock != 0 ? 0 : 1, retry_blocking);
  tusock_set_blocking(h->fd, retry_blocking);
  send();
  // The mode change back is a system call of its own and may overwrite errno, from which the
  // callers judge the retry.
  const int e2 = errno;
  // The mode belongs to the socket, not to this send; left switched, later reads and sends on the
  // fd would run in the wrong mode.
  tusock_set_blocking(h->fd, retry_blocking != 0 ? 0 : 1);
  errno = e2;
}

// One send and, when allowed, one retry in the other blocking mode.
[[nodiscard]] int32_t send_with_retry(rtp_rtcp_cmn_t* h, rtpstack_send_req_t* req, const char* fn) {
  // A send function may rewrite the marks even when it fails, as rtpstack_send_socklist does. The
  // retry must start from the caller's marks, so they are kept here and put back before the second
  // call.
  uint32_t sent_by[RTPSTK_MEDIA_MAX];
  memcpy(sent_by, req->sent_by, sizeof sent_by);
  int32_t r = h->send_fn(req);
  if (r >= 0 || h->bl_snd_retry == 0) return r;
  const int e = errno;
  // Another error is returned at once, with errno as the send function left it; a change of
  // blocking mode would not help there.
  if (e != EAGAIN && e != EINTR) return r;
  retry_in_other_mode(h, e, fn, [&] {
    memcpy(req->sent_by, sent_by, sizeof sent_by);
    r = h->send_fn(req);
  });
  return r;
}

// EINTR counts as full as well: the datagram was not taken, and offering it again can succeed.
bool full_socket(int e) { return e == EAGAIN || e == EINTR; }

// A pass's wait (rtpstack_pass_t): send() once more in blocking mode, the
// retry in the other mode of a first offer that did not wait, for at most
// the pass's wait_us (the socket's own send time-out when that is shorter);
// the socket's mode and time-out back after it; the time it took in
// pass.waited_us. errno is what send() left.
template <class Send>
void wait_in_pass(rtp_rtcp_cmn_t* h, int e, const char* fn, rtpstack_pass_t& pass, Send send) {
  if (tulo_ratelimit_period(&h->err_rl, wall_sec(), 1))
    dblog_printf(TAG, DBLOG_WARNING, "%s[%s:%d]: sendto error EAGAIN[%d](block:%d) -> retry to send (block:%d)\n", fn,
                 mname(h), h->media_id, e, 0, 1);
  // With wait_us 20000, a socket time-out of 50000 or none at all is replaced by 20000, while one
  // of 10000 is shorter already and stays.
  const bool bound = h->snd_timeout_us <= 0 || static_cast<uint32_t>(h->snd_timeout_us) > pass.wait_us;
  if (bound) (void)tusock_set_timeouts(h->fd, static_cast<int32_t>(pass.wait_us), -1);  // refused: the old bound
  // A blocking socket needs no switch here: its first offer did not wait only because of the
  // no-wait flag, which the caller has taken off again.
  if (h->bl_nonblock != 0) tusock_set_blocking(h->fd, 1);
  tmv t0{}, t1{}, took{};
  tmv_get(&t0);
  send();
  // Reading the clock and resetting the socket follow, and either could change errno.
  const int e2 = errno;
  tmv_get(&t1);
  tmv_sub(&t1, &t0, &took);
  // 1 s and 500000 us give 1500000. A negative difference becomes 0 and one too large for the
  // field its maximum. The value is set, not added, so it tells the latest wait of the pass.
  pass.waited_us = static_cast<uint32_t>(std::clamp<int64_t>(took.sec * 1000000 + took.usec, 0, UINT32_MAX));
  if (h->bl_nonblock != 0) tusock_set_blocking(h->fd, 0);
  if (bound) (void)tusock_set_timeouts(h->fd, h->snd_timeout_us > 0 ? h->snd_timeout_us : 0, -1);  // 0: none
  errno = e2;
}

// One send of a pass (null: send_with_retry): offered without waiting; a
// full socket's first refusal of the pass takes the pass's wait, any other
// leaves the pass full. In a full pass nothing is tried: -1, EAGAIN.
[[nodiscard]] int32_t send_in_pass(rtp_rtcp_cmn_t* h, rtpstack_send_req_t* req, const char* fn, rtpstack_pass_t* pass) {
  // Without a pass the socket's normal mode decides whether the first offer waits.
  if (pass == nullptr) return send_with_retry(h, req, fn);
  // The answer looks like a real refusal, so callers need one check for both. send_fn is not
  // called and the request's marks stay as they were.
  if (pass->bl_full != 0) {
    errno = EAGAIN;
    return -1;
  }
  uint32_t sent_by[RTPSTK_MEDIA_MAX];
  memcpy(sent_by, req->sent_by, sizeof sent_by);
  const uint64_t flags = req->flags;
  // The flag is for the first offer only. It is taken off again right after the call, because the
  // second offer inside wait_in_pass has to be able to block.
  req->flags = flags | RTPSTK_SEND_NOWAIT;
  int32_t r = h->send_fn(req);
  req->flags = flags;
  if (r >= 0) return r;
  const int e = errno;
  // A failure of another kind does not mean the socket is full, so the pass stays open for the
  // packets after it.
  if (!full_socket(e)) return r;
  // With retries switched off, no waits left or a wait of zero there is nothing to wait with, and
  // this refusal closes the pass. bl_ran_out is not set here, which sets this case apart from a
  // wait that was used in vain.
  if (h->bl_snd_retry == 0 || pass->waits == 0 || pass->wait_us == 0) {
    pass->bl_full = 1;
    errno = e;
    return r;
  }
  // Taken off before the wait, so a wait counts as spent whether or not the send then gets
  // through.
  pass->waits--;
  wait_in_pass(h, e, fn, *pass, [&] {
    memcpy(req->sent_by, sent_by, sizeof sent_by);
    r = h->send_fn(req);
  });
  // errno is still that of the second offer, since wait_in_pass restores it. Both marks together
  // mean that the pass did wait and the socket was still full.
  if (r < 0 && full_socket(errno)) pass->bl_full = pass->bl_ran_out = 1;
  return r;
}

// With the filter off any source passes. With it on, a datagram that came without a source address
// does not.
bool from_peer(const rtp_rtcp_cmn_t* h, const sockaddr_storage& src, uint32_t srclen) {
  if (h->bl_src_filter == 0) return true;
  return srclen > 0 && tusock_addr_equal(reinterpret_cast<const sockaddr*>(&src), rmt(h)) == 1;
}

// The peer's configured host, any port.
bool from_peer_host(const rtp_rtcp_cmn_t* h, const sockaddr_storage& src, uint32_t srclen) {
  // The families must agree, so an IPv4 peer seen through an IPv6 socket as a mapped address does
  // not match its plain IPv4 form.
  if (srclen == 0 || src.ss_family != rmt(h)->sa_family) return false;
  if (src.ss_family == AF_INET)
    return reinterpret_cast<const sockaddr_in*>(&src)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(rmt(h))->sin_addr.s_addr;
  // Only the 16 address bytes count; port, flow label and scope id are left out of the comparison.
  if (src.ss_family == AF_INET6)
    return memcmp(&reinterpret_cast<const sockaddr_in6*>(&src)->sin6_addr,
                  &reinterpret_cast<const sockaddr_in6*>(rmt(h))->sin6_addr, sizeof(in6_addr)) == 0;
  return false;
}

// The limiter belongs to the handler, not to a source, so different foreign sources share one
// allowance of log lines.
void log_foreign(rtp_rtcp_cmn_t* h, const char* fn, const sockaddr_storage& src) {
  if (tulo_ratelimit_period(&h->foreign_rl, wall_sec(), 1)) {
    const auto* sa = reinterpret_cast<const sockaddr*>(&src);
    char from[64];  // the socket layer's text buffer is reused by the next call
    tulo_strncpy_wnull(from, sizeof from, addr_text(sa), sizeof from);
    dblog_printf(TAG, DBLOG_WARNING, "%s[%s:%d][%u]: dropped a packet from %s:%d, not the peer %s:%d", fn, mname(h),
                 h->media_id, h->cid, from, tusock_get_addrport(sa), addr_text(rmt(h)), tusock_get_addrport(rmt(h)));
  }
}

// Learns the source as remote address when it changed; the caller has
// decided the packet may teach it. True when the address changed.
bool learn_addr(rtp_rtcp_cmn_t* h, const char* fn, const char* what, const sockaddr_storage& src, uint32_t srclen) {
  // The upper bound protects the copy into rmt_addr further down.
  if (h->bl_learn == 0 || srclen == 0 || srclen > RTPSTK_ADDR_MAX) return false;
  const auto* sa = reinterpret_cast<const sockaddr*>(&src);
  // Compares the raw bytes first, which settles the common case of an unchanged peer. The next
  // test catches addresses that count as equal although some of their bytes differ.
  if (srclen == h->rmt_addrlen && memcmp(&src, h->rmt_addr, srclen) == 0) return false;
  if (h->rmt_addrlen == srclen && tusock_addr_equal(sa, rmt(h)) == 1) return false;
  // A changing source is followed at most once a second.
  if (!tulo_ratelimit_period(&h->learn_rl, wall_sec(), kLearnHoldSec)) return false;
  dblog_printf(TAG, DBLOG_NOTICE, "%s[%s:%d][%d]: set %s remote addr from received packet (%s:%d)\n", fn, mname(h),
               h->media_id, static_cast<int>(h->cid), what, addr_text(sa), tusock_get_addrport(sa));
  // A shorter address may follow a longer one, such as IPv4 after IPv6; clearing first leaves no
  // bytes of the old address behind the new one.
  memset(h->rmt_addr, 0, sizeof h->rmt_addr);
  memcpy(h->rmt_addr, &src, srclen);
  h->rmt_addrlen = srclen;
  // The address is already in place when the caller hears of the change, so a callback given
  // rmt_addr sees the new one.
  return true;
}

// A sending policy for one SSRC would refuse every packet of a new SSRC.
bool collision_blocked(rtp_rtcp_cmn_t* h, const char* fn) {
  tulo_srtp_t* s = srtp_of(h, TULO_SRTP_SND);
  // A new SSRC is no problem when there is no send-side SRTP, when its policy names no SSRC (0),
  // or when both RTP and RTCP pass through it unprotected.
  if (s == nullptr || s->ssrc == 0 ||
      (tulo_srtp_is_passthrough(s, TULO_SRTP_KIND_RTP) && tulo_srtp_is_passthrough(s, TULO_SRTP_KIND_RTCP)))
    return false;
  if (tulo_ratelimit_period(&h->coll_rl, wall_sec(), kCollisionHoldSec))
    dblog_printf(TAG, DBLOG_WARNING, "%s: SSRC collision ignored: the srtp policy names ssrc %u", fn, s->ssrc);
  // Both callers ask this last, after the hold time, so the warning stands for a collision that
  // would otherwise have been acted on.
  return true;
}

// test_loss_value is a share of the full 32-bit range: 2147483648 loses about half of the
// datagrams, 429496730 about a tenth. Zero is ruled out beforehand, because the comparison
// includes equality and a random value of 0 would still match.
bool loss_emulated(const rtp_rtcp_cmn_t* h) {
  if (h->test_loss_value == 0 || h->bl_test_loss != 1) return false;
  return static_cast<double>(random()) / 2147483647.0 <= static_cast<double>(h->test_loss_value) / 4294967295.0;
}

// Gets the handler behind an event. The size test keeps module data of another shape from being
// read as a pointer; a missing event, missing data or a null handler ends in the same log line and
// a null result, which the callers must check. The log shows the function name shortened to its
// first two characters and the one fn_last picks.
rtp_rtcp_cmn_t* handler_of(tulo_ev_obj_t* ev, const char* func, std::size_t func_size, int line) {
  // NOLINTNEXTLINE(bugprone-sizeof-expression): the event carries the handler's address
  auto** pp = ev != nullptr && ev->module.ptr != nullptr && ev->module.size == sizeof(rtp_rtcp_cmn_t*)
                  ? static_cast<rtp_rtcp_cmn_t**>(ev->module.ptr)
                  : nullptr;
  if (pp == nullptr || *pp == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", func[0], func[1], tulo_detail::fn_last(func, func_size),
                 line);
    return nullptr;
  }
  return *pp;
}

// Tells the burst loop whether to read on. A dropped datagram gives end just as an empty socket
// does, so one wake goes on only while packets are delivered.
enum class rcv_step { next, end };

// One RTP datagram of a wake.
rcv_step rtp_recv_one(rtp_rtcp_cmn_t* h) {
  // Spelled out because __func__ would name this helper, while the log should show the public
  // entry.
  static constexpr const char* FN = "rtpstack_rtprecv";
  dblog_packet_scope per_packet(&h->pkt_sites);
  rtpstack_rcv_slot_t* slot = &h->rcv[0];
  sockaddr_storage src{};
  uint32_t srclen = sizeof src;
  int32_t n = tusock_recv(h->fd, slot->buf, RTPSTK_RTP_READ_MAX, 0, reinterpret_cast<sockaddr*>(&src), &srclen,
                          nullptr, nullptr);
  if (n < 0) {
    int e = errno;
    // An empty socket is the normal end of a burst on a non-blocking handler, so it is not logged.
    if (e != EAGAIN && e != EWOULDBLOCK && e != EINTR && tulo_ratelimit_period(&h->rcv_rl, wall_sec(), 1))
      dblog_printf(TAG, DBLOG_ERR, "rtpstack_rtprecv: recvfrom error [%d][%s]\n", e, tulo_strerror(e));
    return rcv_step::end;
  }
  // Tested after the read, so an emulated loss really takes the datagram off the socket.
  if (loss_emulated(h)) return rcv_step::end;
  slot->len = static_cast<uint32_t>(n);
  // Within this function slot 1 keeps the length as received, while slot 0's is replaced by the
  // decrypted length below.
  h->rcv[1].len = slot->len;
  // This bound, which also catches an empty datagram, lets the header be parsed and its payload
  // type read without further length checks.
  if (n < RTPPKT_MIN_SIZE) {
    if (tulo_ratelimit_period(&h->err_rl, wall_sec(), 1))
      dblog_printf(TAG, DBLOG_ERR, "rtpstack_rtprecv: size %d -> recvfrom error [%d][%s]\n", n, 0, tulo_strerror(0));
    return rcv_step::end;
  }
  // Stands before SRTP, so a foreign packet never reaches the decryption or its failure callback.
  if (!from_peer(h, src, srclen)) {
    log_foreign(h, FN, src);
    return rcv_step::end;
  }
  uint16_t seq = 0;
  uint32_t ts = 0, ssrc = 0;
  (void)rtphdr_parse(slot->buf, n, &seq, nullptr, &ts, &ssrc);  // at least a fixed header was read: checked above
  // A fixed SSRC of 0 accepts any sender. SRTP leaves the RTP header in the clear, so SSRC and
  // payload type can be checked before decryption.
  if (h->fix_rcv_ssrc != 0 && ssrc != h->fix_rcv_ssrc) {
    if (tulo_ratelimit_period(&h->bad_ssrc_rl, wall_sec(), kBadSsrcLogSec + 1)) {
      const auto* sa = reinterpret_cast<const sockaddr*>(&src);
      dblog_printf(TAG, DBLOG_WARNING,
                   "rtpstack_rtprecv[%s:%d][%d]: Bad ssrc %u != fix_rcv_ssrc %u from %s:%d -> restrict log for %d sec",
                   mname(h), h->media_id, static_cast<int>(h->cid), ssrc, h->fix_rcv_ssrc, addr_text(sa),
                   tusock_get_addrport(sa), kBadSsrcLogSec);
    }
    return rcv_step::end;
  }
  rtpstack_pltype_chk_t& pc = h->pltype_rcv;
  uint32_t pt = rtphdr_get_field(slot->buf, RTPHDR_PT);
  // Nothing is filtered while chk is 0. The counter also grows for drops that are not logged, so
  // the next log line shows how many there were.
  if (pc.chk != 0 && pt != pc.pltype) {
    pc.cnt++;
    tmv now{};
    tmv_get(&now);
    // Whole seconds with a strict greater-than: after a line at second 10, a drop at 12 stays
    // silent and one at 13 is logged.
    if (now.sec - pc.log_time.sec > kPltypeLogSec) {
      dblog_printf(TAG, DBLOG_ERR,
                   "rtpstack_rtprecv[%s][%u]: invalid payload type. PKT_discarded count:%d, org_pltype:%d rcv:%d",
                   mname(h), h->media_id, static_cast<int>(pc.cnt), pc.pltype, static_cast<int>(pt));
      pc.log_time = now;
    }
    return rcv_step::end;
  }
  // Decides whether the packet may teach a new remote address. Any one of three grounds is enough:
  // it matched the fixed SSRC, SRTP authenticated it, or its SSRC is the one the session holds as
  // its peer.
  bool trusted = h->fix_rcv_ssrc != 0;
  if (tulo_srtp_t* w = srtp_of(h, TULO_SRTP_RCV)) {
    tulo_srtp_encdec_t d{};
    d.pkt = slot->buf;
    d.in_len = slot->len;
    d.rtcp = TULO_SRTP_KIND_RTP;
    d.media_id = h->media_id;
    d.p_srtp = w;
    // A packet can be rejected although the call returned 1, so both values must be looked at.
    if (tulo_srtp_dec(&d) != 1 || d.rejected != 0) {
      // The host hears of the failure before the packet is dropped, while slot->len still holds
      // the received length.
      rtpstack_srtp_fail_t f{d.rejected, d.roc_req, slot};
      if (h->cb_srtp_fail != nullptr) h->cb_srtp_fail(h->cb_ctx, &f);
      return rcv_step::end;
    }
    slot->len = d.out_len;
    // Decryption alone says nothing about the sender; only a policy that authenticates RTP counts
    // for address learning.
    if (tulo_srtp_is_authenticated(w, TULO_SRTP_KIND_RTP)) trusted = true;
  }
  // A collision is only noted at this point. The callback that changes the SSRC runs after
  // delivery, so the host gets this packet first.
  bool collision = false;
  uint32_t new_ssrc = 0;
  if (rtcp_s* s = h->p_rtcp_s) {
    int32_t r = rtcp_rtp_recv(s, ssrc, ts, seq);
    // -2 is the session's answer for a collision. Without a pair there is no place for the hold
    // time, and the collision is passed over.
    if (r == -2 && h->pair != nullptr && wall_sec() - h->pair->last_collision_sec > kCollisionHoldSec &&
        !collision_blocked(h, FN)) {
      new_ssrc = static_cast<uint32_t>(random());
      dblog_printf(TAG, DBLOG_INFO, "rtpstack_rtprecv: SSRC collision");
      // Set before the host is told, so that further colliding packets in the next seconds do not
      // pick yet another SSRC.
      h->pair->last_collision_sec = wall_sec();
      collision = true;
    }
    if (s->bl_peer_ssrc != 0 && ssrc == s->peer_ssrc) trusted = true;
    // Needs a session: without p_rtcp_s no address is learned from RTP. It runs before delivery,
    // so a host that answers from inside its callback already sends to the new address.
    if (trusted && learn_addr(h, FN, "rtp", src, srclen) && h->cb_addr_changed != nullptr)
      h->cb_addr_changed(h->cb_ctx, h->rmt_addr);
  }
  rtpstack_deliver_t dv{slot, slot, &slot->len};
  if (h->cb_deliver != nullptr) h->cb_deliver(h->cb_ctx, &dv);
  if (collision && h->cb_ssrc_collision != nullptr) {
    rtpstack_ssrc_chg_t c{new_ssrc, 1};
    h->cb_ssrc_collision(h->cb_ctx, &c);
  }
  return rcv_step::next;
}

// True when the parsed compound reports on the own SSRC: the sender has
// seen this side's stream.
bool reports_on_us(const rtcp_s* s) {
  // The stored arrays bound both loops, whatever the counts say, so a report beyond the stored
  // entries is not found.
  for (int32_t i = 0; i < s->pkt_num && i < RTCP_PKT_INFO_MAX; ++i) {
    const rtcp_pkt_info_t& p = s->pkt_info[i];
    // Sender and receiver reports are the packet types that carry report blocks.
    if (p.tp != RTCP_PT_SR && p.tp != RTCP_PT_RR) continue;
    for (uint32_t k = 0; k < p.rr_num && k < RTCP_RR_BLK_MAX; ++k)
      if (p.rr[k].p_ssrc == s->ssrc) return true;
  }
  return false;
}

// An empty slot is skipped. The slot fixes the type behind arg: the session for RTCPPKT, a
// uint32_t for SSRC_COLLISION, null for NEW_SSRC. Each call must keep to that pairing.
void run_slot(rtp_rtcp_cmn_t* h, uint32_t slot, void* arg) {
  if (rtcprecv_cb_t f = h->rtcp_cb.fn[slot]) f(h->cb_ctx, arg);
}

// Bytes a compound may take so that its SRTCP trailer still fits `size`.
int32_t rtcp_room(const rtp_rtcp_cmn_t* h, uint32_t size) {
  // With srtp_addlen 14, a buffer of 1500 leaves 1486 and one of 14 or less leaves 0. Without this
  // test the unsigned subtraction would wrap to a huge room.
  if (size <= h->srtp_addlen) return 0;
  uint32_t room = size - h->srtp_addlen;
  return room > INT32_MAX ? INT32_MAX : static_cast<int32_t>(room);
}

// The kind alone is not enough, since callers go on to use p_rtcp_s. The handler itself must not
// be null; callers test that first.
[[nodiscard]] bool rtcp_handler(const rtp_rtcp_cmn_t* h, const char* fn) {
  if (h->kind == RTPSTK_KIND_RTCP && h->p_rtcp_s != nullptr) return true;
  dblog_printf(TAG, DBLOG_ERR, "%s: handler is not an RTCP handler with a session", fn);
  return false;
}

// The send request of len bytes of pkt to the handler's peer.
rtpstack_send_req_t send_req(rtp_rtcp_cmn_t* h, uint8_t* pkt, uint32_t len, uint32_t hint) {
  // Control data and sent_by start out zeroed. dst points into the handler's own rmt_addr, not to
  // a copy, so the request is meant for a single send and not for keeping.
  rtpstack_send_req_t req{};
  req.media_id = h->media_id;
  req.cid = h->cid;
  req.hint = hint;
  req.rtcp = h->kind == RTPSTK_KIND_RTCP ? 1 : 0;
  req.ctx = h->send_ctx;
  req.fd = h->fd;
  req.pkt = pkt;
  req.len = len;
  req.dst = rmt(h);
  req.dstlen = h->rmt_addrlen;
  req.flags = h->snd_flags;
  return req;
}

// SRTP of an outgoing packet of len bytes in a buffer of room bytes:
// protected here in place, or, when done (protected already), its trailer
// counted, which must fit the buffer. Without a send-side SRTP the packet
// goes as it is. 1 with *send_len set; otherwise what the send returns
// (-1, or the wrapper's result).
[[nodiscard]] int32_t protect_for_send(rtp_rtcp_cmn_t* h, uint8_t* pkt, uint32_t len, uint32_t room, bool done,
                                       uint32_t* p_protected, const char* fn, uint32_t* send_len) {
  tulo_srtp_t* w = srtp_of(h, TULO_SRTP_SND);
  // *send_len is left alone here, so callers must set it to len beforehand.
  if (w == nullptr) return 1;
  // With len 1200 and srtp_addlen 10 a protected packet goes out as 1210 bytes. A room of 1500
  // takes that; a room of 1205 is an error, because the send would read past the buffer.
  if (done) {
    *send_len = len + h->srtp_addlen;
    if (*send_len <= room) return 1;
    if (tulo_ratelimit_period(&h->err_rl, wall_sec(), 1))
      dblog_printf(TAG, DBLOG_ERR, "%s[%s:%d]: protected packet %u + %u exceeds its buffer %u", fn, mname(h),
                   h->media_id, len, h->srtp_addlen, room);
    return -1;
  }
  tulo_srtp_encdec_t d{};
  d.pkt = pkt;
  d.in_len = len;
  d.rtcp = h->kind == RTPSTK_KIND_RTCP ? TULO_SRTP_KIND_RTCP : TULO_SRTP_KIND_RTP;
  d.media_id = h->media_id;
  d.p_srtp = w;
  // The callers that pass this flag also derive done from it, which keeps a packet marked as
  // protected from being protected a second time. RTCP passes null and tells done by value.
  d.p_protected = p_protected;
  d.room = room;
  if (tulo_srtp_enc(&d) != 1) return -1;
  *send_len = d.out_len;
  return 1;
}

}  // namespace

// A null handler gives 0 here, not the -1 of the other create functions. The room handed on is
// already shortened by the SRTP trailer, so that the compound can later be protected in the same
// buffer.
int32_t rtpstack_rtcp_create_report(rtp_rtcp_cmn_t* rtcp, const rtcp_sr_src_t* sr_src, uint8_t* buf, uint32_t size) {
  if (rtcp == nullptr) return 0;
  if (!rtcp_handler(rtcp, __func__) || buf == nullptr) return -1;
  return rtcp_create_report(rtcp->p_rtcp_s, sr_src, buf, rtcp_room(rtcp, size));
}

// Works like the report, except that a null handler is an error. The payload has to fit the room
// left after the SRTP trailer is set aside.
int32_t rtpstack_rtcp_create_app(rtp_rtcp_cmn_t* rtcp, uint8_t subtype, const uint8_t* payload, uint32_t plsize,
                                 uint8_t* buf, uint32_t size) {
  if (rtcp == nullptr || !rtcp_handler(rtcp, __func__) || buf == nullptr) return -1;
  return rtcp_create_app(rtcp->p_rtcp_s, subtype, payload, plsize, buf, rtcp_room(rtcp, size));
}

int32_t rtpstack_rtcp_create_psfb(rtp_rtcp_cmn_t* rtcp, uint32_t kind, uint32_t app_type, const uint32_t* prms,
                                  uint8_t* buf, uint32_t size) {
  if (rtcp == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "rtpstack_rtcp_create_psfb: p_rtcp is NULL.\n");
    return -1;
  }
  if (!rtcp_handler(rtcp, __func__) || buf == nullptr) return -1;
  // Two values are passed on in any case: zeros when prms is null, otherwise its first two, so a
  // given prms must hold at least two.
  uint32_t values[2] = {prms != nullptr ? prms[0] : 0, prms != nullptr ? prms[1] : 0};
  return rtcp_create_psfb(rtcp->p_rtcp_s, kind, app_type, values, buf, rtcp_room(rtcp, size));
}

// Returns 1 with the time of the first entry in use that has one, in table order and not by age.
// -1 means that only entries no longer in use have a time, or a bad argument; -2 means that no
// entry has one. *out is written only for 1.
int32_t rtpstack_rtcp_get_report_rcv_time(const rtp_rtcp_cmn_t* rtcp, tmv* out) {
  if (rtcp == nullptr || rtcp->p_rtcp_s == nullptr || out == nullptr) return -1;
  const rtcp_s* s = rtcp->p_rtcp_s;
  bool stale = false;
  const int32_t n = s->r_info_num < static_cast<int32_t>(RTCP_SSRC_DB_MAX) ? s->r_info_num : RTCP_SSRC_DB_MAX;
  for (int32_t i = 0; i < n; ++i) {
    const r_info_t& e = s->r_info[i];
    if (!rtcp_tmv_is_set(e.tmv_rr_rcv)) continue;
    if (e.in_use == 1) {
      *out = e.tmv_rr_rcv;
      return 1;
    }
    stale = true;
  }
  return stale ? -1 : -2;
}

// A null output pointer is skipped, so a caller can ask for single flags. On -1 no output is
// touched.
int32_t rtcp_check_recv_type(const rtp_rtcp_cmn_t* rtcp, uint32_t* sr, uint32_t* rr, uint32_t* app, uint32_t* psfb) {
  if (rtcp == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: p_rtcp is NULL.\n", __func__);
    return -1;
  }
  const rtcp_s* s = rtcp->p_rtcp_s;
  if (s == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s[%s:%d][%u]: rtcp_s is NULL.\n", __func__, mname(rtcp), rtcp->media_id, rtcp->cid);
    return -1;
  }
  if (sr != nullptr) *sr = s->bl_rcv_sr;
  if (rr != nullptr) *rr = s->bl_rcv_rr;
  if (app != nullptr) *app = s->bl_rcv_app;
  if (psfb != nullptr) *psfb = s->bl_rcv_psfb;
  return 1;
}

int32_t rtpstack_send_socklist(rtpstack_send_req_t* req) {
  // The no-wait call takes no control data, so a request that has some goes through the ordinary
  // send and the flag has no effect.
  const bool nowait = (req->flags & RTPSTK_SEND_NOWAIT) != 0 && (req->ctrl == nullptr || req->ctrl_len == 0);
  int32_t r = nowait ? tusock_send_nowait(req->fd, req->pkt, static_cast<int32_t>(req->len), req->dst, req->dstlen)
                     : tusock_send(req->fd, req->pkt, static_cast<int32_t>(req->len), req->dst, req->dstlen, 0,
                                   req->ctrl, req->ctrl_len);
  // The callers decide on a retry by errno, so it is part of the result.
  int e = errno;
  memset(req->sent_by, 0, sizeof req->sent_by);
  // Set on failure too: the mark says that this medium's socket was given the packet, not that the
  // kernel took it. The bound keeps an odd media_id from writing outside the array.
  if (req->media_id < RTPSTK_MEDIA_MAX) req->sent_by[req->media_id] = 1;
  errno = e;
  return r;
}

// Turns a send's result into the caller's: an error is logged and passed on, a full send returns
// its length, and a short one becomes -1. With len 1210 a result of 1200 is therefore a failure.
int32_t rtpstack_sendsize_validate(rtp_rtcp_cmn_t* h, int32_t result, uint32_t len, uint32_t ts, uint16_t seq,
                                   const uint32_t* sent_by) {
  if (h == nullptr) return -1;
  if (result < 0) {
    int e = errno;
    if (tulo_ratelimit_period(&h->err_rl, wall_sec(), 1))
      dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d][rtp:%d]: sendto error errono [%d][%s] ret %d ts %u seq %u", 'r', 't',
                   'e', mname(h), h->media_id, static_cast<int>(h->kind), e, tulo_strerror(e), result, ts, seq);
    errno = e;  // the caller tells its host why
    return result;
  }
  if (static_cast<uint32_t>(result) != len) {
    // When the send function marked none of the four media as sent, a differing size is not
    // treated as a short send but returned as it is; a result of 0 then stays 0.
    if (sent_by != nullptr && sent_by[0] == 0 && sent_by[1] == 0 && sent_by[2] == 0 && sent_by[3] == 0) return result;
    if (h->kind == RTPSTK_KIND_RTP)
      dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: not all rtp data packet had sent: pktsize %d sentsize %d ts %u seq %d\n",
                   'r', 't', 'e', mname(h), h->media_id, static_cast<int>(len), result, ts, static_cast<int>(seq));
    else
      dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: not all rtcp pkt had send. pktsize:%d, sentsize %d ", 'r', 't', 'e',
                   mname(h), h->media_id, static_cast<int>(len), result);
    return -1;
  }
  return result;
}

namespace {

// The clear header's fields and payload size of an outgoing RTP packet.
struct rtp_sent_hdr_t {
  uint16_t seq = 0;
  uint32_t ts = 0;
  uint32_t ssrc = 0;
  uint32_t payload_bytes = 0;
};

// Reads the header for statistics and log lines. It has to run before protection, while len does
// not yet count the SRTP trailer. A 172-byte packet whose payload starts at byte 12 has 160
// payload bytes; one that fails the check or is too long counts 0.
rtp_sent_hdr_t sent_hdr(uint8_t* pkt, uint32_t len) {
  rtp_sent_hdr_t h;
  // Capping the length keeps the signed cast in range and still yields seq, ts and ssrc of an
  // oversized packet.
  if (rtphdr_parse(pkt, static_cast<int32_t>(len < RTPPKT_MAX_SIZE ? len : RTPPKT_MAX_SIZE), &h.seq, nullptr, &h.ts,
                   &h.ssrc) == 1) {
    uint8_t* ext = nullptr;
    uint8_t* payload = nullptr;
    if (len <= static_cast<uint32_t>(RTPPKT_MAX_SIZE) && rtppkt_check(pkt, static_cast<int32_t>(len), &ext, &payload) >= 0)
      h.payload_bytes = len - static_cast<uint32_t>(payload - pkt);
  }
  return h;
}

// Reads the kind straight away, so callers rule out a null handler first.
[[nodiscard]] bool rtp_handler(const rtp_rtcp_cmn_t* rtp, const char* fn) {
  if (rtp->kind == RTPSTK_KIND_RTP) return true;
  dblog_printf(TAG, DBLOG_ERR, "%s: not an RTP handler", fn);
  return false;
}

// As tusock_send_batch's call: a whole packet list (SHMBUF_MAX_PKTNUM).
constexpr uint32_t BATCH_MAX = 100;

// Not taken because the socket was full (RTP packets are never empty).
bool unsent(const tusock_dgram_t& d) { return d.result == 0 || (d.result < 0 && full_socket(d.err)); }

// One batch of at most BATCH_MAX packets, protected already: datagram k is
// packet at[k]. With the socket layer's send the batch goes in as few
// system calls as the kernel takes; another send function gets the packets
// one by one. A full socket refuses datagram j: without a pass, j alone is
// retried once in the other blocking mode (as send_with_retry does) and
// the batch goes on after it; with one, j takes the pass's wait, and once
// the pass is full the datagrams after j are not offered. With stop the
// batch ends at its first failed datagram, the rest untried (result 0).
// The first datagram the full pass left unoffered (dg.size(): none).
[[nodiscard]] uint32_t batch_send(rtp_rtcp_cmn_t* rtp, std::span<rtpstack_batch_pkt_t> pkts,
                                  std::span<tusock_dgram_t> dg, const uint32_t* at, const char* fn, bool stop,
                                  rtpstack_pass_t* pass) {
  const auto full = [&] { return pass != nullptr && pass->bl_full != 0; };
  const auto n = static_cast<uint32_t>(dg.size());
  uint32_t k = 0;
  // Batching works on the plain socket only. Another send function may do something else with a
  // packet, so it has to see each as a full request.
  if (rtp->send_fn != rtpstack_send_socklist) {
    for (; k < n && !full(); ++k) {
      rtpstack_batch_pkt_t& p = pkts[at[k]];
      rtpstack_send_req_t req = send_req(rtp, const_cast<uint8_t*>(dg[k].data), dg[k].len, p.hint);
      memcpy(req.sent_by, p.sent_by, sizeof req.sent_by);
      // A send function that fails without setting errno would otherwise report the error of an
      // earlier call.
      errno = 0;
      dg[k].result = send_in_pass(rtp, &req, fn, pass);
      dg[k].err = dg[k].result < 0 ? errno : 0;
      memcpy(p.sent_by, req.sent_by, sizeof p.sent_by);
      // Returns n and not k + 1, so the rest is not taken for left over by a full pass;
      // batch_chunk marks those packets untried by its own end index.
      if (stop && dg[k].result != static_cast<int32_t>(dg[k].len)) return n;
    }
    return k;
  }
  const sockaddr* to = rmt(rtp);
  uint32_t untried = n;
  while (k < n) {
    // Checked at the start of a round, so the datagram whose refusal filled the pass still counts
    // as offered and untried begins with the one after it.
    if (full()) {
      untried = k;
      break;
    }
    tusock_send_batch(rtp->fd, dg.subspan(k), to, rtp->rmt_addrlen, &rtp->gso_off, stop ? 1 : 0, pass != nullptr);
    // The first datagram the full socket refused (a message's datagrams
    // share its refusal); with stop, a refusal of another kind ends it.
    uint32_t j = k;
    while (j < n && dg[j].result > 0) ++j;
    while (!stop && j < n && !unsent(dg[j])) ++j;
    // Either no datagram met a full socket, or a stopping batch hit an error that a retry would
    // not cure.
    if (j == n || (stop && !unsent(dg[j]))) break;
    // A result of 0 brings no error code, so the refusal is given EAGAIN.
    const int e = dg[j].result == 0 ? EAGAIN : dg[j].err;
    // Offers datagram j alone, so a wait is spent on one datagram and the rest go back to the fast
    // path.
    const auto again = [&] { tusock_send_batch(rtp->fd, dg.subspan(j, 1), to, rtp->rmt_addrlen, &rtp->gso_off, 1); };
    if (pass == nullptr) {
      if (rtp->bl_snd_retry != 0) retry_in_other_mode(rtp, e, fn, again);
    } else if (rtp->bl_snd_retry != 0 && pass->waits > 0 && pass->wait_us > 0) {
      // The same budget as in send_in_pass, so single sends and batches can share one pass.
      pass->waits--;
      wait_in_pass(rtp, e, fn, *pass, again);
      if (dg[j].result < 0 && full_socket(dg[j].err)) pass->bl_full = pass->bl_ran_out = 1;
    } else {
      pass->bl_full = 1;
    }
    // Still 0 when no retry took place. It must become a failure, since from here on 0 means a
    // datagram that was not tried.
    if (dg[j].result == 0) {  // refused as the batch left it
      dg[j].result = -1;
      dg[j].err = e;
    }
    // The datagrams after j were not offered yet: the next call's.
    for (uint32_t i = j + 1; i < n; ++i) dg[i] = tusock_dgram_t{dg[i].data, dg[i].len, 0, 0};
    // With ten datagrams and number 3 refused, 0 to 2 are out, 3 has had its retry, 4 to 9 are
    // reset and the next round starts at 4.
    k = j + 1;
    if (stop && dg[j].result < 0) break;
  }
  for (uint32_t j = 0; j < untried; ++j) {
    if (dg[j].result == 0) continue;  // a stopping batch's datagram after the failed one
    // As rtpstack_send_socklist: the own socket had the packet.
    rtpstack_batch_pkt_t& p = pkts[at[j]];
    memset(p.sent_by, 0, sizeof p.sent_by);
    if (rtp->media_id < RTPSTK_MEDIA_MAX) p.sent_by[rtp->media_id] = 1;
  }
  return untried;
}

// Packets [0, n) of a batch, n at most BATCH_MAX. False when stop ended it
// early: a packet was refused or failed, those after it are untried.
[[nodiscard]] bool batch_chunk(rtp_rtcp_cmn_t* rtp, std::span<rtpstack_batch_pkt_t> pkts, const char* fn, bool stop,
                               rtpstack_pass_t* pass) {
  // refused: failed before reaching the socket. dropped: reported as sent without being offered.
  // queued: handed to batch_send. unoffered: left over by a full pass. Only dropped and queued
  // packets enter the statistics.
  enum class step : uint8_t { refused, dropped, queued, unoffered };
  step st[BATCH_MAX];
  rtp_sent_hdr_t hdr[BATCH_MAX];
  uint32_t send_len[BATCH_MAX];
  tusock_dgram_t dg[BATCH_MAX];
  // Maps a datagram to its packet, because refused and dropped packets leave gaps. If packet 1 of
  // four is dropped, dg holds three entries and at is 0, 2, 3. st, hdr and send_len go by packet
  // index, dg and at by queue position.
  uint32_t at[BATCH_MAX];
  uint32_t n = 0;
  // Packets from `end` on are not tried (stop).
  uint32_t end = static_cast<uint32_t>(pkts.size());
  for (uint32_t i = 0; i < pkts.size(); ++i) {
    rtpstack_batch_pkt_t& p = pkts[i];
    p.err = 0;
    p.bl_untried = 0;
    st[i] = step::refused;
    if (p.pkt == nullptr) {
      p.result = -1;
      if (!stop) continue;
      // The failed packet itself counts as tried, so the end lies one past it. Packets queued
      // before it are still sent below.
      end = i + 1;
      break;
    }
    hdr[i] = sent_hdr(p.pkt, p.len);
    send_len[i] = p.len;
    const bool done = p.p_protected != nullptr && *p.p_protected != 0;
    // Protection can fail without setting errno; clearing it keeps an older error out of p.err.
    errno = 0;
    const int32_t pr = protect_for_send(rtp, p.pkt, p.len, p.room, done, p.p_protected, fn, &send_len[i]);
    if (pr != 1) {
      p.result = pr;
      p.err = errno;
      if (!stop) continue;
      end = i + 1;
      break;
    }
    // Dropped only after protection, so its result is the protected length, the same as for a
    // packet that was sent.
    if (p.drop != 0) {
      if (rtp->media_id < RTPSTK_MEDIA_MAX) p.sent_by[rtp->media_id] = 1;
      p.result = static_cast<int32_t>(send_len[i]);
      st[i] = step::dropped;
      continue;
    }
    st[i] = step::queued;
    dg[n] = tusock_dgram_t{p.pkt, send_len[i], 0, 0};
    at[n++] = i;
  }
  const uint32_t unoffered = batch_send(rtp, pkts, std::span<tusock_dgram_t>(dg, n), at, fn, stop, pass);
  for (uint32_t k = 0; k < n; ++k) {
    rtpstack_batch_pkt_t& p = pkts[at[k]];
    // end can move down inside this loop, after which the packets behind the failed one are left
    // to the loop below.
    if (at[k] >= end) continue;
    if (k >= unoffered) {
      // As rtpstack_rtpsend in a full pass: EAGAIN, not counted. The first
      // of them is a stopping batch's failure.
      st[at[k]] = step::unoffered;
      p.result = -1;
      p.err = EAGAIN;
      // EAGAIN together with bl_untried tells the caller that the packet was not offered, unlike
      // one the socket refused. In a stopping batch the first such packet is the failure itself
      // and keeps bl_untried at 0.
      if (!stop) {
        p.bl_untried = 1;
        continue;
      }
      end = at[k] + 1;
      continue;
    }
    // rtpstack_sendsize_validate takes the reason for its log line from errno, which by now
    // belongs to another datagram.
    errno = dg[k].err;
    p.err = dg[k].err;
    p.result = rtpstack_sendsize_validate(rtp, dg[k].result, send_len[at[k]], hdr[at[k]].ts, hdr[at[k]].seq, p.sent_by);
    if (p.result < 0) p.result = -1;
    // Also compares the raw result, because the validation lets a differing size through when no
    // medium is marked as sent.
    if (stop && (p.result < 0 || dg[k].result != static_cast<int32_t>(dg[k].len))) end = at[k] + 1;
  }
  // Overwrites what was noted earlier: a dropped packet behind the failure had already been given
  // a result as if it were sent.
  for (uint32_t i = end; i < pkts.size(); ++i) {
    pkts[i].result = 0;
    pkts[i].err = 0;
    pkts[i].bl_untried = 1;
  }
  // A queued packet is counted whatever the socket answered, as in rtpstack_rtpsend. hdr[i] is
  // filled for both counted steps.
  for (uint32_t i = 0; i < end; ++i)
    if ((st[i] == step::dropped || st[i] == step::queued) && pkts[i].skip_stats == 0 && rtp->p_rtcp_s != nullptr)
      rtcp_rtp_sent(rtp->p_rtcp_s, hdr[i].payload_bytes, hdr[i].ts, hdr[i].ssrc);
  return end == pkts.size();
}

}  // namespace

int32_t rtpstack_rtpsend(rtp_rtcp_cmn_t* rtp, uint8_t* pkt, uint32_t len, uint32_t room, const sockaddr* dst,
                         int32_t dstlen, uint32_t skip_stats, uint32_t* p_protected, uint32_t drop, uint32_t hint,
                         uint32_t* sent_by, tmv* duration, rtpstack_pass_t* pass) {
  static constexpr const char* FN = "rtpstack_rtpsend";
  if (rtp == nullptr || pkt == nullptr) return -1;
  if (!rtp_handler(rtp, FN)) return -1;
  // Tested before protection, so the packet stays as it came and is not counted. A packet to be
  // dropped goes on, as it needs no socket.
  if (pass != nullptr && pass->bl_full != 0 && drop == 0) {
    errno = EAGAIN;  // untried: the pass found the socket full
    return -1;
  }
  const rtp_sent_hdr_t hdr = sent_hdr(pkt, len);
  uint32_t send_len = len;
  const bool done = p_protected != nullptr && *p_protected != 0;
  const int32_t pr = protect_for_send(rtp, pkt, len, room, done, p_protected, FN, &send_len);
  if (pr != 1) return pr;
  int32_t result;
  uint32_t local_sent[RTPSTK_MEDIA_MAX] = {};
  // The send path needs marks to work on even when the caller does not want them.
  uint32_t* flags = sent_by != nullptr ? sent_by : local_sent;
  if (drop != 0) {
    if (rtp->media_id < RTPSTK_MEDIA_MAX) flags[rtp->media_id] = 1;
    result = static_cast<int32_t>(send_len);
  } else {
    rtpstack_send_req_t req = send_req(rtp, pkt, send_len, hint);
    // Replaces the peer for this packet only; the handler's remote address is not changed.
    if (dst != nullptr && dstlen > 0) {
      req.dst = dst;
      req.dstlen = static_cast<uint32_t>(dstlen);
    }
    memcpy(req.sent_by, flags, sizeof req.sent_by);
    tmv t0{};
    // duration is written only when timing is switched on, so a caller should set it beforehand.
    const bool timed = duration != nullptr && rtp->bl_snd_timing != 0;
    if (timed) tmv_get(&t0);
    int32_t r = send_in_pass(rtp, &req, FN, pass);
    // Kept over the clock calls for the validation, which logs it and leaves it for the caller.
    int e = errno;
    if (timed) {
      tmv t1{};
      tmv_get(&t1);
      tmv_sub(&t1, &t0, duration);
    }
    memcpy(flags, req.sent_by, sizeof req.sent_by);
    errno = e;
    result = rtpstack_sendsize_validate(rtp, r, send_len, hdr.ts, hdr.seq, flags);
  }
  // Reached by failed sends as well, but not when protection failed or the pass was already full,
  // since both return earlier.
  if (skip_stats == 0 && rtp->p_rtcp_s != nullptr) rtcp_rtp_sent(rtp->p_rtcp_s, hdr.payload_bytes, hdr.ts, hdr.ssrc);
  return result < 0 ? -1 : result;
}

// The return value tells only whether the handler could be used: 1 even when packets failed. What
// became of each packet stands in its result, err and bl_untried.
int32_t rtpstack_rtpsend_batch(rtp_rtcp_cmn_t* rtp, std::span<rtpstack_batch_pkt_t> pkts, tmv* duration,
                               uint32_t bl_stop, rtpstack_pass_t* pass) {
  static constexpr const char* FN = "rtpstack_rtpsend";
  if (rtp == nullptr || !rtp_handler(rtp, FN)) {
    for (rtpstack_batch_pkt_t& p : pkts) {
      p.result = -1;
      p.err = 0;
    }
    return -1;
  }
  tmv t0{};
  const bool timed = duration != nullptr && rtp->bl_snd_timing != 0;
  if (timed) tmv_get(&t0);
  // 250 packets go out as chunks of 100, 100 and 50. The same pass runs through them, so a socket
  // found full in one chunk counts as full in the next.
  for (std::size_t i = 0; i < pkts.size(); i += BATCH_MAX) {
    if (batch_chunk(rtp, pkts.subspan(i, pkts.size() - i < BATCH_MAX ? pkts.size() - i : BATCH_MAX), FN, bl_stop != 0,
                    pass))
      continue;
    // The stopped chunk has marked its own remaining packets; this covers the chunks that were
    // never started.
    for (std::size_t j = i + BATCH_MAX; j < pkts.size(); ++j) {
      pkts[j].result = 0;
      pkts[j].err = 0;
      pkts[j].bl_untried = 1;
    }
    break;
  }
  // One figure for the whole batch, with protection and waits included, unlike the time of a
  // single send, which covers the socket call and its wait.
  if (timed) {
    tmv t1{};
    tmv_get(&t1);
    tmv_sub(&t1, &t0, duration);
  }
  return 1;
}

int32_t rtpstack_rtcpsend(rtp_rtcp_cmn_t* rtcp, uint8_t* pkt, uint32_t len, uint32_t room, uint32_t hint,
                          uint32_t bl_protected) {
  static constexpr const char* FN = "rtpstack_rtcpsend";
  if (rtcp == nullptr || pkt == nullptr) return -1;
  if (rtcp->kind != RTPSTK_KIND_RTCP) {
    dblog_printf(TAG, DBLOG_ERR, "%s: not an RTCP handler", FN);
    return -1;
  }
  // Without a remote address or port there is nowhere to send yet. That is no error, so it returns
  // 0 without logging and leaves the packet unprotected.
  if (rtcp->rmt_addrlen == 0 || tusock_get_addrport(rmt(rtcp)) < 1) return 0;
  uint32_t send_len = len;
  const int32_t pr = protect_for_send(rtcp, pkt, len, room, bl_protected != 0, nullptr, FN, &send_len);
  if (pr != 1) return pr;
  rtpstack_send_req_t req = send_req(rtcp, pkt, send_len, hint);
  // RTCP has no pass: a refused compound gets the single retry in the other blocking mode, if the
  // handler allows retries.
  int32_t r = send_with_retry(rtcp, &req, FN);
  // RTCP has no RTP timestamp or sequence number; the zeros only fill the error line.
  return rtpstack_sendsize_validate(rtcp, r, send_len, 0, 0, req.sent_by);
}

// Sends the bytes as they are, straight through the socket layer: no SRTP, no send_fn, no retry
// and no statistics. The caller gets the raw result and must compare it with len itself.
int32_t rtpstack_rtpforward(rtp_rtcp_cmn_t* rtp, const uint8_t* pkt, int32_t len) {
  if (rtp == nullptr || pkt == nullptr || len < 0) return -1;
  int32_t r = tusock_send(rtp->fd, pkt, len, rmt(rtp), rtp->rmt_addrlen, 0, nullptr, 0);
  if (r < 0) {
    int e = errno;
    if (tulo_ratelimit_period(&rtp->err_rl, wall_sec(), 1)) {
      uint32_t ts = 0;
      uint16_t seq = 0;
      (void)rtphdr_parse(pkt, len, &seq, nullptr, &ts, nullptr);  // for the log line only: zeros for a short packet
      dblog_printf(TAG, DBLOG_ERR, "rtpstack_rtpforward: sendto error ts %9u seq %d [%d][%s]\n", ts,
                   static_cast<int>(seq), e, tulo_strerror(e));
    }
  }
  return r;
}

int32_t rtpstack_rtprecv(tulo_ev_obj_t* ev) {
  rtp_rtcp_cmn_t* h = handler_of(ev, __func__, sizeof(__func__), __LINE__);
  if (h == nullptr) return -1;
  if (h->kind != RTPSTK_KIND_RTP) {
    dblog_printf(TAG, DBLOG_ERR, "rtpstack_rtprecv: not an RTP handler");
    return 1;
  }
  // On a blocking socket a second read could hold up the thread until another datagram arrives, so
  // such a handler reads one per wake.
  const uint32_t burst = h->bl_nonblock != 0 ? RTPSTK_RCV_BURST : 1;
  for (uint32_t i = 0; i < burst; ++i)
    if (rtp_recv_one(h) == rcv_step::end) break;
  return 1;
}

// Handles one datagram per wake: filter, decrypt, parse into the session, then run the callbacks
// on what the parser left there. Later steps read the session's fields and not the datagram, so
// the order matters. -1 means that the event had no handler; a dropped datagram still returns 1.
int32_t rtpstack_rtcprecv(tulo_ev_obj_t* ev) {
  static constexpr const char* FN = "rtpstack_rtcprecv";
  rtp_rtcp_cmn_t* h = handler_of(ev, __func__, sizeof(__func__), __LINE__);
  if (h == nullptr) return -1;
  if (h->kind != RTPSTK_KIND_RTCP || h->p_rtcp_s == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "rtpstack_rtcprecv: not an RTCP handler with a session");
    return 1;
  }
  rtcp_s* s = h->p_rtcp_s;
  // Whatever the datagram makes any module log is limited per line.
  dblog_packet_scope per_packet(&h->pkt_sites);
  sockaddr_storage src{};
  uint32_t srclen = sizeof src;
  int32_t n = tusock_recv(h->fd, s->rcv_pkt, RTPSTK_RTCP_READ_MAX, 0, reinterpret_cast<sockaddr*>(&src), &srclen,
                          nullptr, nullptr);
  if (n < 0) {
    int e = errno;
    if (tulo_ratelimit_period(&h->rcv_rl, wall_sec(), 1))
      dblog_printf(TAG, DBLOG_ERR, "rtpstack_rtcprecv: recvfrom error [%d][%s]\n", e, tulo_strerror(e));
    return 1;
  }
  if (loss_emulated(h)) return 1;
  // Nothing reads a datagram that cannot hold a header and a sender SSRC.
  if (n < RTPSTK_RTCP_MIN_SIZE) {
    // Marks the session's receive buffer as holding nothing usable.
    s->rcvsize = 0;
    if (tulo_ratelimit_period(&h->err_rl, wall_sec(), 1))
      dblog_printf(TAG, DBLOG_ERR, "rtpstack_rtcprecv: size %d -> dropped", n);
    return 1;
  }
  // From another port of the peer's host only a compound that reports on
  // our SSRC is taken (checked once it is plain, below).
  const bool other_port = !from_peer(h, src, srclen);
  // Another host is turned away at once. Another port of the peer's host has to wait, because its
  // report blocks may still be encrypted.
  if (other_port && !from_peer_host(h, src, srclen)) {
    s->rcvsize = 0;
    log_foreign(h, FN, src);
    return 1;
  }
  s->rcvsize = n;
  // The sender's SSRC stands in bytes 4 to 7, which SRTCP leaves in the clear, so it can be
  // checked before decryption.
  const uint32_t sender = tulo::get_be32(s->rcv_pkt + 4);
  if (h->fix_rcv_ssrc != 0 && sender != h->fix_rcv_ssrc) {
    if (tulo_ratelimit_period(&h->bad_ssrc_rl, wall_sec(), kRtcpBadSsrcLogSec)) {
      const auto* sa = reinterpret_cast<const sockaddr*>(&src);
      dblog_printf(TAG, DBLOG_WARNING,
                   "rtpstack_rtcprecv[%s:%d][%d]: Bad ssrc %u != fix_rcv_ssrc %u from %s:%d -> restrict log for %d sec",
                   mname(h), h->media_id, static_cast<int>(h->cid), sender, h->fix_rcv_ssrc, addr_text(sa),
                   tusock_get_addrport(sa), kBadSsrcLogSec);
    }
    return 1;
  }
  // As for RTP, this decides about learning the address; here the third ground is a report on our
  // own SSRC.
  bool trusted = h->fix_rcv_ssrc != 0;
  if (tulo_srtp_t* w = srtp_of(h, TULO_SRTP_RCV)) {
    tulo_srtp_encdec_t d{};
    d.pkt = s->rcv_pkt;
    d.in_len = static_cast<uint32_t>(n);
    d.rtcp = TULO_SRTP_KIND_RTCP;
    d.media_id = h->media_id;
    d.p_srtp = w;
    if (tulo_srtp_dec(&d) != 1 || d.rejected != 0) return 1;
    s->rcvsize = static_cast<int32_t>(d.out_len);
    if (tulo_srtp_is_authenticated(w, TULO_SRTP_KIND_RTCP)) trusted = true;
    // Checked again because removing the SRTCP trailer makes the compound shorter than what was
    // received.
    if (s->rcvsize < RTPSTK_RTCP_MIN_SIZE) return 1;
  }
  // The compound is plain now, so the port decision put off above can be made: only a sender that
  // reports on our SSRC is let through.
  if (other_port && rtcp_compound_reports_on(s->rcv_pkt, s->rcvsize, s->ssrc) != 1) {
    s->rcvsize = 0;
    log_foreign(h, FN, src);
    return 1;
  }
  // The host supplies the arrival time; with an empty slot it stays zero.
  ntp64_t arrival{};
  run_slot(h, RTCPRECV_CB_GET_TIME, &arrival);
  int32_t r = rtcp_pkt_parse(s, nullptr, &arrival, h->fix_rcv_ssrc);
  // The compound is given up on a collision even when the hold time or the SRTP policy prevents a
  // new SSRC. The RTP path differs, as it still delivers its packet.
  if (r == -2) {
    if (h->pair != nullptr && wall_sec() - h->pair->last_collision_sec > kCollisionHoldSec &&
        !collision_blocked(h, FN)) {
      uint32_t new_ssrc = static_cast<uint32_t>(random());
      dblog_printf(TAG, DBLOG_INFO, "rtpstack_rtcprecv: SSRC collision");
      h->pair->last_collision_sec = wall_sec();
      run_slot(h, RTCPRECV_CB_SSRC_COLLISION, &new_ssrc);
    }
    return 1;
  }
  if (r <= 0) {
    if (tulo_ratelimit_period(&h->rcv_rl, wall_sec(), 1))
      dblog_printf(TAG, DBLOG_ERR, "rtpstack_rtcprecv: rtcp_pkt_recv error");
    return 1;
  }
  // pkt_num may exceed the entries stored, so the loops below run on this bounded count.
  const int32_t num = s->pkt_num < RTCP_PKT_INFO_MAX ? s->pkt_num : RTCP_PKT_INFO_MAX;
  if (num > 0) {
    const rtcp_pkt_info_t& first = s->pkt_info[0];
    // Runs when the compound opens with a sender report or with a receiver report that has at
    // least one block; an empty receiver report does not count.
    if (first.tp == RTCP_PT_SR || (first.tp == RTCP_PT_RR && first.rr_num > 0)) run_slot(h, RTCPRECV_CB_RTCPPKT, s);
  }
  // A sender that reports on our SSRC has received our stream, which is ground enough to follow
  // its address. This comes before the report callbacks, so they already find the new one.
  if ((trusted || reports_on_us(s)) && learn_addr(h, FN, "rtcp", src, srclen)) run_slot(h, RTCPRECV_CB_ADDR, h->rmt_addr);
  if (s->bl_new_ssrc != 0) {
    run_slot(h, RTCPRECV_CB_NEW_SSRC, nullptr);
    // Cleared after the callback, so the host hears of a new SSRC once and not again with the next
    // compound.
    s->bl_new_ssrc = 0;
  }
  if (s->bl_rcv_sr != 0) run_slot(h, RTCPRECV_CB_SR, s->p_sr_pkt);
  if (s->bl_rcv_rr != 0) run_slot(h, RTCPRECV_CB_RR, &s->rr_own);
  if (s->bl_rcv_app != 0) {
    for (int32_t i = 0; i < num; ++i) {
      if (s->pkt_info[i].tp != RTCP_PT_APP) continue;
      // Points to the source address on this function's stack and to a session entry, so a
      // callback that needs either later must copy it.
      rtcprecv_app_arg_t a{reinterpret_cast<const sockaddr*>(&src), srclen, &s->pkt_info[i]};
      run_slot(h, RTCPRECV_CB_APP, &a);
    }
  }
  // Each feedback packet gets a call of its own, since one compound can carry several.
  if (s->bl_rcv_psfb != 0)
    for (int32_t i = 0; i < num; ++i)
      if (s->pkt_info[i].tp == RTCP_PT_PSFB) run_slot(h, RTCPRECV_CB_PSFB, &s->pkt_info[i]);
  // The flag stands for the whole compound, so each SDES packet in it is handed over, not just the
  // one with the changed name.
  if (s->bl_cname_changed != 0)
    for (int32_t i = 0; i < num; ++i)
      if (s->pkt_info[i].tp == RTCP_PT_SDES) run_slot(h, RTCPRECV_CB_CNAME, &s->pkt_info[i]);
  return 1;
}
