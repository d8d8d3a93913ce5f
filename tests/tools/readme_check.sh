#!/usr/bin/env bash
# README.md and docs/ as a reader meets them.
#   readme_check.sh commands <source dir> <build dir>  every line of the
#       README's `sh` blocks, in order, in a folder of its own that holds
#       in.mp4, clip.h264 and clip.aac: skein-send runs with --dry-run
#       against the built program (nothing is sent, nothing bound),
#       skein-farend's options are checked against its --help, a player
#       must open an SDP an earlier line wrote, ffmpeg converting files and
#       mkfifo run, a script must be there and parse; any other program
#       fails the check. The first block is the two commands.
#   readme_check.sh figures <source dir> <build dir>  every paragraph, list
#       item and table row of the README that quotes a figure (N of M, N/M,
#       a ratio Nx, a range [a-b], a decimal with its unit) names the
#       command it came from, in backticks: a script of the tree, a ctest
#       pattern that matches a test, or one of the two programs
#   readme_check.sh links <source dir>  every relative link and every
#       repository path in backticks of README.md and docs/*.md exists
set -euo pipefail
what=$1 src=$2 build=${3:-}
readme=$src/README.md

# The README's ```sh blocks as "BLOCK LINE TEXT" lines, continuations
# joined, comment lines dropped.
sh_lines() {
  awk '
    /^```sh$/ { on = 1; block++; next }
    /^```/ { on = 0; next }
    !on { next }
    { if (cont == "") at = NR; line = cont $0 }
    /\\$/ { sub(/\\$/, "", line); cont = line; next }
    { cont = ""; if (line ~ /^[ \t]*(#|$)/) next; print block, at, line }' "$readme"
}

case "$what" in
  commands)
    [ -x "$build/tools/skein-send" ] && [ -x "$build/tools/skein-farend" ] ||
      { echo "no skein-send or skein-farend in $build/tools: skipped"; exit 77; }
    command -v ffmpeg >/dev/null || { echo "ffmpeg not found: skipped"; exit 77; }
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    cd "$work"
    ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=25:duration=1 \
      -f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 -c:v libx264 -bf 2 -g 25 -c:a aac -ar 48000 \
      -ac 2 in.mp4 2>err.txt || { echo "ffmpeg with libx264 and aac is needed: skipped"; exit 77; }
    ffmpeg -nostdin -hide_banner -loglevel error -y -i in.mp4 -map 0:v -c copy -bsf:v h264_mp4toannexb -f h264 \
      clip.h264 -map 0:a -c copy -f adts clip.aac
    at=
    fail() { echo "README.md:$at: $*" >>"$work/failures"; }
    need_file() { [ -e "$1" ] || fail "$1 is opened, but no line before it writes it"; }
    skein-send() {
      local a dry=(--dry-run) out rc=0
      for a; do [ "$a" != --dry-run ] || dry=(); done
      out=$("$build/tools/skein-send" "$@" "${dry[@]}" 2>&1 </dev/null) || rc=$?
      [ "$rc" -eq 0 ] || fail "skein-send $* ${dry[*]} exited $rc: $(tail -2 <<<"$out")"
    }
    skein-farend() {
      local cmd=${1:-} help a prev=
      shift || true
      help=$("$build/tools/skein-farend" "$cmd" --help 2>&1) || { fail "skein-farend has no command '$cmd'"; return 0; }
      for a; do
        case $a in --*) grep -qE -- "^  $a( |$)" <<<"$help" || fail "skein-farend $cmd has no option $a" ;; esac
        case $prev in
          --sdp) need_file "$a" ;;
          --out-sdp) echo "# written by skein-farend once its ports are bound" >"$a" ;;
        esac
        prev=$a
      done
    }
    # A player on an SDP: the file must be there and the protocols allowed.
    sdp_reader() {
      local prog=$1 a sdp= allowed=0 prev=
      shift
      for a; do
        [ "$prev" != -protocol_whitelist ] || [ "$a" != file,udp,rtp ] || allowed=1
        case $a in *.sdp) sdp=$a ;; esac
        prev=$a
      done
      [ -n "$sdp" ] || { fail "$prog opens no SDP"; return 0; }
      need_file "$sdp"
      [ "$allowed" = 1 ] || fail "$prog opens $sdp without -protocol_whitelist file,udp,rtp"
    }
    ffplay() { sdp_reader ffplay "$@"; }
    ffmpeg() {
      local a prev= input= live=0 rc=0
      for a; do
        [ "$prev" != -i ] || input=$a
        [ "$a" != -re ] || live=1
        prev=$a
      done
      case $input in
        *.sdp) sdp_reader ffmpeg "$@" ;;
        *) need_file "$input"
           # A live encoder writes into a pipe or FIFO that nothing here reads.
           [ "$live" = 1 ] && return 0
           timeout 60 ffmpeg -nostdin -hide_banner -loglevel error -y "$@" 2>"$work/ffmpeg.txt" </dev/null || rc=$?
           [ "$rc" -eq 0 ] || fail "ffmpeg $* exited $rc: $(tail -2 "$work/ffmpeg.txt")" ;;
      esac
    }
    gst-launch-1.0() {
      local a
      for a; do
        case $a in
          location=*) need_file "${a#location=}" ;;
          *=* | *.* | '!') ;;
          *) if command -v gst-inspect-1.0 >/dev/null && ! gst-inspect-1.0 --exists "$a"; then
               fail "gst-launch-1.0: no element $a"
             fi ;;
        esac
      done
    }
    script_check() {
      [ -x "$src/$1" ] || { fail "$1 is not an executable script of the tree"; return 0; }
      bash -n "$src/$1" || fail "$1 does not parse"
    }
    known=" skein-send skein-farend ffplay ffmpeg gst-launch-1.0 mkfifo script_check "
    blocks=0 first=
    while read -r block line text; do
      at=$line
      blocks=$block
      case $text in *'$('* | *'`'*) fail "a command substitution: not run"; continue ;; esac
      # The build's programs and the scripts, as a reader names them.
      text=$(sed -E 's#(\./)?build-release/tools/##g; s#(\./)?(scripts/[A-Za-z_]+\.sh)#script_check \2#g' <<<"$text")
      # Every simple command's program is one this check knows; a variable
      # set for a script is one the script reads.
      bad=0
      while read -r -a words; do
        i=0
        while [ "$i" -lt "${#words[@]}" ] && [[ ${words[$i]} =~ ^[A-Z_][A-Z0-9_]*= ]]; do i=$((i + 1)); done
        prog=${words[$i]:-}
        [ -n "$prog" ] || continue
        if [[ $known != *" $prog "* ]]; then fail "runs '$prog', which this check does not know"; bad=1; fi
        for ((j = 0; j < i; j++)); do
          v=${words[$j]%%=*}
          [ "$prog" != script_check ] || grep -q "$v" "$src/${words[$((i + 1))]}" ||
            fail "${words[$((i + 1))]} does not read $v"
        done
      done < <(sed -E 's/(^|[[:space:]])#.*$//; s/\|\||&&|[|;&]/\n/g' <<<"$text")
      [ "$bad" = 0 ] || continue
      [ "$block" != 1 ] || first+="$(sed -E 's/(^|[[:space:]])#.*$//; s/[[:space:]]+$//' <<<"$text")|"
      # Each line runs to its end: what the README starts in the background
      # is a stand-in here.
      eval "$(sed -E 's/[[:space:]]&[[:space:]]*$//; s/[[:space:]]&[[:space:]]+/; /g' <<<"$text")" || fail "the line failed: $text"
    done < <(sh_lines)
    [ "$blocks" -ge 3 ] || echo "README.md: only $blocks sh blocks found" >>"$work/failures"
    [ "$first" = "script_check scripts/demo.sh|script_check scripts/test.sh|" ] ||
      echo "README.md: the first sh block is not ./scripts/demo.sh and ./scripts/test.sh: $first" >>"$work/failures"
    if [ -s "$work/failures" ]; then cat "$work/failures"; exit 1; fi
    echo "README.md: every line of its $blocks sh blocks ran or was checked"
    ;;
  figures)
    fail=0
    figure='[0-9]+ of [0-9]+|[0-9]+/[0-9]+|[0-9]+(\.[0-9]+)?(-[0-9.]+)?x([^A-Za-z0-9]|$)|\[[0-9.]+-[0-9.]+\]|[0-9]+\.[0-9]+ ?(Mbit/s|kbit/s|ms|s|%)'
    # Paragraphs, list items and table rows outside code blocks, one a line.
    units=$(awk '
      function flush() { if (u != "") print at ": " u; u = "" }
      /^```/ { flush(); code = !code; next }
      code { next }
      /^$/ { flush(); next }
      /^\|/ { flush(); print NR ": " $0; next }
      /^- / { flush() }
      { if (u == "") at = NR; u = u " " $0 }
      END { flush() }' "$readme")
    while IFS= read -r unit; do
      grep -qE "$figure" <<<"$unit" || continue
      ok=0
      while IFS= read -r cmd; do
        read -r -a w <<<"$cmd"
        i=0
        while [ "$i" -lt "${#w[@]}" ] && [[ ${w[$i]} =~ ^[A-Z_][A-Z0-9_]*= ]]; do i=$((i + 1)); done
        prog=${w[$i]:-}
        case $prog in
          ./scripts/*.sh | scripts/*.sh) [ -x "$src/${prog#./}" ] && ok=1 ;;
          ctest)
            pat=$(sed -nE 's/.*-R +'\''?([^'\'' ]+).*/\1/p' <<<"$cmd")
            [ -n "$pat" ] && [ -n "$build" ] && ctest --test-dir "$build" -N -R "$pat" | grep -q 'Test *#' && ok=1 ;;
          # A program's line with the options that gave the figure.
          skein-send | skein-farend | build-release/tools/*) [[ $cmd == *' --'* ]] && ok=1 ;;
        esac
      done < <(grep -oE '`[^`]+`' <<<"$unit" | tr -d '`')
      if [ "$ok" = 0 ]; then
        echo "README.md:${unit%%:*}: a figure without the command it came from: $(grep -oE "$figure" <<<"$unit" | head -1)"
        fail=1
      fi
    done <<<"$units"
    [ "$fail" = 0 ] && echo "README.md: every figure names its command"
    exit $fail
    ;;
  links)
    fail=0
    for f in "$src/README.md" "$src"/docs/*.md; do
      name=${f#"$src"/}
      dir=$(dirname "$f")
      while IFS= read -r target; do
        case $target in http://* | https://* | mailto:* | '#'*) continue ;; esac
        [ -e "$dir/${target%%#*}" ] || { echo "$name: the link ($target) leads nowhere"; fail=1; }
      done < <(grep -oE '\]\([^)]+\)' "$f" | sed -E 's/^\]\(//; s/\)$//')
      # Paths of the tree in backticks (the first word, after variables).
      while IFS= read -r cmd; do
        read -r -a w <<<"$cmd"
        i=0
        while [ "$i" -lt "${#w[@]}" ] && [[ ${w[$i]} =~ ^[A-Z_][A-Z0-9_]*= ]]; do i=$((i + 1)); done
        p=${w[$i]:-}
        p=${p#./}
        [[ $p =~ ^(scripts|tests|tools|tulo|interface|bench|examples|docs)/[A-Za-z0-9_./-]*$ ]] || continue
        [ -e "$src/$p" ] || { echo "$name: \`$p\` is no path of the tree"; fail=1; }
      done < <(grep -oE '`[^`]+`' "$f" | tr -d '`')
    done
    [ "$fail" = 0 ] && echo "README.md, docs/*.md: every relative link and repository path exists"
    exit $fail
    ;;
  *) echo "usage: $0 commands|figures <source dir> <build dir> | links <source dir>" >&2; exit 2 ;;
esac
