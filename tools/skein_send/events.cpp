/*
 * Turns the library's callbacks into lines of text for the user. Each callback only queues an
 * event under the mutex; drain_until takes the events off in order and prints them with the mutex
 * released, so a slow terminal does not hold up a callback. The encoder rate is thinned to one
 * line a second, and a held-back rate comes out on a later pass of the drain loop. Notices also
 * update counters and flags that decide how later notices are worded.
 */
#include "tools/skein_send/events.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace skein_send {

namespace {

// user is the Events pointer that table() put in the callback table, so that object has to outlive
// the callbacks. The statistics are copied into the event, as it is printed after the callback has
// returned.
void cb_rate(uint32_t bps, void* user) { static_cast<Events*>(user)->put({Event::RATE, {}, bps}); }
void cb_intra(void* user) { static_cast<Events*>(user)->put({Event::INTRA, {}, 0}); }
void cb_stats(const RtpSendStats* s, void* user) { static_cast<Events*>(user)->put({Event::STATS, *s, 0}); }
void cb_notice(uint32_t code, void* user) { static_cast<Events*>(user)->put({Event::NOTICE, {}, code}); }

const char* notice_name(uint32_t code) {
  switch (code) {
    case RTP_NOTICE_LOWRATE_RESTART:
      return "LOWRATE_RESTART (media sent again)";
    case RTP_NOTICE_LOWRATE_STOP:
      return "LOWRATE_STOP (media stopped: link rate too low)";
    case RTP_NOTICE_CHANNEL_GOOD:
      return "CHANNEL_GOOD";
    case RTP_NOTICE_CHANNEL_BAD:
      return "CHANNEL_BAD";
    case RTP_NOTICE_CHANNEL_VERYBAD:
      return "CHANNEL_VERYBAD";
    case RTP_NOTICE_FIRST_SENT:
      return "FIRST_SENT (a medium's first packet went out)";
    case RTP_NOTICE_FIRST_PACKET:
      return "FIRST_PACKET (first RTCP from the receiver)";
    case RTP_NOTICE_NO_PACKET:
      return "NO_PACKET (nothing from the receiver for 15 s)";
    default:
      return nullptr;
  }
}

double mbps(uint32_t bps) { return bps / 1e6; }

}  // namespace

RtpCallbackTable Events::table() {
  RtpCallbackTable cb{};
  cb.on_encoder_rate = cb_rate;
  cb.on_intra_request = cb_intra;
  cb.on_send_stats = cb_stats;
  cb.on_notice = cb_notice;
  cb.user = this;
  return cb;
}

void Events::put(const Event& e) {
  {
    std::lock_guard<std::mutex> lk(m_);
    // A full queue drops the newest event and keeps those waiting, so memory stays bounded when
    // nobody drains.
    if (q_.size() < 1024) {
      q_.push_back(e);
    } else {
      dropped_++;
    }
  }
  cv_.notify_one();
}

