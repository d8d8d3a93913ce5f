#include "tulo/control/tulo_lib_main.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "tulo/control/tulo_app_task.h"
#include "tulo/control/tulo_host_ev.h"
#include "tulo/control/tulo_main_loop.h"
#include "tulo/runtime/platform.h"
#include "tulo/runtime/tulo_fork.h"
#include "tulo/runtime/tulo_util.h"
#include "tulo/runtime/tusock.h"

namespace {

constexpr const char* TAG_COMM = "TU_COMM";
constexpr const char* TAG = "MAIN";
constexpr uint32_t LOG_PATH_MAX = 512;

std::mutex g_module_mtx;
[[maybe_unused]] const bool g_module_mtx_forks = tulo_fork_hold(&g_module_mtx, TULO_FORK_MODULE);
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
  ctx->loop_wake = tulo_plat_wake_create();  // without it the loop looks once a second
  *out = ctx;
  return 1;
}

int32_t tulo_app_main_fin_handle(tulo_app_main_handle_t* ctx) {
  if (ctx == nullptr) return -1;
  tulo_plat_wake_destroy(ctx->loop_wake);
  delete ctx;
  return 1;
}

int32_t tulo_lib_main_host_event(void* user, uint32_t ev_id, void* data, uint32_t len, uint8_t media_index) {
  auto* ctx = static_cast<tulo_app_main_handle_t*>(user);
  if (ctx == nullptr || ctx->host_cb == nullptr) return 0;
  // Once the stop began only its last statistics reach the host.
  if (ctx->closing.load() != 0 && ev_id != TULIB_EV_SND_LAST) return 0;
  if (ctx->host_q.post(ev_id, data, len, media_index) >= 0) return 0;
  // What the callback calls into the library waits as a host's call does.
  tulo_msg_host_scope host;
  return ctx->host_cb(ctx->host_cb_ctx, ev_id, data, len, media_index);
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
  tulo_lib_main_wait_setup(ctx);
  return 1;
}

void tulo_lib_main_push_leave(tulo_app_main_handle_t* ctx) {
  if (ctx != nullptr) ctx->n_push.fetch_sub(1);
}

void tulo_lib_main_wait_setup(tulo_app_main_handle_t* ctx) {
  if (ctx == nullptr || ctx->setup.done_seen.load(std::memory_order_acquire)) return;
  std::unique_lock<std::mutex> lk(ctx->setup.m);
  ctx->setup.cv.wait(lk, [ctx] { return ctx->setup.done; });
}

void tulo_lib_main_setup_done(tulo_app_main_handle_t* ctx) {
  {
    std::lock_guard<std::mutex> lk(ctx->setup.m);
    ctx->setup.done = true;
    ctx->setup.done_seen.store(true, std::memory_order_release);
  }
  ctx->setup.cv.notify_all();
}

namespace {

bool wants_log_files(const tulo_cnf_t& c) {
  return !(c.testmode < 0 || ((c.testmode == 0 || c.testmode == 1) && c.dblog_max_size < 0));
}

void open_dblog(tulo_app_main_handle_t* ctx) {
  const tulo_cnf_t& c = ctx->cnf;
  char path[LOG_PATH_MAX] = "";
  const bool no_file = !wants_log_files(c);
  if (!no_file) tulo_set_logfile_name(path, sizeof path, c.log_dir, c.log_prefix, "dblog.txt");
  const int32_t level = c.testmode < 0 ? -1 : c.log_level;
  dblog_init(c.dblog_max_size, path, &ctx->p_dblog, c.dblog_print_cb, level, c.dblog_ex_cb, ctx->host_cb_ctx);
}

// Everything the instance still holds once tuMain has ended (or never ran).
void release_instance(tulo_app_main_handle_t* ctx) {
  ctx->host_q.join();
  tulo_msg_api_fin(ctx->p_msg_api);
  ctx->p_msg_api = nullptr;
  tulo_msg_cmn_fin(ctx->p_msg_cmn);
  ctx->p_msg_cmn = nullptr;
  if (ctx->p_ev_buf != nullptr) tulo_ev_fin(ctx->p_ev_buf);
  ctx->p_ev_buf = nullptr;
  for (auto& s : ctx->send_sem) {
    if (s != nullptr) tusem_close(&s);
  }
  if (ctx->p_start_sem != nullptr) tusem_close(&ctx->p_start_sem);
  for (auto& f : ctx->frame_buf) {
    free(f.buf);
    f.buf = nullptr;
    f.cap = 0;
    f.post_owed.store(0);
  }
  dblog_fin(&ctx->p_dblog);
}

}  // namespace

tulo_lib_handle_t* tulo_lib_main_start(tulo_cnf_t* cnf, int32_t timeout_ms) {
  return tulo_lib_main_start_ex(cnf, timeout_ms, nullptr);
}

