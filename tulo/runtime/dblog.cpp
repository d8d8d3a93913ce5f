#include "tulo/runtime/dblog.h"

#include <pthread.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "tulo/runtime/tulo_log.h"
#include "tulo/runtime/tulo_util.h"
#include "tulo_common_lin.h"

namespace {

constexpr const char* TAG = "TU_COMM";
constexpr char LEVEL_NAMES[8][8] = {"EMERG", "ALERT", "CRIT", "ERR", "WARNING", "NOTICE", "INFO", "DEBUG"};
constexpr uint32_t GROW = 8;
constexpr int NEST_MAX = 4;
constexpr uint32_t HELD_MAX = 8;

}  // namespace

struct dblog_handler_t {
  tulo_log_file_t* file = nullptr;  // replaced by rotation: read and written under mtx
  tulo_log_cb_t* cb = nullptr;
  int32_t pid = 0;
  int32_t max_size = 0;
  uint32_t rotated_count = 0;
  char base[DBLOG_PATH_MAX] = {};
  char rotated[DBLOG_ROTATE_MAX][DBLOG_ROTNAME_MAX] = {};  // oldest first; under mtx
  const char* ext = "";
  uint32_t syslog_flag = 0;
  uint32_t dropped = 0;  // lines a full file sink could not take, not yet noted; under mtx
  bool banner_due = false;  // a rotation's new file waits for its first line, the banner; under mtx
  // Lines logged while mtx is held (a rotation, its sink): written once it
  // is released, so that they reach the file, not stderr. Under mtx.
  struct held_line {
    const char* tag;
    int32_t level;
    char text[TULO_LOG_TEXT_SIZE];
  } held[HELD_MAX] = {};
  uint32_t n_held = 0;
  std::mutex mtx;  // file writes and rotation; taken inside the list lock, never the reverse
  int32_t level = 0;
  std::atomic<dblog_print_cb> print_fn{nullptr};
  // Read by every lookup under the list lock held shared; changed only
  // with it held exclusive.
  uint32_t* tids = nullptr;
  uint32_t tid_count = 0;
  uint32_t tid_cap = 0;
};

