// The 1 s tick's receive steps on hand-built receiving media (no channels,
// no session): audio ARC time-out, periodic ROC requests, the buffering
// time into the rate database, the receive-rate gate and the bonded
// receiver's RTP-absence switch.
#include "tulo/control/tulo_media_tick.h"

#include <gtest/gtest.h>

#include <vector>

#include "media/recv/recv_rig.h"
#include "tulo/control/tulo_media.h"
#include "tulo/media/arc/rc_rcv.h"
#include "tulo/runtime/ratedb.h"
#include "tulo/runtime/tmv.h"

namespace {

// Holds the clock still for the scope of a test and resets it on every way out, so that later
// tests do not inherit a frozen time.
struct FrozenClock {
  FrozenClock() { tulo_clock_test_freeze(); }
  ~FrozenClock() { tulo_clock_test_reset(); }
};

// ARC survives two silent ticks and goes off at the third. Video, and audio under low-rate
// control, never time out.
TEST(TuloMediaTick, AudioArcStopsAfterTwoSilentSeconds) {
  struct Case {
    const char* what;
    uint8_t type;
    uint32_t lowrate;
    uint32_t arc_off_at;  // tick at which ARC is off, 0 never
  };
  const Case cases[] = {
      {"audio receiver", TULO_MEDIA_AUDIO, 0, 3},
      {"audio under low-rate control", TULO_MEDIA_AUDIO, 1, 0},
      {"video", TULO_MEDIA_VIDEO, 0, 0},
  };
  for (const auto& c : cases) {
    recv_rig::media m(c.type);
    m->qos[Q_ARC] = 2;
    m->bl_lowrate = c.lowrate;
    uint32_t off_at = 0;
    // Five ticks are two more than the time-out takes, enough to catch a media that should never
    // switch off but does so late.
    for (uint32_t tick = 1; tick <= 5 && off_at == 0; tick++) {
      media_tick(m.get());
      if (m->qos[Q_ARC] == 0) off_at = tick;
    }
    EXPECT_EQ(off_at, c.arc_off_at) << c.what;
    if (c.arc_off_at != 0) {
      // The count is back at 0 after the switch, so that a later ARC start has its full time
      // again.
      EXPECT_EQ(m->rcv.aarc_timeout_cnt, 0u) << c.what;
    }
  }
  // The peer's ARC reports keep resetting the count: ARC stays on.
  recv_rig::media m(TULO_MEDIA_AUDIO);
  m->qos[Q_ARC] = 2;
  for (int tick = 0; tick < 6; tick++) {
    media_tick(m.get());
    // Clearing the count after each tick stands for a report every second, so it never builds up
    // over the six ticks.
    m->rcv.aarc_timeout_cnt = 0;
  }
  EXPECT_EQ(m->qos[Q_ARC], 2u);
}

TEST(TuloMediaTick, RocRequestEverySrtpRocReqSeconds) {
  FrozenClock clock;
  struct Case {
    const char* what;
    uint32_t srtp, roc_req, rtcp;
    std::vector<uint32_t> want;  // ticks that asked
  };
  const Case cases[] = {
      {"every two seconds", 1, 2, 1, {2, 4, 6}},
      {"no RTCP this second", 1, 2, 0, {}},
      {"without SRTP", 0, 2, 1, {}},
      {"periodic requests stopped", 1, 0, 1, {}},
  };
  for (const auto& c : cases) {
    recv_rig::media m(TULO_MEDIA_VIDEO);
    m->bl_srtp = c.srtp;
    m->rcv.srtp_roc_req = c.roc_req;
    std::vector<uint32_t> asked;
    for (uint32_t tick = 1; tick <= 6; tick++) {
      // The frozen clock is moved on by one second per tick. Without that, a second request would
      // get the same time stamp as the first and go unnoticed in the comparison below.
      tulo_clock_test_shift(1000000);
      // Set anew before every tick, so that the case holds for each second whatever the tick does
      // to the counter.
      m->rtcp_rcv_cnt = c.rtcp;
      const tmv before = m->rcv.roc_req_time;
      media_tick(m.get());
      if (tmv_cmp(&m->rcv.roc_req_time, &before) != 0) asked.push_back(tick);
    }
    EXPECT_EQ(asked, c.want) << c.what;
  }
}

TEST(TuloMediaTick, BufferingTimeReachesTheRateDatabaseWithAPeerArqMode) {
  // Only the low two bits of the mode count: 1 and 2 pass the buffering time on, while 4 behaves
  // like 0. The value changes unit on the way, 220 ms becoming 220000 us.
  for (uint32_t arq_mode : {0u, 1u, 2u, 4u}) {
    recv_rig::media m(TULO_MEDIA_VIDEO, 2);
    for (auto& db : m->rcv.p_rtdb_rcv) db = ratedb_rcv_init();
    m->rcv.arq_mode = arq_mode;
    m->rcv.rcv_buftime_ms[0] = 220;
    m->rcv.rcv_buftime_ms[1] = 150;
    // A nonzero start value shows that without a peer mode the tick leaves the field alone rather
    // than writing 0 into it.
    m->rcv.p_rtdb_rcv[1]->rcv_buftime_us = 7;
    media_tick(m.get());
    const bool peer = (arq_mode & 3) != 0;
    EXPECT_EQ(m->rcv.p_rtdb_rcv[0]->rcv_buftime_us, peer ? 220000u : 0u) << arq_mode;
    EXPECT_EQ(m->rcv.p_rtdb_rcv[1]->rcv_buftime_us, peer ? 150000u : 7u) << arq_mode;
    for (auto* db : m->rcv.p_rtdb_rcv) ratedb_rcv_fin(db);
  }
}

// With receive ARC and RTCP this second the tick leaves the receive rates
// to the report path, unless the last calculation is over 500 ms old.
TEST(TuloMediaTick, ReceiveRatesWaitForTheReportPath) {
  // The clock must stand still here, because the cases differ by a single millisecond: 500 ms
  // still counts as recent, 501 ms is stale.
  FrozenClock clock;
  struct Case {
    const char* what;
    bool arc;
    uint32_t rtcp;
    int64_t age_ms;
    bool computed;
  };
  const Case cases[] = {
      {"no receive ARC", false, 1, 100, true},
      {"no RTCP this second", true, 0, 100, true},
      {"recent calculation", true, 1, 500, false},
      {"stale calculation", true, 1, 501, true},
  };
  for (const auto& c : cases) {
    recv_rig::media m(TULO_MEDIA_VIDEO);
    rc_rcv_t* rr = c.arc ? rc_rcv_init(0, 0) : nullptr;
    if (rr != nullptr) m->rcv.rcv_arc = tulo_obj_t{rr, sizeof(rc_rcv_t)};
    m->rcv.p_rtdb_rcv[0] = ratedb_rcv_init();
    tmv now{};
    tmv_get(&now);
    // Dates the last calculation back from now, for example by 501 * 1000 = 501000 us.
    tmv_sub_usec(&now, static_cast<uint32_t>(c.age_ms * 1000), &m->rcv.p_rtdb_rcv[0]->t_rate);
    m->rtcp_rcv_cnt = c.rtcp;
    m->rcv.rcv_rate[0] = 12345;  // untouched unless the tick computes
    media_tick(m.get());
    EXPECT_EQ(m->rcv.rcv_rate[0] != 12345u, c.computed) << c.what;
    ratedb_rcv_fin(m->rcv.p_rtdb_rcv[0]);
    rc_rcv_fin(rr);
  }
}

// With sync_off_sec at 2, two seconds in a row without RTP switch the update off. In the second
// case the 3 packets of tick 2 restart the count, so ticks 3 and 4 are the two silent ones. A
// dst_seq of -1 means nothing has arrived yet, and silence then does not count.
TEST(TuloMediaTick, BondedReceiverSwitchesSyncUpdateOffWithoutRtp) {
  struct Case {
    const char* what;
    uint32_t bonding;
    int32_t dst_seq;
    std::vector<uint32_t> rtp;  // RTP packets per second
    uint32_t off_at;            // tick of the switch, 0 never
  };
  const Case cases[] = {
      {"two silent seconds", 1, 0, {0, 0, 0}, 2},
      {"RTP restarts the count", 1, 0, {0, 3, 0, 0}, 4},
      {"no packet received yet", 1, -1, {0, 0, 0}, 0},
      {"not bonded", 0, 0, {0, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    recv_rig::media m(TULO_MEDIA_VIDEO);
    recv_rig::media partner(TULO_MEDIA_AUDIO);
    // Only the video media is ticked. The switch has to reach its audio partner through this
    // pointer.
    m->p_partner_audio = partner.get();
    m.ses.bl_bonding = c.bonding;
    m->rcv.sync_off_sec = 2;
    m->rcv.bl_sync_update = 1;
    partner->rcv.bl_sync_update = 1;
    m->rcv.dst_seq[0] = c.dst_seq;
    uint32_t off_at = 0;
    for (size_t i = 0; i < c.rtp.size() && off_at == 0; i++) {
      m->rtp_rcv_cnt = c.rtp[i];
      media_tick(m.get());
      if (m->rcv.bl_sync_update == 0) off_at = static_cast<uint32_t>(i + 1);
    }
    EXPECT_EQ(off_at, c.off_at) << c.what;
    EXPECT_EQ(partner->rcv.bl_sync_update, c.off_at != 0 ? 0u : 1u) << c.what;
  }
}

}  // namespace
