// A send that takes fewer bytes than the packet: refused with the line of
// its channel kind when this media's socket sent it, passed through when no
// media's socket did (the send callback left the packet to another path).
#include <gtest/gtest.h>

#include <vector>

#include "support/chan_rig.h"
#include "support/dblog_capture.h"
#include "tulo/rtp/rtpstack_api.h"

namespace rtpstack_short_send_test {
namespace {

using namespace testsupport::chanrig;

struct Short {
  bool mark = true;  // say that this media's socket sent it
};

int32_t short_send(rtpstack_send_req_t* req) {
  const auto* s = static_cast<const Short*>(req->ctx);
  for (uint32_t& b : req->sent_by) b = 0;
  if (s->mark && req->media_id < RTPSTK_MEDIA_MAX) req->sent_by[req->media_id] = 1;
  return static_cast<int32_t>(req->len) - 1;
}

const sockaddr* sa(const sockaddr_in& a) { return reinterpret_cast<const sockaddr*>(&a); }

TEST(RtpstackShortSend, RefusedWithTheLineOfItsKind) {
  struct Case {
    const char* what;
    bool rtcp;
    bool mark;
    int32_t want;  // 0: the short count
    const char* line;
  };
  const Case cases[] = {
      {"RTP sent short", false, true, -1, "not all rtp data packet had sent: pktsize 112 sentsize 111"},
      {"RTCP sent short", true, true, -1, "not all rtcp pkt had send. pktsize:8, sentsize 7"},
      {"RTP taken by no socket", false, false, 0, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    DblogCapture log;
    Peer peer;
    Chan ch;
    Short ctx{k.mark};
    Opts o;
    o.send_fn = short_send;
    o.send_ctx = &ctx;
    ASSERT_TRUE(ch.open(sa(peer.addr), sizeof peer.addr, sa(peer.addr), sizeof peer.addr, o));
    int32_t r = 0;
    if (k.rtcp) {
      std::vector<uint8_t> rr = {0x80, 201, 0, 1, 0x0A, 0x0B, 0x0C, 0x0D};
      r = rtpstack_rtcpsend(ch.rtcp, rr.data(), 8, 8, 0, 0);
    } else {
      std::vector<uint8_t> pkt = rtp_packet(1, kOwnSsrc);
      uint32_t sent_by[RTPSTK_MEDIA_MAX] = {};
      r = rtpstack_rtpsend(ch.rtp, pkt.data(), 112, 112, nullptr, 0, 0, nullptr, 0, 0, sent_by, nullptr);
    }
    if (k.want == 0) {
      EXPECT_EQ(r, k.rtcp ? 7 : 111);
    } else {
      EXPECT_EQ(r, k.want);
    }
    if (k.line != nullptr) {
      EXPECT_TRUE(log.has(k.line));
    }
  }
}

}  // namespace
}  // namespace rtpstack_short_send_test