void Events::print(const Event& e) {
  switch (e.kind) {
    case Event::STATS: {
      const RtpSendStats& s = e.stats;
      const bool video = s.medium == RTP_MEDIUM_VIDEO;
      printf("stats %s%s: send %.3f Mbit/s, parity %.3f, retrans %.3f, target %.3f Mbit/s, ", video ? "video" : "audio",
             s.last != 0 ? " (last, at Stop)" : "", mbps(s.send_bps), mbps(s.parity_bps), mbps(s.retrans_bps),
             mbps(s.target_bps));
      // Round trip and loss are printed only once a report has come. An rtt_us of 12500 shows as
      // 12.5 ms, an ip_loss of 0.02 as 2.00%.
      if (s.reports == 0) {
        printf("no receiver reports yet");
      } else {
        printf("rtt %.1f ms, loss ip %.2f%% decoder %.2f%%", s.rtt_us / 1000.0, s.ip_loss * 100.0,
               s.decoder_loss * 100.0);
      }
      if (s.last != 0) {
        have_last_[video ? 0 : 1] = true;
        last_dropped_[video ? 0 : 1] = s.dropped_frames;
        printf(", %u frames dropped at Stop", s.dropped_frames);
      }
      printf("\n");
      break;
    }
    case Event::RATE:
      print_rate(e.value, Clock::now());
      break;
    case Event::INTRA:
      printf("intra request: the receiver asked for an IDR picture\n");
      break;
    case Event::NOTICE: {
      // Which medium heard its receiver is told by its next statistics.
      if (e.value == RTP_NOTICE_FIRST_PACKET) {
        heard_ = true;
        first_heard_++;
      }
      if (e.value == RTP_NOTICE_NO_PACKET) silence_ = true;
      if (e.value == RTP_NOTICE_FIRST_SENT) {
        first_sent_++;
        if (watch_ != nullptr) watch_->on_sent();
      }
      if (RTP_NOTICE_IS_SEND_ERROR(e.value)) {
        // The first on stderr; later ones (again after packets went out,
        // or of the other medium) are counted at the end.
        if (send_errors_++ == 0) {
          first_errno_ = RTP_NOTICE_SEND_ERRNO(e.value);
          fprintf(stderr, "skein-send: sending failed: %s (errno %d)\n", strerror(first_errno_), first_errno_);
        }
        // Told of each send error, also those that print nothing.
        if (watch_ != nullptr) watch_->on_error(RTP_NOTICE_SEND_ERRNO(e.value), Clock::now());
        break;
      }
      if (e.value == RTP_NOTICE_FIRST_SENT) {
        print_first_sent();
      } else if (e.value == RTP_NOTICE_FIRST_PACKET) {
        // As FIRST_SENT, one per medium naming none; again when RTCP comes
        // back after a medium's silence.
        const char* m = video_ ? "video" : "audio";
        if (!(video_ && audio_) && silence_) {
          printf("notice: FIRST_PACKET (RTCP from the receiver on the %s again after its silence)\n", m);
        } else if (!(video_ && audio_)) {
          printf("notice: FIRST_PACKET (the first RTCP from the receiver on the %s)\n", m);
        } else if (silence_ || first_heard_ > 2) {
          printf("notice: FIRST_PACKET (RTCP from the receiver on a medium again after its silence; the notice does "
                 "not say which)\n");
        } else if (first_heard_ == 1) {
          printf("notice: FIRST_PACKET (the first RTCP from the receiver on one medium; the notice does not say "
                 "which)\n");
        } else {
          printf("notice: FIRST_PACKET (the first RTCP from the receiver on the other medium: both hear it)\n");
        }
      } else if (e.value == RTP_NOTICE_NO_PACKET && !heard_) {
        printf("notice: no receiver reports yet (nothing from the receiver for 15 s)\n");
      } else if (const char* n = notice_name(e.value); n != nullptr) {
        printf("notice: %s\n", n);
      } else {
        printf("notice: 0x%08X\n", e.value);
      }
      break;
    }
  }
}

void Events::print_first_sent() {
  // The notice names no medium: with one, it is that one's; with both, the
  // first says sending began and the second that both media send.
  if (!(video_ && audio_)) {
    printf("notice: FIRST_SENT (the %s's first packet went out)\n", video_ ? "video" : "audio");
  } else if (first_sent_ == 1) {
    printf("notice: FIRST_SENT (the first packet went out: sending has begun)\n");
  } else {
    printf("notice: FIRST_SENT (the second medium's first packet went out: video and audio are both sending)\n");
  }
}

// Example: 2.0 Mbit/s printed at 0 s, 1.5 at 0.3 s and 1.8 at 0.6 s leave only 1.8 waiting,
// printed by flush_rate from 1 s on. If 2.0 came back at 0.8 s, the waiting rate would be dropped,
// as the last line printed is true again.
void Events::print_rate(uint32_t bps, Clock::time_point now) {
  rate_waits_ = false;
  if (have_rate_ && bps == last_rate_) return;
  if (have_rate_ && now - last_rate_at_ < std::chrono::seconds(1)) {
    rate_waits_ = true;
    waiting_rate_ = bps;
    return;
  }
  printf("encoder rate: %.3f Mbit/s\n", mbps(bps));
  have_rate_ = true;
  last_rate_ = bps;
  last_rate_at_ = now;
}

void Events::flush_rate(Clock::time_point now) {
  if (rate_waits_ && now - last_rate_at_ >= std::chrono::seconds(1)) print_rate(waiting_rate_, now);
}

// The queue is emptied before stop and the deadline are tested, so even a deadline already past
// prints what is queued. stop may be null.
void Events::drain_until(Clock::time_point until, const volatile int* stop) {
  std::unique_lock<std::mutex> lk(m_);
  for (;;) {
    while (!q_.empty()) {
      // Copied, since pop_front destroys the element before print runs.
      const Event e = q_.front();
      q_.pop_front();
      lk.unlock();
      print(e);
      lk.lock();
    }
    flush_rate(Clock::now());
    fflush(stdout);
    if ((stop != nullptr && *stop) || Clock::now() >= until) return;
    // The wait is cut to 50 ms because setting *stop wakes nobody and a held-back rate comes due
    // without an event. An early wake-up only costs another pass.
    cv_.wait_until(lk, std::min(until, Clock::now() + std::chrono::milliseconds(50)));
  }
}

}  // namespace skein_send
