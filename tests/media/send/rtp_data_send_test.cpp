#include "tulo/media/send/rtp_data_send.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "support/dblog_capture.h"
#include "support/send_rig.h"
#include "tulo/media/buf/ringbuf.h"
#include "tulo/media/send/shaper.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/rtp/rtpstack_srtp.h"
#include "tulo/runtime/ratedb.h"

namespace {

using testsupport::sendrig::Opts;
using testsupport::sendrig::Rig;

Opts no_shaper() {
  Opts o;
  o.shp_mode = 0;
  return o;
}

int32_t from_ring(Rig& r, uint32_t budget, uint32_t* need, uint32_t* sent = nullptr, uint32_t pad = 0) {
  media_snd_lock g(r.m());
  return rtp_data_send_from_ringbuf(r.m(), budget, need, sent, pad);
}

// While the media boosts a link, the bytes it sends on that link's behalf
// come out of the link's boost bucket; without boost, or flagged for the
// media itself, no bucket is touched.
TEST(RtpDataSend, BytesSentForABoostedLinkComeOutOfItsBoostBucket) {
  struct Case {
    const char* what;
    uint32_t boost;
    int32_t link;  // shp_boost_link
    int32_t want_link, want_own;
  };
  const Case cases[] = {
      {"boost for link 2", 1, 2, 900 - 500, 900},
      {"boost off", 0, 2, 900, 900},
      {"boost flagged for the media itself", 1, 1, 900, 900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DblogCapture cap;  // also keeps the log lines off the test output
    Opts o;
    o.boost_ratio = 1.0f;
    Rig r(o);
    ASSERT_TRUE(r.ok());
    tulo_media_t link{};
    link.media_id = 2;  // the rig's media is 1
    link.media_type = TULO_MEDIA_VIDEO;
    link.qos[Q_SHP] = 1;
    link.ch_flg_sndrcv = TULO_MEDIA_SND;  // only a sending link is charged
    shaper_t* ls = shaper_init(tulo_media_word(TULO_MEDIA_VIDEO, 2), 0, SHP_KIND_RTP, 125000, 100000, 0, 1, 1.0f);
    ASSERT_NE(ls, nullptr);
    link.snd.p_sender = r.m()->snd.p_sender;  // a link shares its group's sender
    r.m()->snd.p_sender->link(link.media_id).shp_rtp = tulo_obj_t{ls, sizeof(shaper_t)};
    r.m()->n_link = 1;
    r.m()->p_link[0] = &link;
    {
      media_snd_lock lk(r.m());
      media_snd_state(r.m())->shp_boost = c.boost;
      media_snd_state(r.m())->shp_boost_link = c.link;
    }
    r.frame(1, 900, 1, 500, nullptr);
    for (shaper_t* s : {ls, r.shp()}) s->boost_tokens = s->boost_bktsize = 900;
    uint32_t need = 0;
    EXPECT_EQ(from_ring(r, RTP_DATA_NO_LIMIT, &need), 1);
    EXPECT_EQ(r.wire.rtp_count(), 1u);
    EXPECT_EQ(ls->boost_tokens, c.want_link);
    EXPECT_EQ(r.shp()->boost_tokens, c.want_own);
    r.m()->n_link = 0;
    r.m()->p_link[0] = nullptr;
    r.m()->snd.p_sender->link(link.media_id).shp_rtp = tulo_obj_t{nullptr, 0};
    shaper_fin(ls);
  }
}

TEST(RtpDataSend, StoredSizesWithAndWithoutProtectedPackets) {
  DblogCapture cap;  // also keeps the log lines off the test output
  struct Case {
    const char* name;
    uint32_t srtp_done;
    uint32_t pktsize, sndsize;
  } cases[] = {{"already protected", 1, 1390, 1400}, {"protected at send", 0, 1400, 1410}};
  for (const auto& c : cases) {
    Opts o;
    o.srtp_overhead = 10;
    Rig r(o);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.send(7, 900, 1, 1400, nullptr, c.srtp_done), 1) << c.name;
    ringbuf_ent_t* e = r.ring()->curr;
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->pktsize, c.pktsize) << c.name;
    EXPECT_EQ(e->sndsize, c.sndsize) << c.name;
    EXPECT_EQ(shaper_get_addbyte(r.shp()), c.sndsize) << c.name;
  }
}

