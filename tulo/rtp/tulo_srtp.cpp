/*
 * Protects and unprotects RTP and RTCP packets in their own buffers through one engine session per
 * wrapper. The normal order is init, create, packets, destroy, fin: create turns numeric choices
 * into a stream policy, and the first packet that needs protection fetches the master key and adds
 * the stream. Destroy removes that stream, which must happen before create accepts another policy.
 * Once a wrapper is in use, its session, its bl_added flag and its failure timers change under its
 * mutex. A request's result starts at -1 and becomes 1 when the call has an answer, so an early
 * return reports failure.
 */
#include "tulo/rtp/tulo_srtp.h"

#include <arpa/inet.h>

#include <cinttypes>
#include <cstring>
#include <ctime>
#include <new>
#include <span>

#include "tulo/runtime/be_bytes.h"
#include "tulo/runtime/dblog.h"
#include "tulo/srtp/srtp_datatypes.h"
#include "tulo/srtp/srtp_protect.h"

namespace {

constexpr const char* TAG = "TU_SRTP";

// The braces fill the choice by position, so the argument order has to follow the field order of
// srtp_crypto_choice_t.
void set(srtp_crypto_choice_t* p, uint32_t cipher, int32_t key_len, uint32_t auth, int32_t auth_key, int32_t tag,
         uint32_t services) {
  *p = {cipher, key_len, auth, auth_key, tag, services};
}

// Authentication choices 1..6: {type, key length, tag length}.
struct auth_row_t {
  uint32_t type;
  int32_t key_len;
  int32_t tag_len;
};
// The index is the authentication choice number. Tag lengths are bytes while the setter names give
// bits: row 3 has 14 bytes, which is the 112 of sha224_112.
constexpr auth_row_t kAuth[TULO_SRTP_AUTH_NUM] = {
    {SRTP_NULL_AUTH, 0, 0},      {SRTP_HMAC_SHA1, 20, 4},    {SRTP_HMAC_SHA1, 20, 10},  {SRTP_HMAC_SHA224, 28, 14},
    {SRTP_HMAC_SHA256, 32, 16}, {SRTP_HMAC_SHA384, 48, 24}, {SRTP_HMAC_SHA512, 64, 32},
};

// The key length stays 30 without a cipher because the authentication key is still derived from
// the master key and salt. A length of 0 on both kinds would make update_key_locked refuse the
// key.
void nocipher(srtp_crypto_choice_t* p, uint32_t a) {
  set(p, SRTP_NULL_CIPHER, 30, kAuth[a].type, kAuth[a].key_len, kAuth[a].tag_len, SEC_SERVICE_AUTH);
}
// The cipher id is the same for both AES sizes, so the key length alone tells them apart: 30 is a
// 16-byte key plus a 14-byte salt, 46 is a 32-byte key plus the same salt.
void cm(srtp_crypto_choice_t* p, int32_t key_len, uint32_t a) {
  set(p, SRTP_AES_ICM_128, key_len, kAuth[a].type, kAuth[a].key_len, kAuth[a].tag_len, SEC_SERVICE_CONF_AUTH);
}

// Row is the cipher choice, column the authentication choice: [2][3] gives AES-256 counter mode
// with a 14-byte SHA-224 tag. Entry [0][0] is null and has to be tested before the call. The GCM
// rows repeat one setter because GCM authenticates by itself, so the column makes no difference
// there. The indices must be range-checked first.
constexpr tulo_srtp_setter_t kTable[TULO_SRTP_CIPHER_NUM][TULO_SRTP_AUTH_NUM] = {
    {nullptr, srtp_choice_nocipher_sha1_32, srtp_choice_nocipher_sha1_80, srtp_choice_nocipher_sha224_112,
     srtp_choice_nocipher_sha256_128, srtp_choice_nocipher_sha384_192, srtp_choice_nocipher_sha512_256},
    {srtp_choice_aes128_cm_noauth, srtp_choice_aes128_cm_sha1_32, srtp_choice_aes128_cm_sha1_80,
     srtp_choice_aes128_cm_sha224_112, srtp_choice_aes128_cm_sha256_128, srtp_choice_aes128_cm_sha384_192,
     srtp_choice_aes128_cm_sha512_256},
    {srtp_choice_aes256_cm_noauth, srtp_choice_aes256_cm_sha1_32, srtp_choice_aes256_cm_sha1_80,
     srtp_choice_aes256_cm_sha224_112, srtp_choice_aes256_cm_sha256_128, srtp_choice_aes256_cm_sha384_192,
     srtp_choice_aes256_cm_sha512_256},
    {srtp_choice_aes128_gcm_16, srtp_choice_aes128_gcm_16, srtp_choice_aes128_gcm_16, srtp_choice_aes128_gcm_16,
     srtp_choice_aes128_gcm_16, srtp_choice_aes128_gcm_16, srtp_choice_aes128_gcm_16},
    {srtp_choice_aes256_gcm_16, srtp_choice_aes256_gcm_16, srtp_choice_aes256_gcm_16, srtp_choice_aes256_gcm_16,
     srtp_choice_aes256_gcm_16, srtp_choice_aes256_gcm_16, srtp_choice_aes256_gcm_16},
};

// The media index and wrapper checks of every operation but init and fin.
[[nodiscard]] bool check_target(const char* func, uint8_t media_id, const tulo_srtp_t* p) {
  if (media_id >= TULO_MEDIA_MAX) {
    dblog_printf(TAG, DBLOG_ERR, "%s: media_id [%u] is wrong", func, media_id);
    return false;
  }
  if (p == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: p_srtp is NULL", func);
    return false;
  }
  return true;
}

// The prologue of every operation but init and fin: the record's result
// preset to failure and its outputs cleared by `clear`, then the media index
// and the wrapper. False: the operation returns -1 at once.
template <typename T, typename... Clear>
[[nodiscard]] bool begin_op(T* d, const char* fn, Clear... clear) {
  // A null record has nowhere to store a result, so the -1 comes from the caller's return
  // statement alone. The clearing runs before the checks, so a refused call does not leave old
  // flags or lengths behind. It does not cover out_len, which keeps the caller's value unless the
  // packet call succeeds.
  if (d == nullptr) return false;
  d->result = -1;
  (clear(d), ...);
  return check_target(fn, d->media_id, d->p_srtp);
}
void clear_dec_out(tulo_srtp_encdec_t* e) {
  e->rejected = 0;
  e->roc_req = 0;
}
void clear_addlen_out(tulo_srtp_addlen_t* a) {
  a->rtp_addlen = 0;
  a->rtcp_addlen = 0;
}

// Either choice is enough: GCM with authentication choice 0 still counts as protected, and only
// the pair (0, 0) does not.
bool choice_protects(uint32_t cipher, uint32_t auth) { return cipher != 0 || auth != 0; }

const srtp_crypto_choice_t& kind_policy(const tulo_srtp_t* p, uint32_t kind) {
  return kind == TULO_SRTP_KIND_RTCP ? p->policy.rtcp : p->policy.rtp;
}

// Bytes that protection adds to an RTP packet: just the tag, for example 16 for cipher 1 with
// authentication 4.
uint32_t rtp_overhead(const tulo_srtp_t* p) {
  return choice_protects(p->rtp_cipher, p->rtp_auth) ? static_cast<uint32_t>(p->policy.rtp.auth_tag_len) : 0;
}
// SRTCP also carries a 4-byte word with the encryption flag and the packet index, so cipher 1 with
// authentication 4 adds 16 + 4 = 20 bytes.
uint32_t rtcp_overhead(const tulo_srtp_t* p) {
  return choice_protects(p->rtcp_cipher, p->rtcp_auth) ? static_cast<uint32_t>(p->policy.rtcp.auth_tag_len) + 4 : 0;
}

int64_t wall_sec() { return static_cast<int64_t>(time(nullptr)); }

// Header fields of a packet for a log line, 0 where the bytes are missing.
struct hdr_fields_t {
  uint32_t ssrc = 0, ts = 0, seq = 0, pt = 0;
};
// The RTP header is not encrypted, so these fields can be read from a packet that failed to
// unprotect. The sequence number, timestamp and SSRC need the 12-byte fixed header. The pt value
// is the whole second byte, unmasked, which for RTCP is the packet type, such as 200 for a sender
// report.
hdr_fields_t hdr_fields(const uint8_t* pkt, uint32_t len) {
  hdr_fields_t f;
  std::span<const uint8_t> b(pkt, len);
  uint16_t seq = 0;
  uint8_t pt = 0;
  if (len >= 12 && tulo::rd_be16(b, 2, &seq) && tulo::rd_be32(b, 4, &f.ts) && tulo::rd_be32(b, 8, &f.ssrc)) f.seq = seq;
  if (len >= 4 && tulo::rd_u8(b, 1, &pt)) f.pt = pt;
  return f;
}

void log_protect_err(const char* func, uint32_t kind, uint8_t media_id, srtp_status_t st, const uint8_t* pkt,
                     uint32_t len) {
  hdr_fields_t f = hdr_fields(pkt, len);
  if (kind == TULO_SRTP_KIND_RTCP)
    dblog_printf(TAG, DBLOG_ERR, "%s[%u]: err_status %u, pt %u, pkt_len %u", func, media_id, st, f.pt, len);
  else
    dblog_printf(TAG, DBLOG_ERR, "%s[%u]: err_status %u, ssrc %u, ts %u, seq %u, pkt_len %u", func, media_id, st,
                 f.ssrc, f.ts, f.seq, len);
}

void log_unprotect_err(const char* func, int32_t level, uint32_t kind, uint8_t media_id, srtp_status_t st,
                       const uint8_t* pkt, uint32_t len) {
  hdr_fields_t f = hdr_fields(pkt, len);
  if (kind == TULO_SRTP_KIND_RTCP)
    dblog_printf(TAG, level, "%s[%u]: SRTCP err_status %u, pt %u, inpkt_size %u", func, media_id, st, f.pt, len);
  else
    dblog_printf(TAG, level, "%s[%u]: SRTP err_status %u, ssrc %u, ts %u, seq %u, inpkt_size %u", func, media_id, st,
                 f.ssrc, f.ts, f.seq, len);
}

// Authentication and replay failures of one kind that last a threshold are
// reported; the stream stays (see the header).
void check_replay_attack(tulo_srtp_t* p, uint8_t media_id, uint32_t kind) {
  // The first failure starts a clock and later ones measure against it. With a threshold of 1000
  // ms, failures at 0, 400 and 1000 ms give one warning at the third, and the next failure starts
  // a new period. A good packet of the same kind clears bl_failing in tulo_srtp_dec, so separated
  // failures do not add up. The caller holds the mutex.
  static constexpr const char* FN = "tulo_srtp_check_replay_attack";
  const char* name = kind == TULO_SRTP_KIND_RTCP ? "SRTCP" : "SRTP";
  tmv now{};
  tmv_get(&now);
  if (p->bl_failing[kind] == 0) {
    p->fail_start[kind] = now;
    p->bl_failing[kind] = 1;
  }
  int32_t elapsed = 0;
  // If the time difference cannot be computed, the threshold counts as reached: the warning goes
  // out and the period starts again instead of hanging on an unusable start time.
  if (tmv_sub_2msec(&now, &p->fail_start[kind], &elapsed) != 1) {
    dblog_printf(TAG, DBLOG_WARNING, "%s[%u]: %s : tmv_sub_2msec error", FN, media_id, name);
    elapsed = static_cast<int32_t>(p->threshold_ms);
  }
  if (elapsed >= static_cast<int32_t>(p->threshold_ms)) {
    dblog_printf(TAG, DBLOG_WARNING, "%s[%u]: %s unprotection is failed for %d msec -> srtp policy kept", FN, media_id,
                 name, static_cast<int32_t>(p->threshold_ms));
    p->bl_failing[kind] = 0;
  }
}

// Removes the policy's stream; the caller holds the mutex.
srtp_status_t remove_stream(tulo_srtp_t* p) {
  // The wrapper keeps the SSRC in host order, while this engine call is given network order.
  if (p->policy.ssrc.type == SSRC_KIND_SPECIFIC) return srtp_remove_stream(p->session, htonl(p->ssrc));
  // An any-SSRC policy lives as the session's template and the streams
  // cloned from it: a fresh session drops them all.
  srtp_session_t* fresh = nullptr;
  // The new session is made before the old one is released, so a failed create leaves the wrapper
  // with its working session and its stream.
  srtp_status_t st = srtp_create(&fresh, nullptr);
  if (st != SRTP_STATUS_OK) return st;
  st = srtp_dealloc(p->session);
  p->session = fresh;
  return st;
}

}  // namespace

