// label: threads
// A careless host: eight threads push frames of one medium into one
// transmitter at once. The pushes take turns: every frame whose push
// returned true goes out once, byte for byte, under its own timestamp, no
// other frame goes out, and every push returns. A loopback socket of the
// test is the peer; preset 0 sends each small frame as one RTP packet.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "interface/libSkein.h"
#include "interface/rtp_transmitter.h"
#include "support/adts.h"
#include "support/chan_rig.h"
#include "support/host_params.h"
#include "support/log_files.h"
#include "support/param_name.h"
#include "support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kThreads = 8;
constexpr uint32_t kFrames = 40;  // per thread

enum class Kind { video_plain, video_mixed, audio };

struct PushCase {
  const char* what;
  Kind kind;
};

// Frame i of thread t: its own length and bytes, so a packet sent from
// another push's buffer cannot match. Video: an Annex-B non-IDR slice
// (bytes never form a start code); audio: one ADTS frame.
Bytes frame_of(Kind k, uint32_t t, uint32_t i) {
  const uint32_t len = 120 + (t * 131 + i * 57) % 1000;
  Bytes b;
  if (k == Kind::audio) {
    b = testsupport::adts(len);
    for (uint32_t j = 7; j < len; j++) b[j] = static_cast<uint8_t>(t * 29 + i * 7 + j);
    return b;
  }
  b = {0, 0, 0, 1, 0x41};
  for (uint32_t j = 1; j < len; j++) b.push_back(static_cast<uint8_t>((t * 29 + i * 7 + j) | 0x80));
  return b;
}

// What the packet of that frame carries after its RTP header.
Bytes payload_of(Kind k, const Bytes& f) {
  if (k != Kind::audio) return Bytes(f.begin() + 4, f.end());
  const auto n = static_cast<uint32_t>(f.size());
  Bytes p{0x00, 0x10, static_cast<uint8_t>(n >> 5), static_cast<uint8_t>((n & 0x1F) << 3)};
  p.insert(p.end(), f.begin(), f.end());
  return p;
}

uint32_t ts_of(uint32_t t, uint32_t i) { return 0x01000000u * (t + 1) + 3000u * i; }

class RtpIfPushThreads : public ::testing::TestWithParam<PushCase> {};

