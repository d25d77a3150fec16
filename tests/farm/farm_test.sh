#!/usr/bin/env bash
# End-to-end test of the Slurm render farm (scripts/slurm_render.sh) on a private single-node
# Slurm cluster (tests/farm/slurm_env.sh).
#
#   tests/farm/farm_test.sh RENDERER [SETTINGS...]
#   QM_RENDER=RENDERER tests/farm/farm_test.sh
#
# RENDERER is quivermark-render (or tests/farm/standin_render.sh); SETTINGS, renderer options
# such as --<setting> VALUE, go to every render. The test makes a short clip
# with sound, renders it once through the farm in 4 chunks and once whole, and requires the two
# results to agree: the same frames at the same times, the same length of sound, and every frame
# of the farm's result within encoder noise of the whole render. It also checks that a failing
# chunk fails the farm run and that bad arguments are refused before anything is submitted.
# Runs as root (the private cluster needs it); exits 77 when not root.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
farm=$here/../../scripts/slurm_render.sh

renderer=${1:-${QM_RENDER:-}}
[ $# -eq 0 ] || shift
settings=(--quiet "$@")
if [ -z "$renderer" ]; then
  echo "usage: $0 RENDERER [SETTINGS...] (or QM_RENDER=RENDERER $0)" >&2
  exit 2
fi
[[ $renderer == */* ]] || renderer=$(command -v -- "$renderer") || true
[ -x "$renderer" ] || { echo "farm_test: no renderer at '$renderer'" >&2; exit 2; }
renderer=$(realpath -- "$renderer")
if [ "$(id -u)" -ne 0 ]; then
  echo "farm_test: skipped, the private Slurm cluster needs root" >&2
  exit 77
fi

failures=0
check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok   $what"
  else
    echo "FAIL $what" >&2
    failures=$((failures + 1))
  fi
}

tmp=$(mktemp -d)
chmod 0755 "$tmp"   # the munge user must reach the cluster folder inside
cluster=$tmp/slurm
cleanup() {
  local status=$?
  "$here/slurm_env.sh" stop "$cluster" || status=1
  if [ "$status" -ne 0 ] && [ -n "${QM_KEEP_FAILED:-}" ]; then
    echo "farm_test: kept $tmp" >&2
  else
    rm -rf "$tmp"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

env_lines=$("$here/slurm_env.sh" start "$cluster") ||
  { echo "farm_test: Slurm did not start" >&2; exit 1; }
eval "$env_lines"
cd "$tmp"

# 3.6 s at 25 fps: 90 frames, so 4 chunks are of unequal length (22 or 23 frames); B-frames on.
# The clip's and the folders' names hold quotes, blanks and shell syntax that must stay inert.
clip="it's a \$(touch injected) ;clip.mp4"
mkdir "farm out"
ffmpeg -nostdin -hide_banner -v error -f lavfi -i testsrc2=size=320x240:rate=25:duration=3.6 \
  -f lavfi -i sine=frequency=440:sample_rate=48000:duration=3.6 -c:v libx264 -preset fast \
  -bf 3 -g 30 -pix_fmt yuv420p -c:a aac -b:a 128k -shortest "file:$clip"
frames_in=90

video_times() {
  ffprobe -v error -select_streams v:0 -show_entries frame=pts_time \
    -of default=noprint_wrappers=1:nokey=1 "$1"
}
audio_duration() {
  ffprobe -v error -select_streams a:0 -show_entries stream=duration -of csv=p=0 "$1"
}
queue_empty() { [ -z "$(squeue -h -o %i)" ]; }
# ffprobe's colour description of the video: range, matrix, transfer, primaries.
colour_of() {
  ffprobe -v error -select_streams v:0 \
    -show_entries stream=color_space,color_primaries,color_transfer,color_range -of csv=p=0 "$1"
}

# --- Bad arguments: refused with status 2 and a message naming the problem, nothing submitted.
ln -s "$clip" clip.mp4
bad_cases=(
  # what | part of the message | arguments
  "no work folder|no work folder|clip.mp4 out.mp4"
  "no output|expected INPUT and OUTPUT|-w work-bad clip.mp4"
  "missing input|no input file|-w work-bad missing.mp4 out.mp4"
  "output not mp4 or mov|must end in .mp4 or .mov|-w work-bad clip.mp4 out.gif"
  "PNG pattern of two numbers|holds one frame number|-w work-bad clip.mp4 a%02d_%05d.png"
  "chunk count 0|positive whole number|-w work-bad -n 0 clip.mp4 out.mp4"
  "chunks and chunk size|either --chunks or --chunk-frames|-w work-bad -n 2 -s 10 clip.mp4 out.mp4"
  "frames among renderer options|sets --frames itself|-w work-bad clip.mp4 out.mp4 -- --frames 0:5"
  "renderer not executable|not an executable file|-w work-bad -r ./clip.mp4 clip.mp4 out.mp4"
  "unknown option|unknown option --bogus|-w work-bad --bogus clip.mp4 out.mp4"
)
for case in "${bad_cases[@]}"; do
  IFS='|' read -r what message arguments <<<"$case"
  read -r -a args <<<"$arguments"
  status=0
  "$farm" -r "$renderer" "${args[@]}" >/dev/null 2>bad.err || status=$?
  check "bad arguments refused: $what" [ "$status" -eq 2 ]
  check "bad arguments explained: $what" grep -qF -- "$message" bad.err
done
check "bad arguments submit nothing" queue_empty
check "bad arguments write nothing" [ ! -e out.mp4 ]

# --- The farm in 4 chunks against the whole render.
start=$EPOCHREALTIME
status=0
"$farm" -w "work dir" -n 4 -p "$QM_SLURM_PARTITION" -r "$renderer" --wait "$clip" \
  "farm out/farm.mp4" -- "${settings[@]}" >farm.out 2>farm.err || status=$?
farm_seconds=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
check "farm run succeeds" [ "$status" -eq 0 ]
[ "$status" -eq 0 ] || { cat farm.err >&2; tail -n 20 "work dir"/logs/*.log >&2 || true; }
check "farm run prints both job ids" grep -Eq '^render_job=[0-9]+$' farm.out
check "farm run prints the join job" grep -Eq '^join_job=[0-9]+$' farm.out
check "farm run leaves 4 chunk logs" [ "$(find "work dir/logs" -name 'chunk_*.log' | wc -l)" -eq 4 ]
check "farm run removes its chunks" [ -z "$(find "work dir" -name 'chunk_*.mp4')" ]
check "names stay inert" [ -z "$(find . -name 'injected*')" ]
mv "farm out/farm.mp4" farm.mp4 2>/dev/null || true

start=$EPOCHREALTIME
status=0
"$renderer" "$clip" -o whole.mp4 "${settings[@]}" || status=$?
whole_seconds=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
check "whole render succeeds" [ "$status" -eq 0 ]

if [ -s farm.mp4 ] && [ -s whole.mp4 ]; then
  video_times farm.mp4 >farm.times
  video_times whole.mp4 >whole.times
  farm_frames=$(wc -l <farm.times)
  check "farm keeps all $frames_in frames (has $farm_frames)" [ "$farm_frames" -eq "$frames_in" ]
  check "farm and whole render have the same frame times" cmp -s farm.times whole.times
  check "an untagged clip gives an untagged result" \
    [ "$(colour_of farm.mp4 | cut -d, -f2-)" = "unknown,unknown,unknown" ]

  farm_audio=$(audio_duration farm.mp4)
  whole_audio=$(audio_duration whole.mp4)
  echo "     audio: farm ${farm_audio:-none} s, whole ${whole_audio:-none} s"
  # One AAC frame at 48 kHz lasts 21.3 ms.
  check "farm keeps the sound, as long as the whole render's within 25 ms" \
    awk -v a="$farm_audio" -v b="$whole_audio" \
    'BEGIN { d = a - b; exit !(a != "" && b != "" && d < 0.025 && d > -0.025) }'

  ffmpeg -nostdin -hide_banner -v error -i farm.mp4 -i whole.mp4 \
    -lavfi '[0:v][1:v]psnr=stats_file=psnr.log' -f null -
  compared=$(grep -c '^n:' psnr.log || true)
  min_psnr=$(awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^psnr_avg:/) { v = substr($i, 10);
      if (v == "inf") v = 1000; if (min == "" || v + 0 < min) min = v + 0 } }
      END { print min }' psnr.log)
  echo "     lowest frame PSNR, farm against whole render: $min_psnr dB over $compared frames"
  check "every frame compared" [ "$compared" -eq "$frames_in" ]
  check "every frame within encoder noise (PSNR >= 40 dB)" \
    awk -v m="$min_psnr" 'BEGIN { exit !(m != "" && m + 0 >= 40) }'
else
  check "farm and whole render both wrote a file" false
fi

# --- A clip without sound, tagged BT.709: the farm's result is video only, all frames kept,
# with the clip's colour description (the chunks carry it, the join copies it).
ffmpeg -nostdin -hide_banner -v error -f lavfi -i testsrc2=size=320x240:rate=25:duration=1 \
  -vf format=rgb24,scale=out_color_matrix=bt709:out_range=tv,format=yuv420p \
  -c:v libx264 -preset fast -pix_fmt yuv420p -colorspace bt709 -color_primaries bt709 \
  -color_trc bt709 -color_range tv silent.mp4
status=0
"$farm" -w work-silent -n 2 -r "$renderer" --wait silent.mp4 silent-farm.mp4 \
  -- "${settings[@]}" >silent.out 2>silent.err || status=$?
check "farm run of a silent clip succeeds" [ "$status" -eq 0 ]
[ "$status" -eq 0 ] || cat silent.err >&2
check "a silent clip gives video only" \
  [ "$(ffprobe -v error -show_entries stream=codec_type -of csv=p=0 silent-farm.mp4)" = video ]
check "a silent clip keeps its 25 frames" [ "$(video_times silent-farm.mp4 | wc -l)" -eq 25 ]
check "a BT.709 clip keeps its colour description" [ "$(colour_of silent-farm.mp4)" = "tv,bt709,bt709,bt709" ]

# --- A PNG sequence: the chunks write their own frames into one folder, numbered as the whole
# render numbers them, with nothing joined; the frames are those of a whole render.
if [[ $(basename "$renderer") == quivermark-render ]]; then
  mkdir -p png-farm png-whole
  status=0
  "$farm" -w work-png -n 3 -r "$renderer" --wait silent.mp4 "png-farm/frame_%05d.png" \
    -- "${settings[@]}" >png.out 2>png.err || status=$?
  check "farm run of a PNG sequence succeeds" [ "$status" -eq 0 ]
  [ "$status" -eq 0 ] || { cat png.err >&2; tail -n 20 work-png/logs/*.log >&2 || true; }
  "$renderer" silent.mp4 -o "png-whole/frame_%05d.png" "${settings[@]}"
  check "a PNG sequence keeps its 25 frames" [ "$(find png-farm -name 'frame_*.png' | wc -l)" -eq 25 ]
  check "a PNG sequence starts at frame_00000" [ -s png-farm/frame_00000.png ]
  check "a PNG sequence's chunks give the whole render's frames" diff -r png-farm png-whole
  check "a PNG sequence leaves no chunk files" [ -z "$(find work-png -name 'chunk_*.mp4')" ]
fi

# --- A chunk that fails fails the farm run: 3 chunks of 30 frames, the middle one fails.
cat >failing_render.sh <<EOF
#!/usr/bin/env bash
for arg; do [ "\$arg" != 30:60 ] || { echo "refusing frames 30:60" >&2; exit 1; }; done
exec $(printf %q "$renderer") "\$@"
EOF
chmod +x failing_render.sh
status=0
"$farm" -w work-fail -s 30 -r ./failing_render.sh --wait "$clip" fail.mp4 -- "${settings[@]}" \
  >fail.out 2>fail.err || status=$?
check "a failed chunk fails the farm run" [ "$status" -eq 1 ]
check "the failed chunk is named" grep -q 'chunk 1: FAILED' fail.err
check "only the failed chunk is named" [ "$(grep -c '^slurm_render: chunk ' fail.err)" -eq 1 ]
check "a failed farm run writes no output" [ ! -e fail.mp4 ]
check "a failed farm run leaves nothing queued" queue_empty

echo "farm_test: farm (4 chunks) ${farm_seconds} s, whole render ${whole_seconds} s"
if [ "$failures" -ne 0 ]; then
  echo "farm_test: $failures check(s) failed" >&2
  exit 1
fi
echo "farm_test: all checks passed"
