// skein-farend: the receiving end of the library's video FEC. Takes
// every received packet of a FEC-protected stream, keeps the rows of each
// block, rebuilds lost originals from parity with the erasure decoders
// once the block's parity is in (or a newer block has begun), and hands out every original in the form a
// decoder takes (FEC headers removed).
//
//   plain:      originals are form 2 (their own header, the 16-byte FEC
//               extension) and parity form 1 (profile 0x006D); a row is the
//               form-2 packet as sent. An original keeps its sequence number.
//   renumbered: originals are form 4 (an outer header with profile 0x0079
//               and the original's own header inside) and parity form 3; a
//               row is [u32 length][the inner packet]. An original comes out
//               with its inner header and payload type out_pt.
//
// A block coded with n_par parity rows was coded with P = 2, 4 or the next
// multiple of 4 rows, and rows n_org + n_par .. n_org + P - 1 were never
// sent: they count as lost rows, so up to n_par lost rows come back.
// No thread of its own; packets are untrusted and bounded by their size.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

namespace testsupport {

enum class FecMode : uint8_t { none = 0, plain = 1, renumbered = 2 };

struct FecOriginal {
  std::vector<uint8_t> pkt;  // RTP header and payload, no FEC header
  uint16_t seq = 0;
  uint32_t ts = 0;
  bool marker = false;
  bool rebuilt = false;
};

struct FecRebuildCounters {
  uint64_t originals = 0;  // received
  uint64_t parity = 0;
  uint64_t rebuilt = 0;
  uint64_t blocks_rebuilt = 0;
  uint64_t blocks_lost = 0;  // gave up with originals missing
  // Blocks that lost originals but no more rows than their parity, and of
  // those the ones whose every original was rebuilt; judged once, when a
  // block is rebuilt, pushed out by newer ones or flushed.
  uint64_t blocks_repairable = 0;
  uint64_t blocks_repaired = 0;
  uint64_t refused = 0;      // malformed FEC packets, and rows of another SSRC than their block's
  uint64_t refused_rebuilt = 0;  // rebuilt rows that read as no RTP packet of the block's SSRC
  uint64_t other_mode = 0;   // FEC packets of the other mode (a peer set up wrong)
};

class FecRebuild {
 public:
  explicit FecRebuild(FecMode mode, uint8_t out_pt = 96);

  // One received packet. Appends the originals it yields (itself, when it
  // is one, then any rebuilt) to out; in plain mode also the sequence
  // numbers of a newly seen block's parity packets to parity_seqs (may be
  // null). Result: 0 original, 1 parity, -1 not a FEC packet of this mode
  // (nothing appended).
  int32_t add(const uint8_t* pkt, int32_t size, std::vector<FecOriginal>& out,
              std::vector<uint16_t>* parity_seqs = nullptr);

  // Rebuilds what can be rebuilt of every block, its parity complete or not
  // (the end of a stream).
  void flush(std::vector<FecOriginal>& out);

  // Forgets every block, keeps the counters (the sender's numbering began anew).
  void reset();

  const FecRebuildCounters& counters() const { return c_; }

 private:
  struct Block {
    bool geometry = false;  // org and par known
    uint32_t org = 0, par = 0;
    uint32_t maxlen = 0;  // parity row length
    uint32_t ssrc = 0;    // of the block's rows, once one is in
    std::map<uint32_t, std::vector<uint8_t>> rows;  // bseq -> row bytes
    bool done = false;
    bool judged = false;  // counted in blocks_repairable
  };
  void judge(Block& b, bool repaired);
  Block& block(uint32_t bid);
  void try_rebuild(Block& b, std::vector<FecOriginal>& out, bool force);
  // The original a row holds, when it reads as RTP version 2 of ssrc.
  bool original_from_row(const std::vector<uint8_t>& row, uint32_t ssrc, FecOriginal* o) const;

  FecMode mode_;
  uint8_t out_pt_;
  std::map<uint32_t, Block> blocks_;
  std::deque<uint32_t> age_;  // bids, oldest first
  FecRebuildCounters c_;
};

}  // namespace testsupport
