/*
 * Builds SRTP streams from policies, keys them and keeps them in sessions. srtp_add_stream checks
 * a policy, allocates the cipher, authentication and key-usage objects, then sets the stream up,
 * which derives the session keys from the master key and loads them. A stream for one SSRC goes
 * into the session's list, while a wildcard policy becomes the template that
 * srtp_stream_copy_template clones. Clones borrow the template's objects, so srtp_stream_free
 * compares pointers to decide what to release, and the template has to outlive its clones.
 */
#include "tulo/srtp/srtp_stream.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "tulo/runtime/tulo_fork.h"
#include "tulo/srtp/srtp_aes_ctr.h"
#include "tulo/srtp/srtp_datatypes.h"
#include "tulo/srtp/srtp_debug.h"
#include "tulo/srtp/srtp_kernel.h"

srtp_debug_channel_t srtp_mod_srtp{0, "srtp"};

namespace {

// Serialises engine start and stop; guards srtp_init_count.
std::mutex srtp_init_lock;
// The constant is never read. It exists so that the call runs during static initialisation with
// the address of the mutex above.
[[maybe_unused]] const bool srtp_init_lock_forks = tulo_fork_hold(&srtp_init_lock, TULO_FORK_SRTP);
int32_t srtp_init_count = 0;
// Atomic because the handler is set and loaded without srtp_init_lock. Until one is set, events go
// to srtp_print_event.
std::atomic<srtp_event_handler_fn> srtp_event_callback{srtp_print_event};

// Used when a policy leaves window_size at 0; the two bounds below apply only to a nonzero size.
constexpr uint64_t kDefaultWindow = 128;
constexpr uint64_t kMinWindow = 64;
constexpr uint64_t kMaxWindow = 32767;
// With the 14-byte salt the two derivation key lengths are 30 and 46 bytes.
constexpr int32_t kKdfKeyLen128 = 16 + SRTP_AES_ICM_SALT_LEN;
constexpr int32_t kKdfKeyLen256 = 32 + SRTP_AES_ICM_SALT_LEN;

// Key bytes of a cipher without its salt, by the cipher's type record.
int32_t base_key_len(const srtp_cipher_t* c) {
  // The rest of key_len counts as salt in derive_direction. An AES-GCM-128 cipher with key_len 28
  // gives 16 here and so 12 bytes of salt; a type in the default case gives its whole length and
  // so no salt.
  switch (c->type->id) {
    case SRTP_AES_ICM_128:
    case SRTP_AES_ICM_192:
    case SRTP_AES_ICM_256: return c->key_len - SRTP_AES_ICM_SALT_LEN;
    case SRTP_AES_GCM_128: return 16;
    case SRTP_AES_GCM_256: return 32;
    default: return c->key_len;
  }
}

bool choice_protects(const srtp_crypto_choice_t& c) { return c.services != SEC_SERVICE_NONE; }

// The key bounds match the array sizes in srtp_session_keys_t, so a length accepted here fits
// those fields. Negative lengths are refused too, since they would turn into huge sizes once cast
// for a copy.
[[nodiscard]] bool choice_in_range(const srtp_crypto_choice_t& c) {
  return c.cipher_key_len >= 0 && c.cipher_key_len <= SRTP_MAX_POLICY_KEY_LEN && c.auth_key_len >= 0 &&
         c.auth_key_len <= SRTP_MAX_AUTH_KEY_LEN && c.auth_tag_len >= 0 && c.auth_tag_len <= SRTP_MAX_TAG_LEN &&
         c.services <= SEC_SERVICE_CONF_AUTH;
}

// ORs every byte together instead of stopping at the first nonzero one. A length of 0 gives true,
// which is why check_policy tests for a positive key length first.
bool all_zero(const uint8_t* p, int32_t n) {
  uint8_t acc = 0;
  for (int32_t i = 0; i < n; ++i) acc |= p[i];
  return acc == 0;
}

// Policies the engine refuses before making anything.
[[nodiscard]] srtp_status_t check_policy(const srtp_stream_policy_t* p) {
  // The range check comes first because all_zero below reads cipher_key_len bytes from the
  // caller's key.
  if (!choice_in_range(p->rtp) || !choice_in_range(p->rtcp)) return SRTP_STATUS_BAD_ARG;
  // RTCP keys derive from the RTP master key: a protected RTCP side needs a
  // protected RTP side with the same master-key length.
  if (choice_protects(p->rtcp) &&
      (!choice_protects(p->rtp) || p->rtp.cipher_key_len != p->rtcp.cipher_key_len))
    return SRTP_STATUS_BAD_ARG;
  // A key buffer nobody filled in: no stream is ever keyed with zeros.
  if (p->rtp.cipher_key_len > 0 && all_zero(p->key, p->rtp.cipher_key_len)) return SRTP_STATUS_BAD_ARG;
  return SRTP_STATUS_OK;
}

// Frees the objects of a stream that owns all of them (not a clone). On a
// failed creation: a dealloc's result has nothing left to change.
void free_owned_objects(srtp_stream_t* st) {
  // The null tests let this run after a creation that stopped at any step, because srtp_stream_new
  // zeroes the struct first. The stream struct and its replay database are left to the caller.
  if (st->rtcp_auth != nullptr) (void)srtp_auth_dealloc(st->rtcp_auth);
  if (st->rtcp_cipher != nullptr) (void)srtp_cipher_dealloc(st->rtcp_cipher);
  if (st->limit != nullptr) {
    bytes_wipe(st->limit, sizeof *st->limit);
    srtp_mem_free(st->limit);
  }
  if (st->rtp_auth != nullptr) (void)srtp_auth_dealloc(st->rtp_auth);
  if (st->rtp_cipher != nullptr) (void)srtp_cipher_dealloc(st->rtp_cipher);
}

// Allocates the objects without keying them. Each step runs only if rc is still OK, so the first
// failure skips the rest and reaches the single cleanup below; *out is written only on success.
[[nodiscard]] srtp_status_t srtp_stream_new(const srtp_stream_policy_t* p, srtp_stream_t** out) {
  auto* st = static_cast<srtp_stream_t*>(srtp_mem_alloc(sizeof(srtp_stream_t)));
  if (st == nullptr) return SRTP_STATUS_NO_MEMORY;
  memset(st, 0, sizeof *st);
  srtp_status_t rc =
      srtp_kernel_new_cipher(p->rtp.cipher_type, &st->rtp_cipher, p->rtp.cipher_key_len, p->rtp.auth_tag_len);
  if (rc == SRTP_STATUS_OK)
    rc = srtp_kernel_new_auth(p->rtp.auth_type, &st->rtp_auth, p->rtp.auth_key_len, p->rtp.auth_tag_len);
  if (rc == SRTP_STATUS_OK) {
    st->limit = static_cast<srtp_key_usage_t*>(srtp_mem_alloc(sizeof(srtp_key_usage_t)));
    if (st->limit == nullptr) rc = SRTP_STATUS_NO_MEMORY;
  }
  if (rc == SRTP_STATUS_OK)
    rc = srtp_kernel_new_cipher(p->rtcp.cipher_type, &st->rtcp_cipher, p->rtcp.cipher_key_len, p->rtcp.auth_tag_len);
  if (rc == SRTP_STATUS_OK)
    rc = srtp_kernel_new_auth(p->rtcp.auth_type, &st->rtcp_auth, p->rtcp.auth_key_len, p->rtcp.auth_tag_len);
  if (rc != SRTP_STATUS_OK) {
    free_owned_objects(st);
    srtp_mem_free(st);
    return rc;
  }
  st->ekt = nullptr;
  *out = st;
  return SRTP_STATUS_OK;
}

// The master key is read for as many bytes as the RTP cipher's key length, salt included. The
// local copy of the session keys is wiped on success and on failure.
[[nodiscard]] srtp_status_t srtp_stream_derive_keys(srtp_stream_t* st, const uint8_t* master) {
  srtp_session_keys_t keys;
  srtp_status_t rc = srtp_derive_session_keys(st, master, &keys);
  if (rc == SRTP_STATUS_OK) rc = srtp_stream_apply_keys(st, &keys);
  bytes_wipe(&keys, sizeof keys);
  return rc;
}

// Expects a stream fresh from srtp_stream_new. Once the replay database exists, each failure path
// here has to free it, because the cleanup in srtp_add_stream covers only the other objects and
// the struct.
[[nodiscard]] srtp_status_t srtp_stream_setup(srtp_stream_t* st, const srtp_stream_policy_t* p) {
  // A size of 0 selects 128, 63 is refused and 64 is accepted. Nothing has been allocated at this
  // point, so a plain return is enough.
  if (p->window_size != 0 && (p->window_size < kMinWindow || p->window_size > kMaxWindow))
    return SRTP_STATUS_BAD_ARG;
  srtp_status_t rc = srtp_replay_init(&st->rtp_replay_db, p->window_size != 0 ? p->window_size : kDefaultWindow);
  if (rc != SRTP_STATUS_OK) return rc;
  (void)srtp_key_usage_set(st->limit, SRTP_KEY_STREAM_LIMIT);  // refuses only values below the soft limit
  // Stored in network order so that srtp_find_stream can compare without swapping. For a template
  // the value is not used in lookups, as the template is not in the list.
  st->ssrc = htonl(p->ssrc.value);
  st->rtp_services = p->rtp.services;
  st->rtcp_services = p->rtcp.services;
  // Stays unknown for a stream with a specific SSRC; srtp_add_stream overwrites it for a template.
  st->direction = STREAM_DIR_UNKNOWN;
  (void)srtcp_window_init(&st->srtcp_window);  // cannot fail
  srtp_debug_trace(srtp_mod_srtp, "%s: initializing stream (SSRC: 0x%08x)\n", p->ssrc.value);
  if (p->allow_resend != 0 && p->allow_resend != 1) {
    (void)srtp_replay_free(&st->rtp_replay_db);  // cannot fail
    return SRTP_STATUS_BAD_ARG;
  }
  st->allow_resend = p->allow_resend;
  rc = srtp_stream_derive_keys(st, p->key);
  if (rc != SRTP_STATUS_OK) {
    (void)srtp_replay_free(&st->rtp_replay_db);  // cannot fail; the derivation's result is returned
    return rc;
  }
  return SRTP_STATUS_OK;
}

[[nodiscard]] srtp_status_t derive_label(srtp_cipher_t* kdf, uint8_t label, uint8_t* out, int32_t n) {
  // A cipher or authentication type without a key has length 0 and needs no keystream, so this
  // counts as success.
  if (n <= 0) return SRTP_STATUS_OK;
  uint8_t iv[16] = {};
  // In RFC 3711 the label sits just above the 48-bit index part, which puts it in byte 7. At rate
  // 0 that index part is zero, and the last two bytes are the block counter starting at zero, so
  // the other bytes stay clear.
  iv[7] = label;
  if (srtp_cipher_set_iv(kdf, iv, SRTP_DIR_ENCRYPT) != SRTP_STATUS_OK ||
      srtp_cipher_keystream(kdf, out, static_cast<uint32_t>(n)) != SRTP_STATUS_OK)
    return SRTP_STATUS_INIT_FAIL;
  return SRTP_STATUS_OK;
}

// Labels of RFC 3711 section 4.3.1.
enum : uint8_t {
  // Authentication comes before salt in this numbering, but derive_direction takes its labels in
  // the order key, salt, authentication. Swapping two of them would still compile and give wrong
  // keys.
  kLabelRtpKey = 0,
  kLabelRtpAuth = 1,
  kLabelRtpSalt = 2,
  kLabelRtcpKey = 3,
  kLabelRtcpAuth = 4,
  kLabelRtcpSalt = 5,
};

// Derives one side, RTP or RTCP, from an already keyed derivation cipher. For AES-ICM-128 with
// key_len 30, bytes 0 to 15 of key come from label_key and bytes 16 to 29 from label_salt, and the
// first 12 salt bytes are also copied to gcm_salt. The lengths written here are what
// srtp_stream_apply_keys later compares with the stream's objects.
[[nodiscard]] srtp_status_t derive_direction(srtp_cipher_t* kdf, const srtp_cipher_t* c, const srtp_auth_t* a,
                                             uint8_t label_key, uint8_t label_salt, uint8_t label_auth, uint8_t* key,
                                             int32_t* key_len, uint8_t* gcm_salt, uint8_t* auth_key,
                                             int32_t* auth_key_len) {
  int32_t base = base_key_len(c);
  int32_t salt_len = c->key_len - base;
  *key_len = c->key_len;
  *auth_key_len = srtp_auth_key_len(a);
  srtp_status_t rc = derive_label(kdf, label_key, key, base);
  if (rc == SRTP_STATUS_OK && salt_len > 0) {
    rc = derive_label(kdf, label_salt, key + base, salt_len);
    memcpy(gcm_salt, key + base, static_cast<std::size_t>(salt_len < SRTP_GCM_SALT_LEN ? salt_len : SRTP_GCM_SALT_LEN));
  }
  if (rc == SRTP_STATUS_OK) rc = derive_label(kdf, label_auth, auth_key, *auth_key_len);
  return rc;
}

}  // namespace

