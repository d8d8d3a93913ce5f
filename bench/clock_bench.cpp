#include <benchmark/benchmark.h>

#include "tulo/runtime/tmv.h"
#include "tulo/runtime/tulo_util.h"

// A clock reading is taken per tick, per packet and per log line.
static void BM_TmvGet(benchmark::State& state) {
  tmv now{};
  for (auto _ : state) {
    tmv_get(&now);
    benchmark::DoNotOptimize(now);
  }
}
BENCHMARK(BM_TmvGet);

static void BM_Rescale(benchmark::State& state) {
  uint32_t v = 12345;
  for (auto _ : state) {
    benchmark::DoNotOptimize(convert_freq64_uint32_modulo(v++, 1000000, 1ull << 32));
  }
}
BENCHMARK(BM_Rescale);
