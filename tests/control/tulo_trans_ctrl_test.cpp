// label: threads
// Control handlers, MCU forwarding, packet-list refusals, the periodic
// RTCP schedule, the host notices and the send statistics record, over a
// session built on the test thread (its media not started: the tests set
// the side words they need).
#include "tulo/control/tulo_trans_ctrl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "support/ctr_ctx.h"
#include "support/dblog_capture.h"
#include "support/msg_tasks.h"
#include "support/param_name.h"
#include "support/rcv_session.h"
#include "support/temp_dir.h"
#include "tulo/control/startchannel.h"
#include "tulo/control/tulo_lowrate.h"
#include "tulo/control/tulo_mcu.h"
#include "tulo/control/tulo_media.h"
#include "tulo/control/tulo_media_stat.h"
#include "tulo/control/tulo_media_tick.h"
#include "tulo/media/send/shaper.h"
#include "tulo/media/arc/rc_snd.h"
#include "tulo/control/tulo_msgid.h"
#include "tulo/control/tulo_session.h"
#include "tulo/control/tulo_trans_pktdata.h"
#include "tulo/media/buf/ringbuf.h"
#include "tulo/runtime/logpkt.h"
#include "tulo/runtime/ratedb.h"
#include "tulo/runtime/tulo_log.h"
#include "tulo/runtime/tulo_codec_info.h"
#include "tulo/runtime/tulo_ctr.h"
#include "tulo/runtime/tulo_shm.h"

namespace tulo_trans_ctrl_test {
namespace {

// One host callback, kept with its own copy of the bytes so that a test can read it after the
// callback has returned.
struct Event {
  uint32_t id;
  std::vector<uint8_t> data;
  uint8_t media;
};

// The user pointer must be the vector of events that Rig installs in the context. The len bytes
// are copied at once, so nothing here depends on how long the caller keeps its buffer.
int32_t record_event(void* user, uint32_t ev_id, void* data, uint32_t len, uint8_t media) {
  auto* v = static_cast<std::vector<Event>*>(user);
  const auto* p = static_cast<const uint8_t*>(data);
  v->push_back({ev_id, std::vector<uint8_t>(p, p + len), media});
  return 0;
}

// A session of video media 0 and audio media 1 on a controller context of
// the test thread.
struct Rig : test_ctr_ctx {
  testsupport::temp_dir dir;
  tulo_session_t* s = nullptr;
  std::vector<Event> events;
  std::string path;

  // The callback and its vector are installed before the session is built, so events raised during
  // init would be recorded too. The folder name is a member because log_dir only points to its
  // text.
  Rig() {
    ctx.usr_cb = record_event;
    ctx.usr_cb_ctx = &events;
    path = dir.path().string();
    tulo_session_prm_t p{};
    p.n_media = 2;
    p.media_id[0] = {0, TULO_MEDIA_VIDEO};
    p.media_id[1] = {1, TULO_MEDIA_AUDIO};
    p.flg_snd_rcv = TULO_FLG_SND;
    p.log_dir = path.c_str();
    p.log_prefix = "";
    EXPECT_EQ(tulo_session_init(&s, &p, &ctx), 1);
    // Removes the init acknowledgement, so that the first receive in a test gets the answer to
    // that test's own message.
    tasks.recv(kiv_cnf);  // ACK_INIT
  }
  // The destructor body runs before the members and the base are destroyed, so the session ends
  // while its context, its log folder and the event vector still exist.
  ~Rig() {
    if (s != nullptr) tulo_session_fin(s);
  }
  bool ok() const { return s != nullptr && tasks.ok(); }
  tulo_media_t* media(uint8_t i) { return tulo_session_get_media(s, i); }

