// Test support: the start parameters of a host's transmitter.
//
//   RtpTransmitterParams p = testsupport::video_tx_params(far.rtp_port(), far.rtcp_port(), 2000000, 4, 5);
//   ASSERT_TRUE(RtpTransmitter_Start(tx, &p));
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "interface/libSkein.h"

namespace testsupport {

// A test of the library as a host runs it: initialized before each test,
// shut down after it.
template <class Base = ::testing::Test>
class host_fixture : public Base {
 protected:
  void SetUp() override { Skein_Initialize(); }
  void TearDown() override { Skein_Shutdown(); }
};

// Video only to a peer on 127.0.0.1: RTP to rtp_port, RTCP to rtcp_port,
// the audio ports to discard (9); every other field 0.
RtpTransmitterParams video_tx_params(uint32_t rtp_port, uint32_t rtcp_port, uint32_t video_bps, uint32_t qos_preset,
                                     uint32_t log_level);

}  // namespace testsupport
