// SRTP and SRTCP packet protection (RFC 3711 with AES counter mode and
// HMAC, RFC 7714 AES-GCM), in place in the caller's buffer. Protect appends
// the tag (and for SRTCP the 4-byte index word), so the buffer must have
// room for SRTP_MAX_TRAILER_LEN bytes behind the packet; unprotect removes
// them. On failure the packet may be partly transformed and must be
// dropped. Calls on one session must not overlap.
#pragma once

#include <cstdint>

#include "tulo/srtp/srtp_stream.h"

constexpr uint32_t SRTCP_ENCRYPT_FLAG = 0x80000000u;
constexpr uint32_t SRTCP_INDEX_BITS = 0x7FFFFFFFu;
// Largest tag plus SRTCP index word a policy can add.
constexpr int32_t SRTP_MAX_TRAILER_LEN = SRTP_MAX_TAG_LEN + 4;

[[nodiscard]] srtp_status_t srtp_protect(srtp_session_t* s, uint8_t* rtp, int32_t* len);
[[nodiscard]] srtp_status_t srtp_unprotect(srtp_session_t* s, uint8_t* srtp, int32_t* len);
[[nodiscard]] srtp_status_t srtcp_protect(srtp_session_t* s, uint8_t* rtcp, int32_t* len);
[[nodiscard]] srtp_status_t srtcp_unprotect(srtp_session_t* s, uint8_t* srtcp, int32_t* len);
