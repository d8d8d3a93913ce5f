// label: threads
#include "tulo/runtime/tulo_evq.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/dblog_capture.h"
#include "support/fds.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// An event that records its name into a shared list, runs an optional
// action and returns `result`.
struct Probe {
  // Events keep a raw pointer to the probe, so it must stay in place while it is registered. A
  // null log turns recording off.
  explicit Probe(std::vector<std::string>* l = nullptr, std::string n = "") : log(l), name(std::move(n)) {}
  std::vector<std::string>* log;
  std::string name;
  int32_t result = 1;
  int runs = 0;
  std::function<void()> action;
};

// Counts and logs before the action runs, so an action sees its own run already included in runs.
int32_t probe_cb(tulo_ev_obj_t* ev) {
  auto* p = static_cast<Probe*>(ev->module.ptr);
  p->runs++;
  if (p->log != nullptr) p->log->push_back(p->name);
  if (p->action) p->action();
  return p->result;
}

tulo_ev_obj_t probe_event(Probe* p) {
  tulo_ev_obj_t ev{};
  tulo_obj_t module{p, sizeof(Probe)};
  tulo_obj_t none{nullptr, 0};
  tulo_ev_set_event(&ev, probe_cb, &module, &none);
  return ev;
}

// Stops the loop after a number of passes, or at a wall-clock guard.
struct Stopper {
  // With a done condition the pass count is not used at all; otherwise n passes are made.
  Stopper(tulo_evq_t* q, int n, std::function<bool()> d = {}) : evq(q), passes(n), done(std::move(d)) {}
  tulo_evq_t* evq;
  int passes;
  std::function<bool()> done;  // optional: stop as soon as this holds
  // Steady time, so shifting or freezing the test clock does not move the guard.
  std::chrono::steady_clock::time_point guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
};

int32_t stopper_cb(tulo_ev_obj_t* ev) {
  auto* s = static_cast<Stopper*>(ev->module.ptr);
  bool stop = s->done ? s->done() : --s->passes <= 0;
  // The guard makes a condition that never comes true end in failed expectations instead of a hung
  // test.
  if (stop || std::chrono::steady_clock::now() > s->guard) {
    EXPECT_EQ(tulo_evq_stop_loop(s->evq), 1);
  }
  return 1;
}

// Signed distance from a to b. From 10 s 900000 us to 12 s 100000 us it is 2000000 - 800000 =
// 1200000.
int64_t usec_between(const tmv& a, const tmv& b) { return (b.sec - a.sec) * 1000000 + (b.usec - a.usec); }

// Gives each test a pool, a queue on top of it and a log shared by its probes. Callbacks run
// inside start_loop on the test's thread, except for descriptors registered as threaded.
class Evq : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(tulo_ev_init(&pool_), 1);
    ASSERT_EQ(tulo_evq_init(pool_, TUEVQ_ENT_MAX, TUEVQ_INTVAL_US, &q_), 1);
  }
  void TearDown() override {
    // A test that ends the queue itself sets q_ to null. The queue goes before the pool because
    // its entries give their boxes back to it.
    if (q_ != nullptr) tulo_evq_fin(q_);
    tulo_ev_fin(pool_);
    // The clock's shift and freeze outlive the fixture object, so they are undone for the next
    // test.
    tulo_clock_test_reset();
  }

  // Registers a probe without pool boxes. A failure is reported with EXPECT because ASSERT cannot
  // be used in a function that returns a value.
  tulo_evq_event_id_t add(Probe* p, uint32_t type, uint32_t period_us = 0, const tmv* at = nullptr) {
    tulo_evq_time_info_t ti;
    tulo_evq_set_time_info(&ti, type, at, period_us);
    tulo_ev_obj_t ev = probe_event(p);
    tulo_evq_event_id_t id{};
    EXPECT_EQ(tulo_evq_register_event(q_, &ti, &ev, nullptr, &id), 1);
    return id;
  }
  // Runs whole passes of the loop; the stopper is the last every-loop entry.
  void run(Stopper s) {
    // Takes one free every-loop entry for the time of the call. That entry also keeps passes
    // short, since a pass without every-loop entries waits for the next timer.
    tulo_evq_time_info_t ti;
    tulo_evq_set_time_info(&ti, TUEVQ_TYPE_EVERY_LOOP, nullptr, 0);
    tulo_ev_obj_t ev{};
    tulo_obj_t module{&s, sizeof s};
    tulo_obj_t none{nullptr, 0};
    tulo_ev_set_event(&ev, stopper_cb, &module, &none);
    tulo_evq_event_id_t id{};
    ASSERT_EQ(tulo_evq_register_event(q_, &ti, &ev, nullptr, &id), 1);
    EXPECT_EQ(tulo_evq_start_loop(q_), 1);
    // The event points at the parameter s, so it has to go before this function returns.
    EXPECT_EQ(tulo_evq_unregister_event(q_, &id), 1);
  }
  void run_passes(int n) { run(Stopper(q_, n)); }
  // Looks up the slot without checking that it is live, so a test can also inspect the slot of an
  // entry that has already run.
  tulo_evq_ent_t& timed(const tulo_evq_event_id_t& id) { return q_->timed.ent[id.event_id]; }

  tulo_ev_t* pool_ = nullptr;
  tulo_evq_t* q_ = nullptr;
  std::vector<std::string> log_;
};

