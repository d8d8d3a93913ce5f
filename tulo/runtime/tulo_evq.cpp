/*
 * Runs one thread's event loop over four fixed-size tables: descriptors, on-wake entries, timers
 * and every-loop entries. Each pass works out how long it may sleep, waits in the select object,
 * then runs the tables in that order. Entries are array elements linked into lists; a generation
 * number lets a walk notice that a callback removed or reused the entry it was running. The tables
 * have no lock, so registering and unregistering belong to the loop's thread, while tulo_evq_wake
 * may come from another one. Descriptors registered as threaded get a thread of their own, which
 * the loop only signals.
 */
#include "tulo/runtime/tulo_evq.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <type_traits>

#include "tulo/runtime/platform.h"
#include "tulo/runtime/tulo_util.h"

namespace {

constexpr const char* TAG = "TU_EVQ";

// The queue whose loop runs on this thread.
thread_local tulo_evq_t* t_loop_evq = nullptr;

// A macro rather than a function, so that __LINE__ is the line of the failing check.
#define EVQ_NULL_LINE() dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", TULO_FN3, __LINE__)

}  // namespace

// The hand-off between the loop and a tuEvFD thread: the loop grants one
// pass per ready report while the runner is idle; unregistering clears
// `alive` and joins. Lock order: m is the only lock.
struct tulo_evq_runner_t {
  // Guards alive, pass and ended; it is not held while the callback runs.
  std::mutex m;
  std::condition_variable cv;
  bool alive = true;
  bool pass = false;   // granted, not yet finished
  bool ended = false;  // a failed callback ended the thread
  std::thread th;
};

