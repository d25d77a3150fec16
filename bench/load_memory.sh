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
# most alive at once (target: no more than the queue's renders at once), the
# previews answered (target: every one 200) and the renders complete.
set -euo pipefail

BUILD=${1:-$(cd "$(dirname "$0")/.." && pwd)/build}
RENDERS=${2:-8}
AT_ONCE=${3:-64}
ROUNDS=${4:-3}
SIZE=${QM_BENCH_SIZE:-1920x1080}
SECONDS_LONG=${QM_BENCH_SECONDS:-10}
RATE=30
SERVER="$BUILD/tests/qm_test_server"
[ -x "$SERVER" ] || { echo "no test server at $SERVER (build target qm_test_server)" >&2; exit 1; }

WORK=$(mktemp -d /tmp/qm-load-bench-XXXXXX)
SERVER_PID=
SAMPLER_PID=
cleanup() {
    if [ -n "$SAMPLER_PID" ]; then kill "$SAMPLER_PID" 2>/dev/null || true; wait "$SAMPLER_PID" 2>/dev/null || true; fi
    if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
    rm -rf "$WORK"
}
trap cleanup EXIT

CLIP="$WORK/clip.mp4"
echo "making a $SECONDS_LONG s $SIZE $RATE fps clip with audio..." >&2
ffmpeg -nostdin -loglevel error -y -f lavfi -i "testsrc2=size=$SIZE:rate=$RATE" \
    -f lavfi -i sine=frequency=440:sample_rate=48000 -t "$SECONDS_LONG" \
    -c:v libx264 -preset veryfast -crf 20 -pix_fmt yuv420p -c:a aac "$CLIP"
FRAMES=$((SECONDS_LONG * RATE))
LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)

dir="$WORK/service"
mkdir -p "$dir/uploads" "$dir/outputs" "$dir/home"
HOME="$dir/home" "$SERVER" --port 0 --uploads "$dir/uploads" --outputs "$dir/outputs" \
    >"$dir/stdout" 2>"$dir/stderr" &
SERVER_PID=$!
PORT=
for _ in $(seq 200); do
    PORT=$(sed -n 's/^PORT //p' "$dir/stdout")
    [ -n "$PORT" ] && break
    sleep 0.05
done
[ -n "$PORT" ] || { echo "service did not start" >&2; cat "$dir/stderr" >&2; exit 1; }
BASE="http://127.0.0.1:$PORT"
UPLOAD_ID=$(curl -sf -F "video=@$CLIP;filename=clip.mp4" "$BASE/upload" | jq -r .upload_id)
IDLE_RSS=$(awk '/^VmRSS/ {print $2}' "/proc/$SERVER_PID/status")

exec {PAUSE}<> <(:)
# Every 100 ms: the service's resident KiB, then each child's pid, resident
# and peak KiB, one line a sample.
sample_memory() {
    local out=$1 line child rss hwm
    while kill -0 "$SERVER_PID" 2>/dev/null; do
        line=$(awk '/^VmRSS/ {print $2}' "/proc/$SERVER_PID/status" 2>/dev/null || echo 0)
        for child in $(cat /proc/"$SERVER_PID"/task/*/children 2>/dev/null); do
            rss=$(awk '/^VmRSS/ {print $2}' "/proc/$child/status" 2>/dev/null || true)
            hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$child/status" 2>/dev/null || true)
            [ -n "$rss" ] && line="$line $child:$rss:$hwm"
        done
        echo "$line" >>"$out"
        read -r -t 0.1 -u "$PAUSE" _ || true
    done
}
SAMPLES="$WORK/memory.txt"
: >"$SAMPLES"
sample_memory "$SAMPLES" &
SAMPLER_PID=$!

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
kill "$SAMPLER_PID" 2>/dev/null || true
wait "$SAMPLER_PID" 2>/dev/null || true
SAMPLER_PID=

read -r PEAK_SUM MOST_ALIVE ENCODER_HWM < <(awk '{
    sum = $1; alive = NF - 1
    for (i = 2; i <= NF; i++) { split($i, f, ":"); sum += f[2]; if (f[3] > hwm[f[1]]) hwm[f[1]] = f[3] }
    if (sum > peak) peak = sum
    if (alive > most) most = alive
} END {
    for (p in hwm) if (hwm[p] > top) top = hwm[p]
    printf "%d %d %d\n", peak, most, top
}' "$SAMPLES")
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
