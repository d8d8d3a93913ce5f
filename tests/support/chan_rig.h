// RTP/RTCP channel rig for tests: a plain UDP peer socket on loopback, a
// media's channel pair (RTP and RTCP handlers with their RTCP session and
// optional SRTP wrappers) whose callbacks record what they were given, and
// a host key callback for the wrappers.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tulo/control/startchannel.h"
#include "tulo/rtp/rtpstack_api.h"

namespace testsupport::chanrig {

constexpr uint32_t kOwnSsrc = 0x0A0B0C0D;
constexpr uint32_t kPeerSsrc = 0x01020304;
constexpr uint16_t kMediaWord = 0x0101;  // video, index 1

// Writes the same key pattern for every request (event 10).
int32_t host_key(void* user, uint32_t ev, void* data, uint32_t len, uint8_t media);

// A UDP socket bound to 127.0.0.1 on a port of the system's choice.
struct Peer {
  int fd = -1;
  uint16_t port = 0;
  sockaddr_in addr{};
  Peer();
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  void send_to(uint16_t dst_port, const std::vector<uint8_t>& bytes) const;
  // The next datagram within ms, empty when none arrives; *from_port gets its source port.
  std::vector<uint8_t> recv(int ms = 1000, uint16_t* from_port = nullptr) const;
};

// What the channel's callbacks saw.
struct Media {
  std::vector<int> slots;  // RTCP slots in call order
  std::vector<std::vector<uint8_t>> delivered;
  std::vector<rtpstack_srtp_fail_t> srtp_fails;
  std::vector<uint32_t> collisions;  // new SSRCs
  int addr_changes = 0;
};

struct Opts {
  uint32_t nonblock = 1;
  uint32_t snd_retry = 1;
  int32_t snd_timeout_us = -1;  // negative: none set
  uint32_t learn_rtp = 0;
  uint32_t learn_rtcp = 0;
  uint32_t fix_rcv_ssrc = 0;
  uint16_t cscov = 0;
  rtpstack_send_fn_t send_fn = nullptr;
  void* send_ctx = nullptr;
  // SRTP choices {rtp cipher, rtp auth, rtcp cipher, rtcp auth}; none when rtp_cipher is 99.
  uint32_t srtp[4] = {99, 0, 0, 0};
  uint32_t srtp_snd_ssrc = 0;
  uint32_t srtp_rcv_ssrc = 0;
};

// One media's two channels; closed and freed by the destructor.
struct Chan {
  Media m;
  rtcp_s* s = nullptr;
  tulo_srtp_t* srtp[2] = {};
  rtp_rtcp_cmn_t* rtp = nullptr;
  rtp_rtcp_cmn_t* rtcp = nullptr;
  uint16_t rtp_port = 0;
  uint16_t rtcp_port = 0;
  // Remote addresses; a port of 0 leaves that side unconfigured.
  bool open(const sockaddr* rtp_rmt, uint32_t rtp_len, const sockaddr* rtcp_rmt, uint32_t rtcp_len,
            const Opts& o = Opts{});
  ~Chan();
  // One receive wake of each kind.
  int32_t wake_rtp();
  int32_t wake_rtcp();
};

std::vector<uint8_t> rtp_packet(uint16_t seq, uint32_t ssrc = kPeerSsrc, uint8_t pt = 105, uint32_t payload = 100);

// An empty RR of the peer, then one subtype-3 NACK for seq (count 1,
// reference rseq).
std::vector<uint8_t> nack_compound(uint16_t seq, uint16_t rseq);

// A valid start-channel record of media i with the peer's RTP and RTCP
// ports: every QoS switch off, reorder wait 100 ms, no reorder buffering.
startchannel_param_t start_record(uint8_t i, uint8_t type, uint32_t flg, const Peer& rtp, const Peer& rtcp,
                                  const char* cname);

}  // namespace testsupport::chanrig
