// label: threads
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "tulo/control/tulo_connection.h"

namespace {

// Two bonded video media send from two threads, each under the mutex its
// connection slot names: one counter, no race (TSan), one mutex destroyed.
TEST(TuloConnectionThreads, BondedMediaSerialiseOnTheSharedSendMutex) {
  tulo_ses_db_t db{};
  db.n_media = 3;
  db.media_word[0] = tulo_media_word(TULO_MEDIA_VIDEO, 0);
  db.media_word[1] = tulo_media_word(TULO_MEDIA_AUDIO, 1);
  db.media_word[2] = tulo_media_word(TULO_MEDIA_VIDEO, 2);
  db.bl_bonding = 1;
  db.flg_sndrcv = TULO_MEDIA_SND;
  tulo_connection_t* c = nullptr;
  ASSERT_EQ(tulo_connection_init(&c, 0, nullptr, &db), 1);
  for (uint8_t i : {0, 2}) c->p_media[i]->snd.p_sender = c->p_sender[i];

  uint64_t sent = 0;
  auto sender = [&sent](tulo_media_t* m) {
    for (int i = 0; i < 20000; i++) {
      media_snd_lock g(m);
      sent++;
    }
  };
  std::thread a(sender, c->p_media[0]);
  std::thread b(sender, c->p_media[2]);
  a.join();
  b.join();
  EXPECT_EQ(sent, 40000u);
  EXPECT_EQ(tulo_connection_destroy_senders(c), 2u);
  EXPECT_EQ(tulo_connection_fin(c), 1);
}

}  // namespace
