/*
 * Keeps the registry of cipher types, authentication types and debug modules, and decides whether
 * the engine may be used. Starting loads the registry, self-testing each type on the way, and
 * marks the kernel secure only at the end; creating objects and drawing random bytes are refused
 * until then. A start on a secure kernel repeats the tests instead of loading again, and a failed
 * test there makes the kernel insecure. Stopping frees the registry nodes but not the type records
 * or channels they point to.
 */
#include "tulo/srtp/srtp_kernel.h"

#include <atomic>
#include <cstring>

#include "tulo/srtp/srtp_aes_ctr.h"
#include "tulo/srtp/srtp_aes_gcm.h"
#include "tulo/srtp/srtp_hmac.h"
#include "tulo/srtp/srtp_rng.h"

srtp_debug_channel_t srtp_mod_crypto_kernel{0, "crypto kernel"};

namespace {

struct cipher_node {
  uint32_t id;
  srtp_cipher_kind_t* type;
  cipher_node* next;
};
struct auth_node {
  uint32_t id;
  srtp_auth_kind_t* type;
  auth_node* next;
};
struct debug_node {
  srtp_debug_channel_t* mod;
  debug_node* next;
};

enum : uint32_t { kInsecure = 0, kSecure = 1 };

// Only `state` is atomic. The lists have no lock here, so loading, replacing and stopping must not
// overlap with lookups or walks on other threads.
struct srtp_kernel_t {
  std::atomic<uint32_t> state;
  cipher_node* cipher_list;
  auth_node* auth_list;
  debug_node* debug_list;
};

srtp_kernel_t g_kernel{kInsecure, nullptr, nullptr, nullptr};

constexpr int kStatTries = 25;

// Report levels of the status listing.
constexpr int32_t kInfo = 6;
constexpr int32_t kErr = 3;

// Names are compared over at most SRTP_DEBUG_NAME_MAX characters, so two modules that differ only
// beyond that count as the same one.
bool channel_listed(const char* name) {
  for (debug_node* n = g_kernel.debug_list; n != nullptr; n = n->next)
    if (strncmp(n->mod->name, name, SRTP_DEBUG_NAME_MAX) == 0) return true;
  return false;
}

// A match on either the id or the record counts, so neither a second type under one id nor one
// type in two nodes can be added.
template <class Node, class Kind>
Node* find_node(Node* list, uint32_t id, const Kind* type) {
  for (Node* n = list; n != nullptr; n = n->next)
    if (n->id == id || n->type == type) return n;
  return nullptr;
}

// Two overloads under one name let load_kind stay a single template for both families of types.
[[nodiscard]] srtp_status_t selfcheck(srtp_cipher_kind_t* type, const srtp_cipher_vector_t* cases) {
  return srtp_cipher_kind_check(type, cases);
}
[[nodiscard]] srtp_status_t selfcheck(srtp_auth_kind_t* type, const srtp_auth_vector_t* cases) {
  return srtp_auth_kind_check(type, cases);
}

// Common path of adding and replacing. The tests run before the list is touched, so a type that
// fails leaves the registry as it was.
template <class Node, class Kind>
[[nodiscard]] srtp_status_t load_kind(Node** list, Kind* type, uint32_t id, bool replace) {
  // The id must be the one in the record itself, which keeps lookups by id consistent with the
  // type they return.
  if (type == nullptr || type->id != id) return SRTP_STATUS_BAD_ARG;
  srtp_status_t st = selfcheck(type, type->test_data);
  if (st != SRTP_STATUS_OK) return st;
  Node* existing = find_node(*list, id, type);
  if (existing != nullptr) {
    // Adding refuses an occupied id; with `replace` set, a missing entry is no error and is simply
    // added.
    if (!replace) return SRTP_STATUS_BAD_ARG;
    // The new record must also pass the cases of the one it replaces.
    st = selfcheck(type, existing->type->test_data);
    if (st != SRTP_STATUS_OK) return st;
    // The node keeps its place and id. Only later lookups see the new record; an HMAC object made
    // earlier still holds the old one in its `type`.
    existing->type = type;
  } else {
    auto* n = static_cast<Node*>(srtp_mem_alloc(sizeof(Node)));
    if (n == nullptr) return SRTP_STATUS_NO_MEMORY;
    n->id = id;
    n->type = type;
    // New nodes go to the front, so the report walks the types in reverse order of loading.
    n->next = *list;
    *list = n;
  }
  // Types may share a channel: the first HMAC type lists "hmac sha openssl", and the other four
  // find it there already.
  if (type->debug != nullptr && !channel_listed(type->debug->name))
    (void)srtp_kernel_add_channel(type->debug);  // a debug channel left unlisted only stays silent
  return SRTP_STATUS_OK;
}

}  // namespace

