/*
 * Implements the HMAC types of the authentication interface on OpenSSL digest contexts. An object
 * is allocated, keyed once by init, and then used per message through start, any number of updates
 * and a compute that yields the tag. The digest and its contexts travel in the object's state, so
 * one set of functions serves the five types, and only alloc and compute need a thin wrapper per
 * type. The working context is changed by each message, so one object cannot serve two messages at
 * the same time.
 */
#include "tulo/srtp/srtp_hmac.h"

#include <cstring>

#include "tulo/srtp/srtp_datatypes.h"
#include "tulo/srtp/srtp_ossl.h"

srtp_debug_channel_t srtp_mod_hmac{0, "hmac sha openssl"};

namespace {

// The key is absorbed once: `inner` holds the digest started over the ipad
// block and `outer` the one over the opad block. A packet copies `inner`
// into `work`, and the tag copies `outer` for the outer hash.
struct hmac_state_t {
  const EVP_MD* md;
  int32_t digest_len;
  EVP_MD_CTX* work;
  EVP_MD_CTX* inner;
  EVP_MD_CTX* outer;
  bool keyed;
};

// `obj` must stay the first member: callers hold a pointer to it, and dealloc casts that pointer
// back to the whole block.
struct hmac_block {
  srtp_auth_t obj;
  hmac_state_t st;
};

// What differs between the types. The digest is given as a function, so it is looked up when an
// object is allocated and not while static data is initialized.
struct hmac_type {
  srtp_auth_kind_t* kind;
  const EVP_MD* (*md)();
  int32_t digest_len;
  const char* compute_name;
};

const EVP_MD* md_sha1() { return srtp_ossl_algs().sha1; }
const EVP_MD* md_sha224() { return srtp_ossl_algs().sha224; }
const EVP_MD* md_sha256() { return srtp_ossl_algs().sha256; }
const EVP_MD* md_sha384() { return srtp_ossl_algs().sha384; }
const EVP_MD* md_sha512() { return srtp_ossl_algs().sha512; }

[[nodiscard]] srtp_status_t hmac_alloc(const hmac_type& t, srtp_auth_t** out, int32_t key_len, int32_t out_len) {
  srtp_debug_trace(srtp_mod_hmac, "%s: allocating auth func with key length %d\n", key_len);
  srtp_debug_trace(srtp_mod_hmac, "%s:                           tag length %d\n", out_len);
  // The key may be at most one digest long. The largest digest is 64 bytes, the size of the pad
  // block, so a key fits the block and needs no hashing first.
  if (key_len < 0 || key_len > t.digest_len || out_len < 0 || out_len > t.digest_len) return SRTP_STATUS_BAD_ARG;
  const EVP_MD* md = t.md();
  if (md == nullptr) return SRTP_STATUS_FAIL;
  auto* b = static_cast<hmac_block*>(srtp_mem_alloc(sizeof(hmac_block)));
  if (b == nullptr) return SRTP_STATUS_NO_MEMORY;
  // Zeroing leaves `keyed` false, so start refuses the object until init has succeeded.
  memset(b, 0, sizeof *b);
  b->st.md = md;
  b->st.digest_len = t.digest_len;
  b->st.work = EVP_MD_CTX_new();
  b->st.inner = EVP_MD_CTX_new();
  b->st.outer = EVP_MD_CTX_new();
  // Any of the three may be missing here; EVP_MD_CTX_free accepts null, so one cleanup path covers
  // each combination.
  if (b->st.work == nullptr || b->st.inner == nullptr || b->st.outer == nullptr) {
    EVP_MD_CTX_free(b->st.work);
    EVP_MD_CTX_free(b->st.inner);
    EVP_MD_CTX_free(b->st.outer);
    srtp_mem_free(b);
    return SRTP_STATUS_NO_MEMORY;
  }
  b->obj.type = t.kind;
  b->obj.state = &b->st;
  b->obj.out_len = out_len;
  b->obj.key_len = key_len;
  b->obj.prefix_len = 0;
  // Counted only once nothing can fail any more, so that each increment is matched by one dealloc.
  t.kind->ref_count.fetch_add(1);
  *out = &b->obj;
  return SRTP_STATUS_OK;
}

[[nodiscard]] srtp_status_t hmac_dealloc(srtp_auth_t* a) {
  auto* b = reinterpret_cast<hmac_block*>(a);
  // Read before the block is wiped and freed, because the count is lowered afterwards.
  srtp_auth_kind_t* kind = a->type;
  EVP_MD_CTX_free(b->st.work);
  EVP_MD_CTX_free(b->st.inner);
  EVP_MD_CTX_free(b->st.outer);
  bytes_wipe(b, sizeof *b);
  srtp_mem_free(b);
  kind->ref_count.fetch_sub(1);
  return SRTP_STATUS_OK;
}

[[nodiscard]] srtp_status_t hmac_init(void* state, const uint8_t* key, int32_t key_len) {
  auto* st = static_cast<hmac_state_t*>(state);
  // Checked again because this length comes from the caller of init and not from the object; it
  // also keeps the key within the pad.
  if (key_len < 0 || key_len > st->digest_len) return SRTP_STATUS_BAD_ARG;
  uint8_t ipad[SRTP_HMAC_PAD_LEN];
  uint8_t opad[SRTP_HMAC_PAD_LEN];
  // The key is padded with zeros to the block size. For a 20-byte key, ipad[0..19] is key ^ 0x36
  // and ipad[20..63] is plain 0x36.
  for (int32_t i = 0; i < SRTP_HMAC_PAD_LEN; ++i) {
    uint8_t k = i < key_len ? key[i] : 0;
    ipad[i] = static_cast<uint8_t>(k ^ 0x36);
    opad[i] = static_cast<uint8_t>(k ^ 0x5C);
  }
  // Cleared first, so that a failed rekeying leaves the object unusable for start instead of half
  // old and half new.
  st->keyed = false;
  // The last copy prepares `work` as well, so the first message after init could go straight to
  // update or compute.
  bool ok = EVP_DigestInit_ex(st->inner, st->md, nullptr) == 1 && EVP_DigestUpdate(st->inner, ipad, sizeof ipad) == 1 &&
            EVP_DigestInit_ex(st->outer, st->md, nullptr) == 1 && EVP_DigestUpdate(st->outer, opad, sizeof opad) == 1 &&
            EVP_MD_CTX_copy_ex(st->work, st->inner) == 1;
  // Both pads are the key under a fixed XOR, so they are wiped on success and failure alike.
  bytes_wipe(ipad, sizeof ipad);
  bytes_wipe(opad, sizeof opad);
  if (!ok) return SRTP_STATUS_TAG_MISMATCH;
  st->keyed = true;
  return SRTP_STATUS_OK;
}

[[nodiscard]] srtp_status_t hmac_start(void* state) {
  auto* st = static_cast<hmac_state_t*>(state);
  // Restoring the saved digest avoids hashing the pad again for each message, and discards
  // whatever an unfinished message left in `work`.
  if (!st->keyed || EVP_MD_CTX_copy_ex(st->work, st->inner) != 1) return SRTP_STATUS_TAG_MISMATCH;
  return SRTP_STATUS_OK;
}

[[nodiscard]] srtp_status_t hmac_update(void* state, const uint8_t* msg, int32_t len) {
  auto* st = static_cast<hmac_state_t*>(state);
  if (len < 0) return SRTP_STATUS_BAD_ARG;
  // A zero length skips the digest call, so `msg` is not read in that case.
  if (len > 0 && EVP_DigestUpdate(st->work, msg, static_cast<std::size_t>(len)) != 1) return SRTP_STATUS_FAIL;
  return SRTP_STATUS_OK;
}

// Absorbs the last piece of the message, finishes the inner hash, and runs the outer hash over it
// in the same context. Afterwards `work` is finalized, so the next message must begin with start.
[[nodiscard]] srtp_status_t hmac_compute(const hmac_type& t, void* state, const uint8_t* msg, int32_t len,
                                         int32_t tag_len, uint8_t* out) {
  auto* st = static_cast<hmac_state_t*>(state);
  srtp_debug_trace(srtp_mod_hmac, "%s: %s:\n", t.compute_name);
  if (tag_len < 0 || tag_len > st->digest_len || len < 0) return SRTP_STATUS_BAD_ARG;
  uint8_t hash[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  // The order matters: the inner digest has to be in `hash` before `work` is overwritten by the
  // outer state. Reusing `hash` for the final result works because the inner digest has been
  // absorbed by then.
  bool ok = (len == 0 || EVP_DigestUpdate(st->work, msg, static_cast<std::size_t>(len)) == 1) &&
            EVP_DigestFinal_ex(st->work, hash, &n) == 1 && EVP_MD_CTX_copy_ex(st->work, st->outer) == 1 &&
            EVP_DigestUpdate(st->work, hash, n) == 1 && EVP_DigestFinal_ex(st->work, hash, &n) == 1;
  // A shorter tag is the leading part of the full one: tag_len 10 with SHA-1 takes the first 10 of
  // 20 bytes. On failure `out` is left untouched.
  if (ok) memcpy(out, hash, static_cast<std::size_t>(tag_len));
  bytes_wipe(hash, sizeof hash);
  return ok ? SRTP_STATUS_OK : SRTP_STATUS_FAIL;
}

// Self-test data: SHA-1 is RFC 2202 test case 1 (20 bytes of 0x0b, "Hi
// There"); the SHA-2 types use a key of their digest size of 0x0b over the
// same data, with the tags of this 64-byte-pad construction.
constexpr uint8_t kKey0b[64] = {
    0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b,
    0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b,
    0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b,
    0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b};
constexpr uint8_t kHiThere[8] = {'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'};
constexpr uint8_t kTagSha1[20] = {0xb6, 0x17, 0x31, 0x86, 0x55, 0x05, 0x72, 0x64, 0xe2, 0x8b,
                                  0xc0, 0xb6, 0xfb, 0x37, 0x8c, 0x8e, 0xf1, 0x46, 0xbe, 0x00};
constexpr uint8_t kTagSha224[28] = {0x1a, 0xbb, 0xc7, 0xc4, 0x2c, 0xf4, 0xca, 0x9f, 0x9d, 0x7b,
                                    0x62, 0x45, 0x64, 0xcb, 0x72, 0xd7, 0xb0, 0x94, 0x5e, 0xa0,
                                    0xa6, 0x15, 0x09, 0x59, 0x04, 0xa0, 0xfd, 0x34};
constexpr uint8_t kTagSha256[32] = {0x19, 0x8a, 0x60, 0x7e, 0xb4, 0x4b, 0xfb, 0xc6, 0x99, 0x03, 0xa0,
                                    0xf1, 0xcf, 0x2b, 0xbd, 0xc5, 0xba, 0x0a, 0xa3, 0xf3, 0xd9, 0xae,
                                    0x3c, 0x1c, 0x7a, 0x3b, 0x16, 0x96, 0xa0, 0xb6, 0x8c, 0xf7};
constexpr uint8_t kTagSha384[48] = {0x0d, 0x93, 0x4e, 0x47, 0x5e, 0xb1, 0xea, 0x8c, 0x8a, 0xe5, 0xb8, 0x80,
                                    0x76, 0x9b, 0x6f, 0x39, 0x2e, 0x43, 0x19, 0xd3, 0xd0, 0x4c, 0xda, 0xf3,
                                    0x4f, 0xf7, 0x40, 0xd2, 0x0d, 0x75, 0x01, 0xe8, 0x7c, 0x64, 0xb2, 0xc6,
                                    0xcc, 0xe8, 0x8b, 0x90, 0xec, 0x11, 0x71, 0x56, 0x62, 0x9f, 0xa0, 0xe5};
constexpr uint8_t kTagSha512[64] = {
    0x5c, 0x46, 0x9a, 0x85, 0x39, 0xc1, 0x5d, 0x3f, 0x9a, 0xa2, 0x5f, 0xb1, 0x73, 0x9b, 0xe2, 0xd9,
    0x40, 0xb3, 0xa4, 0x98, 0x77, 0x14, 0x23, 0xee, 0x6f, 0xed, 0x9c, 0x10, 0x1c, 0x8d, 0xc6, 0x15,
    0x07, 0x3e, 0x18, 0x7b, 0x26, 0x3b, 0x43, 0x92, 0xce, 0x8a, 0x6d, 0x3c, 0x7b, 0xd3, 0x67, 0x85,
    0x97, 0xbc, 0x3a, 0xb5, 0x59, 0x03, 0xdc, 0x67, 0x7c, 0x26, 0x2d, 0x29, 0x78, 0x21, 0x33, 0x79};

// Each type has a single case, so `next` is null. The key length equals the digest size, the
// longest key hmac_alloc accepts.
const srtp_auth_vector_t kCaseSha1 = {20, kKey0b, 8, kHiThere, 20, kTagSha1, nullptr};
const srtp_auth_vector_t kCaseSha224 = {28, kKey0b, 8, kHiThere, 28, kTagSha224, nullptr};
const srtp_auth_vector_t kCaseSha256 = {32, kKey0b, 8, kHiThere, 32, kTagSha256, nullptr};
const srtp_auth_vector_t kCaseSha384 = {48, kKey0b, 8, kHiThere, 48, kTagSha384, nullptr};
const srtp_auth_vector_t kCaseSha512 = {64, kKey0b, 8, kHiThere, 64, kTagSha512, nullptr};

// The operations in a type record receive no pointer to the record itself, so alloc and compute
// need one function per type that supplies the matching hmac_type. The record's address can be
// taken here because the header declares it before its definition below.
#define SRTP_HMAC_TYPE(sfx, dlen, record)                                                                           \
  const hmac_type kType_##sfx = {&(record), md_##sfx, dlen, "hmac_" #sfx "_compute"};                               \
  srtp_status_t alloc_##sfx(srtp_auth_t** out, int32_t k, int32_t o) { return hmac_alloc(kType_##sfx, out, k, o); } \
  srtp_status_t compute_##sfx(void* s, const uint8_t* m, int32_t l, int32_t t, uint8_t* out) {                      \
    return hmac_compute(kType_##sfx, s, m, l, t, out);                                                              \
  }

// This line defines kType_sha1, alloc_sha1 and compute_sha1. The digest length must match the
// digest md_sha1 returns, because it bounds both key and tag lengths.
SRTP_HMAC_TYPE(sha1, 20, srtp_hmac_sha1)
SRTP_HMAC_TYPE(sha224, 28, srtp_hmac_sha224)
SRTP_HMAC_TYPE(sha256, 32, srtp_hmac_sha256)
SRTP_HMAC_TYPE(sha384, 48, srtp_hmac_sha384)
SRTP_HMAC_TYPE(sha512, 64, srtp_hmac_sha512)
#undef SRTP_HMAC_TYPE

}  // namespace

// The initializers are positional and must follow the field order of srtp_auth_kind_t. The 0 is
// the count of live objects, raised by hmac_alloc and lowered by hmac_dealloc.
srtp_auth_kind_t srtp_hmac_sha1 = {
    alloc_sha1, hmac_dealloc, hmac_init, compute_sha1, hmac_update, hmac_start,
    "hmac sha-1 authentication function", 0, &kCaseSha1, &srtp_mod_hmac, SRTP_HMAC_SHA1,
};
srtp_auth_kind_t srtp_hmac_sha224 = {
    alloc_sha224, hmac_dealloc, hmac_init, compute_sha224, hmac_update, hmac_start,
    "hmac sha-224 authentication function", 0, &kCaseSha224, &srtp_mod_hmac, SRTP_HMAC_SHA224,
};
srtp_auth_kind_t srtp_hmac_sha256 = {
    alloc_sha256, hmac_dealloc, hmac_init, compute_sha256, hmac_update, hmac_start,
    "hmac sha-256 authentication function", 0, &kCaseSha256, &srtp_mod_hmac, SRTP_HMAC_SHA256,
};
srtp_auth_kind_t srtp_hmac_sha384 = {
    alloc_sha384, hmac_dealloc, hmac_init, compute_sha384, hmac_update, hmac_start,
    "hmac sha-384 authentication function", 0, &kCaseSha384, &srtp_mod_hmac, SRTP_HMAC_SHA384,
};
srtp_auth_kind_t srtp_hmac_sha512 = {
    alloc_sha512, hmac_dealloc, hmac_init, compute_sha512, hmac_update, hmac_start,
    "hmac sha-512 authentication function", 0, &kCaseSha512, &srtp_mod_hmac, SRTP_HMAC_SHA512,
};
