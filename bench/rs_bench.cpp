// Reed-Solomon parity and erasure-decoding throughput, every kernel path
// next to ISA-L's matching path.
//
// Each benchmark row is one cell: K data rows of 1500 bytes, rows 2048
// bytes apart in a 64-byte-aligned block (or 16 bytes off it, off:16), one
// kernel path of ours and ISA-L's ec_encode_data_<path> on the same rows.
// The two contenders alternate call by call in one loop, each timed on its
// own, with the upper vector state cleared after every call (a legacy-SSE
// kernel run right after AVX-512 code pays for the dirty upper state).
// Counters: ours and ISA-L in GB/s of data rows coded, and `ratio`, the
// median over the calls of ISA-L's time / ours (above 1: ours faster). The
// table at the end holds the ratios, path by path. ISA-L 2.30 has no GFNI
// code: the GFNI paths meet its plain path of the same width.
//
// SSSE3 encoding (sums of products in the decoder's passes) meets ISA-L's
// SSE code on the same floor: without VEX a PSHUFB product is two table
// loads, two look-ups and two XORs, and a row's load, nibble split and
// loop add 0.8 to 1.7 instructions a product (passes of 13 down to 4
// rows). Its thinnest cells are K = 20 with P = 4 and 6 (1.00 to 1.05
// between runs on a loaded machine): few products share each row's split,
// and ours turns its K x P coefficients into product operands in every
// call (about 0.8 ns each, 2 % of those calls), which ISA-L's
// ec_init_tables does once, outside the timing.
//
// Decoding: K = 20 or 100, every parity count P, L = P rows lost, and with
// more parity than data rows (P > K) also L = K, where more rows survive
// than a decode needs; lose:data loses data rows only (L <= K), lose:mixed
// about 5/8 of them data rows and the rest parity rows. The rate counts the
// K surviving rows a decode needs. Three rows per cell, the first two like
// for like:
//   solve:1  the whole decode of a block with a new loss pattern: ours is
//            the decoder (status words in, rows rebuilt); ISA-L's is its
//            documented recipe, every call: the K x K matrix of K surviving
//            rows, gf_invert_matrix, the lost rows' decode rows (a lost
//            parity row's through its encode row), ec_init_tables and
//            ec_encode_data_<path>, into buffers allocated once.
//   solve:0  the products alone, the coefficients built once outside the
//            timing: ours is the kernel's apply (rs_dec_apply_t, which
//            still turns the coefficients into product operands per call),
//            ISA-L's ec_encode_data_<path> with its tables built once.
//   solve:2  not like for like, the strictest: our whole decode against
//            ISA-L's products alone.
// The table names them "+solve", "apply" and "ours+solve". BM_RsSolve
// splits our decode of each decode cell into its solve, its apply and the
// rest (no ISA-L, not in the table).
//
// Run pinned on a quiet core, e.g. `taskset -c 3 bench/rs_bench`, and repeat
// (--benchmark_repetitions) on a loaded machine: the ratios hold better
// than the rates.
#include <benchmark/benchmark.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "tulo/fec/rs/rs_decode.h"
#include "tulo/fec/rs/rs_encode.h"
#include "tulo/fec/rs/rs_kernels.h"
#include "tulo/fec/rs/rs_tables.h"

#ifdef SKEIN_HAVE_ISAL
#include <isa-l/erasure_code.h>
// Exported by libisal but not declared in its header.
extern "C" void ec_encode_data_avx512(int len, int k, int rows, unsigned char* gftbls, unsigned char** data,
                                      unsigned char** coding);
#endif

namespace {

constexpr int32_t kRowBytes = 1500;
constexpr int64_t kKs[] = {20, 100};

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx"))) void zero_upper_avx() { _mm256_zeroupper(); }
#endif

// Clears the upper vector state between contenders.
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

#ifdef SKEIN_HAVE_ISAL
using isal_fn = void (*)(int, int, int, unsigned char*, unsigned char**, unsigned char**);

// ISA-L's code of the same vector width.
isal_fn isal_match(rs_isa_t isa) {
  switch (isa) {
    case RS_ISA_SSSE3:
      return ec_encode_data_sse;
    case RS_ISA_AVX2:
    case RS_ISA_AVX2_GFNI:
      return ec_encode_data_avx2;
    case RS_ISA_AVX512:
    case RS_ISA_AVX512_GFNI:
      return ec_encode_data_avx512;
    default:
      return ec_encode_data_base;
  }
}
#endif

// Times two contenders call by call; ours always runs, ISA-L when linked.
struct Duel {
  std::vector<double> ours_ns, isal_ns;

  template <class A, class B>
  void round(A&& ours, B&& isal) {
    using clk = std::chrono::steady_clock;
    const auto t0 = clk::now();
    ours();
    benchmark::ClobberMemory();
    const auto t1 = clk::now();
    zero_upper();
    ours_ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
#ifdef SKEIN_HAVE_ISAL
    const auto t2 = clk::now();
    isal();
    benchmark::ClobberMemory();
    const auto t3 = clk::now();
    zero_upper();
    isal_ns.push_back(std::chrono::duration<double, std::nano>(t3 - t2).count());
#else
    (void)isal;
#endif
  }

