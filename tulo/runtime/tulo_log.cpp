#include "tulo/runtime/tulo_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "tulo/runtime/tmv.h"
#include "tulo/runtime/tulo_util.h"
#include "tulo/runtime/tusem.h"

namespace {

constexpr const char* TAG = "TU_LOG";
constexpr uint32_t SLOT_MASK = TULO_LOG_RING_SLOTS - 1;
constexpr uint32_t TEXT_KEEP = TULO_LOG_TEXT_SIZE - 1;
static_assert((TULO_LOG_RING_SLOTS & SLOT_MASK) == 0, "slot index is a mask");

struct file_slot {
  char text[TULO_LOG_TEXT_SIZE];
  int32_t length;
};
static_assert(sizeof(file_slot) == 516);

struct cb_slot {
  int32_t level;
  tmv time;
  char text[TULO_LOG_TEXT_SIZE];
  int32_t length;
};
static_assert(sizeof(cb_slot) == 544);

// The part both sinks share. Producers claim a slot under `producer`, fill
// it, then publish it by advancing `wr` (release) and post `sem`; the
// writer reads `wr` (acquire), delivers the slot and only then advances
// `rd` (release), so a producer never reuses a slot being delivered.
struct ring_core {
  std::thread writer;
  tusem_t* sem = nullptr;
  std::atomic<uint32_t> running{0};
  std::atomic<uint32_t> wr{0};
  std::atomic<uint32_t> rd{0};
  std::mutex producer;
};

bool ring_full(const ring_core& c) {
  return c.wr.load(std::memory_order_relaxed) - c.rd.load(std::memory_order_acquire) >= TULO_LOG_RING_SLOTS - 1;
}

// Runs on the writer thread until close. The running flag is checked after
// every wake-up, so the close post ends the loop even when it finds no line;
// every line published before close is delivered first.
template <class Slot, class Deliver>
void writer_loop(ring_core* c, Slot* ring, Deliver deliver) {
  tulo_set_thread_name("tuLogF");
  uint32_t rd = c->rd.load(std::memory_order_relaxed);
  for (;;) {
    (void)tusem_wait(c->sem, 0);  // woken or not, the loop reads what was published
    for (;;) {
      while (rd != c->wr.load(std::memory_order_acquire)) {
        Slot& s = ring[rd & SLOT_MASK];
        if (s.length > 0) deliver(s);
        c->rd.store(++rd, std::memory_order_release);
      }
      if (c->running.load(std::memory_order_acquire) != 0) break;
      if (rd == c->wr.load(std::memory_order_acquire)) return;
    }
  }
}

// 1, or -1 after the caller's message is due.
template <class Slot, class Deliver>
[[nodiscard]] int32_t ring_start(ring_core* c, Slot* ring, Deliver deliver, bool* sem_failed) {
  *sem_failed = false;
  if (tusem_create(&c->sem, 0, 0) != 1) {
    *sem_failed = true;
    return -1;
  }
  c->running.store(1, std::memory_order_release);
  try {
    c->writer = std::thread(writer_loop<Slot, Deliver>, c, ring, deliver);
  } catch (const std::system_error&) {
    c->running.store(0);
    return -1;
  }
  return 1;
}

void ring_post(ring_core* c, char f0, char f1, char f2, int line) {
  if (tusem_post_internal(c->sem) != 1)
    dblog_printf("UNKWN", DBLOG_WARNING, "%c%c_%c: line %d error tusem_post_internal", f0, f1, f2, line);
}

void ring_stop(ring_core* c, char f0, char f1, char f2, int line) {
  if (c->running.exchange(0, std::memory_order_acq_rel) != 0) {
    ring_post(c, f0, f1, f2, line);
    if (c->writer.joinable()) c->writer.join();
  }
  tusem_close(&c->sem);
}

uint32_t free_slots(const ring_core& c) {
  const uint32_t used = c.wr.load(std::memory_order_relaxed) - c.rd.load(std::memory_order_acquire);
  return used >= TULO_LOG_RING_SLOTS - 1 ? 0 : TULO_LOG_RING_SLOTS - 1 - used;
}

}  // namespace

struct tulo_log_file_t {
  // Written by the opener and the writer (rotation), read by any thread
  // asking whether the log is open: the rotation swaps it in one store.
  std::atomic<FILE*> fp{nullptr};
  ring_core core;
  file_slot* ring = nullptr;
  char name[TULO_LOG_PATH_SIZE] = {};
  std::atomic<uint64_t> written{0};
  uint32_t dropped = 0;  // lines of a full ring not yet noted; under core.producer
  uint64_t max_size = 0;   // set before the writer starts
  uint32_t keep = 0;
  uint64_t file_bytes = 0;  // in the current file; the writer's
};

