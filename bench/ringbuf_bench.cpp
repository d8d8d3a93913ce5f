#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "tulo/include/linux/tulo_common_lin.h"
#include "tulo/media/buf/ringbuf.h"
#include "tulo/rtp/rtphdr.h"

// The video ring of a sending media: 16,384 slots over 12 MiB. Every packet
// passes add, set_sent and, once it is the oldest, delete; a NACK looks one
// packet up by sequence number. Both must cost the same whatever the number
// of packets in flight (range(0)).
namespace {

constexpr int32_t kEntries = 16384;
constexpr int32_t kBytes = 12582912;
constexpr uint32_t kPktSize = 500;  // 16,000 packets of this size fit the store

struct Fixture {
  ringbuf_t* rb;
  std::vector<uint8_t> pkt;
  uint16_t seq = 0;
  uint32_t ts = 0;
  tmv now{};
  bool ok = true;  // every add, booking and delete was taken

  explicit Fixture(int64_t inflight) : pkt(kPktSize, 0x33) {
    rb = ringbuf_init(tulo_media_word(TULO_MEDIA_VIDEO, 0), 0, kBytes, kEntries, 11000, 0, 0, 1, 400, 1000000,
                      nullptr, nullptr);
    tmv_get(&now);
    for (int64_t i = 0; i < inflight; i++) add_and_send();
  }
  ~Fixture() { ringbuf_fin(rb); }

  void add_and_send() {
    uint32_t marker = (seq % 8) == 7;
    rtphdr_set(pkt.data(), 0, 0, marker, 96, seq, ts, 0x1234);
    uint32_t adv = 0;
    ok &= ringbuf_add_entry(rb, pkt.data(), kPktSize, kPktSize + 10, 0, 0, &adv, &now, 0, 0) != nullptr;
    ok &= ringbuf_set_sent(rb, &now, 0) == 1;
    seq++;
    if (marker) ts += 3000;
  }
};

void BM_RingAddSendDelete(benchmark::State& state) {
  Fixture f(state.range(0));
  for (auto _ : state) {
    f.add_and_send();
    f.ok &= ringbuf_del_entry(f.rb, 0, nullptr) == 1;
  }
  if (!f.ok) state.SkipWithError("the ring refused a packet");
  state.SetItemsProcessed(state.iterations());
  state.counters["held"] = f.rb->entnum;
}
BENCHMARK(BM_RingAddSendDelete)->Arg(1000)->Arg(16000);

void BM_RingNackLookup(benchmark::State& state) {
  int64_t inflight = state.range(0);
  Fixture f(inflight);
  uint32_t k = 0;
  uint16_t found = 0;
  for (auto _ : state) {
    // Spread the requests over every packet in flight.
    k = k * 1664525u + 1013904223u;
    uint16_t want = static_cast<uint16_t>(f.seq - 1 - (k >> 8) % static_cast<uint32_t>(inflight));
    ringbuf_ent_t* e = ringbuf_search_seq(f.rb, want);
    found = static_cast<uint16_t>(found + (e != nullptr));
    benchmark::DoNotOptimize(e);
  }
  if (!f.ok) state.SkipWithError("the ring refused a packet");
  state.counters["found"] = benchmark::Counter(found == static_cast<uint16_t>(state.iterations()) ? 1 : 0);
}
BENCHMARK(BM_RingNackLookup)->Arg(1000)->Arg(16000);

}  // namespace
