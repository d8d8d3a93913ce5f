/*
 * Hands out heap-allocated handles to platform semaphores, either private to one handle or shared
 * through a key. Two tables under g_mtx track the shared ones: one finds the semaphore that a key
 * currently names, the other finds its record from the semaphore itself, even after the key was
 * retired. Creating adds a handle and closing removes one. The wait and post calls go straight to
 * the platform without the lock, so a handle must stay open until calls using it have returned.
 */
#include "tulo/runtime/tusem.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>

#include "tulo/runtime/dblog.h"
#include "tulo/runtime/platform.h"
#include "tulo/runtime/tmv.h"
#include "tulo/runtime/tulo_fork.h"
#include "tulo/runtime/tulo_util.h"

namespace {

constexpr const char* TAG = "TU_SEM";

// A keyed semaphore stays in the table while it has open handles and its key
// has not been closed; closing any handle retires the key (the next
// creation with that key makes a fresh semaphore), and the semaphore itself
// is destroyed with its last handle.
struct shared_sem {
  tulo_plat_sem* sem;
  uint32_t handles;
};

std::mutex g_mtx;
[[maybe_unused]] const bool g_mtx_forks = tulo_fork_hold(&g_mtx, TULO_FORK_SEM);
// Allocated once and never freed, so the table is still there for code that runs during process
// exit.
std::map<uint32_t, shared_sem*>& keyed() {
  static auto* m = new std::map<uint32_t, shared_sem*>;
  return *m;
}
std::map<tulo_plat_sem*, shared_sem*>& by_sem() {
  static auto* m = new std::map<tulo_plat_sem*, shared_sem*>;
  return *m;
}

}  // namespace

int32_t tusem_create(tusem_t** out, uint32_t key, uint32_t value) {
  if (out == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: Bad arguments", "tusem_create");
    return -1;
  }
  if (*out != nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: Already allocated", "tusem_create");
    return -1;
  }
  auto* h = static_cast<tusem_t*>(calloc(1, sizeof(tusem_t)));
  if (h == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: Failed to sem_init() errno %d", "tusem_create", ENOMEM);
    return -1;
  }
  char name[16];
  snprintf(name, sizeof name, "TUS%x", key);
  if (key == 0) {
    h->sem = tulo_plat_sem_create(value);
    if (h->sem == nullptr) {
      dblog_printf(TAG, DBLOG_ERR, "%s: Failed to sem_init() errno %d", "tusem_create", errno);
      free(h);
      return -1;
    }
  } else {
    // Lookup and creation share one lock, so two threads using the same new key cannot end up with
    // two semaphores.
    std::lock_guard<std::mutex> lk(g_mtx);
    auto it = keyed().find(key);
    if (it != keyed().end()) {
      // The value argument has no effect here: the semaphore keeps its present count.
      it->second->handles++;
      h->sem = it->second->sem;
    } else {
      tulo_plat_sem* s = tulo_plat_sem_create(value);
      auto* sh = s != nullptr ? new (std::nothrow) shared_sem{s, 1} : nullptr;
      if (sh == nullptr) {
        dblog_printf(TAG, DBLOG_ERR, "%s: Failed to sem_open(key: %s) errno %d", "tusem_create", name, errno);
        tulo_plat_sem_destroy(s);
        free(h);
        return -1;
      }
      keyed()[key] = sh;
      by_sem()[s] = sh;
      h->sem = s;
    }
  }
  h->key = key;
  dblog_printf(TAG, DBLOG_DEBUG, "%s: Succeeded to sem_open(key: %s)", "tusem_create", name);
  *out = h;
  return 1;
}

// Closing an already null handle succeeds, and *s is cleared, so closing the same variable twice
// does no harm.
int32_t tusem_close(tusem_t** s) {
  if (s == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: Bad arguments", "tusem_close");
    return -1;
  }
  tusem_t* h = *s;
  if (h == nullptr) return 1;
  if (h->key == 0) {
    tulo_plat_sem_destroy(h->sem);
  } else {
    std::lock_guard<std::mutex> lk(g_mtx);
    auto it = keyed().find(h->key);
    // The key may already name a newer semaphore. If A and B share key 7 and A closes, the key is
    // free and C gets a fresh semaphore; when B closes later, the comparison keeps C's entry in
    // place.
    if (it != keyed().end() && it->second->sem == h->sem) keyed().erase(it);
    auto bs = by_sem().find(h->sem);
    if (bs != by_sem().end() && --bs->second->handles == 0) {
      tulo_plat_sem_destroy(bs->second->sem);
      delete bs->second;
      by_sem().erase(bs);
    }
  }
  free(h);
  *s = nullptr;
  return 1;
}

int32_t tusem_wait(tusem_t* s, int32_t timeout) {
  if (s == nullptr || s->sem == nullptr) return -1;
  int e = tulo_plat_sem_wait(s->sem, timeout == TUSEM_TRY);
  if (e == 0) return 1;
  if (e == EAGAIN || e == ETIMEDOUT) return -3;
  dblog_printf(TAG, DBLOG_ERR, "%s:[%d] %s", "tusem_wait", e, tulo_strerror(e));
  return -1;
}

// Rereads the library clock between short system waits, so a shift of that clock is noticed within
// about one slice. With ms = 120 and no post, the waits are about 50, 50 and 20 ms.
int32_t tusem_wait_bounded(tusem_t* s, int32_t ms) {
  if (s == nullptr || s->sem == nullptr) return -1;
  // Slices of the system's wait, the bound on the library clock.
  constexpr int32_t SLICE_MS = 50;
  tmv begin{};
  tmv_get(&begin);
  for (;;) {
    tmv now{};
    tmv_get(&now);
    int32_t waited = 0;
    // One last attempt without blocking catches a post that arrived just at the bound. An ms of 0
    // or less comes straight here, as does a failed time subtraction.
    if (tmv_sub_2msec(&now, &begin, &waited) != 1 || waited >= ms)
      return tulo_plat_sem_wait(s->sem, true) == 0 ? 1 : -3;
    const int e = tulo_plat_sem_wait_ms(s->sem, std::min(SLICE_MS, ms - waited));
    if (e == 0) return 1;
    if (e != ETIMEDOUT && e != EAGAIN) {
      dblog_printf(TAG, DBLOG_ERR, "%s:[%d] %s", "tusem_wait_bounded", e, tulo_strerror(e));
      return -1;
    }
  }
}

int32_t tusem_post_internal(tusem_t* s) {
  if (s == nullptr || s->sem == nullptr) return -1;
  int e = tulo_plat_sem_post(s->sem);
  if (e == 0) return 1;
  dblog_printf(TAG, DBLOG_ERR, "%s:[%d] %s", "tusem_post_internal", e, tulo_strerror(e));
  return -1;
}

int32_t tusem_getvalue(tusem_t* s, uint32_t* value) {
  if (s == nullptr) return -1;
  dblog_printf(TAG, DBLOG_DEBUG, "%s: sem_getvalue() is not supported on Mac", "tusem_getvalue");
  if (value != nullptr) *value = 0;
  return 1;
}
