#include "tulo/runtime/tulo_select.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_util.h"

namespace {
constexpr const char* TAG = "TU_SELECT";

void rebuild(tulo_select_t* s) {
  FD_ZERO(&s->master);
  s->max_fd = 0;
  for (int32_t i = 0; i < s->ent_num; i++) {
    if (s->ent[i].used > 0) {
      FD_SET(s->ent[i].fd, &s->master);
      if (static_cast<uint32_t>(s->ent[i].fd) > s->max_fd) s->max_fd = static_cast<uint32_t>(s->ent[i].fd);
    }
  }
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
  FD_ZERO(&s->master);
  FD_ZERO(&s->working);
  if (interval_us != 0) {
    s->intval_set.tv_sec = interval_us / 1000000;
    s->intval_set.tv_usec = interval_us % 1000000;
    s->intval = s->intval_set;
    s->p_intval = &s->intval;
    dblog_printf(TAG, DBLOG_DEBUG, "%s: tms_intval %d.%06d", "tulo_select_init",
                 static_cast<int>(s->intval.tv_sec), static_cast<int>(s->intval.tv_usec));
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
  free(s);
  return 1;
}

int32_t tulo_select_add(tulo_select_t* s, int32_t fd) {
  if (s == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: p_h_select is NULL", "tulo_select_add");
    return -1;
  }
  if (fd < 0 || fd >= FD_SETSIZE) {
    dblog_printf(TAG, DBLOG_ERR, "%s: fd [%d] is outside the select set (0..%d)", "tulo_select_add", fd,
                 FD_SETSIZE - 1);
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
  e->used = 1;
  e->fd = fd;
  s->num_fd++;
  rebuild(s);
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

timeval* tulo_select_prepare(tulo_select_t* s) {
  s->working = s->master;
  if (s->p_intval == nullptr) return nullptr;
  s->intval = s->intval_set;
  return s->p_intval;
}
