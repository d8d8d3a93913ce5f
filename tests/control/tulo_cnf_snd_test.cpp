/*
 * Pins the byte layout, message id and destination of the messages the main task sends. The first
 * test fills a table whose rows pair a sender call with the message expected at the far end, and
 * table.check then runs the calls with kiv_cnf as the sending task and compares what arrives.
 * Addresses, sizes and times used by the rows are set up first, since the expected payloads are
 * built from them. The other two tests cover refused calls: the sender answers -1 and no message
 * may be left in a queue.
 */
#include "tulo/control/tulo_cnf_snd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/msg_tasks.h"

using ::testing::HasSubstr;

namespace {

// The high byte is the media type and the low byte the index, so 0x0100 shows up in payload
// headers as index 0, type 1, written hdr(0, 1, ...).
constexpr uint16_t MW = 0x0100;  // video, media index 0
constexpr uint8_t SID = 2;

// The media member starts at 0xEE so that the value 0 expected at the end can only come from the
// callback having run.
struct Event {
  int calls = 0;
  uint32_t id = 0, len = 0, rate = 0;
  bool data_null = false;
  uint8_t media = 0xEE;
};
// Lives at namespace scope and is not reset between uses, so a second row passing it to a sender
// would break the calls == 1 check.
Event g_ev;
// Notes whether data was null instead of keeping the pointer, which may not be valid after the
// callback returns. The result 1 is the value the senders here give for success.
int32_t record_event(void* user, uint32_t id, void* data, uint32_t len, uint8_t media) {
  auto* e = static_cast<Event*>(user);
  e->calls++;
  e->id = id;
  e->len = len;
  e->data_null = data == nullptr;
  e->media = media;
  return 1;
}

// Builds the 12-byte control payload shared by the codec start, stop and finish rows: a header
// whose connection byte is 0xFF, the codec id, and the reason at offset 8. Offset 4 is left unset.
test_payload codec_ctl(uint8_t sid, uint32_t reason = 0) {
  return std::move(test_payload(12).hdr(0, 1, 0xFF, sid).u32(8, reason));
}

// Sends through the main task's endpoint and reads each message back at its
// destination: id, source, destination, size and every payload byte.
TEST(CnfSenders, RoundTripOfEveryPayload) {
  test_msg_tasks t;
  ASSERT_TRUE(t.ok());

  uint8_t frame[4] = {1, 2, 3, 4};
  // The rows expect the address held in slot, which is the address of sem, so the null semaphore
  // pointer itself never enters the comparison.
  tusem_t* sem = nullptr;
  tusem_t** slot = &sem;
  const int dummy_picture = 0;
  const tmv push{12345, 678901};
  // Pointers travel as 64-bit integers inside the payload. The expected bytes are therefore the
  // addresses of these locals, not their contents, and the locals must stay alive until
  // table.check has run.
  const uint64_t frame_addr = reinterpret_cast<uintptr_t>(frame);
  const uint64_t slot_addr = reinterpret_cast<uintptr_t>(slot);
  const uint64_t pict_addr = reinterpret_cast<uintptr_t>(&dummy_picture);

  tulo_cnf_t cnf{};
  tulo_lib_main_set_default(&cnf);
  tulo_mcu_info_t mcu_info[4];
  tulo_mcu_table_t mcu_table[4];
  startchannel_param_t startch[4];
  // Must succeed before the table is built: the mcu_info, mcu_table and startch arrays have no
  // initialisers, and the rows below read element 0 of each.
  ASSERT_EQ(tulo_app_main_set_msg(&cnf, mcu_info, mcu_table, startch), 1);
  // These two edits have to come before the raw copy into startch_bytes. The STARTCHANNEL row
  // sends startch[0] itself and compares it with that snapshot, so a later change would make the
  // two differ.
  startch[0].flg_sndrcv = 1;
  startch[0].start_reason = 3;
  test_payload startch_bytes(1728);
  startch_bytes.raw(0, &startch[0], sizeof startch[0]);

  std::vector<uint8_t> pkt(1516);
  // Truncating i * 7 to a byte gives 256 different values before the pattern repeats (i = 37 gives
  // 259, stored as 3), so a copy shifted by a few bytes is noticed.
  for (size_t i = 0; i < pkt.size(); i++) pkt[i] = static_cast<uint8_t>(i * 7);

  tulo_encrate_msg_t rate{{1, 0, 0xFF, 0}, 500000, 1200};
  tulo_enc_trigger_msg_t trig{{0, 1, 2, 3, 4, 5, 6, 7}};

  test_send_table table;

  // A row holds a label, the call to make on the sending endpoint, the message id, the destination
  // task and the expected payload. Encoder messages for media index 0 go to task 5 and decoder
  // messages to task 9.
  table.add("ENC_START", [](auto* a) { return tulo_cnf_snd_enc_start(a, MW, SID); }, 0xf000f001, 5, codec_ctl(SID));
  table.add("ENC_STOP", [](auto* a) { return tulo_cnf_snd_enc_stop(a, MW, SID, 2); }, 0xf000f002, 5, codec_ctl(SID, 2));
  table.add("ENC_FIN", [](auto* a) { return tulo_cnf_snd_enc_fin(a, MW, SID); }, 0xf000f003, 5, codec_ctl(SID));
  // The forwarder takes its destination from the header inside the message: index 1 leads to task
  // 6, where index 0 leads to task 5.
  table.add("SET_ENCRATE forward", [&](auto* a) { return tulo_cnf_fwd_encrate(a, &rate); }, 0xf000f004, 6,
      std::move(test_payload(12).hdr(1, 0, 0xFF, 0).u32(4, 500000).u32(8, 1200)));
  table.add("ENC_TRIGGER", [&](auto* a) { return tulo_cnf_fwd_enc_trigger(a, &trig); }, 0xf000f005, 5,
      std::move(test_payload(8).raw(0, trig.data, 8)));
  table.add("ENC_IFRAME_REQ", [](auto* a) { return tulo_cnf_snd_iframe_req(a, MW, SID, record_event, &g_ev); },
      0xf000f006, 5, codec_ctl(SID));
  table.add("ENC_NOTICE", [](auto* a) { return tulo_cnf_snd_enc_notice(a, MW, SID); }, 0xf000f007, 5, codec_ctl(SID));
  table.add("DEC_START", [](auto* a) { return tulo_cnf_snd_dec_start(a, MW, SID); }, 0xf000f008, 9, codec_ctl(SID));
  table.add("DEC_STOP", [](auto* a) { return tulo_cnf_snd_dec_stop(a, MW, SID); }, 0xf000f009, 9, codec_ctl(SID));
  table.add("DEC_FIN", [](auto* a) { return tulo_cnf_snd_dec_fin(a, MW, SID); }, 0xf000f00a, 9, codec_ctl(SID));
  // The call takes no codec id, so that header byte carries 0xFF, the filler for an id that does
  // not apply.
  table.add("DEC_SET_VALUE", [](auto* a) { return tulo_cnf_snd_dec_value(a, MW, 0xA1B2C3D4); }, 0xf000f011, 9,
      std::move(test_payload(8).hdr(0, 1, 0xFF, 0xFF).u32(4, 0xA1B2C3D4)));
  // The 12 bytes at offset 16 are the time of sending, eight for seconds and four for
  // microseconds. They cannot be known beforehand, so any() exempts them here and the callback
  // given to table.check tests their range.
  table.add("VIDEO_ENC_CAPTURED", [&](auto* a) { return tulo_cnf_snd_video_captured(a, MW, SID, &dummy_picture); },
      0xf000f012, 5, std::move(test_payload(32).hdr(0, 1, 0xFF, SID).u64(8, pict_addr).any(16, 12)));
  // The length 7 cuts the name before "XX", which must not arrive. The payload is 4 header bytes
  // plus a 256-byte name field.
  table.add("SET_PICTURE_FILE", [](auto* a) { return tulo_cnf_snd_picture_file(a, MW, "pic.yuvXX", 7); }, 0xf000f013, 5,
      std::move(test_payload(260).hdr(0, 1, 0xFF, 0xFF).text(4, "pic.yuv")));
  table.add("SET_VIDEO_VALUE", [](auto* a) { return tulo_cnf_snd_video_value(a, MW, 77); }, 0xf000f014, 5,
      std::move(test_payload(8).hdr(0, 1, 0xFF, 0xFF).u32(4, 77)));
  // The length 1000 may exceed the four-byte frame because only the address and the number are
  // sent. The push time is split into seconds at offset 32 and microseconds at offset 40.
  table.add("CODED_DATA", [&](auto* a) { return tulo_cnf_snd_coded_data(a, MW, SID, frame, 1000, 90000, slot, &push); },
      0xf000f015, 5,
      std::move(test_payload(48)
                    .hdr(0, 1, 0xFF, SID)
                    .u64(8, frame_addr)
                    .u32(16, 1000)
                    .u32(20, 90000)
                    .u64(24, slot_addr)
                    .u64(32, 12345)
                    .u32(40, 678901)));
  // The expected bytes set no header; media index 1 is visible only in the destination, task 6.
  // The exempted time sits at offset 24 because the length comes before it.
  table.add("AUDIO_ENC_CAPTURED", [&](auto* a) { return tulo_cnf_snd_audio_captured(a, 1, frame, 480, slot); },
      0xf000f00f, 6, std::move(test_payload(48).u64(8, frame_addr).u32(16, 480).any(24, 12).u64(40, slot_addr)));
  table.add("USE_ONLY_IDR_PIC", [](auto* a) { return tulo_cnf_snd_use_only_idr_pic(a, MW, 1); }, 0xf000f016, 5,
      std::move(test_payload(8).hdr(0, 1, 0xFF, 0xFF).u32(4, 1)));
  table.add("STARTCHANNEL", [&](auto* a) { return tulo_cnf_snd_startchannel(a, &startch[0]); }, 0x40001, 3,
      startch_bytes);
  table.add("STOPCHANNEL", [](auto* a) { return tulo_cnf_snd_stopchannel(a, MW, 0, 1, 2); }, 0x40002, 3,
      std::move(test_payload(12).hdr(0, 1, 0, 0xFF).u32(4, 1).u32(8, 2)));
  table.add(
      "SETMAXMINRATE", [](auto* a) { return tulo_cnf_snd_setmaxminrate(a, MW, 0, 2000000, 64000); }, 0x40004, 3,
      std::move(test_payload(16).hdr(0, 1, 0, 0xFF).u32(4, 2000000).u32(8, 64000).u32(12, 0)));
  // The optional last argument is reduced to a flag: 7 arrives as 1 at offset 12, while the row
  // above leaves it out and expects 0.
  table.add(
      "SETMAXMINRATE_ANSWER", [](auto* a) { return tulo_cnf_snd_setmaxminrate(a, MW, 0, 2000000, 64000, 7); }, 0x40004,
      3, std::move(test_payload(16).hdr(0, 1, 0, 0xFF).u32(4, 2000000).u32(8, 64000).u32(12, 1)));
  table.add("MCU_TABLE", [&](auto* a) { return tulo_cnf_snd_mcu_table(a, &mcu_info[0]); }, 0x40005, 3,
      std::move(test_payload(6).hdr(0, 1, 0, 0).u8(4, 0xFE).u8(5, 0xFE)));
  table.add("REQ_SNDRCVINFO", [](auto* a) { return tulo_cnf_snd_req_sndrcvinfo(a, MW, 0, 3); }, 0x40006, 3,
      std::move(test_payload(12).hdr(0, 1, 0, 0xFF).u32(8, 3)));
  table.add("TOSINFO", [&](auto* a) { return tulo_cnf_snd_tosinfo(a, &mcu_table[0]); }, 0x40007, 3,
      std::move(test_payload(11).hdr(0, 1, 0, 0).u8(4, 1).u8(5, 5).u8(10, 40)));
  // The argument 7 lands in the connection byte of the header, not in a field of its own.
  table.add("PRIORITY_NODE", [](auto* a) { return tulo_cnf_snd_priority_node(a, MW, 7); }, 0x40008, 3,
      std::move(test_payload(8).hdr(0, 1, 7, 0xFF)));
  table.add("RTCP_PSFB_SND", [](auto* a) { return tulo_cnf_snd_rtcp_psfb(a, MW, 0, 2); }, 0x4000a, 3,
      std::move(test_payload(12).hdr(0, 1, 0, 0xFF).u32(4, 2).u32(8, 1)));
  table.add("START_TRANSRATE_CHK", [](auto* a) { return tulo_cnf_snd_start_transrate_chk(a, MW, 0); }, 0x4000b, 3,
      std::move(test_payload(4).hdr(0, 1, 0, 0xFF)));
  table.add("STOP_TRANSRATE_CHK", [](auto* a) { return tulo_cnf_snd_stop_transrate_chk(a, MW, 0); }, 0x4000c, 3,
      std::move(test_payload(4).hdr(0, 1, 0, 0xFF)));
  table.add("START_ARC", [](auto* a) { return tulo_cnf_snd_start_arc(a, MW, 0); }, 0x4000d, 3,
      std::move(test_payload(4).hdr(0, 1, 0, 0xFF)));
  table.add("STOP_ARC", [](auto* a) { return tulo_cnf_snd_stop_arc(a, MW, 0); }, 0x4000e, 3,
      std::move(test_payload(4).hdr(0, 1, 0, 0xFF)));
  // The -1 must keep its bit pattern, hence 0xFFFFFFFF at offset 4.
  table.add("R_BUFTIME", [](auto* a) { return tulo_cnf_snd_r_buftime(a, MW, 0, -1, 40); }, 0x4000f, 3,
      std::move(test_payload(12).hdr(0, 1, 0, 0xFF).u32(4, 0xFFFFFFFF).u32(8, 40)));
  table.add("PKTSIZE", [](auto* a) { return tulo_cnf_snd_pktsize(a, MW, 0, 1200); }, 0x40010, 3,
      std::move(test_payload(8).hdr(0, 1, 0, 0xFF).u32(4, 1200)));
  // The 1532 bytes are the 4-byte header, 1516 data bytes and three 32-bit fields: the length at
  // 1520, then the arguments 0 and 9 at 1524 and 1528.
  table.add("SEND_PKTDATA", [&](auto* a) { return tulo_cnf_snd_pktdata(a, MW, 0, pkt.data(), 1516, 0, 9); }, 0x40011, 3,
      std::move(test_payload(1532).hdr(0, 1, 0, 0).raw(4, pkt.data(), 1516).u32(1520, 1516).u32(1528, 9)));

  table.check(t, kiv_cnf, [](const test_send_table::row& c, const test_msg_tasks::msg& m) {
    if (c.msgid == TUMSGID_CNFCOD_VIDEO_ENC_CAPTURED || c.msgid == TUMSGID_CNFCOD_AUDIO_ENC_CAPTURED) {
      const size_t at = c.msgid == TUMSGID_CNFCOD_VIDEO_ENC_CAPTURED ? 16 : 24;
      tmv sent{};
      memcpy(&sent, m.payload.data() + at, sizeof sent);
      tmv now{};
      tmv_get(&now);
      // The clock is read after the message was received, so the stamp cannot lie ahead of it; the
      // five seconds below leave room for a slow run.
      EXPECT_LE(sent.sec, now.sec) << "time of sending on the library clock";
      EXPECT_GE(sent.sec, now.sec - 5);
      EXPECT_LT(sent.usec, 1000000);
    }
  });
  // Meaningful only after table.check, because adding a row merely stores the call.
  EXPECT_EQ(g_ev.calls, 1);
  EXPECT_EQ(g_ev.id, 9u) << "full-intra request raised to the host before the message";
  EXPECT_TRUE(g_ev.data_null);
  EXPECT_EQ(g_ev.len, 0u);
  EXPECT_EQ(g_ev.media, 0);
}

TEST(CnfSenders, PacketDataLimit) {
  test_msg_tasks t;
  ASSERT_TRUE(t.ok());
  std::vector<uint8_t> pkt(1517, 0xAB);
  EXPECT_EQ(tulo_cnf_snd_pktdata(t.api[kiv_cnf], MW, 0, pkt.data(), 1516, 0, 0), 1);
  // Taking the accepted packet out of the queue here is what lets the later nothing_queued checks
  // speak for the refused calls alone.
  auto m = t.recv(tulo_base);
  EXPECT_EQ(m.size, 1532u);

  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_cnf_snd_pktdata(t.api[kiv_cnf], MW, 0, pkt.data(), 1517, 0, 0), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("TUMSGID_CNFTULO_SEND_PKTDATA[V:0]: Packet size is too large! 1516 < 1517"));
  EXPECT_TRUE(t.nothing_queued(tulo_base));
  EXPECT_EQ(tulo_cnf_snd_pktdata(t.api[kiv_cnf], MW, 0, nullptr, 10, 0, 0), -1);
  EXPECT_TRUE(t.nothing_queued(tulo_base));
}

