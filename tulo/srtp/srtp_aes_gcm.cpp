/*
 * Encrypts and authenticates packets with AES-GCM through an OpenSSL context, behind the function
 * table of srtp_cipher_kind_t. For each message the caller sets IV and direction, feeds the AAD,
 * and then either encrypts and fetches the tag or decrypts a buffer that ends with the tag. All
 * steps share aes_gcm_state_t, whose direction field blocks data calls until an IV has been set
 * after keying. Two records, one per key size, offer the same functions with their own
 * known-answer cases.
 */
#include "tulo/srtp/srtp_aes_gcm.h"

#include <climits>
#include <cstring>

#include "tulo/srtp/srtp_datatypes.h"
#include "tulo/srtp/srtp_ossl.h"

srtp_debug_channel_t srtp_mod_aes_gcm{0, "aes gcm"};

namespace {

// Must differ from both SRTP_DIR_ENCRYPT and SRTP_DIR_DECRYPT, since the data functions detect a
// missing IV by comparing against those two.
constexpr int32_t kDirNone = 2;  // before the first IV

// The OpenSSL context is keyed once by init; set_iv loads the IV and the
// direction, so per packet no key schedule runs.
struct aes_gcm_state_t {
  int32_t key_size;  // 16 or 32
  int32_t tag_len;   // 8 or 16
  int32_t direction;
  EVP_CIPHER_CTX* ctx;
};

// gcm_dealloc casts the srtp_cipher_t pointer back to the block, which works just as long as obj
// comes first.
struct aes_gcm_block {
  srtp_cipher_t obj;
  aes_gcm_state_t st;
};

srtp_cipher_kind_t* kind_for_key_size(int32_t key_size) {
  switch (key_size) {
    case 16: return &srtp_aes_gcm_128;
    case 32: return &srtp_aes_gcm_256;
    default: return nullptr;
  }
}

[[nodiscard]] srtp_status_t gcm_alloc(srtp_cipher_t** out, int32_t key_len, int32_t tag_len) {
  srtp_debug_trace(srtp_mod_aes_gcm, "%s: allocating cipher with key length %d\n", key_len);
  srtp_debug_trace(srtp_mod_aes_gcm, "%s: allocating cipher with tag length %d\n", tag_len);
  int32_t key_size;
  int32_t algorithm;
  // The accepted lengths are 28 (16 + 12) and 44 (32 + 12). Key and tag length are both checked
  // before allocation, so the error returns have nothing to release.
  if (key_len == 16 + SRTP_AES_GCM_SALT_LEN) {
    key_size = 16, algorithm = SRTP_ALG_AES_128_GCM;
  } else if (key_len == 32 + SRTP_AES_GCM_SALT_LEN) {
    key_size = 32, algorithm = SRTP_ALG_AES_256_GCM;
  } else {
    return SRTP_STATUS_BAD_ARG;
  }
  if (tag_len != 8 && tag_len != 16) return SRTP_STATUS_BAD_ARG;
  auto* b = srtp_ossl_cipher_new<aes_gcm_block>(out, kind_for_key_size(key_size), key_len, algorithm);
  if (b == nullptr) return SRTP_STATUS_NO_MEMORY;
  // gcm_init picks the algorithm from key_size and gcm_dealloc picks the record from it, so it has
  // to be stored before either runs.
  b->st.key_size = key_size;
  b->st.tag_len = tag_len;
  b->st.direction = kDirNone;
  return SRTP_STATUS_OK;
}

[[nodiscard]] srtp_status_t gcm_dealloc(srtp_cipher_t* c) {
  auto* b = reinterpret_cast<aes_gcm_block*>(c);
  return srtp_ossl_cipher_free(b, kind_for_key_size(b->st.key_size));
}

// The key length argument is not needed: OpenSSL reads exactly as many bytes as the chosen
// algorithm's key has, and the salt behind them stays unread.
[[nodiscard]] srtp_status_t gcm_init(void* state, const uint8_t* key, int32_t) {
  auto* st = static_cast<aes_gcm_state_t*>(state);
  const srtp_ossl_algs_t& a = srtp_ossl_algs();
  const EVP_CIPHER* evp = st->key_size == 16 ? a.aes_128_gcm : a.aes_256_gcm;
  // Rekeying forgets the old direction, so no data passes under the new key before gcm_set_iv has
  // run.
  st->direction = kDirNone;
  if (evp == nullptr) return SRTP_STATUS_INIT_FAIL;
  // The direction 1 is provisional, as gcm_set_iv sets the real one per message. The IV length is
  // fixed here because later calls pass just a pointer, from which OpenSSL takes 12 bytes.
  if (EVP_CipherInit_ex2(st->ctx, evp, key, nullptr, 1, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(st->ctx, EVP_CTRL_AEAD_SET_IVLEN, SRTP_AES_GCM_IV_LEN, nullptr) != 1)
    return SRTP_STATUS_INIT_FAIL;
  return SRTP_STATUS_OK;
}

[[nodiscard]] srtp_status_t gcm_set_iv(void* state, const uint8_t* iv, int32_t direction) {
  auto* st = static_cast<aes_gcm_state_t*>(state);
  if (direction != SRTP_DIR_ENCRYPT && direction != SRTP_DIR_DECRYPT) return SRTP_STATUS_BAD_ARG;
  st->direction = direction;
  // Null cipher and key keep those from gcm_init. Loading an IV starts a new message, so AAD and
  // tag state of the previous one no longer count.
  if (EVP_CipherInit_ex2(st->ctx, nullptr, nullptr, iv, direction == SRTP_DIR_ENCRYPT ? 1 : 0, nullptr) != 1)
    return SRTP_STATUS_INIT_FAIL;
  return SRTP_STATUS_OK;
}

// Several calls add up: the SRTCP paths feed header and trailer apart.
[[nodiscard]] srtp_status_t gcm_set_aad(void* state, const uint8_t* aad, uint32_t len) {
  auto* st = static_cast<aes_gcm_state_t*>(state);
  if (len > INT_MAX) return SRTP_STATUS_SELFTEST_FAIL;
  int out = 0;
  // A null output pointer tells OpenSSL that the bytes are AAD. They must come after the IV and
  // before any payload.
  if (EVP_CipherUpdate(st->ctx, nullptr, &out, aad, static_cast<int>(len)) != 1 || out != static_cast<int>(len))
    return SRTP_STATUS_SELFTEST_FAIL;
  return SRTP_STATUS_OK;
}

[[nodiscard]] srtp_status_t gcm_encrypt(void* state, uint8_t* buf, uint32_t* len) {
  auto* st = static_cast<aes_gcm_state_t*>(state);
  if (st->direction != SRTP_DIR_ENCRYPT && st->direction != SRTP_DIR_DECRYPT) return SRTP_STATUS_BAD_ARG;
  if (*len > INT_MAX) return SRTP_STATUS_CIPHER_ERROR;
  // An empty payload is valid: gcm_get_tag can still produce a tag that covers the AAD alone.
  if (*len == 0) return SRTP_STATUS_OK;
  int out = 0;
  if (EVP_CipherUpdate(st->ctx, buf, &out, buf, static_cast<int>(*len)) != 1) return SRTP_STATUS_CIPHER_ERROR;
  *len = static_cast<uint32_t>(out);
  return SRTP_STATUS_OK;
}

// Finishing the message computes the tag, so this runs after the last payload byte, and the next
// message needs a fresh gcm_set_iv. out must have room for tag_len bytes.
[[nodiscard]] srtp_status_t gcm_get_tag(void* state, uint8_t* out, uint32_t* len) {
  auto* st = static_cast<aes_gcm_state_t*>(state);
  // GCM holds back no data, so the final call writes nothing here; it merely wants an output
  // buffer.
  uint8_t unused[16];
  int n = 0;
  if (EVP_CipherFinal_ex(st->ctx, unused, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(st->ctx, EVP_CTRL_AEAD_GET_TAG, st->tag_len, out) != 1)
    return SRTP_STATUS_CIPHER_ERROR;
  *len = static_cast<uint32_t>(st->tag_len);
  return SRTP_STATUS_OK;
}

// buf holds the ciphertext followed by the tag. On a tag mismatch the
// payload is zeroed, so no unauthenticated plaintext is left behind.
[[nodiscard]] srtp_status_t gcm_decrypt(void* state, uint8_t* buf, uint32_t* len) {
  auto* st = static_cast<aes_gcm_state_t*>(state);
  if (st->direction != SRTP_DIR_ENCRYPT && st->direction != SRTP_DIR_DECRYPT) return SRTP_STATUS_BAD_ARG;
  // Without the lower bound the unsigned subtraction below would wrap: 5 - 16 would become a huge
  // body length.
  if (*len < static_cast<uint32_t>(st->tag_len) || *len > INT_MAX) return SRTP_STATUS_CIPHER_ERROR;
  uint32_t body = *len - static_cast<uint32_t>(st->tag_len);
  // The expected tag is handed over before the final call, which does the comparison. For 76 bytes
  // and a 16-byte tag, body is 60 and the tag starts at buf + 60.
  if (EVP_CIPHER_CTX_ctrl(st->ctx, EVP_CTRL_AEAD_SET_TAG, st->tag_len, buf + body) != 1)
    return SRTP_STATUS_CIPHER_ERROR;
  int out = 0;
  // body is 0 when the buffer holds just a tag; the update is then skipped and the final call
  // still checks the AAD.
  if (body > 0 && EVP_CipherUpdate(st->ctx, buf, &out, buf, static_cast<int>(body)) != 1) {
    bytes_wipe(buf, body);
    return SRTP_STATUS_CIPHER_ERROR;
  }
  uint8_t unused[16];
  int n = 0;
  // The plaintext already stands in buf when the tag is checked, so a failure has to erase it.
  // *len keeps its old value on this path.
  if (EVP_CipherFinal_ex(st->ctx, unused, &n) != 1) {
    bytes_wipe(buf, body);
    return SRTP_STATUS_TAG_MISMATCH;
  }
  *len = body;
  return SRTP_STATUS_OK;
}

// Published GCM test case 4 of McGrew and Viega (test case 16 for the 256-bit key):
// 60-byte plaintext, 20-byte AAD, 96-bit IV; once with the 16-byte tag and
// once with its first 8 bytes. The key material ends with 12 salt bytes.
constexpr uint8_t kKey128[28] = {0xfe, 0xff, 0xe9, 0x92, 0x86, 0x65, 0x73, 0x1c, 0x6d, 0x6a,
                                 0x8f, 0x94, 0x67, 0x30, 0x83, 0x08, 0xca, 0xfe, 0xba, 0xbe,
                                 0xfa, 0xce, 0xdb, 0xad, 0xde, 0xca, 0xf8, 0x88};
constexpr uint8_t kKey256[44] = {0xfe, 0xff, 0xe9, 0x92, 0x86, 0x65, 0x73, 0x1c, 0x6d, 0x6a, 0x8f,
                                 0x94, 0x67, 0x30, 0x83, 0x08, 0xfe, 0xff, 0xe9, 0x92, 0x86, 0x65,
                                 0x73, 0x1c, 0x6d, 0x6a, 0x8f, 0x94, 0x67, 0x30, 0x83, 0x08, 0xca,
                                 0xfe, 0xba, 0xbe, 0xfa, 0xce, 0xdb, 0xad, 0xde, 0xca, 0xf8, 0x88};
// Just the first 12 bytes are read as the IV; the remaining four are zero filler.
constexpr uint8_t kIv[16] = {0xca, 0xfe, 0xba, 0xbe, 0xfa, 0xce, 0xdb, 0xad, 0xde, 0xca, 0xf8, 0x88};
constexpr uint8_t kPlain[60] = {0xd9, 0x31, 0x32, 0x25, 0xf8, 0x84, 0x06, 0xe5, 0xa5, 0x59, 0x09, 0xc5,
                                0xaf, 0xf5, 0x26, 0x9a, 0x86, 0xa7, 0xa9, 0x53, 0x15, 0x34, 0xf7, 0xda,
                                0x2e, 0x4c, 0x30, 0x3d, 0x8a, 0x31, 0x8a, 0x72, 0x1c, 0x3c, 0x0c, 0x95,
                                0x95, 0x68, 0x09, 0x53, 0x2f, 0xcf, 0x0e, 0x24, 0x49, 0xa6, 0xb5, 0x25,
                                0xb1, 0x6a, 0xed, 0xf5, 0xaa, 0x0d, 0xe6, 0x57, 0xba, 0x63, 0x7b, 0x39};
constexpr uint8_t kAad[20] = {0xfe, 0xed, 0xfa, 0xce, 0xde, 0xad, 0xbe, 0xef, 0xfe, 0xed,
                              0xfa, 0xce, 0xde, 0xad, 0xbe, 0xef, 0xab, 0xad, 0xda, 0xd2};
constexpr uint8_t kCipher128[76] = {
    0x42, 0x83, 0x1e, 0xc2, 0x21, 0x77, 0x74, 0x24, 0x4b, 0x72, 0x21, 0xb7, 0x84, 0xd0, 0xd4, 0x9c,
    0xe3, 0xaa, 0x21, 0x2f, 0x2c, 0x02, 0xa4, 0xe0, 0x35, 0xc1, 0x7e, 0x23, 0x29, 0xac, 0xa1, 0x2e,
    0x21, 0xd5, 0x14, 0xb2, 0x54, 0x66, 0x93, 0x1c, 0x7d, 0x8f, 0x6a, 0x5a, 0xac, 0x84, 0xaa, 0x05,
    0x1b, 0xa3, 0x0b, 0x39, 0x6a, 0x0a, 0xac, 0x97, 0x3d, 0x58, 0xe0, 0x91, 0x5b, 0xc9, 0x4f, 0xbc,
    0x32, 0x21, 0xa5, 0xdb, 0x94, 0xfa, 0xe9, 0x5a, 0xe7, 0x12, 0x1a, 0x47};
constexpr uint8_t kCipher256[76] = {
    0x52, 0x2d, 0xc1, 0xf0, 0x99, 0x56, 0x7d, 0x07, 0xf4, 0x7f, 0x37, 0xa3, 0x2a, 0x84, 0x42, 0x7d,
    0x64, 0x3a, 0x8c, 0xdc, 0xbf, 0xe5, 0xc0, 0xc9, 0x75, 0x98, 0xa2, 0xbd, 0x25, 0x55, 0xd1, 0xaa,
    0x8c, 0xb0, 0x8e, 0x48, 0x59, 0x0d, 0xbb, 0x3d, 0xa7, 0xb0, 0x8b, 0x10, 0x56, 0x82, 0x88, 0x38,
    0xc5, 0xf6, 0x1e, 0x63, 0x93, 0xba, 0x7a, 0x0a, 0xbc, 0xc9, 0xf6, 0x62, 0x76, 0xfc, 0x6e, 0xce,
    0x0f, 0x4e, 0x17, 0x68, 0xcd, 0xdf, 0x88, 0x53, 0xbb, 0x2d, 0x55, 0x1b};

// Ciphertext length is payload plus tag: 60 + 8 = 68 here and 60 + 16 = 76 in the next case. The
// short-tag case is defined first because the long one links to it.
const srtp_cipher_vector_t kCase128Tag8 = {28, kKey128, kIv, 60, kPlain, 68, kCipher128, 20, kAad, 8, nullptr};
const srtp_cipher_vector_t kCase128 = {28, kKey128, kIv, 60, kPlain, 76, kCipher128, 20, kAad, 16, &kCase128Tag8};
const srtp_cipher_vector_t kCase256Tag8 = {44, kKey256, kIv, 60, kPlain, 68, kCipher256, 20, kAad, 8, nullptr};
const srtp_cipher_vector_t kCase256 = {44, kKey256, kIv, 60, kPlain, 76, kCipher256, 20, kAad, 16, &kCase256Tag8};

}  // namespace

// Unlike the counter mode records, these fill the AAD and tag slots, which makes the self-test
// feed AAD and append the tag.
srtp_cipher_kind_t srtp_aes_gcm_128 = {
    gcm_alloc, gcm_dealloc, gcm_init,  gcm_set_aad,       gcm_encrypt,     gcm_decrypt,
    gcm_set_iv, gcm_get_tag, "AES-128 GCM using openssl", 0, &kCase128, &srtp_mod_aes_gcm,
    SRTP_AES_GCM_128,
};
srtp_cipher_kind_t srtp_aes_gcm_256 = {
    gcm_alloc, gcm_dealloc, gcm_init,  gcm_set_aad,       gcm_encrypt,     gcm_decrypt,
    gcm_set_iv, gcm_get_tag, "AES-256 GCM using openssl", 0, &kCase256, &srtp_mod_aes_gcm,
    SRTP_AES_GCM_256,
};
