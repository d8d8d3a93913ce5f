// label: threads
#include "tulo/control/tulo_media.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "support/dblog_capture.h"
#include "support/sender_probe.h"
#include "support/temp_dir.h"
#include "tulo/control/tulo_lowrate.h"
#include "tulo/media/arc/rc_snd.h"
#include "tulo/runtime/logpkt.h"

namespace tulo_media_test {
namespace {

// Ends a media through tulo_media_fin rather than delete, also when a failed ASSERT leaves the
// test early.
struct MediaDeleter {
  void operator()(tulo_media_t* m) const { tulo_media_fin(m); }
};
using media_ptr = std::unique_ptr<tulo_media_t, MediaDeleter>;

// The media word packs type and id: 0x0102 comes back as a video media with id 2. The check is an
// EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value. After a
// failed init the test goes on with whatever pointer init left, null from the start.
media_ptr make(uint16_t mw, tulo_ses_db_t* db = nullptr) {
  tulo_media_t* m = nullptr;
  EXPECT_EQ(tulo_media_init(&m, mw, 0, nullptr, db, nullptr), 1);
  return media_ptr(m);
}

TEST(TuloMedia, InitStoresTheIdentityWithBothSidesIdle) {
  tulo_ses_db_t db{};
  media_ptr m = make(0x0102, &db);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->media_type, TULO_MEDIA_VIDEO);
  EXPECT_EQ(m->media_id, 2u);
  EXPECT_EQ(tulo_media_get_word(m.get()), 0x0102);
  EXPECT_EQ(m->ch_flg_sndrcv.load(), 0u);
  EXPECT_EQ(m->p_ses_db, &db);
}

// Each clear resets its own side only, and keeps the objects that have to outlive a stop. The
// fields get nonzero values first, so that a reset can be told from a field that was never set.
TEST(TuloMedia, SendClearKeepsTheLowRateControlAndTheIntraRequestRecord) {
  media_ptr m = make(0x0100);
  const uint32_t prm[5] = {1, 1, 1, 1, 1};
  ASSERT_EQ(lowrate_ctrl_init(&m->snd.p_lowrate_ctrl, 0, 0x0100, nullptr, prm), 1);
  ireq_prm_t snd_ireq{}, rcv_ireq{};
  m->snd.p_ireq_prm = &snd_ireq;
  m->rcv.p_ireq_prm = &rcv_ireq;
  media_sender_t sender;
  m->snd.p_sender = &sender;
  m->snd.max_rate = 1000;
  m->rcv.n_dst = 2;
  m->rcv.reorder_num = 7;

  lowrate_ctrl_t* lr = m->snd.p_lowrate_ctrl;
  {
    // The clear also resets the words the shared sender keeps for this media, so it runs under the
    // send lock. It drops p_sender while the lock is held.
    media_snd_lock lk(m.get());
    media_snd_state(m.get())->last_fipic_time = {5, 6};
    media_snd_state(m.get())->bl_renumber = 1;
    media_snd_state(m.get())->shp_boost_link = 3;
    tulo_media_snd_clear(m.get());
  }
  EXPECT_EQ(m->snd.p_lowrate_ctrl, lr);
  EXPECT_EQ(m->snd.p_ireq_prm, &snd_ireq);
  EXPECT_EQ(m->snd.max_rate, 0u);
  EXPECT_EQ(m->snd.p_sender, nullptr);
  // The media no longer points to the sender after the clear, so the lock is taken on the sender
  // itself.
  media_snd_lock lk(&sender);
  EXPECT_EQ(sender.link(m->media_id).last_fipic_time.sec, 0);  // the sender's words of the media go with it
  EXPECT_EQ(sender.link(m->media_id).bl_renumber, 0u);
  EXPECT_EQ(sender.link(m->media_id).shp_boost_link, -1);  // no link charged
  EXPECT_EQ(m->rcv.reorder_num, 7u);  // the other side and the identity stay
  EXPECT_EQ(m->media_type, TULO_MEDIA_VIDEO);

  // The receive clear is the counterpart: n_dst and the request record survive, reorder_num goes
  // from 7 to 0.
  tulo_media_rcv_clear(m.get());
  EXPECT_EQ(m->rcv.n_dst, 2u);
  EXPECT_EQ(m->rcv.p_ireq_prm, &rcv_ireq);
  EXPECT_EQ(m->rcv.reorder_num, 0u);
}  // fin frees the low-rate control (ASan sees a leak otherwise)

TEST(TuloMedia, SendLockTakesTheSharedMutexAndIsANoOpWithoutOne) {
  tulo_media_t a{};
  tulo_media_t b{};
  media_sender_t snd;
  a.snd.p_sender = &snd;
  b.snd.p_sender = &snd;  // bonded links share one sender
  {
    media_snd_lock lk(&a);
    EXPECT_TRUE(lk.owns_lock());
    EXPECT_TRUE(media_sender_probe::locked(snd));
    media_snd_assert_held(&a);
    // The check goes by the sender's mutex and not by the media: the lock taken through a holds
    // for b too.
    media_snd_assert_held(&b);
    // The lock can be opened and taken again within its scope, and owns_lock follows the real
    // state of the mutex each time.
    lk.unlock();
    EXPECT_FALSE(lk.owns_lock());
    EXPECT_FALSE(media_sender_probe::locked(snd));
    lk.lock();
    EXPECT_TRUE(lk.owns_lock());
  }
  EXPECT_FALSE(media_sender_probe::locked(snd));  // released by the destructor
  tulo_media_t none{};
  // A media without a sender has no mutex to take. The lock then owns nothing and the held check
  // passes, so a caller needs no branch of its own for this case.
  media_snd_lock lk(&none);
  EXPECT_FALSE(lk.owns_lock());
  media_snd_assert_held(&none);
}

#ifndef NDEBUG
// Built only without NDEBUG, as the check is expected to abort only there. The threadsafe style
// runs the test binary anew for the child instead of continuing from a bare fork, which matters in
// a program that has threads.
TEST(TuloMediaDeathTest, SendLockCheckAbortsWhenThisThreadDoesNotHoldIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  tulo_media_t m{};
  media_sender_t snd;
  m.snd.p_sender = &snd;
  EXPECT_DEATH(media_snd_assert_held(&m), "send lock not held");
  {
    media_snd_lock lk(&m);
    lk.unlock();
    // The lock object is still in scope here but no longer owns the mutex: what counts is the
    // holding, not the existence of a lock object.
    EXPECT_DEATH(media_snd_assert_held(&m), "send lock not held");
  }
}
#endif

// The stored size serves as the type tag of an untyped slot. One byte more than rec_t yields null,
// and so does a null pointer with the right size.
TEST(TuloMedia, ObjectSlotsAreTypedOnlyWhenTheSizeMatches) {
  struct rec_t {
    uint32_t a, b;
  } r{};
  EXPECT_EQ(tulo_media_obj<rec_t>(tulo_obj_t{&r, sizeof(rec_t)}), &r);
  EXPECT_EQ(tulo_media_obj<rec_t>(tulo_obj_t{&r, sizeof(rec_t) + 1}), nullptr);
  EXPECT_EQ(tulo_media_obj<rec_t>(tulo_obj_t{nullptr, sizeof(rec_t)}), nullptr);
}

TEST(TuloMedia, FecNibbleOfTheQosStatus) {
  struct Case {
    const char* name;
    uint32_t q_fec, sending, renumbering, hi, want;
  };
  // The expected values follow one pattern. FEC off is 0 and a media that does not send is 1,
  // whatever else is set. A sending one is 1, plus 2 when renumbering is 1, plus 4 times the low
  // two bits of the high mode: mode 3 with renumbering gives 1 + 2 + 12 = 15. Of q_fec only zero
  // or nonzero matters.
  const Case cases[] = {
      {"FEC off", 0, 1, 1, 3, 0},
      {"not sending", 3, 0, 1, 1, 1},
      {"not sending, audio redundancy", 1, 0, 0, 0, 1},
      {"sending, plain", 2, 1, 0, 0, 1},
      {"sending, renumbering", 3, 1, 1, 0, 3},
      {"sending, renumbering not applicable", 3, 1, static_cast<uint32_t>(-1), 0, 1},
      {"sending, high mode 1", 3, 1, 0, 1, 5},
      {"sending, high mode 3 with renumbering", 5, 1, 1, 3, 15},
      {"sending, only bits 0-1 of the high mode", 3, 1, 0, 4, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    media_ptr m = make(0x0100);
    m->qos[Q_FEC] = c.q_fec;
    // The table holds the value unsigned, so 0xFFFFFFFF turns back into -1 here, which must not
    // count as renumbering on.
    m->snd.renumbering = static_cast<int32_t>(c.renumbering);
    m->snd.bl_fec_mode_hi = c.hi;
    m->ch_flg_sndrcv = c.sending ? TULO_MEDIA_SND : TULO_MEDIA_RCV;
    EXPECT_EQ(tulo_media_qos_fec_nibble(m.get()), c.want);
    m->ch_flg_sndrcv = 0;  // fin finds no side to stop
  }
}

// qos[Q_ARC] is the state both calls go by: 2 is on, 0 is off. The counts of log lines show that a
// repeated call returns 1 without doing the work twice.
TEST(TuloMedia, ArcStartAndStopAreIdempotent) {
  DblogCapture log;
  tulo_ses_db_t db{};
  media_ptr m = make(0x0100, &db);
  m->ch_flg_sndrcv = TULO_MEDIA_SND;

  EXPECT_EQ(tulo_media_arc_start(m.get()), 1);
  EXPECT_EQ(m->qos[Q_ARC], 2u);
  EXPECT_EQ(log.count("snd ARC init"), 1u);
  EXPECT_EQ(tulo_media_arc_start(m.get()), 1);
  EXPECT_EQ(log.count("snd ARC init"), 1u) << "ARC already 2: nothing happens";

  EXPECT_NE(m->snd.p_arc.ptr, nullptr) << "the ARC object is made";
  EXPECT_EQ(tulo_media_arc_stop(m.get()), 1);
  EXPECT_EQ(m->qos[Q_ARC], 0u);
  EXPECT_EQ(m->snd.p_arc.ptr, nullptr);
  EXPECT_EQ(m->snd.p_arc.size, 0u);
  EXPECT_EQ(log.count("snd ARC fin"), 1u);
  EXPECT_EQ(tulo_media_arc_stop(m.get()), 1);
  EXPECT_EQ(log.count("snd ARC fin"), 1u) << "ARC already 0: nothing happens";

  // The receive half relies on the send half having left qos[Q_ARC] at 0. Were it still 2, the
  // start would return early and never log its success.
  m->ch_flg_sndrcv = TULO_MEDIA_RCV;
  int rcv_arc = 0;
  m->rcv.rcv_arc = tulo_obj_t{&rcv_arc, sizeof rcv_arc};
  EXPECT_EQ(tulo_media_arc_start(m.get()), 1);
  EXPECT_EQ(log.count("rcv ARC init success"), 1u);
  EXPECT_EQ(tulo_media_arc_stop(m.get()), 1);
  EXPECT_EQ(m->rcv.rcv_arc.ptr, nullptr);
  EXPECT_EQ(tulo_media_arc_stop(m.get()), 1);
  EXPECT_EQ(log.count("rcv ARC fin"), 1u);
  m->ch_flg_sndrcv = 0;
}

// An ARC object that cannot be made (here: a mode the rate control does not
// know) leaves the send side's ARC off and says so.
TEST(TuloMedia, ArcStartThatCannotMakeTheObjectLeavesArcOff) {
  DblogCapture log;
  tulo_ses_db_t db{};
  db.arc_mode = ARC_MODE_NUM;
  media_ptr m = make(0x0100, &db);
  m->ch_flg_sndrcv = TULO_MEDIA_SND;
  EXPECT_EQ(tulo_media_arc_start(m.get()), -1);
  EXPECT_EQ(log.count("snd ARC init fail"), 1u);
  EXPECT_EQ(m->snd.p_arc.ptr, nullptr);
  // The state must stay 0 after the failure: at 2 the later start would be taken for a repeat and
  // return 1 without making an object.
  EXPECT_EQ(m->qos[Q_ARC], 0u);
  db.arc_mode = ARC_MODE_WARC;
  EXPECT_EQ(tulo_media_arc_start(m.get()), 1) << "a later start may still succeed";
  EXPECT_NE(m->snd.p_arc.ptr, nullptr);
  EXPECT_EQ(tulo_media_arc_stop(m.get()), 1);
  m->ch_flg_sndrcv = 0;
}

// A media that never opened its log files leaves the session's packet logs
// alone at fin; one that did closes its own.
TEST(TuloMedia, FinClosesTheLogFilesOnlyOfAMediaThatOpenedThem) {
  testsupport::temp_dir dir;
  const std::string prefix = dir.dir();
  tulo_ses_db_t db{};
  logpkt_init(prefix.c_str(), static_cast<uint32_t>(prefix.size()), &db.p_logpkt);
  ASSERT_NE(db.p_logpkt, nullptr);
  // Files for media 0 and 1 are both open in the session's log before either media exists, so each
  // fin below can be judged by what it leaves open.
  for (int32_t media : {0, 1}) ASSERT_EQ(logpkt_open_file(db.p_logpkt, 3, media, 0, 0, LOGPKT_KIND_SND), 1);

  tulo_media_t* never = nullptr;
  ASSERT_EQ(tulo_media_init(&never, 0x0000, 0, nullptr, &db, nullptr), 1);
  EXPECT_EQ(tulo_media_fin(never), 1);
  EXPECT_NE(logpkt_snd_getfile(db.p_logpkt, 0, 0), nullptr);

  tulo_media_t* opened = nullptr;
  ASSERT_EQ(tulo_media_init(&opened, 0x0101, 0, nullptr, &db, nullptr), 1);
  // This flag is what fin goes by. Media word 0x0101 has id 1, so only the file of slot 1 may
  // close, and that of slot 0 must still be there.
  opened->bl_snd_log = 1;
  EXPECT_EQ(tulo_media_fin(opened), 1);
  EXPECT_EQ(logpkt_snd_getfile(db.p_logpkt, 1, 0), nullptr);
  EXPECT_NE(logpkt_snd_getfile(db.p_logpkt, 0, 0), nullptr);
  // The log goes last, since both media reach it through db in their fin.
  logpkt_exit(db.p_logpkt);
}

}  // namespace
}  // namespace tulo_media_test