TEST(RtpDataSend, RenumberingWrapsFrom65535ToZero) {
  DblogCapture cap;  // also keeps the log lines off the test output
  Rig r(no_shaper());
  ASSERT_TRUE(r.ok());
  media_snd_state(r.m())->bl_renumber = 1;
  media_snd_state(r.m())->renumber_outer_seq = 65535;
  EXPECT_EQ(r.send(10, 900, 0, 200), 1);
  EXPECT_EQ(r.send(11, 900, 1, 200), 1);
  EXPECT_EQ(r.wire.rtp_seqs(), (std::vector<uint16_t>{65535, 0}));
}

TEST(RtpDataSend, WithoutShaperTheQueueDrainsAtOnce) {
  DblogCapture cap;  // also keeps the log lines off the test output
  Rig r(no_shaper());
  ASSERT_TRUE(r.ok());
  for (uint16_t i = 0; i < 5; i++) EXPECT_EQ(r.send(i, 900, i == 4, 300), 1);
  EXPECT_EQ(r.wire.rtp_count(), 5u);
  EXPECT_EQ(r.ring()->curr, nullptr);
  EXPECT_EQ(media_snd_rates_ctrl(r.m())->bytes_data.load(), 5 * 300);
}

TEST(RtpDataSend, BudgetTooSmallLeavesTheEntry) {
  DblogCapture cap;  // also keeps the log lines off the test output
  Rig r;
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.send(1, 900, 1, 1200), 1);
  ringbuf_ent_t* curr = r.ring()->curr;
  uint32_t need = 0;
  EXPECT_EQ(from_ring(r, 1000, &need), -2);
  EXPECT_EQ(need, 1200u);
  EXPECT_EQ(from_ring(r, 1000, nullptr), -3);
  EXPECT_EQ(r.ring()->curr, curr);
  EXPECT_EQ(r.wire.rtp_count(), 0u);
}

TEST(RtpDataSend, BusySocketKeepsThePacketForTheNextCall) {
  DblogCapture cap;  // also keeps the log lines off the test output
  Rig r;
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.send(1, 900, 1, 500), 1);
  ringbuf_ent_t* curr = r.ring()->curr;
  r.wire.fail_errno = EAGAIN;
  r.wire.fail_next = 2;  // the channel retries once
  uint32_t need = 0;
  EXPECT_EQ(from_ring(r, RTP_DATA_NO_LIMIT, &need), -4);
  EXPECT_EQ(r.ring()->curr, curr);
  EXPECT_EQ(curr->state, RINGBUF_ST_SOCKERR);
  EXPECT_EQ(r.wire.rtp_count(), 0u);
  EXPECT_EQ(from_ring(r, RTP_DATA_NO_LIMIT, &need), 1);
  EXPECT_EQ(r.wire.rtp_seqs(), (std::vector<uint16_t>{1}));
  EXPECT_EQ(r.ring()->curr, nullptr);
}

TEST(RtpDataSend, HardSocketErrorDropsThePacketAsSent) {
  DblogCapture cap;  // also keeps the log lines off the test output
  Rig r;
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.send(1, 900, 1, 500), 1);
  r.wire.fail_errno = ECONNREFUSED;
  r.wire.fail_next = 1;
  uint32_t need = 0, sent = 0;
  EXPECT_EQ(from_ring(r, RTP_DATA_NO_LIMIT, &need, &sent), -3);
  EXPECT_EQ(sent, 500u);
  EXPECT_EQ(r.ring()->curr, nullptr);
}

TEST(RtpDataSend, LossEmulationDropStillMovesOn) {
  DblogCapture cap;  // also keeps the log lines off the test output
  Rig r(no_shaper());
  ASSERT_TRUE(r.ok());
  r.ses.test_loss_value = 0xFFFFFFFFu;  // every packet
  EXPECT_EQ(r.send(1, 900, 0, 400), 1);
  EXPECT_EQ(r.send(2, 900, 1, 400), 1);
  EXPECT_EQ(r.wire.rtp_count(), 0u);
  EXPECT_EQ(r.ring()->curr, nullptr);
  EXPECT_EQ(media_snd_rates_ctrl(r.m())->bytes_data.load(), 800);
}

