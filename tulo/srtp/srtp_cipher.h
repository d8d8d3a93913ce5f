// Cipher objects of the SRTP engine: the type record with its operations,
// the object made from it, the known-answer cases and self-test, and the
// null cipher. AES counter mode and AES-GCM live in their own modules.
#pragma once

#include <atomic>
#include <cstdint>

#include "tulo/srtp/srtp_debug.h"
#include "tulo/srtp/srtp_status.h"

// Cipher type ids of the kernel's registry.
enum : uint32_t {
  SRTP_NULL_CIPHER = 0,
  SRTP_AES_ICM_128 = 1,
  SRTP_AES_ICM_192 = 4,
  SRTP_AES_ICM_256 = 5,
  SRTP_AES_GCM_128 = 6,
  SRTP_AES_GCM_256 = 7,
};

// srtp_cipher_t::algorithm
enum : int32_t {
  SRTP_ALG_NULL = 0,
  SRTP_ALG_AES_128_CM = 1,
  SRTP_ALG_AES_192_CM = 4,
  SRTP_ALG_AES_256_CM = 5,
  SRTP_ALG_AES_128_GCM = 6,
  SRTP_ALG_AES_256_GCM = 7,
};

// Directions of set_iv.
enum : int32_t {
  SRTP_DIR_ENCRYPT = 0,
  SRTP_DIR_DECRYPT = 1,
};

struct srtp_cipher_kind_t;

// One cipher object; its type's state follows it in the same block.
struct srtp_cipher_t {
  srtp_cipher_kind_t* type;
  void* state;
  int32_t key_len;  // key bytes including salt, as allocated
  int32_t algorithm;
};

// One known-answer case. For AES-GCM the ciphertext ends with the tag.
struct srtp_cipher_vector_t {
  int32_t key_len;
  const uint8_t* key;
  const uint8_t* iv;
  uint32_t plaintext_len;
  const uint8_t* plaintext;
  uint32_t ciphertext_len;
  const uint8_t* ciphertext;
  uint32_t aad_len;
  const uint8_t* aad;
  uint32_t tag_len;
  const srtp_cipher_vector_t* next;
};

struct srtp_cipher_kind_t {
  srtp_status_t (*alloc)(srtp_cipher_t** out, int32_t key_len, int32_t tag_len);
  srtp_status_t (*dealloc)(srtp_cipher_t* c);
  srtp_status_t (*init)(void* state, const uint8_t* key, int32_t key_len);
  srtp_status_t (*set_aad)(void* state, const uint8_t* aad, uint32_t len);  // null: no AAD
  srtp_status_t (*encrypt)(void* state, uint8_t* buf, uint32_t* len);
  srtp_status_t (*decrypt)(void* state, uint8_t* buf, uint32_t* len);
  srtp_status_t (*set_iv)(void* state, const uint8_t* iv, int32_t direction);
  srtp_status_t (*get_tag)(void* state, uint8_t* out, uint32_t* len);  // null: no tag
  const char* description;
  std::atomic<int32_t> ref_count;  // live objects of this type
  const srtp_cipher_vector_t* test_data;
  srtp_debug_channel_t* debug;
  uint32_t id;
};

// Operations through the object. set_aad and get_tag give 12 when the type
// lacks them.
[[nodiscard]] srtp_status_t srtp_cipher_dealloc(srtp_cipher_t* c);
[[nodiscard]] srtp_status_t srtp_cipher_init(srtp_cipher_t* c, const uint8_t* key);
[[nodiscard]] srtp_status_t srtp_cipher_set_iv(srtp_cipher_t* c, const uint8_t* iv, int32_t direction);
[[nodiscard]] srtp_status_t srtp_cipher_set_aad(srtp_cipher_t* c, const uint8_t* aad, uint32_t len);
[[nodiscard]] srtp_status_t srtp_cipher_encrypt(srtp_cipher_t* c, uint8_t* buf, uint32_t* len);
[[nodiscard]] srtp_status_t srtp_cipher_decrypt(srtp_cipher_t* c, uint8_t* buf, uint32_t* len);
[[nodiscard]] srtp_status_t srtp_cipher_get_tag(srtp_cipher_t* c, uint8_t* out, uint32_t* len);
// Zeroes len bytes and encrypts them in place: len bytes of keystream.
[[nodiscard]] srtp_status_t srtp_cipher_keystream(srtp_cipher_t* c, uint8_t* buf, uint32_t len);
int32_t srtp_cipher_key_len(const srtp_cipher_t* c);
bool srtp_cipher_is_gcm(const srtp_cipher_t* c);

// Known-answer test of a type over a list of cases, then 128 random
// encrypt/decrypt rounds: 0, 11 on a wrong result, 14 without cases.
[[nodiscard]] srtp_status_t srtp_cipher_kind_check(srtp_cipher_kind_t* type, const srtp_cipher_vector_t* first);
[[nodiscard]] srtp_status_t srtp_cipher_kind_selfcheck(srtp_cipher_kind_t* type);
// Bits per second over `trials` encryptions of `octets` bytes, 0 when it
// cannot be measured.
uint64_t srtp_cipher_speed(srtp_cipher_t* c, int32_t octets, int32_t trials);

extern srtp_cipher_kind_t srtp_null_cipher;
extern srtp_debug_channel_t srtp_mod_cipher;