srtp_status_t srtp_derive_session_keys(const srtp_stream_t* st, const uint8_t* master, srtp_session_keys_t* out) {
  // Clearing first means that the early returns below leave zero lengths and zero keys in *out.
  memset(out, 0, sizeof *out);
  int32_t rtp_keylen = srtp_cipher_key_len(st->rtp_cipher);
  int32_t rtcp_keylen = srtp_cipher_key_len(st->rtcp_cipher);
  // Lengths are read back from the objects, not the policy, and checked again because they bound
  // the writes into *out and the copy into buf.
  if (rtp_keylen < 0 || rtp_keylen > SRTP_MAX_POLICY_KEY_LEN || rtcp_keylen < 0 ||
      rtcp_keylen > SRTP_MAX_POLICY_KEY_LEN || srtp_auth_key_len(st->rtp_auth) > SRTP_MAX_AUTH_KEY_LEN ||
      srtp_auth_key_len(st->rtcp_auth) > SRTP_MAX_AUTH_KEY_LEN)
    return SRTP_STATUS_INIT_FAIL;
  if (rtp_keylen == 0 && rtcp_keylen == 0 && srtp_auth_key_len(st->rtp_auth) == 0 &&
      srtp_auth_key_len(st->rtcp_auth) == 0)
    return SRTP_STATUS_OK;  // nothing is keyed
  // The longer side decides: key lengths of 28 or 30 use the 30-byte derivation key, while 44 or
  // 46 use the 46-byte one.
  int32_t kdf_len = rtp_keylen > kKdfKeyLen128 || rtcp_keylen > kKdfKeyLen128 ? kKdfKeyLen256 : kKdfKeyLen128;
  srtp_debug_trace(srtp_mod_srtp, "%s: srtp key len: %d\n", rtp_keylen);
  srtp_debug_trace(srtp_mod_srtp, "%s: srtcp key len: %d\n", rtcp_keylen);
  srtp_debug_trace(srtp_mod_srtp, "%s: kdf key len: %d\n", kdf_len);
  // Master key and salt; for AES-GCM the 12-byte salt is followed by two
  // zero bytes, which makes the 14-byte salt of the derivation cipher.
  uint8_t buf[SRTP_MAX_MASTER_KEY_LEN] = {};
  // Both directions derive from this one buffer, and only the RTP length is copied. check_policy
  // makes that enough by requiring equal lengths when RTCP is protected.
  memcpy(buf, master, static_cast<std::size_t>(rtp_keylen));
  srtp_cipher_t* kdf = nullptr;
  srtp_status_t rc = srtp_kernel_new_cipher(SRTP_AES_ICM_128, &kdf, kdf_len, 0);
  if (rc == SRTP_STATUS_OK) {
    if (srtp_cipher_init(kdf, buf) != SRTP_STATUS_OK) rc = SRTP_STATUS_INIT_FAIL;
    if (rc == SRTP_STATUS_OK)
      rc = derive_direction(kdf, st->rtp_cipher, st->rtp_auth, kLabelRtpKey, kLabelRtpSalt, kLabelRtpAuth, out->rtp_key,
                            &out->rtp_key_len, out->salt, out->rtp_auth_key, &out->rtp_auth_key_len);
    if (rc == SRTP_STATUS_OK)
      rc = derive_direction(kdf, st->rtcp_cipher, st->rtcp_auth, kLabelRtcpKey, kLabelRtcpSalt, kLabelRtcpAuth,
                            out->rtcp_key, &out->rtcp_key_len, out->c_salt, out->rtcp_auth_key,
                            &out->rtcp_auth_key_len);
    (void)srtp_cipher_dealloc(kdf);  // the derivation's result is what counts
  }
  // The buffer holds a copy of the master key, so it is wiped before either return below.
  bytes_wipe(buf, sizeof buf);
  // A failure may come after some keys were already written, so the whole result is cleared.
  // Whatever the cause, including lack of memory, the caller sees SRTP_STATUS_INIT_FAIL.
  if (rc != SRTP_STATUS_OK) {
    bytes_wipe(out, sizeof *out);
    return SRTP_STATUS_INIT_FAIL;
  }
  return SRTP_STATUS_OK;
}

