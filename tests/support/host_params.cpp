/*
 * Builds start parameters for a transmitter whose peer is on the loopback, and holds a pair of
 * bound sockets to serve as that peer. The parameter builders stack: udp_sink::params calls
 * video_tx_params, which starts from loopback_tx_params.
 */
#include "support/host_params.h"

#include <unistd.h>

#include <cstdio>

#include "support/msg_fixture.h"
#include "tools/skein_farend/farend_sock.h"
#include "tulo/runtime/tulo_msg.h"

namespace testsupport {

udp_sink::udp_sink() {
  for (int i = 0; i < 2; i++) fd[i] = farend_udp_bind("127.0.0.1", 0, &port[i]);
}

udp_sink::~udp_sink() {
  for (int f : fd)
    if (f >= 0) close(f);
}

RtpTransmitterParams udp_sink::params(uint32_t preset) const {
  return video_tx_params(port[0], port[1], 2000000, preset, 6);
}

void* new_tx(const std::string& folder) {
  RtpCallbackTable cb{};
  void* tx = nullptr;
  if (!RtpTransmitter_Create(&tx, &cb)) return nullptr;
  if (RtpTransmitter_SetLogFolder(tx, folder.c_str())) return tx;
  // A refused folder deletes the transmitter here, so the caller has something to delete only when
  // it gets a non-null pointer.
  RtpTransmitter_Delete(tx);
  return nullptr;
}

RtpTransmitterParams loopback_tx_params(uint32_t video_bps) {
  RtpTransmitterParams p{};
  snprintf(p.address, sizeof p.address, "%s", "127.0.0.1");
  p.video_bps = video_bps;
  return p;
}

RtpTransmitterParams video_tx_params(uint32_t rtp_port, uint32_t rtcp_port, uint32_t video_bps, uint32_t qos_preset,
                                     uint32_t log_level) {
  RtpTransmitterParams p = loopback_tx_params(video_bps);
  p.ports[0] = rtp_port;
  p.ports[1] = rtcp_port;
  p.ports[2] = 9;
  p.ports[3] = 9;
  p.mode = RTP_MODE_VIDEO;
  p.qos_preset = qos_preset;
  p.log_level = log_level;
  return p;
}

void local_port_seam(rtp_if_seam_t* seam, uint16_t* port) {
  // The seam keeps the pointer, not the number: *port is read when edit_cnf runs, so the variable
  // must live until then.
  seam->user = port;
  seam->edit_cnf = [](void* user, tulo_cnf_t* cnf) {
    const uint16_t p = *static_cast<uint16_t*>(user);
    cnf->local_port[0] = p;
    cnf->rtcp_local_port[0] = p + 1;
  };
}

}  // namespace testsupport
