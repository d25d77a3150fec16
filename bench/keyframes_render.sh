#!/bin/bash
# Renders whose settings change over the clip against the same render with
# plain settings, in the same run.
#
#   bench/keyframes_render.sh [build-dir] [runs]
#
# Makes a 10 s 1920x1080 30 fps clip, then renders it with quivermark-render
# in turn (a) with the default settings, (b) with `shift` keyed from 1 to 10
# over the whole clip and `random` keyed so that the boil maps change on
# every frame, and (c) with only the noise keyed (intensity fading in).
# Reports the median, minimum and maximum wall time of each and the ratios of
# the medians to (a).
set -euo pipefail
. "$(dirname "$0")/common.sh"

BUILD=${1:-$(cd "$(dirname "$0")/.." && pwd)/build}
RUNS=${2:-5}
RENDER="$BUILD/cli/quivermark-render"
[ -x "$RENDER" ] || { echo "no quivermark-render at $RENDER" >&2; exit 1; }

bench_work bench
CLIP="$WORK/clip.mp4"
bench_clip "$CLIP" 1920x1080 10 30 silent ultrafast

cat >"$WORK/boil.json" <<'JSON'
{"shift": [{"frame": 0, "value": 1}, {"frame": 299, "value": 10}],
 "random": [{"frame": 0, "value": 0.2}, {"frame": 299, "value": 1}]}
JSON
cat >"$WORK/noise.json" <<'JSON'
{"noise_type": "grain_fine",
 "noise_intensity": [{"frame": 0, "value": 0}, {"frame": 299, "value": 0.3, "ease": "smooth"}]}
JSON
cat >"$WORK/noise_plain.json" <<'JSON'
{"noise_type": "grain_fine", "noise_intensity": 0.15}
JSON

timed() {
    local out=$1
    shift
    /usr/bin/time -f "%e" -o "$WORK/time" "$@" >/dev/null 2>&1
    cat "$WORK/time" >>"$out"
}

for run in $(seq "$RUNS"); do
    echo "run $run of $RUNS" >&2
    timed "$WORK/plain.times" "$RENDER" "$CLIP" -o "$WORK/out.mp4" -q
    timed "$WORK/boil.times" "$RENDER" "$CLIP" -o "$WORK/out.mp4" -q --preset "$WORK/boil.json"
    timed "$WORK/noise_plain.times" "$RENDER" "$CLIP" -o "$WORK/out.mp4" -q \
        --preset "$WORK/noise_plain.json"
    timed "$WORK/noise.times" "$RENDER" "$CLIP" -o "$WORK/out.mp4" -q --preset "$WORK/noise.json"
done

stats() {
    sort -n "$1" | awk '{ v[NR] = $1 } END {
        m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "%.2f s (min %.2f, max %.2f)", m, v[1], v[NR] }'
}
median() { sort -n "$1" | awk '{ v[NR] = $1 } END {
        print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$(median "$1")" -v b="$(median "$2")" 'BEGIN { printf "%.3f", a / b }'; }

echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "plain:                        $(stats "$WORK/plain.times")"
echo "shift and random keyed:       $(stats "$WORK/boil.times")  ratio $(ratio "$WORK/boil.times" "$WORK/plain.times")"
echo "grain, plain:                 $(stats "$WORK/noise_plain.times")"
echo "grain, intensity keyed:       $(stats "$WORK/noise.times")  ratio $(ratio "$WORK/noise.times" "$WORK/noise_plain.times")"
