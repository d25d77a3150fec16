#!/bin/bash
# A long run of the real service under mixed load: many previews of mixed
# settings while a line of renders is worked through.
#
#   bench/soak.sh [build-dir] [previews] [renders] [clients]
#
# Makes a 10 s 1920x1080 30 fps clip with a sine track and uploads it to a
# fresh qm_test_server (the service's defaults for this machine). Warm-up:
# one render and 150 previews of mixed settings (which fill the preview
# cache), then the service's resident memory and open descriptors are taken
# as the start, once the service has rested for 6 s (it gives the memory of
# finished work back after 5 s at rest; both figures are taken at rest). The soak: `renders` (default 20) renders posted at once, and
# `previews` (default 2000) previews of mixed settings (frames, boil,
# aberration and noise settings; every 50th a batch of 10 frames), `clients`
# (default 16) at a time. At the end, once every render is complete and the
# previews answered: the resident memory (target: at most 5 % above the
# start), the open descriptors (target: as at the start; the difference is
# listed when they are not), every render complete, no preview refused, and
# the total time.
set -euo pipefail
. "$(dirname "$0")/common.sh"

BUILD=${1:-$(cd "$(dirname "$0")/.." && pwd)/build}
PREVIEWS=${2:-2000}
RENDERS=${3:-20}
CLIENTS=${4:-16}
SIZE=${QM_BENCH_SIZE:-1920x1080}
SECONDS_LONG=${QM_BENCH_SECONDS:-10}
RATE=30
SERVER="$BUILD/tests/qm_test_server"
[ -x "$SERVER" ] || { echo "no test server at $SERVER (build target qm_test_server)" >&2; exit 1; }

bench_work soak
CLIP="$WORK/clip.mp4"
bench_clip "$CLIP" "$SIZE" "$SECONDS_LONG" "$RATE"
FRAMES=$((SECONDS_LONG * RATE))

now() { date +%s.%N; }
started=$(now)

bench_start_service "$SERVER"
bench_upload "$CLIP"

rss() { awk '/^VmRSS/ {print $2}' "/proc/$SERVER_PID/status"; }
descriptors() { ls -l "/proc/$SERVER_PID/fd" 2>/dev/null | awk 'NR > 1 {print $NF}' | sort; }

# The query of preview n: settings drawn from a generator seeded with n, so
# a run asks the same previews every time.
NOISES=(none grain_fine grain_medium grain_coarse static perlin_fine perlin_medium perlin_coarse scanlines)
WAVES=(noise sine triangle saw square)
preview_url() {
    local n=$1
    RANDOM=$n
    local query="upload_id=$UPLOAD_ID&shift=$((1 + RANDOM % 10))&region=$((2 + RANDOM % 31))"
    query+="&edge_sens=0.$((1 + RANDOM % 9))&variations=$((2 + RANDOM % 7))&hold=$((1 + RANDOM % 8))"
    query+="&wave_type=${WAVES[RANDOM % 5]}&noise_type=${NOISES[RANDOM % 9]}"
    query+="&noise_intensity=0.$((RANDOM % 5))&ca_red=$((RANDOM % 5 - 2))&ca_blue=$((RANDOM % 5 - 2))"
    if [ $((n % 50)) -eq 49 ]; then
        echo "$BASE/preview_batch?num_frames=10&$query"
    else
        echo "$BASE/preview?frame=$((RANDOM % FRAMES))&$query"
    fi
}

# Previews first to last, `CLIENTS` at a time; one status code per line.
run_previews() {
    local first=$1 last=$2
    for n in $(seq "$first" "$last"); do preview_url "$n"; done |
        xargs -P "$CLIENTS" -n 1 curl -s -o /dev/null -w '%{http_code}\n'
}

start_job() {
    curl -sf -H 'Content-Type: application/json' -d "{\"upload_id\":\"$UPLOAD_ID\"}" "$BASE/process" | jq -r .job_id
}
job_status() { curl -sf "$BASE/status/$1" | jq -r .status; }

echo "warm-up: one render and 150 previews..." >&2
job=$(start_job)
WARM_CODES=$(run_previews 1 150)
while [ "$(job_status "$job")" = processing ]; do sleep 0.5; done
[ "$(job_status "$job")" = complete ] || { echo "the warm-up render failed" >&2; exit 1; }
sleep 6
RSS_START=$(rss)
FDS_START=$(descriptors)
soak_started=$(now)

echo "soak: $RENDERS renders queued and $PREVIEWS previews, $CLIENTS at a time..." >&2
declare -a JOBS
for _ in $(seq "$RENDERS"); do JOBS+=("$(start_job)"); done
CODES=$(run_previews 1001 $((1000 + PREVIEWS)))
PREVIEWS_DONE=$(echo "$(now) - $soak_started" | bc -l)
echo "previews answered after $PREVIEWS_DONE s; waiting for the renders..." >&2
COMPLETE=0
for job in "${JOBS[@]}"; do
    while [ "$(job_status "$job")" = processing ]; do sleep 0.5; done
    [ "$(job_status "$job")" = complete ] && COMPLETE=$((COMPLETE + 1))
done
SOAK_TIME=$(echo "$(now) - $soak_started" | bc -l)
sleep 6
RSS_END=$(rss)
HWM=$(awk '/^VmHWM/ {print $2}' "/proc/$SERVER_PID/status")
FDS_END=$(descriptors)
REFUSED=$(printf '%s\n' "$WARM_CODES" "$CODES" | grep -cv '^200$' || true)

echo
echo "processors: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg), clip: $SIZE, $SECONDS_LONG s"
printf 'previews               %d answered 200, %d not\n' "$((PREVIEWS + 150 - REFUSED))" "$REFUSED"
printf 'renders complete       %d of %d\n' "$COMPLETE" "$RENDERS"
printf 'service RSS            %d MiB after warm-up, %d MiB at the end: %+.1f %% (target at most +5 %%); peak %d MiB\n' \
    "$((RSS_START / 1024))" "$((RSS_END / 1024))" "$(echo "($RSS_END - $RSS_START) * 100 / $RSS_START" | bc -l)" \
    "$((HWM / 1024))"
printf 'open descriptors       %d after warm-up, %d at the end\n' \
    "$(printf '%s\n' "$FDS_START" | grep -c .)" "$(printf '%s\n' "$FDS_END" | grep -c .)"
if [ "$FDS_START" != "$FDS_END" ]; then
    echo "descriptors that differ (< after warm-up, > at the end):"
    diff <(printf '%s\n' "$FDS_START") <(printf '%s\n' "$FDS_END") | grep '^[<>]' || true
fi
printf 'soak time              %.1f s (previews answered after %.1f s); in all %.1f s\n' \
    "$SOAK_TIME" "$PREVIEWS_DONE" "$(echo "$(now) - $started" | bc -l)"
