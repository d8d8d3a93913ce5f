// Reed-Solomon parity and erasure-decoding throughput, every kernel path.
//
// Each benchmark row is one cell: K data rows of 1500 bytes, rows 2048
// bytes apart in a 64-byte-aligned block (or 16 bytes off it, off:16), and
// one kernel path. Every call is timed on its own, with the upper vector
// state cleared after it (a legacy-SSE kernel run right after AVX-512 code
// pays for the dirty upper state). Counter: ours_GBps, the median over the
// calls in GB/s of data rows coded.
//
// Decoding: K = 20 or 100, every parity count P, L = P rows lost, and with
// more parity than data rows (P > K) also L = K, where more rows survive
// than a decode needs; lose:data loses data rows only (L <= K), lose:mixed
// about 5/8 of them data rows and the rest parity rows. The rate counts the
// K surviving rows a decode needs. Two rows per cell:
//   solve:1  the whole decode of a block with a new loss pattern: the
//            decoder, status words in, rows rebuilt.
//   solve:0  the products alone: the kernel's apply (rs_dec_apply_t) of
//            coefficients built once outside the timing, which still turns
//            them into product operands per call.
// BM_RsSolve splits the decode of each decode cell into its solve, its
// apply and the rest.
//
// Run pinned on a quiet core, e.g. `taskset -c 3 bench/rs_bench`, and repeat
// (--benchmark_repetitions) on a loaded machine.
#include <benchmark/benchmark.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "tulo/fec/rs/rs_decode.h"
#include "tulo/fec/rs/rs_encode.h"
#include "tulo/fec/rs/rs_kernels.h"
#include "tulo/fec/rs/rs_tables.h"

namespace {

constexpr int32_t kRowBytes = 1500;
constexpr int64_t kKs[] = {20, 100};

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx"))) void zero_upper_avx() { _mm256_zeroupper(); }
#endif

// Clears the upper vector state after a timed call.
void zero_upper() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool avx = __builtin_cpu_supports("avx");
  if (avx) {
    zero_upper_avx();
  }
#endif
}

struct FreeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};
using Mem = std::unique_ptr<uint8_t, FreeDeleter>;

// 64-byte-aligned memory for `rows` rows plus room for an offset.
Mem aligned_rows(size_t rows) {
  const size_t bytes = rows * RS_MEM_COLUMN + 64;
  Mem m(static_cast<uint8_t*>(std::aligned_alloc(64, bytes)));
  std::mt19937 rng(1);
  for (size_t i = 0; i < bytes; i++) {
    m.get()[i] = static_cast<uint8_t>(rng());
  }
  return m;
}

