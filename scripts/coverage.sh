#!/usr/bin/env bash
# Line coverage of the engine (tulo/) and the C interface (interface/) under
# the whole test suite. A hand-run measure, not a CI stage.
#   scripts/coverage.sh   a Debug build with --coverage in build-cov/, every
#                         test of the default stage (SKEIN_REQUIRE_PEERS=1,
#                         as CI runs them), then gcovr's line counts: tulo/
#                         and interface/ in all and per folder
# Leaves in build-cov/coverage/: files.txt (every file's lines, the least
# covered first), summary.json (gcovr's), failed.txt (the tests that failed).
# Exits 1 when a test failed (the figures are printed all the same).
#   SKEIN_JOBS       parallel compile jobs and the tests' "cpu" slots (4)
#   SKEIN_COV_TESTS  tests run at once (6)
#   SKEIN_COV_ARGS   more ctest arguments (say, -R Suite to measure a part)
#   SKEIN_COV_KEEP   1: add to the counts the last run left (say, a run of
#                    new tests only after a whole run)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
"$root/scripts/deps.sh" coverage
jobs=${SKEIN_JOBS:-4}
at_once=${SKEIN_COV_TESTS:-6}
dir=build-cov
out=$dir/coverage
export SKEIN_REQUIRE_PEERS=1

# gcov's counters are updated atomically: the engine's threads share them,
# and a lost update would let a counter go wrong.
flags="--coverage -fprofile-update=atomic"
# -u __gcov_dump: the children of testsupport::run_bounded, which end with
# _exit, write their counts through it.
cmake --log-level=NOTICE -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug \
  -DSKEIN_TESTS=ON -DSKEIN_BENCH=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="--coverage -Wl,-u,__gcov_dump" -DCMAKE_SHARED_LINKER_FLAGS=--coverage
t0=$(date +%s)
cmake --build "$dir" -j"$jobs"
echo "coverage.sh: build $(( $(date +%s) - t0 )) s"

# Counts start from zero unless asked: a run adds to what an earlier run left.
if [ "${SKEIN_COV_KEEP:-0}" != 1 ]; then
  find "$dir" -name '*.gcda' -delete
fi
rm -rf "$out"
mkdir -p "$out"
spec=$root/$dir/cpu_slots.json
printf '{"version": {"major": 1, "minor": 0}, "local": [{"cpu": [{"id": "0", "slots": %d}]}]}\n' \
  "$jobs" >"$spec"
t0=$(date +%s)
rc=0
# shellcheck disable=SC2086
ctest --test-dir "$dir" --output-on-failure -j"$at_once" --resource-spec-file "$spec" \
  ${SKEIN_COV_ARGS:-} >"$out/ctest.log" 2>&1 || rc=$?
echo "coverage.sh: tests $(( $(date +%s) - t0 )) s, ctest exit $rc (log: $out/ctest.log)"
grep -E '^[0-9]+% tests passed|^Total Test time' "$out/ctest.log" || true
failed=$dir/Testing/Temporary/LastTestsFailed.log
if [ "$rc" -ne 0 ] && [ -s "$failed" ]; then
  sed 's/^[0-9]*://' "$failed" >"$out/failed.txt"
else
  : >"$out/failed.txt"
fi

t0=$(date +%s)
# CMakeFiles/<version>/ holds the compiler probes cmake built with the flags.
gcovr -r "$root" --object-directory "$root/$dir" -j "$jobs" \
  --exclude-directories "$root/$dir/CMakeFiles/[0-9]" \
  --filter "$root/tulo/" --filter "$root/interface/" \
  --json-summary "$out/summary.json" --gcov-ignore-parse-errors >/dev/null
echo "coverage.sh: gcovr $(( $(date +%s) - t0 )) s"
python3 - "$out/summary.json" "$out/files.txt" <<'EOF'
import json, os, sys
files = json.load(open(sys.argv[1]))["files"]
def pct(c, t):
    return 100.0 * c / t if t else 100.0
folders = {}
tops = {"tulo": [0, 0], "interface": [0, 0]}
for f in files:
    name, total, cov = f["filename"], f["line_total"], f["line_covered"]
    d = os.path.dirname(name)
    acc = folders.setdefault(d, [0, 0])
    acc[0] += cov
    acc[1] += total
    top = name.split("/", 1)[0]
    if top in tops:
        tops[top][0] += cov
        tops[top][1] += total
print("line coverage (lines run / lines):")
for top in ("tulo", "interface"):
    c, t = tops[top]
    print(f"  {top + '/':<22} {pct(c, t):6.1f} %  {c:6d} / {t:6d}")
print("per folder:")
for d in sorted(folders):
    c, t = folders[d]
    print(f"  {d + '/':<22} {pct(c, t):6.1f} %  {c:6d} / {t:6d}")
with open(sys.argv[2], "w") as out:
    for f in sorted(files, key=lambda f: (f["line_covered"] - f["line_total"], f["filename"])):
        t, c = f["line_total"], f["line_covered"]
        out.write(f"{pct(c, t):6.1f} %  {t - c:5d} not run  {c:6d} / {t:6d}  {f['filename']}\n")
EOF
if [ -s "$out/failed.txt" ]; then
  echo "tests that failed ($(wc -l <"$out/failed.txt")):"
  sed 's/^/  /' "$out/failed.txt"
  exit 1
fi
echo "coverage.sh: every test passed"
