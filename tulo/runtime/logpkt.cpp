/*
 * Keeps text logs of sent and received packets in a logpkt_t, which holds one record of sinks per
 * media. logpkt_open_file fills a record, and logpkt_close_file or logpkt_exit empties it, all
 * under the exclusive lock. The write functions funnel into write_line, which picks the sink by
 * stream number, with -1 standing for the send log. A record's open_count counts kinds, not files,
 * and a null record means that nothing is open for that media.
 */
#include "tulo/runtime/logpkt.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <new>

#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_util.h"

namespace {

constexpr const char* TAG = "TU_LOGPKT";
constexpr size_t NAME_MAX_LEN = TULO_LOG_PATH_SIZE;

// Only connection 0's files fit the record.
bool valid(int32_t media, int32_t cid) { return media >= 0 && media < static_cast<int32_t>(LOGPKT_MEDIA_MAX) && cid == 0; }

[[nodiscard]] tulo_log_file_t* open_sink(const char* name) {
  // One line a packet: capped and rotated as the debug log is.
  tulo_log_file_t* s = tulo_log_file_open_rotating(name, "w", TULO_LOG_ROTATE_SIZE, DBLOG_ROTATE_MAX);
  if (s == nullptr) {
    int e = errno;
    dblog_printf(TAG, DBLOG_ERR, "logpkt_add_file: fopen(%s) error [%d][%s]", name, e, tulo_strerror(e));
  }
  return s;
}

// Closes the receive sinks and nulls their entries, because the record can outlive them on a
// reopen and write_line takes a non-null entry as open.
void close_rcv(logpkt_file_t* f) {
  for (auto& s : f->rcv) {
    tulo_log_file_close(s);
    s = nullptr;
  }
}

// Derives the receive state from the count, since the kind may be open with zero streams and so no
// sink to test. With both kinds open 2 > 1 is true; with only the send log 1 > 1 is false.
bool rcv_kind_open(const logpkt_file_t* f) { return f->open_count > (f->snd != nullptr ? 1u : 0u); }

// Under lp->lock exclusive.
void drop_if_unused(logpkt_t* lp, int32_t media) {
  if (lp->files[media] != nullptr && lp->files[media]->open_count == 0) {
    free(lp->files[media]);
    lp->files[media] = nullptr;
  }
}

// Under lp->lock exclusive.
void close_media(logpkt_t* lp, int32_t media) {
  logpkt_file_t* f = lp->files[media];
  if (f == nullptr) return;
  tmv now{};
  tmv_get(&now);
  // Read before snd is nulled: for a send log alone the test is 1 > 1, but after the null it would
  // be 1 > 0 and report a receive log that was not open.
  bool rcv = rcv_kind_open(f);
  if (f->snd != nullptr) {
    tulo_log_file_close(f->snd);
    f->snd = nullptr;
    lp->close_time[media][0] = now;
  }
  if (rcv) {
    close_rcv(f);
    lp->close_time[media][1] = now;
  }
  free(f);
  lp->files[media] = nullptr;
}

void write_line(logpkt_t* lp, const char* fn, int32_t media, int32_t cid, int32_t stream, const char* format,
                va_list ap) {
  if (lp == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: hlpkt is NULL", fn);
    return;
  }
  if (!valid(media, cid) || stream >= static_cast<int32_t>(LOGPKT_STREAM_MAX)) return;
  std::shared_lock<std::shared_mutex> lk(lp->lock);
  logpkt_file_t* f = lp->files[media];
  if (f == nullptr) return;
  tulo_log_file_t* s = stream < 0 ? f->snd : f->rcv[stream];
  if (s != nullptr) tulo_log_file_write(s, format, ap);
}

FILE* get_file(logpkt_t* lp, const char* fn, int32_t media, int32_t cid, int32_t stream) {
  if (lp == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: hlpkt is NULL", fn);
    return nullptr;
  }
  if (!valid(media, cid) || stream >= static_cast<int32_t>(LOGPKT_STREAM_MAX)) return nullptr;
  std::shared_lock<std::shared_mutex> lk(lp->lock);
  logpkt_file_t* f = lp->files[media];
  if (f == nullptr) return nullptr;
  // The lock ends with this return, so the result tells only that the log was open at that moment.
  return tulo_log_file_stream(stream < 0 ? f->snd : f->rcv[stream]);
}

}  // namespace

void logpkt_init(const char* prefix, uint32_t prefix_len, logpkt_t** out) {
  if (out == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: pp_lpkt is NULL", "logpkt_init");
    return;
  }
  auto* lp = new (std::nothrow) logpkt_t{};
  if (lp == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: can't allocate logpkt_t", "logpkt_init");
    return;
  }
  lp->mode = 1;
  if (prefix != nullptr && prefix_len > 0) {
    // A prefix that does not fit is refused: files without it would land
    // in the working directory.
    if (tulo_strncpy_wnull(lp->prefix, sizeof lp->prefix, prefix, static_cast<int32_t>(prefix_len)) != 1) {
      // The object is not yet in *out, so it is freed here and the caller's pointer keeps its old
      // value.
      delete lp;
      return;
    }
    lp->prefix_len = prefix_len;
  }
  tmv_get(&lp->created);
  *out = lp;
}

