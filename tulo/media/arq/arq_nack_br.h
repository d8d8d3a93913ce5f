// Bit-run NACK, RTCP APP subtype 10. The parser gets the bytes after the APP
// packet's SSRC (name field, then application data), 12..140 bytes:
//   0  name (not read)
//   4  app_seq(16) flag(1) -(2) req_num(13)
//   8  seq_base(16) rseq(16)
//   12 bitmap: RTCP length - 4 words; bit k (from the top of word k/32)
//      requests seq_base + k mod 65536.
#pragma once

#include <cstdint>

#include "tulo/media/arq/arq_snd.h"

// Field ids of the two header words after the name field.
enum : uint32_t {
  ARQ_NACK_BR_APP_SEQ = 0,
  ARQ_NACK_BR_FLAG = 1,  // 1: no RTT sample
  ARQ_NACK_BR_RSV = 2,
  ARQ_NACK_BR_REQ_NUM = 3,
  ARQ_NACK_BR_SEQ_BASE = 4,
  ARQ_NACK_BR_RSEQ = 5,
  ARQ_NACK_BR_FIELD_NUM = 6,
};

// req_num, or -1 for a malformed NACK (state unchanged): a length outside
// 12..140, or a bitmap length from rtcp_length that is empty or runs past
// len. *last_seq (set only when the flag asks for an RTT sample) gets the
// last requested number; *words the bitmap words.
[[nodiscard]] int32_t arq_parse_nack_br(arq_snd_t* as, const uint8_t* data, int32_t len, int32_t* last_seq,
                                        uint16_t* rseq, int32_t* app_seq, uint16_t rtcp_length, int32_t* words);
// Next requested number; req_num minus the numbers returned, -1 when no set
// bit is left.
[[nodiscard]] int32_t arq_nack_br_get_seqno(arq_snd_t* as, uint16_t* seq, int32_t words);

// One field of the header words (payload = the word after the name field);
// 0 for an unknown id.
[[nodiscard]] uint32_t arq_nack_br_get_field(const uint8_t* payload, uint32_t id);
int32_t arq_nack_br_set_field(uint8_t* payload, uint32_t id, uint32_t value);
// Marks seq in a bitmap of ARQ_NACK_BR_COMP_MAX / 32 host-order words.
void arq_nack_br_set_reqbit(uint32_t* bitmap, uint16_t seq, uint16_t seq_base);
