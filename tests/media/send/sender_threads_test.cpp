// label: threads
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "support/dblog_capture.h"
#include "support/send_rig.h"
#include "tulo/control/tulo_media.h"
#include "tulo/media/send/rtp_data_send.h"
#include "tulo/media/send/sender.h"
#include "tulo/media/send/shaper.h"
#include "tulo/media/send/shaper_media.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_util.h"

namespace {

using testsupport::sendrig::Opts;
using testsupport::sendrig::Rig;

std::vector<uint16_t> run_from(uint16_t first, int n) {
  std::vector<uint16_t> v;
  for (int i = 0; i < n; i++) v.push_back(static_cast<uint16_t>(first + i));
  return v;
}

// Two bonded links share one sender: each sends on its own thread as the
// FEC thread does, renumbering its stream, while a third thread, as
// tuCtrM, sets both shaping rates and takes both links' reactions. Each
// link's words stay its own: every packet goes out once, numbered in order
// from its own start, each link's host hears its first send once, and the
// last rate set is the one in force.
TEST(SenderThreads, BondedLinksSendRenumberAndTakeTheirOwnReactions) {
  DblogCapture quiet;
  Opts o;
  o.max_rate = 50000000;
  o.init_rate = 50000000;
  Rig a(o);
  Rig b(o);
  ASSERT_TRUE(a.ok() && b.ok());
  b.share_mutex_of(a, 3);  // a's is 1: the links of a group differ in index
  constexpr int kPackets = 400;
  const uint16_t start[2] = {1000, 65400};  // b's wraps
  Rig* rigs[2] = {&a, &b};
  for (int k = 0; k < 2; k++) {
    media_snd_lock lk(rigs[k]->m());
    rtp_data_set_renumber(rigs[k]->m(), start[k], -1);
  }

  std::atomic<int> running{2};
  auto link = [&](Rig* r) {
    dblog_add_tid(quiet.handler(), tulo_gettid());
    for (int i = 0; i < kPackets; i++) {
      EXPECT_EQ(r->send(static_cast<uint16_t>(i), 90u * static_cast<uint32_t>(i / 10 + 1), i % 10 == 9, 600), 1);
      rtpchannel_shp_send(r->m());
    }
    running--;
  };
  std::thread ta(link, &a);
  std::thread tb(link, &b);
  uint32_t last_rate[2] = {0, 0};
  for (uint32_t n = 0; running.load() > 0; n++) {
    for (int k = 0; k < 2; k++) {
      last_rate[k] = 40000000 + n % 1000 + static_cast<uint32_t>(k);
      EXPECT_EQ(shaper_media_set_rate(rigs[k]->m(), true, static_cast<int32_t>(last_rate[k])), 1);
      (void)rtp_data_snd_tick(rigs[k]->m());
    }
    std::this_thread::yield();
  }
  ta.join();
  tb.join();
  // What the shaper still holds goes out (a generous guard against a hang).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((a.wire.rtp_count() < kPackets || b.wire.rtp_count() < kPackets) &&
         std::chrono::steady_clock::now() < give_up) {
    for (Rig* r : rigs) {
      rtpchannel_shp_send(r->m());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int k = 0; k < 2; k++) {
    SCOPED_TRACE(k == 0 ? "link a" : "link b");
    (void)rtp_data_snd_tick(rigs[k]->m());
    EXPECT_EQ(rigs[k]->wire.rtp_seqs(), run_from(start[k], kPackets));
    EXPECT_EQ(rigs[k]->host.count(7, RTP_DATA_FIRST_SENT_CODE), 1u);
    media_snd_lock lk(rigs[k]->m());
    EXPECT_EQ(shaper_get_shp_rate(rigs[k]->shp()),
              tulo_trunc_sat<uint32_t>(static_cast<double>(last_rate[k]) * SHP_RATE_EXT));
  }
}

// Rate control and FEC read the ring through the sender's doors while the
// send path on another thread queues and sends into it: each read takes the
// lock itself (TSan sees no race), and the send time of the packet last
// sent is always found.
TEST(SenderThreads, DoorsReadTheRingWhileTheSendPathWritesIt) {
  DblogCapture quiet;
  Opts o;
  o.shp_mode = 0;  // every packet leaves the ring at once
  Rig r(o);
  ASSERT_TRUE(r.ok());
  constexpr int kPackets = 2000;
  // The rig's ring keeps at most 256 frames and 1000 ms of timestamps (a
  // packet is a frame of 1 ms here): a packet fewer than this many behind
  // the last one sent is still held.
  constexpr int kStillHeld = 100;
  std::atomic<int> last{-1};
  std::thread send([&] {
    dblog_add_tid(quiet.handler(), tulo_gettid());
    for (int i = 0; i < kPackets; i++) {
      EXPECT_EQ(r.send(static_cast<uint16_t>(i), 90u * static_cast<uint32_t>(i), 1, 300), 1);
      last.store(i);
    }
  });
  media_sender_t* snd = r.m()->snd.p_sender;
  int found = 0;
  int missed = 0;
  while (last.load() < kPackets - 1) {
    const int seq = last.load();
    (void)snd->queue_delay(r.m());
    if (seq < 0) continue;
    tmv t{};
    if (snd->sent_time(r.m(), static_cast<uint16_t>(seq), &t) && (t.sec != 0 || t.usec != 0))
      found++;
    else if (last.load() - seq < kStillHeld)
      missed++;  // a reader held off longer finds the packet aged out of the ring, rightly
  }
  send.join();
  tmv t{};
  EXPECT_TRUE(snd->sent_time(r.m(), kPackets - 1, &t));
  EXPECT_EQ(missed, 0);
  EXPECT_EQ(r.wire.rtp_count(), static_cast<size_t>(kPackets));
  std::printf("[doors] %d send times read while sending\n", found);
}

}  // namespace
