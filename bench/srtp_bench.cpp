// Per-packet cost of the SRTP engine next to raw OpenSSL doing the same
// crypto on the same bytes in the same run. The raw figures are the floor;
// the engine should stay within 1.15 x of them.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tulo/srtp/srtp_kernel.h"
#include "tulo/srtp/srtp_protect.h"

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

// A set-up or tear-down step that fails leaves no figure worth reading.
void must(srtp_status_t st, const char* what) {
  if (st == SRTP_STATUS_OK) return;
  fprintf(stderr, "srtp_bench: %s failed: status %u\n", what, st);
  abort();
}

struct Kernel {
  Kernel() { must(srtp_kernel_start(), "srtp_kernel_start"); }
  ~Kernel() { must(srtp_kernel_stop(), "srtp_kernel_stop"); }
};

// Per-packet figures every benchmark reports, from the allocation count
// taken before its loop.
void report(benchmark::State& state, uint64_t before) {
  if (g_hooks)
    state.counters["ossl_allocs_per_pkt"] = benchmark::Counter(static_cast<double>(g_ossl_allocs.load() - before) /
                                                               static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}

// Raw OpenSSL: AES-128-CTR over the payload, then HMAC-SHA1 over header,
// payload and a zero ROC, 80-bit tag after the payload.
struct RawCtrHmac {
  EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* mac = EVP_MAC_CTX_new(hmac);
  RawCtrHmac() {
    EVP_EncryptInit_ex2(ctx, aes, kKey, nullptr, nullptr);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA1"), 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_init(mac, kAuthKey, sizeof kAuthKey, params);
  }
  ~RawCtrHmac() {
    EVP_MAC_CTX_free(mac);
    EVP_MAC_free(hmac);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(aes);
  }
  RawCtrHmac(const RawCtrHmac&) = delete;
  RawCtrHmac& operator=(const RawCtrHmac&) = delete;
  void protect(uint8_t* pkt, const uint8_t* iv) {
    static const uint8_t roc[4] = {};
    uint8_t tag[20];
    int n = 0;
    size_t tn = 0;
    EVP_EncryptInit_ex2(ctx, nullptr, nullptr, iv, nullptr);
    EVP_EncryptUpdate(ctx, pkt + kHeader, &n, pkt + kHeader, static_cast<int>(kPayload));
    EVP_MAC_init(mac, nullptr, 0, nullptr);
    EVP_MAC_update(mac, pkt, kHeader + kPayload);
    EVP_MAC_update(mac, roc, 4);
    EVP_MAC_final(mac, tag, &tn, sizeof tag);
    memcpy(pkt + kHeader + kPayload, tag, 10);
  }
};

// Raw OpenSSL: AES-128-GCM over the payload with the header as AAD, 16-byte
// tag after the payload.
struct RawGcm {
  EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  RawGcm() { EVP_CipherInit_ex2(ctx, gcm, kKey, nullptr, 1, nullptr); }
  ~RawGcm() {
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(gcm);
  }
  RawGcm(const RawGcm&) = delete;
  RawGcm& operator=(const RawGcm&) = delete;
  void protect(uint8_t* pkt, const uint8_t* iv) {
    uint8_t unused[16];
    int n = 0;
    EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv, 1, nullptr);
    EVP_CipherUpdate(ctx, nullptr, &n, pkt, kHeader);
    EVP_CipherUpdate(ctx, pkt + kHeader, &n, pkt + kHeader, static_cast<int>(kPayload));
    EVP_CipherFinal_ex(ctx, unused, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, pkt + kHeader + kPayload);
  }
};

// Each protect round starts from a fresh copy of the plain packet with the
// next sequence number.
void next_packet(std::vector<uint8_t>& pkt, const std::vector<uint8_t>& plain, uint16_t& seq) {
  memcpy(pkt.data(), plain.data(), plain.size());
  ++seq;
  pkt[2] = static_cast<uint8_t>(seq >> 8);
  pkt[3] = static_cast<uint8_t>(seq);
}

