// Interop with an independent SRTP receiver: ffmpeg (its own SRTP code)
// reads an SDP with an a=crypto inline key, receives G.711 audio protected
// here, decodes it to WAV, and ends on an SRTCP-protected BYE.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/tools.h"
#include "support/udp_peer.h"
#include "tulo/srtp/srtp_protect.h"

extern char** environ;

namespace {

constexpr int kPackets = 300;
constexpr int kSamples = 160;  // 20 ms at 8 kHz
constexpr uint32_t kSsrc = 0x7E11A0B5;
// Receive-queue bytes the sender lets ffmpeg fall behind by: well below any
// socket buffer (each datagram is counted at its buffer's size).
constexpr long kQueueBytes = 64 * 1024;


// G.711 mu-law encoding of a 16-bit sample.
uint8_t ulaw(int16_t pcm) {
  constexpr int kBias = 0x84, kClip = 32635;
  int sign = pcm < 0 ? 0x80 : 0;
  int v = pcm < 0 ? -pcm : pcm;
  if (v > kClip) v = kClip;
  v += kBias;
  int exp = 7;
  for (int mask = 0x4000; (v & mask) == 0 && exp > 0; mask >>= 1) --exp;
  int mant = (v >> (exp + 3)) & 0x0F;
  return static_cast<uint8_t>(~(sign | exp << 4 | mant));
}

std::string base64(const std::vector<uint8_t>& b) {
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), static_cast<int>(b.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Samples in the data chunk of a 16-bit mono WAV file, -1 when unreadable.
long wav_samples(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (d.size() < 12 || memcmp(d.data(), "RIFF", 4) != 0) return -1;
  size_t off = 12;
  while (off + 8 <= d.size()) {
    uint32_t sz;
    memcpy(&sz, d.data() + off + 4, 4);
    if (memcmp(d.data() + off, "data", 4) == 0) {
      // ffmpeg may leave the size unset when it cannot seek; take the file.
      size_t avail = d.size() - off - 8;
      return static_cast<long>((sz == 0 || sz == 0xFFFFFFFFu || sz > avail ? avail : sz) / 2);
    }
    off += 8 + sz + (sz & 1);
  }
  return -1;
}

struct Suite {
  const char* name;
  const char* label;
  void (*rtp)(srtp_crypto_choice_t*);
  void (*rtcp)(srtp_crypto_choice_t*);
};

void PrintTo(const Suite& s, std::ostream* os) { *os << s.name; }

class FfmpegInterop : public ::testing::TestWithParam<Suite> {
 protected:
  void SetUp() override {
    if (!testsupport::have_tools({"ffmpeg"})) GTEST_SKIP() << "ffmpeg is not installed";
    ASSERT_EQ(srtp_init(), SRTP_STATUS_OK);
    initialised_ = true;
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (initialised_) {
      EXPECT_EQ(srtp_shutdown(), SRTP_STATUS_OK);
    }
  }
  pid_t pid_ = -1;
  bool initialised_ = false;
};

TEST_P(FfmpegInterop, ReceiverDecodesEveryAuthenticPacketAndDropsAnAlteredOne) {
  const Suite& suite = GetParam();
  testsupport::temp_dir dir;
  std::vector<uint8_t> master(30);
  ASSERT_EQ(RAND_bytes(master.data(), 30), 1);
  master[0] |= 1;  // never all zero
  std::string wav = (dir.path() / "out.wav").string();
  std::string log = (dir.path() / "ffmpeg.log").string();

  // ffmpeg is told its port in the SDP: started again on a new one when a
  // parallel test took it first. Ready once it holds the port (read from
  // /proc: a bind here to probe it could take the port from ffmpeg as it
  // starts).
  uint16_t port = 0;
  const auto start = [&](const std::vector<uint16_t>& ports) -> pid_t {
    port = ports[0];
    std::string sdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=skein srtp\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                      "m=audio " + std::to_string(port) + " RTP/SAVP 0\r\na=rtpmap:0 PCMU/8000\r\n"
                      "a=crypto:1 " + suite.name + " inline:" + base64(master) + "\r\n";
    std::string sdp_path = dir.write("in.sdp", sdp);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "info",
                                     "-protocol_whitelist", "file,udp,rtp,srtp,crypto", "-i", sdp_path,
                                     "-f", "wav", "-y", wav};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const bool ok = posix_spawnp(&pid, "ffmpeg", &fa, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    return ok ? pid : -1;
  };
  const testsupport::udp_peer_start rx = testsupport::start_udp_peer(1, start, log, std::chrono::seconds(60));
  ASSERT_GT(rx.pid, 0) << "ffmpeg did not bind its ports: " << rx.why;
  pid_ = rx.pid;

  srtp_session_t* s = nullptr;
  ASSERT_EQ(srtp_create(&s, nullptr), SRTP_STATUS_OK);
  srtp_stream_policy_t p{};
  p.ssrc = {SSRC_KIND_SPECIFIC, kSsrc};
  suite.rtp(&p.rtp);
  suite.rtcp(&p.rtcp);
  p.key = master.data();
  p.window_size = 128;
  ASSERT_EQ(srtp_add_stream(s, &p), SRTP_STATUS_OK);

  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in rtp_to{}, rtcp_to{};
  rtp_to.sin_family = rtcp_to.sin_family = AF_INET;
  rtp_to.sin_addr.s_addr = rtcp_to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  rtp_to.sin_port = htons(port);
  rtcp_to.sin_port = htons(static_cast<uint16_t>(port + 1));

  // A 440 Hz tone; the sequence starts close to the wrap so the rollover
  // counter reaches 1 on the way.
  uint16_t seq = 65436;
  uint32_t ts = 0x12345678;
  double phase = 0;
  for (int i = 0; i <= kPackets; ++i, ++seq, ts += kSamples) {
    uint8_t pkt[12 + kSamples + SRTP_MAX_TRAILER_LEN] = {0x80, 0x00};
    pkt[2] = static_cast<uint8_t>(seq >> 8);
    pkt[3] = static_cast<uint8_t>(seq);
    for (int b = 0; b < 4; ++b) pkt[4 + b] = static_cast<uint8_t>(ts >> (24 - 8 * b));
    for (int b = 0; b < 4; ++b) pkt[8 + b] = static_cast<uint8_t>(kSsrc >> (24 - 8 * b));
    for (int k = 0; k < kSamples; ++k, phase += 2 * M_PI * 440 / 8000)
      pkt[12 + k] = ulaw(static_cast<int16_t>(8000 * std::sin(phase)));
    int32_t len = 12 + kSamples;
    ASSERT_EQ(srtp_protect(s, pkt, &len), SRTP_STATUS_OK);
    if (i == kPackets) pkt[40] ^= 0x01;  // one extra packet, altered after protection
    ASSERT_EQ(sendto(fd, pkt, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr*>(&rtp_to), sizeof rtp_to),
              len);
    // Paced by the receiver: its socket never overflows on a loaded machine.
    ASSERT_TRUE(testsupport::udp_wait_queue_below(port, kQueueBytes, std::chrono::seconds(30)))
        << "ffmpeg stopped reading";
  }
  uint32_t roc = 0;
  uint16_t last = 0;
  ASSERT_EQ(srtp_stream_read_roc(s, kSsrc, &roc, &last), SRTP_STATUS_OK);
  EXPECT_EQ(roc, 1u);

  // RR without blocks + BYE, as SRTCP: ffmpeg ends its input on it.
  uint8_t bye[16 + SRTP_MAX_TRAILER_LEN] = {0x80, 201, 0, 1, 0, 0, 0, 0, 0x81, 203, 0, 1};
  for (int b = 0; b < 4; ++b) bye[4 + b] = bye[12 + b] = static_cast<uint8_t>(kSsrc >> (24 - 8 * b));
  int32_t blen = 16;
  ASSERT_EQ(srtcp_protect(s, bye, &blen), SRTP_STATUS_OK);
  // The BYE goes out once ffmpeg has read every RTP packet: it may look at
  // its RTCP socket first and would end early.
  int rc = testsupport::peer_end_on_bye(
      pid_, port,
      [&] { sendto(fd, bye, static_cast<size_t>(blen), 0, reinterpret_cast<sockaddr*>(&rtcp_to), sizeof rtcp_to); },
      std::chrono::seconds(120));
  pid_ = -1;
  close(fd);
  EXPECT_EQ(srtp_dealloc(s), SRTP_STATUS_OK);
  std::ifstream lf(log);
  std::string log_text((std::istreambuf_iterator<char>(lf)), std::istreambuf_iterator<char>());
  ASSERT_NE(rc, -2) << "ffmpeg did not end on the BYE\n" << log_text;
  ASSERT_EQ(rc, 0) << log_text;
  EXPECT_EQ(wav_samples(wav), static_cast<long>(kPackets) * kSamples) << log_text;
}

INSTANTIATE_TEST_SUITE_P(Srtp, FfmpegInterop,
                         // Debian's ffmpeg checks SRTCP under the _32 suite with a
                         // 32-bit tag as well, so the BYE is protected that way.
                         ::testing::Values(Suite{"AES_CM_128_HMAC_SHA1_80", "sha1_80", srtp_choice_rtp_default,
                                                 srtp_choice_rtcp_default},
                                           Suite{"AES_CM_128_HMAC_SHA1_32", "sha1_32", srtp_choice_aes128_cm_sha1_32,
                                                 srtp_choice_aes128_cm_sha1_32}),
                         [](const ::testing::TestParamInfo<Suite>& info) { return std::string(info.param.label); });

}  // namespace