void srtp_choice_nocipher_sha1_32(srtp_crypto_choice_t* p) { nocipher(p, 1); }
void srtp_choice_nocipher_sha224_112(srtp_crypto_choice_t* p) { nocipher(p, 3); }
void srtp_choice_nocipher_sha256_128(srtp_crypto_choice_t* p) { nocipher(p, 4); }
void srtp_choice_nocipher_sha384_192(srtp_crypto_choice_t* p) { nocipher(p, 5); }
void srtp_choice_nocipher_sha512_256(srtp_crypto_choice_t* p) { nocipher(p, 6); }
// This one takes its values from the engine's default setter, so a change to kAuth[2] would not
// reach it.
void srtp_choice_aes128_cm_sha1_80(srtp_crypto_choice_t* p) { srtp_choice_rtp_default(p); }
void srtp_choice_aes128_cm_sha224_112(srtp_crypto_choice_t* p) { cm(p, 30, 3); }
void srtp_choice_aes128_cm_sha256_128(srtp_crypto_choice_t* p) { cm(p, 30, 4); }
void srtp_choice_aes128_cm_sha384_192(srtp_crypto_choice_t* p) { cm(p, 30, 5); }
void srtp_choice_aes128_cm_sha512_256(srtp_crypto_choice_t* p) { cm(p, 30, 6); }
void srtp_choice_aes256_cm_sha224_112(srtp_crypto_choice_t* p) { cm(p, 46, 3); }
void srtp_choice_aes256_cm_sha256_128(srtp_crypto_choice_t* p) { cm(p, 46, 4); }
void srtp_choice_aes256_cm_sha384_192(srtp_crypto_choice_t* p) { cm(p, 46, 5); }
void srtp_choice_aes256_cm_sha512_256(srtp_crypto_choice_t* p) { cm(p, 46, 6); }

