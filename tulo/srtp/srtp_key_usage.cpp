/*
 * Counts down how many packets a key may still protect and reports each use as normal, soft limit
 * or hard limit. Holders share the limit by pointer, so a use through one shortens it for the
 * others.
 */
#include "tulo/srtp/srtp_key_usage.h"

srtp_status_t srtp_key_usage_set(srtp_key_usage_t* limit, uint64_t value) {
  if (value < SRTP_KEY_SOFT_LIMIT) return SRTP_STATUS_BAD_ARG;
  limit->num_left = value;
  limit->state = SRTP_KEY_STATE_NORMAL;
  return SRTP_STATUS_OK;
}

srtp_status_t srtp_key_usage_share(srtp_key_usage_t* limit, srtp_key_usage_t** out) {
  if (limit == nullptr) return SRTP_STATUS_BAD_ARG;
  *out = limit;
  return SRTP_STATUS_OK;
}

srtp_status_t srtp_key_usage_check(const srtp_key_usage_t* limit) {
  return limit->state == SRTP_KEY_STATE_EXPIRED ? SRTP_STATUS_KEY_EXPIRED : SRTP_STATUS_OK;
}

uint32_t srtp_key_usage_count(srtp_key_usage_t* limit) {
  // An expired count stays at zero: decrementing it would wrap to 2^64 - 1
  // and make the key usable again.
  if (limit->state == SRTP_KEY_STATE_EXPIRED || limit->num_left == 0) {
    limit->state = SRTP_KEY_STATE_EXPIRED;
    return SRTP_KEY_EVENT_HARD_LIMIT;
  }
  --limit->num_left;
  // With 0x10000 left, the next use leaves 65535 and is the first soft limit; the use that takes 1
  // to 0 is already the hard limit.
  if (limit->num_left >= SRTP_KEY_SOFT_LIMIT) return SRTP_KEY_EVENT_NORMAL;
  if (limit->state == SRTP_KEY_STATE_NORMAL) limit->state = SRTP_KEY_STATE_PAST_SOFT_LIMIT;
  if (limit->num_left == 0) {
    limit->state = SRTP_KEY_STATE_EXPIRED;
    return SRTP_KEY_EVENT_HARD_LIMIT;
  }
  return SRTP_KEY_EVENT_SOFT_LIMIT;
}
