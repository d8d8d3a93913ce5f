#include <benchmark/benchmark.h>
#include <poll.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "tulo/media/enc/avc_pktz.h"
#include "tulo/control/tulo_cnf.h"
#include "tulo/media/enc/packetizer.h"
#include "tulo/runtime/tulo_msg.h"
#include "tulo/runtime/tulo_msg_api.h"
#include "tulo/runtime/tulo_shm.h"

// Packetizing 1080p H.264 access units at the default packet size of 1350:
// an IDR picture of about 150 KB in four slices (with SPS and PPS in
// front) and a P picture of about 15 KB in one slice. Each figure is given
// per output packet ("per_pkt"), next to a plain memcpy of the same payload
// bytes in packet-sized pieces, the one copy a packetizer cannot avoid.
namespace {

using Bytes = std::vector<uint8_t>;

// A NAL unit of n bytes of coded-looking data: random, with the emulation
// prevention an encoder applies (no 00 00 0x with x < 4 inside).
Bytes nal(std::mt19937& rng, uint8_t hdr, size_t n) {
  Bytes b{hdr};
  while (b.size() < n) {
    uint8_t v = static_cast<uint8_t>(rng());
    size_t k = b.size();
    if (k >= 2 && b[k - 1] == 0 && b[k - 2] == 0 && v < 4) b.push_back(3);
    b.push_back(v);
  }
  if (b.back() == 0) b.back() = 0x80;
  return b;
}

Bytes access_unit(bool idr) {
  std::mt19937 rng(idr ? 1 : 2);
  std::vector<Bytes> nals;
  if (idr) {
    nals.push_back(nal(rng, 0x67, 25));
    nals.push_back(nal(rng, 0x68, 5));
    for (int s = 0; s < 4; s++) nals.push_back(nal(rng, 0x65, 150000 / 4));
  } else {
    nals.push_back(nal(rng, 0x41, 15000));
  }
  Bytes au;
  for (const auto& n : nals) {
    au.insert(au.end(), {0, 0, 0, 1});
    au.insert(au.end(), n.begin(), n.end());
  }
  return au;
}

void per_packet(benchmark::State& state, int64_t pkts_per_iter) {
  state.counters["per_pkt"] = benchmark::Counter(static_cast<double>(pkts_per_iter),
                                                 benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
  state.SetBytesProcessed(state.iterations() * pkts_per_iter * 1350);
}

// The H.264 packetizer alone: split, plan and write every payload.
void BM_AvcPktz(benchmark::State& state) {
  const Bytes au = access_unit(state.range(0) != 0);
  avc_pktz_t* st = avc_pktz_init(AVC_PKTZ_UNIT_NUM, AVC_PKTZ_PKTSIZE_DEFAULT, AVC_PKTZ_MODE_STAP);
  uint8_t out[1500];
  int64_t pkts = 0;
  for (auto _ : state) {
    if (avc_pktz_setframe(st, au.data(), static_cast<uint32_t>(au.size()), 0, nullptr) != 1) {
      state.SkipWithError("the packetizer refused the access unit");
      break;
    }
    int32_t last = 0;
    pkts = 0;
    while (!last && avc_pktz_packet(st, out, sizeof out, &last) > 0) pkts++;
    benchmark::DoNotOptimize(out);
  }
  per_packet(state, pkts);
  avc_pktz_fin(st);
}
BENCHMARK(BM_AvcPktz)->Arg(1)->Arg(0)->ArgName("idr");

// The copy floor: the same payload bytes copied once in 1348-byte pieces.
void BM_PayloadCopy(benchmark::State& state) {
  const Bytes au = access_unit(state.range(0) != 0);
  uint8_t out[1500];
  int64_t pkts = 0;
  for (auto _ : state) {
    pkts = 0;
    for (size_t off = 0; off < au.size(); off += 1348, pkts++) {
      memcpy(out, au.data() + off, std::min<size_t>(1348, au.size() - off));
      benchmark::DoNotOptimize(out);
    }
  }
  per_packet(state, pkts);
}
BENCHMARK(BM_PayloadCopy)->Arg(1)->Arg(0)->ArgName("idr");

// The whole packetizer as the encoder task runs it: RTP headers, batches
// of 68 into the media's packet ring (a second copy, into the ring) and a
// notice per batch over loopback. The session side's reading of the ring
// and the notices is not timed.
struct Rig {
  tulo_msg_cmn_t* cmn = nullptr;
  tulo_obj_t shm{nullptr, 0};
  tulo_msg_api_t* enc = nullptr;
  tulo_msg_api_t* base = nullptr;
  packetizer_cnf_t cnf{TULO_CODEC_H264, 0, TULO_MEDIA_VIDEO, 0, 0x1234, 0};
  packetizer_rtp_t rtp{nullptr, 12, 105, 0, 0};
  packetizer_t* p = nullptr;
  std::vector<uint8_t> rd = std::vector<uint8_t>(SHMBUF_MAX_DATA_SIZE * PKTZ_BATCH_MAX);

  Rig() {
    std::random_device rd_dev;
    for (int i = 0; i < 50 && cmn == nullptr; i++)
      if (tulo_msg_cmn_init(0, &cmn, rd_dev()) != 1) cmn = nullptr;
    const uint16_t media = tulo_media_word(TULO_MEDIA_VIDEO, 0);
    if (cmn == nullptr || tulo_shm_init(&shm, 0x55, &media, 1) != 1 ||
        tulo_msg_api_init(tulo_1e, nullptr, &enc, cmn, nullptr) != 1 ||
        tulo_msg_api_init(tulo_base, nullptr, &base, cmn, nullptr) != 1)
      return;
    p = packetizer_init(&cnf, nullptr, shm.ptr, shm.size, &rtp, enc, 0);
  }
  ~Rig() {
    packetizer_fin(p);
    if (base != nullptr) tulo_msg_api_fin(base);
    if (enc != nullptr) tulo_msg_api_fin(enc);
    if (shm.ptr != nullptr) tulo_shm_fin(&shm);
    tulo_msg_cmn_fin(cmn);
  }
  // What the session task does: take each notice and its list.
  int64_t drain() {
    int64_t n = 0;
    alignas(8) uint8_t buf[TULO_MSG_BUF_SIZE];
    uint32_t msgid, src, dst, size;
    uint8_t* payload;
    uint8_t* ptrs[PKTZ_BATCH_MAX];
    uint32_t sizes[PKTZ_BATCH_MAX];
    for (uint32_t i = 0; i < PKTZ_BATCH_MAX; i++) ptrs[i] = rd.data() + i * SHMBUF_MAX_DATA_SIZE;
    pollfd pfd{tulo_msg_api_get_fd(base), POLLIN, 0};
    while (poll(&pfd, 1, 0) == 1 && tulo_msg_api_recv_parse(base, buf, sizeof buf, &msgid, &src, &dst, &payload, &size) == 1) {
      tulo_pktlist_msg_t m;
      memcpy(&m, payload, sizeof m);
      if (tulo_shm_read_pktlist(&shm, 0, 0, 0, 0, m.offset, ptrs, sizes, static_cast<int32_t>(m.pktnum),
                                SHMBUF_MAX_DATA_SIZE, 0) < 0) {
        fprintf(stderr, "packetizer_bench: a packet list cannot be read\n");
        std::abort();  // a lost list has no speed
      }
      n += m.pktnum;
    }
    return n;
  }
};

void BM_Packetize(benchmark::State& state) {
  const Bytes au = access_unit(state.range(0) != 0);
  Rig rig;
  if (rig.p == nullptr) {
    state.SkipWithError("no packetizer rig");
    return;
  }
  int64_t pkts = 0;
  for (auto _ : state) {
    if (packetize(rig.p, au.data(), static_cast<uint32_t>(au.size()), 0, nullptr) != 1) {
      state.SkipWithError("the packetizer refused the frame");
      break;
    }
    state.PauseTiming();
    pkts = rig.drain();
    state.ResumeTiming();
  }
  per_packet(state, pkts);
}
BENCHMARK(BM_Packetize)->Arg(1)->Arg(0)->ArgName("idr");

}  // namespace
