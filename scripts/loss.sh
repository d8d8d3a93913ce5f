#!/usr/bin/env bash
# The long loss runs, by hand: the end-to-end loss tests of CI (ARQ with the
# shaper alone and with preset 2, FEC presets 1 and 3) streaming a generated
# 720p clip at 4 Mbit/s for SKEIN_LOSS_SECONDS (default 30) instead of a
# few seconds, one case at a time, with their figures and verdicts.
#   scripts/loss.sh              every case
#   scripts/loss.sh 'Links/*'    only the cases matching a gtest filter
#   SKEIN_LOSS_SECONDS=60        another length (1..600)
set -euo pipefail
cd "$(dirname "$0")/.."
"$(pwd)/scripts/deps.sh"
export SKEIN_LOSS_SECONDS=${SKEIN_LOSS_SECONDS:-30}
cmake --log-level=NOTICE -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKEIN_TESTS=ON -DSKEIN_BENCH=OFF
cmake --build build -j"${SKEIN_JOBS:-$(nproc)}" --target tests_farend_threads tests_interface_threads
filter=${1:-*}
fail=0
for t in build/tests/tests_farend_threads:Links/ArqLoss.* build/tests/tests_interface_threads:Presets/RtpIfFecLoss.*; do
  exe=${t%%:*}
  for name in $("$exe" --gtest_list_tests --gtest_filter="${t#*:}" | awk '/^[^ ]/ {s=$1} /^  / {print s $1}'); do
    case "$name" in $filter) ;; *) continue ;; esac
    echo "loss: $name, ${SKEIN_LOSS_SECONDS} s"
    out=$("$exe" --gtest_filter="$name" 2>&1) || fail=1
    grep -E '^\[(ARQ|FEC) |Failure|Expected|actual|Which is' <<<"$out" || true
    grep -qE '^\[  PASSED  \] 1 test' <<<"$out" && echo "loss: $name passed" || echo "loss: $name FAILED"
  done
done
exit "$fail"
