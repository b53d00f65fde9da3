#!/usr/bin/env bash
# Builds the program and starts it from the build folder, where it finds its
# media directory (ZVR.DAT) and its help file.
set -euo pipefail
cd "$(dirname "$0")"
bash tools/install-deps.sh run
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Only the program and the two files beside it; the tests and benchmarks are test.sh's.
cmake --build build --target zarvo-press-release zarvo_help zarvo_directory
exec build/bin/zarvo-press-release "$@"