bool tulo_srtp_is_passthrough(const tulo_srtp_t* p, uint32_t kind) {
  return kind == TULO_SRTP_KIND_RTCP ? !choice_protects(p->rtcp_cipher, p->rtcp_auth)
                                     : !choice_protects(p->rtp_cipher, p->rtp_auth);
}

// Reads the policy rather than the choice numbers, so GCM counts by the service bits its setter
// stored. The answer is false before create, when the policy is still zero, and it outlasts
// destroy, which leaves the policy in place.
bool tulo_srtp_is_authenticated(const tulo_srtp_t* p, uint32_t kind) {
  return (kind_policy(p, kind).services & SEC_SERVICE_AUTH) != 0;
}

int32_t tulo_srtp_init(tulo_srtp_init_t* d) {
  static constexpr const char* FN = "tulo_srtp_init";
  if (d == nullptr) return -1;
  d->p_srtp = nullptr;
  d->result = -1;
  // The empty braces zero the flags, timers and choices. With the choices at (0, 0), both kinds
  // pass through unchanged until tulo_srtp_create sets others.
  auto* p = new (std::nothrow) tulo_srtp_t{};
  if (p == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: can't allocate handler", FN);
    return d->result;
  }
  // Only a counted start is undone by the fin's shutdown.
  srtp_status_t st = srtp_init();
  if (st != SRTP_STATUS_OK) {
    dblog_printf(TAG, DBLOG_ERR, "%s: srtp_init() error. err_status %u", FN, st);
    delete p;
    return d->result;
  }
  st = srtp_create(&p->session, nullptr);
  if (st != SRTP_STATUS_OK) {
    dblog_printf(TAG, DBLOG_ERR, "%s: srtp_create() error. err_status %u", FN, st);
    (void)srtp_shutdown();  // undoes the counted start; the create's failure is what is reported
    delete p;
    return d->result;
  }
  p->usr_cb = d->usr_cb;
  p->usr_ctx = d->usr_ctx;
  // Init has to run on the thread that may call the host, because update_key_locked compares later
  // callers with this id.
  p->host_thread = std::this_thread::get_id();
  p->threshold_ms = TULO_SRTP_FAIL_THRESHOLD_MS;
  // An initial value that a real rollover counter is unlikely to have, so that the first
  // tulo_srtp_set_roc is logged even when it sets 0.
  p->last_roc = 0xFFFFFFFFu;
  dblog_printf(TAG, DBLOG_INFO, "%s:", FN);
  d->p_srtp = p;
  d->result = 1;
  return d->result;
}

