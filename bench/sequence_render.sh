#!/usr/bin/env bash
# Artists' material against plain ffmpeg, in the same run:
#   (1) a 1920x1080 PNG sequence of 300 frames rendered by quivermark-render to
#       a PNG sequence, against ffmpeg alone decoding and encoding the same
#       sequence (-c:v png);
#   (2) a 1920x1080 ProRes 4444 clip with alpha rendered to MOV (ProRes 4444),
#       against a plain ffmpeg transcode to the same settings.
#
#   bench/sequence_render.sh [build-dir] [runs]
#
# QM_BENCH_SIZE and QM_BENCH_FRAMES change the material (for trying the
# script quickly). Reports the median, minimum and maximum wall time of each
# and the ratio of the medians. Run it alone on the machine for figures.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(realpath -- "${1:-$here/build}")
RUNS=${2:-3}
SIZE=${QM_BENCH_SIZE:-1920x1080}
FRAMES=${QM_BENCH_FRAMES:-300}
RENDER="$BUILD/cli/quivermark-render"
[ -x "$RENDER" ] || { echo "no renderer at $RENDER (build target quivermark-render)" >&2; exit 1; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"

# The material: a moving picture with a soft-edged transparent disc.
source="testsrc2=size=$SIZE:rate=24,format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='clip(255*(W/4-hypot(X-W/2-N*4,Y-H/2))/4,0,255)'"
mkdir seq
ffmpeg -nostdin -v error -f lavfi -i "$source" -frames:v "$FRAMES" -c:v png seq/shot_%04d.png
ffmpeg -nostdin -v error -f lavfi -i "$source" -frames:v "$FRAMES" \
  -c:v prores_ks -profile:v 4444 -pix_fmt yuva444p10le -vendor apl0 clip.mov

seconds() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f\n", b - a }'
}
stats() {  # median min max of the numbers given
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "median %.2f s (min %.2f, max %.2f)", m, v[1], v[NR] }'
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

plain_seq=() ours_seq=() plain_mov=() ours_mov=()
for ((run = 0; run < RUNS; run++)); do
  rm -rf out_plain out_ours && mkdir out_plain out_ours
  plain_seq+=("$(seconds ffmpeg -nostdin -v error -y -i seq/shot_%04d.png -c:v png out_plain/f_%05d.png)")
  ours_seq+=("$(seconds "$RENDER" seq -o out_ours/f_%05d.png --quiet)")
  plain_mov+=("$(seconds ffmpeg -nostdin -v error -y -i clip.mov -c:v prores_ks -profile:v 4444 \
    -pix_fmt yuva444p10le -vendor apl0 plain.mov)")
  ours_mov+=("$(seconds "$RENDER" clip.mov -o ours.mov --quiet)")
done
echo "PNG sequence ($FRAMES frames, $SIZE), $RUNS runs, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "  ffmpeg decode + encode: $(stats "${plain_seq[@]}")"
echo "  quivermark-render:      $(stats "${ours_seq[@]}")"
awk -v a="$(median "${ours_seq[@]}")" -v b="$(median "${plain_seq[@]}")" 'BEGIN { printf "  ratio of medians: %.2f\n", a / b }'
echo "ProRes 4444 with alpha ($FRAMES frames, $SIZE)"
echo "  ffmpeg transcode:       $(stats "${plain_mov[@]}")"
echo "  quivermark-render:      $(stats "${ours_mov[@]}")"
awk -v a="$(median "${ours_mov[@]}")" -v b="$(median "${plain_mov[@]}")" 'BEGIN { printf "  ratio of medians: %.2f\n", a / b }'
