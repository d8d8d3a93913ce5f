// Packet logs: per media one send log and one receive log per receive
// stream, each a text file written through its own asynchronous sink. The
// session owns the object; a media opens its files at start and closes them
// at stop (controller thread); lines come from the controller and the
// media path's threads.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <shared_mutex>

#include "tulo/runtime/tmv.h"
#include "tulo/runtime/tulo_log.h"

constexpr uint32_t LOGPKT_MEDIA_MAX = 4;
constexpr uint32_t LOGPKT_STREAM_MAX = 2;  // receive streams of one media
constexpr uint32_t LOGPKT_KIND_SND = 1u << 0;
constexpr uint32_t LOGPKT_KIND_RCV = 1u << 1;

struct logpkt_file_t {
  uint32_t media;
  uint32_t open_count;  // kinds (send, receive) opened and not yet closed
  tulo_log_file_t* snd;
  tulo_log_file_t* rcv[LOGPKT_STREAM_MAX];
};
static_assert(sizeof(logpkt_file_t) == 32);

struct logpkt_t {
  uint32_t mode;  // 1 after creation, then the mode of the last open that did anything
  tmv created;
  char prefix[TULO_LOG_PREFIX_SIZE];
  uint32_t prefix_len;
  logpkt_file_t* files[LOGPKT_MEDIA_MAX];  // only connection 0 has files
  tmv close_time[LOGPKT_MEDIA_MAX][2];     // send, receive
  // Opens and closes take it exclusive, writes shared: a close never frees
  // a sink that another thread is writing to.
  std::shared_mutex lock;
};

// *out receives the object, or stays null on failure. prefix (length
// prefix_len, below TULO_LOG_PREFIX_SIZE) goes in front of every file name.
void logpkt_init(const char* prefix, uint32_t prefix_len, logpkt_t** out);
void logpkt_exit(logpkt_t* lp);
// mode 0: packet logging off (1, nothing opened). kinds: LOGPKT_KIND_*.
// Refuses a media outside 0..3, a cid other than 0 and more than two
// receive streams with -1.
[[nodiscard]] int32_t logpkt_open_file(logpkt_t* lp, uint32_t mode, int32_t media, int32_t cid, uint32_t rcv_streams,
                                       uint32_t kinds);
void logpkt_close_file(logpkt_t* lp, int32_t media, int32_t cid);

// A log that is not open ignores the line; a full sink prints it on stdout.
void logpkt_snd_write(logpkt_t* lp, int32_t media, int32_t cid, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void logpkt_snd_write_with_arg(logpkt_t* lp, int32_t media, int32_t cid, const char* format, va_list ap);
void logpkt_rcv_write(logpkt_t* lp, int32_t media, int32_t cid, uint32_t stream, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// The open file of that log, or null: callers format a line only when the
// log is open. Lines go to the file only through the write functions.
[[nodiscard]] FILE* logpkt_snd_getfile(logpkt_t* lp, int32_t media, int32_t cid);
[[nodiscard]] FILE* logpkt_rcv_getfile(logpkt_t* lp, int32_t media, int32_t cid, uint32_t stream);
