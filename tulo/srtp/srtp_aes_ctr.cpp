/*
 * Runs AES counter mode through an OpenSSL context, behind the function table of
 * srtp_cipher_kind_t. A caller allocates an object for a key length, keys it, loads an IV and then
 * passes data through in place; the order matters because each step builds on what the one before
 * left in aes_ctr_state_t and its context. Three records share the same functions and differ only
 * in their description, id and known-answer case. The generic wrappers and the self-test in
 * srtp_cipher.cpp reach this code through those records.
 */
#include "tulo/srtp/srtp_aes_ctr.h"

#include <climits>
#include <cstring>

#include "tulo/srtp/srtp_datatypes.h"
#include "tulo/srtp/srtp_ossl.h"

srtp_debug_channel_t srtp_mod_aes_icm{0, "aes icm ossl"};

namespace {

// The OpenSSL context is keyed once by init; set_iv only loads the counter.
struct aes_ctr_state_t {
  uint8_t counter[16];
  uint8_t offset[16];  // salt followed by 0x0000
  int32_t key_size;    // 16, 24 or 32
  EVP_CIPHER_CTX* ctx;
};

// obj must stay the first member: ctr_dealloc casts the srtp_cipher_t pointer straight back to the
// block.
struct aes_ctr_block {
  srtp_cipher_t obj;
  aes_ctr_state_t st;
};

// Takes the bare AES key size without salt, so 16 and not 30. ctr_alloc and ctr_dealloc both use
// this mapping, which returns an object to the record it was made for.
srtp_cipher_kind_t* kind_for_key_size(int32_t key_size) {
  switch (key_size) {
    case 16: return &srtp_aes_icm_128;
    case 24: return &srtp_aes_icm_192;
    case 32: return &srtp_aes_icm_256;
    default: return nullptr;
  }
}

// Callers test for null before they call OpenSSL, because EVP reads a null cipher as "keep the
// current one" and not as an error.
const EVP_CIPHER* evp_for_key_size(int32_t key_size) {
  const srtp_ossl_algs_t& a = srtp_ossl_algs();
  switch (key_size) {
    case 16: return a.aes_128_ctr;
    case 24: return a.aes_192_ctr;
    case 32: return a.aes_256_ctr;
    default: return nullptr;
  }
}

[[nodiscard]] srtp_status_t ctr_alloc(srtp_cipher_t** out, int32_t key_len, int32_t) {
  srtp_debug_trace(srtp_mod_aes_icm, "%s: allocating cipher with key length %d\n", key_len);
  int32_t key_size;
  int32_t algorithm;
  // key_len counts the key plus 14 salt bytes, so 30, 38 and 46 are accepted and anything else is
  // refused before memory is taken.
  switch (key_len) {
    case 16 + SRTP_AES_ICM_SALT_LEN: key_size = 16, algorithm = SRTP_ALG_AES_128_CM; break;
    case 24 + SRTP_AES_ICM_SALT_LEN: key_size = 24, algorithm = SRTP_ALG_AES_192_CM; break;
    case 32 + SRTP_AES_ICM_SALT_LEN: key_size = 32, algorithm = SRTP_ALG_AES_256_CM; break;
    default: return SRTP_STATUS_BAD_ARG;
  }
  auto* b = srtp_ossl_cipher_new<aes_ctr_block>(out, kind_for_key_size(key_size), key_len, algorithm);
  if (b == nullptr) return SRTP_STATUS_NO_MEMORY;
  b->st.key_size = key_size;
  return SRTP_STATUS_OK;
}

[[nodiscard]] srtp_status_t ctr_dealloc(srtp_cipher_t* c) {
  auto* b = reinterpret_cast<aes_ctr_block*>(c);
  return srtp_ossl_cipher_free(b, kind_for_key_size(b->st.key_size));
}

[[nodiscard]] srtp_status_t ctr_init(void* state, const uint8_t* key, int32_t key_len) {
  auto* st = static_cast<aes_ctr_state_t*>(state);
  // Guards the salt copy below: with key_size 16 it reads bytes 16 to 29, which a shorter key
  // would not have.
  if (key_len != st->key_size + SRTP_AES_ICM_SALT_LEN) return SRTP_STATUS_BAD_ARG;
  memcpy(st->offset, key + st->key_size, SRTP_AES_ICM_SALT_LEN);
  // With these two bytes zero, the XOR in ctr_set_iv leaves the last two IV bytes unchanged. They
  // are the part of the counter that numbers the blocks within a packet.
  st->offset[14] = st->offset[15] = 0;
  memcpy(st->counter, st->offset, 16);
  const EVP_CIPHER* evp = evp_for_key_size(st->key_size);
  if (evp == nullptr) return SRTP_STATUS_FAIL;
  // The key schedule is set up here without an IV; ctr_set_iv supplies the counter later.
  if (EVP_EncryptInit_ex2(st->ctx, evp, key, nullptr, nullptr) != 1) return SRTP_STATUS_FAIL;
  return SRTP_STATUS_OK;
}

// Encryption and decryption are the same keystream XOR: the direction is
// not used.
[[nodiscard]] srtp_status_t ctr_set_iv(void* state, const uint8_t* iv, int32_t) {
  auto* st = static_cast<aes_ctr_state_t*>(state);
  // For example, offset[13] = 0xfd and iv[13] = 0x05 give 0xf8, while a zero IV makes the counter
  // equal to the salt followed by 0x0000.
  for (int i = 0; i < 16; ++i) st->counter[i] = static_cast<uint8_t>(iv[i] ^ st->offset[i]);
  if (evp_for_key_size(st->key_size) == nullptr) return SRTP_STATUS_BAD_ARG;
  // Null cipher and key keep those loaded by ctr_init, so just the counter restarts.
  if (EVP_EncryptInit_ex2(st->ctx, nullptr, nullptr, st->counter, nullptr) != 1) return SRTP_STATUS_FAIL;
  return SRTP_STATUS_OK;
}

// Without a new IV, a second call continues the keystream where the first stopped, because the
// context keeps its position.
[[nodiscard]] srtp_status_t ctr_crypt(void* state, uint8_t* buf, uint32_t* len) {
  auto* st = static_cast<aes_ctr_state_t*>(state);
  // EVP takes the length as an int, so a larger value would not survive the cast.
  if (*len > INT_MAX) return SRTP_STATUS_CIPHER_ERROR;
  int out = 0;
  // Counter mode has no final block, so one update is the whole operation.
  if (EVP_EncryptUpdate(st->ctx, buf, &out, buf, static_cast<int>(*len)) != 1) return SRTP_STATUS_CIPHER_ERROR;
  *len = static_cast<uint32_t>(out);
  return SRTP_STATUS_OK;
}

constexpr uint8_t kZeroIv[16] = {};
constexpr uint8_t kZeros[32] = {};

// RFC 3711 B.2: key and salt, a zero IV block and 32 zero bytes give the
// first two keystream blocks.
constexpr uint8_t kKey128[30] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7,
                                 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c, 0xf0, 0xf1, 0xf2, 0xf3,
                                 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd};
