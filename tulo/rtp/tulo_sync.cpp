/*
 * Makes and frees a connection's sync object and turns a time into a value of its counter. Create
 * and destroy check a descriptor, then leave the work to init and fin. The object owns its counter
 * block, whose start and rate stay as init set them, so later readings share one base.
 */
#include "tulo/rtp/tulo_sync.h"

#include <cerrno>
#include <cstdlib>

#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_util.h"

namespace {

constexpr const char* TAG = "TU_SYNC";

}  // namespace

tulo_sync_t* tulo_sync_init(uint8_t cid, uint32_t rpt_intval_us) {
  auto* s = static_cast<tulo_sync_t*>(calloc(1, sizeof(tulo_sync_t)));
  if (s == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: malloc error[%d][%s]", TULO_FN3, errno, tulo_strerror(errno));
    return nullptr;
  }
  dblog_printf(TAG, DBLOG_INFO, "%c%c_%c[%d]: rpt_intval_us %u", TULO_FN3, cid, rpt_intval_us);
  s->cid = cid;
  s->rpt_intval_us = rpt_intval_us;
  s->window = TULO_SYNC_WINDOW;
  s->p_cnt = static_cast<tulo_sync_cnt_t*>(calloc(1, sizeof(tulo_sync_cnt_t)));
  if (s->p_cnt == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: malloc error[%d][%s]", TULO_FN3, errno, tulo_strerror(errno));
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%u]: cnt init error", TULO_FN3, static_cast<unsigned>(cid));
    // Only the zeroed object exists yet, with no p_cntntp to end, so a plain free is enough.
    free(s);
    return nullptr;
  }
  tulo_seed_random();
  // Each half comes from a 31-bit random() value.
  uint64_t lo = static_cast<uint64_t>(random());
  uint64_t hi = static_cast<uint64_t>(random());
  // Bits 31 and 63 stay clear, so the start is below 2^63.
  s->p_cnt->start = lo | hi << 32;
  s->p_cnt->rate = TULO_SYNC_CNT_RATE;
  return s;
}

void tulo_sync_fin(tulo_sync_t* s) {
  if (s == nullptr) return;
  // Both owned blocks go before the object that holds their pointers.
  if (s->p_cntntp != nullptr) cntntp64_fin(s->p_cntntp);
  free(s->p_cnt);
  free(s);
}

int32_t tulo_sync_create(const tulo_obj_t* obj) {
  if (TULO_OBJ_CHECK(obj, sizeof(tulo_sync_create_t), TAG) != 1) return -1;
  const auto* rec = static_cast<const tulo_sync_create_t*>(obj->ptr);
  if (rec == nullptr || rec->out == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", TULO_FN3, __LINE__);
    return -1;
  }
  tulo_sync_t* s = tulo_sync_init(static_cast<uint8_t>(rec->cid), rec->rpt_intval_us);
  rec->out->ptr = s;
  // tulo_sync_destroy checks the descriptor against this same size.
  rec->out->size = s != nullptr ? sizeof(tulo_sync_t) : 0;
  return 1;
}

int32_t tulo_sync_destroy(tulo_obj_t* obj) {
  if (TULO_OBJ_CHECK(obj, sizeof(tulo_sync_t), TAG) != 1) return -1;
  if (obj->ptr == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", TULO_FN3, __LINE__);
    return -1;
  }
  tulo_sync_fin(static_cast<tulo_sync_t*>(obj->ptr));
  // Clearing the descriptor keeps a second destroy from freeing the object again.
  obj->ptr = nullptr;
  obj->size = 0;
  return 1;
}

uint64_t tulo_sync_get_cnt(const tulo_sync_cnt_t* cnt, const tmv* t) {
  if (cnt == nullptr || t == nullptr) return 0;
  // Whole seconds are multiplied exactly and only the microseconds are converted: 2 s and 500000
  // us give start + 49152000 + 12288000. The sum wraps modulo 2^64.
  return cnt->start + static_cast<uint64_t>(cnt->rate) * static_cast<uint64_t>(t->sec) +
         convert_freq32_uint64_modulo(static_cast<uint64_t>(t->usec), 1000000u, cnt->rate);
}
