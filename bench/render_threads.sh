#!/usr/bin/env bash
# What --threads does to a render: quivermark-render with --threads 1, with
# --threads 2 and with its default, on a 1080p clip, in each output format
# asked for. Reports for each the median wall time and the processors used,
# the process's CPU time (user and system, its encoders included) over its
# wall time: --threads N should keep that near N or below.
#
#   bench/render_threads.sh [build-dir] [runs] [formats]
#
# formats: a comma-separated list of the renderer's formats (default
# mp4,mov). Makes a 1920x1080 30 fps clip of QM_BENCH_SECONDS seconds
# (default 4) with a sine track; QM_BENCH_SIZE changes its size. Runs alone
# give figures; on a busy machine the wall times are not the program's own.
set -euo pipefail
. "$(dirname "$0")/common.sh"

here=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$here/build}
RUNS=${2:-3}
FORMATS=${3:-mp4,mov}
SIZE=${QM_BENCH_SIZE:-1920x1080}
SECONDS_LONG=${QM_BENCH_SECONDS:-4}
RENDER="$BUILD/cli/quivermark-render"
[ -x "$RENDER" ] || { echo "no renderer at $RENDER (build target quivermark-render)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "GNU time (/usr/bin/time) is needed" >&2; exit 1; }

bench_work threads
CLIP="$WORK/clip.mp4"
bench_clip "$CLIP" "$SIZE" "$SECONDS_LONG" 30

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "processors: $(nproc), load before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-6s %-9s %10s %10s %10s\n' format threads "wall (s)" "cpu (s)" processors
for format in ${FORMATS//,/ }; do
    for threads in 1 2 default; do
        args=("$CLIP" -o "$WORK/out.$format" --quiet)
        [ "$threads" = default ] || args+=(--threads "$threads")
        : >"$WORK/walls" >"$WORK/cpus" >"$WORK/used"
        for _ in $(seq "$RUNS"); do
            # Wall, user and system seconds of the renderer and the encoders
            # it waited for.
            /usr/bin/time -f '%e %U %S' -o "$WORK/time" "$RENDER" "${args[@]}"
            read -r wall user system <"$WORK/time"
            echo "$wall" >>"$WORK/walls"
            echo "$user + $system" | bc -l >>"$WORK/cpus"
            echo "($user + $system) / $wall" | bc -l >>"$WORK/used"
            rm -f "$WORK/out.$format"
        done
        printf '%-6s %-9s %10.2f %10.2f %10.2f\n' "$format" "$threads" \
            "$(median <"$WORK/walls")" "$(median <"$WORK/cpus")" "$(median <"$WORK/used")"
    done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
