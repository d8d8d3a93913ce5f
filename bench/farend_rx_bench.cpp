// skein-farend's receive thread per datagram, over loopback: an in-order
// packet against one that jumps ahead and opens a hole (given up at once,
// playout 0), with NACKs on. Each iteration sends one datagram and waits
// until the peer has taken it, so the time includes the socket round; the
// difference between the two is what the hole costs.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "tools/skein_farend/farend_sock.h"
#include "tools/skein_farend/fb_peer.h"

namespace {

std::vector<uint8_t> packet(uint16_t seq) {
  std::vector<uint8_t> p(200, 0x33);
  p[0] = 0x80;
  p[1] = 0x80 | 96;
  p[2] = static_cast<uint8_t>(seq >> 8);
  p[3] = static_cast<uint8_t>(seq);
  p[8] = 0x12;
  return p;
}

void run(benchmark::State& state, uint16_t step) {
  testsupport::PeerConfig pc;
  pc.nack = 10;
  pc.rr_ms = 0;
  pc.playout_ms = 0;
  pc.run_ms = 600000;
  testsupport::FbPeer peer(pc);
  if (peer.start() != 1) {
    state.SkipWithError("cannot bind");
    return;
  }
  uint16_t port = 0;
  const int fd = testsupport::farend_udp_bind("127.0.0.1", 0, &port);
  sockaddr_in to{};
  testsupport::farend_addr("127.0.0.1", peer.rtp_port(), &to);
  uint16_t seq = 1;
  uint64_t want = 0;
  const auto send_one = [&](uint16_t s) {
    const std::vector<uint8_t> p = packet(s);
    sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    want++;
    while (peer.stats().received < want) {
    }
  };
  send_one(seq);
  for (auto _ : state) {
    seq = static_cast<uint16_t>(seq + step);
    send_one(seq);
  }
  state.SetItemsProcessed(state.iterations());
  close(fd);
  peer.stop();
}

void BM_InOrder(benchmark::State& state) { run(state, 1); }
// A hole of 2499 numbers, inside the dropout bound.
void BM_Jumping2500(benchmark::State& state) { run(state, 2500); }

BENCHMARK(BM_InOrder)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Jumping2500)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

}  // namespace