// All four lengths are compared before any object is touched, so a mismatch leaves the stream as
// it was. A failure in the later initialisation can leave some objects keyed and others not, and
// such a stream must be discarded, as srtp_add_stream does.
srtp_status_t srtp_stream_apply_keys(srtp_stream_t* st, const srtp_session_keys_t* k) {
  if (k->rtp_key_len != srtp_cipher_key_len(st->rtp_cipher) ||
      k->rtcp_key_len != srtp_cipher_key_len(st->rtcp_cipher) ||
      k->rtp_auth_key_len != srtp_auth_key_len(st->rtp_auth) ||
      k->rtcp_auth_key_len != srtp_auth_key_len(st->rtcp_auth))
    return SRTP_STATUS_INIT_FAIL;
  if (srtp_cipher_init(st->rtp_cipher, k->rtp_key) != SRTP_STATUS_OK ||
      srtp_auth_init(st->rtp_auth, k->rtp_auth_key) != SRTP_STATUS_OK ||
      srtp_cipher_init(st->rtcp_cipher, k->rtcp_key) != SRTP_STATUS_OK ||
      srtp_auth_init(st->rtcp_auth, k->rtcp_auth_key) != SRTP_STATUS_OK)
    return SRTP_STATUS_INIT_FAIL;
  memcpy(st->salt, k->salt, sizeof st->salt);
  memcpy(st->c_salt, k->c_salt, sizeof st->c_salt);
  return SRTP_STATUS_OK;
}

