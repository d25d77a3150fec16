#!/bin/bash
# The sizes and the quality of each output format at each export quality, as
# the table in video/output_formats.cpp states them.
#
#   bench/export_quality.sh [build-dir] [seconds]
#
# Renders a 1080p test pattern at 30 fps (2 s unless told) losslessly with
# quivermark-render (--format ffv1), at the default settings ("clean") and
# with medium grain at 0.15 ("grain"), then renders it again in every format
# at every quality (GIF and animated PNG at 480 px, where they are used) and
# prints each file's size and its SSIM against the lossless frames (ffmpeg's
# ssim filter over Y, U and V, both sides at full chroma, scaled alike). Also
# x264 with and without its grain tuning at equal CRFs, the measurement
# behind the tuning of the lower qualities when the noise overlay is on.
set -euo pipefail

BUILD=${1:-$(cd "$(dirname "$0")/.." && pwd)/build}
SECONDS_LONG=${2:-2}
BUILD=$(cd "$BUILD" && pwd)
RENDER="$BUILD/cli/quivermark-render"
[ -x "$RENDER" ] || { echo "no quivermark-render at $RENDER" >&2; exit 1; }

WORK=$(mktemp -d /tmp/qm-export-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"

ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=30" \
  -frames:v $((SECONDS_LONG * 30)) -c:v libx264 -crf 12 -pix_fmt yuv420p clip.mp4
"$RENDER" clip.mp4 -o clean.mkv --format ffv1 -q
"$RENDER" clip.mp4 -o grain.mkv --format ffv1 -q --noise_type grain_medium --noise_intensity 0.15

# SSIM of a file against lossless frames, both at the file's size.
ssim() {
  local ref=$1 out=$2 size
  size=$(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=s=x:p=0 "$out")
  ffmpeg -nostdin -i "$out" -i "$ref" -lavfi \
    "[0:v]format=yuv444p[a];[1:v]scale=${size}:flags=area,format=yuv444p[b];[a][b]ssim" -f null - 2>&1 |
    grep -o 'All:[0-9.]*' | tail -1 | cut -d: -f2
}

printf '%-6s %-8s %-9s %12s %8s\n' source format quality bytes SSIM
for src in clean grain; do
  for format in mp4 webm mov gif apng; do
    extra=()
    case $format in gif | apng) extra=(--size 480) ;; esac
    [ "$src" = grain ] && extra+=(--noise_type grain_medium --noise_intensity 0.15)
    for quality in high standard small; do
      out="out_${src}_${format}_${quality}"
      case $format in apng) out+=.png ;; *) out+=.$format ;; esac
      "$RENDER" clip.mp4 -o "$out" -q --quality "$quality" "${extra[@]}"
      printf '%-6s %-8s %-9s %12d %8s\n' "$src" "$format" "$quality" "$(stat -c %s "$out")" \
        "$(ssim "$src.mkv" "$out")"
    done
  done
done

echo
echo "x264 on the grain frames, with and without -tune grain:"
for crf in 18 23 25 27 28 30 32 33; do
  for tune in none grain; do
    args=(-c:v libx264 -preset fast -crf "$crf" -pix_fmt yuv420p)
    [ "$tune" = grain ] && args+=(-tune grain)
    ffmpeg -nostdin -v error -y -i grain.mkv "${args[@]}" "x264_${crf}_${tune}.mp4"
    printf 'CRF %-3s tune %-6s %12d %8s\n' "$crf" "$tune" "$(stat -c %s "x264_${crf}_${tune}.mp4")" \
      "$(ssim grain.mkv "x264_${crf}_${tune}.mp4")"
  done
done
