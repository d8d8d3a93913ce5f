// Key usage limit of a stream: how many more packets its keys may protect.
// The clones of a template share their template's limit.
#pragma once

#include <cstdint>

#include "tulo/srtp/srtp_status.h"

enum : uint32_t {
  SRTP_KEY_STATE_NORMAL = 0,
  SRTP_KEY_STATE_PAST_SOFT_LIMIT = 1,
  SRTP_KEY_STATE_EXPIRED = 2,
};

// Result of srtp_key_usage_count.
enum : uint32_t {
  SRTP_KEY_EVENT_NORMAL = 0,
  SRTP_KEY_EVENT_SOFT_LIMIT = 1,
  SRTP_KEY_EVENT_HARD_LIMIT = 2,
};

// The last 65535 uses before expiry are past the soft limit.
constexpr uint64_t SRTP_KEY_SOFT_LIMIT = 0x10000;
// What a stream allows: 2^48 - 1 packets.
constexpr uint64_t SRTP_KEY_STREAM_LIMIT = 0xFFFFFFFFFFFFull;

struct srtp_key_usage_t {
  uint64_t num_left;
  uint32_t state;
};

// 2 for a value below the soft limit; else the count starts afresh.
[[nodiscard]] srtp_status_t srtp_key_usage_set(srtp_key_usage_t* limit, uint64_t value);
// The same object: 2 for none.
[[nodiscard]] srtp_status_t srtp_key_usage_share(srtp_key_usage_t* limit, srtp_key_usage_t** out);
// 15 when expired.
[[nodiscard]] srtp_status_t srtp_key_usage_check(const srtp_key_usage_t* limit);
// Counts one use: normal, soft limit or hard limit. Once expired, every
// further use is the hard limit.
uint32_t srtp_key_usage_count(srtp_key_usage_t* limit);