TEST(RtpDataSend, AudioCopiesSendNewPacketsThriceAndRetransmissionsOnce) {
  DblogCapture cap;  // also keeps the log lines off the test output
  Opts o = no_shaper();
  o.media_type = TULO_MEDIA_AUDIO;
  Rig r(o);
  ASSERT_TRUE(r.ok());
  r.m()->snd.adup_cur = 3;
  EXPECT_EQ(r.send(5, 960, 1, 100), 1);
  EXPECT_EQ(r.wire.rtp_seqs(), (std::vector<uint16_t>{5, 5, 5}));
  {
    media_snd_lock g(r.m());
    ringbuf_ent_t* e = ringbuf_search_seq(r.ring(), 5);
    ASSERT_NE(e, nullptr);
    tmv now;
    tmv_get(&now);
    ASSERT_EQ(ringbuf_put_resend_entry(r.ring(), e, 1, &now, 1), 1);
  }
  uint32_t need = 0;
  EXPECT_EQ(from_ring(r, RTP_DATA_NO_LIMIT, &need), 1);
  EXPECT_EQ(r.wire.rtp_count(), 4u);
}

// A retransmission of the packet just sent goes from the ring's spare copy,
// which its booking clears: its bytes still count as sent (the shaper and
// the ceiling are charged with them).
TEST(RtpDataSend, ARetransmissionOfThePacketJustSentCountsItsBytes) {
  DblogCapture cap;  // also keeps the log lines off the test output
  Rig r;
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.send(1, 900, 0, 700), 1);
  ASSERT_EQ(r.send(2, 900, 1, 800), 1);
  uint32_t need = 0, sent = 0;
  ASSERT_EQ(from_ring(r, RTP_DATA_NO_LIMIT, &need, &sent), 1);
  ASSERT_EQ(sent, 700u);
  {
    media_snd_lock g(r.m());
    tmv now;
    tmv_get(&now);
    ASSERT_EQ(ringbuf_put_resend_entry(r.ring(), ringbuf_search_seq(r.ring(), 1), 1, &now, 1), 1);
    ASSERT_EQ(r.ring()->curr, r.ring()->return_ent) << "the copy waits in the spare";
  }
  ASSERT_EQ(from_ring(r, RTP_DATA_NO_LIMIT, &need, &sent), 1);
  EXPECT_EQ(sent, 700u);
  ASSERT_EQ(from_ring(r, RTP_DATA_NO_LIMIT, &need, &sent), 1);
  EXPECT_EQ(sent, 800u);
  EXPECT_EQ(r.wire.rtp_seqs(), (std::vector<uint16_t>{1, 1, 2}));
}

TEST(RtpDataSend, FirstSendNoticeIsRaisedOnceAndOnlyAtTheTick) {
  DblogCapture cap;  // also keeps the log lines off the test output
  Rig r(no_shaper());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.send(1, 900, 1, 200), 1);
  EXPECT_EQ(r.send(2, 1800, 1, 200), 1);
  EXPECT_EQ(r.host.count(7, RTP_DATA_FIRST_SENT_CODE), 0u);  // not from inside the send
  EXPECT_EQ(rtp_data_snd_tick(r.m()), RTP_DATA_EV_FIRST_SENT);
  EXPECT_EQ(r.send(3, 2700, 1, 200), 1);
  EXPECT_EQ(rtp_data_snd_tick(r.m()), 0u);
  EXPECT_EQ(r.host.count(7, RTP_DATA_FIRST_SENT_CODE), 1u);
}

