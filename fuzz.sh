#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for the given number of
# seconds (default 60), starting from its committed seed corpus. A finding is
# kept under build-fuzz/findings/; copy it into tests/fuzz/corpus/<target>/ so
# the normal tests replay it from then on.
#
#   bash fuzz.sh [SECONDS]      explore: each target for SECONDS (default 60)
#   bash fuzz.sh --fixed RUNS   the tests' form: each target for RUNS inputs
#                               from seed 1 and the committed corpus alone: as
#                               many on a slow machine as on a fast one, and
#                               close to the same inputs every time
set -euo pipefail
cd "$(dirname "$0")"
if [ "${1:-}" = "--fixed" ]; then
  limit=(-runs="${2:?--fixed takes a number of runs}" -seed=1)
  fixed=1
else
  limit=(-max_total_time="${1:-60}")
  fixed=0
fi
bash tools/install-deps.sh test
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARVO_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target fuzzers
status=0
for fuzzer in build-fuzz/fuzz/*_fuzz; do
  name=$(basename "$fuzzer")
  work=build-fuzz/work/$name
  # A fixed run starts from the committed corpus only: what earlier runs
  # added would change the inputs it tries.
  if [ "$fixed" = 1 ]; then work=build-fuzz/fixed/$name; rm -rf "$work"; fi
  mkdir -p "$work" build-fuzz/findings/"$name"
  cp -n tests/fuzz/corpus/"$name"/* "$work"/ 2>/dev/null || true
  if "$fuzzer" "${limit[@]}" -print_final_stats=1 -artifact_prefix=build-fuzz/findings/"$name"/ \
       "$work" >build-fuzz/"$name".log 2>&1; then
    echo "$name: $(grep -E 'stat::number_of_executed_units' build-fuzz/"$name".log | awk '{print $2}') runs," \
         "$(grep -oE 'cov: [0-9]+' build-fuzz/"$name".log | tail -1), no finding"
  else
    echo "$name: FINDING, see build-fuzz/$name.log and build-fuzz/findings/$name/"
    tail -30 build-fuzz/"$name".log
    status=1
  fi
done
exit $status