srtp_status_t srtp_init() {
  std::lock_guard<std::mutex> lock(srtp_init_lock);
  // Only the first start reaches the kernel. A failed start returns before the increment, so the
  // next call tries again.
  if (srtp_init_count < 1) {
    srtp_status_t rc = srtp_kernel_start();
    if (rc != SRTP_STATUS_OK) return rc;
    rc = srtp_kernel_add_channel(&srtp_mod_srtp);
    if (rc != SRTP_STATUS_OK) return rc;
    // A stop without a matching start leaves the count below zero; resetting it makes this start
    // count as 1.
    srtp_init_count = 0;
  }
  ++srtp_init_count;
  return SRTP_STATUS_OK;
}

srtp_status_t srtp_shutdown() {
  std::lock_guard<std::mutex> lock(srtp_init_lock);
  // After two starts, the first stop takes the count from 2 to 1 and leaves the kernel running,
  // and the second reaches 0 and stops it.
  if (--srtp_init_count == 0) return srtp_kernel_stop();
  return SRTP_STATUS_OK;
}

srtp_status_t srtp_create(srtp_session_t** out, const srtp_stream_policy_t* list) {
  if (out == nullptr) return SRTP_STATUS_BAD_ARG;
  auto* s = static_cast<srtp_session_t*>(srtp_mem_alloc(sizeof(srtp_session_t)));
  if (s == nullptr) return SRTP_STATUS_NO_MEMORY;
  // Zeroing gives an empty list and no template, which srtp_add_stream and srtp_dealloc both rely
  // on.
  memset(s, 0, sizeof *s);
  *out = s;
  for (const srtp_stream_policy_t* p = list; p != nullptr; p = p->next) {
    srtp_status_t rc = srtp_add_stream(s, p);
    if (rc != SRTP_STATUS_OK) {
      (void)srtp_dealloc(s);  // the add's result is returned
      *out = nullptr;
      return rc;
    }
  }
  return SRTP_STATUS_OK;
}

