#!/usr/bin/env bash
# Renders one clip on a Slurm cluster: the clip's frames are split into chunks, a job array runs
# quivermark-render on every chunk (one task per chunk), and a job that starts once all of them
# succeeded joins the chunks and adds the source's first audio track, writing OUTPUT.
#
#   scripts/slurm_render.sh -w WORK [options] INPUT OUTPUT [-- RENDERER OPTIONS...]
#
#   -w, --work DIR         folder for the chunks, the join list and the job logs (required). Every
#                          node must see it at the same path; use a new or empty folder per render
#   -n, --chunks N         split the clip into N chunks of nearly equal length (default 4)
#   -s, --chunk-frames F   split it into chunks of F frames instead (the last one may be shorter)
#   -p, --partition NAME   Slurm partition for both jobs (default: the cluster's default)
#   -c, --cpus-per-task N  CPUs for every chunk, handed to the renderer as --threads N
#   -m, --max-running M    run at most M chunks at the same time
#   -r, --renderer PATH    the renderer to run (default: quivermark-render found on PATH)
#       --ffmpeg PATH      ffmpeg for the join (default: ffmpeg found on PATH on the node)
#       --ffprobe PATH     ffprobe used here to count the clip's frames and by the join to measure
#                          the chunks (default: ffprobe found on PATH)
#       --sbatch-option O  hand O to both sbatch calls as it is, e.g. --sbatch-option=--time=1:00:00
#                          (may be repeated)
#       --keep-chunks      keep the chunks after a successful join
#       --wait             wait for the join and exit with 0 once OUTPUT is written, 1 when a
#                          job failed
#
# Everything after "--" goes to every chunk's renderer as it is (settings, --preset FILE,
# --quiet); -o, --frames and --format are the farm's own. INPUT, OUTPUT and WORK must be visible
# to the nodes at the same paths; relative paths in renderer options are taken from the current
# folder, where the jobs start. OUTPUT is an H.264 MP4 (or MOV, by its extension), or a PNG
# sequence named by its files' pattern (out/frame_%05d.png): then every chunk writes its own
# frames into that folder, numbered as the whole render numbers them, and nothing is joined (the
# job after the chunks only checks that every frame is there).
# Prints "render_job=ID" and "join_job=ID". Exit status: 0 submitted (or, with --wait, written),
# 1 failed, 2 bad arguments.
set -euo pipefail

fail() {
  echo "slurm_render: $*" >&2
  exit 1
}

# The array task: renders chunk SLURM_ARRAY_TASK_ID. Arguments: renderer, input, work folder,
# chunk bounds (comma separated frame indices), threads (0: none given), the PNG pattern of a
# sequence (empty for a video), then renderer options.
render_chunk() {
  local renderer=$1 input=$2 work=$3 bounds=$4 threads=$5 pattern=$6
  shift 6
  local i=${SLURM_ARRAY_TASK_ID:?not an array task}
  local -a b
  IFS=, read -r -a b <<<"$bounds"
  [ "$i" -ge 0 ] && [ "$((i + 1))" -lt "${#b[@]}" ] || fail "no chunk $i"
  local out=$work/chunk_$i.mp4
  [ -z "$pattern" ] || out=$pattern
  local -a args=("$input" -o "$out" --frames "${b[i]}:${b[i + 1]}")
  [ "$threads" -eq 0 ] || args+=(--threads "$threads")
  echo "chunk $i: frames ${b[i]} to $((b[i + 1] - 1)) on $(hostname)"
  [ -n "$pattern" ] || rm -f "$out"
  "$renderer" "${args[@]}" "$@" || fail "the renderer failed on chunk $i (exit status $?)"
  if [ -n "$pattern" ]; then
    # shellcheck disable=SC2059 # the pattern is the renderer's own frame pattern
    [ -s "$(printf -- "$pattern" "${b[i]}")" ] || fail "the renderer wrote no frames of chunk $i"
  else
    [ -s "$out" ] || fail "the renderer wrote no chunk $i"
  fi
}

# After the chunks of a PNG sequence: nothing to join; every frame must be there. Arguments:
# pattern, frame count, work folder.
check_sequence() {
  local pattern=$1 frames=$2 work=$3
  local f
  for ((f = 0; f < frames; f++)); do
    # shellcheck disable=SC2059
    [ -s "$(printf -- "$pattern" "$f")" ] || fail "frame $f of the sequence is missing"
  done
  : >"$work/join.ok"
}