namespace {

bool in_use(const tulo_evq_ent_t* e) { return (e->flags & TUEVQ_FLAG_IN_USE) != 0; }
bool in_use(const tulo_evq_fd_ent_t* e) { return (e->flags & TUEVQ_FLAG_IN_USE) != 0; }

// The join waits for a callback in progress to return, so this must not be called from the
// runner's own thread.
void runner_stop(tulo_evq_fd_ent_t* e) {
  tulo_evq_runner_t* r = e->runner;
  if (r == nullptr) return;
  {
    std::lock_guard<std::mutex> lk(r->m);
    // Changed under the mutex so that the runner cannot test its condition, miss the change and
    // then sleep through the notify.
    r->alive = false;
  }
  r->cv.notify_one();
  if (r->th.joinable()) r->th.join();
  delete r;
  e->runner = nullptr;
}

void runner_grant(tulo_evq_runner_t* r) {
  {
    std::lock_guard<std::mutex> lk(r->m);
    // A runner still busy with the last report reads what is ready anyway.
    if (r->pass || r->ended || !r->alive) return;
    r->pass = true;
  }
  r->cv.notify_one();
}

// Takes r as an argument because e->runner is stored only after the thread has started.
void runner_body(tulo_evq_fd_ent_t* e, tulo_evq_runner_t* r) {
  if (e->dblog != nullptr) dblog_add_tid(e->dblog, tulo_gettid());
  tulo_set_thread_name("tuEvFD");
  dblog_printf(TAG, DBLOG_INFO, "%s: Start fd event thread: fd %d tid %u", "tulo_evq_fd_event_runner", e->fd,
               tulo_gettid());
  std::unique_lock<std::mutex> lk(r->m);
  for (;;) {
    r->cv.wait(lk, [r] { return !r->alive || r->pass; });
    // Checked before the pass, so a stop wins over a grant that has not begun.
    if (!r->alive) return;
    lk.unlock();
    // Runs unlocked so that the loop's runner_grant never waits for a callback. pass stays true
    // meanwhile, which is what makes further grants return at once.
    int32_t res = tulo_ev_dispatch(&e->event);
    lk.lock();
    r->pass = false;
    if (res != 1) {
      dblog_printf(TAG, DBLOG_ERR, "%s: error", "tulo_evq_fd_event_runner");
      // The thread is gone but the entry stays registered. Later grants are ignored, and the join
      // happens when the entry is released.
      r->ended = true;
      return;
    }
  }
}

// ---- units ----

template <typename Ent>
[[nodiscard]] int32_t unit_alloc(tulo_evq_unit_t<Ent>* u, uint32_t entsize, tulo_ev_t* pool) {
  u->ent = static_cast<Ent*>(calloc(entsize, sizeof(Ent)));
  if (u->ent == nullptr) return -1;
  u->entsize = entsize;
  u->pool = pool;
  return 1;
}

// Returns the entry's boxes to the pool and wipes it, except for its index and generation. Losing
// the generation would let a walk mistake a reused entry for the one it had dispatched.
void ent_release(tulo_ev_t* pool, tulo_evq_ent_t* e) {
  tulo_ev_pbuf_cidlist_release(pool, &e->cids);
  uint32_t id = e->event_id;
  uint32_t gen = e->gen;
  memset(e, 0, sizeof *e);
  e->event_id = id;
  e->gen = gen;
}

void ent_release(tulo_ev_t* pool, tulo_evq_fd_ent_t* e) {
  // The thread goes first: its callback may still be reading parameters that live in the boxes
  // released next.
  runner_stop(e);
  tulo_ev_pbuf_cidlist_release(pool, &e->cids);
  uint32_t gen = e->gen;
  memset(e, 0, sizeof *e);
  e->gen = gen;
  // 0 is a valid descriptor number, so the wiped field needs a value that is not.
  e->fd = -1;
}

// Serves both the first set-up and the tear-down. Live entries are released without being unlinked
// one by one, since the whole list is dropped at the end. Generations restart at 0 as well, so no
// walk may be under way.
template <typename Ent>
void unit_reset(tulo_evq_unit_t<Ent>* u) {
  if (u->ent == nullptr) return;
  for (uint32_t i = 0; i < u->entsize; i++) {
    Ent* e = &u->ent[i];
    if (in_use(e)) ent_release(u->pool, e);
    memset(static_cast<void*>(e), 0, sizeof *e);
    if constexpr (std::is_same_v<Ent, tulo_evq_ent_t>) e->event_id = i;
  }
  u->head = u->tail = nullptr;
  u->count = 0;
  u->cursor = 0;
}

// The entry under the cursor, which then moves to the next free entry
// after it. Null when every entry is in use: a live entry is never taken.
template <typename Ent>
[[nodiscard]] Ent* unit_take(tulo_evq_unit_t<Ent>* u) {
  if (u->count >= u->entsize) return nullptr;
  uint32_t c = u->cursor % u->entsize;
  // The cursor can rest on a live entry when the last take found no other free one; the search
  // then goes forward to whatever has been freed since.
  for (uint32_t i = 0; i < u->entsize && in_use(&u->ent[c]); i++) c = (c + 1) % u->entsize;
  Ent* e = &u->ent[c];
  u->cursor = c;
  // Moving on spreads reuse over the table: with 4 free entries the first take gets 0, and even if
  // 0 is released at once, the next take gets 1.
  for (uint32_t i = 1; i < u->entsize; i++) {
    uint32_t n = (c + i) % u->entsize;
    if (!in_use(&u->ent[n])) {
      u->cursor = n;
      break;
    }
  }
  // The new generation is what tells this use from the previous one. The entry is not marked in
  // use until it is linked, so it must be linked or dropped before the next take.
  uint32_t gen = e->gen + 1;
  memset(static_cast<void*>(e), 0, sizeof *e);
  e->gen = gen;
  if constexpr (std::is_same_v<Ent, tulo_evq_ent_t>) e->event_id = c;
  return e;
}

// A null neighbour means that end of the list. Linking is also what marks the entry in use and
// counts it.
template <typename Ent>
void link_between(tulo_evq_unit_t<Ent>* u, Ent* e, Ent* before, Ent* after) {
  e->prev = before;
  e->next = after;
  if (before != nullptr)
    before->next = e;
  else
    u->head = e;
  if (after != nullptr)
    after->prev = e;
  else
    u->tail = e;
  u->count++;
  e->flags |= TUEVQ_FLAG_IN_USE;
}

template <typename Ent>
void link_tail(tulo_evq_unit_t<Ent>* u, Ent* e) {
  link_between(u, e, u->tail, static_cast<Ent*>(nullptr));
}

// Earliest first; equal due times keep their insertion order.
void link_sorted(tulo_evq_unit_t<tulo_evq_ent_t>* u, tulo_evq_ent_t* e) {
  const tmv* t = &e->time_info.time;
  // Later than or equal to the tail is an append without a search. Beyond this test the list is
  // known not to be empty.
  if (u->head == nullptr || tmv_cmp(t, &u->tail->time_info.time) >= 0) {
    link_tail(u, e);
    return;
  }
  if (tmv_cmp(t, &u->head->time_info.time) < 0) {
    link_between(u, e, static_cast<tulo_evq_ent_t*>(nullptr), u->head);
    return;
  }
  // Walks back to the last entry that is not later. Inserting 20 into 10, 20, 20, 30 passes 30 and
  // stops at the second 20, so the new one lands right after it.
  tulo_evq_ent_t* p = u->tail;
  while (p != nullptr && tmv_cmp(&p->time_info.time, t) > 0) p = p->prev;
  link_between(u, e, p, p != nullptr ? p->next : u->head);
}

// Takes the entry out of the list but keeps its event and times, so the caller can link it again
// at another place.
template <typename Ent>
void unlink(tulo_evq_unit_t<Ent>* u, Ent* e) {
  if (e == u->head && e == u->tail) {
    u->head = u->tail = nullptr;
  } else if (e == u->head) {
    u->head = e->next;
    if (u->head != nullptr) u->head->prev = nullptr;
  } else if (e == u->tail) {
    u->tail = e->prev;
    if (u->tail != nullptr) u->tail->next = nullptr;
  } else if (e->prev == nullptr || e->next == nullptr) {
    // A middle entry must have both neighbours. Without them there are no links to mend, so only
    // the entry's own state is reset.
    dblog_printf(TAG, DBLOG_ERR, "tulo_evq_deque: error");
  } else {
    e->prev->next = e->next;
    e->next->prev = e->prev;
  }
  e->prev = e->next = nullptr;
  e->flags &= static_cast<uint8_t>(~TUEVQ_FLAG_IN_USE);
  if (u->count > 0) u->count--;
}

template <typename Ent>
void unit_remove(tulo_evq_unit_t<Ent>* u, Ent* e) {
  // Unlinking needs prev and next, which the release wipes.
  unlink(u, e);
  ent_release(u->pool, e);
}

// due + ceil((now - due) / period) periods: missed periods are skipped and
// the phase of the first schedule is kept.
void next_due(tulo_evq_ent_t* e, const tmv* now) {
  // Never 0 here: tulo_evq_register_event refuses periodic entries without a period, and the
  // division below relies on it.
  const uint64_t p = e->time_info.period_us;
  int32_t d = 0;
  // When the distance cannot be had or is negative, the timer restarts one period from now and
  // gives up its old phase.
  if (tmv_sub_2usec(now, &e->time_info.time, &d) != 1 || d < 0) {
    dblog_printf(TAG, DBLOG_ERR, "%s: tmv_sub_2usec error", "tulo_evq_unit_norm_excute_head_event");
    tmv_add_usec(now, e->time_info.period_us, &e->time_info.time);
    return;
  }
  // Due 1000, period 300, now 1700: d is 700, which rounds up to 900, so the next run is at 1900.
  // With d exactly 600 the new due time equals now, which does not count as due in this pass.
  uint64_t step = (static_cast<uint64_t>(d) + p - 1) / p * p;
  tmv add{static_cast<int64_t>(step / 1000000), static_cast<int32_t>(step % 1000000)};
  tmv_add(&e->time_info.time, &add, &e->time_info.time);
}

// ---- the passes ----

void run_fd_unit(tulo_evq_t* q) {
  tulo_evq_unit_t<tulo_evq_fd_ent_t>* u = &q->fd;
  tulo_evq_fd_ent_t* e = u->head;
  while (e != nullptr && q->running.load(std::memory_order_relaxed) == 1) {
    // Saved before the dispatch, because a callback may unregister this entry and register another
    // in the same place.
    const uint32_t gen = e->gen;
    if (tulo_select_ready(q->select, e->fd)) {
      // The loop only hands the report over and goes on; a failure of a threaded callback is
      // handled on its own thread.
      if (e->threaded != 0 && e->runner != nullptr) {
        runner_grant(e->runner);
      } else if (tulo_ev_dispatch(&e->event) == -1) {
        dblog_printf(TAG, DBLOG_ERR, "%s: Failed to dispatch event. fd %d", "tulo_evq_unit_fd_excute_event", e->fd);
      }
    }
    // An entry taken away under the walk leaves no link to follow: the
    // descriptors after it are still ready at the next poll().
    if (!in_use(e) || e->gen != gen) return;
    e = e->next;
  }
}

void run_timed_unit(tulo_evq_t* q) {
  tulo_evq_unit_t<tulo_evq_ent_t>* u = &q->timed;
  // Leaves before reading the clock, so last_now is the time of the last pass that had timers.
  if (u->count == 0) return;
  tmv now;
  tmv_get(&now);
  // A clock that stepped back would hold every timer until it caught up
  // again: the due times step back with it (order and phases are kept).
  if ((q->last_now.sec != 0 || q->last_now.usec != 0) && tmv_cmp(&now, &q->last_now) < 0) {
    // If the last pass saw 100 s and the clock now says 90 s, back is 10 s, and a timer due at 103
    // s moves to 93 s, still 3 s away.
    tmv back;
    tmv_sub(&q->last_now, &now, &back);
    if (tulo_ratelimit_nth(&q->clock_back_rl, 1000))
      dblog_printf(TAG, DBLOG_WARNING, "%s: clock went back %lld.%06d s: due times moved with it",
                   "tulo_evq_start_loop", static_cast<long long>(back.sec), static_cast<int>(back.usec));
    // Every entry moves by the same amount, so the list stays sorted without being relinked.
    for (tulo_evq_ent_t* e = u->head; e != nullptr; e = e->next)
      tmv_sub(&e->time_info.time, &back, &e->time_info.time);
  }
  q->last_now = now;
  // now is read once for the whole pass, so time spent in callbacks makes no further timers due.
  // The comparison is strict: a timer due exactly now waits for a later pass, and the loop ends
  // even if a callback reschedules to now.
  while (q->running.load(std::memory_order_relaxed) == 1 && u->head != nullptr &&
         tmv_cmp(&u->head->time_info.time, &now) < 0) {
    tulo_evq_ent_t* e = u->head;
    const uint32_t gen = e->gen;
    // tulo_evq_set_due may have set this between passes. Cleared here, it can afterwards only mean
    // that the due time was changed during this dispatch.
    e->flags &= static_cast<uint8_t>(~TUEVQ_FLAG_RESCHED);
    if (tulo_ev_dispatch(&e->event) != 1) {
      dblog_printf(TAG, DBLOG_ERR, "%s: error", "tulo_evq_unit_excute_event");
      dblog_printf(TAG, DBLOG_ERR, "tulo_evq_excute_head_event: error");
    }
    // A failed callback counts as run too, so a pass always moves on.
    if (!in_use(e) || e->gen != gen) continue;
    if ((e->flags & TUEVQ_FLAG_RESCHED) != 0) {
      // Its callback chose the next due time; never again in this pass.
      e->flags &= static_cast<uint8_t>(~TUEVQ_FLAG_RESCHED);
      if (tmv_cmp(&e->time_info.time, &now) < 0) {
        unlink(u, e);
        // Raised to now, the entry no longer passes the strict test above, so a callback that
        // keeps choosing past times cannot hold the loop here.
        e->time_info.time = now;
        link_sorted(u, e);
      }
      continue;
    }
    unlink(u, e);
    if ((e->time_info.type & 3u) == TUEVQ_TYPE_PERIODIC) {
      next_due(e, &now);
      link_sorted(u, e);
    } else {
      // A one-shot gives back its boxes only now, after its callback has finished with the
      // parameters.
      ent_release(u->pool, e);
    }
  }
}

// false when the loop was stopped during the walk.
bool run_list_unit(tulo_evq_t* q, tulo_evq_unit_t<tulo_evq_ent_t>* u) {
  // The next link is read after the dispatch, so entries that a callback appends run in the same
  // walk. If the running entry was removed, its links are gone, and the rest is left for a later
  // walk.
  tulo_evq_ent_t* e = u->head;
  while (e != nullptr) {
    if (q->running.load(std::memory_order_relaxed) != 1) return false;
    const uint32_t gen = e->gen;
    if (tulo_ev_dispatch(&e->event) != 1) dblog_printf(TAG, DBLOG_ERR, "%s: error", "tulo_evq_unit_excute_event");
    if (!in_use(e) || e->gen != gen) break;
    e = e->next;
  }
  return q->running.load(std::memory_order_relaxed) == 1;
}

// Also takes a half-built queue from tulo_evq_init, whose tables may still be null. The select
// object goes before the wake whose descriptor it watches.
void free_queue(tulo_evq_t* q) {
  free(q->timed.ent);
  free(q->every_loop.ent);
  free(q->wake_unit.ent);
  free(q->fd.ent);
  if (q->select != nullptr) tulo_select_fin(q->select);
  tulo_plat_wake_destroy(q->wake);
  delete q;
}

}  // namespace

