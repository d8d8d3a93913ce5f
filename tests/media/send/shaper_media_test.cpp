#include "tulo/media/send/shaper_media.h"

#include <gtest/gtest.h>

#include "support/dblog_capture.h"
#include "support/send_rig.h"
#include "tulo/media/buf/rtcpbuf.h"
#include "tulo/media/send/shaper.h"
#include "tulo/media/send/shaper_send_loop.h"

namespace {

using testsupport::sendrig::Opts;
using testsupport::sendrig::Rig;

int32_t set_rate(tulo_media_t* m, uint32_t kind, int32_t rate) { return shaper_media_set_rate(m, kind != 0, rate); }

TEST(ShaperMedia, SharedModeAddsTheRtcpShare) {
  DblogCapture cap;  // also keeps the log lines off the test output
  Opts o;
  o.shp_mode = SHP_MODE_SHARED;
  o.max_rate = 100000;
  o.init_rate = 60000;
  o.arc = 2;
  Rig r(o);
  ASSERT_TRUE(r.ok());
  ASSERT_NE(r.shp(), nullptr);
  EXPECT_EQ(r.shp()->kind, SHP_KIND_SHAR);
  EXPECT_EQ(r.shp()->max_rate, 105000u);
  EXPECT_EQ(r.shp()->shp_rate, 68250u);
  EXPECT_EQ(r.shp()->plc_bktsize, 15750u);
  EXPECT_EQ(r.shp_rtcp(), nullptr);
}

TEST(ShaperMedia, SeparateModeMakesAnRtcpShaperOfFivePercent) {
  DblogCapture cap;  // also keeps the log lines off the test output
  Opts o;
  o.shp_mode = SHP_MODE_SEPARATE;
  o.max_rate = 100000;
  Rig r(o);
  ASSERT_TRUE(r.ok());
  ASSERT_NE(r.shp_rtcp(), nullptr);
  EXPECT_EQ(r.shp_rtcp()->kind, SHP_KIND_RTCP);
  EXPECT_EQ(r.shp_rtcp()->max_rate, 5000u);
  EXPECT_EQ(r.shp_rtcp()->shp_rate, 5250u);
  EXPECT_EQ(r.shp()->shp_rate, 105000u);
}

// In separate mode each side's rate goes to its own shaper and is kept for
// that side only.
TEST(ShaperMedia, SeparateModeSetsEachSideOnItsOwnShaper) {
  DblogCapture cap;  // also keeps the log lines off the test output
  Opts o;
  o.shp_mode = SHP_MODE_SEPARATE;
  o.max_rate = 100000;
  Rig r(o);
  ASSERT_TRUE(r.ok());
  ASSERT_NE(r.shp_rtcp(), nullptr);
  EXPECT_EQ(set_rate(r.m(), 1, 80000), 1);
  EXPECT_EQ(r.shp()->shp_rate, 84000u);
  EXPECT_EQ(r.shp_rtcp()->shp_rate, 5250u) << "the RTCP side keeps its rate";
  EXPECT_EQ(media_snd_state(r.m())->shp_rate_rtp, 80000u);
  EXPECT_EQ(set_rate(r.m(), 0, 4000), 1);
  EXPECT_EQ(r.shp_rtcp()->shp_rate, 4200u);
  EXPECT_EQ(r.shp()->shp_rate, 84000u) << "the RTP side keeps its rate";
  EXPECT_EQ(media_snd_state(r.m())->shp_rate_rtcp, 4000u);
}

// A new maximum in the RTCP modes moves the RTCP share with it: shared mode
// sets one shaper to both, separate mode splits them as at creation.
TEST(ShaperMedia, MaxRateInRtcpModesMovesTheRtcpShare) {
  DblogCapture cap;  // also keeps the log lines off the test output
  struct Case {
    const char* what;
    uint32_t mode;
    uint32_t rtp_max, rtp_bkt, rtp_rate;  // RTP (or shared) shaper after the change
    uint32_t rtcp_max, rtcp_bkt, rtcp_rate;  // RTCP shaper; 0: none
  } cases[] = {
      // Shared: 200,000 + 5 % = 210,000; rate (50,000 + 10,000) x 1.05; buckets 2,000 + 3,000.
      {"shared", SHP_MODE_SHARED, 210000, 5000, 63000, 0, 0, 0},
      // Separate: 200,000 and 10,000, each with its bucket; the RTCP rate 10,000 x 1.05.
      {"separate", SHP_MODE_SEPARATE, 200000, 2000, 52500, 10000, 3000, 10500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Opts o;
    o.shp_mode = c.mode;
    o.max_rate = 100000;
    o.rtpbktsize = 2000;
    o.rtcpbktsize = 3000;
    Rig r(o);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(set_rate(r.m(), 1, 50000), 1);
    r.m()->snd.max_rate = 200000;
    shaper_media_set_maxrate(r.m());
    EXPECT_EQ(r.m()->snd.snd_value_b, 3000u) << "the RTCP bucket stays";
    EXPECT_EQ(media_snd_state(r.m())->shp_rate_rtcp, 10000u);
    EXPECT_EQ(r.shp()->max_rate, c.rtp_max);
    EXPECT_EQ(r.shp()->plc_bktsize, c.rtp_bkt);
    EXPECT_EQ(r.shp()->shp_rate, c.rtp_rate);
    if (c.rtcp_max == 0) {
      EXPECT_EQ(r.shp_rtcp(), nullptr);
      continue;
    }
    ASSERT_NE(r.shp_rtcp(), nullptr);
    EXPECT_EQ(r.shp_rtcp()->max_rate, c.rtcp_max);
    EXPECT_EQ(r.shp_rtcp()->plc_bktsize, c.rtcp_bkt);
    EXPECT_EQ(r.shp_rtcp()->shp_rate, c.rtcp_rate);
  }
}

TEST(ShaperMedia, RtcpRateInNormalModeIsRefused) {
  DblogCapture cap;  // also keeps the log lines off the test output
  Rig r;
  ASSERT_TRUE(r.ok());
  const uint32_t before = r.shp()->shp_rate;
  EXPECT_EQ(set_rate(r.m(), 0, 4000), -1);
  EXPECT_TRUE(cap.has("try to set rtcp shp_rate on SHP_NORMAL"));
  EXPECT_EQ(r.shp()->shp_rate, before);
  media_snd_lock g(r.m());
  EXPECT_EQ(shaper_media_apply_rate(r.m(), 0, 4000), -1);
}

TEST(ShaperMedia, MaxRateChangeClearsAnRtcpBucketOutsideRtcpModes) {
  DblogCapture cap;  // also keeps the log lines off the test output
  Opts o;
  o.rtcpbktsize = 3000;
  Rig r(o);
  ASSERT_TRUE(r.ok());
  r.m()->snd.max_rate = 200000;
  shaper_media_set_maxrate(r.m());
  EXPECT_EQ(r.m()->snd.snd_value_b, 0u);
  EXPECT_TRUE(cap.has("should be \"0\" on mode:1"));
  EXPECT_EQ(r.shp()->max_rate, 200000u);
  EXPECT_EQ(r.shp()->plc_bktsize, 30000u);
}

// A reset re-applies the rate the start chose: init_rate for video with ARC
// on, max_rate otherwise; a media that is not shaped keeps rate 0.
TEST(ShaperMedia, ResetReappliesTheStartRate) {
  DblogCapture cap;  // also keeps the log lines off the test output
  struct Case {
    const char* name;
    uint8_t type;
    uint32_t arc, encode;
    uint32_t shp_rate;
  } cases[] = {{"video, ARC on", TULO_MEDIA_VIDEO, 2, 1, 63000},
               {"video, ARC off", TULO_MEDIA_VIDEO, 0, 1, 105000},
               {"audio, ARC on", TULO_MEDIA_AUDIO, 2, 1, 105000},
               {"not shaped", TULO_MEDIA_VIDEO, 2, 0, 0}};
  for (const auto& c : cases) {
    Opts o;
    o.media_type = c.type;
    o.arc = c.arc;
    o.encode = c.encode;
    o.max_rate = 100000;
    o.init_rate = 60000;
    Rig r(o);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(set_rate(r.m(), 1, 20000), 1) << c.name;
    EXPECT_EQ(shaper_media_reset(r.m()), 1) << c.name;
    EXPECT_EQ(r.shp()->shp_rate, c.shp_rate) << c.name;
  }
}

// The cap of shaper_set_rate is the total rate in force, not the smoothed one.
TEST(ShaperMedia, RateCapIsTheTotalRateInForce) {
  DblogCapture cap;  // also keeps the log lines off the test output
  Opts o;
  o.boost_ratio = 0.5f;
  Rig r(o);
  ASSERT_TRUE(r.ok());
  r.m()->snd.cur_rate = 50000;
  r.m()->snd.total_rate = 90000;
  EXPECT_EQ(set_rate(r.m(), 1, 100000), 1);
  EXPECT_EQ(r.shp()->shp_rate, 105000u);
  EXPECT_EQ(r.shp()->base_rate, 50000u);
}

TEST(ShaperMedia, FinKeepsTheShapersWithoutTheFreeFlag) {
  DblogCapture cap;  // also keeps the log lines off the test output
  Opts o;
  o.shp_mode = SHP_MODE_SEPARATE;
  Rig r(o);
  ASSERT_TRUE(r.ok());
  media_qos_fin_prm_t f{r.m(), nullptr, nullptr, nullptr, nullptr, 0};
  shaper_media_fin(f);
  EXPECT_NE(r.shp(), nullptr);
  EXPECT_NE(r.shp_rtcp(), nullptr);
  f.bl_free = 1;
  shaper_media_fin(f);
  EXPECT_EQ(r.shp(), nullptr);
  EXPECT_EQ(r.shp_rtcp(), nullptr);
}

TEST(ShaperMedia, RtcpPacketsCountTheirWireSize) {
  DblogCapture cap;  // also keeps the log lines off the test output
  struct Case {
    const char* name;
    uint32_t size, prot;
    uint16_t stored, wire;
  } cases[] = {{"protected: queued whole, trailer included", 80, 1, 80, 80},
               {"clear: the trailer is added on the wire", 66, 0, 66, 80}};
  for (const auto& c : cases) {
    Opts o;
    o.shp_mode = SHP_MODE_SEPARATE;
    o.rtcpbuf = 1;
    Rig r(o);
    ASSERT_TRUE(r.ok());
    r.m()->snd.srtcp_trailer_len = 14;
    std::vector<uint8_t> pkt(c.size, 0x80);
    // Take the RTCP-side tokens away so the packet stays queued.
    r.shp_rtcp()->tokens = -100000;
    tmv_get(&r.shp_rtcp()->lastsnd);
    EXPECT_EQ(rtpchannel_shp_add_rtcp(r.m(), pkt.data(), c.size, c.prot), 1) << c.name;
    media_snd_lock lk(r.m());
    rtcpbuf_ent_t* e = rtcpbuf_get_entry(media_snd_rtcp_queue(r.m()));
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->size, c.stored) << c.name;
    EXPECT_EQ(e->wire_size, c.wire) << c.name;
    EXPECT_EQ(shaper_get_addbyte(r.shp_rtcp()), c.wire) << c.name;
  }
}

TEST(ShaperMedia, RtcpInNormalModeIsNotCounted) {
  DblogCapture cap;  // also keeps the log lines off the test output
  Opts o;
  o.rtcpbuf = 1;
  Rig r(o);
  ASSERT_TRUE(r.ok());
  shaper_media_add_byte(r.m(), false, 500);
  EXPECT_TRUE(cap.has("try to set rtcp rate on SHP_NORMAL"));
  EXPECT_EQ(shaper_get_addbyte(r.shp()), 0u);
}

TEST(ShaperMedia, BoostRequestIsAppliedByTheNextPass) {
  DblogCapture cap;  // also keeps the log lines off the test output
  Opts o;
  o.boost_ratio = 0.5f;
  Rig r(o);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.shp()->bl_boost_on, 1u);
  EXPECT_EQ(shaper_media_set_boost(r.m(), false), 1);
  EXPECT_EQ(r.shp()->bl_boost_on, 1u);
  shaper_media_send_loop(r.m());
  EXPECT_EQ(r.shp()->bl_boost_on, 0u);
  EXPECT_EQ(shaper_media_set_boost(r.m(), true), 1);
  shaper_media_send_loop(r.m());
  EXPECT_EQ(r.shp()->bl_boost_on, 1u);
}