// Engine errors are logged but do not stop the teardown: the wrapper is freed and the result is 1.
// Clearing p_srtp makes a second call with the same record return -1. No other thread may still be
// using the wrapper or waiting for its mutex.
int32_t tulo_srtp_fin(tulo_srtp_fin_t* d) {
  if (d == nullptr) return -1;
  tulo_srtp_t* p = d->p_srtp;
  if (p == nullptr) {
    d->result = -1;
    return d->result;
  }
  {
    // The inner block releases the mutex before the delete, since destroying a locked mutex is
    // undefined. The session is released before the library is shut down.
    std::lock_guard<std::mutex> lock(p->mtx);
    srtp_status_t st = srtp_dealloc(p->session);
    if (st != SRTP_STATUS_OK) dblog_printf(TAG, DBLOG_ERR, "%s: srtp_dealloc() error. err_status %u", __func__, st);
    p->session = nullptr;
  }
  dblog_printf(TAG, DBLOG_INFO, "%s: srtp lib shutdown", __func__);
  srtp_status_t st = srtp_shutdown();
  if (st != SRTP_STATUS_OK) dblog_printf(TAG, DBLOG_ERR, "%s: srtp_shutdown() error. err_status %u", __func__, st);
  delete p;
  d->p_srtp = nullptr;
  d->result = 1;
  return d->result;
}

