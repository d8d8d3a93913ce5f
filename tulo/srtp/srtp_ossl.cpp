/*
 * Fetches the OpenSSL ciphers and digests on the first call and hands out the same table
 * afterwards. The function-local static makes concurrent first callers wait for one
 * initialisation; a fetch that failed stays null for the whole process.
 */
#include "tulo/srtp/srtp_ossl.h"

const srtp_ossl_algs_t& srtp_ossl_algs() {
  static const srtp_ossl_algs_t algs = [] {
    srtp_ossl_algs_t a{};
    a.aes_128_ctr = EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr);
    a.aes_192_ctr = EVP_CIPHER_fetch(nullptr, "AES-192-CTR", nullptr);
    a.aes_256_ctr = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
    a.aes_128_gcm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    a.aes_256_gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    a.sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    a.sha224 = EVP_MD_fetch(nullptr, "SHA2-224", nullptr);
    a.sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    a.sha384 = EVP_MD_fetch(nullptr, "SHA2-384", nullptr);
    a.sha512 = EVP_MD_fetch(nullptr, "SHA2-512", nullptr);
    return a;
  }();
  return algs;
}
