/*
 * Checks what packetize() and set_dummy_original_packet() put into the packet ring and what they
 * leave in the shared RTP state. Each test pushes frames through a PktzRig, whose rtp and cnf the
 * packetizer reads while it runs, so a test changes them between pushes to steer the next one.
 * drain() takes out the queued batches, and the helpers flatten them and parse their headers. The
 * rig's sequence numbers start at 65500, and the tests of lost batches rest on one rule: numbers
 * are used up by packets that reached the ring, so the receiver sees no gap.
 */
#include "tulo/media/enc/packetizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/pktz_rig.h"
#include "tulo/control/tulo_msgid.h"
#include "tulo/rtp/rtphdr.h"

using ::testing::HasSubstr;

namespace {

using Bytes = std::vector<uint8_t>;

// Builds an access unit from pairs of NAL header byte and NAL size, the size counting the header
// byte but not the 4-byte start code. The filler runs from 1 to 200 and is never 0, so no start
// code can turn up inside a NAL and split it.
Bytes nal_au(std::initializer_list<std::pair<uint8_t, int>> nals) {
  Bytes out;
  for (auto [hdr, n] : nals) {
    out.insert(out.end(), {0, 0, 0, 1, hdr});
    for (int i = 1; i < n; i++) out.push_back(static_cast<uint8_t>(1 + i % 200));
  }
  return out;
}

// The fields have the widths rtphdr_parse() writes through its pointers: 16 bits for seq, 32 for
// the rest.
struct Hdr {
  uint16_t seq;
  uint32_t marker, ts, ssrc, pt, x;
};

// A packet that doesn't parse fails the test but doesn't stop it; the fields not written then read
// as 0.
Hdr hdr(const Bytes& pkt) {
  Hdr h{};
  EXPECT_EQ(rtphdr_parse(pkt.data(), static_cast<int32_t>(pkt.size()), &h.seq, &h.marker, &h.ts, &h.ssrc), 1);
  h.pt = rtphdr_get_field(pkt.data(), RTPHDR_PT);
  h.x = rtphdr_get_field(pkt.data(), RTPHDR_X);
  return h;
}

// Drops the batch borders but keeps the ring's order, so an index into the result can be checked
// against a sequence number.
std::vector<Bytes> all_packets(const std::vector<pktz_batch_t>& batches) {
  std::vector<Bytes> out;
  for (const auto& b : batches) out.insert(out.end(), b.pkts.begin(), b.pkts.end());
  return out;
}

// FU-A drops the NAL header byte, so a slice of 150 * 1348 + 1 bytes leaves exactly 150 full
// fragments. With at most 68 packets a batch that gives 68 + 68 + 14.
TEST(Packetizer, LargeFrameGoesOutInBatchesOf68) {
  PktzRig rig;
  ASSERT_TRUE(rig.ok());
  // One slice of 150 fragments of 1348 bytes.
  Bytes frame = nal_au({{0x65, 150 * 1348 + 1}});
  tmv t{1000123, 456789};
  rig.rtp.ts = 0xABCDEF01;
  EXPECT_EQ(packetize(rig.p, frame.data(), static_cast<uint32_t>(frame.size()), 0, &t), 1);
  auto batches = rig.drain();
  ASSERT_EQ(batches.size(), 3u);
  std::vector<uint32_t> counts;
  for (const auto& b : batches) {
    counts.push_back(b.note.pktnum);
    EXPECT_EQ(b.msgid, TUMSGID_CODTULO_VIDEO_PKTLIST);
    EXPECT_EQ(b.note.cmn.media_index, 0);
    EXPECT_EQ(b.note.cmn.media_type, TULO_MEDIA_VIDEO);
    EXPECT_EQ(b.note.cmn.conn_id, 0xFF);
    EXPECT_EQ(b.note.cmn.stream_id, 0);
    EXPECT_EQ(b.note.read_arg, 0u);
    EXPECT_EQ(b.note.idr, 1u);
    EXPECT_EQ(b.note.reserved, 0u);
    tmv got;
    // The note carries the caller's time as raw bytes, the same in each batch of the frame.
    memcpy(&got, b.note.frame_info, sizeof got);
    EXPECT_EQ(got.sec, t.sec);
    EXPECT_EQ(got.usec, t.usec);
    EXPECT_EQ(b.pkts.size(), b.note.pktnum);
  }
  EXPECT_EQ(counts, (std::vector<uint32_t>{68, 68, 14}));
  auto pkts = all_packets(batches);
  ASSERT_EQ(pkts.size(), 150u);
  for (size_t i = 0; i < pkts.size(); i++) {
    Hdr h = hdr(pkts[i]);
    EXPECT_EQ(h.seq, static_cast<uint16_t>(65500 + i)) << i;  // across the wrap
    EXPECT_EQ(h.marker, i == 149 ? 1u : 0u) << i;
    EXPECT_EQ(h.ts, 0xABCDEF01u);
    EXPECT_EQ(h.ssrc, 0x11223344u);
    EXPECT_EQ(h.pt, 105u);
    EXPECT_EQ(h.x, 0u);
    EXPECT_EQ(pkts[i].size(), i == 149 ? 12u + 2u + 1348u : 12u + 1350u);
  }
  // The number after the last packet sent: 65650 wraps to 114. Packet 36 was the first past the
  // wrap, with number 0.
  EXPECT_EQ(rig.rtp.seq, static_cast<uint16_t>(65500 + 150));
  EXPECT_EQ(rig.p->fec_block_id, 3u);  // one block per batch
}

TEST(Packetizer, SmallFrameAndSsrcChange) {
  PktzRig rig;
  ASSERT_TRUE(rig.ok());
  Bytes frame = nal_au({{0x67, 10}, {0x68, 4}, {0x65, 2700}});
  rig.cnf.ssrc = 0xCAFEBABE;  // read at each use
  EXPECT_EQ(packetize(rig.p, frame.data(), static_cast<uint32_t>(frame.size()), 0, nullptr), 1);
  auto pkts = all_packets(rig.drain());
  ASSERT_EQ(pkts.size(), 4u);
  std::vector<size_t> sizes;
  for (const auto& p : pkts) {
    sizes.push_back(p.size() - 12);
    EXPECT_EQ(hdr(p).ssrc, 0xCAFEBABEu);
  }
  // The two small NALs share one aggregation packet: 1 header byte, then a 2-byte size before
  // each, 1 + 2 + 10 + 2 + 4 = 19. The slice has 2699 bytes behind its header: two fragments of
  // 1348 and one of 3, each with 2 bytes of FU-A header, so 1350, 1350 and 5.
  EXPECT_EQ(sizes, (std::vector<size_t>{19, 1350, 1350, 5}));
}

TEST(Packetizer, OnlyIdrDropsFramesWithoutIdr) {
  PktzRig rig;
  ASSERT_TRUE(rig.ok());
  Bytes p_frame = nal_au({{0x41, 3000}});
  Bytes idr_frame = nal_au({{0x65, 3000}});
  testing::internal::CaptureStderr();
  // A frame dropped on purpose returns 1, as a sent one does, so the caller doesn't take it for a
  // failure and push it again.
  EXPECT_EQ(packetize(rig.p, p_frame.data(), static_cast<uint32_t>(p_frame.size()), 1, nullptr), 1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Don't send because using only IDR."));
  EXPECT_TRUE(rig.drain().empty());
  EXPECT_EQ(rig.rtp.seq, 65500);  // no sequence number used

  EXPECT_EQ(packetize(rig.p, idr_frame.data(), static_cast<uint32_t>(idr_frame.size()), 1, nullptr), 1);
  auto pkts = all_packets(rig.drain());
  // 2999 bytes behind the NAL header make two fragments of 1348 and one of 303.
  ASSERT_EQ(pkts.size(), 3u);
  EXPECT_EQ(hdr(pkts[0]).seq, 65500);

  // Without only_idr the P frame goes, flagged as no IDR.
  EXPECT_EQ(packetize(rig.p, p_frame.data(), static_cast<uint32_t>(p_frame.size()), 0, nullptr), 1);
  auto b = rig.drain();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].note.idr, 0u);
}

