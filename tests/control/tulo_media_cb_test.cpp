/*
 * Checks how an audio and a video media influence each other: starting and stopping audio rate
 * control (AARC), version reports, peer status, the sync flag and links. Most tests build media
 * with make(), wire the partner pointers by hand, set direction and QoS fields directly, then call
 * one function and check the fields of both media. Effects that leave no field behind are read
 * from the captured log or from Notices, which stands in for the host callback. The session
 * database and the callback context are declared before the media, so they outlive them.
 */
#include "tulo/control/tulo_media_cb.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "support/dblog_capture.h"
#include "tulo/control/tulo_media.h"
#include "tulo/control/tulo_media_start.h"
#include "tulo/media/arc/rc_snd.h"
#include "tulo/runtime/tulo_ctr.h"

namespace {

// The tests set the direction flag without opening a channel. It is cleared first so that the
// media is finished as an idle one.
struct MediaDeleter {
  void operator()(tulo_media_t* m) const {
    m->ch_flg_sndrcv = 0;
    tulo_media_fin(m);
  }
};
using media_ptr = std::unique_ptr<tulo_media_t, MediaDeleter>;

// The word selects type and index: 0x0100 is video 0, 0x0001 is audio. The check is non-fatal
// because gtest's ASSERT macros cannot be used in a function that returns a value; a null result
// is harmless to the deleter, which unique_ptr then does not call.
media_ptr make(uint16_t mw, tulo_ses_db_t* db, tulo_ctr_ctx_t* ctr = nullptr) {
  tulo_media_t* m = nullptr;
  EXPECT_EQ(tulo_media_init(&m, mw, 0, ctr, db, nullptr), 1);
  return media_ptr(m);
}

// Records every event in order, so the size of got also reveals unexpected ones. Only event 7 with
// a 4-byte payload yields a code; anything else is stored as code 0.
struct Notices {
  std::vector<std::pair<uint32_t, uint8_t>> got;
  static int32_t cb(void* user, uint32_t ev, void* data, uint32_t len, uint8_t media) {
    uint32_t code = 0;
    if (ev == 7 && len == 4) memcpy(&code, data, 4);
    static_cast<Notices*>(user)->got.emplace_back(code, media);
    return 1;
  }
};

TEST(MediaCb, AarcMaximumKnownAnswers) {
  struct Case {
    const char* what;
    uint32_t rate, base, copies, want;
  };
  // The values follow 3 * ((rate / base + 1) * base + copies * base) with integer division. For
  // 25,000, 10,000 and 2 copies: 3 * (30,000 + 20,000) = 150,000. A base of 0 gives 0.
  const Case cases[] = {
      {"two copies above 25,000", 25000, 10000, 2, 150000},
      {"an exact multiple gets one base added", 30000, 10000, 2, 3 * (40000 + 20000)},
      {"one copy", 25000, 10000, 1, 3 * (30000 + 10000)},
      {"no rate", 0, 10000, 1, 3 * (10000 + 10000)},
      {"no base", 25000, 0, 1, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(tulo_media_aarc_maxrate(c.rate, c.base, c.copies), c.want) << c.what;
}

TEST(MediaCb, StartAarcOnAudioLogsTheMaximumInBits) {
  DblogCapture log;
  tulo_ses_db_t db{};
  media_ptr a = make(0x0001, &db);
  media_ptr v = make(0x0100, &db);
  a->p_partner_video = v.get();
  // This is the base of the maximum and becomes min_rate. With the two copies of adup_num and a
  // rate of 25,000 the maximum is 150,000 bytes, logged as 1,200,000 bits.
  a->snd.aarc_max = 10000;
  a->qos[Q_FEC] = 1;
  a->snd.adup_num = 2;
  a->ch_flg_sndrcv = TULO_MEDIA_SND;
  EXPECT_EQ(tulo_media_start_aarc(a.get(), 25000), 1);
  EXPECT_TRUE(log.has("START AARC. maxrate [1200000] bps"));
  EXPECT_EQ(a->qos[Q_ARC], 2u);
  EXPECT_EQ(a->snd.min_rate, 10000u);
  EXPECT_EQ(v->snd.cond_sub[COND_SUB_AARC], COND_VERYBAD);
  EXPECT_EQ(tulo_media_start_aarc(a.get(), 25000), 1) << "already running";
  EXPECT_EQ(log.count("START AARC"), 1u);

  // A value found nowhere else in the test, so total_rate after the stop can only have come from
  // max_rate.
  a->snd.max_rate = 70000;
  EXPECT_EQ(tulo_media_stop_aarc(a.get()), 1);
  EXPECT_EQ(a->qos[Q_ARC], 0u);
  EXPECT_EQ(a->snd.total_rate, 70000u);
  EXPECT_EQ(v->snd.cond_sub[COND_SUB_AARC], COND_GOOD);
}

TEST(MediaCb, AarcRefusals) {
  DblogCapture log;
  tulo_ses_db_t db{};
  media_ptr v = make(0x0100, &db);
  EXPECT_EQ(tulo_media_stop_aarc(v.get()), -1);
  EXPECT_EQ(tulo_media_start_aarc(v.get(), 1000), -1);
  EXPECT_EQ(log.count("not Audio"), 2u);
  media_ptr a = make(0x0001, &db);
  // An audio media passes the type check but has no base rate yet, which is a separate refusal
  // with its own log line.
  EXPECT_EQ(tulo_media_start_aarc(a.get(), 1000), -1);
  EXPECT_TRUE(log.has("audio_base_rate id 0"));
  EXPECT_EQ(tulo_media_start_aarc(nullptr, 1000), -1);
}

// ARC cannot start (a mode the rate control does not know): no AARC, and
// the partner video's condition is left alone.
TEST(MediaCb, StartAarcFailsWhenArcCannotStart) {
  DblogCapture log;
  tulo_ses_db_t db{};
  db.arc_mode = ARC_MODE_NUM;
  media_ptr a = make(0x0001, &db);
  media_ptr v = make(0x0100, &db);
  // Partner, base rate and direction are set as in the successful start, which leaves the mode as
  // the cause of the refusal.
  a->p_partner_video = v.get();
  a->snd.aarc_max = 10000;
  a->ch_flg_sndrcv = TULO_MEDIA_SND;
  EXPECT_EQ(tulo_media_start_aarc(a.get(), 25000), -1);
  EXPECT_FALSE(log.has("START AARC"));
  EXPECT_EQ(a->qos[Q_ARC], 0u);
  EXPECT_EQ(v->snd.cond_sub[COND_SUB_AARC], COND_GOOD);
}

TEST(MediaCb, VersionReportSwitchesOnlyChangeWhatDiffers) {
  tulo_ses_db_t db{};
  media_ptr m = make(0x0100, &db);
  m->bl_rcv_tulo_ver[0] = m->bl_rcv_tulo_ver[1] = 1;
  m->rmt_tulo_ver = 0x03010400;
  // The second argument asks for the own version to be sent. With 0 the peer's version and the
  // received flags are cleared, but sending stays off because this media does not send either.
  EXPECT_EQ(media_reset_rcv_tulo_ver(m.get(), 0), 1);
  EXPECT_EQ(m->rmt_tulo_ver, 0u);
  EXPECT_EQ(m->bl_rcv_tulo_ver[1], 0u);
  EXPECT_EQ(m->bl_snd_tulo_ver, 0u) << "neither sending nor asked";
  EXPECT_EQ(media_reset_rcv_tulo_ver(m.get(), 1), 1);
  EXPECT_EQ(m->bl_snd_tulo_ver, 1u);
  media_snd_tulo_ver_off(m.get());
  EXPECT_EQ(m->bl_snd_tulo_ver, 0u);
}

TEST(MediaCb, PeerStatusStopsThePartnersArcAndTellsTheHost) {
  tulo_ses_db_t db{};
  Notices n;
  tulo_ctr_ctx_t ctr{};
  ctr.usr_cb = Notices::cb;
  ctr.usr_cb_ctx = &n;
  media_ptr v = make(0x0100, &db, &ctr);
  media_ptr a = make(0x0001, &db, &ctr);
  v->p_partner_audio = a.get();
  a->p_partner_video = v.get();
  // 2 is the value a running ARC has after tulo_media_start_aarc. The status arrives on the
  // receiving video, yet it is the sending audio partner that gets stopped.
  a->qos[Q_ARC] = 2;
  a->ch_flg_sndrcv = TULO_MEDIA_SND;
  v->ch_flg_sndrcv = TULO_MEDIA_RCV;
  v->rmt_tulo_ver = 7;
  EXPECT_EQ(media_rcv_qos_stat_stop_aarc(v.get(), 1), 1);
  EXPECT_EQ(a->qos[Q_ARC], 0u);
  ASSERT_EQ(n.got.size(), 1u);
  EXPECT_EQ(n.got[0].first, TULO_NOTICE_PARTNER_AARC_STOP);
  EXPECT_EQ(n.got[0].second, 0u);
  EXPECT_EQ(v->rmt_tulo_ver, 0u);
  EXPECT_EQ(v->bl_snd_tulo_ver, 1u);

  // A receiving audio media whose video partner wants low-rate control.
  v->bl_lowrate = 1;
  a->ch_flg_sndrcv = TULO_MEDIA_RCV;
  EXPECT_EQ(media_rcv_qos_stat_stop_aarc(a.get(), 1), 1);
  ASSERT_EQ(n.got.size(), 2u);
  EXPECT_EQ(n.got[1].first, TULO_NOTICE_LOWRATE_PARTNER);

  // Neither 0 nor 1, so the check proves that the call wrote it. Both calls return 1; only started
  // tells a fresh start from an ARC that was already running.
  uint32_t started = 9;
  EXPECT_EQ(media_chk_rmt_arc(a.get(), 1, &started), 1);
  EXPECT_EQ(started, 1u);
  EXPECT_EQ(a->qos[Q_ARC], 2u);
  EXPECT_EQ(media_chk_rmt_arc(a.get(), 1, &started), 1);
  EXPECT_EQ(started, 0u);
}

TEST(MediaCb, SyncUpdateReachesThePartnerAndLinksAreFoundInOrder) {
  DblogCapture log;
  tulo_ses_db_t db{};
  media_ptr v = make(0x0100, &db);
  media_ptr a = make(0x0001, &db);
  media_ptr v2 = make(0x0102, &db);
  v->p_partner_audio = a.get();
  a->p_partner_video = v.get();
  media_set_sync_update(v.get(), 1);
  EXPECT_EQ(a->rcv.bl_sync_update, 1u);
  EXPECT_EQ(log.count("changed sync parameter update: on"), 2u);
  EXPECT_EQ(log.count("me_e[V:0][0]: changed sync parameter update: on"), 1u) << "the function's prefix";
  // The media named in the call logs again although its flag was already on, while the partner
  // logs only a change: one new line, not two.
  media_set_sync_update(a.get(), 1);
  EXPECT_EQ(log.count("changed sync parameter update: on"), 3u) << "the partner already had it";

  v->n_link = 1;
  v->p_link[0] = v2.get();
  EXPECT_EQ(media_get_snd_other_link(v.get()), nullptr);
  // A link counts only while it is sending, so the same link is passed over before this flag and
  // returned after it.
  v2->ch_flg_sndrcv = TULO_MEDIA_SND;
  EXPECT_EQ(media_get_snd_other_link(v.get()), v2.get());
  EXPECT_EQ(media_update_sync_rtt_offset(v.get(), nullptr), 1) << "no ring buffer: nothing";
}

}  // namespace