// The checks work on the record and on local choices, so a refused request leaves the wrapper's
// current policy as it was.
int32_t tulo_srtp_create(tulo_srtp_create_t* d) {
  static constexpr const char* FN = "tulo_srtp_set_policy";
  if (!begin_op(d, FN)) return -1;
  tulo_srtp_t* p = d->p_srtp;
  dblog_printf(TAG, DBLOG_INFO,
               "%s[%d]: ssrc %u, rtp_cipher %u, rtp_auth %u, rtcp_cipher %u, rtcp_auth %u, num_pkt_key_chg %" PRIu64,
               FN, d->media_id, d->ssrc, d->rtp_cipher, d->rtp_auth, d->rtcp_cipher, d->rtcp_auth, d->num_pkt_key_chg);
  // These four range checks also guard the kTable lookups below, which index with the values
  // directly: ciphers 0 to 4, authentications 0 to 6.
  if (d->rtp_cipher >= TULO_SRTP_CIPHER_NUM) {
    dblog_printf(TAG, DBLOG_ERR, "%s: rtp_cipher [%u] is wrong", FN, d->rtp_cipher);
    return d->result;
  }
  if (d->rtp_auth >= TULO_SRTP_AUTH_NUM) {
    dblog_printf(TAG, DBLOG_ERR, "%s: rtp_auth [%u] is wrong", FN, d->rtp_auth);
    return d->result;
  }
  if (d->rtcp_cipher >= TULO_SRTP_CIPHER_NUM) {
    dblog_printf(TAG, DBLOG_ERR, "%s: rtcp_cipher [%u] is wrong", FN, d->rtcp_cipher);
    return d->result;
  }
  if (d->rtcp_auth >= TULO_SRTP_AUTH_NUM) {
    dblog_printf(TAG, DBLOG_ERR, "%s: rtcp_auth [%u] is wrong", FN, d->rtcp_auth);
    return d->result;
  }
  // The choices start zeroed because the (0, 0) entry has no setter; an unprotected kind therefore
  // ends up with key length 0 and no services.
  srtp_crypto_choice_t rtp{}, rtcp{};
  if (tulo_srtp_setter_t f = kTable[d->rtp_cipher][d->rtp_auth]) f(&rtp);
  if (tulo_srtp_setter_t f = kTable[d->rtcp_cipher][d->rtcp_auth]) f(&rtcp);
  const bool rtcp_on = choice_protects(d->rtcp_cipher, d->rtcp_auth);
  // SRTCP keys derive from the RTP master key, and SRTCP authentication is
  // mandatory (RFC 3711 3.4): refuse what would key from nothing or send
  // unauthenticated SRTCP.
  if (rtcp_on && !choice_protects(d->rtp_cipher, d->rtp_auth)) {
    dblog_printf(TAG, DBLOG_ERR, "%s: rtcp_cipher [%u] rtcp_auth [%u] need a protected rtp", FN, d->rtcp_cipher,
                 d->rtcp_auth);
    return d->result;
  }
  if (rtcp_on && (rtcp.services & SEC_SERVICE_AUTH) == 0) {
    dblog_printf(TAG, DBLOG_ERR, "%s: rtcp_auth [%u] is wrong: SRTCP needs authentication", FN, d->rtcp_auth);
    return d->result;
  }
  // One master key buffer serves both kinds, so their lengths must agree. RTP with AES-256 counter
  // mode (46) and RTCP with authentication only (30) is refused.
  if (rtcp_on && rtp.cipher_key_len != rtcp.cipher_key_len) {
    dblog_printf(TAG, DBLOG_ERR, "%s: rtp key length %d differs from rtcp key length %d", FN, rtp.cipher_key_len,
                 rtcp.cipher_key_len);
    return d->result;
  }
  std::lock_guard<std::mutex> lock(p->mtx);
  // A keyed stream keeps the policy it was made from until it is destroyed.
  if (p->bl_added != 0) {
    dblog_printf(TAG, DBLOG_ERR, "%s: the stream of ssrc %u is added: destroy it first", FN, p->ssrc);
    return d->result;
  }
  p->policy = {};
  // SSRC 0 means any stream. The policy then has to name a direction, and a value other than 1
  // counts as inbound.
  if (d->ssrc != 0)
    p->policy.ssrc.type = SSRC_KIND_SPECIFIC;
  else
    p->policy.ssrc.type = d->direction == 1 ? SSRC_KIND_ANY_OUTBOUND : SSRC_KIND_ANY_INBOUND;
  p->policy.ssrc.value = d->ssrc;
  p->policy.window_size = TULO_SRTP_WINDOW;
  p->policy.allow_resend = 1;
  p->policy.rtp = rtp;
  p->policy.rtcp = rtcp;
  p->ssrc = d->ssrc;
  p->rtp_cipher = d->rtp_cipher;
  p->rtp_auth = d->rtp_auth;
  p->rtcp_cipher = d->rtcp_cipher;
  p->rtcp_auth = d->rtcp_auth;
  p->num_pkt_key_chg = d->num_pkt_key_chg;
  p->direction = d->direction;
  d->result = 1;
  return d->result;
}

