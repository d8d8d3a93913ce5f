/*
 * Checks what FEC marking does to a packetized batch: originals get an RTP header extension and
 * placeholder packets are added behind them. Each test drives a packetizer through a PktzRig,
 * sends dummy data or an H.264 unit, then drains the rig and reads the raw bytes. Where
 * placeholders are expected, the marking flag is set and a parity controller installed before the
 * batch is sent; the controller decides how many are added.
 */
#include "tulo/media/enc/packetizer_fec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/dblog_capture.h"
#include "support/pktz_rig.h"
#include "tulo/media/fec/fec_hdr.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/runtime/be_bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a four-byte start code and a NAL unit of n bytes, header included. The filler runs from 1
// to 200 and is never zero, so it cannot form another start code.
Bytes nal_au(uint8_t hdr, int n) {
  Bytes out{0, 0, 0, 1, hdr};
  for (int i = 1; i < n; i++) out.push_back(static_cast<uint8_t>(1 + i % 200));
  return out;
}

std::vector<Bytes> packets(PktzRig& rig) {
  std::vector<Bytes> out;
  for (auto& b : rig.drain()) out.insert(out.end(), b.pkts.begin(), b.pkts.end());
  return out;
}

// A non-zero fix sets the number of placeholders per batch: prm(4) turns ten originals into
// fourteen packets.
tulo_fec_prty_prm_t prm(uint8_t fix) {
  return tulo_fec_prty_prm_t{tulo_media_word(TULO_MEDIA_VIDEO, 0), fix, 0, 0, 1000000, "/nonexistent/"};
}

// Ten originals and a controller that answers 4: fourteen packets, the
// placeholders numbered on after the originals.
TEST(PacketizerFecMarking, BatchGetsExtensionsAndPlaceholders) {
  DblogCapture log;
  PktzRig rig(TULO_CODEC_H264, 1);
  ASSERT_TRUE(rig.ok());
  rig.p->fec_marking = 1;
  const auto pr = prm(4);
  ASSERT_EQ(packetizer_set_prty_ctl(rig.p, &pr), 1);
  rig.rtp.seq = 1000;
  rig.rtp.ts = 777;
  // Read before sending, because the block id advances once per batch while the packets carry the
  // old value.
  const uint32_t bid = rig.p->fec_block_id;
  // Ten dummy packets of 1350 payload bytes and a last one of 100.
  ASSERT_EQ(set_dummy_original_packet(rig.p, nullptr, 9 * (1350 + 28) + 128, 0, nullptr), 1);
  const auto v = packets(rig);
  ASSERT_EQ(v.size(), 14u);
  for (uint32_t j = 0; j < 14; j++) {
    SCOPED_TRACE(j);
    const Bytes& p = v[j];
    EXPECT_EQ(rtphdr_get_field(p.data(), RTPHDR_SEQ), 1000u + j);
    EXPECT_EQ(rtphdr_get_field(p.data(), RTPHDR_X), 1u);
    // The extension starts right after the 12-byte fixed RTP header.
    const uint8_t* x = p.data() + 12;
    if (j < 10) {
      EXPECT_EQ(tulo::get_be16(x), rig.rtp.pt);
      // The last word of an original's extension holds the whole packet length: 12 + 16 + 1350 =
      // 1378 for the first nine, 128 for the tenth.
      EXPECT_EQ(tulo::get_be32(x + 12), p.size());
    } else {
      EXPECT_EQ(tulo::get_be16(x), FEC_XHDR_PROF_A);
      EXPECT_EQ(rtphdr_get_field(p.data(), RTPHDR_M), 0u);
      EXPECT_EQ(p.size(), 24u + 1350u + 28u);  // the longest original plus 24
      EXPECT_EQ(0, memcmp(p.data() + 24, packetizer_pattern(), p.size() - 24));
    }
    // The block index runs on from originals to placeholders, 0 to 13, so originals are those
    // below the ORG count of 10.
    EXPECT_EQ(fec_hdr_payload_get_field(x + 4, FEC_HDR_A_BSEQ), j);
    EXPECT_EQ(fec_hdr_payload_get_field(x + 4, FEC_HDR_A_ORG), 10u);
    EXPECT_EQ(fec_hdr_payload_get_field(x + 4, FEC_HDR_A_PAR), 4u);
    EXPECT_EQ(fec_hdr_payload_get_field(x + 4, FEC_HDR_A_BID), bid);
  }
  EXPECT_EQ(rig.p->fec_block_id, bid + 1);
  packetizer_fin_prty_ctl(rig.p);
  EXPECT_EQ(rig.p->prty_ctl, nullptr);
}