bool srtp_kernel_secure() { return g_kernel.state.load() == kSecure; }

srtp_status_t srtp_kernel_add_channel(srtp_debug_channel_t* mod) {
  if (mod == nullptr || channel_listed(mod->name)) return SRTP_STATUS_BAD_ARG;
  auto* n = static_cast<debug_node*>(srtp_mem_alloc(sizeof(debug_node)));
  if (n == nullptr) return SRTP_STATUS_NO_MEMORY;
  n->mod = mod;
  n->next = g_kernel.debug_list;
  g_kernel.debug_list = n;
  return SRTP_STATUS_OK;
}

srtp_status_t srtp_kernel_switch_channel(const char* name, int32_t on) {
  // Switches take effect at once for traces on other threads, since `on` is atomic. An unlisted
  // name gives SRTP_STATUS_FAIL, so a module must be registered before it can be switched.
  for (debug_node* n = g_kernel.debug_list; n != nullptr; n = n->next) {
    if (strncmp(n->mod->name, name, SRTP_DEBUG_NAME_MAX) == 0) {
      n->mod->on.store(on);
      return SRTP_STATUS_OK;
    }
  }
  return SRTP_STATUS_FAIL;
}

srtp_status_t srtp_kernel_list_channels() {
  srtp_debug_print(kInfo, "debug modules loaded:\n");
  for (debug_node* n = g_kernel.debug_list; n != nullptr; n = n->next)
    srtp_debug_print(kInfo, "  %s %s\n", n->mod->name, n->mod->on.load() ? "(on)" : "(off)");
  return SRTP_STATUS_OK;
}

srtp_status_t srtp_kernel_add_cipher_kind(srtp_cipher_kind_t* type, uint32_t id) {
  return load_kind(&g_kernel.cipher_list, type, id, false);
}
srtp_status_t srtp_kernel_add_auth_kind(srtp_auth_kind_t* type, uint32_t id) {
  return load_kind(&g_kernel.auth_list, type, id, false);
}
srtp_status_t srtp_kernel_replace_cipher_kind(srtp_cipher_kind_t* type, uint32_t id) {
  return load_kind(&g_kernel.cipher_list, type, id, true);
}
srtp_status_t srtp_kernel_replace_auth_kind(srtp_auth_kind_t* type, uint32_t id) {
  return load_kind(&g_kernel.auth_list, type, id, true);
}

// Null for an id without a node. After the standard load, SRTP_AES_ICM_256 (5) has none, so
// srtp_kernel_new_cipher returns SRTP_STATUS_FAIL for it.
srtp_cipher_kind_t* srtp_kernel_find_cipher_kind(uint32_t id) {
  for (cipher_node* n = g_kernel.cipher_list; n != nullptr; n = n->next)
    if (n->id == id) return n->type;
  return nullptr;
}

srtp_auth_kind_t* srtp_kernel_find_auth_kind(uint32_t id) {
  for (auth_node* n = g_kernel.auth_list; n != nullptr; n = n->next)
    if (n->id == id) return n->type;
  return nullptr;
}

