#!/usr/bin/env bash
# Soak run, by hand (not in CI), on a build with the tests (build/ of
# scripts/test.sh: skein-send, skein-farend and libSkein.so).
#   scripts/soak.sh [build dir]
# 1. skein-send streams a generated clip with preset 2 through the relay
#    (forward: random loss, packets held back behind others, half the round
#    trip; back: the other half) to the feedback peer, which NACKs, rebuilds
#    from parity and hands the repaired stream to ffmpeg. Every decoded
#    picture is compared with a decode of the clip; skein-send's resident
#    memory and descriptors are sampled every 5 s (slope after the first
#    minute).
# 2. MANY transmitters in one host process (scripts/soak_many.py), each
#    through its own relay at MANY_LOSS to its own peer.
# Settings (environment): SOAK_SECONDS (600), SOAK_LOSS (0.10), SOAK_REORDER
# (0.05, depth 3), SOAK_RTT_MS (60), MANY (16), MANY_SECONDS (300), MANY_BPS
# (2000000), MANY_LOSS (0.05), SOAK_OUT (a new folder under /tmp).
set -uo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
send=$build/tools/skein-send
farend=$build/tools/skein-farend
lib=$build/libSkein.so
for f in "$send" "$farend" "$lib"; do
  [ -e "$f" ] || { echo "soak: $f is missing (build with -DSKEIN_TESTS=ON)" >&2; exit 2; }
done
secs=${SOAK_SECONDS:-600}
loss=${SOAK_LOSS:-0.10}
reorder=${SOAK_REORDER:-0.05}
half_rtt=$(( ${SOAK_RTT_MS:-60} / 2 ))
many=${MANY:-16}
many_secs=${MANY_SECONDS:-300}
many_bps=${MANY_BPS:-2000000}
many_loss=${MANY_LOSS:-0.05}
out=${SOAK_OUT:-$(mktemp -d /tmp/skein_soak.XXXXXX)}
mkdir -p "$out"
echo "soak: results in $out"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; }
trap cleanup EXIT

# A port whose odd neighbour is free too (for ffmpeg's RTP and RTCP).
free_pair() {
  python3 - <<'EOF'
import socket
for _ in range(200):
    a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); a.bind(("127.0.0.1", 0))
    p = a.getsockname()[1] & ~1
    a.close()
    try:
        s = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2)]
        s[0].bind(("127.0.0.1", p)); s[1].bind(("127.0.0.1", p + 1))
        print(p); break
    except OSError:
        pass
EOF
}
# Waits for the line a skein-farend run prints with its ports; prints it.
ports_line() {
  for _ in $(seq 100); do
    l=$(grep -m1 "$2" "$1" 2>/dev/null) && { echo "$l"; return 0; }
    sleep 0.1
  done
  echo "soak: no ports in $1" >&2
  return 1
}
udp_bound() { grep -qi ":$(printf '%04X' "$1") " /proc/net/udp; }
# Every 5 s: seconds, resident kB, descriptors, threads of process $1.
sample() {
  local pid=$1 t0=$SECONDS
  while kill -0 "$pid" 2>/dev/null; do
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null) || break
    thr=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status" 2>/dev/null)
    fds=$(ls "/proc/$pid/fd" 2>/dev/null | wc -l)
    [ -n "$rss" ] && echo "$((SECONDS - t0)) $rss $fds $thr"
    sleep 5
  done
}
# Slope of resident memory after the first minute, and the descriptor and
# thread ranges, from sample lines "t rss fds threads".
slope() {
  awk '$1 >= 60 { n++; sx += $1; sy += $2; sxx += $1 * $1; sxy += $1 * $2
                  if (n == 1 || $3 < f0) f0 = $3; if ($3 > f1) f1 = $3
                  if (n == 1 || $4 < t0) t0 = $4; if ($4 > t1) t1 = $4
                  if (n == 1) r0 = $2; r1 = $2 }
       END { if (n < 2) { print "too few samples after the first minute"; exit }
             s = (n * sxy - sx * sy) / (n * sxx - sx * sx)
             printf "rss %d -> %d kB, slope %.2f kB/min; descriptors %d..%d; threads %d..%d (%d samples)\n",
                    r0, r1, s * 60, f0, f1, t0, t1, n }' "$1"
}