TEST_F(Evq, MissedPeriodsAreSkippedAndThePhaseKept) {
  tulo_clock_test_freeze();  // only the shifts pass between the passes
  Probe p(&log_, "p");
  tulo_evq_event_id_t id = add(&p, TUEVQ_TYPE_PERIODIC, 1000000);
  // A copy, because the entry's due time is rewritten when it runs.
  const tmv first_due = timed(id).time_info.time;
  tulo_clock_test_shift(3500000);  // the first due time missed by 2.5 s
  run_passes(1);
  EXPECT_EQ(p.runs, 1) << "missed periods never run in a burst";
  EXPECT_EQ(usec_between(first_due, timed(id).time_info.time), 3000000) << "three periods after the old due time";
  // Counted from registration the clock is now at 3.9 s and the entry is due at 4 s, so it must
  // not run. The next 0.2 s bring the clock to 4.1 s.
  tulo_clock_test_shift(400000);
  run_passes(1);
  EXPECT_EQ(p.runs, 1);
  tulo_clock_test_shift(200000);
  run_passes(1);
  EXPECT_EQ(p.runs, 2);
  EXPECT_EQ(usec_between(first_due, timed(id).time_info.time), 4000000);
}

// A clock that steps back (an hour ahead, then back) moves every due time
// back with it: the timers go on at once instead of an hour later, and a
// one-shot keeps its distance.
TEST_F(Evq, ClockSteppingBackMovesTheDueTimesWithIt) {
  Probe p(&log_, "p"), once(&log_, "once");
  tulo_evq_event_id_t id = add(&p, TUEVQ_TYPE_PERIODIC, 1000000);
  tmv at;
  tmv_get(&at);
  // Due in 5 s, so the first pass runs neither timer and the jump of an hour makes both due.
  tmv_add_usec(&at, 5000000, &at);
  tulo_evq_event_id_t oid = add(&once, TUEVQ_TYPE_ONESHOT, 0, &at);
  run_passes(1);
  const int64_t hour = 3600LL * 1000000;
  tulo_clock_test_shift(hour);
  run_passes(1);
  EXPECT_EQ(p.runs, 1);
  EXPECT_EQ(once.runs, 1) << "the jump ahead made the one-shot due";
  // The periodic entry was rescheduled during the hour ahead. Left alone, its due time would now
  // be about an hour away.
  tulo_clock_test_shift(-hour);
  DblogCapture cap;
  run_passes(1);
  EXPECT_EQ(p.runs, 1);
  tmv now;
  tmv_get(&now);
  const int64_t ahead = usec_between(now, timed(id).time_info.time);
  EXPECT_GT(ahead, 0);
  EXPECT_LE(ahead, 1000000) << "due within one period, not an hour ahead";
  // Real time goes on between the two passes, so the step measured is slightly less than the 3600
  // s shifted.
  EXPECT_TRUE(cap.has("clock went back 3599.")) << "logged";
  // The due time is at most 1 s ahead, so 1.1 s is sure to reach it.
  tulo_clock_test_shift(1100000);
  run_passes(1);
  EXPECT_EQ(p.runs, 2);
  (void)oid;
}

TEST_F(Evq, PeriodicsOfOneMillisecondKeepRegistrationOrder) {
  // On a frozen clock the two share their phase exactly, so the wall time
  // a pass takes can never fall between their due times.
  tulo_clock_test_freeze();
  Probe a(&log_, "a"), b(&log_, "b");
  tulo_evq_event_id_t ha = add(&a, TUEVQ_TYPE_PERIODIC, 1000);
  tulo_evq_event_id_t hb = add(&b, TUEVQ_TYPE_PERIODIC, 1000);
  // The order check below means nothing unless both due times are equal, so this is asserted
  // first.
  ASSERT_EQ(usec_between(timed(ha).time_info.time, timed(hb).time_info.time), 0);
  for (int pass = 0; pass < 5; pass++) {
    // 2.5 ms cover at least two periods, yet each probe runs once per pass. Both are rescheduled
    // each time, and the tie must still resolve to a before b.
    tulo_clock_test_shift(2500);
    run_passes(1);
  }
  EXPECT_THAT(log_, ElementsAre("a", "b", "a", "b", "a", "b", "a", "b", "a", "b"));
}