TEST_P(RtpIfPushThreads, PushesOfOneMediumTakeTurns) {
  const PushCase& c = GetParam();
  testsupport::temp_dir dir;
  testsupport::chanrig::Peer rtp, rtcp;
  // Eight pushers outrun a reader starved on a busy machine: room for the
  // whole burst (past rmem_max where the test may).
  const int big = 4 << 20;
  if (setsockopt(rtp.fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
    setsockopt(rtp.fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);

  ASSERT_TRUE(Skein_Initialize());
  void* tx = testsupport::new_tx(dir.path());
  ASSERT_NE(tx, nullptr);
  RtpTransmitterParams p = testsupport::loopback_tx_params(8000000);
  const bool audio = c.kind == Kind::audio;
  p.mode = audio ? RTP_MODE_AUDIO : RTP_MODE_VIDEO;
  p.ports[audio ? 2 : 0] = rtp.port;
  p.ports[audio ? 3 : 1] = rtcp.port;
  p.ports[audio ? 0 : 2] = 9;
  p.ports[audio ? 1 : 3] = 9;
  p.qos_preset = RTP_QOS_NONE;
  p.log_level = 6;
  ASSERT_TRUE(RtpTransmitter_Start(tx, &p));

  std::atomic<bool> reading{true};
  std::atomic<uint32_t> n_got{0};
  std::map<uint32_t, std::vector<Bytes>> got;  // payloads by timestamp; the reader's until joined
  uint32_t malformed = 0;
  std::thread reader([&] {
    while (reading.load()) {
      const Bytes d = rtp.recv(50);
      if (d.empty()) continue;
      n_got++;
      if (d.size() < 12 || (d[0] & 0xC0) != 0x80 || (d[0] & 0x3F) != 0 || (d[1] & 0x80) == 0) {
        malformed++;  // not version 2 without CSRC and extension, or no marker
        continue;
      }
      const uint32_t ts = static_cast<uint32_t>(d[4]) << 24 | d[5] << 16 | d[6] << 8 | d[7];
      got[ts].emplace_back(d.begin() + 12, d.end());
    }
  });

  std::vector<std::vector<uint8_t>> ok(kThreads, std::vector<uint8_t>(kFrames, 0));
  std::vector<std::thread> pushers;
  for (uint32_t t = 0; t < kThreads; t++) {
    pushers.emplace_back([&, t] {
      for (uint32_t i = 0; i < kFrames; i++) {
        const Bytes f = frame_of(c.kind, t, i);
        const auto n = static_cast<int32_t>(f.size());
        bool r;
        if (audio) {
          r = RtpTransmitter_PushEncodedAudioFrame(tx, f.data(), n, ts_of(t, i));
        } else if (c.kind == Kind::video_mixed && t % 2 == 1) {
          r = RtpTransmitter_PushEncodedVideoFrameWithFormat(tx, f.data(), n, ts_of(t, i), RTP_FORMAT_ANNEXB);
        } else {
          r = RtpTransmitter_PushEncodedVideoFrame(tx, f.data(), n, ts_of(t, i));
        }
        ok[t][i] = r ? 1 : 0;
      }
    });
  }
  for (auto& th : pushers) th.join();
  uint32_t sent = 0;
  for (const auto& row : ok)
    for (uint8_t v : row) sent += v;
  // Sent at once (no shaper): the last packets are on their way.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (n_got.load() < sent && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // any extra packet
  reading = false;
  reader.join();
  EXPECT_TRUE(RtpTransmitter_Stop(tx));
  EXPECT_TRUE(RtpTransmitter_Delete(tx));
  Skein_Shutdown();

  printf("[%s] %u of %u pushes true, %zu timestamps on the wire\n", c.what, sent, kThreads * kFrames, got.size());
  EXPECT_GT(sent, 0u);
  EXPECT_EQ(malformed, 0u);
  for (uint32_t t = 0; t < kThreads; t++) {
    for (uint32_t i = 0; i < kFrames; i++) {
      const auto it = got.find(ts_of(t, i));
      if (ok[t][i] == 0) {
        EXPECT_EQ(it, got.end()) << "a refused push sent nothing: thread " << t << " frame " << i;
        continue;
      }
      ASSERT_NE(it, got.end()) << "thread " << t << " frame " << i;
      ASSERT_EQ(it->second.size(), 1u) << "once: thread " << t << " frame " << i;
      EXPECT_EQ(it->second[0], payload_of(c.kind, frame_of(c.kind, t, i))) << "thread " << t << " frame " << i;
      got.erase(it);
    }
  }
  EXPECT_TRUE(got.empty()) << got.size() << " timestamps no push sent";
}

// A push that does not get its turn within the bound returns false with a
// line in the instance's log; the next one, with the turn free, goes out.
TEST(RtpIfPushTurn, APushThatWaitsPastTheBoundIsRefused) {
  testsupport::temp_dir dir;
  ASSERT_TRUE(Skein_Initialize());
  void* tx = testsupport::new_tx(dir.path());
  ASSERT_NE(tx, nullptr);
  RtpTransmitterParams p = testsupport::loopback_tx_params(2000000);
  for (uint32_t& port : p.ports) port = 9;
  p.mode = RTP_MODE_VIDEO_AUDIO;
  p.log_level = 6;
  ASSERT_TRUE(RtpTransmitter_Start(tx, &p));
  auto* t = static_cast<RtpTransmitter*>(tx);
  const Bytes v = frame_of(Kind::video_plain, 0, 0);
  const Bytes a = frame_of(Kind::audio, 0, 0);
  const auto vn = static_cast<int32_t>(v.size());
  const auto an = static_cast<int32_t>(a.size());
  ASSERT_TRUE(t->video_turn.take(0));  // a video push that never ends, as far as the others can tell
  EXPECT_FALSE(RtpTransmitter_PushEncodedVideoFrame(tx, v.data(), vn, 0));
  EXPECT_FALSE(RtpTransmitter_PushEncodedVideoFrameWithFormat(tx, v.data(), vn, 0, RTP_FORMAT_ANNEXB));
  t->video_turn.give();
  EXPECT_TRUE(RtpTransmitter_PushEncodedVideoFrame(tx, v.data(), vn, 3000));
  tulo_push_turn_t& audio_turn = t->handle.load()->p->push_turn[1];
  ASSERT_TRUE(audio_turn.take(0));
  EXPECT_FALSE(RtpTransmitter_PushEncodedAudioFrame(tx, a.data(), an, 0));
  audio_turn.give();
  EXPECT_TRUE(RtpTransmitter_PushEncodedAudioFrame(tx, a.data(), an, 1024));
  EXPECT_TRUE(RtpTransmitter_Stop(tx));
  EXPECT_TRUE(RtpTransmitter_Delete(tx));
  Skein_Shutdown();
  const std::string log = testsupport::debug_log_text(dir.path());
  EXPECT_NE(log.find("RtpTransmitter_PushEncodedVideoFrame: another video push still runs after 1000 ms: refused"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("tulo_lib_main_send_coded_data[1]: another send of the media still runs after 1000 ms -> refused"),
            std::string::npos);
}

// A push in a format the library does not know is refused with its reason
// in the instance's log, at the level a host runs with.
TEST(RtpIfPushFormat, AnUnknownFormatIsRefusedWithItsReason) {
  testsupport::temp_dir dir;
  ASSERT_TRUE(Skein_Initialize());
  void* tx = testsupport::new_tx(dir.path());
  ASSERT_NE(tx, nullptr);
  RtpTransmitterParams p = testsupport::loopback_tx_params(2000000);
  for (uint32_t& port : p.ports) port = 9;
  p.mode = RTP_MODE_VIDEO_AUDIO;
  p.log_level = 4;
  ASSERT_TRUE(RtpTransmitter_Start(tx, &p));
  const Bytes v = frame_of(Kind::video_plain, 0, 0);
  const auto vn = static_cast<int32_t>(v.size());
  for (int32_t format : {0, 4, -1})
    EXPECT_FALSE(RtpTransmitter_PushEncodedVideoFrameWithFormat(tx, v.data(), vn, 0, format)) << format;
  EXPECT_TRUE(RtpTransmitter_PushEncodedVideoFrameWithFormat(tx, v.data(), vn, 3000, RTP_FORMAT_PLAIN_ALT));
  EXPECT_TRUE(RtpTransmitter_Stop(tx));
  EXPECT_TRUE(RtpTransmitter_Delete(tx));
  Skein_Shutdown();
  const std::string log = testsupport::debug_log_text(dir.path());
  EXPECT_NE(log.find("RtpTransmitter_PushEncodedVideoFrameWithFormat: format 0 is no push format"), std::string::npos)
      << log;
}

INSTANTIATE_TEST_SUITE_P(Media, RtpIfPushThreads,
                         ::testing::Values(PushCase{"video_plain", Kind::video_plain},
                                           PushCase{"video_plain_and_annexb", Kind::video_mixed},
                                           PushCase{"audio", Kind::audio}),
                         testsupport::name_by_what());

}  // namespace
