#include "tulo/runtime/tulo_select.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "tulo/runtime/dblog.h"
#include "tulo/runtime/platform.h"
#include "tulo/runtime/tulo_util.h"

namespace {
constexpr const char* TAG = "TU_SELECT";
constexpr uint64_t CHECK_PERIOD_NS = 10000000000;

// Whether another entry than `skip` (or the wake descriptor) holds fd: the
// set holds each descriptor once.
bool held_elsewhere(const tulo_select_t* s, int32_t fd, const tulo_select_ent_t* skip) {
  if (fd == s->wake_fd) return true;
  for (int32_t i = 0; i < s->ent_num; i++)
    if (&s->ent[i] != skip && s->ent[i].used > 0 && s->ent[i].fd == fd) return true;
  return false;
}

// Into the set: 1; -1 when the system has no room. A descriptor that
// cannot be waited on (not open, or a regular file) stays registered and
// is never ready; a closed one is reported by a wait.
[[nodiscard]] int32_t set_add(tulo_select_t* s, int32_t fd) {
  const int32_t err = tulo_plat_waitset_add(s->set, fd);
  if (err == 0 || err == EEXIST) return 1;
  if (err == ENOMEM || err == ENOSPC) return -1;
  dblog_printf(TAG, DBLOG_DEBUG, "%s: fd [%d] is not waited on: [%d][%s]", "tulo_select_add", fd, err,
               tulo_strerror(err));
  s->check_due = true;
  return 1;
}

// ready and hit grow to what the entries need, max_fd follows them; -1
// when an allocation failed (the old arrays stay).
[[nodiscard]] int32_t rebuild(tulo_select_t* s) {
  uint32_t max_fd = 0;
  for (int32_t i = 0; i < s->ent_num; i++) {
    if (s->ent[i].used <= 0) continue;
    if (static_cast<uint32_t>(s->ent[i].fd) > max_fd) max_fd = static_cast<uint32_t>(s->ent[i].fd);
  }
  const uint32_t top = s->wake_fd >= 0 && static_cast<uint32_t>(s->wake_fd) > max_fd ? static_cast<uint32_t>(s->wake_fd)
                                                                                    : max_fd;
  const uint32_t need = static_cast<uint32_t>(s->num_fd) + 1;
  if (need > s->hit_cap) {
    auto* h = static_cast<int32_t*>(realloc(s->hit, sizeof(int32_t) * need));
    if (h == nullptr) return -1;
    s->hit = h;
    s->hit_cap = need;
  }
  if (top + 1 > s->ready_cap) {
    auto* r = static_cast<uint8_t*>(realloc(s->ready, top + 1));
    if (r == nullptr) return -1;
    memset(r + s->ready_cap, 0, top + 1 - s->ready_cap);
    s->ready = r;
    s->ready_cap = top + 1;
  }
  s->max_fd = max_fd;
  memset(s->ready, 0, s->ready_cap);
  s->hit_num = 0;
  s->check_due = true;
  return 1;
}
}  // namespace

int32_t tulo_select_init(tulo_select_t** out, uint32_t interval_us) {
  if (out == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: pp_h_select is NULL", "tulo_select_init");
    return -1;
  }
  auto* s = static_cast<tulo_select_t*>(calloc(1, sizeof(tulo_select_t)));
  if (s == nullptr) {
    int e = errno;
    dblog_printf(TAG, DBLOG_ERR, "%s: calloc error[%d][%s]", "tulo_select_init", e, tulo_strerror(e));
    return -1;
  }
  s->set = tulo_plat_waitset_create();
  if (s->set == nullptr) {
    int e = errno;
    dblog_printf(TAG, DBLOG_ERR, "%s: readiness set: error[%d][%s]", "tulo_select_init", e, tulo_strerror(e));
    free(s);
    return -1;
  }
  s->wake_fd = -1;
  s->interval_us = interval_us;
  if (interval_us != 0) {
    dblog_printf(TAG, DBLOG_DEBUG, "%s: tms_intval %d.%06d", "tulo_select_init", static_cast<int>(interval_us / 1000000),
                 static_cast<int>(interval_us % 1000000));
  } else {
    dblog_printf(TAG, DBLOG_DEBUG, "%s: tms_intval infinity", "tulo_select_init");
  }
  *out = s;
  return 1;
}

int32_t tulo_select_fin(tulo_select_t* s) {
  if (s == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: p_h_select is NULL", "tulo_select_fin");
    return -1;
  }
  tulo_plat_waitset_destroy(s->set);
  free(s->ent);
  free(s->hit);
  free(s->ready);
  free(s);
  return 1;
}

