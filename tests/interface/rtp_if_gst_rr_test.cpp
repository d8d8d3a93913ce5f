// label: threads
// GStreamer's rtpbin as the receiver: it takes the RTP and the SRs of a
// transmitter (preset 0, video) through a relay that delays them by 20 ms,
// and sends its receiver reports from its own udpsink socket, a port the
// transmitter was never given, straight to the transmitter's RTCP port.
// The reports are heard: the first-packet notice comes, no NO_PACKET
// notice while gst reports (the notice time is cut to 3 s, gst's report
// interval to half a second), and the round trip of the SRs is measured
// (the relay's 20 ms and more).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "interface/libSkein.h"
#include "interface/rtp_if_common.h"
#include "interface/rtp_transmitter.h"
#include "support/h264_clip.h"
#include "support/host_params.h"
#include "support/log_files.h"
#include "support/msg_fixture.h"
#include "tools/skein_farend/relay.h"
#include "support/test_h264.h"
#include "support/tools.h"
#include "support/udp_peer.h"
#include "tulo/control/tulo_cnf.h"
#include "tulo/runtime/tulo_msg.h"

namespace rtp_if_gst_rr_test {
namespace {

constexpr int FPS = 25;
constexpr int SECONDS = 5;
constexpr uint32_t NOPKT_S = 3;

struct Notices {
  std::atomic<uint32_t> first{0};
  std::atomic<uint32_t> no_pkt{0};
};

struct SeamPorts {
  uint16_t local;
};

// Largest "snd RTT %7.3f ms" of the debug log, -1 when none.
double max_logged_rtt_ms(const testsupport::log_dir& logs) {
  double worst = -1;
  for (const auto& name : logs.list())
    for (const std::string& l : testsupport::split_lines(testsupport::read_file(logs.file(name)))) {
      const size_t at = l.find("snd RTT ");
      if (at == std::string::npos) continue;
      worst = std::max(worst, std::atof(l.c_str() + at + 8));
    }
  return worst;
}

TEST(RtpIfGstReceiver, RtpbinReportsFromItsOwnPortAreHeard) {
  if (!testsupport::have_tools({"gst-launch-1.0"}))
    GTEST_SKIP() << "gst-launch-1.0 is not installed (scripts/deps.sh installs gstreamer1.0-tools)";
  // gst's RTP and RTCP ports, told on its command line: it is started
  // again on new ones when a parallel test took one first.
  testsupport::log_dir logs;
  const std::string gst_log = logs.file("gst.txt");
  uint16_t g = 0, local = 0;  // gst's pair, the transmitter's
  const testsupport::udp_peer_start rx = testsupport::start_udp_peer(
      2,
      [&](const std::vector<uint16_t>& p) {
        g = p[0];
        local = p[1];
        const std::vector<std::string> pipeline = {
            "gst-launch-1.0", "-q", "rtpbin", "name=rb", "rtpsession0::rtcp-min-interval=500000000",
            "udpsrc", "port=" + std::to_string(g),
            "caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=105", "!",
            "rb.recv_rtp_sink_0",
            "udpsrc", "port=" + std::to_string(g + 1), "!", "rb.recv_rtcp_sink_0",
            "rb.send_rtcp_src_0", "!", "udpsink", "host=127.0.0.1", "port=" + std::to_string(local + 1),
            "sync=false", "async=false",
            "rb.", "!", "fakesink"};
        return testsupport::spawn_program(pipeline, gst_log, {.out_too = true, .env = {}});
      },
      gst_log, std::chrono::seconds(30),
      [](const std::vector<uint16_t>& p) { return std::vector<uint16_t>{p[0], static_cast<uint16_t>(p[0] + 1)}; });
  ASSERT_GT(rx.pid, 0) << rx.why;
  struct Reap {
    pid_t pid;
    ~Reap() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reap{rx.pid};

  // RTP and SRs reach gst 20 ms late; its reports come back directly.
  testsupport::RelayConfig rc;
  rc.rcv_rtp_port = g;
  rc.rcv_rtcp_port = static_cast<uint16_t>(g + 1);
  rc.fwd.delay_us = 20000;
  rc.run_ms = (SECONDS + 30) * 1000;
  testsupport::Relay relay(rc);
  ASSERT_EQ(relay.start(), 1);

  ASSERT_TRUE(Skein_Initialize());
  Notices notices;
  RtpCallbackTable cb{};
  cb.on_notice = [](uint32_t code, void* u) {
    auto* n = static_cast<Notices*>(u);
    if (code == RTP_NOTICE_FIRST_PACKET) n->first++;
    if (code == RTP_NOTICE_NO_PACKET) n->no_pkt++;
  };
  cb.user = &notices;
  void* tx = nullptr;
  ASSERT_TRUE(RtpTransmitter_Create(&tx, &cb));
  ASSERT_TRUE(RtpTransmitter_SetLogFolder(tx, logs.path().c_str()));
  SeamPorts sp{local};
  rtp_if_seam_t seam{};
  seam.user = &sp;
  seam.edit_cnf = [](void* user, tulo_cnf_t* cnf) {
    const uint16_t port = static_cast<SeamPorts*>(user)->local;
    cnf->local_port[0] = port;
    cnf->rtcp_local_port[0] = port + 1;
    cnf->nopkt_rcv_notice_time = NOPKT_S;
    cnf->log_intval = 1;
  };
  static_cast<RtpTransmitter*>(tx)->seam = &seam;
  const RtpTransmitterParams p =
      testsupport::video_tx_params(relay.rtp_port(), relay.rtcp_port(), 1000000, RTP_QOS_NONE, 6);
  ASSERT_TRUE(RtpTransmitter_Start(tx, &p));
  const auto idr = test_h264_access_unit(5, 4000);
  const auto pf = test_h264_access_unit(1, 1500);
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < FPS * SECONDS; i++) {
    const auto& f = i % FPS == 0 ? idr : pf;
    EXPECT_TRUE(RtpTransmitter_PushEncodedVideoFrame(tx, f.data(), static_cast<int32_t>(f.size()),
                                                     static_cast<uint32_t>(i) * (90000 / FPS)));
    next += std::chrono::milliseconds(1000 / FPS);
    std::this_thread::sleep_until(next);
  }
  EXPECT_TRUE(RtpTransmitter_Stop(tx));
  EXPECT_TRUE(RtpTransmitter_Delete(tx));
  Skein_Shutdown();
  relay.stop();

  const double rtt_ms = max_logged_rtt_ms(logs);
  std::printf("[ gst rr   ] first-packet notices %u, NO_PACKET %u, largest logged RTT %.3f ms\n",
              notices.first.load(), notices.no_pkt.load(), rtt_ms);
  EXPECT_GE(notices.first.load(), 1u) << "gst's reports were heard\n" << testsupport::read_file(gst_log);
  EXPECT_EQ(notices.no_pkt.load(), 0u) << "reports came while gst received";
  EXPECT_GE(rtt_ms, 20.0) << "the round trip of the SRs, the relay's delay included";
}

}  // namespace
}  // namespace rtp_if_gst_rr_test
