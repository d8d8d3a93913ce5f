// Asynchronous log sinks: producers format a line into a fixed ring of
// slots and post a semaphore; a writer thread of the sink ("tuLogF")
// delivers the lines to a file or to a callback. A full ring never blocks:
// the line is dropped and counted, and a "LOG_BUF_IS_FULL" note with the
// count goes to the sink before its next line.
//
// Several producers may write to one sink: they claim slots under the
// sink's producer lock. Exactly one thread, the sink's writer, reads them.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "tulo/runtime/dblog.h"

constexpr uint32_t TULO_LOG_RING_SLOTS = 512;  // 511 usable: full at write + 1 == read
constexpr uint32_t TULO_LOG_TEXT_SIZE = 512;   // 511 characters and a terminator
// A log file's path prefix: a folder of up to 255 characters, the
// separator and the instance's file-name prefix, with room to spare.
constexpr uint32_t TULO_LOG_PREFIX_SIZE = 512;
// A log file's whole path: the prefix and the file's own name.
constexpr uint32_t TULO_LOG_PATH_SIZE = TULO_LOG_PREFIX_SIZE + 64;

struct tulo_log_file_t;
struct tulo_log_cb_t;

// mode is the fopen mode ("w" truncates, "a" appends). Null on failure,
// with errno of the failing step kept.
[[nodiscard]] tulo_log_file_t* tulo_log_file_open(const char* path, const char* mode);
// The same for a file capped at max_size bytes (0: never): a line that
// would take the file past it first rotates it: path becomes path.1, the
// earlier path.1 .. path.<keep - 1> move up by one, the one beyond `keep`
// is removed, and a new file is started. Packet and plot logs use the
// debug log's size and count (TULO_LOG_ROTATE_SIZE, DBLOG_ROTATE_MAX).
[[nodiscard]] tulo_log_file_t* tulo_log_file_open_rotating(const char* path, const char* mode, uint64_t max_size,
                                                           uint32_t keep);
constexpr uint64_t TULO_LOG_ROTATE_SIZE = 4u * 1024 * 1024;
// The cap of a file sink (0: none).
[[nodiscard]] uint64_t tulo_log_file_max_size(const tulo_log_file_t* f);
// Length of the formatted text (as vsnprintf gives it, possibly above the
// 511 characters kept), or -1 when the sink is null or full (the line is
// dropped; "LOG_BUF_IS_FULL(name): N lines dropped" precedes the next one).
int32_t tulo_log_file_write(tulo_log_file_t* f, const char* format, va_list ap);
int32_t tulo_log_file_printf(tulo_log_file_t* f, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Delivers every queued line, stops the writer, closes the file, frees.
void tulo_log_file_close(tulo_log_file_t* f);

// For producers that build their line in place (the debug log): `fill`
// writes at most size - 1 characters and a terminator into text and
// returns the length to store. Called in the slot, never when the ring is
// full. Returns the stored length, or -1 when the sink is null or full
// (the caller counts and notes what it dropped).
using tulo_log_fill_fn = int32_t (*)(char* text, uint32_t size, void* arg);
[[nodiscard]] int32_t tulo_log_file_fill(tulo_log_file_t* f, tulo_log_fill_fn fill, void* arg);
// Waits until the writer has delivered every line queued before the call,
// at most about timeout_ms: 1, -3 on time-out, -1 for a null sink.
[[nodiscard]] int32_t tulo_log_file_drain(tulo_log_file_t* f, int32_t timeout_ms);
// Free slots of the ring (a producer with a note to make first needs two).
[[nodiscard]] uint32_t tulo_log_file_room(tulo_log_file_t* f);
// Bytes this sink's writer has written to its file so far.
[[nodiscard]] uint64_t tulo_log_file_written(const tulo_log_file_t* f);
// The open stream (owned by the writer; for tests of presence only).
[[nodiscard]] FILE* tulo_log_file_stream(const tulo_log_file_t* f);

// Ends a line formatted into a TULO_LOG_TEXT_SIZE text: `total` is the
// formatted length (may exceed what the text holds). A line that does not
// end in a newline gets one, at position 510 at the latest, so a cut line
// keeps 510 characters and the newline. Returns the line's length.
[[nodiscard]] int32_t tulo_log_end_line(char* text, int32_t total);

[[nodiscard]] tulo_log_cb_t* tulo_log_cb_open(void* arg, dblog_ex_cb cb);
// Queues "%-9s %-7s " (tag, level name) and the message, ending in a
// newline at position 510 at the latest. Length stored, or -1.
int32_t tulo_log_cb_write(tulo_log_cb_t* c, const char* tag, int32_t level, const char* format, va_list ap);
int32_t tulo_log_cb_printf(tulo_log_cb_t* c, const char* tag, int32_t level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void tulo_log_cb_close(tulo_log_cb_t* c);