// The stream is linked into the session only after its setup has succeeded, so a refused policy
// leaves the session unchanged.
srtp_status_t srtp_add_stream(srtp_session_t* s, const srtp_stream_policy_t* p) {
  if (s == nullptr || p == nullptr || p->key == nullptr) return SRTP_STATUS_BAD_ARG;
  switch (p->ssrc.type) {
    case SSRC_KIND_SPECIFIC: break;
    case SSRC_KIND_ANY_INBOUND:
    case SSRC_KIND_ANY_OUTBOUND:
      // There is one template slot for both wildcard kinds, so an inbound and an outbound wildcard
      // cannot share a session.
      if (s->stream_template != nullptr) return SRTP_STATUS_BAD_ARG;
      break;
    default: return SRTP_STATUS_BAD_ARG;
  }
  srtp_status_t rc = check_policy(p);
  if (rc != SRTP_STATUS_OK) return rc;
  srtp_stream_t* st = nullptr;
  rc = srtp_stream_new(p, &st);
  if (rc != SRTP_STATUS_OK) return rc;
  rc = srtp_stream_setup(st, p);
  if (rc != SRTP_STATUS_OK) {
    // srtp_stream_setup has already released the replay database when it fails, so only the
    // objects and the struct remain.
    free_owned_objects(st);
    srtp_mem_free(st);
    return rc;
  }
  if (p->ssrc.type == SSRC_KIND_SPECIFIC) {
    st->next = s->stream_list;
    s->stream_list = st;
  } else {
    st->direction = p->ssrc.type == SSRC_KIND_ANY_OUTBOUND ? STREAM_DIR_SENDER : STREAM_DIR_RECEIVER;
    s->stream_template = st;
  }
  return SRTP_STATUS_OK;
}

