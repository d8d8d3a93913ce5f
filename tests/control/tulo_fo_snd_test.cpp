/*
 * Covers the messages the base task sends to the main, encoder and decoder tasks. A table couples
 * each sender call with the id, destination and bytes expected, and table.check runs it with
 * tulo_base as the sender. Setting the encoder rate also raises an event to a host callback, which
 * is recorded and examined after the table has run. Separate tests cover the clipping of the
 * packet size and the calls that must fail without queuing anything.
 */
#include "tulo/control/tulo_fo_snd.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <functional>
#include <string>
#include <vector>

#include "support/msg_tasks.h"
#include "support/sock_addr.h"

using ::testing::HasSubstr;

namespace tulo_fo_snd_test {
namespace {

constexpr uint16_t MW = 0x0100;  // video, media index 0
constexpr uint8_t SID = 2;

// Starts with a media value of 0xEE, so the 0 expected later proves that the callback stored it.
struct RateEvent {
  int calls = 0;
  uint32_t id = 0, len = 0, rate = 0;
  uint8_t media = 0xEE;
};
int32_t record_rate(void* user, uint32_t id, void* data, uint32_t len, uint8_t media) {
  auto* e = static_cast<RateEvent*>(user);
  e->calls++;
  e->id = id;
  e->len = len;
  // Copies only a payload of exactly four bytes. Anything else leaves rate at 0, and the later
  // comparison with 750000 fails instead of reading past the data.
  if (data != nullptr && len == 4) memcpy(&e->rate, data, 4);
  e->media = media;
  return 1;
}

// Sends through the base task's endpoint and reads each message back at its
// destination: id, source, destination, size and every payload byte.
TEST(BaseSenders, RoundTripOfEveryPayload) {
  test_msg_tasks t;
  ASSERT_TRUE(t.ok());
  RateEvent ev;

  tulo_ack_startchannel_msg_t ack_start{{0, 1, 0, 0xFF}, 1, static_cast<int32_t>(-1), 3};
  tulo_ack_stopchannel_msg_t ack_stop{{0, 1, 0, 0xFF}, 2, 1, 0, 11, 12, 13, 14, 2};
  tulo_ack_sndrcvinfo_msg_t info{};
  info.cmn = {0, 1, 0, 0xFF};
  // The nine counters are numbered in field order, so the expected offset is four times the value:
  // retx_rate is 7 and sits at offset 28.
  info.rtt = 1;
  info.lpkts = 2;
  info.rpkts = 3;
  info.pkts = 4;
  info.dpkts = 5;
  info.srate = 6;
  info.retx_rate = 7;
  info.parity_rate = 8;
  info.rrate = 9;
  info.snd_fps = 29.97;
  info.rcv_fps = 30.0;
  info.snd_loss_a = 0.25;
  info.snd_loss_b = 0.5;
  info.ret = -1;
  info.state = 2;
  for (int i = 0; i < 32; i++) info.rr_info[i] = static_cast<uint8_t>(0x80 + i);
  test_payload info_want(112);
  // The four doubles occupy offsets 40 to 71, ret and state follow at 72 and 76, and the 32 info
  // bytes begin at 80, which adds up to 112.
  info_want.hdr(0, 1, 0, 0xFF).u32(4, 1).u32(8, 2).u32(12, 3).u32(16, 4).u32(20, 5).u32(24, 6).u32(28, 7);
  info_want.u32(32, 8).u32(36, 9).f64(40, 29.97).f64(48, 30.0).f64(56, 0.25).f64(64, 0.5).u32(72, 0xFFFFFFFF);
  info_want.u32(76, 2).raw(80, info.rr_info, 32);
  tulo_result_msg_t ack_rate{{0, 1, 0, 0xFF}, 1};

  tulo_dec_handler_msg_t frame{};
  frame.cmn = {0, 1, 0, 0};
  // Starting at 1 keeps the frame bytes nonzero, so a byte that was not copied cannot pass for a
  // zero.
  for (int i = 0; i < 36; i++) frame.data[i] = static_cast<uint8_t>(i + 1);
  tulo_dec_handler_msg_t audio_frame = frame;
  audio_frame.cmn = {1, 0, 0, 0xFF};  // audio needs no decoder id
  tulo_fec_info_t fec{20000, 7, 0.125, 1, 150000};
  // The address should arrive as text and the port as the plain number 5004, not in the network
  // byte order that a sockaddr holds.
  const sockaddr_in a4 = test_v4("192.0.2.7", 5004);
  const sockaddr_in6 a6 = test_v6("2001:db8::1", 6000);

  test_send_table table;

  // This acknowledgement has no media header and carries its result at offset 0. ACK_FIN does have
  // one, filled with 0xFF, so its result moves to offset 4.
  table.add("ACK_INIT", [](auto* a) { return tulo_fo_snd_ack_init(a, 1); }, 0x20004, 0,
      std::move(test_payload(8).u32(0, 1)));
  table.add("ACK_INIT failed", [](auto* a) { return tulo_fo_snd_ack_init(a, -1); }, 0x20004, 0,
      std::move(test_payload(8).u32(0, 0xFFFFFFFF)));
  table.add("ACK_FIN", [](auto* a) { return tulo_fo_snd_ack_fin(a, 1); }, 0x20007, 0,
      std::move(test_payload(8).hdr(0xFF, 0xFF, 0xFF, 0xFF).u32(4, 1)));
  table.add("ACK_STARTCHANNEL", [&](auto* a) { return tulo_fo_snd_ack_startchannel(a, &ack_start); }, 0x20005, 0,
      std::move(test_payload(16).hdr(0, 1, 0, 0xFF).u32(4, 1).u32(8, 0xFFFFFFFF).u32(12, 3)));
  // The third number after the header is 0 and belongs at offset 12, which is why the expected
  // bytes skip from 8 to 16.
  table.add("ACK_STOPCHANNEL", [&](auto* a) { return tulo_fo_snd_ack_stopchannel(a, &ack_stop); }, 0x20006, 0,
      std::move(test_payload(36).hdr(0, 1, 0, 0xFF).u32(4, 2).u32(8, 1).u32(16, 11).u32(20, 12).u32(24, 13).u32(
          28, 14).u32(32, 2)));
  table.add("ACK_SNDRCVINFO", [&](auto* a) { return tulo_fo_snd_ack_sndrcvinfo(a, &info); }, 0x20002, 0, info_want);
  table.add("ACK_SETMAXMINRATE", [&](auto* a) { return tulo_fo_snd_ack_setmaxminrate(a, &ack_rate); }, 0x20008, 0,
      std::move(test_payload(8).hdr(0, 1, 0, 0xFF).u32(4, 1)));
  table.add("ACK_MCU_TABLE", [](auto* a) { return tulo_fo_snd_ack_mcu_table(a, MW, -1); }, 0x20003, 0,
      std::move(test_payload(8).hdr(0, 1, 0xFF, 0xFF).u32(4, 0xFFFFFFFF)));
  // The packet size 1100 is below the limit of 1200 and passes unchanged; the limit itself is not
  // sent. The new rate goes both into the message and to record_rate.
  table.add(
      "SET_ENCRATE", [&](auto* a) { return tulo_fo_set_encrate(a, MW, SID, 750000, 1100, 1200, record_rate, &ev); },
      0x20001, 0, std::move(test_payload(12).hdr(0, 1, 0xFF, SID).u32(4, 750000).u32(8, 1100)));
  table.add("ERR_CHANNEL", [](auto* a) { return tulo_fo_snd_err_channel(a, MW, 0); }, 0x20009, 0,
      std::move(test_payload(12).hdr(0, 1, 0, 0xFF)));
  table.add("PKT_LOSS", [](auto* a) { return tulo_fo_snd_pkt_loss(a, MW, 0, 17); }, 0x2000a, 0,
      std::move(test_payload(12).hdr(0, 1, 0, 0xFF).u32(4, 17)));
  // The id 0x4000f also belongs to the R_BUFTIME message that the main task sends to task 3. An id
  // is therefore not unique by itself, and the receiving task has to be taken into account.
  table.add("IFRAME_REQ notice", [](auto* a) { return tulo_fo_snd_iframe_req(a, MW, 0, 4, 5); }, 0x4000f, 0,
      std::move(test_payload(12).hdr(0, 1, 0, 0xFF).u32(4, 4).u32(8, 5)));
  // The 268 bytes are the header, a 256-byte text field, the port at 260 and the last argument at
  // 264.
  table.add("RMT_ADDR_CHANGED v4",
      [&](auto* a) { return tulo_fo_snd_rmt_addr_changed(a, MW, 0, reinterpret_cast<const sockaddr*>(&a4), 1); },
      0x40010, 0, std::move(test_payload(268).hdr(0, 1, 0, 0xFF).text(4, "192.0.2.7").u32(260, 5004).u32(264, 1)));
  table.add("RMT_ADDR_CHANGED v6",
      [&](auto* a) { return tulo_fo_snd_rmt_addr_changed(a, MW, 0, reinterpret_cast<const sockaddr*>(&a6), 0); },
      0x40010, 0, std::move(test_payload(268).hdr(0, 1, 0, 0xFF).text(4, "2001:db8::1").u32(260, 6000)));
  table.add("LOW_TRANS_RATE", [](auto* a) { return tulo_fo_snd_low_trans_rate(a, MW, 0); }, 0x40011, 0,
      std::move(test_payload(4).hdr(0, 1, 0, 0xFF)));
  table.add("INC_TRANS_RATE", [](auto* a) { return tulo_fo_snd_inc_trans_rate(a, MW, 0); }, 0x40012, 0,
      std::move(test_payload(4).hdr(0, 1, 0, 0xFF)));
  // The media type in the header selects the id: video gives 0x30001 and audio 0x30002, both for
  // the decoder task, 9.
  table.add("VIDEO_FRAME", [&](auto* a) { return tulo_fo_set_dec_handler(a, &frame); }, 0x30001, 9,
      std::move(test_payload(40).hdr(0, 1, 0, 0).raw(4, frame.data, 36)));
  table.add("AUDIO_FRAME", [&](auto* a) { return tulo_fo_set_dec_handler(a, &audio_frame); }, 0x30002, 9,
      std::move(test_payload(40).hdr(1, 0, 0, 0xFF).raw(4, frame.data, 36)));
  table.add("ENC_CNT_RTPTS_REQ", [](auto* a) { return tulo_fo_req_enc_cnt_rtpts(a, MW, SID); }, 0x30005, 5,
      std::move(test_payload(12).hdr(0, 1, 0xFF, SID)));
  table.add("DEC_SET_VALUE", [](auto* a) { return tulo_fo_set_dec_value(a, MW, SID, 42); }, 0x30006, 9,
      std::move(test_payload(12).hdr(0, 1, 0xFF, SID).u32(4, 42)));
  table.add("SET_SSRC", [](auto* a) { return tulo_fo_set_ssrc(a, MW, SID, 0xDEADBEEF); }, 0x30007, 5,
      std::move(test_payload(8).hdr(0, 1, 0xFF, SID).u32(4, 0xDEADBEEF)));
  // The values begin at offset 8, leaving offset 4 unset, and the double lands on the eight-byte
  // boundary at 16.
  table.add("SET_FEC_INFO", [&](auto* a) { return tulo_fo_set_fec_info(a, MW, SID, &fec); }, 0x3000c, 5,
      std::move(
          test_payload(32).hdr(0, 1, 0xFF, SID).u32(8, 20000).u32(12, 7).f64(16, 0.125).u32(24, 1).u32(28, 150000)));
  table.add("USE_ONLY_IDR_PIC", [](auto* a) { return tulo_fo_snd_use_only_idr_pic(a, MW, SID, 1); }, 0x3000d, 5,
      std::move(test_payload(8).hdr(0, 1, 0xFF, SID).u32(4, 1)));
  table.add("CNAME_CHANGED", [](auto* a) { return tulo_fo_snd_cname_changed(a, MW, SID); }, 0xf000f00c, 9,
      std::move(test_payload(12).hdr(0, 1, 0xFF, SID)));

  table.check(t, tulo_base);
  // Reliable only once table.check has made the calls; just one row passes ev.
  EXPECT_EQ(ev.calls, 1);
  EXPECT_EQ(ev.id, 8u) << "new encoder rate raised to the host";
  EXPECT_EQ(ev.len, 4u);
  EXPECT_EQ(ev.rate, 750000u);
  EXPECT_EQ(ev.media, 0);
}

// A size above the limit is cut to it and logged: 1500 becomes 1200. An equal or smaller size
// passes silently. 0xFFFFFFFF is exempt and goes through as it is, although it is numerically
// larger than 1200.
TEST(BaseSenders, EncoderPacketSizeClipping) {
  test_msg_tasks t;
  ASSERT_TRUE(t.ok());
  struct Case {
    uint32_t pktsize, max, sent;
    bool logged;
  } cases[] = {
      {1500, 1200, 1200, true},
      {1200, 1200, 1200, false},
      {1000, 1200, 1000, false},
      {0xFFFFFFFF, 1200, 0xFFFFFFFF, false},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    // A null callback is accepted here: the message is still sent and the call returns 1.
    ASSERT_EQ(tulo_fo_set_encrate(t.api[tulo_base], MW, SID, 1000000, c.pktsize, c.max, nullptr, nullptr), 1);
    std::string err = testing::internal::GetCapturedStderr();
    // Receiving inside the loop empties the queue, so the next round reads its own message.
    auto m = t.recv(kiv_cnf);
    ASSERT_EQ(m.size, 12u);
    uint32_t sent;
    memcpy(&sent, m.payload.data() + 8, 4);
    EXPECT_EQ(sent, c.sent) << c.pktsize;
    if (c.logged) {
      // The numbers in the expected text are fixed, so a further logged case would need its own
      // text. The V and the 2 come from MW and SID.
      EXPECT_THAT(err, HasSubstr("tulo_fo_set_encrate[V][2]: pktsize:1500 > max_pktsize:1200: -> set max_pktsize"));
    } else {
      EXPECT_THAT(err, ::testing::Not(HasSubstr("tulo_fo_set_encrate"))) << c.pktsize;
    }
  }
}

TEST(BaseSenders, Refusals) {
  test_msg_tasks t;
  ASSERT_TRUE(t.ok());
  // The cases reach successive checks. The last one sets both ids, so it gets past the connection
  // and codec checks and is stopped by the media type in tulo_snd_dec_handler.
  struct Case {
    const char* what;
    tusumsg_cmn_t cmn;
    const char* line;
  } cases[] = {
      {"no connection id", {0, 1, 0xFF, 0}, "tulo_fo_set_dec_handler: connect ID not set: connect_id:255"},
      {"video without decoder id", {0, 1, 0, 0xFF}, "tulo_fo_set_dec_handler: codec ID not set: codec_id:255"},
      {"media type 3", {0, 3, 0, 0}, "tulo_snd_dec_handler: unsupported media type 3"},
  };
  for (const auto& c : cases) {
    tulo_dec_handler_msg_t msg{};
    msg.cmn = c.cmn;
    testing::internal::CaptureStderr();
    EXPECT_EQ(tulo_fo_set_dec_handler(t.api[tulo_base], &msg), -1) << c.what;
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(c.line)) << c.what;
  }

  // A Unix socket address is neither IPv4 nor IPv6 and so has no host text or port to report.
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_fo_snd_rmt_addr_changed(t.api[tulo_base], MW, 0, reinterpret_cast<const sockaddr*>(&un), 0), -1);
  EXPECT_EQ(tulo_fo_snd_rmt_addr_changed(t.api[tulo_base], MW, 0, nullptr, 0), -1);
  EXPECT_EQ(tulo_fo_set_fec_info(t.api[tulo_base], MW, 0, nullptr), -1);
  EXPECT_EQ(tulo_fo_set_ssrc(t.api[tulo_base], 0x0104, 0, 1), -1) << "media index 4 has no encoder task";
  EXPECT_EQ(tulo_fo_snd_ack_startchannel(t.api[tulo_base], nullptr), -1);
  testing::internal::GetCapturedStderr();
  // Looks at the three possible receivers; the base task is left out because it is the sender.
  for (uint32_t task : {kiv_cnf, tulo_1e, tulo_1d}) EXPECT_TRUE(t.nothing_queued(task)) << task;
}

}  // namespace
}  // namespace tulo_fo_snd_test