namespace {

// Level of the only live handler, or INT32_MAX: a line above it is dropped
// before any lock, system call or formatting.
std::atomic<int32_t> g_gate{INT32_MAX};

// Process-wide handler list. A print holds `lock` shared from the lookup to
// the end of the print, so dblog_fin (exclusive) never frees a handler that
// a print still uses; lock order: list lock, then a handler's mtx. The list
// is never destroyed, so lines logged during static destruction still find
// it (or its absence) safely.
struct handler_list {
  std::shared_mutex lock;
  dblog_handler_t** slots = nullptr;
  uint32_t count = 0;  // slots in use, emptied ones included
  uint32_t cap = 0;
  dblog_handler_t* solo = nullptr;  // the only live handler, which serves every thread
};

// The list lives in storage of its own so that a forked child can start a
// fresh one in place: the parent's handlers serve threads the child does
// not have, and a thread of the parent may have held the lock at the fork
// (a child's first dblog_init then waited forever). The parent's list and
// handlers are left to the parent.
alignas(handler_list) unsigned char g_list_store[sizeof(handler_list)];

void list_restart_in_child() {
  new (g_list_store) handler_list;
  g_gate.store(INT32_MAX, std::memory_order_relaxed);
}

handler_list& hlist() {
  static auto* l = [] {
    auto* made = new (g_list_store) handler_list;
    (void)pthread_atfork(nullptr, nullptr, list_restart_in_child);
    return made;
  }();
  return *l;
}

// The handler this thread is printing through (kept alive by the print's
// shared lock, or owned by the caller in init, fin and rotation), so that
// nested lines neither take the list lock again nor switch handlers.
thread_local dblog_handler_t* t_cur = nullptr;
thread_local int t_depth = 0;
// The handler whose mtx this thread holds: its own lines (sink and
// semaphore failures during rotation) go to stderr instead of deadlocking.
thread_local dblog_handler_t* t_locked = nullptr;
// The log sites of the packet this thread is handling, or null.
thread_local dblog_sites_t* t_sites = nullptr;

struct nest {
  dblog_handler_t* prev;
  explicit nest(dblog_handler_t* h) : prev(t_cur) {
    t_cur = h;
    t_depth++;
  }
  ~nest() {
    t_cur = prev;
    t_depth--;
  }
};

struct hold {
  dblog_handler_t* h;
  dblog_handler_t* prev;
  std::lock_guard<std::mutex> lk;
  explicit hold(dblog_handler_t* h_) : h(h_), prev(t_locked), lk(h_->mtx) { t_locked = h; }
  ~hold() { t_locked = prev; }
};

void print_stderr(const char* format, va_list ap) {
  char text[TULO_LOG_TEXT_SIZE];
  if (vsnprintf(text, sizeof text, format, ap) < 0) return;
  size_t n = strlen(text);
  fprintf(stderr, "%s%s", text, n > 0 && text[n - 1] == '\n' ? "" : "\n");
}

bool has_tid(const dblog_handler_t* h, uint32_t tid) {
  for (uint32_t i = 0; i < h->tid_count; i++)
    if (h->tids[i] == tid) return true;
  return false;
}

// Under the list lock (shared). *tid is filled when a thread check was made.
dblog_handler_t* list_get(uint32_t* tid) {
  handler_list& l = hlist();
  if (l.solo != nullptr) return l.solo;
  *tid = tulo_gettid();
  for (uint32_t i = 0; i < l.count; i++)
    if (l.slots[i] != nullptr && has_tid(l.slots[i], *tid)) return l.slots[i];
  return nullptr;
}

// Under the list lock (exclusive).
void list_changed() {
  handler_list& l = hlist();
  dblog_handler_t* only = nullptr;
  uint32_t live = 0;
  for (uint32_t i = 0; i < l.count; i++) {
    if (l.slots[i] == nullptr) continue;
    live++;
    only = l.slots[i];
  }
  l.solo = live == 1 ? only : nullptr;
  g_gate.store(live == 1 ? only->level : INT32_MAX, std::memory_order_relaxed);
  if (live == 0) {
    free(l.slots);
    l.slots = nullptr;
    l.count = l.cap = 0;
  }
}

[[nodiscard]] int32_t list_add(dblog_handler_t* h) {
  handler_list& l = hlist();
  std::unique_lock<std::shared_mutex> lk(l.lock);
  for (uint32_t i = 0; i < l.count; i++) {
    if (l.slots[i] == nullptr) {
      l.slots[i] = h;
      list_changed();
      return 1;
    }
  }
  if (l.count == l.cap) {
    // NOLINTNEXTLINE(bugprone-sizeof-expression): a list of pointers
    auto* grown = static_cast<dblog_handler_t**>(calloc(l.cap + GROW, sizeof(dblog_handler_t*)));
    if (grown == nullptr) {
      fprintf(stderr, "%s: can't allocate memory for extended dblog list\n", "dblog_list_add");
      return -1;
    }
    if (l.count > 0) memcpy(grown, l.slots, l.count * sizeof(dblog_handler_t*));  // NOLINT(bugprone-sizeof-expression)
    free(l.slots);
    l.slots = grown;
    l.cap += GROW;
  }
  l.slots[l.count++] = h;
  list_changed();
  return 1;
}

void list_del(dblog_handler_t* h) {
  handler_list& l = hlist();
  std::unique_lock<std::shared_mutex> lk(l.lock);
  bool found = false;
  for (uint32_t i = 0; i < l.count; i++) {
    if (l.slots[i] == h) {
      l.slots[i] = nullptr;
      found = true;
      break;
    }
  }
  if (!found) fprintf(stderr, "%s: specified debug log handler is not registerd\n", "dblog_list_del");
  list_changed();
}

// Caller holds the list lock exclusive, or owns a handler not yet listed.
void tid_add(dblog_handler_t* h, uint32_t tid) {
  if (has_tid(h, tid)) return;
  if (h->tid_count == h->tid_cap) {
    auto* grown = static_cast<uint32_t*>(calloc(h->tid_cap + GROW, sizeof(uint32_t)));
    if (grown == nullptr) {
      fprintf(stderr, "%s: can't allocate memory for tid list\n", "dblog_add_tid");
      return;
    }
    if (h->tid_count > 0) memcpy(grown, h->tids, h->tid_count * sizeof(uint32_t));
    free(h->tids);
    h->tids = grown;
    h->tid_cap += GROW;
  }
  h->tids[h->tid_count++] = tid;
}

// Caller holds h->mtx.
void hold_line(dblog_handler_t* h, const char* tag, int32_t level, const char* format, va_list ap) {
  if (h->n_held >= HELD_MAX) {
    h->dropped++;
    return;
  }
  dblog_handler_t::held_line& l = h->held[h->n_held++];
  l.tag = tag;
  l.level = level;
  if (vsnprintf(l.text, sizeof l.text, format, ap) < 0) l.text[0] = '\0';
}

__attribute__((format(printf, 4, 5))) void hold_linef(dblog_handler_t* h, const char* tag, int32_t level,
                                                      const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  hold_line(h, tag, level, format, ap);
  va_end(ap);
}

// One line to a known handler: level filter, then the callback sink or the
// print function.
void print_through(dblog_handler_t* h, const char* tag, int32_t level, const char* format, va_list ap) {
  if (level > h->level) return;
  if (h == t_locked) {
    hold_line(h, tag, level, format, ap);
    return;
  }
  if (t_depth >= NEST_MAX) {
    print_stderr(format, ap);
    return;
  }
  nest n(h);
  if (h->cb != nullptr) {
    tulo_log_cb_write(h->cb, tag, level, format, ap);
    return;
  }
  dblog_print_cb fn = h->print_fn.load(std::memory_order_acquire);
  if (fn != nullptr) fn(tag, level, format, ap);
}

__attribute__((format(printf, 4, 5))) void log_to(dblog_handler_t* h, const char* tag, int32_t level,
                                                  const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  print_through(h, tag, level, format, ap);
  va_end(ap);
}

// Writes the lines held during a rotation; without a file (its sink could
// not be opened) they go to stderr. Caller does not hold h->mtx.
void release_held(dblog_handler_t* h) {
  dblog_handler_t::held_line lines[HELD_MAX];
  uint32_t n = 0;
  bool no_file = false;
  {
    std::lock_guard<std::mutex> lk(h->mtx);
    n = h->n_held;
    for (uint32_t i = 0; i < n; i++) lines[i] = h->held[i];
    h->n_held = 0;
    no_file = h->file == nullptr && h->max_size >= 0;
  }
  for (uint32_t i = 0; i < n; i++) {
    if (no_file)
      fprintf(stderr, "%s\n", lines[i].text);
    else
      log_to(h, lines[i].tag, lines[i].level, "%s", lines[i].text);
  }
}

void log_started(dblog_handler_t* h) {
  time_t now = time(nullptr);
  tm lt{};
  localtime_r(&now, &lt);
  log_to(h, TAG, DBLOG_NOTICE, "Started logging at %04d/%02d/%02d %02d:%02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1,
         lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
  std::lock_guard<std::mutex> lk(h->mtx);
  h->banner_due = false;  // the drop count goes in with the next line
}

// The handler a print of the calling thread goes through: the one it is
// printing through already, else its entry in the list, kept alive by the
// list's shared lock while this lives. Null (lock dropped) when the thread
// has none: a host thread outside any instance, whose lines go to stderr
// as they are, with no line of the log's own about the missing handler:
// a host calling a stopped transmitter would flood stderr with one such
// "can't find debug log handler" line per call.
struct thread_handler {
  dblog_handler_t* h = t_cur;
  bool listed = false;  // found in the list, not nested
  std::shared_lock<std::shared_mutex> lk;
  uint32_t tid = 0;
  thread_handler() {
    if (h != nullptr) return;
    lk = std::shared_lock<std::shared_mutex>(hlist().lock);
    h = list_get(&tid);
    if (h == nullptr) {
      lk.unlock();
      return;
    }
    listed = true;
  }
};

// The limiter of a format's site: its own entry, claimed on first use, or
// the table's last one when the table is full.
tulo_loglimit_t* site_of(dblog_sites_t* t, const char* format) {
  constexpr uint32_t OWN = DBLOG_SITES - 1;
  const uint32_t start = static_cast<uint32_t>((reinterpret_cast<uintptr_t>(format) >> 3) % OWN);
  for (uint32_t k = 0; k < OWN; k++) {
    const uint32_t i = (start + k) % OWN;
    const char* f = t->format[i].load(std::memory_order_acquire);
    if (f == format) return &t->lim[i];
    if (f == nullptr) {
      if (t->format[i].compare_exchange_strong(f, format, std::memory_order_acq_rel) || f == format)
        return &t->lim[i];
    }
  }
  return &t->lim[OWN];
}

void vprint(const char* tag, int32_t level, const char* format, va_list ap) {
  if (format == nullptr) return;
  if (tag == nullptr) tag = "";
  thread_handler th;
  if (t_sites != nullptr && (th.h == nullptr || level <= th.h->level)) {
    uint32_t held = 0;
    if (!tulo_loglimit_pass(site_of(t_sites, format), &held)) return;
    if (held > 0) {
      char text[TULO_LOG_TEXT_SIZE];
      if (vsnprintf(text, sizeof text, format, ap) < 0) text[0] = '\0';
      size_t n = strlen(text);
      while (n > 0 && text[n - 1] == '\n') text[--n] = '\0';
      if (th.h == nullptr) {
        fprintf(stderr, "%s (%u similar suppressed)\n", text, held);
      } else {
        log_to(th.h, tag, level, "%s (%u similar suppressed)", text, held);
      }
      return;
    }
  }
  if (th.h == nullptr) {
    print_stderr(format, ap);
    return;
  }
  print_through(th.h, tag, level, format, ap);
}

const char* last_sep(const char* path) {
  const char* a = strrchr(path, '/');
  const char* b = strrchr(path, '\\');
  return a == nullptr ? b : b == nullptr ? a : std::max(a, b);
}

void current_name(const dblog_handler_t* h, char* out, size_t size) {
  if (h->ext[0] == '\0')
    snprintf(out, size, "%s", h->base);
  else
    snprintf(out, size, "%s.%s", h->base, h->ext);
}

// The rotated name of a file last written at `mtime`. Rotations within one
// second carry a counter after the time stamp, continuing after the newest
// known name, so that byte order of the names stays their age order.
[[nodiscard]] bool rotated_name(dblog_handler_t* h, time_t mtime, char* out, size_t size) {
  tm lt{};
  localtime_r(&mtime, &lt);
  char stamp[64];
  snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
           lt.tm_hour, lt.tm_min, lt.tm_sec);
  const char* sep = last_sep(h->base);
  char head[DBLOG_PATH_MAX + 64];
  snprintf(head, sizeof head, "%s_%s", sep != nullptr ? sep + 1 : h->base, stamp);
  int n = 0;
  if (h->rotated_count > 0) {
    const char* newest = h->rotated[h->rotated_count - 1];
    size_t hl = strlen(head);
    if (strncmp(newest, head, hl) == 0) {
      const char* p = newest + hl;
      if (p[0] == '.')
        n = 1;
      else if (p[0] == '_' && p[1] >= '0' && p[1] <= '9' && p[2] >= '0' && p[2] <= '9' && p[3] == '.')
        n = (p[1] - '0') * 10 + (p[2] - '0') + 1;
    }
  }
  for (; n <= 99; n++) {
    int r = n == 0 ? snprintf(out, size, "%s_%s.%s", h->base, stamp, h->ext)
                   : snprintf(out, size, "%s_%s_%02d.%s", h->base, stamp, n, h->ext);
    if (r < 0 || static_cast<size_t>(r) >= size) return false;
    struct stat st{};
    if (lstat(out, &st) != 0 && errno == ENOENT) return true;
  }
  hold_linef(h, TAG, DBLOG_ERR, "%s: no free name for %s", "dblog_rename_log", head);
  return false;
}

// Caller holds h->mtx (hold) and keeps h alive.
void rotate_locked(dblog_handler_t* h) {
  char cur[DBLOG_PATH_MAX + 8];
  current_name(h, cur, sizeof cur);
  char dir[DBLOG_PATH_MAX];
  char sep = '/';
  const char* cut = last_sep(h->base);
  if (cut != nullptr) {
    size_t n = static_cast<size_t>(cut - h->base);
    memcpy(dir, h->base, n);
    dir[n] = '\0';
    sep = *cut;
  } else {
    snprintf(dir, sizeof dir, ".");
  }

  bool suppress = false;
  if (h->rotated_count >= DBLOG_ROTATE_MAX) {
    if (h->rotated[0][0] != '\0') {
      char old[DBLOG_PATH_MAX + DBLOG_ROTNAME_MAX + 2];
      snprintf(old, sizeof old, "%s%c%s", dir, sep, h->rotated[0]);
      hold_linef(h, TAG, DBLOG_NOTICE, "remove log: path=%s filecount=%d", old, static_cast<int>(h->rotated_count));
      if (remove(old) != 0 && errno != ENOENT) {
        hold_linef(h, TAG, DBLOG_ERR, "%s: Cannot remove old log: %s", "dblog_rename_log", old);
        suppress = true;  // the list keeps the name; the next rotation tries again
      }
    }
    if (!suppress) {
      memmove(h->rotated[0], h->rotated[1], (DBLOG_ROTATE_MAX - 1) * DBLOG_ROTNAME_MAX);
      memset(h->rotated[DBLOG_ROTATE_MAX - 1], 0, DBLOG_ROTNAME_MAX);
      h->rotated_count = DBLOG_ROTATE_MAX - 1;
    }
  }

  tulo_log_file_close(h->file);  // its writer delivers every queued line first
  h->file = nullptr;

  struct stat st{};
  bool exists = stat(cur, &st) == 0;
  bool renamed = false;
  char next[DBLOG_PATH_MAX + 80];
  if (!suppress && exists && rotated_name(h, st.st_mtime, next, sizeof next)) {
    hold_linef(h, TAG, DBLOG_NOTICE, "rename log: %s to %s", cur, next);
    if (rename(cur, next) == 0)
      renamed = true;
    else
      hold_linef(h, TAG, DBLOG_ERR, "%s: Cannot rename log: %s (%s)", "dblog_rename_log", cur, tulo_strerror(errno));
  }
  // A file that could not be renamed is continued, never truncated.
  h->file = tulo_log_file_open(cur, exists && !renamed ? "a" : "w");
  if (renamed) {
    const char* s = last_sep(next);
    s = s != nullptr ? s + 1 : next;
    size_t n = std::min<size_t>(strlen(s), DBLOG_ROTNAME_MAX - 1);
    memcpy(h->rotated[h->rotated_count], s, n);
    h->rotated[h->rotated_count][n] = '\0';
    h->rotated_count++;
  }
}

struct line_ctx {
  const char* tag;
  int32_t level;
  const char* format;
  va_list* ap;
};

// "%06ld.%03ld %-9s %-7s " and the message, in the sink's slot.
int32_t fill_line(char* text, uint32_t size, void* arg) {
  auto* c = static_cast<line_ctx*>(arg);
  tmv now{};
  tmv_get(&now);
  int p = snprintf(text, size, "%06ld.%03ld %-9s %-7s ", static_cast<long>(now.sec % 1000000),
                   static_cast<long>(now.usec / 1000), c->tag, LEVEL_NAMES[c->level]);
  p = std::clamp(p, 0, static_cast<int>(size) - 1);
  int m = vsnprintf(text + p, size - static_cast<uint32_t>(p), c->format, *c->ap);
  if (m < 0) {
    m = 0;
    text[p] = '\0';
  }
  return tulo_log_end_line(text, m > INT32_MAX - p ? INT32_MAX : p + m);
}

__attribute__((format(printf, 3, 4))) int32_t fill_file(tulo_log_file_t* f, int32_t level, const char* format,
                                                        ...) {
  va_list ap;
  va_start(ap, format);
  line_ctx ctx{"TU_LOG", level, format, &ap};
  int32_t n = tulo_log_file_fill(f, fill_line, &ctx);
  va_end(ap);
  return n;
}

void print_file_or_syslog(dblog_handler_t* h, const char* tag, int32_t level, const char* format, va_list ap) {
  if (h->max_size < 0) {
    if (h->syslog_flag == 0) return;
    tulo_timespec ts{};
    tulo_clock_monotonic(&ts);
    char line[TULO_LOG_TEXT_SIZE];
    int p = snprintf(line, sizeof line, "[%5u.%03u] %-9s ", static_cast<unsigned>(static_cast<uint32_t>(ts.tv_sec)),
                     static_cast<unsigned>(ts.tv_nsec / 1000000), tag);
    p = std::clamp(p, 0, static_cast<int>(sizeof line) - 1);
    if (vsnprintf(line + p, sizeof line - static_cast<size_t>(p), format, ap) < 0) line[p] = '\0';
    // The line is data, never a format.
    syslog(level >= DBLOG_EMERG && level <= DBLOG_DEBUG ? level : DBLOG_ERR, "%s", line);
    return;
  }
  if (level < DBLOG_EMERG || level > DBLOG_DEBUG) {
    log_to(h, TAG, DBLOG_EMERG, "dblogprint: invalid level %d", level);
    level = DBLOG_ERR;
  }
  bool rotated = false;
  bool held = false;
  {
    hold lk(h);
    if (h->file == nullptr) return;
    // A full ring drops the line; the count goes in before the next line
    // that finds room for both.
    if (h->dropped > 0 && !h->banner_due && tulo_log_file_room(h->file) >= 2 &&
        fill_file(h->file, DBLOG_WARNING, "log buffer full: %u lines dropped", h->dropped) >= 0)
      h->dropped = 0;
    va_list aq;
    va_copy(aq, ap);
    line_ctx ctx{tag, level, format, &aq};
    if (tulo_log_file_fill(h->file, fill_line, &ctx) < 0) h->dropped++;
    va_end(aq);
    // Only a line of the first depth rotates: the banner and the held lines
    // a rotation prints may find the new file full already (other threads
    // fill it meanwhile), and rotating again from inside them would nest
    // until the depth limit sends them to stderr.
    if (h->max_size > 0 && t_depth <= 1 && tulo_log_file_written(h->file) >= static_cast<uint64_t>(h->max_size)) {
      rotate_locked(h);
      h->banner_due = true;
      rotated = true;
    }
    held = h->n_held > 0;
  }
  if (rotated) log_started(h);
  if (held) release_held(h);
}

// At process exit (or unload of the library) a handler that was never
// ended still has its writer running: give it a moment to write what was
// queued, so the last lines before an exit are not lost. Nothing is freed,
// so lines logged later, from static destructors, stay safe.
struct exit_drain {
  ~exit_drain() {
    handler_list& l = hlist();
    if (t_cur != nullptr || !l.lock.try_lock_shared()) return;
    for (uint32_t i = 0; i < l.count; i++) {
      dblog_handler_t* h = l.slots[i];
      if (h == nullptr || !h->mtx.try_lock()) continue;
      (void)tulo_log_file_drain(h->file, 1000);  // a log that cannot drain in a second is closed with what it wrote
      h->mtx.unlock();
    }
    l.lock.unlock_shared();
  }
};

void handler_free(dblog_handler_t* h) {
  tulo_log_file_close(h->file);
  tulo_log_cb_close(h->cb);
  if (h->syslog_flag != 0) closelog();
  free(h->tids);
  delete h;
}

}  // namespace

