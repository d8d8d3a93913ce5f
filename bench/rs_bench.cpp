// Reed-Solomon parity and erasure-decoding throughput.
//
// Parity: data bytes coded per second for K = 20 and K = 100 data rows of
// 1500 bytes and every parity count, next to ISA-L's ec_encode_data on the
// same rows in the same run (when ISA-L is present), with the ratio printed
// at the end. ISA-L codes with its Cauchy matrix: its work per byte does not
// depend on the coefficients, only on K and P.
// Decoding: rebuilt bytes per second (lost rows x columns).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tulo/fec/rs/rs_decode.h"
#include "tulo/fec/rs/rs_encode.h"
#include "tulo/fec/rs/rs_kernels.h"
#include "tulo/fec/rs/rs_tables.h"

#ifdef SKEIN_HAVE_ISAL
#include <isa-l/erasure_code.h>
#endif

namespace {

constexpr int32_t kRowBytes = 1500;
constexpr int64_t kKs[] = {20, 100};

// One shared block of random rows, so that every encoder reads the same data.
std::vector<uint8_t>& shared_block() {
  static std::vector<uint8_t> block = [] {
    std::vector<uint8_t> b(static_cast<size_t>(RS_MAX_ROWS) * RS_MEM_COLUMN);
    std::mt19937 rng(1);
    for (auto& v : b) {
      v = static_cast<uint8_t>(rng());
    }
    return b;
  }();
  return block;
}

void set_rate(benchmark::State& state, int64_t bytes_per_iter) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes_per_iter);
}

void BM_RsEncode(benchmark::State& state) {
  const auto k = static_cast<uint32_t>(state.range(0));
  const auto p = static_cast<uint32_t>(state.range(1));
  const auto isa = static_cast<rs_isa_t>(state.range(2));
  if (!rs_isa_supported(isa)) {
    state.SkipWithError("path not available on this CPU");
    return;
  }
  std::vector<uint8_t>& block = shared_block();
  for (auto _ : state) {
    rs_encode_isa(isa, p, block.data(), kRowBytes, k + p);
    benchmark::ClobberMemory();
  }
  set_rate(state, static_cast<int64_t>(k) * kRowBytes);
  state.SetLabel(rs_isa_name(isa));
}

#ifdef SKEIN_HAVE_ISAL
void BM_IsalEncode(benchmark::State& state) {
  const auto k = static_cast<int>(state.range(0));
  const auto p = static_cast<int>(state.range(1));
  std::vector<uint8_t>& block = shared_block();
  std::vector<uint8_t> matrix(static_cast<size_t>(k + p) * k);
  std::vector<uint8_t> tables(static_cast<size_t>(32) * k * p);
  gf_gen_cauchy1_matrix(matrix.data(), k + p, k);
  ec_init_tables(k, p, &matrix[static_cast<size_t>(k) * k], tables.data());
  std::vector<uint8_t> parity(static_cast<size_t>(p) * RS_MEM_COLUMN);
  std::vector<uint8_t*> data(k);
  std::vector<uint8_t*> coding(p);
  for (int i = 0; i < k; i++) {
    data[i] = &block[static_cast<size_t>(i) * RS_MEM_COLUMN];
  }
  for (int i = 0; i < p; i++) {
    coding[i] = &parity[static_cast<size_t>(i) * RS_MEM_COLUMN];
  }
  for (auto _ : state) {
    ec_encode_data(kRowBytes, k, p, tables.data(), data.data(), coding.data());
    benchmark::ClobberMemory();
  }
  set_rate(state, static_cast<int64_t>(k) * kRowBytes);
}
#endif

