// The library's callbacks as skein-send prints them: queued on the
// library's threads (bounded: a stalled printer drops, never blocks the
// library) and printed on the main thread between pushes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "interface/libSkein.h"
#include "tools/skein_send/send_watch.h"

namespace skein_send {

struct Event {
  enum Kind { STATS, RATE, INTRA, NOTICE } kind;
  RtpSendStats stats;
  uint32_t value;
};

class Events {
 public:
  using Clock = std::chrono::steady_clock;
  void put(const Event& e);
  // Prints what the callbacks queued; waits for more until `until` or
  // until *stop is set (seen within 50 ms).
  void drain_until(Clock::time_point until, const volatile int* stop);
  uint64_t dropped() const { return dropped_; }
  // Printer state, read on the main thread: first-send notices, send-error
  // notices and the errno of the first.
  uint32_t first_sent() const { return first_sent_; }
  uint32_t send_errors() const { return send_errors_; }
  int first_errno() const { return first_errno_; }
  // The frames a medium's last statistics (at Stop) say were dropped;
  // false when none came.
  bool dropped_at_stop(bool video, uint32_t* frames) const {
    if (!have_last_[video ? 0 : 1]) return false;
    *frames = last_dropped_[video ? 0 : 1];
    return true;
  }
  // The callback table that queues here.
  RtpCallbackTable table();
  // The media sent, for the lines of notices that name none.
  void set_media(bool video, bool audio) {
    video_ = video;
    audio_ = audio;
  }
  // The send-error and first-sent notices are told to w too.
  void watch_sends(SendWatch* w) { watch_ = w; }

 private:
  void print(const Event& e);
  void print_first_sent();
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Event> q_;  // [m_]
  uint64_t dropped_ = 0;  // [m_]
  // Printer state, main thread only.
  bool heard_ = false;  // a first-RTCP notice came
  uint32_t first_sent_ = 0, send_errors_ = 0;
  uint32_t first_heard_ = 0;  // first-RTCP notices
  bool silence_ = false;      // a no-RTCP notice came
  bool have_last_[2] = {false, false};  // video, audio: the last statistics came
  uint32_t last_dropped_[2] = {0, 0};
  int first_errno_ = 0;
  // Rate lines: at most one a second; a rate that comes sooner waits for
  // its second (a newer one replaces it) and is printed by the drain then.
  void print_rate(uint32_t bps, Clock::time_point now);
  void flush_rate(Clock::time_point now);
  bool video_ = true, audio_ = true;
  SendWatch* watch_ = nullptr;
  bool have_rate_ = false;
  uint32_t last_rate_ = 0;
  Clock::time_point last_rate_at_{};
  bool rate_waits_ = false;
  uint32_t waiting_rate_ = 0;
};

}  // namespace skein_send
