#!/usr/bin/env bash
# The host benchmarks (bench/host/skein_host_bench, through libSkein.so):
# builds it and skein-send (release), makes 20 s 720p25 H.264 + AAC clips
# with ffmpeg and x264 at 2, 8 and 20 Mbit/s (kept in
# build-release/bench/clips/), runs each measurement several times with the
# sender pinned to two cores, and sums up the figures (median and range over
# the runs) beside their goals. The library is measured through two hosts:
# skein_host_bench itself, a minimal host that pushes the clip from memory,
# and skein-send, which reads the files as a user runs it; ffmpeg
# (`-re -i clip.mkv -map 0:v -c copy -f rtp ... -map 0:a -c copy -f rtp ...`,
# one process sending both media) and GStreamer are the baselines.
# Tool for tool is skein-send against ffmpeg and GStreamer: each reads and
# demuxes the clip's files; the minimal host pushes a clip it preloaded in
# memory, so its ratios leave the file reading out. Nor do the senders send
# the same datagrams: ffmpeg puts several AAC frames in one packet and fills
# larger video packets (fewer sends), so every figure is printed
# with the datagrams its receiver counted (video/audio).
# A stream's CPU is the sender's over the streaming window (the first to the
# last RTP packet on the wire) for every sender alike, read from its
# threads' schedstat: ffmpeg's start-up (opening the input, about 0.5 s of
# CPU before its first packet) is not counted. The CPU runs come in rounds,
# each sender once per round (every other round in reverse order), and
# each round's ratios are printed as it ends; each round runs once with a
# receiver that sleeps in epoll_wait and once with one that never sleeps
# (busy-polling): on loopback the sender pays for waking a sleeping
# receiver at about every packet.
#   SKEIN_BENCH_CORES    cores of the sender ("0,1")
#   SKEIN_BENCH_RX_CORES cores of the receiver and the CPU sampler (default: the others)
#   SKEIN_BENCH_RX       receiver series of the CPU rounds ("sleeping busy")
#   SKEIN_BENCH_RUNS     runs (rounds) of each measurement (3)
#   SKEIN_BENCH_SECONDS  clip length (20)
#   SKEIN_BENCH_ONLY     some of: cpu latency idle scale many (all but many)
#   SKEIN_BENCH_MANY     transmitters of the "many" run (200, 2 Mbit/s clips)
# Each raw line carries the machine's 1-minute load average at its end
# (load=): on a shared machine it explains much of the spread.
#   SKEIN_BENCH_OUT      file of the raw result lines (build-release/bench/host_results.txt)
#   SKEIN_BENCH_BUILD    a release build folder to use as it is (default: build-release, configured here)
set -euo pipefail
cd "$(dirname "$0")/.."
"$(pwd)/scripts/deps.sh"
bdir=${SKEIN_BENCH_BUILD:-build-release}
[ -n "${SKEIN_BENCH_BUILD:-}" ] || cmake --log-level=NOTICE -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DSKEIN_TESTS=OFF
cmake --build "$bdir" -j"${SKEIN_JOBS:-$(nproc)}" --target skein_host_bench skein_send
bench=$(cd "$bdir" && pwd)/bench/skein_host_bench
skein_send=$(cd "$bdir" && pwd)/tools/skein-send
cores=${SKEIN_BENCH_CORES:-0,1}
rx_cores=${SKEIN_BENCH_RX_CORES:-}
rx_series=${SKEIN_BENCH_RX:-sleeping busy}
runs=${SKEIN_BENCH_RUNS:-3}
secs=${SKEIN_BENCH_SECONDS:-20}
only=${SKEIN_BENCH_ONLY:-cpu latency idle scale}
many=${SKEIN_BENCH_MANY:-200}
out=${SKEIN_BENCH_OUT:-$(cd "$bdir" && pwd)/bench/host_results.txt}
clips=$(cd "$bdir" && pwd)/bench/clips
mkdir -p "$clips"
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
want() { case " $only " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }

# A clip at $1 Mbit/s: testsrc2 with temporal noise so that x264 reaches the
# rate, GOP 2 s, no B-frames; AAC stereo 128 kbit/s; both also in one .mkv
# for ffmpeg's sender.
clip() {
  local rate=$1 base="$clips/clip_${1}M_${secs}s"
  if [ ! -s "$base.mkv" ]; then
    echo "bench: making $base.{h264,aac,mkv}" >&2
    ffmpeg -nostdin -hide_banner -loglevel error -y \
      -f lavfi -i "testsrc2=size=1280x720:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
      -map 0:v -t "$secs" -vf "noise=alls=10:allf=t" -c:v libx264 -preset veryfast -bf 0 -g 50 \
      -b:v "${rate}M" -maxrate "${rate}M" -bufsize "${rate}M" -pix_fmt yuv420p -f h264 "$base.h264" \
      -map 1:a -t "$secs" -c:a aac -ac 2 -ar 48000 -b:a 128k -f adts "$base.aac"
    ffmpeg -nostdin -hide_banner -loglevel error -y -i "$base.h264" -i "$base.aac" -map 0:v -map 1:a -c copy "$base.mkv"
  fi
  echo "$base"
}

run() {  # run NUMBER CLIP_LABEL ARGS...: one measurement, its line kept
  local r=$1 label=$2
  shift 2
  local line
  line=$("$bench" "$@" --cores "$cores" ${rx_cores:+--rx-cores "$rx_cores"} --log-folder "$logs" 2>>"$logs/stderr.txt" |
    grep -E '^(stream|idle|scale|handoff) ') || {
    echo "bench: failed: $*" >&2
    tail -5 "$logs/stderr.txt" >&2
    return 1
  }
  echo "run=$r clip=$label $line load=$(cut -d' ' -f1 /proc/loadavg)" | tee -a "$out"
}

: >"$out"
echo "bench: sender on cores $cores, $runs runs, ${secs} s clips; raw lines in $out; load $(cut -d' ' -f1-3 /proc/loadavg)"
if want cpu || want latency || want scale; then c8=$(clip 8); fi
if want latency; then c20=$(clip 20); fi
if want scale || want many; then c2=$(clip 2); fi
# v KEY MATCH: the KEY value of the one line that holds every word of MATCH.
v() {
  awk -v match_="$2" -v key="$1" '
    BEGIN { n = split(match_, m, " ") }
    { ok = 1; for (i = 1; i <= n; i++) if (index(" " $0 " ", " " m[i] " ") == 0) ok = 0
      if (!ok) next
      for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == key) { print kv[2]; exit } } }' "$out"
}
# x A B: A / B to 2 places, "-" when either is missing.
x() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b + 0 <= 0) print "-"; else printf "%.2f", a / b }'; }

# One round of the CPU runs with receiver $2: every sender once.
cpu_round() {
  local r=$1 rx=$2 s busy=()
  [ "$rx" = busy ] && busy=(--busy-rx)
  local order=(ffmpeg gstreamer 0 1 2 3 send0 send2)
  if [ $((r % 2)) -eq 0 ]; then order=(send2 send0 3 2 1 0 gstreamer ffmpeg); fi
  for s in "${order[@]}"; do
    case $s in
      ffmpeg) run "$r" 8M stream --video "$c8.h264" --audio "$c8.aac" --ffmpeg --ffmpeg-input "$c8.mkv" "${busy[@]}" ;;
      gstreamer) run "$r" 8M stream --video "$c8.h264" --audio "$c8.aac" --gstreamer --ffmpeg-input "$c8.mkv" "${busy[@]}" ;;
      send*) run "$r" 8M stream --video "$c8.h264" --audio "$c8.aac" --preset "${s#send}" --skein-send "$skein_send" "${busy[@]}" ;;
      *) run "$r" 8M stream --video "$c8.h264" --audio "$c8.aac" --preset "$s" "${busy[@]}" ;;
    esac
  done
  local m="run=$r clip=8M stream rx=$rx" f g
  f=$(v cpu_per_media_s "$m sender=ffmpeg")
  g=$(v cpu_per_media_s "$m sender=gstreamer")
  # cpu_of SENDER: this round's CPU of that sender; dgrams SENDER: its datagrams received, video/audio;
  # vs SENDER: its ratios to ffmpeg and GStreamer with its datagrams.
  cpu_of() { v cpu_per_media_s "$m $1"; }
  dgrams() { echo "$(v rx_video_pkts "$m $1")/$(v rx_audio_pkts "$m $1")"; }
  vs() { echo "$(x "$(cpu_of "$1")" "$f")x ffmpeg, $(x "$(cpu_of "$1")" "$g")x GStreamer ($(dgrams "$1"))"; }
  echo "bench: round $r, receiver $rx: CPU per media second over the streaming window (datagrams received, video/audio):" \
    "ffmpeg $f ($(dgrams sender=ffmpeg)), GStreamer $g ($(dgrams sender=gstreamer));" \
    "tool for tool, skein-send reading the files: preset 0 $(vs "sender=skein-send preset=0"), preset 2 $(vs "sender=skein-send preset=2");" \
    "the minimal host, its clip preloaded in memory: preset 0 $(vs "sender=skein preset=0"), presets 1/2/3" \
    "$(x "$(cpu_of "sender=skein preset=1")" "$f")/$(x "$(cpu_of "sender=skein preset=2")" "$f")/$(x "$(cpu_of "sender=skein preset=3")" "$f")x ffmpeg"
}

