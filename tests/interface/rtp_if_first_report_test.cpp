// label: threads
// A medium's first sender report reaches the receiver before its first RTP
// packet. Standard receivers such as ffmpeg map the pictures they get before
// the first SR onto another timeline than those after it, and two pictures
// then share a presentation time. The clock is frozen so that no periodic
// step of the controller runs: only what Start and the first push do sends.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "interface/libSkein.h"
#include "support/adts.h"
#include "support/host_params.h"
#include "support/log_files.h"
#include "support/param_name.h"
#include "support/test_h264.h"
#include "tools/skein_farend/farend_sock.h"
#include "tulo/runtime/tmv.h"

namespace {

using Fixture = testsupport::host_fixture<>;

struct Port {
  int fd = -1;
  uint16_t port = 0;
  Port() { fd = testsupport::farend_udp_bind("127.0.0.1", 0, &port); }
  ~Port() {
    if (fd >= 0) close(fd);
  }
  // The RTCP packet types of the datagrams queued now, first sub-packet each.
  std::vector<int> queued_types() const {
    std::vector<int> out;
    uint8_t b[2048];
    for (ssize_t n; (n = recv(fd, b, sizeof b, MSG_DONTWAIT)) > 0;)
      if (n >= 2) out.push_back(b[1]);
    return out;
  }
};

bool readable(const Port& p, std::chrono::seconds within) {
  pollfd f{p.fd, POLLIN, 0};
  return poll(&f, 1, static_cast<int>(std::chrono::milliseconds(within).count())) == 1;
}

struct OrderCase {
  const char* what;
  uint32_t mode;
  bool audio_first;  // which medium's frame is pushed first
};

class RtpIfFirstReport : public Fixture, public ::testing::WithParamInterface<OrderCase> {
 protected:
  void TearDown() override {
    tulo_clock_test_reset();
    Fixture::TearDown();
  }
};

TEST_P(RtpIfFirstReport, ComesBeforeTheFirstRtpPacketOfItsMedium) {
  const OrderCase& c = GetParam();
  testsupport::log_dir logs;
  Port vrtp, vrtcp, artp, artcp;
  ASSERT_TRUE(vrtp.fd >= 0 && vrtcp.fd >= 0 && artp.fd >= 0 && artcp.fd >= 0);
  void* tx = testsupport::new_tx(logs.path());
  ASSERT_NE(tx, nullptr);
  RtpTransmitterParams p = testsupport::video_tx_params(vrtp.port, vrtcp.port, 1000000, RTP_QOS_NONE, 6);
  p.ports[2] = artp.port;
  p.ports[3] = artcp.port;
  p.mode = c.mode;
  const bool video = c.mode != RTP_MODE_AUDIO, audio = c.mode != RTP_MODE_VIDEO;
  tulo_clock_test_freeze();
  ASSERT_TRUE(RtpTransmitter_Start(tx, &p));
  std::vector<uint8_t> au = test_h264_access_unit(7, 10);
  for (const auto& n : {test_h264_access_unit(8, 6), test_h264_access_unit(5, 3000)}) au.insert(au.end(), n.begin(), n.end());
  const std::vector<uint8_t> aac = testsupport::adts(300);
  const auto push_video = [&] {
    EXPECT_TRUE(RtpTransmitter_PushEncodedVideoFrameWithFormat(tx, au.data(), static_cast<int32_t>(au.size()), 0, 2));
  };
  const auto push_audio = [&] {
    EXPECT_TRUE(RtpTransmitter_PushEncodedAudioFrame(tx, aac.data(), static_cast<int32_t>(aac.size()), 0));
  };
  if (audio && c.audio_first) push_audio();
  if (video) push_video();
  if (audio && !c.audio_first) push_audio();
  // The report goes out before the packets on the one thread that sends
  // both: once a packet is readable, the report is queued on its socket.
  const struct {
    const char* name;
    bool on;
    const Port& rtp;
    const Port& rtcp;
  } media[] = {{"video", video, vrtp, vrtcp}, {"audio", audio, artp, artcp}};
  for (const auto& m : media) {
    if (!m.on) continue;
    ASSERT_TRUE(readable(m.rtp, std::chrono::seconds(30))) << m.name << ": no RTP packet";
    const std::vector<int> types = m.rtcp.queued_types();
    ASSERT_FALSE(types.empty()) << m.name << ": the first RTP packet went out before any RTCP";
    EXPECT_EQ(types.front(), 200) << m.name << ": the first RTCP packet is a sender report";
  }
  EXPECT_TRUE(RtpTransmitter_Stop(tx));
  EXPECT_TRUE(RtpTransmitter_Delete(tx));
}

INSTANTIATE_TEST_SUITE_P(Modes, RtpIfFirstReport,
                         ::testing::Values(OrderCase{"Video", RTP_MODE_VIDEO, false},
                                           OrderCase{"Audio", RTP_MODE_AUDIO, false},
                                           OrderCase{"VideoThenAudio", RTP_MODE_VIDEO_AUDIO, false},
                                           OrderCase{"AudioThenVideo", RTP_MODE_VIDEO_AUDIO, true}),
                         testsupport::name_by_what{});

}  // namespace
