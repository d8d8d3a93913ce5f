// label: threads
#include "tulo/runtime/ratedb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using ::testing::HasSubstr;

namespace {

// Ends the sender record through ratedb_snd_fin whenever the test leaves its scope, including
// after a failed ASSERT.
struct SndDeleter {
  void operator()(ratedb_snd_t* d) const { ratedb_snd_fin(d); }
};
struct RcvDeleter {
  void operator()(ratedb_rcv_t* d) const { ratedb_rcv_fin(d); }
};
using Snd = std::unique_ptr<ratedb_snd_t, SndDeleter>;
using Rcv = std::unique_ptr<ratedb_rcv_t, RcvDeleter>;

// Adds microseconds and carries into seconds: usec 900000 plus 133468 gives one second more and
// usec 33468. There is no borrow, so us must not be negative.
tmv after(const tmv& t, int64_t us) {
  tmv r{t.sec + (t.usec + us) / 1000000, static_cast<int32_t>((t.usec + us) % 1000000)};
  return r;
}

// The weight is the interval divided by the time constant, held between 0.001 and 0.5. So 100 /
// 1000000 = 0.0001 is raised to 0.001, and a huge interval still leaves half the influence to the
// old average.
TEST(RateDb, Weights) {
  EXPECT_NEAR(ratedb_weight(100000, 330000), 0.303, 0.0005);
  EXPECT_DOUBLE_EQ(ratedb_weight(165000, 330000), 0.5);
  EXPECT_DOUBLE_EQ(ratedb_weight(2147483647, 330000), 0.5);
  EXPECT_DOUBLE_EQ(ratedb_weight(100, 1000000), 0.001);
  EXPECT_DOUBLE_EQ(ratedb_weight(250000, 1000000), 0.25);
}

TEST(RateDbSnd, NothingUntilTheFirstByteAndTheFirstInterval) {
  Snd db(ratedb_snd_init());
  ASSERT_NE(db, nullptr);
  // -1 means that no byte has been sent yet, which differs from 0, an interval without bytes.
  // While it stands, a calculation returns 0 and leaves both the marker and t_calc alone.
  EXPECT_EQ(db->bytes_data.load(), -1);
  EXPECT_EQ(db->first, 1u);
  // The default is four intervals of 33,367 us each.
  EXPECT_EQ(db->loss_timeout_us, 133468u);
  tmv now;
  tmv_get(&now);
  EXPECT_EQ(ratedb_snd_calc_sndrate(db.get(), &now), 0);
  EXPECT_EQ(db->bytes_data.load(), -1);
  EXPECT_EQ(db->t_calc.sec, 0);

  ratedb_snd_add_sndbyte(db.get(), 1000);
  EXPECT_EQ(db->bytes_data.load(), 1000);
  // The first added byte stamped t_calc, and this is where the first interval begins. The tests
  // derive their times from it rather than from the clock, so the results do not depend on how
  // fast they run.
  tmv t0 = db->t_calc;
  ASSERT_GE(t0.sec, 1000000);
  tmv t = after(t0, 10000);
  EXPECT_EQ(ratedb_snd_calc_sndrate(db.get(), &t), 0);  // first interval shorter than 33,367 us
  EXPECT_EQ(db->first, 1u);
  EXPECT_EQ(db->bytes_data.load(), 1000);

  t = after(t0, 33367);
  // 1000 bytes in 33,367 us measure 29,969 B/s, weighted 33,367 / 330,000.
  EXPECT_EQ(ratedb_snd_calc_sndrate(db.get(), &t), static_cast<int32_t>(33367.0 / 330000.0 * 29969));
  EXPECT_EQ(db->first, 0u);
  // After a calculation the count restarts at 0 and not at -1, as sending has begun.
  EXPECT_EQ(db->bytes_data.load(), 0);
}

TEST(RateDbSnd, SmoothedRatesPerCategory) {
  Snd db(ratedb_snd_init());
  ratedb_snd_add_sndbyte(db.get(), 60000);
  ratedb_snd_add_sndbyte(db.get(), 40000);
  ratedb_snd_add_retrybyte(db.get(), 8000);
  ratedb_snd_add_paritybyte(db.get(), 6000);
  ratedb_snd_add_otherbyte(db.get(), 20000);
  ratedb_snd_add_padbyte(db.get(), 2000);
  tmv t = after(db->t_calc, 1000000);
  // Interval 1 s: w_033 is 0.5, so every rate is half its measurement.
  EXPECT_EQ(ratedb_snd_calc_sndrate(db.get(), &t), 50000 + 10000);
  EXPECT_EQ(db->rate_data, 50000);
  EXPECT_EQ(db->rate_retry, 4000);
  EXPECT_EQ(db->rate_parity, 3000);
  EXPECT_EQ(db->rate_other, 10000);
  EXPECT_EQ(db->rate_pad, 1000);
  EXPECT_EQ(db->rate_data_bt, 0);  // no receive buffering time
  EXPECT_EQ(db->bytes_retry.load(), 0);

  // 3 ms later: below the minimum interval, nothing moves.
  ratedb_snd_add_sndbyte(db.get(), 10000);
  tmv early = after(t, 3000);
  // A call that comes too early returns the previous sum and must neither consume the 10000 bytes
  // nor move t_calc. Otherwise the next step would see an interval of 97 ms instead of 100.
  EXPECT_EQ(ratedb_snd_calc_sndrate(db.get(), &early), 60000);
  EXPECT_EQ(db->bytes_data.load(), 10000);

  // 100 ms: w_033 = 0.303.
  tmv t2 = after(t, 100000);
  double w = 100000.0 / 330000.0;
  // 10000 bytes in 100 ms measure 100,000 B/s, and smoothing gives 65151. No other bytes were
  // sent, so that rate only decays from 10000 to 6969. Each part is cut to an integer before the
  // addition, giving 72120.
  EXPECT_EQ(ratedb_snd_calc_sndrate(db.get(), &t2), static_cast<int32_t>(w * 100000 + (1 - w) * 50000) +
                                                        static_cast<int32_t>((1 - w) * 10000));
  EXPECT_EQ(db->rate_data, 65151);
}

TEST(RateDbSnd, ReceiveBufferingTimeRates) {
  Snd db(ratedb_snd_init());
  testing::internal::CaptureStderr();
  // A buffering time of zero is refused.
  EXPECT_EQ(ratedb_snd_set_r_buftime_us(db.get(), 0), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("ra_s: r_buftime == 0"));
  ASSERT_EQ(ratedb_snd_set_r_buftime_us(db.get(), 500000), 1);  // w_bt time constant 150 ms
  // One byte goes in first because it stamps t_calc, which is needed to place t exactly 40 ms
  // later.
  ratedb_snd_add_sndbyte(db.get(), 1);
  tmv t = after(db->t_calc, 40000);
  ratedb_snd_add_sndbyte(db.get(), 39999);  // 40,000 bytes in 40 ms: 1,000,000 B/s
  ratedb_snd_add_retrybyte(db.get(), 4000);
  EXPECT_GE(ratedb_snd_calc_sndrate(db.get(), &t), 0);
  double w_bt = 40000.0 / 150000.0;
  EXPECT_DOUBLE_EQ(db->w_bt, w_bt);
  EXPECT_EQ(db->last_intval_us, 40000u);
  // The weight is 40 / 150, so the measured 1,000,000 B/s yields 266666 from a start of 0. The
  // 4000 retry bytes measure 100,000 B/s and yield 26666.
  EXPECT_EQ(db->rate_data_bt, static_cast<int32_t>(w_bt * 1000000));
  EXPECT_EQ(db->rate_retry_bt, static_cast<int32_t>(w_bt * 100000));
  EXPECT_EQ(db->rate_parity_bt, 0);
}

TEST(RateDbSnd, LossReportsAndTheirTimeOut) {
  Snd db(ratedb_snd_init());
  // The argument is one interval, and the stored time-out is four times that.
  ratedb_snd_set_loss_timeout(db.get(), 33367);
  EXPECT_EQ(db->loss_timeout_us, 133468u);
  ratedb_snd_add_sndbyte(db.get(), 100);
  tmv t0 = db->t_calc;

  // While first is 1 every report replaces the smoothed values.
  tmv r1 = after(t0, 1000);
  ratedb_snd_update_lossratio(db.get(), &r1, 0.2, 0.1);
  tmv r2 = after(t0, 2000);
  ratedb_snd_update_lossratio(db.get(), &r2, 0.4, 0.3);
  EXPECT_DOUBLE_EQ(db->loss_smooth, 0.4);
  EXPECT_DOUBLE_EQ(db->loss2_smooth, 0.3);
  EXPECT_EQ(db->loss_known, 1u);

  // 40 ms exceeds the first interval of 33,367 us, so this calculation does run and clears first.
  // From here on, reports are averaged.
  tmv c1 = after(t0, 40000);
  EXPECT_GE(ratedb_snd_calc_sndrate(db.get(), &c1), 0);  // first = 0 now
  tmv r3 = after(r2, 99000);               // 99 ms after the last report: w = 0.3
  ratedb_snd_update_lossratio(db.get(), &r3, 0.0, 0.0);
  // loss holds the latest report as it came, while the smoothed fields keep 0.7 of their old
  // values.
  EXPECT_DOUBLE_EQ(db->loss, 0.0);
  EXPECT_NEAR(db->loss_smooth, 0.7 * 0.4, 1e-12);
  EXPECT_NEAR(db->loss2_smooth, 0.7 * 0.3, 1e-12);

  // Exactly four intervals after the report: still known.
  tmv c2 = after(r3, 133468);
  testing::internal::CaptureStderr();
  EXPECT_GE(ratedb_snd_calc_sndrate(db.get(), &c2), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(db->loss_known, 1u);
  // One microsecond beyond, after a full interval of sending: dropped.
  ratedb_snd_update_lossratio(db.get(), &r3, 0.5, 0.5);  // same report time again
  // This is 4,001 us past the limit and just as far from c2. A calculation only 3 ms after the
  // last one changes nothing, so a very small step might not reach the time-out at all. The 133 in
  // the message is the limit, not the 137 ms that have passed.
  tmv c3 = after(r3, 133468 + 4001);
  testing::internal::CaptureStderr();
  EXPECT_GE(ratedb_snd_calc_sndrate(db.get(), &c3), 0);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("ratedb_snd_calc_sndrate: no packet loss infomation for 133[ms]. no receiver?"));
  EXPECT_EQ(db->loss_known, 0u);
  EXPECT_DOUBLE_EQ(db->loss_smooth, 0.0);
  EXPECT_DOUBLE_EQ(db->loss2_smooth, 0.0);

  // The next report after the time-out replaces rather than averages.
  tmv r4 = after(c3, 10);
  ratedb_snd_update_lossratio(db.get(), &r4, 0.25, 0.125);
  EXPECT_DOUBLE_EQ(db->loss_smooth, 0.25);
  EXPECT_EQ(db->loss_known, 1u);
}

TEST(RateDbSnd, ResetAndNullRecords) {
  Snd db(ratedb_snd_init());
  ratedb_snd_add_sndbyte(db.get(), 5000);
  ratedb_snd_set_parity_rate(db.get(), 777);
  // Reset must bring back the state before the first byte, including the -1 marker and the empty
  // time stamp, so that the next byte starts a new first interval.
  ratedb_snd_reset(db.get());
  EXPECT_EQ(db->bytes_data.load(), -1);
  EXPECT_EQ(db->rate_parity, 0);
  EXPECT_EQ(db->first, 1u);
  EXPECT_EQ(db->t_calc.sec, 0);
  // The calls on a null record only have to return without touching it.
  ratedb_snd_add_sndbyte(nullptr, 1);
  ratedb_snd_add_padbyte(nullptr, 1);
  ratedb_snd_fin(nullptr);
  tmv now;
  tmv_get(&now);
  EXPECT_EQ(ratedb_snd_calc_sndrate(nullptr, &now), 0);
}

// Both sending threads count into one database, starting from "no byte
// yet", while the controller thread computes: no count may be lost.
TEST(RateDbSnd, TwoSendingThreadsLoseNoCount) {
  constexpr int kAdds = 20000;
  Snd db(ratedb_snd_init());
  std::atomic<bool> go{false};
  auto sender = [&](uint32_t n) {
    // Both threads spin until go is set, so that their first adds meet as closely as possible at
    // the change from -1 to a real count.
    while (!go.load()) {
    }
    for (int i = 0; i < kAdds; i++) {
      ratedb_snd_add_sndbyte(db.get(), n);
      ratedb_snd_add_paritybyte(db.get(), n);
      ratedb_snd_add_retrybyte(db.get(), 1);
    }
  };
  std::thread a(sender, 3), b(sender, 5);
  go = true;
  a.join();
  b.join();
  // 20000 rounds of 3 + 5 bytes make exactly 160000. Adding to the -1 marker instead of replacing
  // it would leave the total one short, and two threads both replacing it would lose one of the
  // adds.
  EXPECT_EQ(db->bytes_data.load(), kAdds * 8);
  EXPECT_EQ(db->bytes_parity.load(), kAdds * 8);
  EXPECT_EQ(db->bytes_retry.load(), kAdds * 2);
  EXPECT_GE(db->t_calc.sec, 1000000);

  // Again with the periodic computation running on the controller thread
  // (1 s intervals), racing the first add and every later one.
  ratedb_snd_reset(db.get());
  go = false;
  std::atomic<bool> done{false};
  ratedb_snd_set_loss_timeout(db.get(), 1000000);
  std::thread ctl([&] {
    while (!go.load()) {
    }
    tmv t;
    tmv_get(&t);
    while (!done.load()) {
      // Moves a made-up clock one second per round, so each calculation has a long enough interval
      // without the thread having to sleep.
      t.sec += 1;
      EXPECT_GE(ratedb_snd_calc_sndrate(db.get(), &t), 0);
      ratedb_snd_update_lossratio(db.get(), &t, 0.1, 0.1);
    }
  });
  std::thread c(sender, 3), d(sender, 5);
  go = true;
  c.join();
  d.join();
  // Set only after both senders have finished, so the controller keeps calculating for as long as
  // they add.
  done = true;
  ctl.join();
  // Calculations take bytes out at unknown moments, so no exact total can be expected. A value of
  // at least 0 still shows that the marker is gone and no count went negative.
  EXPECT_GE(db->bytes_data.load(), 0);
  EXPECT_GE(db->rate_data, 0);
  EXPECT_GE(db->rate_parity, 0);
}

TEST(RateDbRcv, FirstComputationKnownAnswer) {
  Rcv db(ratedb_rcv_init());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->bytes, -1);
  EXPECT_EQ(db->avg_pktsize, 1406u);
  tmv now;
  tmv_get(&now);
  EXPECT_EQ(ratedb_rcv_calc_rcvrate(db.get(), &now), 0);  // no packet yet