TEST(Packetizer, RefusedFrameSendsNothing) {
  PktzRig rig;
  ASSERT_TRUE(rig.ok());
  // No start code anywhere, so there is no NAL to send.
  Bytes junk(100, 0x42);
  testing::internal::CaptureStderr();
  EXPECT_EQ(packetize(rig.p, junk.data(), 100, 0, nullptr), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("packets of the frame aren't sent."));
  EXPECT_TRUE(rig.drain().empty());
  EXPECT_EQ(rig.rtp.seq, 65500);
}

TEST(Packetizer, LostBatchGivesItsNumbersBack) {
  PktzRig rig;
  ASSERT_TRUE(rig.ok());
  Bytes frame = nal_au({{0x41, 3 * 1348 + 1}});  // three packets
  EXPECT_EQ(packetize(rig.p, frame.data(), static_cast<uint32_t>(frame.size()), 0, nullptr), 1);
  // Taken after a push that worked, so the failed one can be shown to leave the block id where it
  // was.
  const uint32_t blocks = rig.p->fec_block_id;
  // Media index 2 has no ring in this instance: the write fails.
  rig.cnf.media_index = 2;
  testing::internal::CaptureStderr();
  // The frame did not go out: the push must hear of it.
  EXPECT_EQ(packetize(rig.p, frame.data(), static_cast<uint32_t>(frame.size()), 0, nullptr), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("packetize[V][2]:tulo_shm_write_pktlist failed->remove 3 pkts"));
  // The first push used 65500 to 65502. The failed one took three numbers and returned them, so
  // the next frame starts at 65503.
  EXPECT_EQ(rig.rtp.seq, 65503);
  EXPECT_EQ(rig.p->fec_block_id, blocks);
  rig.cnf.media_index = 0;
  EXPECT_EQ(packetize(rig.p, frame.data(), static_cast<uint32_t>(frame.size()), 0, nullptr), 1);
  auto pkts = all_packets(rig.drain());
  ASSERT_EQ(pkts.size(), 6u);
  for (size_t i = 0; i < pkts.size(); i++) EXPECT_EQ(hdr(pkts[i]).seq, static_cast<uint16_t>(65500 + i)) << i;
}

