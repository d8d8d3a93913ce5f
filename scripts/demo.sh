#!/usr/bin/env bash
# The main command: on a fresh machine installs what is missing, builds the
# library, skein-send and skein-farend (release), makes a short 720p H.264 +
# AAC clip with ffmpeg, streams it with skein-send to a local ffmpeg that
# receives it from the SDP, and prints what was sent and what the receiver
# decoded; exits 0 only when every video and audio frame is bit-exact with
# a decode of the clip. Presets 1-4 go through skein-farend receive, which
# repairs and answers the stream and hands it to ffmpeg as standard RTP.
#   SKEIN_DEMO_SECONDS  clip length (4)
#   SKEIN_DEMO_PRESET   QoS preset given to skein-send (0)
#   SKEIN_DEMO_FAREND   1: through skein-farend, 0: straight to ffmpeg (1 for presets 1-4)
#   SKEIN_DEMO_KEEP=1   keep the working folder (clip, SDP, logs)
#   SKEIN_DEMO_RXLOG    ffmpeg log level of the receiver (warning)
#   SKEIN_DEMO_BUILD    a configured build folder whose skein-send and
#                       skein-farend to use (scripts/test.sh gives its own);
#                       by default build-release/, configured here (release)
set -euo pipefail
cd "$(dirname "$0")/.."
"$(pwd)/scripts/deps.sh" demo
bdir=${SKEIN_DEMO_BUILD:-build-release}
if [ -z "${SKEIN_DEMO_BUILD:-}" ]; then
  cmake --log-level=NOTICE -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DSKEIN_TESTS=OFF
fi
cmake --build "$bdir" -j"${SKEIN_JOBS:-$(nproc)}" --target skein_send skein_farend
send=$(cd "$bdir" && pwd)/tools/skein-send
farend=$(cd "$bdir" && pwd)/tools/skein-farend
secs=${SKEIN_DEMO_SECONDS:-4}
preset=${SKEIN_DEMO_PRESET:-0}
via=${SKEIN_DEMO_FAREND:-$([ "$preset" = 0 ] && echo 0 || echo 1)}

