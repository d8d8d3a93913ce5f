#!/usr/bin/env bash
# CPU of an idle started transmitter (started, nothing pushed), from the
# threads' schedstat (/proc/PID/task/*/schedstat, first field: ns on CPU):
# runs `skein_host_bench idle` at each preset and reads the library's threads
# (names tu*) over a window of SKEIN_IDLE_SECONDS after start-up, plus
# tuCtrM's wake-ups (voluntary switches). It runs the transmitter as
# skein-send does, the debug log on (test mode 0, log level 4, the log in a
# temporary folder), pinned to the given cores. Not a test: the goal is at
# most 0.5 ms of CPU per second at presets 0 and 2.
#   scripts/idle_cpu.sh [BENCH_BINARY]   (build/bench/skein_host_bench; needs -DSKEIN_BENCH=ON)
#   SKEIN_IDLE_SECONDS   window (30)
#   SKEIN_IDLE_PRESETS   presets ("0 2")
#   SKEIN_IDLE_CORES     cores of the transmitter ("0,1")
set -euo pipefail
cd "$(dirname "$0")/.."
bench=${1:-build/bench/skein_host_bench}
secs=${SKEIN_IDLE_SECONDS:-30}
presets=${SKEIN_IDLE_PRESETS:-0 2}
cores=${SKEIN_IDLE_CORES:-0,1}
[ -x "$bench" ] || { echo "no $bench (configure with -DSKEIN_BENCH=ON)" >&2; exit 2; }
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# "tid name ns switches" per library thread of process $1 (builtins only:
# the reading stays short on a loaded machine).
snapshot() {
  local t name ns rest key val sw
  for t in /proc/"$1"/task/*; do
    { read -r name <"$t/comm" && read -r ns rest <"$t/schedstat"; } 2>/dev/null || continue
    [[ $name == tu* ]] || continue
    sw=0
    while read -r key val; do [[ $key == voluntary_ctxt_switches: ]] && sw=$val; done <"$t/status" 2>/dev/null || true
    echo "${t##*/} $name $ns $sw"
  done
}

for p in $presets; do
  "$bench" idle --preset "$p" --seconds $((secs + 10)) --cores "$cores" --log-folder "$logs" >/dev/null 2>&1 &
  pid=$!
  sleep 1.5  # start-up done (the bench itself waits 0.5 s)
  a=$(snapshot "$pid")
  t0=$(date +%s.%N)
  sleep "$secs"
  b=$(snapshot "$pid")
  t1=$(date +%s.%N)
  wait "$pid" || true
  awk -v p="$p" -v t0="$t0" -v t1="$t1" -v cores="$cores" -v load="$(cut -d' ' -f1 /proc/loadavg)" '
    NR == FNR { ns[$1] = $3; sw[$1] = $4; next }
    ($1 in ns) { d = $3 - ns[$1]; tot += d; by[$2] += d; if ($2 == "tuCtrM") wk += $4 - sw[$1] }
    END {
      w = t1 - t0; line = ""
      for (n in by) line = line sprintf(" %s=%.3f", n, by[n] / 1e6 / w)
      printf "idle preset=%s log=on cores=%s seconds=%.1f cpu_ms_per_s=%.3f tuCtrM_wakeups_per_s=%.1f load=%s ms_per_s_by_thread:%s\n",
             p, cores, w, tot / 1e6 / w, wk / w, load, line
    }' <(echo "$a") <(echo "$b")
done
