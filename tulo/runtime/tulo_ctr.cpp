#include "tulo/runtime/tulo_ctr.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "tulo/runtime/tmv.h"
#include "tulo/runtime/tulo_shm.h"
#include "tulo/runtime/tulo_util.h"

namespace {

constexpr const char* TAG = "TU_CTR";

#define CTR_NULL_LINE() dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", TULO_FN3, __LINE__)

}  // namespace

// Shared by the starter, tuCtrM and tulo_ctr_fin; freed by whoever joins.
struct tulo_ctr_thread_t {
  std::thread th;
  std::atomic<uint32_t> stop{0};   // set when the stop message cannot do it
  std::atomic<uint32_t> ended{0};  // the body has returned
  std::atomic<uint32_t> tid{0};
  std::mutex evq_mtx;         // guards evq against the thread's end
  tulo_evq_t* evq = nullptr;  // the thread's queue while it exists
};

namespace {

tulo_obj_t comp_module(tulo_ctr_ctx_t* ctx, int32_t i) { return tulo_obj_t{&ctx->comp[i], sizeof(tulo_ctr_comp_ent_t)}; }

// Start parameters move into the pool: the caller's record need not
// outlive the start.
[[nodiscard]] int32_t tulo_ctr_copy_prms(tulo_ev_t* pool, tulo_ev_obj_t* ev, tulo_ev_cidlist_t* cids) {
  if (ev->prms.size == 0) return 1;
  if (ev->prms.ptr == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: prms is NULL with size %u", "tulo_ctr_copy_prms", ev->prms.size);
    return -1;
  }
  void* area = nullptr;
  if (tulo_ev_pbuf_reserve(pool, ev->prms.size, cids, &area) != 1) return -1;
  memcpy(area, ev->prms.ptr, ev->prms.size);
  ev->prms.ptr = area;
  return 1;
}

// Fins of the started components, in component order; a failure skips
// the rest. Runs at most once per start.
void tulo_ctr_fin_components(tulo_ctr_ctx_t* ctx) {
  const int32_t n = ctx->comp_started;
  ctx->comp_started = 0;
  for (int32_t i = 0; i < n; i++) {
    tulo_ctr_comp_ent_t* c = &ctx->comp[i];
    c->fin.module = comp_module(ctx, i);
    if (c->fin.callback == nullptr) continue;
    if (tulo_ev_dispatch(&c->fin) != 1) {
      dblog_printf(TAG, DBLOG_ERR, "%s: fail to fin component:idx:%d comp_id:%u", "tulo_ctr_fin_components", i,
                   c->comp_id);
      return;
    }
  }
}

[[nodiscard]] int32_t tulo_ctr_init_components(tulo_ctr_ctx_t* ctx) {
  for (int32_t i = 0; i < ctx->comp_num; i++) {
    tulo_ctr_comp_ent_t* c = &ctx->comp[i];
    c->init.module = comp_module(ctx, i);
    if (c->init.callback == nullptr || tulo_ev_dispatch(&c->init) != 1) {
      dblog_printf(TAG, DBLOG_ERR, "%s: fail to init component:idx:%d comp_id:%u", "tulo_ctr_init_components", i,
                   c->comp_id);
      return -1;
    }
    ctx->comp_started = i + 1;
  }
  return 1;
}

[[nodiscard]] int32_t tulo_ctr_register_scenario_test_components(tulo_ctr_ctx_t* ctx) {
  for (int32_t i = 0; i < ctx->comp_num; i++) {
    tulo_ctr_comp_ent_t* c = &ctx->comp[i];
    c->scenario.module = comp_module(ctx, i);
    if (c->scenario.callback == nullptr) continue;
    if (tulo_ev_dispatch(&c->scenario) != 1) {
      dblog_printf(TAG, DBLOG_ERR, "%s: fail to register_scenario_test component:idx:%d comp_id:%u",
                   "tulo_ctr_register_scenario_test_components", i, c->comp_id);
      return -1;
    }
  }
  return 1;
}

[[nodiscard]] int32_t tulo_ctr_set_param(tulo_ctr_ctx_t* ctx, const tulo_ctr_config_t* cfg) {
  static constexpr const char* FN = "tulo_ctr_set_param";
  if (cfg->comp_num < 0) {
    dblog_printf(TAG, DBLOG_ERR, "%s: p_ctr_config->comp_num:%d < 0", FN, cfg->comp_num);
    return -1;
  }
  if (cfg->comp_num > TULO_CTR_COMP_MAX) {
    dblog_printf(TAG, DBLOG_ERR, "%s: p_ctr_config->comp_num:%d > MAX", FN, cfg->comp_num);
    return -1;
  }
  ctx->task_id = cfg->task_id;
  ctx->run_inline = cfg->run_inline;
  ctx->scenario_test = cfg->scenario_test;
  ctx->usr_cb_ctx = cfg->usr_cb_ctx;
  ctx->usr_cb = cfg->usr_cb;
  ctx->usr_cb_mask = cfg->usr_cb_mask;
  ctx->channel_cb = cfg->channel_cb;
  ctx->comp_num = cfg->comp_num;
  for (int32_t i = 0; i < cfg->comp_num; i++) {
    tulo_ctr_comp_ent_t* c = &ctx->comp[i];
    memset(c, 0, sizeof *c);
    c->comp_id = cfg->comp[i].comp_id;
    c->ctx = ctx;
    c->init = cfg->comp[i].init;
    c->fin = cfg->comp[i].fin;
    if (tulo_ctr_copy_prms(ctx->pool, &c->init, &c->init_cids) != 1 ||
        tulo_ctr_copy_prms(ctx->pool, &c->fin, &c->fin_cids) != 1)
      return -1;
    if (ctx->scenario_test != 0) {
      c->scenario = cfg->comp[i].scenario;
      if (tulo_ctr_copy_prms(ctx->pool, &c->scenario, &c->scenario_cids) != 1) return -1;
    }
  }
  return 1;
}

[[nodiscard]] int32_t tulo_ctr_evq_register_msgrecv(tulo_ctr_ctx_t* ctx) {
  const int32_t fd = tulo_msg_api_get_fd(ctx->msg_api);
  tulo_ev_obj_t ev{};
  tulo_obj_t module{ctx->msg_api, sizeof(tulo_msg_api_t)};
  tulo_obj_t none{nullptr, 0};
  tulo_ev_set_event(&ev, tulo_msg_api_rcv_callback, &module, &none);
  if (tulo_evq_register_fd(ctx->evq, fd, 0, &ev, nullptr, ctx->dblog) != 1) return -1;
  dblog_printf(TAG, DBLOG_INFO, "tulo_ctr_evq_register_msgrecv: Event queue msgsock_fd fd %d", fd);
  return 1;
}

[[nodiscard]] int32_t tulo_ctr_register_self_fin(tulo_ctr_ctx_t* ctx) {
  tulo_msg_api_ev ev{};
  tulo_obj_t module{ctx, sizeof(tulo_ctr_ctx_t)};
  tulo_obj_t none{nullptr, 0};
  if (tulo_msg_api_ev_set_event(ctx->pool, &ev, TUMSGID_CTR_SELF_FIN, tulo_ctr_self_fin_callback, &module, &none,
                                nullptr) != 1)
    return -1;
  return tulo_msg_api_register_callback_ev(ctx->msg_api, &ev, nullptr);
}

// On every wake: the stop flag of tulo_ctr_fin (stop message not sent) and
// of a starter that gave up waiting.
int32_t tulo_ctr_stop_check(tulo_ev_obj_t* ev) {
  auto* ctx = static_cast<tulo_ctr_ctx_t*>(ev->module.ptr);
  if (ctx->thread == nullptr || ctx->thread->stop.load() == 0) return 1;
  dblog_printf(TAG, DBLOG_WARNING, "%s: stop flag set -> fin", "tulo_ctr_stop_check");
  tulo_ctr_fin_components(ctx);
  return tulo_evq_stop_loop(ctx->evq);
}

[[nodiscard]] int32_t tulo_ctr_register_stop_check(tulo_ctr_ctx_t* ctx) {
  if (ctx->thread == nullptr) return 1;
  tulo_ev_obj_t ev{};
  tulo_obj_t module{ctx, sizeof(tulo_ctr_ctx_t)};
  tulo_obj_t none{nullptr, 0};
  tulo_ev_set_event(&ev, tulo_ctr_stop_check, &module, &none);
  tulo_evq_time_info_t ti;
  tulo_evq_set_time_info(&ti, TUEVQ_TYPE_ON_WAKE, nullptr, 0);
  return tulo_evq_register_event(ctx->evq, &ti, &ev, nullptr, nullptr);
}

// Sets the stop flag and wakes the queue so that the check runs.
void tulo_ctr_request_stop(tulo_ctr_thread_t* th) {
  th->stop.store(1);
  std::lock_guard<std::mutex> lk(th->evq_mtx);
  if (th->evq != nullptr) tulo_evq_wake(th->evq);
}

void tulo_ctr_publish_evq(tulo_ctr_thread_t* th, tulo_evq_t* evq) {
  if (th == nullptr) return;
  std::lock_guard<std::mutex> lk(th->evq_mtx);
  th->evq = evq;
}

void tulo_ctr_end(tulo_ctr_ctx_t* ctx, tulo_ctr_config_t* cfg) {
  if (ctx->msg_api != nullptr) tulo_msg_api_fin(ctx->msg_api);
  // No packet list may be read after this: the encoder tasks have ended.
  if (cfg->shm.ptr != nullptr) tulo_shm_fin(&cfg->shm);
  for (int32_t i = 0; i < ctx->comp_num; i++) {
    tulo_ev_pbuf_cidlist_release(ctx->pool, &ctx->comp[i].init_cids);
    tulo_ev_pbuf_cidlist_release(ctx->pool, &ctx->comp[i].fin_cids);
    if (ctx->scenario_test != 0) tulo_ev_pbuf_cidlist_release(ctx->pool, &ctx->comp[i].scenario_cids);
  }
  tulo_ctr_publish_evq(ctx->thread, nullptr);
  if (ctx->evq != nullptr) tulo_evq_fin(ctx->evq);
  if (ctx->pool != nullptr) tulo_ev_fin(ctx->pool);
  free(cfg);
}

// The controller body, on tuCtrM (or inline on the caller's thread). Owns
// cfg and frees it. 1 after a run, -1 when starting failed.
[[nodiscard]] int32_t tulo_ctr_main(tulo_ctr_config_t* cfg) {
  tulo_ctr_thread_t* th = cfg->thread;
  const uint32_t tid = tulo_gettid();
  if (cfg->dblog != nullptr) dblog_add_tid(cfg->dblog, tid);
  tulo_set_thread_name("tuCtrM");
  tulo_seed_random();
  if (th != nullptr) th->tid.store(tid);
  auto* ctx = new (std::nothrow) tulo_ctr_ctx_t{};
  if (ctx == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: context alloc error", "tulo_ctr_main");
    if (cfg->shm.ptr != nullptr) tulo_shm_fin(&cfg->shm);
    free(cfg);
    return -1;
  }
  ctx->dblog = cfg->dblog;
  ctx->thread = th;
  dblog_printf(TAG, DBLOG_INFO, "%c%c_%c: tulo_ctr thread start. tid %d", TULO_FN3, static_cast<int>(tid));

  int32_t started = -1;
  if (tulo_ev_init(&ctx->pool) == 1 &&
      tulo_msg_api_init(cfg->task_id, ctx->pool, &ctx->msg_api, cfg->msg_cmn, cfg->decoder_map) == 1 &&
      tulo_evq_init(ctx->pool, TULO_CTR_EVQ_ENTSIZE, TULO_CTR_EVQ_INTVAL_US, &ctx->evq) == 1 &&
      (tulo_ctr_publish_evq(th, ctx->evq), true) && tulo_ctr_set_param(ctx, cfg) == 1 && tulo_ctr_evq_register_msgrecv(ctx) == 1 &&
      tulo_ctr_register_self_fin(ctx) == 1 && tulo_ctr_register_stop_check(ctx) == 1 &&
      tulo_ctr_init_components(ctx) == 1) {
    started = 1;
    if (ctx->scenario_test != 0) {
      dblog_printf(TAG, DBLOG_INFO, "%s: scenario_test mode", "tulo_ctr_loop");
      started = tulo_ctr_register_scenario_test_components(ctx);
    }
  }
  // A starter that gave up waiting has set the flag: nothing is posted.
  if (started == 1 && th != nullptr && th->stop.load() != 0) started = -1;
  if (started == 1) {
    if (cfg->start_sem != nullptr && tusem_post_internal(cfg->start_sem) != 1) {
      dblog_printf("UNKWN", DBLOG_WARNING, "%c%c_%c: line %d error tusem_post_internal", TULO_FN3, __LINE__);
    }
    cfg->start_sem = nullptr;  // the starter closes it once taken
    (void)tulo_evq_start_loop(ctx->evq);  // the loop ends only at stop; the components are finished either way
  }
  // Components started before a failure are finished as a stop would.
  tulo_ctr_fin_components(ctx);
  tulo_ctr_end(ctx, cfg);
  delete ctx;
  return started;
}

}  // namespace