int32_t tulo_evq_init(tulo_ev_t* pool, uint32_t entsize, uint32_t interval_us, tulo_evq_t** out) {
  if (pool == nullptr || out == nullptr) {
    EVQ_NULL_LINE();
    return -1;
  }
  if (entsize > TUEVQ_ENT_MAX) {
    dblog_printf(TAG, DBLOG_WARNING, "tulo_evq_init:entsize > TUEVQ_ENT_MAX -> set TUEVQ_ENT_MAX");
    entsize = TUEVQ_ENT_MAX;
  }
  if (entsize == 0) {
    dblog_printf(TAG, DBLOG_ERR, "tulo_evq_init:entsize is 0");
    return -1;
  }
  auto* q = new (std::nothrow) tulo_evq_t{};
  if (q == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "tulo_evq_init:error:[%d][%s]", ENOMEM, tulo_strerror(ENOMEM));
    return -1;
  }
  q->interval_us = interval_us;
  // Each table gets entsize entries of its own, so a size of 256 means 256 timers and another 256
  // descriptors.
  if (unit_alloc(&q->timed, entsize, pool) != 1 || unit_alloc(&q->every_loop, entsize, pool) != 1 ||
      unit_alloc(&q->wake_unit, entsize, pool) != 1 || unit_alloc(&q->fd, entsize, pool) != 1) {
    int e = errno;
    dblog_printf(TAG, DBLOG_ERR, "tulo_evq_init: calloc error[%d][%s]", e, tulo_strerror(e));
    free_queue(q);
    return -1;
  }
  if (tulo_select_init(&q->select, interval_us) != 1) {
    int e = errno;
    dblog_printf(TAG, DBLOG_ERR, "tulo_evq_init:error:[%d][%s]", e, tulo_strerror(e));
    // Keeps free_queue from finishing a select object whose init failed.
    q->select = nullptr;
    free_queue(q);
    return -1;
  }
  q->wake = tulo_plat_wake_create();
  // The wake's descriptor joins the wait set, which is how another thread can end a wait that has
  // no time limit.
  if (q->wake == nullptr || tulo_select_set_wake(q->select, tulo_plat_wake_fd(q->wake)) != 1) {
    int e = q->wake == nullptr ? errno : ENOMEM;
    dblog_printf(TAG, DBLOG_ERR, "tulo_evq_init:error:[%d][%s]", e, tulo_strerror(e));
    free_queue(q);
    return -1;
  }
  // Needed despite calloc: it gives each entry its index as event_id.
  unit_reset(&q->timed);
  unit_reset(&q->every_loop);
  unit_reset(&q->wake_unit);
  unit_reset(&q->fd);
  *out = q;
  return 1;
}

