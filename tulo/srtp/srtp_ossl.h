// OpenSSL algorithms of the engine, fetched once per process. Contexts hold
// their own reference, so these are never freed.
#pragma once

#include <openssl/evp.h>

#include <cstring>

#include "tulo/srtp/srtp_cipher.h"
#include "tulo/srtp/srtp_datatypes.h"

struct srtp_ossl_algs_t {
  EVP_CIPHER* aes_128_ctr;
  EVP_CIPHER* aes_192_ctr;
  EVP_CIPHER* aes_256_ctr;
  EVP_CIPHER* aes_128_gcm;
  EVP_CIPHER* aes_256_gcm;
  EVP_MD* sha1;
  EVP_MD* sha224;
  EVP_MD* sha256;
  EVP_MD* sha384;
  EVP_MD* sha512;
};

// Thread-safe; a member is null when the provider lacks the algorithm.
const srtp_ossl_algs_t& srtp_ossl_algs();

// Cipher blocks of the OpenSSL kinds are a struct of `srtp_cipher_t obj`
// followed by its state `st`, whose `ctx` is the block's EVP context.

// A zeroed block with a fresh context, counted against kind and handed out
// in *out; null when memory runs out. The caller fills in the rest of st.
template <class Block>
Block* srtp_ossl_cipher_new(srtp_cipher_t** out, srtp_cipher_kind_t* kind, int32_t key_len, int32_t algorithm) {
  auto* b = static_cast<Block*>(srtp_mem_alloc(sizeof(Block)));
  if (b == nullptr) return nullptr;
  memset(b, 0, sizeof *b);
  b->st.ctx = EVP_CIPHER_CTX_new();
  if (b->st.ctx == nullptr) {
    srtp_mem_free(b);
    return nullptr;
  }
  b->obj.type = kind;
  b->obj.state = &b->st;
  b->obj.key_len = key_len;
  b->obj.algorithm = algorithm;
  kind->ref_count.fetch_add(1);
  *out = &b->obj;
  return b;
}

// Frees the context, wipes and frees the block; kind is the one it was
// counted against (null: not a block of this kind).
template <class Block>
[[nodiscard]] srtp_status_t srtp_ossl_cipher_free(Block* b, srtp_cipher_kind_t* kind) {
  if (kind == nullptr) return SRTP_STATUS_FREE_FAIL;
  EVP_CIPHER_CTX_free(b->st.ctx);
  bytes_wipe(b, sizeof *b);
  srtp_mem_free(b);
  kind->ref_count.fetch_sub(1);
  return SRTP_STATUS_OK;
}
