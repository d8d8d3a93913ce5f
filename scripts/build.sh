#!/usr/bin/env bash
# Builds libSkein (release) from a clean clone: installs what is missing,
# then leaves build/libSkein.so and the benchmark programs under build/bench/.
set -euo pipefail
cd "$(dirname "$0")/.."
"$(pwd)/scripts/deps.sh"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DSKEIN_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)"
echo "built $(pwd)/build/libSkein.so"