// P = 8 block with 8 lost rows spread over data and parity rows.
void BM_RsDecode(benchmark::State& state) {
  const auto k = static_cast<int32_t>(state.range(0));
  const auto v = static_cast<uint32_t>(state.range(1));
  const auto isa = static_cast<rs_isa_t>(state.range(2));
  if (!rs_isa_supported(isa)) {
    state.SkipWithError("path not available on this CPU");
    return;
  }
  constexpr uint32_t kPar = 8;
  const int32_t n = k + static_cast<int32_t>(kPar);
  std::vector<uint8_t> block = shared_block();
  rs_encode_p8(block.data(), kRowBytes, static_cast<uint32_t>(n));
  std::vector<uint32_t> status(n, 0);
  for (int32_t i = 0; i < static_cast<int32_t>(kPar); i++) {
    const int32_t row = i * n / static_cast<int32_t>(kPar);
    status[row] = RS_ROW_LOST;
    for (int32_t j = 0; j < kRowBytes; j++) {
      block[static_cast<size_t>(row) * RS_MEM_COLUMN + j] ^= 0x5A;
    }
  }
  uint32_t out_flag = 0;
  for (auto _ : state) {
    rs_decode_isa(isa, kPar, v, block.data(), status.data(), kRowBytes, n, &out_flag, kPar);
    benchmark::ClobberMemory();
  }
  set_rate(state, static_cast<int64_t>(kPar) * kRowBytes);
  state.SetLabel(rs_isa_name(isa));
}

void register_all() {
  rs_init();
  const int64_t active = rs_isa_active();
  for (int64_t k : kKs) {
    for (uint32_t p : rs_par_list) {
      benchmark::RegisterBenchmark("BM_RsEncode", BM_RsEncode)->Args({k, p, active})->ArgNames({"K", "P", "isa"});
#ifdef SKEIN_HAVE_ISAL
      benchmark::RegisterBenchmark("BM_IsalEncode", BM_IsalEncode)->Args({k, p})->ArgNames({"K", "P"});
#endif
    }
  }
  // The other paths, for comparison at a small and a large P.
  for (int64_t isa = 0; isa < RS_ISA_COUNT; isa++) {
    if (isa == active || !rs_isa_supported(static_cast<rs_isa_t>(isa))) {
      continue;
    }
    for (int64_t p : {4, 32}) {
      benchmark::RegisterBenchmark("BM_RsEncode", BM_RsEncode)->Args({100, p, isa})->ArgNames({"K", "P", "isa"});
    }
    benchmark::RegisterBenchmark("BM_RsDecode", BM_RsDecode)->Args({100, 1, isa})->ArgNames({"K", "V", "isa"});
  }
  for (int64_t k : kKs) {
    for (int64_t v : {1, 8}) {
      benchmark::RegisterBenchmark("BM_RsDecode", BM_RsDecode)->Args({k, v, active})->ArgNames({"K", "V", "isa"});
    }
  }
}

// Collects parity rates by (K, P) so that the ratios can be printed after
// the runs.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) {
        continue;
      }
      const std::string name = r.benchmark_name();
      const bool ours = name.rfind("BM_RsEncode/", 0) == 0;
      const bool isal = name.rfind("BM_IsalEncode/", 0) == 0;
      if (!ours && !isal) {
        continue;
      }
      int k = 0;
      int p = 0;
      int isa = -1;
      if (std::sscanf(name.c_str() + name.find('/'), "/K:%d/P:%d/isa:%d", &k, &p, &isa) < 2) {
        continue;
      }
      if (ours && isa != rs_isa_active()) {
        continue;
      }
      const auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) {
        (ours ? ours_ : isal_)[{k, p}] = it->second.value;
      }
    }
  }

  void print_ratios() const {
    if (isal_.empty()) {
      std::printf("\nISA-L not linked: no comparison\n");
      return;
    }
    std::printf("\nParity throughput, %s path vs ISA-L ec_encode_data (1500-byte rows)\n",
                rs_isa_name(rs_isa_active()));
    std::printf("%5s %4s %12s %12s %7s\n", "K", "P", "ours GB/s", "ISA-L GB/s", "ratio");
    for (const auto& [key, ours] : ours_) {
      const auto it = isal_.find(key);
      if (it == isal_.end() || it->second <= 0) {
        continue;
      }
      std::printf("%5d %4d %12.2f %12.2f %7.2f\n", key.first, key.second, ours / 1e9, it->second / 1e9,
                  ours / it->second);
    }
  }

 private:
  std::map<std::pair<int, int>, double> ours_;
  std::map<std::pair<int, int>, double> isal_;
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
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
