/*
 * Builds media packets with repeatable content and wraps a list of them into a complete FEC block,
 * originals first and parity after. Each original is framed in one of two layouts, and its
 * protected bytes are also copied into one row of a zeroed matrix. The Reed-Solomon encoder fills
 * the rows behind the originals, and those rows become the parity payloads. A test can pass its
 * own encoder in place of the library's.
 */
#include "support/fec_blocks.h"

#include <algorithm>
#include <cstring>

#include "tulo/fec/rs/rs_encode.h"
#include "tulo/media/fec/fec_hdr.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/runtime/be_bytes.h"

namespace testsupport {

namespace {

// p has to be one of the listed parity counts, which is why the caller rounds up; n is the total
// number of rows, originals and parity together.
int32_t encode(uint32_t p, uint8_t* blk, int32_t col_len, uint32_t n) {
  switch (p) {
    case 2: return rs_encode_p2(blk, col_len, n);
    case 4: return rs_encode_p4(blk, col_len, n);
    case 8: return rs_encode_p8(blk, col_len, n);
    case 12: return rs_encode_p12(blk, col_len, n);
    case 16: return rs_encode_p16(blk, col_len, n);
    case 20: return rs_encode_p20(blk, col_len, n);
    case 24: return rs_encode_p24(blk, col_len, n);
    case 28: return rs_encode_p28(blk, col_len, n);
    case 32: return rs_encode_p32(blk, col_len, n);
    default: return -1;
  }
}

}  // namespace

std::vector<uint8_t> rtp_test_packet(uint8_t pt, uint16_t seq, uint32_t ts, bool marker, uint32_t ssrc, size_t size,
                                     uint32_t seed) {
  // A size below the fixed header is raised to it, which gives a packet without payload.
  std::vector<uint8_t> p(std::max<size_t>(size, RTPHDR_MIN_SIZE));
  rtphdr_set(p.data(), 0, 0, marker ? 1 : 0, pt, seq, ts, ssrc);
  // A linear congruential generator: the same seed gives the same payload, so a test can rebuild
  // the expected bytes. The output is taken from bit 16 up because the low bits of such a
  // generator repeat after short periods.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = RTPHDR_MIN_SIZE; i < p.size(); i++) {
    x = x * 1103515245u + 12345u;
    p[i] = static_cast<uint8_t>(x >> 16);
  }
  return p;
}

