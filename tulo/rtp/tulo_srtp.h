// SRTP wrapper: one SRTP engine session with one stream policy per media
// and direction, chosen from a 5 x 7 table of cipher by authentication
// choices for RTP and for RTCP. It asks the host for the master key through
// event 10, passes packets of an unprotected direction through, maps the
// engine's status onto 1 / -1 and gives the overheads and the rollover
// counter. Each call takes its request record and returns its result, in
// place of a size-checked descriptor (docs/ARCHITECTURE.md, "Typed
// calls"); the channel-side calls are rtpstack_srtp. Log tag TU_SRTP.
//
// Decisions: a receiving stream whose packets fail authentication or the
// replay check for 1000 ms is reported and kept with its keys and replay
// window, not removed and keyed again: removing it on network input would
// let anyone who can send reopen the replay window. A key request after
// which the host's buffer holds no key fails closed: no stream is keyed
// with zeros, and the next packet asks again.
//
// The key is asked for at the first packet that needs it, not at creation:
// a host may hand it over after the start. Until the stream is added every
// such packet fails (nothing goes out unprotected) and asks again. The media
// start asks for the sending stream's key once before its first frame.
//
// Threads: a wrapper is used on tuCtrM; the sending wrapper is also entered
// from tuFecE through the RTP send. Every engine call holds the wrapper's
// own mutex, taken inside the media's send locks (it is the innermost lock).
// Only the thread that created the wrapper (tuCtrM) calls the host: a
// packet on another thread before the stream is added fails and marks the
// key as wanted, and the media's next pass on tuCtrM asks for it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "tulo/control/tulo_cnf.h"
#include "tulo/rtp/tulo_srtp_prm.h"
#include "tulo/runtime/tmv.h"
#include "tulo/runtime/tulo_util.h"
#include "tulo/srtp/srtp_stream.h"
#include "tulo_common_lin.h"

// Host event that asks for the master key.
constexpr uint32_t TULO_SRTP_EV_KEY_REQ = 10;
constexpr uint32_t TULO_SRTP_KEY_BUF_SIZE = 64;
constexpr uint32_t TULO_SRTP_CIPHER_NUM = 5;
constexpr uint32_t TULO_SRTP_AUTH_NUM = 7;
constexpr uint32_t TULO_SRTP_FAIL_THRESHOLD_MS = 1000;
constexpr uint64_t TULO_SRTP_WINDOW = 32767;

// Indices of a media's wrapper pair.
enum : uint32_t {
  TULO_SRTP_SND = 0,
  TULO_SRTP_RCV = 1,
};

// Packet kind of enc / dec.
enum : uint32_t {
  TULO_SRTP_KIND_RTP = 0,
  TULO_SRTP_KIND_RTCP = 1,
};

struct tulo_srtp_t {
  tulo_usr_cb_t usr_cb;
  void* usr_ctx;
  srtp_session_t* session;
  uint32_t bl_added;  // the policy's stream is in the session, keyed
  srtp_stream_policy_t policy;  // key stays null: the master key lives only during the key request
  uint32_t ssrc;
  uint32_t rtp_cipher;
  uint32_t rtp_auth;
  uint32_t rtcp_cipher;
  uint32_t rtcp_auth;
  uint64_t num_pkt_key_chg;
  uint32_t direction;  // 1 sending, 0 receiving
  tmv fail_start[2];   // by kind
  uint32_t bl_failing[2];
  uint32_t threshold_ms;
  uint32_t last_roc;
  tulo_ratelimit_t err_rl;  // unprotect failure lines
  tulo_ratelimit_t key_rl;  // failed key request lines
  std::thread::id host_thread;         // the creator: the one thread that calls the host
  std::atomic<uint32_t> bl_key_wanted;  // a packet of another thread found no stream
  std::mutex mtx;           // every engine call; innermost lock
};

// Data of host event 10. The host writes the master key and then the master
// salt into the buffer before it returns; the buffer lives only during the call.
struct tulo_srtp_key_req_t {
  uint32_t ssrc;  // the policy's SSRC, 0 for any
  uint8_t* key;   // TULO_SRTP_KEY_BUF_SIZE bytes, zeroed
  uint32_t key_len;
};
static_assert(sizeof(tulo_srtp_key_req_t) == 24);

