// SRTP parameter block of one direction of a media: the stream's SSRC and
// the cipher and authentication choices of its policy. The start-channel
// record carries two (sending, receiving) from the configuration to the
// start-channel handler, which hands them to the SRTP wrappers.
#pragma once

#include <cstddef>
#include <cstdint>

struct tulo_srtp_prm_t {
  uint32_t ssrc;  // 0: any SSRC of the direction
  uint32_t rtp_cipher;   // 0..4
  uint32_t rtp_auth;     // 0..6
  uint32_t rtcp_cipher;  // 0..4
  uint32_t rtcp_auth;    // 0..6
  uint32_t spare_a;
  uint64_t num_pkt_key_chg;
  uint32_t direction;  // 1 sending, 0 receiving
  uint32_t spare_b;
};
static_assert(sizeof(tulo_srtp_prm_t) == 40);
static_assert(offsetof(tulo_srtp_prm_t, num_pkt_key_chg) == 24 && offsetof(tulo_srtp_prm_t, direction) == 32);
