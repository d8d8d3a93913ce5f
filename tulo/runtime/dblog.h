// Debug log: the one logging call of every module, the per-instance log
// handlers it finds by thread id, and the rotating log file.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "tulo/runtime/tmv.h"
#include "tulo/runtime/tulo_util.h"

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

constexpr uint32_t DBLOG_ROTATE_MAX = 9;      // rotated files kept
constexpr uint32_t DBLOG_PATH_MAX = 1024;     // base path buffer
constexpr uint32_t DBLOG_ROTNAME_MAX = 260;   // one rotated file name
constexpr uint32_t DBLOG_LINE_MAX = 511;      // file line with its newline

// One line handed to a callback sink; valid only during the call.
struct dblog_ex_line_t {
  void* arg;          // the callback argument given to dblog_init
  int32_t level;      // the line's level
  const tmv* time;    // when the line was queued
  const char* text;   // "%-9s %-7s " tag and level name, message, newline
};
using dblog_ex_cb = void (*)(const dblog_ex_line_t* line);

// Replacement print function: receives every line that passes the level.
using dblog_print_cb = void (*)(const char* tag, int32_t level, const char* format, va_list ap);

struct dblog_handler_t;

// "EMERG" ... "DEBUG"; levels outside 0..7 read as "ERR".
[[nodiscard]] const char* dblog_level_name(int32_t level);

// max_size < 0 the system log, 0 one file, > 0 the size at which the file
// rotates. With a print function, a callback or a level below 0 no file is
// opened. *out receives the handler, or null.
void dblog_init(int32_t max_size, const char* path, dblog_handler_t** out, dblog_print_cb print_fn, int32_t level,
                dblog_ex_cb cb, void* cb_arg);
// Ends the handler (after every other thread of its instance stopped) and
// nulls *pp.
void dblog_fin(dblog_handler_t** pp);
// Registers a thread with the handler; every library thread calls it first.
void dblog_add_tid(dblog_handler_t* h, uint32_t tid);

// While it lives, the calling thread's lines go through h: a host thread
// inside a library call logs to the instance. The caller keeps h alive; a
// thread already printing through a handler keeps that one.
class dblog_scope {
 public:
  explicit dblog_scope(dblog_handler_t* h);
  ~dblog_scope();
  dblog_scope(const dblog_scope&) = delete;
  dblog_scope& operator=(const dblog_scope&) = delete;

 private:
  bool set_ = false;
};

// The log sites of one packet source (a media's socket). While a
// dblog_packet_scope on it is active, each line the thread logs is limited
// by its format (its log site) to one a second of the library clock, and
// the next line that goes out says how many were suppressed. Sites beyond
// the table share its last entry. Zero-initialised.
constexpr uint32_t DBLOG_SITES = 64;
struct dblog_sites_t {
  std::atomic<const char*> format[DBLOG_SITES];
  tulo_loglimit_t lim[DBLOG_SITES];
};
// Around the handling of one received packet (or one per-packet event).
class dblog_packet_scope {
 public:
  explicit dblog_packet_scope(dblog_sites_t* sites);
  ~dblog_packet_scope();
  dblog_packet_scope(const dblog_packet_scope&) = delete;
  dblog_packet_scope& operator=(const dblog_packet_scope&) = delete;

 private:
  dblog_sites_t* prev_;
};

// Writes one line through the calling thread's log handler when `level` is
// at most the handler's level. A thread that finds no handler writes the
// message alone to stderr.
void dblog_printf(const char* tag, int32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void dblog_printf_ex(void* ignored, const char* tag, int32_t level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// The default print function: the file or the system log of the calling
// thread's handler.
void dblogprint(const char* tag, int32_t level, const char* format, va_list ap);

// Rotates the handler's file: the current file gets its time-stamped name,
// the oldest beyond nine is removed, and a new file is started.
void dblog_rename_log(dblog_handler_t* h);

// Longest log folder a library start accepts.
constexpr uint32_t TULO_LOG_DIR_MAX = 255;
// Makes dir ready for the logs: creates its missing folders (mode 0700) and
// accepts it only when it has at most TULO_LOG_DIR_MAX characters and is a
// directory owned by the process's user and not writable by others (a link
// to one must be the user's own). 1, or -1 after a line on stderr that says
// why.
[[nodiscard]] int32_t tulo_log_dir_prepare(const char* dir);
// The folder of the tuning files (condition.conf, arc.conf,
// prty_tbl_5e-6.dat) passes the log folder's checks, without creating
// anything: 1 for an empty (none named: the readers open no file) or an
// accepted folder, -1 after a line on stderr. size: the buffer's.
[[nodiscard]] int32_t tulo_conf_dir_check(const char* dir, size_t size);

// out = dir "/" prefix "_" name, each piece only when not empty; creates
// dir (one level, mode 0700). A result that does not fit in size is empty.
void tulo_set_logfile_name(char* out, int32_t size, const char* dir, const char* prefix, const char* name);
