/*
 * Dispatches cipher calls through the function table of an object's type, tests and times those
 * types, and supplies a null cipher that leaves data unchanged. The wrappers pass on the object's
 * state pointer, so a type's functions work on their own state. An object is keyed first, then
 * given an IV, then AAD, data and finally the tag request. srtp_cipher_kind_check drives the same
 * wrappers, first over linked known-answer cases and then over random round trips.
 */
#include "tulo/srtp/srtp_cipher.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "tulo/srtp/srtp_datatypes.h"
#include "tulo/srtp/srtp_rng.h"

srtp_debug_channel_t srtp_mod_cipher{0, "cipher"};

srtp_status_t srtp_cipher_dealloc(srtp_cipher_t* c) { return c->type->dealloc(c); }

srtp_status_t srtp_cipher_init(srtp_cipher_t* c, const uint8_t* key) {
  return c->type->init(c->state, key, c->key_len);
}

srtp_status_t srtp_cipher_set_iv(srtp_cipher_t* c, const uint8_t* iv, int32_t direction) {
  return c->type->set_iv(c->state, iv, direction);
}

// AAD is optional for a type: counter mode leaves the slot null, and the caller gets a status of
// its own instead of a jump through a null pointer.
srtp_status_t srtp_cipher_set_aad(srtp_cipher_t* c, const uint8_t* aad, uint32_t len) {
  if (c->type->set_aad == nullptr) return SRTP_STATUS_NO_OPERATION;
  return c->type->set_aad(c->state, aad, len);
}

srtp_status_t srtp_cipher_encrypt(srtp_cipher_t* c, uint8_t* buf, uint32_t* len) {
  return c->type->encrypt(c->state, buf, len);
}

srtp_status_t srtp_cipher_decrypt(srtp_cipher_t* c, uint8_t* buf, uint32_t* len) {
  return c->type->decrypt(c->state, buf, len);
}

srtp_status_t srtp_cipher_get_tag(srtp_cipher_t* c, uint8_t* out, uint32_t* len) {
  if (c->type->get_tag == nullptr) return SRTP_STATUS_NO_OPERATION;
  return c->type->get_tag(c->state, out, len);
}

// Encrypting zeros exposes the keystream, since XOR with zero changes nothing. It takes up the
// cipher's current position, so the IV must be set first. len is a local copy, and a length
// changed by the cipher does not reach the caller.
srtp_status_t srtp_cipher_keystream(srtp_cipher_t* c, uint8_t* buf, uint32_t len) {
  memset(buf, 0, len);
  return srtp_cipher_encrypt(c, buf, &len);
}

int32_t srtp_cipher_key_len(const srtp_cipher_t* c) { return c->key_len; }

bool srtp_cipher_is_gcm(const srtp_cipher_t* c) {
  return c->algorithm == SRTP_ALG_AES_128_GCM || c->algorithm == SRTP_ALG_AES_256_GCM;
}

