// label: threads
#include "tulo/control/tulo_trans_startchannel.h"

#include <gtest/gtest.h>

#include "tulo/media/arc/rc_snd.h"
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/chan_rig.h"
#include "support/ctr_ctx.h"
#include "support/dblog_capture.h"
#include "support/fds.h"
#include "support/send_rig.h"
#include "support/temp_dir.h"
#include "tulo/control/startchannel.h"
#include "tulo/control/tulo_connection.h"
#include "tulo/control/tulo_media.h"
#include "tulo/control/tulo_media_cb.h"
#include "tulo/control/tulo_media_start.h"
#include "tulo/control/tulo_media_stat.h"
#include "tulo/control/tulo_media_tick.h"
#include "tulo/control/tulo_mcu.h"
#include "tulo/control/tulo_msgid.h"
#include "tulo/control/tulo_session.h"
#include "tulo/control/tulo_trans_stopchannel.h"
#include "tulo/media/buf/ringbuf.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/rtp/rtpstack_api.h"
#include "tulo/rtp/rtpstack_srtp.h"
#include "tulo/rtp/tulo_srtp.h"
#include "tulo/srtp/srtp_protect.h"
#include "tulo/runtime/tulo_codec_info.h"

namespace {

// A session on the test thread with its controller context and a UDP peer
// pair on loopback for the channels to point at.
struct Rig {
  // Member order matters here. d is initialised from dir, so dir has to be declared first. The
  // destructor body ends the session before the members are destroyed, so the session's log
  // directory and controller context still exist while it shuts down.
  testsupport::temp_dir dir;
  test_ctr_ctx c;
  tulo_session_t* s = nullptr;
  testsupport::chanrig::Peer rtp, rtcp;
  std::string d = dir.path().string();

  explicit Rig(std::vector<tulo_media_pair_t> media = {{0, TULO_MEDIA_VIDEO}}, uint32_t flg = TULO_FLG_SND,
               uint32_t bonding = 0) {
    // Value-initialisation zeroes the parameters not set below. log_dir is a plain pointer into d,
    // which is a member and not a local, so it stays valid as long as the session does.
    tulo_session_prm_t p{};
    p.n_media = static_cast<uint8_t>(media.size());
    for (size_t i = 0; i < media.size(); i++) p.media_id[i] = media[i];
    p.flg_snd_rcv = flg;
    p.bonding = bonding;
    p.log_dir = d.c_str();
    p.log_prefix = "";
    // A constructor cannot use the ASSERT macros because they return, so a failed init just leaves
    // early and the tests check s themselves before going on.
    if (!c.ok() || tulo_session_init(&s, &p, &c.ctx) != 1) return;
    // Taking the init acknowledgement off the queue here means the first message a later
    // ack_result() reads belongs to the start or stop under test. Left queued, it would have the
    // wrong id and turn the first answer into 99.
    c.tasks.recv(kiv_cnf);  // ACK_INIT
  }
  ~Rig() {
    if (s != nullptr) tulo_session_fin(s);
  }
  tulo_media_t* media(uint8_t i) const { return tulo_session_get_media(s, i); }

  // A valid send record of media i toward the peer, every QoS switch off.
  startchannel_param_t rec(uint8_t i, uint8_t type, uint32_t flg = TULO_FLG_SND) const {
    startchannel_param_t r = testsupport::chanrig::start_record(i, type, flg, rtp, rtcp, "rig");
    r.reorder_num = 5;
    return r;
  }

  // Through the registered handler; the acknowledgement's result, or 99
  // when none came.
  int32_t start(startchannel_param_t r, int32_t* handler_result = nullptr) {
    // The record is a by-value parameter and info holds its address, so edits in one call do not
    // reach the caller's copy. The handler is called directly on the test thread, and its
    // acknowledgement is read from the queue afterwards.
    tulo_msg_info_t info{TUMSGID_CNFTULO_STARTCHANNEL, kiv_cnf, tulo_base, reinterpret_cast<uint8_t*>(&r), sizeof r};
    tulo_obj_t arg{s, sizeof(tulo_session_t)}, prms{&info, sizeof info};
    const int32_t h = tulo_trans_startchannel(&arg, &prms);
    if (handler_result != nullptr) *handler_result = h;
    return ack_result(TUMSGID_TULOCNF_ACK_STARTCHANNEL);
  }
  // Builds a stop message with the normal reason and waits for its acknowledgement. A stop that
  // first drains its queued frames is not answered at once, so the drain test builds its own
  // message instead of calling this. With payload set, the raw acknowledgement is handed back for
  // checks beyond the result word.
  int32_t stop(uint8_t i, uint8_t type, uint32_t flg, std::vector<uint8_t>* payload = nullptr) {
    tulo_stopchannel_msg_t m{{i, type, 0, 0xFF}, flg, TULO_STOP_REASON_NORMAL};
    tulo_msg_info_t info{TUMSGID_CNFTULO_STOPCHANNEL, kiv_cnf, tulo_base, reinterpret_cast<uint8_t*>(&m), sizeof m};
    tulo_obj_t arg{s, sizeof(tulo_session_t)}, prms{&info, sizeof info};
    (void)tulo_trans_stopchannel(&arg, &prms);  // its ack carries the result
    return ack_result(TUMSGID_TULOCNF_ACK_STOPCHANNEL, payload);
  }
  int32_t ack_result(uint32_t id, std::vector<uint8_t>* payload = nullptr) {
    test_msg_tasks::msg a = c.tasks.recv(kiv_cnf);
    // A sending side's first total rate re-rates the encoder before the
    // acknowledgement goes out.
    while (a.result == 1 && a.msgid == TUMSGID_TULOCNF_SET_ENCRATE) a = c.tasks.recv(kiv_cnf);
    // The result is a 32-bit word at offset 8, so a usable payload has at least 12 bytes. 99
    // differs from both handler results, 1 and -1, so a missing or foreign message cannot pass for
    // a refusal.
    if (a.result != 1 || a.msgid != id || a.payload.size() < 12) return 99;
    if (payload != nullptr) *payload = a.payload;
    int32_t r = 0;
    // memcpy reads the word from a byte buffer without relying on its alignment.
    memcpy(&r, a.payload.data() + 8, 4);
    return r;
  }
  uint32_t fd_events() const { return c.evq->fd.count; }
  uint32_t timed_events() const { return c.evq->timed.count; }
};

int tos_of(int fd) {
  int v = -1;
  socklen_t l = sizeof v;
  // A failed read gives -1, which no comparison with a real TOS byte such as 0xA0 can match.
  return getsockopt(fd, IPPROTO_IP, IP_TOS, &v, &l) == 0 ? v : -1;
}

// The port a socket is bound to, 0 when it cannot be read.
uint32_t bound_port(int fd) {
  sockaddr_in a{};
  socklen_t l = sizeof a;
  return getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l) == 0 ? ntohs(a.sin_port) : 0u;
}

