/*
 * Builds connections from small session records and checks how their media are wired together:
 * bonding links, audio and video partners, and which send mutex each one uses. A table of cases
 * gives the expected wiring as media indexes, which index_of recovers from the pointers in the
 * connection. Teardown is checked as well, since bonded media share a mutex that must be destroyed
 * once. The rest covers failing initialisation and null arguments.
 */
#include "tulo/control/tulo_connection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tulo/rtp/tulo_sync.h"

namespace {

// The default is a send-only connection, which can be initialised without an event queue. The
// words must not outnumber the media_word slots, because they are copied one by one.
tulo_ses_db_t db_of(const std::vector<uint16_t>& words, uint32_t bonding, uint32_t flg = TULO_MEDIA_SND) {
  tulo_ses_db_t db{};
  db.n_media = static_cast<uint8_t>(words.size());
  for (size_t i = 0; i < words.size(); i++) db.media_word[i] = words[i];
  db.bl_bonding = bonding;
  db.flg_sndrcv = flg;
  return db;
}

struct Case {
  const char* name;
  std::vector<uint16_t> words;
  uint32_t bonding;
  std::vector<std::vector<int>> links;  // per media: media indexes of its links
  std::vector<int> mutex_owner;         // per media: index whose mutex it uses
  std::vector<int> partner;             // per media: paired media index, -1 none
  // Equals the number of different values in mutex_owner: {0, 1, 0} gives 2.
  uint32_t mutexes;                     // distinct mutexes destroyed at fin
  uint32_t sync_period_us;
};

constexpr uint16_t A(uint8_t i) { return tulo_media_word(TULO_MEDIA_AUDIO, i); }
constexpr uint16_t V(uint8_t i) { return tulo_media_word(TULO_MEDIA_VIDEO, i); }

// Partners are formed by the first video and the first audio, whatever their order: with V(0),
// A(1), V(2) they are 0 and 1, and the second video stays at -1. Bonding does not change the
// pairs, but it links the videos and shortens the sync period from 300000 to 100000.
const std::vector<Case> cases = {
    {"no bonding: no links, a mutex per media", {V(0), A(1), V(2)}, 0, {{}, {}, {}}, {0, 1, 2}, {1, 0, -1}, 3, 300000},
    {"bonding with video 0 and 2: both use the mutex of 0",
     {V(0), A(1), V(2)},
     1,
     {{2}, {}, {0}},
     {0, 1, 0},
     {1, 0, -1},
     2,
     100000},
    {"video, video, audio: the first video gets the audio", {V(0), V(1), A(2)}, 0, {{}, {}, {}}, {0, 1, 2}, {2, -1, 0},
     3, 300000},
};

// Returns -1 for null and also for a pointer outside the connection's table; -1 is the value the
// cases use for no partner.
int index_of(const tulo_connection_t* c, const tulo_media_t* m) {
  if (m == nullptr) return -1;
  for (int i = 0; i < TULO_MEDIA_MAX; i++)
    if (c->p_media[i] == m) return i;
  return -1;
}

TEST(TuloConnection, LinksMutexesAndPartners) {
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    tulo_ses_db_t db = db_of(k.words, k.bonding);
    tulo_connection_t* c = nullptr;
    ASSERT_EQ(tulo_connection_init(&c, 0, nullptr, &db), 1);
    for (size_t i = 0; i < k.words.size(); i++) {
      SCOPED_TRACE("media " + std::to_string(i));
      const tulo_media_t* m = c->p_media[i];
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(tulo_media_get_word(m), k.words[i]);
      EXPECT_EQ(m->p_conn, c);
      EXPECT_EQ(m->p_conn_arrays, &c->arrays);
      // Stops on a mismatch because the loop below indexes p_link by the expected count.
      ASSERT_EQ(m->n_link, k.links[i].size());
      for (size_t l = 0; l < k.links[i].size(); l++) EXPECT_EQ(index_of(c, m->p_link[l]), k.links[i][l]);
      // Comparing pointers shows sharing: with owners {0, 1, 0}, media 0 and 2 must hold the same
      // address.
      EXPECT_EQ(c->p_sender[i], c->p_sender[k.mutex_owner[i]]);
      EXPECT_NE(c->p_sender[i], nullptr);
      // Only the owner's slot contains a mutex; the other members of a group merely point to it.
      // Destroying through p_sender alone would therefore hit a shared one twice.
      EXPECT_EQ(c->sender[i].has_value(), k.mutex_owner[i] == static_cast<int>(i));
      // A video medium looks up its audio partner and an audio medium its video partner, so one
      // expected index serves both directions.
      const tulo_media_t* partner = m->media_type == TULO_MEDIA_VIDEO ? m->p_partner_audio : m->p_partner_video;
      EXPECT_EQ(index_of(c, partner), k.partner[i]);
      EXPECT_NE(m->snd.p_ireq_prm, nullptr);
      EXPECT_EQ(m->rcv.p_ireq_prm, nullptr) << "a send-only connection gives only send-side records";
    }
    // The send records: own slot, or shared by a video link group.
    for (size_t i = 0; i < k.words.size(); i++)
      EXPECT_EQ(c->p_media[i]->snd.p_ireq_prm, &c->ireq_snd[k.mutex_owner[i]]);
    for (const tulo_obj_t& s : c->arrays.sync) {
      ASSERT_EQ(s.size, sizeof(tulo_sync_t));
      EXPECT_EQ(static_cast<tulo_sync_t*>(s.ptr)->rpt_intval_us, k.sync_period_us);
    }
    EXPECT_NE(c->arrays.p_sr_cmn, nullptr);
    EXPECT_EQ(c->ev_periodic.unit, TUEVQ_UNIT_NONE) << "a send-only connection registers no event";

    // Fin's mutex step, run here to count: every shared mutex goes once.
    EXPECT_EQ(tulo_connection_destroy_senders(c), k.mutexes);
    for (size_t i = 0; i < TULO_MEDIA_MAX; i++) {
      EXPECT_EQ(c->p_sender[i], nullptr);
      EXPECT_FALSE(c->sender[i].has_value());
    }
    // A repeated call finds nothing to destroy and returns 0, which is why the fin below still
    // succeeds after the manual step.
    EXPECT_EQ(tulo_connection_destroy_senders(c), 0u);
    EXPECT_EQ(tulo_connection_fin(c), 1);
  }
}