for r in $(seq "$runs"); do
  if want cpu || want latency; then
    for rx in $rx_series; do cpu_round "$r" "$rx"; done
  fi
  if want latency; then
    run "$r" - handoff --count 500
    for p in 0 2; do run "$r" 20M stream --video "$c20.h264" --audio "$c20.aac" --preset $p; done
  fi
  if want idle; then
    for p in 0 2; do run "$r" - idle --preset $p --seconds 10; done
  fi
  if want scale; then
    run "$r" 2M scale --count 16 --video "$c2.h264" --audio "$c2.aac" --preset 0
    run "$r" 2M scale --count 16 --video "$c2.h264" --audio "$c2.aac" --preset 2
    run "$r" 8M scale --count 16 --video "$c8.h264" --audio "$c8.aac" --preset 0
  fi
  if want many; then
    # Each transmitter holds about 18 descriptors.
    ulimit -n "$(( many * 24 + 1024 ))" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
    run "$r" 2M scale --count "$many" --video "$c2.h264" --audio "$c2.aac" --preset 0
  fi
done

# ---- summary: median [min..max] over the runs ----
# stat MATCH KEY: the KEY values of the lines that contain every word of MATCH.
stat() {
  awk -v match_="$1" -v key="$2" '
    BEGIN { n = split(match_, m, " ") }
    { ok = 1; for (i = 1; i <= n; i++) if (index(" " $0 " ", " " m[i] " ") == 0) ok = 0
      if (!ok) next
      for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == key) v[++c] = kv[2] + 0 } }
    END {
      if (c == 0) { print "-"; exit }
      for (i = 1; i <= c; i++) for (j = i + 1; j <= c; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
      med = (c % 2) ? v[(c + 1) / 2] : (v[c / 2] + v[c / 2 + 1]) / 2
      printf "%g [%g..%g]", med, v[1], v[c] }' "$out"
}
# ratio MATCH_A MATCH_B KEY: A/B per run, median [min..max].
ratio() {
  awk -v a="$1" -v b="$2" -v key="$3" '
    function has(s, words,   n, w, i) { n = split(words, w, " "); for (i = 1; i <= n; i++) if (index(" " s " ", " " w[i] " ") == 0) return 0; return 1 }
    function val(s,   f, n, i, kv) { n = split(s, f, " "); for (i = 1; i <= n; i++) { split(f[i], kv, "="); if (kv[1] == key) return kv[2] + 0 } return -1 }
    { split($1, r, "="); if (has($0, a)) A[r[2]] = val($0); if (has($0, b)) B[r[2]] = val($0) }
    END {
      for (k in A) if ((k in B) && B[k] > 0) v[++c] = A[k] / B[k]
      if (c == 0) { print "-"; exit }
      for (i = 1; i <= c; i++) for (j = i + 1; j <= c; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
      med = (c % 2) ? v[(c + 1) / 2] : (v[c / 2] + v[c / 2 + 1]) / 2
      printf "%.3f [%.3f..%.3f]", med, v[1], v[c] }' "$out"
}
echo
echo "== summary (median [min..max] over $runs runs; sender pinned to cores $cores) =="
echo "Load average (1 min) during the runs: $(stat "" load) on $(nproc) processors, $(cut -d' ' -f1-3 /proc/loadavg) now."
echo "  A quiet VM charges more CPU for the same work than a loaded one: compare figures taken at like"
echo "  load, and prefer the ratios between senders measured in the same round to the CPU seconds alone."
# dg MATCH: the median datagrams received, video/audio, of the lines that contain every word of MATCH.
dg() { echo "$(stat "$1" rx_video_pkts | cut -d' ' -f1)/$(stat "$1" rx_audio_pkts | cut -d' ' -f1)"; }
if want cpu; then
  for rx in $rx_series; do
    w="rx=$rx"
    echo "CPU per media second over the streaming window, 8 Mbit/s 720p + AAC, real time, receiver $rx"
    echo "  (CPU s per media s; ratios per round, median [min..max]; goal: preset 0 <= 0.5x ffmpeg;"
    echo "  datagrams: median received, video/audio; the senders do not send the same datagrams):"
    echo "  Tool for tool, each sender reading and demuxing the clip's files:"
    echo "  ffmpeg -re -i clip.mkv -map 0:v -c copy -f rtp ... -map 0:a -c copy -f rtp ... (one process)"
    echo "                               $(stat "stream sender=ffmpeg $w" cpu_per_media_s)  (whole run, start-up included: $(stat "stream sender=ffmpeg $w" whole_cpu_per_media_s)); datagrams $(dg "stream sender=ffmpeg $w")"
    echo "  gst rtph264pay ! udpsink     $(stat "stream sender=gstreamer $w" cpu_per_media_s); datagrams $(dg "stream sender=gstreamer $w")"
    for p in 0 2; do
      sel="clip=8M stream sender=skein-send preset=$p $w"
      echo "  skein-send preset $p         $(stat "$sel" cpu_per_media_s)  ratio to ffmpeg $(ratio "$sel" "stream sender=ffmpeg $w" cpu_per_media_s), to GStreamer $(ratio "$sel" "stream sender=gstreamer $w" cpu_per_media_s), to the minimal host $(ratio "$sel" "clip=8M stream sender=skein preset=$p $w" cpu_per_media_s); datagrams $(dg "$sel")"
    done
    echo "  The library alone, through the minimal host (the clip preloaded in memory, no file read):"
    for p in 0 1 2 3; do
      sel="clip=8M stream sender=skein preset=$p $w"
      echo "  minimal host preset $p       $(stat "$sel" cpu_per_media_s)  ratio to ffmpeg $(ratio "$sel" "stream sender=ffmpeg $w" cpu_per_media_s), to GStreamer $(ratio "$sel" "stream sender=gstreamer $w" cpu_per_media_s); datagrams $(dg "$sel"); tuCtrM wake-ups/s $(stat "$sel" ctrm_wakeups_per_s)"
    done
    echo "  CPU ms by thread, preset 0, first run: $(grep -m1 "clip=8M stream sender=skein preset=0 $w" "$out" | sed 's/.*thread_cpu_ms=\([^ ]*\).*/\1/')"
    echo "  received: ffmpeg $(stat "stream sender=ffmpeg $w" rx_mbps) Mbit/s, minimal host preset 0 $(stat "clip=8M stream sender=skein preset=0 $w" rx_mbps) Mbit/s, skein-send preset 0 $(stat "clip=8M stream sender=skein-send preset=0 $w" rx_mbps) Mbit/s"
  done
fi
if want idle; then
  echo "Idle transmitter (started, nothing pushed; CPU ms per s):"
  for p in 0 2; do echo "  preset $p  $(stat "idle preset=$p" cpu_ms_per_s)  tuCtrM wake-ups/s $(stat "idle preset=$p" ctrm_wakeups_per_s)"; done
  echo "  CPU ms by thread, first run: $(grep -m1 'idle preset=0' "$out" | sed 's/.*thread_cpu_ms=\([^ ]*\).*/\1/')"
  # Load moves the CPU a wake-up costs, not how many there are.
  for p in 0 2; do echo "  wake-ups/s by thread, preset $p, first run: $(grep -m1 "idle preset=$p " "$out" | sed 's/.*thread_wakeups_per_s=\([^ ]*\).*/\1/')"; done
fi
if want latency; then
  echo "Push-to-wire latency, push call to the frame's first packet at the sleeping receiver (kernel time), us (goal: p99 <= 200 with preset 0):"
  for m in 8 20; do
    for p in 0 1 2 3; do
      sel="clip=${m}M stream sender=skein preset=$p rx=sleeping"
      [ "$(stat "$sel" lat_p50_us)" = "-" ] && continue
      echo "  ${m} Mbit/s preset $p: p50 $(stat "$sel" lat_p50_us)  p99 $(stat "$sel" lat_p99_us)  max $(stat "$sel" lat_max_us)  (push call p50 $(stat "$sel" push_p50_us) p99 $(stat "$sel" push_p99_us))"
    done
  done
  echo "  floor of this machine, one thread hand-over by loopback datagram then a send: p50 $(stat handoff lat_p50_us)  p99 $(stat handoff lat_p99_us)  max $(stat handoff lat_max_us)"
fi
if want cpu || want latency; then
  echo "Peak memory of one transmitter (VmHWM rise, KiB; 8 Mbit/s clip):"
  for p in 0 1 2 3; do
    sel="clip=8M stream sender=skein preset=$p"
    echo "  preset $p  $(stat "$sel" hwm_delta_kib)  (allocated $(stat "$sel" heap_delta_kib), threads $(stat "$sel" threads))"
  done
  echo "  largest blocks (bytes x count): preset 0 $(grep -m1 'clip=8M stream sender=skein preset=0' "$out" | sed 's/.*big_blocks=\([^ ]*\).*/\1/'), preset 2 $(grep -m1 'clip=8M stream sender=skein preset=2' "$out" | sed 's/.*big_blocks=\([^ ]*\).*/\1/')"
  echo "  ffmpeg's whole process: maxrss $(stat 'stream sender=ffmpeg' maxrss_kib) KiB"
fi
if want scale; then
  echo "16 transmitters in one process on 2 cores (goal: no frame late by more than 50 ms):"
  for sel in "clip=2M scale count=16 preset=0" "clip=2M scale count=16 preset=2" "clip=8M scale count=16 preset=0"; do
    lab=$(echo "$sel" | sed 's/clip=\([0-9]*\)M.*preset=\([0-9]*\)/preset \2, \1 Mbit\/s clips/')
    echo "  $lab: received per tx min $(stat "$sel" rx_mbps_min) max $(stat "$sel" rx_mbps_max) Mbit/s (clip $(stat "$sel" clip_mbps)); frames late >50 ms $(stat "$sel" late_over_limit), latest $(stat "$sel" late_max_ms) ms; CPU per tx $(stat "$sel" cpu_pct_per_tx) % of a core ($(stat "$sel" cpu_pct_of_cores) % of the 2 cores); VmHWM per tx $(stat "$sel" hwm_per_tx_kib) KiB"
  done
fi
if want many; then
  sel="clip=2M scale count=$many preset=0"
  echo "$many transmitters at 2 Mbit/s in one process on 2 cores, preset 0: received per tx min $(stat "$sel" rx_mbps_min) max $(stat "$sel" rx_mbps_max) Mbit/s; frames late >50 ms $(stat "$sel" late_over_limit), latest $(stat "$sel" late_max_ms) ms; CPU per tx $(stat "$sel" cpu_pct_per_tx) % of a core; VmHWM per tx $(stat "$sel" hwm_per_tx_kib) KiB"
fi