// The raw floor of the kernel benchmarks: one packet transformed in place,
// the IV byte at ctr_at counting up.
template <class Raw>
void raw_crypto_bench(benchmark::State& state, size_t trailer, size_t ctr_at) {
  Raw raw;
  std::vector<uint8_t> pkt(kHeader + kPayload + trailer, 0x33);
  uint8_t iv[16] = {};
  uint64_t before = g_ossl_allocs.load();
  for (auto _ : state) {
    ++iv[ctr_at];
    raw.protect(pkt.data(), iv);
    benchmark::DoNotOptimize(pkt.data());
  }
  report(state, before);
}

// The raw floor of protect_bench: a fresh copy per packet, the sequence
// number placed in the IV at seq_at.
template <class Raw>
void raw_protect_bench(benchmark::State& state, size_t seq_at) {
  Raw raw;
  std::vector<uint8_t> plain(kHeader + kPayload, 0x33);
  std::vector<uint8_t> pkt(kHeader + kPayload + SRTP_MAX_TRAILER_LEN);
  uint8_t iv[16] = {};
  uint16_t seq = 0;
  uint64_t before = g_ossl_allocs.load();
  for (auto _ : state) {
    next_packet(pkt, plain, seq);
    iv[seq_at] = pkt[2];
    iv[seq_at + 1] = pkt[3];
    raw.protect(pkt.data(), iv);
    benchmark::DoNotOptimize(pkt.data());
  }
  report(state, before);
}

// AES-128 counter mode over the payload, then HMAC-SHA1 over header,
// payload and ROC, 80-bit tag: the kernel objects.
void BM_KernelAesCmHmacSha1_80(benchmark::State& state) {
  Kernel k;
  srtp_cipher_t* c = nullptr;
  srtp_auth_t* a = nullptr;
  must(srtp_kernel_new_cipher(SRTP_AES_ICM_128, &c, 30, 0), "srtp_kernel_new_cipher");
  must(srtp_kernel_new_auth(SRTP_HMAC_SHA1, &a, 20, 10), "srtp_kernel_new_auth");
  must(srtp_cipher_init(c, kKey), "srtp_cipher_init");
  must(srtp_auth_init(a, kAuthKey), "srtp_auth_init");
  std::vector<uint8_t> pkt(kHeader + kPayload + 10, 0x33);
  uint8_t iv[16] = {};
  const uint8_t roc[4] = {};
  uint64_t before = g_ossl_allocs.load();
  for (auto _ : state) {
    ++iv[15];
    uint32_t len = kPayload;
    must(srtp_cipher_set_iv(c, iv, SRTP_DIR_ENCRYPT), "srtp_cipher_set_iv");
    must(srtp_cipher_encrypt(c, pkt.data() + kHeader, &len), "srtp_cipher_encrypt");
    must(srtp_auth_start(a), "srtp_auth_start");
    must(srtp_auth_update(a, pkt.data(), static_cast<int32_t>(kHeader + kPayload)), "srtp_auth_update");
    must(srtp_auth_compute(a, roc, 4, pkt.data() + kHeader + kPayload), "srtp_auth_compute");
    benchmark::DoNotOptimize(pkt.data());
  }
  report(state, before);
  must(srtp_cipher_dealloc(c), "srtp_cipher_dealloc");
  must(srtp_auth_dealloc(a), "srtp_auth_dealloc");
}
BENCHMARK(BM_KernelAesCmHmacSha1_80);

void BM_RawOpensslAesCmHmacSha1_80(benchmark::State& state) { raw_crypto_bench<RawCtrHmac>(state, 10, 15); }
BENCHMARK(BM_RawOpensslAesCmHmacSha1_80);