int32_t tulo_select_add(tulo_select_t* s, int32_t fd) {
  if (s == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: p_h_select is NULL", "tulo_select_add");
    return -1;
  }
  if (fd < 0) {
    dblog_printf(TAG, DBLOG_ERR, "%s: fd [%d] is not a descriptor", "tulo_select_add", fd);
    return -1;
  }
  if (s->num_fd == INT32_MAX) {
    dblog_printf(TAG, DBLOG_ERR, "%s: can't add file descriptor [%d] because reached MAX [%d]", "tulo_select_add",
                 fd, INT32_MAX);
    return -1;
  }
  tulo_select_ent_t* e = nullptr;
  if (s->ent_num > s->num_fd) {
    for (int32_t i = 0; i < s->ent_num; i++) {
      if (s->ent[i].used == 0) {
        e = &s->ent[i];
        break;
      }
    }
    if (e == nullptr) {
      dblog_printf(TAG, DBLOG_ERR, "%s: there is not empty entry", "tulo_select_add");
      return -1;
    }
  } else {
    auto* grown = static_cast<tulo_select_ent_t*>(
        realloc(s->ent, sizeof(tulo_select_ent_t) * static_cast<size_t>(s->num_fd + 1)));
    if (grown == nullptr) {
      int err = errno;
      dblog_printf(TAG, DBLOG_ERR, "%s: realloc:[%d][%s]", "tulo_select_add", err, tulo_strerror(err));
      return -1;
    }
    s->ent = grown;
    s->ent_num = s->num_fd + 1;
    e = &s->ent[s->ent_num - 1];
  }
  *e = tulo_select_ent_t{1, fd};
  s->num_fd++;
  if (rebuild(s) != 1 || (!held_elsewhere(s, fd, e) && set_add(s, fd) != 1)) {
    int err = ENOMEM;
    dblog_printf(TAG, DBLOG_ERR, "%s: realloc:[%d][%s]", "tulo_select_add", err, tulo_strerror(err));
    *e = tulo_select_ent_t{0, -1};
    s->num_fd--;
    (void)rebuild(s);  // shrinking needs no memory
    return -1;
  }
  dblog_printf(TAG, DBLOG_DEBUG, "%s: fd [%d] num_fd [%d] num_ent [%d]", "tulo_select_add", fd, s->num_fd,
               s->ent_num);
  return 1;
}

int32_t tulo_select_del(tulo_select_t* s, int32_t fd) {
  if (s == nullptr || s->ent == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: p_select or entry is NULL", "tulo_select_del");
    return -1;
  }
  for (int32_t i = 0; i < s->ent_num; i++) {
    if (s->ent[i].used > 0 && s->ent[i].fd == fd) {
      // Closed before this call, it has left the set already.
      // the descriptor may be closed already: then the set has dropped it
      if (!held_elsewhere(s, fd, &s->ent[i])) (void)tulo_plat_waitset_del(s->set, fd);
      s->ent[i] = tulo_select_ent_t{0, -1};
      if (s->num_fd > 0) s->num_fd--;
      (void)rebuild(s);  // shrinking needs no memory
      dblog_printf(TAG, DBLOG_DEBUG, "%s: fd [%d] num_fd [%d] num_ent [%d]", "tulo_select_del", fd, s->num_fd,
                   s->ent_num);
      return 1;
    }
  }
  dblog_printf(TAG, DBLOG_ERR, "%s: there is not entry for fd[%d]", "tulo_select_del", fd);
  return -1;
}

int32_t tulo_select_set_wake(tulo_select_t* s, int32_t fd) {
  if (s == nullptr) return -1;
  const int32_t old = s->wake_fd;
  const int32_t now = fd < 0 ? -1 : fd;
  if (now == old) return 1;
  s->wake_fd = -1;
  // the old wake descriptor may be closed already: then the set has dropped it
  if (old >= 0 && !held_elsewhere(s, old, nullptr)) (void)tulo_plat_waitset_del(s->set, old);
  if (now >= 0 && !held_elsewhere(s, now, nullptr) && tulo_plat_waitset_add(s->set, now) != 0) {
    if (old >= 0) (void)tulo_plat_waitset_add(s->set, old);  // undoing while failing: the failure is what is reported
    s->wake_fd = old;
    return -1;
  }
  s->wake_fd = now;
  if (rebuild(s) != 1) {
    // the descriptor may be closed already: then the set has dropped it
    if (now >= 0 && !held_elsewhere(s, now, nullptr)) (void)tulo_plat_waitset_del(s->set, now);
    s->wake_fd = old;
    if (old >= 0) (void)tulo_plat_waitset_add(s->set, old);  // undoing while failing: the failure is what is reported
    (void)rebuild(s);  // the arrays were built for the old set before: no memory needed
    return -1;
  }
  return 1;
}

bool tulo_select_has(const tulo_select_t* s, int32_t fd) {
  if (s == nullptr) return false;
  for (int32_t i = 0; i < s->ent_num; i++)
    if (s->ent[i].used > 0 && s->ent[i].fd == fd) return true;
  return false;
}

int tulo_select_wait(tulo_select_t* s, int64_t timeout_us, int32_t* bad) {
  *bad = -1;
  for (uint32_t i = 0; i < s->hit_num; i++) s->ready[s->hit[i]] = 0;
  s->hit_num = 0;
  const int n = tulo_plat_waitset_wait(s->set, s->hit, s->hit_cap, timeout_us);
  if (n > 0) {
    for (int i = 0; i < n; i++) {
      const int32_t fd = s->hit[i];
      if (fd >= 0 && static_cast<uint32_t>(fd) < s->ready_cap) s->ready[fd] = 1;
    }
    s->hit_num = static_cast<uint32_t>(n);
    return n;
  }
  if (n < 0) return n;
  const uint64_t now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
  if (!s->check_due && now < s->next_check_ns) return 0;
  s->check_due = false;
  s->next_check_ns = now + CHECK_PERIOD_NS;
  for (int32_t i = 0; i < s->ent_num; i++) {
    if (s->ent[i].used > 0 && !tulo_plat_fd_open(s->ent[i].fd)) {
      *bad = s->ent[i].fd;
      return 1;
    }
  }
  return 0;
}

bool tulo_select_ready(const tulo_select_t* s, int32_t fd) {
  return s != nullptr && fd >= 0 && static_cast<uint32_t>(fd) < s->ready_cap && s->ready[fd] != 0;
}
