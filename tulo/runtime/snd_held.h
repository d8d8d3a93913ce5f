// Debug builds: the senders (the send lock of a media's same-type group,
// tulo/media/send/sender.h) this thread holds, so that code below the
// media, the send ring buffer and the shapers, checks that it runs under
// its media's lock. Nothing in release builds.
#pragma once

#include <cassert>

class media_sender_t;

#ifndef NDEBUG
struct media_snd_held_t {
  static constexpr int MAX = 8;
  const media_sender_t* mtx[MAX];
  int n;
};
// One list per thread for the whole process: defined out of line, so a
// program that links the engine as a shared library shares it too.
media_snd_held_t& media_snd_held();
#endif

// Debug builds: true when this thread holds the sender, or it is null
// (nothing to check). Always true in release builds.
[[nodiscard]] inline bool snd_mtx_held([[maybe_unused]] const media_sender_t* s) {
#ifndef NDEBUG
  if (s == nullptr) return true;
  const media_snd_held_t& h = media_snd_held();
  for (int i = 0; i < h.n; i++)
    if (h.mtx[i] == s) return true;
  return false;
#else
  return true;
#endif
}

// Debug builds: aborts unless snd_mtx_held(s).
inline void snd_mtx_assert_held([[maybe_unused]] const media_sender_t* s) {
  assert(snd_mtx_held(s) && "send lock not held");
}
