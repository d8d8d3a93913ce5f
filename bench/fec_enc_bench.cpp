// One FEC block end to end through the plain-mode encoder, against the
// parity encoder alone.
//
// Each row: K originals of 1400 bytes (rows of 1416 bytes, the coded
// length 1416), P parity rows. An iteration adds the K originals to a
// plain-mode encoder whose send callback does nothing: the last add closes
// the block, hands it to tuFecE, which codes it and sends the parity, and
// returns when the parity is out. Beside it, on a block of the same shape,
// rs_encode_p<P> alone. Counters, per block, in microseconds:
//   enc_us    the K adds, end to end (copies, hand-over, coding, sends)
//   rs_us     rs_encode_p<P> alone
//   over_pct  (enc_us - rs_us) / rs_us: the encoder's own cost
//   copy_us   K originals copied into rows 2048 bytes apart as the
//             encoder lays them out (header, 16 bytes left for the
//             extension, payload): the one copy of the originals the
//             encoder cannot do without
//   wait_us   how long tuCtrM waits in the closing add, from its last
//             original's send to the return (hand-over, coding, parity)
//   floor_pct (copy_us + the bare hand-over of BM_HandOver) / rs_us: the
//             least overhead of any encoder that keeps one copy of the
//             originals and codes on its own thread while tuCtrM waits
// BM_HandOver: the hand-over alone, the encoder's pattern with nothing to
// do (one mutex, two conditions, one wake-up each way), us per round trip.
// Run pinned (`taskset -c 3 bench/fec_enc_bench`: both threads share the
// core, as on a busy machine; `-c 3,4` gives each its own) and with
// --benchmark_repetitions on a loaded machine.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tulo/fec/rs/rs_encode.h"
#include "tulo/fec/rs/rs_kernels.h"
#include "tulo/media/fec/fec_enc.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_util.h"
#include "tulo_common_lin.h"

namespace {

using clk = std::chrono::steady_clock;
constexpr uint32_t kPktBytes = 1400;

struct Probe {
  uint8_t last_bseq;          // bseq of a block's last original
  clk::time_point last_org;  // tuCtrM's send of it
};

int32_t probe_cb(void* ctx, const send_pkt_t& sp) {
  auto* p = static_cast<Probe*>(ctx);
  const uint8_t* pkt = sp.pkt;
  // Originals carry the media's payload type as their extension profile
  // (parity 0x006D), bseq at byte 17.
  if (pkt[12] == 0 && pkt[13] == 96 && pkt[17] == p->last_bseq) p->last_org = clk::now();
  return 1;
}

int32_t rs_by_p(uint32_t p, uint8_t* b, int32_t len, uint32_t n) {
  switch (p) {
    case 2: return rs_encode_p2(b, len, n);
    case 4: return rs_encode_p4(b, len, n);
    case 8: return rs_encode_p8(b, len, n);
    case 12: return rs_encode_p12(b, len, n);
    case 16: return rs_encode_p16(b, len, n);
    case 20: return rs_encode_p20(b, len, n);
    case 24: return rs_encode_p24(b, len, n);
    case 28: return rs_encode_p28(b, len, n);
    default: return rs_encode_p32(b, len, n);
  }
}

struct FreeDel {
  void operator()(uint8_t* p) const { std::free(p); }
};

dblog_handler_t* quiet_log() {
  static dblog_handler_t* h = [] {
    dblog_handler_t* out = nullptr;
    dblog_init(0, nullptr, &out, [](const char*, int32_t, const char*, va_list) {}, DBLOG_ERR, nullptr, nullptr);
    dblog_add_tid(out, tulo_gettid());
    return out;
  }();
  return h;
}

// The bare hand-over: a thread that takes a job and reports it done, with
// nothing to do in between. round() is one round trip, in ns.
class HandOver {
 public:
  HandOver() : th_([this] { run(); }) {}
  ~HandOver() {
    {
      std::lock_guard<std::mutex> lk(m_);
      stop_ = true;
    }
    cv_go_.notify_one();
    th_.join();
  }
  double round() {
    const auto t0 = clk::now();
    {
      std::lock_guard<std::mutex> lk(m_);
      go_ = true;
    }
    cv_go_.notify_one();
    std::unique_lock<std::mutex> lk(m_);
    cv_done_.wait(lk, [this] { return done_; });
    done_ = false;
    return std::chrono::duration<double, std::nano>(clk::now() - t0).count();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
      cv_go_.wait(lk, [this] { return go_ || stop_; });
      if (stop_) break;
      go_ = false;
      done_ = true;
      lk.unlock();
      cv_done_.notify_one();
      lk.lock();
    }
  }
  std::mutex m_;
  std::condition_variable cv_go_, cv_done_;
  bool go_ = false, done_ = false, stop_ = false;
  std::thread th_;
};

double hand_over_ns(uint32_t rounds) {
  HandOver h;
  double ns = 0;
  for (uint32_t i = 0; i < rounds; i++) ns += h.round();
  return ns / rounds;
}

