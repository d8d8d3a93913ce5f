#!/usr/bin/env bash
# Builds libSkein (release) from a clean clone: installs what is missing,
# then leaves build-release/libSkein.so, build-release/libtulo_core.a and the
# benchmark programs under build-release/bench/. The tests build apart, in
# build/ (scripts/test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
"$(pwd)/scripts/deps.sh"
# cmake without its progress lines: warnings and the summary of what it found.
# scripts/test.sh makes the engine's warnings errors in this same folder;
# on its own this build leaves them warnings (SKEIN_WERROR's default).
cmake --log-level=NOTICE -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DSKEIN_TESTS=OFF
cmake --build build-release -j"${SKEIN_JOBS:-$(nproc)}"
echo "built $(pwd)/build-release/libSkein.so"
