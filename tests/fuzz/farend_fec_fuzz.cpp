// skein-farend's FEC repair against blocks whose parity the textbook
// Reed-Solomon encoder (tests/fec/rs/rs_oracle.h) coded, never the
// library's: originals of the input's sizes and bytes, rows lost as the
// input says, then a packet of the input's own bytes. Whatever comes out is
// an original byte for byte; with no more rows lost than parity sent,
// every original comes out.
// Input: mode byte, originals (1..40), parity (1..8), six bytes of loss
// mask, then the originals' sizes and bytes; the rest is the raw packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "fec/rs/rs_oracle.h"
#include "support/fec_blocks.h"
#include "tools/skein_farend/fec_rebuild.h"
#include "tulo/rtp/rtphdr.h"

using testsupport::FecMode;
using testsupport::FecOriginal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  const FecMode mode = (data[0] & 1) != 0 ? FecMode::renumbered : FecMode::plain;
  const uint32_t org = 1 + data[1] % 40, par = 1 + data[2] % 8;
  uint64_t mask = 0;
  for (int i = 0; i < 6; i++) mask |= uint64_t{data[3 + i]} << (8 * i);
  size_t at = 9;
  std::vector<std::vector<uint8_t>> orig;
  for (uint32_t i = 0; i < org; i++) {
    const size_t len = at < size ? 1 + data[at++] * 5 : 1;
    std::vector<uint8_t> p = testsupport::rtp_test_packet(96, static_cast<uint16_t>(700 + i), 5000, i + 1 == org,
                                                          0xC0FFEE, 12 + len, i);
    for (size_t k = 12; k < p.size() && at < size; k++) p[k] = data[at++];
    orig.push_back(std::move(p));
  }
  const testsupport::BlockEncoder textbook = [](uint8_t* blk, int32_t col_len, uint32_t n, uint32_t p) {
    std::vector<uint8_t> b(blk, blk + static_cast<size_t>(n) * rs_oracle::ROW);
    b = rs_oracle::encode(std::move(b), static_cast<int>(p), col_len, n);
    memcpy(blk, b.data(), b.size());
  };
  const auto pkts = testsupport::fec_block_packets(mode, orig, par, 9, 300, textbook);
  testsupport::FecRebuild rx(mode, 96);
  std::vector<FecOriginal> out;
  uint32_t lost = 0;
  for (uint32_t i = 0; i < pkts.size(); i++) {
    if (((mask >> (i % 48)) & 1) != 0) {
      lost++;
      continue;
    }
    rx.add(pkts[i].data(), static_cast<int32_t>(pkts[i].size()), out);
  }
  if (at < size) rx.add(data + at, static_cast<int32_t>(size - at), out);
  rx.flush(out);
  std::map<uint16_t, size_t> by_seq;
  for (size_t i = 0; i < out.size(); i++) {
    const uint16_t s = out[i].seq;
    const uint32_t k = static_cast<uint16_t>(s - 700);
    if (k >= org) continue;  // of the raw packet
    if (out[i].pkt != orig[k]) abort();
    by_seq[s] = i;
  }
  if (lost <= par && at >= size && by_seq.size() != org) abort();
  return 0;
}
