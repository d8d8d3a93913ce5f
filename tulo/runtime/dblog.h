// Debug log: the one logging call of every module.
#pragma once

#include <cstdint>

// syslog levels
enum : int32_t {
  DBLOG_EMERG = 0,
  DBLOG_ALERT = 1,
  DBLOG_CRIT = 2,
  DBLOG_ERR = 3,
  DBLOG_WARNING = 4,
  DBLOG_NOTICE = 5,
  DBLOG_INFO = 6,
  DBLOG_DEBUG = 7,
};

// Writes one line through the calling thread's log handler when `level` is
// at most the handler's level; a thread with no handler writes to stderr.
void dblog_printf(const char* tag, int32_t level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
