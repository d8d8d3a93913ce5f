// Test peer support: the far end of a loopback test in one object, the
// impaired-link relay (relay.h) in front of the feedback peer (fb_peer.h):
// the relay forwards to the peer's ports, and the peer's feedback goes back
// through the relay's reverse link.
//
//   testsupport::FarEndConfig fc;
//   fc.relay.fwd.loss = 0.05;
//   fc.relay.snd_rtcp_port = library_rtcp_port;  // else learned from its SRs
//   fc.peer.nack = 10;
//   testsupport::FarEnd far(fc);
//   far.start();  // the sender sends to far.rtp_port() / far.rtcp_port()
//   ... far.peer().stats().recovered_arq, far.relay().counters().fwd ...
#pragma once

#include <cstdint>
#include <memory>

#include "tools/skein_farend/fb_peer.h"
#include "tools/skein_farend/relay.h"

namespace testsupport {

struct FarEndConfig {
  RelayConfig relay;  // its receiver ports are the peer's
  PeerConfig peer;    // its feedback port is the relay's
};

class FarEnd {
 public:
  explicit FarEnd(const FarEndConfig& cfg) : cfg_(cfg), peer_(cfg.peer) {}
  ~FarEnd() { stop(); }
  FarEnd(const FarEnd&) = delete;
  FarEnd& operator=(const FarEnd&) = delete;

  // The peer, then the relay towards it: 1, or -1 with nothing running.
  int32_t start() {
    if (peer_.start() != 1) return -1;
    cfg_.relay.rcv_rtp_port = peer_.rtp_port();
    cfg_.relay.rcv_rtcp_port = peer_.rtcp_port();
    relay_ = std::make_unique<Relay>(cfg_.relay);
    if (relay_->start() != 1) {
      peer_.stop();
      return -1;
    }
    peer_.set_fb_port(relay_->out_rtcp_port());
    return 1;
  }
  // Ends both runs (they also end by themselves after their run_ms).
  void stop() {
    if (relay_) relay_->stop();
    peer_.stop();
  }

  uint16_t rtp_port() const { return relay_ ? relay_->rtp_port() : 0; }
  uint16_t rtcp_port() const { return relay_ ? relay_->rtcp_port() : 0; }
  Relay& relay() { return *relay_; }
  FbPeer& peer() { return peer_; }

 private:
  FarEndConfig cfg_;
  FbPeer peer_;
  std::unique_ptr<Relay> relay_;
};

}  // namespace testsupport
