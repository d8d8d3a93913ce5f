// The library's few process-wide mutexes across fork(): the forking thread
// takes every one (outer first) before the fork and gives them back in the
// parent and in the child. A child thus never finds one held by a thread
// it does not have, nor what it guards half changed, and can start an
// instance of its own.
#pragma once

#include <sys/types.h>

#include <mutex>

// Outer first: a mutex of a lower rank may be held while one of a higher
// rank is taken, never the other way round.
enum tulo_fork_rank_t : int {
  TULO_FORK_RX_START = 0,  // a receiver's whole start
  TULO_FORK_MODULE = 1,    // the library's module users
  TULO_FORK_TIMER = 2,     // the clock base
  TULO_FORK_SRTP = 3,      // the SRTP engine's start and stop
  TULO_FORK_SEM = 4,       // keyed semaphores
  TULO_FORK_RANKS = 5,
};

// Registers a process-wide mutex (static initialisation, one per rank).
// Returns true, for use as a static initialiser.
[[nodiscard]] bool tulo_fork_hold(std::mutex* m, tulo_fork_rank_t rank);

// This process's id without a system call (glibc does not cache getpid):
// read once, read again in a child by the fork handler. A child made
// without fork() (a raw clone) runs no handler; such a child execs or
// calls no export.
[[nodiscard]] pid_t tulo_fork_pid();
