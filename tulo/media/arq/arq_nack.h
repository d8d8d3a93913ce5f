// NACK with entries, RTCP APP subtype 3. The parser gets the bytes after the
// APP packet's SSRC (name field, then application data):
//   0  name (not read)      4  u32 req_num      8 + 12k  entry k (k < 64)
// entry: w0 (not read); w1 seq(16) flag(1) nackcnt(15); w2 rseq(16) -(16).
#pragma once

#include <cstdint>

#include "tulo/media/arq/arq_snd.h"

// Field ids of an entry.
enum : uint32_t {
  ARQ_NACK_W0 = 0,
  ARQ_NACK_SEQ = 1,
  ARQ_NACK_FLAG = 2,
  ARQ_NACK_CNT = 3,
  ARQ_NACK_RSEQ = 4,
  ARQ_NACK_FIELD_NUM = 5,
};

// Number of entries (0..64), or -1 for a malformed NACK (state unchanged).
[[nodiscard]] int32_t arq_parse_nack(arq_snd_t* as, const uint8_t* data, int32_t len);
// Next entry; the number of entries still to come, -1 when none is left.
[[nodiscard]] int32_t arq_nack_get_ent(arq_snd_t* as, uint16_t* seq, uint32_t* flag, uint32_t* nackcnt, uint16_t* rseq);

// One field of a 12-byte entry; 0 for an unknown id.
[[nodiscard]] uint32_t arq_nack_get_field(const uint8_t* entry, uint32_t id);
// Writes one field, keeping the others; -1 for an unknown id.
int32_t arq_nack_set_field(uint8_t* entry, uint32_t id, uint32_t value);
