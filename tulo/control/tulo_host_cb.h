// The host-callback thread of one instance (tuHost): the library's threads
// post the host events 5 to 9 here and go on; tuHost calls the host's
// event callback with them, one at a time. A slow host callback so delays
// only its own later reports: no thread of the send path (tuCtrM, tuFecE)
// or tuMain ever waits for it.
//
// What is kept while a callback runs, per media index: the latest receive
// statistics (event 5), send statistics (6) and encoder rate (8), each
// replaced by a newer one (the host sees the latest, never a backlog), and
// a pending full-intra request (9); the notices (7) in their order, at
// most TULO_HOST_CB_NOTICES of them: one more is dropped, counted, and the
// first drop logged. Events of one kind reach the host in the order they
// were posted; the notices go before the other kinds.
//
// Once close has returned no callback starts but a media's last send
// statistics (TULIB_EV_SND_LAST, one kept per media index), which the
// instance's Stop raises after it closed the queue; join delivers those
// still kept, waits for the callback that runs and ends tuHost.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "tulo/control/tulo_cnf.h"
#include "tulo/runtime/dblog.h"

constexpr uint32_t TULO_HOST_CB_NOTICES = 64;
constexpr uint32_t TULO_HOST_CB_DATA_MAX = 64;  // bytes of one kept event's data

class tulo_host_cb_t {
 public:
  tulo_host_cb_t() = default;
  ~tulo_host_cb_t();
  tulo_host_cb_t(const tulo_host_cb_t&) = delete;
  tulo_host_cb_t& operator=(const tulo_host_cb_t&) = delete;

  // Starts tuHost calling cb(cb_ctx, ...); its lines go to log. 1, or -1
  // when the thread could not be made (nothing will be delivered).
  int32_t start(tulo_usr_cb_t cb, void* cb_ctx, dblog_handler_t* log);
  // Any thread: queues one event. 1 queued (or replaced an older one of
  // its kind), 0 dropped (closed, a full notice queue; TULIB_EV_SND_LAST
  // only once join began), -1 not taken: tuHost does not run (not started,
  // or its start failed) or it does not carry the event (an id other than 5
  // to 9 and TULIB_EV_SND_LAST, a media index past TULO_MEDIA_NUM, data
  // longer than TULO_HOST_CB_DATA_MAX); the caller delivers it itself.
  int32_t post(uint32_t ev_id, const void* data, uint32_t len, uint8_t media_index);
  // No callback but a last statistics starts once it has returned; what
  // else is queued is dropped.
  void close();
  // close, then delivers the last statistics kept, waits for the callback
  // that runs and ends tuHost.
  void join();
  // Notices dropped for a full queue since start.
  uint32_t notices_dropped();
  // Rates, statistics and intra requests replaced by a newer one of their
  // kind before tuHost took them, since start.
  uint32_t replaced();

 private:
  struct kept_t {
    bool pending = false;
    uint64_t seq = 0;  // order of posting, within its kind
    uint32_t len = 0;
    uint8_t data[TULO_HOST_CB_DATA_MAX] = {};
  };
  struct notice_t {
    uint32_t code;
    uint8_t media_index;
  };
  // One event taken for delivery, copied out of the queue.
  struct taken_t {
    uint32_t ev_id = 0;
    uint8_t media_index = 0;
    uint32_t len = 0;
    uint8_t data[TULO_HOST_CB_DATA_MAX] = {};
  };
  static constexpr uint32_t KINDS = 4;  // events 5, 6, 8, 9 (kept, per media)
  static constexpr uint32_t LAST = KINDS;  // TULIB_EV_SND_LAST, kept apart: it outlives close

  bool take(taken_t* t);  // under mtx_: the next event, notices first; once closed_, a last one
  bool any_pending() const;
  bool any_last() const;
  void run();

  std::mutex mtx_;
  // cv_: something is pending, or closed_.
  std::condition_variable cv_;
  // [mtx_] Set by close (and join), never cleared.
  bool closed_ = false;
  bool ending_ = false;
  bool running_ = false;                 // [mtx_] tuHost was started
  kept_t kept_[KINDS + 1][TULO_MEDIA_NUM];       // [mtx_] the kinds, then LAST
  notice_t notices_[TULO_HOST_CB_NOTICES] = {};  // [mtx_] ring
  uint32_t n_head_ = 0;                  // [mtx_] oldest notice
  uint32_t n_count_ = 0;                 // [mtx_]
  uint32_t n_dropped_ = 0;               // [mtx_]
  uint32_t replaced_ = 0;                // [mtx_]
  uint32_t next_kind_ = 0;               // [mtx_] the kept kind served first next time
  uint64_t seq_ = 0;                     // [mtx_] last seq given
  // Set by start (before the thread) and read only by tuHost.
  tulo_usr_cb_t cb_ = nullptr;
  void* cb_ctx_ = nullptr;
  dblog_handler_t* log_ = nullptr;
  std::thread th_;
};
