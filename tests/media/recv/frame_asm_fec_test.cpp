// FEC-protected video through the buffered receive path: blocks made as the
// library's FEC encoder sends them (plain and renumbered forms) are parsed,
// stored and assembled, and the decoder gets the originals back.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "media/recv/recv_rig.h"
#include "support/fec_blocks.h"
#include "tulo/control/tulo_connection.h"
#include "tulo/media/recv/frame_asm.h"
#include "tulo/media/recv/rcvbuf.h"
#include "tulo/runtime/recvdb.h"

namespace {

using testsupport::FecMode;

struct Case {
  const char* what;
  FecMode mode;
  std::set<size_t> drop;  // indices of the first frame's originals
};

TEST(FrameAsmFec, OriginalsComeOutOfTheirBlocks) {
  const Case cases[] = {
      {"plain, nothing lost", FecMode::plain, {}},
      {"renumbered, nothing lost", FecMode::renumbered, {}},
      {"plain, one original lost", FecMode::plain, {2}},
      {"renumbered, one original lost", FecMode::renumbered, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    recv_rig::wired w;
    ASSERT_TRUE(w.ok());
    w->qos[Q_SYC] = 1;
    w->qos[Q_FEC] = 3;
    w->rcv.bl_decode = 1;
    w->rcv.p_recvdb = recvdb_init();
    w->rcv.p_rcvbuf[0] = rcvbuf_init(0x100, 0, 0, 1 << 20, 256, 1, 0);
    w->dst_stat[0].bl_skip_loss_chk = 1;
    tulo_connection_t conn{};
    conn.p_media[0] = w.get();

    // Two frames, one block each; the plain form numbers the parity on
    // from the originals, so there the second frame starts after it.
    const uint16_t second = c.mode == FecMode::plain ? 107 : 105;
    std::vector<std::vector<std::vector<uint8_t>>> frames(2);
    for (uint16_t i = 0; i < 5; i++)
      frames[0].push_back(testsupport::rtp_test_packet(96, static_cast<uint16_t>(100 + i), 3000, i == 4, 0x1234, 200 + 37 * i, i));
    for (uint16_t i = 0; i < 3; i++)
      frames[1].push_back(testsupport::rtp_test_packet(96, static_cast<uint16_t>(second + i), 6000, i == 2, 0x1234, 300, 9 + i));
    std::vector<std::vector<uint8_t>> wire;
    uint16_t outer = 7000;
    for (size_t f = 0; f < frames.size(); f++) {
      auto blk = testsupport::fec_block_packets(c.mode, frames[f], 2, 40 + static_cast<uint32_t>(f), outer);
      outer = static_cast<uint16_t>(outer + blk.size());
      for (size_t i = 0; i < blk.size(); i++)
        if (f != 0 || c.drop.count(i) == 0) wire.push_back(blk[i]);
    }
    tmv at{1000, 0};
    for (auto& p : wire) {
      rtprecv_pkt_t r;
      ASSERT_EQ(rtprecv_build_pkt(w.get(), p.data(), static_cast<int32_t>(p.size()), &r), 1);
      ASSERT_GE(rcvbuf_put_entry(w->rcv.p_rcvbuf[0], &r, &at, 0, 0, nullptr, nullptr), 0);
    }
    w->rcv.dec_ts[0] = at;
    tmv now{1000, 1};
    rcv_dec_frame_schedule_at(&conn, &now);

    for (size_t f = 0; f < frames.size(); f++) {
      auto [n, off] = w.frame_msg();
      std::vector<std::vector<uint8_t>> want;
      for (size_t i = 0; i < frames[f].size(); i++)
        if (f != 0 || c.drop.count(i) == 0) want.push_back(frames[f][i]);
      ASSERT_EQ(n, want.size()) << "frame " << f;
      auto got = w.ring(0, off, static_cast<int32_t>(n));
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); i++) {
        if (c.mode == FecMode::renumbered) {
          // The original's header as the sender rewrote it: payload type 109.
          ASSERT_GE(got[i].size(), 12u);
          EXPECT_EQ(rtphdr_get_field(got[i].data(), RTPHDR_PT), FEC_MARTEN_PT);
          rtphdr_set_field(got[i].data(), RTPHDR_PT, 96);
        }
        EXPECT_EQ(got[i], want[i]) << "frame " << f << " packet " << i;
      }
    }
    EXPECT_TRUE(w.tasks.nothing_queued(9));
    const tulo_media_dst_stat_t& q = w->dst_stat[0];
    EXPECT_EQ(q.decoded, 8u - c.drop.size());
    EXPECT_EQ(q.lost_frames, c.drop.empty() ? 0u : 1u);
    EXPECT_EQ(q.rcv_frames, c.drop.empty() ? 2u : 1u);
    rcvbuf_fin(w->rcv.p_rcvbuf[0]);
    recvdb_fin(w->rcv.p_recvdb);
  }
}

}  // namespace
