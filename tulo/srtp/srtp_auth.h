// Authentication objects of the SRTP engine: the type record, the object,
// the known-answer cases and self-test, and the null function. The HMAC
// types live in srtp_hmac.
#pragma once

#include <atomic>
#include <cstdint>

#include "tulo/srtp/srtp_debug.h"
#include "tulo/srtp/srtp_status.h"

// Authentication type ids of the kernel's registry.
enum : uint32_t {
  SRTP_NULL_AUTH = 0,
  SRTP_HMAC_SHA1 = 3,
  SRTP_HMAC_SHA224 = 4,
  SRTP_HMAC_SHA256 = 5,
  SRTP_HMAC_SHA384 = 6,
  SRTP_HMAC_SHA512 = 7,
};

struct srtp_auth_kind_t;

struct srtp_auth_t {
  srtp_auth_kind_t* type;
  void* state;
  int32_t out_len;     // tag bytes
  int32_t key_len;
  int32_t prefix_len;  // keystream bytes ahead of the tag
};

struct srtp_auth_vector_t {
  int32_t key_len;
  const uint8_t* key;
  int32_t data_len;
  const uint8_t* data;
  int32_t tag_len;
  const uint8_t* tag;
  const srtp_auth_vector_t* next;
};

struct srtp_auth_kind_t {
  srtp_status_t (*alloc)(srtp_auth_t** out, int32_t key_len, int32_t out_len);
  srtp_status_t (*dealloc)(srtp_auth_t* a);
  srtp_status_t (*init)(void* state, const uint8_t* key, int32_t key_len);
  srtp_status_t (*compute)(void* state, const uint8_t* msg, int32_t len, int32_t tag_len, uint8_t* out);
  srtp_status_t (*update)(void* state, const uint8_t* msg, int32_t len);
  srtp_status_t (*start)(void* state);
  const char* description;
  std::atomic<int32_t> ref_count;
  const srtp_auth_vector_t* test_data;
  srtp_debug_channel_t* debug;
  uint32_t id;
};

[[nodiscard]] srtp_status_t srtp_auth_dealloc(srtp_auth_t* a);
[[nodiscard]] srtp_status_t srtp_auth_init(srtp_auth_t* a, const uint8_t* key);
[[nodiscard]] srtp_status_t srtp_auth_start(srtp_auth_t* a);
[[nodiscard]] srtp_status_t srtp_auth_update(srtp_auth_t* a, const uint8_t* msg, int32_t len);
// Feeds msg and writes the first out_len tag bytes to out.
[[nodiscard]] srtp_status_t srtp_auth_compute(srtp_auth_t* a, const uint8_t* msg, int32_t len, uint8_t* out);
int32_t srtp_auth_key_len(const srtp_auth_t* a);
int32_t srtp_auth_tag_len(const srtp_auth_t* a);
int32_t srtp_auth_prefix_len(const srtp_auth_t* a);
int32_t srtp_auth_kind_users(const srtp_auth_kind_t* type);

// 0, 11 on a wrong tag, 14 without cases, 2 for a tag above 64 bytes.
[[nodiscard]] srtp_status_t srtp_auth_kind_check(srtp_auth_kind_t* type, const srtp_auth_vector_t* first);
[[nodiscard]] srtp_status_t srtp_auth_kind_selfcheck(srtp_auth_kind_t* type);

extern srtp_auth_kind_t srtp_null_auth;
extern srtp_debug_channel_t srtp_mod_auth;
