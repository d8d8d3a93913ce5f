// The SRTP policy rows the tests and the fuzz target run through: every
// engine setter paired with its RTCP counterpart, and the wrapper's setters
// of the SHA-2 authentication types.
#pragma once

#include "tulo/rtp/tulo_srtp.h"
#include "tulo/srtp/srtp_policy.h"

namespace testsupport::srtp_rows {

using Setter = void (*)(srtp_crypto_choice_t*);

// These names bind the wrapper's setters to the Setter type, so a change of signature fails to
// compile here. null_sha1_32 has no row in the table, so a loop over kRows does not reach it.
inline constexpr Setter cm128_sha224 = srtp_choice_aes128_cm_sha224_112;
inline constexpr Setter cm128_sha256 = srtp_choice_aes128_cm_sha256_128;
inline constexpr Setter cm256_sha384 = srtp_choice_aes256_cm_sha384_192;
inline constexpr Setter null_sha512 = srtp_choice_nocipher_sha512_256;
inline constexpr Setter null_sha1_32 = srtp_choice_nocipher_sha1_32;

// The two setters are kept apart because an RTP policy may be paired with a different one for
// RTCP.
struct Row {
  const char* name;
  Setter rtp, rtcp;
};

// Three rows pair different setters: the first two take the RTCP default, and aes256_cm_sha1_32
// takes the sha1_80 setter, since SRTCP keeps the 80-bit tag where RTP shortens its own to 32. The
// others use one setter for both sides.
inline constexpr Row kRows[] = {
    {"aes128_cm_sha1_80", srtp_choice_rtp_default, srtp_choice_rtcp_default},
    {"aes128_cm_sha1_32", srtp_choice_aes128_cm_sha1_32, srtp_choice_rtcp_default},
    {"aes128_cm_noauth", srtp_choice_aes128_cm_noauth, srtp_choice_aes128_cm_noauth},
    {"nocipher_sha1_80", srtp_choice_nocipher_sha1_80, srtp_choice_nocipher_sha1_80},
    {"aes256_cm_sha1_80", srtp_choice_aes256_cm_sha1_80, srtp_choice_aes256_cm_sha1_80},
    {"aes256_cm_sha1_32", srtp_choice_aes256_cm_sha1_32, srtp_choice_aes256_cm_sha1_80},
    {"aes256_cm_noauth", srtp_choice_aes256_cm_noauth, srtp_choice_aes256_cm_noauth},
    {"aes128_gcm_8", srtp_choice_aes128_gcm_8, srtp_choice_aes128_gcm_8},
    {"aes256_gcm_8", srtp_choice_aes256_gcm_8, srtp_choice_aes256_gcm_8},
    {"aes128_gcm_8_authonly", srtp_choice_aes128_gcm_8_authonly, srtp_choice_aes128_gcm_8_authonly},
    {"aes256_gcm_8_authonly", srtp_choice_aes256_gcm_8_authonly, srtp_choice_aes256_gcm_8_authonly},
    {"aes128_gcm_16", srtp_choice_aes128_gcm_16, srtp_choice_aes128_gcm_16},
    {"aes256_gcm_16", srtp_choice_aes256_gcm_16, srtp_choice_aes256_gcm_16},
    {"aes128_cm_sha224_112", cm128_sha224, cm128_sha224},
    {"aes128_cm_sha256_128", cm128_sha256, cm128_sha256},
    {"aes256_cm_sha384_192", cm256_sha384, cm256_sha384},
    {"nocipher_sha512_256", null_sha512, null_sha512},
};
// Taken from the table's size, 17 rows now with indexes 0 to 16, so a new row is counted without a
// change here.
inline constexpr int kRowCount = sizeof kRows / sizeof kRows[0];

}  // namespace testsupport::srtp_rows
