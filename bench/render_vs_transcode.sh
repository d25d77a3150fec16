#!/bin/bash
# Render through the real service against a plain ffmpeg transcode of the
# same clip, in the same run.
#
#   bench/render_vs_transcode.sh [build-dir] [runs]
#
# Makes a 10 s 1920x1080 30 fps clip with a sine track, then alternately
# (a) transcodes it with the encoder settings of the final encode and (b)
# renders it at the default settings through a fresh qm_test_server (upload,
# /process, /status polled every 50 ms until "complete"). Reports the median,
# minimum and maximum wall time of each, the ratio of the medians, the time the
# render spent before "Encoding for web...", and the peak resident memory
# (VmHWM) of the service process per render. The encoder child of the final
# encode is a process of its own and is not part of the service's figure; the
# transcode's own peak is shown for comparison.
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

CLIP="$WORK/clip.mp4"
echo "making a 10 s 1920x1080 30 fps clip with audio..." >&2
ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 \
    -f lavfi -i sine=frequency=440:sample_rate=48000 -t 10 \
    -c:v libx264 -preset veryfast -crf 20 -pix_fmt yuv420p -c:a aac "$CLIP"

now() { date +%s.%N; }
TICKS=$(getconf CLK_TCK)
# Processor seconds of a process and of the children it has waited for.
cpu_of() {
    sed 's/^.*) //' "/proc/$1/stat" | awk -v t="$TICKS" '{printf "%.2f\n", ($12 + $13 + $14 + $15) / t}'
}

transcode_once() {
    local out="$WORK/transcode.mp4" stats="$WORK/time.txt"
    /usr/bin/time -f "%e %M %U %S" -o "$stats" ffmpeg -nostdin -loglevel error -y -i "$CLIP" \
        -c:v libx264 -preset fast -crf 18 -pix_fmt yuv420p -c:a aac -b:a 192k "$out"
    awk '{printf "%s %s %.2f\n", $1, $2, $3 + $4}' "$stats"  # seconds, peak KiB, CPU seconds
}

