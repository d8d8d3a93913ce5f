/*
 * Fills in crypto policies for RTP and RTCP from fixed combinations of cipher, key length, tag
 * length and services, and maps the numbered protection profiles onto them. A setter overwrites
 * the whole policy, so a caller that wants other values changes the fields afterwards. The profile
 * functions pick one of the setters, and the length functions tell how many key and salt bytes go
 * with a profile.
 */
#include "tulo/srtp/srtp_policy.h"

#include <cstring>

#include "tulo/srtp/srtp_auth.h"
#include "tulo/srtp/srtp_cipher.h"

namespace {

void set(srtp_crypto_choice_t* p, uint32_t cipher, int32_t key_len, uint32_t auth, int32_t auth_key, int32_t tag,
         uint32_t services) {
  *p = {cipher, key_len, auth, auth_key, tag, services};
}

}  // namespace

// The key length counts the salt too: 16 key bytes plus 14 salt bytes make 30. The tag length is
// in bytes, so 10 is an 80-bit tag.
void srtp_choice_rtp_default(srtp_crypto_choice_t* p) {
  set(p, SRTP_AES_ICM_128, 30, SRTP_HMAC_SHA1, 20, 10, SEC_SERVICE_CONF_AUTH);
}
void srtp_choice_rtcp_default(srtp_crypto_choice_t* p) {
  set(p, SRTP_AES_ICM_128, 30, SRTP_HMAC_SHA1, 20, 10, SEC_SERVICE_CONF_AUTH);
}
void srtp_choice_aes128_cm_sha1_32(srtp_crypto_choice_t* p) {
  set(p, SRTP_AES_ICM_128, 30, SRTP_HMAC_SHA1, 20, 4, SEC_SERVICE_CONF_AUTH);
}
void srtp_choice_aes128_cm_noauth(srtp_crypto_choice_t* p) {
  set(p, SRTP_AES_ICM_128, 30, SRTP_NULL_AUTH, 0, 0, SEC_SERVICE_CONF);
}
void srtp_choice_nocipher_sha1_80(srtp_crypto_choice_t* p) {
  set(p, SRTP_NULL_CIPHER, 30, SRTP_HMAC_SHA1, 20, 10, SEC_SERVICE_AUTH);
}
// The cipher id is the same as for 128-bit keys; the length of 46, 32 key bytes plus 14 salt
// bytes, is what sets this choice apart.
void srtp_choice_aes256_cm_sha1_80(srtp_crypto_choice_t* p) {
  set(p, SRTP_AES_ICM_128, 46, SRTP_HMAC_SHA1, 20, 10, SEC_SERVICE_CONF_AUTH);
}
void srtp_choice_aes256_cm_sha1_32(srtp_crypto_choice_t* p) {
  set(p, SRTP_AES_ICM_128, 46, SRTP_HMAC_SHA1, 20, 4, SEC_SERVICE_CONF_AUTH);
}
void srtp_choice_aes256_cm_noauth(srtp_crypto_choice_t* p) {
  set(p, SRTP_AES_ICM_128, 46, SRTP_NULL_AUTH, 0, 0, SEC_SERVICE_CONF);
}
// GCM makes its own tag, so the authentication type is null, but the tag length must still be set:
// the GCM paths read it from the stream's authentication object. The 28 bytes are a 16-byte key
// and a 12-byte salt.
void srtp_choice_aes128_gcm_8(srtp_crypto_choice_t* p) {
  set(p, SRTP_AES_GCM_128, 28, SRTP_NULL_AUTH, 0, 8, SEC_SERVICE_CONF_AUTH);
}
void srtp_choice_aes256_gcm_8(srtp_crypto_choice_t* p) {
  set(p, SRTP_AES_GCM_256, 44, SRTP_NULL_AUTH, 0, 8, SEC_SERVICE_CONF_AUTH);
}
void srtp_choice_aes128_gcm_8_authonly(srtp_crypto_choice_t* p) {
  set(p, SRTP_AES_GCM_128, 28, SRTP_NULL_AUTH, 0, 8, SEC_SERVICE_AUTH);
}
void srtp_choice_aes256_gcm_8_authonly(srtp_crypto_choice_t* p) {
  set(p, SRTP_AES_GCM_256, 44, SRTP_NULL_AUTH, 0, 8, SEC_SERVICE_AUTH);
}
void srtp_choice_aes128_gcm_16(srtp_crypto_choice_t* p) {
  set(p, SRTP_AES_GCM_128, 28, SRTP_NULL_AUTH, 0, 16, SEC_SERVICE_CONF_AUTH);
}
void srtp_choice_aes256_gcm_16(srtp_crypto_choice_t* p) {
  set(p, SRTP_AES_GCM_256, 44, SRTP_NULL_AUTH, 0, 16, SEC_SERVICE_CONF_AUTH);
}

srtp_status_t srtp_choice_from_profile_rtp(srtp_crypto_choice_t* p, srtp_profile_id profile) {
  switch (profile) {
    case srtp_profile_aes128_cm_sha1_80: srtp_choice_rtp_default(p); break;
    case srtp_profile_aes128_cm_sha1_32: srtp_choice_aes128_cm_sha1_32(p); break;
    case srtp_profile_aes256_cm_sha1_80: srtp_choice_aes256_cm_sha1_80(p); break;
    case srtp_profile_aes256_cm_sha1_32: srtp_choice_aes256_cm_sha1_32(p); break;
    case srtp_profile_null_sha1_80: srtp_choice_nocipher_sha1_80(p); break;
    default: return SRTP_STATUS_BAD_ARG;
  }
  return SRTP_STATUS_OK;
}

// SRTCP keeps the 80-bit tag in every profile.
srtp_status_t srtp_choice_from_profile_rtcp(srtp_crypto_choice_t* p, srtp_profile_id profile) {
  switch (profile) {
    // Profile 2 thus gets a 4-byte tag on RTP but 10 bytes on RTCP.
    case srtp_profile_aes128_cm_sha1_80:
    case srtp_profile_aes128_cm_sha1_32: srtp_choice_rtcp_default(p); break;
    case srtp_profile_aes256_cm_sha1_80:
    case srtp_profile_aes256_cm_sha1_32: srtp_choice_aes256_cm_sha1_80(p); break;
    case srtp_profile_null_sha1_80: srtp_choice_nocipher_sha1_80(p); break;
    default: return SRTP_STATUS_BAD_ARG;
  }
  return SRTP_STATUS_OK;
}

uint32_t srtp_profile_key_len(srtp_profile_id profile) {
  switch (profile) {
    case srtp_profile_aes128_cm_sha1_80:
    case srtp_profile_aes128_cm_sha1_32:
    case srtp_profile_null_sha1_80: return 16;
    case srtp_profile_aes256_cm_sha1_80:
    case srtp_profile_aes256_cm_sha1_32: return 32;
    default: return 0;
  }
}

uint32_t srtp_profile_salt_len(srtp_profile_id profile) {
  // The range test relies on the profile numbers running from 1 to 5 without a gap.
  return profile >= srtp_profile_aes128_cm_sha1_80 && profile <= srtp_profile_null_sha1_80 ? 14 : 0;
}

void srtp_key_append_salt(uint8_t* key, uint32_t key_len, const uint8_t* salt, uint32_t salt_len) {
  // The buffer must have room for key_len + salt_len bytes, for example 32 + 14 = 46.
  memcpy(key + key_len, salt, salt_len);
}
