#!/usr/bin/env bash
# A soak by hand: the tests that a loaded machine used to fail, run again
# and again on two processors beside busy loops pinned to the same ones.
#   scripts/load_loop.sh [build folder, from the top of the tree] [runs]
# The build folder (build-tsan) must hold the built tests. Each run's ctest
# output goes to <logs>/run<n>.log and the whole output of every test
# (ctest's LastTest.log, passing tests' figures included) to
# <logs>/run<n>.full.log; <logs>/summary.txt gets one line a run: pass or
# fail, its seconds, the tests that failed. The busy loops end with the
# script, also when it is interrupted.
#   LOAD_LOOP_CORES    processors for the tests and the busy loops (6,7)
#   LOAD_LOOP_BURNERS  busy loops, spread over those processors (6)
#   LOAD_LOOP_JOBS     tests at once (2)
#   LOAD_LOOP_REGEX    which tests (the set below); LOAD_LOOP_LABEL (threads)
#   LOAD_LOOP_LOGS     where the logs go (<build folder>/load_loop)
#   LOAD_LOOP_STOP     1: stop at the first failing run (0)
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2
dir=${1:-build-tsan}
runs=${2:-10}
cores=${LOAD_LOOP_CORES:-6,7}
burners=${LOAD_LOOP_BURNERS:-6}
jobs=${LOAD_LOOP_JOBS:-2}
label=${LOAD_LOOP_LABEL:-threads}
regex=${LOAD_LOOP_REGEX:-'ClockJump|ArqLoss|ArqLog\.EachDecision|ArcBottleneck|FecEnc\.StopDuringAParityPause|LibMain\.FailedStartsReturnNull|Relay\.|PeerGone|SkeinFarend\.Preset2|RtpIfManyStarts|LifecycleChurn|ShaperSendLoop\.SharedShaper|HostileRtcp\.Strangers|TuloFork'}
logs=${LOAD_LOOP_LOGS:-$dir/load_loop}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1}
[ -f "$dir/CTestTestfile.cmake" ] || { echo "load_loop.sh: no tests in $dir" >&2; exit 2; }
mkdir -p "$logs"

pids=()
ctest_pid=
stop_burners() {
  [ -n "$ctest_pid" ] && kill -- -"$ctest_pid" 2>/dev/null  # ctest and its tests
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
}
trap stop_burners EXIT
trap 'exit 130' INT TERM
IFS=, read -ra cpus <<<"$cores"
for ((i = 0; i < burners; i++)); do
  taskset -c "${cpus[i % ${#cpus[@]}]}" sh -c 'while :; do :; done' &
  pids+=($!)
done

echo "load_loop.sh: $dir, $runs runs, cores $cores, $burners busy loops, -j$jobs, logs in $logs" |
  tee -a "$logs/summary.txt"
failed_runs=0
for ((n = 1; n <= runs; n++)); do
  t0=$(date +%s.%N)
  # In the background and in a process group of its own, so that an
  # interrupt ends the run and its tests at once.
  setsid taskset -c "$cores" ctest --test-dir "$dir" -L "$label" -R "$regex" -j"$jobs" --output-on-failure \
    >"$logs/run$n.log" 2>&1 &
  ctest_pid=$!
  wait "$ctest_pid"
  rc=$?
  ctest_pid=
  secs=$(echo "$(date +%s.%N) - $t0" | bc)
  cp "$dir/Testing/Temporary/LastTest.log" "$logs/run$n.full.log" 2>/dev/null
  if [ "$rc" -eq 0 ]; then
    line="run $n pass $secs s"
  else
    failed_runs=$((failed_runs + 1))
    line="run $n FAIL $secs s: $(sed -n 's/^ *[0-9]* - \(.*\) (.*$/\1/p' "$logs/run$n.log" | tr '\n' ' ')"
  fi
  echo "$line" | tee -a "$logs/summary.txt"
  if [ "$rc" -ne 0 ] && [ "${LOAD_LOOP_STOP:-0}" = 1 ]; then break; fi
done
echo "load_loop.sh: $failed_runs of $((n > runs ? runs : n)) runs failed" | tee -a "$logs/summary.txt"
[ "$failed_runs" -eq 0 ]