# ---- 1: one program, long ----
echo "soak 1: ${secs}s, preset 2, loss $loss, held back $reorder (depth 3), rtt $((2 * half_rtt)) ms"
ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=640x360:rate=25 -t "$secs" \
  -c:v libx264 -preset ultrafast -bf 0 -g 50 -b:v 1M -pix_fmt yuv420p -f h264 "$out/clip.h264" || exit 1
ffmpeg -nostdin -hide_banner -loglevel error -y -i "$out/clip.h264" -fps_mode passthrough -f framemd5 "$out/ref.md5" || exit 1
ff=$(free_pair)
[ -n "$ff" ] || { echo "soak: no free port pair" >&2; exit 1; }
"$send" --video "$out/clip.h264" --video-port "$ff" --dry-run --sdp "$out/rx.sdp" >/dev/null || exit 1
pt=$(sed -n 's/^m=video [0-9]* RTP\/AVP \([0-9]*\).*/\1/p' "$out/rx.sdp")
"$farend" peer --nack 10 --fec renumbered --playout-ms 400 --out-port "$ff" --out-pt "$pt" --seconds $((secs + 30)) \
  >"$out/peer.out" 2>&1 &
pids+=($!)
read -r _ _ prtp _ prtcp _ < <(ports_line "$out/peer.out" '^peer rtp') || exit 1
prtcp=${prtcp%,}
"$farend" relay --rcv-rtp "$prtp" --rcv-rtcp "$prtcp" --loss "$loss" --reorder "$reorder" --reorder-depth 3 \
  --delay-ms "$half_rtt" --rev-delay-ms "$half_rtt" --seed 1 --seconds $((secs + 20)) >"$out/relay.out" 2>&1 &
relay_pid=$!
pids+=($relay_pid)
read -r _ _ rrtp _ rrtcp _ < <(ports_line "$out/relay.out" '^relay rtp') || exit 1
ffmpeg -nostdin -hide_banner -loglevel warning -threads 1 -protocol_whitelist file,udp,rtp -reorder_queue_size 64 \
  -analyzeduration 5000000 -probesize 5000000 -i "$out/rx.sdp" -fps_mode passthrough -f framemd5 -y "$out/rx.md5" 2>"$out/ffmpeg.err" &
ffpid=$!
pids+=($ffpid)
for _ in $(seq 100); do udp_bound "$ff" && break; sleep 0.1; done
mkdir -p "$out/log"
"$send" --video "$out/clip.h264" --video-port "$rrtp" --video-rtcp-port "$rrtcp" --preset 2 --log-level 4 \
  --log-folder "$out/log" --tail 2 >"$out/send.out" 2>&1 &
spid=$!
sample "$spid" >"$out/send.samples" &
wait "$spid"
send_rc=$?
sleep 2
# An empty RR and a BYE end ffmpeg's input.
python3 -c "
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for _ in range(5):
    s.sendto(bytes([0x80,0xc9,0,1,0,0,0,1,0x81,0xcb,0,1,0,0,0,1]), ('127.0.0.1', $ff + 1)); time.sleep(0.2)"
for _ in $(seq 150); do kill -0 "$ffpid" 2>/dev/null || break; sleep 0.2; done
kill -INT "$ffpid" 2>/dev/null; wait "$ffpid" 2>/dev/null
wait "$relay_pid"  # prints its counters at the end of its run
for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
sleep 1
echo "skein-send exit $send_rc: $(grep -E 'refused|sent' "$out/send.out" | tail -1)"
echo "peer: $(tail -1 "$out/peer.out")"
echo "relay: $(grep '^fwd' "$out/relay.out")"
# The clip's pictures all differ, so a decoded picture is bit-exact when its
# hash is one of the clip's; their order is checked too.
python3 - "$out/ref.md5" "$out/rx.md5" <<'EOF'
import sys
def hashes(path):
    return [l.rsplit(",", 1)[1].strip() for l in open(path) if l.strip() and l[0] != "#"]