// The loop must have returned and no other thread may still wake this queue. tulo_ctr_end
// withdraws its published pointer under the mutex before calling here.
int32_t tulo_evq_fin(tulo_evq_t* evq) {
  if (evq == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "tulo_evq_fin: evq is NULL");
    return -1;
  }
  unit_reset(&evq->fd);  // joins runner threads before their events go
  unit_reset(&evq->timed);
  unit_reset(&evq->every_loop);
  unit_reset(&evq->wake_unit);
  free_queue(evq);
  return 1;
}

int32_t tulo_evq_set_time_info(tulo_evq_time_info_t* ti, uint32_t type, const tmv* tm, uint32_t period_us) {
  if (ti == nullptr) {
    EVQ_NULL_LINE();
    return 1;
  }
  memset(ti, 0, sizeof *ti);
  ti->type = type & 3u;
  if (tm != nullptr) ti->time = *tm;
  ti->period_us = period_us;
  // A short period is only reported; the entry still gets it.
  if (ti->type == TUEVQ_TYPE_PERIODIC && period_us < TUEVQ_INTVAL_US) {
    dblog_printf(TAG, DBLOG_WARNING, "%s: period_us(%u) < TUEVQ_INTVAL_US(%u)", "tulo_evq_set_time_info", period_us,
                 TUEVQ_INTVAL_US);
  }
  return 1;
}

