#!/bin/bash
# quivermark-render against a plain ffmpeg transcode of the same clip and
# against the floor under the render, in the same run, at 1080p and at 4K.
#
#   bench/render_vs_transcode.sh [build-dir] [runs]
#   bench/on_processors.sh 2 bench/render_vs_transcode.sh [build-dir] [runs]
#
# For a 10 s 1920x1080 clip and a 5 s 3840x2160 one (30 fps, a sine track),
# `runs` times (default 4) in turn, the order changing from run to run:
#  (a) transcode: ffmpeg with the final encode's settings (libx264 preset
#      fast, CRF 18, yuv420p, AAC 192k, faststart);
#  (b) render: quivermark-render with the default settings (MP4);
#  (c) floor: the render's own output decoded and piped raw into the final
#      encoder the way the render pipes its frames (4:2:0), with the
#      source's audio: the render's path with an effect chain that costs
#      nothing;
#  (d) old floor: the same with BGR frames through the pipe, as renders
#      streamed them before the conversion to 4:2:0 moved to our side.
# Each is a whole process (children included): wall time and processor
# time (user + system). Reports medians (min, max), the ratios of the
# medians to the transcode, the render's peak resident memory (VmHWM) and
# its largest child's (the encoder), and the load average at the start and
# the end. QM_BENCH_SIZES changes the clips ("WxH:seconds ...").
#
# Then, unless QM_BENCH_SERVICE=0, through a fresh qm_test_server at the
# first size: one render's time and the service's peak, one render in each
# other output format, and how long /cancel takes to answer while frames
# stream (the answer comes once the job, its threads and its encoder have
# stopped and its files are gone).
set -euo pipefail
. "$(dirname "$0")/common.sh"

BUILD=${1:-$(cd "$(dirname "$0")/.." && pwd)/build}
RUNS=${2:-4}
SIZES=${QM_BENCH_SIZES:-1920x1080:10 3840x2160:5}
RATE=30
RENDER="$BUILD/cli/quivermark-render"
SERVER="$BUILD/tests/qm_test_server"
[ -x "$RENDER" ] || { echo "no renderer at $RENDER (build target quivermark-render)" >&2; exit 1; }

bench_work bench
LOAD_START=$(bench_load)
FINAL_VIDEO=(-c:v libx264 -preset fast -crf 18 -pix_fmt yuv420p)
FINAL_AUDIO=(-c:a aac -b:a 192k)

# Runs a command; prints "wall cpu" in seconds.
timed() {
    /usr/bin/time -f "%e %U %S" -o "$WORK/time" "$@"
    awk '{printf "%s %.2f\n", $1, $2 + $3}' "$WORK/time"
}

transcode_once() {
    timed ffmpeg -nostdin -loglevel error -y -i "$CLIP" "${FINAL_VIDEO[@]}" "${FINAL_AUDIO[@]}" \
        -movflags +faststart "$WORK/transcode.mp4"
}