work=$(mktemp -d)
recv_pid=
farend_pid=
cleanup() {
  [ -n "$recv_pid" ] && kill -KILL "$recv_pid" 2>/dev/null || true
  [ -n "$farend_pid" ] && kill -KILL "$farend_pid" 2>/dev/null || true
  if [ "${SKEIN_DEMO_KEEP:-0}" = 1 ]; then echo "demo: files kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }

echo "demo: making a ${secs} s 1280x720 25 fps H.264 clip (B-frames, two scene changes) and 48 kHz stereo AAC in $work"
# Three scenes of a third each; x264 (B-frames, as by default) starts each
# scene with an I-picture.
third=$(awk -v s="$secs" 'BEGIN { printf "%.3f", s / 3 }')
ff -f lavfi -i "testsrc2=size=1280x720:rate=25:duration=$third[a];testsrc=size=1280x720:rate=25:duration=$third[b];
testsrc2=size=1280x720:rate=25:duration=$secs,negate,hflip[c];[a][b][c]concat=n=3:v=1:a=0" \
   -f lavfi -i "sine=frequency=440:sample_rate=48000" \
   -map 0:v -t "$secs" -c:v libx264 -preset veryfast -bf 3 -g 50 -b:v 4M -pix_fmt yuv420p -f h264 "$work/clip.h264" \
   -map 1:a -t "$secs" -c:a aac -ac 2 -ar 48000 -b:a 128k -f adts "$work/clip.aac"
ff -i "$work/clip.h264" -fps_mode passthrough -f framemd5 "$work/ref.md5"
ff -i "$work/clip.aac" -f framemd5 "$work/aref.md5"

# Eight free ports below the ephemeral range: video RTP/RTCP, audio RTP/RTCP
# where skein-send sends, and the same four where skein-farend hands on.
bound() { grep -qi ":$(printf '%04X' "$1") " /proc/net/udp /proc/net/udp6 2>/dev/null; }
port=
for _ in $(seq 100); do
  p=$(( 10000 + 2 * (RANDOM % 11370) ))
  free=1
  for i in 0 1 2 3 4 5 6 7; do bound $((p + i)) && free=0; done
  if [ "$free" = 1 ]; then port=$p; break; fi
done
[ -n "$port" ] || { echo "demo: no free ports" >&2; exit 1; }

"$send" --video "$work/clip.h264" --audio "$work/clip.aac" --video-port "$port" --audio-port $((port + 2)) \
  --preset "$preset" --sdp "$work/demo.sdp" --dry-run >/dev/null
sdp=$work/demo.sdp
rx=$port  # where ffmpeg listens
if [ "$via" = 1 ]; then
  rx=$((port + 4))
  sdp=$work/local.sdp
  echo "demo: skein-farend receive --sdp $work/demo.sdp --out-sdp $sdp"
  "$farend" receive --sdp "$work/demo.sdp" --preset "$preset" --bind 127.0.0.1 --out-port "$rx" \
    --out-sdp "$sdp" --stats 0 >"$work/farend.log" 2>&1 &
  farend_pid=$!
  # The SDP appears, whole, once skein-farend has bound its ports.
  for _ in $(seq 300); do [ -s "$sdp" ] && break; sleep 0.1; done
fi

# The receiver keeps the video as it came (an Annex-B file) and decodes it
# once the stream has ended: decoding 720p as it arrives needs a third of a
# processor, which a loaded machine does not always give it in time, and
# what its socket cannot hold meanwhile is lost. RTP carries presentation
# times only: the packet count stands in for the decode times, which the
# raw file does not keep anyway.
echo "demo: ffmpeg receives from $sdp"
ffmpeg -nostdin -hide_banner -loglevel ${SKEIN_DEMO_RXLOG:-warning} -threads 1 -analyzeduration 500000 \
  -protocol_whitelist file,udp,rtp -i "$sdp" \
  -map 0:v -c:v copy -bsf:v setts=pts=N:dts=N -f h264 -y "$work/received.h264" \
  -map 0:a -f framemd5 -y "$work/audio.md5" 2>"$work/receiver.log" &
recv_pid=$!
for _ in $(seq 300); do bound "$rx" && bound $((rx + 2)) && break; sleep 0.1; done

echo "demo: skein-send --preset $preset"
rc=0
"$send" --video "$work/clip.h264" --audio "$work/clip.aac" --video-port "$port" --audio-port $((port + 2)) \
  --preset "$preset" --log-folder "$work/logs" || rc=$?
# ffmpeg ends its SDP input on an RTCP BYE on each medium: sent (an empty RR
# and a BYE, from bash's /dev/udp) once it has read what is queued, until it
# exits; killed after 10 s.
queued() { grep -i ":$(printf '%04X' "$1") " /proc/net/udp /proc/net/udp6 2>/dev/null | awk '$5 !~ /:00000000$/' | grep -q .; }
bye='\x80\xc9\x00\x01\x00\x00\x00\x01\x81\xcb\x00\x01\x00\x00\x00\x01'
for i in $(seq 50); do
  kill -0 "$recv_pid" 2>/dev/null || break
  # After 3 s, whatever is still queued: a receiver that stopped reading.
  if [ "$i" -gt 15 ] || { ! queued "$rx" && ! queued $((rx + 2)); }; then
    printf "$bye" >/dev/udp/127.0.0.1/$((rx + 1)) || true
    printf "$bye" >/dev/udp/127.0.0.1/$((rx + 3)) || true
  fi
  if [ "$i" -eq 40 ]; then kill -TERM "$recv_pid" 2>/dev/null || true; fi
  sleep 0.2
done
kill -KILL "$recv_pid" 2>/dev/null || true
wait "$recv_pid" 2>/dev/null || true
recv_pid=
if [ -n "$farend_pid" ]; then
  kill -INT "$farend_pid" 2>/dev/null || true
  wait "$farend_pid" 2>/dev/null || true
  farend_pid=
  grep -E '^(video|audio): ' "$work/farend.log" | tail -2 | sed 's/^/demo: skein-farend: /' || true
fi

if [ -s "$work/received.h264" ]; then
  ffmpeg -nostdin -hide_banner -loglevel ${SKEIN_DEMO_RXLOG:-warning} -threads 1 -i "$work/received.h264" \
    -fps_mode passthrough -f framemd5 -y "$work/video.md5" 2>>"$work/receiver.log" || true
fi

frames() { if [ -f "$1" ]; then grep -vc '^#' "$1" || true; else echo 0; fi; }
# Frames of $2 whose hash equals the one in the same place of $1.
same() {
  if [ -f "$2" ]; then
    paste <(grep -v '^#' "$1" | awk -F', *' '{ print $NF }') \
          <(grep -v '^#' "$2" | awk -F', *' '{ print $NF }') | awk '$1 == $2' | wc -l
  else echo 0; fi
}
ref_frames=$(frames "$work/ref.md5")
got_frames=$(frames "$work/video.md5")
exact=$(same "$work/ref.md5" "$work/video.md5")
aref_frames=$(frames "$work/aref.md5")
agot_frames=$(frames "$work/audio.md5")
aexact=$(same "$work/aref.md5" "$work/audio.md5")
samples=0
[ -f "$work/audio.md5" ] && samples=$(awk -F', *' '!/^#/ { s += $4 } END { print s + 0 }' "$work/audio.md5")
errors=$(grep -vc '^$' "$work/receiver.log" || true)
echo "demo: sent by skein-send: see its 'sent:' line above (exit status $rc)"
echo "demo: receiver decoded: video $got_frames of $ref_frames frames ($exact bit-exact with a decode of the clip), audio $agot_frames of $aref_frames frames ($aexact bit-exact), $samples samples (48 kHz), $errors warning/error lines"
[ "$errors" -eq 0 ] || sed 's/^/  receiver: /' "$work/receiver.log" | head -20
[ "$rc" -eq 0 ] && [ "$got_frames" -eq "$ref_frames" ] && [ "$exact" -eq "$ref_frames" ] &&
  [ "$agot_frames" -eq "$aref_frames" ] && [ "$aexact" -eq "$aref_frames" ]