int32_t tulo_ctr_start(tulo_ctr_config_t* cfg, uint32_t* tid) {
  if (cfg == nullptr) {
    CTR_NULL_LINE();
    return -1;
  }
  if (tid != nullptr) *tid = 0;
  if (cfg->run_inline != 0) {
    cfg->thread = nullptr;
    return tulo_ctr_main(cfg);
  }
  cfg->thread = nullptr;
  auto* th = new (std::nothrow) tulo_ctr_thread_t;
  auto* copy = static_cast<tulo_ctr_config_t*>(malloc(sizeof(tulo_ctr_config_t)));
  tusem_t* sem = nullptr;
  bool running = false;
  if (th != nullptr && copy != nullptr && tusem_create(&sem, 0, 0) == 1) {
    *copy = *cfg;
    copy->thread = th;
    copy->start_sem = sem;
    try {
      th->th = std::thread([copy, th] {
        (void)tulo_ctr_main(copy);  // a failed start leaves the start semaphore unposted: the starter sees it
        th->ended.store(1);
      });
      running = true;
    } catch (const std::system_error& e) {
      dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: thread create error [%d]", TULO_FN3, e.code().value());
    }
  }
  if (!running) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: controller thread not created", TULO_FN3);
    tusem_close(&sem);
    free(copy);
    delete th;
    if (cfg->shm.ptr != nullptr) tulo_shm_fin(&cfg->shm);
    return -1;
  }

  // The start waits as long as the thread lives and has not answered (a
  // loaded machine may take seconds), at most TULO_CTR_START_TIMEOUT_MS of
  // the library clock.
  tmv begin;
  tmv_get(&begin);
  bool up = false;
  for (;;) {
    if (tusem_wait_bounded(sem, TULO_CTR_START_SLICE_MS) == 1) {
      up = true;
      break;
    }
    if (th->ended.load() != 0) {
      up = tusem_wait(sem, TUSEM_TRY) == 1;  // posted just before it ended
      break;
    }
    tmv now;
    tmv_get(&now);
    int32_t ms = 0;
    if (tmv_sub_2msec(&now, &begin, &ms) != 1 || ms >= TULO_CTR_START_TIMEOUT_MS) {
      dblog_printf(TAG, DBLOG_WARNING, "%c%c_%c: Connection timed out. timeout_ms %d", TULO_FN3,
                   TULO_CTR_START_TIMEOUT_MS);
      break;
    }
  }
  if (!up) {
    // Stopped and joined before the semaphore goes: a thread still starting
    // finishes what it started and never posts.
    tulo_ctr_request_stop(th);
    th->th.join();
    tusem_close(&sem);
    delete th;
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: controller did not start", TULO_FN3);
    return -1;
  }
  tusem_close(&sem);
  cfg->thread = th;
  if (tid != nullptr) *tid = th->tid.load();
  return 1;
}