TEST(Packetizer, LostBatchKeepsTheRestOfItsFrameOut) {
  PktzRig rig;
  ASSERT_TRUE(rig.ok());
  // 150 packets: batches of 68, 68 and 14. Once the full ring refused one
  // of them, the later ones would be fragments without their start.
  Bytes big = nal_au({{0x65, 150 * 1348 + 1}});
  Bytes small = nal_au({{0x41, 500}});
  uint32_t frames = 0;
  int32_t r = 1;
  testing::internal::CaptureStderr();
  // Nobody reads the ring, so it must fill; the bound on frames ends the loop if it doesn't.
  while (r == 1 && frames < 1000) {
    r = packetize(rig.p, big.data(), static_cast<uint32_t>(big.size()), 0, nullptr);
    frames++;
  }
  (void)testing::internal::GetCapturedStderr();
  ASSERT_EQ(r, -1) << "the ring never filled";
  auto batches = rig.drain();
  // Whole frames, then the refused frame's batches before the lost one.
  ASSERT_GE(batches.size(), 3u * (frames - 1));
  // The last push counted in frames is the refused one. It may have left none, one or two of its
  // three batches, but never all three.
  ASSERT_LE(batches.size(), 3u * (frames - 1) + 2);
  // Draining made room again. This frame is a single packet, so it shows directly which number
  // follows the refused frame.
  EXPECT_EQ(packetize(rig.p, small.data(), static_cast<uint32_t>(small.size()), 0, nullptr), 1);
  auto after = rig.drain();
  ASSERT_EQ(after.size(), 1u);
  batches.push_back(after[0]);
  // The numbers of every packet that went into the ring follow each other.
  auto pkts = all_packets(batches);
  // A number used up by a lost batch would show here as a jump at the small frame.
  for (size_t i = 0; i < pkts.size(); i++) ASSERT_EQ(hdr(pkts[i]).seq, static_cast<uint16_t>(65500 + i)) << i;
  EXPECT_EQ(rig.rtp.seq, static_cast<uint16_t>(65500 + pkts.size()));
}