// Each row takes a valid record, spoils it in one respect and expects both -1 and the log line of
// one particular check. The line matters because -1 alone would also come from some other check
// that happened to refuse first. A new rig per row keeps one refusal from influencing the next.
TEST(StartChannelHandler, EachRefusalIsAnsweredWithMinusOne) {
  struct Case {
    const char* what;
    std::function<void(startchannel_param_t&)> edit;
    const char* line;
    // The default lets the video rows leave the type out; the FECC row at the end names its own.
    // The type is used for the session's media as well as for the record, so the two agree.
    uint8_t type = TULO_MEDIA_VIDEO;
  };
  // Rows sit just past a limit where there is one: class 5, codec 28, 11 frames, 11001 ms. The
  // switch row's log line shows that Q_SHP is index 3 of qosconf. In the FECC line, [F][0][1] is
  // the type letter, the media id and the side flag, 1 for send and 2 for receive.
  const Case cases[] = {
      {"no side", [](startchannel_param_t& r) { r.flg_sndrcv = 0; }, "invalid flg_sndrcv"},
      {"both sides", [](startchannel_param_t& r) { r.flg_sndrcv = 3; }, "starting both SND and RCV together is not permited"},
      {"frame-rate class 5", [](startchannel_param_t& r) { r.f_range_id = 5; }, "exceed max f_range_id 5"},
      {"video codec 0", [](startchannel_param_t& r) { r.codec_type = 0; }, "invalid codec_type:0"},
      {"codec above the table", [](startchannel_param_t& r) { r.codec_type = 28; }, "invalid codec_type:28"},
      {"video stream id", [](startchannel_param_t& r) { r.hdr.stream_id = 1; }, "is invalid for video"},
      {"FEC mode 3", [](startchannel_param_t& r) { r.fec_mode = 3; }, "fec mode 3 err"},
      {"11 frames per block", [](startchannel_param_t& r) { r.fix_mfrm_num = 11; }, "fix_mfrm_num 11 err"},
      {"switch value 2", [](startchannel_param_t& r) { r.qosconf[Q_SHP] = 2; }, "qosconf[3]:2 is not 1 or 0"},
      {"FEC on QOSV_OTHER",
       [](startchannel_param_t& r) {
         r.qosv = 0;
         r.qosconf[Q_FEC] = 1;
       },
       "should be OFF on QOSV_OTHER"},
      {"ARQ without sync", [](startchannel_param_t& r) { r.qosconf[Q_ARQ] = 1; }, "Q_ARQ should be OFF when Q_SYC is OFF"},
      {"PPR without ARC", [](startchannel_param_t& r) { r.qosconf[Q_PPR] = 1; }, "Q_PPR should be OFF when Q_ARC is off"},
      {"max_pktsize below 2", [](startchannel_param_t& r) { r.max_pktsize = 1; }, "invalid max_pktsize:1"},
      {"buffer time above 11 s", [](startchannel_param_t& r) { r.buftime = 11001; }, "exceed maximum buftime 11001"},
      {"a host name", [](startchannel_param_t& r) { snprintf(r.rmt_addr, sizeof r.rmt_addr, "localhost"); },
       "only numeric addresses"},
      {"FECC without frame interval", [](startchannel_param_t& r) { r.frame_intval = 0; },
       "CNFTULO_STARTCHANNEL[F][0][1]: or->frame_intval == 0, 2", TULO_MEDIA_FECC},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Rig g({{0, k.type}});
    ASSERT_NE(g.s, nullptr);
    DblogCapture log;
    startchannel_param_t r = g.rec(0, k.type);
    // The edit runs after the record is complete, so it overrides the valid value and leaves the
    // other fields valid.
    k.edit(r);
    EXPECT_EQ(g.start(r), -1);
    EXPECT_TRUE(log.has(k.line));
    // A refused start must leave the side flag at 0, since a flag left set would make the media
    // count as running.
    EXPECT_EQ(g.media(0)->ch_flg_sndrcv.load(), 0u);
    EXPECT_EQ(g.fd_events(), 0u) << "nothing left registered";
  }
}