int32_t tulo_evq_register_event(tulo_evq_t* evq, const tulo_evq_time_info_t* ti, const tulo_ev_obj_t* ev,
                                const tulo_ev_cidlist_t* cids, tulo_evq_event_id_t* out) {
  static constexpr const char* FN = "tulo_evq_register_event";
  if (evq == nullptr || ti == nullptr || ev == nullptr) {
    EVQ_NULL_LINE();
    return -1;
  }
  const uint32_t type = ti->type & 3u;
  // A zero period would become the divisor in next_due.
  if (type == TUEVQ_TYPE_PERIODIC && ti->period_us == 0) {
    dblog_printf(TAG, DBLOG_ERR, "%s: period_us is 0", FN);
    return -1;
  }
  const bool every = type == TUEVQ_TYPE_EVERY_LOOP || type == TUEVQ_TYPE_ON_WAKE;
  const uint32_t unit = type == TUEVQ_TYPE_EVERY_LOOP ? TUEVQ_UNIT_EVERY_LOOP
                        : type == TUEVQ_TYPE_ON_WAKE  ? TUEVQ_UNIT_WAKE
                                                      : TUEVQ_UNIT_TIMED;
  tulo_evq_unit_t<tulo_evq_ent_t>* u = unit == TUEVQ_UNIT_EVERY_LOOP ? &evq->every_loop
                                       : unit == TUEVQ_UNIT_WAKE     ? &evq->wake_unit
                                                                     : &evq->timed;
  tulo_evq_ent_t* e = unit_take(u);
  if (e == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: unit %u is full. entnum:%u entsize:%u", FN, unit, u->count, u->entsize);
    return -1;
  }
  e->time_info = *ti;
  e->time_info.type = type;
  e->event = *ev;
  // The entry now owns these reservations and releases them when it goes, so the caller must not
  // release its own copy. On a failed registration they remain the caller's.
  if (cids != nullptr) e->cids = *cids;
  // The first run is one period from now; a time given in ti is ignored for periodic entries.
  if (type == TUEVQ_TYPE_PERIODIC) {
    tmv now;
    tmv_get(&now);
    tmv_add_usec(&now, ti->period_us, &e->time_info.time);
  }
  if (every)
    link_tail(u, e);
  else
    link_sorted(u, e);
  // The id is table and index without the generation, so it names this entry only as long as the
  // registration lasts. A one-shot's id is finished once it has run.
  if (out != nullptr) *out = tulo_evq_event_id_t{unit, e->event_id};
  return 1;
}