srtp_status_t srtp_kernel_new_cipher(uint32_t id, srtp_cipher_t** out, int32_t key_len, int32_t tag_len) {
  // The state is tested before the lookup, so callers can tell an unready kernel (INIT_FAIL) from
  // an unknown id (FAIL).
  if (!srtp_kernel_secure()) return SRTP_STATUS_INIT_FAIL;
  srtp_cipher_kind_t* type = srtp_kernel_find_cipher_kind(id);
  if (type == nullptr) return SRTP_STATUS_FAIL;
  return type->alloc(out, key_len, tag_len);
}

srtp_status_t srtp_kernel_new_auth(uint32_t id, srtp_auth_t** out, int32_t key_len, int32_t tag_len) {
  if (!srtp_kernel_secure()) return SRTP_STATUS_INIT_FAIL;
  srtp_auth_kind_t* type = srtp_kernel_find_auth_kind(id);
  if (type == nullptr) return SRTP_STATUS_FAIL;
  return type->alloc(out, key_len, tag_len);
}

srtp_status_t srtp_random_bytes(void* buf, uint32_t len) {
  // The load and the report call srtp_rng_bytes directly, because this gate is still closed while
  // the kernel is loading.
  if (!srtp_kernel_secure()) return SRTP_STATUS_FAIL;
  return srtp_rng_bytes(buf, len);
}

// Tests the random source first, then each registered type, and stops at the first failure with
// its status. The missing newline is deliberate: the verdict printed next completes the same log
// line.
srtp_status_t srtp_kernel_report() {
  srtp_debug_print(kInfo, "testing rand_source...");
  srtp_status_t st = rng_check_source_retry(srtp_rng_bytes, kStatTries);
  if (st != SRTP_STATUS_OK) {
    srtp_debug_print(kErr, "failed\n");
    // From here new objects and random bytes are refused. The lists stay in place, and objects
    // that already exist are not touched.
    g_kernel.state.store(kInsecure);
    return st;
  }
  srtp_debug_print(kInfo, "passed\n");
  // A failing type makes the kernel insecure and is reported to the caller;
  // the host process is never ended from here.
  for (cipher_node* n = g_kernel.cipher_list; n != nullptr; n = n->next) {
    srtp_debug_print(kInfo, "cipher: %s\n", n->type->description);
    srtp_debug_print(kInfo, "  instance count: %d\n", n->type->ref_count.load());
    srtp_debug_print(kInfo, "  self-test: ");
    // Tests the registered record with its own cases, so after a replacement it is the new record
    // that is tested.
    st = srtp_cipher_kind_selfcheck(n->type);
    if (st != SRTP_STATUS_OK) {
      srtp_debug_print(kErr, "failed with error code %d\n", static_cast<int>(st));
      g_kernel.state.store(kInsecure);
      return st;
    }
    srtp_debug_print(kInfo, "passed\n");
  }
  for (auth_node* n = g_kernel.auth_list; n != nullptr; n = n->next) {
    srtp_debug_print(kInfo, "auth func: %s\n", n->type->description);
    srtp_debug_print(kInfo, "  instance count: %d\n", n->type->ref_count.load());
    srtp_debug_print(kInfo, "  self-test: ");
    st = srtp_auth_kind_selfcheck(n->type);
    if (st != SRTP_STATUS_OK) {
      srtp_debug_print(kErr, "failed with error code %d\n", static_cast<int>(st));
      g_kernel.state.store(kInsecure);
      return st;
    }
    srtp_debug_print(kInfo, "passed\n");
  }
  return srtp_kernel_list_channels();
}