TEST(RtpDataSend, NotSendingIsRefusedAndStoppedLineIsThrottled) {
  DblogCapture cap;  // also keeps the log lines off the test output
  Rig r(no_shaper());
  ASSERT_TRUE(r.ok());
  r.m()->ch_flg_sndrcv = 0;
  auto p = Rig::packet(1, 900, 1, 200);
  media_snd_lock g(r.m());
  EXPECT_EQ(rtp_data_send(r.m(), {.pkt = p.data(), .size = 200, .srcid = 0}), -1);
  EXPECT_EQ(cap.count("sender is not active"), 1u);
  for (int i = 0; i < 40; i++) EXPECT_EQ(rtp_data_send(r.m(), {.pkt = p.data(), .size = 200, .srcid = 3}), -1);
  EXPECT_EQ(cap.count("channel has stopped before forwarding data of srcid 3"), 2u);
  EXPECT_EQ(r.wire.rtp_count(), 0u);
}

TEST(RtpDataSend, DroppedWhileWaitingForIdr) {
  DblogCapture cap;  // also keeps the log lines off the test output
  Rig r(no_shaper());
  ASSERT_TRUE(r.ok());
  r.m()->snd.bl_drop_p = 1;
  EXPECT_EQ(r.send(1, 900, 1, 200), 1);
  EXPECT_EQ(r.wire.rtp_count(), 0u);
  EXPECT_EQ(r.ring()->entnum, 0u);
}

// Media time far ahead of the shaper: packets the ring's buffer time (1 s)
// has passed but that were never sent stay queued, counted by the shaper,
// and go out without a gap; once sent, age forgets them.
TEST(RtpDataSend, AgeLeavesPacketsNeverSentToTheShaper) {
  DblogCapture cap;  // also keeps the log lines off the test output
  Rig r;
  ASSERT_TRUE(r.ok());
  for (uint16_t i = 0; i < 3; i++) ASSERT_EQ(r.send(1 + i, i * 180000u, 1, 200), 1);  // 2 s apart
  EXPECT_EQ(r.ring()->entnum, 3u);
  EXPECT_EQ(r.unsent(), 600u);
  EXPECT_EQ(shaper_get_addbyte(r.shp()), 600u);
  uint32_t need = 0;
  while (from_ring(r, RTP_DATA_NO_LIMIT, &need) == 1) {
  }
  EXPECT_EQ(r.wire.rtp_seqs(), (std::vector<uint16_t>{1, 2, 3}));
  ASSERT_EQ(r.send(4, 3 * 180000u, 1, 200), 1);
  EXPECT_EQ(r.ring()->entnum, 1u) << "the sent ones are 2 s and more behind";
}

// A ring full of packets not yet sent refuses the next: its number goes to
// the packet after it, so the receiver sees the numbers without a hole.
TEST(RtpDataSend, APacketTheFullRingRefusesGivesItsNumberOn) {
  DblogCapture cap;  // also keeps the log lines off the test output
  Opts o;
  o.media_type = TULO_MEDIA_AUDIO;
  Rig r(o);
  ASSERT_TRUE(r.ok());
  const uint16_t held = r.ring()->entsize - 1;  // the ring holds one slot less than it has
  for (uint16_t i = 0; i < held; i++) ASSERT_EQ(r.send(i, 900, 1, 200), 1);
  EXPECT_EQ(r.send(held, 900, 1, 200), -1);
  EXPECT_EQ(r.send(held + 1, 900, 1, 200), -1) << "still full";
  EXPECT_EQ(cap.count("add_entry error"), 1u) << "one line a second";
  uint32_t need = 0;
  ASSERT_EQ(from_ring(r, RTP_DATA_NO_LIMIT, &need), 1);  // room for one
  ASSERT_EQ(r.send(held + 2, 900, 1, 200), 1);
  ASSERT_EQ(r.send(held + 3, 900, 1, 200), -1);
  while (from_ring(r, RTP_DATA_NO_LIMIT, &need) == 1) {
  }
  const std::vector<uint16_t> seqs = r.wire.rtp_seqs();
  ASSERT_EQ(seqs.size(), held + 1u);
  for (uint16_t i = 0; i <= held; i++) ASSERT_EQ(seqs[i], i);
  ASSERT_EQ(from_ring(r, RTP_DATA_NO_LIMIT, &need), -1);
  ASSERT_EQ(r.send(held + 4, 900, 1, 200), 1);
  ASSERT_EQ(from_ring(r, RTP_DATA_NO_LIMIT, &need), 1);
  EXPECT_EQ(r.wire.rtp_seqs().back(), held + 1) << "the last refused number";
}

