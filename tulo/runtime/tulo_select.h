// The descriptors one event queue waits on with poll(), with its wait
// interval. Descriptors have no upper bound. The queue's wake descriptor,
// when set, is polled first and is no entry. Owned and used by the queue's
// thread only; no lock.
#pragma once

#include <poll.h>

#include <cstdint>

struct tulo_select_ent_t {
  int32_t used;
  int32_t fd;
};

struct tulo_select_t {
  pollfd* pfd;        // wake descriptor (when set), then the entries' descriptors; rebuilt after every change
  uint32_t pfd_num;   // descriptors in pfd
  uint32_t pfd_cap;
  uint8_t* ready;     // by descriptor: readable (or hung up) at the last wait
  uint32_t ready_cap;
  uint32_t max_fd;
  int32_t num_fd;
  int32_t ent_num;
  tulo_select_ent_t* ent;
  int32_t wake_fd;  // -1: none
  uint32_t interval_us;  // 0: wait without a time limit
};

int32_t tulo_select_init(tulo_select_t** out, uint32_t interval_us);
int32_t tulo_select_fin(tulo_select_t* s);
// Any descriptor from 0 up; a negative one is refused with -1.
int32_t tulo_select_add(tulo_select_t* s, int32_t fd);
int32_t tulo_select_del(tulo_select_t* s, int32_t fd);
// The wake descriptor polled before the entries (-1: none). 1, or -1.
int32_t tulo_select_set_wake(tulo_select_t* s, int32_t fd);
// Whether fd is registered.
bool tulo_select_has(const tulo_select_t* s, int32_t fd);
// Waits at most timeout_us (negative: without a limit) and marks what is
// ready. poll()'s result; *bad is set to a registered descriptor that is
// not open (-1 when none), which is never marked ready.
int tulo_select_wait(tulo_select_t* s, int64_t timeout_us, int32_t* bad);
// Readable at the last wait (also when hung up or in error).
bool tulo_select_ready(const tulo_select_t* s, int32_t fd);
