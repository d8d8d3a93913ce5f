/*
 * Opens one media's RTP and RTCP channels with callbacks that write down what they were given, and
 * supplies the loopback sockets and packets to drive them. Chan::open builds the RTCP session,
 * then the SRTP wrappers if chosen, then the RTP channel and last the RTCP channel, which is
 * handed the RTP one. A test sends bytes from a Peer, calls the matching wake by hand and reads
 * the Media record. For tests that go through the start-channel handler instead, start_record
 * fills in a base record.
 */
#include "support/chan_rig.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "tulo/control/tulo_media.h"
#include "tulo/media/arq/arq_nack.h"
#include "tulo/rtp/rtcp_pkt.h"
#include "tulo/runtime/be_bytes.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/rtp/rtpstack_srtp.h"
#include "tulo/runtime/tulo_codec_info.h"

namespace testsupport::chanrig {

namespace {

// The callback's arguments do not say which slot was called, so each table entry gets its own
// instantiation, which appends its N.
template <int N>
int32_t slot_cb(void* media, void*) {
  static_cast<Media*>(media)->slots.push_back(N);
  return 1;
}

int32_t on_deliver(void* media, void* rec) {
  auto* d = static_cast<rtpstack_deliver_t*>(rec);
  // The bytes are copied, so the record does not depend on the slot's buffer after the callback
  // returns.
  static_cast<Media*>(media)->delivered.emplace_back(d->slot->buf, d->slot->buf + *d->len);
  return 1;
}
int32_t on_collision(void* media, void* rec) {
  static_cast<Media*>(media)->collisions.push_back(static_cast<rtpstack_ssrc_chg_t*>(rec)->new_ssrc);
  return 1;
}
int32_t on_addr(void* media, void*) {
  static_cast<Media*>(media)->addr_changes++;
  return 1;
}
int32_t on_srtp_fail(void* media, void* rec) {
  static_cast<Media*>(media)->srtp_fails.push_back(*static_cast<rtpstack_srtp_fail_t*>(rec));
  return 1;
}
// Gives the same NTP value on every call, so reports built from it do not depend on the clock.
int32_t sr_provider(void*, ntp64_t* out, uint32_t) {
  *out = ntp64_t{1000, 0};
  return 1;
}

// The event carries the address of the handle variable, not the handle. h is a reference so that
// this is the Chan member's address and not that of a local copy.
int32_t wake(rtp_rtcp_cmn_t*& h, int32_t (*fn)(tulo_ev_obj_t*)) {
  tulo_ev_obj_t ev{};
  ev.module = {&h, sizeof h};
  return fn(&ev);
}

}  // namespace

int32_t host_key(void*, uint32_t ev, void* data, uint32_t len, uint8_t) {
  if (ev != TULO_SRTP_EV_KEY_REQ || len != sizeof(tulo_srtp_key_req_t)) return 0;
  auto* req = static_cast<tulo_srtp_key_req_t*>(data);
  // Key bytes run 0x33, 0x3E, 0x49 and so on, wrapping at 256 (byte 19 is 0x04). Both directions
  // get the same pattern, and a key_len above the buffer size is filled only up to that size.
  for (uint32_t i = 0; i < req->key_len && i < TULO_SRTP_KEY_BUF_SIZE; ++i)
    req->key[i] = static_cast<uint8_t>(0x33 + 11 * i);
  return 1;
}

Peer::Peer() {
  fd = socket(AF_INET, SOCK_DGRAM, 0);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t l = sizeof addr;
  // The bind asked for port 0, so the port the system chose has to be read back. addr keeps it in
  // network order, port in host order.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &l);
  port = ntohs(addr.sin_port);
}

Peer::~Peer() {
  if (fd >= 0) close(fd);
}

void Peer::send_to(uint16_t dst_port, const std::vector<uint8_t>& bytes) const {
  sockaddr_in d = addr;
  d.sin_port = htons(dst_port);
  sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&d), sizeof d);
}