const char* dblog_level_name(int32_t level) {
  return LEVEL_NAMES[level >= DBLOG_EMERG && level <= DBLOG_DEBUG ? level : DBLOG_ERR];
}

void dblog_printf(const char* tag, int32_t level, const char* format, ...) {
  if (level > g_gate.load(std::memory_order_relaxed)) return;
  va_list ap;
  va_start(ap, format);
  vprint(tag, level, format, ap);
  va_end(ap);
}

void dblog_printf_ex(void*, const char* tag, int32_t level, const char* format, ...) {
  if (level > g_gate.load(std::memory_order_relaxed)) return;
  va_list ap;
  va_start(ap, format);
  vprint(tag, level, format, ap);
  va_end(ap);
}

void dblogprint(const char* tag, int32_t level, const char* format, va_list ap) {
  if (format == nullptr) return;
  if (tag == nullptr) tag = "";
  thread_handler th;
  if (th.h == nullptr) return;
  if (!th.listed) {
    print_file_or_syslog(th.h, tag, level, format, ap);
    return;
  }
  nest n(th.h);
  print_file_or_syslog(th.h, tag, level, format, ap);
}

void dblog_init(int32_t max_size, const char* path, dblog_handler_t** out, dblog_print_cb print_fn, int32_t level,
                dblog_ex_cb cb, void* cb_arg) {
  if (out == nullptr) {
    fprintf(stderr, "%s: pp_dblog is NULL\n", "dblog_init");
    return;
  }
  *out = nullptr;
  static exit_drain drain_at_exit;
  auto* h = new (std::nothrow) dblog_handler_t{};
  if (h == nullptr) {
    fprintf(stderr, "%s: can't allocate memory for dblog handler\n", "dblog_init");
    return;
  }
  if (max_size < 0) {
    openlog("TULO", LOG_CONS, LOG_USER);
    h->syslog_flag = 1;
  }
  h->pid = static_cast<int32_t>(getpid());
  h->max_size = max_size;
  if (level < -1 || level > DBLOG_DEBUG) {
    dblog_printf(TAG, DBLOG_ERR, "%s: invalid log level %d. log level set to %d", "dblog_init", level, DBLOG_INFO);
    level = DBLOG_INFO;
  }
  h->level = level;
  tid_add(h, tulo_gettid());

  // The handler is complete before it is listed: no other thread sees it
  // half made.
  if (print_fn != nullptr || cb != nullptr || level < 0) {
    h->print_fn.store(print_fn);
    if (cb != nullptr) h->cb = tulo_log_cb_open(cb_arg, cb);
  } else {
    const char* src = path != nullptr ? path : "dblog.txt";
    if (strlen(src) < DBLOG_PATH_MAX) snprintf(h->base, sizeof h->base, "%s", src);
    // The extension is cut at a '.' of the file name only: a '.' in a
    // directory name would give rotated names in a missing directory.
    char* dot = strrchr(h->base, '.');
    const char* sep = last_sep(h->base);
    if (dot != nullptr && (sep == nullptr || dot > sep)) {
      *dot = '\0';
      h->ext = dot + 1;
    } else {
      h->ext = h->base + strlen(h->base);
    }
    h->print_fn.store(dblogprint);
    nest n(h);
    hold lk(h);
    if (max_size > 0) {
      char names_buf[DBLOG_ROTATE_MAX][DBLOG_ROTNAME_MAX] = {};
      char* names[DBLOG_ROTATE_MAX];
      for (uint32_t i = 0; i < DBLOG_ROTATE_MAX; i++) names[i] = names_buf[i];
      uint32_t found = 0;
      // found stays as far as the listing got; nothing older is removed otherwise
      (void)tulo_get_filelist(h->base, h->ext, names, DBLOG_ROTATE_MAX, &found);
      found = std::min(found, DBLOG_ROTATE_MAX);
      // Byte order of the names is the order of their time stamps.
      for (uint32_t i = 1; i < found; i++)
        for (uint32_t j = i; j > 0 && strncmp(names[j - 1], names[j], DBLOG_ROTNAME_MAX) > 0; j--)
          std::swap(names[j - 1], names[j]);
      for (uint32_t i = 0; i < found; i++) memcpy(h->rotated[i], names[i], DBLOG_ROTNAME_MAX);
      h->rotated_count = found;
      rotate_locked(h);  // a file left by an earlier run becomes a rotated file
    } else if (max_size == 0) {
      char cur[DBLOG_PATH_MAX + 8];
      current_name(h, cur, sizeof cur);
      h->file = tulo_log_file_open(cur, "w");
    }
  }
  if (list_add(h) != 1) {
    handler_free(h);
    return;
  }
  *out = h;
  log_to(h, TAG, DBLOG_NOTICE, "TULO Release Version: %s (0x%08x) SND_ONLY", TULO_VERSION_TEXT, TULO_VERSION_WORD);
  log_started(h);
  release_held(h);
}

