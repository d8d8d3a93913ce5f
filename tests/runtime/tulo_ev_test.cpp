/*
 * Checks a pool that hands out runs of adjacent 40-byte boxes, and the event objects that carry a
 * callback with its data. A reservation takes a slot in comp, marks its boxes in owner, adds to
 * reserved and appends the slot id to the caller's list; releasing by slot or by list undoes this.
 * The pool tests set owner, in_use and box_cursor by hand to build a layout, then compare the
 * tables with the counter. The event tests follow module and prms from setting an event to the
 * callback's return value, which dispatch passes back.
 */
#include "tulo/runtime/tulo_ev.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

using ::testing::HasSubstr;

namespace {

// Owns one pool for the length of a test. The two counters recount from the tables, so a test can
// catch reserved drifting away from what the tables say.
struct Pool {
  tulo_ev_t* p = nullptr;
  Pool() { EXPECT_EQ(tulo_ev_init(&p), 1); }
  ~Pool() { tulo_ev_fin(p); }
  uint32_t slots_in_use() const {
    uint32_t n = 0;
    for (const tulo_ev_comp_t& c : p->comp) n += c.in_use;
    return n;
  }
  // Counts boxes marked by occupy() too, which reserved does not include.
  uint32_t boxes_owned() const {
    uint32_t n = 0;
    for (uint32_t o : p->owner) n += o != EVBUF_BOX_FREE;
    return n;
  }
};

TEST(EvPool, StartsEmpty) {
  Pool pool;
  EXPECT_EQ(pool.boxes_owned(), 0u);
  EXPECT_EQ(pool.p->reserved, 0u);
}

TEST(EvPool, BoxesPerReservationSize) {
  // Sizes round up to whole boxes: 41 bytes need 2, and 2000 / 40 gives 50, the largest run a slot
  // can hold. 2001 and 0 are refused.
  struct Case {
    uint32_t size;
    int32_t result;
    uint32_t boxes;
  } cases[] = {{1, 1, 1}, {40, 1, 1}, {41, 1, 2}, {48, 1, 2}, {2000, 1, 50}, {2001, -1, 0}, {0, -1, 0}};
  for (const Case& c : cases) {
    Pool pool;
    tulo_ev_cidlist_t list{};
    void* area = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(tulo_ev_pbuf_reserve(pool.p, c.size, &list, &area), c.result) << c.size;
    // Fetched for each case, since gtest allows one stderr capture at a time and the next round
    // starts another.
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(pool.p->reserved, c.boxes) << c.size;
    EXPECT_EQ(pool.boxes_owned(), c.boxes) << c.size;
    if (c.result == 1) {
      EXPECT_EQ(list.count, 1u);
      EXPECT_EQ(pool.p->comp[list.id[0]].box_num, c.boxes);
      EXPECT_EQ(area, pool.p->box[pool.p->comp[list.id[0]].box_id[0]]);
    } else {
      EXPECT_EQ(list.count, 0u);
      EXPECT_EQ(pool.slots_in_use(), 0u);
    }
    if (c.size == 2001) {
      EXPECT_THAT(err, HasSubstr("tulo_ev_pbuf_reserve: size:2001 > EVBUF_COMP_BOX_SIZE_MAX:2000"));
    }
  }
}

TEST(EvPool, FreshAreaIsZeroAfterReuse) {
  Pool pool;
  tulo_ev_cidlist_t list{};
  void* a = nullptr;
  ASSERT_EQ(tulo_ev_pbuf_reserve(pool.p, 48, &list, &a), 1);
  // 48 bytes take 2 boxes, so 80 bytes dirty both to the end, past the size asked for.
  memset(a, 0xAB, 80);
  ASSERT_EQ(tulo_ev_pbuf_cidlist_release(pool.p, &list), 1);
  void* b = nullptr;
  ASSERT_EQ(tulo_ev_pbuf_reserve(pool.p, 48, &list, &b), 1);
  // Without the same address the zero check below would prove nothing, as it would look at boxes
  // that were never dirtied.
  EXPECT_EQ(a, b) << "next fit from the cursor takes the same boxes";
  const uint8_t zero[48] = {};
  EXPECT_EQ(memcmp(b, zero, 48), 0);
}

TEST(EvPool, ReleaseFreesBoxesAndSlot) {
  Pool pool;
  tulo_ev_cidlist_t keep{}, list{};
  void* a = nullptr;
  // Holds 3 boxes throughout, so the counter goes 3, 5, 3 and a release that reset it to 0 would
  // be noticed.
  ASSERT_EQ(tulo_ev_pbuf_reserve(pool.p, 100, &keep, &a), 1);
  uint32_t before = pool.p->reserved;
  ASSERT_EQ(tulo_ev_pbuf_reserve(pool.p, 48, &list, &a), 1);
  uint32_t slot = list.id[0];
  uint32_t b0 = pool.p->comp[slot].box_id[0];
  EXPECT_EQ(pool.p->reserved, before + 2);
  EXPECT_EQ(tulo_ev_pbuf_release(pool.p, slot), 1);
  EXPECT_EQ(pool.p->owner[b0], EVBUF_BOX_FREE);
  // Boxes of one reservation are adjacent, so the second of the two is b0 + 1.
  EXPECT_EQ(pool.p->owner[b0 + 1], EVBUF_BOX_FREE);
  EXPECT_EQ(pool.p->comp[slot].in_use, 0u);
  EXPECT_EQ(pool.p->reserved, before);
  testing::internal::CaptureStderr();
  // Slots run from 0 to 999, so 1000 is the first index out of range.
  EXPECT_EQ(tulo_ev_pbuf_release(pool.p, 1000), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("comp_id:1000 > EVBUF_COMP_NUM:1000"));
}

// Boxes of other owners are marked through the owner table, the pool's
// only record of who holds a box.
void occupy(tulo_ev_t* p, uint32_t from, uint32_t to) {
  // Both ends are included. 999 merely has to differ from EVBUF_BOX_FREE; reserved is left alone.
  for (uint32_t b = from; b <= to; b++) p->owner[b] = 999;
}

TEST(EvPool, RunNeverSpansTheWrap) {
  Pool pool;
  occupy(pool.p, 2, 1998);  // free: 1999, 0, 1
  pool.p->box_cursor = 1999;
  tulo_ev_cidlist_t list{};
  void* a = nullptr;
  // 80 bytes need 2 boxes. Box 1999 and box 0 are both free but not adjacent in memory, so the
  // search has to drop 1999 and start again at 0.
  ASSERT_EQ(tulo_ev_pbuf_reserve(pool.p, 80, &list, &a), 1);
  EXPECT_EQ(a, pool.p->box[0]);
  EXPECT_NE(pool.p->owner[0], EVBUF_BOX_FREE);
  EXPECT_NE(pool.p->owner[1], EVBUF_BOX_FREE);
  EXPECT_EQ(pool.p->owner[1999], EVBUF_BOX_FREE);
  // The cursor stands on the first box of the run just taken.
  EXPECT_EQ(pool.p->box_cursor, 0u);
}

TEST(EvPool, RunStraddlingTheCursorIsFound) {
  Pool pool;
  occupy(pool.p, 0, 9);
  occupy(pool.p, 20, 1999);  // free: 10 to 19
  pool.p->box_cursor = 15;
  tulo_ev_cidlist_t list{};
  void* a = nullptr;
  // Needs all 10 free boxes. From the cursor at 15 only 5 are left before box 20, so the search
  // must also try starts before the cursor.
  ASSERT_EQ(tulo_ev_pbuf_reserve(pool.p, 400, &list, &a), 1);
  EXPECT_EQ(a, pool.p->box[10]);
}

TEST(EvPool, NoRunLeavesEverythingAsItWas) {
  Pool pool;
  occupy(pool.p, 0, 1989);  // 10 free boxes at the end
  tulo_ev_cidlist_t list{};
  void* a = nullptr;
  testing::internal::CaptureStderr();
  // 401 bytes need 11 boxes and 10 are free. The 400 bytes tried afterwards fit exactly and end on
  // the last box, 1999.
  EXPECT_EQ(tulo_ev_pbuf_reserve(pool.p, 401, &list, &a), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("tulo_ev_pbuf_reserve: pbuf is full"));
  EXPECT_EQ(list.count, 0u);
  EXPECT_EQ(pool.slots_in_use(), 0u);
  EXPECT_EQ(tulo_ev_pbuf_reserve(pool.p, 400, &list, &a), 1);
  EXPECT_EQ(a, pool.p->box[1990]);
}

TEST(EvPool, AllSlotsInUseRefused) {
  Pool pool;
  // Uses up the slots while the boxes stay free, so the refusal can come from the slot search
  // alone.
  for (tulo_ev_comp_t& c : pool.p->comp) c.in_use = 1;
  tulo_ev_cidlist_t list{};
  void* a = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_ev_pbuf_reserve(pool.p, 40, &list, &a), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("pbuf of comp_box is full"));
  EXPECT_EQ(pool.boxes_owned(), 0u);
}

