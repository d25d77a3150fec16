#!/bin/bash
# The memory of the real service under the heaviest load a studio gives it:
# renders queued at once while many previews are asked at the same time.
#
#   bench/load_memory.sh [build-dir] [renders] [previews-at-once] [rounds]
#
# Makes a 10 s 1920x1080 30 fps clip with a sine track and uploads it to a
# fresh qm_test_server (the service's defaults for this machine: its render
# queue and its preview pool). Posts `renders` (default 8) renders at once,
# then asks `previews-at-once` (default 64) single-frame previews at the same
# time, each of another frame and other settings, `rounds` (default 3) times
# over while the renders run, and waits for every render. Samples every
# 100 ms the service's resident memory and its encoders'. Reports the
# service's peak (VmHWM; target below 1.5 GiB), the largest encoder and the
# most alive at once (target: no more than two a render the queue runs at
# once, the frames' encoder and the audio's), the
# previews answered (target: every one 200) and the renders complete.
set -euo pipefail
. "$(dirname "$0")/common.sh"

BUILD=${1:-$(cd "$(dirname "$0")/.." && pwd)/build}
RENDERS=${2:-8}
AT_ONCE=${3:-64}
ROUNDS=${4:-3}
SIZE=${QM_BENCH_SIZE:-1920x1080}
SECONDS_LONG=${QM_BENCH_SECONDS:-10}
RATE=30
SERVER="$BUILD/tests/qm_test_server"
[ -x "$SERVER" ] || { echo "no test server at $SERVER (build target qm_test_server)" >&2; exit 1; }

bench_work load-bench
CLIP="$WORK/clip.mp4"
bench_clip "$CLIP" "$SIZE" "$SECONDS_LONG" "$RATE"
FRAMES=$((SECONDS_LONG * RATE))
LOAD_START=$(bench_load)

bench_start_service "$SERVER"
bench_upload "$CLIP"
IDLE_RSS=$(awk '/^VmRSS/ {print $2}' "/proc/$SERVER_PID/status")

SAMPLES="$WORK/memory.txt"
bench_sample_memory "$SERVER_PID" "$SAMPLES"

# Preview n: its own frame and settings.
NOISES=(none grain_fine grain_medium static perlin_medium scanlines)
preview_url() {
    local n=$1
    RANDOM=$n
    echo "$BASE/preview?upload_id=$UPLOAD_ID&frame=$((RANDOM % FRAMES))&shift=$((1 + RANDOM % 10))&region=$((2 + RANDOM % 31))&noise_type=${NOISES[RANDOM % 6]}&noise_intensity=0.2&ca_red=$((RANDOM % 5 - 2))"
}

started=$(date +%s.%N)
declare -a JOBS
for _ in $(seq "$RENDERS"); do
    JOBS+=("$(curl -sf -H 'Content-Type: application/json' -d "{\"upload_id\":\"$UPLOAD_ID\"}" "$BASE/process" | jq -r .job_id)")
done
CODES=
for round in $(seq "$ROUNDS"); do
    echo "round $round: $AT_ONCE previews at once..." >&2
    CODES+=$(for i in $(seq "$AT_ONCE"); do preview_url $((round * 1000 + i)); done |
        xargs -P "$AT_ONCE" -n 1 curl -s -o /dev/null -w '%{http_code}\n')
    CODES+=$'\n'
done
PREVIEWS_DONE=$(echo "$(date +%s.%N) - $started" | bc -l)
COMPLETE=0
for job in "${JOBS[@]}"; do
    while [ "$(curl -sf "$BASE/status/$job" | jq -r .status)" = processing ]; do sleep 0.5; done
    [ "$(curl -sf "$BASE/status/$job" | jq -r .status)" = complete ] && COMPLETE=$((COMPLETE + 1))
done
TOTAL=$(echo "$(date +%s.%N) - $started" | bc -l)
SERVICE_HWM=$(awk '/^VmHWM/ {print $2}' "/proc/$SERVER_PID/status")
bench_stop_sampling

read -r PEAK_SUM MOST_ALIVE ENCODER_HWM _ < <(bench_memory_summary "$SAMPLES")
ANSWERED=$(printf '%s\n' "$CODES" | grep -c '^200$' || true)
ASKED=$((AT_ONCE * ROUNDS))

echo
echo "processors: $(nproc), load: $LOAD_START at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end, clip: $SIZE, $SECONDS_LONG s"
printf 'previews               %d of %d answered 200 (%d at once, %d rounds; all answered after %.1f s)\n' \
    "$ANSWERED" "$ASKED" "$AT_ONCE" "$ROUNDS" "$PREVIEWS_DONE"
printf 'renders complete       %d of %d (all after %.1f s)\n' "$COMPLETE" "$RENDERS" "$TOTAL"
printf 'service                %d MiB idle, peak (VmHWM) %d MiB (target below 1536 MiB)\n' \
    "$((IDLE_RSS / 1024))" "$((SERVICE_HWM / 1024))"
printf 'encoders               largest %d MiB, most alive at once %d\n' "$((ENCODER_HWM / 1024))" "$MOST_ALIVE"
printf 'service + encoders     %d MiB (largest sum of resident memory sampled)\n' "$((PEAK_SUM / 1024))"
