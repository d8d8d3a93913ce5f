// The descriptors one event queue waits on, with its wait interval.
// Descriptors have no upper bound, and a wait costs the same however many
// are registered (a readiness set, not a list scanned at every wait). The
// queue's wake descriptor, when set, is in the set and is no entry. Owned
// and used by the queue's thread only; no lock.
#pragma once

#include <cstdint>

struct tulo_select_ent_t {
  int32_t used;
  int32_t fd;
};

struct tulo_plat_waitset;

struct tulo_select_t {
  tulo_plat_waitset* set;  // the wake descriptor and every entry's descriptor once
  int32_t* hit;            // descriptors the last wait found ready
  uint32_t hit_num;
  uint32_t hit_cap;        // room for every descriptor in the set
  uint8_t* ready;          // by descriptor: readable (or hung up) at the last wait
  uint32_t ready_cap;
  uint32_t max_fd;
  int32_t num_fd;
  int32_t ent_num;
  tulo_select_ent_t* ent;
  int32_t wake_fd;       // -1: none
  uint32_t interval_us;  // 0: wait without a time limit
  // A registered descriptor closed before it was unregistered leaves the
  // set unseen: a wait that times out looks for one at the first time-out
  // after a change and then at most every 10 s: a system call per
  // descriptor, and an idle queue times out about once a second.
  bool check_due;
  uint64_t next_check_ns;
};

[[nodiscard]] int32_t tulo_select_init(tulo_select_t** out, uint32_t interval_us);
int32_t tulo_select_fin(tulo_select_t* s);
// Any descriptor from 0 up; a negative one is refused with -1.
[[nodiscard]] int32_t tulo_select_add(tulo_select_t* s, int32_t fd);
[[nodiscard]] int32_t tulo_select_del(tulo_select_t* s, int32_t fd);
// The wake descriptor polled before the entries (-1: none). 1, or -1.
[[nodiscard]] int32_t tulo_select_set_wake(tulo_select_t* s, int32_t fd);
// Whether fd is registered.
[[nodiscard]] bool tulo_select_has(const tulo_select_t* s, int32_t fd);
// Waits at most timeout_us (negative: without a limit) and marks what is
// ready: the count of ready descriptors, 0 at the time-out, -1 with errno
// set. *bad is set to a registered descriptor that is not open (-1 when
// none; the result then counts it), which is never marked ready.
[[nodiscard]] int tulo_select_wait(tulo_select_t* s, int64_t timeout_us, int32_t* bad);
// Readable at the last wait (also when hung up or in error).
[[nodiscard]] bool tulo_select_ready(const tulo_select_t* s, int32_t fd);