void dblog_fin(dblog_handler_t** pp) {
  if (pp == nullptr || *pp == nullptr) {
    fprintf(stderr, "%s: p_dblog_h is NULL\n", "dblog_fin");
    return;
  }
  dblog_handler_t* h = *pp;
  *pp = nullptr;
  log_to(h, TAG, DBLOG_INFO, "tulo log finished");
  h->print_fn.store(nullptr, std::memory_order_release);
  list_del(h);  // waits for every print still using h
  if (h->dropped > 0 && h->file != nullptr) {
    // No producer is left: once the writer has caught up the count fits.
    (void)tulo_log_file_drain(h->file, 1000);  // a log that cannot drain in a second is closed with what it wrote
    if (tulo_log_file_room(h->file) >= 1) fill_file(h->file, DBLOG_WARNING, "log buffer full: %u lines dropped", h->dropped);
  }
  handler_free(h);
}

dblog_packet_scope::dblog_packet_scope(dblog_sites_t* sites) : prev_(t_sites) { t_sites = sites; }
dblog_packet_scope::~dblog_packet_scope() { t_sites = prev_; }

dblog_scope::dblog_scope(dblog_handler_t* h) {
  if (h == nullptr || t_cur != nullptr) return;
  t_cur = h;
  set_ = true;
}

