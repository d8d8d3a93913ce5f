// Test support for a host that pushes faster than the library sends: the
// start seam that turns SRTP on and answers the key request (which the
// transmitter object does not pass to its host), and the wait until the
// far end has taken all that comes.
//
//   testsupport::SrtpSeam keys;
//   rtp_if_seam_t seam{};
//   keys.install(&seam);
//   static_cast<RtpTransmitter*>(tx)->seam = &seam;
//   ... const testsupport::PeerStats s = testsupport::settled(peer);
#pragma once

#include <atomic>
#include <cstdint>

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
  void install(rtp_if_seam_t* seam);
};

// Polls the peer until its counters have not moved for a second (a guard
// of 30 s against a hang) and returns them.
PeerStats settled(FbPeer& peer);

}  // namespace testsupport
