#!/bin/bash
# Render through the real service against a plain ffmpeg transcode of the
# same clip, in the same run.
#
#   bench/render_vs_transcode.sh [build-dir] [runs]
#
# Makes a 10 s 1920x1080 30 fps clip with a sine track, then alternately
# (a) transcodes it with the final encode's settings and (b) renders it at
# the default settings through a fresh qm_test_server (upload, /process,
# /status polled every 50 ms until "complete"). Reports the median, minimum
# and maximum wall and processor time of each and the ratio of the medians;
# the peak resident memory (VmHWM) of the service and, separately, of its
# encoder child. (c) sets the floor under the render: the first render's own
# file decoded and piped as raw BGR into the final encoder (the same x264
# arguments), which is the render's work with an effect chain that costs
# nothing. Then the time of one render in each other output format, and how
# long /cancel takes to answer while frames stream (the answer comes once the
# job, its threads and its encoder have stopped and its files are gone).
set -euo pipefail

BUILD=${1:-$(cd "$(dirname "$0")/.." && pwd)/build-render}
RUNS=${2:-3}
SERVER="$BUILD/tests/qm_test_server"
[ -x "$SERVER" ] || { echo "no test server at $SERVER (build target qm_test_server)" >&2; exit 1; }

WORK=$(mktemp -d /tmp/qm-bench-XXXXXX)
SERVER_PID=
cleanup() {
    if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
    rm -rf "$WORK"
}
trap cleanup EXIT

SIZE=1920x1080
RATE=30
# The final encode's video settings, shared by the transcode and the floor.
FINAL_VIDEO=(-c:v libx264 -preset fast -crf 18 -pix_fmt yuv420p)

CLIP="$WORK/clip.mp4"
echo "making a 10 s $SIZE $RATE fps clip with audio..." >&2
ffmpeg -nostdin -loglevel error -y -f lavfi -i "testsrc2=size=$SIZE:rate=$RATE" \
    -f lavfi -i sine=frequency=440:sample_rate=48000 -t 10 \
    -c:v libx264 -preset veryfast -crf 20 -pix_fmt yuv420p -c:a aac "$CLIP"

now() { date +%s.%N; }
TICKS=$(getconf CLK_TCK)
# Processor seconds of a process and of the children it has waited for.
cpu_of() {
    sed 's/^.*) //' "/proc/$1/stat" | awk -v t="$TICKS" '{printf "%.2f\n", ($12 + $13 + $14 + $15) / t}'
}
# The largest VmHWM (KiB) among the process's children right now, or 0.
children_hwm() {
    local best=0 child hwm
    for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
        hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$child/status" 2>/dev/null || echo 0)
        [ -n "$hwm" ] && [ "$hwm" -gt "$best" ] && best=$hwm
    done
    echo "$best"
}

transcode_once() {
    local out="$WORK/transcode.mp4" stats="$WORK/time.txt"
    /usr/bin/time -f "%e %M %U %S" -o "$stats" ffmpeg -nostdin -loglevel error -y -i "$CLIP" \
        "${FINAL_VIDEO[@]}" -c:a aac -b:a 192k "$out"
    awk '{printf "%s %s %.2f\n", $1, $2, $3 + $4}' "$stats"  # seconds, peak KiB, CPU seconds
}

start_service() {
    local dir="$WORK/service"
    rm -rf "$dir"; mkdir -p "$dir/uploads" "$dir/outputs" "$dir/home"
    HOME="$dir/home" "$SERVER" --port 0 --uploads "$dir/uploads" --outputs "$dir/outputs" \
        >"$dir/stdout" 2>"$dir/stderr" &
    SERVER_PID=$!
    PORT=
    for _ in $(seq 200); do
        PORT=$(sed -n 's/^PORT //p' "$dir/stdout")
        [ -n "$PORT" ] && break
        sleep 0.05
    done
    [ -n "$PORT" ] || { echo "service did not start" >&2; cat "$dir/stderr" >&2; exit 1; }
    UPLOAD_ID=$(curl -sf -F "video=@$CLIP;filename=clip.mp4" "http://127.0.0.1:$PORT/upload" | jq -r .upload_id)
}