namespace {

// Limits the cases to the stack buffer in check_case, which adds 16 bytes for an appended tag.
constexpr uint32_t kMaxCaseBytes = 128;

// Encrypts `buf` (len bytes) under the object's current key and appends the
// GCM tag, if the type has one.
[[nodiscard]] srtp_status_t encrypt_with_tag(srtp_cipher_t* c, uint8_t* buf, uint32_t* len) {
  srtp_status_t st = srtp_cipher_encrypt(c, buf, len);
  if (st != SRTP_STATUS_OK || c->type->get_tag == nullptr) return st;
  uint32_t tag_len = 0;
  // The tag goes directly behind the ciphertext, so buf needs spare room: 60 bytes with a 16-byte
  // tag leave *len at 76.
  st = srtp_cipher_get_tag(c, buf + *len, &tag_len);
  if (st == SRTP_STATUS_OK) *len += tag_len;
  return st;
}

// Checks one vector in both directions on a single object. Each step runs only while st is still
// OK, so the first error is kept and control still reaches the release at the end.
[[nodiscard]] srtp_status_t check_case(srtp_cipher_kind_t* type, const srtp_cipher_vector_t* v, int n) {
  if (v->ciphertext_len > kMaxCaseBytes || v->plaintext_len > kMaxCaseBytes) return SRTP_STATUS_BAD_ARG;
  srtp_cipher_t* c = nullptr;
  srtp_status_t st = type->alloc(&c, v->key_len, static_cast<int32_t>(v->tag_len));
  if (st != SRTP_STATUS_OK) return st;
  uint8_t buf[kMaxCaseBytes + 16];
  uint32_t len = v->plaintext_len;
  srtp_debug_trace(srtp_mod_cipher, "%s: testing encryption\n");
  st = srtp_cipher_init(c, v->key);
  if (st == SRTP_STATUS_OK) {
    if (v->plaintext_len > 0) memcpy(buf, v->plaintext, v->plaintext_len);
    st = srtp_cipher_set_iv(c, v->iv, SRTP_DIR_ENCRYPT);
  }
  if (st == SRTP_STATUS_OK && type->set_aad != nullptr) st = srtp_cipher_set_aad(c, v->aad, v->aad_len);
  if (st == SRTP_STATUS_OK) st = encrypt_with_tag(c, buf, &len);
  // Lengths are compared first, so bytes_differ runs only when both sides have len bytes.
  if (st == SRTP_STATUS_OK && (len != v->ciphertext_len || bytes_differ(buf, v->ciphertext, len))) {
    srtp_debug_trace(srtp_mod_cipher, "%s: test case %d failed\n", n);
    st = SRTP_STATUS_SELFTEST_FAIL;
  }
  if (st == SRTP_STATUS_OK) {
    srtp_debug_trace(srtp_mod_cipher, "%s: testing decryption\n");
    // Keying again makes decryption start from the key alone, and the expected ciphertext replaces
    // the output of the encryption half.
    st = srtp_cipher_init(c, v->key);
    if (v->ciphertext_len > 0) memcpy(buf, v->ciphertext, v->ciphertext_len);
    len = v->ciphertext_len;
    if (st == SRTP_STATUS_OK) st = srtp_cipher_set_iv(c, v->iv, SRTP_DIR_DECRYPT);
    if (st == SRTP_STATUS_OK && type->set_aad != nullptr) st = srtp_cipher_set_aad(c, v->aad, v->aad_len);
    if (st == SRTP_STATUS_OK) st = srtp_cipher_decrypt(c, buf, &len);
    if (st == SRTP_STATUS_OK && (len != v->plaintext_len || bytes_differ(buf, v->plaintext, len))) {
      srtp_debug_trace(srtp_mod_cipher, "%s: test case %d failed\n", n);
      st = SRTP_STATUS_SELFTEST_FAIL;
    }
  }
  srtp_status_t fst = srtp_cipher_dealloc(c);
  return st != SRTP_STATUS_OK ? st : fst;
}

// Encrypt then decrypt random data under a random key and IV.
[[nodiscard]] srtp_status_t random_round(srtp_cipher_kind_t* type, const srtp_cipher_vector_t* v, int n) {
  // Keeps key_len within the key array; a longer key cannot be tried here.
  if (v->key_len > 64 || v->key_len < 0) return SRTP_STATUS_CANNOT_CHECK;
  uint8_t key[64], iv[64], plain[64], buf[64 + 16];
  // NOLINTNEXTLINE(concurrency-mt-unsafe): any length will do for the self-test
  uint32_t plain_len = static_cast<uint32_t>(rand() % 64);
  srtp_debug_trace(srtp_mod_cipher, "%s: random plaintext length %d\n\n", static_cast<int>(plain_len));
  srtp_status_t st = srtp_rng_bytes(plain, plain_len);
  if (st == SRTP_STATUS_OK) st = srtp_rng_bytes(key, static_cast<uint32_t>(v->key_len));
  // All 64 bytes are filled because the IV length depends on the type; the AES types here read 16
  // or 12 of them.
  if (st == SRTP_STATUS_OK) st = srtp_rng_bytes(iv, sizeof iv);
  if (st != SRTP_STATUS_OK) return st;
  srtp_cipher_t* c = nullptr;
  st = type->alloc(&c, v->key_len, static_cast<int32_t>(v->tag_len));
  if (st != SRTP_STATUS_OK) return st;
  if (plain_len > 0) memcpy(buf, plain, plain_len);
  uint32_t len = plain_len;
  st = srtp_cipher_init(c, key);
  if (st == SRTP_STATUS_OK) st = srtp_cipher_set_iv(c, iv, SRTP_DIR_ENCRYPT);
  // No AAD is fed in either direction, so a GCM tag covers just the ciphertext here.
  if (st == SRTP_STATUS_OK) st = encrypt_with_tag(c, buf, &len);
  if (st == SRTP_STATUS_OK) st = srtp_cipher_init(c, key);
  if (st == SRTP_STATUS_OK) st = srtp_cipher_set_iv(c, iv, SRTP_DIR_DECRYPT);
  if (st == SRTP_STATUS_OK) st = srtp_cipher_decrypt(c, buf, &len);
  // Decryption strips the tag again, so len must come back to plain_len.
  if (st == SRTP_STATUS_OK && (len != plain_len || bytes_differ(buf, plain, len))) {
    srtp_debug_trace(srtp_mod_cipher, "%s: random test case %d failed\n", n);
    st = SRTP_STATUS_SELFTEST_FAIL;
  }
  bytes_wipe(key, sizeof key);
  srtp_status_t fst = srtp_cipher_dealloc(c);
  return st != SRTP_STATUS_OK ? st : fst;
}

}  // namespace