  for (int i = 0; i < 100; i++) ratedb_rcv_add_pkt(db.get(), 1406, 0);
  tmv t = after(db->t_rate, 1000000);
  // 100 packets of 1406 bytes in 1 s are 140600 B/s. Both time constants give the capped weight
  // 0.5 for such an interval, so the long and the short rate both come to 70300.
  EXPECT_EQ(ratedb_rcv_calc_rcvrate(db.get(), &t), 70300);
  EXPECT_EQ(db->rate_long, 70300);
  EXPECT_EQ(db->rate_short, 70300);
  EXPECT_EQ(db->avg_pktsize, 1406u);  // no earlier loss computation
  EXPECT_DOUBLE_EQ(db->loss, 0.0);
  EXPECT_EQ(db->bytes, 0);
  EXPECT_EQ(db->received, 0u);
  EXPECT_EQ(db->t_rate.sec, t.sec);

  // 3 ms later nothing is computed.
  ratedb_rcv_add_pkt(db.get(), 1000, 0);
  tmv early = after(t, 3000);
  EXPECT_EQ(ratedb_rcv_calc_rcvrate(db.get(), &early), 70300);
  // The early packet stays counted and goes into the next calculation.
  EXPECT_EQ(db->bytes, 1000);
}

TEST(RateDbRcv, SmoothingPacketSizeAndLoss) {
  Rcv db(ratedb_rcv_init());
  for (int i = 0; i < 100; i++) ratedb_rcv_add_pkt(db.get(), 1406, 0);
  tmv t = after(db->t_rate, 1000000);
  EXPECT_GE(ratedb_rcv_calc_rcvrate(db.get(), &t), 0);

  // 90 packets of 1000 bytes, 10 lost, over 250 ms.
  for (int i = 0; i < 90; i++) ratedb_rcv_add_pkt(db.get(), 1000, i == 0 ? 10 : 0);
  // These two counters are set directly, without going through ratedb_rcv_add_pkt.
  db->bytes_a = 9000;
  db->bytes_b = 4500;
  tmv t2 = after(t, 250000);
  double w1 = 0.25, w033 = 0.5;
  // 90000 bytes in a quarter of a second are 360,000 B/s. The long average takes a quarter of that
  // and gives 142725, the short one takes half and gives 215150.
  int32_t x = 90000 * 4;
  EXPECT_EQ(ratedb_rcv_calc_rcvrate(db.get(), &t2), static_cast<int32_t>(w1 * x + (1 - w1) * 70300));
  EXPECT_EQ(db->rate_short, static_cast<int32_t>(w033 * x + (1 - w033) * 70300));
  // 250 + 1054.5 is cut to 1304, the value the later fallback case builds on.
  EXPECT_EQ(db->avg_pktsize, static_cast<uint32_t>(w1 * 1000 + (1 - w1) * 1406));
  // The ratio is lost over lost plus received, 10 / (90 + 10).
  EXPECT_DOUBLE_EQ(db->loss, 0.1);
  EXPECT_DOUBLE_EQ(db->loss_short, w033 * 0.1);
  EXPECT_DOUBLE_EQ(db->loss_long, w1 * 0.1);
  // 9000 bytes in 250 ms measure 36000 B/s, and the first value is half of it for the long rate
  // too, although its weight of 0.25 would give 9000.
  EXPECT_EQ(db->rate_a_long, 18000);  // halving start
  EXPECT_EQ(db->rate_a_short, 18000);
  EXPECT_EQ(db->rate_b_long, 9000);
  EXPECT_EQ(db->bytes_a, 0u);
  EXPECT_EQ(db->lost, 0u);

  // Nothing arrives: the loss decays.
  tmv t3 = after(t2, 1000000);
  EXPECT_GE(ratedb_rcv_calc_rcvrate(db.get(), &t3), 0);
  EXPECT_DOUBLE_EQ(db->loss, 0.05);
  // An interval without packets halves the loss but does not count as a loss calculation, so
  // t_loss stays at t2.
  EXPECT_EQ(db->t_loss.sec, t2.sec);

  // An implausible average size falls back to the default: (3000 + 1304) / 2.
  for (int i = 0; i < 10; i++) ratedb_rcv_add_pkt(db.get(), 3000, 0);
  tmv t4 = after(t3, 1000000);
  testing::internal::CaptureStderr();
  EXPECT_GE(ratedb_rcv_calc_rcvrate(db.get(), &t4), 0);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("ratedb_calc_rcv_pktsize byte_ave_pktsize 2152 over PKTSIZE_MAX 1500 nrcv 10 -> set DEF 1406"));
  EXPECT_EQ(db->avg_pktsize, 1406u);
}