TEST_F(Evq, OneShotsRunByDueTimeThenEqualTimesInRegistrationOrder) {
  tmv now;
  tmv_get(&now);
  tmv t1, t2, t3;
  // The due times derive from one reading of the clock, so the two entries given t1 are exactly
  // equal.
  tmv_add_usec(&now, 1000, &t1);
  tmv_add_usec(&now, 2000, &t2);
  tmv_add_usec(&now, 3000, &t3);
  Probe c(&log_, "3"), a(&log_, "1"), b(&log_, "2"), a2(&log_, "1'");
  add(&c, TUEVQ_TYPE_ONESHOT, 0, &t3);
  add(&a, TUEVQ_TYPE_ONESHOT, 0, &t1);
  add(&b, TUEVQ_TYPE_ONESHOT, 0, &t2);
  add(&a2, TUEVQ_TYPE_ONESHOT, 0, &t1);
  // 10 ms put all four due times in the past, so a single pass has to sort them out.
  tulo_clock_test_shift(10000);
  run_passes(1);
  EXPECT_THAT(log_, ElementsAre("1", "1'", "2", "3"));
  EXPECT_EQ(q_->timed.count, 0u);
}

TEST_F(Evq, OneShotInThePastRunsOnTheNextPassAndFreesItsEntry) {
  tmv now, past;
  tmv_get(&now);
  tmv_sub_usec(&now, 5000, &past);
  tulo_ev_cidlist_t cids{};
  void* area = nullptr;
  ASSERT_EQ(tulo_ev_pbuf_reserve(pool_, 100, &cids, &area), 1);
  Probe p(&log_, "p");
  tulo_evq_time_info_t ti;
  tulo_evq_set_time_info(&ti, TUEVQ_TYPE_ONESHOT, &past, 0);
  tulo_ev_obj_t ev = probe_event(&p);
  tulo_evq_event_id_t id{};
  // The entry takes over the 3 boxes behind cids and gives them back when it is cleared.
  ASSERT_EQ(tulo_evq_register_event(q_, &ti, &ev, &cids, &id), 1);
  EXPECT_EQ(id.unit, TUEVQ_UNIT_TIMED);
  run_passes(1);
  EXPECT_EQ(p.runs, 1);
  EXPECT_EQ(q_->timed.count, 0u);
  // Flags of 0 mark the slot as free.
  EXPECT_EQ(timed(id).flags, 0);
  EXPECT_EQ(timed(id).event_id, id.event_id) << "the slot keeps its id";
  EXPECT_EQ(pool_->reserved, 0u) << "the entry's pool boxes went with it";
  run_passes(2);
  EXPECT_EQ(p.runs, 1);
  // Unregistering after the entry has run still succeeds and zeroes the handle, so a caller need
  // not track whether its one-shot has fired. The zeroed handle is then an error.
  EXPECT_EQ(tulo_evq_unregister_event(q_, &id), 1) << "a handle of an entry that ran";
  EXPECT_EQ(id.unit, 0u);
  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_evq_unregister_event(q_, &id), -1) << "a zeroed handle";
  testing::internal::GetCapturedStderr();
}

TEST_F(Evq, FailedTimedCallbackCountsAsRun) {
  tmv now, past;
  tmv_get(&now);
  tmv_sub_usec(&now, 1000, &past);
  Probe once(&log_, "once"), per(&log_, "per"), every(&log_, "every");
  once.result = -1;
  per.result = -1;
  add(&once, TUEVQ_TYPE_ONESHOT, 0, &past);
  add(&per, TUEVQ_TYPE_PERIODIC, 1000);
  add(&every, TUEVQ_TYPE_EVERY_LOOP);
  // After 5 ms both timers are due: the one-shot since before registration, the periodic since its
  // first millisecond. That gives the order once, per, every.
  tulo_clock_test_shift(5000);
  testing::internal::CaptureStderr();
  run_passes(1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log_, ElementsAre("once", "per", "every")) << "each ran once and the pass went on";
  EXPECT_THAT(err, HasSubstr("tulo_evq_unit_excute_event: error"));
  EXPECT_THAT(err, HasSubstr("tulo_evq_excute_head_event: error"));
  // A failure must not keep the one-shot in the queue, or it would run again on the next pass.
  EXPECT_EQ(q_->timed.count, 1u) << "the one-shot is cleared, the periodic rescheduled";
  tulo_clock_test_shift(5000);
  testing::internal::CaptureStderr();
  run_passes(1);
  // Ends the capture and drops the error lines that the failing periodic is expected to print.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(per.runs, 2);
  EXPECT_EQ(once.runs, 1);
}