namespace {

// The key request itself; the caller holds the mutex.
[[nodiscard]] int32_t update_key_locked(tulo_srtp_t* p, uint8_t media_id, uint32_t direction) {
  // Returns 1 when the stream is in the session, at once if it already was, so the packet calls
  // can run it before each packet on whichever thread they are. The direction argument only
  // appears in the log line.
  static constexpr const char* FN = "tulo_srtp_update_key";
  if (p->bl_added != 0) return 1;
  // Host callbacks run on tuCtrM only (see the header).
  if (std::this_thread::get_id() != p->host_thread) {
    p->bl_key_wanted.store(1);
    return -1;
  }
  // Cleared before the outcome is known. If the request fails, the next packet on another thread
  // sets the mark again.
  p->bl_key_wanted.store(0);
  if (p->usr_cb == nullptr) {
    if (tulo_ratelimit_period(&p->key_rl, wall_sec(), 1))
      dblog_printf(TAG, DBLOG_ERR, "%s[%u]: usr_cb is NULL", FN, media_id);
    return -1;
  }
  uint8_t key[TULO_SRTP_KEY_BUF_SIZE] = {};
  // The larger length matters when RTCP is unprotected: RTP 30 and RTCP 0 ask for 30 bytes. When
  // both are protected, create has made them equal.
  int32_t need = p->policy.rtp.cipher_key_len > p->policy.rtcp.cipher_key_len ? p->policy.rtp.cipher_key_len
                                                                              : p->policy.rtcp.cipher_key_len;
  tulo_srtp_key_req_t req{p->ssrc, key, static_cast<uint32_t>(need)};
  // The callback runs with the wrapper's mutex held, and that mutex is not recursive. The host
  // must not call back into an operation that locks the same wrapper, such as tulo_srtp_update_key
  // or tulo_srtp_enc.
  p->usr_cb(p->usr_ctx, TULO_SRTP_EV_KEY_REQ, &req, sizeof req, media_id);
  // A host that wrote no key leaves zeros: fail closed (see the header).
  uint8_t acc = 0;
  // ORs together just the requested bytes: one non-zero byte among them is enough, and bytes
  // beyond need are ignored.
  for (int32_t i = 0; i < need; ++i) acc |= key[i];
  if (need <= 0 || acc == 0) {
    // Asked again at every packet until the host has a key: one line a second.
    if (tulo_ratelimit_period(&p->key_rl, wall_sec(), 1))
      dblog_printf(TAG, DBLOG_ERR, "%s[%u]: no key from the host for ssrc %u", FN, media_id, p->ssrc);
    bytes_wipe(key, sizeof key);
    return -1;
  }
  // The policy borrows the stack buffer for this one call. The pointer is reset and the buffer
  // wiped on success and failure alike, so that no dangling pointer or key copy stays here.
  p->policy.key = key;
  srtp_status_t st = srtp_add_stream(p->session, &p->policy);
  p->policy.key = nullptr;
  bytes_wipe(key, sizeof key);
  // bl_added stays 0 here, so the next packet makes a new key request.
  if (st != SRTP_STATUS_OK) {
    dblog_printf(TAG, DBLOG_ERR, "%s[%u]: srtp_add_stream() error. err_status %u", FN, media_id, st);
    return -1;
  }
  dblog_printf(TAG, DBLOG_INFO, "%s[%u]: bl_snd %d. set key for ssrc %u", FN, media_id, static_cast<int>(direction),
               p->ssrc);
  p->bl_added = 1;
  return 1;
}

// A kind without protection leaves the packet as it is.
bool pass_through(tulo_srtp_encdec_t* d, uint32_t kind) {
  // Needs no key and no mutex and does not look at the packet bytes. It also leaves p_protected
  // alone, so the caller can tell that nothing was encrypted.
  if (!tulo_srtp_is_passthrough(d->p_srtp, kind)) return false;
  d->out_len = d->in_len;
  d->result = 1;
  return true;
}

// Keys the stream before its first packet; false with the request's result
// where that fails. The caller holds the mutex.
[[nodiscard]] bool keyed_locked(tulo_srtp_encdec_t* d, tulo_srtp_t* p) {
  int32_t r = update_key_locked(p, d->media_id, p->direction);
  if (r == 1) return true;
  d->result = r;
  return false;
}

}  // namespace

// The locking entry for callers outside the packet path. The packet calls use update_key_locked
// because they already hold the mutex.
int32_t tulo_srtp_update_key(tulo_srtp_t* p, uint8_t media_id, uint32_t direction) {
  if (p == nullptr) return -1;
  std::lock_guard<std::mutex> lock(p->mtx);
  return update_key_locked(p, media_id, direction);
}