// A receive start needs a frame interval (the class default is only logged)
// and, for its reorder delay, a video maximum rate or another type's frame
// interval.
TEST(StartChannelHandler, ReceiveRefusalsAreAnsweredWithMinusOne) {
  struct Case {
    const char* what;
    uint8_t type;
    std::function<void(startchannel_param_t&)> edit;
    const char* line;
  };
  const Case cases[] = {
      {"video without frame interval", TULO_MEDIA_VIDEO, [](startchannel_param_t& r) { r.frame_intval = 0; },
       "CNFTULO_STARTCHANNEL[V][0][2]: or->frame_intval == 0, change1 ->intval:33333"},
      {"video of class 3 without frame interval", TULO_MEDIA_VIDEO,
       [](startchannel_param_t& r) {
         // With no interval in the record, the logged default depends on the class: 200000 us for
         // class 3, which is 5 frames per second, against 33333 us, about 30 frames per second, in
         // the row above. The start is refused in both rows.
         r.frame_intval = 0;
         r.f_range_id = 3;
       },
       "or->frame_intval == 0, change1 ->intval:200000"},
      {"audio without frame interval", TULO_MEDIA_AUDIO, [](startchannel_param_t& r) { r.frame_intval = 0; },
       "CNFTULO_STARTCHANNEL[A][0][2]: or->frame_intval == 0, change2 ->intval:10000"},
      {"video without maximum rate", TULO_MEDIA_VIDEO, [](startchannel_param_t& r) { r.max_rate = 0; },
       "CNFTULO_STARTCHANNEL[V][0]: dont set init_maxrate"},
      {"FECC without frame interval", TULO_MEDIA_FECC, [](startchannel_param_t& r) { r.frame_intval = 0; },
       "CNFTULO_STARTCHANNEL[F][0]: dont set frame_intval"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Rig g({{0, k.type}}, TULO_FLG_RCV);
    ASSERT_NE(g.s, nullptr);
    DblogCapture log;
    startchannel_param_t r = g.rec(0, k.type, TULO_FLG_RCV);
    k.edit(r);
    EXPECT_EQ(g.start(r), -1);
    EXPECT_TRUE(log.has(k.line)) << k.line;
    EXPECT_EQ(g.media(0)->ch_flg_sndrcv.load(), 0u);
    EXPECT_EQ(g.fd_events(), 0u) << "nothing left registered";
  }
}

// A receive start with SRTP makes the receive wrapper and takes its
// overhead; the send wrapper (for its RTCP) too, unless the peer is of a
// version that does not read SRTCP.
TEST(StartChannelHandler, SrtpWrappersOfAReceiveStartByPeerVersion) {
  struct Case {
    const char* what;
    // One byte per version part, the major part on top, so 0x0101FFFF reads 1.1.255.255. The rows
    // cover both ends of the 1.1 range and the first value after it. 0 means unknown and still
    // gets a send wrapper, so a plain "below 1.2" comparison would be wrong.
    uint32_t peer_version;
    bool send_wrapper;
  };
  const Case cases[] = {
      {"unknown peer version", 0, true},
      {"peer 1.1", 0x01010000, false},
      {"peer 1.1.255.255", 0x0101FFFF, false},
      {"peer 1.2", 0x01020000, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Rig g({{0, TULO_MEDIA_VIDEO}}, TULO_FLG_RCV);
    ASSERT_NE(g.s, nullptr);
    g.s->ses_db.bl_srtp = 1;  // as tuMain sets it for a configuration with SRTP
    DblogCapture log;
    startchannel_param_t r = g.rec(0, TULO_MEDIA_VIDEO, TULO_FLG_RCV);
    r.srtp_rcv = {0, 1, 1, 1, 1, 0, 0, 0, 0};
    // The send parameters differ from the receive ones in the eighth field alone, 1 here and 0
    // there.
    r.srtp_snd = {0, 1, 1, 1, 1, 0, 0, 1, 0};
    r.peer_version = k.peer_version;
    ASSERT_EQ(g.start(r), 1);
    tulo_media_t* m = g.media(0);
    EXPECT_NE(m->p_srtp[TULO_SRTP_RCV], nullptr);
    EXPECT_EQ(m->p_srtp[TULO_SRTP_SND] != nullptr, k.send_wrapper);
    EXPECT_GT(m->srtp_addlen, 0u) << "the receive wrapper's overhead";
    // The log line is tied to the skipped wrapper in both directions: it has to appear when the
    // send wrapper is left out and must be absent when it is made.
    EXPECT_EQ(log.has("startchannel_param_create_srtp[V:0] remote ver"), !k.send_wrapper);
    EXPECT_EQ(g.stop(0, TULO_MEDIA_VIDEO, TULO_FLG_RCV), 1);
  }
}

// Audio has rules of its own. Codec 0 is refused for video as an invalid codec, but for audio the
// reason given is the missing timestamp rate; tulo_media_codec_pt accepts codec 0 and returns a
// clock of 0 for it. One rig serves both starts, as the first refusal leaves the media stopped.
TEST(StartChannelHandler, AudioAndTheMediaRulesOfItsType) {
  Rig g({{0, TULO_MEDIA_AUDIO}});
  ASSERT_NE(g.s, nullptr);
  DblogCapture log;
  startchannel_param_t r = g.rec(0, TULO_MEDIA_AUDIO);
  r.codec_type = 0;
  EXPECT_EQ(g.start(r), -1);
  EXPECT_TRUE(log.has("tsrate is not set. codec_type:0"));
  // A fresh record drops the codec edit, so the second refusal can come from the ARC switch alone.
  r = g.rec(0, TULO_MEDIA_AUDIO);
  r.qosconf[Q_ARC] = 1;
  EXPECT_EQ(g.start(r), -1);
  EXPECT_TRUE(log.has("Q_ARC, Q_PPR should be OFF for AUDIO"));
}

// Refusals before the media is known are answered too: the main task's
// start waits for exactly this answer.
TEST(StartChannelHandler, ARecordForAnotherConnectionOrMediaIsAnsweredWithMinusOne) {
  Rig g;
  ASSERT_NE(g.s, nullptr);
  DblogCapture log;
  startchannel_param_t r = g.rec(0, TULO_MEDIA_VIDEO);
  r.hdr.conn_id = 1;
  // start() returns 99 when no acknowledgement arrives, so -1 here proves that an answer was sent
  // and not merely that the handler failed.
  EXPECT_EQ(g.start(r), -1);
  EXPECT_TRUE(log.has("invalid cid"));
  r = g.rec(4, TULO_MEDIA_VIDEO);
  EXPECT_EQ(g.start(r), -1);
  EXPECT_TRUE(log.has("invalid media_id"));
  r = g.rec(1, TULO_MEDIA_VIDEO);  // index below 4, but the session has one media
  EXPECT_EQ(g.start(r), -1);
}

// Each row edits a valid record, starts the media and reads what the handler stored in it. The log
// check is optional: a null line skips it, and logged false turns it round, so a row can also show
// that a default was not applied.
TEST(StartChannelHandler, DerivedValues) {
  struct Case {
    const char* what;
    std::function<void(startchannel_param_t&)> edit;
    std::function<void(const tulo_media_t&)> check;
    const char* line = nullptr;  // a log line the row writes, or with logged false must not
    bool logged = true;
    uint8_t type = TULO_MEDIA_VIDEO;
  };
  const Case cases[] = {
      {"payload size at a 12-byte header", [](startchannel_param_t&) {},
       [](const tulo_media_t& m) {
         // The payload size is the packet size less the header: 1406 - 12 = 1394.
         EXPECT_EQ(m.snd.hdr_size, 12u);
         EXPECT_EQ(m.snd.rtp_pktsize, 1406u);
         EXPECT_EQ(m.snd.plsize, 1394u);
       }},
      {"200 bytes become 268", [](startchannel_param_t& r) { r.rtp_pktsize = 200; },
       [](const tulo_media_t& m) {
         // The lower limit holds for the payload and not for the packet: 200 - 12 = 188 is raised
         // to 256, and the packet becomes 256 + 12 = 268.
         EXPECT_EQ(m.snd.rtp_pktsize, 268u);
         EXPECT_EQ(m.snd.plsize, 256u);
       }},
      {"1600 bytes become 1500", [](startchannel_param_t& r) { r.rtp_pktsize = 1600; },
       [](const tulo_media_t& m) {
         // The upper limit holds for the whole packet: 1600 is cut to 1500, which leaves 1500 - 12
         // = 1488 bytes of payload.
         EXPECT_EQ(m.snd.rtp_pktsize, 1500u);
         EXPECT_EQ(m.snd.plsize, 1488u);
       }},
      {"rates from 8 Mbit/s", [](startchannel_param_t&) {},
       [](const tulo_media_t& m) {
         // The record gives rates in bits per second and the media keeps bytes: 8,000,000 / 8 =
         // 1,000,000. The sender starts at half its maximum, 500,000, and its minimum of 8,000
         // bytes is 64 kbit/s.
         EXPECT_EQ(m.snd.max_rate, 1000000u);
         EXPECT_EQ(m.snd.min_rate, 8000u);
         EXPECT_EQ(m.snd.init_rate, 500000u);
       }},
      {"STEP starts at the minimum", [](startchannel_param_t& r) { r.arc_mode = 6; },
       [](const tulo_media_t& m) { EXPECT_EQ(m.snd.init_rate, 8000u); }},  // 64 kbit/s
      {"FEC on qosv 3 without MCU, mode 1",
       [](startchannel_param_t& r) {
         r.qosconf[Q_FEC] = 1;
         r.fec_mode = 1;
       },
       [](const tulo_media_t& m) {
         // In the record the FEC switch is 0 or 1, but the stored value tells the kinds apart: 3
         // here, 2 for an MCU member and 1 on qosv 1. Code that reads qos[Q_FEC] should therefore
         // test for non-zero and not compare with 1 when it just wants to know whether FEC is on.
         EXPECT_EQ(m.qos[Q_FEC], 3u);
         EXPECT_EQ(m.snd.renumbering, 1);
         // This kind of FEC adds 28 bytes to the 12-byte RTP header, so 40 bytes of each packet
         // are no longer available for payload.
         EXPECT_EQ(m.snd.hdr_size, 12u + 28u);
       }},
      {"FEC on qosv 3 as MCU member",
       [](startchannel_param_t& r) {
         r.qosconf[Q_FEC] = 1;
         r.bl_mcu_member = 1;
         r.fec_mode = 0;
       },
       [](const tulo_media_t& m) {
         EXPECT_EQ(m.qos[Q_FEC], 2u);
         EXPECT_EQ(m.snd.renumbering, 0);
       }},
      {"FEC on qosv 1", [](startchannel_param_t& r) {
         r.qosconf[Q_FEC] = 1;
         r.qosv = 1;
       },
       [](const tulo_media_t& m) {
         EXPECT_EQ(m.qos[Q_FEC], 1u);
         // renumbering has three states across the FEC rows: 1 without an MCU in mode 1, 0 for an
         // MCU member and -1 on qosv 1. Treating it as a boolean would mix up the first and the
         // last.
         EXPECT_EQ(m.snd.renumbering, -1);
       }},
      {"qosv 4 with the shaper",
       [](startchannel_param_t& r) {
         r.qosv = 4;
         // The four switches go on together because they depend on each other: ARQ is refused
         // without sync, as the refusal table shows.
         r.qosconf[Q_ARQ] = r.qosconf[Q_SYC] = r.qosconf[Q_FEC] = r.qosconf[Q_SHP] = 1;
       },
       [](const tulo_media_t& m) {
         EXPECT_EQ(m.qos[Q_SHP], 2u);
         EXPECT_EQ(m.rtcp_mode, 0u);
         EXPECT_EQ(m.qos[Q_SYC], 2u);
       }},
      {"ARC on", [](startchannel_param_t& r) { r.qosconf[Q_ARC] = 1; },
       [](const tulo_media_t& m) { EXPECT_EQ(m.qos[Q_ARC], 2u); }},
      {"receive check mode 0 becomes 3", [](startchannel_param_t& r) { r.pkt_rcv_check_mode = 0; },
       [](const tulo_media_t& m) { EXPECT_EQ(m.pkt_rcv_check_mode, 3u); },
       "startchannel_param_set_common: pkt_rcv_check_mode > 0 && <= 3, set def rtp or rtcp mode"},
      {"receive check mode 4 becomes 3", [](startchannel_param_t& r) { r.pkt_rcv_check_mode = 4; },
       [](const tulo_media_t& m) { EXPECT_EQ(m.pkt_rcv_check_mode, 3u); }, "pkt_rcv_check_mode > 0 && <= 3"},
      {"receive check mode 1 kept", [](startchannel_param_t& r) { r.pkt_rcv_check_mode = 1; },
       [](const tulo_media_t& m) { EXPECT_EQ(m.pkt_rcv_check_mode, 1u); }, "pkt_rcv_check_mode > 0 && <= 3", false},
      {"no-packet notice time 0 becomes 15", [](startchannel_param_t& r) { r.nopkt_rcv_notice_time = 0; },
       [](const tulo_media_t& m) { EXPECT_EQ(m.nopkt_rcv_notice_time, 15u); },
       "startchannel_param_set_common: set nopkt_rcv_notice_time to 15"},
      {"no-packet notice time 1 kept", [](startchannel_param_t& r) { r.nopkt_rcv_notice_time = 1; },
       [](const tulo_media_t& m) { EXPECT_EQ(m.nopkt_rcv_notice_time, 1u); }, "set nopkt_rcv_notice_time", false},
      {"video shaper value", [](startchannel_param_t& r) { r.shp_value = 1.5f; },
       [](const tulo_media_t& m) {
         EXPECT_EQ(m.snd.bl_shp_value, 1u);
         EXPECT_FLOAT_EQ(m.snd.shp_value, 1.5f);
       }},
      {"shaper value 0 is no value", [](startchannel_param_t& r) { r.shp_value = 0.0f; },
       [](const tulo_media_t& m) { EXPECT_EQ(m.snd.bl_shp_value, 0u); }},
      {"negative shaper value", [](startchannel_param_t& r) { r.shp_value = -1.0f; },
       [](const tulo_media_t& m) { EXPECT_EQ(m.snd.bl_shp_value, 0u); }},
      {"audio takes no shaper value", [](startchannel_param_t& r) { r.shp_value = 1.5f; },
       [](const tulo_media_t& m) {
         // The record carries 1.5 as in the video row, so the zeros show that the media type
         // decides and that the value itself is dropped as well as its flag.
         EXPECT_EQ(m.snd.bl_shp_value, 0u);
         EXPECT_EQ(m.snd.shp_value, 0.0f);
       },
       nullptr, true, TULO_MEDIA_AUDIO},
      {"ROC period from the record", [](startchannel_param_t& r) { r.srtp_roc_req = 7; },
       [](const tulo_media_t& m) { EXPECT_EQ(m.snd.srtp_roc_period, 7u); }, "srtp_roc_period:7"},
      {"audio without frame interval sends at 0 fps", [](startchannel_param_t& r) { r.frame_intval = 0; },
       [](const tulo_media_t& m) {
         EXPECT_EQ(m.ch_flg_sndrcv.load(), TULO_MEDIA_SND) << "only FECC refuses it";
         // Inside a lambda a failed ASSERT returns from the lambda only. The loop below carries on
         // and still stops the media.
         ASSERT_NE(m.synccod_snd, nullptr);
         EXPECT_EQ(m.synccod_snd->frame_intval, 0u);
         // An interval of 0 has no frame rate, so fps has to be stored as 0 rather than reached by
         // dividing by the interval.
         EXPECT_EQ(m.synccod_snd->fps, 0u);
       },
       "or->frame_intval == 0", false, TULO_MEDIA_AUDIO},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Rig g({{0, k.type}});
    ASSERT_NE(g.s, nullptr);
    DblogCapture log;
    startchannel_param_t r = g.rec(0, k.type);
    k.edit(r);
    g.start(r);  // settings stay whether the side starts or not
    k.check(*g.media(0));
    if (k.line != nullptr) {
      EXPECT_EQ(log.has(k.line), k.logged) << k.line;
    }
    // A stop of a side that is not running is answered with -1, so the stop is made only when the
    // start went through.
    if (g.media(0)->ch_flg_sndrcv.load() != 0) {
      EXPECT_EQ(g.stop(0, k.type, TULO_FLG_SND), 1);
    }
  }
}

// The retransmission mode and the reorder depth follow from the ARQ switch and the peer's version.
// The record's reorder_num is 5 in all rows, so the changing depth does not come from it. The
// depth of 10 needs both ARQ and the 2.3 peer: the same peer without ARQ stays at 3.
TEST(StartChannelHandler, ReceiveModesByPeerVersion) {
  struct Case {
    const char* what;
    uint32_t arq, peer;
    uint32_t mode, depth;
  };
  const Case cases[] = {
      {"ARQ off", 0, 0x02030000, 0, 3},
      {"peer 2.3", 1, 0x02030000, 0x15, 10},
      {"peer 1.1", 1, 0x01010000, 1, 3},
      {"peer 1.1.x", 1, 0x01010200, 0, 3},
      {"no version", 1, 0, 5, 3},
      {"peer 1.2", 1, 0x01020000, 5, 3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Rig g({{0, TULO_MEDIA_VIDEO}}, TULO_FLG_SND | TULO_FLG_RCV);
    ASSERT_NE(g.s, nullptr);
    startchannel_param_t r = g.rec(0, TULO_MEDIA_VIDEO, TULO_FLG_RCV);
    // Sync is on in all rows because a record with ARQ and without sync is refused.
    r.qosconf[Q_SYC] = 1;
    r.qosconf[Q_ARQ] = k.arq;
    r.peer_version = k.peer;
    g.start(r);
    EXPECT_EQ(g.media(0)->rcv.arq_mode, k.mode);
    EXPECT_EQ(g.media(0)->rcv.reorder_depth, k.depth);
    if (g.media(0)->ch_flg_sndrcv.load() != 0) g.stop(0, TULO_MEDIA_VIDEO, TULO_FLG_RCV);
  }
}

// The reorder delay of many packets at a low rate needs 64 bits: 1000 x
// 11,248,000 is past 2^32.
TEST(StartChannelHandler, ReorderDelayIn64Bits) {
  Rig g({{0, TULO_MEDIA_VIDEO}}, TULO_FLG_SND | TULO_FLG_RCV);
  ASSERT_NE(g.s, nullptr);
  startchannel_param_t r = g.rec(0, TULO_MEDIA_VIDEO, TULO_FLG_RCV);
  // 1000 packets of 1406 bytes are 11,248,000 bits, which take 11,248 ms at 1 Mbit/s. Scaled to
  // milliseconds before the division, that is 11,248,000,000; cut to 32 bits it would be
  // 2,658,065,408 and the delay would come out as 2658 ms.
  r.reorder_num = 1000;
  // The timeout lies well above the expected 11,248 ms, so the computed delay shows and not the
  // timeout.
  r.reorder_timeout_ms = 60000;
  r.max_rate = 1000000;
  g.start(r);
  EXPECT_EQ(g.media(0)->rcv.reorder_delay_ms, 11248u);
  if (g.media(0)->ch_flg_sndrcv.load() != 0) g.stop(0, TULO_MEDIA_VIDEO, TULO_FLG_RCV);
}

TEST(StartChannelHandler, ASendStartOpensBothSocketsWithTheSessionsTos) {
  Rig g;
  ASSERT_NE(g.s, nullptr);
  // Set before the start, because the sockets take their TOS from the session when they are
  // opened.
  g.s->ses_db.tos[0] = 0xA0;
  // Counted with the session already running, so the differences below are the descriptors of the
  // start alone.
  const int fds = test_open_fd_count();
  const startchannel_param_t r = g.rec(0, TULO_MEDIA_VIDEO);
  ASSERT_EQ(r.l_port, 0u);
  ASSERT_EQ(r.rtcp_l_port, 0u) << "port 0: a port of its own, not RTP + 1";
  DblogCapture start_log;
  ASSERT_EQ(g.start(r), 1);
  tulo_media_t* m = g.media(0);
  EXPECT_EQ(m->ch_flg_sndrcv.load(), TULO_MEDIA_SND);
  ASSERT_NE(m->p_rtp, nullptr);
  ASSERT_NE(m->p_rtcp, nullptr);
  EXPECT_EQ(test_open_fd_count(), fds + 2);
  EXPECT_EQ(tos_of(rtpstack_get_socket(m->p_rtp)), 0xA0);
  EXPECT_EQ(tos_of(rtpstack_get_socket(m->p_rtcp)), 0xA0);
  // The ports stored are the ones bound (the kernel's choice, which may
  // well be RTP + 1: only the library's own decision is judged).
  EXPECT_NE(m->l_port, 0u) << "the bound port comes back";
  EXPECT_EQ(m->l_port, bound_port(rtpstack_get_socket(m->p_rtp)));
  EXPECT_NE(m->rtcp_l_port, 0);
  EXPECT_EQ(static_cast<uint32_t>(m->rtcp_l_port), bound_port(rtpstack_get_socket(m->p_rtcp)));
  EXPECT_FALSE(start_log.has("rtcp local port is set to l_port + 1")) << "0 binds its own port, not RTP + 1";
  // One descriptor event for each of the two sockets.
  EXPECT_EQ(g.fd_events(), 2u);
  EXPECT_EQ(g.timed_events(), 3u) << "the session's 3 s event and the media's 1 ms and 1 s events";
  EXPECT_EQ(m->snd.p_sender, g.s->p_conn->p_sender[0]);
  EXPECT_EQ(m->synccod_snd->n_snd, 1u);

  // A second send start is refused and changes nothing.
  EXPECT_EQ(g.start(g.rec(0, TULO_MEDIA_VIDEO)), -1);
  EXPECT_TRUE(start_log.has("sender already exists"));

  std::vector<uint8_t> ack;
  EXPECT_EQ(g.stop(0, TULO_MEDIA_VIDEO, TULO_FLG_SND, &ack), 1);
  EXPECT_EQ(test_open_fd_count(), fds);
  EXPECT_EQ(g.fd_events(), 0u);
  // The session's own 3 s event is what remains; both events of the media are gone.
  EXPECT_EQ(g.timed_events(), 1u);
  EXPECT_EQ(m->p_rtp, nullptr);
  // The acknowledgement is 36 bytes: 16 up to the words read here, with the result at offset 8,
  // then five 32-bit words, 16 + 20 = 36. The first four are counters and the fifth is the stop
  // reason.
  ASSERT_EQ(ack.size(), 36u);
  uint32_t words[5] = {};
  memcpy(words, ack.data() + 16, sizeof words);
  // The OR of the four words is 0 exactly when each of them is 0.
  EXPECT_EQ(words[0] | words[1] | words[2] | words[3], 0u) << "a send stop carries no counters";
  EXPECT_EQ(words[4], TULO_STOP_REASON_NORMAL);
}

TEST(StartChannelHandler, NoRemoteRtcpPortMeansNoRtcpSocket) {
  Rig g;
  ASSERT_NE(g.s, nullptr);
  const int fds = test_open_fd_count();
  startchannel_param_t r = g.rec(0, TULO_MEDIA_VIDEO);
  // The remote port decides whether RTCP exists at all. The local RTCP port is 0 in the ordinary
  // start too, where it just lets the kernel choose.
  r.rtcp_r_port = 0;
  ASSERT_EQ(g.start(r), 1);
  EXPECT_EQ(g.media(0)->p_rtcp, nullptr);
  EXPECT_EQ(g.media(0)->p_rtcp_s, nullptr);
  EXPECT_EQ(test_open_fd_count(), fds + 1);
  // The two events are the session's 3 s event and the media's 1 s event.
  EXPECT_EQ(g.timed_events(), 2u) << "no 1 ms event without RTCP, shaper or sync";
  EXPECT_EQ(g.stop(0, TULO_MEDIA_VIDEO, TULO_FLG_SND), 1);
  EXPECT_EQ(test_open_fd_count(), fds);
}

TEST(StartChannelHandler, AStartThatFailsAfterTheSocketsLeavesNoDescriptorAndNoEvent) {
  Rig g;
  ASSERT_NE(g.s, nullptr);
  DblogCapture log;
  const int fds = test_open_fd_count();
  // The value from before the start is kept and compared later, so the check does not depend on
  // what an unused place holds.
  const uint32_t slot_used = g.s->p_codec_info[0]->snd.tbl[0].used;
  startchannel_param_t r = g.rec(0, TULO_MEDIA_VIDEO);
  r.qosconf[Q_ARC] = 1;  // set up after the sockets: an unknown ARC mode fails it
  r.arc_mode = ARC_MODE_NUM;
  EXPECT_EQ(g.start(r), -1);
  // This line proves that the start got as far as registering its events. Without it, the zero
  // counts below could also come from a refusal before anything was opened.
  EXPECT_TRUE(log.has("registered event: media_periodic_event"));
  EXPECT_TRUE(log.has("rtpchannel_start:error"));
  EXPECT_EQ(test_open_fd_count(), fds);
  EXPECT_EQ(g.fd_events(), 0u);
  EXPECT_EQ(g.timed_events(), 1u);
  EXPECT_EQ(g.media(0)->ch_flg_sndrcv.load(), 0u);
  EXPECT_EQ(g.s->p_codec_info[0]->snd.tbl[0].used, slot_used) << "the codec place is released";
  EXPECT_EQ(g.s->p_codec_info[0]->snd.n_snd, 0u);
  // The media starts once the record asks for what exists.
  EXPECT_EQ(g.start(g.rec(0, TULO_MEDIA_VIDEO)), 1);
  EXPECT_EQ(g.stop(0, TULO_MEDIA_VIDEO, TULO_FLG_SND), 1);
}

// The host side of SRTP key requests (event 10): counts them and writes
// the key once it has one.
struct KeyHost {
  // Atomic because a test can send from a second thread, and a host call made there would change
  // the counter while the test thread reads it.
  std::atomic<int> calls{0};
  std::atomic<bool> has_key{false};
};
int32_t key_host_cb(void* user, uint32_t ev, void* data, uint32_t len, uint8_t media) {
  auto* h = static_cast<KeyHost*>(user);
  // Other host events go through the same callback. Answering them here keeps them out of the
  // count of key requests.
  if (ev != TULO_SRTP_EV_KEY_REQ) return 0;
  h->calls++;
  if (h->has_key) testsupport::chanrig::host_key(nullptr, ev, data, len, media);
  // The return value is 1 with or without a key. Whether there is one shows only in what host_key
  // has written to data.
  return 1;
}

// Starts the rig's video media with SRTP, its key requests going to host.
void start_srtp_video(Rig& g, KeyHost& host) {
  // A failed ASSERT leaves this helper but not the test that called it, which is why the callers
  // wrap the call in ASSERT_NO_FATAL_FAILURE.
  ASSERT_NE(g.s, nullptr);
  // The callback has to be in place before the start, because the start itself already asks for
  // the key.
  g.c.ctx.usr_cb = key_host_cb;
  g.c.ctx.usr_cb_ctx = &host;
  g.s->ses_db.bl_srtp = 1;  // as tuMain sets it for a configuration with SRTP
  startchannel_param_t r = g.rec(0, TULO_MEDIA_VIDEO);
  r.srtp_snd = {0, 1, 2, 1, 2, 0, 0, 1, 0};
  r.srtp_rcv = {0, 1, 2, 1, 2, 0, 0, 0, 0};
  ASSERT_EQ(g.start(r), 1);
}

// One 112-byte RTP packet of the media sent through its stack: the bytes
// sent (122 protected) or the refusal.
int32_t send_own_packet(tulo_media_t* m, uint16_t seq) {
  std::vector<uint8_t> pkt = testsupport::chanrig::rtp_packet(seq, testsupport::chanrig::kOwnSsrc);
  // The packet is protected in its own buffer, so the buffer needs room for the trailer. The call
  // gets the 112 bytes in use and the full capacity as separate arguments; the trailer here takes
  // 10 bytes, 112 + 10 = 122.
  pkt.resize(112 + SRTP_MAX_TRAILER_LEN);
  return rtpstack_rtpsend(m->p_rtp, pkt.data(), 112, static_cast<uint32_t>(pkt.size()), nullptr, 0, 1, nullptr, 0, 0,
                          nullptr, nullptr);
}

// A media with SRTP starts whether or not the host has its key yet: the
// start asks once, and while the host has none each packet asks again.
// Either order ends with protected packets the peer can read.
TEST(StartChannelHandler, SrtpMediaStartsWithOrWithoutItsKey) {
  // Both orders go through the same sends 3 and 4 at the end, so their results can be compared
  // directly. The late-key order first makes two sends that must fail.
  for (bool key_before_start : {true, false}) {
    SCOPED_TRACE(key_before_start ? "key before the start" : "key only after the start");
    DblogCapture quiet;
    Rig g;
    KeyHost host;
    host.has_key = key_before_start;
    ASSERT_NO_FATAL_FAILURE(start_srtp_video(g, host));
    EXPECT_EQ(host.calls.load(), 1) << "the start asks once";
    tulo_media_t* m = g.media(0);
    auto send = [&](uint16_t seq) { return send_own_packet(m, seq); };
    if (!key_before_start) {
      EXPECT_LT(send(1), 1) << "nothing goes out unprotected";
      EXPECT_LT(send(2), 1);
      // One request from the start and one from each of the two refused packets make 3.
      EXPECT_EQ(host.calls.load(), 3) << "each packet asks again";
      host.has_key = true;
    }
    const int before = host.calls.load();
    EXPECT_EQ(send(3), 122);
    EXPECT_EQ(send(4), 122);
    // With the key present from the start the count does not move. With a late key, packet 3 makes
    // one more request, which succeeds, and packet 4 makes none.
    EXPECT_EQ(host.calls.load(), before + (key_before_start ? 0 : 1)) << "added once, then never asked again";
    // The peer's side with the same key reads the packet.
    tulo_srtp_t* peer = nullptr;
    ASSERT_EQ(rtpstack_srtp_init(&peer, testsupport::chanrig::host_key, nullptr), 1);
    // The same values as the media's own receive parameters, so the peer's wrapper is set up as a
    // receiver that matches the sender.
    tulo_srtp_prm_t prm{0, 1, 2, 1, 2, 0, 0, 0, 0};
    ASSERT_EQ(rtpstack_srtp_create(peer, 1, &prm), 1);
    // The first datagram to arrive is packet 3 in both orders, since the refused packets 1 and 2
    // were not sent.
    std::vector<uint8_t> d = g.rtp.recv();
    ASSERT_EQ(d.size(), 122u);
    tulo_srtp_encdec_t e{};
    e.pkt = d.data();
    e.in_len = 122;
    // Has to be the id the peer's wrapper was created with above, which is 1 and not the sending
    // media's 0.
    e.media_id = 1;
    e.p_srtp = peer;
    ASSERT_EQ(tulo_srtp_dec(&e), 1);
    EXPECT_EQ(e.result, 1);
    EXPECT_EQ(e.rejected, 0u);
    // The 10 bytes of trailer are gone again: 122 - 10 = 112.
    EXPECT_EQ(e.out_len, 112u);
    EXPECT_EQ(rtpstack_srtp_fin(peer), 1);
    EXPECT_EQ(g.stop(0, TULO_MEDIA_VIDEO, TULO_FLG_SND), 1);
  }
}

// The host is called on the thread that started the media (tuCtrM) only.
// With the key at the start, the FEC thread's first packet, sent before any
// pass of the media, goes out protected. Without it, a packet of the FEC
// thread fails without a host call, and the media's next pass asks.
TEST(StartChannelHandler, SrtpFirstPacketOfTheFecThreadBeforeAnyMediaPass) {
  for (bool key_before_start : {true, false}) {
    SCOPED_TRACE(key_before_start ? "key before the start" : "key only after the start");
    DblogCapture quiet;
    Rig g;
    KeyHost host;
    host.has_key = key_before_start;
    ASSERT_NO_FATAL_FAILURE(start_srtp_video(g, host));
    EXPECT_EQ(host.calls.load(), 1);
    tulo_media_t* m = g.media(0);
    auto send_on_other_thread = [&](uint16_t seq) {
      int32_t got = 0;
      // A new thread per packet stands for the FEC thread. join() orders its write before the read
      // of got, so got needs no atomic.
      std::thread t([&] { got = send_own_packet(m, seq); });
      t.join();
      return got;
    };
    if (!key_before_start) {
      EXPECT_LT(send_on_other_thread(1), 1);
      EXPECT_EQ(host.calls.load(), 1) << "no host call off the start thread";
      // The refused packet leaves a mark that a key is wanted. That mark is how the request gets
      // from the sending thread to the one allowed to call the host.
      EXPECT_TRUE(tulo_srtp_key_wanted(m->p_srtp[TULO_SRTP_SND]));
      host.has_key = true;
      tmv now{};
      tmv_get(&now);
      // Called directly on the test thread, which also started the media. This pass finds the mark
      // and makes the second host call.
      media_periodic(m, &now);
      EXPECT_EQ(host.calls.load(), 2);
    }
    EXPECT_FALSE(tulo_srtp_key_wanted(m->p_srtp[TULO_SRTP_SND]));
    // Taken after the late key has arrived, so both orders expect no further call for the next two
    // packets.
    const int before = host.calls.load();
    EXPECT_EQ(send_on_other_thread(2), 122);
    EXPECT_EQ(send_on_other_thread(3), 122);
    EXPECT_EQ(host.calls.load(), before);
    EXPECT_EQ(g.stop(0, TULO_MEDIA_VIDEO, TULO_FLG_SND), 1);
  }
}

TEST(StopChannelHandler, StopThenStartAgainKeepsLinksPartnersAndLogs) {
  // Bonding is on, with two video media and one audio media, so the first video media has both a
  // link and an audio partner to lose.
  Rig g({{0, TULO_MEDIA_VIDEO}, {1, TULO_MEDIA_AUDIO}, {2, TULO_MEDIA_VIDEO}}, TULO_FLG_SND, 1);
  ASSERT_NE(g.s, nullptr);
  tulo_media_t* v = g.media(0);
  // The wiring comes from the session's setup and not from the start, so it is noted before the
  // first start. A stop resets much of the media record; if it cleared these pointers too, the
  // next start would have nothing to restore them from.
  const uint8_t n_link = v->n_link;
  tulo_media_t* link = v->p_link[0];
  tulo_media_t* partner = v->p_partner_audio;
  ASSERT_GT(n_link, 0u);
  ASSERT_NE(partner, nullptr);
  ASSERT_EQ(g.start(g.rec(0, TULO_MEDIA_VIDEO)), 1);
  ASSERT_NE(v->snd.cond_mutex, nullptr) << "a media with links has its condition mutex";
  EXPECT_EQ(v->rtcp_intval_us, 100000u) << "bonding";
  EXPECT_EQ(v->bl_snd_log, 1u);
  EXPECT_EQ(g.stop(0, TULO_MEDIA_VIDEO, TULO_FLG_SND), 1);
  EXPECT_EQ(v->n_link, n_link);
  EXPECT_EQ(v->p_link[0], link);
  EXPECT_EQ(v->p_partner_audio, partner);
  EXPECT_EQ(v->bl_snd_log, 1u) << "logs stay open";
  EXPECT_EQ(v->media_id, 0u);
  EXPECT_EQ(v->p_conn, g.s->p_conn);
  // The condition mutex belongs to the start and goes with the stop, in contrast to the links and
  // logs checked above.
  EXPECT_EQ(v->snd.cond_mutex, nullptr);
  ASSERT_EQ(g.start(g.rec(0, TULO_MEDIA_VIDEO)), 1);
  EXPECT_EQ(v->p_link[0], link);
  EXPECT_EQ(g.stop(0, TULO_MEDIA_VIDEO, TULO_FLG_SND), 1);
}

// One of two bonded video links stops while a second thread sends as the
// shared FEC encoder's thread does: parity sends that name either link,
// each with the shaper pass behind it. The stopped link's send side is
// released and its record rewritten while the other link's pass reaches it.
TEST(StopChannelHandler, StoppingOneBondedLinkWhileTheOtherSendsOnTheFecThread) {
  Rig g({{0, TULO_MEDIA_VIDEO}, {1, TULO_MEDIA_AUDIO}, {2, TULO_MEDIA_VIDEO}}, TULO_FLG_SND, 1);
  ASSERT_NE(g.s, nullptr);
  DblogCapture quiet;
  for (uint8_t i : {0, 2}) g.s->ses_db.ses_mcu_tbl[i][0] = TULO_MCU_LOCAL;
  auto rec = [&g](uint8_t i) {
    // FEC and the shaper are both on, so that a parity send has a shaper pass behind it that can
    // reach the other link.
    startchannel_param_t r = g.rec(i, TULO_MEDIA_VIDEO);
    r.qosconf[Q_FEC] = 1;
    r.qosconf[Q_SHP] = 1;
    return r;
  };
  ASSERT_EQ(g.start(rec(0)), 1);
  ASSERT_EQ(g.start(rec(2)), 1);
  ASSERT_EQ(g.media(0)->snd.p_sender, g.media(2)->snd.p_sender) << "one sender";
  // Fetched before the thread starts. The sender is shared by both links, so it stays in use after
  // link 0 has stopped.
  media_sender_t* snd = g.media(0)->snd.p_sender;  // the FEC encoder's callback context
  std::atomic<bool> done{false};
  std::atomic<uint32_t> rounds{0};
  std::thread fec([&] {
    for (uint16_t seq = 0; !done.load(); seq++) {
      // Four packets make a frame: packets 0 to 3 have timestamp 0, packets 4 to 7 have 3000, and
      // the flag is true for the last one of each four.
      std::vector<uint8_t> pkt = testsupport::sendrig::Rig::packet(seq, 3000u * (seq / 4u), seq % 4 == 3, 400);
      for (uint8_t id : {0, 2}) {
        // The send gets a writable pointer, so each link works on its own copy and the second is
        // not sent what the first may have changed.
        std::vector<uint8_t> b = pkt;
        tmv now{};
        tmv_get(&now);
        // the rounds race the stop: a refused packet is part of it
        (void)media_sender_t::enqueue_fec(snd, {.pkt = b.data(),
                                                .size = static_cast<uint32_t>(b.size()),
                                                .media_id = id,
                                                .frm_time = &now,
                                                .run_shaper = 1});
      }
      rounds++;
    }
  });
  auto wait_rounds = [&rounds](uint32_t n) {
    while (rounds.load() < n) std::this_thread::yield();
  };
  // Waiting for 50 rounds makes sure that the thread is well under way, so the stop meets a
  // running sender and not one still starting up.
  wait_rounds(50);
  // EXPECT and not ASSERT: an early return here would destroy a thread that has not been joined,
  // which ends the whole process.
  EXPECT_EQ(g.stop(0, TULO_MEDIA_VIDEO, TULO_FLG_SND), 1);
  // Counted from after the stop, so at least 50 more rounds begin or end with link 0 already
  // stopped and still being named.
  wait_rounds(rounds.load() + 50);
  done = true;
  // The thread is joined before the second link stops and before the rig goes away, because it
  // uses the shared sender until then.
  fec.join();
  EXPECT_FALSE(tulo_media_is_snd(g.media(0)));
  EXPECT_TRUE(tulo_media_is_snd(g.media(2)));
  EXPECT_EQ(g.stop(2, TULO_MEDIA_VIDEO, TULO_FLG_SND), 1);
}

TEST(StopChannelHandler, StopRefusals) {
  Rig g;
  ASSERT_NE(g.s, nullptr);
  DblogCapture log;
  // These two refusals depend on the flag alone, so the media does not have to be started. 3 is
  // send (1) and receive (2) together.
  EXPECT_EQ(g.stop(0, TULO_MEDIA_VIDEO, 3), -1);
  EXPECT_TRUE(log.has("Stop both SND and RCV is not permitted"));
  EXPECT_EQ(g.stop(0, TULO_MEDIA_VIDEO, 0), -1);
  EXPECT_TRUE(log.has("Invalid flag"));
  ASSERT_EQ(g.start(g.rec(0, TULO_MEDIA_VIDEO)), 1);
  EXPECT_EQ(g.stop(0, TULO_MEDIA_VIDEO, TULO_FLG_RCV), -1);
  EXPECT_TRUE(log.has("Attempt to stop inactive channel: flg_sndrcv:2 ch_flg_sndrcv:1"));
  EXPECT_EQ(g.media(0)->ch_flg_sndrcv.load(), TULO_MEDIA_SND) << "nothing was stopped";
  // The rig has one media, so id 1 does not exist. -1 and not 99 shows that the refusal was
  // answered.
  EXPECT_EQ(g.stop(1, TULO_MEDIA_VIDEO, TULO_FLG_SND), -1) << "no such media: answered";
  EXPECT_EQ(g.stop(0, TULO_MEDIA_VIDEO, TULO_FLG_SND), 1);
}

// The host events of a rig's media: id, media, the record.
struct EventLog {
  struct Ev {
    uint32_t id;
    uint8_t media;
    std::vector<uint8_t> data;
  };
  std::vector<Ev> evs;
  static int32_t cb(void* u, uint32_t id, void* data, uint32_t len, uint8_t media) {
    const auto* b = static_cast<const uint8_t*>(data);
    // The record is copied because it is examined after the callback has returned. A null pointer
    // gives an empty range whatever the length says.
    static_cast<EventLog*>(u)->evs.push_back({id, media, std::vector<uint8_t>(b, b + (b != nullptr ? len : 0))});
    return 0;
  }
  // The dropped frames of media's last statistics; -1 when none came, -2
  // when more than one.
  int64_t last_dropped(uint8_t media) const {
    int64_t d = -1;
    for (const Ev& e : evs) {
      if (e.id != TULO_EV_SND_LAST || e.media != media) continue;
      // -2 also stands for a record too short to hold the two words at offset 32 (32 + 8 = 40
      // bytes) and for a first word other than 1. Such records therefore cannot be taken for a
      // count of dropped frames.
      if (d != -1 || e.data.size() < 40) return -2;
      uint32_t w[2];
      memcpy(w, e.data.data() + 32, sizeof w);
      if (w[0] != 1) return -2;
      d = w[1];
    }
    return d;
  }
};

// The instance's Stop of a send side with three frames in its ring, none
// sent: the stop waits (nothing answered) while the media's 1 ms event
// would send them, and at the drain's bound it drops them, counts them in
// the media's last statistics and is answered. A session that ends during
// the drain (the instance's Stop ran out of time) counts them the same.
TEST(StopChannelHandler, TheInstancesStopDrainsThenCountsWhatItDrops) {
  for (const bool session_end : {false, true}) {
    SCOPED_TRACE(session_end ? "the session ends" : "the drain's bound");
    DblogCapture log;
    // Declared before the rig so that it outlives it: the session's end can still report to it.
    EventLog evs;
    // Held by pointer so that one of the two runs can end the session in the middle of the test by
    // resetting it.
    auto g = std::make_unique<Rig>();
    ASSERT_NE(g->s, nullptr);
    g->c.ctx.usr_cb = EventLog::cb;
    g->c.ctx.usr_cb_ctx = &evs;
    startchannel_param_t r = g->rec(0, TULO_MEDIA_VIDEO);
    r.qosconf[Q_ARQ] = 1;  // a ring
    // ARQ is refused without sync, so both go on to get the ring.
    r.qosconf[Q_SYC] = 1;
    ASSERT_EQ(g->start(r), 1);
    tulo_media_t* v = g->media(0);
    {
      // The ring is shared with the sending path and is filled under the media's send lock. The
      // inner scope releases the lock before the stop is handled.
      media_snd_lock lk(v);
      ASSERT_NE(media_snd_ring(v), nullptr);
      std::vector<uint8_t> pkt(200, 0);
      tmv now{};
      tmv_get(&now);
      for (uint16_t i = 0; i < 6; i++) {
        // Two packets per frame, the marker on the second: packets 0 and 1 have timestamp 0, 2 and
        // 3 have 3000, 4 and 5 have 6000. Six packets thus make the three frames expected at the
        // end.
        rtphdr_set(pkt.data(), 0, 0, i % 2, 105, i, 3000u * (i / 2), 0x1234);
        uint32_t adv = 0;
        ASSERT_NE(ringbuf_add_entry(media_snd_ring(v), pkt.data(), 200, 200, 0, 0, &adv, &now, 0, 0), nullptr);
      }
    }
    tulo_stopchannel_msg_t m{{0, TULO_MEDIA_VIDEO, 0, 0xFF}, TULO_FLG_SND, TULO_STOP_REASON_CLOSE};
    tulo_msg_info_t info{TUMSGID_CNFTULO_STOPCHANNEL, kiv_cnf, tulo_base, reinterpret_cast<uint8_t*>(&m), sizeof m};
    tulo_obj_t arg{g->s, sizeof(tulo_session_t)}, prms{&info, sizeof info};
    // The handler's result of 1 means only that the stop was accepted. The acknowledgement follows
    // when the drain ends.
    EXPECT_EQ(tulo_trans_stopchannel(&arg, &prms), 1);
    EXPECT_TRUE(g->c.tasks.nothing_queued(kiv_cnf)) << "not answered during the drain";
    EXPECT_TRUE(tulo_media_is_snd(v));
    EXPECT_TRUE(log.has("the queued frames go first, for at most 500 ms"));
    tmv now{}, later{};
    tmv_get(&now);
    EXPECT_FALSE(tulo_trans_stopchannel_drain(v, &now)) << "frames queued, time left";
    // The last statistics must not go out during the drain, while the number of dropped frames is
    // still open.
    EXPECT_EQ(evs.last_dropped(0), -1);
    if (session_end) {
      // This frees the media too, so v must not be used after it. The checks below use just the
      // event and log captures.
      g.reset();
    } else {
      // The test moves the time it passes in and does not sleep. now was taken after the stop was
      // accepted, so adding the bound and 1 ms is certain to be past the end of the drain.
      tmv_add_usec(&now, TULO_STOP_DRAIN_US + 1000, &later);
      EXPECT_TRUE(tulo_trans_stopchannel_drain(v, &later));
      EXPECT_EQ(g->ack_result(TUMSGID_TULOCNF_ACK_STOPCHANNEL), 1);
      EXPECT_FALSE(tulo_media_is_snd(v));
    }
    EXPECT_EQ(evs.last_dropped(0), 3) << "one last statistics, three frames";
    EXPECT_TRUE(log.has("3 frame(s) the pushes handed over not sent"));
  }
}

// The network part stays while a side remains: stopping the receive side
// keeps the sender's sockets.
TEST(StopChannelHandler, StoppingOneSideKeepsTheOthersSockets) {
  // The session has to be made for both directions, because the test starts a send side and a
  // receive side on one media.
  Rig g({{0, TULO_MEDIA_AUDIO}}, TULO_FLG_SND | TULO_FLG_RCV);
  ASSERT_NE(g.s, nullptr);
  const int fds = test_open_fd_count();
  ASSERT_EQ(g.start(g.rec(0, TULO_MEDIA_AUDIO)), 1);
  rtp_rtcp_cmn_t* rtp = g.media(0)->p_rtp;
  ASSERT_EQ(g.start(g.rec(0, TULO_MEDIA_AUDIO, TULO_FLG_RCV)), 1);
  EXPECT_EQ(g.media(0)->p_rtp, rtp) << "the second side reuses the sockets";
  // Still two descriptors, RTP and RTCP, although two sides are running.
  EXPECT_EQ(test_open_fd_count(), fds + 2);
  EXPECT_EQ(g.stop(0, TULO_MEDIA_AUDIO, TULO_FLG_RCV), 1);
  EXPECT_EQ(g.media(0)->p_rtp, rtp);
  EXPECT_EQ(g.media(0)->ch_flg_sndrcv.load(), TULO_MEDIA_SND);
  // Both sockets stay registered, so the remaining sender still gets its RTCP.
  EXPECT_EQ(g.fd_events(), 2u);
  EXPECT_EQ(g.stop(0, TULO_MEDIA_AUDIO, TULO_FLG_SND), 1);
  EXPECT_EQ(test_open_fd_count(), fds);
  EXPECT_EQ(g.fd_events(), 0u);
}

// A sender with SRTP marks every n-th second's report to carry its ROC, n
// the record's ROC word.
TEST(StartChannelHandler, SenderRocPeriodFromTheRecord) {
  struct Case {
    const char* what;
    bool srtp;
    uint32_t roc;
    // With six ticks, period 2 marks 2, 4 and 6, and period 3 marks 3 and 6. Period 0 marks none,
    // so it must not be used as a divisor. The last row has a period of 2 but no SRTP, which shows
    // that the period alone is not enough.
    std::vector<uint32_t> want;  // ticks that marked the report
  };
  const Case cases[] = {
      {"every two seconds", true, 2, {2, 4, 6}},
      {"every three seconds", true, 3, {3, 6}},
      {"period 0", true, 0, {}},
      {"without SRTP", false, 2, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Rig g;
    ASSERT_NE(g.s, nullptr);
    startchannel_param_t r = g.rec(0, TULO_MEDIA_VIDEO);
    if (k.srtp) {
      g.s->ses_db.bl_srtp = 1;  // as tuMain sets it for a configuration with SRTP
      r.srtp_rcv = {0, 1, 1, 1, 1, 0, 0, 0, 0};
      r.srtp_snd = {0, 1, 1, 1, 1, 0, 0, 1, 0};
    }
    r.srtp_roc_req = k.roc;
    ASSERT_EQ(g.start(r), 1);
    tulo_media_t* m = g.media(0);
    EXPECT_EQ(m->bl_srtp, k.srtp ? 1u : 0u);
    std::vector<uint32_t> marked;
    for (uint32_t tick = 1; tick <= 6; tick++) {
      m->snd.bl_roc_send = 0;  // the next report clears it
      // Called by hand, one call for each second, so six seconds pass without waiting.
      media_tick(m);
      if (m->snd.bl_roc_send != 0) marked.push_back(tick);
    }
    EXPECT_EQ(marked, k.want);
    EXPECT_EQ(g.stop(0, TULO_MEDIA_VIDEO, TULO_FLG_SND), 1);
  }
}

// A shaping sender's ring keeps the buffer time plus 1 s, at most 11 s; its
// frame table is sized from the same time.
TEST(StartChannelHandler, RingTimeOfAShapingSender) {
  struct Case {
    // ring_ms is the buffer time plus 1000, cut at 11000: 9000 gives 10000, while 10500 would give
    // 11500 and is held at 11000. The logged frame count is the frames in that time plus 30: 2000
    // ms at 33333 us are 60 frames, so 90.
    uint32_t buftime_ms, ring_ms;
    const char* line;
  };
  const Case cases[] = {
      {1000, 2000, "frm_num [90] for ringbuf info. buftime[2000], frame_intval[33333]"},
      {9000, 10000, "frm_num [330] for ringbuf info. buftime[10000], frame_intval[33333]"},
      {10000, 11000, "frm_num [360] for ringbuf info. buftime[11000], frame_intval[33333]"},
      {10500, 11000, "frm_num [360] for ringbuf info. buftime[11000], frame_intval[33333]"},
      {11000, 11000, "frm_num [360] for ringbuf info. buftime[11000], frame_intval[33333]"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.buftime_ms);
    Rig g;
    ASSERT_NE(g.s, nullptr);
    DblogCapture log;
    startchannel_param_t r = g.rec(0, TULO_MEDIA_VIDEO);
    r.qosconf[Q_SHP] = 1;
    r.buftime = k.buftime_ms;
    ASSERT_EQ(g.start(r), 1);
    tulo_media_t* m = g.media(0);
    // The limit applies to the ring alone. The media keeps the buffer time it was given,
    // 10,500,000 us in the fourth row.
    EXPECT_EQ(m->snd.buftime_us, k.buftime_ms * 1000u);
    ASSERT_NE(media_snd_ring(m), nullptr);
    EXPECT_EQ(media_snd_ring(m)->buftime_ms, k.ring_ms);
    EXPECT_TRUE(log.has(k.line)) << k.line;
    EXPECT_EQ(g.stop(0, TULO_MEDIA_VIDEO, TULO_FLG_SND), 1);
  }
}

TEST(StartChannelHandler, BufferTimeSetters) {
  Rig g({{0, TULO_MEDIA_VIDEO}}, TULO_FLG_SND | TULO_FLG_RCV);
  ASSERT_NE(g.s, nullptr);
  tulo_media_t* m = g.media(0);
  // The setters read the class and the frame interval through these codec entries. Local ones are
  // attached in place of a start, so they have to be detached again before the function returns.
  tulo_codec_snd_t cs{};
  tulo_codec_rcv_t cr{};
  cs.f_range_id = 2;
  cs.frame_intval = 66666;
  cr.f_range_id = 3;
  cr.frame_intval = 100000;
  m->synccod_snd = &cs;
  m->synccod_rcv = &cr;
  EXPECT_EQ(startchannel_param_set_buftime_snd(m, 0), 1);
  EXPECT_EQ(m->snd.buftime_us, 220000u) << "class 2 default";
  // Two frame intervals, 133,332 us. The buffer time is not part of it while sync is off.
  EXPECT_EQ(m->snd.p_ireq_prm->psfb_intval_offset_us, 2u * 66666u);
  EXPECT_EQ(startchannel_param_set_buftime_snd(m, 49), -1);
  EXPECT_EQ(startchannel_param_set_buftime_snd(m, 11001), -1);
  EXPECT_EQ(m->snd.buftime_us, 220000u) << "a refused value changes nothing";
  m->qos[Q_SYC] = 1;
  EXPECT_EQ(startchannel_param_set_buftime_snd(m, 11000), 1);
  // With sync on, the buffer time is added: 11,000,000 + 133,332 = 11,133,332 us.
  EXPECT_EQ(m->snd.p_ireq_prm->psfb_intval_offset_us, 11000000u + 2u * 66666u);

  m->rcv.reorder_delay_ms = 30;
  m->rcv.n_dst = 2;
  EXPECT_EQ(startchannel_param_set_buftime_rcv(m, 0, 100), 1);
  // 0 asks for the class default; taking the 30 ms reorder delay off 350 leaves 320 for class 3.
  // The second destination gets its 100 ms without the delay.
  EXPECT_EQ(m->rcv.rcv_buftime_ms[0], 350u) << "class 3 default plus the reorder delay";
  EXPECT_EQ(m->rcv.rcv_buftime_ms[1], 100u);
  EXPECT_EQ(m->rcv.p_ireq_prm->multiplier, 6u);
  EXPECT_EQ(startchannel_param_set_buftime_rcv(m, 11001, 100), -1);
  // Unlike the send setter, which leaves its value alone on a refusal, this one returns -1 and
  // still stores the limited value. A caller cannot take -1 to mean that nothing changed.
  EXPECT_EQ(m->rcv.rcv_buftime_ms[0], 11000u) << "clamped and stored";
  EXPECT_EQ(startchannel_param_set_buftime_rcv(m, 20, 10), -1);
  EXPECT_EQ(m->rcv.rcv_buftime_ms[0], 50u);
  EXPECT_EQ(startchannel_param_set_buftime_rcv(m, 200, 200), -1) << "extra fast must be below";
  // Both entries are locals of this test, so the media must let go of them before the rig ends the
  // session. The checks above are EXPECTs, so a failed one does not skip this.
  m->synccod_snd = nullptr;
  m->synccod_rcv = nullptr;
}

TEST(StartChannelHandler, PayloadTypeAndClockTable) {
  struct Case {
    uint32_t codec;
    uint8_t pt;
    uint32_t clock;
  };
  for (const Case& k : {Case{19, 105, 90000}, Case{11, 98, 48000}, Case{21, 100, 8000}, Case{0, 0, 0},
                        Case{9, 18, 8000}, Case{27, 106, 90000}}) {
    // Both start at 1, so the zeros expected for codec 0 must have been written by the call and
    // cannot be left over.
    uint8_t pt = 1;
    uint32_t clock = 1;
    EXPECT_EQ(tulo_media_codec_pt(k.codec, &pt, &clock), 1);
    EXPECT_EQ(pt, k.pt) << k.codec;
    EXPECT_EQ(clock, k.clock) << k.codec;
  }
  uint8_t pt = 1;
  // 28 is the first value past the table, the same one the start handler refuses. The payload type
  // is still cleared to 0 on this refusal, and the call is made with no place for the clock.
  EXPECT_EQ(tulo_media_codec_pt(28, &pt, nullptr), -1);
  EXPECT_EQ(pt, 0);
}

}  // namespace
