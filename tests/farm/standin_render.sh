#!/usr/bin/env bash
# Stand-in for quivermark-render, for trying the render farm before the real renderer exists.
# It takes the renderer's arguments and encodes the way the renderer does, with a cheap
# per-frame "effect" in place of the real one: a hue rotation that grows with the absolute
# frame index, so a chunk rendered with the wrong frame offset shows.
#
#   standin_render.sh INPUT -o OUTPUT [--format mp4|mov] [--frames A:B] [--threads N] [--quiet]
#                     [--preset FILE.json] [--<setting> VALUE ...]
#
# Whole clip: H.264 (libx264, preset fast, CRF 18, yuv420p) with the source's first audio track
# as AAC 192k, ended with the shortest stream. With --frames A:B only frames A to B-1, without
# audio. Both with the index at the front. Settings and presets are accepted and ignored.
# Exit status: 0 written, 1 the encode failed, 2 bad arguments.
set -uo pipefail

bad() {
  echo "standin_render: $*" >&2
  exit 2
}

inputs=()
output=
format=mp4
frames=
threads=0
quiet=0
while [ $# -gt 0 ]; do
  case $1 in
    -o) [ $# -ge 2 ] || bad "-o needs a value"; output=$2; shift 2 ;;
    --format) [ $# -ge 2 ] || bad "--format needs a value"; format=$2; shift 2 ;;
    --frames) [ $# -ge 2 ] || bad "--frames needs a value"; frames=$2; shift 2 ;;
    --threads) [ $# -ge 2 ] || bad "--threads needs a value"; threads=$2; shift 2 ;;
    --quiet) quiet=1; shift ;;
    --preset)
      [ $# -ge 2 ] || bad "--preset needs a value"
      [ -f "$2" ] || bad "no preset $2"
      shift 2
      ;;
    --*) [ $# -ge 2 ] || bad "$1 needs a value"; shift 2 ;;
    -*) bad "unknown option $1" ;;
    *) inputs+=("$1"); shift ;;
  esac
done

[ ${#inputs[@]} -eq 1 ] || bad "expected one input"
[ -n "$output" ] || bad "no output (-o)"
case $format in mp4 | mov) ;; *) bad "the stand-in writes mp4 or mov, not $format" ;; esac
[[ $threads =~ ^[0-9]+$ ]] || bad "--threads needs a whole number"
input=${inputs[0]}
[ -f "$input" ] || bad "no input file $input"
case $input in /*) ;; *) input=./$input ;; esac
case $output in /*) ;; *) output=./$output ;; esac

loglevel=info
[ "$quiet" -eq 0 ] || loglevel=error
common=(-nostdin -hide_banner -y -v "$loglevel" -threads "$threads" -i "file:$input")
x264=(-c:v libx264 -preset fast -crf 18 -pix_fmt yuv420p -threads "$threads")

if [ -n "$frames" ]; then
  [[ $frames =~ ^([0-9]+):([0-9]+)$ ]] || bad "--frames needs A:B"
  first=$((10#${BASH_REMATCH[1]}))
  end=$((10#${BASH_REMATCH[2]}))
  [ "$first" -lt "$end" ] || bad "--frames needs A < B"
  filter="trim=start_frame=$first:end_frame=$end,setpts=PTS-STARTPTS,hue=H=(n+$first)*0.05"
  ffmpeg "${common[@]}" -map 0:v:0 -vf "$filter" "${x264[@]}" -an \
    -movflags +faststart -f "$format" "file:$output" || exit 1
else
  ffmpeg "${common[@]}" -map 0:v:0 -map '0:a:0?' -vf "hue=H=n*0.05" "${x264[@]}" \
    -c:a aac -b:a 192k -shortest -movflags +faststart -f "$format" "file:$output" || exit 1
fi
