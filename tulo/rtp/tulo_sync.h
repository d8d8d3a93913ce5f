// Media-sync object of a connection: a free-running 24,576,000 Hz counter
// from a random start, the report interval and a 180 ms window in counter
// ticks, with state for up to four media. Made and freed on tuCtrM.
#pragma once

#include <cstdint>

#include "tulo/runtime/tmv.h"
#include "tulo_common_lin.h"

constexpr uint32_t TULO_SYNC_CNT_RATE = 24576000;
constexpr uint32_t TULO_SYNC_WINDOW = 4423680;  // 180 ms of counter ticks
constexpr uint32_t TULO_SYNC_STATE_BLK_SIZE = 112;

struct tulo_sync_cnt_t {
  uint64_t start;
  uint32_t rate;
};

struct tulo_sync_t {
  uint8_t cid;
  uint32_t word[2];
  uint32_t media_state[TULO_MEDIA_MAX];
  uint8_t media_blk[TULO_MEDIA_MAX][TULO_SYNC_STATE_BLK_SIZE];
  cntntp64_t* p_cntntp;  // none is made here; freed with the object
  uint32_t rpt_intval_us;
  uint32_t window;
  tulo_sync_cnt_t* p_cnt;
};

// Create record, handed over as tulo_obj_t {record, 16}.
struct tulo_sync_create_t {
  uint32_t cid;  // low byte used
  uint32_t rpt_intval_us;
  tulo_obj_t* out;  // receives {object, sizeof(tulo_sync_t)} or {NULL, 0}
};
static_assert(sizeof(tulo_sync_create_t) == 16, "create record is 16 bytes");

// 1 once the record is accepted (also when no object could be made: the
// caller's descriptor is then {NULL, 0}); -1 for a bad descriptor.
[[nodiscard]] int32_t tulo_sync_create(const tulo_obj_t* obj);
// 1 after freeing (the descriptor is cleared); -1 for a bad descriptor or a
// NULL object.
int32_t tulo_sync_destroy(tulo_obj_t* obj);

[[nodiscard]] tulo_sync_t* tulo_sync_init(uint8_t cid, uint32_t rpt_intval_us);
void tulo_sync_fin(tulo_sync_t* s);

// Counter value at monotonic time t.
[[nodiscard]] uint64_t tulo_sync_get_cnt(const tulo_sync_cnt_t* cnt, const tmv* t);
