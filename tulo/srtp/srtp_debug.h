// Error and debug output of the SRTP engine, its debug modules and its
// allocator. The engine's error stream is the library's debug log.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "tulo/srtp/srtp_status.h"

// One debug module. Every module starts off; a trace prints only while its
// module is on. `on` is read on every thread that runs the engine.
struct srtp_debug_channel_t {
  std::atomic<int32_t> on;
  const char* name;
};

// Debug-log tag of the engine's own lines.
constexpr const char* SRTP_LOG_TAG = "SRTP";

// Makes the debug log the engine's error stream (the ident is not used).
[[nodiscard]] srtp_status_t srtp_debug_open(const char* ident);
// Writes formatted text to the error stream when `level` is at most the
// error level (8 at load, so every report passes). Text is collected per
// thread and written as one debug-log line per '\n'.
void srtp_debug_print(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void srtp_debug_set_level(int32_t level);

// Trace of a module: a level-7 report whose first argument is the module name.
#define srtp_debug_trace(mod, format, ...)                               \
  do {                                                                   \
    if ((mod).on.load(std::memory_order_relaxed))                        \
      srtp_debug_print(7, format, (mod).name __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)

// The "alloc" module's allocator: malloc and free with their traces.
void* srtp_mem_alloc(std::size_t size);
void srtp_mem_free(void* ptr);

extern srtp_debug_channel_t srtp_mod_alloc;
