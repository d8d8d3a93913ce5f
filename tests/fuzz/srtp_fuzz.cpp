// Feeds arbitrary packets to srtp_unprotect and srtcp_unprotect under every
// policy row with a fixed test key. Input: byte 0 picks the row, byte 1 the
// mode (bit 0 SRTCP, bit 1 a stream for the packet's SSRC instead of a
// template, bit 2 a rollover hand-over from the next 6 bytes), the rest is
// the packet, copied into a buffer of exactly its size.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/support/srtp_rows.h"
#include "tulo/srtp/srtp_protect.h"

namespace {

// 46 bytes cover every row's master key and salt.
const uint8_t kKey[46] = {0x3c, 0x2a, 0x91, 0x07, 0xe4, 0x5d, 0x18, 0xb6, 0x70, 0x0f, 0xc3, 0x29,
                          0x84, 0xde, 0x51, 0x6a, 0x9b, 0x33, 0x02, 0xf7, 0x48, 0xa5, 0x1c, 0xe0,
                          0x6d, 0xb2, 0x57, 0x8e, 0x13, 0xc9, 0x74, 0x2b, 0xf0, 0x45, 0x9a, 0x06,
                          0xdb, 0x61, 0xae, 0x38, 0x8c, 0x17, 0xe5, 0x52, 0x0b, 0xd4};

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (srtp_set_event_callback(nullptr) != SRTP_STATUS_OK) return 1;
  return srtp_init() == SRTP_STATUS_OK ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const testsupport::srtp_rows::Row& row = testsupport::srtp_rows::kRows[data[0] % testsupport::srtp_rows::kRowCount];
  const bool rtcp = (data[1] & 1) != 0;
  const bool specific = (data[1] & 2) != 0;
  const bool hand_over = (data[1] & 4) != 0;
  data += 2;
  size -= 2;
  uint32_t roc = 0;
  uint16_t seq = 0;
  if (hand_over) {
    if (size < 6) return 0;
    roc = be32(data);
    seq = static_cast<uint16_t>(data[4] << 8 | data[5]);
    data += 6;
    size -= 6;
  }
  if (size > 4096) return 0;

  srtp_session_t* s = nullptr;
  if (srtp_create(&s, nullptr) != SRTP_STATUS_OK) return 0;
  srtp_stream_policy_t p{};
  size_t ssrc_at = rtcp ? 4 : 8;
  uint32_t ssrc = size >= ssrc_at + 4 ? be32(data + ssrc_at) : 0;
  p.ssrc = {specific ? SSRC_KIND_SPECIFIC : SSRC_KIND_ANY_INBOUND, ssrc};
  row.rtp(&p.rtp);
  row.rtcp(&p.rtcp);
  p.key = kKey;
  p.window_size = 128;
  if (srtp_add_stream(s, &p) != SRTP_STATUS_OK) __builtin_trap();  // every row is a valid policy
  if (hand_over && specific) (void)srtp_stream_write_roc(s, ssrc, roc, seq);  // a refused hand-over is an input too

  // Twice: the second pass meets the replay window when the first passed.
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<uint8_t> pkt(data, data + size);
    auto len = static_cast<int32_t>(size);
    srtp_status_t st = rtcp ? srtcp_unprotect(s, pkt.data(), &len) : srtp_unprotect(s, pkt.data(), &len);
    if (st == SRTP_STATUS_OK && (len < 0 || static_cast<size_t>(len) > size)) __builtin_trap();
    if (st != SRTP_STATUS_OK && len != static_cast<int32_t>(size)) __builtin_trap();  // length only on success
  }
  if (srtp_dealloc(s) != SRTP_STATUS_OK) __builtin_trap();
  return 0;
}
