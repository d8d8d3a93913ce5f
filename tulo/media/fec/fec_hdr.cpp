/*
 * Reads and writes the 8-byte FEC header in its two bit layouts, together with the RTP extension
 * header that tells which layout a packet carries and where it lies. Two tables map field ids to
 * bit positions, so single-field access and the log texts share one pair of helpers, while the
 * packet writers fill whole words at once. On receipt, fec_hdr_parse_pkt derives place and layout
 * from the profile before it touches a field. That order matters, because the same id or bit
 * position can mean different things in layouts A and B.
 */
#include "tulo/media/fec/fec_hdr.h"

#include <cstdio>

#include "tulo/rtp/rtphdr.h"
#include "tulo/runtime/be_bytes.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_util.h"

namespace {

constexpr const char* TAG = "TU_FEC_C";

// A field's shift from the low end is 32 - bit - width: PT in kA has bit 1 and width 7, so shift
// 24, which matches pt << 24 in fec_hdr_payload_set.
struct field_t {
  uint32_t word, bit, width;
};
constexpr field_t kA[FEC_HDR_A_FIELD_NUM] = {{0, 0, 1}, {0, 1, 7}, {0, 8, 8}, {0, 16, 8}, {0, 24, 8}, {1, 0, 32}};
// Rows follow the id order, not the bit order: id 0 is X at bit 3, while E, which opens the word,
// is id 6. Moving a row changes what an id reads.
constexpr field_t kB[FEC_HDR_B_FIELD_NUM] = {{0, 3, 1},  {0, 2, 1}, {0, 16, 16}, {1, 0, 16}, {1, 16, 16},
                                             {0, 6, 10}, {0, 0, 2}, {0, 5, 1},   {0, 4, 1}};

uint32_t get(const uint8_t* hdr, const field_t& f) { return bitfield_get_be32(hdr, f.word, f.bit, f.width); }
// bitfield_set_be32 takes the value before bit and width, so its arguments do not line up with
// those of the getter above.
void set(uint8_t* hdr, const field_t& f, uint32_t v) { bitfield_set_be32(hdr, f.word, v, f.bit, f.width); }

// snprintf reports the length the full text would have had. A cut text counts as n - 1 characters,
// its real length: r 50 with n 32 gives 31. An encoding error gives 0.
int32_t text_len(int r, uint32_t n) {
  if (r < 0 || n == 0) return 0;
  return static_cast<uint32_t>(r) >= n ? static_cast<int32_t>(n - 1) : r;
}

}  // namespace

void fec_hdr_payload_set(uint8_t* hdr, uint32_t pt, uint32_t bseq, uint32_t org, uint32_t par, uint32_t bid) {
  if (hdr == nullptr) return;
  // Word 0 at once (every original and parity packet): 0, PT 7, bseq 8,
  // org 8, par 8 bits.
  static_assert(kA[FEC_HDR_A_PT].bit == 1 && kA[FEC_HDR_A_BSEQ].bit == 8 && kA[FEC_HDR_A_ORG].bit == 16 &&
                kA[FEC_HDR_A_PAR].bit == 24 && kA[FEC_HDR_A_PAR].width == 8);
  // The masks keep an oversized value out of its neighbour and leave the top bit 0. For example pt
  // 96, bseq 5, org 10, par 2 give 0x60050A02; an org of 256 would be stored as 0.
  tulo::put_be32(hdr, (pt & 0x7Fu) << 24 | (bseq & 0xFFu) << 16 | (org & 0xFFu) << 8 | (par & 0xFFu));
  tulo::put_be32(hdr + 4, bid);
}

void fec_hdr_org_set(uint8_t* xhdr, uint32_t pt, uint32_t total_len, uint32_t bseq, uint32_t org, uint32_t par,
                     uint32_t bid) {
  if (xhdr == nullptr) return;
  // The payload type doubles as the profile, so it must differ from 0x006D and 0x0079, which the
  // readers here take for layout-A parity and layout B.
  tulo::put_be16(xhdr, static_cast<uint16_t>(pt));
  // Three words follow the 4-byte extension header: word 0, bid and total_len. The caller
  // therefore provides 16 bytes.
  tulo::put_be16(xhdr + 2, FEC_XHDR_LEN_ORG);
  fec_hdr_payload_set(xhdr + 4, pt, bseq, org, par, bid);
  tulo::put_be32(xhdr + 12, total_len);
}

