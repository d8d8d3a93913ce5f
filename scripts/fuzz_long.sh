#!/usr/bin/env bash
# Long fuzzing, run by hand: each fuzz target of build-asan/ for a while with
# its seed corpus, a few at a time and niced (the machine is shared). A copy
# of the binaries runs, so the build may go on meanwhile. Crashes and the
# inputs that caused them stay in the output folder; one line per target
# gives its coverage and execution count.
#   scripts/fuzz_long.sh [seconds per target] [targets at once] [out dir]
set -uo pipefail
cd "$(dirname "$0")/.."
secs=${1:-600}
par=${2:-3}
out=${3:-$(mktemp -d /tmp/skein_fuzz.XXXXXX)}
mkdir -p "$out/bin"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cp build-asan/tests/*_fuzz "$out/bin/"
# Listed targets first (e.g. FUZZ_FIRST="rtcp nack"), then the rest.
order=()
for n in ${FUZZ_FIRST:-}; do order+=("$out/bin/${n}_fuzz"); done
for f in "$out"/bin/*_fuzz; do
  case " ${order[*]:-} " in *" $f "*) ;; *) order+=("$f") ;; esac
done
one() {
  local f=$1 name corpus rc
  name=$(basename "$f" _fuzz)
  corpus=$out/corpus/$name
  mkdir -p "$corpus" "$out/crash/$name"
  [ -d "tests/fuzz/$name" ] && cp -r "tests/fuzz/$name/." "$corpus/"
  ASAN_OPTIONS="$ASAN_OPTIONS:log_path=$out/$name.san" \
    UBSAN_OPTIONS="$UBSAN_OPTIONS:log_path=$out/$name.san" \
    nice -n 10 "$f" -max_total_time="$secs" -print_final_stats=1 -close_fd_mask=2 \
    -artifact_prefix="$out/crash/$name/" "$corpus" >"$out/$name.log" 2>&1
  rc=$?
  local last execs
  last=$(grep -E '^#[0-9]+' "$out/$name.log" | tail -1)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$name.log")
  echo "$name rc=$rc execs=${execs:-?} $(echo "$last" | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [^ ]+') crashes=$(ls "$out/crash/$name" | wc -l)" \
    | tee -a "$out/summary"
}
for f in "${order[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$par" ]; do sleep 2; done
  one "$f" &
done
wait
echo "results in $out"
