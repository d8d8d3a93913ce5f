// label: threads
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "support/dblog_capture.h"
#include "support/send_rig.h"
#include "tulo/control/tulo_media.h"
#include "tulo/media/arq/arq_nack.h"
#include "tulo/media/arq/arq_snd.h"
#include "tulo/media/arq/rtpchannel_arq.h"
#include "tulo/media/send/rtp_data_send.h"
#include "tulo/media/send/send_pkt.h"
#include "tulo/media/send/sender.h"
#include "tulo/media/send/shaper.h"
#include "tulo/media/send/shaper_media.h"
#include "tulo/rtp/rtcp_app.h"
#include "tulo/runtime/be_bytes.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_util.h"

// ThreadSanitizer reports a race only while it can still restore the stack
// of the earlier of the two accesses from its thread's history; with the
// default history (history_size=0, the smallest) a reader spinning on a
// door fills its own so fast that most races between it and the send path
// went unreported: a door that read the ring without its lock was caught in
// about a third of the runs. The largest history (history_size=7) caught it
// in every run. (A debug build's held check, media_snd_assert_held, stops
// such a door already when it reaches the ring through media_snd_ring; TSan
// is the net for a read that goes round it.) Environment options
// (TSAN_OPTIONS) come on top of these.
#if defined(__SANITIZE_THREAD__)
#define SENDER_THREADS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SENDER_THREADS_TSAN 1
#endif
#endif
#ifdef SENDER_THREADS_TSAN
extern "C" const char* __tsan_default_options() { return "history_size=7"; }
#endif

namespace {

using testsupport::sendrig::fast_opts;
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
  Opts o = fast_opts();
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
  // The links start with the rate setter: a loaded machine may hold this
  // thread back until both links have sent everything, leaving no rate set.
  std::atomic<bool> go{false};
  auto link = [&](Rig* r) {
    dblog_add_tid(quiet.handler(), tulo_gettid());
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kPackets; i++) {
      EXPECT_EQ(r->send(static_cast<uint16_t>(i), 90u * static_cast<uint32_t>(i / 10 + 1), i % 10 == 9, 600), 1);
      rtpchannel_shp_send(r->m());
    }
    running--;
  };
  std::thread ta(link, &a);
  std::thread tb(link, &b);
  uint32_t last_rate[2] = {0, 0};
  go.store(true);
  uint32_t n = 0;
  do {
    for (int k = 0; k < 2; k++) {
      last_rate[k] = 40000000 + n % 1000 + static_cast<uint32_t>(k);
      EXPECT_EQ(shaper_media_set_rate(rigs[k]->m(), true, static_cast<int32_t>(last_rate[k])), 1);
      (void)rtp_data_snd_tick(rigs[k]->m());
    }
    n++;
    std::this_thread::yield();
  } while (running.load() > 0);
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
// lock itself (TSan sees no race; a door without its lock is reported, see
// __tsan_default_options above), and the send time of the packet last sent
// is always found.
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

// A NACK of the peer for seq, asked for the first time (count 1), with
// a later reference (no predicted run).
std::vector<uint8_t> nack_of(uint16_t seq) {
  std::vector<uint8_t> d(8 + 12, 0);
  memcpy(d.data(), "TULO", 4);
  tulo::put_be32(d.data() + 4, 1);
  arq_nack_set_field(d.data() + 8, ARQ_NACK_SEQ, seq);
  arq_nack_set_field(d.data() + 8, ARQ_NACK_CNT, 1);
  arq_nack_set_field(d.data() + 8, ARQ_NACK_RSEQ, static_cast<uint16_t>(seq + 1));
  return d;
}