// Reads the atomic without the mutex, so polling does not wait for a packet in progress.
bool tulo_srtp_key_wanted(const tulo_srtp_t* p) { return p != nullptr && p->bl_key_wanted.load() != 0; }

int32_t tulo_srtp_destroy(tulo_srtp_destroy_t* d) {
  static constexpr const char* FN = "tulo_srtp_destroy_policy";
  if (!begin_op(d, FN)) return -1;
  tulo_srtp_t* p = d->p_srtp;
  std::lock_guard<std::mutex> lock(p->mtx);
  // With no stream added there is nothing to remove and the call succeeds. If removal fails,
  // bl_added stays 1 and create keeps refusing a new policy. After success the old policy remains,
  // so a further protected packet would request a key and add the stream again.
  if (p->bl_added != 0) {
    srtp_status_t st = remove_stream(p);
    if (st != SRTP_STATUS_OK) {
      dblog_printf(TAG, DBLOG_ERR, "%s[%d]: %s: srtp_remove_stream() error. err_status %u, ssrc %u", FN, d->media_id,
                   "snd", st, p->ssrc);
      return d->result;
    }
    p->bl_added = 0;
  }
  d->result = 1;
  return d->result;
}

int32_t tulo_srtp_enc(tulo_srtp_encdec_t* d) {
  static constexpr const char* FN = "tulo_srtp_enc";
  if (!begin_op(d, FN)) return -1;
  tulo_srtp_t* p = d->p_srtp;
  const uint32_t kind = d->rtcp != 0 ? TULO_SRTP_KIND_RTCP : TULO_SRTP_KIND_RTP;
  if (pass_through(d, kind)) return d->result;
  const uint32_t add = kind == TULO_SRTP_KIND_RTCP ? rtcp_overhead(p) : rtp_overhead(p);
  // The second test keeps the sum in the third from wrapping: 0xFFFFFFF8 + 16 would become 8 and
  // seem to fit. It also ensures that the grown length fits the engine's signed 32-bit length. A
  // 1200-byte packet with a 16-byte tag needs a room of at least 1216.
  if (d->pkt == nullptr || d->in_len > static_cast<uint32_t>(INT32_MAX) - add || d->in_len + add > d->room) {
    if (tulo_ratelimit_period(&p->err_rl, wall_sec(), 1))
      dblog_printf(TAG, DBLOG_ERR, "%s[%u]: no room for the trailer: pkt_len %u + %u > %u", FN, d->media_id, d->in_len,
                   add, d->room);
    return d->result;
  }
  std::lock_guard<std::mutex> lock(p->mtx);
  if (!keyed_locked(d, p)) return d->result;
  // The engine takes the plain length and writes back the protected one, in the same variable.
  auto len = static_cast<int32_t>(d->in_len);
  srtp_status_t st = kind == TULO_SRTP_KIND_RTCP ? srtcp_protect(p->session, d->pkt, &len)
                                                 : srtp_protect(p->session, d->pkt, &len);
  if (st != SRTP_STATUS_OK) {
    if (tulo_ratelimit_period(&p->err_rl, wall_sec(), 1)) log_protect_err(FN, kind, d->media_id, st, d->pkt, d->in_len);
    return d->result;
  }
  d->out_len = static_cast<uint32_t>(len);
  if (d->p_protected != nullptr) *d->p_protected = 1;
  d->result = 1;
  return d->result;
}

int32_t tulo_srtp_dec(tulo_srtp_encdec_t* d) {
  static constexpr const char* FN = "tulo_srtp_dec";
  if (!begin_op(d, FN, clear_dec_out)) return -1;
  tulo_srtp_t* p = d->p_srtp;
  const uint32_t kind = d->rtcp != 0 ? TULO_SRTP_KIND_RTCP : TULO_SRTP_KIND_RTP;
  if (pass_through(d, kind)) return d->result;
  // No room check is needed here, as unprotecting shortens the packet. The limit keeps the length
  // valid as a signed 32-bit value.
  if (d->pkt == nullptr || d->in_len > static_cast<uint32_t>(INT32_MAX)) return d->result;
  std::lock_guard<std::mutex> lock(p->mtx);
  if (!keyed_locked(d, p)) return d->result;
  auto len = static_cast<int32_t>(d->in_len);
  srtp_status_t st = kind == TULO_SRTP_KIND_RTCP ? srtcp_unprotect(p->session, d->pkt, &len)
                                                 : srtp_unprotect(p->session, d->pkt, &len);
  int32_t level = DBLOG_ERR;
  switch (st) {
    case SRTP_STATUS_OK:
      // One good packet ends the run of failures of its kind; the other kind keeps its own timer.
      p->bl_failing[kind] = 0;
      d->out_len = static_cast<uint32_t>(len);
      d->result = 1;
      return d->result;
    // A refused packet is an answer and not an error, so the result is 1 and the caller must look
    // at rejected before using out_len.
    case SRTP_STATUS_TAG_MISMATCH:
    case SRTP_STATUS_REPLAYED:
    case SRTP_STATUS_TOO_OLD:
      check_replay_attack(p, d->media_id, kind);
      d->rejected = 1;
      d->result = 1;
      // A replay returns before the rate-limited line and asks for no rollover counter, since a
      // repeated index does not suggest that the counter is wrong. A tag mismatch or a too old
      // index can come from a counter out of step with the sender, so those go on to set roc_req.
      if (st == SRTP_STATUS_REPLAYED) return d->result;
      d->roc_req = 1;
      level = DBLOG_INFO;
      break;
    // Here roc_req is set although the result stays -1, so a caller has to look at it on failure
    // too.
    case SRTP_STATUS_CIPHER_ERROR:
      d->roc_req = 1;
      break;
    default: break;
  }
  // Anyone can send these: one line a second at most.
  if (tulo_ratelimit_period(&p->err_rl, wall_sec(), 1))
    log_unprotect_err(FN, level, kind, d->media_id, st, d->pkt, d->in_len);
  return d->result;
}

