// The sender of a same-type group (a media and its bonded links): the lock
// of the group's send path, owned by the connection for its whole life and
// shared by the links. It guards every media's send ring, shapers, RTCP
// queue, send-rate record, renumbering state, send counters and notices,
// shaper pass state and send log sites ([p_mtx_snd] in tulo_media.h).
// Its mutex is private: a thread takes it only through media_snd_lock
// (tulo/control/tulo_media.h), which clang's thread-safety check follows.
// Lock order: after the FEC encoder's send lock, before a media's
// cond_mutex. Taken on tuCtrM and tuFecE.
#pragma once

#include "tulo/runtime/snd_held.h"
#include "tulo/runtime/tulo_lock.h"

class TULO_CAPABILITY("mutex") media_sender_t {
 public:
  media_sender_t() = default;
  media_sender_t(const media_sender_t&) = delete;
  media_sender_t& operator=(const media_sender_t&) = delete;

  // Debug builds: true when this thread holds it. Always true in release
  // builds.
  bool held() const { return snd_mtx_held(this); }
  // For code documented "called with the send lock held": debug builds
  // abort unless this thread holds it; the analysis takes it as held.
  void assert_held() const TULO_ASSERT_CAPABILITY(this) { snd_mtx_assert_held(this); }

 private:
  friend class media_snd_lock;
  friend struct media_sender_probe;  // tests: whether another holds it
  void lock() TULO_ACQUIRE();
  void unlock() TULO_RELEASE();

  tulo_mutex_t mtx_;
};

inline void media_sender_t::lock() {
  mtx_.lock();
#ifndef NDEBUG
  media_snd_held_t& h = media_snd_held();
  assert(h.n < media_snd_held_t::MAX);
  if (h.n < media_snd_held_t::MAX) h.mtx[h.n++] = this;
#endif
}

inline void media_sender_t::unlock() {
#ifndef NDEBUG
  media_snd_held_t& h = media_snd_held();
  for (int i = h.n - 1; i >= 0; i--)
    if (h.mtx[i] == this) {
      h.mtx[i] = h.mtx[--h.n];
      break;
    }
#endif
  mtx_.unlock();
}