namespace {

// Order counts: output is opened first so that later steps can report, and the random source is
// opened and tested before any type is loaded. The first error ends the load and leaves the
// earlier registrations for srtp_kernel_start to undo.
[[nodiscard]] srtp_status_t kernel_load() {
  srtp_status_t st = srtp_debug_open("srtp");
  if (st != SRTP_STATUS_OK) return st;
  // The HMAC module is absent because load_kind lists it together with the first HMAC type.
  for (srtp_debug_channel_t* mod :
       {&srtp_mod_crypto_kernel, &srtp_mod_auth, &srtp_mod_cipher, &srtp_mod_stat, &srtp_mod_alloc}) {
    st = srtp_kernel_add_channel(mod);
    if (st != SRTP_STATUS_OK) return st;
  }
  st = srtp_rng_open();
  if (st != SRTP_STATUS_OK) return st;
  st = rng_check_source_retry(srtp_rng_bytes, kStatTries);
  if (st != SRTP_STATUS_OK) return st;
  // The 192- and 256-bit counter-mode records are reached through id 1 by
  // their key lengths.
  const struct {
    srtp_cipher_kind_t* type;
    uint32_t id;
  } ciphers[] = {{&srtp_null_cipher, SRTP_NULL_CIPHER},
                 {&srtp_aes_icm_128, SRTP_AES_ICM_128},
                 {&srtp_aes_gcm_128, SRTP_AES_GCM_128},
                 {&srtp_aes_gcm_256, SRTP_AES_GCM_256}};
  // Each addition runs the type's known-answer test, so one failing cipher prevents the whole
  // kernel from starting.
  for (const auto& c : ciphers) {
    st = srtp_kernel_add_cipher_kind(c.type, c.id);
    if (st != SRTP_STATUS_OK) return st;
  }
  const struct {
    srtp_auth_kind_t* type;
    uint32_t id;
  } auths[] = {{&srtp_null_auth, SRTP_NULL_AUTH},     {&srtp_hmac_sha1, SRTP_HMAC_SHA1},
               {&srtp_hmac_sha224, SRTP_HMAC_SHA224}, {&srtp_hmac_sha256, SRTP_HMAC_SHA256},
               {&srtp_hmac_sha384, SRTP_HMAC_SHA384}, {&srtp_hmac_sha512, SRTP_HMAC_SHA512}};
  for (const auto& a : auths) {
    st = srtp_kernel_add_auth_kind(a.type, a.id);
    if (st != SRTP_STATUS_OK) return st;
  }
  return SRTP_STATUS_OK;
}

}  // namespace

srtp_status_t srtp_kernel_start() {
  // On a running kernel this is a retest: nothing is registered twice, and the caller gets the
  // report's result.
  if (srtp_kernel_secure()) return srtp_kernel_report();
  srtp_status_t st = kernel_load();
  if (st != SRTP_STATUS_OK) {
    // Unload what was registered, so that a later start begins afresh
    // instead of failing on its own earlier registrations.
    (void)srtp_kernel_stop();  // cannot fail; the load's result is returned
    return st;
  }
  // Set last, so a thread that sees kSecure also sees the completed lists.
  g_kernel.state.store(kSecure);
  return SRTP_STATUS_OK;
}

srtp_status_t srtp_kernel_stop() {
  // The head is unlinked before its node is freed, and the trace reads the type before that. The
  // loop also copes with a list left partly filled by a failed load.
  while (cipher_node* n = g_kernel.cipher_list) {
    srtp_debug_trace(srtp_mod_crypto_kernel, "%s: freeing memory for cipher %s\n", n->type->description);
    g_kernel.cipher_list = n->next;
    srtp_mem_free(n);
  }
  while (auth_node* n = g_kernel.auth_list) {
    srtp_debug_trace(srtp_mod_crypto_kernel, "%s: freeing memory for authentication %s\n", n->type->description);
    g_kernel.auth_list = n->next;
    srtp_mem_free(n);
  }
  // Freeing these nodes does not silence traces: the switch lives in the channel object, so a
  // module left on stays on through a later start.
  while (debug_node* n = g_kernel.debug_list) {
    srtp_debug_trace(srtp_mod_crypto_kernel, "%s: freeing memory for debug module %s\n", n->mod->name);
    g_kernel.debug_list = n->next;
    srtp_mem_free(n);
  }
  (void)srtp_rng_close();  // nothing to close: always OK
  g_kernel.state.store(kInsecure);
  return SRTP_STATUS_OK;
}
