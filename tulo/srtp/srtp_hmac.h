// HMAC over SHA-1, SHA-224, SHA-256, SHA-384 and SHA-512, built from OpenSSL
// digests. The pad block is 64 bytes for every digest, SHA-384 and SHA-512
// included, so those two differ from RFC 4231 HMAC; peers of this engine
// compute them the same way.
#pragma once

#include "tulo/srtp/srtp_auth.h"

constexpr int32_t SRTP_HMAC_PAD_LEN = 64;

extern srtp_auth_kind_t srtp_hmac_sha1;
extern srtp_auth_kind_t srtp_hmac_sha224;
extern srtp_auth_kind_t srtp_hmac_sha256;
extern srtp_auth_kind_t srtp_hmac_sha384;
extern srtp_auth_kind_t srtp_hmac_sha512;
extern srtp_debug_channel_t srtp_mod_hmac;
