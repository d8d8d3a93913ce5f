#!/usr/bin/env bash
# Installs the Debian packages a command needs, when missing:
#   scripts/deps.sh demo   the main command (scripts/demo.sh): the compiler,
#                          CMake, OpenSSL and ffmpeg (with libx264), and
#                          pkg-config for a host built against the install
#   scripts/deps.sh        (or `test`) those and what the rest of the build
#                          (scripts/build.sh, the benchmarks) and the tests
#                          (scripts/test.sh) need: clang and its sanitizer
#                          runtime, clang-format and clang-tidy, GoogleTest,
#                          Google Benchmark, Mono, tshark, GStreamer, strace
#                          (the send benchmark), iproute2 (network
#                          namespaces: `unshare -rn` with `ip`)
#   scripts/deps.sh coverage  the test set and gcovr (scripts/coverage.sh)
#   scripts/deps.sh --list [SET]  prints the packages of a set (test), one a
#                          line, and installs nothing: the lists README.md
#                          and docs/BUILD.md give are checked against it
# Runs apt-get directly as root, through sudo otherwise, and prints apt's
# output only when it fails. When apt or dpkg is busy (unattended upgrades
# on a fresh machine), waits for it up to SKEIN_APT_WAIT seconds (default
# 600) before giving up.
set -euo pipefail
list=0
if [ "${1:-}" = --list ]; then
  list=1
  shift
fi
set_name=${1:-test}
pkgs=(build-essential cmake libssl-dev ffmpeg pkg-config)
case "$set_name" in
  demo) ;;
  test|coverage)
    pkgs+=(g++ clang libclang-rt-14-dev clang-format-14 clang-tidy-14
           libgtest-dev libgmock-dev googletest libbenchmark-dev
           tshark mono-mcs iproute2 util-linux strace
           gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
           gstreamer1.0-plugins-bad gstreamer1.0-libav)
    if [ "$set_name" = coverage ]; then pkgs+=(gcovr); fi
    ;;
  *) echo "usage: $0 [--list] [demo|test|coverage]" >&2; exit 2 ;;
esac
if [ "$list" = 1 ]; then
  printf '%s\n' "${pkgs[@]}"
  exit 0
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "deps.sh: all ${#pkgs[@]} packages of the $set_name set present"
  exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "deps.sh: run as root or install sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo=(sudo)
fi
wait_s=${SKEIN_APT_WAIT:-600}
deadline=$(( $(date +%s) + wait_s ))

# apt-get waits for the dpkg lock by itself (DPkg::Lock::Timeout) but not for
# the package lists' lock that `update` takes: a failure on a held lock is
# retried until the deadline, any other failure ends the script. Its output
# (dpkg's hundreds of lines) is kept in a file: shown, the end of it, only
# when apt fails.
apt() {
  local log left rc busy
  log=$(mktemp --tmpdir skein-deps.XXXXXX)
  while :; do
    left=$(( deadline - $(date +%s) ))
    [ "$left" -gt 0 ] || left=1
    rc=0
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
      apt-get -o DPkg::Lock::Timeout="$left" "$@" >"$log" 2>&1 || rc=$?
    if [ "$rc" -eq 0 ]; then
      rm -f "$log"
      return 0
    fi
    busy=$(grep -m1 -o "Could not get lock.*" "$log" || true)
    if [ -z "$busy" ] || [ "$(date +%s)" -ge "$deadline" ]; then
      echo "deps.sh: apt-get $* failed (exit status $rc); the end of its output (all of it in $log):" >&2
      tail -n 40 "$log" >&2
      [ -z "$busy" ] || echo "deps.sh: apt stayed busy for ${wait_s}s; try again later" >&2
      return "$rc"
    fi
    echo "deps.sh: apt is busy (${busy#Could not get lock }), waiting up to ${wait_s}s in all"
    sleep 5
  done
}

echo "deps.sh: installing ${missing[*]} (apt's output only if it fails)"
apt update -qq
apt install -y -qq --no-install-recommends "${missing[@]}"
echo "deps.sh: installed ${missing[*]}"
