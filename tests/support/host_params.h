// Test support: the start parameters of a host's transmitter.
//
//   RtpTransmitterParams p = testsupport::video_tx_params(far.rtp_port(), far.rtcp_port(), 2000000, 4, 5);
//   ASSERT_TRUE(RtpTransmitter_Start(tx, &p));
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "interface/libSkein.h"
#include "interface/rtp_if_common.h"

namespace testsupport {

// A test of the library as a host runs it: initialized before each test,
// shut down after it.
template <class Base = ::testing::Test>
class host_fixture : public Base {
 protected:
  void SetUp() override { Skein_Initialize(); }
  void TearDown() override { Skein_Shutdown(); }
};

// A transmitter without host callbacks that logs into folder; null when
// the create or the folder is refused.
void* new_tx(const std::string& folder);

// Start parameters to a peer on 127.0.0.1 at video_bps; every other field 0.
RtpTransmitterParams loopback_tx_params(uint32_t video_bps);

// Video only to a peer on 127.0.0.1: RTP to rtp_port, RTCP to rtcp_port,
// the audio ports to discard (9); every other field 0.
RtpTransmitterParams video_tx_params(uint32_t rtp_port, uint32_t rtcp_port, uint32_t video_bps, uint32_t qos_preset,
                                     uint32_t log_level);

// Two local UDP sockets on 127.0.0.1 that nothing reads: a medium's RTP
// and RTCP go there (nothing answers).
struct udp_sink {
  int fd[2] = {-1, -1};
  uint16_t port[2] = {0, 0};
  udp_sink();
  ~udp_sink();
  udp_sink(const udp_sink&) = delete;
  udp_sink& operator=(const udp_sink&) = delete;
  // Video to this sink at 2 Mbit/s (log level 6).
  RtpTransmitterParams params(uint32_t preset) const;
};

// A seam for a transmitter's Start: its video on the local RTP port *port
// (RTCP on the next one).
void local_port_seam(rtp_if_seam_t* seam, uint16_t* port);

}  // namespace testsupport
