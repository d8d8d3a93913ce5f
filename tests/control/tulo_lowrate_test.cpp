/*
 * Checks the low-rate control, which turns a video sender's rate and loss into one of three states
 * and tells the encoder task or the main task about a change. Table rows of timed calls are
 * replayed on a control of their own; the time is passed in, so no test has to wait for the change
 * interval. A condition seen for the first time only makes a change pending, and a later call
 * moves the state and sends the messages once the interval is over. Further tests set up the
 * smoothing and a refused send directly, and one runs the control through a media session's start,
 * rate step and stop.
 */
#include "tulo/control/tulo_lowrate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/msg_tasks.h"
#include "support/rcv_session.h"
#include "tulo/control/tulo_msgid.h"
#include "tulo/media/arc/rc_snd.h"
#include "tulo/media/arc/snd_total_rate.h"
#include "tulo/runtime/ratedb.h"

namespace tulo_lowrate_test {
namespace {

constexpr uint16_t MW = 0x0100;  // video, media index 0
constexpr uint32_t ENC = 5;      // its encoder task

// What one call must send: USE_ONLY_IDR_PIC (flag 0 or 1) to the encoder,
// LOW_TRANS_RATE / INC_TRANS_RATE to the main task.
enum Msg { IDR_ON, IDR_OFF, LOW, INC };

// One call of lowrate_ctrl_exe and what must hold right after it. The rate is in bytes/s while the
// thresholds in prm are in bits/s, so it counts eightfold against them. An empty msgs is a check
// too: the call must then send nothing.
struct Step {
  uint32_t rate;  // bytes/s
  double loss;
  int64_t t_ms;
  uint32_t state;
  std::vector<Msg> msgs;
};

struct Case {
  const char* name;
  uint32_t prm[5];  // to idr only bps, stop bps, margin bps, interval ms, use idr only
  std::vector<Step> steps;
};

// 400 kbit/s is at the IDR_ONLY threshold (500k), 160 kbit/s below stop
// (200k); recovery needs 600k from IDR_ONLY, 300k from STOP.
constexpr uint32_t PRM[5] = {500000, 200000, 100000, 1000, 1};
// The names give bits/s, the values bytes/s: R400K is 50000 * 8 = 400000 bit/s, between the stop
// rate of 200k and the IDR_ONLY threshold of 500k.
constexpr uint32_t R400K = 50000, R160K = 20000, R800K = 100000, R320K = 40000, R4M = 500000;

// Common lead-in for the rows that begin in IDR_ONLY: the first call starts the timer, the second
// finds the 1000 ms over. It ends with a smoothed rate of 400k, from which the rows' figures
// follow.
std::vector<Step> to_idr_only() {
  return {{R400K, 0.05, 0, LOWRATE_NORMAL, {}}, {R400K, 0.05, 1000, LOWRATE_IDR_ONLY, {IDR_ON}}};
}

// Appends to its own copy of the first list and does not shift any times, so the steps added after
// to_idr_only() must lie beyond 1000 ms.
std::vector<Step> join(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The interval is inclusive: pending since 1500, a change is still held back at 2499 and made at
// 2500. In IDR_ONLY the rate is smoothed as 9/10 old plus 1/10 new, so six calls at 800k lift 400k
// only to 587k; the seventh, at 4000, gives 609k, above the 600k needed, and there the loss of
// 0.001 alone prevents the recovery. From STOP the rate counts unsmoothed: 320k after 160k passes
// the 300k mark at once, where smoothing would give 176k.
const std::vector<Case> cases = {
    {"loss of exactly 0.01 never leaves NORMAL",
     {500000, 200000, 100000, 1000, 1},
     {{R160K, 0.01, 0, LOWRATE_NORMAL, {}}, {R160K, 0.01, 5000, LOWRATE_NORMAL, {}}}},
    {"a condition shorter than the interval changes nothing; a break restarts the timer",
     {500000, 200000, 100000, 1000, 1},
     {{R400K, 0.05, 0, LOWRATE_NORMAL, {}},
      {R400K, 0.05, 999, LOWRATE_NORMAL, {}},
      {R400K, 0.0, 1000, LOWRATE_NORMAL, {}},
      {R400K, 0.05, 1500, LOWRATE_NORMAL, {}},
      {R400K, 0.05, 2499, LOWRATE_NORMAL, {}},
      {R400K, 0.05, 2500, LOWRATE_IDR_ONLY, {IDR_ON}}}},
    {"NORMAL to STOP below the stop rate tells the main task",
     {500000, 200000, 100000, 1000, 1},
     {{R160K, 0.05, 0, LOWRATE_NORMAL, {}}, {R160K, 0.05, 1000, LOWRATE_STOP, {LOW}}}},
    {"a pending STOP keeps its start time for IDR_ONLY",
     {500000, 200000, 100000, 1000, 1},
     {{R160K, 0.05, 0, LOWRATE_NORMAL, {}}, {R400K, 0.05, 1000, LOWRATE_IDR_ONLY, {IDR_ON}}}},
    {"leaving IDR_ONLY needs a loss of exactly 0",
     {500000, 200000, 100000, 1000, 1},
     join(to_idr_only(), {{R800K, 0.001, 2000, LOWRATE_IDR_ONLY, {}},
                          {R800K, 0.001, 2100, LOWRATE_IDR_ONLY, {}},
                          {R800K, 0.001, 2200, LOWRATE_IDR_ONLY, {}},
                          {R800K, 0.001, 2300, LOWRATE_IDR_ONLY, {}},
                          {R800K, 0.001, 2400, LOWRATE_IDR_ONLY, {}},
                          {R800K, 0.001, 2500, LOWRATE_IDR_ONLY, {}},
                          {R800K, 0.001, 4000, LOWRATE_IDR_ONLY, {}},
                          {R800K, 0.0, 5000, LOWRATE_IDR_ONLY, {}},
                          {R800K, 0.0, 6000, LOWRATE_NORMAL, {IDR_OFF}}})},
    {"IDR_ONLY: a smoothed rate back below the recovery rate clears the pending NORMAL",
     {500000, 200000, 100000, 1000, 1},
     join(to_idr_only(), {{R4M, 0.0, 1100, LOWRATE_IDR_ONLY, {}},  // 760k: NORMAL pending from here
                          {0, 0.0, 1200, LOWRATE_IDR_ONLY, {}},
                          {0, 0.0, 1300, LOWRATE_IDR_ONLY, {}},
                          {0, 0.0, 1400, LOWRATE_IDR_ONLY, {}},  // 554k < 600k: cleared, state kept
                          {R4M, 0.0, 2100, LOWRATE_IDR_ONLY, {}},  // pending again, from 2100
                          {R4M, 0.0, 3100, LOWRATE_NORMAL, {IDR_OFF}}})},
    {"IDR_ONLY stops once the smoothed rate falls to the stop rate under loss",
     {500000, 200000, 100000, 1000, 1},
     // 400k smoothed towards 0: 360k, 324k, ... 212.6k, 191.3k (below 200k on the 7th call)
     join(to_idr_only(), {{0, 0.05, 1100, LOWRATE_IDR_ONLY, {}},
                          {0, 0.05, 1200, LOWRATE_IDR_ONLY, {}},
                          {0, 0.05, 1300, LOWRATE_IDR_ONLY, {}},
                          {0, 0.05, 1400, LOWRATE_IDR_ONLY, {}},
                          {0, 0.05, 1500, LOWRATE_IDR_ONLY, {}},
                          {0, 0.05, 1600, LOWRATE_IDR_ONLY, {}},
                          {0, 0.05, 1700, LOWRATE_IDR_ONLY, {}},
                          {0, 0.05, 2699, LOWRATE_IDR_ONLY, {}},
                          {0, 0.05, 2700, LOWRATE_STOP, {LOW}}})},
    {"STOP recovers to IDR_ONLY between the two recovery thresholds",
     {500000, 200000, 100000, 1000, 1},
     {{R160K, 0.05, 0, LOWRATE_NORMAL, {}},
      {R160K, 0.05, 1000, LOWRATE_STOP, {LOW}},
      {R320K, 0.0, 2000, LOWRATE_STOP, {}},
      {R320K, 0.0, 3000, LOWRATE_IDR_ONLY, {IDR_ON, INC}}}},
    {"STOP recovers to NORMAL above the IDR_ONLY recovery threshold",
     {500000, 200000, 100000, 1000, 1},
     {{R160K, 0.05, 0, LOWRATE_NORMAL, {}},
      {R160K, 0.05, 1000, LOWRATE_STOP, {LOW}},
      {R800K, 0.0, 2000, LOWRATE_STOP, {}},
      {R800K, 0.05, 2500, LOWRATE_STOP, {}},
      {R800K, 0.0, 3000, LOWRATE_STOP, {}},
      {R800K, 0.0, 4000, LOWRATE_NORMAL, {IDR_OFF, INC}}}},
    {"without IDR_ONLY the control moves only between NORMAL and STOP",
     {500000, 200000, 100000, 1000, 0},
     {{R400K, 0.05, 0, LOWRATE_NORMAL, {}},
      {R400K, 0.05, 5000, LOWRATE_NORMAL, {}},
      {R160K, 0.05, 6000, LOWRATE_NORMAL, {}},
      {R160K, 0.05, 7000, LOWRATE_STOP, {LOW}},
      {R320K, 0.0, 8000, LOWRATE_STOP, {}},
      {R320K, 0.0, 9000, LOWRATE_NORMAL, {IDR_OFF, INC}}}},
};

// Test time in ms as seconds and microseconds on a fixed base: 2499 becomes 1000002 s and 499000
// us.
tmv at(int64_t ms) { return tmv{1000000 + ms / 1000, static_cast<int32_t>(ms % 1000) * 1000}; }

// Takes one message from the queue of the task that should get it and returns an empty string on a
// match, else the difference, which EXPECT_EQ then prints. The two tasks are read separately, so
// the order between a message to the encoder and one to the main task is not checked.
std::string expect_msg(test_msg_tasks& t, Msg want) {
  const uint32_t task = want == IDR_ON || want == IDR_OFF ? ENC : 0;
  const test_msg_tasks::msg m = t.recv(task);
  if (m.result != 1) return "nothing arrived";
  const uint32_t id = want == LOW   ? TUMSGID_TULOCNF_LOW_TRANS_RATE
                      : want == INC ? TUMSGID_TULOCNF_INC_TRANS_RATE
                                    : TUMSGID_TULOCOD_USE_ONLY_IDR_PIC;
  if (m.msgid != id) return "message " + std::to_string(m.msgid);
  if (want == IDR_ON || want == IDR_OFF) {
    // 2 is neither on nor off, so a payload too short to hold the flag fails the comparison below.
    uint32_t flag = 2;
    if (m.payload.size() >= 8) memcpy(&flag, m.payload.data() + 4, 4);
    if (flag != (want == IDR_ON ? 1u : 0u)) return "flag " + std::to_string(flag);
  }
  return "";
}

TEST(LowrateCtrl, StateMachine) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_msg_tasks t;
    ASSERT_TRUE(t.ok());
    lowrate_ctrl_t* lc = nullptr;
    ASSERT_EQ(lowrate_ctrl_init(&lc, 0, MW, t.api[3], c.prm), 1);
    for (size_t i = 0; i < c.steps.size(); i++) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      const tmv now = at(s.t_ms);
      EXPECT_EQ(lowrate_ctrl_exe(lc, s.rate, s.loss, &now), 1);
      EXPECT_EQ(lc->state, s.state);
      for (Msg m : s.msgs) EXPECT_EQ(expect_msg(t, m), "");
      // With the expected messages taken out, both queues must be empty; this catches surplus
      // messages and any sent while a change is only pending.
      EXPECT_TRUE(t.nothing_queued(ENC));
      EXPECT_TRUE(t.nothing_queued(0));
    }
    EXPECT_EQ(lowrate_ctrl_fin(lc), 1);
  }
}

