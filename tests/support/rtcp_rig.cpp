/*
 * Opens an RTP and an RTCP channel for a media that the test supplies, and splits RTCP compounds
 * into parts to check. open() hooks the channels into the media only once both are up; a failed
 * open leaves what it got to the destructor. With record set, outgoing RTCP lands in sent, which
 * psfb_of can search.
 */
#include "support/rtcp_rig.h"

#include "tulo/rtp/rtcp_pkt.h"
#include "tulo/rtp/rtcp_session.h"
#include "tulo/rtp/rtcprecv.h"

namespace testsupport::rtcprig {

namespace {

// Takes the place of the socket send: keeps a copy of the packet and reports its full length, as a
// complete send would.
int32_t record_send(rtpstack_send_req_t* req) {
  auto* c = static_cast<Channels*>(req->ctx);
  c->sent.emplace_back(req->pkt, req->pkt + req->len);
  return static_cast<int32_t>(req->len);
}

const sockaddr* sa(const sockaddr_in& a) { return reinterpret_cast<const sockaddr*>(&a); }

}  // namespace

bool Channels::open(tulo_media_t* media, bool record, const rtcprecv_cb_tbl_t* tbl, bool learn) {
  m = media;
  s = rtcp_init(testsupport::chanrig::kOwnSsrc, m->media_type, "kiv@rig", 0, 300000);
  if (s == nullptr) return false;
  rtpstack_send_fn_t fn = record ? record_send : nullptr;
  tulo_srtp_t** pair = m->p_srtp[0] != nullptr || m->p_srtp[1] != nullptr ? m->p_srtp : nullptr;
  ostack_params prm{tulo_media_get_word(m), 0, 1, 1, 0, 0, -1};
  uint32_t fd = 0;
  if (rtpstack_rtpopen(&prm, &rtp, m->connect_id, &rtp_port, sa(rtp_peer.addr), sizeof rtp_peer.addr, nullptr,
                       nullptr, nullptr, nullptr, m, s, 64000, 64000, &fd, pair, 0, 0, 0, nullptr, nullptr, 1) != 1)
    return false;
  rtcprecv_cb_tbl_t none{};
  // Set only after the RTP channel was opened, so learn applies to the RTCP channel alone.
  prm.learn_addr = learn ? 1 : 0;
  if (rtpstack_rtcpopen(&prm, &rtcp, m->connect_id, &rtcp_port, sa(rtcp_peer.addr), sizeof rtcp_peer.addr,
                        tbl != nullptr ? tbl : &none, m,
                        s, rtp, &fd, pair, 0, 0, 0, rtcprecv_get_sr_ntp_callback, fn, this) != 1)
    return false;
  m->p_rtp = rtp;
  m->p_rtcp = rtcp;
  m->p_rtcp_s = s;
  return true;
}

// The media's pointers are cleared before the channels close, so the media must outlive this
// object. RTCP goes before the RTP channel it was opened with, and the session both were given
// goes last.
Channels::~Channels() {
  if (m != nullptr) {
    m->p_rtp = nullptr;
    m->p_rtcp = nullptr;
    m->p_rtcp_s = nullptr;
  }
  if (rtcp != nullptr) rtpstack_rtcpclose(&rtcp);
  if (rtp != nullptr) rtpstack_rtpclose(&rtp);
  if (s != nullptr) rtcp_fin(s);
}

int32_t Channels::wake_rtcp() {
  tulo_ev_obj_t ev{};
  ev.module = {&rtcp, sizeof rtcp};
  return rtpstack_rtcprecv(&ev);
}

std::vector<Sub> subpackets(const std::vector<uint8_t>& c) {
  std::vector<Sub> out;
  size_t pos = 0;
  while (pos + 4 <= c.size()) {
    // The length field counts 32-bit words without the first: a field of 2 gives 4 * (1 + 2) = 12
    // bytes. The result is at least 4, so the loop always advances.
    const size_t len = 4 * (1 + (static_cast<size_t>(c[pos + 2]) << 8 | c[pos + 3]));
    // A subpacket that claims more than is left ends the walk; the whole ones before it are kept.
    if (pos + len > c.size()) break;
    Sub sub;
    sub.pt = c[pos + 1];
    sub.count = c[pos] & 0x1F;
    sub.bytes.assign(c.begin() + static_cast<long>(pos), c.begin() + static_cast<long>(pos + len));
    out.push_back(std::move(sub));
    pos += len;
  }
  return out;
}

std::vector<Sub> psfb_of(const std::vector<std::vector<uint8_t>>& compounds, uint8_t fmt) {
  std::vector<Sub> out;
  for (const auto& c : compounds)
    for (Sub& s : subpackets(c))
      if (s.pt == RTCP_PT_PSFB && s.count == fmt) out.push_back(std::move(s));
  return out;
}

}  // namespace testsupport::rtcprig