// Walks the list linearly and never returns the template. Callers holding a host-order SSRC
// convert it with htonl first.
srtp_stream_t* srtp_find_stream(srtp_session_t* s, uint32_t ssrc_network_order) {
  for (srtp_stream_t* st = s->stream_list; st != nullptr; st = st->next)
    if (st->ssrc == ssrc_network_order) return st;
  return nullptr;
}

// The clone gets its own replay database and SRTCP window, since packet indexes run per SSRC, but
// borrows the template's keyed objects. It is returned unlinked, so adding it to a session is up
// to the caller.
srtp_status_t srtp_stream_copy_template(const srtp_stream_t* t, uint32_t ssrc_network_order, srtp_stream_t** out) {
  auto* st = static_cast<srtp_stream_t*>(srtp_mem_alloc(sizeof(srtp_stream_t)));
  if (st == nullptr) return SRTP_STATUS_NO_MEMORY;
  memset(st, 0, sizeof *st);
  srtp_debug_trace(srtp_mod_srtp, "%s: cloning stream (SSRC: 0x%08x)\n", ntohl(ssrc_network_order));
  st->rtp_cipher = t->rtp_cipher;
  st->rtp_auth = t->rtp_auth;
  st->rtcp_cipher = t->rtcp_cipher;
  st->rtcp_auth = t->rtcp_auth;
  // Sharing the usage record makes all clones draw on one limit, which fits because they use the
  // same keys.
  st->limit = t->limit;
  srtp_status_t rc = srtp_replay_init(&st->rtp_replay_db, srtp_replay_window_size(&t->rtp_replay_db));
  if (rc != SRTP_STATUS_OK) {
    // Only the struct is freed here, because the objects copied above still belong to the
    // template.
    srtp_mem_free(st);
    return rc;
  }
  (void)srtcp_window_init(&st->srtcp_window);  // cannot fail
  st->allow_resend = t->allow_resend;
  st->direction = t->direction;
  st->rtp_services = t->rtp_services;
  st->rtcp_services = t->rtcp_services;
  st->ekt = t->ekt;
  memcpy(st->salt, t->salt, sizeof st->salt);
  memcpy(st->c_salt, t->c_salt, sizeof st->c_salt);
  st->ssrc = ssrc_network_order;
  st->next = nullptr;
  *out = st;
  return SRTP_STATUS_OK;
}

