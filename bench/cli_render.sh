#!/usr/bin/env bash
# quivermark-render against a plain ffmpeg transcode of the same clip, in the
# same run, and the render farm (4 chunks on a private single-node Slurm)
# against a whole render.
#
#   bench/cli_render.sh [build-dir] [runs]
#
# Makes a 10 s 1920x1080 30 fps clip with a sine track (QM_BENCH_SIZE and
# QM_BENCH_SECONDS change that, for trying the script on a small clip), then
# alternately (a) transcodes it with the final encode's settings (H.264
# libx264 preset fast, CRF 18, yuv420p, AAC 192k, faststart) and (b) renders
# it with quivermark-render at the default settings. Reports the median,
# minimum and maximum wall time of each and the ratio of the medians (target
# at most 1.3). Then, when run as root with Slurm and munge installed (the
# farm part is skipped otherwise, or with QM_BENCH_FARM=0), starts the test
# cluster of tests/farm/slurm_env.sh, renders the clip through
# scripts/slurm_render.sh in 4 chunks with --wait, and reports the farm's wall
# time against the median whole render and the overhead.
set -euo pipefail
. "$(dirname "$0")/common.sh"

here=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$here/build}
RUNS=${2:-3}
SIZE=${QM_BENCH_SIZE:-1920x1080}
SECONDS_LONG=${QM_BENCH_SECONDS:-10}
RENDER="$BUILD/cli/quivermark-render"
[ -x "$RENDER" ] || { echo "no renderer at $RENDER (build target quivermark-render)" >&2; exit 1; }

WORK=$(mktemp -d)
chmod 0755 "$WORK"  # the farm's munge user must reach the cluster folder inside
CLUSTER=
cleanup() {
    if [ -n "$CLUSTER" ]; then "$here/tests/farm/slurm_env.sh" stop "$CLUSTER" || true; fi
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

CLIP="$WORK/clip.mp4"
bench_clip "$CLIP" "$SIZE" "$SECONDS_LONG" 30

now() { date +%s.%N; }
elapsed() { echo "$2 - $1" | bc -l; }

transcode_once() {
    local start
    start=$(now)
    ffmpeg -nostdin -loglevel error -y -i "$CLIP" -c:v libx264 -preset fast -crf 18 \
        -pix_fmt yuv420p -c:a aac -b:a 192k -movflags +faststart "$WORK/transcode.mp4"
    elapsed "$start" "$(now)"
}

render_once() {
    local start
    start=$(now)
    "$RENDER" "$CLIP" -o "$WORK/render.mp4" --quiet
    elapsed "$start" "$(now)"
}

stats() {  # median min max
    printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {
        m = (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2
        printf "%.2f %.2f %.2f\n", m, v[1], v[NR] }'
}

declare -a T R
for i in $(seq "$RUNS"); do
    if [ $((i % 2)) -eq 1 ]; then T+=("$(transcode_once)"); R+=("$(render_once)")
    else R+=("$(render_once)"); T+=("$(transcode_once)"); fi
    printf 'run %d: transcode %.2f s, render %.2f s\n' "$i" "${T[-1]}" "${R[-1]}" >&2
done
read -r tm tmin tmax < <(stats "${T[@]}")
read -r rm rmin rmax < <(stats "${R[@]}")

echo
echo "clip: $SIZE, $SECONDS_LONG s; runs: $RUNS; processors: $(nproc); load: $(cut -d' ' -f1-3 /proc/loadavg)"
printf 'transcode             median %6.2f s  (min %.2f, max %.2f)\n' "$tm" "$tmin" "$tmax"
printf 'quivermark-render     median %6.2f s  (min %.2f, max %.2f)\n' "$rm" "$rmin" "$rmax"
printf 'render / transcode    %.2f (target at most 1.3)\n' "$(echo "$rm / $tm" | bc -l)"

# --- The farm: 4 chunks on the single-node test cluster.
if [ "${QM_BENCH_FARM:-1}" = 0 ]; then exit 0; fi
if [ "$(id -u)" -ne 0 ] || ! command -v slurmctld >/dev/null || ! command -v munged >/dev/null; then
    echo "farm: skipped (needs root, slurm-wlm and munge)"
    exit 0
fi
CLUSTER="$WORK/slurm"
env_lines=$("$here/tests/farm/slurm_env.sh" start "$CLUSTER") || { echo "farm: Slurm did not start" >&2; exit 1; }
eval "$env_lines"
declare -a F
for i in $(seq "$RUNS"); do
    rm -rf "$WORK/farm" "$WORK/farm.mp4"
    start=$(now)
    "$here/scripts/slurm_render.sh" -w "$WORK/farm" -n 4 -p "$QM_SLURM_PARTITION" -r "$RENDER" \
        --wait "$CLIP" "$WORK/farm.mp4" -- --quiet >/dev/null 2>"$WORK/farm.err" ||
        { cat "$WORK/farm.err" >&2; exit 1; }
    F+=("$(elapsed "$start" "$(now)")")
    printf 'farm run %d: %.2f s\n' "$i" "${F[-1]}" >&2
done
read -r fm fmin fmax < <(stats "${F[@]}")
printf 'farm, 4 chunks        median %6.2f s  (min %.2f, max %.2f) on %s CPUs\n' "$fm" "$fmin" "$fmax" \
    "${QM_SLURM_CPUS:-2}"
printf 'farm / whole render   %.2f (overhead %+.2f s: submission, scheduling, the join)\n' \
    "$(echo "$fm / $rm" | bc -l)" "$(echo "$fm - $rm" | bc -l)"
