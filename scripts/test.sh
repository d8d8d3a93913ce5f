#!/usr/bin/env bash
# Builds libSkein and runs its test suite.
#   scripts/test.sh          gcc: one release build (in build/) with the
#                            engine's and the tools' warnings as errors and
#                            every test; then the main
#                            command (demo.sh) at presets 0 and 2 with that
#                            build's skein-send and skein-farend
#   scripts/test.sh asan     clang with AddressSanitizer + UndefinedBehaviorSanitizer,
#                            every test, then each fuzz target for a bounded time
#   scripts/test.sh tsan     clang with ThreadSanitizer, the tests labelled "threads"
#   scripts/test.sh clang-o2 the engine as clang -O2 optimises it (in
#                            build-clang/, with clang's thread-safety check as
#                            errors), then the Reed-Solomon and FEC tests:
#                            every kernel path byte for byte against the scalar
#                            path and the textbook encoder, and the check's
#                            own test (a missed lock fails to build)
#   scripts/test.sh tidy     clang-tidy (.clang-tidy) over the engine's sources,
#                            tulo/ and interface/, with the compile commands
#                            of a clang configure (build-tidy/, nothing built);
#                            any finding fails
# The default mode first checks the layout of the lines the last commits
# changed (scripts/format_check.sh, .clang-format).
# Each step prints how long it took ("test.sh <mode>: <step> <n> s").
#   SKEIN_JOBS        parallel compile jobs and processors for the tests (nproc)
#   SKEIN_WAIT_JOBS   tests labelled "waits" (they mostly wait on real time)
#                     run beside the others, up to this many tests at once in
#                     all (SKEIN_JOBS + 2)
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-default}
"$(pwd)/scripts/deps.sh" test
jobs=${SKEIN_JOBS:-$(nproc)}  # parallel compile and test jobs
wait_jobs=${SKEIN_WAIT_JOBS:-$((jobs + 2))}
# cmake without its progress lines: warnings and the summary of what it found.
configure() { cmake --log-level=NOTICE "$@"; }
# Runs a step and prints its time.
timed() {
  local what=$1 t0
  shift
  t0=$(date +%s)
  "$@"
  echo "test.sh $mode: $what $(( $(date +%s) - t0 )) s"
}
# The suite in a build folder: tests that keep a processor busy take one
# of $jobs slots of the "cpu" resource (tests/test_costs.cmake); those
# labelled "waits" take none and fill the rest of the $2 tests at once
# (by default $jobs + 2): a waiting test does not hold a processor from
# the busy ones. At twice the processors (16 at once on 8, ASan) a rate
# echo test once saw its rate fall to the floor at its start.
run_tests() {
  local dir=$1 at_once=$2 spec
  shift 2
  spec=$(pwd)/$dir/cpu_slots.json
  printf '{"version": {"major": 1, "minor": 0}, "local": [{"cpu": [{"id": "0", "slots": %d}]}]}\n' \
    "$jobs" >"$spec"
  ctest --test-dir "$dir" --output-on-failure -j"$at_once" --resource-spec-file "$spec" "$@"
}
case "$mode" in
  default)
    timed "format check" ./scripts/format_check.sh
    # One build for the warnings, the tests and the main command: the
    # engine compiles once, with the release flags a host gets.
    # The benchmarks are the main build's (scripts/build.sh): not run here,
    # not built here.
    configure -S . -B build -DCMAKE_BUILD_TYPE=Release -DSKEIN_WERROR=ON -DSKEIN_TESTS=ON -DSKEIN_BENCH=OFF
    timed build cmake --build build -j"$jobs"
    timed tests run_tests build "$wait_jobs"
    # A parameterised suite without a name generator shows up as Name/0.
    unnamed=$(ctest --test-dir build -N | sed -n 's/^ *Test *#[0-9]*: //p' | grep -E '/[0-9]+$' || true)
    if [ -n "$unnamed" ]; then
      echo "parameterised tests without a name generator:"; echo "$unnamed"
      exit 1
    fi
    # The main command end to end, bit-exact: straight to ffmpeg, and a QoS
    # preset through skein-farend.
    SKEIN_DEMO_BUILD=build SKEIN_DEMO_PRESET=0 timed "demo (preset 0)" ./scripts/demo.sh
    SKEIN_DEMO_BUILD=build SKEIN_DEMO_PRESET=2 timed "demo (preset 2)" ./scripts/demo.sh
    ;;
  asan)
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    CC=clang CXX=clang++ configure -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug \
      -DSKEIN_SANITIZE=ON -DSKEIN_FUZZ=ON -DSKEIN_BENCH=OFF
    timed build cmake --build build-asan -j"$jobs"
    timed tests run_tests build-asan "$wait_jobs"
    # Each fuzz target runs for a bounded time with its seed corpus, as many
    # at once as there are processors; any crash fails the run.
    fuzz_one() {
      local f=$1 name corpus
      name=$(basename "$f" _fuzz)
      corpus=$(mktemp -d)
      [ -d "tests/fuzz/$name" ] && cp -r "tests/fuzz/$name/." "$corpus/"
      # close_fd_mask=2 drops the engine's own log lines, and with them the
      # sanitizers' stderr: their reports go to $corpus.san.<pid> instead.
      if ASAN_OPTIONS="${ASAN_OPTIONS:-}:log_path=$corpus.san" \
          UBSAN_OPTIONS="$UBSAN_OPTIONS:log_path=$corpus.san" \
          "$f" -max_total_time="${FUZZ_SECONDS:-20}" -print_final_stats=1 -close_fd_mask=2 "$corpus" \
          >"$corpus.log" 2>&1; then
        echo "fuzzed $name for ${FUZZ_SECONDS:-20}s: no crash"
        rm -rf "$corpus" "$corpus.log" "$corpus".san.*
      else
        echo "fuzz target $name failed:"; tail -50 "$corpus.log"
        cat "$corpus".san.* 2>/dev/null | head -80
        rm -rf "$corpus" "$corpus".san.*
        return 1
      fi
    }
    t0=$(date +%s)
    pids=()
    for f in build-asan/tests/*_fuzz; do
      [ -x "$f" ] || continue
      while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
      fuzz_one "$f" & pids+=($!)
    done
    fail=0
    for p in "${pids[@]}"; do wait "$p" || fail=1; done
    [ "$fail" -eq 0 ]
    echo "test.sh $mode: fuzzing $(( $(date +%s) - t0 )) s"
    ;;
  tsan)
    export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
    CC=clang CXX=clang++ configure -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug \
      -DSKEIN_TSAN=ON -DSKEIN_BENCH=OFF
    timed build cmake --build build-tsan -j"$jobs" --target tsan_tests
    timed tests run_tests build-tsan "$wait_jobs" -L threads
    ;;
  clang-o2)
    # The default build is gcc and the sanitizer builds are unoptimised:
    # this is where clang's optimised vector code meets the byte-exact tests.
    # The engine builds with clang's thread-safety check as errors: a field
    # touched without its lock fails here (SKEIN_THREAD_SAFETY).
    CC=clang CXX=clang++ configure -S . -B build-clang -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DSKEIN_TESTS=ON -DSKEIN_BENCH=OFF -DSKEIN_THREAD_SAFETY=ON
    timed build cmake --build build-clang -j"$jobs" --target tests_fec_rs_unit tests_fec_rs_threads \
      tests_media_fec_unit tests_media_fec_threads tests_farend_unit
    timed tests ctest --test-dir build-clang --output-on-failure -j"$jobs" --no-tests=error \
      -R '^(Rs[A-Za-z]*|Fec[A-Za-z]*|RtpchannelFec|ThreadSafety)\.'
    ;;
  tidy)
    # Compile commands only: clang-tidy parses each engine source itself.
    CC=clang CXX=clang++ configure -S . -B build-tidy -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DSKEIN_TESTS=OFF -DSKEIN_BENCH=OFF
    timed tidy run-clang-tidy-14 -p build-tidy -j"$jobs" -quiet "^$(pwd)/(tulo|interface)/"
    ;;
  *)
    echo "usage: $0 [asan|tsan|clang-o2|tidy]" >&2
    exit 2
    ;;
esac
