// label: threads
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "support/dblog_capture.h"
#include "support/send_rig.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_util.h"
#include "tulo/media/buf/ringbuf.h"
#include "tulo/media/buf/rtcpbuf.h"
#include "tulo/media/send/rtp_data_send.h"
#include "tulo/media/send/shaper.h"
#include "tulo/media/send/shaper_media.h"
#include "tulo/media/send/shaper_send_loop.h"

namespace {

using testsupport::sendrig::fast_opts;
using testsupport::sendrig::Opts;
using testsupport::sendrig::Rig;

// One thread sends data and runs the shaper as the FEC thread does; the
// other queues RTCP, changes rates, switches boost and ticks as tuCtrM does.
// Every access to the ring, the shapers and the RTCP queue goes through
// the send lock, so the race detector sees nothing.
TEST(SendPathThreads, FecThreadAndControllerShareTheSendSide) {
  DblogCapture quiet;  // keeps the log lines off the test output
  Opts o;
  o.shp_mode = SHP_MODE_SHARED;
  o.rtcpbuf = 1;
  o.boost_ratio = 0.5f;
  o.max_rate = 50000000;
  o.init_rate = 50000000;
  Rig r(o);
  ASSERT_TRUE(r.ok());
  tulo_media_t* m = r.m();
  constexpr int kPackets = 1500;
  std::atomic<bool> done{false};

  std::thread fec([&] {
    dblog_add_tid(quiet.handler(), tulo_gettid());
    for (int i = 0; i < kPackets; i++) {
      // 150 frames: within the ring's frame records.
      EXPECT_EQ(r.send(static_cast<uint16_t>(i), 90u * static_cast<uint32_t>(i / 10 + 1), i % 10 == 9, 600), 1);
      rtpchannel_shp_send(m);
    }
    done = true;
  });

  std::vector<uint8_t> rtcp(64, 0x80);
  int n = 0;
  while (!done.load() || n < 50) {
    // a full queue refuses (this loop queues faster than the shaper drains)
    (void)rtpchannel_shp_add_rtcp(m, rtcp.data(), static_cast<uint32_t>(rtcp.size()), 0);
    EXPECT_EQ(shaper_media_set_rate(m, (n & 1) != 0, static_cast<int32_t>(40000000 + (n % 7) * 100000)), 1);
    EXPECT_EQ(shaper_media_set_boost(m, (n & 1) != 0), 1);
    rtpchannel_shp_send(m);
    rtp_data_snd_tick(m);
    n++;
  }
  fec.join();
  // The ticks that release the rest (bounded against a hang).
  auto distinct = [&] {
    auto v = r.wire.rtp_seqs();
    return std::set<uint16_t>(v.begin(), v.end()).size();
  };
  for (int i = 0; i < 5000 && distinct() < static_cast<size_t>(kPackets); i++) {
    rtpchannel_shp_send(m);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  rtp_data_snd_tick(m);
  EXPECT_EQ(distinct(), static_cast<size_t>(kPackets));  // padding may add copies
  EXPECT_GT(r.wire.rtcp.size(), 0u);
  EXPECT_EQ(r.host.count(7, RTP_DATA_FIRST_SENT_CODE), 1u);
}

// A bonded video link: the FEC thread's shaper loop compares the RTT of
// the media with that of its link while tuCtrM's RR handling stores both.
TEST(SendPathThreads, BondedLinkRttReadWhileTheControllerStoresIt) {
  DblogCapture quiet;
  Opts o = fast_opts();
  Rig a(o);
  Rig b(o);
  ASSERT_TRUE(a.ok() && b.ok());
  tulo_media_t* m = a.m();
  b.share_mutex_of(a, 3);  // a's is 1
  m->n_link = 1;
  m->p_link[0] = b.m();
  m->snd.cond_state = 1;
  b.m()->snd.cond_state = 1;
  std::atomic<bool> done{false};
  std::thread fec([&] {
    dblog_add_tid(quiet.handler(), tulo_gettid());
    for (int i = 0; i < 300; i++) {
      a.send(static_cast<uint16_t>(i), 90u * static_cast<uint32_t>(i / 10 + 1), i % 10 == 9, 600);
      rtpchannel_shp_send(m);
    }
    done = true;
  });
  for (uint32_t n = 0; !done.load(); n++) {
    m->snd.rtt_max_us.store(20000 + n % 50, std::memory_order_relaxed);
    b.m()->snd.rtt_max_us.store(20000 + n % 70, std::memory_order_relaxed);
    std::this_thread::yield();
  }
  fec.join();
  m->n_link = 0;
  m->p_link[0] = nullptr;
  EXPECT_GT(a.wire.rtp_count(), 0u);
}

}  // namespace
