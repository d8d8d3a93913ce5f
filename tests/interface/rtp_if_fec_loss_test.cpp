// label: threads
// FEC under loss through the exported functions: a transmitter with the
// FEC preset streams a generated 720p clip at 4 Mbit/s through a relay
// that drops 2 % or 5 % of the RTP packets at random to the feedback peer,
// which rebuilds lost originals from the parity.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "interface/libSkein.h"
#include "support/fb_peer.h"
#include "support/relay.h"
#include "support/temp_dir.h"
#include "tulo/media/enc/avc_pktz.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kFrames = 50;  // 2 s at 25 fps

bool sh(const std::string& cmd) {
  int st = system(cmd.c_str());
  return st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

std::vector<Bytes> access_units(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string v = ss.str();
  const Bytes s(v.begin(), v.end());
  std::vector<int32_t> starts;
  const int32_t n = static_cast<int32_t>(s.size());
  for (int32_t pos = avc_find_start_code(s.data(), n, 0); pos >= 0; pos = avc_find_start_code(s.data(), n, pos + 3))
    if (pos + 3 < n && (s[static_cast<size_t>(pos + 3)] & 0x1F) == AVC_NAL_AUD)
      starts.push_back(pos > 0 && s[static_cast<size_t>(pos - 1)] == 0 ? pos - 1 : pos);
  std::vector<Bytes> aus;
  for (size_t i = 0; i < starts.size(); i++) {
    const int32_t end = i + 1 < starts.size() ? starts[i + 1] : n;
    aus.emplace_back(s.begin() + starts[i], s.begin() + end);
  }
  return aus;
}

TEST(RtpIfFecLoss, PeerRebuildsLostOriginalsFromParity) {
  if (!sh("ffmpeg -version >/dev/null 2>&1")) GTEST_SKIP() << "ffmpeg is not installed";
  testsupport::temp_dir dir;
  const std::string d = dir.path().string();
  ASSERT_TRUE(sh("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=25 "
                 "-frames:v " + std::to_string(kFrames) +
                 " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 -b:v 4M -bf 0 "
                 "-bsf:v h264_metadata=aud=insert -f h264 " + d + "/clip.h264"));
  const std::vector<Bytes> aus = access_units(d + "/clip.h264");
  ASSERT_EQ(aus.size(), kFrames);
  for (double loss : {0.02, 0.05}) {
    SCOPED_TRACE(loss);
    tsupport::PeerConfig pc;
    pc.fec = tsupport::FecMode::plain;
    pc.rr_ms = 100;
    pc.playout_ms = 300;
    tsupport::FbPeer peer(pc);
    ASSERT_EQ(peer.start(), 1);
    tsupport::RelayConfig rc;
    rc.rcv_rtp_port = peer.rtp_port();
    rc.rcv_rtcp_port = peer.rtcp_port();
    rc.fwd.loss = loss;
    rc.impair_rtcp = false;
    rc.seed = 35;
    tsupport::Relay relay(rc);
    ASSERT_EQ(relay.start(), 1);

    ASSERT_TRUE(Skein_Initialize());
    RtpCallbackTable cb{};
    void* tx = nullptr;
    ASSERT_TRUE(RtpTransmitter_Create(&tx, &cb));
    ASSERT_TRUE(RtpTransmitter_SetLogFolder(tx, d.c_str()));
    RtpTransmitterParams p{};
    snprintf(p.address, sizeof p.address, "%s", "127.0.0.1");
    p.video_bps = 4000000;
    p.ports[0] = relay.rtp_port();
    p.ports[1] = relay.rtcp_port();
    p.mode = RTP_MODE_VIDEO;
    p.qos_preset = RTP_QOS_FEC;
    p.log_level = 6;
    ASSERT_TRUE(RtpTransmitter_Start(tx, &p));
    const auto t0 = std::chrono::steady_clock::now();
    uint32_t refused = 0;
    for (uint32_t i = 0; i < kFrames; i++) {
      std::this_thread::sleep_until(t0 + std::chrono::milliseconds(40 * i));
      if (!RtpTransmitter_PushEncodedVideoFrameWithFormat(tx, aus[i].data(), static_cast<int32_t>(aus[i].size()),
                                                          i * 3600, RTP_FORMAT_ANNEXB))
        refused++;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_TRUE(RtpTransmitter_Stop(tx));
    EXPECT_TRUE(RtpTransmitter_Delete(tx));
    Skein_Shutdown();
    peer.stop();
    relay.stop();
    const tsupport::PeerStats st = peer.stats();
    printf("loss %.2f: dropped %llu, parity %llu, rebuilt %llu, lost %llu, frames complete %llu of %llu\n", loss,
           static_cast<unsigned long long>(relay.counters().fwd.link.drop_loss),
           static_cast<unsigned long long>(st.parity), static_cast<unsigned long long>(st.recovered_fec),
           static_cast<unsigned long long>(st.lost), static_cast<unsigned long long>(st.frames_complete),
           static_cast<unsigned long long>(st.frames_complete + st.frames_incomplete));
    EXPECT_EQ(refused, 0u);
    EXPECT_GT(relay.counters().fwd.link.drop_loss, 0u);
    EXPECT_GT(st.parity, 0u);
    EXPECT_GT(st.recovered_fec, 0u);
    const uint64_t frames = st.frames_complete + st.frames_incomplete;
    EXPECT_GE(frames, kFrames - 1);
    EXPECT_GE(static_cast<double>(st.frames_complete), 0.95 * static_cast<double>(frames))
        << "complete " << st.frames_complete << " incomplete " << st.frames_incomplete << " lost " << st.lost
        << " fec " << st.recovered_fec;
  }
}

}  // namespace