void fec_xhdr_set_parity_a(uint8_t* xhdr) {
  if (xhdr == nullptr) return;
  tulo::put_be16(xhdr, FEC_XHDR_PROF_A);
  // Length 0 because the FEC header is not part of the extension; it opens the payload right
  // behind it.
  tulo::put_be16(xhdr + 2, 0);
}

uint32_t fec_hdr_payload_get_field(const uint8_t* hdr, uint32_t id) {
  // The 0 for a bad id looks the same as a field that holds 0, so the caller must know its id is
  // valid.
  if (hdr == nullptr || id >= FEC_HDR_A_FIELD_NUM) return 0;
  return get(hdr, kA[id]);
}

uint32_t fec_hdr_ext_get_field(const uint8_t* hdr, uint32_t id) {
  if (hdr == nullptr || id >= FEC_HDR_B_FIELD_NUM) return 0;
  return get(hdr, kB[id]);
}

uint32_t fec_hdr_get_field(const uint8_t* hdr, uint32_t id, uint32_t layout) {
  // Only ids 2 to 5 name the same field in both layouts; id 1 is PT in layout A but P in layout B.
  return layout == FEC_HDR_LAYOUT_B ? fec_hdr_ext_get_field(hdr, id) : fec_hdr_payload_get_field(hdr, id);
}

int32_t fec_hdr_payload_set_field(uint8_t* hdr, uint32_t id, uint32_t value) {
  if (hdr == nullptr || id >= FEC_HDR_A_FIELD_NUM) return -1;
  set(hdr, kA[id], value);
  return 1;
}

int32_t fec_hdr_ext_set_field(uint8_t* hdr, uint32_t id, uint32_t value) {
  if (hdr == nullptr || id >= FEC_HDR_B_FIELD_NUM) return -1;
  set(hdr, kB[id], value);
  return 1;
}

uint8_t* fec_hdr_locate(const uint8_t* xhdr, uint8_t* payload) {
  if (xhdr == nullptr) return nullptr;
  if (tulo::get_be16(xhdr) == FEC_XHDR_PROF_A) return payload;
  return const_cast<uint8_t*>(xhdr) + RTP_XHDR_SIZE;
}

int32_t fec_hdr_is_parity(const uint8_t* xhdr) {
  if (xhdr == nullptr) return -1;
  uint16_t prof = tulo::get_be16(xhdr);
  return (prof == FEC_XHDR_PROF_A || (prof == FEC_XHDR_PROF_B && tulo::get_be16(xhdr + 2) == FEC_XHDR_LEN_B_PARITY))
             ? 1
             : 0;
}