// AES-128-GCM over the payload with the header as AAD and a 16-byte tag.
void BM_KernelAesGcm128(benchmark::State& state) {
  Kernel k;
  srtp_cipher_t* c = nullptr;
  must(srtp_kernel_new_cipher(SRTP_AES_GCM_128, &c, 28, 16), "srtp_kernel_new_cipher");
  must(srtp_cipher_init(c, kKey), "srtp_cipher_init");
  std::vector<uint8_t> pkt(kHeader + kPayload + 16, 0x33);
  uint8_t iv[16] = {};
  uint64_t before = g_ossl_allocs.load();
  for (auto _ : state) {
    ++iv[11];
    uint32_t len = kPayload, tlen = 0;
    must(srtp_cipher_set_iv(c, iv, SRTP_DIR_ENCRYPT), "srtp_cipher_set_iv");
    must(srtp_cipher_set_aad(c, pkt.data(), kHeader), "srtp_cipher_set_aad");
    must(srtp_cipher_encrypt(c, pkt.data() + kHeader, &len), "srtp_cipher_encrypt");
    must(srtp_cipher_get_tag(c, pkt.data() + kHeader + kPayload, &tlen), "srtp_cipher_get_tag");
    benchmark::DoNotOptimize(pkt.data());
  }
  report(state, before);
  must(srtp_cipher_dealloc(c), "srtp_cipher_dealloc");
}
BENCHMARK(BM_KernelAesGcm128);

void BM_RawOpensslAesGcm128(benchmark::State& state) { raw_crypto_bench<RawGcm>(state, 16, 11); }
BENCHMARK(BM_RawOpensslAesGcm128);

// A session with one stream for SSRC 0x11223344 under the wrapper's window
// (32767) and resend setting.
srtp_session_t* bench_session(void (*setter)(srtp_crypto_choice_t*)) {
  srtp_session_t* s = nullptr;
  must(srtp_create(&s, nullptr), "srtp_create");
  srtp_stream_policy_t p{};
  p.ssrc = {SSRC_KIND_SPECIFIC, 0x11223344};
  setter(&p.rtp);
  setter(&p.rtcp);
  p.key = kKey;
  p.window_size = 32767;
  p.allow_resend = 1;
  must(srtp_add_stream(s, &p), "srtp_add_stream");
  return s;
}

// The plain RTP packet of the protect and unprotect benchmarks.
std::vector<uint8_t> plain_packet() {
  std::vector<uint8_t> plain(kHeader + kPayload, 0x33);
  const uint8_t hdr[12] = {0x80, 0x60, 0, 0, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44};
  memcpy(plain.data(), hdr, sizeof hdr);
  return plain;
}

// The next packet to protect: a fresh copy with the next sequence number
// and timestamp.
void next_rtp(std::vector<uint8_t>& pkt, const std::vector<uint8_t>& plain, uint16_t& seq, uint32_t& ts) {
  next_packet(pkt, plain, seq);
  ts += 3000;
  pkt[4] = static_cast<uint8_t>(ts >> 24);
  pkt[5] = static_cast<uint8_t>(ts >> 16);
  pkt[6] = static_cast<uint8_t>(ts >> 8);
  pkt[7] = static_cast<uint8_t>(ts);
}

// srtp_protect of a 1200-byte RTP payload; each packet is a fresh copy with
// the next sequence number. The raw figures below copy and transform the
// same bytes with OpenSSL alone.
void protect_bench(benchmark::State& state, void (*setter)(srtp_crypto_choice_t*)) {
  must(srtp_init(), "srtp_init");
  srtp_session_t* s = bench_session(setter);
  const std::vector<uint8_t> plain = plain_packet();
  std::vector<uint8_t> pkt(kHeader + kPayload + SRTP_MAX_TRAILER_LEN);
  uint16_t seq = 0;
  uint32_t ts = 0;
  uint64_t before = g_ossl_allocs.load();
  for (auto _ : state) {
    next_rtp(pkt, plain, seq, ts);
    auto len = static_cast<int32_t>(plain.size());
    if (srtp_protect(s, pkt.data(), &len) != SRTP_STATUS_OK) state.SkipWithError("srtp_protect failed");
    benchmark::DoNotOptimize(pkt.data());
  }
  report(state, before);
  must(srtp_dealloc(s), "srtp_dealloc");
  must(srtp_shutdown(), "srtp_shutdown");
}