ref, rx = hashes(sys.argv[1]), hashes(sys.argv[2])
at = {m: i for i, m in enumerate(ref)}
idx = [at[m] for m in rx if m in at]
backwards = sum(1 for a, b in zip(idx, idx[1:]) if b <= a)
print("decoded %d of %d pictures: %d bit-exact, %d differ, %d of the clip's missing, %d out of order"
      % (len(rx), len(ref), len(idx), len(rx) - len(idx), len(ref) - len(set(idx)), backwards))
EOF
echo "ffmpeg warnings: $(wc -l <"$out/ffmpeg.err") lines"
echo "skein-send: $(slope "$out/send.samples")"

# ---- 2: many transmitters in one process ----
echo "soak 2: $many transmitters, ${many_secs}s, $many_bps bit/s each, loss $many_loss"
pids=()
relay_pids=()
pairs=()
for i in $(seq 0 $((many - 1))); do
  "$farend" peer --nack 10 --fec renumbered --playout-ms 400 --seconds $((many_secs + 30)) >"$out/peer$i.out" 2>&1 &
  pids+=($!)
  read -r _ _ prtp _ prtcp _ < <(ports_line "$out/peer$i.out" '^peer rtp') || exit 1
  prtcp=${prtcp%,}
  "$farend" relay --rcv-rtp "$prtp" --rcv-rtcp "$prtcp" --loss "$many_loss" --delay-ms "$half_rtt" \
    --rev-delay-ms "$half_rtt" --seed $((i + 1)) --seconds $((many_secs + 20)) >"$out/relay$i.out" 2>&1 &
  pids+=($!)
  relay_pids+=($!)
  read -r _ _ rrtp _ rrtcp _ < <(ports_line "$out/relay$i.out" '^relay rtp') || exit 1
  pairs+=("$rrtp:$rrtcp")
done
mkdir -p "$out/many_log"
python3 scripts/soak_many.py "$lib" "$many_secs" "$many_bps" "$out/many_log" "${pairs[@]}" >"$out/many.out" 2>&1
many_rc=$?
for p in "${relay_pids[@]}"; do wait "$p"; done
for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
sleep 1
awk '/^t / { print $2, $4, $7, $9 }' "$out/many.out" >"$out/many.samples"
echo "host exit $many_rc; $(grep -E '^(before|after)' "$out/many.out" | tr '\n' ' ')"
awk '/^tx / { ok += $4; bad += $6 } END { printf "pushes %d, refused %d\n", ok, bad }' "$out/many.out"
echo "host: $(slope "$out/many.samples")"
for i in $(seq 0 $((many - 1))); do tail -1 "$out/peer$i.out"; done | awk '
  { for (k = 1; k < NF; k++) { if ($k == "received") r += $(k+1); if ($k == "lost") l += $(k+1)
      if ($k == "rec_arq") a += $(k+1); if ($k == "rec_fec") f += $(k+1); if ($k == "late") t += $(k+1) } }
  END { printf "peers: received %d, given up %d, late %d, rebuilt by ARQ %d and FEC %d\n", r, l, t, a, f }'
for i in $(seq 0 $((many - 1))); do grep '^fwd' "$out/relay$i.out"; done | awk '
  { for (k = 1; k < NF; k++) { if ($k == "in") n += $(k+1); if ($k == "loss") d += $(k+1) } }
  END { printf "relays: %d datagrams in, %d dropped (%.2f %%)\n", n, d, n ? 100 * d / n : 0 }'