// Refusals of a full ring come in floods (every packet of a frame larger
// than the ring): one line a second, the next one with the count of those
// it held back.
TEST(RtpDataSend, RefusalsOfAFullRingLogOneLineASecond) {
  DblogCapture cap;  // also keeps the log lines off the test output
  struct Frozen {
    Frozen() { tulo_clock_test_freeze(); }
    ~Frozen() { tulo_clock_test_reset(); }
  } frozen;
  Opts o;
  o.media_type = TULO_MEDIA_AUDIO;
  Rig r(o);
  ASSERT_TRUE(r.ok());
  const uint16_t held = r.ring()->entsize - 1;
  for (uint16_t i = 0; i < held; i++) ASSERT_EQ(r.send(i, 900, 1, 200), 1);
  for (uint16_t i = 0; i < 2000; i++) ASSERT_EQ(r.send(held + i, 900, 1, 200), -1);
  EXPECT_EQ(cap.count("add_entry error"), 1u);
  tulo_clock_test_shift(1000000);
  EXPECT_EQ(r.send(held + 2000, 900, 1, 200), -1);
  EXPECT_EQ(cap.count("add_entry error"), 2u);
  size_t counted = 0;
  for (const std::string& l : cap.lines())
    if (l.find("add_entry error") != std::string::npos && l.find("(1999 similar suppressed)") != std::string::npos)
      counted++;
  EXPECT_EQ(counted, 1u);
}

TEST(RtpDataSend, SrtpRenumberingNeverReusesAProtectedNumber) {
  DblogCapture cap;  // also keeps the log lines off the test output
  Rig r;
  ASSERT_TRUE(r.ok());
  tulo_media_t* m = r.m();
  media_snd_lock g(m);
  struct Case {
    const char* name;
    uint32_t srtp;
    uint16_t hi, next, want;
  } cases[] = {{"reuse skipped", 1, 110, 100, 111},
               {"across the wrap", 1, 2, 65530, 3},
               {"already past the protected", 1, 90, 100, 100},
               {"without SRTP", 0, 110, 100, 100}};
  for (const auto& c : cases) {
    m->bl_srtp = c.srtp;
    media_snd_state(m)->bl_srtp_seq_hi = 1;
    media_snd_state(m)->srtp_seq_hi = c.hi;
    rtp_data_set_renumber(m, c.next, -1);
    EXPECT_EQ(media_snd_state(m)->bl_renumber, 1u) << c.name;
    EXPECT_EQ(media_snd_state(m)->renumber_outer_seq, c.want) << c.name;
  }
}

// Without a ring the packet is protected in a copy: the caller's buffer is
// never encrypted in place, and the peer unprotects what went out to the
// caller's bytes.
TEST(RtpDataSend, ImmediateSendProtectsACopy) {
  DblogCapture cap;  // also keeps the log lines off the test output
  Opts o = no_shaper();
  o.ringbuf = 0;
  o.srtp[0] = 1, o.srtp[1] = 2, o.srtp[2] = 1, o.srtp[3] = 2;
  Rig r(o);
  ASSERT_TRUE(r.ok());
  const uint32_t trailer = r.m()->srtp_addlen;
  ASSERT_GT(trailer, 0u);
  auto p = Rig::packet(42, 900, 1, 400);
  const auto before = p;
  {
    media_snd_lock g(r.m());
    ASSERT_EQ(rtp_data_send(r.m(), {.pkt = p.data(), .size = 400}), 1);
  }
  EXPECT_EQ(p, before) << "the caller's packet is untouched";
  ASSERT_EQ(r.wire.rtp_count(), 1u);
  std::vector<uint8_t> out = r.wire.rtp[0];
  ASSERT_EQ(out.size(), 400u + trailer);
  EXPECT_NE(0, memcmp(out.data() + 12, before.data() + 12, 400 - 12)) << "the payload went out encrypted";
  EXPECT_EQ(media_snd_rates_ctrl(r.m())->bytes_data.load(), static_cast<int32_t>(400 + trailer));
  EXPECT_EQ(media_snd_state(r.m())->bl_srtp_seq_hi, 1u);
  EXPECT_EQ(media_snd_state(r.m())->srtp_seq_hi, 42u);

  tulo_srtp_t* rcv = nullptr;
  ASSERT_EQ(rtpstack_srtp_init(&rcv, testsupport::chanrig::host_key, nullptr), 1);
  tulo_srtp_prm_t prm{0, 1, 2, 1, 2, 0, 0, 0, 0};
  ASSERT_EQ(rtpstack_srtp_create(rcv, 1, &prm), 1);
  tulo_srtp_encdec_t e{};
  e.pkt = out.data();
  e.in_len = static_cast<uint32_t>(out.size());
  e.rtcp = TULO_SRTP_KIND_RTP;
  e.media_id = 1;
  e.p_srtp = rcv;
  EXPECT_EQ(tulo_srtp_dec(&e), 1);
  EXPECT_EQ(e.result, 1);
  EXPECT_EQ(e.rejected, 0u);
  EXPECT_EQ(e.out_len, 400u);
  EXPECT_EQ(0, memcmp(out.data(), before.data(), 400));
  EXPECT_EQ(rtpstack_srtp_fin(rcv), 1);
}