dblog_scope::~dblog_scope() {
  if (set_) t_cur = nullptr;
}

void dblog_add_tid(dblog_handler_t* h, uint32_t tid) {
  if (h == nullptr) {
    fprintf(stderr, "%s: p_dblog_h is NULL\n", "dblog_add_tid");
    return;
  }
  std::unique_lock<std::shared_mutex> lk(hlist().lock);
  tid_add(h, tid);
}

void dblog_rename_log(dblog_handler_t* h) {
  if (h == nullptr) return;
  // Only a handler that writes its own file has one to rotate.
  if (h->max_size < 0 || h->cb != nullptr || h->print_fn.load() != dblogprint) return;
  {
    nest n(h);
    hold lk(h);
    rotate_locked(h);
  }
  release_held(h);
}

namespace {

// The checks a folder the library trusts passes: a directory (a link to
// one must be the user's own) owned by the process's user and not writable
// by others. 1, or -1 after a line on stderr naming `what` and the reason.
[[nodiscard]] int32_t trusted_dir(const char* dir, size_t len, const char* what, const char* fn) {
  char path[TULO_LOG_DIR_MAX + 1];
  memcpy(path, dir, len + 1);
  // A trailing '/' would make lstat follow a link.
  size_t n = len;
  while (n > 1 && path[n - 1] == '/') n--;
  path[n] = '\0';
  const uid_t me = geteuid();
  struct stat st{};
  if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode) && st.st_uid != me) {
    fprintf(stderr, "%s: %s %s is a link owned by uid %u, not by this process's user (uid %u): refused\n", fn, what,
            dir, static_cast<unsigned>(st.st_uid), static_cast<unsigned>(me));
    return -1;
  }
  if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
    fprintf(stderr, "%s: %s %s is not a directory: refused\n", fn, what, dir);
    return -1;
  }
  if (st.st_uid != me) {
    fprintf(stderr, "%s: %s %s is owned by uid %u, not by this process's user (uid %u): refused\n", fn, what, dir,
            static_cast<unsigned>(st.st_uid), static_cast<unsigned>(me));
    return -1;
  }
  if ((st.st_mode & S_IWOTH) != 0) {
    fprintf(stderr, "%s: %s %s is writable by others (mode %03o): refused\n", fn, what, dir,
            static_cast<unsigned>(st.st_mode & 0777));
    return -1;
  }
  return 1;
}

}  // namespace