TEST(Packetizer, AudioFramesRefusedByAFullRingLeaveNoGap) {
  PktzRig rig(TULO_CODEC_AAC);
  ASSERT_TRUE(rig.ok());
  Bytes frame(200, 0x11);
  // A minimal ADTS header: the sync bits in bytes 0 and 1, and the 13-bit frame length spread over
  // the low 2 bits of byte 3, byte 4 and the top 3 bits of byte 5. For 200 these parts are 0, 25
  // and 0.
  frame[0] = 0xFF;
  frame[1] = 0xF1;
  frame[3] = 0x80;
  frame[4] = static_cast<uint8_t>(200 >> 3);
  frame[5] = static_cast<uint8_t>((200 & 7) << 5);
  std::vector<Bytes> pkts;
  uint32_t refused = 0;
  testing::internal::CaptureStderr();
  // Rounds of pushes into a ring nobody reads until it refuses several in
  // a row, each round then read out.
  for (int round = 0; round < 3; round++) {
    uint32_t in_row = 0;
    // A push that works resets the row, so a round ends at five refusals one after another, or at
    // 2000 pushes if the ring never fills.
    for (int k = 0; k < 2000 && in_row < 5; k++) {
      if (packetize(rig.p, frame.data(), 200, 0, nullptr) == 1) {
        in_row = 0;
      } else {
        in_row++;
        refused++;
      }
    }
    for (auto& p : all_packets(rig.drain())) pkts.push_back(p);
  }
  (void)testing::internal::GetCapturedStderr();
  // Three rounds of five. A larger total would mean that pushes went in between refusals, a
  // smaller one that a round never filled the ring.
  ASSERT_EQ(refused, 15u);
  ASSERT_GT(pkts.size(), 15u);
  // The refused pushes lie between the rounds, so each of the later rounds must begin with the
  // number right after the last packet of the one before.
  for (size_t i = 0; i < pkts.size(); i++) ASSERT_EQ(hdr(pkts[i]).seq, static_cast<uint16_t>(65500 + i)) << i;
}

TEST(Packetizer, NoticeThatCannotBeSentTakesTheListOutOfTheRing) {
  PktzRig rig;
  ASSERT_TRUE(rig.ok());
  Bytes frame = nal_au({{0x41, 500}});
  // The session task's socket is gone: the notice cannot be sent.
  tulo_msg_api_t* enc = rig.p->api;
  rig.p->api = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(packetize(rig.p, frame.data(), static_cast<uint32_t>(frame.size()), 0, nullptr), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("notice not sent->remove 1 pkts"));
  shmbuf_set_t* set = &static_cast<tulo_shm_t*>(rig.shm.ptr)->set;
  // Nothing was read, so equal offsets mean the list written before the notice failed was taken
  // back. Left there, it would be packets no reader was told of.
  EXPECT_EQ(shmbuf_get_write_offset(set, 0, 0, 0, 0), shmbuf_get_read_offset(set, 0, 0, 0, 0));
  // The packetizer gets its socket back before the rig goes out of scope.
  rig.p->api = enc;
}

TEST(Packetizer, AacFramesUseTheirThreeSlots) {
  // AAC has no packet-size, IDR or slot-3 operation: each is skipped.
  PktzRig rig(TULO_CODEC_AAC);
  ASSERT_TRUE(rig.ok());
  Bytes frame(3000, 0x11);
  frame[0] = 0xFF;
  frame[1] = 0xF1;
  // The ADTS length again, now large enough to need all its parts: 3000 gives 1 in byte 3, 375 cut
  // to its low 8 bits, 119, in byte 4, and 0 in byte 5.
  frame[3] = static_cast<uint8_t>(0x80 | (3000 >> 11));
  frame[4] = static_cast<uint8_t>(3000 >> 3);
  frame[5] = static_cast<uint8_t>((3000 & 7) << 5);
  EXPECT_EQ(packetizer_get_pktsize(rig.p), 0);
  // Reported as done although nothing changes: the packets below still have the full size, not
  // 500.
  EXPECT_EQ(packetizer_set_pktsize(rig.p, 500), 1);
  EXPECT_EQ(packetize(rig.p, frame.data(), 3000, 0, nullptr), 1);
  auto batches = rig.drain();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].msgid, TUMSGID_CODTULO_AUDIO_PKTLIST);
  EXPECT_EQ(batches[0].note.cmn.media_index, 1);
  // With no IDR operation to ask, an audio frame is flagged as IDR.
  EXPECT_EQ(batches[0].note.idr, 1u);
  std::vector<size_t> sizes;
  for (const auto& p : batches[0].pkts) sizes.push_back(p.size());
  // Without the 12-byte RTP headers the payloads are 1350, 1350 and 312, together 3012: the 3000
  // bytes of the frame and 4 more in each packet.
  EXPECT_EQ(sizes, (std::vector<size_t>{1362, 1362, 324}));
  EXPECT_EQ(hdr(batches[0].pkts[2]).marker, 1u);
  EXPECT_EQ(hdr(batches[0].pkts[2]).pt, 98u);
}

