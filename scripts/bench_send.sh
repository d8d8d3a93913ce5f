#!/usr/bin/env bash
# The send path's system calls and tuCtrM's CPU, against their goals:
#   - send system calls (sendto, sendmsg, sendmmsg) per pushed frame of a
#     whole skein-send run at preset 0, counted by `strace -f -c` (goal: at
#     most 2), split into the datagrams' own (RTP, RTCP) and the tasks'
#     hand-over messages; preset 2 beside it;
#   - tuCtrM's CPU per media second at preset 0 (the minimal host,
#     skein_host_bench stream, from the thread's schedstat), 8 Mbit/s 720p25 +
#     AAC, sender pinned to SKEIN_BENCH_CORES (goal: at most half of the
#     figure before the frame's packets went out in one call: with
#     SKEIN_BENCH_BASE set to that build's folder both run interleaved and
#     each round's ratio is printed).
#   SKEIN_BENCH_BUILD    build folder with bench/skein_host_bench and tools/skein-send (build)
#   SKEIN_BENCH_BASE     build folder of the build to compare with (none)
#   SKEIN_BENCH_CORES    cores of the sender ("0,1")
#   SKEIN_BENCH_RUNS     rounds (3)
#   SKEIN_BENCH_PRESETS  presets of the CPU rounds ("0"; "0 2" adds the shaped preset)
#   SKEIN_BENCH_SECONDS  clip length (8)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${SKEIN_BENCH_BUILD:-build}
base=${SKEIN_BENCH_BASE:-}
cores=${SKEIN_BENCH_CORES:-0,1}
runs=${SKEIN_BENCH_RUNS:-3}
presets=${SKEIN_BENCH_PRESETS:-0}
secs=${SKEIN_BENCH_SECONDS:-8}
command -v strace >/dev/null || "$(pwd)/scripts/deps.sh"
for b in "$build" ${base:+"$base"}; do
  [ -x "$b/bench/skein_host_bench" ] && [ -x "$b/tools/skein-send" ] ||
    { echo "bench: no $b/bench/skein_host_bench or $b/tools/skein-send (-DSKEIN_BENCH=ON)" >&2; exit 2; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
clip=$work/clip_8M_${secs}s
ffmpeg -nostdin -hide_banner -loglevel error -y \
  -f lavfi -i "testsrc2=size=1280x720:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
  -map 0:v -t "$secs" -vf "noise=alls=10:allf=t" -c:v libx264 -preset veryfast -bf 0 -g 50 \
  -b:v 8M -maxrate 8M -bufsize 8M -pix_fmt yuv420p -f h264 "$clip.h264" \
  -map 1:a -t "$secs" -c:a aac -ac 2 -ar 48000 -b:a 128k -f adts "$clip.aac"

# calls NAME...: the calls column of strace's summary for those system calls.
calls() {
  local f=$1
  shift
  awk -v names=" $* " '$NF != "" && index(names, " " $NF " ") { n += ($4 ~ /^[0-9]+$/) ? $4 : $3 } END { print n + 0 }' "$f"
}

# One skein-send run under strace: "sends frames per_frame mmsg sendto".
syscalls() {  # syscalls BUILD PRESET
  local out=$work/strace.txt log=$work/send.txt
  strace -f -c -o "$out" "$1/tools/skein-send" --video "$clip.h264" --audio "$clip.aac" --preset "$2" \
    --video-port 41004 --audio-port 41006 --tail 1 --test-mode 4294967295 >"$log" 2>&1 || true
  local v a s
  v=$(sed -n 's/.*video \([0-9]*\)\/[0-9]* frames.*/\1/p' "$log")
  a=$(sed -n 's/.*audio \([0-9]*\)\/[0-9]* frames.*/\1/p' "$log")
  s=$(calls "$out" sendto sendmsg sendmmsg)
  echo "$s $((v + a)) $(awk -v s="$s" -v f="$((v + a))" 'BEGIN { printf "%.2f", (f > 0) ? s / f : 0 }') $(calls "$out" sendmmsg) $(calls "$out" sendto)"
}

echo "bench: sender on cores $cores, $runs rounds, ${secs} s clip; load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "Send system calls per pushed frame, whole skein-send run (strace -f -c; goal at preset 0: <= 2):"
for b in "$build" ${base:+"$base"}; do
  for p in 0 2; do
    read -r s f per mm st <<<"$(syscalls "$b" "$p")"
    echo "  $b preset $p: $s send calls for $f frames = $per per frame (sendmmsg $mm, sendto $st)"
  done
done

med() { sort -g | awk '{ v[++n] = $1 } END { if (n == 0) { print "-"; exit } printf "%g [%g..%g]", (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2, v[1], v[n] }'; }
lines=$work/lines.txt
: >"$lines"
for p in $presets; do
  echo "tuCtrM CPU per media second, preset $p, minimal host (ms per s, schedstat):"
  for r in $(seq "$runs"); do
    for b in "$build" ${base:+"$base"}; do
      l=$("$b/bench/skein_host_bench" stream --video "$clip.h264" --audio "$clip.aac" --preset "$p" --cores "$cores" \
        2>/dev/null | grep '^stream ') || { echo "bench: $b failed" >&2; exit 1; }
      ms=$(echo "$l" | sed -n 's/.* ctrm_ms_per_media_s=\([^ ]*\).*/\1/p')
      enc=$(echo "$l" | sed -n 's/.* enc_ms_per_media_s=\([^ ]*\).*/\1/p')
      cpu=$(echo "$l" | sed -n 's/.* cpu_per_media_s=\([^ ]*\).*/\1/p')
      echo "round=$r build=$b ctrm=$ms enc=$enc process=$cpu preset=$p load=$(cut -d' ' -f1 /proc/loadavg)" |
        tee -a "$lines"
    done
  done
  for b in "$build" ${base:+"$base"}; do
    sel=$(grep " build=$b .* preset=$p " "$lines")
    echo "  $b: tuCtrM $(echo "$sel" | sed 's/.* ctrm=\([^ ]*\).*/\1/' | med) ms/s," \
      "tuEncT $(echo "$sel" | sed 's/.* enc=\([^ ]*\).*/\1/' | med) ms/s," \
      "process $(echo "$sel" | sed 's/.* process=\([^ ]*\).*/\1/' | med) s/s"
  done
  if [ -n "$base" ]; then
    echo "  ratio $build / $base per round (goal at preset 0: <= 0.5): $(grep " preset=$p " "$lines" | awk -v a="$build" -v b="$base" '
      { split($1, r, "="); split($2, w, "="); split($3, c, "=")
        if (w[2] == a) A[r[2]] = c[2]; if (w[2] == b) B[r[2]] = c[2] }
      END { for (k in A) if (B[k] > 0) printf "%.3f ", A[k] / B[k] }')"
  fi
done