constexpr uint8_t kKs128[32] = {0xe0, 0x3e, 0xad, 0x09, 0x35, 0xc9, 0x5e, 0x80, 0xe1, 0x66, 0xb1,
                                0x6d, 0xd9, 0x2b, 0x4e, 0xb4, 0xd2, 0x35, 0x13, 0x16, 0x2b, 0x02,
                                0xd0, 0xf7, 0x2a, 0x43, 0xa2, 0xfe, 0x4a, 0x5f, 0x97, 0xab};
constexpr uint8_t kKey192[38] = {0xea, 0xb2, 0x34, 0x76, 0x4e, 0x51, 0x7b, 0x2d, 0x3d, 0x16, 0x0d, 0x58, 0x7d,
                                 0x8c, 0x86, 0x21, 0x97, 0x40, 0xf6, 0x5f, 0x99, 0xb6, 0xbc, 0xf7, 0xf0, 0xf1,
                                 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd};
constexpr uint8_t kKs192[32] = {0x35, 0x09, 0x6c, 0xba, 0x46, 0x10, 0x02, 0x8d, 0xc1, 0xb5, 0x75,
                                0x03, 0x80, 0x4c, 0xe3, 0x7c, 0x5d, 0xe9, 0x86, 0x29, 0x1d, 0xcc,
                                0xe1, 0x61, 0xd5, 0x16, 0x5e, 0xc4, 0x56, 0x8f, 0x5c, 0x9a};