// An eleventh reservation into a full list is refused before anything is
// taken from the pool.
TEST(EvPool, FullListRefusedWithoutLeak) {
  Pool pool;
  tulo_ev_cidlist_t list{};
  void* a = nullptr;
  for (int i = 0; i < 10; i++) ASSERT_EQ(tulo_ev_pbuf_reserve(pool.p, 48, &list, &a), 1);
  // Ten reservations of 2 boxes give 20 boxes and 10 slots; the refused one must leave both
  // numbers as they are.
  uint32_t reserved = pool.p->reserved, slots = pool.slots_in_use();
  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_ev_pbuf_reserve(pool.p, 48, &list, &a), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("tulo_ev_pbuf_cidlist_add: id_list_use_num:10 >= EVCONT_EVBUF_COMPID_NUM:10: full"));
  EXPECT_EQ(pool.p->reserved, reserved);
  EXPECT_EQ(pool.slots_in_use(), slots);
  EXPECT_EQ(pool.boxes_owned(), reserved);
  EXPECT_EQ(list.count, 10u);
  EXPECT_EQ(tulo_ev_pbuf_cidlist_release(pool.p, &list), 1);
  EXPECT_EQ(pool.p->reserved, 0u);
  EXPECT_EQ(pool.boxes_owned(), 0u);
}

