// ffmpeg as the sending peer: its H.264 RTP stream, partly reordered,
// through parse, the reorder buffer and direct-mode frame hand-off; the
// decoder's packet ring holds ffmpeg's packets again, in order, a hand-off
// ending at each access unit's marker.
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "media/recv/recv_rig.h"
#include "tools/skein_farend/farend_sock.h"
#include "support/tools.h"
#include "tulo/media/recv/reorderbuf.h"
#include "tulo/media/recv/rtprecv.h"
#include "tulo/runtime/recvdb.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int FRAMES = 30;

TEST(RtprecvFfmpeg, ReorderedStreamIsHandedOnInOrder) {
  if (!testsupport::have_tools({"ffmpeg"})) GTEST_SKIP() << "ffmpeg is not installed";
  std::vector<Bytes> stream = testsupport::ffmpeg_rtp_stream(FRAMES, 1000);
  ASSERT_GT(stream.size(), static_cast<size_t>(FRAMES));
  ASSERT_LT(stream.size(), 1000u);  // the packet ring holds them all

  recv_rig::wired w;
  ASSERT_TRUE(w.ok());
  ireq_prm_t ir{};
  w->rcv.p_ireq_prm = &ir;
  w->rcv.p_recvdb = recvdb_init();
  w->rcv.p_reorderbuf = reorderbuf_init(0x100, 0, 3);
  w->rcv.reorder_timeout_ms = 50;

  // Every fifth pair swapped on the way.
  std::vector<Bytes> wire = stream;
  for (size_t i = 0; i + 1 < wire.size(); i += 10) std::swap(wire[i], wire[i + 1]);
  for (Bytes& p : wire) rtprecv_parse_rtppkt(w.get(), p.data(), static_cast<int32_t>(p.size()));
  // The media tick releases what is still held once its time has come.
  tmv later;
  tmv_get(&later);
  tmv_add_usec(&later, 1000000, &later);
  tmv head;
  while (reorderbuf_get_head_time(w->rcv.p_reorderbuf, &head) == 1 && tmv_cmp(&head, &later) <= 0) {
    reorderbuf_ent_t* e = nullptr;
    EXPECT_GE(reorderbuf_get_entry(w->rcv.p_reorderbuf, &e), 0);
    ASSERT_NE(e, nullptr);
    rtprecv_proc_rtppkt(w.get(), &e->pkt, &e->arrival, e->disorder);
  }

  std::vector<Bytes> got;
  int marker_ends = 0;
  while (got.size() < stream.size()) {
    auto [n, off] = w.frame_msg();
    if (n == 0) break;
    auto pk = w.ring(0, off, static_cast<int32_t>(n));
    ASSERT_EQ(pk.size(), n);
    marker_ends += rtphdr_get_field(pk.back().data(), RTPHDR_M) != 0;
    got.insert(got.end(), pk.begin(), pk.end());
  }
  EXPECT_TRUE(w.tasks.nothing_queued(9));
  ASSERT_EQ(got.size(), stream.size());
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], stream[i]) << "packet " << i;
  EXPECT_EQ(marker_ends, FRAMES);
  EXPECT_EQ(w->rtp_rcv_cnt, stream.size());
  recvdb_fin(w->rcv.p_recvdb);
  reorderbuf_fin(w->rcv.p_reorderbuf);
}

}  // namespace