struct tulo_log_cb_t {
  ring_core core;
  cb_slot* ring = nullptr;
  void* arg = nullptr;
  dblog_ex_cb cb = nullptr;
  uint32_t dropped = 0;  // under core.producer
};

int32_t tulo_log_end_line(char* text, int32_t total) {
  int32_t kept = std::clamp<int32_t>(total, 0, static_cast<int32_t>(TEXT_KEEP));
  if (kept > 0 && total <= static_cast<int32_t>(TEXT_KEEP) && text[kept - 1] == '\n') return kept;
  int32_t pos = std::min<int32_t>(kept, static_cast<int32_t>(TEXT_KEEP) - 1);
  text[pos] = '\n';
  text[pos + 1] = '\0';
  return pos + 1;
}

namespace {

// fopen for "w" and "a" that never follows a link in the last component,
// never leaks into a child, never blocks on a FIFO without a reader, and
// creates files readable by the user alone.
[[nodiscard]] FILE* open_no_follow(const char* path, const char* mode) {
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  if (mode[0] == 'w') {
    flags |= O_TRUNC;
  } else if (mode[0] == 'a') {
    flags |= O_APPEND;
  } else {
    errno = EINVAL;
    return nullptr;
  }
  const int fd = open(path, flags, 0600);
  if (fd < 0) return nullptr;
  const int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    const int e = errno;
    close(fd);
    errno = e;
    return nullptr;
  }
  FILE* fp = fdopen(fd, mode[0] == 'w' ? "w" : "a");
  if (fp == nullptr) {
    const int e = errno;
    close(fd);
    errno = e;
  }
  return fp;
}

// The writer's rotation: the current file becomes name.1 and the earlier
// ones move up (rename replaces the one beyond `keep`); a new file starts.
// A file that cannot be started again drops the lines until the close.
// The old stream stays published until the new one is open: a reader of
// the stream sees the log open throughout.
void rotate(tulo_log_file_t* f) {
  FILE* old = f->fp.load(std::memory_order_relaxed);
  char from[TULO_LOG_PATH_SIZE + 16];
  char to[TULO_LOG_PATH_SIZE + 16];
  if (f->keep == 0) unlink(f->name);
  for (uint32_t k = f->keep; k >= 1; k--) {
    if (k == 1)
      snprintf(from, sizeof from, "%s", f->name);
    else
      snprintf(from, sizeof from, "%s.%u", f->name, k - 1);
    snprintf(to, sizeof to, "%s.%u", f->name, k);
    rename(from, to);
  }
  f->fp.store(open_no_follow(f->name, "w"), std::memory_order_release);
  if (old != nullptr) fclose(old);
  f->file_bytes = 0;
}

void file_free(tulo_log_file_t* f) {
  if (FILE* fp = f->fp.load(); fp != nullptr) fclose(fp);
  free(f->ring);
  delete f;
}
}  // namespace

tulo_log_file_t* tulo_log_file_open(const char* path, const char* mode) {
  return tulo_log_file_open_rotating(path, mode, 0, 0);
}

uint64_t tulo_log_file_max_size(const tulo_log_file_t* f) { return f == nullptr ? 0 : f->max_size; }