// The median of a set of timings.
double median(std::vector<double> v) {
  if (v.empty()) {
    return 0;
  }
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Times calls one by one.
struct CallTimer {
  std::vector<double> ns;

  template <class F>
  void round(F&& call) {
    using clk = std::chrono::steady_clock;
    const auto t0 = clk::now();
    call();
    benchmark::ClobberMemory();
    const auto t1 = clk::now();
    zero_upper();
    ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
  }

  void report(benchmark::State& state, double bytes) const { state.counters["ours_GBps"] = bytes / median(ns); }
};

void BM_RsEncode(benchmark::State& state) {
  const auto k = static_cast<uint32_t>(state.range(0));
  const auto p = static_cast<uint32_t>(state.range(1));
  const auto isa = static_cast<rs_isa_t>(state.range(2));
  const auto off = static_cast<size_t>(state.range(3));
  if (!rs_isa_supported(isa)) {
    state.SkipWithError("path not available on this CPU");
    return;
  }
  Mem mem = aligned_rows(k + p);
  uint8_t* block = mem.get() + off;
  CallTimer timer;
  bool refused = false;
  for (auto _ : state) {
    timer.round([&] { refused |= rs_encode_isa(isa, p, block, kRowBytes, k + p) != 1; });
  }
  if (refused) {
    state.SkipWithError("the encoder refused the block");
    return;
  }
  timer.report(state, static_cast<double>(k) * kRowBytes);
  state.SetLabel(rs_isa_name(isa));
}

// The l block rows lost by a decode case: data rows only, or data and
// parity.
std::vector<int32_t> lost_rows(int32_t k, int32_t l, bool mixed) {
  const int32_t n_data = mixed ? std::max(1, l * 5 / 8) : l;
  std::vector<int32_t> rows;
  for (int32_t i = 0; i < n_data; i++) {
    rows.push_back(i * k / n_data);
  }
  for (int32_t i = n_data; i < l; i++) {
    rows.push_back(k + 2 * (i - n_data));  // every other parity row: k, k+2, ...
  }
  return rows;
}

void BM_RsDecode(benchmark::State& state) {
  const auto k = static_cast<int32_t>(state.range(0));
  const auto p = static_cast<uint32_t>(state.range(1));
  const auto l_lost = static_cast<int32_t>(state.range(2));
  const bool mixed = state.range(3) != 0;
  const bool solve = state.range(4) != 0;  // solve: 0 or 1 (above)
  const auto isa = static_cast<rs_isa_t>(state.range(5));
  if (!rs_isa_supported(isa)) {
    state.SkipWithError("path not available on this CPU");
    return;
  }
  const int32_t n = k + static_cast<int32_t>(p);
  Mem mem = aligned_rows(static_cast<size_t>(n));
  uint8_t* block = mem.get();
  if (rs_encode_isa(RS_ISA_SCALAR, p, block, kRowBytes, static_cast<uint32_t>(n)) != 1) {
    state.SkipWithError("the scalar encoder refused the block");
    return;
  }
  const std::vector<uint8_t> coded(block, block + static_cast<size_t>(n) * RS_MEM_COLUMN);
  const std::vector<int32_t> lost = lost_rows(k, l_lost, mixed);
  const int l = static_cast<int>(lost.size());
  std::vector<uint32_t> status(n, 0);
  for (int32_t row : lost) {
    status[row] = RS_ROW_LOST;
    std::memset(block + static_cast<size_t>(row) * RS_MEM_COLUMN, 0x5A, kRowBytes);
  }
  // The kernels take the lost rows descending.
  std::vector<int32_t> lost_desc(lost);
  std::sort(lost_desc.begin(), lost_desc.end(), std::greater<>());
  auto plan = std::make_unique<rs_dec_plan_t>();
  rs_dec_solve(plan.get(), n, lost_desc.data(), l, static_cast<int32_t>(p));
  const rs_kern_ops_t* ops = rs_kern_vec(isa);
  uint32_t out_flag = 0;
  bool refused = false;
  auto ours_full = [&] { refused |= rs_decode_isa(isa, p, 1, block, status.data(), kRowBytes, n, &out_flag, p) != 1; };
  auto ours_apply = [&] { ops->dec_apply(block, n, kRowBytes, plan.get(), lost_desc.data(), l); };
  for (int pass = 0; pass < 2; pass++) {
    if (pass == 0) {
      ours_full();
    } else {
      for (int32_t row : lost) {
        std::memset(block + static_cast<size_t>(row) * RS_MEM_COLUMN, 0x5A, kRowBytes);
      }
      ours_apply();
    }
    for (int32_t row : lost) {
      if (std::memcmp(block + static_cast<size_t>(row) * RS_MEM_COLUMN,
                      coded.data() + static_cast<size_t>(row) * RS_MEM_COLUMN, kRowBytes) != 0) {
        state.SkipWithError("decoder did not rebuild the block");
        return;
      }
    }
  }
  CallTimer timer;
  if (solve) {
    for (auto _ : state) {
      timer.round(ours_full);
    }
  } else {
    for (auto _ : state) {
      timer.round(ours_apply);
    }
  }
  if (refused) {
    state.SkipWithError("the decoder refused the block");
    return;
  }
  timer.report(state, static_cast<double>(k) * kRowBytes);
  state.SetLabel(rs_isa_name(isa));
}

// The decoder's own work besides the products, for a decode cell: the
// solve alone (rs_dec_solve, batches of 16 calls timed together), the
// whole decode of the path (rs_decode_isa) and the path's apply of a plan
// built once, alternating. Counters: median ns of each, share (solve over
// decode) and rest_ns (decode less apply less solve: the status scan, the
// dispatch and the plan's hand-over).
void BM_RsSolve(benchmark::State& state) {
  const auto k = static_cast<int32_t>(state.range(0));
  const auto p = static_cast<uint32_t>(state.range(1));
  const auto l_lost = static_cast<int32_t>(state.range(2));
  const bool mixed = state.range(3) != 0;
  const auto isa = static_cast<rs_isa_t>(state.range(4));
  if (!rs_isa_supported(isa)) {
    state.SkipWithError("path not available on this CPU");
    return;
  }
  const int32_t n = k + static_cast<int32_t>(p);
  Mem mem = aligned_rows(static_cast<size_t>(n));
  uint8_t* block = mem.get();
  if (rs_encode_isa(RS_ISA_SCALAR, p, block, kRowBytes, static_cast<uint32_t>(n)) != 1) {
    state.SkipWithError("the scalar encoder refused the block");
    return;
  }
  std::vector<int32_t> lost = lost_rows(k, l_lost, mixed);
  const int l = static_cast<int>(lost.size());
  std::vector<uint32_t> status(n, 0);
  for (int32_t row : lost) {
    status[row] = RS_ROW_LOST;
  }
  std::sort(lost.begin(), lost.end(), std::greater<>());
  auto plan = std::make_unique<rs_dec_plan_t>();
  uint32_t out_flag = 0;
  bool refused = false;
  constexpr int kBatch = 16;
  auto fixed = std::make_unique<rs_dec_plan_t>();
  rs_dec_solve(fixed.get(), n, lost.data(), l, static_cast<int32_t>(p));
  const rs_kern_ops_t* ops = rs_kern_vec(isa);
  std::vector<double> solve_ns, dec_ns, apply_ns;
  using clk = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto t0 = clk::now();
    for (int i = 0; i < kBatch; i++) {
      rs_dec_solve(plan.get(), n, lost.data(), l, static_cast<int32_t>(p));
      benchmark::ClobberMemory();
    }
    const auto t1 = clk::now();
    refused |= rs_decode_isa(isa, p, 1, block, status.data(), kRowBytes, n, &out_flag, p) != 1;
    benchmark::ClobberMemory();
    const auto t2 = clk::now();
    zero_upper();
    const auto t3 = clk::now();
    ops->dec_apply(block, n, kRowBytes, fixed.get(), lost.data(), l);
    benchmark::ClobberMemory();
    const auto t4 = clk::now();
    zero_upper();
    solve_ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / kBatch);
    dec_ns.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count());
    apply_ns.push_back(std::chrono::duration<double, std::nano>(t4 - t3).count());
  }
  if (refused) {
    state.SkipWithError("the decoder refused the block");
    return;
  }
  const double s = median(solve_ns);
  const double d = median(dec_ns);
  const double a = median(apply_ns);
  state.counters["solve_ns"] = s;
  state.counters["decode_ns"] = d;
  state.counters["apply_ns"] = a;
  state.counters["rest_ns"] = d - a - s;
  state.counters["share"] = d > 0 ? s / d : 0;
  state.SetLabel(rs_isa_name(isa));
}