int32_t tulo_evq_unregister_event(tulo_evq_t* evq, tulo_evq_event_id_t* id) {
  static constexpr const char* FN = "tulo_evq_unregister_event";
  if (evq == nullptr || id == nullptr) {
    EVQ_NULL_LINE();
    return -1;
  }
  tulo_evq_unit_t<tulo_evq_ent_t>* u = nullptr;
  if (id->unit == TUEVQ_UNIT_TIMED) u = &evq->timed;
  if (id->unit == TUEVQ_UNIT_EVERY_LOOP) u = &evq->every_loop;
  if (id->unit == TUEVQ_UNIT_WAKE) u = &evq->wake_unit;
  if (u == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: invalid unit:%u", FN, id->unit);
    return -1;
  }
  if (id->event_id >= TUEVQ_ENT_MAX) {
    dblog_printf(TAG, DBLOG_ERR, "%s: event_id:%u > TUEVQ_ENT_MAX:%u", FN, id->event_id, TUEVQ_ENT_MAX);
    return -1;
  }
  if (id->event_id >= u->entsize) {
    dblog_printf(TAG, DBLOG_ERR, "%s: event_id:%u > entsize:%u", FN, id->event_id, u->entsize);
    return -1;
  }
  tulo_evq_ent_t* e = &u->ent[id->event_id];
  // An entry already free counts as success. Otherwise its boxes return to the pool at once, so a
  // callback that unregisters itself must not use parameters kept there afterwards.
  if (in_use(e)) unit_remove(u, e);
  *id = tulo_evq_event_id_t{};
  return 1;
}

