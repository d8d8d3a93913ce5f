#include "tulo/media/arc/snd_total_rate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/arc_sim.h"
#include "support/dblog_capture.h"
#include "support/msg_tasks.h"
#include "support/param_name.h"
#include "support/qos_rig.h"
#include "tulo/control/tulo_host_ev.h"
#include "tulo/control/tulo_lowrate.h"
#include "tulo/control/tulo_msgid.h"
#include "tulo/media/arc/rc_snd.h"
#include "tulo/media/arc/rtpchannel_arc.h"
#include "tulo/runtime/ratedb.h"

namespace {

using testsupport::qos_rig;

tmv at_us(const tmv& base, int64_t us) {
  tmv t{};
  const int64_t v = base.sec * 1000000LL + base.usec + us;
  t.sec = v / 1000000;
  t.usec = static_cast<int32_t>(v % 1000000);
  return t;
}

// ARC of mode WARC on media m, with a last report that named `rpt_rate`.
rc_snd_t* arc_with_report(tulo_media_t* m, uint32_t rpt_rate) {
  m->qos[Q_ARC] = 2;
  media_qos_init_prm_t p{};
  p.media = m;
  p.arc_mode = ARC_MODE_WARC;
  p.status = 1;
  EXPECT_EQ(rtpchannel_arc_init(p), 1);
  rc_snd_t* rc = tulo_media_obj<rc_snd_t>(m->snd.p_arc);
  if (rc == nullptr) return nullptr;
  const auto rpt = testsupport::arcsim::make_report(1, 0, rpt_rate, 0.0);
  EXPECT_EQ(rc_snd_parse_rtcpapp(rc, rpt.data(), RC_RPT_SIZE), 1);
  rc->last_rcv_seq = 1;
  return rc;
}

// A low-rate video control of media m (500 kbit/s to IDR only, 200 kbit/s
// to stop), freed with the guard.
struct lowrate_guard {
  tulo_media_t* m;
  lowrate_ctrl_t* lc = nullptr;
  explicit lowrate_guard(tulo_media_t* v) : m(v) {
    const uint32_t prm[5] = {500000, 200000, 100000, 1000, 1};
    EXPECT_EQ(lowrate_ctrl_init(&lc, 0, tulo_media_get_word(v), nullptr, prm), 1);
    m->snd.p_lowrate_ctrl = lc;
  }
  ~lowrate_guard() {
    m->snd.p_lowrate_ctrl = nullptr;
    lowrate_ctrl_fin(lc);
  }
};

std::vector<uint32_t> enc_rates(const qos_rig& r) {
  std::vector<uint32_t> out;
  for (const auto& e : r.of(TULIB_EV_ENC_RATE)) out.push_back(e.u32());
  return out;
}

// The new-data rate leaves room for the long-term (buffer-time)
// retransmissions and parity (here with video that fills the total: their
// rates); the "initialize" line shows the short-term (33 ms) ones.
TEST(SndTotalRate, FirstCallInitialisesAndNewDataRateHasAFloor) {
  DblogCapture cap;
  qos_rig r;
  tulo_media_t* v = r.add(0, TULO_MEDIA_VIDEO);
  media_snd_rates_ctrl(v)->rate_data_bt = 20000;
  media_snd_rates_ctrl(v)->rate_retry_bt = 8000;
  media_snd_rates_ctrl(v)->rate_parity_bt = 4000;
  media_snd_rates_ctrl(v)->rate_other = 4000;
  media_snd_rates_ctrl(v)->rate_retry = 2000;
  media_snd_rates_ctrl(v)->rate_parity = 1000;
  const tmv t0{100, 0};
  snd_set_total_rate(v, 20000, &t0, 0);
  EXPECT_EQ(v->snd.enc_rate, 8000u);  // the media's minimum rate, not 4,000
  EXPECT_TRUE(cap.has("initialize -> total   160 new    64 retry    16 parity     8, [100.000000]"));
  EXPECT_EQ(v->snd.cur_rate, 20000u);
  EXPECT_EQ(v->snd.total_rate, 20000u);
  EXPECT_EQ(enc_rates(r), std::vector<uint32_t>{64000});
  // The smoothed rate moves a tenth of the way.
  snd_set_total_rate(v, 30000, &t0, 0);
  EXPECT_EQ(v->snd.total_rate, 21000u);
}

struct PaceCase {
  std::string what;
  int64_t after_us;
  int32_t delta;
  uint32_t forced;
  bool applied;
  bool told;  // the host hears it too (event 8): forced, or a step that matters
};

class SndTotalRatePace : public ::testing::TestWithParam<PaceCase> {};

TEST_P(SndTotalRatePace, EncoderReRating) {
  const PaceCase& c = GetParam();
  qos_rig r;
  tulo_media_t* v = r.add(0, TULO_MEDIA_VIDEO);
  const tmv t0{100, 0};
  snd_set_total_rate(v, 100000, &t0, 0);
  const tmv t1 = at_us(t0, c.after_us);
  snd_set_total_rate(v, static_cast<uint32_t>(100000 + c.delta), &t1, c.forced);
  std::vector<uint32_t> want{800000};
  if (c.told) want.push_back(static_cast<uint32_t>(100000 + c.delta) * 8);
  EXPECT_EQ(enc_rates(r), want);
  EXPECT_EQ(r.conn->enc_rate, c.applied ? static_cast<uint32_t>(100000 + c.delta) : 100000u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SndTotalRatePace,
    ::testing::Values(PaceCase{"Plus2000At500msIgnored", 500000, 2000, 0, false, false},
                      PaceCase{"Plus2001At500msApplied", 500000, 2001, 0, true, false},
                      PaceCase{"Minus2001At500msApplied", 500000, -2001, 0, true, false},
                      PaceCase{"MinusAnEighthAt500msAppliedAndTold", 500000, -12500, 0, true, true},
                      PaceCase{"PlusAnEighthAt500msAppliedToldOnceItHeld", 500000, 12500, 0, true, false},
                      PaceCase{"SmallChangeAfter1100msApplied", 1100000, 1, 0, true, false},
                      PaceCase{"BigChangeAfter10msIgnored", 10000, 50000, 0, false, false},
                      PaceCase{"ForcedAfter10msApplied", 10000, 1, 1, true, true}),
    testsupport::name_by_what());

// The encoder task hears an unchanged rate again only while the media
// sends: for an idle media the repeat would only wake tuMain and the
// encoder task.
TEST(SndTotalRate, AnUnchangedRateIsRepeatedOnlyWhileTheMediaSends) {
  test_msg_tasks tasks;
  qos_rig r;
  r.ctr.msg_api = tasks.api[tulo_base];
  tulo_media_t* v = r.add(0, TULO_MEDIA_VIDEO);
  const tmv t0{100, 0};
  snd_set_total_rate(v, 100000, &t0, 0);
  EXPECT_EQ(tasks.recv(kiv_cnf).msgid, TUMSGID_TULOCNF_SET_ENCRATE);
  const tmv t1 = at_us(t0, 1100000);
  snd_set_total_rate(v, 100000, &t1, 0);
  EXPECT_TRUE(tasks.nothing_queued(kiv_cnf)) << "repeated with nothing sent";
  v->snd.snd_rate_meas = 90000;
  const tmv t2 = at_us(t0, 2200000);
  snd_set_total_rate(v, 100000, &t2, 0);
  EXPECT_EQ(tasks.recv(kiv_cnf).msgid, TUMSGID_TULOCNF_SET_ENCRATE);
  v->snd.snd_rate_meas = 0;
  const tmv t3 = at_us(t0, 3300000);
  snd_set_total_rate(v, 104000, &t3, 0);  // a new rate goes whatever is sent
  EXPECT_EQ(tasks.recv(kiv_cnf).msgid, TUMSGID_TULOCNF_SET_ENCRATE);
}

TEST(SndTotalRate, TwoLinksOfAConnectionGiveTheEncoderTheSmallerNewDataRate) {
  qos_rig r;
  tulo_media_t* a = r.add(0, TULO_MEDIA_VIDEO);
  tulo_media_t* b = r.add(1, TULO_MEDIA_VIDEO);
  const tmv t0{100, 0};
  snd_set_total_rate(a, 300000, &t0, 0);
  const tmv t1 = at_us(t0, 2000000);
  snd_set_total_rate(b, 200000, &t1, 0);
  EXPECT_EQ(enc_rates(r), (std::vector<uint32_t>{2400000, 1600000}));
  // A media that no longer encodes drops out and loses its share.
  a->snd.bl_encode = 0;
  const tmv t2 = at_us(t0, 4000000);
  snd_set_total_rate(b, 250000, &t2, 0);
  EXPECT_EQ(a->snd.enc_rate, 0u);
  EXPECT_EQ(r.conn->enc_rate, 250000u);
}

TEST(SndTotalRate, EmergencyFormCutsTheEncoderRateByATenth) {
  qos_rig r;
  tulo_media_t* v = r.add(0, TULO_MEDIA_VIDEO);
  r.conn->enc_rate = 100000;
  snd_set_total_rate(v, 50000, nullptr, 1);
  EXPECT_EQ(r.conn->enc_rate, 90000u);
  // The cut shows at once as short-term retransmission room.
  EXPECT_EQ(media_snd_rates_ctrl(v)->rate_retry, 10000);
  EXPECT_EQ(media_snd_rates_ctrl(v)->rate_retry_bt, 0);
  EXPECT_EQ(enc_rates(r), std::vector<uint32_t>{720000});
}

// The encoder rate stays within the media's minimum and maximum rates
// (64 kbit/s and the host's rate) whatever the total and the repair rates.
struct BoundCase {
  std::string what;
  uint32_t total;  // bytes/s
  int64_t repair;  // long-term retransmission + parity, bytes/s
  bool emergency;  // the emergency form from an encoder rate of `total`
  uint32_t want;   // bytes/s
};

class SndTotalRateBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(SndTotalRateBound, EncoderRateWithinTheMediaRates) {
  const BoundCase& c = GetParam();
  qos_rig r;
  tulo_media_t* v = r.add(0, TULO_MEDIA_VIDEO);
  v->snd.max_rate = 500000;
  v->snd.min_rate = 8000;
  media_snd_rates_ctrl(v)->rate_data_bt = static_cast<int32_t>(std::max<int64_t>(c.total, c.repair));
  media_snd_rates_ctrl(v)->rate_retry_bt = static_cast<int32_t>(c.repair / 2);
  media_snd_rates_ctrl(v)->rate_parity_bt = static_cast<int32_t>(c.repair - c.repair / 2);
  const tmv t0{100, 0};
  if (c.emergency) {
    r.conn->enc_rate = c.total;
    snd_set_total_rate(v, c.total, nullptr, 1);
  } else {
    snd_set_total_rate(v, c.total, &t0, 0);
  }
  EXPECT_EQ(r.conn->enc_rate, c.want);
  EXPECT_EQ(enc_rates(r), std::vector<uint32_t>{c.want * 8});
}

INSTANTIATE_TEST_SUITE_P(
    Table, SndTotalRateBound,
    ::testing::Values(BoundCase{"TotalAboveTheMaximumGivesTheMaximum", 2000000, 0, false, 500000},
                      BoundCase{"TotalWithinGivesTheTotal", 300000, 0, false, 300000},
                      BoundCase{"RepairTakingAllGivesTheMinimum", 300000, 400000, false, 8000},
                      BoundCase{"EmergencyCutBelowTheMinimumGivesTheMinimum", 8500, 0, true, 8000},
                      BoundCase{"EmergencyCutFromAboveTheMaximumGivesTheMaximum", 4000000, 0, true, 500000}),
    testsupport::name_by_what());

// The repairs take their share of the video sent over the buffer time:
// their rates where the video fills the total, the same share of it where
// a backlog left faster (the sender was late) or the video used less.
struct RepairRoomCase {
  std::string what;
  int32_t sent, retry, parity;  // long-term rates, bytes/s
  uint32_t total;
  int64_t want;
};

class SndRepairRoom : public ::testing::TestWithParam<RepairRoomCase> {};

TEST_P(SndRepairRoom, IsTheRepairsShareOfTheTotal) {
  const RepairRoomCase& c = GetParam();
  ratedb_snd_t* db = ratedb_snd_init();
  ASSERT_NE(db, nullptr);
  db->rate_data_bt = c.sent;
  db->rate_retry_bt = c.retry;
  db->rate_parity_bt = c.parity;
  EXPECT_EQ(snd_repair_room(db, c.total), c.want);
  ratedb_snd_fin(db);
  EXPECT_EQ(snd_repair_room(nullptr, c.total), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SndRepairRoom,
    ::testing::Values(RepairRoomCase{"FillingTheTotalTheirRates", 375000, 25000, 100000, 375000, 125000},
                      RepairRoomCase{"ABacklogAtTwiceTheRateTheSameShare", 750000, 50000, 200000, 375000, 125000},
                      RepairRoomCase{"HalfTheTotalUsedTheSameShare", 187500, 12500, 50000, 375000, 125000},
                      RepairRoomCase{"NothingSentNone", 0, 0, 0, 375000, 0},
                      RepairRoomCase{"RepairsAloneTheWholeTotal", 1000, 1000, 5000, 375000, 375000}),
    testsupport::name_by_what());

struct AarcCase {
  std::string what;
  uint32_t end_vrate;
  int64_t hold_ms;
  uint32_t want_flag;
};

class SndTotalRateAarc : public ::testing::TestWithParam<AarcCase> {};

// Audio with a report rate of 100,000 and a base rate of 8,000 leaves
// 92,000 bytes/s of room for the paired video.
TEST_P(SndTotalRateAarc, EndsOnceTheVideoRoomLastsLongEnough) {
  const AarcCase& c = GetParam();
  qos_rig r;
  tulo_media_t* a = r.add(0, TULO_MEDIA_AUDIO);
  tulo_media_t* v = r.add(1, TULO_MEDIA_VIDEO);
  a->p_partner_video = v;
  a->qos[Q_ARC] = 2;
  a->snd.aarc_max = 8000;
  a->snd.end_vrate_byte = c.end_vrate;
  a->snd.end_counttime = 1500;
  media_qos_init_prm_t p{};
  p.media = a;
  p.arc_mode = ARC_MODE_WARC;
  p.status = 1;
  ASSERT_EQ(rtpchannel_arc_init(p), 1);
  rc_snd_t* rc = tulo_media_obj<rc_snd_t>(a->snd.p_arc);
  ASSERT_NE(rc, nullptr);
  const auto rpt = testsupport::arcsim::make_report(1, 0, 100000, 0.0);
  ASSERT_EQ(rc_snd_parse_rtcpapp(rc, rpt.data(), RC_RPT_SIZE), 1);
  rc->last_rcv_seq = 1;
  v->snd.cond_sub[COND_SUB_AARC] = 2;

  snd_set_total_rate(a, 40000, nullptr, 0);
  EXPECT_EQ(v->snd.cond_sub[COND_SUB_AARC], 2u);
  EXPECT_EQ(a->snd.aarc_copies, 4u);  // 40,000 / 8,000 = 5 copies, one configured
  tulo_clock_test_shift(c.hold_ms * 1000);
  snd_set_total_rate(a, 40000, nullptr, 0);
  tulo_clock_test_reset();
  EXPECT_EQ(v->snd.cond_sub[COND_SUB_AARC], c.want_flag);
}

INSTANTIATE_TEST_SUITE_P(Table, SndTotalRateAarc,
                         // The real clock runs on between the two calls (a
                         // millisecond and more under the sanitizers): the
                         // case below the hold time keeps a margin.
                         ::testing::Values(AarcCase{"RoomAtEndRateFor1400ms", 92000, 1400, 2},
                                           AarcCase{"RoomAtEndRateFor1500ms", 92000, 1500, 0},
                                           AarcCase{"RoomBelowEndRate", 92001, 1500, 2}),
                         testsupport::name_by_what());

// Video with ARC on feeds its low-rate control at every rate that is not
// forced, with the rate the last report named (400 kbit/s: to IDR only)
// and the reported loss, not with the total rate.
TEST(SndTotalRate, VideoFeedsTheLowRateControlWithTheReportedRate) {
  for (uint32_t forced : {0u, 1u}) {
    SCOPED_TRACE(forced);
    DblogCapture cap;
    qos_rig r;
    tulo_media_t* v = r.add(0, TULO_MEDIA_VIDEO);
    ASSERT_NE(arc_with_report(v, 50000), nullptr);
    lowrate_guard g(v);
    media_snd_rates_ctrl(v)->loss2 = 0.05;
    const tmv t0{100, 0};
    snd_set_total_rate(v, 900000, &t0, forced);
    EXPECT_EQ(g.lc->pending, forced != 0 ? LOWRATE_PEND_NONE : LOWRATE_PEND_IDR_ONLY);
    EXPECT_EQ(v->snd.cur_rate, 900000u);
  }
}

struct RoomCase {
  std::string what;
  uint32_t q_fec, dup_factor, n_link;
  uint32_t room;  // bytes/s
};

class SndTotalRateRoom : public ::testing::TestWithParam<RoomCase> {};

// The video room is the reported rate less what the audio takes: its base
// rate, in FEC mode 1 times the duplicate factor, or without one twice (one
// copy only on a media with other links). The AARC end timer starts once
// the room reaches the end rate.
TEST_P(SndTotalRateRoom, AudioLeavesTheReportedRateLessItsCopies) {
  const RoomCase& c = GetParam();
  for (uint32_t above : {0u, 1u}) {
    SCOPED_TRACE(above != 0 ? "end rate one above the room" : "end rate at the room");
    qos_rig r;
    tulo_media_t* a = r.add(0, TULO_MEDIA_AUDIO);
    tulo_media_t* v = r.add(1, TULO_MEDIA_VIDEO);
    tulo_media_t link{};
    a->p_partner_video = v;
    a->snd.aarc_max = 8000;
    a->snd.end_counttime = 1500;
    a->snd.end_vrate_byte = c.room + above;
    ASSERT_NE(arc_with_report(a, 100000), nullptr);
    a->qos[Q_FEC] = c.q_fec;
    a->snd.dup_factor = c.dup_factor;
    a->n_link = c.n_link;
    a->p_link[0] = c.n_link != 0 ? &link : nullptr;
    snd_set_total_rate(a, 40000, nullptr, 0);
    EXPECT_EQ(a->snd.bl_aarc_end_timer, above != 0 ? 0u : 1u);
    EXPECT_EQ(a->snd.cur_rate, 40000u);
    a->n_link = 0;
    a->p_link[0] = nullptr;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SndTotalRateRoom,
                         ::testing::Values(RoomCase{"WithoutFecModeOneBaseRate", 0, 0, 0, 92000},
                                           RoomCase{"FecModeOneTimesTheDuplicateFactor", 1, 3, 0, 76000},
                                           RoomCase{"FecModeOneWithoutFactorTwoCopies", 1, 0, 0, 84000},
                                           RoomCase{"FecModeOneWithoutFactorOnALinkOneCopy", 1, 0, 1, 92000}),
                         testsupport::name_by_what());

// With the low-rate video switch the room goes to the first video media
// that has a low-rate control, with the audio's loss (50,000 bytes/s =
// 400 kbit/s: to IDR only); without such a video, or without the switch
// and a paired video, the audio only stores its total rate.
TEST(SndTotalRate, AudioRoomFeedsTheLowRateVideoControl) {
  struct Case {
    const char* what;
    bool lowrate, controller, partner;
  } cases[] = {
      {"low-rate switch and a video with its control", true, true, false},
      {"low-rate switch, no video has a control", true, false, true},
      {"no switch and no paired video", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DblogCapture cap;
    qos_rig r;
    tulo_media_t* a = r.add(0, TULO_MEDIA_AUDIO);
    tulo_media_t* v = r.add(1, TULO_MEDIA_VIDEO);
    a->snd.aarc_max = 8000;
    a->snd.end_vrate_byte = 1;
    a->bl_lowrate = c.lowrate ? 1 : 0;
    a->p_partner_video = c.partner ? v : nullptr;
    media_snd_rates_ctrl(a)->loss2 = 0.05;
    v->snd.cond_sub[COND_SUB_AARC] = 2;
    ASSERT_NE(arc_with_report(a, 58000), nullptr);
    std::unique_ptr<lowrate_guard> g;
    if (c.controller) g = std::make_unique<lowrate_guard>(v);
    snd_set_total_rate(a, 40000, nullptr, 0);
    EXPECT_EQ(a->snd.cur_rate, 40000u);
    EXPECT_EQ(a->snd.aarc_copies, 4u);
    if (g) {
      EXPECT_EQ(g->lc->pending, c.lowrate ? LOWRATE_PEND_IDR_ONLY : LOWRATE_PEND_NONE);
    }
    EXPECT_EQ(a->snd.bl_aarc_end_timer, 0u) << "the AARC end is not looked at";
    EXPECT_EQ(v->snd.cond_sub[COND_SUB_AARC], 2u);
  }
}

TEST(SndTotalRate, ZeroAudioBaseRateKeepsTheTotalRate) {
  qos_rig r;
  tulo_media_t* a = r.add(0, TULO_MEDIA_AUDIO);
  a->qos[Q_ARC] = 2;
  media_qos_init_prm_t p{};
  p.media = a;
  p.status = 1;
  ASSERT_EQ(rtpchannel_arc_init(p), 1);
  const uint32_t before = a->snd.cur_rate;
  snd_set_total_rate(a, 12345, nullptr, 0);
  EXPECT_EQ(a->snd.cur_rate, before);
}

}  // namespace

namespace {

// The host's rate reports: one (rate, time, forced) step after another
// from a host told 2,000,000 bits/s at time 0, and whether each is told.
struct ReportStep {
  uint32_t bps;
  int64_t at_us;
  bool forced;
  bool told;
};
struct ReportCase {
  const char* what;
  std::vector<ReportStep> steps;
};

class SndEncRateReport : public ::testing::TestWithParam<ReportCase> {};

TEST_P(SndEncRateReport, OnlyAStepThatMattersIsTold) {
  const ReportCase& c = GetParam();
  snd_enc_rate_told_t told{};
  ASSERT_TRUE(snd_enc_rate_report_due(&told, 2000000, 0, false)) << "the first rate";
  for (size_t i = 0; i < c.steps.size(); i++) {
    const ReportStep& s = c.steps[i];
    const uint32_t before = told.bps;
    EXPECT_EQ(snd_enc_rate_report_due(&told, s.bps, s.at_us, s.forced), s.told) << "step " << i;
    EXPECT_EQ(told.bps, s.told ? s.bps : before) << "step " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SndEncRateReport,
    ::testing::Values(
        ReportCase{"SameRate", {{2000000, 100000, false, false}}},
        // A parity share that moves by less than an eighth either way.
        ReportCase{"SmallMovesEitherWay",
                   {{1800000, 100000, false, false}, {2240000, 200000, false, false}, {1760000, 300000, false, false}}},
        ReportCase{"AnEighthDownAtOnce", {{1750000, 100000, false, true}, {1600000, 200000, false, false}}},
        // A rise is told once it has held for 2 s, measured from its first sight.
        ReportCase{"AnEighthUpOnceItHeld",
                   {{2250000, 100000, false, false}, {2300000, 2000000, false, false}, {2300000, 2100000, false, true}}},
        // A rise that falls back within the hold starts its hold again.
        ReportCase{"ARiseThatFallsBackIsNotTold",
                   {{2400000, 100000, false, false},
                    {2000001, 1000000, false, false},
                    {2400000, 2500000, false, false},
                    {2400000, 4400000, false, false},
                    {2400000, 4500000, false, true}}},
        // A drift below the step accumulates against the rate told.
        ReportCase{"ADriftIsToldOnceItAddsUpToAStep",
                   {{1900000, 100000, false, false}, {1800000, 200000, false, false}, {1749000, 300000, false, true}}},
        ReportCase{"TheHostsOwnChangeIsToldAtOnce",
                   {{2100000, 100000, true, true}, {2100000, 200000, true, false}, {2000000, 300000, true, true}}}),
    testsupport::name_by_what{});

}  // namespace