// Request records: the inputs and outputs of one call.
struct tulo_srtp_init_t {
  tulo_srtp_t* p_srtp;  // out
  int32_t result;
  tulo_usr_cb_t usr_cb;
  void* usr_ctx;
};
struct tulo_srtp_fin_t {
  tulo_srtp_t* p_srtp;
  int32_t result;
};
struct tulo_srtp_create_t {
  tulo_srtp_t* p_srtp;
  int32_t result;
  uint8_t media_id;
  uint32_t ssrc;
  uint32_t rtp_cipher;
  uint32_t rtp_auth;
  uint32_t rtcp_cipher;
  uint32_t rtcp_auth;
  uint32_t spare_a;
  uint64_t num_pkt_key_chg;
  uint32_t direction;
  uint32_t spare_b;
};
struct tulo_srtp_destroy_t {
  tulo_srtp_t* p_srtp;
  int32_t result;
  uint8_t media_id;
};
struct tulo_srtp_encdec_t {
  uint8_t* pkt;
  uint32_t in_len;
  uint32_t out_len;
  uint32_t rtcp;  // TULO_SRTP_KIND_*
  uint8_t media_id;
  tulo_srtp_t* p_srtp;
  uint32_t* p_protected;  // enc: set to 1 once protected; may be null
  uint32_t rejected;      // dec out: failed authentication or the replay check
  uint32_t roc_req;       // dec out: ask the sender for its rollover counter
  int32_t result;
  uint32_t room;  // enc: bytes the packet buffer holds; the trailer must fit
};
struct tulo_srtp_addlen_t {
  tulo_srtp_t* p_srtp;
  int32_t result;
  uint8_t media_id;
  uint32_t direction;  // for the log
  uint32_t rtp_addlen;
  uint32_t rtcp_addlen;
};
struct tulo_srtp_roc_t {
  tulo_srtp_t* p_srtp;
  int32_t result;
  uint8_t media_id;
  uint16_t seq;
  uint32_t roc;
  uint32_t ssrc;  // host order
};
static_assert(sizeof(tulo_srtp_init_t) == 32 && sizeof(tulo_srtp_fin_t) == 16);
static_assert(sizeof(tulo_srtp_create_t) == 56 && sizeof(tulo_srtp_destroy_t) == 16);
static_assert(sizeof(tulo_srtp_encdec_t) == 56 && offsetof(tulo_srtp_encdec_t, result) == 48);
static_assert(sizeof(tulo_srtp_addlen_t) == 32 && sizeof(tulo_srtp_roc_t) == 24);

// The wrapper's policy setters of the table (the others are the engine's).
void srtp_choice_nocipher_sha1_32(srtp_crypto_choice_t* p);
void srtp_choice_nocipher_sha224_112(srtp_crypto_choice_t* p);
void srtp_choice_nocipher_sha256_128(srtp_crypto_choice_t* p);
void srtp_choice_nocipher_sha384_192(srtp_crypto_choice_t* p);
void srtp_choice_nocipher_sha512_256(srtp_crypto_choice_t* p);
void srtp_choice_aes128_cm_sha1_80(srtp_crypto_choice_t* p);
void srtp_choice_aes128_cm_sha224_112(srtp_crypto_choice_t* p);
void srtp_choice_aes128_cm_sha256_128(srtp_crypto_choice_t* p);
void srtp_choice_aes128_cm_sha384_192(srtp_crypto_choice_t* p);
void srtp_choice_aes128_cm_sha512_256(srtp_crypto_choice_t* p);
void srtp_choice_aes256_cm_sha224_112(srtp_crypto_choice_t* p);
void srtp_choice_aes256_cm_sha256_128(srtp_crypto_choice_t* p);
void srtp_choice_aes256_cm_sha384_192(srtp_crypto_choice_t* p);
void srtp_choice_aes256_cm_sha512_256(srtp_crypto_choice_t* p);

using tulo_srtp_setter_t = void (*)(srtp_crypto_choice_t*);

// Each returns the record's result: 1, or -1 (logged; also for a null
// record). A packet that dec refuses (failed authentication or the replay
// check) gives 1 with `rejected` set.
[[nodiscard]] int32_t tulo_srtp_init(tulo_srtp_init_t* d);
int32_t tulo_srtp_fin(tulo_srtp_fin_t* d);
// Checks the choices and sets the policy; the stream is added by the key request.
[[nodiscard]] int32_t tulo_srtp_create(tulo_srtp_create_t* d);
int32_t tulo_srtp_destroy(tulo_srtp_destroy_t* d);
[[nodiscard]] int32_t tulo_srtp_enc(tulo_srtp_encdec_t* d);
[[nodiscard]] int32_t tulo_srtp_dec(tulo_srtp_encdec_t* d);
[[nodiscard]] int32_t tulo_srtp_get_addlen(tulo_srtp_addlen_t* d);
[[nodiscard]] int32_t tulo_srtp_get_roc(tulo_srtp_roc_t* d);
[[nodiscard]] int32_t tulo_srtp_set_roc(tulo_srtp_roc_t* d);

// Asks the host for the master key (event 10) and adds the stream; 1 when
// it is added. A key that is missing or all zero is refused. Off the
// creating thread the host is not called: -1, and the key is marked wanted.
[[nodiscard]] int32_t tulo_srtp_update_key(tulo_srtp_t* p, uint8_t media_id, uint32_t direction);
// True when a packet off the creating thread found the stream not added.
[[nodiscard]] bool tulo_srtp_key_wanted(const tulo_srtp_t* p);

// True when packets of the kind pass unchanged (choices (0, 0)).
[[nodiscard]] bool tulo_srtp_is_passthrough(const tulo_srtp_t* p, uint32_t kind);
// True when an unprotected packet of the kind has been authenticated.
[[nodiscard]] bool tulo_srtp_is_authenticated(const tulo_srtp_t* p, uint32_t kind);
