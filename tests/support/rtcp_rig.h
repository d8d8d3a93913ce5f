// A media object's RTP and RTCP channels on loopback for tests of the RTCP
// sender and the receive callbacks: two peer sockets, the RTCP session, and
// either real sends to the peers or a send function that records each
// compound as it would have left. Closed and freed by the destructor (the
// media's channel pointers are cleared).
#pragma once

#include <cstdint>
#include <vector>

#include "support/chan_rig.h"
#include "tulo/control/tulo_media.h"

namespace testsupport::rtcprig {

struct Channels {
  testsupport::chanrig::Peer rtp_peer, rtcp_peer;
  tulo_media_t* m = nullptr;
  rtcp_s* s = nullptr;
  rtp_rtcp_cmn_t* rtp = nullptr;
  rtp_rtcp_cmn_t* rtcp = nullptr;
  uint16_t rtp_port = 0;
  uint16_t rtcp_port = 0;
  std::vector<std::vector<uint8_t>> sent;  // recorded RTCP sends

  // Opens both channels toward the peers and hangs them and the session on
  // m (own SSRC testsupport::chanrig::kOwnSsrc). record: RTCP sends go into `sent`
  // instead of the socket. m->p_srtp is handed to the channels as it is.
  // tbl: the RTCP receive callbacks (none when null). learn: the RTCP
  // channel adopts the source of a compound that reports on us.
  bool open(tulo_media_t* media, bool record = true, const rtcprecv_cb_tbl_t* tbl = nullptr, bool learn = false);
  ~Channels();
  // The compound the RTCP peer received next (empty within ms: none).
  std::vector<uint8_t> rtcp_recv(int ms = 1000) const { return rtcp_peer.recv(ms); }
  // One receive wake of the RTCP channel (reads one datagram).
  int32_t wake_rtcp();
};

// One sub-packet of a compound: PT, count / FMT / subtype, and its bytes.
struct Sub {
  uint8_t pt = 0;
  uint8_t count = 0;
  std::vector<uint8_t> bytes;
};
// The sub-packets by their length fields; stops at one that does not fit.
std::vector<Sub> subpackets(const std::vector<uint8_t>& compound);
// The PSFB sub-packets of FMT fmt in every compound, in order.
std::vector<Sub> psfb_of(const std::vector<std::vector<uint8_t>>& compounds, uint8_t fmt);

}  // namespace testsupport::rtcprig
