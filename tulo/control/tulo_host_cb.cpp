/*
 * Passes events from any thread to one delivery thread that calls the host. post copies the event
 * under mtx_ and wakes run, which takes one event at a time under the same lock and calls the host
 * with the lock released, so posting never waits for a callback. Reports are held in one
 * overwritable cell per kind and media, notices in a ring. Shutdown has two stages: closed_ stops
 * ordinary events, and ending_ then lets the thread exit once the last statistics are out.
 */
#include "tulo/control/tulo_host_cb.h"

#include <cstring>
#include <system_error>

#include "tulo/control/tulo_host_ev.h"
#include "tulo/runtime/tulo_msg.h"
#include "tulo/runtime/tulo_util.h"

namespace {

constexpr const char* TAG = "TU_HOST";

// Kept kinds in the order of kept_t's first index.
constexpr uint32_t KIND_EV[4] = {TULIB_EV_RCV_INFO, TULIB_EV_SND_INFO, TULIB_EV_ENC_RATE, TULIB_EV_IFRAME_REQ};

// Notices and TULIB_EV_SND_LAST are not in the table and give -1, so post has to recognize both
// itself.
[[nodiscard]] int32_t kind_of(uint32_t ev_id) {
  for (uint32_t k = 0; k < 4; k++)
    if (KIND_EV[k] == ev_id) return static_cast<int32_t>(k);
  return -1;
}

}  // namespace

tulo_host_cb_t::~tulo_host_cb_t() { join(); }

int32_t tulo_host_cb_t::start(tulo_usr_cb_t cb, void* cb_ctx, dblog_handler_t* log) {
  cb_ = cb;
  cb_ctx_ = cb_ctx;
  log_ = log;
  try {
    th_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: create thread error [%d]: the host is called on the library's threads",
                 TULO_FN3, e.code().value());
    return -1;
  }
  // running_ is set only once the thread exists. A post that arrives earlier gets -1, and its
  // caller delivers the event itself.
  std::lock_guard<std::mutex> lk(mtx_);
  running_ = true;
  return 1;
}

int32_t tulo_host_cb_t::post(uint32_t ev_id, const void* data, uint32_t len, uint8_t media_index) {
  const bool notice = ev_id == TULIB_EV_NOTICE;
  const bool last = ev_id == TULIB_EV_SND_LAST;
  const int32_t k = last ? static_cast<int32_t>(LAST) : kind_of(ev_id);
  if ((!notice && k < 0) || media_index >= TULO_MEDIA_NUM || len > TULO_HOST_CB_DATA_MAX ||
      (len > 0 && data == nullptr) || (notice && len < sizeof(uint32_t)))
    return -1;
  bool queued = false;
  bool first_drop = false;
  {
    std::lock_guard<std::mutex> lk(mtx_);
    // Tested before running_, so after close an event is dropped with 0; a -1 would tell the
    // caller to deliver it.
    if (last ? ending_ : closed_) return 0;
    if (!running_) return -1;
    if (!notice) {
      kept_t& e = kept_[k][media_index];
      // An unread event is overwritten in place and gets a new seq, which moves it behind the
      // other media of its kind.
      if (e.pending) replaced_++;
      e.pending = true;
      e.seq = ++seq_;
      e.len = len;
      if (len > 0) memcpy(e.data, data, len);
      queued = true;
    } else if (n_count_ < TULO_HOST_CB_NOTICES) {
      // The first free cell follows the waiting ones and wraps: with head 60 and 10 waiting, (60 +
      // 10) % 64 gives cell 6.
      notice_t& n = notices_[(n_head_ + n_count_) % TULO_HOST_CB_NOTICES];
      memcpy(&n.code, data, sizeof n.code);
      n.media_index = media_index;
      n_count_++;
      queued = true;
    } else {
      // True only for the drop that finds the counter at 0. The line itself is logged below, after
      // the lock is released.
      first_drop = n_dropped_++ == 0;
    }
  }
  if (queued) {
    cv_.notify_one();
    return 1;
  }
  if (first_drop) {
    uint32_t code = 0;
    memcpy(&code, data, sizeof code);
    dblog_printf(TAG, DBLOG_WARNING,
                 "%c%c_%c: %u notices wait for the host's notice callback: notice 0x%08x dropped, as is each one "
                 "that finds the queue full (the count is logged at stop)",
                 TULO_FN3, TULO_HOST_CB_NOTICES, code);
  }
  return 0;
}