std::vector<rs_isa_t> vector_paths() {
  std::vector<rs_isa_t> v;
  for (int32_t isa = RS_ISA_SSSE3; isa < RS_ISA_COUNT; isa++) {
    if (rs_isa_supported(static_cast<rs_isa_t>(isa))) {
      v.push_back(static_cast<rs_isa_t>(isa));
    }
  }
  return v;
}

void register_all() {
  rs_init();
  for (rs_isa_t isa : vector_paths()) {
    for (int64_t k : kKs) {
      for (uint32_t p : rs_par_list) {
        benchmark::RegisterBenchmark("BM_RsEncode", BM_RsEncode)
            ->Args({k, p, isa, 0})
            ->ArgNames({"K", "P", "isa", "off"})
            ->MinTime(0.1);
      }
    }
    for (int64_t p : {8, 32}) {
      benchmark::RegisterBenchmark("BM_RsEncode", BM_RsEncode)
          ->Args({100, p, isa, 16})
          ->ArgNames({"K", "P", "isa", "off"})
          ->MinTime(0.1);
    }
    for (int64_t k : kKs) {
      for (int64_t p : rs_par_list) {
        for (int64_t l : {p, k}) {
          if (l > p || (l == k && k == p)) {
            continue;  // L = K only where it is below P
          }
          for (int64_t mixed : {0, 1}) {
            if (mixed == 0 && l > k) {
              continue;  // fewer data rows than L
            }
            benchmark::RegisterBenchmark("BM_RsSolve", BM_RsSolve)
                ->Args({k, p, l, mixed, isa})
                ->ArgNames({"K", "P", "L", "lose", "isa"})
                ->MinTime(0.1);
            for (int64_t solve : {0, 1}) {
              benchmark::RegisterBenchmark("BM_RsDecode", BM_RsDecode)
                  ->Args({k, p, l, mixed, solve, isa})
                  ->ArgNames({"K", "P", "L", "lose", "solve", "isa"})
                  ->MinTime(0.1);
            }
          }
        }
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
