// A bonded video pair in one connection: a sending session with bonding on
// (video 0 and video 2 link each other, as audio 1 and audio 3 do; audio 1
// is video 0's pair, audio 3 video 2's), each
// media started through the start-channel handler as the main task starts
// it, and a host channel function that sends every RTP datagram out of the
// socket of the link the data send charges it to (its sent-by flags), as a
// bonding host's would: the far end (rcv_session's peer) tells the links
// apart by the source port. In place of the encoder tasks it answers the
// SR's counter request on every millisecond step, so the media's reports
// are SRs an RR can refer to. Built on rcv_session, whose frozen clock and
// event steps it uses; one rig at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "support/rcv_session.h"
#include "tulo/control/startchannel.h"
#include "tulo/control/tulo_media.h"
#include "tulo/runtime/tmv.h"

namespace testsupport {

struct bond_rig {
  static constexpr uint8_t kV0 = 0, kA1 = 1, kV2 = 2, kA3 = 3;

  // One RTP datagram as the channel function sent it: the media whose
  // channel asked, the link whose socket carried it, its sequence number.
  struct sent {
    uint8_t media;
    uint8_t link;
    uint16_t seq;
  };

  rcv_session s;
  std::vector<sent> wire;  // in send order
  int fail_next = 0;       // RTP sends that fail with EAGAIN
  int fail_rtcp = 0;       // RTCP sends of media fail_rtcp_of that fail with ENETUNREACH
  uint8_t fail_rtcp_of = kV0;

  bond_rig();
  ~bond_rig();
  bond_rig(const bond_rig&) = delete;
  bond_rig& operator=(const bond_rig&) = delete;
  bool ok() const { return s.ok(); }
  tulo_media_t* m(uint8_t i) const { return s.media(i); }

  // A send record of media i: shaper on, ARC and ARQ off, buffer 500 ms, a
  // peer library version that knows AARC.
  startchannel_param_t rec(uint8_t i) const;
  // Through the start-channel handler; the acknowledgement's result.
  int32_t start(const startchannel_param_t& r);
  // Media 0 to 3 with the records as `edit` leaves them.
  template <typename F>
  bool start_all(F edit) {
    for (uint8_t i : {kV0, kA1, kV2, kA3}) {
      startchannel_param_t r = rec(i);
      edit(r);
      if (start(r) != 1) return false;
    }
    return true;
  }

  // One frame of n packets of `size` bytes from seq on (marker on the
  // last) through media i's data send, as the session hands its packet
  // list on; the frame time is now - age_us.
  void frame(uint8_t i, uint16_t seq, uint32_t ts, uint32_t n, uint32_t size, int64_t age_us = 0);
  // Shaper tokens of media i: n, refilled last at now - since_us.
  void tokens(uint8_t i, int32_t n, int64_t since_us = 0);
  // Bytes waiting in media i's ring.
  uint32_t unsent(uint8_t i);
  // Both RTT words of media i.
  void rtt(uint8_t i, uint32_t us);
  // The datagrams the far end got so far: source port and sequence number.
  struct got {
    uint16_t port;
    uint16_t seq;
  };
  // Waits for as many as the channel function sent since the last call.
  std::vector<got> far_rtp();
  uint16_t port(uint8_t i) const { return static_cast<uint16_t>(m(i)->l_port); }
  // The sequence numbers the channel function sent out of link `link`.
  std::vector<uint16_t> on_link(uint8_t link) const;

 private:
  void answer_sr();
  size_t taken_ = 0;
  uint32_t sr_count_ = 0;  // wire entries the far end was read for
};

}  // namespace testsupport