// Once the media renumbers, a packet that arrives protected cannot take a
// new number (its tag covers the header): it is refused, and nothing is
// stored, sent or counted.
TEST(RtpDataSend, ProtectedPacketIsNotRenumberedButRefused) {
  DblogCapture cap;  // also keeps the log lines off the test output
  Opts o = no_shaper();
  o.srtp_overhead = 10;
  Rig r(o);
  ASSERT_TRUE(r.ok());
  media_snd_state(r.m())->bl_renumber = 1;
  media_snd_state(r.m())->renumber_outer_seq = 500;
  EXPECT_EQ(r.send(7, 900, 1, 410, nullptr, 1), -1);
  EXPECT_TRUE(cap.has("protected packet seq 7 cannot be renumbered, dropped"));
  EXPECT_EQ(media_snd_state(r.m())->renumber_outer_seq, 500u);
  EXPECT_EQ(r.ring()->entnum, 0u);
  EXPECT_EQ(r.wire.rtp_count(), 0u);
  // A clear packet takes the number.
  EXPECT_EQ(r.send(8, 1800, 1, 400), 1);
  EXPECT_EQ(r.wire.rtp_seqs(), (std::vector<uint16_t>{500}));
}

TEST(RtpDataSend, PacketsTooShortOrTooLongAreRefused) {
  DblogCapture cap;  // also keeps the log lines off the test output
  Opts o = no_shaper();
  o.srtp_overhead = 10;
  Rig r(o);
  ASSERT_TRUE(r.ok());
  auto p = Rig::packet(1, 900, 1, 1600);
  media_snd_lock g(r.m());
  EXPECT_EQ(rtp_data_send(r.m(), {.pkt = p.data(), .size = 11}), -1);
  EXPECT_EQ(rtp_data_send(r.m(), {.pkt = p.data(), .size = 20, .bl_srtp_done = 1}), -1);  // shorter than its trailer
  EXPECT_EQ(rtp_data_send(r.m(), {.pkt = p.data(), .size = 1600}), -1);
  EXPECT_EQ(r.wire.rtp_count(), 0u);
}

TEST(RtpDataSend, LogStringNamesSrtpUnsentAndPadding) {
  DblogCapture cap;  // also keeps the log lines off the test output
  Rig r;
  ASSERT_TRUE(r.ok());
  r.m()->bl_srtp = 1;
  r.m()->srtp_addlen = 10;
  media_snd_lock g(r.m());
  char buf[RTP_DATA_LOG_STR_SIZE];
  EXPECT_STREQ(rtp_data_log_str(r.m(), buf, sizeof buf, 1000, 0, 1), "srtp:1010 NOT SENT pad");
  char small[8];
  rtp_data_log_str(r.m(), small, sizeof small, 1000, 1, 0);
  EXPECT_TRUE(cap.has("exceeds log_str size"));
}

}  // namespace
