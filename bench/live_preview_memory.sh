#!/bin/bash
# Live Preview's memory on a long clip, in the page as a user meets it: the
# service's resident memory and the page's while a 60 s 1080p clip plays
# through twice.
#
#   bench/live_preview_memory.sh [build-dir]
#
# Makes a 60 s 1920x1080 30 fps H.264 clip with a sine track, then runs
# bench/live_preview_memory.mjs with node: it starts a fresh qm_test_server
# (the service's defaults for this machine) and Chromium (the page tests'
# flags, a 1440x900 window), chooses the clip in the page, shows frame 0,
# takes the idle figures, presses Live Preview and lets the page play every
# frame twice, sampling every second the service's VmRSS, the page's renderer
# RSS and its JS heap. Reports the display size the page asked for, idle and
# peak service RSS (target: at most 300 MB above idle), the renderer's and
# the JS heap's peaks (target: below 300 MB each), the rate label, the frames
# played and the time, with the load average at the start and the end. At
# the clip's 30 fps the playing takes two minutes; slower where the service
# keeps up with fewer frames a second. Needs node, Chromium and
# playwright-core in tests/web/node_modules (npm ci there). Exits non-zero
# when playing never starts or the two passes are not done.
#
# QM_BENCH_SIZE and QM_BENCH_SECONDS change the clip (a short one checks the
# script); QM_BENCH_SAMPLES=FILE writes every sample as JSON; QM_CHROMIUM
# names the browser.
set -euo pipefail
. "$(dirname "$0")/common.sh"

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
SIZE=${QM_BENCH_SIZE:-1920x1080}
SECONDS_LONG=${QM_BENCH_SECONDS:-60}
RATE=30
SERVER="$BUILD/tests/qm_test_server"
[ -x "$SERVER" ] || { echo "no test server at $SERVER (build target qm_test_server)" >&2; exit 1; }
command -v node >/dev/null || { echo "node is needed" >&2; exit 1; }
CHROMIUM=${QM_CHROMIUM:-$(command -v chromium || command -v chromium-browser || true)}
[ -n "$CHROMIUM" ] || { echo "Chromium is needed (or QM_CHROMIUM naming it)" >&2; exit 1; }
[ -d "$ROOT/tests/web/node_modules/playwright-core" ] ||
    { echo "playwright-core is not in tests/web/node_modules (npm ci there)" >&2; exit 1; }

LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
WORK=$(mktemp -d /tmp/qm-live-memory-XXXXXX)
trap 'rm -rf "$WORK"' EXIT

CLIP="$WORK/clip.mp4"
bench_clip "$CLIP" "$SIZE" "$SECONDS_LONG" "$RATE"

# The script starts the service itself (a child of node, stopped by its pid)
# and brings playwright-core through the page tests' helpers.
QM_TEST_SERVER="$SERVER" QM_CHROMIUM="$CHROMIUM" \
    node "$ROOT/bench/live_preview_memory.mjs" "$CLIP" "$WORK" "$LOAD_START"
