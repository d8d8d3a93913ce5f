// Test peer support: FEC blocks as the library's FEC encoder sends them,
// made with its header writers and parity encoders, for tests of the
// receiving end (fec_rebuild.h) without the encoder thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "tools/skein_farend/fec_rebuild.h"

namespace testsupport {

// One block: `originals` are standard RTP packets (12-byte header, payload
// type pt, sequence numbers and timestamps as they should come out).
// Plain: the originals are sent as form 2 with their own sequence numbers,
// then n_par parity packets numbered on from the last one. Renumbered:
// outer packets numbered from outer_seq, originals first. Result: the
// block's packets in send order (originals, then parity).
// `enc` codes the parity of a block of n rows (RS_MEM_COLUMN bytes each), p
// of them parity, over col_len columns; empty: the library's encoders.
using BlockEncoder = std::function<void(uint8_t* blk, int32_t col_len, uint32_t n, uint32_t p)>;
std::vector<std::vector<uint8_t>> fec_block_packets(FecMode mode, const std::vector<std::vector<uint8_t>>& originals,
                                                    uint32_t n_par, uint32_t bid, uint16_t outer_seq = 0,
                                                    const BlockEncoder& enc = {});

// A standard RTP packet of `size` bytes (12-byte header, V 2) with a
// payload of bytes drawn from `seed`.
std::vector<uint8_t> rtp_test_packet(uint8_t pt, uint16_t seq, uint32_t ts, bool marker, uint32_t ssrc,
                                     size_t size, uint32_t seed);

}  // namespace testsupport
