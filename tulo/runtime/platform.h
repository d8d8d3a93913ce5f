// The platform layer: every call that differs between Linux and macOS lives
// behind these functions, so a port replaces platform_linux.cpp only.
#pragma once

#include <cstdint>

// Monotonic tick counter and its time base (ticks x numer / denom = ns).
uint64_t tulo_plat_ticks();
void tulo_plat_timebase(uint32_t* numer, uint32_t* denom);

// System-wide id of the calling thread.
uint32_t tulo_plat_gettid();

// Names the calling thread (at most 15 characters are kept); 1 or -1.
int32_t tulo_plat_set_thread_name(const char* name);

// Number of online processors.
int32_t tulo_plat_nprocs();

// Process-private counting semaphore.
struct tulo_plat_sem;
tulo_plat_sem* tulo_plat_sem_create(uint32_t value);  // null on failure, errno set
void tulo_plat_sem_destroy(tulo_plat_sem* s);
// 0 taken; otherwise an errno value (EAGAIN when a try would block).
int tulo_plat_sem_wait(tulo_plat_sem* s, bool try_only);
int tulo_plat_sem_post(tulo_plat_sem* s);