render_once() {
    local dir="$WORK/service"
    rm -rf "$dir"; mkdir -p "$dir/uploads" "$dir/outputs" "$dir/home"
    HOME="$dir/home" "$SERVER" --port 0 --uploads "$dir/uploads" --outputs "$dir/outputs" \
        >"$dir/stdout" 2>"$dir/stderr" &
    SERVER_PID=$!
    local port=
    for _ in $(seq 200); do
        port=$(sed -n 's/^PORT //p' "$dir/stdout")
        [ -n "$port" ] && break
        sleep 0.05
    done
    [ -n "$port" ] || { echo "service did not start" >&2; cat "$dir/stderr" >&2; exit 1; }
    local base="http://127.0.0.1:$port"
    local upload_id job_id status message start frames_done end cpu_start frames_cpu=
    upload_id=$(curl -sf -F "video=@$CLIP;filename=clip.mp4" "$base/upload" | jq -r .upload_id)
    cpu_start=$(cpu_of "$SERVER_PID")
    start=$(now)
    job_id=$(curl -sf -H 'Content-Type: application/json' -d "{\"upload_id\":\"$upload_id\"}" \
        "$base/process" | jq -r .job_id)
    frames_done=
    # Polled without starting processes (bash's own sockets and time-outs),
    # so the measurement takes next to no processor time from the render.
    local pause body
    exec {pause}<> <(:)
    while :; do
        exec 3<>"/dev/tcp/127.0.0.1/$port"
        printf 'GET /status/%s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' "$job_id" >&3
        read -r -d '' body <&3 || true
        exec 3<&-
        [[ $body =~ \"status\":\ ?\"([a-z]+)\" ]] && status=${BASH_REMATCH[1]} || status=unknown
        [[ $body =~ \"message\":\ ?\"([^\"]*)\" ]] && message=${BASH_REMATCH[1]} || message=
        if [ -z "$frames_done" ] && [ "$message" = "Encoding for web..." ]; then
            frames_done=$(now); frames_cpu=$(cpu_of "$SERVER_PID")
        fi
        [ "$status" = processing ] || break
        read -r -t 0.05 -u "$pause" _ || true
    done
    exec {pause}<&-
    end=$(now)
    [ "$status" = complete ] || { echo "render ended with $status: $message" >&2; exit 1; }
    local hwm cpu_end
    cpu_end=$(cpu_of "$SERVER_PID")
    [ -n "$frames_done" ] || { frames_done=$end; frames_cpu=$cpu_end; }
    hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$SERVER_PID/status")
    kill "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true; SERVER_PID=
    echo "$(echo "$end - $start" | bc -l) $(echo "$frames_done - $start" | bc -l) $hwm" \
        "$(echo "$cpu_end - $cpu_start" | bc -l) $(echo "$frames_cpu - $cpu_start" | bc -l)"
}

declare -a T_SEC T_RSS T_CPU R_SEC R_FRAMES R_HWM R_CPU R_FCPU
transcode_run() { read -r s m c < <(transcode_once); T_SEC+=("$s"); T_RSS+=("$m"); T_CPU+=("$c"); }
render_run() {
    read -r s f h c fc < <(render_once)
    R_SEC+=("$s"); R_FRAMES+=("$f"); R_HWM+=("$h"); R_CPU+=("$c"); R_FCPU+=("$fc")
}
for i in $(seq "$RUNS"); do
    if [ $((i % 2)) -eq 1 ]; then transcode_run; render_run; else render_run; transcode_run; fi
    echo "run $i: transcode ${T_SEC[-1]} s (${T_CPU[-1]} s CPU), render ${R_SEC[-1]} s" \
         "(${R_CPU[-1]} s CPU; frames ${R_FRAMES[-1]} s, ${R_FCPU[-1]} s CPU), service peak ${R_HWM[-1]} KiB" >&2
done

stats() {  # median min max
    printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {
        m = (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2
        printf "%.2f %.2f %.2f\n", m, v[1], v[NR] }'
}

read -r tm tmin tmax < <(stats "${T_SEC[@]}")
read -r rm rmin rmax < <(stats "${R_SEC[@]}")
read -r fm fmin fmax < <(stats "${R_FRAMES[@]}")
read -r hm hmin hmax < <(stats "${R_HWM[@]}")
read -r xm _ _ < <(stats "${T_RSS[@]}")
read -r tc tcmin tcmax < <(stats "${T_CPU[@]}")
read -r rc rcmin rcmax < <(stats "${R_CPU[@]}")
read -r fc fcmin fcmax < <(stats "${R_FCPU[@]}")
echo
echo "runs: $RUNS, processors: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg)"
printf 'transcode            median %6.2f s  (min %.2f, max %.2f)  peak %d MiB\n' "$tm" "$tmin" "$tmax" "$(echo "$xm / 1024" | bc)"
printf 'render               median %6.2f s  (min %.2f, max %.2f)\n' "$rm" "$rmin" "$rmax"
printf '  frames (to encode) median %6.2f s  (min %.2f, max %.2f)\n' "$fm" "$fmin" "$fmax"
printf 'render / transcode   %.2f wall (target at most 2.5)\n' "$(echo "$rm / $tm" | bc -l)"
printf 'CPU transcode        median %6.2f s  (min %.2f, max %.2f)\n' "$tc" "$tcmin" "$tcmax"
printf 'CPU render           median %6.2f s  (min %.2f, max %.2f)\n' "$rc" "$rcmin" "$rcmax"
printf '  frames (to encode) median %6.2f s  (min %.2f, max %.2f)\n' "$fc" "$fcmin" "$fcmax"
printf 'render / transcode   %.2f CPU\n' "$(echo "$rc / $tc" | bc -l)"
printf 'service peak RSS     median %d MiB  (max %d MiB; target at most 400)\n' \
    "$(echo "$hm / 1024" | bc)" "$(echo "$hmax / 1024" | bc)"