TEST(RateDbRcv, LossPerPacketIsCapped) {
  Rcv db(ratedb_rcv_init());
  ratedb_rcv_add_pkt(db.get(), 100, 100);
  // The limit of 64 applies to each packet and not to the total, which is why the last call can
  // still raise it to 67. A negative gap adds nothing, yet its packet and bytes are counted.
  EXPECT_EQ(db->lost, 64u);
  ratedb_rcv_add_pkt(db.get(), 100, -7);
  EXPECT_EQ(db->lost, 64u);
  ratedb_rcv_add_pkt(db.get(), 100, 3);
  EXPECT_EQ(db->lost, 67u);
  EXPECT_EQ(db->received, 3u);
  EXPECT_EQ(db->bytes, 300);
  ratedb_rcv_add_pkt(nullptr, 1, 1);
}

TEST(RateDbRcv, TargetRateSmoothing) {
  Rcv db(ratedb_rcv_init());
  ratedb_rcv_set_targetrate(db.get(), 400000, 0);
  EXPECT_EQ(db->target_smooth, 400000u);  // first value taken as is
  ratedb_rcv_set_targetrate(db.get(), 500000, 300000);
  // One hundredth of the step from 400000 to 500000 is taken, while the data rate of 300000 is
  // below the smoothed target.
  EXPECT_EQ(db->target_smooth, 401000u);
  EXPECT_EQ(db->target_rate, 500000u);
  EXPECT_EQ(db->data_rate, 300000u);
  ratedb_rcv_set_targetrate(db.get(), 500000, 450000);
  // Here the data rate of 450000 is above the smoothed 401000, and the smoothed value goes
  // straight to the target.
  EXPECT_EQ(db->target_smooth, 500000u);
}

