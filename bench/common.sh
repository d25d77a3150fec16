# The set-up the benchmark scripts share; sourced, not run:
#
#   . "$(dirname "$0")/common.sh"
#
# bench_work NAME         makes $WORK (a fresh temporary folder), removed at
#                         exit with the service and the sampler still running
# bench_clip PATH SIZE SECONDS [RATE] [audio|silent] [PRESET]
#                         a testsrc2 clip (H.264 CRF 20, yuv420p, the x264
#                         preset veryfast unless given) with a 440 Hz sine
#                         track unless silent
# bench_start_service SERVER [env argument ...]
#                         a fresh service (qm_test_server) on its own folders
#                         and a free port: sets SERVER_PID, PORT and BASE
# bench_upload CLIP       uploads the clip; sets UPLOAD_ID
# bench_stop_service
# bench_sample_memory PID FILE
#                         from now until bench_stop_sampling (or the process
#                         ends): every 100 ms one line of the process's
#                         resident KiB, then "pid:resident:peak" KiB of each
#                         of its children
# bench_stop_sampling
# bench_memory_summary FILE
#                         prints "largest-sum most-children-alive
#                         largest-child-peak sum-of-child-peaks" (KiB)
# bench_hwm PID           the process's peak resident KiB (VmHWM)
# bench_stats VALUE...    prints "median min max"
# bench_pause SECONDS     waits without starting a process
# bench_load              the load average (1, 5 and 15 minutes)

SERVER_PID=
SAMPLER_PID=
WORK=

bench_cleanup() {
    if [ -n "$SAMPLER_PID" ]; then kill "$SAMPLER_PID" 2>/dev/null || true; wait "$SAMPLER_PID" 2>/dev/null || true; fi
    if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
    if [ -n "$WORK" ]; then rm -rf "$WORK"; fi
}

bench_work() {
    WORK=$(mktemp -d "/tmp/qm-$1-XXXXXX")
    trap bench_cleanup EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    exec {BENCH_PAUSE}<> <(:)
}

bench_pause() { read -r -t "$1" -u "$BENCH_PAUSE" _ || true; }

bench_load() { cut -d' ' -f1-3 /proc/loadavg; }

bench_clip() {
    local path=$1 size=$2 seconds=$3 rate=${4:-30} audio=${5:-audio} preset=${6:-veryfast}
    local inputs=(-f lavfi -i "testsrc2=size=$size:rate=$rate") sound=()
    if [ "$audio" = audio ]; then
        inputs+=(-f lavfi -i sine=frequency=440:sample_rate=48000)
        sound=(-c:a aac)
    fi
    echo "making a $seconds s $size $rate fps clip ($audio)..." >&2
    ffmpeg -nostdin -loglevel error -y "${inputs[@]}" -t "$seconds" \
        -c:v libx264 -preset "$preset" -crf 20 -pix_fmt yuv420p "${sound[@]}" "$path"
}

bench_start_service() {
    local server=$1 dir="$WORK/service"
    shift
    rm -rf "$dir"
    mkdir -p "$dir/uploads" "$dir/outputs" "$dir/home"
    env "$@" HOME="$dir/home" "$server" --port 0 --uploads "$dir/uploads" --outputs "$dir/outputs" \
        >"$dir/stdout" 2>"$dir/stderr" &
    SERVER_PID=$!
    PORT=
    for _ in $(seq 200); do
        PORT=$(sed -n 's/^PORT //p' "$dir/stdout")
        [ -n "$PORT" ] && break
        bench_pause 0.05
    done
    [ -n "$PORT" ] || { echo "service did not start" >&2; cat "$dir/stderr" >&2; exit 1; }
    BASE="http://127.0.0.1:$PORT"
}

bench_upload() {
    UPLOAD_ID=$(curl -sf -F "video=@$1;filename=$(basename "$1")" "$BASE/upload" | jq -r .upload_id)
}

bench_stop_service() {
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
    SERVER_PID=
}

# A field of /proc/PID/status in KiB, read without starting a process.
bench_status_kib() {
    local key value _
    while read -r key value _; do
        [ "$key" = "$2:" ] && { echo "$value"; return; }
    done 2>/dev/null <"/proc/$1/status"
    echo 0
}

bench_hwm() { bench_status_kib "$1" VmHWM; }

bench_sample_memory() {
    local pid=$1 out=$2
    : >"$out"
    (
        local line child children
        while kill -0 "$pid" 2>/dev/null; do
            line=$(bench_status_kib "$pid" VmRSS)
            children=$(cat /proc/"$pid"/task/*/children 2>/dev/null || true)
            for child in $children; do
                line+=" $child:$(bench_status_kib "$child" VmRSS):$(bench_status_kib "$child" VmHWM)"
            done
            echo "$line" >>"$out"
            bench_pause 0.1
        done
    ) &
    SAMPLER_PID=$!
}

bench_stop_sampling() {
    if [ -n "$SAMPLER_PID" ]; then kill "$SAMPLER_PID" 2>/dev/null || true; wait "$SAMPLER_PID" 2>/dev/null || true; fi
    SAMPLER_PID=
}

bench_memory_summary() {
    awk '{
        sum = $1; alive = NF - 1
        for (i = 2; i <= NF; i++) { split($i, f, ":"); sum += f[2]; if (f[3] > hwm[f[1]]) hwm[f[1]] = f[3] }
        if (sum > peak) peak = sum
        if (alive > most) most = alive
    } END {
        for (p in hwm) { if (hwm[p] > top) top = hwm[p]; total += hwm[p] }
        printf "%d %d %d %d\n", peak, most, top, total
    }' "$1"
}

bench_stats() {
    printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {
        m = (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2
        printf "%.3f %.3f %.3f\n", m, v[1], v[NR] }'
}
