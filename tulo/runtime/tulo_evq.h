// Event queue: the main loop of one thread (the controller's tuCtrM). Each
// pass waits in poll() on the registered descriptors and the queue's wake
// descriptor until the earliest timed event is due (without one: until a
// descriptor or a wake; while every-loop events exist or the test clock is
// moved by hand, at most the interval), then runs the events of the
// descriptors that became readable, the wake events when the queue was
// woken, the timed events that are due, and the events that run on every
// pass. Log tag TU_EVQ.
//
// Threads: a queue belongs to the thread that runs its loop. Registration,
// removal and the loop all run there (components register from callbacks
// the loop runs), so the lists take no lock. A callback may register and
// unregister other entries; it must not unregister its own entry while it
// runs. Across threads only `running` (tulo_evq_stop_loop is meant for the
// loop's own thread, a store of 0 from elsewhere is still safe), the pass
// counter and tulo_evq_wake are used.
#pragma once

#include <atomic>
#include <cstdint>

#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tmv.h"
#include "tulo/runtime/tulo_ev.h"
#include "tulo/runtime/tulo_select.h"
#include "tulo/runtime/tulo_util.h"

constexpr uint32_t TUEVQ_ENT_MAX = 256;     // entries of one unit at most
constexpr uint32_t TUEVQ_INTVAL_US = 1000;  // the controller's interval, the smallest useful period

// tulo_evq_time_info_t.type, bits 0-1
enum : uint32_t {
  TUEVQ_TYPE_ONESHOT = 0,     // once at `time`
  TUEVQ_TYPE_PERIODIC = 1,    // every period_us, first due period_us after registration
  TUEVQ_TYPE_EVERY_LOOP = 2,  // on every pass
  TUEVQ_TYPE_ON_WAKE = 3,     // on every pass after tulo_evq_wake
};

// tulo_evq_event_id_t.unit; 0 stands for no registration.
enum : uint32_t {
  TUEVQ_UNIT_NONE = 0,
  TUEVQ_UNIT_TIMED = 1,
  TUEVQ_UNIT_EVERY_LOOP = 2,
  TUEVQ_UNIT_WAKE = 3,
};

constexpr uint8_t TUEVQ_FLAG_IN_USE = 0x01;
constexpr uint8_t TUEVQ_FLAG_RESCHED = 0x02;  // given a due time by tulo_evq_set_due while it ran

struct tulo_evq_time_info_t {
  uint32_t type;
  tmv time;  // absolute due time on the library clock
  uint32_t period_us;
};

// A timed or every-loop entry.
struct tulo_evq_ent_t {
  uint8_t flags;
  uint32_t event_id;  // its index in the array, kept for the entry's life
  uint32_t gen;       // bumped at every take: tells a walk its entry was replaced
  tulo_evq_time_info_t time_info;
  tulo_ev_obj_t event;
  tulo_ev_cidlist_t cids;
  tulo_evq_ent_t* prev;  // toward the head
  tulo_evq_ent_t* next;  // toward the tail
};

struct tulo_evq_runner_t;  // the tuEvFD thread of a threaded descriptor entry

struct tulo_evq_fd_ent_t {
  uint8_t flags;
  int32_t fd;
  uint32_t gen;
  uint32_t threaded;
  tulo_evq_runner_t* runner;  // threaded entries only
  tulo_ev_obj_t event;
  tulo_ev_cidlist_t cids;
  tulo_evq_fd_ent_t* prev;
  tulo_evq_fd_ent_t* next;
  dblog_handler_t* dblog;  // the handler the runner registers with
};

template <typename Ent>
struct tulo_evq_unit_t {
  Ent* ent;         // entsize entries
  uint32_t cursor;  // the entry the next registration takes
  Ent* head;
  Ent* tail;
  uint32_t count;  // entries in use
  uint32_t entsize;
  tulo_ev_t* pool;  // releases the entries' comp-id lists
};

struct tulo_plat_wake;