# The join: concatenates the video of all chunks without re-encoding, then adds the source's
# first audio track once (separately encoded AAC chunks would each bring their own priming
# samples and shift the sound at every seam). Every chunk is listed with its exact length when
# ffprobe can tell it: the container's own is rounded to milliseconds, which at rates such as
# 30000/1001 would shift all later frames. Arguments: ffmpeg, ffprobe, input, work folder,
# output, chunk count, keep chunks (0 or 1).
join_chunks() {
  local ffmpeg=$1 ffprobe=$2 input=$3 work=$4 output=$5 count=$6 keep=$7 i length
  cd "$work"
  rm -f concat.txt video.mp4 join.ok
  for ((i = 0; i < count; i++)); do
    [ -s "chunk_$i.mp4" ] || fail "chunk $i is missing"
    printf "file 'chunk_%d.mp4'\n" "$i" >>concat.txt
    length=$("$ffprobe" -v error -select_streams v:0 -show_entries stream=duration -of csv=p=0 \
      "chunk_$i.mp4" 2>/dev/null) || length=
    [[ ! $length =~ ^[0-9]+(\.[0-9]+)?$ ]] || printf "duration %s\n" "$length" >>concat.txt
  done
  "$ffmpeg" -nostdin -hide_banner -v error -y -f concat -safe 0 -i concat.txt \
    -map 0:v:0 -c copy -f mp4 video.mp4 || fail "joining the chunks failed"

  local format=mp4
  case ${output,,} in *.mov) format=mov ;; esac
  local partial
  partial="$(dirname "$output")/.$(basename "$output").partial"
  if ! "$ffmpeg" -nostdin -hide_banner -v error -y -i video.mp4 -i "file:$input" \
    -map 0:v:0 -map '1:a:0?' -c:v copy -c:a aac -b:a 192k -shortest \
    -movflags +faststart -f "$format" "file:$partial"; then
    echo "slurm_render: adding the source's audio failed; writing the video alone" >&2
    if ! "$ffmpeg" -nostdin -hide_banner -v error -y -i video.mp4 -map 0:v:0 -c copy \
      -movflags +faststart -f "$format" "file:$partial"; then
      rm -f "$partial"
      fail "writing $output failed"
    fi
  fi
  mv -f "$partial" "$output"
  rm -f video.mp4 concat.txt
  if [ "$keep" -eq 0 ]; then
    for ((i = 0; i < count; i++)); do rm -f "chunk_$i.mp4"; done
  fi
  : >join.ok
  echo "wrote $output"
}

case ${1:-} in
  __render-chunk) shift; render_chunk "$@"; exit ;;
  __join) shift; join_chunks "$@"; exit ;;
  __check-sequence) shift; check_sequence "$@"; exit ;;
esac

usage() {
  sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "${BASH_SOURCE[0]}"
  exit 0
}

bad() {
  echo "slurm_render: $*" >&2
  echo "run $0 --help for the options" >&2
  exit 2
}

positive() {
  [[ $2 =~ ^[0-9]+$ ]] && [ "$((10#$2))" -gt 0 ] || bad "$1 needs a positive whole number, not '$2'"
}

work=
chunks=
chunk_frames=
partition=
cpus=0
max_running=0
renderer=
ffmpeg=ffmpeg
ffprobe=ffprobe
keep=0
wait=0
sbatch_options=()
positional=()
while [ $# -gt 0 ]; do
  opt=$1
  value=
  case $opt in
    --help=* | --keep-chunks=* | --wait=*) bad "${opt%%=*} takes no value" ;;
    --*=*) value=${opt#*=}; opt=${opt%%=*}; set -- "$opt" "$value" "${@:2}" ;;
  esac
  case $opt in
    -h | --help) usage ;;
    --keep-chunks) keep=1; shift; continue ;;
    --wait) wait=1; shift; continue ;;
    --) shift; break ;;
    -w | --work | -n | --chunks | -s | --chunk-frames | -p | --partition | -c | --cpus-per-task | \
      -m | --max-running | -r | --renderer | --ffmpeg | --ffprobe | --sbatch-option)
      [ $# -ge 2 ] || bad "$opt needs a value"
      value=$2
      shift 2
      ;;
    -*) bad "unknown option $opt" ;;
    *) positional+=("$opt"); shift; continue ;;
  esac
  case $opt in
    -w | --work) work=$value ;;
    -n | --chunks) positive "$opt" "$value"; chunks=$((10#$value)) ;;
    -s | --chunk-frames) positive "$opt" "$value"; chunk_frames=$((10#$value)) ;;
    -p | --partition) partition=$value ;;
    -c | --cpus-per-task) positive "$opt" "$value"; cpus=$((10#$value)) ;;
    -m | --max-running) positive "$opt" "$value"; max_running=$((10#$value)) ;;
    -r | --renderer) renderer=$value ;;
    --ffmpeg) ffmpeg=$value ;;
    --ffprobe) ffprobe=$value ;;
    --sbatch-option) sbatch_options+=("$value") ;;
  esac
