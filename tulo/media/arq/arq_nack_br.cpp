/*
 * Decodes a NACK that requests packets as set bits relative to a base sequence number, and sets
 * such bits for the building side. The parse checks the announced bitmap against the bytes
 * received, then keeps a pointer into the packet instead of a copy. The iterator reads through
 * that pointer, so the packet must stay in place until the last number has been fetched. Its
 * position is kept in the arq_snd_t, which the entry-list NACK uses too; the mode field tells the
 * two apart.
 */
#include "tulo/media/arq/arq_nack_br.h"

#include "tulo/include/linux/tulo_common_lin.h"
#include "tulo/runtime/be_bytes.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_util.h"

namespace {

constexpr const char* TAG = "TU_ARQ_S";
constexpr const char* TAG_C = "TU_ARQ_C";
constexpr int32_t BR_HDR = 12;  // name and two header words
constexpr int32_t BR_MAX = BR_HDR + static_cast<int32_t>(ARQ_NACK_BR_COMP_MAX / 8);
// The RTCP length counts the SSRC, name and header words besides the bitmap.
constexpr int32_t BR_RTCP_LEN_OVERHEAD = 4;

struct field_t {
  uint32_t word, bit, width;
};
// Word 0 here is the word after the name field, so callers pass data + 4, not the start of the
// payload.
constexpr field_t kFields[ARQ_NACK_BR_FIELD_NUM] = {{0, 0, 16}, {0, 16, 1}, {0, 17, 2},
                                                   {0, 19, 13}, {1, 0, 16}, {1, 16, 16}};

}  // namespace

uint32_t arq_nack_br_get_field(const uint8_t* payload, uint32_t id) {
  if (payload == nullptr || id >= ARQ_NACK_BR_FIELD_NUM) return 0;
  const field_t& f = kFields[id];
  return bitfield_get_be32(payload, f.word, f.bit, f.width);
}

int32_t arq_nack_br_set_field(uint8_t* payload, uint32_t id, uint32_t value) {
  if (payload == nullptr || id >= ARQ_NACK_BR_FIELD_NUM) return -1;
  const field_t& f = kFields[id];
  bitfield_set_be32(payload, f.word, value, f.bit, f.width);
  return 1;
}

// last_seq is left untouched when the flag is set or the bitmap is empty, so a caller has to
// preset it to tell that no sample came.
int32_t arq_parse_nack_br(arq_snd_t* as, const uint8_t* data, int32_t len, int32_t* last_seq, uint16_t* rseq,
                          int32_t* app_seq, uint16_t rtcp_length, int32_t* words) {
  if (as == nullptr) return -1;
  if (data == nullptr || len < BR_HDR || len > BR_MAX) {
    dblog_printf(TAG, DBLOG_WARNING, "%c%c_%c[%s:%d]: uncompatible NACK packet %d", TULO_FN3,
                 tulo_media_name(as->media_type), as->media_id, len);
    return -1;
  }
  const uint8_t* hdr = data + 4;
  uint32_t aseq = arq_nack_br_get_field(hdr, ARQ_NACK_BR_APP_SEQ);
  // An rtcp_length of 6 announces 2 bitmap words, which need a len of at least 12 + 8 = 20 bytes.
  // Surplus bytes after the bitmap are tolerated and not read.
  int32_t n = static_cast<int32_t>(rtcp_length) - BR_RTCP_LEN_OVERHEAD;
  // The bitmap the RTCP length announces must lie inside the bytes given.
  if (n <= 0 || BR_HDR + 4 * n > len) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: rtcp_len %d p_len_brpl %d app_seq %u", TULO_FN3,
                 tulo_media_name(as->media_type), as->media_id, rtcp_length, len, aseq);
    return -1;
  }
  as->bitmap = data + BR_HDR;
  as->bitmap_words = static_cast<uint32_t>(n);
  as->req_num = static_cast<int32_t>(arq_nack_br_get_field(hdr, ARQ_NACK_BR_REQ_NUM));
  as->seq_base = static_cast<uint16_t>(arq_nack_br_get_field(hdr, ARQ_NACK_BR_SEQ_BASE));
  as->ent_num = 0;
  as->curr = 0;
  as->mode = ARQ_MODE_BITRUN;
  uint32_t flag = arq_nack_br_get_field(hdr, ARQ_NACK_BR_FLAG);
  uint16_t r = static_cast<uint16_t>(arq_nack_br_get_field(hdr, ARQ_NACK_BR_RSEQ));
  // The last set bit of the bitmap is the highest requested number; an
  // empty bitmap requests nothing and gives no RTT sample.
  int32_t w = n - 1;
  while (w >= 0 && tulo::get_be32(as->bitmap + 4 * w) == 0) w--;
  // Bits count from the top of a word, so the lowest set bit is the latest number. With seq_base
  // 100, w 1 and the word 0x00010000, t is 16 and last_seq is 100 + 32 + 31 - 16 = 147.
  if (w >= 0) {
    int32_t t = __builtin_ctz(tulo::get_be32(as->bitmap + 4 * w));
    as->last_seq = static_cast<uint16_t>(as->seq_base + 32 * w + 31 - t);
    if (flag == 0 && last_seq != nullptr) *last_seq = as->last_seq;
  } else {
    // One before the base marks that no number was requested; the cast wraps base 0 to 65535.
    as->last_seq = static_cast<uint16_t>(as->seq_base - 1);
  }
  if (rseq != nullptr) *rseq = r;
  if (app_seq != nullptr) *app_seq = static_cast<int32_t>(aseq);
  if (words != nullptr) *words = n;
  return as->req_num;
}

