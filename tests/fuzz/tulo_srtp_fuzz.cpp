// Feeds arbitrary packets to the receiving SRTP wrapper's unprotect under
// every cell of the policy table, keyed through the host key request.
// Input: byte 0 picks the cell (cipher = b / 7 % 5, auth = b % 7), byte 1
// the mode (bit 0 SRTCP, bit 1 a policy for the packet's SSRC instead of any
// SSRC), the rest is the packet in a buffer of exactly its size.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tulo/rtp/rtpstack_srtp.h"
#include "tulo/srtp/srtp_stream.h"

namespace {

int32_t host_key(void*, uint32_t ev, void* data, uint32_t len, uint8_t) {
  if (ev != TULO_SRTP_EV_KEY_REQ || len != sizeof(tulo_srtp_key_req_t)) return 0;
  auto* req = static_cast<tulo_srtp_key_req_t*>(data);
  for (uint32_t i = 0; i < req->key_len && i < TULO_SRTP_KEY_BUF_SIZE; ++i)
    req->key[i] = static_cast<uint8_t>(0x5a + 7 * i);
  return 1;
}

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (srtp_set_event_callback(nullptr) != SRTP_STATUS_OK) return 1;
  // One start held for the whole run: the wrappers' own starts and stops
  // then only count, instead of restarting the crypto kernel every input.
  return srtp_init() == SRTP_STATUS_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 4096 + 2) return 0;
  const uint32_t cipher = data[0] / TULO_SRTP_AUTH_NUM % TULO_SRTP_CIPHER_NUM;
  const uint32_t auth = data[0] % TULO_SRTP_AUTH_NUM;
  const uint32_t kind = (data[1] & 1) != 0 ? TULO_SRTP_KIND_RTCP : TULO_SRTP_KIND_RTP;
  const bool specific = (data[1] & 2) != 0;
  data += 2;
  size -= 2;
  const size_t ssrc_at = kind == TULO_SRTP_KIND_RTCP ? 4 : 8;
  const uint32_t ssrc = specific && size >= ssrc_at + 4 ? be32(data + ssrc_at) : 0;

  tulo_srtp_t* w = nullptr;
  if (rtpstack_srtp_init(&w, host_key, nullptr) != 1) __builtin_trap();
  // RTCP follows the RTP cell where that is a valid pair, else passes.
  const bool rtcp_ok = cipher >= 3 || auth != 0;
  tulo_srtp_prm_t prm{ssrc, cipher, auth, rtcp_ok ? cipher : 0, rtcp_ok ? auth : 0, 0, 0, 0, 0};
  if (rtpstack_srtp_create(w, 0, &prm) != 1) __builtin_trap();  // every such pair is valid

  // Twice: the second pass meets the replay window when the first passed.
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<uint8_t> pkt(data, data + size);
    tulo_srtp_encdec_t d{};
    d.pkt = pkt.data();
    d.in_len = static_cast<uint32_t>(size);
    d.rtcp = kind;
    d.p_srtp = w;
    if (tulo_srtp_dec(&d) != d.result) __builtin_trap();
    if (d.result == 1 && d.rejected == 0 && d.out_len > size) __builtin_trap();
    if (d.result != 1 && d.rejected != 0) __builtin_trap();
  }
  if (rtpstack_srtp_fin(w) != 1) __builtin_trap();
  return 0;
}
