// The far end's receive state driven by call (PeerRx): what it hands on
// downstream when one sender's stream gives way to another's, where the
// stream's numbering starts over, and when SRs in the sender's name come
// from elsewhere.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "support/farend_cli.h"
#include "support/param_name.h"
#include "support/udp_peer.h"
#include "tools/skein_farend/farend_sock.h"
#include "tools/skein_farend/fb_peer.h"
#include "tulo/runtime/be_bytes.h"
#include "tulo/runtime/tmv.h"

namespace fb_peer_rx_test {
namespace {

// The library clock stands still: what the peer waits on (playout, a
// packet past the dropout bound) moves only with the packets.
struct FrozenClock {
  FrozenClock() { tulo_clock_test_freeze(); }
  ~FrozenClock() { tulo_clock_test_reset(); }
  FrozenClock(const FrozenClock&) = delete;
  FrozenClock& operator=(const FrozenClock&) = delete;
};

class PeerRx : public ::testing::Test {
  FrozenClock clock_;
};

constexpr uint32_t CLOCK = 48000;
constexpr uint32_t TICKS = 1024;  // per packet

std::vector<uint8_t> rtp(uint16_t seq, uint32_t ts, uint32_t ssrc, bool marker = true) {
  std::vector<uint8_t> p(40, 0x21);
  p[0] = 0x80;
  p[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | 98);
  tulo::put_be16(p.data() + 2, seq);
  tulo::put_be32(p.data() + 4, ts);
  tulo::put_be32(p.data() + 8, ssrc);
  return p;
}

// An SR with an SDES CNAME; NTP in whole seconds plus a fraction.
std::vector<uint8_t> sr(uint32_t ssrc, uint32_t ntp_sec, uint32_t ntp_frac, uint32_t ts) {
  return testsupport::farend_cli::sr_compound(ssrc, ts, 0, ntp_sec, ntp_frac);
}

using testsupport::farend_cli::bye;

// An audio peer that sends no reports and gives a hole up at once.
testsupport::PeerConfig audio_peer() {
  testsupport::PeerConfig c;
  c.media_type = 0;
  c.clock_rate = CLOCK;
  c.rr_ms = 0;
  c.playout_ms = 0;
  return c;
}

struct HandedSr {
  double ntp_s;  // NTP time in seconds
  uint32_t ts;
};

// A socket on a free even port of 127.0.0.1 and the one after it: where
// the output stream and its RTCP go.
struct OutSocks {
  uint16_t port = 0;
  int fd[2] = {-1, -1};
  OutSocks() {
    for (int i = 0; i < 20 && fd[1] < 0; i++) {
      port = testsupport::free_port_pair();
      uint16_t bound = 0;
      fd[0] = testsupport::farend_udp_bind("127.0.0.1", port, &bound);
      fd[1] = fd[0] >= 0 ? testsupport::farend_udp_bind("127.0.0.1", static_cast<uint16_t>(port + 1), &bound) : -1;
      if (fd[1] < 0 && fd[0] >= 0) {
        close(fd[0]);
        fd[0] = -1;
      }
    }
  }
  ~OutSocks() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  // What waits on socket i.
  std::vector<std::vector<uint8_t>> take(int i) const {
    std::vector<std::vector<uint8_t>> got;
    uint8_t b[1500];
    pollfd p{fd[i], POLLIN, 0};
    while (poll(&p, 1, 100) == 1) {
      const ssize_t n = recv(fd[i], b, sizeof b, 0);
      if (n > 0) got.emplace_back(b, b + n);
    }
    return got;
  }
};

// A sender's run: packets from `port` with an SR every 10, its clock's NTP
// time starting at ntp0_s (a new sender process starts its clock anew).
void run_sender(testsupport::PeerRx& rx, uint32_t ssrc, uint16_t port, uint16_t seq0, uint32_t ts0, uint32_t ntp0_s) {
  for (uint32_t i = 0; i < 40; i++) {
    const uint32_t ts = ts0 + i * TICKS;
    if (i % 10 == 5) {
      // RTP time ts is i * TICKS / CLOCK seconds into the run.
      const uint64_t frac = (static_cast<uint64_t>(i * TICKS % CLOCK) << 32) / CLOCK;
      const std::vector<uint8_t> s = sr(ssrc, ntp0_s + i * TICKS / CLOCK, static_cast<uint32_t>(frac), ts);
      rx.rtcp(s.data(), static_cast<int32_t>(s.size()));
    }
    const std::vector<uint8_t> p = rtp(static_cast<uint16_t>(seq0 + i), ts, ssrc);
    rx.rtp(p.data(), static_cast<int32_t>(p.size()), port);
    rx.tick();
  }
}

// A second run of the sender takes over after the first said BYE: the
// output is one stream, and its SRs downstream map one RTP timeline onto
// one clock, though the new run's clock starts far behind the first's.
// A player that times the media by the SRs (ffmpeg with two media) would
// otherwise see its timestamps go back.
TEST_F(PeerRx, SenderReportsRunOnAcrossANewStream) {
  uint16_t port = 0;
  for (int i = 0; i < 20 && port == 0; i++) port = testsupport::free_port_pair();
  ASSERT_NE(port, 0);
  // Where the output's RTCP goes: the output port + 1.
  uint16_t bound = 0;
  const int fd = testsupport::farend_udp_bind("127.0.0.1", static_cast<uint16_t>(port + 1), &bound);
  ASSERT_GE(fd, 0);
  testsupport::PeerConfig c = audio_peer();
  c.out_port = port;
  {
    testsupport::PeerRx rx(c);
    run_sender(rx, 0x11112222, 5000, 100, 7000, 3000000);
    const std::vector<uint8_t> b = bye(0x11112222);
    rx.rtcp(b.data(), static_cast<int32_t>(b.size()));
    run_sender(rx, 0x33334444, 5002, 40000, 900000, 1000000);
    rx.finish();
    EXPECT_EQ(rx.stats().streams, 2u);
  }
  std::vector<HandedSr> got;
  uint8_t b[1500];
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 100) == 1) {
    const ssize_t n = recv(fd, b, sizeof b, 0);
    if (n >= 28 && b[1] == 200)
      got.push_back({tulo::get_be32(b + 8) + tulo::get_be32(b + 12) / 4294967296.0, tulo::get_be32(b + 16)});
  }
  close(fd);
  ASSERT_EQ(got.size(), 8u);
  for (size_t i = 1; i < got.size(); i++) {
    const double by_ts = static_cast<int32_t>(got[i].ts - got[i - 1].ts) / static_cast<double>(CLOCK);
    EXPECT_NEAR(got[i].ntp_s - got[i - 1].ntp_s, by_ts, 0.001) << "SR " << i;
  }
}