stop_service() { kill "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true; SERVER_PID=; }

# Polled without starting processes (bash's own sockets and time-outs), so
# the measurement takes next to no processor time from the render. Sets
# STATUS, MESSAGE and ENCODER_HWM; returns when the job leaves "processing",
# or, with a pattern given, as soon as the message matches it.
poll_job() {
    local job_id=$1 until_message=${2:-} pause body hwm
    ENCODER_HWM=0
    exec {pause}<> <(:)
    while :; do
        exec 3<>"/dev/tcp/127.0.0.1/$PORT"
        printf 'GET /status/%s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' "$job_id" >&3
        read -r -d '' body <&3 || true
        exec 3<&-
        [[ $body =~ \"status\":\ ?\"([a-z]+)\" ]] && STATUS=${BASH_REMATCH[1]} || STATUS=unknown
        [[ $body =~ \"message\":\ ?\"([^\"]*)\" ]] && MESSAGE=${BASH_REMATCH[1]} || MESSAGE=
        hwm=$(children_hwm "$SERVER_PID")
        [ "$hwm" -gt "$ENCODER_HWM" ] && ENCODER_HWM=$hwm
        [ -n "$until_message" ] && [[ $MESSAGE =~ $until_message ]] && break
        [ "$STATUS" = processing ] || break
        read -r -t 0.05 -u "$pause" _ || true
    done
    exec {pause}<&-
}

start_job() {  # format
    curl -sf -H 'Content-Type: application/json' \
        -d "{\"upload_id\":\"$UPLOAD_ID\",\"format\":\"$1\"}" "http://127.0.0.1:$PORT/process" | jq -r .job_id
}

render_once() {
    start_service
    local job_id start end cpu_start cpu_end hwm
    cpu_start=$(cpu_of "$SERVER_PID")
    start=$(now)
    job_id=$(start_job mp4)
    poll_job "$job_id"
    end=$(now)
    [ "$STATUS" = complete ] || { echo "render ended with $STATUS: $MESSAGE" >&2; exit 1; }
    cpu_end=$(cpu_of "$SERVER_PID")
    hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$SERVER_PID/status")
    stop_service
    [ -f "$RENDERED" ] || cp "$(ls "$WORK"/service/outputs/*.mp4 | head -n 1)" "$RENDERED"
    echo "$(echo "$end - $start" | bc -l) $hwm $ENCODER_HWM $(echo "$cpu_end - $cpu_start" | bc -l)"
}

RENDERED="$WORK/rendered.mp4"
# Decoder and encoder run side by side as in a render; the time counts both.
floor_once() {
    local stats="$WORK/floor_time.txt"
    /usr/bin/time -f "%e %U %S" -o "$stats" bash -c '
        ffmpeg -nostdin -loglevel error -i "$1" -f rawvideo -pix_fmt bgr24 - |
        ffmpeg -nostdin -loglevel error -y -f rawvideo -pix_fmt bgr24 -s "$3" -r "$4" -i - \
            "${@:5}" "$2"' \
        _ "$RENDERED" "$WORK/floor.mp4" "$SIZE" "$RATE" "${FINAL_VIDEO[@]}" -movflags +faststart
    awk '{printf "%s %.2f\n", $1, $2 + $3}' "$stats"  # seconds, CPU seconds
}

declare -a T_SEC T_RSS T_CPU R_SEC R_HWM R_ENC R_CPU F_SEC F_CPU
transcode_run() { read -r s m c < <(transcode_once); T_SEC+=("$s"); T_RSS+=("$m"); T_CPU+=("$c"); }
render_run() {
    read -r s h e c < <(render_once)
    R_SEC+=("$s"); R_HWM+=("$h"); R_ENC+=("$e"); R_CPU+=("$c")
}
floor_run() { read -r s c < <(floor_once); F_SEC+=("$s"); F_CPU+=("$c"); }
for i in $(seq "$RUNS"); do
    if [ $((i % 2)) -eq 1 ]; then transcode_run; render_run; floor_run
    else render_run; floor_run; transcode_run; fi
    echo "run $i: transcode ${T_SEC[-1]} s (${T_CPU[-1]} s CPU), render ${R_SEC[-1]} s" \
         "(${R_CPU[-1]} s CPU), free-chain floor ${F_SEC[-1]} s (${F_CPU[-1]} s CPU)," \
         "service peak ${R_HWM[-1]} KiB, encoder peak ${R_ENC[-1]} KiB" >&2
done

# One render in each other format, and cancels while frames stream.
declare -A FORMAT_SEC
start_service
for format in gif webm mov; do
    start=$(now)
    job_id=$(start_job "$format")
    poll_job "$job_id"
    [ "$STATUS" = complete ] || { echo "$format render ended with $STATUS: $MESSAGE" >&2; exit 1; }
    FORMAT_SEC[$format]=$(echo "$(now) - $start" | bc -l)
    echo "$format: ${FORMAT_SEC[$format]} s" >&2
done
declare -a C_SEC
for _ in 1 2 3 4 5; do
    job_id=$(start_job mp4)
    poll_job "$job_id" '^Frame [0-9]{2,}/'
    start=$(now)
    curl -sf -X POST "http://127.0.0.1:$PORT/cancel/$job_id" >/dev/null
    C_SEC+=("$(echo "$(now) - $start" | bc -l)")
done
stop_service

stats() {  # median min max
    printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {
        m = (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2
        printf "%.3f %.3f %.3f\n", m, v[1], v[NR] }'
}

read -r tm tmin tmax < <(stats "${T_SEC[@]}")
read -r rm rmin rmax < <(stats "${R_SEC[@]}")
read -r hm _ hmax < <(stats "${R_HWM[@]}")
read -r em _ emax < <(stats "${R_ENC[@]}")
read -r xm _ _ < <(stats "${T_RSS[@]}")
read -r tc tcmin tcmax < <(stats "${T_CPU[@]}")
read -r rc rcmin rcmax < <(stats "${R_CPU[@]}")
read -r cm cmin cmax < <(stats "${C_SEC[@]}")
read -r fm fmin fmax < <(stats "${F_SEC[@]}")
read -r fc _ _ < <(stats "${F_CPU[@]}")
echo
echo "runs: $RUNS, processors: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg)"
printf 'transcode            median %6.2f s  (min %.2f, max %.2f)  peak %d MiB\n' "$tm" "$tmin" "$tmax" "$(echo "$xm / 1024" | bc)"
printf 'render               median %6.2f s  (min %.2f, max %.2f)\n' "$rm" "$rmin" "$rmax"
printf 'render / transcode   %.2f wall (target at most 1.3)\n' "$(echo "$rm / $tm" | bc -l)"
printf 'free-chain floor     median %6.2f s  (min %.2f, max %.2f)  %.2f CPU s\n' "$fm" "$fmin" "$fmax" "$fc"
printf 'floor / transcode    %.2f wall (a render whose effect chain cost nothing)\n' "$(echo "$fm / $tm" | bc -l)"
printf 'CPU transcode        median %6.2f s  (min %.2f, max %.2f)\n' "$tc" "$tcmin" "$tcmax"
printf 'CPU render           median %6.2f s  (min %.2f, max %.2f)  (service and its encoders)\n' "$rc" "$rcmin" "$rcmax"
printf 'render / transcode   %.2f CPU\n' "$(echo "$rc / $tc" | bc -l)"
printf 'service peak RSS     median %d MiB  (max %d MiB; target at most 300)\n' \
    "$(echo "$hm / 1024" | bc)" "$(echo "$hmax / 1024" | bc)"
printf 'encoder peak RSS     median %d MiB  (max %d MiB)\n' "$(echo "$em / 1024" | bc)" "$(echo "$emax / 1024" | bc)"
for format in gif webm mov; do
    printf '%-20s %6.2f s\n' "render as $format" "${FORMAT_SEC[$format]}"
done
printf 'cancel answered in   median %.3f s  (min %.3f, max %.3f; target within 0.5)\n' "$cm" "$cmin" "$cmax"