void logpkt_exit(logpkt_t* lp) {
  if (lp == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: hlpkt is NULL", "logpkt_exit");
    return;
  }
  {
    // The inner block ends the lock before the delete below, which destroys the mutex itself; by
    // then no other thread may use lp.
    std::unique_lock<std::shared_mutex> lk(lp->lock);
    for (int32_t m = 0; m < static_cast<int32_t>(LOGPKT_MEDIA_MAX); m++) close_media(lp, m);
  }
  delete lp;
}

int32_t logpkt_open_file(logpkt_t* lp, uint32_t mode, int32_t media, int32_t cid, uint32_t rcv_streams,
                         uint32_t kinds) {
  // Tested before lp, so a caller with packet logging off may pass a null object.
  if (mode == 0) return 1;
  if (lp == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: hlpkt is NULL", "logpkt_open_file");
    return -1;
  }
  if (!valid(media, cid) || rcv_streams > LOGPKT_STREAM_MAX) {
    dblog_printf(TAG, DBLOG_ERR, "%s: invalid media %d cid %d streams %u", "logpkt_open_file", media, cid,
                 rcv_streams);
    return -1;
  }
  std::unique_lock<std::shared_mutex> lk(lp->lock);
  lp->mode = mode;
  logpkt_file_t* f = lp->files[media];
  if (f == nullptr) {
    // Zeroed memory gives null sinks and an open_count of 0, which the restart tests below rely
    // on.
    f = static_cast<logpkt_file_t*>(calloc(1, sizeof(logpkt_file_t)));
    if (f == nullptr) {
      int e = errno;
      dblog_printf(TAG, DBLOG_ERR, "logpkt_open_file: logpkt_file_t malloc error[%d][%s]", e, tulo_strerror(e));
      return -1;
    }
    f->media = static_cast<uint32_t>(media);
    lp->files[media] = f;
  }
  char name[NAME_MAX_LEN];
  if ((kinds & LOGPKT_KIND_SND) != 0) {
    if (f->snd != nullptr) {  // a restart truncates the log
      tulo_log_file_close(f->snd);
      f->snd = nullptr;
      // The count drops with the sink; otherwise a reopened send log would count twice and
      // rcv_kind_open would see 2 > 1 with no receive log.
      f->open_count--;
    }
    if (lp->prefix_len > 0)
      snprintf(name, sizeof name, "%slogpkt_snd_c%d_m%d.log", lp->prefix, cid, media);
    else
      snprintf(name, sizeof name, "logpkt_snd_c%d_m%d.log", cid, media);
    f->snd = open_sink(name);
    if (f->snd == nullptr) {
      drop_if_unused(lp, media);
      return -1;
    }
    f->open_count++;
  }
  if ((kinds & LOGPKT_KIND_RCV) == 0) return 1;
  if (rcv_kind_open(f)) {
    close_rcv(f);
    f->open_count--;
  }
  for (uint32_t s = 0; s < rcv_streams; s++) {
    if (lp->prefix_len > 0)
      snprintf(name, sizeof name, "%slogpkt_rcv_c%d_m%d_s%u.log", lp->prefix, cid, media, s);
    else
      snprintf(name, sizeof name, "logpkt_rcv_c%d_m%d_s%u.log", cid, media, s);
    f->rcv[s] = open_sink(name);
    if (f->rcv[s] == nullptr) {
      // Drops the streams opened so far; open_count has not been raised for them yet. A send log
      // opened by the same call stays open although the result is -1.
      close_rcv(f);
      drop_if_unused(lp, media);
      return -1;
    }
  }
  f->open_count++;
  return 1;
}

void logpkt_close_file(logpkt_t* lp, int32_t media, int32_t cid) {
  if (lp == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: hlpkt is NULL", "logpkt_close_file");
    return;
  }
  if (!valid(media, cid)) return;
  std::unique_lock<std::shared_mutex> lk(lp->lock);
  close_media(lp, media);
}

void logpkt_snd_write(logpkt_t* lp, int32_t media, int32_t cid, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  write_line(lp, "logpkt_snd_write", media, cid, -1, format, ap);
  va_end(ap);
}

void logpkt_snd_write_with_arg(logpkt_t* lp, int32_t media, int32_t cid, const char* format, va_list ap) {
  write_line(lp, "logpkt_snd_write_with_arg", media, cid, -1, format, ap);
}

void logpkt_rcv_write(logpkt_t* lp, int32_t media, int32_t cid, uint32_t stream, const char* format, ...) {
  // Checked while unsigned: 0xFFFFFFFF would become -1 in the cast and put the line into the send
  // log.
  if (stream >= LOGPKT_STREAM_MAX) return;
  va_list ap;
  va_start(ap, format);
  write_line(lp, "logpkt_rcv_write", media, cid, static_cast<int32_t>(stream), format, ap);
  va_end(ap);
}

FILE* logpkt_snd_getfile(logpkt_t* lp, int32_t media, int32_t cid) {
  return get_file(lp, "logpkt_snd_getfile", media, cid, -1);
}

FILE* logpkt_rcv_getfile(logpkt_t* lp, int32_t media, int32_t cid, uint32_t stream) {
  if (stream >= LOGPKT_STREAM_MAX) return nullptr;
  return get_file(lp, "logpkt_rcv_getfile", media, cid, static_cast<int32_t>(stream));
}
