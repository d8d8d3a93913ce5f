// OpenSSL algorithms of the engine, fetched once per process. Contexts hold
// their own reference, so these are never freed.
#pragma once

#include <openssl/evp.h>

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
