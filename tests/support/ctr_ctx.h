// A controller context on the test thread: pool, queue and the base task's
// endpoint of a test messaging record, for session-side code without tuCtrM.
#pragma once

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "support/msg_tasks.h"
#include "tulo/runtime/tulo_ctr.h"
#include "tulo/runtime/tulo_ev.h"
#include "tulo/runtime/tulo_evq.h"
#include "tulo/runtime/tulo_msg_api.h"

struct test_ctr_ctx {
  test_msg_tasks tasks;
  tulo_ev_t* pool = nullptr;
  tulo_evq_t* evq = nullptr;
  tulo_msg_api_t* base = nullptr;
  tulo_ctr_ctx_t ctx{};
  test_ctr_ctx() {
    // The pool comes first because the queue and the base endpoint are both built on it. ctx only
    // borrows the pointers; the destructor releases them through the members.
    EXPECT_EQ(tulo_ev_init(&pool), 1);
    EXPECT_EQ(tulo_evq_init(pool, 256, 1000, &evq), 1);
    EXPECT_EQ(tulo_msg_api_init(tulo_base, pool, &base, tasks.cmn, tasks.dec_map), 1);
    ctx.task_id = tulo_base;
    ctx.pool = pool;
    ctx.evq = evq;
    ctx.msg_api = base;
  }
  ~test_ctr_ctx() {
    // The pool's users go before the pool. tasks is a member and is destroyed after this body, so
    // its common record outlives the endpoint.
    tulo_msg_api_fin(base);
    tulo_evq_fin(evq);
    tulo_ev_fin(pool);
  }
  test_ctr_ctx(const test_ctr_ctx&) = delete;
  test_ctr_ctx& operator=(const test_ctr_ctx&) = delete;
  // The constructor's EXPECT checks do not stop it, so a test should ask this before using the
  // context.
  bool ok() const { return tasks.ok() && pool != nullptr && evq != nullptr && base != nullptr; }
  std::vector<uint32_t> registered() const {
    std::vector<uint32_t> ids;
    // An entry with id 0 is unused and is left out.
    for (const tulo_msg_ev_ent_t& e : base->msg_evlist)
      if (e.msgid != 0) ids.push_back(e.msgid);
    return ids;
  }
};