TEST(RateDbRcv, DecoderLossRatios) {
  Rcv db(ratedb_rcv_init());
  ratedb_rcv_calc_declossratio(db.get(), 100, 5, 2);
  // The arguments are running totals of received, lost and recovered packets, so the differences
  // count: 100, 10 and 2. The ratio is (10 - 2) / (100 + 10 - 2).
  EXPECT_DOUBLE_EQ(ratedb_rcv_calc_declossratio(db.get(), 200, 15, 4), 8.0 / 108.0);
  EXPECT_DOUBLE_EQ(ratedb_rcv_calc_declossratio(db.get(), 200, 16, 4), 4.0 / 108.0);  // equal: halves
  EXPECT_EQ(db->dec_lost_prev, 16u);
  // A received total that went back from 200 to 50 cannot be compared, so the result is 0 and the
  // stored totals start again from zero.
  EXPECT_DOUBLE_EQ(ratedb_rcv_calc_declossratio(db.get(), 50, 1, 0), 0.0);  // counts were reset
  EXPECT_EQ(db->dec_rcv_prev, 0u);

  // Counts that move oddly still give a ratio in 0..1.
  struct Case {
    const char* what;
    uint32_t r, l, c;
    double want;
  } odd[] = {
      {"more recovered than lost", 10, 0, 5, 0.0},
      {"lost far above received", 11, 1000, 5, 1000.0 / 1001.0},
      {"lost counter went back: denominator below one", 12, 0, 5, 0.0},
  };
  for (auto& c : odd) EXPECT_DOUBLE_EQ(ratedb_rcv_calc_declossratio(db.get(), c.r, c.l, c.c), c.want) << c.what;

  EXPECT_DOUBLE_EQ(ratedb_rcv_calc_decframelossratio(db.get(), 30, 0), 0.0);
  // 8 more frames received and 2 more lost give 2 / (8 + 2).
  EXPECT_DOUBLE_EQ(ratedb_rcv_calc_decframelossratio(db.get(), 38, 2), 2.0 / 10.0);
  // No frame received and one lost is a full loss of 1.0. With both totals unchanged the next call
  // returns 0, unlike the packet ratio, which halves when the received total stands still.
  EXPECT_DOUBLE_EQ(ratedb_rcv_calc_decframelossratio(db.get(), 38, 3), 1.0);
  EXPECT_DOUBLE_EQ(ratedb_rcv_calc_decframelossratio(db.get(), 38, 3), 0.0);
  EXPECT_DOUBLE_EQ(ratedb_rcv_calc_decframelossratio(db.get(), 39, 0), 0.0);  // lost frames went back
  EXPECT_DOUBLE_EQ(ratedb_rcv_calc_decframelossratio(db.get(), 5, 0), 0.0);

  testing::internal::CaptureStderr();
  EXPECT_DOUBLE_EQ(ratedb_rcv_calc_declossratio(nullptr, 1, 1, 1), 0.0);
  // The record is checked before the time is used, so a null time does no harm here.
  EXPECT_EQ(ratedb_rcv_calc_rcvrate(nullptr, nullptr), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("ratedb_rcv_calc_declossratio: ratedb_rcv_t handler is null"));
  EXPECT_THAT(err, HasSubstr("ratedb_rcv_calc_rcvrate: ratedb_rcv_t handler is null"));
}

