#!/usr/bin/env bash
# Memory that comes back: builds the release library and
# bench/host/skein_rss_churn (without Google Benchmark, straight against
# libSkein.so), then starts 16 transmitters at once from 16 host threads,
# feeds them, stops and deletes them, 100 times, and prints the resident
# size after every tenth cycle with all objects deleted, and the growth
# from the first cycle to the last.
#   SKEIN_RSS_CYCLES  cycles (100)
#   SKEIN_RSS_TX      transmitters a cycle (16)
#   SKEIN_RSS_PRESET  QoS preset (2: FEC, NACK, shaper)
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --log-level=NOTICE -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DSKEIN_TESTS=OFF >/dev/null
cmake --build build-release -j"${SKEIN_JOBS:-2}" --target Skein >/dev/null
out=build-release/skein_rss_churn
c++ -std=c++20 -O2 -Wall -Wextra -I. bench/host/skein_rss_churn.cpp -o "$out" -Lbuild-release -lSkein \
  -Wl,-rpath,"$(pwd)/build-release" -pthread
"$out" --cycles "${SKEIN_RSS_CYCLES:-100}" --tx "${SKEIN_RSS_TX:-16}" --preset "${SKEIN_RSS_PRESET:-2}" 2>/dev/null
