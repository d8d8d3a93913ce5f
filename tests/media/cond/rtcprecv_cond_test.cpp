#include "tulo/media/cond/rtcprecv_cond.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/dblog_capture.h"
#include "support/qos_rig.h"
#include "tulo/control/tulo_host_ev.h"
#include "tulo/media/buf/ringbuf.h"

namespace {

using testsupport::qos_rig;

// Two bonded video links started `age_ms` before now (library clock).
struct pair_rig {
  qos_rig r;
  tulo_media_t* a;
  tulo_media_t* b;
  explicit pair_rig(int64_t age_ms) {
    tmv now{};
    tmv_get(&now);
    tmv start{};
    tmv_sub_usec(&now, static_cast<uint32_t>(age_ms * 1000), &start);
    a = r.add(0, TULO_MEDIA_VIDEO, start);
    b = r.add(1, TULO_MEDIA_VIDEO, start);
    r.bond(TULO_MEDIA_VIDEO);
  }
  ~pair_rig() { tulo_clock_test_reset(); }
  std::vector<uint32_t> notices() const {
    std::vector<uint32_t> out;
    for (const auto& e : r.of(TULIB_EV_NOTICE)) out.push_back(e.u32());
    return out;
  }
};

void shift_ms(int64_t ms) { tulo_clock_test_shift(ms * 1000); }

TEST(RtcprecvCond, NoWorseningInTheGracePeriod) {
  pair_rig p(1000);
  rtcprecv_set_cond_flag(p.a, COND_SUB_RTT, 1);
  EXPECT_EQ(rtcprecv_check_channel_condition(p.a), 0u);
  EXPECT_TRUE(p.notices().empty());
  shift_ms(1000);  // 2.0 s after start
  EXPECT_EQ(rtcprecv_check_channel_condition(p.a), 1u);
  EXPECT_EQ(p.notices(), std::vector<uint32_t>{0x07000080});
  // A Bad condition spreads to rtt, loss, dlsr and rr, not rate.
  EXPECT_EQ(p.a->snd.cond_sub[COND_SUB_LOSS], 1u);
  EXPECT_EQ(p.a->snd.cond_sub[COND_SUB_RR], 1u);
  EXPECT_EQ(p.a->snd.cond_sub[COND_SUB_AARC], 0u);
}

TEST(RtcprecvCond, GoodReturnsOnlyAfterTheHoldTime) {
  pair_rig p(5000);
  rtcprecv_set_cond_flag(p.a, COND_SUB_DLSR, 1);
  ASSERT_EQ(rtcprecv_check_channel_condition(p.a), 1u);
  rtcprecv_set_cond_flags(p.a, 0);
  shift_ms(150);
  EXPECT_EQ(rtcprecv_check_channel_condition(p.a), 1u);
  shift_ms(50);
  EXPECT_EQ(rtcprecv_check_channel_condition(p.a), 0u);
  EXPECT_EQ(p.notices(), (std::vector<uint32_t>{0x07000080, 0x07000040}));
}

TEST(RtcprecvCond, VeryBadNeverStepsDownToBad) {
  pair_rig p(5000);
  rtcprecv_set_cond_flag(p.a, COND_SUB_RR, 2);
  ASSERT_EQ(rtcprecv_check_channel_condition(p.a), 2u);
  rtcprecv_set_cond_flags(p.a, 0);
  rtcprecv_set_cond_flag(p.a, COND_SUB_LOSS, 1);
  shift_ms(2000);
  EXPECT_EQ(rtcprecv_check_channel_condition(p.a), 2u);
  // VeryBad holds for a second, not 200 ms.
  rtcprecv_set_cond_flags(p.a, 0);
  EXPECT_EQ(rtcprecv_check_channel_condition(p.a), 0u);
  EXPECT_EQ(p.notices(), (std::vector<uint32_t>{0x07000100, 0x07000040}));
}

TEST(RtcprecvCond, VeryBadHoldIsOneSecond) {
  pair_rig p(5000);
  rtcprecv_set_cond_flag(p.a, COND_SUB_RTT, 2);
  ASSERT_EQ(rtcprecv_check_channel_condition(p.a), 2u);
  rtcprecv_set_cond_flags(p.a, 0);
  shift_ms(999);
  EXPECT_EQ(rtcprecv_check_channel_condition(p.a), 2u);
  shift_ms(1);
  EXPECT_EQ(rtcprecv_check_channel_condition(p.a), 0u);
}

TEST(RtcprecvCond, MediaWithoutLinksOrRingIsAlwaysGood) {
  qos_rig r;
  tulo_media_t* m = r.add(0, TULO_MEDIA_VIDEO, tmv{1, 0});
  m->snd.cond_sub[COND_SUB_RTT] = 2;
  EXPECT_EQ(rtcprecv_check_channel_condition(m), 0u);
  EXPECT_EQ(rtcprecv_check_channel_condition(nullptr), 0u);
  EXPECT_EQ(rtcprecv_set_cond_flag(m, COND_SUB_NUM, 1), -1);
}

// Fills the ring with `n` sent packets of `size` bytes, sent 100 ms ago.
void fill_sent(tulo_media_t* m, uint32_t n, uint32_t size) {
  std::vector<uint8_t> pkt(size, 0);
  tmv now{};
  tmv_get(&now);
  tmv sent{};
  tmv_sub_usec(&now, 100000, &sent);
  for (uint32_t i = 0; i < n; ++i) {
    pkt[0] = 0x80;
    pkt[1] = 96;
    pkt[2] = static_cast<uint8_t>(i >> 8);
    pkt[3] = static_cast<uint8_t>(i);
    uint32_t adv = 0;
    ASSERT_NE(ringbuf_add_entry(m->snd.p_ringbuf, pkt.data(), size, size, 0, 0, &adv, &sent, 0, 0), nullptr);
    ASSERT_EQ(ringbuf_set_sent(m->snd.p_ringbuf, &sent, 0), 1);
  }
}

TEST(RtcprecvCond, BurstAboveTheReferenceMarginIsNotSent) {
  pair_rig p(5000);
  DblogCapture cap;
  p.a->snd.buftime_us = 1000000;
  p.a->snd.rtt_max_us = 300000;
  p.b->snd.cur_rate = 50000;  // margin max(25,000, 50,000 - 0 + 0)
  fill_sent(p.a, 80, 1250);   // 100,000 bytes within W = 1,000,000 us
  rtcprecv_set_cond_flag(p.a, COND_SUB_RTT, 1);
  ASSERT_EQ(rtcprecv_check_channel_condition(p.a), 1u);
  EXPECT_TRUE(cap.has("cannot insert previous packets. 100000 bytes newrate > other media's margin rate: 800 > 400 kbps"))
      << cap.lines().size();
  EXPECT_EQ(ringbuf_get_unsent_size(p.a->snd.p_ringbuf), 0u);
}

TEST(RtcprecvCond, BurstRequeuesRecentPacketsWithinTheMargin) {
  pair_rig p(5000);
  DblogCapture cap;
  p.a->snd.buftime_us = 1000000;
  p.a->snd.rtt_max_us = 300000;
  p.b->snd.cur_rate = 500000;
  fill_sent(p.a, 10, 1000);
  rtcprecv_set_cond_flag(p.a, COND_SUB_RTT, 1);
  ASSERT_EQ(rtcprecv_check_channel_condition(p.a), 1u);
  // Every eligible entry is queued again (without a shaper each goes on to
  // the data send at once).
  EXPECT_TRUE(cap.has("insert previous 10 packets."));
}

TEST(RtcprecvCond, LossOnlyWorseningQueuesNoBurst) {
  pair_rig p(5000);
  DblogCapture cap;
  p.a->snd.rtt_max_us = 300000;
  fill_sent(p.a, 10, 1000);
  rtcprecv_set_cond_flag(p.a, COND_SUB_LOSS, 1);
  ASSERT_EQ(rtcprecv_check_channel_condition(p.a), 1u);
  EXPECT_FALSE(cap.has("insert previous"));
  EXPECT_EQ(ringbuf_get_unsent_size(p.a->snd.p_ringbuf), 0u);
}

}  // namespace