TEST(Packetizer, PacketSizeMessage) {
  PktzRig rig;
  ASSERT_TRUE(rig.ok());
  EXPECT_EQ(packetizer_get_pktsize(rig.p), 1350);
  packetizer_set_pktsize(rig.p, 1000);
  EXPECT_EQ(packetizer_get_pktsize(rig.p), 1000);
  packetizer_set_pktsize(rig.p, 0xFFFFFFFF);  // "unchanged"
  EXPECT_EQ(packetizer_get_pktsize(rig.p), 1000);
  packetizer_set_pktsize(rig.p, 1500);  // more than a buffer holds behind the header
  EXPECT_EQ(packetizer_get_pktsize(rig.p), 1472);
  // Negative if read as a signed number; the size must stay at the cap and not become negative.
  packetizer_set_pktsize(rig.p, 0x80000000u);
  EXPECT_EQ(packetizer_get_pktsize(rig.p), 1472);
  EXPECT_EQ(packetizer_set_pktsize(nullptr, 100), 1);
  EXPECT_EQ(packetizer_get_pktsize(nullptr), 0);
}

// The budget counts whole packets, RTP header included. 2732 holds two of 1362 and leaves 8 bytes,
// too few for a header, so they are dropped; 3000 leaves 276, which makes a third packet. 13 is
// the smallest budget that sends, a header and one byte.
TEST(Packetizer, DummyBudgets) {
  struct Case {
    int32_t budget;
    std::vector<size_t> sizes;
  } cases[] = {
      {2732, {1362, 1362}},
      {3000, {1362, 1362, 276}},
      {13, {13}},
      {12, {}},
      {-5, {}},
      {100000, {}},  // filled below: 73 full packets and the rest
  };
  std::vector<size_t> big(73, 1362);
  // 73 * 1362 = 99426, so the last packet has 574 bytes. The 74 packets need two batches, 68 and
  // 6.
  big.push_back(100000 - 73 * 1362);
  cases[5].sizes = big;
  for (const auto& c : cases) {
    PktzRig rig(TULO_CODEC_H264, 1);
    ASSERT_TRUE(rig.ok());
    testing::internal::CaptureStderr();
    // Returns 1 even when the budget is too small for any packet; the line on stderr is then the
    // one sign of it.
    EXPECT_EQ(set_dummy_original_packet(rig.p, nullptr, c.budget, 0, nullptr), 1);
    std::string err = testing::internal::GetCapturedStderr();
    auto batches = rig.drain();
    auto pkts = all_packets(batches);
    std::vector<size_t> sizes;
    for (const auto& p : pkts) sizes.push_back(p.size());
    EXPECT_EQ(sizes, c.sizes) << c.budget;
    for (size_t i = 0; i < pkts.size(); i++) {
      EXPECT_EQ(hdr(pkts[i]).marker, i + 1 == pkts.size() ? 1u : 0u) << c.budget;
      // The payload is a prefix of the placeholder pattern.
      EXPECT_EQ(memcmp(pkts[i].data() + 12, packetizer_pattern(), pkts[i].size() - 12), 0);
    }
    for (const auto& b : batches) {
      EXPECT_LE(b.note.pktnum, 68u);
      EXPECT_EQ(b.note.idr, 1u);
    }
    if (c.sizes.empty()) {
      EXPECT_THAT(err, HasSubstr("set_dummy_original_packet[V]: fame_data_size:0"));
    }
  }
  // The pattern: byte k is k mod 256.
  const uint8_t* pat = packetizer_pattern();
  EXPECT_EQ(pat[0], 0);
  EXPECT_EQ(pat[255], 255);
  EXPECT_EQ(pat[256], 0);
  EXPECT_EQ(pat[1499], 1499 % 256);
}