std::vector<uint8_t> Peer::recv(int ms, uint16_t* from_port) const {
  pollfd p{fd, POLLIN, 0};
  // With ms 0 this takes only what is already queued. An empty result can mean a timeout, an error
  // or a zero-length datagram, and from_port is written only when a datagram was read. Longer
  // datagrams are cut to 2048 bytes.
  if (poll(&p, 1, ms) != 1) return {};
  std::vector<uint8_t> buf(2048);
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
  if (n < 0) return {};
  if (from_port != nullptr) *from_port = ntohs(from.sin_port);
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// A failing step returns false at once and leaves the handles made so far in the members, where
// the destructor releases those that are not null.
bool Chan::open(const sockaddr* rtp_rmt, uint32_t rtp_len, const sockaddr* rtcp_rmt, uint32_t rtcp_len,
                const Opts& o) {
  s = rtcp_init(kOwnSsrc, 1, "kiv@rig", 0, 300000);
  if (s == nullptr) return false;
  tulo_srtp_t** pair = nullptr;
  if (o.srtp[0] != 99) {
    // Index 0 of the pair sends and index 1 receives. Both channels are given the same pair, or
    // null when the first choice is 99.
    tulo_srtp_prm_t snd{o.srtp_snd_ssrc, o.srtp[0], o.srtp[1], o.srtp[2], o.srtp[3], 0, 0, 1, 0};
    tulo_srtp_prm_t rcv{o.srtp_rcv_ssrc, o.srtp[0], o.srtp[1], o.srtp[2], o.srtp[3], 0, 0, 0, 0};
    if (rtpstack_srtp_init(&srtp[1], host_key, nullptr) != 1 || rtpstack_srtp_create(srtp[1], 1, &rcv) != 1 ||
        rtpstack_srtp_init(&srtp[0], host_key, nullptr) != 1 || rtpstack_srtp_create(srtp[0], 1, &snd) != 1)
      return false;
    pair = srtp;
  }
  ostack_params prm{kMediaWord, 0, o.nonblock, o.snd_retry, o.learn_rtp, o.cscov, o.snd_timeout_us};
  uint32_t fd = 0;
  if (rtpstack_rtpopen(&prm, &rtp, 3, &rtp_port, rtp_rmt, rtp_len, on_deliver, on_collision, on_addr, on_srtp_fail,
                       &m, s, 64000, 200000, &fd, pair, 0, 0, o.fix_rcv_ssrc, o.send_fn, o.send_ctx, 1) != 1)
    return false;
  // Entries 4 and 10 stay null, so those numbers cannot appear in Media::slots.
  rtcprecv_cb_tbl_t tbl{};
  tbl.fn[0] = slot_cb<0>;
  tbl.fn[1] = slot_cb<1>;
  tbl.fn[2] = slot_cb<2>;
  tbl.fn[3] = slot_cb<3>;
  tbl.fn[5] = slot_cb<5>;
  tbl.fn[6] = slot_cb<6>;
  tbl.fn[7] = slot_cb<7>;
  tbl.fn[8] = slot_cb<8>;
  tbl.fn[9] = slot_cb<9>;
  tbl.fn[11] = slot_cb<11>;
  // The parameters are used again for RTCP; only address learning has a separate option for each
  // channel.
  prm.learn_addr = o.learn_rtcp;
  return rtpstack_rtcpopen(&prm, &rtcp, 3, &rtcp_port, rtcp_rmt, rtcp_len, &tbl, &m, s, rtp, &fd, pair, 0, 0,
                           o.fix_rcv_ssrc, sr_provider, o.send_fn, o.send_ctx) == 1;
}

Chan::~Chan() {
  // Release runs against the order of opening: RTCP before the RTP channel it was given, and the
  // wrappers and session only after both channels that use them.
  if (rtcp != nullptr) rtpstack_rtcpclose(&rtcp);
  if (rtp != nullptr) rtpstack_rtpclose(&rtp);
  for (tulo_srtp_t*& w : srtp)
    if (w != nullptr) rtpstack_srtp_fin(w);
  if (s != nullptr) rtcp_fin(s);
}

int32_t Chan::wake_rtp() { return wake(rtp, rtpstack_rtprecv); }
int32_t Chan::wake_rtcp() { return wake(rtcp, rtpstack_rtcprecv); }

std::vector<uint8_t> nack_compound(uint16_t seq, uint16_t rseq) {
  // The RR takes 8 bytes and the APP packet 28. RTCP length fields count 32-bit words less one,
  // hence 1 (8/4 - 1) and 6 (28/4 - 1) in the two headers.
  std::vector<uint8_t> c(8 + 28, 0);
  rtcphdr_write(c.data(), 0, RTCP_PT_RR, 1);
  tulo::put_be32(c.data() + 4, kPeerSsrc);
  uint8_t* app = c.data() + 8;
  rtcphdr_write(app, 3, RTCP_PT_APP, 6);
  tulo::put_be32(app + 4, kPeerSsrc);
  memcpy(app + 8, "TULO", 4);
  tulo::put_be32(app + 12, 1);
  arq_nack_set_field(app + 16, ARQ_NACK_SEQ, seq);
  arq_nack_set_field(app + 16, ARQ_NACK_CNT, 1);
  arq_nack_set_field(app + 16, ARQ_NACK_RSEQ, rseq);
  return c;
}

std::vector<uint8_t> rtp_packet(uint16_t seq, uint32_t ssrc, uint8_t pt, uint32_t payload) {
  std::vector<uint8_t> pkt(12 + payload, 0);
  // Timestamp and payload follow from seq, so packets can be told apart: seq 7 gives timestamp
  // 21000 and payload bytes 7, 8, 9 and on.
  rtphdr_set(pkt.data(), 0, 0, 0, pt, seq, 3000u * seq, ssrc);
  for (uint32_t i = 0; i < payload; ++i) pkt[12 + i] = static_cast<uint8_t>(seq + i);
  return pkt;
}

startchannel_param_t start_record(uint8_t i, uint8_t type, uint32_t flg, const Peer& rtp, const Peer& rtcp,
                                  const char* cname) {
  // Fields not set below stay zero. Callers change the result for their own case, as bond_rig::rec
  // does for the shaper.
  startchannel_param_t r{};
  r.hdr = {i, type, 0, 0};
  r.flg_sndrcv = flg;
  r.r_port = rtp.port;
  r.rtcp_r_port = rtcp.port;
  snprintf(r.cname, sizeof r.cname, "%s", cname);
  snprintf(r.rmt_addr, sizeof r.rmt_addr, "127.0.0.1");
  r.codec_type = type == TULO_MEDIA_VIDEO ? TULO_CODEC_H264 : TULO_CODEC_AAC;
  r.frame_intval = type == TULO_MEDIA_VIDEO ? 33333 : 21333;
  r.f_range_id = 1;
  r.max_rate = 8000000;
  r.min_rate = 64000;
  r.max_pktsize = STARTCH_MAX_PKTSIZE_AUTO;
  r.rtp_pktsize = 1406;
  r.reorder_num = 0;
  r.reorder_timeout_ms = 100;
  r.qosv = 3;
  r.arc_mode = 2;
  r.rtp_pltype = -1;
  r.n_dst = 1;
  r.pkt_rcv_check_mode = 3;
  r.nopkt_rcv_notice_time = 15;
  r.start_reason = TULO_START_REASON_NORMAL;
  return r;
}

}  // namespace testsupport::chanrig