  // Calls a handler directly on the test thread with the descriptors it expects: the session as
  // argument and the message record as parameter. The payload size is that of T, so passing the
  // wrong message type shows up as a wrong size. The payload is a temporary copy, and changes made
  // by the handler do not reach the caller's object.
  template <typename T>
  int32_t call(tu_cb_fn_t fn, uint32_t msgid, const T& payload, uint32_t src = kiv_cnf) {
    std::vector<uint8_t> buf(sizeof(T));
    memcpy(buf.data(), &payload, sizeof(T));
    tulo_msg_info_t info{msgid, src, tulo_base, buf.data(), static_cast<uint32_t>(buf.size())};
    tulo_obj_t arg{s, sizeof(tulo_session_t)}, prms{&info, sizeof info};
    return fn(&arg, &prms);
  }
};

// Starts at 1,000,000 seconds so that at_ms(0) is not the all-zero time, which the schedule treats
// as not yet planned. For example, at_ms(1100) gives 1,000,001 seconds and 100,000 microseconds.
tmv at_ms(int64_t ms) { return tmv{1000000 + ms / 1000, static_cast<int32_t>((ms % 1000) * 1000)}; }
// A time value to hand on by pointer within one full expression.
const tmv* ptr(const tmv& t) { return &t; }

TEST(TuloTransCtrl, TosKnownAnswers) {
  struct Case {
    const char* what;
    tulo_mcu_table_t t;
    uint8_t want;
  };
  // Mode 1 puts the precedence in the top three bits and the four flags in bits 4 to 1: 7 << 5 is
  // 0xE0, and with all flags set 0xFE. Mode 2 shifts the DSCP left by two: 46 becomes 0xB8. A DSCP
  // of 0xFF is masked to 0x3F first and gives 0xFC, so the lowest two bits stay clear.
  const Case cases[] = {
      {"mode 1 all flags", {{0, 1, 0, 0}, 1, 7, 1, 1, 1, 1, 0}, 0xFE},
      {"mode 2 dscp 46", {{0, 1, 0, 0}, 2, 0, 0, 0, 0, 0, 46}, 0xB8},
      {"mode 1 precedence 5 (the default)", {{0, 1, 0, 0}, 1, 5, 0, 0, 0, 0, 0}, 0xA0},
      {"mode 0", {{0, 1, 0, 0}, 0, 7, 1, 1, 1, 1, 46}, 0x00},
      {"out-of-range fields masked", {{0, 1, 0, 0}, 2, 0xFF, 0, 0, 0, 0, 0xFF}, 0xFC},
  };
  Rig r;
  ASSERT_TRUE(r.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(r.call(tulo_trans_set_tos, TUMSGID_CNFTULO_TOSINFO, c.t), 1);
    EXPECT_EQ(r.s->ses_db.tos[0], c.want);
  }
  // A media index the session does not have writes nothing.
  tulo_mcu_table_t bad{{3, 1, 0, 0}, 2, 0, 0, 0, 0, 0, 46};
  EXPECT_EQ(r.call(tulo_trans_set_tos, TUMSGID_CNFTULO_TOSINFO, bad), -1);
  EXPECT_EQ(r.s->ses_db.tos[3], 0u);
}

TEST(TuloTransCtrl, PktsizeClamps) {
  Rig r;
  ASSERT_TRUE(r.ok());
  tulo_media_t* m = r.media(0);
  m->ch_flg_sndrcv = TULO_MEDIA_SND;
  // The payload size is the packet size minus this header size, so the expected values below
  // depend on it.
  m->snd.hdr_size = 28;
  struct Case {
    uint32_t size, pktsize, plsize;
  };
  // The packet size is held between 284 and 1500 before the header is taken off: 2000 becomes 1500
  // with a payload of 1472, and 100 becomes 284 with a payload of 256.
  for (const Case& c : {Case{2000, 1500, 1472}, Case{1200, 1200, 1172}, Case{284, 284, 256}, Case{100, 284, 256}}) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(r.call(tulo_trans_set_pktsize, TUMSGID_CNFTULO_PKTSIZE, tulo_value_msg_t{{0, 1, 0, 0}, c.size}), 1);
    EXPECT_EQ(m->snd.rtp_pktsize, c.pktsize);
    EXPECT_EQ(m->snd.plsize, c.plsize);
  }
  // A media that does not send keeps its sizes and still answers 1.
  m->ch_flg_sndrcv = 0;
  EXPECT_EQ(r.call(tulo_trans_set_pktsize, TUMSGID_CNFTULO_PKTSIZE, tulo_value_msg_t{{0, 1, 0, 0}, 2000}), 1);
  EXPECT_EQ(m->snd.rtp_pktsize, 284u);
}

TEST(TuloTransCtrl, McuTableGatesTheVideoStream) {
  Rig r;
  ASSERT_TRUE(r.ok());
  tulo_media_t* v = r.media(0);
  v->ch_flg_sndrcv = TULO_MEDIA_SND;
  // A minimal RTP start: version 2 in the first byte, payload type 105 in the second. The
  // remaining bytes are zero.
  uint8_t pkt[64] = {0x80, 105};
  // Session init leaves video off: nothing sent, the packet counts as handled.
  EXPECT_EQ(mcu_rtpsend(r.s, {.pkt = pkt, .size = sizeof pkt}, 0), 1);
  // Audio and other streams are refused.
  EXPECT_EQ(mcu_rtpsend(r.s, {.pkt = pkt, .size = sizeof pkt, .media_id = 1}, 0), -1);
  EXPECT_EQ(mcu_rtpsend(r.s, {.pkt = pkt, .size = sizeof pkt, .stream = 1}, 0), -1);

  struct Case {
    const char* what;
    tulo_mcu_info_t msg;
    int32_t want;
  };
  // Refused requests are answered as well, with the same value the handler returns. The accepted
  // case comes last, so the table checked after the loop shows its effect.
  const Case cases[] = {
      {"audio media", {{1, 0, 0, 0}, 0xFE, 0xFE}, -1},
      {"entry 0", {{0, 1, 0, 0}, 0x00, 0xFE}, -1},
      {"unknown media", {{2, 1, 0, 0}, 0xFE, 0xFE}, -1},
      {"own stream on", {{0, 1, 0, 0}, 0xFE, 0xFF}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(r.call(tulo_trans_mcu_table, TUMSGID_CNFTULO_MCU_TABLE, c.msg), c.want);
    test_msg_tasks::msg ack = r.tasks.recv(kiv_cnf);
    ASSERT_EQ(ack.msgid, TUMSGID_TULOCNF_ACK_MCU_TABLE);
    tulo_result_msg_t res;
    memcpy(&res, ack.payload.data(), sizeof res);
    EXPECT_EQ(res.result, c.want);
  }
  // Entry 0 is the send direction and entry 1 the receive direction, so the accepted message turns
  // on sending of the own stream and leaves receiving off.
  EXPECT_EQ(r.s->ses_db.ses_mcu_tbl[0][0], TULO_MCU_LOCAL);
  EXPECT_EQ(r.s->ses_db.ses_mcu_tbl[0][1], TULO_MCU_NONE);
  EXPECT_EQ(mcu_get_snd_media(r.s, 0), nullptr);  // bl_encode follows a sending media's codec slot only
}

TEST(TuloTransCtrl, SetMaxMinRateRepliesAlways) {
  Rig r;
  ASSERT_TRUE(r.ok());
  tulo_media_t* a = r.media(1);
  struct Case {
    const char* what;
    uint32_t flg, max, min;
    int32_t want;
  };
  // The direction flag makes the media active or not, independently of the rates. Equal limits are
  // valid; only a maximum below the minimum is refused.
  const Case cases[] = {
      {"not active", 0, 64000, 32000, -1},
      {"max below min", TULO_MEDIA_SND, 32000, 64000, -1},
      {"max equal min", TULO_MEDIA_SND, 64000, 64000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    a->ch_flg_sndrcv = c.flg;
    EXPECT_EQ(r.call(tulo_trans_setmaxminrate, TUMSGID_CNFTULO_SETMAXMINRATE,
                     tulo_setmaxminrate_msg_t{{1, 0, 0, 0}, c.max, c.min, 0}),
              c.want);
    test_msg_tasks::msg ack = r.tasks.recv(kiv_cnf);
    ASSERT_EQ(ack.msgid, TUMSGID_TULOCNF_ACK_SETMAXMINRATE);
    tulo_result_msg_t res;
    memcpy(&res, ack.payload.data(), sizeof res);
    EXPECT_EQ(res.result, c.want);
  }
  // The message gives bits per second and the media keeps bytes per second, so 64,000 becomes
  // 8,000.
  EXPECT_EQ(a->snd.max_rate, 8000u);
  EXPECT_EQ(a->snd.min_rate, 8000u);
  EXPECT_EQ(a->snd.aarc_max, 4400u);
}

// SETMAXMINRATE on a sending video whose rate control runs: the new rates
// reach the rate control's own bounds, and the shaper's maximum.
TEST(TuloTransCtrl, SetMaxMinRateReachesRunningRateControl) {
  testsupport::rcv_session g({{0, TULO_MEDIA_VIDEO}}, true);
  ASSERT_TRUE(g.ok());
  startchannel_param_t r = g.rec(0, TULO_MEDIA_VIDEO, TULO_FLG_SND);
  // Rate control and shaper are requested in the start record, because the test needs both objects
  // to exist before the new limits arrive.
  r.qosconf[Q_ARC] = 1;
  r.qosconf[Q_SHP] = 1;
  ASSERT_EQ(g.start(r), 1);
  tulo_media_t* v = g.media(0);
  const rc_snd_t* rc = tulo_media_obj<rc_snd_t>(v->snd.p_arc);
  ASSERT_NE(rc, nullptr);
  // A request value of 1 has become 2 once the rate control runs. The next check makes sure that
  // the start did not already choose the expected maximum, which would let the test pass without
  // the handler doing anything.
  ASSERT_EQ(v->qos[Q_ARC], 2u);
  ASSERT_NE(rc->max, 250000u) << "the start's own maximum";
  tulo_setmaxminrate_msg_t q{{0, TULO_MEDIA_VIDEO, 0, 0}, 2000000, 400000, 0};
  tulo_msg_info_t info{TUMSGID_CNFTULO_SETMAXMINRATE, kiv_cnf, tulo_base, reinterpret_cast<uint8_t*>(&q), sizeof q};
  tulo_obj_t arg{g.s, sizeof(tulo_session_t)}, prms{&info, sizeof info};
  EXPECT_EQ(tulo_trans_setmaxminrate(&arg, &prms), 1);
  // 2,000,000 bits per second are 250,000 bytes per second and 400,000 are 50,000. The same
  // maximum has to appear in the media, the rate control and the shaper.
  EXPECT_EQ(v->snd.max_rate.load(), 250000u);
  EXPECT_EQ(rc->max, 250000u);
  EXPECT_EQ(rc->min, 50000u);
  const shaper_t* shp = tulo_media_obj<shaper_t>(media_snd_shaper(v, false));
  ASSERT_NE(shp, nullptr);
  EXPECT_EQ(shp->max_rate, 250000u);
}

// The handler returns 1 because the request was answered; the refusal itself travels in the reply,
// as ret -1 with state 2. A caller has to look at the reply, not at the handler's return.
TEST(TuloTransCtrl, SndRcvInfoForConnectionOneIsRefused) {
  Rig r;
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.call(tulo_reply_sndrcvinfo, TUMSGID_CNFTULO_REQ_SNDRCVINFO, tulo_req_sndrcvinfo_msg_t{{0, 1, 1, 0xFF}, 0, 0}),
            1);
  test_msg_tasks::msg ack = r.tasks.recv(kiv_cnf);
  ASSERT_EQ(ack.msgid, TUMSGID_TULOCNF_ACK_SNDRCVINFO);
  tulo_ack_sndrcvinfo_msg_t a;
  memcpy(&a, ack.payload.data(), sizeof a);
  EXPECT_EQ(a.ret, -1);
  EXPECT_EQ(a.state, 2u);
}

TEST(TuloTransPktdata, BadPacketCountsAreRefusedBeforeTheRing) {
  Rig r;
  ASSERT_TRUE(r.ok());
  // These are an empty list, a count of 101, and a count with the top bit set, which would turn
  // negative if it were treated as a signed number.
  for (uint32_t n : {0u, 101u, 0x80000000u}) {
    SCOPED_TRACE(n);
    tulo_pktlist_msg_t note{};
    note.cmn = {0, TULO_MEDIA_VIDEO, 0xFF, 0};
    note.pktnum = n;
    EXPECT_EQ(r.call(tulo_trans_recv_pktinfo, TUMSGID_CODTULO_VIDEO_PKTLIST, note, tulo_1e), -1);
  }
  // A size word above the packet buffer is refused.
  r.media(1)->ch_flg_sndrcv = TULO_MEDIA_SND;
  // Allocated on the heap because the message contains the whole packet buffer. Its size word is
  // one more than that buffer can hold.
  auto* msg = new tulo_pktdata_msg_t{};
  msg->cmn = {1, 0, 0, 0};
  msg->size = TULO_MSG_PKTDATA_MAX + 1;
  EXPECT_EQ(r.call(tulo_trans_send_pktdata_to_ringbuf, TUMSGID_CNFTULO_SEND_PKTDATA, *msg), -1);
  delete msg;
}

TEST(TuloMediaTick, RtcpGridAndHalfIntervalRule) {
  Rig r;
  ASSERT_TRUE(r.ok());
  tulo_media_t* m = r.media(1);
  m->ch_flg_sndrcv = TULO_MEDIA_SND;
  // The interval and its half are separate fields, so the test has to set both consistently.
  m->rtcp_intval_us = 300000;
  m->rtcp_intval_half_us = 150000;
  // The inverse of at_ms, so the expected values can be written in milliseconds from the test's
  // start.
  auto ms_of = [](const tmv& t) { return (t.sec - 1000000) * 1000 + t.usec / 1000; };
  // With no time planned yet, the first call plans one interval ahead, at 300 ms. Later calls
  // compare how late they are with half an interval: at 450 the report due at 300 is exactly 150
  // ms late, so the next one is 300 + 300 = 600. At 751 it is 151 ms late, so the plan becomes 751
  // + 150 = 901.
  chk_rtcp_send_timeout(m, ptr(at_ms(0)));
  EXPECT_EQ(ms_of(m->rtcp_next_time), 300);
  // Not yet due: unchanged.
  chk_rtcp_send_timeout(m, ptr(at_ms(299)));
  EXPECT_EQ(ms_of(m->rtcp_next_time), 300);
  // 150 ms late stays on the grid.
  chk_rtcp_send_timeout(m, ptr(at_ms(450)));
  EXPECT_EQ(ms_of(m->rtcp_next_time), 600);
  // 151 ms late: half an interval from now.
  chk_rtcp_send_timeout(m, ptr(at_ms(751)));
  EXPECT_EQ(ms_of(m->rtcp_next_time), 901);
  // A stall beyond what the difference can hold plans from now, not from
  // the old grid (which would be due on every tick).
  chk_rtcp_send_timeout(m, ptr(at_ms(3LL * 3600 * 1000)));
  // Three hours are 10,800,000,000 microseconds, more than 32 bits can hold. The result must still
  // be now plus half an interval.
  EXPECT_EQ(ms_of(m->rtcp_next_time), 3LL * 3600 * 1000 + 150);
}

// The 1 ms event's next due time: the periodic report when nothing else
// waits; the 1 ms step while a report is due already, send reactions are
// pending or the media receives; far ahead with no work at all.
TEST(TuloMediaTick, NextDueOfTheFastEvent) {
  Rig r;
  ASSERT_TRUE(r.ok());
  tulo_media_t* m = r.media(1);
  m->ch_flg_sndrcv = TULO_MEDIA_SND;
  m->snd.p_sender = tulo_media_group_sender(m);  // as media start sets it
  ASSERT_NE(m->snd.p_sender, nullptr);
  const tmv now = at_ms(10);
  tmv next{};
  // True means that next holds a time to sleep until; false means the event keeps its 1 ms step.
  // Without an RTCP channel or other work, the time is one hour ahead.
  EXPECT_TRUE(media_periodic_next(m, &now, &next)) << "no channel, nothing due";
  EXPECT_EQ(next.sec, now.sec + 3600);
  m->p_rtcp = reinterpret_cast<rtp_rtcp_cmn_t*>(&next);  // only its presence is read
  m->rtcp_next_time = at_ms(300);
  EXPECT_TRUE(media_periodic_next(m, &now, &next));
  EXPECT_EQ(tmv_cmp(&next, ptr(at_ms(300))), 0);
  m->snd.p_sender->post_events(m->media_id, 1);
  EXPECT_FALSE(media_periodic_next(m, &now, &next)) << "pending reactions";
  (void)m->snd.p_sender->take_events(m->media_id);
  // Taking the events has emptied the pending set, so this result comes from the report time
  // alone: a report due exactly now already counts as due.
  EXPECT_FALSE(media_periodic_next(m, ptr(at_ms(300)), &next)) << "due already";
  // An all-zero time means that no report has been planned, so the first one is due immediately.
  m->rtcp_next_time = tmv{};
  EXPECT_FALSE(media_periodic_next(m, &now, &next)) << "first report due at once";
  m->rtcp_next_time = at_ms(300);
  m->ch_flg_sndrcv = TULO_MEDIA_SND | TULO_MEDIA_RCV;
  EXPECT_FALSE(media_periodic_next(m, &now, &next)) << "a receiver's work runs every millisecond";
  m->ch_flg_sndrcv = TULO_MEDIA_SND;
  // Has to be null again before Rig ends the session, which would otherwise find the address of a
  // local time value where a channel belongs.
  m->p_rtcp = nullptr;
}

TEST(TuloMediaTick, FirstPacketNoticeOnceAfterTheFirstRtcp) {
  Rig r;
  ASSERT_TRUE(r.ok());
  tulo_media_t* m = r.media(1);
  m->ch_flg_sndrcv = TULO_MEDIA_SND;
  // The value -1 is the state before any notice has been given. In this state a count of 1 is not
  // yet a received packet, because media start itself sets the count to 1.
  m->snd.snd_notice_state = -1;
  m->rtcp_rcv_cnt = 1;  // media start's initial count
  const tmv now = at_ms(0);
  for (int i = 0; i < 5; i++) media_periodic(m, &now);
  EXPECT_TRUE(r.events.empty());
  m->rtcp_rcv_cnt = 2;
  // Several calls with the same count show that the notice is given on the change of state and not
  // on each tick.
  for (int i = 0; i < 5; i++) media_periodic(m, &now);
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].id, TULO_EV_NOTICE);
  // The notice code is in the first four bytes of the event data.
  uint32_t code = 0;
  memcpy(&code, r.events[0].data.data(), sizeof code);
  EXPECT_EQ(code, TULO_NOTICE_FIRST_PKT);
  EXPECT_EQ(r.events[0].media, 1);
}

