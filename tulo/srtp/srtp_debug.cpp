/*
 * Formats engine reports, joins them into per-thread lines and passes finished lines to the debug
 * log; the allocator reports through the same path. Nothing is printed until the stream has been
 * opened and the level admits the report.
 */
#include "tulo/srtp/srtp_debug.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tulo/runtime/dblog.h"

srtp_debug_channel_t srtp_mod_alloc{0, "alloc"};

namespace {

std::atomic<int32_t> g_err_level{8};
std::atomic<bool> g_stream_open{false};

// Text of the current line of this thread, written to the debug log at its
// newline. 511 characters keep a line within the log's limit.
struct pending_line {
  char text[512];
  std::size_t len;
};
thread_local pending_line t_line{};

int32_t dblog_level(int32_t level) {
  if (level < DBLOG_EMERG) return DBLOG_EMERG;
  return level > DBLOG_DEBUG ? DBLOG_DEBUG : level;
}

// A line may be built by several calls and is logged at the level of the call that brings its
// newline. Characters beyond 511 are dropped up to that newline, and empty lines are not logged.
void emit(int32_t level, const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '\n') {
      if (t_line.len > 0) {
        t_line.text[t_line.len] = '\0';
        dblog_printf(SRTP_LOG_TAG, dblog_level(level), "%s", t_line.text);
      }
      t_line.len = 0;
    } else if (t_line.len < sizeof t_line.text - 1) {
      t_line.text[t_line.len++] = *p;
    }
  }
}

}  // namespace

srtp_status_t srtp_debug_open(const char*) {
  g_stream_open.store(true);
  return SRTP_STATUS_OK;
}

void srtp_debug_set_level(int32_t level) { g_err_level.store(level); }

void srtp_debug_print(int32_t level, const char* format, ...) {
  // Tested before formatting, so a suppressed report costs two atomic loads.
  if (!g_stream_open.load(std::memory_order_relaxed) || level > g_err_level.load(std::memory_order_relaxed))
    return;
  char text[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  emit(level, text);
}

void* srtp_mem_alloc(std::size_t size) {
  void* p = malloc(size);
  if (p != nullptr) {
    srtp_debug_trace(srtp_mod_alloc, "%s: (location: %p) allocated\n", p);
  } else {
    srtp_debug_trace(srtp_mod_alloc, "%s: allocation failed (asked for %d bytes)\n\n", static_cast<int>(size));
  }
  // Null reaches the caller unchanged, so each caller has to test for it.
  return p;
}

void srtp_mem_free(void* ptr) {
  srtp_debug_trace(srtp_mod_alloc, "%s: (location: %p) freed\n", ptr);
  free(ptr);
}
