#!/usr/bin/env bash
# Builds the standalone service and runs it: on port 5050 of every interface,
# or as the options given (--host ADDRESS, --port N) say.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh run
cmake -S . -B build-run -DCMAKE_BUILD_TYPE=Release \
      -DQM_BUILD_TESTS=OFF -DQM_BUILD_BENCH=OFF -DQM_BUILD_DESKTOP=OFF >/dev/null
cmake --build build-run --target quivermark-server -j"$(nproc)"
exec build-run/service/quivermark-server "$@"
