// One packet handed to the send path, as its sources pass it on: the FEC
// encoder (through its send callback), the MCU check and the data send.
#pragma once

#include <cstdint>

#include "tulo/runtime/tmv.h"

// Whether the packet is FEC parity. The FEC encoder knows it of what it
// wrote; from other sources (forwarded packets) the data send reads it
// from the packet's FEC header.
enum class send_parity_t : uint8_t { unknown, original, parity };

struct send_pkt_t {
  uint8_t* pkt = nullptr;  // the caller's; may be renumbered in place, never protected in place
  uint32_t size = 0;
  uint8_t stream = 0;             // codec stream id
  uint32_t media_id = 0;          // media index in the low byte (a media word is accepted)
  uint32_t srcid = 254;           // the own data (RTP_DATA_SRC_LOCAL), else the source connection
  const tmv* frm_time = nullptr;  // the frame's time; null: now
  uint32_t bl_fipic = 0;          // belongs to a full-intra picture
  uint32_t bl_srtp_done = 0;      // protected already, size includes its trailer
  send_parity_t parity = send_parity_t::unknown;
  uint32_t run_shaper = 0;  // one pass of the media's shapers after the send (FEC encoder)
};