// Where the stream's numbering starts over in the middle of a picture (the
// sender's numbers jump and go on from there, or a new stream takes over
// after a BYE), what the picture lacks is lost: the output numbers leave a
// gap there, so that a player does not join its first part to what comes
// next. Between whole pictures they run on.
struct AnewCase {
  const char* what;
  bool new_stream;  // else the stream's own numbers jump
  bool cut;         // the last packet before carries no marker
};

class PeerRxAnew : public ::testing::TestWithParam<AnewCase> {
  FrozenClock clock_;
};

TEST_P(PeerRxAnew, CutPictureLeavesAGap) {
  const AnewCase& c = GetParam();
  OutSocks out;
  ASSERT_GE(out.fd[1], 0);
  testsupport::PeerConfig pc;
  pc.rr_ms = 0;
  pc.playout_ms = 0;
  pc.out_port = out.port;
  // Pictures of two packets; a cut one lacks its second.
  const uint32_t before = c.cut ? 9 : 10, after = 10;
  {
    testsupport::PeerRx rx(pc);
    for (uint32_t i = 0; i < before; i++) {
      const std::vector<uint8_t> p = rtp(static_cast<uint16_t>(100 + i), 3000 * (i / 2), 0x11112222, i % 2 == 1);
      rx.rtp(p.data(), static_cast<int32_t>(p.size()), 5000);
      rx.tick();
    }
    if (c.new_stream) {
      const std::vector<uint8_t> b = bye(0x11112222);
      rx.rtcp(b.data(), static_cast<int32_t>(b.size()));
    }
    const uint32_t ssrc = c.new_stream ? 0x33334444 : 0x11112222;
    for (uint32_t i = 0; i < after; i++) {
      const std::vector<uint8_t> p = rtp(static_cast<uint16_t>(40000 + i), 3000 * (10 + i / 2), ssrc, i % 2 == 1);
      rx.rtp(p.data(), static_cast<int32_t>(p.size()), c.new_stream ? 5002 : 5000);
      rx.tick();
    }
    rx.finish();
    EXPECT_EQ(rx.stats().streams, c.new_stream ? 2u : 1u);
    EXPECT_EQ(rx.stats().restarts, c.new_stream ? 0u : 1u);
    EXPECT_EQ(rx.stats().frames_incomplete, c.cut ? 1u : 0u);
  }
  std::vector<uint16_t> seqs;
  for (const auto& p : out.take(0))
    if (p.size() >= 12) seqs.push_back(tulo::get_be16(p.data() + 2));
  ASSERT_EQ(seqs.size(), before + after);
  for (size_t i = 1; i < seqs.size(); i++) {
    const uint16_t step = i == before && c.cut ? 2 : 1;
    EXPECT_EQ(static_cast<uint16_t>(seqs[i] - seqs[i - 1]), step) << "packet " << i;
  }
}