TEST(Packetizer, DummyPacketSizeAndAudio) {
  PktzRig rig(TULO_CODEC_H264, 1);
  ASSERT_TRUE(rig.ok());
  packetizer_set_pktsize(rig.p, 500);
  set_dummy_original_packet(rig.p, nullptr, 1200, 0, nullptr);
  std::vector<size_t> sizes;
  for (const auto& p : all_packets(rig.drain())) sizes.push_back(p.size());
  // Two packets of 12 + 500 use 1024 of the 1200 bytes; the last has the other 176, header
  // included.
  EXPECT_EQ(sizes, (std::vector<size_t>{512, 512, 176}));
  // Above 1350 the dummy size is taken as 1350.
  packetizer_set_pktsize(rig.p, 1400);
  EXPECT_EQ(packetizer_get_pktsize(rig.p), 1400);
  set_dummy_original_packet(rig.p, nullptr, 1370, 0, nullptr);
  sizes.clear();
  for (const auto& p : all_packets(rig.drain())) sizes.push_back(p.size());
  // At 1400 the whole budget would fit in one packet of 1370. Held to 1350 the packet is 1362, and
  // the 8 bytes left can't hold a header.
  EXPECT_EQ(sizes, (std::vector<size_t>{1362}));

  // An audio dummy frame is one packet, whatever the budget.
  PktzRig audio(TULO_CODEC_AAC, 1);
  ASSERT_TRUE(audio.ok());
  set_dummy_original_packet(audio.p, nullptr, 5000, 0, nullptr);
  auto b = audio.drain();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].msgid, TUMSGID_CODTULO_AUDIO_PKTLIST);
  ASSERT_EQ(b[0].pkts.size(), 1u);
  EXPECT_EQ(b[0].pkts[0].size(), 1362u);
  // A pushed frame sends nothing in dummy mode, and says so: the dummy
  // packetizer has no frame or packet operation.
  Bytes frame = nal_au({{0x65, 100}});
  EXPECT_EQ(packetize(rig.p, frame.data(), static_cast<uint32_t>(frame.size()), 0, nullptr), -1);
  EXPECT_TRUE(rig.drain().empty());
}

TEST(Packetizer, CreationRefusals) {
  PktzRig rig;
  ASSERT_TRUE(rig.ok());
  // A copy, so the unknown codec doesn't reach the rig's own packetizer, which is used again
  // below.
  packetizer_cnf_t cnf = rig.cnf;
  cnf.codec_id = 25;
  testing::internal::CaptureStderr();
  EXPECT_EQ(packetizer_init(&cnf, nullptr, rig.shm.ptr, rig.shm.size, &rig.rtp, rig.enc, 0), nullptr);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("packetizer_init error: unknown codec 25"));
  EXPECT_EQ(packetizer_init(nullptr, nullptr, rig.shm.ptr, rig.shm.size, &rig.rtp, rig.enc, 0), nullptr);
  packetizer_fin(nullptr);
  // A null packetizer is refused before the frame is looked at, while packetizer_fin() accepts
  // null and does nothing.
  EXPECT_EQ(packetize(nullptr, nullptr, 0, 0, nullptr), -1);

  // A header state this packetizer cannot build is refused per frame.
  rig.rtp.hdr_size = 16;
  Bytes frame = nal_au({{0x65, 100}});
  testing::internal::CaptureStderr();
  EXPECT_EQ(packetize(rig.p, frame.data(), static_cast<uint32_t>(frame.size()), 0, nullptr), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("unsupported RTP header size 16"));
  EXPECT_TRUE(rig.drain().empty());
}

}  // namespace