// RFC 6188 section 7.
constexpr uint8_t kKey256[46] = {0x57, 0xf8, 0x2f, 0xe3, 0x61, 0x3f, 0xd1, 0x70, 0xa8, 0x5e, 0xc9, 0x3c,
                                 0x40, 0xb1, 0xf0, 0x92, 0x2e, 0xc4, 0xcb, 0x0d, 0xc0, 0x25, 0xb5, 0x82,
                                 0x72, 0x14, 0x7c, 0xc4, 0x38, 0x94, 0x4a, 0x98, 0xf0, 0xf1, 0xf2, 0xf3,
                                 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd};
constexpr uint8_t kKs256[32] = {0x92, 0xbd, 0xd2, 0x8a, 0x93, 0xc3, 0xf5, 0x25, 0x11, 0xc6, 0x77,
                                0xd0, 0x8b, 0x55, 0x15, 0xa4, 0x9d, 0xa7, 0x1b, 0x23, 0x78, 0xa8,
                                0x54, 0xf6, 0x70, 0x50, 0x75, 0x6d, 0xed, 0x16, 0x5b, 0xac};

// 30 is 16 key bytes plus 14 salt bytes. As the input is all zeros, the expected ciphertext is the
// keystream itself.
const srtp_cipher_vector_t kCase128 = {30, kKey128, kZeroIv, 32, kZeros, 32, kKs128, 0, nullptr, 0, nullptr};
const srtp_cipher_vector_t kCase192 = {38, kKey192, kZeroIv, 32, kZeros, 32, kKs192, 0, nullptr, 0, nullptr};
const srtp_cipher_vector_t kCase256 = {46, kKey256, kZeroIv, 32, kZeros, 32, kKs256, 0, nullptr, 0, nullptr};

}  // namespace

// The two null slots are AAD and tag, which counter mode lacks; the generic wrappers answer
// SRTP_STATUS_NO_OPERATION for them. One function serves both directions.
srtp_cipher_kind_t srtp_aes_icm_128 = {
    ctr_alloc, ctr_dealloc, ctr_init,         nullptr,           ctr_crypt,       ctr_crypt, ctr_set_iv, nullptr,
    "AES-128 counter mode using openssl", 0, &kCase128, &srtp_mod_aes_icm, SRTP_AES_ICM_128,
};
srtp_cipher_kind_t srtp_aes_icm_192 = {
    ctr_alloc, ctr_dealloc, ctr_init,         nullptr,           ctr_crypt,       ctr_crypt, ctr_set_iv, nullptr,
    "AES-192 counter mode using openssl", 0, &kCase192, &srtp_mod_aes_icm, SRTP_AES_ICM_192,
};
srtp_cipher_kind_t srtp_aes_icm_256 = {
    ctr_alloc, ctr_dealloc, ctr_init,         nullptr,           ctr_crypt,       ctr_crypt, ctr_set_iv, nullptr,
    "AES-256 counter mode using openssl", 0, &kCase256, &srtp_mod_aes_icm, SRTP_AES_ICM_256,
};

// Reads the two bytes as a big-endian number: 0x01 and 0x02 give 258. Right after ctr_init the
// result is 0.
uint16_t aes_ctr_bytes_done(const srtp_cipher_t* c) {
  const auto* st = static_cast<const aes_ctr_state_t*>(c->state);
  return static_cast<uint16_t>(st->counter[14] << 8 | st->counter[15]);
}