struct tulo_evq_t {
  std::atomic<uint32_t> running;
  uint32_t interval_us;
  tulo_evq_unit_t<tulo_evq_ent_t> timed;  // sorted by due time, earliest first
  tulo_evq_unit_t<tulo_evq_ent_t> every_loop;
  tulo_evq_unit_t<tulo_evq_ent_t> wake_unit;
  tulo_evq_unit_t<tulo_evq_fd_ent_t> fd;
  tulo_select_t* select;  // poll set with the wake descriptor, and the interval
  tulo_plat_wake* wake;
  std::atomic<uint32_t> wake_armed;  // signalled and not yet taken by a pass
  uint32_t self_wake;                // woken from the loop's own thread
  std::atomic<uint64_t> passes;      // passes of the loop so far
  tulo_ratelimit_t select_err_rl;
  tmv last_now;  // the timed pass's last reading; zero before the first
  tulo_ratelimit_t clock_back_rl;
};

// The handle of a timed or every-loop registration; zeroed: none.
struct tulo_evq_event_id_t {
  uint32_t unit;
  uint32_t event_id;
};

// Results: 1 success, -1 failure unless said.

// entsize above 256 is lowered to 256 (0 is refused). The pool releases
// the comp-id lists that registrations hand over.
[[nodiscard]] int32_t tulo_evq_init(tulo_ev_t* pool, uint32_t entsize, uint32_t interval_us, tulo_evq_t** out);
// Releases every entry still registered (runner threads are joined).
int32_t tulo_evq_fin(tulo_evq_t* evq);

// tm may be null (a periodic or every-loop event needs none). Returns 1.
int32_t tulo_evq_set_time_info(tulo_evq_time_info_t* ti, uint32_t type, const tmv* tm, uint32_t period_us);
// Type 2 goes to the every-loop unit, type 3 to the wake unit, the others
// to the timed unit. The
// entry takes over `cids` (or an empty list) and releases it when cleared.
// -1 for a null queue or record, a full unit, or a periodic of period 0;
// nothing is taken then (the caller keeps its cids).
[[nodiscard]] int32_t tulo_evq_register_event(tulo_evq_t* evq, const tulo_evq_time_info_t* ti, const tulo_ev_obj_t* ev,
                                              const tulo_ev_cidlist_t* cids, tulo_evq_event_id_t* out);
// Zeroes the handle. -1 for unit 0, a bad id or a null queue; 1 also when
// the entry was no longer registered (a one-shot that ran).
[[nodiscard]] int32_t tulo_evq_unregister_event(tulo_evq_t* evq, tulo_evq_event_id_t* id);

// threaded 1 runs the event on its own tuEvFD thread, one pass per ready
// report (no library caller asks for it). -1 for a full unit, a descriptor
// the select registry refuses, or a runner that cannot start.
[[nodiscard]] int32_t tulo_evq_register_fd(tulo_evq_t* evq, int32_t fd, uint32_t threaded, const tulo_ev_obj_t* ev,
                                           const tulo_ev_cidlist_t* cids, dblog_handler_t* dblog);
// Removes the first entry of fd; 1 with a "no entry" line when none.
[[nodiscard]] int32_t tulo_evq_unregister_fd(tulo_evq_t* evq, int32_t fd);

// Moves a registered timed entry to a new due time (a periodic one goes on
// every period from there). Called by the entry's own callback, the new
// time replaces the periodic step; one earlier than the pass's clock
// reading runs on a later pass. -1 for a bad handle or an entry no longer
// registered.
[[nodiscard]] int32_t tulo_evq_set_due(tulo_evq_t* evq, const tulo_evq_event_id_t* id, const tmv* due);
// The due time of a registered timed entry: 1, or -1 for a bad handle or
// an entry no longer registered.
[[nodiscard]] int32_t tulo_evq_get_due(const tulo_evq_t* evq, const tulo_evq_event_id_t* id, tmv* due);
// Ends the loop's wait; the next pass runs the wake unit. Any thread; on the
// loop's own thread it costs no system call.
void tulo_evq_wake(tulo_evq_t* evq);

// Runs passes on the calling thread until stopped; returns 1.
[[nodiscard]] int32_t tulo_evq_start_loop(tulo_evq_t* evq);
// The loop returns after the callback in progress; nothing else of that
// pass runs. Returns 1.
[[nodiscard]] int32_t tulo_evq_stop_loop(tulo_evq_t* evq);