// The channel update reaches the marking: a congested channel gives the
// next batch one placeholder more than the table's count.
TEST(PacketizerFecMarking, ChannelUpdateChangesThePlaceholderCount) {
  DblogCapture log;
  PktzRig rig(TULO_CODEC_H264, 1);
  ASSERT_TRUE(rig.ok());
  rig.p->fec_marking = 1;
  const auto pr = prm(0);  // table counts, not a fixed one
  ASSERT_EQ(packetizer_set_prty_ctl(rig.p, &pr), 1);
  // Applies the update first, then sends the same ten originals each time, so only the channel
  // state can change the count.
  auto placeholders = [&](uint32_t congest) {
    const fec_prty_prm_t up{50000, 0.05, congest, 1000000};
    EXPECT_EQ(packetizer_update_prty_ctl(rig.p, &up), 1);
    EXPECT_EQ(set_dummy_original_packet(rig.p, nullptr, 9 * (1350 + 28) + 128, 0, nullptr), 1);
    const auto v = packets(rig);
    EXPECT_GE(v.size(), 10u);
    return v.size() - 10;
  };
  const size_t calm = placeholders(0);
  EXPECT_GE(calm, 1u);
  EXPECT_EQ(placeholders(1), calm + 1);
  // Back to the calm count: the extra placeholder does not outlast the congestion.
  EXPECT_EQ(placeholders(0), calm);
  packetizer_fin_prty_ctl(rig.p);
}

// Neither pass installs a controller, so the second covers marking switched on without one.
TEST(PacketizerFecMarking, OffOrWithoutControllerOnlyCountsBlocks) {
  DblogCapture log;
  for (uint32_t marking : {0u, 1u}) {
    SCOPED_TRACE(marking);
    PktzRig rig;
    ASSERT_TRUE(rig.ok());
    rig.p->fec_marking = marking;
    const uint32_t bid = rig.p->fec_block_id;
    Bytes f = nal_au(0x65, 3000);
    ASSERT_EQ(packetize(rig.p, f.data(), static_cast<uint32_t>(f.size()), 0, nullptr), 1);
    const auto v = packets(rig);
    ASSERT_EQ(v.size(), 3u);
    for (const auto& p : v) EXPECT_EQ(rtphdr_get_field(p.data(), RTPHDR_X), 0u);
    EXPECT_EQ(rig.p->fec_block_id, bid + 1);
  }
}

// With marking, the packet size leaves room for the extension and the
// placeholder: no packet of the batch passes the 1500-byte buffer.
TEST(PacketizerFecMarking, PacketSizeBoundedForThePlaceholder) {
  DblogCapture log;
  PktzRig rig;
  ASSERT_TRUE(rig.ok());
  rig.p->fec_marking = 1;
  const auto pr = prm(2);
  ASSERT_EQ(packetizer_set_prty_ctl(rig.p, &pr), 1);
  packetizer_set_pktsize(rig.p, 1499);
  EXPECT_EQ(packetizer_get_pktsize(rig.p), PKTZ_FEC_MAX_PAYLOAD);
  Bytes f = nal_au(0x65, 5000);
  ASSERT_EQ(packetize(rig.p, f.data(), static_cast<uint32_t>(f.size()), 0, nullptr), 1);
  const auto v = packets(rig);
  ASSERT_EQ(v.size(), 4u + 2u);
  for (const auto& p : v) EXPECT_LE(p.size(), PKTZ_BUF_SIZE);
  // A placeholder is 24 bytes longer than the longest original, so a full original may take 1500 -
  // 24 = 1476 bytes.
  EXPECT_EQ(v[0].size(), PKTZ_FEC_MAX_ORG);
  EXPECT_EQ(v[5].size(), PKTZ_BUF_SIZE);
}

TEST(PacketizerFecMarking, NullSafe) {
  packetizer_fin_prty_ctl(nullptr);
  EXPECT_EQ(packetizer_set_prty_ctl(nullptr, nullptr), -1);
  EXPECT_EQ(packetizer_update_prty_ctl(nullptr, nullptr), -1);
  uint16_t n = 9;
  // The count starts at 9 to show that the call itself clears it.
  packetizer_fec_mark(nullptr, 3, &n, 100);
  EXPECT_EQ(n, 0u);
}

}  // namespace
