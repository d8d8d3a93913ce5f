// skein-farend: one direction of an impaired link, as a pure decision
// function over packet ids, sizes and arrival times (microseconds). The
// relay (relay.h) runs one per direction over real sockets; tests can drive
// it without sockets or clocks.
//
// Stages, in this order: random loss, Gilbert-Elliott burst loss (the bad
// state loses every packet), the bottleneck (serialisation at rate_bps
// behind a drop-tail queue), the added delay with jitter (jitter never
// reorders), duplication (the copy leaves right behind the original), and
// reordering (a chosen packet is held back until reorder_depth later
// packets have left, or reorder_hold_us has passed).
//
// Every packet draws the same five random numbers from one seeded
// generator whatever the settings, so a seed gives the same fate to the
// same packet stream.
#pragma once

#include <cstdint>
#include <vector>

namespace testsupport {

struct LinkConfig {
  double loss = 0.0;     // random loss probability
  double ge_p = 0.0;     // Gilbert-Elliott: good -> bad per packet (0: off)
  double ge_r = 1.0;     // bad -> good per packet
  double reorder = 0.0;  // probability that a packet is held back
  uint32_t reorder_depth = 3;
  uint32_t reorder_hold_us = 100000;
  double dup = 0.0;  // duplication probability
  uint32_t delay_us = 0;
  uint32_t jitter_us = 0;  // uniform in -jitter .. +jitter, never below zero delay
  uint64_t rate_bps = 0;   // bottleneck rate, 0: none
  uint32_t queue_bytes = 0;  // drop-tail limit; 0: queue_ms at the rate
  uint32_t queue_ms = 0;     // 0 with queue_bytes 0: 100 ms at the rate
};

struct LinkCounters {
  uint64_t in = 0;
  uint64_t out = 0;  // copies included
  uint64_t drop_loss = 0;
  uint64_t drop_burst = 0;
  uint64_t drop_queue = 0;
  uint64_t duplicated = 0;
  uint64_t reordered = 0;
  uint64_t delayed = 0;  // left later than it arrived (queue or delay)
  uint64_t bytes_in = 0;
  uint64_t bytes_out = 0;
  // Waits behind the bottleneck of the packets that passed it.
  uint64_t queued = 0;
  uint64_t queue_us_sum = 0;
  uint64_t queue_us_max = 0;
  LinkCounters& operator+=(const LinkCounters& o);
};

enum class LinkFate : uint8_t { pass, loss, burst, queue };

// A packet leaving the link. Emits come out of offer/expire in the order
// in which they leave; at equal times that order holds too.
struct LinkEmit {
  uint64_t id;
  int64_t at_us;
};

struct LinkVerdict {
  LinkFate fate = LinkFate::pass;
  uint32_t copies = 0;  // emits this packet will get in all (0 when dropped)
  bool held = false;    // reordered: its emit comes with a later call
};

class Link {
 public:
  Link(const LinkConfig& cfg, uint64_t seed);

  // The fate of packet `id` of `size` bytes arriving at now_us; appends to
  // `out` what leaves the link because of it (this packet, its copy and
  // held packets it releases). Arrival times must not run backwards.
  LinkVerdict offer(uint64_t id, uint32_t size, int64_t now_us, std::vector<LinkEmit>& out);
  // Releases held packets whose hold ran out by now_us; all of them with
  // flush.
  void expire(int64_t now_us, std::vector<LinkEmit>& out, bool flush = false);
  // Earliest time a held packet's hold runs out, or INT64_MAX.
  int64_t next_expiry() const;

  const LinkCounters& counters() const { return c_; }
  const LinkConfig& config() const { return cfg_; }
  // New settings from the next packet on; the random stream, the queue,
  // held packets and the counters carry over.
  void set_config(const LinkConfig& cfg) { cfg_ = cfg; }

 private:
  struct Held {
    uint64_t id;
    uint32_t size;
    int64_t at_us;   // when it would have left
    int64_t until_us;
    uint32_t left;   // packets still to pass it
    uint32_t copies;
  };
  double draw();
  void leave(uint64_t id, uint32_t size, int64_t at_us, uint32_t copies, std::vector<LinkEmit>& out);

  LinkConfig cfg_;
  uint64_t rng_;
  bool bad_ = false;
  double busy_until_us_ = 0.0;  // the bottleneck's last bit leaves then
  int64_t last_exit_us_ = INT64_MIN;
  std::vector<Held> held_;
  LinkCounters c_;
};

}  // namespace testsupport
