// skein-farend: a user-space UDP relay between a sender and a
// receiver on loopback, RTP and RTCP in both directions, each direction
// through its own impaired link (relay_link.h). One thread per relay; it
// ends by itself after run_ms.
//
//   sender --> rtp_port/rtcp_port [relay] out_rtp_port/out_rtcp_port --> receiver
//   sender <-- rtp_port/rtcp_port [relay] out_rtp_port/out_rtcp_port <-- receiver
//
// The sender sends to rtp_port()/rtcp_port(); the relay forwards from its
// out ports to the receiver's ports. What the receiver sends to the out
// ports goes back to the sender's ports (configured, or learned from the
// sender's first datagram on each socket).
//
//   testsupport::RelayConfig rc;
//   rc.rcv_rtp_port = peer.rtp_port(); rc.rcv_rtcp_port = peer.rtcp_port();
//   rc.fwd.loss = 0.05;
//   testsupport::Relay relay(rc);
//   relay.start();  ... relay.counters().fwd.drop_loss ...
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/skein_farend/relay_link.h"

namespace testsupport {

struct RelayConfig {
  std::string bind_ip = "127.0.0.1";
  uint16_t rtp_port = 0;   // sender-facing; 0: the system picks
  uint16_t rtcp_port = 0;
  uint16_t out_rtp_port = 0;  // receiver-facing
  uint16_t out_rtcp_port = 0;
  uint16_t rcv_rtp_port = 0;  // the receiver (on bind_ip); 0: forward nothing
  uint16_t rcv_rtcp_port = 0;
  uint16_t snd_rtp_port = 0;  // the sender; 0: learned
  uint16_t snd_rtcp_port = 0;
  LinkConfig fwd;  // sender -> receiver
  LinkConfig rev;  // receiver -> sender
  bool impair_rtcp = true;  // false: RTCP only takes the links' fixed delay
  uint64_t seed = 1;
  uint32_t run_ms = 30000;  // the relay stops by itself after this
  bool keep = false;        // keep a copy of every datagram from the sender (kept())
};

// A datagram as the sender sent it, on the relay's sender-facing ports.
struct RelayDatagram {
  int kind;  // 0 RTP, 1 RTCP
  uint16_t src_port;
  std::vector<uint8_t> data;
};

struct RelayDirCounters {
  LinkCounters link;     // RTP and RTCP together
  uint64_t rtcp_in = 0;
  uint64_t send_err = 0;   // datagrams the relay failed to send
  uint64_t no_peer = 0;    // nowhere to send yet (reverse before the sender spoke)
  uint64_t at_stop = 0;    // still in flight when the run ended
  // How long datagrams sat in the relay's sockets before it read them (a
  // starved relay): the links take the kernel's arrival time, so this
  // moves nothing the links measure.
  uint64_t read_late_us_max = 0;
  uint64_t read_late_us_sum = 0;
};

struct RelayCounters {
  RelayDirCounters fwd;
  RelayDirCounters rev;
  uint64_t rcv_err = 0;
};

class Relay {
 public:
  explicit Relay(const RelayConfig& cfg);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Binds the four sockets and starts the thread: 1, or -1 (nothing left
  // open).
  int32_t start();
  // Ends the run (at once) and joins the thread; also done by the
  // destructor and by the end of run_ms.
  void stop();
  // Waits until the run has ended by itself or by stop().
  void wait();
  bool running() const { return running_.load(); }

  uint16_t rtp_port() const { return ports_[0]; }
  uint16_t rtcp_port() const { return ports_[1]; }
  uint16_t out_rtp_port() const { return ports_[2]; }
  uint16_t out_rtcp_port() const { return ports_[3]; }
  RelayCounters counters() const;
  // With keep: what the sender sent so far, in arrival order.
  std::vector<RelayDatagram> kept() const;
  // How many datagrams kept() would return now.
  size_t kept_count() const;
  // New impairments for one direction while the relay runs (a bottleneck
  // that narrows, loss that starts): applied before the next datagram.
  void set_fwd(const LinkConfig& l);
  void set_rev(const LinkConfig& l);

 private:
  void run();

  RelayConfig cfg_;
  int fds_[4] = {-1, -1, -1, -1};
  uint16_t ports_[4] = {0, 0, 0, 0};
  int wake_fd_ = -1;
  std::thread th_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  mutable std::mutex mtx_;  // counters_, kept_ and the pending settings
  RelayCounters counters_;
  std::vector<RelayDatagram> kept_;
  bool new_fwd_ = false, new_rev_ = false;
  LinkConfig fwd_cfg_, rev_cfg_;
};

}  // namespace testsupport
