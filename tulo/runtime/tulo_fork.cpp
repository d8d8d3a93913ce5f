#include "tulo/runtime/tulo_fork.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<std::mutex*> g_held[TULO_FORK_RANKS];
std::atomic<pid_t> g_pid{0};  // 0: not read yet, or no handler to keep it right

void before_fork() {
  for (auto& m : g_held)
    if (std::mutex* p = m.load(); p != nullptr) p->lock();
}

void after_fork() {
  for (int i = TULO_FORK_RANKS - 1; i >= 0; i--)
    if (std::mutex* p = g_held[i].load(); p != nullptr) p->unlock();
}

void after_fork_child() {
  g_pid.store(getpid(), std::memory_order_relaxed);
  after_fork();
}

bool handlers() {
  static const bool registered = pthread_atfork(before_fork, after_fork, after_fork_child) == 0;
  return registered;
}

}  // namespace

bool tulo_fork_hold(std::mutex* m, tulo_fork_rank_t rank) {
  if (rank >= 0 && rank < TULO_FORK_RANKS) g_held[rank].store(m);
  return handlers();
}

pid_t tulo_fork_pid() {
  if (const pid_t p = g_pid.load(std::memory_order_relaxed); p != 0) return p;
  const pid_t p = getpid();
  // Cached only with the handler that keeps it right in a child.
  if (handlers()) g_pid.store(p, std::memory_order_relaxed);
  return p;
}
