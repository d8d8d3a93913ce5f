// MCU table lookups and the delayed-forward entry over a hand-built
// session of one connection (no channels).
#include "tulo/control/tulo_mcu.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "media/recv/recv_rig.h"
#include "tulo/control/tulo_connection.h"
#include "tulo/control/tulo_media.h"
#include "tulo/control/tulo_session.h"
#include "tulo/media/recv/fwbuf.h"
#include "tulo/runtime/tulo_codec_info.h"

namespace {

// A session whose connection 0 holds one video media of index 1.
struct Ses {
  // Members are destroyed in reverse order of declaration, so the media goes first, while the
  // session database that its p_ses_db points to still exists. Keep the media last.
  std::unique_ptr<tulo_session_t> s = std::make_unique<tulo_session_t>();
  std::unique_ptr<tulo_connection_t> conn = std::make_unique<tulo_connection_t>();
  recv_rig::media m{TULO_MEDIA_VIDEO};
  // The raw pointers set here own nothing. The media has to agree with the database on its index:
  // media_word[0] is built with index 1, and media_id is 1 as well.
  Ses() {
    s->p_conn = conn.get();
    s->ses_db.n_media = 1;
    s->ses_db.media_word[0] = tulo_media_word(TULO_MEDIA_VIDEO, 1);
    m->media_id = 1;
    conn->p_media[0] = m.get();
    m->p_ses_db = &s->ses_db;
  }
};

TEST(TuloMcu, SendTableCheck) {
  struct Case {
    const char* what;
    uint8_t entry;
    uint32_t index, cid;
    int32_t want;
  };
  // Index 3 gives 0 although the session holds only media 1, so the check covers the table entry,
  // the index range and the connection, not whether such a media exists.
  const Case cases[] = {
      {"entry 0", 0, 1, 0, 0},
      {"own stream", TULO_MCU_LOCAL, 1, 0, -1},
      {"not forwarded", TULO_MCU_NONE, 1, 0, -1},
      {"index 3 is the last", 0, 3, 0, 0},
      {"index above 3", 0, 4, 0, -1},
      {"another connection", 0, 1, 1, -1},
  };
  for (const auto& c : cases) {
    Ses x;
    // Column 0 of every row gets the entry, so the outcome does not depend on which row the lookup
    // picks.
    for (auto& row : x.s->ses_db.ses_mcu_tbl) row[0] = c.entry;
    EXPECT_EQ(mcu_chk_snd_table(x.s.get(), c.index, c.cid), c.want) << c.what;
  }
  EXPECT_EQ(mcu_chk_snd_table(nullptr, 0, 0), -1);
}

TEST(TuloMcu, ReceiveMediaOfTheTable) {
  struct Case {
    const char* what;
    uint8_t entry;
    uint8_t cid;
    uint8_t index;
    bool found;
  };
  // Connection and index are taken from the media passed in, not from arguments, so the range
  // cases are made by changing its connect_id and media_id.
  const Case cases[] = {
      {"send entry 0", 0, 0, 1, true},
      {"own stream", TULO_MCU_LOCAL, 0, 1, false},
      {"not forwarded", TULO_MCU_NONE, 0, 1, false},
      {"another connection", 0, 1, 1, false},
      {"index above 3", 0, 0, 4, false},
  };
  for (const auto& c : cases) {
    Ses x;
    for (auto& row : x.s->ses_db.ses_mcu_tbl) row[0] = c.entry;
    x.m->connect_id = c.cid;
    x.m->media_id = c.index;
    EXPECT_EQ(mcu_get_rcv_media(x.m.get()), c.found ? x.m.get() : nullptr) << c.what;
  }
  EXPECT_EQ(mcu_get_rcv_media(nullptr), nullptr);
}

TEST(TuloMcu, SendMediaSendsAndEncodes) {
  // One obstacle is removed per step, so each nullptr has a single cause: first the direction,
  // then the missing encoder.
  Ses x;
  EXPECT_EQ(mcu_get_snd_media(x.s.get(), 1), nullptr);  // receiving only
  x.m->ch_flg_sndrcv = TULO_MEDIA_SND;
  EXPECT_EQ(mcu_get_snd_media(x.s.get(), 1), nullptr);  // no encoder of its own
  x.m->snd.bl_encode = 1;
  EXPECT_EQ(mcu_get_snd_media(x.s.get(), 1), x.m.get());
  EXPECT_EQ(mcu_get_snd_media(x.s.get(), 0), nullptr);  // no such media
  EXPECT_EQ(mcu_get_snd_media(x.s.get(), TULO_MEDIA_MAX), nullptr);
}

TEST(TuloMcu, DelayedForwardEntryQueuesOnlyForTheNamedSource) {
  Ses x;
  tulo_codec_rcv_t cod{};
  cod.stream_id = 1;  // the receive entry of the row
  x.m->synccod_rcv = &cod;
  // The buffer takes two packets; the third add below is refused and leaves the count at 2.
  x.m->rcv.p_fwbuf = fwbuf_init(1 << 16, 2);
  ASSERT_NE(x.m->rcv.p_fwbuf, nullptr);
  // Row 1 is the media's index and column 1 its stream_id. The entry 7 names the only source whose
  // packets are queued.
  x.s->ses_db.ses_mcu_tbl[1][1] = 7;
  std::vector<uint8_t> p = recv_rig::rtp({.seq = 9, .ts = 3000});
  const tmv at{1000, 5};
  const int32_t len = static_cast<int32_t>(p.size());
  // Another source gets the entry back and nothing is queued.
  EXPECT_EQ(mcu_fwbuf_add(x.m.get(), 3, p.data(), len, &at, 0), 7);
  EXPECT_EQ(x.m->rcv.p_fwbuf->count, 0u);
  // The named source queues the packet with its time and flag.
  EXPECT_EQ(mcu_fwbuf_add(x.m.get(), 7, p.data(), len, &at, 1), 1);
  ASSERT_EQ(x.m->rcv.p_fwbuf->count, 1u);
  const fwbuf_ent_t* h = x.m->rcv.p_fwbuf->head;
  EXPECT_EQ(std::vector<uint8_t>(h->packet, h->packet + h->size), p);
  EXPECT_EQ(h->time.usec, 5);
  EXPECT_EQ(h->old, 1u);
  EXPECT_EQ(mcu_fwbuf_add(x.m.get(), 7, p.data(), len, &at, 0), 1);
  EXPECT_EQ(mcu_fwbuf_add(x.m.get(), 7, p.data(), len, &at, 0), -1);  // full
  EXPECT_EQ(x.m->rcv.p_fwbuf->count, 2u);
  fwbuf_fin(x.m->rcv.p_fwbuf);
  // Cleared so that the next call meets a missing buffer and not one already finished.
  x.m->rcv.p_fwbuf = nullptr;
  EXPECT_EQ(mcu_fwbuf_add(x.m.get(), 7, p.data(), len, &at, 0), -1);  // no buffer
  cod.stream_id = TULO_SES_MCU_ROW;  // outside the row
  EXPECT_EQ(mcu_fwbuf_add(x.m.get(), 7, p.data(), len, &at, 0), -1);
  // cod is declared after x and destroyed before it, so the media must not keep pointing to it.
  x.m->synccod_rcv = nullptr;
  EXPECT_EQ(mcu_fwbuf_add(x.m.get(), 7, p.data(), len, &at, 0), -1);
}

}  // namespace