srtp_status_t srtp_cipher_kind_check(srtp_cipher_kind_t* type, const srtp_cipher_vector_t* first) {
  if (first == nullptr) return SRTP_STATUS_CANNOT_CHECK;
  srtp_debug_trace(srtp_mod_cipher, "%s: running self-test for cipher %s\n", type->description);
  int n = 0;
  for (const srtp_cipher_vector_t* v = first; v != nullptr; v = v->next, ++n) {
    srtp_status_t st = check_case(type, v, n);
    if (st != SRTP_STATUS_OK) return st;
  }
  // The random rounds take only key and tag length from the first case. For GCM that means 16-byte
  // tags; the 8-byte tag is covered by its known-answer case.
  for (int i = 0; i < 128; ++i) {
    srtp_status_t st = random_round(type, first, i);
    if (st != SRTP_STATUS_OK) return st;
  }
  return SRTP_STATUS_OK;
}

srtp_status_t srtp_cipher_kind_selfcheck(srtp_cipher_kind_t* type) {
  return srtp_cipher_kind_check(type, type->test_data);
}

// Measures encryption in bits per second of processor time, with one set_iv per trial included.
// The object must already be keyed. The result is 0 for bad arguments, failed allocation, a cipher
// error or a run too short for clock() to register.
uint64_t srtp_cipher_speed(srtp_cipher_t* c, int32_t octets, int32_t trials) {
  if (octets <= 0 || trials <= 0) return 0;
  auto* buf = static_cast<uint8_t*>(srtp_mem_alloc(static_cast<std::size_t>(octets) + 16));
  if (buf == nullptr) return 0;
  memset(buf, 0xA5, static_cast<std::size_t>(octets));
  const uint8_t iv[16] = {};
  clock_t start = clock();
  bool ok = true;
  for (int32_t i = 0; i < trials && ok; ++i) {
    // Set anew in each trial because encrypt writes its output length back.
    uint32_t len = static_cast<uint32_t>(octets);
    ok = srtp_cipher_set_iv(c, iv, SRTP_DIR_ENCRYPT) == SRTP_STATUS_OK &&
         srtp_cipher_encrypt(c, buf, &len) == SRTP_STATUS_OK;
  }
  clock_t ticks = clock() - start;
  srtp_mem_free(buf);
  // A cipher that fails has no speed.
  if (!ok || ticks <= 0) return 0;
  // Multiplying before dividing keeps the precision: 1000 octets in 1000 trials are 8,000,000
  // bits, and 20,000 ticks at 1,000,000 per second give 400,000,000.
  return static_cast<uint64_t>(octets) * static_cast<uint64_t>(trials) * 8 * CLOCKS_PER_SEC /
         static_cast<uint64_t>(ticks);
}

// --- null cipher ---------------------------------------------------------

namespace {

// obj is first so that null_dealloc can turn the object pointer back into the block.
struct null_cipher_block {
  srtp_cipher_t obj;
  uint8_t state;
};

[[nodiscard]] srtp_status_t null_alloc(srtp_cipher_t** out, int32_t key_len, int32_t) {
  srtp_debug_trace(srtp_mod_cipher, "%s: allocating cipher with key length %d\n", key_len);
  auto* b = static_cast<null_cipher_block*>(srtp_mem_alloc(sizeof(null_cipher_block)));
  if (b == nullptr) return SRTP_STATUS_NO_MEMORY;
  memset(b, 0, sizeof *b);
  b->obj.type = &srtp_null_cipher;
  // State lies inside the block, so it needs no release of its own.
  b->obj.state = &b->state;
  b->obj.key_len = key_len;
  b->obj.algorithm = SRTP_ALG_NULL;
  srtp_null_cipher.ref_count.fetch_add(1);
  *out = &b->obj;
  return SRTP_STATUS_OK;
}

[[nodiscard]] srtp_status_t null_dealloc(srtp_cipher_t* c) {
  auto* b = reinterpret_cast<null_cipher_block*>(c);
  // Runs before the free, while the block still belongs to this object.
  bytes_wipe(b, sizeof *b);
  srtp_mem_free(b);
  srtp_null_cipher.ref_count.fetch_sub(1);
  return SRTP_STATUS_OK;
}

[[nodiscard]] srtp_status_t null_init(void*, const uint8_t*, int32_t) {
  srtp_debug_trace(srtp_mod_cipher, "%s: initializing null cipher\n");
  return SRTP_STATUS_OK;
}
[[nodiscard]] srtp_status_t null_set_iv(void*, const uint8_t*, int32_t) { return SRTP_STATUS_OK; }
// Leaving buf and length alone makes ciphertext equal plaintext, so random round trips pass and
// srtp_cipher_keystream returns zeros.
[[nodiscard]] srtp_status_t null_crypt(void*, uint8_t*, uint32_t*) { return SRTP_STATUS_OK; }

// The empty case: nothing in, nothing out.
constexpr uint8_t kNullIv[16] = {};
const srtp_cipher_vector_t kNullCase = {0, nullptr, kNullIv, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr};

}  // namespace

// The null AAD and tag slots make encrypt_with_tag stop after encryption, and the self-test skips
// its AAD step.
srtp_cipher_kind_t srtp_null_cipher = {
    null_alloc,    null_dealloc, null_init, nullptr, null_crypt, null_crypt, null_set_iv, nullptr,
    "null cipher", 0,            &kNullCase, nullptr, SRTP_NULL_CIPHER,
};