TEST_F(Evq, ShortPeriodIsAcceptedWithAWarningAndRunsOncePerPass) {
  Probe p(&log_, "p");
  testing::internal::CaptureStderr();
  add(&p, TUEVQ_TYPE_PERIODIC, 500);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("tulo_evq_set_time_info: period_us(500) < TUEVQ_INTVAL_US(1000)"));
  // 10 ms hold 20 periods of 500 us, which still make one run.
  tulo_clock_test_shift(10000);
  run_passes(1);
  EXPECT_EQ(p.runs, 1);
  // No shift is needed here: the pass's own wait of 1 ms is longer than the period.
  run_passes(1);
  EXPECT_EQ(p.runs, 2);

  Probe zero(&log_, "zero");
  tulo_evq_time_info_t ti;
  testing::internal::CaptureStderr();
  tulo_evq_set_time_info(&ti, TUEVQ_TYPE_PERIODIC, nullptr, 0);
  tulo_ev_obj_t ev = probe_event(&zero);
  // Setting the time info reports nothing back to the caller; the refusal comes from the
  // registration.
  EXPECT_EQ(tulo_evq_register_event(q_, &ti, &ev, nullptr, nullptr), -1) << "a period of 0 would never end a pass";
  testing::internal::GetCapturedStderr();
}

TEST_F(Evq, FullUnitRefusesTheNextRegistration) {
  struct Case {
    const char* what;
    uint32_t type;
  };
  for (const Case& c : {Case{"timed", TUEVQ_TYPE_PERIODIC}, Case{"every loop", TUEVQ_TYPE_EVERY_LOOP}}) {
    SCOPED_TRACE(c.what);
    // Sized once at the start, so the pointers held by the events stay valid. One probe is spare
    // for the registration that must fail.
    std::vector<Probe> probes(TUEVQ_ENT_MAX + 1);
    std::vector<tulo_evq_event_id_t> ids;
    for (uint32_t i = 0; i < TUEVQ_ENT_MAX; i++) ids.push_back(add(&probes[i], c.type, 1000000));
    tulo_evq_time_info_t ti;
    tulo_evq_set_time_info(&ti, c.type, nullptr, 1000000);
    tulo_ev_obj_t ev = probe_event(&probes[TUEVQ_ENT_MAX]);
    tulo_evq_event_id_t extra{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(tulo_evq_register_event(q_, &ti, &ev, nullptr, &extra), -1);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("is full"));
    // A refused registration leaves the handle as it was, here zeroed.
    EXPECT_EQ(extra.unit, 0u);
    const tulo_evq_unit_t<tulo_evq_ent_t>& u = c.type == TUEVQ_TYPE_EVERY_LOOP ? q_->every_loop : q_->timed;
    EXPECT_EQ(u.count, TUEVQ_ENT_MAX);
    for (uint32_t i = 0; i < TUEVQ_ENT_MAX; i++) {
      ASSERT_EQ(u.ent[ids[i].event_id].event.module.ptr, &probes[i]) << "no live entry was overwritten";
    }
    // A freed slot is found again, wherever the cursor stands.
    tulo_evq_event_id_t freed = ids[17];
    // Unregistering zeroes ids[17], so its old slot number was copied to freed beforehand.
    ASSERT_EQ(tulo_evq_unregister_event(q_, &ids[17]), 1);
    ASSERT_EQ(tulo_evq_register_event(q_, &ti, &ev, nullptr, &extra), 1);
    // It is the one free slot in a full unit, so the search has to come back to it.
    EXPECT_EQ(extra.event_id, freed.event_id);
    for (uint32_t i = 0; i < ids.size(); i++) {
      // Its handle is zeroed, and unregistering it again would return -1.
      if (i == 17) continue;  // unregistered above
      EXPECT_EQ(tulo_evq_unregister_event(q_, &ids[i]), 1);
    }
    EXPECT_EQ(tulo_evq_unregister_event(q_, &extra), 1);
    EXPECT_EQ(u.count, 0u);
  }
}

