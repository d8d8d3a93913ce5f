#include "support/host_params.h"

#include <cstdio>

namespace testsupport {

RtpTransmitterParams video_tx_params(uint32_t rtp_port, uint32_t rtcp_port, uint32_t video_bps, uint32_t qos_preset,
                                     uint32_t log_level) {
  RtpTransmitterParams p{};
  snprintf(p.address, sizeof p.address, "%s", "127.0.0.1");
  p.video_bps = video_bps;
  p.ports[0] = rtp_port;
  p.ports[1] = rtcp_port;
  p.ports[2] = 9;
  p.ports[3] = 9;
  p.mode = RTP_MODE_VIDEO;
  p.qos_preset = qos_preset;
  p.log_level = log_level;
  return p;
}

}  // namespace testsupport