// srtp_unprotect of the packets protect_bench makes, on a second session
// with the same key: batches of packets are protected with the timer
// stopped, then each is unprotected in place (replay check, tag check,
// decryption). Its floor is the raw protect figure (the same crypto).
void unprotect_bench(benchmark::State& state, void (*setter)(srtp_crypto_choice_t*)) {
  constexpr int64_t kBatch = 256;
  must(srtp_init(), "srtp_init");
  srtp_session_t* tx = bench_session(setter);
  srtp_session_t* rx = bench_session(setter);
  const std::vector<uint8_t> plain = plain_packet();
  const size_t room = kHeader + kPayload + SRTP_MAX_TRAILER_LEN;
  std::vector<uint8_t> batch(room * kBatch);
  std::vector<int32_t> lens(kBatch);
  std::vector<uint8_t> pkt(room);
  uint16_t seq = 0;
  uint32_t ts = 0;
  uint64_t allocs = 0;
  while (state.KeepRunningBatch(kBatch)) {
    state.PauseTiming();
    for (int64_t i = 0; i < kBatch; i++) {
      next_rtp(pkt, plain, seq, ts);
      lens[i] = static_cast<int32_t>(plain.size());
      if (srtp_protect(tx, pkt.data(), &lens[i]) != SRTP_STATUS_OK) state.SkipWithError("srtp_protect failed");
      memcpy(&batch[i * room], pkt.data(), room);
    }
    const uint64_t before = g_ossl_allocs.load();
    state.ResumeTiming();
    for (int64_t i = 0; i < kBatch; i++) {
      if (srtp_unprotect(rx, &batch[i * room], &lens[i]) != SRTP_STATUS_OK) {
        state.SkipWithError("srtp_unprotect failed");
      }
      benchmark::DoNotOptimize(batch.data());
    }
    allocs += g_ossl_allocs.load() - before;
  }
  if (g_hooks)
    state.counters["ossl_allocs_per_pkt"] =
        benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
  must(srtp_dealloc(rx), "srtp_dealloc");
  must(srtp_dealloc(tx), "srtp_dealloc");
  must(srtp_shutdown(), "srtp_shutdown");
}

void BM_SrtpProtectAesCm128HmacSha1_80(benchmark::State& state) { protect_bench(state, srtp_choice_rtp_default); }
BENCHMARK(BM_SrtpProtectAesCm128HmacSha1_80);

void BM_SrtpUnprotectAesCm128HmacSha1_80(benchmark::State& state) { unprotect_bench(state, srtp_choice_rtp_default); }
BENCHMARK(BM_SrtpUnprotectAesCm128HmacSha1_80);

void BM_RawProtectAesCm128HmacSha1_80(benchmark::State& state) { raw_protect_bench<RawCtrHmac>(state, 12); }
BENCHMARK(BM_RawProtectAesCm128HmacSha1_80);

void BM_SrtpProtectAeadAes128Gcm(benchmark::State& state) { protect_bench(state, srtp_choice_aes128_gcm_16); }
BENCHMARK(BM_SrtpProtectAeadAes128Gcm);

void BM_SrtpUnprotectAeadAes128Gcm(benchmark::State& state) { unprotect_bench(state, srtp_choice_aes128_gcm_16); }
BENCHMARK(BM_SrtpUnprotectAeadAes128Gcm);

void BM_RawProtectAeadAes128Gcm(benchmark::State& state) { raw_protect_bench<RawGcm>(state, 10); }
BENCHMARK(BM_RawProtectAeadAes128Gcm);

}  // namespace