int32_t tulo_evq_register_fd(tulo_evq_t* evq, int32_t fd, uint32_t threaded, const tulo_ev_obj_t* ev,
                             const tulo_ev_cidlist_t* cids, dblog_handler_t* dblog) {
  static constexpr const char* FN = "tulo_evq_register_fd";
  if (evq == nullptr || ev == nullptr) {
    EVQ_NULL_LINE();
    return -1;
  }
  tulo_evq_unit_t<tulo_evq_fd_ent_t>* u = &evq->fd;
  // Tested before the descriptor joins the wait set; it also guarantees that unit_take below finds
  // an entry.
  if (u->count >= u->entsize) {
    dblog_printf(TAG, DBLOG_ERR, "%s: fd unit is full. fd:%d entnum:%u", FN, fd, u->count);
    return -1;
  }
  if (tulo_select_add(evq->select, fd) != 1) return -1;
  tulo_evq_fd_ent_t* e = unit_take(u);
  e->fd = fd;
  e->threaded = threaded != 0 ? 1 : 0;
  e->event = *ev;
  e->dblog = dblog;
  if (e->threaded != 0) {
    auto* r = new (std::nothrow) tulo_evq_runner_t;
    bool started = false;
    if (r != nullptr) {
      try {
        // The thread reads fd and dblog straight away and the event after its first grant, so all
        // three are filled in before this line.
        r->th = std::thread(runner_body, e, r);
        started = true;
      } catch (const std::system_error&) {
      }
    }
    if (!started) {
      dblog_printf(TAG, DBLOG_ERR, "%s:event thread create error ", FN);
      delete r;
      (void)tulo_select_del(evq->select, fd);  // refused only for a descriptor never added
      ent_release(u->pool, e);  // never linked: it stays free
      return -1;
    }
    e->runner = r;
  }
  // Set only once nothing can fail any more, so after an error the reservations still belong to
  // the caller.
  if (cids != nullptr) e->cids = *cids;
  link_tail(u, e);
  return 1;
}

int32_t tulo_evq_unregister_fd(tulo_evq_t* evq, int32_t fd) {
  static constexpr const char* FN = "tulo_evq_unregister_fd";
  if (evq == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: evq is null", FN);
    return -1;
  }
  tulo_evq_unit_t<tulo_evq_fd_ent_t>* u = &evq->fd;
  for (tulo_evq_fd_ent_t* e = u->head; e != nullptr; e = e->next) {
    if (e->fd != fd) continue;
    (void)tulo_select_del(evq->select, fd);  // refused only for a descriptor never added
    // For a threaded descriptor this blocks until a callback in progress has returned.
    unit_remove(u, e);
    return 1;
  }
  dblog_printf(TAG, DBLOG_INFO, "%s: no entry fd:%d entnum:%d", FN, fd, static_cast<int>(u->count));
  return 1;
}

int32_t tulo_evq_set_due(tulo_evq_t* evq, const tulo_evq_event_id_t* id, const tmv* due) {
  if (evq == nullptr || id == nullptr || due == nullptr) {
    EVQ_NULL_LINE();
    return -1;
  }
  tulo_evq_unit_t<tulo_evq_ent_t>* u = &evq->timed;
  if (id->unit != TUEVQ_UNIT_TIMED || id->event_id >= u->entsize) return -1;
  tulo_evq_ent_t* e = &u->ent[id->event_id];
  if (!in_use(e)) return -1;
  // The list is ordered by due time, so the entry has to leave it before the time changes and then
  // be sorted in again.
  unlink(u, e);
  e->time_info.time = *due;
  link_sorted(u, e);
  // Tells run_timed_unit, when called from the timer's own callback, to keep this time. A periodic
  // timer then skips its usual step and a one-shot stays registered for another run.
  e->flags |= TUEVQ_FLAG_RESCHED;
  return 1;
}

int32_t tulo_evq_get_due(const tulo_evq_t* evq, const tulo_evq_event_id_t* id, tmv* due) {
  if (evq == nullptr || id == nullptr || due == nullptr) return -1;
  const tulo_evq_unit_t<tulo_evq_ent_t>* u = &evq->timed;
  if (id->unit != TUEVQ_UNIT_TIMED || id->event_id >= u->entsize) return -1;
  const tulo_evq_ent_t* e = &u->ent[id->event_id];
  // A timer stays linked while its callback runs, so there this yields the time it was run for,
  // unless the callback has already set another.
  if (!in_use(e)) return -1;
  *due = e->time_info.time;
  return 1;
}

