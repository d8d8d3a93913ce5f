// Pushes weighed against their stream's own time and the send path's
// backlog, on a sending media's encoder task (one record per task, no lock).
//
// A host may push faster than real time: a file sent without pacing, or
// the frames a stalled host catches up with. Its media timestamps then run
// ahead of the wall clock, and what it pushes waits in the send path. Two
// rules keep such a host to the rate the send path has:
// - The frame time that the send ring's deadlines count from is the push
//   time for a frame pushed in real time, and for a frame pushed ahead the
//   time its stream has it due: such a frame is not late at the receiver
//   for having waited behind the host's own backlog, so the shaper neither
//   hurries it (turbo) nor flushes it outside its budget as late data.
// - A frame is refused while the pushes run ahead of the stream's time by
//   more than PUSH_PACE_AHEAD_US and the send path holds back more than it
//   sends at its rate within the receiver's buffer time.
// The stream's time is measured from an anchor frame: the first frame, a
// frame pushed ahead into an empty send path (the lead starts anew at 0),
// or one pushed more than PUSH_PACE_BEHIND_US later than the anchor's pace
// has it (it is then that far behind). A host that fell behind its pace
// (a stall of a loaded machine) is not ahead while it catches up: the
// frames it owes go in at once, and only those past its pace count as
// ahead. The lead of
// a frame is the smaller of its own and the previous frame's: pictures in
// decode order (a P-picture's time lies past the B-pictures pushed after
// it) do not read as pushing ahead. The pace is the host's: it is measured
// on the machine's monotonic clock, which no shift or hold of the
// library's clock moves (tulo_clock_test_shift): a library clock that
// jumps or stands still does not make a host pushing in real time read as
// ahead of its stream.
#pragma once

#include <cstdint>

#include "tulo/runtime/tmv.h"
#include "tulo/runtime/tulo_shm.h"

// How far pushes may run ahead of the stream's time before the backlog
// bound refuses frames: above what pictures in decode order and a host
// that hands over a few frames at once run ahead.
constexpr int64_t PUSH_PACE_AHEAD_US = 250000;
// How far behind its pace a host may be and catch up without refusals:
// far above a loaded machine's stalls (scheduling, page faults, a
// sanitizer build: hundreds of ms), so that a host pushing in real time is
// not refused after one, and below the seconds of a host that stopped and
// then hands over its backlog at once, whose frames past this much and
// PUSH_PACE_AHEAD_US are weighed as pushed ahead. So a catch-up puts at
// most that much of its stream into a send path over the backlog bound.
constexpr int64_t PUSH_PACE_BEHIND_US = 2000000;
// The most a frame time moves past its push time (a minute): the send
// ring's deadline arithmetic stays within its range whatever the lead.
constexpr int64_t PUSH_PACE_LEAD_MAX_US = 60000000;

struct push_pace_t {
  bool anchored = false;
  int64_t anchor_push_us = 0;  // the anchor frame's push time (us of the clock)
  uint32_t anchor_ts = 0;      // and its RTP timestamp
  int64_t prev_lead_us = 0;    // the previous frame's own lead (< 0: behind)
  uint32_t refused = 0;        // frames refused since the last one taken
};

// One pushed frame.
struct push_pace_frame_t {
  int64_t push_us = 0;           // when it was weighed, us of the machine's clock (push_pace_now_us)
  uint32_t ts = 0;               // the host's RTP timestamp
  uint32_t clock = 0;            // the RTP clock rate (Hz); 0: not weighed, taken as pushed
  tulo_shm_backlog_t backlog{};  // what the packet ring and the send path hold back
};

struct push_pace_verdict_t {
  bool take = true;
  int64_t lead_us = 0;   // how far the pushes run ahead of the stream's time (< 0: behind)
  uint32_t waiting = 0;  // bytes held back: unread in the packet ring and in the send path
  // Refused: the refusals of this run, this one included (1: the first).
  // Taken: the refusals of the run this frame ends (0: none).
  uint32_t run = 0;
};

// The machine's monotonic clock in us (tulo_clock_monotonic).
[[nodiscard]] int64_t push_pace_now_us();
// The verdict on f; moves the anchor and counts a refusal in p.
[[nodiscard]] push_pace_verdict_t push_pace_weigh(push_pace_t* p, const push_pace_frame_t& f);
// What the send ring's deadlines count from for a frame taken at push time
// pushed (the library's clock) with the verdict's lead: pushed plus the
// lead, at most PUSH_PACE_LEAD_MAX_US.
[[nodiscard]] tmv push_pace_frame_time(const tmv& pushed, int64_t lead_us);