# Prints "wall cpu render-peak-KiB encoder-peak-KiB".
render_once() {
    local time_pid render_pid= self=0 child=0 hwm c
    /usr/bin/time -f "%e %U %S" -o "$WORK/time" "$RENDER" "$CLIP" -o "$WORK/render.mp4" --quiet &
    time_pid=$!
    while kill -0 "$time_pid" 2>/dev/null; do
        [ -z "$render_pid" ] && render_pid=$(echo $(cat /proc/"$time_pid"/task/*/children 2>/dev/null || true))
        if [ -n "$render_pid" ]; then
            hwm=$(bench_hwm "$render_pid")
            [ "$hwm" -gt "$self" ] && self=$hwm
            for c in $(cat /proc/"$render_pid"/task/*/children 2>/dev/null || true); do
                hwm=$(bench_hwm "$c")
                [ "$hwm" -gt "$child" ] && child=$hwm
            done
        fi
        bench_pause 0.05
    done
    wait "$time_pid"
    [ -f "$RENDERED" ] || cp "$WORK/render.mp4" "$RENDERED"
    awk -v s="$self" -v c="$child" '{printf "%s %.2f %d %d\n", $1, $2 + $3, s, c}' "$WORK/time"
}

# Decoder and encoder side by side as in a render; the time counts both.
floor_once() {  # pixel format of the pipe
    timed bash -c '
        ffmpeg -nostdin -loglevel error -i "$1" -f rawvideo -pix_fmt "$5" - |
        ffmpeg -nostdin -loglevel error -y -f rawvideo -pix_fmt "$5" -s "$3" -r "$4" -i - \
            -i "$6" -map 0:v:0 -map 1:a:0 "${@:7}" -shortest -movflags +faststart "$2"' \
        _ "$RENDERED" "$WORK/floor.mp4" "$SIZE" "$RATE" "$1" "$CLIP" "${FINAL_VIDEO[@]}" "${FINAL_AUDIO[@]}"
}

ratio() { echo "$1 / $2" | bc -l; }

REPORT="$WORK/report.txt"
: >"$REPORT"
for entry in $SIZES; do
    SIZE=${entry%%:*}
    LENGTH=${entry#*:}
    CLIP="$WORK/clip.mp4"
    RENDERED="$WORK/rendered.mp4"
    rm -f "$RENDERED"
    bench_clip "$CLIP" "$SIZE" "$LENGTH" "$RATE"
    declare -a T_S=() T_C=() R_S=() R_C=() R_H=() R_E=() F_S=() F_C=() O_S=() O_C=()
    for i in $(seq "$RUNS"); do
        # Each run starts one step later, so that no step always follows
        # the same one; the floors need the render's file, so the first run
        # renders first.
        order=(transcode render floor old)
        shift_by=$(( (i - 1) % 4 ))
        order=("${order[@]:shift_by}" "${order[@]:0:shift_by}")
        [ "$i" -eq 1 ] && order=(render transcode floor old)
        for step in "${order[@]}"; do
            case $step in
                transcode) read -r s c < <(transcode_once); T_S+=("$s"); T_C+=("$c") ;;
                render) read -r s c h e < <(render_once); R_S+=("$s"); R_C+=("$c"); R_H+=("$h"); R_E+=("$e") ;;
                floor) read -r s c < <(floor_once yuv420p); F_S+=("$s"); F_C+=("$c") ;;
                old) read -r s c < <(floor_once bgr24); O_S+=("$s"); O_C+=("$c") ;;
            esac
        done
        echo "$SIZE run $i: transcode ${T_S[-1]} s (${T_C[-1]} s CPU), render ${R_S[-1]} s" \
             "(${R_C[-1]} s CPU), floor ${F_S[-1]} s (${F_C[-1]} s CPU), old floor ${O_S[-1]} s" \
             "(${O_C[-1]} s CPU), load $(bench_load)" >&2
    done
    read -r tm tmin tmax < <(bench_stats "${T_S[@]}")
    read -r rm rmin rmax < <(bench_stats "${R_S[@]}")
    read -r fm fmin fmax < <(bench_stats "${F_S[@]}")
    read -r om omin omax < <(bench_stats "${O_S[@]}")
    read -r tc tcmin tcmax < <(bench_stats "${T_C[@]}")
    read -r rc rcmin rcmax < <(bench_stats "${R_C[@]}")
    read -r fc fcmin fcmax < <(bench_stats "${F_C[@]}")
    read -r oc ocmin ocmax < <(bench_stats "${O_C[@]}")
    read -r hm _ hmax < <(bench_stats "${R_H[@]}")
    read -r em _ emax < <(bench_stats "${R_E[@]}")
    {
        echo "clip $SIZE, $LENGTH s at $RATE fps, $RUNS runs"
        printf '  %-11s wall %6.2f s (%.2f to %.2f)  CPU %6.2f s (%.2f to %.2f)\n' \
            transcode "$tm" "$tmin" "$tmax" "$tc" "$tcmin" "$tcmax" \
            render "$rm" "$rmin" "$rmax" "$rc" "$rcmin" "$rcmax" \
            floor "$fm" "$fmin" "$fmax" "$fc" "$fcmin" "$fcmax" \
            "old floor" "$om" "$omin" "$omax" "$oc" "$ocmin" "$ocmax"
        printf '  render / transcode  %.2f wall, %.2f CPU\n' "$(ratio "$rm" "$tm")" "$(ratio "$rc" "$tc")"
        printf '  floor / transcode   %.2f wall, %.2f CPU (old floor %.2f wall, %.2f CPU)\n' \
            "$(ratio "$fm" "$tm")" "$(ratio "$fc" "$tc")" "$(ratio "$om" "$tm")" "$(ratio "$oc" "$tc")"
        printf '  render peak %d MiB (max %d), its encoder %d MiB (max %d)\n' \
            "$((${hm%.*} / 1024))" "$((${hmax%.*} / 1024))" "$((${em%.*} / 1024))" "$((${emax%.*} / 1024))"
    } >>"$REPORT"