TEST_F(Evq, FullDescriptorUnitRefusesTheNextDescriptor) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
  Probe p(&log_, "p");
  tulo_ev_obj_t ev = probe_event(&p);
  // One descriptor may be registered many times and each registration takes an entry, so a single
  // socket pair fills the unit.
  for (uint32_t i = 0; i < TUEVQ_ENT_MAX; i++) ASSERT_EQ(tulo_evq_register_fd(q_, sv[0], 0, &ev, nullptr, nullptr), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_evq_register_fd(q_, sv[0], 0, &ev, nullptr, nullptr), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("fd unit is full"));
  EXPECT_EQ(q_->fd.count, TUEVQ_ENT_MAX);
  EXPECT_EQ(q_->select->num_fd, static_cast<int32_t>(TUEVQ_ENT_MAX)) << "the select set did not grow";
  // The queue goes before the sockets are closed, so it does not keep closed descriptors. The null
  // pointer stops TearDown from ending it twice.
  tulo_evq_fin(q_);
  q_ = nullptr;
  close(sv[0]);
  close(sv[1]);
}

TEST_F(Evq, StopFromADescriptorCallbackEndsThePass) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
  Probe reader(&log_, "fd");
  // Takes the datagram and then stops the loop from inside the descriptor step, before the timed
  // and every-loop steps.
  reader.action = [&] {
    char b[8];
    EXPECT_EQ(recv(sv[0], b, sizeof b, 0), 1);
    EXPECT_EQ(tulo_evq_stop_loop(q_), 1);
  };
  Probe later_fd(&log_, "fd2"), due(&log_, "timed"), every(&log_, "every");
  tulo_ev_obj_t ev = probe_event(&reader);
  ASSERT_EQ(tulo_evq_register_fd(q_, sv[0], 0, &ev, nullptr, nullptr), 1);
  tulo_ev_obj_t ev2 = probe_event(&later_fd);
  // Second entry on the same descriptor: the one datagram makes both ready, so a stop that was
  // checked only between steps would still run this one.
  ASSERT_EQ(tulo_evq_register_fd(q_, sv[0], 0, &ev2, nullptr, nullptr), 1);
  tmv now, past;
  tmv_get(&now);
  tmv_sub_usec(&now, 1000, &past);
  add(&due, TUEVQ_TYPE_ONESHOT, 0, &past);
  add(&every, TUEVQ_TYPE_EVERY_LOOP);
  ASSERT_EQ(send(sv[1], "x", 1, 0), 1);
  // Called directly, without a stopper, so the reader's stop is what ends the loop.
  EXPECT_EQ(tulo_evq_start_loop(q_), 1);
  EXPECT_THAT(log_, ElementsAre("fd")) << "nothing after the stopping callback ran";
  // Removes by descriptor number, one entry per call, so the second registration stays at the head
  // of the list.
  EXPECT_EQ(tulo_evq_unregister_fd(q_, sv[0]), 1);
  EXPECT_EQ(q_->fd.head->event.module.ptr, &later_fd) << "the first entry of the descriptor went";
  close(sv[0]);
  close(sv[1]);
}

TEST_F(Evq, UnregisteringAnUnknownDescriptorChangesNothing) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
  testing::internal::CaptureStderr();
  // An unknown descriptor is logged but counts as success.
  EXPECT_EQ(tulo_evq_unregister_fd(q_, sv[0]), 1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("tulo_evq_unregister_fd: no entry fd:" + std::to_string(sv[0]) + " entnum:0"));
  Probe p(&log_, "p");
  tulo_ev_obj_t ev = probe_event(&p);
  ASSERT_EQ(tulo_evq_register_fd(q_, sv[0], 0, &ev, nullptr, nullptr), 1);
  testing::internal::CaptureStderr();
  // With one other descriptor registered, a removal that did not check for a match would take
  // sv[0] out of the select set or lower its count.
  EXPECT_EQ(tulo_evq_unregister_fd(q_, sv[1]), 1);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(tulo_select_has(q_->select, sv[0]));
  EXPECT_EQ(q_->select->num_fd, 1);
  EXPECT_EQ(q_->fd.count, 1u);
  close(sv[0]);
  close(sv[1]);
}

