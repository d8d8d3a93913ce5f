// The SRTP engine: reference-counted start and stop, sessions (a list of
// streams plus an optional template), streams made from policies with
// RFC 3711 key derivation (rate 0), template cloning, rollover-counter
// access by SSRC and stream events. The packet transforms are srtp_protect.
//
// Threads: srtp_init and srtp_shutdown take srtp_init_lock and may run on
// any thread. Nothing else locks: a session and its streams are used by one
// thread at a time (the wrapper serialises its calls).
#pragma once

#include <cstdint>

#include "tulo/srtp/srtp_auth.h"
#include "tulo/srtp/srtp_cipher.h"
#include "tulo/srtp/srtp_key_usage.h"
#include "tulo/srtp/srtp_policy.h"
#include "tulo/srtp/srtp_replay.h"
#include "tulo/srtp/srtp_status.h"

constexpr int32_t SRTP_GCM_SALT_LEN = 12;
constexpr int32_t SRTP_MAX_MASTER_KEY_LEN = 256;  // key derivation working buffer

enum : uint32_t {
  STREAM_DIR_UNKNOWN = 0,
  STREAM_DIR_SENDER = 1,
  STREAM_DIR_RECEIVER = 2,
};

struct srtp_stream_t {
  uint32_t ssrc;  // network order, compared with the SSRC word of headers
  srtp_cipher_t* rtp_cipher;
  srtp_auth_t* rtp_auth;
  srtp_replay_db_t rtp_replay_db;
  uint32_t rtp_services;
  srtp_cipher_t* rtcp_cipher;
  srtp_auth_t* rtcp_auth;
  srtcp_replay_window_t srtcp_window;
  uint32_t rtcp_services;
  srtp_key_usage_t* limit;
  uint32_t direction;
  int32_t allow_resend;
  void* ekt;  // always null
  uint8_t salt[SRTP_GCM_SALT_LEN];    // RTP session salt (AES-GCM IV)
  uint8_t c_salt[SRTP_GCM_SALT_LEN];  // RTCP session salt
  srtp_stream_t* next;
};

struct srtp_session_t {
  srtp_stream_t* stream_list;  // one stream per SSRC, newest first
  srtp_stream_t* stream_template;
  void* user_data;
};

// Session keys of a stream: what its cipher and authentication objects are
// keyed with. Key derivation fills it; srtp_stream_apply_keys keys a stream
// from it (tests key streams with published session keys through it).
struct srtp_session_keys_t {
  uint8_t rtp_key[SRTP_MAX_POLICY_KEY_LEN];  // cipher key followed by its salt
  int32_t rtp_key_len;
  uint8_t rtp_auth_key[SRTP_MAX_AUTH_KEY_LEN];
  int32_t rtp_auth_key_len;
  uint8_t rtcp_key[SRTP_MAX_POLICY_KEY_LEN];
  int32_t rtcp_key_len;
  uint8_t rtcp_auth_key[SRTP_MAX_AUTH_KEY_LEN];
  int32_t rtcp_auth_key_len;
  uint8_t salt[SRTP_GCM_SALT_LEN];
  uint8_t c_salt[SRTP_GCM_SALT_LEN];
};

// Stream events.
enum : uint32_t {
  SRTP_EVENT_SSRC_COLLISION = 0,
  SRTP_EVENT_KEY_SOFT_LIMIT = 1,
  SRTP_EVENT_KEY_HARD_LIMIT = 2,
  SRTP_EVENT_INDEX_LIMIT = 3,
};

struct srtp_event_info_t {
  srtp_session_t* session;
  srtp_stream_t* stream;
  uint32_t event;
};
using srtp_event_handler_fn = void (*)(srtp_event_info_t* info);

// Engine start and stop, counted: the first start initialises the crypto
// kernel, the stop that brings the count to 0 shuts it down.
[[nodiscard]] srtp_status_t srtp_init();
[[nodiscard]] srtp_status_t srtp_shutdown();

// An empty session for a null list; otherwise every policy is added, and
// at the first failure the session is freed and *out cleared.
[[nodiscard]] srtp_status_t srtp_create(srtp_session_t** out, const srtp_stream_policy_t* list);
// Refused with 2: a null session, policy or key; a window other than 0 or
// 64..32767; allow_resend other than 0 or 1; an unknown selector or a second
// template; key lengths out of range; protected RTCP whose master-key length
// differs from RTP's or whose RTP side is unprotected (the RTCP keys would
// derive from zeros or salt bytes); master key material that is all zero.
[[nodiscard]] srtp_status_t srtp_add_stream(srtp_session_t* s, const srtp_stream_policy_t* p);
// Listed streams only (not the template): 13 when none has that SSRC.
[[nodiscard]] srtp_status_t srtp_remove_stream(srtp_session_t* s, uint32_t ssrc_network_order);
[[nodiscard]] srtp_status_t srtp_dealloc(srtp_session_t* s);

// Rollover counter and sequence number of a listed stream's RTP index; 13
// when no listed stream has the SSRC. Neither reopens the replay window.
[[nodiscard]] srtp_status_t srtp_stream_read_roc(srtp_session_t* s, uint32_t ssrc_host_order, uint32_t* roc,
                                                 uint16_t* seq);
// 10 without change when roc is below the current rollover counter.
[[nodiscard]] srtp_status_t srtp_stream_write_roc(srtp_session_t* s, uint32_t ssrc_host_order, uint32_t roc,
                                                  uint32_t seq);

[[nodiscard]] srtp_status_t srtp_set_event_callback(srtp_event_handler_fn fn);
void srtp_print_event(srtp_event_info_t* info);
void srtp_session_set_user(srtp_session_t* s, void* ptr);
void* srtp_session_get_user(const srtp_session_t* s);
const char* srtp_version_text();
uint32_t srtp_version_number();

// Internal operations of the packet transforms.
srtp_stream_t* srtp_find_stream(srtp_session_t* s, uint32_t ssrc_network_order);
[[nodiscard]] srtp_status_t srtp_stream_copy_template(const srtp_stream_t* tmpl, uint32_t ssrc_network_order,
                                                      srtp_stream_t** out);
[[nodiscard]] srtp_status_t srtp_stream_free(srtp_stream_t* stream, const srtp_stream_t* tmpl);
void srtp_handle_event(srtp_session_t* s, srtp_stream_t* stream, uint32_t event);
// Session keys of a stream from its master key and salt (RFC 3711 section
// 4.3, rate 0): 5 on failure. The caller wipes *out.
[[nodiscard]] srtp_status_t srtp_derive_session_keys(const srtp_stream_t* stream, const uint8_t* master,
                                                     srtp_session_keys_t* out);
// Keys the stream's four objects and sets its two salts: 5 on failure.
[[nodiscard]] srtp_status_t srtp_stream_apply_keys(srtp_stream_t* stream, const srtp_session_keys_t* keys);

extern srtp_debug_channel_t srtp_mod_srtp;