// Releasing a list empties it: a second release cannot free a slot that was
// handed to another owner in between.
TEST(EvPool, ListReleaseEmptiesTheList) {
  Pool pool;
  tulo_ev_cidlist_t first{}, second{};
  void* a = nullptr;
  ASSERT_EQ(tulo_ev_pbuf_reserve(pool.p, 40, &first, &a), 1);
  ASSERT_EQ(tulo_ev_pbuf_cidlist_release(pool.p, &first), 1);
  EXPECT_EQ(first.count, 0u);
  ASSERT_EQ(tulo_ev_pbuf_reserve(pool.p, 40, &second, &a), 1);
  // Releasing an empty list is a success, not an error.
  EXPECT_EQ(tulo_ev_pbuf_cidlist_release(pool.p, &first), 1);
  EXPECT_EQ(pool.p->comp[second.id[0]].in_use, 1u);
  EXPECT_EQ(pool.p->reserved, 1u);

  tulo_ev_cidlist_t bad{};
  // One more than the list's array holds, so the count has to be refused before ids are read by
  // it.
  bad.count = 11;
  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_ev_pbuf_cidlist_release(pool.p, &bad), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("id_list_use_num:11 > EVCONT_EVBUF_COMPID_NUM:10"));
  testing::internal::CaptureStderr();
  // A missing pool is an error while the list still holds ids, and accepted below for an empty
  // list.
  EXPECT_EQ(tulo_ev_pbuf_cidlist_release(nullptr, &second), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("p_ev is NULL despite compid_list_use_num:1 > 0"));
  tulo_ev_cidlist_t empty{};
  EXPECT_EQ(tulo_ev_pbuf_cidlist_release(nullptr, &empty), 1);
}

TEST(EvPool, ConsecutiveReservationsTakeConsecutiveSlotsAndBoxes) {
  Pool pool;
  tulo_ev_cidlist_t list{};
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(tulo_ev_pbuf_reserve(pool.p, 80, &list, &a), 1);
  ASSERT_EQ(tulo_ev_pbuf_reserve(pool.p, 40, &list, &b), 1);
  EXPECT_EQ(list.id[1], list.id[0] + 1);
  // 80 bytes fill 2 boxes exactly, so the next reservation starts 80 bytes further on.
  EXPECT_EQ(static_cast<uint8_t*>(b), static_cast<uint8_t*>(a) + 80);
}

