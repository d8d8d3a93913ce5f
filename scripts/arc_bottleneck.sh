#!/usr/bin/env bash
# Rate control through the relay's bottleneck, by hand, with long phases:
# preset 4 streams a 4 Mbit/s clip at 40 ms round trip while the bottleneck
# is 2 Mbit/s, then 6 Mbit/s; prints the rates per second, the time to
# adapt, the queue and the loss (the test ArcBottleneck, which CI runs with
# short phases).
#   ARC_BOTTLENECK_PHASE_S  seconds per phase (30)
#   ARC_BOTTLENECK_LOGS     keep the library's debug log (level 7) in this folder
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --log-level=NOTICE -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKEIN_TESTS=ON
cmake --build build -j"${SKEIN_JOBS:-$(nproc)}" --target tests_farend_threads
export ARC_BOTTLENECK_PHASE_S=${ARC_BOTTLENECK_PHASE_S:-30}
./build/tests/tests_farend_threads --gtest_filter='ArcBottleneck.*' 2>/dev/null | grep -v '^dblog_list_get'
