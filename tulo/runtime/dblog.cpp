#include "tulo/runtime/dblog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// No handler exists yet: every line goes to standard error, as it does for
// a thread that registered with no handler.
void dblog_printf(const char* tag, int32_t level, const char* format, ...) {
  if (level > DBLOG_INFO) return;
  char line[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  size_t n = strlen(line);
  fprintf(stderr, "%-9s %s%s", tag, line, (n > 0 && line[n - 1] == '\n') ? "" : "\n");
}
