#!/usr/bin/env bash
# Installs the built library into a temporary prefix, builds a C host with
# `pkg-config --cflags --libs libSkein` (the installed header alone) and
# runs it: the library's SONAME is libSkein.so.1, pkg-config names plain
# folders, and the SDP the host writes by the header's template is the one
# the installed skein-send writes for the same stream (less its own lines).
#   install_host_c.sh <build dir> <host source> <C compiler>
set -euo pipefail
build=$1 src=$2 cc=$3
command -v pkg-config >/dev/null || { echo "pkg-config not found: skipped"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
pc=$(dirname "$(find "$tmp/prefix" -name libSkein.pc)")
flags=$(PKG_CONFIG_PATH="$pc" pkg-config --cflags --libs libSkein)
echo "pkg-config --cflags --libs libSkein: $flags"
case "$flags" in
  *//* | */../* | */./*) echo "pkg-config names a folder through '//', '..' or '.': $flags"; exit 1 ;;
esac
if command -v readelf >/dev/null; then
  soname=$(readelf -d "$(find "$tmp/prefix" -name 'libSkein.so.1' | head -1)" | sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p')
  [ "$soname" = libSkein.so.1 ] || { echo "SONAME '$soname', not libSkein.so.1"; exit 1; }
fi
# shellcheck disable=SC2086
"$cc" -std=c11 -Wall -Wextra -Werror -pedantic-errors -o "$tmp/host_c" "$src" $flags
libdir=$(PKG_CONFIG_PATH="$pc" pkg-config --variable=libdir libSkein)
mkdir "$tmp/logs"
LD_LIBRARY_PATH="$libdir" "$tmp/host_c" "$tmp/logs" "$tmp/host.sdp"
# The same stream as files: the SPS, PPS and an IDR picture; one ADTS frame
# of AAC LC, 48 kHz, stereo.
printf '\0\0\0\1\x67\x64\x00\x1f\xac\xb4\x02\x80\x2d\xd8\x08\x80\x00\x00\x03\x00\x80\x00\x00\x19\x07\x8c\x19\x50' >"$tmp/v.h264"
printf '\0\0\0\1\x68\xef\x3c\xb0\0\0\1\x65\x88\x84\x21\x7f' >>"$tmp/v.h264"
{ printf '\xff\xf1\x4c\x80\x03\x7f\xfc'; head -c 20 /dev/zero | tr '\0' '!'; } >"$tmp/a.aac"
"$tmp/prefix/bin/skein-send" --video "$tmp/v.h264" --audio "$tmp/a.aac" --sdp "$tmp/send.sdp" --dry-run >/dev/null
ours() { grep -v -e '^s=' -e '^i=' -e '^a=x-skein' "$1"; }
if ! diff <(ours "$tmp/host.sdp") <(ours "$tmp/send.sdp"); then
  echo "the header's SDP template is not what skein-send writes"
  exit 1
fi