TEST_F(Evq, EveryLoopCallbackMayUnregisterAnotherEntry) {
  Probe a(&log_, "a"), b(&log_, "b"), c(&log_, "c");
  add(&a, TUEVQ_TYPE_EVERY_LOOP);
  tulo_evq_event_id_t hb = add(&b, TUEVQ_TYPE_EVERY_LOOP);
  add(&c, TUEVQ_TYPE_EVERY_LOOP);
  // Removes the entry that comes next while the unit is being walked. The walk must neither run b
  // nor lose c.
  a.action = [&] {
    // Unregistering zeroes hb, so the second pass does not try it again.
    if (hb.unit != 0) {
      EXPECT_EQ(tulo_evq_unregister_event(q_, &hb), 1);
    }
  };
  run_passes(2);
  EXPECT_THAT(log_, ElementsAre("a", "c", "a", "c"));
}

TEST_F(Evq, FinReleasesTheEntriesStillRegistered) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
  Probe p(&log_, "p");
  tulo_ev_obj_t ev = probe_event(&p);
  // 99 is not a queue type; it selects the descriptor branch below, so that the timed, every-loop
  // and descriptor units hold one entry each.
  for (uint32_t type : {uint32_t{TUEVQ_TYPE_PERIODIC}, uint32_t{TUEVQ_TYPE_EVERY_LOOP}, 99u}) {
    tulo_ev_cidlist_t cids{};
    void* area = nullptr;
    ASSERT_EQ(tulo_ev_pbuf_reserve(pool_, 64, &cids, &area), 1);
    if (type == 99u) {
      ASSERT_EQ(tulo_evq_register_fd(q_, sv[0], 0, &ev, &cids, nullptr), 1);
    } else {
      tulo_evq_time_info_t ti;
      tulo_evq_set_time_info(&ti, type, nullptr, 1000000);
      ASSERT_EQ(tulo_evq_register_event(q_, &ti, &ev, &cids, nullptr), 1);
    }
  }
  // 64 bytes take 2 boxes, and three entries make 6.
  EXPECT_EQ(pool_->reserved, 6u);
  EXPECT_EQ(tulo_evq_fin(q_), 1);
  q_ = nullptr;
  EXPECT_EQ(pool_->reserved, 0u);
  close(sv[0]);
  close(sv[1]);
}

// Linux select() rewrites its time-out and fails at once on a descriptor
// closed before it was unregistered: either way a pass must still wait its
// interval. The bound is from below only (a sleep is never shorter).
TEST_F(Evq, EveryPassWaitsItsInterval) {
  struct Case {
    const char* what;
    bool closed_fd;
  };
  for (const Case& c : {Case{"no descriptor", false}, Case{"descriptor closed while registered", true}}) {
    SCOPED_TRACE(c.what);
    int sv[2] = {-1, -1};
    Probe p(&log_, "p");
    testing::internal::CaptureStderr();  // its file first: the closed number stays unused
    if (c.closed_fd) {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
      tulo_ev_obj_t ev = probe_event(&p);
      ASSERT_EQ(tulo_evq_register_fd(q_, sv[0], 0, &ev, nullptr, nullptr), 1);
      // Closed on purpose while still registered, so select() fails on each pass with bad
      // descriptor, errno 9 on Linux.
      close(sv[0]);
    }
    const int passes = 40;
    auto t0 = std::chrono::steady_clock::now();
    run_passes(passes);
    auto spent = std::chrono::steady_clock::now() - t0;
    std::string err = testing::internal::GetCapturedStderr();
    // 40 passes of 1000 us take at least 40 ms. A pass that skipped its wait after the failure
    // would finish far sooner.
    EXPECT_GE(spent, std::chrono::microseconds(passes * TUEVQ_INTVAL_US));
    if (c.closed_fd) {
      size_t lines = 0;
      for (size_t at = err.find("select timeout: error[9]"); at != std::string::npos;
           at = err.find("select timeout: error[9]", at + 1))
        lines++;
      EXPECT_GE(lines, 1u);
      // 40 failing passes may write two lines at most, so a bad descriptor cannot flood the log.
      EXPECT_LE(lines, 2u) << "rate-limited";
      EXPECT_EQ(p.runs, 0);
      // Unregistering goes by number and works although the descriptor is closed.
      EXPECT_EQ(tulo_evq_unregister_fd(q_, sv[0]), 1);
      close(sv[1]);
    }
  }
}