tulo_log_file_t* tulo_log_file_open_rotating(const char* path, const char* mode, uint64_t max_size, uint32_t keep) {
  constexpr const char* FN = "tulo_log_file_open";
  auto* f = new (std::nothrow) tulo_log_file_t{};
  if (f == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: can't allocate memory for tulo_log_file_t handler\n", FN);
    errno = ENOMEM;
    return nullptr;
  }
  f->ring = static_cast<file_slot*>(calloc(TULO_LOG_RING_SLOTS, sizeof(file_slot)));
  if (f->ring == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: can't allocate memory for p_log_file->p_buf\n", FN);
    file_free(f);
    errno = ENOMEM;
    return nullptr;
  }
  f->fp = (path != nullptr && mode != nullptr) ? open_no_follow(path, mode) : nullptr;
  if (f->fp.load() == nullptr) {
    int e = path == nullptr || mode == nullptr ? EINVAL : errno;
    dblog_printf(TAG, DBLOG_ERR, "%s: can't open file (%s)\n", FN, path != nullptr ? path : "(null)");
    file_free(f);
    errno = e;
    return nullptr;
  }
  if (strlen(path) < sizeof f->name) {
    snprintf(f->name, sizeof f->name, "%s", path);
    // A path too long for the record is never rotated (its name is unknown).
    f->max_size = max_size;
    f->keep = keep;
  }

  auto deliver = [f](file_slot& s) {
    size_t n = std::min<size_t>(static_cast<size_t>(s.length), TEXT_KEEP);
    if (f->max_size > 0 && f->file_bytes > 0 && f->file_bytes + n > f->max_size) rotate(f);
    FILE* fp = f->fp.load(std::memory_order_relaxed);
    if (fp == nullptr) return;
    fwrite(s.text, 1, n, fp);
    fflush(fp);
    f->file_bytes += n;
    f->written.fetch_add(n, std::memory_order_relaxed);
  };
  bool sem_failed = false;
  if (ring_start(&f->core, f->ring, deliver, &sem_failed) != 1) {
    int e = errno;
    dblog_printf(TAG, DBLOG_ERR, sem_failed ? "%s: can't create semaphore\n" : "%s: thread create error\n", FN);
    tusem_close(&f->core.sem);
    file_free(f);
    errno = e;
    return nullptr;
  }
  return f;
}

int32_t tulo_log_file_write(tulo_log_file_t* f, const char* format, va_list ap) {
  if (f == nullptr || format == nullptr) return -1;
  std::unique_lock<std::mutex> lk(f->core.producer);
  if (ring_full(f->core)) {
    f->dropped++;
    return -1;
  }
  uint32_t w = f->core.wr.load(std::memory_order_relaxed);
  if (f->dropped > 0 && free_slots(f->core) >= 2) {
    file_slot& note = f->ring[w & SLOT_MASK];
    note.length = snprintf(note.text, sizeof note.text, "LOG_BUF_IS_FULL(%s): %u lines dropped\n", f->name, f->dropped);
    f->dropped = 0;
    f->core.wr.store(++w, std::memory_order_release);
  }
  file_slot& s = f->ring[w & SLOT_MASK];
  s.length = vsnprintf(s.text, sizeof s.text, format, ap);
  int32_t n = s.length;
  f->core.wr.store(w + 1, std::memory_order_release);
  lk.unlock();
  ring_post(&f->core, TULO_FN3, __LINE__);
  return n;
}

int32_t tulo_log_file_printf(tulo_log_file_t* f, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int32_t n = tulo_log_file_write(f, format, ap);
  va_end(ap);
  return n;
}

int32_t tulo_log_file_fill(tulo_log_file_t* f, tulo_log_fill_fn fill, void* arg) {
  if (f == nullptr || fill == nullptr) return -1;
  std::unique_lock<std::mutex> lk(f->core.producer);
  if (ring_full(f->core)) return -1;
  uint32_t w = f->core.wr.load(std::memory_order_relaxed);
  file_slot& s = f->ring[w & SLOT_MASK];
  s.text[0] = '\0';
  s.length = fill(s.text, sizeof s.text, arg);
  int32_t n = s.length;
  f->core.wr.store(w + 1, std::memory_order_release);
  lk.unlock();
  ring_post(&f->core, TULO_FN3, __LINE__);
  return n;
}

int32_t tulo_log_file_drain(tulo_log_file_t* f, int32_t timeout_ms) {
  if (f == nullptr) return -1;
  uint32_t target = f->core.wr.load(std::memory_order_acquire);
  for (int32_t waited = 0;; waited++) {
    if (static_cast<int32_t>(f->core.rd.load(std::memory_order_acquire) - target) >= 0) return 1;
    if (waited >= timeout_ms) return -3;
    tulo_msleep(1);
  }
}

uint32_t tulo_log_file_room(tulo_log_file_t* f) {
  if (f == nullptr) return 0;
  std::lock_guard<std::mutex> lk(f->core.producer);
  return free_slots(f->core);
}

uint64_t tulo_log_file_written(const tulo_log_file_t* f) {
  return f == nullptr ? 0 : f->written.load(std::memory_order_relaxed);
}

FILE* tulo_log_file_stream(const tulo_log_file_t* f) {
  return f == nullptr ? nullptr : f->fp.load(std::memory_order_acquire);
}