// Does not wait: a callback already running may still be in progress on return. Queued events stay
// in their cells, but take no longer hands them out.
void tulo_host_cb_t::close() {
  {
    std::lock_guard<std::mutex> lk(mtx_);
    closed_ = true;
  }
  cv_.notify_all();
}

// Can be repeated, as the destructor does, because th_ is then no longer joinable. It must not be
// called from a host callback, where the thread would be joining itself.
void tulo_host_cb_t::join() {
  {
    std::lock_guard<std::mutex> lk(mtx_);
    closed_ = true;
    ending_ = true;
  }
  cv_.notify_all();
  if (th_.joinable()) th_.join();
  th_ = std::thread();
}

uint32_t tulo_host_cb_t::notices_dropped() {
  std::lock_guard<std::mutex> lk(mtx_);
  return n_dropped_;
}

uint32_t tulo_host_cb_t::replaced() {
  std::lock_guard<std::mutex> lk(mtx_);
  return replaced_;
}

bool tulo_host_cb_t::any_pending() const {
  if (n_count_ > 0) return true;
  for (const auto& kind : kept_)
    for (const kept_t& e : kind)
      if (e.pending) return true;
  return false;
}

bool tulo_host_cb_t::any_last() const {
  for (const kept_t& e : kept_[LAST])
    if (e.pending) return true;
  return false;
}

bool tulo_host_cb_t::take(taken_t* t) {
  for (uint8_t m = 0; m < TULO_MEDIA_NUM; m++) {
    kept_t& e = kept_[LAST][m];
    if (!e.pending) continue;
    t->ev_id = TULIB_EV_SND_LAST;
    t->media_index = m;
    t->len = e.len;
    memcpy(t->data, e.data, e.len);
    e.pending = false;
    return true;
  }
  // Last statistics are looked for above this test, which is what lets them through after close.
  if (closed_) return false;
  if (n_count_ > 0) {
    const notice_t& n = notices_[n_head_];
    t->ev_id = TULIB_EV_NOTICE;
    t->media_index = n.media_index;
    t->len = sizeof n.code;
    memcpy(t->data, &n.code, sizeof n.code);
    n_head_ = (n_head_ + 1) % TULO_HOST_CB_NOTICES;
    n_count_--;
    return true;
  }
  // The kept kinds take turns, so a stream of one kind never holds back
  // another; within a kind the oldest goes first.
  for (uint32_t i = 0; i < KINDS; i++) {
    const uint32_t k = (next_kind_ + i) % KINDS;
    kept_t* oldest = nullptr;
    uint8_t media = 0;
    for (uint8_t m = 0; m < TULO_MEDIA_NUM; m++) {
      kept_t& e = kept_[k][m];
      if (e.pending && (oldest == nullptr || e.seq < oldest->seq)) {
        oldest = &e;
        media = m;
      }
    }
    if (oldest == nullptr) continue;
    t->ev_id = KIND_EV[k];
    t->media_index = media;
    t->len = oldest->len;
    memcpy(t->data, oldest->data, oldest->len);
    oldest->pending = false;
    next_kind_ = (k + 1) % KINDS;
    return true;
  }
  return false;
}

void tulo_host_cb_t::run() {
  if (log_ != nullptr) dblog_add_tid(log_, tulo_gettid());
  tulo_set_thread_name("tuHost");
  // What a callback calls into the library waits as a host's call does.
  tulo_msg_host_scope host;
  for (;;) {
    taken_t t;
    {
      std::unique_lock<std::mutex> lk(mtx_);
      // After close only last statistics count as work. Testing any_pending there would keep
      // waking the thread for events that take refuses, and the loop would spin.
      cv_.wait(lk, [this] { return ending_ || (closed_ ? any_last() : any_pending()); });
      // Checked under the lock close takes: after it only a last
      // statistics starts.
      if (!take(&t)) {
        // Reached only when take found nothing, so the last statistics still kept are delivered
        // before the thread ends.
        if (ending_) break;
        continue;
      }
    }
    (void)cb_(cb_ctx_, t.ev_id, t.len > 0 ? t.data : nullptr, t.len, t.media_index);  // the host's result means nothing
  }
  const uint32_t dropped = notices_dropped();
  if (dropped > 0)
    dblog_printf(TAG, DBLOG_WARNING, "%c%c_%c: %u notices dropped for a slow notice callback", TULO_FN3, dropped);
  const uint32_t newer = replaced();
  if (newer > 0)
    dblog_printf(TAG, DBLOG_INFO, "%c%c_%c: %u reports replaced by a newer one while a callback ran", TULO_FN3, newer);
}