tulo_lib_handle_t* tulo_lib_main_start_ex(tulo_cnf_t* cnf, int32_t timeout_ms, const tulo_lib_main_seam_t* seam) {
  if (cnf == nullptr) return nullptr;
  // The log folder is checked before anything is written to it; a refused
  // one (too long, another user's, writable by others) fails the start
  // with its reason on stderr, since no log exists yet.
  if (wants_log_files(*cnf) && strnlen(cnf->log_dir, sizeof cnf->log_dir) == sizeof cnf->log_dir) {
    fprintf(stderr, "%s: log folder not terminated: refused\n", "tulo_lib_main_start");
    return nullptr;
  }
  if (wants_log_files(*cnf) && tulo_log_dir_prepare(cnf->log_dir) != 1) return nullptr;
  // Tuning files come only from a named folder that passes the same checks.
  if (tulo_conf_dir_check(cnf->conf_dir, sizeof cnf->conf_dir) != 1) return nullptr;
  tulo_app_main_handle_t* ctx = nullptr;
  if (tulo_app_main_init_handle(&ctx) != 1) return nullptr;
  auto* h = new (std::nothrow) tulo_lib_handle_t{ctx, sizeof(tulo_app_main_handle_t)};
  if (h == nullptr) {
    fprintf(stderr, "ERROR:%s: malloc error \n", "tulo_lib_main_start");
    tulo_app_main_fin_handle(ctx);
    return nullptr;
  }
  if (cnf->log_intval <= 0) cnf->log_intval = cnf->testmode == 0 ? 60 : 10;
  ctx->cnf = *cnf;
  ctx->host_cb = cnf->usr_cb;
  ctx->host_cb_ctx = cnf->usr_cb_ctx;
  if (ctx->host_cb != nullptr) {
    ctx->cnf.usr_cb = tulo_lib_main_host_event;
    ctx->cnf.usr_cb_ctx = ctx;
  }
  if (seam != nullptr) ctx->seam = *seam;
  ctx->session_comp = ctx->seam.session;
  open_dblog(ctx);
  if (ctx->host_cb != nullptr) (void)ctx->host_q.start(ctx->host_cb, ctx->host_cb_ctx, ctx->p_dblog);  // a failure is logged; no event then reaches the host
  // To the instance's debug log, not stderr: the library writes there only what
  // cannot reach the log (no instance yet, a refused log folder).
  dblog_printf(TAG, DBLOG_INFO, "LOG_DETAILS testmode:%d intval:%ds path:%s prefix:%s", cnf->testmode,
               cnf->log_intval, cnf->log_dir, cnf->log_prefix);
  tulo_seed_random();
  // Read before tuMain exists: the loop clears its copy at the automatic start.
  const bool auto_start = ctx->cnf.bl_auto_start == 1;
  bool running = false;
  if (tusem_create(&ctx->p_start_sem, 0, 0) == 1) {
    ctx->tid_host = tulo_gettid();
    ctx->start_waiting.store(auto_start ? 1 : 0);
    try {
      ctx->tid_main = std::thread([ctx] { lib_main_loop(ctx); });
      running = true;
    } catch (const std::system_error& e) {
      dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: create thread error [%d]", TULO_FN3, e.code().value());
    }
  }
  if (!running) {
    release_instance(ctx);
    tulo_app_main_fin_handle(ctx);
    delete h;
    return nullptr;
  }
  if (!auto_start) return h;
  const int32_t w = tusem_wait(ctx->p_start_sem, timeout_ms);
  if (w == -3) {
    dblog_printf(TAG, DBLOG_WARNING, "%s: Connection timed out. timeout_ms %d", "tulo_lib_main_start", timeout_ms);
  } else if (w != 1) {
    (void)tulo_lib_main_stop(h);  // undoing a failed start: the start failure is what is reported
    return nullptr;
  }
  if (ctx->failed.load() != 0) {
    (void)tulo_lib_main_stop(h);  // undoing a failed start: the start failure is what is reported
    return nullptr;
  }
  return h;
}

void tulo_lib_main_close(tulo_lib_handle_t* h) {
  tulo_app_main_handle_t* ctx = tulo_lib_main_check_handle(h);
  if (ctx != nullptr) ctx->closing.store(1);
}

int32_t tulo_lib_main_stop(tulo_lib_handle_t* h) {
  tulo_app_main_handle_t* ctx = tulo_lib_main_check_handle(h);
  if (ctx == nullptr) return -1;
  dblog_add_tid(ctx->p_dblog, tulo_gettid());
  ctx->host_q.close();
  ctx->closing.store(1);
  // The endpoint and the encoder tasks exist (or never will) once tuMain's
  // set-up has ended.
  tulo_lib_main_wait_setup(ctx);
  tulo_app_main_codec_fin(ctx);
  // The request goes up before the channel stops, so the last stop
  // acknowledgement is the wake-up that ends the loop.
  tmv now{};
  tmv_get(&now);
  ctx->stop_deadline_us.store(now.sec * 1000000 + now.usec + TULO_MAIN_STOP_DEADLINE_US, std::memory_order_release);
  ctx->stop_req.store(1, std::memory_order_release);
  tulo_app_call_stopmedia_all(ctx, 0);
  // With no channel started the loop may end now: not before, or the
  // controller would end ahead of an idle channel's stop request.
  ctx->stop_sent.store(1, std::memory_order_release);
  if (ctx->loop_wake != nullptr) tulo_plat_wake_signal(ctx->loop_wake);
  if (ctx->tid_main.joinable()) ctx->tid_main.join();
  // A push still inside waits on its media's semaphore or is on its way
  // out: keep releasing them until none is left.
  while (ctx->n_push.load() > 0) {
    for (auto* s : ctx->send_sem) {
      if (s != nullptr) (void)tusem_post_internal(s);  // a refusal is logged; the loop posts again
    }
    tulo_msleep(1);
  }
  release_instance(ctx);
  tulo_app_main_fin_handle(ctx);
  delete h;
  return 1;
}