void tulo_log_file_close(tulo_log_file_t* f) {
  if (f == nullptr) return;
  ring_stop(&f->core, TULO_FN3, __LINE__);
  // The writer has ended: a count still owed goes straight to the file.
  FILE* fp = f->fp.load();
  if (f->dropped > 0 && fp != nullptr) fprintf(fp, "LOG_BUF_IS_FULL(%s): %u lines dropped\n", f->name, f->dropped);
  file_free(f);
}

tulo_log_cb_t* tulo_log_cb_open(void* arg, dblog_ex_cb cb) {
  constexpr const char* FN = "tulo_log_cb_open";
  if (cb == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: callback of dblog_ex_cb is not set\n", FN);
    return nullptr;
  }
  auto* c = new (std::nothrow) tulo_log_cb_t{};
  if (c == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: can't allocate memory for tulo_log_cb_t handler\n", FN);
    return nullptr;
  }
  c->ring = static_cast<cb_slot*>(calloc(TULO_LOG_RING_SLOTS, sizeof(cb_slot)));
  if (c->ring == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: can't allocate memory for p_log_cb->p_buf\n", FN);
    delete c;
    return nullptr;
  }
  c->arg = arg;
  c->cb = cb;
  auto deliver = [c](cb_slot& s) {
    dblog_ex_line_t line{c->arg, s.level, &s.time, s.text};
    c->cb(&line);
  };
  bool sem_failed = false;
  if (ring_start(&c->core, c->ring, deliver, &sem_failed) != 1) {
    dblog_printf(TAG, DBLOG_ERR, sem_failed ? "%s: can't create semaphore\n" : "%s: thread create error\n", FN);
    tusem_close(&c->core.sem);
    free(c->ring);
    delete c;
    return nullptr;
  }
  return c;
}

int32_t tulo_log_cb_write(tulo_log_cb_t* c, const char* tag, int32_t level, const char* format, va_list ap) {
  if (c == nullptr || format == nullptr) return -1;
  if (level < DBLOG_EMERG || level > DBLOG_DEBUG) level = DBLOG_ERR;
  std::unique_lock<std::mutex> lk(c->core.producer);
  if (ring_full(c->core)) {
    c->dropped++;
    return -1;
  }
  uint32_t w = c->core.wr.load(std::memory_order_relaxed);
  if (c->dropped > 0 && free_slots(c->core) >= 2) {
    cb_slot& note = c->ring[w & SLOT_MASK];
    tmv_get(&note.time);
    note.level = DBLOG_WARNING;
    note.length = snprintf(note.text, sizeof note.text, "%-9s %-7s LOG_BUF_IS_FULL: %u lines dropped\n", TAG,
                           dblog_level_name(DBLOG_WARNING), c->dropped);
    c->dropped = 0;
    c->core.wr.store(++w, std::memory_order_release);
  }
  cb_slot& s = c->ring[w & SLOT_MASK];
  tmv_get(&s.time);
  s.level = level;
  int p = snprintf(s.text, sizeof s.text, "%-9s %-7s ", tag != nullptr ? tag : "", dblog_level_name(level));
  p = std::clamp(p, 0, static_cast<int>(TEXT_KEEP));
  int m = vsnprintf(s.text + p, sizeof s.text - static_cast<size_t>(p), format, ap);
  if (m < 0) {
    m = 0;
    s.text[p] = '\0';
  }
  s.length = tulo_log_end_line(s.text, m > INT32_MAX - p ? INT32_MAX : p + m);
  int32_t n = s.length;
  c->core.wr.store(w + 1, std::memory_order_release);
  lk.unlock();
  ring_post(&c->core, TULO_FN3, __LINE__);
  return n;
}

int32_t tulo_log_cb_printf(tulo_log_cb_t* c, const char* tag, int32_t level, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int32_t n = tulo_log_cb_write(c, tag, level, format, ap);
  va_end(ap);
  return n;
}

void tulo_log_cb_close(tulo_log_cb_t* c) {
  if (c == nullptr) return;
  ring_stop(&c->core, TULO_FN3, __LINE__);
  if (c->dropped > 0) {
    cb_slot note{};
    tmv_get(&note.time);
    snprintf(note.text, sizeof note.text, "%-9s %-7s LOG_BUF_IS_FULL: %u lines dropped\n", TAG,
             dblog_level_name(DBLOG_WARNING), c->dropped);
    dblog_ex_line_t line{c->arg, DBLOG_WARNING, &note.time, note.text};
    c->cb(&line);
  }
  free(c->ring);
  delete c;
}