// Returns the size of prms, so that the dispatch result shows which parameters the callback saw.
int32_t count_calls(tulo_ev_obj_t* self) {
  auto* n = static_cast<int*>(self->module.ptr);
  ++*n;
  return static_cast<int32_t>(self->prms.size);
}

TEST(EvObj, SetAndDispatch) {
  int calls = 0;
  tulo_obj_t module{&calls, sizeof calls};
  tulo_obj_t prms{nullptr, 7};
  tulo_ev_obj_t ev;
  // Garbage in the event shows that setting it does not rely on zeroed memory.
  memset(&ev, 0xEE, sizeof ev);
  ASSERT_EQ(tulo_ev_set_event(&ev, count_calls, &module, &prms), 1);
  EXPECT_EQ(tulo_ev_dispatch(&ev), 7);
  EXPECT_EQ(calls, 1);
  tulo_obj_t* m = nullptr;
  ASSERT_EQ(tulo_ev_get_module(&ev, &m), 1);
  // The getter returns a pointer into the event, not a copy, so it is valid as long as the event
  // is.
  EXPECT_EQ(m, &ev.module);
  tulo_obj_t* p = nullptr;
  ASSERT_EQ(tulo_ev_get_prms(&ev, &p), 1);
  p->size = 9;  // rewritten in place, as the controller does
  EXPECT_EQ(tulo_ev_dispatch(&ev), 9);
}

TEST(EvObj, NullArgumentsFailAndLeaveTheEventAlone) {
  int calls = 0;
  tulo_obj_t d{&calls, 4};
  tulo_ev_obj_t ev{};
  ev.callback = count_calls;
  ev.module = d;
  tulo_ev_obj_t copy = ev;
  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_ev_set_event(nullptr, count_calls, &d, &d), -1);
  EXPECT_EQ(tulo_ev_set_event(&ev, count_calls, nullptr, &d), -1);
  EXPECT_EQ(tulo_ev_set_event(&ev, count_calls, &d, nullptr), -1);
  EXPECT_EQ(tulo_ev_dispatch(nullptr), -1);
  // One capture spans the four calls, so this shows that at least one of them logged the text.
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("obj is NULL"));
  EXPECT_EQ(memcmp(&ev, &copy, sizeof ev), 0);
}

struct Seen {
  tulo_obj_t arg, prms;
};
Seen g_seen;
// Copies both arguments to a global, because a plain function pointer cannot carry test state.
int32_t plain(tulo_obj_t* arg, tulo_obj_t* prms) {
  g_seen = {*arg, *prms};
  return 5;
}

TEST(EvObj, WrappedPlainCallback) {
  Pool pool;
  tulo_ev_cidlist_t list{};
  int a = 0, b = 0;
  tulo_obj_t arg{&a, 4}, prms{&b, 4};
  tulo_ev_obj_t ev{};
  // Wrapping costs one pool reservation, added to the caller's list. The event's own callback
  // becomes tulo_ev_norm_callback, which finds the plain function through prms and leaves module
  // unused.
  ASSERT_EQ(tulo_ev_norm_cb_set_event(pool.p, &ev, plain, &arg, &prms, &list), 1);
  EXPECT_EQ(list.count, 1u);
  EXPECT_EQ(ev.callback, tulo_ev_norm_callback);
  EXPECT_EQ(ev.module.ptr, nullptr);
  EXPECT_EQ(ev.prms.size, sizeof(tu_cb_t));
  EXPECT_EQ(tulo_ev_dispatch(&ev), 5);
  EXPECT_EQ(g_seen.arg.ptr, &a);
  EXPECT_EQ(g_seen.prms.ptr, &b);

  tulo_ev_obj_t none{};
  // An event with the wrapper callback but null prms must fail instead of following the null
  // pointer.
  none.callback = tulo_ev_norm_callback;
  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_ev_dispatch(&none), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("obj is NULL"));
}

}  // namespace
