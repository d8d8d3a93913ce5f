#include "tulo/media/send/rtp_data_del.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/dblog_capture.h"
#include "support/msg_tasks.h"
#include "support/tshark.h"
#include "support/send_rig.h"
#include "tulo/control/tulo_msgid.h"
#include "tulo/media/buf/ringbuf.h"
#include "tulo/media/fec/fec_enc.h"
#include "tulo/media/send/rtp_data_send.h"
#include "tulo/media/send/shaper.h"
#include "tulo/media/send/shaper_send_loop.h"
#include "tulo/rtp/rtcp_session.h"
#include "tulo/rtp/rtphdr.h"

namespace {

using testsupport::sendrig::Opts;
using testsupport::sendrig::Rig;

struct ClockGuard {
  ~ClockGuard() { tulo_clock_test_reset(); }
};

// One shaper pass with tokens for everything queued.
void send_all(Rig& r) {
  r.shp()->tokens = static_cast<int32_t>(r.shp()->plc_bktsize);
  tmv_get(&r.shp()->lastsnd);
  shaper_media_send_loop(r.m());
}

void del(Rig& r, uint32_t force) {
  media_snd_lock g(r.m());
  rtp_data_del_old_data(r.m(), force);
}

// The session's part when the IDR picture arrives.
void idr_arrived(Rig& r) {
  r.m()->snd.bl_wait_idr = 0;
  r.m()->snd.bl_drop_p = 0;
}

TEST(RtpDataDel, UnsentFramesAreRemovedAndTheNextPacketTakesTheirFirstNumber) {
  DblogCapture cap;  // also keeps the log lines off the test output
  Rig r;
  ASSERT_TRUE(r.ok());
  r.send(99, 900, 1, 500);
  send_all(r);
  r.frame(100, 1800, 10, 500, nullptr);
  r.frame(110, 2700, 10, 500, nullptr);
  del(r, 0);
  EXPECT_EQ(r.unsent(), 0u);
  EXPECT_EQ(shaper_get_addbyte(r.shp()), 0u);
  EXPECT_EQ(r.m()->p_rtcp_s->del_pkt_num, 20u);
  EXPECT_EQ(r.m()->p_rtcp_s->del_frm_num, 2u);
  EXPECT_EQ(r.m()->p_rtcp_s->ts_first_del, 1800u);
  EXPECT_EQ(r.m()->snd.bl_drop_p, 1u);
  EXPECT_EQ(r.send(500, 3600, 1, 500), 1);  // dropped until the IDR picture
  EXPECT_EQ(r.unsent(), 0u);
  idr_arrived(r);
  r.send(501, 4500, 1, 500);
  send_all(r);
  EXPECT_EQ(r.wire.rtp_seqs(), (std::vector<uint16_t>{99, 100}));
}

TEST(RtpDataDel, FrameAlreadyBegunIsLeftAlone) {
  DblogCapture cap;  // also keeps the log lines off the test output
  Rig r;
  ASSERT_TRUE(r.ok());
  r.frame(1, 900, 6, 500, nullptr);
  {
    media_snd_lock g(r.m());
    uint32_t need = 0;
    ASSERT_EQ(rtp_data_send_from_ringbuf(r.m(), RTP_DATA_NO_LIMIT, &need, nullptr, 0), 1);
  }
  del(r, 0);
  EXPECT_EQ(r.unsent(), 5u * 500);
  EXPECT_EQ(media_snd_state(r.m())->bl_renumber, 0u);
  EXPECT_EQ(r.m()->p_rtcp_s->del_pkt_num, 0u);
  EXPECT_EQ(r.m()->snd.p_sender->pending_events(r.m()->media_id) & RTP_DATA_EV_IDR_REQ, 0u);
}

// On a media with a FEC encoder a deletion that renumbers marks the
// sequence discontinuity in the encoder, so its next block starts over; a
// pass that deletes nothing leaves the encoder alone.
TEST(RtpDataDel, RenumberingMarksTheFecEncoderDiscontinuity) {
  struct Case {
    const char* what;
    bool begun;  // the only frame has started to leave
    bool want;
  };
  const Case cases[] = {
      {"two unsent frames deleted", false, true},
      {"begun frame left alone", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DblogCapture cap;  // also keeps the log lines off the test output
    Rig r;
    ASSERT_TRUE(r.ok());
    if (c.begun) {
      r.frame(1, 900, 6, 500, nullptr);
      media_snd_lock g(r.m());
      uint32_t need = 0;
      ASSERT_EQ(rtp_data_send_from_ringbuf(r.m(), RTP_DATA_NO_LIMIT, &need, nullptr, 0), 1);
    } else {
      r.send(99, 900, 1, 500);
      send_all(r);
      r.frame(100, 1800, 10, 500, nullptr);
      r.frame(110, 2700, 10, 500, nullptr);
    }
    // The encoder is hung on only now: the packets above took the plain path.
    auto enc = std::make_unique<fec_enc_t>();
    r.m()->snd.p_fecenc = tulo_obj_t{enc.get(), sizeof(fec_enc_t)};
    del(r, 0);
    r.m()->snd.p_fecenc = tulo_obj_t{nullptr, 0};
    EXPECT_EQ(media_snd_state(r.m())->bl_renumber != 0, c.want);
    EXPECT_EQ(enc->discont.load(), c.want);
  }
}

// A renumbered original of the MARTEN format: the outer header, and the
// original's own header 24 bytes in, numbered `inner`.
int32_t send_marten(Rig& r, uint16_t seq, uint16_t inner, uint32_t ts, uint32_t marker) {
  auto p = Rig::packet(seq, ts, marker, 300);
  rtphdr_set(p.data() + 24, 0, 0, marker, 96, inner, ts, testsupport::chanrig::kOwnSsrc);
  tmv now;
  tmv_get(&now);
  media_snd_lock g(r.m());
  return rtp_data_send(r.m(), {.pkt = p.data(), .size = static_cast<uint32_t>(p.size()), .frm_time = &now});
}

// In the MARTEN format the original headers are numbered on as well: after
// the deletion the next original carries the inner number of the first
// deleted packet, as the next packet carries its outer one.
TEST(RtpDataDel, MartenDeletionRenumbersTheOriginalHeadersToo) {
  DblogCapture cap;  // also keeps the log lines off the test output
  Opts o;
  o.marten = 1;
  Rig r(o);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(send_marten(r, 99, 1099, 900, 1), 1);
  send_all(r);
  for (uint16_t i = 0; i < 10; i++) ASSERT_EQ(send_marten(r, 100 + i, 1100 + i, 1800, i == 9), 1);
  for (uint16_t i = 0; i < 10; i++) ASSERT_EQ(send_marten(r, 110 + i, 1110 + i, 2700, i == 9), 1);
  auto enc = std::make_unique<fec_enc_t>();
  r.m()->snd.p_fecenc = tulo_obj_t{enc.get(), sizeof(fec_enc_t)};
  del(r, 0);
  r.m()->snd.p_fecenc = tulo_obj_t{nullptr, 0};
  EXPECT_EQ(r.m()->p_rtcp_s->del_pkt_num, 20u);
  EXPECT_EQ(media_snd_state(r.m())->bl_renumber, 1u);
  EXPECT_EQ(media_snd_state(r.m())->renumber_outer_seq, 100u);
  EXPECT_EQ(media_snd_state(r.m())->bl_keep_renumber, 1u);
  EXPECT_EQ(media_snd_state(r.m())->renumber_seq, 1100u);
  EXPECT_TRUE(enc->discont.load());
  EXPECT_TRUE(cap.has("renumbering . bl_fec_marten_fx 1, latest_seq 100, latest_media_seq 1100"));
}

// The IDR request is left to the media's tick, which sends it to the main
// task (0x4000f, kind 2) once and outside the send mutex.
TEST(RtpDataDel, IdrRequestReachesTheMainTaskAtTheTick) {
  DblogCapture cap;  // also keeps the log lines off the test output
  test_msg_tasks t;
  ASSERT_TRUE(t.ok());
  Rig r;
  ASSERT_TRUE(r.ok());
  r.ctr.msg_api = t.api[tulo_base];
  r.send(99, 900, 1, 500);
  send_all(r);
  r.frame(100, 1800, 4, 500, nullptr);
  del(r, 0);
  EXPECT_TRUE(t.nothing_queued(kiv_cnf)) << "not from inside the deletion";
  EXPECT_EQ(rtp_data_snd_tick(r.m()) & RTP_DATA_EV_IDR_REQ, RTP_DATA_EV_IDR_REQ);
  const test_msg_tasks::msg m = t.recv(kiv_cnf);
  ASSERT_EQ(m.result, 1);
  EXPECT_EQ(m.msgid, TUMSGID_TULOCNF_IFRAME_REQ);
  test_payload want(sizeof(tulo_iframe_req_msg_t));
  want.hdr(tulo_media_index(testsupport::chanrig::kMediaWord), TULO_MEDIA_VIDEO, 0, 0xFF).u32(4, 2).u32(8, 0);
  EXPECT_EQ(want.diff(m.payload), "");
  EXPECT_EQ(rtp_data_snd_tick(r.m()), 0u);
  EXPECT_TRUE(t.nothing_queued(kiv_cnf)) << "one request only";
}

TEST(RtpDataDel, IdrRequestsComeAtMostEvery301ms) {
  DblogCapture cap;  // also keeps the log lines off the test output
  ClockGuard cg;
  tulo_clock_test_freeze();  // only the shifts move the clock between the steps
  Rig r;
  ASSERT_TRUE(r.ok());
  struct Step {
    const char* name;
    int64_t shift_us;
    bool wait_cleared;
    bool request;
  } steps[] = {{"first deletion", 0, true, true},
               {"still waiting for the picture", 1000, false, false},
               {"300 ms after the request", 299000, true, false},
               {"301 ms after the request", 1000, true, true}};
  uint16_t seq = 1;
  uint32_t ts = 900;
  for (const auto& s : steps) {
    tulo_clock_test_shift(s.shift_us);
    if (s.wait_cleared) r.m()->snd.bl_wait_idr = 0;
    r.m()->snd.bl_drop_p = 0;
    r.frame(seq, ts, 4, 400, nullptr);
    seq = static_cast<uint16_t>(seq + 4);
    ts += 900;
    (void)r.m()->snd.p_sender->take_events(r.m()->media_id);  // none left from the case before
    del(r, 0);
    EXPECT_EQ((r.m()->snd.p_sender->pending_events(r.m()->media_id) & RTP_DATA_EV_IDR_REQ) != 0, s.request) << s.name;
  }
  EXPECT_EQ(cap.count("don't request IDR picture because waiting it now."), 1u);
}

TEST(RtpDataDel, AudioIsRenumberedWithoutIdrRequestOrDropping) {
  DblogCapture cap;  // also keeps the log lines off the test output
  Opts o;
  o.media_type = TULO_MEDIA_AUDIO;
  Rig r(o);
  ASSERT_TRUE(r.ok());
  r.frame(10, 960, 1, 100, nullptr);
  r.frame(11, 1920, 1, 100, nullptr);
  del(r, 0);
  EXPECT_EQ(media_snd_state(r.m())->bl_renumber, 1u);
  EXPECT_EQ(media_snd_state(r.m())->renumber_outer_seq, 11u);  // a one-packet frame at the head counts as begun
  EXPECT_EQ(r.m()->p_rtcp_s->del_pkt_num, 1u);
  EXPECT_EQ(r.m()->snd.bl_drop_p, 0u);
  EXPECT_EQ(r.m()->snd.p_sender->pending_events(r.m()->media_id) & RTP_DATA_EV_IDR_REQ, 0u);
}

TEST(RtpDataDel, ForcedModeCompletesTheBegunFrameAndDropsRetransmissions) {
  DblogCapture cap;  // also keeps the log lines off the test output
  Rig r;
  ASSERT_TRUE(r.ok());
  r.frame(1, 900, 4, 500, nullptr);
  {
    media_snd_lock g(r.m());
    uint32_t need = 0;
    ASSERT_EQ(rtp_data_send_from_ringbuf(r.m(), RTP_DATA_NO_LIMIT, &need, nullptr, 0), 1);
    tmv now;
    tmv_get(&now);
    ASSERT_EQ(ringbuf_put_resend_entry(r.ring(), ringbuf_search_seq(r.ring(), 1), 1, &now, 1), 1);
  }
  r.frame(5, 1800, 4, 500, nullptr);
  del(r, 1);
  EXPECT_EQ(r.unsent(), 0u);
  EXPECT_EQ(r.wire.rtp_count(), 1u);
  EXPECT_TRUE(cap.has("delbyte 2000, from media ts 1800, delpkt 4, delfrm 1, set_sntbyte 1500, del_retry_byte 500"));
  EXPECT_EQ(media_snd_state(r.m())->renumber_outer_seq, 5u);
}

// A packet protected on a busy socket and then deleted keeps its number:
// the renumbered stream continues after it, so no SRTP index is used twice.
TEST(RtpDataDel, SrtpRenumberingSkipsANumberThatReachedProtect) {
  DblogCapture cap;  // also keeps the log lines off the test output
  Opts o;
  o.srtp[0] = 1, o.srtp[1] = 2, o.srtp[2] = 1, o.srtp[3] = 2;
  Rig r(o);
  ASSERT_TRUE(r.ok());
  ASSERT_GT(r.m()->srtp_addlen, 0u);
  r.send(1, 900, 1, 300);
  send_all(r);
  r.frame(2, 1800, 4, 300, nullptr);
  r.wire.fail_errno = EAGAIN;
  r.wire.fail_next = 2;  // the channel retries once
  {
    media_snd_lock g(r.m());
    uint32_t need = 0;
    ASSERT_EQ(rtp_data_send_from_ringbuf(r.m(), RTP_DATA_NO_LIMIT, &need, nullptr, 0), -4);
  }
  EXPECT_EQ(media_snd_state(r.m())->srtp_seq_hi, 2u);
  del(r, 0);
  EXPECT_EQ(r.m()->p_rtcp_s->del_pkt_num, 4u);
  EXPECT_EQ(media_snd_state(r.m())->renumber_outer_seq, 3u);
  idr_arrived(r);
  r.send(300, 2700, 1, 300);
  send_all(r);
  EXPECT_EQ(r.wire.rtp_seqs(), (std::vector<uint16_t>{1, 3}));
}

// Sequence numbers on the wire stay continuous across a deletion: tshark
// reads them from a capture of what the peer received.
TEST(RtpDataDel, CaptureShowsContinuousSequenceNumbers) {
  DblogCapture cap;  // also keeps the log lines off the test output
  if (!testsupport::have_tools({"tshark"})) GTEST_SKIP() << "tshark not available";
  Opts o;
  o.real_wire = 1;
  Rig r(o);
  ASSERT_TRUE(r.ok());
  r.frame(0, 900, 5, 300, nullptr);
  send_all(r);
  r.frame(5, 1800, 10, 300, nullptr);
  del(r, 0);
  idr_arrived(r);
  r.frame(200, 2700, 5, 300, nullptr);
  send_all(r);
  std::vector<std::vector<uint8_t>> got;
  for (int i = 0; i < 10; i++) {
    auto d = r.peer_rtp.recv(1000);
    if (d.empty()) break;
    got.push_back(d);
  }
  ASSERT_EQ(got.size(), 10u);
  std::string pcap = testsupport::temp_path("renumber.pcap");
  ASSERT_TRUE(testsupport::write_udp_pcap(pcap, 40000, 40002, got));
  auto rows = testsupport::tshark_rows(testsupport::tshark_run(pcap, "-d udp.port==40002,rtp -T fields -e rtp.seq"));
  ASSERT_EQ(rows.size(), 10u);
  for (size_t i = 0; i < rows.size(); i++) EXPECT_EQ(rows[i], std::to_string(i));
  std::remove(pcap.c_str());
}

}  // namespace