TEST(CnfSenders, Refusals) {
  test_msg_tasks t;
  ASSERT_TRUE(t.ok());
  testing::internal::CaptureStderr();
  // The name field has 256 bytes including the terminator. A length of 256 is refused, while 255
  // fits and puts its last character at index 254 behind the 4-byte header.
  std::string name(256, 'n');
  EXPECT_EQ(tulo_cnf_snd_picture_file(t.api[kiv_cnf], MW, name.c_str(), 256), -1) << "no room for the terminator";
  EXPECT_EQ(tulo_cnf_snd_picture_file(t.api[kiv_cnf], MW, name.c_str(), 255), 1);
  EXPECT_EQ(t.recv(tulo_1e).payload[4 + 254], 'n');
  // Media index 4 has no encoder task: the transport refuses the destination.
  EXPECT_EQ(tulo_cnf_snd_enc_start(t.api[kiv_cnf], 0x0104, 0), -1);
  tulo_encrate_msg_t bad{{4, 1, 0xFF, 0}, 1, 1};
  EXPECT_EQ(tulo_cnf_fwd_encrate(t.api[kiv_cnf], &bad), -1);
  EXPECT_EQ(tulo_cnf_fwd_encrate(t.api[kiv_cnf], nullptr), -1);
  EXPECT_EQ(tulo_cnf_snd_startchannel(t.api[kiv_cnf], nullptr), -1);
  EXPECT_EQ(tulo_cnf_snd_enc_start(nullptr, MW, 0), -1);
  testing::internal::GetCapturedStderr();
  // The one accepted message was received above, so anything still queued would come from a
  // refused call.
  for (uint32_t task : {kiv_cnf, tulo_base, tulo_1e, tulo_1d}) EXPECT_TRUE(t.nothing_queued(task)) << task;
}

}  // namespace
