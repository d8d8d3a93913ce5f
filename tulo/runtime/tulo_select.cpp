#include "tulo/runtime/tulo_select.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "tulo/runtime/dblog.h"
#include "tulo/runtime/platform.h"
#include "tulo/runtime/tulo_util.h"

namespace {
constexpr const char* TAG = "TU_SELECT";

// pfd and ready grow to what the entries need; -1 when an allocation failed
// (the old arrays stay).
int32_t rebuild(tulo_select_t* s) {
  uint32_t need = s->wake_fd >= 0 ? 1 : 0;
  uint32_t max_fd = 0;
  for (int32_t i = 0; i < s->ent_num; i++) {
    if (s->ent[i].used <= 0) continue;
    need++;
    if (static_cast<uint32_t>(s->ent[i].fd) > max_fd) max_fd = static_cast<uint32_t>(s->ent[i].fd);
  }
  if (s->wake_fd >= 0 && static_cast<uint32_t>(s->wake_fd) > max_fd) max_fd = static_cast<uint32_t>(s->wake_fd);
  if (need > s->pfd_cap) {
    auto* p = static_cast<pollfd*>(realloc(s->pfd, sizeof(pollfd) * need));
    if (p == nullptr) return -1;
    s->pfd = p;
    s->pfd_cap = need;
  }
  if (max_fd + 1 > s->ready_cap) {
    auto* r = static_cast<uint8_t*>(realloc(s->ready, max_fd + 1));
    if (r == nullptr) return -1;
    memset(r + s->ready_cap, 0, max_fd + 1 - s->ready_cap);
    s->ready = r;
    s->ready_cap = max_fd + 1;
  }
  uint32_t n = 0;
  if (s->wake_fd >= 0) s->pfd[n++] = pollfd{s->wake_fd, POLLIN, 0};
  s->max_fd = 0;
  for (int32_t i = 0; i < s->ent_num; i++) {
    if (s->ent[i].used <= 0) continue;
    s->pfd[n++] = pollfd{s->ent[i].fd, POLLIN, 0};
    if (static_cast<uint32_t>(s->ent[i].fd) > s->max_fd) s->max_fd = static_cast<uint32_t>(s->ent[i].fd);
  }
  s->pfd_num = n;
  memset(s->ready, 0, s->ready_cap);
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
  free(s->ent);
  free(s->pfd);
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
  if (rebuild(s) != 1) {
    int err = ENOMEM;
    dblog_printf(TAG, DBLOG_ERR, "%s: realloc:[%d][%s]", "tulo_select_add", err, tulo_strerror(err));
    *e = tulo_select_ent_t{0, -1};
    s->num_fd--;
    rebuild(s);  // shrinking needs no memory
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
      s->ent[i] = tulo_select_ent_t{0, -1};
      if (s->num_fd > 0) s->num_fd--;
      rebuild(s);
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
  s->wake_fd = fd < 0 ? -1 : fd;
  if (rebuild(s) != 1) {
    s->wake_fd = old;
    rebuild(s);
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
  for (uint32_t i = 0; i < s->pfd_num; i++) {
    if (s->pfd[i].revents != 0) s->ready[s->pfd[i].fd] = 0;
    s->pfd[i].revents = 0;
  }
  const int n = tulo_plat_poll(s->pfd, s->pfd_num, timeout_us);
  if (n <= 0) return n;
  for (uint32_t i = 0; i < s->pfd_num; i++) {
    const short r = s->pfd[i].revents;
    if (r == 0) continue;
    if ((r & POLLNVAL) != 0) {
      *bad = s->pfd[i].fd;
      continue;
    }
    s->ready[s->pfd[i].fd] = 1;
  }
  return n;
}

bool tulo_select_ready(const tulo_select_t* s, int32_t fd) {
  return s != nullptr && fd >= 0 && static_cast<uint32_t>(fd) < s->ready_cap && s->ready[fd] != 0;
}