// originals must not be empty, as the first one supplies payload type, timestamp and SSRC for the
// block. Each needs a full RTP header and, once wrapped, must fit in a row of RS_MEM_COLUMN bytes.
std::vector<std::vector<uint8_t>> fec_block_packets(FecMode mode, const std::vector<std::vector<uint8_t>>& originals,
                                                    uint32_t n_par, uint32_t bid, uint16_t outer_seq,
                                                    const BlockEncoder& enc) {
  const uint32_t org = static_cast<uint32_t>(originals.size());
  // Rounds up to a parity count that encode knows: 1 gives 2, 3 gives 4, 5 gives (5 + 3) / 4 * 4 =
  // 8, and 8 stays 8.
  const uint32_t p = n_par == 0 ? 0 : n_par <= 2 ? 2 : n_par <= 4 ? 4 : (n_par + 3) / 4 * 4;
  // The zero fill is also the padding: an original shorter than the longest one is encoded as if
  // followed by zeros.
  std::vector<uint8_t> blk(static_cast<size_t>(org + p) * RS_MEM_COLUMN, 0);
  std::vector<std::vector<uint8_t>> out;
  uint32_t maxlen = 0;
  const uint8_t pt = static_cast<uint8_t>(rtphdr_get_field(originals[0].data(), RTPHDR_PT));
  const uint32_t ts0 = rtphdr_get_field(originals[0].data(), RTPHDR_TS);
  const uint32_t ssrc = rtphdr_get_field(originals[0].data(), RTPHDR_SSRC);
  uint16_t seq = outer_seq;
  for (uint32_t i = 0; i < org; i++) {
    const std::vector<uint8_t>& o = originals[i];
    uint8_t* row = blk.data() + static_cast<size_t>(i) * RS_MEM_COLUMN;
    std::vector<uint8_t> pkt;
    if (mode == FecMode::plain) {
      // Form 2: the header with X, the 16-byte extension, the payload.
      const size_t h = RTPHDR_MIN_SIZE;
      pkt.assign(o.begin(), o.begin() + h);
      pkt.resize(h + FEC_HDR_ORG_XHDR_SIZE);
      fec_hdr_org_set(pkt.data() + h, pt, static_cast<uint32_t>(o.size() + FEC_HDR_ORG_XHDR_SIZE), i, org, n_par, bid);
      pkt.insert(pkt.end(), o.begin() + h, o.end());
      // Set before the copy into the row, so that parity covers the header exactly as it is sent.
      rtphdr_set_field(pkt.data(), RTPHDR_X, 1);
      memcpy(row, pkt.data(), pkt.size());
      maxlen = std::max<uint32_t>(maxlen, static_cast<uint32_t>(pkt.size()));
      // Originals keep their own numbers in this mode and parity continues after the last one;
      // outer_seq has no effect here. The cast wraps 65535 to 0.
      seq = static_cast<uint16_t>(rtphdr_get_field(pkt.data(), RTPHDR_SEQ) + 1);
    } else {
      // Form 4: outer header, {0x0079, 5}, layout-B word 0, L, the inner
      // packet rewritten to payload type 109 with X.
      std::vector<uint8_t> inner = o;
      rtphdr_set_field(inner.data(), RTPHDR_PT, FEC_MARTEN_PT);
      rtphdr_set_field(inner.data(), RTPHDR_X, 1);
      // 24 bytes: RTP header 12, extension header 4, FEC word 4, inner length 4.
      pkt.resize(24);
      rtphdr_set(pkt.data(), 0, 1, 0, FEC_MARTEN_PT, seq++, ts0, ssrc);
      tulo::put_be16(pkt.data() + 12, FEC_XHDR_PROF_B);
      tulo::put_be16(pkt.data() + 14, FEC_XHDR_LEN_B_SYNC);
      fec_hdr_ext_set_field(pkt.data() + 16, FEC_HDR_B_P, 0);
      fec_hdr_ext_set_field(pkt.data() + 16, FEC_HDR_B_FRAME_START, i == 0 ? 1 : 0);
      fec_hdr_ext_set_field(pkt.data() + 16, FEC_HDR_B_BID, bid);
      fec_hdr_ext_set_field(pkt.data() + 16, FEC_HDR_B_BSEQ, i);
      tulo::put_be32(pkt.data() + 20, static_cast<uint32_t>(inner.size()));
      pkt.insert(pkt.end(), inner.begin(), inner.end());
      // The row starts at the length field, so parity covers the length and the inner packet but
      // not the outer header.
      memcpy(row, pkt.data() + 20, inner.size() + 4);
      maxlen = std::max<uint32_t>(maxlen, static_cast<uint32_t>(inner.size() + 4));
    }
    out.push_back(std::move(pkt));
  }
  if (p == 0) return out;
  // The column length is rounded up to a multiple of 8, for example 1217 to 1224. The added bytes
  // are zero in every original row.
  const int32_t col_len = static_cast<int32_t>((maxlen + 7) / 8 * 8);
  if (enc) {
    enc(blk.data(), col_len, org + p, p);
  } else {
    encode(p, blk.data(), col_len, org + p);
  }
  // Only the n_par rows asked for are sent: with n_par = 3 four are computed and the last is
  // dropped. The headers state n_par, not the rounded count.
  for (uint32_t i = 0; i < n_par; i++) {
    std::vector<uint8_t> pkt(24);
    const uint8_t* row = blk.data() + static_cast<size_t>(org + i) * RS_MEM_COLUMN;
    if (mode == FecMode::plain) {
      rtphdr_set(pkt.data(), 0, 1, 0, pt, seq++, ts0, ssrc);
      fec_xhdr_set_parity_a(pkt.data() + 12);
      fec_hdr_payload_set(pkt.data() + 16, pt, org + i, org, n_par, bid);
    } else {
      rtphdr_set(pkt.data(), 0, 1, 0, FEC_MARTEN_PT, seq++, ts0, ssrc);
      tulo::put_be16(pkt.data() + 12, FEC_XHDR_PROF_B);
      tulo::put_be16(pkt.data() + 14, FEC_XHDR_LEN_B_PARITY);
      fec_hdr_ext_set_field(pkt.data() + 16, FEC_HDR_B_P, 1);
      fec_hdr_ext_set_field(pkt.data() + 16, FEC_HDR_B_BID, bid);
      fec_hdr_ext_set_field(pkt.data() + 16, FEC_HDR_B_BSEQ, org + i);
      // In this mode the block's dimensions travel in the parity packets alone; the originals
      // carry just the block id and their index.
      fec_hdr_ext_set_field(pkt.data() + 16, FEC_HDR_B_ORG, org);
      fec_hdr_ext_set_field(pkt.data() + 16, FEC_HDR_B_PAR, n_par);
    }
    // Parity is cut to the longest protected length, without the rounding to 8.
    pkt.insert(pkt.end(), row, row + maxlen);
    out.push_back(std::move(pkt));
  }
  return out;
}

}  // namespace testsupport