// The sender's doors as the engine's threads use them, all at once: the
// send path (tuFecE) queues originals (enqueue) and runs a pass after each
// frame's last one (pump); tuCtrM runs its 1 ms pass (pump with its time),
// sets the shaping rate (set_rate) and serves NACKs of packets sent, which
// requeue them for resending; rate control and FEC read the ring (has_ring,
// queue_delay, sent_time). Every packet reaches the wire, the resends go
// out too, the last rate set is in force, and TSan sees no race: the
// threads learn of each other's progress by relaxed loads only, so only
// the doors' lock orders their reads and writes.
TEST(SenderThreads, DoorsServeTheSendPathFromThreeThreads) {
  DblogCapture quiet;
  Opts o = fast_opts();
  Rig r(o);
  ASSERT_TRUE(r.ok());
  tulo_media_t* m = r.m();
  m->qos[Q_ARQ] = 1;
  media_qos_init_prm_t prm{};
  prm.media = m;
  prm.status = 1;
  ASSERT_EQ(rtpchannel_arq_init(prm), 1);
  rtpchannel_arq_set_rtt(m, 0);  // the shortest: a NACK is served soon after the send
  media_sender_t* snd = m->snd.p_sender;
  constexpr int kPackets = 1500;
  constexpr int kPerFrame = 10;
  std::atomic<int> last{-1};
  std::atomic<uint32_t> turns{0};  // tuCtrM's passes so far
  auto progress = [&] { return last.load(std::memory_order_relaxed); };

  std::thread send([&] {
    dblog_add_tid(quiet.handler(), tulo_gettid());
    for (int i = 0; i < kPackets; i++) {
      const bool end = i % kPerFrame == kPerFrame - 1;
      auto p = Rig::packet(static_cast<uint16_t>(i), 90u * static_cast<uint32_t>(i / kPerFrame + 1), end ? 1 : 0, 600);
      tmv now{};
      tmv_get(&now);
      EXPECT_EQ(snd->enqueue(m, {.pkt = p.data(), .size = static_cast<uint32_t>(p.size()), .frm_time = &now}), 1);
      if (end) snd->pump(m, nullptr);
      last.store(i, std::memory_order_relaxed);
      // A frame a pass of tuCtrM at most, so the NACKs and the sends
      // interleave however long the scheduler holds the main thread back
      // (a bound that 150 frames could use up let this thread finish
      // before the first NACK on a loaded machine); the bound only guards
      // against a hang. After the last frame the main thread's loop ends:
      // no turn comes.
      if (end && i < kPackets - 1) {
        const uint32_t t0 = turns.load(std::memory_order_relaxed);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (turns.load(std::memory_order_relaxed) == t0 && std::chrono::steady_clock::now() < until)
          std::this_thread::yield();
      }
    }
  });
  std::atomic<bool> reading{true};
  int reads = 0;
  std::thread rates([&] {
    while (reading.load(std::memory_order_relaxed)) {
      const int seq = progress();
      tmv t{};
      if (snd->has_ring(m) && snd->queue_delay(m) < 1000000 && seq >= 0)
        (void)snd->sent_time(m, static_cast<uint16_t>(seq), &t);  // not sent yet, or sent: both fine here
      reads++;
    }
  });
  uint32_t last_rate = 0;
  int32_t resent = 0;
  // A NACK sooner than half the round trip after the send is a duplicate
  // to the ARQ, refused: this thread's own pass may have just sent the
  // packet, and only a scheduler's delay would let such a NACK through.
  // The RTT is the floor here (set to 0 above).
  auto sent_before_rtt = [](const tmv& sent) {
    tmv now{};
    tmv_get(&now);
    int32_t age = 0;
    return tmv_sub_2usec(&now, &sent, &age) == 1 && age >= ARQ_RTT_MIN_US;
  };
  int asked = -1;             // the last number NACKed: each once, so each is served
  constexpr int kStride = 7;  // every 7th packet is NACKed once it is sent
  for (uint32_t n = 0; progress() < kPackets - 1; n++) {
    tmv now{};
    tmv_get(&now);
    snd->pump(m, &now);
    last_rate = 40000000 + n % 1000;
    EXPECT_EQ(snd->set_rate(m, last_rate), 1);
    const int seq = asked + kStride;
    tmv t{};
    if (seq <= progress() && snd->sent_time(m, static_cast<uint16_t>(seq), &t) && sent_before_rtt(t)) {
      asked = seq;
      const auto d = nack_of(static_cast<uint16_t>(seq));
      rtpchannel_fb_prm_t fb{m, d.data(), nullptr, 0, 1, -1, -1, ST_NACK, static_cast<uint16_t>((d.size() + 4) / 4)};
      const int32_t q = rtpchannel_arq_rcv_nack(fb);
      if (q > 0) {
        shaper_media_add_byte(m, true, q);  // as the RTCP receive does
        resent += q;
      }
    }
    (void)rtp_data_snd_tick(m);
    turns.fetch_add(1, std::memory_order_relaxed);
    std::this_thread::yield();
  }
  send.join();
  reading.store(false, std::memory_order_relaxed);
  rates.join();
  auto distinct = [&] {
    auto v = r.wire.rtp_seqs();
    return std::set<uint16_t>(v.begin(), v.end()).size();
  };
  // What the shaper still holds goes out (a generous guard against a hang).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((distinct() < static_cast<size_t>(kPackets) || r.unsent() > 0) && std::chrono::steady_clock::now() < give_up) {
    snd->pump(m, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(distinct(), static_cast<size_t>(kPackets));
  EXPECT_GT(resent, 0);
  EXPECT_GT(r.wire.rtp_count(), static_cast<size_t>(kPackets)) << "the resends went out";
  {
    media_snd_lock lk(m);
    EXPECT_EQ(shaper_get_shp_rate(r.shp()), tulo_trunc_sat<uint32_t>(static_cast<double>(last_rate) * SHP_RATE_EXT));
  }
  rtpchannel_arq_fin({m, nullptr, &m->snd.p_arq, nullptr, nullptr, 1});
  std::printf("[doors] %d bytes resent, %d reads of the ring\n", resent, reads);
}

}  // namespace