// Without every-loop entries a pass waits until the head timer is due: a
// one-shot 150 ms ahead is reached in a pass or two, not 150 (the count is
// the queue's own, no duration is compared).
TEST_F(Evq, PassWaitsUntilTheEarliestDueTimer) {
  Probe stop(&log_, "stop");
  stop.action = [&] { EXPECT_EQ(tulo_evq_stop_loop(q_), 1); };
  tmv now, at;
  tmv_get(&now);
  tmv_add_usec(&now, 150000, &at);
  add(&stop, TUEVQ_TYPE_ONESHOT, 0, &at);
  // A second timer 10 s ahead shows that the wait follows the earliest due time and not the last
  // one registered.
  Probe later(&log_, "later");
  tmv_add_usec(&now, 10000000, &at);
  add(&later, TUEVQ_TYPE_ONESHOT, 0, &at);
  const uint64_t before = q_->passes.load();
  // Started without run(), whose stopper is an every-loop entry and would cut the wait down to one
  // interval per pass.
  EXPECT_EQ(tulo_evq_start_loop(q_), 1);
  EXPECT_EQ(stop.runs, 1);
  EXPECT_EQ(later.runs, 0);
  EXPECT_LE(q_->passes.load() - before, 3u);
}

// A wake from another thread ends a wait that has no time limit and runs
// the wake unit once; a wake by a descriptor callback on the loop's own
// thread runs it in the same pass, without a system call. Wake events do
// not run on other passes.
TEST_F(Evq, WakeRunsTheWakeUnit) {
  Probe on_wake(&log_, "wake");
  // Atomic because the other thread polls it. The two pass numbers are touched on the loop's
  // thread alone.
  std::atomic<int> wakes{0};
  uint64_t fd_pass = 0, wake_pass = 0;
  on_wake.action = [&] {
    // The first wake comes from the other thread, the second from the descriptor callback, which
    // also ends the test.
    if (++wakes == 2) {
      wake_pass = q_->passes.load();
      EXPECT_EQ(tulo_evq_stop_loop(q_), 1);
    }
  };
  tulo_evq_event_id_t wid = add(&on_wake, TUEVQ_TYPE_ON_WAKE);
  EXPECT_EQ(wid.unit, TUEVQ_UNIT_WAKE);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
  Probe reader(&log_, "fd");
  reader.action = [&] {
    char b[8];
    EXPECT_EQ(recv(sv[0], b, sizeof b, 0), 1);
    fd_pass = q_->passes.load();
    tulo_evq_wake(q_);  // own thread
  };
  tulo_ev_obj_t ev = probe_event(&reader);
  ASSERT_EQ(tulo_evq_register_fd(q_, sv[0], 0, &ev, nullptr, nullptr), 1);
  // Nothing timed or every-loop is registered, so the loop would wait without limit until this
  // thread acts.
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tulo_evq_wake(q_);
    while (wakes.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Sent after the first wake has run; otherwise the two wakes could fall into one pass and the
    // log order would not be fixed.
    ASSERT_EQ(send(sv[1], "x", 1, 0), 1);
  });
  const uint64_t before = q_->passes.load();
  EXPECT_EQ(tulo_evq_start_loop(q_), 1);
  // Joined before the sockets are closed, since the thread still uses sv[1].
  other.join();
  EXPECT_THAT(log_, ElementsAre("wake", "fd", "wake"));
  EXPECT_EQ(wake_pass, fd_pass) << "the descriptor callback's wake waits for no further pass";
  // A handful of passes shows that the loop slept and did not poll for the wake.
  EXPECT_LE(q_->passes.load() - before, 5u);
  EXPECT_EQ(tulo_evq_unregister_event(q_, &wid), 1);
  EXPECT_EQ(tulo_evq_unregister_fd(q_, sv[0]), 1);
  close(sv[0]);
  close(sv[1]);
}

