/*
 * Dispatches authentication calls through the function table of an object's type, runs
 * known-answer tests on a type, and supplies a null type that accepts everything and writes no
 * tag. The wrappers hand the type its own state plus the lengths stored at allocation. A caller
 * allocates, sets the key, starts a message, feeds data and computes the tag, which is also the
 * order the self-test follows.
 */
#include "tulo/srtp/srtp_auth.h"

#include <cstring>

#include "tulo/srtp/srtp_datatypes.h"

srtp_debug_channel_t srtp_mod_auth{0, "auth func"};

srtp_status_t srtp_auth_dealloc(srtp_auth_t* a) { return a->type->dealloc(a); }
srtp_status_t srtp_auth_init(srtp_auth_t* a, const uint8_t* key) {
  return a->type->init(a->state, key, a->key_len);
}
srtp_status_t srtp_auth_start(srtp_auth_t* a) { return a->type->start(a->state); }
srtp_status_t srtp_auth_update(srtp_auth_t* a, const uint8_t* msg, int32_t len) {
  return a->type->update(a->state, msg, len);
}
srtp_status_t srtp_auth_compute(srtp_auth_t* a, const uint8_t* msg, int32_t len, uint8_t* out) {
  return a->type->compute(a->state, msg, len, a->out_len, out);
}
int32_t srtp_auth_key_len(const srtp_auth_t* a) { return a->key_len; }
int32_t srtp_auth_tag_len(const srtp_auth_t* a) { return a->out_len; }
int32_t srtp_auth_prefix_len(const srtp_auth_t* a) { return a->prefix_len; }
// A snapshot of the atomic count; other threads may change it right after.
int32_t srtp_auth_kind_users(const srtp_auth_kind_t* type) { return type->ref_count.load(); }

srtp_status_t srtp_auth_kind_check(srtp_auth_kind_t* type, const srtp_auth_vector_t* first) {
  if (first == nullptr) return SRTP_STATUS_CANNOT_CHECK;
  srtp_debug_trace(srtp_mod_auth, "%s: running self-test for auth function %s\n", type->description);
  int n = 0;
  for (const srtp_auth_vector_t* v = first; v != nullptr; v = v->next, ++n) {
    uint8_t tag[64] = {};
    // Keeps the tag inside the 64-byte buffer. Nothing is allocated yet, so returning here is
    // enough.
    if (v->tag_len > 64 || v->tag_len < 0) return SRTP_STATUS_BAD_ARG;
    srtp_auth_t* a = nullptr;
    srtp_status_t st = type->alloc(&a, v->key_len, v->tag_len);
    if (st != SRTP_STATUS_OK) return st;
    st = srtp_auth_init(a, v->key);
    if (st == SRTP_STATUS_OK) st = srtp_auth_start(a);
    if (st == SRTP_STATUS_OK) st = srtp_auth_compute(a, v->data, v->data_len, tag);
    // Skipping the comparison for an empty tag lets a case such as kNullCase carry a null tag
    // pointer.
    if (st == SRTP_STATUS_OK && v->tag_len > 0 && bytes_differ(tag, v->tag, static_cast<std::size_t>(v->tag_len))) {
      srtp_debug_trace(srtp_mod_auth, "%s: test case %d failed\n", n);
      st = SRTP_STATUS_SELFTEST_FAIL;
    }
    // The object is released whether or not the case passed, and a test failure takes precedence
    // over a release failure.
    srtp_status_t fst = srtp_auth_dealloc(a);
    if (st != SRTP_STATUS_OK) return st;
    if (fst != SRTP_STATUS_OK) return fst;
  }
  return SRTP_STATUS_OK;
}

srtp_status_t srtp_auth_kind_selfcheck(srtp_auth_kind_t* type) {
  return srtp_auth_kind_check(type, type->test_data);
}

// --- null authentication -------------------------------------------------

namespace {

// obj comes first so that null_dealloc can cast the object pointer back to the whole block.
struct null_auth_block {
  srtp_auth_t obj;
  uint8_t state;
};

[[nodiscard]] srtp_status_t null_alloc(srtp_auth_t** out, int32_t key_len, int32_t out_len) {
  auto* b = static_cast<null_auth_block*>(srtp_mem_alloc(sizeof(null_auth_block)));
  if (b == nullptr) return SRTP_STATUS_NO_MEMORY;
  memset(b, 0, sizeof *b);
  b->obj.type = &srtp_null_auth;
  // Points into the same allocation, so one free releases object and state together.
  b->obj.state = &b->state;
  b->obj.out_len = out_len;
  b->obj.key_len = key_len;
  b->obj.prefix_len = out_len;
  // Counted once allocation has succeeded and matched by the decrement in null_dealloc.
  srtp_null_auth.ref_count.fetch_add(1);
  *out = &b->obj;
  return SRTP_STATUS_OK;
}

[[nodiscard]] srtp_status_t null_dealloc(srtp_auth_t* a) {
  auto* b = reinterpret_cast<null_auth_block*>(a);
  bytes_wipe(b, sizeof *b);
  srtp_mem_free(b);
  srtp_null_auth.ref_count.fetch_sub(1);
  return SRTP_STATUS_OK;
}

[[nodiscard]] srtp_status_t null_init(void*, const uint8_t*, int32_t) { return SRTP_STATUS_OK; }
[[nodiscard]] srtp_status_t null_compute(void*, const uint8_t*, int32_t, int32_t, uint8_t*) { return SRTP_STATUS_OK; }
[[nodiscard]] srtp_status_t null_update(void*, const uint8_t*, int32_t) { return SRTP_STATUS_OK; }
[[nodiscard]] srtp_status_t null_start(void*) { return SRTP_STATUS_OK; }

// With zero lengths, this case checks that allocation, the calls and release all report success.
const srtp_auth_vector_t kNullCase = {0, nullptr, 0, nullptr, 0, nullptr, nullptr};

}  // namespace

srtp_auth_kind_t srtp_null_auth = {
    null_alloc, null_dealloc, null_init, null_compute, null_update, null_start,
    "null authentication function", 0, &kNullCase, nullptr, SRTP_NULL_AUTH,
};
