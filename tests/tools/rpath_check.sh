#!/usr/bin/env bash
# Every program and shared library of the build tree and of an install into
# a temporary prefix: each RPATH/RUNPATH entry is an absolute folder or
# starts with $ORIGIN. An empty or relative entry makes the loader search
# the working directory (or a folder below it) for the libraries.
#   rpath_check.sh <build dir>
set -euo pipefail
build=$1
command -v readelf >/dev/null || { echo "readelf not found: skipped"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
bad=0 checked=0
while IFS= read -r -d '' f; do
  head -c 4 "$f" 2>/dev/null | grep -q $'^\x7fELF' || continue
  checked=$((checked + 1))
  while IFS= read -r list; do
    rest=$list
    while :; do
      e=${rest%%:*}
      case "$e" in
        /* | '$ORIGIN' | '$ORIGIN/'* | '${ORIGIN}' | '${ORIGIN}/'*) ;;
        *) echo "$f: rpath [$list] has the entry '$e'"; bad=1 ;;
      esac
      [[ "$rest" == *:* ]] || break
      rest=${rest#*:}
    done
  done < <(readelf -d "$f" 2>/dev/null | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]$/\2/p')
done < <(find "$build" "$tmp/prefix" -type f \( -perm -u+x -o -name '*.so*' \) -not -path '*/CMakeFiles/*' -print0)
echo "$checked ELF files checked"
[ "$checked" -gt 0 ] || { echo "no ELF file found under $build"; exit 1; }
exit $bad