TEST(RateDbRcv, DeletionInfoAndReset) {
  Rcv db(ratedb_rcv_init());
  ratedb_rcv_add_delinfo(db.get(), 9000, 3, 1);
  ratedb_rcv_add_delinfo(db.get(), 12000, 2, 1);
  // The time stamp of the first deletion is kept while packets and frames add up, to 3 + 2 and 1 +
  // 1. Only clearing lets a later deletion set a new start.
  EXPECT_EQ(db->ts_first_del, 9000u);
  EXPECT_EQ(db->del_pkt_num, 5u);
  EXPECT_EQ(db->del_frm_num, 2u);
  ratedb_rcv_clear_delinfo(db.get());
  ratedb_rcv_add_delinfo(db.get(), 15000, 1, 1);
  EXPECT_EQ(db->ts_first_del, 15000u);

  ratedb_rcv_add_pkt(db.get(), 10, 0);
  db->sndloss = 0.5f;
  // A reset also discards the deletion counts and the sender's loss, and returns the packet size
  // to its default.
  ratedb_rcv_reset(db.get());
  EXPECT_EQ(db->bytes, -1);
  EXPECT_EQ(db->avg_pktsize, 1406u);
  EXPECT_EQ(db->del_pkt_num, 0u);
  EXPECT_EQ(db->sndloss, 0.0f);
}

}  // namespace
