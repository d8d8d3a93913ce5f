#include "tulo/runtime/tulo_fork.h"

#include <pthread.h>

#include <atomic>

namespace {

std::atomic<std::mutex*> g_held[TULO_FORK_RANKS];

void before_fork() {
  for (auto& m : g_held)
    if (std::mutex* p = m.load(); p != nullptr) p->lock();
}

void after_fork() {
  for (int i = TULO_FORK_RANKS - 1; i >= 0; i--)
    if (std::mutex* p = g_held[i].load(); p != nullptr) p->unlock();
}

}  // namespace

bool tulo_fork_hold(std::mutex* m, tulo_fork_rank_t rank) {
  static const bool registered = pthread_atfork(before_fork, after_fork, after_fork) == 0;
  if (rank >= 0 && rank < TULO_FORK_RANKS) g_held[rank].store(m);
  return registered;
}
