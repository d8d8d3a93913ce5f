// label: threads
// The receive packet log: its lines are written by the log's writer thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/recv/recv_rig.h"
#include "support/log_files.h"
#include "tulo/media/recv/reorderbuf.h"
#include "tulo/media/recv/rtprecv.h"
#include "tulo/runtime/logpkt.h"

namespace {

using ::testing::ContainsRegex;
using testsupport::read_file;
using testsupport::split_lines;

// Feeds two packets twice each. The first copy is held in the reorder buffer, so the second is
// refused there, and that refusal must appear once in the log file of each of the two
// destinations.
TEST(RtprecvLog, DuplicatesHeldInReorderAreLoggedPerDestination) {
  testsupport::log_dir d;
  logpkt_t* lp = nullptr;
  logpkt_init((d.path() + "/").c_str(), static_cast<uint32_t>(d.path().size() + 1), &lp);
  ASSERT_NE(lp, nullptr);
  ASSERT_EQ(logpkt_open_file(lp, 3, 0, 0, 2, LOGPKT_KIND_RCV), 1);
  recv_rig::media m(TULO_MEDIA_VIDEO, 2);
  m.ses.p_logpkt = lp;
  m.ses.testmode = 3;
  m->qos[Q_FEC] = 3;
  m->rcv.p_reorderbuf = reorderbuf_init(0x100, 0, 3);
  std::vector<uint8_t> a = recv_rig::rtp({.seq = 5, .ts = 1});
  // Copied before parsing, because the parser may rewrite a header in place, as it does for
  // sync-format originals.
  std::vector<uint8_t> b = a;
  std::vector<uint8_t> s1 = recv_rig::sync_org(9, 2, 40, 7, 0, 1);
  std::vector<uint8_t> s2 = s1;
  for (auto* p : {&a, &b, &s1, &s2}) rtprecv_parse_rtppkt(m.get(), p->data(), static_cast<int32_t>(p->size()));
  // The lines come from the writer thread, so the files are read only after this close.
  logpkt_close_file(lp, 0, 0);
  for (uint32_t dest : {0u, 1u}) {
    auto lines = split_lines(read_file(d.file("logpkt_rcv_c0_m0_s" + std::to_string(dest) + ".log")));
    ASSERT_EQ(lines.size(), 2u) << dest;
    // 287454020 is the SSRC 0x11223344 in decimal. The sizes are 12 + 20 = 32 bytes for the plain
    // packet and 36 + 20 = 56 for the sync one.
    EXPECT_THAT(lines[0], ContainsRegex("^[0-9]+\\.[0-9]{6} [0-9]+\\.[0-9]{6} 287454020         1 seq     5/0/0 "
                                        "rb:  32 lo:0  E_DUPRO$"));
    // The sync format: outer timestamp, the original's, both numbers.
    EXPECT_THAT(lines[1], ContainsRegex("^[0-9]+\\.[0-9]{6} [0-9]+\\.[0-9]{6} 287454020         2/        7 seq "
                                        "    9/   40/0/0 rb:  56 lo:0  E_DUPRO$"));
  }
  reorderbuf_fin(m->rcv.p_reorderbuf);
  logpkt_exit(lp);
}

}  // namespace
