#!/usr/bin/env bash
# Installs the built library into a temporary prefix, builds a C host with
# `pkg-config --cflags --libs libSkein` and runs it.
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
# shellcheck disable=SC2086
"$cc" -std=c11 -Wall -Wextra -Werror -pedantic-errors -o "$tmp/host_c" "$src" $flags
libdir=$(PKG_CONFIG_PATH="$pc" pkg-config --variable=libdir libSkein)
mkdir "$tmp/logs"
LD_LIBRARY_PATH="$libdir" "$tmp/host_c" "$tmp/logs"
