/*
 * Sorts FEC packets into blocks by bid and rows by bseq, then recovers missing originals by
 * erasure decoding. add() checks a packet, stores its row and hands an original out at once, while
 * a parity row only feeds its block. It then runs try_rebuild() on that block, and with force on
 * those first seen before it. Received and recovered rows both pass through original_from_row(),
 * so they come out in one form. blocks_ holds the rows and age_ the order in which bids were first
 * seen; the two must change together.
 */
#include "tools/skein_farend/fec_rebuild.h"

#include <algorithm>
#include <cstring>

#include "tulo/fec/rs/rs_decode.h"
#include "tulo/fec/rs/rs_encode.h"
#include "tulo/fec/rs/rs_kernels.h"
#include "tulo/media/fec/fec_hdr.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/runtime/be_bytes.h"

namespace testsupport {

namespace {

constexpr size_t BLOCKS_KEPT = 32;
constexpr uint32_t ROW_MAX = RS_MEM_COLUMN;
constexpr uint32_t ROWS_MAX = 255;

using decode_fn = int32_t (*)(uint8_t*, const uint32_t*, int32_t, int32_t, uint32_t*, uint32_t);

// The parity rows the encoder codes for n_par sent ones, and its decoder.
uint32_t coded_rows(uint32_t n_par) {
  // One sent parity row means 2 coded, 3 means 4, and 5 gives (5 + 3) / 4 * 4 = 8.
  if (n_par <= 2) return 2;
  if (n_par <= 4) return 4;
  return (n_par + 3) / 4 * 4;
}

decode_fn decoder(uint32_t p) {
  switch (p) {
    case 2: return rs_decode_e2_b8;
    case 4: return rs_decode_e4_b8;
    case 8: return rs_decode_e8_b8;
    case 12: return rs_decode_e12_b8;
    case 16: return rs_decode_e16_b8;
    case 20: return rs_decode_e20_b8;
    case 24: return rs_decode_e24_b8;
    case 28: return rs_decode_e28_b8;
    case 32: return rs_decode_e32_b8;
    // No decoder takes more than 32 coded rows, so try_rebuild() leaves a block with par 33, coded
    // as 36, as it is.
    default: return nullptr;
  }
}

// Header (X cleared) and payload of an original whose FEC extension of
// xsize bytes sits at offset h.
std::vector<uint8_t> strip(const uint8_t* p, size_t h, size_t xsize, size_t size) {
  std::vector<uint8_t> out(p, p + h);
  out.insert(out.end(), p + h + xsize, p + size);
  rtphdr_set_field(out.data(), RTPHDR_X, 0);
  return out;
}

void fill_fields(FecOriginal* o) {
  uint16_t seq = 0;
  uint32_t m = 0, ts = 0;
  // an original taken whole: its header was checked
  (void)rtphdr_parse(o->pkt.data(), static_cast<int32_t>(o->pkt.size()), &seq, &m, &ts, nullptr);
  o->seq = seq;
  o->ts = ts;
  o->marker = m != 0;
}

}  // namespace

FecRebuild::FecRebuild(FecMode mode, uint8_t out_pt) : mode_(mode), out_pt_(out_pt) {}

// At 32 held blocks a new bid first pushes out the one seen earliest; later packets do not renew a
// block's place. std::map keeps its nodes in place, so the returned reference stays good until
// that block is erased.
FecRebuild::Block& FecRebuild::block(uint32_t bid) {
  auto it = blocks_.find(bid);
  if (it != blocks_.end()) return it->second;
  if (age_.size() >= BLOCKS_KEPT) {
    auto old = blocks_.find(age_.front());
    if (old != blocks_.end()) {
      const Block& b = old->second;
      if (b.geometry && !b.done) {
        c_.blocks_lost++;
        judge(old->second, false);
      }
      blocks_.erase(old);
    }
    age_.pop_front();
  }
  age_.push_back(bid);
  return blocks_[bid];
}

bool FecRebuild::original_from_row(const std::vector<uint8_t>& row, uint32_t ssrc, FecOriginal* o) const {
  std::span<const uint8_t> r(row);
  if (mode_ == FecMode::plain) {
    if (row.size() < RTPHDR_MIN_SIZE) return false;
    const size_t h = rtphdr_get_len(row.data());
    uint32_t total = 0;
    // The row may be longer than the packet, since a recovered row is as long as the parity. With
    // h 12 and total 112 in a 120-byte row, the last 8 bytes are dropped and strip() leaves 112 -
    // 16 = 96.
    if (!tulo::rd_be32(r, h + 12, &total) || total < h + FEC_HDR_ORG_XHDR_SIZE || total > row.size()) return false;
    o->pkt = strip(row.data(), h, FEC_HDR_ORG_XHDR_SIZE, total);
  } else {
    uint32_t len = 0;
    if (!tulo::rd_be32(r, 0, &len) || len < RTPHDR_MIN_SIZE || len > row.size() - 4) return false;
    o->pkt.assign(row.begin() + 4, row.begin() + 4 + len);
    rtphdr_set_field(o->pkt.data(), RTPHDR_PT, out_pt_);
    rtphdr_set_field(o->pkt.data(), RTPHDR_X, 0);
  }
  // What a player gets must read as RTP of this stream: a row rebuilt from
  // parity that does not is refused.
  uint8_t* ext = nullptr;
  uint8_t* pl = nullptr;
  if (rtppkt_check(o->pkt.data(), static_cast<int32_t>(o->pkt.size()), &ext, &pl) < 0 ||
      rtphdr_get_field(o->pkt.data(), RTPHDR_V) != 2 || rtphdr_get_field(o->pkt.data(), RTPHDR_SSRC) != ssrc) {
    return false;
  }
  fill_fields(o);
  return true;
}

int32_t FecRebuild::add(const uint8_t* in, int32_t size, std::vector<FecOriginal>& out,
                        std::vector<uint16_t>* parity_seqs) {
  if (mode_ == FecMode::none || in == nullptr || size < RTPPKT_MIN_SIZE || size > RTPPKT_MAX_SIZE) return -1;
  std::vector<uint8_t> pkt(in, in + size);
  uint8_t* ext = nullptr;
  uint8_t* pl = nullptr;
  if (rtppkt_check(pkt.data(), size, &ext, &pl) < 0 || ext == nullptr) return -1;
  const uint16_t prof = tulo::get_be16(ext);
  const uint16_t xlen = tulo::get_be16(ext + 2);
  const uint8_t* end = pkt.data() + size;

  const uint32_t ssrc = rtphdr_get_field(pkt.data(), RTPHDR_SSRC);
  uint32_t bid = 0, bseq = 0, org = 0, par = 0;
  bool parity = false;
  std::vector<uint8_t> row;
  FecOriginal o;
  if (mode_ == FecMode::plain) {
    const uint8_t* hdr;
    if (prof == FEC_XHDR_PROF_A) {
      parity = true;
      hdr = pl;
    } else if (xlen == FEC_XHDR_LEN_ORG && prof != FEC_XHDR_PROF_B) {
      hdr = ext + RTP_XHDR_SIZE;
    } else {
      if (prof == FEC_XHDR_PROF_B) c_.other_mode++;
      return -1;
    }
    if (hdr + FEC_HDR_SIZE > end) {
      c_.refused++;
      return -1;
    }
    bid = fec_hdr_payload_get_field(hdr, FEC_HDR_A_BID);
    bseq = fec_hdr_payload_get_field(hdr, FEC_HDR_A_BSEQ);
    org = fec_hdr_payload_get_field(hdr, FEC_HDR_A_ORG);
    par = fec_hdr_payload_get_field(hdr, FEC_HDR_A_PAR);
    if (parity) {
      row.assign(hdr + FEC_HDR_SIZE, end);
    } else {
      row = pkt;
      // A received packet must match its length word exactly, though original_from_row() alone
      // lets a row be longer.
      if (!original_from_row(row, ssrc, &o) || tulo::get_be32(ext + 12) != static_cast<uint32_t>(size)) {
        c_.refused++;
        return -1;
      }
    }
  } else {
    if (prof != FEC_XHDR_PROF_B || (xlen != FEC_XHDR_LEN_B_PARITY && xlen != FEC_XHDR_LEN_B_SYNC) ||
        ext + RTP_XHDR_SIZE + 4u * xlen > end) {
      if (prof == FEC_XHDR_PROF_A || (prof != FEC_XHDR_PROF_B && xlen == FEC_XHDR_LEN_ORG)) c_.other_mode++;
      return -1;
    }
    const uint8_t* hdr = ext + RTP_XHDR_SIZE;
    parity = xlen == FEC_XHDR_LEN_B_PARITY;
    bid = fec_hdr_ext_get_field(hdr, FEC_HDR_B_BID);
    bseq = fec_hdr_ext_get_field(hdr, FEC_HDR_B_BSEQ);
    if (parity) {
      org = fec_hdr_ext_get_field(hdr, FEC_HDR_B_ORG);
      par = fec_hdr_ext_get_field(hdr, FEC_HDR_B_PAR);
      row.assign(static_cast<const uint8_t*>(pl), end);
    } else {
      // [L][the inner packet]: the length word and the inner header are the
      // last 16 bytes of the extension; the packet ends with the payload.
      row.assign(hdr + 4, end);
      if (!original_from_row(row, ssrc, &o) || tulo::get_be32(hdr + 4) + 4 != row.size()) {
        c_.refused++;
        return -1;
      }
    }
  }
  // A parity packet of no row bytes (24 bytes in all) has nothing to code.
  if (row.size() > ROW_MAX || bseq >= ROWS_MAX || (parity && (row.empty() || bseq < org || bseq >= org + par))) {
    c_.refused++;
    return -1;
  }

  // Comes after the checks above, so a packet they refuse can neither open a block nor push one
  // out.
  Block& b = block(bid);
  // Every row of a block comes from one stream.
  if (!b.rows.empty() && ssrc != b.ssrc) {
    c_.refused++;
    return -1;
  }
  b.ssrc = ssrc;
  // In renumbered mode only parity packets supply org and par, so the block waits for its first
  // one. The first accepted pair stays for the block's life.
  if ((parity || mode_ == FecMode::plain) && !b.geometry && org != 0 && org + par <= ROWS_MAX) {
    b.geometry = true;
    b.org = org;
    b.par = par;
    if (mode_ == FecMode::plain && parity_seqs != nullptr) {
      uint16_t seq = 0;
      // a parity packet taken whole: its header was checked
      (void)rtphdr_parse(pkt.data(), size, &seq, nullptr, nullptr, nullptr);
      // A block's rows have consecutive sequence numbers here: seq 1007 with bseq 7 gives base
      // 1000, so org 10 and par 2 report 1010 and 1011. The casts wrap modulo 65536.
      const uint16_t base = static_cast<uint16_t>(seq - bseq);
      for (uint32_t i = 0; i < par; i++) parity_seqs->push_back(static_cast<uint16_t>(base + org + i));
    }
  }
  if (parity) {
    c_.parity++;
    b.maxlen = std::max<uint32_t>(b.maxlen, static_cast<uint32_t>(row.size()));
  } else {
    c_.originals++;
    out.push_back(std::move(o));
  }
  b.rows.emplace(bseq, std::move(row));
  try_rebuild(b, out, false);
  // A packet of a newer block: what older blocks lack by now is lost.
  for (uint32_t old : age_) {
    if (old == bid) break;
    auto it = blocks_.find(old);
    if (it != blocks_.end()) try_rebuild(it->second, out, true);
  }
  return parity ? 1 : 0;
}

void FecRebuild::flush(std::vector<FecOriginal>& out) {
  for (auto& [bid, b] : blocks_) {
    try_rebuild(b, out, true);
    if (b.geometry && !b.done) judge(b, false);
  }
}

void FecRebuild::reset() {
  blocks_.clear();
  age_.clear();
}

void FecRebuild::judge(Block& b, bool repaired) {
  if (b.judged) return;
  b.judged = true;
  uint32_t have_org = 0, have = 0;
  for (const auto& [q, r] : b.rows) {
    if (q < b.org + b.par) have++;
    if (q < b.org) have_org++;
  }
  // par cancels out: the test asks whether fewer than org rows are in. With org 10 and par 3, 9
  // rows give 13 - 9 = 4 > 3 and the block is not counted; 10 rows give 3 and it is.
  if (have_org == b.org || b.org + b.par - have > b.par) return;
  c_.blocks_repairable++;
  if (repaired) c_.blocks_repaired++;
}

void FecRebuild::try_rebuild(Block& b, std::vector<FecOriginal>& out, bool force) {
  if (!b.geometry || b.done) return;
  uint32_t have_org = 0, have_par = 0;
  for (const auto& [q, r] : b.rows) {
    if (q < b.org) {
      have_org++;
    } else if (q < b.org + b.par) {
      have_par++;
    }
  }
  if (have_org == b.org) {
    b.done = true;
    return;
  }
  // Until the block's last parity is in, a missing original may still be
  // on its way.
  if (!force && have_par < b.par) return;
  if (have_par == 0 || have_org + have_par < b.org || b.maxlen == 0) return;
  const uint32_t p = coded_rows(b.par);
  const uint32_t n = b.org + p;
  decode_fn fn = decoder(p);
  if (fn == nullptr || n > ROWS_MAX) return;
  // Zero fill pads the shorter rows, and each row starts at a multiple of ROW_MAX. Rows never sent
  // keep the lost status: with org 10 and par 3, n is 14 and row 13 stays lost.
  std::vector<uint8_t> blk(static_cast<size_t>(n) * ROW_MAX, 0);
  std::vector<uint32_t> status(n, RS_ROW_LOST);
  for (const auto& [q, r] : b.rows) {
    // An original stored before the geometry was known may have a bseq past the block's end, and
    // would be taken for an unsent row or written beyond blk.
    if (q >= b.org + b.par) continue;
    if (!r.empty()) memcpy(blk.data() + static_cast<size_t>(q) * ROW_MAX, r.data(), r.size());
    status[q] = 0;
  }
  // Columns are decoded in multiples of 8 bytes: a maxlen of 1001 becomes 1008, at most ROW_MAX.
  const int32_t col_len = static_cast<int32_t>(std::min<uint32_t>((b.maxlen + 7) / 8 * 8, ROW_MAX));
  uint32_t flag = 0;
  // On failure done stays unset, so a later packet can bring another attempt.
  if (fn(blk.data(), status.data(), col_len, static_cast<int32_t>(n), &flag, p) != 1 || flag != 0) return;
  // Must run before the recovered rows join b.rows: with every original present, judge() would
  // return without counting the block.
  judge(b, true);
  b.done = true;
  c_.blocks_rebuilt++;
  for (uint32_t q = 0; q < b.org; q++) {
    if (status[q] != RS_ROW_LOST) continue;
    const uint8_t* r = blk.data() + static_cast<size_t>(q) * ROW_MAX;
    std::vector<uint8_t> row(r, r + b.maxlen);
    FecOriginal o;
    if (!original_from_row(row, b.ssrc, &o)) {
      c_.refused_rebuilt++;
      continue;
    }
    o.rebuilt = true;
    c_.rebuilt++;
    out.push_back(std::move(o));
    b.rows.emplace(q, std::move(row));
  }
}

}  // namespace testsupport
