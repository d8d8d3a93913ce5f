// Debug builds: the send mutexes (a media's p_mtx_snd) this thread holds
// through media_snd_lock (tulo/control/tulo_media.h), so that code below
// the media, the send ring buffer and the shapers, checks that it runs
// under its media's mutex. Nothing in release builds.
#pragma once

#include <cassert>
#include <mutex>

#ifndef NDEBUG
struct media_snd_held_t {
  static constexpr int MAX = 8;
  std::mutex* mtx[MAX];
  int n;
};
// One list per thread for the whole process: defined out of line, so a
// program that links the engine as a shared library shares it too.
media_snd_held_t& media_snd_held();
#endif

// Debug builds: true when this thread holds mtx through media_snd_lock, or
// mtx is null (nothing to check). Always true in release builds.
inline bool snd_mtx_held([[maybe_unused]] const std::mutex* mtx) {
#ifndef NDEBUG
  if (mtx == nullptr) return true;
  const media_snd_held_t& h = media_snd_held();
  for (int i = 0; i < h.n; i++)
    if (h.mtx[i] == mtx) return true;
  return false;
#else
  return true;
#endif
}

// Debug builds: aborts unless snd_mtx_held(mtx).
inline void snd_mtx_assert_held([[maybe_unused]] const std::mutex* mtx) {
  assert(snd_mtx_held(mtx) && "p_mtx_snd not held");
}