const AnewCase ANEW[] = {
    {"NumbersJumpInAPicture", false, true},
    {"NumbersJumpBetweenPictures", false, false},
    {"NewStreamInAPicture", true, true},
    {"NewStreamBetweenPictures", true, false},
};

INSTANTIATE_TEST_SUITE_P(Table, PeerRxAnew, ::testing::ValuesIn(ANEW), testsupport::name_by_what());

// SRs in the stream's sender's name from another port of its host than
// the one its RTCP comes from (a stranger there) are not the sender's: they
// are not handed on downstream, where they would move the output's clock.
TEST_F(PeerRx, SenderReportsFromAnotherPortAreNotTheSenders) {
  OutSocks out;
  ASSERT_GE(out.fd[1], 0);
  testsupport::PeerConfig pc = audio_peer();
  pc.out_port = out.port;
  constexpr uint32_t SSRC = 0x11112222, SRS = 4;
  {
    testsupport::PeerRx rx(pc);
    for (uint32_t i = 0; i < 10 * SRS; i++) {
      const uint32_t ts = 7000 + i * TICKS;
      if (i % 10 == 5) {
        const std::vector<uint8_t> s = sr(SSRC, 3000000 + i * TICKS / CLOCK, 0, ts);
        rx.rtcp(s.data(), static_cast<int32_t>(s.size()), 5001);
        const std::vector<uint8_t> f = sr(SSRC, 1000 + i, 0x12345678, ts ^ 0x5A5A5A5A);
        rx.rtcp(f.data(), static_cast<int32_t>(f.size()), 6001);
      }
      const std::vector<uint8_t> p = rtp(static_cast<uint16_t>(100 + i), ts, SSRC);
      rx.rtp(p.data(), static_cast<int32_t>(p.size()), 5000);
      rx.tick();
    }
    rx.finish();
    EXPECT_EQ(rx.stats().sr_received, SRS);
    EXPECT_EQ(rx.stats().rtcp_foreign, SRS);
  }
  size_t handed = 0;
  for (const auto& b : out.take(1)) {
    if (b.size() < 28 || b[1] != 200) continue;
    handed++;
    EXPECT_GE(tulo::get_be32(b.data() + 8), 3000000u) << "SR " << handed << " is not the sender's";
  }
  EXPECT_EQ(handed, SRS);
}