TEST(ShaperMedia, FixedRatePicksTheSide) {
  DblogCapture cap;  // also keeps the log lines off the test output
  Opts o;
  o.shp_mode = SHP_MODE_SEPARATE;
  Rig r(o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(shaper_media_set_fixed_rate(r.m(), false, true, 7000), 1);
  EXPECT_EQ(r.shp_rtcp()->bl_fixed_rate, 1u);
  EXPECT_EQ(r.shp()->bl_fixed_rate, 0u);
  r.m()->qos[Q_SHP] = 0;
  EXPECT_EQ(shaper_media_set_fixed_rate(r.m(), false, true, 7000), -1);
  r.m()->qos[Q_SHP] = SHP_MODE_SEPARATE;  // so the rig's fin frees both shapers
}

// No media, no rate or no shaper: nothing is done and the result says so.
TEST(ShaperMedia, NoMediaNoRateOrNoShaper) {
  DblogCapture cap;  // also keeps the log lines off the test output
  Rig r;
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(shaper_media_reset(nullptr), -1);
  EXPECT_EQ(shaper_media_set_rate(nullptr, true, 1000), -1);
  EXPECT_EQ(rtpchannel_shp_add_rtcp(nullptr, nullptr, 0, 0), -1);
  EXPECT_EQ(rtpchannel_shp_init(media_qos_init_prm_t{}), -1);
  rtpchannel_shp_send(nullptr);
  const uint32_t before = r.shp()->shp_rate;
  EXPECT_EQ(set_rate(r.m(), 1, -1), 0) << "no rate given";
  EXPECT_EQ(r.shp()->shp_rate, before);
  tulo_obj_t& desc = r.m()->snd.p_sender->link(r.m()->media_id).shp_rtp;
  desc.size = 3;  // a wrong record is no shaper
  EXPECT_EQ(set_rate(r.m(), 1, 1000), -1);
  EXPECT_EQ(shaper_media_reset(r.m()), -1);
  EXPECT_TRUE(cap.has("invalid obj size"));
  EXPECT_TRUE(cap.has("not initialized"));
  desc.size = sizeof(shaper_t);
}

}  // namespace
