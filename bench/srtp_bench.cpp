// Per-packet cost of the SRTP engine next to raw OpenSSL doing the same
// crypto on the same bytes in the same run. The raw figures are the floor;
// the engine should stay within 1.15 x of them.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tulo/srtp/srtp_kernel.h"

namespace {

// OpenSSL allocations, counted through its allocator hooks (installed
// before libcrypto allocates anything).
std::atomic<uint64_t> g_ossl_allocs{0};
void* count_malloc(size_t n, const char*, int) {
  g_ossl_allocs.fetch_add(1, std::memory_order_relaxed);
  return malloc(n);
}
void* count_realloc(void* p, size_t n, const char*, int) {
  g_ossl_allocs.fetch_add(1, std::memory_order_relaxed);
  return realloc(p, n);
}
void count_free(void* p, const char*, int) { free(p); }
const bool g_hooks = CRYPTO_set_mem_functions(count_malloc, count_realloc, count_free) == 1;

constexpr size_t kPayload = 1200;
constexpr size_t kHeader = 12;

const uint8_t kKey[46] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88,
                          0x09, 0xcf, 0x4f, 0x3c, 0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7,
                          0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
const uint8_t kAuthKey[20] = {0xce, 0xbe, 0x32, 0x1f, 0x6f, 0xf7, 0x71, 0x6b, 0x6f, 0xd4,
                              0xab, 0x49, 0xaf, 0x25, 0x6a, 0x15, 0x6d, 0x38, 0xba, 0xa4};

struct Kernel {
  Kernel() { srtp_kernel_start(); }
  ~Kernel() { srtp_kernel_stop(); }
};

void alloc_counter(benchmark::State& state, uint64_t before) {
  if (!g_hooks) return;
  state.counters["ossl_allocs_per_pkt"] =
      benchmark::Counter(static_cast<double>(g_ossl_allocs.load() - before) / static_cast<double>(state.iterations()));
}

// AES-128 counter mode over the payload, then HMAC-SHA1 over header,
// payload and ROC, 80-bit tag: the kernel objects.
void BM_KernelAesCmHmacSha1_80(benchmark::State& state) {
  Kernel k;
  srtp_cipher_t* c = nullptr;
  srtp_auth_t* a = nullptr;
  srtp_kernel_new_cipher(SRTP_AES_ICM_128, &c, 30, 0);
  srtp_kernel_new_auth(SRTP_HMAC_SHA1, &a, 20, 10);
  srtp_cipher_init(c, kKey);
  srtp_auth_init(a, kAuthKey);
  std::vector<uint8_t> pkt(kHeader + kPayload + 10, 0x33);
  uint8_t iv[16] = {};
  const uint8_t roc[4] = {};
  uint64_t before = g_ossl_allocs.load();
  for (auto _ : state) {
    ++iv[15];
    uint32_t len = kPayload;
    srtp_cipher_set_iv(c, iv, SRTP_DIR_ENCRYPT);
    srtp_cipher_encrypt(c, pkt.data() + kHeader, &len);
    srtp_auth_start(a);
    srtp_auth_update(a, pkt.data(), static_cast<int32_t>(kHeader + kPayload));
    srtp_auth_compute(a, roc, 4, pkt.data() + kHeader + kPayload);
    benchmark::DoNotOptimize(pkt.data());
  }
  alloc_counter(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
  srtp_cipher_dealloc(c);
  srtp_auth_dealloc(a);
}
BENCHMARK(BM_KernelAesCmHmacSha1_80);

void BM_RawOpensslAesCmHmacSha1_80(benchmark::State& state) {
  EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex2(ctx, aes, kKey, nullptr, nullptr);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* mac = EVP_MAC_CTX_new(hmac);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA1"), 0),
                         OSSL_PARAM_construct_end()};
  EVP_MAC_init(mac, kAuthKey, sizeof kAuthKey, params);
  std::vector<uint8_t> pkt(kHeader + kPayload + 10, 0x33);
  uint8_t iv[16] = {}, tag[20];
  const uint8_t roc[4] = {};
  uint64_t before = g_ossl_allocs.load();
  for (auto _ : state) {
    ++iv[15];
    int n = 0;
    size_t tn = 0;
    EVP_EncryptInit_ex2(ctx, nullptr, nullptr, iv, nullptr);
    EVP_EncryptUpdate(ctx, pkt.data() + kHeader, &n, pkt.data() + kHeader, static_cast<int>(kPayload));
    EVP_MAC_init(mac, nullptr, 0, nullptr);
    EVP_MAC_update(mac, pkt.data(), kHeader + kPayload);
    EVP_MAC_update(mac, roc, 4);
    EVP_MAC_final(mac, tag, &tn, sizeof tag);
    memcpy(pkt.data() + kHeader + kPayload, tag, 10);
    benchmark::DoNotOptimize(pkt.data());
  }
  alloc_counter(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
  EVP_MAC_CTX_free(mac);
  EVP_MAC_free(hmac);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(aes);
}
BENCHMARK(BM_RawOpensslAesCmHmacSha1_80);

// AES-128-GCM over the payload with the header as AAD and a 16-byte tag.
void BM_KernelAesGcm128(benchmark::State& state) {
  Kernel k;
  srtp_cipher_t* c = nullptr;
  srtp_kernel_new_cipher(SRTP_AES_GCM_128, &c, 28, 16);
  srtp_cipher_init(c, kKey);
  std::vector<uint8_t> pkt(kHeader + kPayload + 16, 0x33);
  uint8_t iv[16] = {};
  uint64_t before = g_ossl_allocs.load();
  for (auto _ : state) {
    ++iv[11];
    uint32_t len = kPayload, tlen = 0;
    srtp_cipher_set_iv(c, iv, SRTP_DIR_ENCRYPT);
    srtp_cipher_set_aad(c, pkt.data(), kHeader);
    srtp_cipher_encrypt(c, pkt.data() + kHeader, &len);
    srtp_cipher_get_tag(c, pkt.data() + kHeader + kPayload, &tlen);
    benchmark::DoNotOptimize(pkt.data());
  }
  alloc_counter(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
  srtp_cipher_dealloc(c);
}
BENCHMARK(BM_KernelAesGcm128);

void BM_RawOpensslAesGcm128(benchmark::State& state) {
  EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex2(ctx, gcm, kKey, nullptr, 1, nullptr);
  std::vector<uint8_t> pkt(kHeader + kPayload + 16, 0x33);
  uint8_t iv[16] = {}, unused[16];
  uint64_t before = g_ossl_allocs.load();
  for (auto _ : state) {
    ++iv[11];
    int n = 0;
    EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv, 1, nullptr);
    EVP_CipherUpdate(ctx, nullptr, &n, pkt.data(), kHeader);
    EVP_CipherUpdate(ctx, pkt.data() + kHeader, &n, pkt.data() + kHeader, static_cast<int>(kPayload));
    EVP_CipherFinal_ex(ctx, unused, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, pkt.data() + kHeader + kPayload);
    benchmark::DoNotOptimize(pkt.data());
  }
  alloc_counter(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(gcm);
}
BENCHMARK(BM_RawOpensslAesGcm128);

}  // namespace