done
renderer_options=("$@")

[ ${#positional[@]} -eq 2 ] || bad "expected INPUT and OUTPUT"
[ -n "$work" ] || bad "no work folder (-w)"
[ -z "$chunks" ] || [ -z "$chunk_frames" ] || bad "give either --chunks or --chunk-frames"
[ -n "$chunks" ] || [ -n "$chunk_frames" ] || chunks=4
for o in "${renderer_options[@]}"; do
  case $o in
    -o | --frames | --frames=* | --format | --format=*)
      bad "the farm sets $o itself; leave it out of the renderer options" ;;
  esac
done

input=${positional[0]}
output=${positional[1]}
[ -f "$input" ] || bad "no input file $input"
pattern=
case ${output,,} in
  *.mp4 | *.mov) ;;
  *%0[1-9]d.png | *%d.png)
    [[ $(basename -- "$output") =~ ^[^%]*%(0[1-9])?d\.[pP][nN][gG]$ ]] ||
      bad "a PNG sequence's OUTPUT holds one frame number, as in frame_%05d.png: $output"
    pattern=1
    ;;
  *) bad "OUTPUT must end in .mp4 or .mov, or be a PNG pattern such as frame_%05d.png: $output" ;;
esac
[ -d "$(dirname "$output")" ] || bad "no folder for $output"
[ ! -d "$output" ] || bad "OUTPUT is a folder: $output"
input=$(realpath -- "$input")
output=$(realpath -m -- "$output")
[ "$input" != "$output" ] || bad "OUTPUT would overwrite INPUT"
[ -z "$pattern" ] || pattern=$output
[[ $work != *%* ]] || bad "the work folder's path may not contain %"

if [ -z "$renderer" ]; then
  renderer=$(command -v quivermark-render) ||
    bad "quivermark-render is not on PATH; give --renderer"
