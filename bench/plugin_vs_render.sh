#!/bin/bash
# The plugin inside ffmpeg against quivermark-render, in the same run.
#
#   bench/plugin_vs_render.sh [build-dir] [runs]
#
# Makes a 10 s 1920x1080 30 fps clip, then alternately (a) filters it with
# `ffmpeg -vf frei0r=quivermark` (default settings) into the final encode's
# video settings and (b) renders it with quivermark-render at the default
# settings (MP4). Reports the median, minimum and maximum wall and processor
# time of each and the ratio of the medians.
set -euo pipefail
. "$(dirname "$0")/common.sh"

BUILD=${1:-$(cd "$(dirname "$0")/.." && pwd)/build}
RUNS=${2:-5}
RENDER="$BUILD/cli/quivermark-render"
PLUGIN_DIR="$BUILD/plugin"
[ -x "$RENDER" ] || { echo "no quivermark-render at $RENDER" >&2; exit 1; }
[ -f "$PLUGIN_DIR/quivermark.so" ] || { echo "no plugin in $PLUGIN_DIR" >&2; exit 1; }

bench_work bench

# The final encode's video settings.
FINAL_VIDEO=(-c:v libx264 -preset fast -crf 18 -pix_fmt yuv420p)

CLIP="$WORK/clip.mp4"
bench_clip "$CLIP" 1920x1080 10 30 silent ultrafast

# Runs a command and appends "wall cpu" in seconds to a file.
timed() {
    local out=$1
    shift
    /usr/bin/time -f "%e %U %S" -o "$WORK/time" "$@" >/dev/null 2>&1
    awk '{ printf "%s %.2f\n", $1, $2 + $3 }' "$WORK/time" >>"$out"
}

for run in $(seq "$RUNS"); do
    echo "run $run of $RUNS" >&2
    timed "$WORK/plugin.times" env FREI0R_PATH="$PLUGIN_DIR" ffmpeg -nostdin -v error -y \
        -i "$CLIP" -vf frei0r=filter_name=quivermark "${FINAL_VIDEO[@]}" "$WORK/plugin.mp4"
    timed "$WORK/render.times" "$RENDER" "$CLIP" -o "$WORK/render.mp4" -q
    rm -f "$WORK/render.mp4"
done

# median min max of column $2 of a file
stats() {
    sort -n -k"$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END {
        m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "%.2f (min %.2f, max %.2f)", m, v[1], v[NR] }'
}
median() { sort -n -k"$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END {
        print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "ffmpeg -vf frei0r=quivermark: wall $(stats "$WORK/plugin.times" 1) s, cpu $(stats "$WORK/plugin.times" 2) s"
echo "quivermark-render:            wall $(stats "$WORK/render.times" 1) s, cpu $(stats "$WORK/render.times" 2) s"
awk -v a="$(median "$WORK/plugin.times" 1)" -v b="$(median "$WORK/render.times" 1)" \
    'BEGIN { printf "wall ratio plugin / render: %.2f\n", a / b }'
