/*
 * Maps a time to a tick count by pure arithmetic on a record filled once at creation, so equal
 * times give equal counts.
 */
#include "tulo/media/enc/codec_cnt.h"

#include <cerrno>
#include <cstdlib>

#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_util.h"

codec_cnt_t* codec_cnt_init(uint32_t rate) {
  auto* c = static_cast<codec_cnt_t*>(calloc(1, sizeof(codec_cnt_t)));
  if (c == nullptr) {
    int e = errno;
    dblog_printf("TU_CODIF", DBLOG_ERR, "codec_cnt_init: codec_cnt_t malloc error[%d][%s]", e, tulo_strerror(e));
    return nullptr;
  }
  tulo_seed_random();
  // Separate statements fix the order of the draws; random() yields 31 bits, so bits 31 and 63 of
  // the base stay 0.
  const uint64_t lo = static_cast<uint32_t>(random());
  const uint64_t hi = static_cast<uint32_t>(random());
  c->base = hi << 32 | lo;
  c->rate = rate;
  return c;
}

void codec_cnt_fin(codec_cnt_t* c) { free(c); }

uint64_t codec_cnt_calc(const codec_cnt_t* c, const tmv* t) {
  if (c == nullptr || t == nullptr) return 0;
  // The clock never reads a negative time; the casts only fix the wrap.
  const uint64_t sec = static_cast<uint64_t>(t->sec) * c->rate;
  // At 24,576,000 Hz, 500000 us adds 12,288,000 ticks.
  const uint64_t usec = convert_freq32_uint64_modulo(static_cast<uint32_t>(t->usec), 1000000, c->rate);
  return c->base + sec + usec;
}