int32_t fec_hdr_parse_pkt(uint8_t* pkt, int32_t size, uint32_t* bid, uint8_t* bseq, uint8_t* org, uint8_t* par,
                          uint32_t* frame_start) {
  // Only org and par are cleared on failure; bid, bseq and frame_start keep what the caller had in
  // them.
  auto none = [&]() {
    if (org != nullptr) *org = 0;
    if (par != nullptr) *par = 0;
    return -1;
  };
  uint8_t* ext = nullptr;
  uint8_t* pl = nullptr;
  if (rtppkt_check(pkt, size, &ext, &pl) < 0) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: rtppkt_check_error size %d", TULO_FN3, size);
    return none();
  }
  if (ext == nullptr) return none();
  uint16_t prof = tulo::get_be16(ext);
  uint16_t xlen = tulo::get_be16(ext + 2);
  // The 8 header bytes must lie inside the packet: behind the payload start
  // for profile 0x006D, else inside the extension body.
  const uint8_t* hdr;
  if (prof == FEC_XHDR_PROF_A) {
    if (pl + FEC_HDR_SIZE > pkt + size) return none();
    hdr = pl;
  } else {
    // xlen counts 32-bit words, so the 8 header bytes need at least 2.
    if (xlen < FEC_HDR_SIZE / 4) return none();
    hdr = ext + RTP_XHDR_SIZE;
  }
  bool b = prof == FEC_XHDR_PROF_B;
  uint32_t layout = b ? FEC_HDR_LAYOUT_B : FEC_HDR_LAYOUT_A;
  // bseq, org, par and bid share their ids in both layouts.
  static_assert(FEC_HDR_A_BSEQ == static_cast<uint32_t>(FEC_HDR_B_BSEQ) &&
                FEC_HDR_A_ORG == static_cast<uint32_t>(FEC_HDR_B_ORG) &&
                FEC_HDR_A_PAR == static_cast<uint32_t>(FEC_HDR_B_PAR) &&
                FEC_HDR_A_BID == static_cast<uint32_t>(FEC_HDR_B_BID));
  if (bid != nullptr) *bid = fec_hdr_get_field(hdr, FEC_HDR_A_BID, layout);
  // Layout B stores 16 bits of bseq, so 0x0123 comes out as 0x23.
  if (bseq != nullptr) *bseq = static_cast<uint8_t>(fec_hdr_get_field(hdr, FEC_HDR_A_BSEQ, layout));
  // In a renumbered original word 1 holds L instead of org and par. With L = 1200 (0x000004B0) org
  // reads 0 and par reads 0xB0, so for layout B use both only when the result is 1.
  if (org != nullptr) *org = static_cast<uint8_t>(fec_hdr_get_field(hdr, FEC_HDR_A_ORG, layout));
  if (par != nullptr) *par = static_cast<uint8_t>(fec_hdr_get_field(hdr, FEC_HDR_A_PAR, layout));
  // Layout A has no such bit, so the output stays untouched there.
  if (frame_start != nullptr && b) *frame_start = get(hdr, kB[FEC_HDR_B_FRAME_START]);
  return (prof == FEC_XHDR_PROF_A || (b && xlen == FEC_XHDR_LEN_B_PARITY)) ? 1 : 0;
}

int32_t fec_hdr_payload_sprint(const uint8_t* hdr, char* dst, uint32_t n) {
  if (hdr == nullptr || dst == nullptr || n == 0) return 0;
  int r = snprintf(dst, n, "FEC:pt:%3d bseq:%3d org:%3d par:%2d bid:%u ",
                   static_cast<int>(get(hdr, kA[FEC_HDR_A_PT])), static_cast<int>(get(hdr, kA[FEC_HDR_A_BSEQ])),
                   static_cast<int>(get(hdr, kA[FEC_HDR_A_ORG])), static_cast<int>(get(hdr, kA[FEC_HDR_A_PAR])),
                   get(hdr, kA[FEC_HDR_A_BID]));
  return text_len(r, n);
}

int32_t fec_hdr_ext_sprint(const uint8_t* hdr, char* dst, uint32_t n) {
  if (hdr == nullptr || dst == nullptr || n == 0) return 0;
  int e = static_cast<int>(get(hdr, kB[FEC_HDR_B_E])), p = static_cast<int>(get(hdr, kB[FEC_HDR_B_P]));
  int m = static_cast<int>(get(hdr, kB[FEC_HDR_B_M]));
  uint32_t bseq = get(hdr, kB[FEC_HDR_B_BSEQ]), bid = get(hdr, kB[FEC_HDR_B_BID]);
  int r;
  // P decides whether word 1 is read at all, since org and par stand there only in parity packets.
  if (p == 1)
    r = snprintf(dst, n, "FEC:E:%1d P:%1d M:%1d bseq:%10u bid:%4u org:%10u par:%10u ", e, p, m, bseq, bid,
                 get(hdr, kB[FEC_HDR_B_ORG]), get(hdr, kB[FEC_HDR_B_PAR]));
  else
    r = snprintf(dst, n, "FEC:E:%1d P:%1d M:%1d bseq:%10u bid:%4u ", e, p, m, bseq, bid);
  return text_len(r, n);
}

int32_t fec_hdr_payload_dump(const uint8_t* hdr) {
  char text[128];
  return fec_hdr_payload_sprint(hdr, text, sizeof text);
}