TEST(LowrateCtrl, SmoothedRateFollowsAFallingRateWithoutWrapping) {
  lowrate_ctrl_t* lc = nullptr;
  ASSERT_EQ(lowrate_ctrl_init(&lc, 0, MW, nullptr, PRM), 1);
  lc->state = LOWRATE_IDR_ONLY;
  // 400000 * 9/10 + 100000 / 10 = 370000. The new rate is below the old one, so an unsigned
  // difference of the two would wrap. The loss of 0.005 is neither 0 nor above 0.01, so no change
  // of state interferes.
  lc->rcv_rate_ewma = 400000;
  const tmv now = at(0);
  EXPECT_EQ(lowrate_ctrl_exe(lc, 12500, 0.005, &now), 1);  // 100 kbit/s
  EXPECT_EQ(lc->rcv_rate_ewma, 370000u);
  lowrate_ctrl_fin(lc);
}

TEST(LowrateCtrl, AFailedSendLeavesTheStateAndRetriesAtTheNextCall) {
  lowrate_ctrl_t* lc = nullptr;
  ASSERT_EQ(lowrate_ctrl_init(&lc, 0, MW, nullptr, PRM), 1);  // no endpoint: every send is refused
  tmv now = at(0);
  EXPECT_EQ(lowrate_ctrl_exe(lc, R160K, 0.05, &now), 1);
  now = at(1000);
  EXPECT_EQ(lowrate_ctrl_exe(lc, R160K, 0.05, &now), -1);
  EXPECT_EQ(lc->state, LOWRATE_NORMAL);
  EXPECT_EQ(lc->pending, LOWRATE_PEND_STOP);
  test_msg_tasks t;
  ASSERT_TRUE(t.ok());
  lc->p_msg_api = t.api[3];
  // Only 1 ms after the refused send: the change goes through because the pending STOP still
  // counts from 0, not from the failed attempt.
  now = at(1001);
  EXPECT_EQ(lowrate_ctrl_exe(lc, R160K, 0.05, &now), 1);
  EXPECT_EQ(lc->state, LOWRATE_STOP);
  EXPECT_EQ(expect_msg(t, LOW), "");
  lowrate_ctrl_fin(lc);
}