TEST(TuloMediaTick, NoPacketNoticeEveryFifteenSecondsThenFirstPacketAgain) {
  Rig r;
  ASSERT_TRUE(r.ok());
  tulo_media_t* m = r.media(1);
  m->ch_flg_sndrcv = TULO_MEDIA_SND;
  // The limit in seconds. Each media_tick call below stands for one second, so the loop covers two
  // full periods and one tick more.
  m->nopkt_rcv_notice_time = 15;
  m->snd.snd_notice_state = 1;
  m->rtcp_rcv_cnt = 0;
  std::vector<uint32_t> at;
  for (uint32_t sec = 1; sec <= 31; sec++) {
    const size_t before = r.events.size();
    media_tick(m);
    for (size_t i = before; i < r.events.size(); i++)
      if (r.events[i].id == TULO_EV_NOTICE) at.push_back(sec);
  }
  // The waiting time starts again after each notice, giving 15 and 30, and nothing at tick 31.
  EXPECT_EQ(at, (std::vector<uint32_t>{15, 30}));
  EXPECT_EQ(m->snd.snd_notice_state, 0);
  // Packets come back: one first-packet notice.
  r.events.clear();
  // From state 0 a count of 1 is enough for the notice, unlike in the test above, where the state
  // was still -1.
  m->rtcp_rcv_cnt = 1;
  const tmv now = at_ms(0);
  media_periodic(m, &now);
  media_periodic(m, &now);
  ASSERT_EQ(r.events.size(), 1u);
  uint32_t code = 0;
  memcpy(&code, r.events[0].data.data(), sizeof code);
  EXPECT_EQ(code, TULO_NOTICE_FIRST_PKT);
}

