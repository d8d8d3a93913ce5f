/*
 * Decides packet by packet what an impaired link does to a stream, taking time from the caller
 * instead of a clock. offer() takes a packet through loss, queue and delay, then either emits it
 * or parks it in held_; later offers count parked packets down, and expire() releases those whose
 * hold ran out. A caller needs expire() too, with next_expiry() as its wake-up time, or a held
 * packet stays put once traffic stops.
 */
#include "tools/skein_farend/relay_link.h"

#include <algorithm>
#include <climits>

namespace testsupport {

LinkCounters& LinkCounters::operator+=(const LinkCounters& o) {
  in += o.in;
  out += o.out;
  drop_loss += o.drop_loss;
  drop_burst += o.drop_burst;
  drop_queue += o.drop_queue;
  duplicated += o.duplicated;
  reordered += o.reordered;
  delayed += o.delayed;
  bytes_in += o.bytes_in;
  bytes_out += o.bytes_out;
  queued += o.queued;
  queue_us_sum += o.queue_us_sum;
  queue_us_max = std::max(queue_us_max, o.queue_us_max);
  return *this;
}

Link::Link(const LinkConfig& cfg, uint64_t seed) : cfg_(cfg), rng_(seed) {}

// splitmix64: the same stream on every platform and standard library.
double Link::draw() {
  uint64_t z = (rng_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  // The top 53 bits fit a double exactly, so the result is at least 0 and below 1: with the <
  // tests in offer(), probability 0 never hits and 1 always does.
  return static_cast<double>(z >> 11) * 0x1.0p-53;
}

void Link::leave(uint64_t id, uint32_t size, int64_t at_us, uint32_t copies, std::vector<LinkEmit>& out) {
  for (uint32_t i = 0; i < copies; i++) out.push_back({id, at_us});
  c_.out += copies;
  c_.bytes_out += static_cast<uint64_t>(size) * copies;
}

LinkVerdict Link::offer(uint64_t id, uint32_t size, int64_t now_us, std::vector<LinkEmit>& out) {
  c_.in++;
  c_.bytes_in += size;
  const double u_loss = draw(), u_ge = draw(), u_jit = draw(), u_dup = draw(), u_reo = draw();
  LinkVerdict v;

  // The state moves before the drop test, so the packet that turns the link bad is itself lost.
  if (!bad_ && cfg_.ge_p > 0.0 && u_ge < cfg_.ge_p) {
    bad_ = true;
  } else if (bad_ && u_ge < cfg_.ge_r) {
    bad_ = false;
  }
  if (u_loss < cfg_.loss) {
    c_.drop_loss++;
    v.fate = LinkFate::loss;
    return v;
  }
  if (bad_) {
    c_.drop_burst++;
    v.fate = LinkFate::burst;
    return v;
  }

  double depart = static_cast<double>(now_us);
  if (cfg_.rate_bps != 0) {
    const double rate = static_cast<double>(cfg_.rate_bps);
    double limit = cfg_.queue_bytes;
    // Bits per second times milliseconds over 8000 gives bytes: 100 ms at 1000000 bit/s is 12500.
    if (limit == 0) limit = (cfg_.queue_ms != 0 ? cfg_.queue_ms : 100) * rate / 8000.0;
    const double backlog = std::max(0.0, busy_until_us_ - depart) * rate / 8e6;
    // An idle queue takes any packet; a busy one drops at its tail.
    if (backlog > 0.0 && backlog + size > limit) {
      c_.drop_queue++;
      v.fate = LinkFate::queue;
      return v;
    }
    const double wait = std::max(0.0, busy_until_us_ - depart);
    // Sending starts once the previous packet is through: 1250 bytes at 1000000 bit/s occupy the
    // link for 10000 us.
    busy_until_us_ = std::max(depart, busy_until_us_) + size * 8e6 / rate;
    depart = busy_until_us_;
    const auto w = static_cast<uint64_t>(wait);
    c_.queued++;
    c_.queue_us_sum += w;
    c_.queue_us_max = std::max(c_.queue_us_max, w);
  }
  double d = cfg_.delay_us;
  if (cfg_.jitter_us != 0) d += (2.0 * u_jit - 1.0) * cfg_.jitter_us;
  int64_t at = static_cast<int64_t>(depart + std::max(0.0, d));
  at = std::max(at, last_exit_us_);  // jitter keeps the order

  v.copies = u_dup < cfg_.dup ? 2 : 1;
  c_.duplicated += v.copies - 1;
  if (at > now_us) c_.delayed++;
  if (u_reo < cfg_.reorder && cfg_.reorder_depth != 0) {
    c_.reordered++;
    v.held = true;
    // last_exit_us_ stays as it was, so that later packets can overtake this one.
    held_.push_back({id, size, at, at + cfg_.reorder_hold_us, cfg_.reorder_depth, v.copies});
    return v;
  }
  last_exit_us_ = at;
  leave(id, size, at, v.copies, out);
  for (size_t i = 0; i < held_.size();) {
    if (--held_[i].left == 0) {
      Held h = held_[i];
      held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i));
      // A released packet leaves no earlier than the one that released it, and behind it in out.
      leave(h.id, h.size, std::max(h.at_us, at), h.copies, out);
    } else {
      i++;
    }
  }
  return v;
}

void Link::expire(int64_t now_us, std::vector<LinkEmit>& out, bool flush) {
  for (size_t i = 0; i < held_.size();) {
    if (flush || held_[i].until_us <= now_us) {
      Held h = held_[i];
      held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i));
      leave(h.id, h.size, flush ? h.at_us : h.until_us, h.copies, out);
    } else {
      i++;
    }
  }
}

int64_t Link::next_expiry() const {
  int64_t t = INT64_MAX;
  for (const Held& h : held_) t = std::min(t, h.until_us);
  return t;
}

}  // namespace testsupport