// Two groups at once: bonding joins the videos 0 and 2 on one mutex and the audios 1 and 3 on
// another.
TEST(TuloConnection, FinDestroysTheSharedMutexOnce) {
  tulo_ses_db_t db = db_of({V(0), A(1), V(2), A(3)}, 1);
  tulo_connection_t* c = nullptr;
  ASSERT_EQ(tulo_connection_init(&c, 0, nullptr, &db), 1);
  EXPECT_EQ(c->p_sender[0], c->p_sender[2]);
  EXPECT_EQ(c->p_sender[1], c->p_sender[3]);
  EXPECT_NE(c->p_sender[0], c->p_sender[1]);
  EXPECT_EQ(tulo_connection_fin(c), 1);  // ASan: no double destruction, nothing left
}

TEST(TuloConnection, ReceivingConnectionWithoutAnEventQueueFails) {
  // The 1 ms event cannot be registered: nothing of the connection is left.
  tulo_ses_db_t db = db_of({V(0), A(1)}, 0, TULO_MEDIA_SND | TULO_MEDIA_RCV);
  tulo_connection_t* c = nullptr;
  EXPECT_EQ(tulo_connection_init(&c, 0, nullptr, &db), -1);
  // The pointer stays null after the failure, so there is nothing to pass to fin.
  EXPECT_EQ(c, nullptr);
}

TEST(TuloConnection, RefusesMissingArguments) {
  tulo_ses_db_t db = db_of({V(0)}, 0);
  tulo_connection_t* c = nullptr;
  EXPECT_EQ(tulo_connection_init(nullptr, 0, nullptr, &db), -1);
  EXPECT_EQ(tulo_connection_init(&c, 0, nullptr, nullptr), -1);
  EXPECT_EQ(tulo_connection_fin(nullptr), -1);
  EXPECT_EQ(connection_periodic_event_cb(nullptr), -1);
}

}  // namespace
