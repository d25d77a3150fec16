#!/bin/bash
# Renders queued at once through the real service against the same renders
# one after another, for a given number of renders at once.
#
#   bench/render_queue.sh [build-dir] [max-renders] [jobs]
#
# Makes a 10 s 1920x1080 30 fps clip with a sine track and uploads it to a
# fresh qm_test_server (QM_MAX_RENDERS=max-renders when given, else the
# service's default for this machine). (a) One after another: each render is
# started once the one before is complete. (b) Queued at once: all `jobs`
# (default 8) are posted back to back, then polled until every one is
# complete. Each phase runs on a service of its own. Reports the total time
# of each and their ratio (target: queued within 5 % of one after another),
# the first queued result against a single render (the first of (a); target
# at most 1.2x), and the memory of (b): the service's peak (VmHWM), the
# encoders' peaks, the most encoders alive at once, and the largest sum of
# the service's and its encoders' resident memory seen while sampling every
# 100 ms. Run it on a quiet machine, once for each value to compare, e.g.
#
#   for n in 1 2 3 4; do bench/render_queue.sh build $n; done
set -euo pipefail
. "$(dirname "$0")/common.sh"

BUILD=${1:-$(cd "$(dirname "$0")/.." && pwd)/build}
MAX_RENDERS=${2:-}
JOBS=${3:-8}
SIZE=${QM_BENCH_SIZE:-1920x1080}
SECONDS_LONG=${QM_BENCH_SECONDS:-10}
RATE=30
SERVER="$BUILD/tests/qm_test_server"
[ -x "$SERVER" ] || { echo "no test server at $SERVER (build target qm_test_server)" >&2; exit 1; }

bench_work queue-bench
CLIP="$WORK/clip.mp4"
bench_clip "$CLIP" "$SIZE" "$SECONDS_LONG" "$RATE"

now() { date +%s.%N; }
since() { echo "$(now) - $1" | bc -l; }

start_service() {
    if [ -n "$MAX_RENDERS" ]; then bench_start_service "$SERVER" QM_MAX_RENDERS="$MAX_RENDERS"
    else bench_start_service "$SERVER" -u QM_MAX_RENDERS; fi
    bench_upload "$CLIP"
}

stop_service() { bench_stop_service; }

# GET /status through bash's own connection (no process started, so the
# polling takes next to no processor time from the renders); sets STATUS
# and MESSAGE.
status_of() {
    local body
    exec 3<>"/dev/tcp/127.0.0.1/$PORT"
    printf 'GET /status/%s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' "$1" >&3
    read -r -d '' body <&3 || true
    exec 3<&-
    [[ $body =~ \"status\":\ ?\"([a-z]+)\" ]] && STATUS=${BASH_REMATCH[1]} || STATUS=unknown
    [[ $body =~ \"message\":\ ?\"([^\"]*)\" ]] && MESSAGE=${BASH_REMATCH[1]} || MESSAGE=
}

start_job() {
    curl -sf -H 'Content-Type: application/json' -d "{\"upload_id\":\"$UPLOAD_ID\"}" \
        "http://127.0.0.1:$PORT/process" | jq -r .job_id
}

pause() { bench_pause "$1"; }

# (a) One after another.
start_service
declare -a ONE_SEC
phase_start=$(now)
for i in $(seq "$JOBS"); do
    started=$(now)
    job=$(start_job)
    while :; do status_of "$job"; [ "$STATUS" = processing ] || break; pause 0.1; done
    [ "$STATUS" = complete ] || { echo "render $i ended with $STATUS: $MESSAGE" >&2; exit 1; }
    ONE_SEC+=("$(since "$started")")
    echo "one after another: render $i in ${ONE_SEC[-1]} s" >&2
done
ONE_TOTAL=$(since "$phase_start")
stop_service

# (b) Queued at once.
start_service
SAMPLES="$WORK/memory.txt"
bench_sample_memory "$SERVER_PID" "$SAMPLES"
declare -a IDS
declare -A DONE_AT=()
DONE=0
phase_start=$(now)
for i in $(seq "$JOBS"); do IDS+=("$(start_job)"); done
status_of "${IDS[-1]}"
echo "queued at once: the last job reads \"$MESSAGE\"" >&2
while [ "$DONE" -lt "$JOBS" ]; do
    for job in "${IDS[@]}"; do
        [ -n "${DONE_AT[$job]:-}" ] && continue
        status_of "$job"
        if [ "$STATUS" != processing ]; then
            [ "$STATUS" = complete ] || { echo "queued render ended with $STATUS: $MESSAGE" >&2; exit 1; }
            DONE_AT[$job]=$(since "$phase_start")
            DONE=$((DONE + 1))
            echo "queued at once: a render complete after ${DONE_AT[$job]} s" >&2
        fi
    done
    pause 0.1
done
QUEUED_TOTAL=$(since "$phase_start")
SERVICE_HWM=$(awk '/^VmHWM/ {print $2}' "/proc/$SERVER_PID/status")
bench_stop_sampling
stop_service

FIRST=$(printf '%s\n' "${DONE_AT[@]}" | sort -g | head -n 1)
SINGLE=${ONE_SEC[0]}
# Memory: the largest sum of a sample, the encoders' peaks, the most alive.
read -r PEAK_SUM MOST_ALIVE ENCODER_HWM ENCODER_SUM < <(bench_memory_summary "$SAMPLES")

echo
echo "processors: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg), renders at once: ${MAX_RENDERS:-the default}, jobs: $JOBS, clip: $SIZE, $SECONDS_LONG s"
printf 'one after another      %7.2f s  (single render %.2f s)\n' "$ONE_TOTAL" "$SINGLE"
printf 'queued at once         %7.2f s\n' "$QUEUED_TOTAL"
printf 'queued / one by one    %7.3f  (target at most 1.05)\n' "$(echo "$QUEUED_TOTAL / $ONE_TOTAL" | bc -l)"
printf 'first queued result    %7.2f s  = %.3f x a single render (target at most 1.2)\n' \
    "$FIRST" "$(echo "$FIRST / $SINGLE" | bc -l)"
printf 'service peak (VmHWM)   %7d MiB\n' "$((SERVICE_HWM / 1024))"
printf 'encoder peak (VmHWM)   %7d MiB  (largest of one encoder; children alive at once: %d)\n' \
    "$((ENCODER_HWM / 1024))" "$MOST_ALIVE"
printf 'service + encoders     %7d MiB  (largest sum of resident memory sampled)\n' "$((PEAK_SUM / 1024))"
printf 'service + encoder peaks %6d MiB  (service VmHWM + the largest encoder VmHWM x most alive)\n' \
    "$(((SERVICE_HWM + ENCODER_HWM * MOST_ALIVE) / 1024))"
