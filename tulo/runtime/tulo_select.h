// The descriptor set one event queue waits on with select(), with its wait
// interval. Owned and used by the queue's thread only; no lock.
#pragma once

#include <sys/select.h>
#include <sys/time.h>

#include <cstdint>

struct tulo_select_ent_t {
  int32_t used;
  int32_t fd;
};

struct tulo_select_t {
  fd_set master;   // rebuilt from the entries after every change
  fd_set working;  // handed to select(); the queue copies master into it
  uint32_t max_fd;
  int32_t num_fd;
  int32_t ent_num;
  tulo_select_ent_t* ent;
  timeval intval;
  timeval* p_intval;  // null: wait without a time limit
  timeval intval_set;  // the configured interval; select() may rewrite intval
};

int32_t tulo_select_init(tulo_select_t** out, uint32_t interval_us);
int32_t tulo_select_fin(tulo_select_t* s);
// Descriptors must lie in 0..FD_SETSIZE-1; others are refused with -1.
int32_t tulo_select_add(tulo_select_t* s, int32_t fd);
int32_t tulo_select_del(tulo_select_t* s, int32_t fd);
// Copies the master set into the working set and restores the interval
// (select() on Linux rewrites its time-out); returns the timeval to pass.
timeval* tulo_select_prepare(tulo_select_t* s);