// Releases each object that is not shared with t. Passing null for t frees them all, so a clone
// must be freed with its own template, or the template would be left with dangling pointers. The
// stream has to be unlinked beforehand, as this does not touch the session's list.
srtp_status_t srtp_stream_free(srtp_stream_t* st, const srtp_stream_t* t) {
  srtp_status_t rc;
  if (t == nullptr || st->rtp_cipher != t->rtp_cipher) {
    if ((rc = srtp_cipher_dealloc(st->rtp_cipher)) != SRTP_STATUS_OK) return rc;
    st->rtp_cipher = nullptr;
  }
  if (t == nullptr || st->rtp_auth != t->rtp_auth) {
    if ((rc = srtp_auth_dealloc(st->rtp_auth)) != SRTP_STATUS_OK) return rc;
    st->rtp_auth = nullptr;
  }
  if (t == nullptr || st->limit != t->limit) {
    bytes_wipe(st->limit, sizeof *st->limit);
    srtp_mem_free(st->limit);
    st->limit = nullptr;
  }
  if (t == nullptr || st->rtcp_cipher != t->rtcp_cipher) {
    if ((rc = srtp_cipher_dealloc(st->rtcp_cipher)) != SRTP_STATUS_OK) return rc;
    st->rtcp_cipher = nullptr;
  }
  if (t == nullptr || st->rtcp_auth != t->rtcp_auth) {
    if ((rc = srtp_auth_dealloc(st->rtcp_auth)) != SRTP_STATUS_OK) return rc;
    st->rtcp_auth = nullptr;
  }
  (void)srtp_replay_free(&st->rtp_replay_db);  // cannot fail
  bytes_wipe(st->salt, sizeof st->salt);
  bytes_wipe(st->c_salt, sizeof st->c_salt);
  srtp_mem_free(st);
  return SRTP_STATUS_OK;
}

srtp_status_t srtp_remove_stream(srtp_session_t* s, uint32_t ssrc_network_order) {
  if (s == nullptr) return SRTP_STATUS_BAD_ARG;
  // link points at the pointer leading to the current stream, so removing the head needs no
  // special case.
  srtp_stream_t** link = &s->stream_list;
  while (*link != nullptr && (*link)->ssrc != ssrc_network_order) link = &(*link)->next;
  if (*link == nullptr) return SRTP_STATUS_NO_STREAM;
  srtp_stream_t* st = *link;
  *link = st->next;
  return srtp_stream_free(st, s->stream_template);
}

srtp_status_t srtp_dealloc(srtp_session_t* s) {
  if (s == nullptr) return SRTP_STATUS_BAD_ARG;
  // Listed streams go first, while the template still exists, because srtp_stream_free reads the
  // template's pointers to recognise borrowed objects.
  while (srtp_stream_t* st = s->stream_list) {
    s->stream_list = st->next;
    srtp_status_t rc = srtp_stream_free(st, s->stream_template);
    if (rc != SRTP_STATUS_OK) return rc;
  }
  // No clones are left in the list now, so the template's own objects can be released directly.
  if (srtp_stream_t* t = s->stream_template) {
    srtp_status_t rc;
    if ((rc = srtp_auth_dealloc(t->rtcp_auth)) != SRTP_STATUS_OK) return rc;
    if ((rc = srtp_cipher_dealloc(t->rtcp_cipher)) != SRTP_STATUS_OK) return rc;
    bytes_wipe(t->limit, sizeof *t->limit);
    srtp_mem_free(t->limit);
    if ((rc = srtp_cipher_dealloc(t->rtp_cipher)) != SRTP_STATUS_OK) return rc;
    if ((rc = srtp_auth_dealloc(t->rtp_auth)) != SRTP_STATUS_OK) return rc;
    (void)srtp_replay_free(&t->rtp_replay_db);  // cannot fail
    bytes_wipe(t, sizeof *t);
    srtp_mem_free(t);
    s->stream_template = nullptr;
  }
  srtp_mem_free(s);
  return SRTP_STATUS_OK;
}