TEST(TuloMediaStat, SendInfoEventBytes) {
  Rig r;
  ASSERT_TRUE(r.ok());
  tulo_media_t* m = r.media(0);
  m->ch_flg_sndrcv = TULO_MEDIA_SND;
  ratedb_snd_t* db = ratedb_snd_init();
  ASSERT_NE(db, nullptr);
  // A local sender replaces the media's own one, so the test can attach a rate database with known
  // values. The original is put back before the database is freed and before the session ends.
  media_sender_t snd;
  media_sender_t* keep_snd = m->snd.p_sender;
  m->snd.p_sender = &snd;
  {
    // The link's fields are changed under the send lock, the same lock the sending side uses.
    media_snd_lock lk(&snd);
    snd.link(m->media_id).rates = db;
  }
  // The database and the media hold bytes per second, while the event reports bits per second.
  db->rate_data = 100000;
  db->rate_other = 2500;
  db->rate_parity = 12000;
  db->rate_retry = 3000;
  db->loss_smooth = 0.25;
  db->loss2_smooth = 0.125;
  m->snd.total_rate = 150000;
  m->snd.rtt_us = 42000;
  m->fps_snd = 29.5f;
  media_log_print_snd_info(m);
  media_log_snd_last(m, 7);  // the stop's: the same record, flagged, with its drops
  m->snd.p_sender = keep_snd;
  ratedb_snd_fin(db);
  ASSERT_EQ(r.events.size(), 2u);
  const Event& e = r.events[0];
  EXPECT_EQ(e.id, TULO_EV_SND_INFO);
  EXPECT_EQ(e.media, 0);
  // The record is five 32-bit words, three floats and two more words: 20 + 12 + 8 = 40 bytes.
  ASSERT_EQ(e.data.size(), 40u);
  ASSERT_EQ(r.events[1].id, TULO_EV_SND_LAST);
  ASSERT_EQ(r.events[1].data.size(), 40u);
  // The first 32 bytes carry the same statistics in both events. The last two words differ: 0 and
  // 0 in the regular record, and 1 with the drop count of 7 in the one sent at the stop.
  EXPECT_EQ(0, memcmp(e.data.data(), r.events[1].data.data(), 32));
  uint32_t tail[2], last_tail[2];
  memcpy(tail, e.data.data() + 32, sizeof tail);
  memcpy(last_tail, r.events[1].data.data() + 32, sizeof last_tail);
  EXPECT_EQ(tail[0], 0u);
  EXPECT_EQ(tail[1], 0u);
  EXPECT_EQ(last_tail[0], 1u);
  EXPECT_EQ(last_tail[1], 7u);
  uint32_t w[5];
  float f[3];
  memcpy(w, e.data.data(), sizeof w);
  memcpy(f, e.data.data() + 20, sizeof f);
  // Data and other bytes are added before the conversion: (100,000 + 2,500) x 8 = 820,000. Parity,
  // retransmission and total follow, each times eight, and then the round trip in microseconds
  // without conversion.
  EXPECT_EQ(w[0], 820000u);
  EXPECT_EQ(w[1], 96000u);
  EXPECT_EQ(w[2], 24000u);
  EXPECT_EQ(w[3], 1200000u);
  EXPECT_EQ(w[4], 42000u);
  // The order is loss2_smooth first and loss_smooth second. The two were given different values so
  // that a swap would be noticed.
  EXPECT_FLOAT_EQ(f[0], 0.125f);
  EXPECT_FLOAT_EQ(f[1], 0.25f);
  EXPECT_FLOAT_EQ(f[2], 29.5f);
}

TEST(TuloMediaStat, SendFrameRateOverWrapAndShortIntervals) {
  Rig r;
  ASSERT_TRUE(r.ok());
  tulo_media_t* m = r.media(0);
  // Sixteen frames before the counter wraps. The first call has no earlier sample, so it only
  // records the starting point and leaves the rate at 0.
  m->snd_frame_cnt = 0xFFFFFFF0u;
  media_log_update_snd_fps(m, ptr(at_ms(0)));
  EXPECT_EQ(m->fps_snd, 0.0f);
  m->snd_frame_cnt = 0x10;  // 32 frames across the wrap
  media_log_update_snd_fps(m, ptr(at_ms(1000)));
  EXPECT_FLOAT_EQ(m->fps_snd, 32.0f);
  // Sixteen more frames in 100 ms would read as 160 frames per second. The interval is too short
  // to be measured, so the earlier 32 is kept.
  m->snd_frame_cnt = 0x20;
  media_log_update_snd_fps(m, ptr(at_ms(1100)));  // 100 ms: the rate stays
  EXPECT_FLOAT_EQ(m->fps_snd, 32.0f);
}

}  // namespace