void BM_HandOver(benchmark::State& state) {
  HandOver h;
  for (auto _ : state) state.SetIterationTime(h.round() / 1e9);
}
BENCHMARK(BM_HandOver)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_FecEncBlock(benchmark::State& state) {
  const uint32_t k = static_cast<uint32_t>(state.range(0));
  const uint32_t p = static_cast<uint32_t>(state.range(1));
  dblog_handler_t* log = quiet_log();
  Probe probe{static_cast<uint8_t>(k - 1), {}};
  fec_enc_t* enc = fec_enc_init(&probe, 96, 90000, tulo_media_word(TULO_MEDIA_VIDEO, 0), 0, probe_cb, 30, p, 0, 0,
                                10, nullptr, 1, 0, 500000, "/nonexistent/", 0, FECENC_MODE_PLAIN, 0, log);
  if (enc == nullptr) {
    state.SkipWithError("no encoder");
    return;
  }
  std::vector<std::vector<uint8_t>> pkts(k, std::vector<uint8_t>(kPktBytes));
  for (uint32_t i = 0; i < k; i++) {
    for (uint32_t j = 12; j < kPktBytes; j++) pkts[i][j] = static_cast<uint8_t>(i * 31 + j * 7);
  }
  std::unique_ptr<uint8_t, FreeDel> rows(static_cast<uint8_t*>(std::aligned_alloc(64, 255 * RS_MEM_COLUMN)));
  memset(rows.get(), 0x5A, 255 * RS_MEM_COLUMN);
  const int32_t col_len = static_cast<int32_t>((kPktBytes + 16 + 7) & ~7u);
  const uint32_t code_p = fec_enc_code_p(p);
  uint16_t seq = 0;
  uint32_t ts = 0;
  std::unique_ptr<uint8_t, FreeDel> scratch(static_cast<uint8_t*>(std::aligned_alloc(64, 255 * RS_MEM_COLUMN)));
  double enc_ns = 0, rs_ns = 0, wait_ns = 0, copy_ns = 0;
  bool refused = false;
  for (auto _ : state) {
    for (uint32_t i = 0; i < k; i++) rtphdr_set(pkts[i].data(), 0, 0, i + 1 == k, 96, seq++, ts, 1);
    ts += 3000;
    const auto t0 = clk::now();
    for (uint32_t i = 0; i < k; i++) refused |= fec_enc_add_pkt(enc, 2, pkts[i].data(), kPktBytes, nullptr, 0) != 1;
    const auto t1 = clk::now();
    rs_by_p(code_p, rows.get(), col_len, k + code_p);
    const auto t2 = clk::now();
    for (uint32_t i = 0; i < k; i++) {
      uint8_t* r = scratch.get() + i * RS_MEM_COLUMN;
      memcpy(r, pkts[i].data(), RTPHDR_MIN_SIZE);
      memcpy(r + RTPHDR_MIN_SIZE + 16, pkts[i].data() + RTPHDR_MIN_SIZE, kPktBytes - RTPHDR_MIN_SIZE);
    }
    const auto t3 = clk::now();
    benchmark::DoNotOptimize(rows.get()[k * RS_MEM_COLUMN]);
    benchmark::DoNotOptimize(scratch.get()[(k - 1) * RS_MEM_COLUMN]);
    copy_ns += std::chrono::duration<double, std::nano>(t3 - t2).count();
    const double e = std::chrono::duration<double, std::nano>(t1 - t0).count();
    state.SetIterationTime(e / 1e9);
    enc_ns += e;
    rs_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    wait_ns += std::chrono::duration<double, std::nano>(t1 - probe.last_org).count();
  }
  fec_enc_fin(enc);
  if (refused) {
    state.SkipWithError("the encoder refused an original");
    return;
  }
  const double n = static_cast<double>(state.iterations());
  const double ho_ns = hand_over_ns(2000);
  state.counters["enc_us"] = enc_ns / n / 1e3;
  state.counters["rs_us"] = rs_ns / n / 1e3;
  state.counters["over_pct"] = rs_ns > 0 ? 100.0 * (enc_ns - rs_ns) / rs_ns : 0.0;
  state.counters["wait_us"] = wait_ns / n / 1e3;
  state.counters["copy_us"] = copy_ns / n / 1e3;
  state.counters["floor_pct"] = rs_ns > 0 ? 100.0 * (copy_ns / n + ho_ns) / (rs_ns / n) : 0.0;
  state.SetLabel(rs_isa_name(rs_isa_active()));
}

void fec_args(benchmark::internal::Benchmark* b) {
  for (int64_t k : {20, 100}) {
    for (int64_t p : {2, 4, 8, 12, 16, 20, 24, 28, 32}) b->Args({k, p});
  }
}

BENCHMARK(BM_FecEncBlock)->Apply(fec_args)->ArgNames({"K", "P"})->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
