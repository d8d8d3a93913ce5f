#include "tulo/runtime/platform.h"

#include <pthread.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

uint64_t tulo_plat_ticks() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void tulo_plat_timebase(uint32_t* numer, uint32_t* denom) {
  *numer = 1;
  *denom = 1;
}

uint32_t tulo_plat_gettid() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

int32_t tulo_plat_set_thread_name(const char* name) {
  if (name == nullptr) return -1;
  char buf[16];
  std::strncpy(buf, name, sizeof buf - 1);
  buf[sizeof buf - 1] = '\0';
  return pthread_setname_np(pthread_self(), buf) == 0 ? 1 : -1;
}

int32_t tulo_plat_nprocs() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int32_t>(n) : 1;
}

struct tulo_plat_sem {
  sem_t sem;
};

tulo_plat_sem* tulo_plat_sem_create(uint32_t value) {
  auto* s = new (std::nothrow) tulo_plat_sem;
  if (s == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  if (sem_init(&s->sem, 0, value) != 0) {
    int e = errno;
    delete s;
    errno = e;
    return nullptr;
  }
  return s;
}

void tulo_plat_sem_destroy(tulo_plat_sem* s) {
  if (s == nullptr) return;
  sem_destroy(&s->sem);
  delete s;
}

int tulo_plat_sem_wait(tulo_plat_sem* s, bool try_only) {
  for (;;) {
    int r = try_only ? sem_trywait(&s->sem) : sem_wait(&s->sem);
    if (r == 0) return 0;
    if (errno == EINTR) continue;
    return errno;
  }
}

int tulo_plat_sem_post(tulo_plat_sem* s) { return sem_post(&s->sem) == 0 ? 0 : errno; }