int32_t tulo_srtp_get_addlen(tulo_srtp_addlen_t* d) {
  static constexpr const char* FN = "tulo_srtp_get_addlen";
  if (!begin_op(d, FN, clear_addlen_out)) return -1;
  // Both values come from the stored choices and policy, so they are available after create,
  // before a key exists.
  d->rtp_addlen = rtp_overhead(d->p_srtp);
  d->rtcp_addlen = rtcp_overhead(d->p_srtp);
  dblog_printf(TAG, DBLOG_INFO, "%s[%u]: bl_snd %d, RTP add len [%u]", FN, d->media_id,
               static_cast<int>(d->direction), d->rtp_addlen);
  dblog_printf(TAG, DBLOG_INFO, "%s[%u]: bl_snd %d, RTCP add len [%u]", FN, d->media_id,
               static_cast<int>(d->direction), d->rtcp_addlen);
  d->result = 1;
  return d->result;
}

int32_t tulo_srtp_get_roc(tulo_srtp_roc_t* d) {
  static constexpr const char* FN = "tulo_srtp_get_roc";
  if (!begin_op(d, FN)) return -1;
  tulo_srtp_t* p = d->p_srtp;
  uint32_t roc = 0;
  uint16_t seq = 0;
  srtp_status_t st;
  {
    std::lock_guard<std::mutex> lock(p->mtx);
    // The SSRC comes from the record and not from the wrapper, because an any-SSRC policy can have
    // several streams. The packet index is 65536 * roc + seq: counter 1 with sequence 5 means
    // index 65541.
    st = srtp_stream_read_roc(p->session, d->ssrc, &roc, &seq);
  }
  if (st != SRTP_STATUS_OK) {
    dblog_printf(TAG, DBLOG_ERR, "%s[%u]: ssrc %u, err_status %u", FN, d->media_id, d->ssrc, st);
    return d->result;
  }
  // Written only on success; after a failure the record keeps the roc and seq it came with.
  d->roc = roc;
  d->seq = seq;
  dblog_printf(TAG, DBLOG_DEBUG, "%s[%u]: ssrc %u, roc %u, seq %u", FN, d->media_id, d->ssrc, roc, seq);
  d->result = 1;
  return d->result;
}

int32_t tulo_srtp_set_roc(tulo_srtp_roc_t* d) {
  static constexpr const char* FN = "tulo_srtp_set_roc";
  if (!begin_op(d, FN)) return -1;
  tulo_srtp_t* p = d->p_srtp;
  std::lock_guard<std::mutex> lock(p->mtx);
  // This call does not request a key, so it does not add a missing stream by itself.
  srtp_status_t st = srtp_stream_write_roc(p->session, d->ssrc, d->roc, d->seq);
  if (st != SRTP_STATUS_OK) {
    dblog_printf(TAG, DBLOG_ERR, "%s[%u]: failed to set roc! ssrc %u, roc %u, seq %u, err_status %u", FN, d->media_id,
                 d->ssrc, d->roc, d->seq, st);
    return d->result;
  }
  // Logs changes only, as the same counter may be set repeatedly: setting 0, 0, 1 on a new wrapper
  // logs the first and the third. The last value is kept per wrapper, not per SSRC.
  if (d->roc != p->last_roc) {
    dblog_printf(TAG, DBLOG_INFO, "%s[%u]: roc changed. ssrc %u, roc %u, seq %u", FN, d->media_id, d->ssrc, d->roc,
                 d->seq);
    p->last_roc = d->roc;
  }
  d->result = 1;
  return d->result;
}
