#!/usr/bin/env bash
# Builds everything and runs every test: the full build (unit, HTTP, page and
# desktop tests), the unit and HTTP tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and a short fuzzing run of each reader of
# outside files (GIFs, clips, colour tags, uploads, presets, zips), about three
# minutes in all.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/deps.sh test

echo "== Layers"
scripts/check_layers.sh

if [ -f tests/web/package.json ]; then
  (cd tests/web && npm ci --no-audit --no-fund --loglevel=error)
fi

echo "== Build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"

echo "== Build with sanitizers"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_SANITIZE=ON \
      -DQM_BUILD_DESKTOP=OFF -DQM_BROWSER_TESTS=OFF -DQM_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs"

echo "== Build the fuzz targets"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_FUZZ=ON \
      -DQM_BUILD_DESKTOP=OFF -DQM_BROWSER_TESTS=OFF -DQM_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz -j"$jobs" --target qm_fuzz_targets

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

status=0
echo "== Tests with sanitizers"
# Leak checks stay on for the fuzzer; the test programs load OpenCV's video
# backends, whose plugins keep allocations past their unloading.
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" || status=1
echo "== Fuzzing"
ctest --test-dir build-fuzz --output-on-failure -L fuzz || status=1
echo "== Tests"
ctest --test-dir build --output-on-failure -j"$jobs" || status=1
exit $status