namespace {

// The intra-request interval offset follows the picture interval in
// decode order: a B-picture's earlier timestamp and a repeated one change
// nothing.
TEST(TuloTransPktdata, IntraRequestOffsetFromForwardSteps) {
  // The function works on a zeroed media with only the request parameters attached, so no session
  // is needed. Timestamps use the 90 kHz video clock, where 3,600 ticks are 40 ms.
  tulo_media_t m{};
  ireq_prm_t ir{};
  ir.multiplier = 2;
  m.snd.p_ireq_prm = &ir;
  // The first timestamp only sets the reference and marks it as initialised; an offset needs a
  // second one. The next step of 10,800 ticks is 120 ms, and the multiplier of 2 makes it 240,000
  // microseconds.
  tulo_trans_set_psfb_intval_offset(&m, 0xFFFFF000u);
  EXPECT_EQ(ir.bl_init, 1u);
  EXPECT_EQ(ir.psfb_intval_offset_us, 0u);
  tulo_trans_set_psfb_intval_offset(&m, 0xFFFFF000u + 3 * 3600);  // across the wrap, 120 ms
  EXPECT_EQ(ir.psfb_intval_offset_us, 240000u);
  tulo_trans_set_psfb_intval_offset(&m, 0xFFFFF000u + 3600);  // B-picture
  EXPECT_EQ(ir.psfb_intval_offset_us, 240000u);
  // This repeats the highest timestamp so far. Had the B-picture moved the reference back, the
  // step would be 7,200 ticks and the offset 160,000; the unchanged value shows that the reference
  // stayed.
  tulo_trans_set_psfb_intval_offset(&m, 0xFFFFF000u + 3 * 3600);
  EXPECT_EQ(ir.psfb_intval_offset_us, 240000u);
  m.qos[Q_SYC] = 1;
  m.snd.buftime_us = 150000;
  // One picture further is 40 ms, times two 80,000 microseconds. With Q_SYC set, the buffering
  // time of 150,000 is added.
  tulo_trans_set_psfb_intval_offset(&m, 0xFFFFF000u + 4 * 3600);
  EXPECT_EQ(ir.psfb_intval_offset_us, 150000u + 80000u);
}

}  // namespace