int32_t tulo_log_dir_prepare(const char* dir) {
  constexpr const char* FN = "tulo_log_dir_prepare";
  if (dir == nullptr || dir[0] == '\0') return 1;
  const size_t len = strlen(dir);
  if (len > TULO_LOG_DIR_MAX) {
    fprintf(stderr, "%s: log folder of %zu characters refused: at most %u\n", FN, len, TULO_LOG_DIR_MAX);
    return -1;
  }
  char path[TULO_LOG_DIR_MAX + 1];
  memcpy(path, dir, len + 1);
  // Every missing folder on the way, then the folder itself.
  for (size_t i = 1; i <= len; i++) {
    if (path[i] != '/' && path[i] != '\0') continue;
    const char keep = path[i];
    path[i] = '\0';
    if (mkdir(path, 0700) != 0 && errno != EEXIST) {
      fprintf(stderr, "%s: cannot create log folder %s: %s\n", FN, path, tulo_strerror(errno));
      return -1;
    }
    path[i] = keep;
  }
  return trusted_dir(dir, len, "log folder", FN);
}

int32_t tulo_conf_dir_check(const char* dir, size_t size) {
  constexpr const char* FN = "tulo_conf_dir_check";
  if (dir == nullptr || size == 0 || dir[0] == '\0') return 1;
  const size_t len = strnlen(dir, size);
  if (len == size || len > TULO_LOG_DIR_MAX) {
    fprintf(stderr, "%s: tuning folder of %zu characters or more refused: at most %u\n", FN, len, TULO_LOG_DIR_MAX);
    return -1;
  }
  return trusted_dir(dir, len, "tuning folder", FN);
}

void tulo_set_logfile_name(char* out, int32_t size, const char* dir, const char* prefix, const char* name) {
  if (out == nullptr || size <= 0) return;
  out[0] = '\0';
  // Once a piece does not fit the result stays empty: appending the rest
  // to an emptied result would name a file elsewhere (under "/").
  bool fits = true;
  auto put = [&](const char* piece) {
    if (!fits) return;
    size_t len = strlen(out), n = strlen(piece);
    if (len + n + 1 > static_cast<size_t>(size)) {
      out[0] = '\0';
      fits = false;
      return;
    }
    memcpy(out + len, piece, n + 1);
  };
  if (dir != nullptr && dir[0] != '\0') {
    put(dir);
    if (dir[strlen(dir) - 1] != '/') put("/");
    if (mkdir(dir, 0700) != 0) {
      struct stat st{};
      if (stat(dir, &st) == 0 && !S_ISDIR(st.st_mode))
        fprintf(stderr, "%s: error. [%s] already exists and it is not directory.\n", "tulo_set_logfile_name", dir);
    }
  }
  if (prefix != nullptr && prefix[0] != '\0') {
    put(prefix);
    put("_");
  }
  if (name != nullptr && name[0] != '\0') put(name);
}