  static double median(std::vector<double> v) {
    if (v.empty()) {
      return 0;
    }
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
  }

  void report(benchmark::State& state, double bytes) const {
    const double ours = median(ours_ns);
    state.counters["ours_GBps"] = bytes / ours;
    if (!isal_ns.empty()) {
      std::vector<double> r(ours_ns.size());
      for (size_t i = 0; i < r.size(); i++) {
        r[i] = isal_ns[i] / ours_ns[i];
      }
      state.counters["isal_GBps"] = bytes / median(isal_ns);
      state.counters["ratio"] = median(r);
    }
  }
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
  Duel duel;
#ifdef SKEIN_HAVE_ISAL
  const int ki = static_cast<int>(k);
  const int pi = static_cast<int>(p);
  std::vector<uint8_t> matrix(static_cast<size_t>(ki + pi) * ki);
  std::vector<uint8_t> tables(static_cast<size_t>(32) * ki * pi);
  gf_gen_cauchy1_matrix(matrix.data(), ki + pi, ki);
  ec_init_tables(ki, pi, &matrix[static_cast<size_t>(ki) * ki], tables.data());
  Mem pmem = aligned_rows(p);
  std::vector<uint8_t*> data(k);
  std::vector<uint8_t*> coding(p);
  for (uint32_t i = 0; i < k; i++) {
    data[i] = block + static_cast<size_t>(i) * RS_MEM_COLUMN;
  }
  for (uint32_t i = 0; i < p; i++) {
    coding[i] = pmem.get() + off + static_cast<size_t>(i) * RS_MEM_COLUMN;
  }
  const isal_fn isal = isal_match(isa);
  auto theirs = [&] { isal(kRowBytes, ki, pi, tables.data(), data.data(), coding.data()); };
#else
  auto theirs = [] {};
#endif
  bool refused = false;
  for (auto _ : state) {
    duel.round([&] { refused |= rs_encode_isa(isa, p, block, kRowBytes, k + p) != 1; }, theirs);
  }
  if (refused) {
    state.SkipWithError("the encoder refused the block");
    return;
  }
  duel.report(state, static_cast<double>(k) * kRowBytes);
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
  const int64_t mode = state.range(4);  // solve: 0, 1 or 2 (above)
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
  Duel duel;
#ifdef SKEIN_HAVE_ISAL
  // ISA-L's own code over its own rows, encoded with its matrix.
  const int pi = static_cast<int>(p);
  std::vector<uint8_t> a(static_cast<size_t>(n) * k);
  gf_gen_cauchy1_matrix(a.data(), n, k);
  std::vector<uint8_t> enc_tables(static_cast<size_t>(32) * k * pi);
  ec_init_tables(k, pi, &a[static_cast<size_t>(k) * k], enc_tables.data());
  Mem imem = aligned_rows(static_cast<size_t>(n));
  std::vector<uint8_t*> rows(n);
  for (int32_t i = 0; i < n; i++) {
    rows[i] = imem.get() + static_cast<size_t>(i) * RS_MEM_COLUMN;
  }
  ec_encode_data_base(kRowBytes, k, pi, enc_tables.data(), rows.data(), rows.data() + k);
  Mem omem = aligned_rows(static_cast<size_t>(l));
  std::vector<uint8_t*> out(l);
  for (int e = 0; e < l; e++) {
    out[e] = omem.get() + static_cast<size_t>(e) * RS_MEM_COLUMN;
  }
  const isal_fn isal = isal_match(isa);
  // Its solve from the status words, into buffers allocated once: the first
  // K surviving rows, the inverse of their encode rows, then per lost row
  // its decode row (a data row's row of the inverse, a parity row's encode
  // row times the inverse) and the tables.
  std::vector<uint8_t> sub(static_cast<size_t>(k) * k);
  std::vector<uint8_t> inv(static_cast<size_t>(k) * k);
  std::vector<uint8_t> dm(static_cast<size_t>(l) * k);
  std::vector<uint8_t> dec_tables(static_cast<size_t>(32) * k * l);
  std::vector<uint8_t*> src(k);
  std::vector<int32_t> gone(l);
  auto isal_solve = [&] {
    int ng = 0;
    for (int32_t r = 0, i = 0; r < n; r++) {
      if (status[r] == RS_ROW_LOST) {
        gone[ng++] = r;
      } else if (i < k) {
        std::memcpy(&sub[static_cast<size_t>(i) * k], &a[static_cast<size_t>(r) * k], k);
        src[i++] = rows[r];
      }
    }
    gf_invert_matrix(sub.data(), inv.data(), k);
    for (int e = 0; e < ng; e++) {
      const int32_t row = gone[e];
      uint8_t* d = &dm[static_cast<size_t>(e) * k];
      if (row < k) {
        std::memcpy(d, &inv[static_cast<size_t>(row) * k], k);
        continue;
      }
      const uint8_t* enc = &a[static_cast<size_t>(row) * k];
      for (int j = 0; j < k; j++) {
        uint8_t s = 0;
        for (int i = 0; i < k; i++) {
          s ^= gf_mul(enc[i], inv[static_cast<size_t>(i) * k + j]);
        }
        d[j] = s;
      }
    }
    ec_init_tables(k, ng, dm.data(), dec_tables.data());
  };
  auto isal_apply = [&] { isal(kRowBytes, k, l, dec_tables.data(), src.data(), out.data()); };
  auto isal_full = [&] {
    isal_solve();
    isal_apply();
  };
  isal_full();
  for (int e = 0; e < l; e++) {
    if (std::memcmp(out[e], rows[gone[e]], kRowBytes) != 0) {
      state.SkipWithError("ISA-L decode set-up did not rebuild its block");
      return;
    }
  }
  if (mode == 1) {
    for (auto _ : state) {
      duel.round(ours_full, isal_full);
    }
  } else if (mode == 2) {
    for (auto _ : state) {
      duel.round(ours_full, isal_apply);
    }
  } else {
    for (auto _ : state) {
      duel.round(ours_apply, isal_apply);
    }
  }
#else
  auto none = [] {};
  if (mode != 0) {
    for (auto _ : state) {
      duel.round(ours_full, none);
    }
  } else {
    for (auto _ : state) {
      duel.round(ours_apply, none);
    }
  }
#endif
  if (refused) {
    state.SkipWithError("the decoder refused the block");
    return;
  }
  duel.report(state, static_cast<double>(k) * kRowBytes);
  state.SetLabel(rs_isa_name(isa));
}

// The decoder's own work besides the products, for a decode cell: the
// solve alone (rs_dec_solve, batches of 16 calls timed together), the
// whole decode of the path (rs_decode_isa) and the path's apply of a plan
// built once, alternating. Counters: median ns of each, share (solve over
// decode) and rest_ns (decode less apply less solve: the status scan, the
// dispatch and the plan's hand-over). No ISA-L.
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
  const double s = Duel::median(solve_ns);
  const double d = Duel::median(dec_ns);
  const double a = Duel::median(apply_ns);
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
            for (int64_t solve : {0, 1, 2}) {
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

// Collects the ratios by cell and path for the table at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // The runs themselves, or with --benchmark_report_aggregates_only
      // the median of their repetitions.
      const bool median_agg = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.error_occurred || (r.run_type != Run::RT_Iteration && !median_agg)) {
        continue;
      }
      const auto it = r.counters.find("ratio");
      if (it == r.counters.end()) {
        continue;
      }
      const std::string name = r.benchmark_name();
      int k = 0, p = 0, l = 0, isa = 0, off = 0, solve = 0;
      std::string row;
      char buf[64];
      if (std::sscanf(name.c_str(), "BM_RsEncode/K:%d/P:%d/isa:%d/off:%d", &k, &p, &isa, &off) == 4) {
        std::snprintf(buf, sizeof buf, "enc K=%3d P=%2d%s", k, p, off != 0 ? " off16" : "");
      } else if (std::sscanf(name.c_str(), "BM_RsDecode/K:%d/P:%d/L:%d/lose:%d/solve:%d/isa:%d", &k, &p, &l, &off,
                             &solve, &isa) == 6) {
        std::snprintf(buf, sizeof buf, "dec K=%3d P=%2d L=%2d %-5s %s", k, p, l, off != 0 ? "mixed" : "data",
                      solve == 0 ? "apply" : solve == 1 ? "+solve" : "ours+solve");
      } else {
        continue;
      }
      row = buf;
      auto& cell = (median_agg ? medians_ : ratios_)[row][isa];
      cell.push_back(it->second.value);
    }
  }

  void print_table() const {
#ifndef SKEIN_HAVE_ISAL
    std::printf("\nISA-L not linked: no comparison\n");
    return;
#endif
    const auto& ratios = ratios_.empty() ? medians_ : ratios_;
    if (ratios.empty()) {
      std::printf("\nno ratios: no run of ours and ISA-L finished\n");
      return;
    }
    const std::vector<rs_isa_t> paths = vector_paths();
    std::printf("\nRatio ISA-L time / ours (above 1: ours faster), median of the runs\n%-37s", "");
    for (rs_isa_t isa : paths) {
      std::printf(" %11s", rs_isa_name(isa));
    }
    std::printf("\n");
    for (const auto& [row, cells] : ratios) {
      std::printf("%-37s", row.c_str());
      for (rs_isa_t isa : paths) {
        const auto it = cells.find(isa);
        if (it == cells.end()) {
          std::printf(" %11s", "-");
        } else {
          std::printf(" %11.2f", Duel::median(it->second));
        }
      }
      std::printf("\n");
    }
  }

 private:
  std::map<std::string, std::map<int, std::vector<double>>> ratios_, medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  register_all();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_table();
  benchmark::Shutdown();
  return 0;
}