// Media start makes the control of a video sender whose record asks for
// it, with the record's five parameters; ARC's total-rate step drives it:
// under loss, a report rate at or below the stop rate for the change
// interval stops the video. A forced rate (no report behind it) is no step.
TEST(LowrateCtrl, MadeByMediaStartAndDrivenByTheTotalRate) {
  testsupport::rcv_session g({{0, TULO_MEDIA_VIDEO}}, true);
  ASSERT_TRUE(g.ok());
  startchannel_param_t r = g.rec(0, TULO_MEDIA_VIDEO, TULO_FLG_SND);
  r.qosconf[Q_ARC] = 1;
  r.bl_lowrate = 1;
  // The last value turns IDR_ONLY off, so the only way down is from NORMAL straight to STOP.
  const uint32_t prm[5] = {500000, 200000, 100000, 1000, 0};
  memcpy(r.lowrate_prm, prm, sizeof prm);
  ASSERT_EQ(g.start(r), 1);
  tulo_media_t* m = g.media(0);
  ASSERT_EQ(m->qos[Q_ARC], 2u);
  lowrate_ctrl_t* lc = m->snd.p_lowrate_ctrl;
  ASSERT_NE(lc, nullptr);
  EXPECT_EQ(lc->to_idr_only_bps, 500000u);
  EXPECT_EQ(lc->stop_bps, 200000u);
  EXPECT_EQ(lc->recovery_margin_bps, 100000u);
  EXPECT_EQ(lc->chg_intval_ms, 1000u);
  EXPECT_EQ(lc->use_idr_only, 0u);
  EXPECT_EQ(lc->state, LOWRATE_NORMAL);
  uint32_t reported = 0;
  ASSERT_EQ(rc_snd_get_rpt_rate(tulo_media_obj<rc_snd_t>(m->snd.p_arc), &reported), 1);
  // Precondition for the steps below: times 8 for bits, the report rate must already be at or
  // below the stop rate, or no STOP would become pending.
  ASSERT_LE(reported * 8, lc->stop_bps) << "no report yet";
  (void)g.drain(kiv_cnf);
  media_snd_rates_ctrl(m)->loss2 = 0.05;

  tmv now{};
  tmv_get(&now);
  snd_set_total_rate(m, 100000, &now, 0);
  EXPECT_EQ(lc->pending, LOWRATE_PEND_STOP);
  // Exactly the 1000 ms interval after the first step, reached without sleeping.
  const tmv later = tmv{now.sec + 1, now.usec};
  // The interval is over here, yet the forced call changes nothing; the same call at the same time
  // without the flag then stops the video, so the pending change survived.
  snd_set_total_rate(m, 100000, &later, 1);
  EXPECT_EQ(lc->state, LOWRATE_NORMAL) << "forced";
  snd_set_total_rate(m, 100000, &later, 0);
  EXPECT_EQ(lc->state, LOWRATE_STOP);
  const std::vector<uint32_t> ids = g.drain(kiv_cnf);
  // Searched for rather than compared with the whole list, as the session may queue other messages
  // for the same task.
  EXPECT_NE(std::find(ids.begin(), ids.end(), TUMSGID_TULOCNF_LOW_TRANS_RATE), ids.end());

  // A stop keeps the control; the next start finds it.
  ASSERT_EQ(g.stop(0, TULO_MEDIA_VIDEO, TULO_FLG_SND), 1);
  EXPECT_EQ(m->snd.p_lowrate_ctrl, lc);
  ASSERT_EQ(g.start(r), 1);
  EXPECT_EQ(m->snd.p_lowrate_ctrl, lc);
}

TEST(LowrateCtrl, RefusesMissingArguments) {
  lowrate_ctrl_t* lc = nullptr;
  // A null endpoint is not what is refused here, since the tests above start a control without
  // one; it is the missing output pointer and, next, the missing parameters.
  EXPECT_EQ(lowrate_ctrl_init(nullptr, 0, MW, nullptr, PRM), -1);
  EXPECT_EQ(lowrate_ctrl_init(&lc, 0, MW, nullptr, nullptr), -1);
  EXPECT_EQ(lc, nullptr);
  EXPECT_EQ(lowrate_ctrl_exe(nullptr, 1, 0.0), -1);
  EXPECT_EQ(lowrate_ctrl_fin(nullptr), -1);
}

}  // namespace
}  // namespace tulo_lowrate_test
