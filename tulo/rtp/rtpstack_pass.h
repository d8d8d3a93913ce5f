// The waits of one send pass on a full socket (rtpstack_rtpsend and
// rtpstack_rtpsend_batch take one): the send path's pass over a media's
// ring, a retransmission walk, or one flush of a frame's packets. Apart
// from the RTP stack so that the sender's record can hold one.
#pragma once

#include <cstdint>

// Without a pass each send the full socket refuses is retried once in the
// other blocking mode, which waits up to the socket's send time-out: a
// pass of many sends could wait that long for each of them while a slow
// link drains its queue. With one, every send is first offered without
// waiting; the first the full socket refuses takes the pass's one wait
// (that retry in the other blocking mode, for at most wait_us); a refusal
// after it, or one the pass may not wait for, leaves the pass full: the
// sends after it in the pass are not tried (EAGAIN), and what they carry
// waits for the next pass.
struct rtpstack_pass_t {
  uint32_t waits;       // full-socket waits the pass may still make (0 or 1)
  uint32_t wait_us;     // the longest of those waits; 0: the pass never waits
  uint32_t bl_full;     // the socket refused and the pass may not wait: it sends no more
  uint32_t bl_ran_out;  // the pass's wait ran out with the socket still full
  uint32_t waited_us;   // how long that wait took, whatever its end
};
// A pass with its one wait of at most wait_us.
inline rtpstack_pass_t rtpstack_pass_begin(uint32_t wait_us) { return rtpstack_pass_t{1, wait_us, 0, 0, 0}; }