// A periodic callback that sets its own next due time keeps it in place of
// the periodic step; a time already past runs on a later pass, never twice
// in one. Another entry can be moved from outside its callback.
TEST_F(Evq, SetDueMovesATimedEntry) {
  tulo_clock_test_freeze();
  Probe p(&log_, "p");
  tulo_evq_event_id_t id{};
  tmv want{};
  // Captures id by reference, because the id is known only after the registration below.
  p.action = [&] {
    tmv now;
    tmv_get(&now);
    tmv_add_usec(&now, 100000, &want);
    // Second run: asks for a time one second ago. If the queue looked at the entry again in the
    // same pass, it would run without end.
    if (p.runs == 2) want = tmv{now.sec - 1, now.usec};
    EXPECT_EQ(tulo_evq_set_due(q_, &id, &want), 1);
  };
  id = add(&p, TUEVQ_TYPE_PERIODIC, 1000);
  tulo_clock_test_shift(2000);
  run_passes(1);
  EXPECT_EQ(p.runs, 1);
  // Due at 102 ms after registration, as the callback asked, not at the periodic step of 3 ms.
  EXPECT_EQ(usec_between(want, timed(id).time_info.time), 0);
  // The clock reaches 101 ms, 1 ms short of the new time; the 2 ms after that bring it to 103 ms.
  tulo_clock_test_shift(99000);
  run_passes(2);
  EXPECT_EQ(p.runs, 1) << "not before its new time";
  tulo_clock_test_shift(2000);
  run_passes(1);
  EXPECT_EQ(p.runs, 2) << "a time in the past: once in this pass";
  tulo_clock_test_shift(1);
  run_passes(1);
  EXPECT_EQ(p.runs, 3);

  Probe o(&log_, "o");
  // The third run of p left want 100 ms ahead, so o would wait that long if it were not moved to 5
  // ms.
  tulo_evq_event_id_t oid = add(&o, TUEVQ_TYPE_ONESHOT, 0, &want);  // 100 ms ahead
  tmv now, later;
  tmv_get(&now);
  tmv_add_usec(&now, 5000, &later);
  EXPECT_EQ(tulo_evq_set_due(q_, &oid, &later), 1);
  run_passes(1);
  EXPECT_EQ(o.runs, 0);
  // 1 us past the new due time and far short of the old one, so a run proves that the move took
  // effect.
  tulo_clock_test_shift(5001);
  run_passes(1);
  EXPECT_EQ(o.runs, 1);
  EXPECT_EQ(tulo_evq_set_due(q_, &oid, &later), -1) << "a one-shot that ran is gone";
  tulo_evq_event_id_t none{};
  EXPECT_EQ(tulo_evq_set_due(q_, &none, &later), -1);
}

int32_t read_one(tulo_ev_obj_t* ev);

// Shared by the test and the runner thread, hence the atomics. fd is plain because it is set
// before the registration starts the thread.
struct RunnerProbe {
  int fd;
  std::atomic<int> reads{0};
  std::atomic<uint32_t> tid{0};
  // 0 means no failure, as the count of reads starts at 1.
  std::atomic<int> fail_at{0};
};

int32_t read_one(tulo_ev_obj_t* ev) {
  auto* r = static_cast<RunnerProbe*>(ev->module.ptr);
  char b[8];
  if (recv(r->fd, b, sizeof b, MSG_DONTWAIT) != 1) return 1;  // taken by an earlier pass
  // Stored before the count goes up, so a test that has seen the count can also rely on the thread
  // id.
  r->tid = tulo_gettid();
  int n = ++r->reads;
  return n == r->fail_at.load() ? -1 : 1;
}

// Sends one datagram at a time and lets the loop run until the runner thread has counted it. The
// third makes the callback fail, which ends the runner, and unregistering must then leave no
// thread behind.
TEST_F(Evq, ThreadedDescriptorRunsOnItsOwnThread) {
  DblogCapture cap(DBLOG_INFO);
  const int threads_before = test_thread_count();
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
  RunnerProbe rp;
  rp.fd = sv[0];
  rp.fail_at = 3;
  tulo_ev_obj_t ev{};
  tulo_obj_t module{&rp, sizeof rp};
  tulo_obj_t none{nullptr, 0};
  tulo_ev_set_event(&ev, read_one, &module, &none);
  // The third argument, 1 here and 0 in the other tests, gives the descriptor a thread of its own.
  ASSERT_EQ(tulo_evq_register_fd(q_, sv[0], 1, &ev, nullptr, cap.handler()), 1);
  EXPECT_EQ(test_thread_count(), threads_before + 1);
  for (int want = 1; want <= 3; want++) {
    ASSERT_EQ(send(sv[1], "x", 1, 0), 1);
    // The condition replaces the pass count: the read happens on another thread, so the number of
    // passes it takes is not known.
    run(Stopper(q_, 0, [&] { return rp.reads.load() >= want; }));
    ASSERT_EQ(rp.reads.load(), want);
  }
  // The loop runs on the test's thread, so a different id shows that the callback did not run in
  // the loop.
  EXPECT_NE(rp.tid.load(), tulo_gettid());
  // Waits for the text because the runner logs from its own thread, possibly after the loop has
  // returned.
  EXPECT_TRUE(cap.wait_for("tulo_evq_fd_event_runner: Start fd event thread: fd " + std::to_string(sv[0])));
  EXPECT_TRUE(cap.wait_for("tulo_evq_fd_event_runner: error")) << "a failed callback ends the runner";
  // The runner has already ended by itself, yet its entry is still there and is removed as usual.
  EXPECT_EQ(tulo_evq_unregister_fd(q_, sv[0]), 1);
  // Waits for the count to settle before comparing it with the number taken at the start.
  EXPECT_EQ(test_wait_thread_count(threads_before), threads_before);
  close(sv[0]);
  close(sv[1]);
}

}  // namespace
