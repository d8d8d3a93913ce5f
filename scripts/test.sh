#!/usr/bin/env bash
# Builds libSkein and runs its test suite.
#   scripts/test.sh          gcc: the release build of scripts/build.sh (in
#                            build-release/) with the engine's warnings as
#                            errors, then every test (in build/), then the
#                            main command (demo.sh) at presets 0 and 2
#   scripts/test.sh asan     clang with AddressSanitizer + UndefinedBehaviorSanitizer,
#                            every test, then each fuzz target for a bounded time
#   scripts/test.sh tsan     clang with ThreadSanitizer, the tests labelled "threads"
#   scripts/test.sh clang-o2 the engine as clang -O2 optimises it (in
#                            build-clang/), then the Reed-Solomon and FEC tests:
#                            every kernel path byte for byte against the scalar
#                            path and the textbook encoder
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-default}
"$(pwd)/scripts/deps.sh"
jobs=${SKEIN_JOBS:-$(nproc)}  # parallel compile and test jobs
# cmake without its progress lines: warnings and the summary of what it found.
configure() { cmake --log-level=NOTICE "$@"; }
case "$mode" in
  default)
    configure -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DSKEIN_TESTS=OFF -DSKEIN_WERROR=ON
    cmake --build build-release -j"$jobs"
    configure -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKEIN_TESTS=ON -DSKEIN_BENCH=OFF
    cmake --build build -j"$jobs"
    ctest --test-dir build --output-on-failure -j"$jobs"
    # A parameterised suite without a name generator shows up as Name/0.
    unnamed=$(ctest --test-dir build -N | sed -n 's/^ *Test *#[0-9]*: //p' | grep -E '/[0-9]+$' || true)
    if [ -n "$unnamed" ]; then
      echo "parameterised tests without a name generator:"; echo "$unnamed"
      exit 1
    fi
    # The main command end to end, bit-exact: straight to ffmpeg, and a QoS
    # preset through skein-farend.
    SKEIN_DEMO_PRESET=0 ./scripts/demo.sh
    SKEIN_DEMO_PRESET=2 ./scripts/demo.sh
    ;;
  asan)
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    CC=clang CXX=clang++ configure -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug \
      -DSKEIN_SANITIZE=ON -DSKEIN_FUZZ=ON -DSKEIN_BENCH=OFF
    cmake --build build-asan -j"$jobs"
    ctest --test-dir build-asan --output-on-failure -j"$jobs"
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
    pids=()
    for f in build-asan/tests/*_fuzz; do
      [ -x "$f" ] || continue
      while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
      fuzz_one "$f" & pids+=($!)
    done
    fail=0
    for p in "${pids[@]}"; do wait "$p" || fail=1; done
    [ "$fail" -eq 0 ]
    ;;
  tsan)
    export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
    CC=clang CXX=clang++ configure -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug \
      -DSKEIN_TSAN=ON -DSKEIN_BENCH=OFF
    cmake --build build-tsan -j"$jobs" --target tsan_tests
    ctest --test-dir build-tsan --output-on-failure -j"$jobs" -L threads
    ;;
  clang-o2)
    # The default build is gcc and the sanitizer builds are unoptimised:
    # this is where clang's optimised vector code meets the byte-exact tests.
    CC=clang CXX=clang++ configure -S . -B build-clang -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DSKEIN_TESTS=ON -DSKEIN_BENCH=OFF
    cmake --build build-clang -j"$jobs" --target tests_fec_rs_unit tests_fec_rs_threads \
      tests_media_fec_unit tests_media_fec_threads tests_farend_unit
    ctest --test-dir build-clang --output-on-failure -j"$jobs" --no-tests=error \
      -R '^(Rs[A-Za-z]*|Fec[A-Za-z]*|RtpchannelFec)\.'
    ;;
  *)
    echo "usage: $0 [asan|tsan|clang-o2]" >&2
    exit 2
    ;;
esac