void tulo_evq_wake(tulo_evq_t* evq) {
  if (evq == nullptr) return;
  // On the loop's own thread a plain flag is enough: the thread is not asleep and looks at the
  // flag before its next wait.
  if (t_loop_evq == evq) {
    evq->self_wake = 1;
    return;
  }
  // Only the first wake since the loop last cleared the flag signals; further ones merge into it.
  if (evq->wake_armed.exchange(1) == 0) tulo_plat_wake_signal(evq->wake);
}

namespace {

// Microseconds the pass may wait: until the head timer is strictly due, at
// most the interval while every-loop entries exist or the test clock is
// moved by hand; -1 without a limit.
int64_t pass_wait_us(tulo_evq_t* q) {
  // A timer or list callback asked for a wake after this pass had served its on-wake entries, so
  // the next pass must not sleep.
  if (q->self_wake != 0) return 0;
  int64_t w = -1;
  if (q->interval_us != 0 && (q->every_loop.count > 0 || tulo_clock_test_active())) w = q->interval_us;
  if (q->timed.head != nullptr) {
    tmv now;
    tmv_get(&now);
    const tmv& due = q->timed.head->time_info.time;
    // The extra microsecond matches the strict due test: 1000 us before the due time the wait is
    // 1001, so that the timer really runs on waking. An overdue timer gives 0.
    int64_t d = (due.sec - now.sec) * 1000000 + (due.usec - now.usec) + 1;
    if (d < 0) d = 0;
    if (w < 0 || d < w) w = d;
  }
  return w;
}

}  // namespace

int32_t tulo_evq_start_loop(tulo_evq_t* evq) {
  static constexpr const char* FN = "tulo_evq_start_loop";
  if (evq == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "tulo_evq_excute_head_event: evq is null");
    return -1;
  }
  // Put back at the end, so a loop run from inside another queue's callback leaves the outer
  // loop's wakes working.
  tulo_evq_t* const outer = t_loop_evq;
  t_loop_evq = evq;
  // Overwrites any earlier tulo_evq_stop_loop, so a stop counts only once the loop has begun.
  evq->running.store(1);
  const int32_t wake_fd = tulo_plat_wake_fd(evq->wake);
  while (evq->running.load(std::memory_order_relaxed) == 1) {
    evq->passes.fetch_add(1, std::memory_order_relaxed);
    const int64_t wait_us = pass_wait_us(evq);
    int32_t bad = -1;
    int n = tulo_select_wait(evq->select, wait_us, &bad);
    // A negative count takes its reason from errno; a bad descriptor found by an otherwise
    // successful wait is treated as EBADF.
    int err = n < 0 ? errno : bad >= 0 ? EBADF : 0;
    // An interrupted wait is no error: the pass starts over and computes its wait anew.
    if (n < 0 && err == EINTR) continue;
    if (err != 0) {
      // A descriptor closed before it was unregistered makes every wait
      // return at once: the pass still waits its interval and the line is
      // rate-limited.
      if (evq->running.load(std::memory_order_relaxed) == 1 && tulo_ratelimit_period(&evq->select_err_rl, 1)) {
        dblog_printf(TAG, DBLOG_ERR, "%s: select timeout: error[%d][%s]", FN, err, tulo_strerror(err));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(evq->interval_us != 0 ? evq->interval_us : 1000));
    }
    bool woke = false;
    if (n > 0 && tulo_select_ready(evq->select, wake_fd)) {
      // Cleared before the drain: a wake after this point signals again.
      evq->wake_armed.store(0);
      tulo_plat_wake_drain(evq->wake);
      woke = true;
    }
    if (n > 0) run_fd_unit(evq);
    // Kicks of the descriptor callbacks run in this pass, not the next one.
    if (evq->self_wake != 0) woke = true;
    // Cleared before the on-wake entries run, so a wake that they or the timers ask for stays set
    // and makes the next pass follow without waiting.
    evq->self_wake = 0;
    if (woke && evq->wake_unit.count > 0 && !run_list_unit(evq, &evq->wake_unit)) break;
    run_timed_unit(evq);
    if (!run_list_unit(evq, &evq->every_loop)) break;
  }
  t_loop_evq = outer;
  return 1;
}

// Only clears the flag and does not end a wait in progress, so a caller on another thread also
// needs tulo_evq_wake. From a callback, the current entry finishes and the walks then stop.
int32_t tulo_evq_stop_loop(tulo_evq_t* evq) {
  if (evq == nullptr) {
    EVQ_NULL_LINE();
    return -1;
  }
  evq->running.store(0);
  return 1;
}