done

if [ "${QM_BENCH_SERVICE:-1}" != 0 ]; then
    [ -x "$SERVER" ] || { echo "no test server at $SERVER (build target qm_test_server)" >&2; exit 1; }
    entry=${SIZES%% *}
    SIZE=${entry%%:*}
    bench_clip "$WORK/clip.mp4" "$SIZE" "${entry#*:}" "$RATE"
    bench_start_service "$SERVER"
    bench_upload "$WORK/clip.mp4"
    start_job() {  # format
        curl -sf -H 'Content-Type: application/json' \
            -d "{\"upload_id\":\"$UPLOAD_ID\",\"format\":\"$1\"}" "$BASE/process" | jq -r .job_id
    }
    # Polled through bash's own connection (no process started, so the
    # polling takes next to no processor time from the render). Returns when
    # the job leaves "processing", or as soon as the message matches $2.
    poll_job() {
        local body
        while :; do
            exec 3<>"/dev/tcp/127.0.0.1/$PORT"
            printf 'GET /status/%s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' "$1" >&3
            read -r -d '' body <&3 || true
            exec 3<&-
            [[ $body =~ \"status\":\ ?\"([a-z]+)\" ]] && STATUS=${BASH_REMATCH[1]} || STATUS=unknown
            [[ $body =~ \"message\":\ ?\"([^\"]*)\" ]] && MESSAGE=${BASH_REMATCH[1]} || MESSAGE=
            [ -n "${2:-}" ] && [[ $MESSAGE =~ $2 ]] && break
            [ "$STATUS" = processing ] || break
            bench_pause 0.05
        done
    }
    declare -A FORMAT_SEC
    for format in mp4 gif webm mov; do
        start=$(date +%s.%N)
        poll_job "$(start_job "$format")"
        [ "$STATUS" = complete ] || { echo "$format render ended with $STATUS: $MESSAGE" >&2; exit 1; }
        FORMAT_SEC[$format]=$(echo "$(date +%s.%N) - $start" | bc -l)
        [ "$format" = mp4 ] && SERVICE_HWM=$(bench_hwm "$SERVER_PID")
    done
    declare -a C_SEC=()
    for _ in 1 2 3 4 5; do
        job_id=$(start_job mp4)
        poll_job "$job_id" '^Frame [0-9]{2,}/'
        start=$(date +%s.%N)
        curl -sf -X POST "$BASE/cancel/$job_id" >/dev/null
        C_SEC+=("$(echo "$(date +%s.%N) - $start" | bc -l)")
    done
    bench_stop_service
    read -r cm cmin cmax < <(bench_stats "${C_SEC[@]}")
    {
        echo "through the service, $SIZE"
        printf '  render as %-5s %6.2f s\n' mp4 "${FORMAT_SEC[mp4]}" gif "${FORMAT_SEC[gif]}" \
            webm "${FORMAT_SEC[webm]}" mov "${FORMAT_SEC[mov]}"
        printf '  service peak after the MP4 render %d MiB\n' "$((SERVICE_HWM / 1024))"
        printf '  cancel answered in median %.3f s (min %.3f, max %.3f; target within 0.5)\n' "$cm" "$cmin" "$cmax"
    } >>"$REPORT"
fi

echo
echo "processors: $(nproc), load: $LOAD_START at the start, $(bench_load) at the end"
cat "$REPORT"