int32_t arq_nack_br_get_seqno(arq_snd_t* as, uint16_t* seq, int32_t words) {
  if (as == nullptr || as->mode != ARQ_MODE_BITRUN || as->bitmap == nullptr) return -1;
  // Never past the bitmap that was checked against the packet.
  uint32_t nw = words < 0 ? 0 : static_cast<uint32_t>(words);
  if (nw > as->bitmap_words) nw = as->bitmap_words;
  // curr is the bit index to resume from, one past the bit returned last, so it may equal
  // ARQ_NACK_BR_COMP_MAX after the final bit.
  uint32_t p = as->curr < 0 ? 0 : static_cast<uint32_t>(as->curr);
  if (p > ARQ_NACK_BR_COMP_MAX) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: as->curr %u > ARQ_NACK_BR_COMP_MAX %u ", TULO_FN3,
                 tulo_media_name(as->media_type), as->media_id, p, ARQ_NACK_BR_COMP_MAX);
    return -1;
  }
  for (; p < 32 * nw; p++) {
    uint32_t w = tulo::get_be32(as->bitmap + 4 * (p / 32));
    // The shift drops the bits before p, which were dealt with by earlier calls. With p 33 and the
    // word 0x00010000, rest is 0x00020000, clz gives 14 and p becomes 47.
    uint32_t rest = w << (p % 32);
    if (rest == 0) {
      // Moves p to the last bit of the word so that the loop's increment lands on the first bit of
      // the next one.
      p |= 31;  // nothing more in this word
      continue;
    }
    p += static_cast<uint32_t>(__builtin_clz(rest));
    if (seq != nullptr) *seq = static_cast<uint16_t>(as->seq_base + p);
    as->curr = static_cast<int32_t>(p + 1);
    as->ent_num++;
    return as->req_num - as->ent_num;
  }
  // Storing the end position makes further calls with the same words fail at once without scanning
  // again.
  as->curr = static_cast<int32_t>(p);
  dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: as->curr %u / 32 > length %u ", TULO_FN3,
               tulo_media_name(as->media_type), as->media_id, p / 32, nw);
  return -1;
}

void arq_nack_br_set_reqbit(uint32_t* bitmap, uint16_t seq, uint16_t seq_base) {
  if (bitmap == nullptr) return;
  // The 16-bit difference carries the distance across the wrap: seq 5 with base 65530 gives 11. A
  // seq just behind the base becomes a distance near 65535 and is refused below.
  uint32_t d = static_cast<uint16_t>(seq - seq_base);
  if (d >= ARQ_NACK_BR_COMP_MAX) {
    dblog_printf(TAG_C, DBLOG_ERR, "%c%c_%c: seq %u - seq_base %u > ARQ_NACK_BR_COMP_MAX - 1 %u -> NOT SET reqbit %u \n",
                 TULO_FN3, seq, seq_base, ARQ_NACK_BR_COMP_MAX - 1, d);
    return;
  }
  // Puts the first number in the top bit, the order the iterator scans in. The words are in host
  // order here, while the reader expects big-endian ones.
  bitmap[d / 32] |= 1u << (31 - d % 32);
}
