#include "tulo/media/send/sender.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/dblog_capture.h"
#include "support/send_rig.h"
#include "tulo/control/tulo_media.h"
#include "tulo/control/tulo_ses_db.h"
#include "tulo/media/buf/ringbuf.h"
#include "tulo/media/send/send_config.h"
#include "tulo/media/send/shaper.h"
#include "tulo/runtime/tmv.h"

namespace sender_test {
namespace {

using testsupport::sendrig::Rig;

struct ClockGuard {
  ~ClockGuard() { tulo_clock_test_reset(); }
};

// Room in r's RTP shaper for one 600-byte packet, not for a second one
// (the clock frozen: the tokens do not grow).
void give_tokens(Rig& r) {
  media_snd_lock lk(r.m());
  r.shp()->tokens = 2999;
  tmv_get(&r.shp()->lastsnd);
}

// A rig whose media is in its sender's record (as the sender's start
// puts it) and whose MCU table entry is the given one, handed to the
// sender as its owner does.
struct FecRig {
  Rig r{testsupport::sendrig::fast_opts()};
  media_sender_t* snd = nullptr;

  explicit FecRig(uint8_t mcu_snd = TULO_MCU_LOCAL) {
    if (!r.ok()) return;
    snd = r.m()->snd.p_sender;
    // The rig made the objects: the start only puts the media in the record.
    (void)snd->start(r.m(), tulo_media_send_config(r.m()));
    set_table(mcu_snd);
  }
  void set_table(uint8_t mcu_snd) {
    r.ses.ses_mcu_tbl[r.m()->media_id][0] = mcu_snd;
    tulo_media_send_configure(r.m());
  }
  int32_t fec_send(uint16_t seq, uint8_t stream, uint32_t run_shaper) {
    auto p = Rig::packet(seq, 90 * seq, 1, 600);
    tmv now{};
    tmv_get(&now);
    return media_sender_t::enqueue_fec(snd, {.pkt = p.data(),
                                             .size = static_cast<uint32_t>(p.size()),
                                             .stream = stream,
                                             .media_id = r.m()->media_id,
                                             .frm_time = &now,
                                             .run_shaper = run_shaper});
  }
};

// The FEC encoder's packets go in through the sender alone: it finds the
// media in its record and queues a packet only while the MCU table sends
// the own stream, the stream is 0 and the media still sends.
TEST(Sender, FecCallbackQueuesOnlyTheOwnStreamOfAMediaInItsRecord) {
  struct Case {
    const char* what;
    uint8_t mcu_snd;
    uint8_t stream;
    bool stopped;
    bool detached;
    int32_t want;
    bool want_queued;
    const char* want_line;
  } cases[] = {
      {"own stream queued", TULO_MCU_LOCAL, 0, false, false, 1, true, nullptr},
      {"table sends another source", TULO_MCU_NONE, 0, false, false, 1, false, nullptr},
      {"stream other than 0", TULO_MCU_LOCAL, 2, false, false, -1, false, "mcu_rtpsend[1]: unsupported codec_id:2"},
      {"media stopped sending", TULO_MCU_LOCAL, 0, true, false, 1, false, nullptr},
      {"media not in the record", TULO_MCU_LOCAL, 0, false, true, 1, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DblogCapture log;
    FecRig f(c.mcu_snd);
    ASSERT_TRUE(f.r.ok());
    ASSERT_EQ(f.r.m()->media_id, 1);
    if (c.stopped) f.snd->stop_send(f.r.m());
    if (c.detached) {
      media_snd_lock lk(f.snd);
      f.snd->link(f.r.m()->media_id).media = nullptr;
    }
    EXPECT_EQ(f.fec_send(1, c.stream, 0), c.want);
    EXPECT_EQ(f.r.unsent() > 0, c.want_queued);
    EXPECT_EQ(f.r.wire.rtp_count(), 0u) << "queued for the shaper's pass";
    if (c.want_line != nullptr) {
      EXPECT_TRUE(log.has(c.want_line));
    }
  }
}

// The owner's change of the table reaches the sender's word at once.
TEST(Sender, FecCallbackFollowsTheTableAsItsOwnerChangesIt) {
  DblogCapture quiet;
  FecRig f(TULO_MCU_NONE);
  ASSERT_TRUE(f.r.ok());
  EXPECT_EQ(f.fec_send(1, 0, 0), 1);
  EXPECT_EQ(f.r.unsent(), 0u);
  f.set_table(TULO_MCU_LOCAL);
  EXPECT_EQ(f.fec_send(2, 0, 0), 1);
  EXPECT_GT(f.r.unsent(), 0u);
}

// The packet that ends a frame or a block runs the shaper pass under the
// same lock, also when the packet itself was not queued: what waits goes
// out.
TEST(Sender, FecCallbackRunsThePassWhateverBecameOfThePacket) {
  DblogCapture quiet;
  ClockGuard cg;
  tulo_clock_test_freeze();  // the tokens given do not move with real time
  FecRig f;
  ASSERT_TRUE(f.r.ok());
  ASSERT_EQ(f.fec_send(1, 0, 0), 1);
  ASSERT_GT(f.r.unsent(), 0u);
  give_tokens(f.r);
  f.set_table(TULO_MCU_NONE);
  EXPECT_EQ(f.fec_send(2, 0, 1), 1);
  EXPECT_EQ(f.r.unsent(), 0u);
  EXPECT_EQ(f.r.wire.rtp_seqs(), std::vector<uint16_t>{1}) << "only the packet queued before";
}

// Without a sender (a media of no connection) the callback has nothing
// to send on; a packet without memory is refused.
TEST(Sender, FecCallbackWithoutSenderOrPacket) {
  DblogCapture quiet;
  uint8_t b[12] = {};
  EXPECT_EQ(media_sender_t::enqueue_fec(nullptr, {.pkt = b, .size = sizeof b}), 1);
  media_sender_t snd;
  EXPECT_EQ(media_sender_t::enqueue_fec(&snd, {.pkt = nullptr, .size = 0}), -1);
  EXPECT_EQ(media_sender_t::enqueue_fec(&snd, {.pkt = b, .size = sizeof b, .media_id = 1}), 1);
}

// A walk of the sender's resend that queues one packet again and lets the
// sender pace it.
struct pace_walk_t {
  tulo_media_t* m;
  uint16_t seq;
  int32_t queued;
  int32_t paced;
  uint32_t sent;
};

void pace_one(void* ctx, const media_sender_t::resend_view_t& v) {
  auto* w = static_cast<pace_walk_t*>(ctx);
  media_snd_assert_held(w->m);
  tmv now{};
  tmv_get(&now);
  w->queued = w->m->snd.p_sender->requeue(w->m, ringbuf_search_seq(v.ring, w->seq), 1, now, 0);
  if (w->queued == 1) w->paced = w->m->snd.p_sender->pace_resend(w->m, &w->sent);
}

// How a retransmission leaves is the sender's rule: with a shaper mode it
// waits in the ring for the shaper's pass, which sends it with the rate's
// tokens; without one it goes out at once, inside the walk.
TEST(Sender, RetransmissionsWaitForTheShaperOnlyWithAShaperMode) {
  struct Case {
    const char* what;
    uint32_t shp_mode;
    int32_t want_paced;
    size_t want_on_wire_after_walk;
  } cases[] = {
      {"shaper mode: the pass sends it", 1, 0, 0},
      {"no shaper: sent at once", 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DblogCapture quiet;
    ClockGuard cg;
    tulo_clock_test_freeze();
    testsupport::sendrig::Opts o = testsupport::sendrig::fast_opts();
    o.shp_mode = c.shp_mode;
    Rig r(o);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.send(7, 630, 1, 600), 1);
    {
      // The original went out (as a pass would have sent it): off the wire
      // record, so only the retransmission counts below.
      media_snd_lock lk(r.m());
      while (r.ring()->curr != nullptr) ASSERT_EQ(ringbuf_set_sent(r.ring(), nullptr, 0), 1);
    }
    r.wire.rtp.clear();
    tulo_clock_test_shift(100000);
    pace_walk_t w{r.m(), 7, 0, -9, 0};
    ASSERT_TRUE(r.m()->snd.p_sender->resend(r.m(), nullptr, pace_one, &w));
    ASSERT_EQ(w.queued, 1);
    EXPECT_EQ(w.paced, c.want_paced);
    EXPECT_EQ(r.wire.rtp_count(), c.want_on_wire_after_walk);
    EXPECT_EQ(w.sent, c.want_paced == 1 ? 600u : 0u);
    if (c.shp_mode == 0) continue;
    EXPECT_GT(r.unsent(), 0u) << "waits for the pass";
    give_tokens(r);
    r.m()->snd.p_sender->pump(r.m(), nullptr);
    EXPECT_EQ(r.wire.rtp_seqs(), std::vector<uint16_t>{7});
  }
}

// A start's words for a video of index 1 with a ring and an RTCP queue.
send_config_t ring_config() {
  send_config_t c;
  c.setup.media_id = 1;
  c.setup.media_type = TULO_MEDIA_VIDEO;
  c.setup.ring_bytes = 1 << 20;
  c.setup.ring_ents = 256;
  c.setup.ring_ms = 1000;
  c.setup.rtcpbuf_bytes = 46440;
  c.setup.rtcpbuf_ents = 20;
  c.live.buftime_us = 200000;
  return c;
}

std::unique_ptr<tulo_media_t> video_of(media_sender_t* snd) {
  auto m = std::make_unique<tulo_media_t>();
  m->media_type = TULO_MEDIA_VIDEO;
  m->media_id = 1;
  m->snd.p_sender = snd;
  return m;
}

// The sender makes what its start's words ask for and its stop takes it
// all out again; the media of the same index that starts second keeps
// the first one's objects, and a start that cannot have its ring leaves
// nothing behind.
TEST(Sender, StartMakesWhatItsWordsAskAndStopTakesItOut) {
  DblogCapture quiet;
  media_sender_t snd;
  auto first = video_of(&snd);
  auto twin = video_of(&snd);
  ASSERT_EQ(snd.start(first.get(), ring_config()), 1);
  EXPECT_TRUE(snd.has_ring(first.get()));
  ratedb_snd_t* rates = snd.rates_ctrl(1);
  ASSERT_NE(rates, nullptr);
  uint32_t bytes = 0, slots = 0;
  ASSERT_TRUE(snd.ring_room(first.get(), &bytes, &slots));
  EXPECT_GT(bytes, 0u);
  uint8_t rtcp[8] = {0x80, 200, 0, 1};
  EXPECT_NE(snd.enqueue_rtcp(first.get(), rtcp, sizeof rtcp, 0), 0) << "the RTCP queue is there";

  send_config_t shared = ring_config();
  shared.setup.bl_share_ring = 1;
  ASSERT_EQ(snd.start(twin.get(), shared), 1);
  EXPECT_EQ(snd.rates_ctrl(1), rates) << "the first one's record";
  EXPECT_TRUE(snd.has_ring(twin.get()));

  snd.stop(first.get());
  EXPECT_FALSE(snd.has_ring(first.get()));
  EXPECT_EQ(snd.rates_ctrl(1), nullptr);
  EXPECT_EQ(snd.enqueue_rtcp(first.get(), rtcp, sizeof rtcp, 0), 0);
  snd.stop(twin.get());

  media_sender_t other;
  auto alone = video_of(&other);
  EXPECT_EQ(other.start(alone.get(), shared), -2) << "no ring to share";
  EXPECT_EQ(other.rates_ctrl(1), nullptr);
  EXPECT_FALSE(other.has_ring(alone.get()));
}

}  // namespace
}  // namespace sender_test