int32_t tulo_ctr_fin(tulo_msg_api_t* api, uint32_t ctr_task_id, tulo_ctr_thread_t* thread) {
  int32_t r = -1;
  if (api == nullptr) {
    CTR_NULL_LINE();
  } else {
    tusumsg_cmn_t m{};
    tulo_msg_set_tulomsg_cmn(&m, TUMSGID_CTR_SELF_FIN, 0xFFFF, 0xFF, 0xFF);
    r = tulo_msg_api_send2(api, ctr_task_id, TUMSGID_CTR_SELF_FIN, &m, sizeof m);
  }
  if (thread == nullptr) return r;
  // Without the message the thread would never end: the loop sees the flag.
  if (r != 1) {
    dblog_printf(TAG, DBLOG_WARNING, "%s: stop message not sent (%d) -> stop flag", "tulo_ctr_fin", r);
    tulo_ctr_request_stop(thread);
  }
  if (thread->th.joinable()) thread->th.join();
  delete thread;
  return r;
}

uint64_t tulo_ctr_passes(tulo_ctr_thread_t* thread) {
  if (thread == nullptr) return 0;
  std::lock_guard<std::mutex> lk(thread->evq_mtx);
  return thread->evq != nullptr ? thread->evq->passes.load(std::memory_order_relaxed) : 0;
}

int32_t tulo_ctr_self_fin_callback(tulo_ev_obj_t* ev) {
  if (ev == nullptr) {
    CTR_NULL_LINE();
    return -1;
  }
  if (ev->module.size != sizeof(tulo_ctr_ctx_t) || ev->module.ptr == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: invalid module_size %d %d", "tulo_ctr_self_fin_callback",
                 static_cast<int>(ev->module.size), static_cast<int>(sizeof(tulo_ctr_ctx_t)));
    return -1;
  }
  auto* ctx = static_cast<tulo_ctr_ctx_t*>(ev->module.ptr);
  tulo_ctr_fin_components(ctx);
  return tulo_evq_stop_loop(ctx->evq);
}
