/*
 * Unpacks a NACK whose payload is a list of 12-byte entries and hands the entries out one at a
 * time. A parse fills the arq_snd_t and rewinds its cursor, after which repeated fetches advance
 * that cursor until the list is used up. Field access goes through one table of bit positions, so
 * reading and writing agree on the layout.
 */
#include "tulo/media/arq/arq_nack.h"

#include <cstring>

#include "tulo/runtime/be_bytes.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_util.h"

namespace {

constexpr const char* TAG = "TU_ARQ_S";
constexpr int32_t NACK_HDR = 8;  // name and req_num
constexpr int32_t NACK_MAX = NACK_HDR + ARQ_NACK_ENT_MAX * ARQ_NACK_SIZE;

struct field_t {
  uint32_t word, bit, width;
};
constexpr field_t kFields[ARQ_NACK_FIELD_NUM] = {{0, 0, 32}, {1, 0, 16}, {1, 16, 1}, {1, 17, 15}, {2, 0, 16}};

}  // namespace

uint32_t arq_nack_get_field(const uint8_t* entry, uint32_t id) {
  if (entry == nullptr || id >= ARQ_NACK_FIELD_NUM) return 0;
  const field_t& f = kFields[id];
  return bitfield_get_be32(entry, f.word, f.bit, f.width);
}

int32_t arq_nack_set_field(uint8_t* entry, uint32_t id, uint32_t value) {
  if (entry == nullptr || id >= ARQ_NACK_FIELD_NUM) return -1;
  const field_t& f = kFields[id];
  bitfield_set_be32(entry, f.word, value, f.bit, f.width);
  return 1;
}

int32_t arq_parse_nack(arq_snd_t* as, const uint8_t* data, int32_t len) {
  if (as == nullptr) return -1;
  // The body must be whole entries: len 32 leaves 24 bytes, so 2 entries, while 33 is refused. A
  // bare 8-byte header passes and gives 0 entries.
  if (data == nullptr || len < NACK_HDR || len > NACK_MAX || (len - NACK_HDR) % static_cast<int32_t>(ARQ_NACK_SIZE)) {
    dblog_printf(TAG, DBLOG_WARNING, "%c%c_%c: uncompatible NACK packet %d/%d", TULO_FN3, len,
                 static_cast<int>(ARQ_NACK_SIZE));
    return -1;
  }
  std::span<const uint8_t> in(data, static_cast<size_t>(len));
  uint32_t req = 0;
  (void)tulo::rd_be32(in, 4, &req);  // inside the header: len >= NACK_HDR was checked above
  as->req_num = static_cast<int32_t>(req);
  as->mode = ARQ_MODE_ENTRIES;
  as->ent_num = (len - NACK_HDR) / static_cast<int32_t>(ARQ_NACK_SIZE);
  // The entries are copied, so the packet buffer may be reused once this returns; the NACK_MAX
  // check bounds the copy.
  memcpy(as->ent, data + NACK_HDR, static_cast<size_t>(len - NACK_HDR));
  as->curr = 0;
  return as->ent_num;
}

int32_t arq_nack_get_ent(arq_snd_t* as, uint16_t* seq, uint32_t* flag, uint32_t* nackcnt, uint16_t* rseq) {
  // The mode test refuses to read entries after a bit-run NACK has been parsed into the same
  // state.
  if (as == nullptr || as->mode != ARQ_MODE_ENTRIES || as->curr < 0 || as->curr >= as->ent_num ||
      as->curr >= static_cast<int32_t>(ARQ_NACK_ENT_MAX))
    return -1;
  const uint8_t* e = as->ent + static_cast<size_t>(as->curr) * ARQ_NACK_SIZE;
  as->curr++;
  if (seq != nullptr) *seq = static_cast<uint16_t>(arq_nack_get_field(e, ARQ_NACK_SEQ));
  if (flag != nullptr) *flag = arq_nack_get_field(e, ARQ_NACK_FLAG);
  if (nackcnt != nullptr) *nackcnt = arq_nack_get_field(e, ARQ_NACK_CNT);
  if (rseq != nullptr) *rseq = static_cast<uint16_t>(arq_nack_get_field(e, ARQ_NACK_RSEQ));
  // 0 comes with the last valid entry; only a negative result means nothing was delivered.
  return as->ent_num - as->curr;
}