namespace {

TEST(TuloTransCtrl, PriorityNodeFromTheHeadersConnectionByte) {
  Rig r;
  ASSERT_TRUE(r.ok());
  tulo_media_t* v = r.media(0);
  // The order 2, 0, 3, 1 makes the flag change at each step, so a handler that wrote nothing would
  // fail. Nodes 2 and above have priority.
  for (uint8_t node : {2, 0, 3, 1}) {
    SCOPED_TRACE(int(node));
    EXPECT_EQ(r.call(tulo_trans_priority_node, TUMSGID_CNFTULO_PRIORITY_NODE, tulo_value_msg_t{{0, 1, node, 0}, 0}), 1);
    EXPECT_EQ(v->snd.bl_priority_node, node >= 2 ? 1u : 0u);
  }
  // The session has media 0 and 1 only, so index 2 is refused even with a valid node.
  EXPECT_EQ(r.call(tulo_trans_priority_node, TUMSGID_CNFTULO_PRIORITY_NODE, tulo_value_msg_t{{2, 1, 2, 0}, 0}), -1);
}

TEST(TuloTransCtrl, StartAndStopArcFollowTheRequest) {
  // Declared before the rig, so the capture is destroyed after it and is still in place while the
  // session ends.
  DblogCapture cap;
  Rig r;
  ASSERT_TRUE(r.ok());
  tulo_media_t* v = r.media(0);
  v->ch_flg_sndrcv = TULO_MEDIA_SND;
  // Gives the rate control a starting rate and an upper limit, which this media lacks because its
  // channel was never started.
  v->snd.max_rate = v->snd.init_rate = 125000;
  EXPECT_EQ(r.call(tulo_trans_start_arc, TUMSGID_CNFTULO_START_ARC, tusumsg_cmn_t{0, 1, 0, 0}), 1);
  EXPECT_EQ(v->qos[Q_ARC], 2u);
  EXPECT_NE(v->snd.p_arc.ptr, nullptr);
  EXPECT_TRUE(cap.has("TUMSGID_CNFTULO_START_ARC: m:0 c:0"));
  // The stop has to undo both halves of the start: the state word goes back to 0 and the object is
  // released from the media.
  EXPECT_EQ(r.call(tulo_trans_stop_arc, TUMSGID_CNFTULO_STOP_ARC, tusumsg_cmn_t{0, 1, 0, 0}), 1);
  EXPECT_EQ(v->qos[Q_ARC], 0u);
  EXPECT_EQ(v->snd.p_arc.ptr, nullptr);
  struct Case {
    const char* what;
    tusumsg_cmn_t hdr;
  };
  // The first header has a valid media on a connection other than 0, the second an unknown media
  // on connection 0, so each half of the check is tested separately.
  for (const Case& c : {Case{"another connection", {0, 1, 1, 0}}, Case{"unknown media", {2, 1, 0, 0}}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(r.call(tulo_trans_start_arc, TUMSGID_CNFTULO_START_ARC, c.hdr), -1);
    EXPECT_EQ(r.call(tulo_trans_stop_arc, TUMSGID_CNFTULO_STOP_ARC, c.hdr), -1);
  }
  EXPECT_TRUE(cap.has("TUMSGID_CNFTULO_START_ARC: m:0 c:1: invalid media"));
  EXPECT_TRUE(cap.has("TUMSGID_CNFTULO_STOP_ARC: m:2 c:0: invalid media"));
  EXPECT_EQ(v->qos[Q_ARC], 0u);
}

// The transmission-rate check runs audio ARC (AARC) on the video media's
// audio partner with the low-rate control's stop rate plus its margin, and
// its stop ends AARC on every audio media.
TEST(TuloTransCtrl, TransrateCheckStartsAndStopsTheAudioPartnersArc) {
  DblogCapture cap;
  Rig r;
  ASSERT_TRUE(r.ok());
  tulo_media_t* v = r.media(0);
  tulo_media_t* a = r.media(1);
  ASSERT_EQ(v->p_partner_audio, a);
  a->ch_flg_sndrcv = TULO_MEDIA_SND;
  a->snd.aarc_max = 10000;
  a->snd.max_rate = 64000;
  // The sum of both rates is 240,000 bits per second, or 30,000 bytes. That is exactly three times
  // the audio base of 10,000, so one more base is added and the calculation goes on with 40,000.
  lowrate_ctrl_t lr{};
  lr.stop_bps = 200000;
  lr.recovery_margin_bps = 40000;  // 30,000 bytes/s: a multiple of the base gets one more base
  lowrate_ctrl_t* keep = v->snd.p_lowrate_ctrl;
  v->snd.p_lowrate_ctrl = &lr;
  EXPECT_EQ(r.call(tulo_trans_start_transrate_chk, TUMSGID_CNFTULO_START_TRANSRATE_CHK, tusumsg_cmn_t{0, 1, 0, 0}),
            1);
  // Put back straight after the call, because the session must not keep a pointer to a local
  // record.
  v->snd.p_lowrate_ctrl = keep;
  EXPECT_EQ(a->qos[Q_ARC], 2u);
  EXPECT_EQ(a->snd.min_rate, 10000u);
  // The state is also noted on the video media that asked for the check, so both media have to
  // agree after the start and again after the stop.
  EXPECT_EQ(v->snd.cond_sub[COND_SUB_AARC], 2u);
  EXPECT_TRUE(cap.has("START AARC. maxrate [1200000] bps"));  // 3 x (40,000 + 10,000) bytes/s
  // The request names the video media, but the log line checked below names media 1, the audio
  // media whose rate control was stopped.
  EXPECT_EQ(r.call(tulo_trans_stop_transrate_chk, TUMSGID_CNFTULO_STOP_TRANSRATE_CHK, tusumsg_cmn_t{0, 1, 0, 0}), 1);
  EXPECT_EQ(a->qos[Q_ARC], 0u);
  // After the stop the audio sends at its maximum rate again, 64,000 bytes per second as set
  // above.
  EXPECT_EQ(a->snd.total_rate, 64000u);
  EXPECT_EQ(v->snd.cond_sub[COND_SUB_AARC], 0u);
  EXPECT_TRUE(cap.has("TUMSGID_CNFTULO_STOP_TRANSRATE_CHK: m:1 c:0. set not to send duplicate packet"));
  // Refusals: only a video media of connection 0 starts the check.
  EXPECT_EQ(r.call(tulo_trans_start_transrate_chk, TUMSGID_CNFTULO_START_TRANSRATE_CHK, tusumsg_cmn_t{1, 0, 0, 0}),
            -1);
  EXPECT_TRUE(cap.has("TUMSGID_CNFTULO_START_TRANSRATE_CHK: m:1 c:0: support only for VIDEO"));
  EXPECT_EQ(r.call(tulo_trans_start_transrate_chk, TUMSGID_CNFTULO_START_TRANSRATE_CHK, tusumsg_cmn_t{0, 1, 1, 0}),
            -1);
  EXPECT_TRUE(cap.has("TUMSGID_CNFTULO_START_TRANSRATE_CHK: m:0 c:1: invalid media"));
  EXPECT_EQ(r.call(tulo_trans_stop_transrate_chk, TUMSGID_CNFTULO_STOP_TRANSRATE_CHK, tusumsg_cmn_t{0, 1, 1, 0}), -1);
  // Without an audio partner the check is a no-op.
  v->p_partner_audio = nullptr;
  EXPECT_EQ(r.call(tulo_trans_start_transrate_chk, TUMSGID_CNFTULO_START_TRANSRATE_CHK, tusumsg_cmn_t{0, 1, 0, 0}),
            1);
  EXPECT_TRUE(cap.has("TUMSGID_CNFTULO_START_TRANSRATE_CHK: c:0. Audio isn't used."));
  // The partner link is restored so that the session ends with the same media relations it was
  // built with.
  v->p_partner_audio = a;
}

// R_BUFTIME on a sending media: the buffering time reaches the ring (with
// its send window of the time plus one second) and the rate database; a
// negative value keeps the current one, 0 takes the class default.
TEST(TuloTransCtrl, ReceiverBufferTimeReachesTheRingAndTheRateDatabase) {
  Rig r;
  ASSERT_TRUE(r.ok());
  tulo_media_t* a = r.media(1);
  a->ch_flg_sndrcv = TULO_MEDIA_SND;
  // The media's channel is not started, so the test supplies the objects that a running sender
  // would have: ring, rate database, intra-request parameters and codec slot.
  ringbuf_t* rb = ringbuf_init(tulo_media_word(TULO_MEDIA_AUDIO, 1), 0, 1 << 20, 256, 2000, 0, 0, 1, 256, 1000000,
                               nullptr, nullptr);
  ASSERT_NE(rb, nullptr);
  // The ring of a running media is used on the FEC thread too: debug
  // builds check that the change holds the send mutex.
  media_sender_t snd_mtx;
  media_sender_t* keep_mtx = a->snd.p_sender;
  a->snd.p_sender = &snd_mtx;
  // The ring and the media must refer to the same sender, because the lock the handler takes
  // through the media is the one the ring checks for.
  rb->snd_mtx = &snd_mtx;
  ratedb_snd_t* db = ratedb_snd_init();
  ASSERT_NE(db, nullptr);
  ireq_prm_t ir{};
  ireq_prm_t* keep = a->snd.p_ireq_prm;
  media_snd_state(a)->ring = rb;
  media_snd_state(a)->rates = db;
  a->snd.p_ireq_prm = &ir;
  tulo_codec_snd_t cod{};
  cod.f_range_id = 2;  // 220 ms by default
  tulo_codec_snd_t* keep_cod = a->synccod_snd;
  a->synccod_snd = &cod;
  struct Case {
    const char* what;
    int32_t ms;
    uint32_t want_us;
  };
  // The cases build on each other: "keeps" and "changes nothing" are only meaningful after the
  // case before them, so their order must stay. The expected value for 0 is taken from the table
  // of class defaults.
  const Case cases[] = {
      {"a value", 300, 300000},
      {"negative keeps", -1, 300000},
      {"the largest", 11000, 11000000},
      {"too large changes nothing", 11001, 11000000},
      {"0 is the class default", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(r.call(tulo_trans_set_r_buftime, TUMSGID_CNFTULO_R_BUFTIME, tulo_r_buftime_msg_t{{1, 0, 0, 0xFF}, c.ms, -1}),
              1);
    // The default is taken from entry 2, the class set in the codec slot above, and converted from
    // milliseconds to microseconds.
    const uint32_t want = c.ms == 0 ? STARTCH_DEF_BUFTIME_MS[2] * 1000 : c.want_us;
    EXPECT_EQ(a->snd.buftime_us, want);
    EXPECT_EQ(rb->frminfo->r_buftime_us, static_cast<int32_t>(want));
    // The send window is the buffering time plus one second, at most 11 seconds: 300 ms gives
    // 1,300, while 11,000 would give 12,000 and is cut to 11,000.
    EXPECT_EQ(rb->buftime_ms, std::min<uint32_t>(want / 1000 + 1000, 11000));
    EXPECT_EQ(db->r_buftime_us, want);
  }
  // A receiving media: too large is clamped and stored; negative keeps.
  a->ch_flg_sndrcv = TULO_MEDIA_RCV;
  EXPECT_EQ(r.call(tulo_trans_set_r_buftime, TUMSGID_CNFTULO_R_BUFTIME, tulo_r_buftime_msg_t{{1, 0, 0, 0xFF}, 11001, -1}),
            1);
  EXPECT_EQ(a->rcv.rcv_buftime_ms[0], 11000u);
  EXPECT_EQ(r.call(tulo_trans_set_r_buftime, TUMSGID_CNFTULO_R_BUFTIME, tulo_r_buftime_msg_t{{1, 0, 0, 0xFF}, -1, -1}),
            1);
  EXPECT_EQ(a->rcv.rcv_buftime_ms[0], 11000u);
  // All borrowed pointers are taken out of the media before the ring and the database are freed.
  // The local objects also go away before the rig, whose destructor still ends the session.
  media_snd_state(a)->ring = nullptr;
  media_snd_state(a)->rates = nullptr;
  a->snd.p_ireq_prm = keep;
  a->synccod_snd = keep_cod;
  a->snd.p_sender = keep_mtx;
  ringbuf_fin(rb);
  ratedb_snd_fin(db);
}

TEST(TuloTransCtrl, PsfbRequestReachesTheSenderOnlyForVideo) {
  DblogCapture cap;
  Rig r;
  ASSERT_TRUE(r.ok());
  tulo_media_t* v = r.media(0);
  // The request asks the remote sender for a picture, so the media has to be a receiving one.
  v->ch_flg_sndrcv = TULO_MEDIA_RCV;
  struct Case {
    const char* what;
    tusumsg_cmn_t hdr;
    uint32_t type;
    const char* line;
  };
  // Every case has one wrong item: the media type, the connection, or a request kind of 3. The log
  // text tells which check refused, since the return value is the same.
  const Case cases[] = {
      {"audio", {1, 0, 0, 0xFF}, 1, "support only for VIDEO"},
      {"another connection", {0, 1, 1, 0xFF}, 1, "invalid media"},
      {"unknown kind", {0, 1, 0, 0xFF}, 3, "invalid fb_msg_type:3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(r.call(tulo_trans_rtcp_psfb, TUMSGID_CNFTULO_RTCP_PSFB_SND, tulo_rtcp_psfb_msg_t{c.hdr, c.type, 1}), -1);
    EXPECT_TRUE(cap.has(c.line));
  }
  // A refused request must leave no trace, or the later check that the request time was set would
  // prove nothing.
  EXPECT_EQ(v->rcv.fir_req_time.sec, 0);
  // A PLI reaches the PSFB sender, which notes the request (and, without
  // an RTCP channel, fails the send).
  EXPECT_EQ(r.call(tulo_trans_rtcp_psfb, TUMSGID_CNFTULO_RTCP_PSFB_SND, tulo_rtcp_psfb_msg_t{{0, 1, 0, 0xFF}, 1, 1}),
            -1);
  EXPECT_TRUE(cap.has("RECIVED_REQUEST fb_msg_type:1"));
  // The handler returned -1, yet the request is remembered: its time is set and the media is
  // waiting for the picture.
  EXPECT_NE(v->rcv.fir_req_time.sec, 0);
  EXPECT_EQ(v->rcv.bl_fir_wait, 1u);
}

// The statistics reply of running media: a sender's rates, losses and frame
// rate; a receiver's counts, rate and frame rate of the asked destination
// and the RTCP session's last RR.
TEST(TuloTransCtrl, SndRcvInfoOfRunningMedia) {
  testsupport::rcv_session g({{0, TULO_MEDIA_VIDEO}, {1, TULO_MEDIA_AUDIO}}, true);
  ASSERT_TRUE(g.ok());
  ASSERT_EQ(g.start(g.rec(0, TULO_MEDIA_VIDEO, TULO_FLG_SND)), 1);
  ASSERT_EQ(g.start(g.rec(1, TULO_MEDIA_AUDIO)), 1);
  tulo_media_t* v = g.media(0);
  tulo_media_t* a = g.media(1);
  ratedb_snd_t* db = media_snd_rates_ctrl(v);
  ASSERT_NE(db, nullptr);
  // The values are written straight into the running media. They are small and distinct, so a
  // reply field filled from the wrong source is noticed.
  v->snd.rtt_us = 12345;
  db->rate_data = 1000;
  db->rate_other = 24;
  db->rate_retry = 50;
  db->rate_parity = -5;  // a rate below 0 reads as 0
  db->loss_smooth = 0.25;
  db->loss2_smooth = 0.125;
  v->fps_snd = 29.5f;
  a->rcv.rcv_rtt.srtt_us = 777;
  tulo_media_dst_stat_t& ds = a->dst_stat[0];
  ds.lost_pkts = 3;
  ds.arq_recovered = 1;
  ds.fec_recovered = 2;
  ds.rcv_pkts = 40;
  ds.disordered = 4;
  a->rcv.rcv_rate[0] = 5000;
  a->dst_fps[0].fps = 46.875;
  (void)g.drain(kiv_cnf);
  // Sends one request and returns the reply. The handler's return is 1 in each case, including a
  // refused one, so the tests look at ret and state. The copy takes the smaller of the two sizes
  // into a zeroed record, so a short reply cannot be read past its end.
  auto ask = [&](uint8_t media, uint8_t type, uint32_t stream) {
    tulo_obj_t arg{g.s, sizeof(tulo_session_t)};
    tulo_req_sndrcvinfo_msg_t q{{media, type, 0, 0xFF}, 0, stream};
    tulo_msg_info_t info{TUMSGID_CNFTULO_REQ_SNDRCVINFO, kiv_cnf, tulo_base, reinterpret_cast<uint8_t*>(&q), sizeof q};
    tulo_obj_t prms{&info, sizeof info};
    EXPECT_EQ(tulo_reply_sndrcvinfo(&arg, &prms), 1);
    test_msg_tasks::msg ack = g.c.tasks.recv(kiv_cnf);
    EXPECT_EQ(ack.msgid, TUMSGID_TULOCNF_ACK_SNDRCVINFO);
    tulo_ack_sndrcvinfo_msg_t r{};
    memcpy(&r, ack.payload.data(), std::min(ack.payload.size(), sizeof r));
    return r;
  };
  const tulo_ack_sndrcvinfo_msg_t snd = ask(0, TULO_MEDIA_VIDEO, 0);
  EXPECT_EQ(snd.ret, 1);
  EXPECT_EQ(snd.state, 0u);
  EXPECT_EQ(snd.rtt, 12345u);
  // Rates are converted from bytes to bits: (1,000 + 24) x 8 = 8,192 here, and 50 x 8 = 400 for
  // the retransmissions.
  EXPECT_EQ(snd.srate, 1024u * 8) << "data and other bytes";
  EXPECT_EQ(snd.retx_rate, 400u);
  EXPECT_EQ(snd.parity_rate, 0u);
  EXPECT_DOUBLE_EQ(snd.snd_loss_a, 0.25);
  EXPECT_DOUBLE_EQ(snd.snd_loss_b, 0.125);
  EXPECT_DOUBLE_EQ(snd.snd_fps, 29.5);
  EXPECT_EQ(snd.pkts, 0u) << "no receive counts for a sender";
  EXPECT_EQ(snd.cmn.stream_id, TULO_MSG_NONE);

  // The receiver's peer reports once: its RR is the last one.
  std::vector<uint8_t> rr(32, 0);
  // A receiver report by the RTCP layout: version 2 with one report block, packet type 201, and a
  // length of 7, which means eight 32-bit words or 32 bytes.
  rr[0] = 0x81;
  rr[1] = 201;
  rr[3] = 7;
  rr[7] = 0x42;
  rr[8] = 0x0B;
  rr[19] = 9;  // the block's highest sequence number
  ASSERT_TRUE(g.rtcp_in(1, rr));
  rtcp_last_rr_t last{};
  // Reads the stored report directly from the RTCP session, so that the reply can be compared with
  // it byte by byte.
  rtcp_get_last_rr_info(a->p_rtcp_s, &last);
  const tulo_ack_sndrcvinfo_msg_t rcv = ask(1, TULO_MEDIA_AUDIO, 0);
  EXPECT_EQ(rcv.ret, 1);
  EXPECT_EQ(rcv.rtt, 777u);
  EXPECT_EQ(rcv.lpkts, 3u);
  // Recovered packets are the sum of both methods: 1 by ARQ and 2 by FEC.
  EXPECT_EQ(rcv.rpkts, 3u) << "ARQ and FEC recovered";
  EXPECT_EQ(rcv.pkts, 40u);
  EXPECT_EQ(rcv.dpkts, 4u);
  EXPECT_EQ(rcv.rrate, 40000u);
  EXPECT_DOUBLE_EQ(rcv.rcv_fps, 46.875);
  EXPECT_EQ(rcv.srate, 0u) << "no send rates for a receiver";
  EXPECT_EQ(memcmp(rcv.rr_info, &last, sizeof last), 0);

  const tulo_ack_sndrcvinfo_msg_t bad = ask(1, TULO_MEDIA_AUDIO, 1);
  EXPECT_EQ(bad.ret, -1) << "the receiver has one destination";
  EXPECT_EQ(bad.state, 2u);
  ASSERT_EQ(g.stop(1, TULO_MEDIA_AUDIO), 1);
  (void)g.drain(kiv_cnf);
  const tulo_ack_sndrcvinfo_msg_t idle = ask(1, TULO_MEDIA_AUDIO, 0);
  EXPECT_EQ(idle.ret, 1);
  // An idle media is not an error: ret stays 1 and state 1 says that it is not active. The 40
  // packets counted earlier are no longer reported.
  EXPECT_EQ(idle.state, 1u) << "not active";
  EXPECT_EQ(idle.pkts, 0u);
}

// Every line of the session's packet logs so far, delivered first.
std::string packet_logs(testsupport::rcv_session& g) {
  // The log files are written asynchronously, so each open file is drained, waiting up to 5
  // seconds, before the folder is read. Without that, a line already logged could still be missing
  // from the text.
  logpkt_t* lp = g.s->ses_db.p_logpkt;
  for (logpkt_file_t* f : lp->files) {
    if (f == nullptr) continue;
    if (f->snd != nullptr) {
      EXPECT_EQ(tulo_log_file_drain(f->snd, 5000), 1);
    }
    for (tulo_log_file_t* r : f->rcv)
      if (r != nullptr) {
        EXPECT_EQ(tulo_log_file_drain(r, 5000), 1);
      }
  }
  std::string all;
  // Joins every regular file below the session's folder. The order of the files is not specified,
  // so callers should search for lines and not rely on their position.
  for (const auto& e : std::filesystem::recursive_directory_iterator(g.dir.path())) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path());
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

// The MCU table on a media that runs both sides: each change is written to
// the side's packet log; the receive entry switches the decoding and a
// switch on resets the receiver; the send entry switches the encoding and
// resets the sender.
TEST(TuloTransCtrl, McuTableOnARunningMedia) {
  testsupport::rcv_session g({{0, TULO_MEDIA_VIDEO}}, true);
  ASSERT_TRUE(g.ok());
  // One media gets both sides through two separate starts, so the later log lines show flg:3, both
  // direction bits together.
  for (uint32_t flg : {TULO_FLG_RCV, TULO_FLG_SND}) {
    startchannel_param_t r = g.rec(0, TULO_MEDIA_VIDEO, flg);
    r.testmode = 3;  // with packet logs
    ASSERT_EQ(g.start(r), 1);
  }
  tulo_media_t* v = g.media(0);
  ASSERT_TRUE(tulo_media_is_snd(v) && tulo_media_is_rcv(v));
  // The send entry comes first and the receive entry second, as in the message itself.
  auto table = [&](uint8_t tx, uint8_t rx) {
    tulo_obj_t arg{g.s, sizeof(tulo_session_t)};
    tulo_mcu_info_t q{{0, TULO_MEDIA_VIDEO, 0, 0}, tx, rx};
    tulo_msg_info_t info{TUMSGID_CNFTULO_MCU_TABLE, kiv_cnf, tulo_base, reinterpret_cast<uint8_t*>(&q), sizeof q};
    tulo_obj_t prms{&info, sizeof info};
    return tulo_trans_mcu_table(&arg, &prms);
  };
  ASSERT_EQ(g.s->ses_db.ses_mcu_tbl[0][0], TULO_MCU_NONE);
  ASSERT_EQ(g.s->ses_db.ses_mcu_tbl[0][1], TULO_MCU_NONE);
  // These values are planted so that a reset can be seen: the receiver's sequence number must
  // become -1 and the sender's loss 0.
  v->rcv.dst_seq[0] = 77;
  v->rcv.dec_handler = 0;
  media_snd_rates_ctrl(v)->loss2 = 0.5;
  EXPECT_EQ(table(TULO_MCU_LOCAL, TULO_MCU_LOCAL), 1);
  EXPECT_EQ(v->snd.bl_encode, 1u);
  EXPECT_EQ(v->rcv.bl_decode, 1u);
  EXPECT_EQ(v->rcv.dst_seq[0], -1) << "the receiver was reset";
  EXPECT_EQ(v->rcv.dec_handler, 1u);
  EXPECT_DOUBLE_EQ(media_snd_rates_ctrl(v)->loss2, 0.0) << "the sender was reset";
  std::string logs = packet_logs(g);
  EXPECT_NE(logs.find("CHECK_MCU_TABLE: m:0 c:0 flg:3 tx [ff] -> [fe]"), std::string::npos);
  EXPECT_NE(logs.find("CHECK_MCU_TABLE: m:0 c:0 flg:3 rx [ff] -> [fe]"), std::string::npos);

  // Planted a second time, now to show that switching off leaves the receiver's state alone.
  v->rcv.dst_seq[0] = 77;
  EXPECT_EQ(table(TULO_MCU_NONE, TULO_MCU_NONE), 1);
  EXPECT_EQ(v->snd.bl_encode, 0u);
  EXPECT_EQ(v->rcv.bl_decode, 0u);
  EXPECT_EQ(v->rcv.dst_seq[0], 77) << "switching off resets no receiver";
  logs = packet_logs(g);
  EXPECT_NE(logs.find("tx [fe] -> [ff]"), std::string::npos);
  EXPECT_NE(logs.find("rx [fe] -> [ff]"), std::string::npos);
  // Repeats the table already in force. The request is still accepted, but as nothing changes, the
  // logs must be identical to the ones read before.
  EXPECT_EQ(table(TULO_MCU_NONE, TULO_MCU_NONE), 1);
  EXPECT_EQ(packet_logs(g), logs) << "no line without a change";
}

TEST(TuloTransCtrl, FinIsAnsweredWithOne) {
  Rig r;
  ASSERT_TRUE(r.ok());
  // Only answers the host; the session is still there afterwards and is ended by the rig's
  // destructor.
  EXPECT_EQ(tulo_trans_fin(r.s), 1);
  test_msg_tasks::msg ack = r.tasks.recv(kiv_cnf);
  ASSERT_EQ(ack.result, 1);
  EXPECT_EQ(ack.msgid, TUMSGID_TULOCNF_ACK_FIN);
  tulo_result_msg_t res;
  ASSERT_EQ(ack.payload.size(), sizeof res);
  memcpy(&res, ack.payload.data(), sizeof res);
  EXPECT_EQ(res.result, 1);
  // Without a session the function still reports success.
  EXPECT_EQ(tulo_trans_fin(nullptr), 1);
}

}  // namespace
}  // namespace tulo_trans_ctrl_test