srtp_status_t srtp_stream_read_roc(srtp_session_t* s, uint32_t ssrc_host_order, uint32_t* roc, uint16_t* seq) {
  if (s == nullptr || roc == nullptr || seq == nullptr) return SRTP_STATUS_BAD_ARG;
  srtp_stream_t* st = srtp_find_stream(s, htonl(ssrc_host_order));
  if (st == nullptr) return SRTP_STATUS_NO_STREAM;
  return srtp_replay_read_roc_seq(&st->rtp_replay_db, roc, seq);
}

srtp_status_t srtp_stream_write_roc(srtp_session_t* s, uint32_t ssrc_host_order, uint32_t roc, uint32_t seq) {
  if (s == nullptr) return SRTP_STATUS_BAD_ARG;
  srtp_stream_t* st = srtp_find_stream(s, htonl(ssrc_host_order));
  if (st == nullptr) return SRTP_STATUS_NO_STREAM;
  // Only the low 16 bits of seq are kept: 0x12345 is written as 0x2345.
  return srtp_replay_write_roc_seq(&st->rtp_replay_db, roc, static_cast<uint16_t>(seq & 0xFFFF));
}

// A null handler is accepted and turns event reporting off.
srtp_status_t srtp_set_event_callback(srtp_event_handler_fn fn) {
  srtp_event_callback.store(fn);
  return SRTP_STATUS_OK;
}

void srtp_handle_event(srtp_session_t* s, srtp_stream_t* stream, uint32_t event) {
  // Loaded once, so the null test and the call use the same handler even if another thread
  // replaces it in between.
  srtp_event_handler_fn fn = srtp_event_callback.load();
  if (fn == nullptr) return;
  // The record lives on this stack frame, so a handler must not keep the pointer after it returns.
  srtp_event_info_t info{s, stream, event};
  fn(&info);
}

void srtp_print_event(srtp_event_info_t* info) {
  constexpr int32_t kWarning = 4;
  srtp_debug_print(kWarning, "srtp: in stream 0x%x: ", info->stream != nullptr ? info->stream->ssrc : 0u);
  switch (info->event) {
    case SRTP_EVENT_SSRC_COLLISION: srtp_debug_print(kWarning, "\tSSRC collision\n"); break;
    case SRTP_EVENT_KEY_SOFT_LIMIT: srtp_debug_print(kWarning, "\tkey usage soft limit reached\n"); break;
    case SRTP_EVENT_KEY_HARD_LIMIT: srtp_debug_print(kWarning, "\tkey usage hard limit reached\n"); break;
    case SRTP_EVENT_INDEX_LIMIT: srtp_debug_print(kWarning, "\tpacket index limit reached\n"); break;
    default: srtp_debug_print(kWarning, "\tunknown event reported to handler\n"); break;
  }
}

// The pointer is only stored; srtp_dealloc does not free what it refers to.
void srtp_session_set_user(srtp_session_t* s, void* ptr) { s->user_data = ptr; }
void* srtp_session_get_user(const srtp_session_t* s) { return s->user_data; }

// srtp_version_number parses this text, so it has to stay three numbers separated by dots.
const char* srtp_version_text() { return "3.1.4"; }

uint32_t srtp_version_number() {
  unsigned major = 0, minor = 0, micro = 0;
  if (sscanf(srtp_version_text(), "%u.%u.%u", &major, &minor, &micro) != 3) return 0;
  // The major number goes in the top byte, the minor in the next and the micro in the low 16 bits,
  // so 3.1.4 becomes 0x03010004. The micro part is not masked and must stay below 65536 to keep
  // out of the minor byte.
  return major << 24 | (minor & 0xFF) << 16 | micro;
}