fi
[[ $renderer == */* ]] || renderer=$(command -v -- "$renderer") || bad "no renderer $renderer"
[ -x "$renderer" ] && [ ! -d "$renderer" ] || bad "the renderer $renderer is not an executable file"
renderer=$(realpath -- "$renderer")
[[ $ffmpeg != */* ]] || ffmpeg=$(realpath -- "$ffmpeg")
command -v -- "$ffprobe" >/dev/null || bad "no ffprobe $ffprobe"
[[ $ffprobe != */* ]] || ffprobe=$(realpath -- "$ffprobe")
for prog in sbatch scontrol scancel squeue; do
  command -v "$prog" >/dev/null || fail "$prog is missing (Slurm client commands)"
done

mkdir -p -- "$work"
work=$(realpath -- "$work")
for leftover in "$work"/chunk_*.mp4 "$work/concat.txt" "$work/video.mp4" "$work/join.ok" \
  "$work/logs"; do
  [ ! -e "$leftover" ] || bad "$work holds files of an earlier render ($leftover); use a new folder"
done
mkdir -p "$work/logs"

# The frame count: the packets of the first video stream, counted by reading the file (a
# header's frame count may be missing or wrong); decoding every frame only when that fails.
probe() {
  "$ffprobe" -v error -select_streams v:0 "$@" -of default=noprint_wrappers=1:nokey=1 \
    "file:$input" 2>/dev/null | head -n 1
}
frames=$(probe -count_packets -show_entries stream=nb_read_packets) || true
if ! [[ $frames =~ ^[0-9]+$ ]] || [ "$frames" -eq 0 ]; then
  frames=$(probe -count_frames -show_entries stream=nb_read_frames) || true
fi
[[ $frames =~ ^[0-9]+$ ]] && [ "$frames" -gt 0 ] || fail "cannot count the video frames of $input"

# Chunk bounds: chunk i holds frames bounds[i] to bounds[i+1]-1.
if [ -n "$chunk_frames" ]; then
  chunks=$(((frames + chunk_frames - 1) / chunk_frames))
  bounds=()
  for ((i = 0; i < chunks; i++)); do bounds+=($((i * chunk_frames))); done
  bounds+=("$frames")
else
  [ "$chunks" -le "$frames" ] || chunks=$frames
  bounds=()
  for ((i = 0; i <= chunks; i++)); do bounds+=($((i * frames / chunks))); done
fi
bounds_list=$(IFS=,; echo "${bounds[*]}")

common=()
[ -z "$partition" ] || common+=(--partition="$partition")
common+=("${sbatch_options[@]}")

array=0-$((chunks - 1))
[ "$max_running" -eq 0 ] || array+=%$max_running
render_options=(--parsable --job-name=qm-render --array="$array" --output="$work/logs/chunk_%a.log")
[ "$cpus" -eq 0 ] || render_options+=(--cpus-per-task="$cpus")

self=$(realpath -- "${BASH_SOURCE[0]}")
render_job=$(sbatch "${render_options[@]}" "${common[@]}" "$self" __render-chunk \
  "$renderer" "$input" "$work" "$bounds_list" "$cpus" "$pattern" "${renderer_options[@]}") ||
  fail "submitting the chunks failed"
render_job=${render_job%%;*}
# A PNG sequence needs no join: the job after the chunks checks the frames.
finish=(__join "$ffmpeg" "$ffprobe" "$input" "$work" "$output" "$chunks" "$keep")
[ -z "$pattern" ] || finish=(__check-sequence "$pattern" "$frames" "$work")
join_job=$(sbatch --parsable --job-name=qm-join --dependency=afterok:"$render_job" \
  --kill-on-invalid-dep=yes --output="$work/logs/join.log" "${common[@]}" \
  "$self" "${finish[@]}") || {
  scancel "$render_job" 2>/dev/null || true
  fail "submitting the join failed; the chunks ($render_job) were cancelled"
}
join_job=${join_job%%;*}

echo "render_job=$render_job"
echo "join_job=$join_job"
echo "slurm_render: $frames frames in $chunks chunks; logs in $work/logs" >&2
[ "$wait" -eq 1 ] || exit 0

# Waiting: ask the controller for the join's state (job accounting may be missing) until it ends.
# GONE is a job the controller no longer knows; an empty state, a controller that did not answer.
job_state() {
  local answer
  if answer=$(scontrol show job -o "$1" 2>&1); then
    sed -n 's/.*JobState=\([A-Z_]*\).*/\1/p' <<<"$answer" | head -n 1
  elif [[ $answer == *"Invalid job id"* ]]; then
    echo GONE
  fi
}
polls=0
while :; do
  state=$(job_state "$join_job")
  case $state in
    COMPLETED) break ;;
    GONE)
      # Forgotten already (a long wait for an answer): the join leaves join.ok when it succeeds.
      [ -e "$work/join.ok" ] || fail "the join job $join_job ended, but without success"
      break
      ;;
    "" | PENDING | CONFIGURING | RUNNING | COMPLETING | SUSPENDED | REQUEUE* | RESIZING | \
      SIGNALING | STAGE_OUT | RESV_DEL_HOLD | STOPPED)
      polls=$((polls + 1))
      sleep $((polls < 30 ? 2 : 10))
      ;;
    *)
      echo "slurm_render: the join job $join_job ended as $state" >&2
      # Name the chunks that failed, then stop the others: their work is of no use now.
      scontrol show job -o "$render_job" 2>/dev/null |
        sed -n 's/.*ArrayTaskId=\([0-9]*\) .*JobState=\([A-Z_]*\).*/\1 \2/p' |
        while read -r task task_state; do
          case $task_state in
            COMPLETED | PENDING | CONFIGURING | RUNNING | COMPLETING) ;;
            *) echo "slurm_render: chunk $task: $task_state (log $work/logs/chunk_$task.log)" >&2 ;;
          esac
        done
      [ ! -s "$work/logs/join.log" ] || echo "slurm_render: join log $work/logs/join.log" >&2
      scancel "$render_job" 2>/dev/null || true
      for ((polls = 0; polls < 120; polls++)); do
        [ -n "$(squeue -h -j "$render_job" -o %i 2>/dev/null)" ] || break
        sleep 1
      done
      exit 1
      ;;
  esac
done
if [ -n "$pattern" ]; then
  [ -e "$work/join.ok" ] || fail "the check of the sequence $output failed"
else
  [ -s "$output" ] || fail "the join job $join_job ended without writing $output"
fi
echo "slurm_render: wrote $output" >&2
