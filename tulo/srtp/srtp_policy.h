// Stream and crypto policies of the SRTP engine: what a stream protects and
// how, the engine's policy setters and the protection profiles.
#pragma once

#include <cstdint>

#include "tulo/srtp/srtp_status.h"

// Security services of one direction.
enum : uint32_t {
  SEC_SERVICE_NONE = 0,
  SEC_SERVICE_CONF = 1,
  SEC_SERVICE_AUTH = 2,
  SEC_SERVICE_CONF_AUTH = 3,
};

// SSRC selector of a policy.
enum : uint32_t {
  SSRC_KIND_UNDEFINED = 0,
  SSRC_KIND_SPECIFIC = 1,
  SSRC_KIND_ANY_INBOUND = 2,
  SSRC_KIND_ANY_OUTBOUND = 3,
};

// Protection of RTP or of RTCP packets of a stream.
struct srtp_crypto_choice_t {
  uint32_t cipher_type;    // kernel cipher id: 0 null, 1 AES-CM, 6/7 AES-GCM
  int32_t cipher_key_len;  // master key plus salt bytes
  uint32_t auth_type;      // kernel auth id: 0 null, 3..7 HMAC-SHA
  int32_t auth_key_len;
  int32_t auth_tag_len;    // for AES-GCM the GCM tag length
  uint32_t services;
};

struct srtp_ssrc_t {
  uint32_t type;
  uint32_t value;  // host order, SSRC_KIND_SPECIFIC only
};

struct srtp_stream_policy_t {
  srtp_ssrc_t ssrc;
  srtp_crypto_choice_t rtp;
  srtp_crypto_choice_t rtcp;
  const uint8_t* key;  // master key directly followed by the master salt
  void* ekt;           // encrypted key transport: not supported, always null
  uint64_t window_size;  // 0 (128) or 64..32767
  int32_t allow_resend;  // 1: an index may be protected again (retransmissions)
  const srtp_stream_policy_t* next;
};

// Largest master key plus salt a policy may name (AES-256 + 14-byte salt).
constexpr int32_t SRTP_MAX_POLICY_KEY_LEN = 46;
// Largest tag or authentication key a policy may name.
constexpr int32_t SRTP_MAX_TAG_LEN = 64;
constexpr int32_t SRTP_MAX_AUTH_KEY_LEN = 64;

void srtp_choice_rtp_default(srtp_crypto_choice_t* p);
void srtp_choice_rtcp_default(srtp_crypto_choice_t* p);
void srtp_choice_aes128_cm_sha1_32(srtp_crypto_choice_t* p);
void srtp_choice_aes128_cm_noauth(srtp_crypto_choice_t* p);
void srtp_choice_nocipher_sha1_80(srtp_crypto_choice_t* p);
void srtp_choice_aes256_cm_sha1_80(srtp_crypto_choice_t* p);
void srtp_choice_aes256_cm_sha1_32(srtp_crypto_choice_t* p);
void srtp_choice_aes256_cm_noauth(srtp_crypto_choice_t* p);
void srtp_choice_aes128_gcm_8(srtp_crypto_choice_t* p);
void srtp_choice_aes256_gcm_8(srtp_crypto_choice_t* p);
void srtp_choice_aes128_gcm_8_authonly(srtp_crypto_choice_t* p);
void srtp_choice_aes256_gcm_8_authonly(srtp_crypto_choice_t* p);
void srtp_choice_aes128_gcm_16(srtp_crypto_choice_t* p);
void srtp_choice_aes256_gcm_16(srtp_crypto_choice_t* p);

// Protection profiles 1 to 5.
using srtp_profile_id = uint32_t;
enum : srtp_profile_id {
  srtp_profile_aes128_cm_sha1_80 = 1,
  srtp_profile_aes128_cm_sha1_32 = 2,
  srtp_profile_aes256_cm_sha1_80 = 3,
  srtp_profile_aes256_cm_sha1_32 = 4,
  srtp_profile_null_sha1_80 = 5,
};
// 2 and the policy untouched for a number outside 1 to 5.
[[nodiscard]] srtp_status_t srtp_choice_from_profile_rtp(srtp_crypto_choice_t* p, srtp_profile_id profile);
[[nodiscard]] srtp_status_t srtp_choice_from_profile_rtcp(srtp_crypto_choice_t* p, srtp_profile_id profile);
// Bytes of the profile's master key and salt; 0 outside 1 to 5.
uint32_t srtp_profile_key_len(srtp_profile_id profile);
uint32_t srtp_profile_salt_len(srtp_profile_id profile);
// Copies the salt directly behind the key_len key bytes of the same buffer.
void srtp_key_append_salt(uint8_t* key, uint32_t key_len, const uint8_t* salt, uint32_t salt_len);
