#include "tulo/control/tulo_lib_main.h"

#include <cstdio>
#include <new>

#include "tulo/runtime/tusock.h"
#include "tulo/runtime/tulo_util.h"

namespace {

constexpr const char* TAG_COMM = "TU_COMM";

std::mutex g_module_mtx;
int32_t g_module_users = 0;  // library-wide by design: the clock base and the socket layer

}  // namespace

int32_t tulo_lib_main_module_init() {
  std::lock_guard<std::mutex> lk(g_module_mtx);
  tulo_timer_init();
  tusock_init();
  tulo_seed_random();
  g_module_users++;
  return 1;
}

int32_t tulo_lib_main_module_fin() {
  std::lock_guard<std::mutex> lk(g_module_mtx);
  // An unmatched shutdown must not take the clock base from another user.
  if (g_module_users < 1) return 1;
  g_module_users--;
  tusock_fin();
  tulo_timer_fin();
  return 1;
}

tulo_app_main_handle_t* tulo_lib_main_check_handle(const tulo_lib_handle_t* h) {
  if (h == nullptr) {
    dblog_printf(TAG_COMM, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", TULO_FN3, __LINE__);
    return nullptr;
  }
  if (h->size != sizeof(tulo_app_main_handle_t)) {
    dblog_printf(TAG_COMM, DBLOG_ERR, "%c%c_%c:%d: invalid obj size: obj->size %d size %d", TULO_FN3, __LINE__,
                 static_cast<int>(h->size), static_cast<int>(sizeof(tulo_app_main_handle_t)));
    return nullptr;
  }
  return h->p;
}

int32_t tulo_app_main_init_handle(tulo_app_main_handle_t** out) {
  if (out == nullptr) return -1;
  auto* ctx = new (std::nothrow) tulo_app_main_handle_t{};
  if (ctx == nullptr) {
    fprintf(stderr, "ERROR:%s: malloc error \n", "tulo_app_main_init_handle");
    return -1;
  }
  *out = ctx;
  return 1;
}

int32_t tulo_app_main_fin_handle(tulo_app_main_handle_t* ctx) {
  if (ctx == nullptr) return -1;
  delete ctx;
  return 1;
}

int32_t tulo_lib_main_push_enter(tulo_app_main_handle_t* ctx) {
  if (ctx == nullptr) return -1;
  // seq_cst pairs with the stop's store of `closing` and its read of n_push:
  // either the stop sees this push or this push sees the stop.
  ctx->n_push.fetch_add(1);
  if (ctx->closing.load() != 0) {
    ctx->n_push.fetch_sub(1);
    return -1;
  }
  return 1;
}

void tulo_lib_main_push_leave(tulo_app_main_handle_t* ctx) {
  if (ctx != nullptr) ctx->n_push.fetch_sub(1);
}
