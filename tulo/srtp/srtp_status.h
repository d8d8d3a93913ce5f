// Result codes of the SRTP engine. Every engine operation returns one; the
// wrapper maps them onto the library's 1 / -1.
#pragma once

#include <cstdint>

using srtp_status_t = uint32_t;

enum : srtp_status_t {
  SRTP_STATUS_OK = 0,
  SRTP_STATUS_FAIL = 1,
  SRTP_STATUS_BAD_ARG = 2,
  SRTP_STATUS_NO_MEMORY = 3,
  SRTP_STATUS_FREE_FAIL = 4,
  SRTP_STATUS_INIT_FAIL = 5,
  SRTP_STATUS_TAG_MISMATCH = 7,
  SRTP_STATUS_CIPHER_ERROR = 8,
  SRTP_STATUS_REPLAYED = 9,
  SRTP_STATUS_TOO_OLD = 10,
  SRTP_STATUS_SELFTEST_FAIL = 11,
  SRTP_STATUS_NO_OPERATION = 12,
  SRTP_STATUS_NO_STREAM = 13,
  SRTP_STATUS_CANNOT_CHECK = 14,
  SRTP_STATUS_KEY_EXPIRED = 15,
  SRTP_STATUS_PARSE_ERROR = 21,
};
