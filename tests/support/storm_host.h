// Test support for a host that pushes faster than the library sends: the
// far end that asks for every hole, the start parameters of one medium
// toward it, the start seam that turns SRTP on and answers the key request
// (which the transmitter object does not pass to its host), the wait until
// the far end has taken all that comes, and what it then must have seen.
//
//   testsupport::FbPeer peer(testsupport::storm_peer(audio, fec));
//   testsupport::SrtpSeam keys;
//   keys.attach(tx);
//   RtpTransmitter_Start(tx, &testsupport::storm_tx_params(peer, audio, bps, preset)) ...
//   const testsupport::StormEnd end = testsupport::end_storm(peer, tx);
//   testsupport::expect_no_hole(end.s);
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "interface/libSkein.h"
#include "interface/rtp_if_common.h"
#include "tools/skein_farend/fb_peer.h"
#include "tulo/control/tulo_cnf.h"

namespace testsupport {

// RTP of every medium protected (AES-128-CM, HMAC-SHA1-80; RTCP plain),
// the key request answered with a fixed key.
struct SrtpSeam {
  tulo_usr_cb_t cb = nullptr;  // the object's own callback, called for every other event
  void* ctx = nullptr;
  std::atomic<uint32_t> keyed{0};  // key requests answered
  rtp_if_seam_t seam{};
  // The next Start of the transmitter tx goes through the seam.
  void attach(void* tx);
};

// A far end on loopback for audio (48 kHz) or video (90 kHz, FEC as given)
// that NACKs every hole after 20 ms, gives a place up 300 ms after the
// packet after it came, and reports every 100 ms; it runs for 2 minutes.
// A step of up to 32000 numbers is a hole to it, not a new numbering.
PeerConfig storm_peer(bool audio, FecMode fec);

// Start parameters of the one medium toward the peer, at log level 3
// (errors); video_bps is the video ceiling.
RtpTransmitterParams storm_tx_params(const FbPeer& peer, bool audio, uint32_t video_bps, uint32_t qos_preset);

// Polls the peer until `arrived` holds, when given (at most 20 s, and no
// longer once a place was given up), then until its counters have not
// moved for a second (a guard of 30 s against a hang), and returns them.
PeerStats settled(FbPeer& peer, const std::function<bool(const PeerStats&)>& arrived = {});

// The end of a storm: the peer's counters once they stand still (after
// `arrived`, as settled waits for it), and the
// datagrams its socket dropped (a peer slower than the storm, on a loaded
// machine or under a sanitizer, loses them in its own queue: not the
// library's numbering); then the transmitter stopped and deleted, and the
// peer stopped.
// With `close` (one more push, true when taken): when the socket dropped
// datagrams, the last ones may have been among them, a tail the peer sees
// no hole before. Then one more frame, taken once the peer has read all,
// comes after all of them, and the counters are taken again once it came.
struct StormEnd {
  PeerStats s;
  long kernel_drops = 0;
  bool closed = false;  // the closing frame was taken and reached the peer
};
StormEnd end_storm(FbPeer& peer, void* tx, const std::function<bool(const PeerStats&)>& arrived = {},
                   const std::function<bool()>& close = {});

// A stream whose only holes are the datagrams the peer's own socket
// dropped (after end_storm with `close`): every number from the first to
// the highest came once or was among them, and a place given up was one
// of them. Without drops, expect_no_hole.
void expect_no_hole_but_the_drops(const StormEnd& e);

// A stream without a hole as the peer saw it: every number from the first
// to the highest came, once (with SRTP, a number sent twice would be an
// (SSRC, index) pair protected twice), nothing given up, no NACK.
void expect_no_hole(const PeerStats& s);

}  // namespace testsupport