// A step further ahead than max_dropout is a new numbering (RFC 3550's
// 3000 by default): taken once the next packet follows it, nothing lost.
// Allowed more (a peer on loopback whose own socket dropped 5000 in a
// row), the same step is a hole of 5000 places, given up at playout.
TEST_F(PeerRx, AStepBeyondTheDropoutIsANewNumberingAndWithinItAHole) {
  for (const uint32_t dropout : {3000u, 32000u}) {
    SCOPED_TRACE(dropout);
    testsupport::PeerConfig c = audio_peer();
    c.max_dropout = dropout;
    testsupport::PeerRx rx(c);
    for (uint32_t i = 0; i < 80; i++) {
      const uint16_t seq = static_cast<uint16_t>(i < 40 ? 100 + i : 5100 + i);
      const std::vector<uint8_t> p = rtp(seq, 7000 + i * TICKS, 0x11112222);
      rx.rtp(p.data(), static_cast<int32_t>(p.size()), 5000);
      rx.tick();
    }
    rx.finish();
    const testsupport::PeerStats& s = rx.stats();
    EXPECT_EQ(s.received, 80u);
    if (dropout == 3000) {
      EXPECT_EQ(s.restarts, 1u);
      EXPECT_EQ(s.expected, 80u);
      EXPECT_EQ(s.lost, 0u);
    } else {
      EXPECT_EQ(s.jumps, 0u);
      EXPECT_EQ(s.restarts, 0u);
      EXPECT_EQ(s.expected, 5080u);
      EXPECT_EQ(s.lost, 5000u);
    }
  }
}

// A packet past the dropout bound waits for the one that confirms it the
// playout time at most, from its own arrival: confirmed within it, both go
// on in order, each no later than playout_ms after it came; confirmed
// after it, the new numbering starts with the later packet and the first
// is not handed on out of time. Packets every 20 ms, playout 100 ms.
TEST_F(PeerRx, APacketPastTheDropoutWaitsThePlayoutTimeAtMost) {
  for (const int64_t follow_ms : {40, 300}) {
    SCOPED_TRACE(follow_ms);
    testsupport::PeerConfig c = audio_peer();
    c.playout_ms = 100;
    testsupport::PeerRx rx(c);
    rx.keep_handed();
    std::vector<int64_t> came(65536, -1);  // arrival by number
    const auto now_us = [] {
      tmv t{};
      tmv_get(&t);
      return t.sec * 1000000 + t.usec;
    };
    const auto send = [&](uint16_t seq, uint32_t ts) {
      const std::vector<uint8_t> p = rtp(seq, ts, 0x11112222);
      came[seq] = now_us();
      rx.rtp(p.data(), static_cast<int32_t>(p.size()), 5000);
    };
    const auto wait_ms = [&](int64_t ms) {
      for (int64_t t = 0; t < ms; t += 10) {
        tulo_clock_test_shift(10000);
        rx.tick();
      }
    };
    for (uint16_t i = 0; i < 20; i++) {
      send(static_cast<uint16_t>(100 + i), 7000 + i * TICKS);
      wait_ms(20);
    }
    send(9000, 90000);
    wait_ms(follow_ms);
    for (uint16_t i = 1; i <= 10; i++) {
      send(static_cast<uint16_t>(9000 + i), 90000 + i * TICKS);
      wait_ms(20);
    }
    wait_ms(200);
    rx.finish();
    const std::vector<testsupport::PeerHanded>& h = rx.handed();
    std::vector<uint16_t> seqs;
    for (const testsupport::PeerHanded& p : h) {
      seqs.push_back(p.seq);
      EXPECT_LE(p.at_us - came[p.seq], 100000) << p.seq;
    }
    std::vector<uint16_t> want;
    for (uint16_t i = 0; i < 20; i++) want.push_back(static_cast<uint16_t>(100 + i));
    for (uint16_t i = follow_ms < 100 ? 0 : 1; i <= 10; i++) want.push_back(static_cast<uint16_t>(9000 + i));
    EXPECT_EQ(seqs, want);
    EXPECT_EQ(rx.stats().restarts, 1u);
  }
}

}  // namespace
}  // namespace fb_peer_rx_test
