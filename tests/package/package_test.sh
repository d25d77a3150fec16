#!/usr/bin/env bash
# The Debian package, made by CPack from the build folder into a temporary
# folder and unpacked there (never installed): its name, its dependencies,
# its files, lintian's verdict (no errors), and the unpacked service, run as
# installed: it serves the page, its modules and the headings' face of its
# own prefix, processes a preview of an uploaded clip and keeps its files in
# the user's data folder.
#
# Usage: package_test.sh CPACK BUILD_DIR VERSION [--desktop] [--plugin]
#   --desktop  the build has the desktop program
#   --plugin   the build has the frei0r plugin and its Kdenlive description
# Exits 77 (skipped) when a tool is missing or port 5050 is taken.
set -euo pipefail

cpack=$1 build=$2 version=$3
shift 3
desktop=false plugin=false
for flag in "$@"; do
    case "$flag" in
        --desktop) desktop=true ;;
        --plugin) plugin=true ;;
        *) echo "unknown flag $flag" >&2; exit 2 ;;
    esac
done

for tool in dpkg-deb dpkg-shlibdeps lintian ffmpeg ffprobe file; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIP: $tool is not installed"
        exit 77
    fi
done
if (exec 3<>/dev/tcp/127.0.0.1/5050) 2>/dev/null; then
    echo "SKIP: port 5050 is in use by another program"
    exit 77
fi

work=$(mktemp -d)
server_pid=
# Whether the process has not ended (an ended child stays a zombie until
# it is waited for).
running() {
    [ -e "/proc/$1/stat" ] && [ "$(cut -d' ' -f3 "/proc/$1/stat")" != Z ]
}
cleanup() {
    if [ -n "$server_pid" ]; then
        kill -KILL "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# http METHOD PATH OUT [BODY CONTENT_TYPE]: one request to the service on
# port 5050 over a connection of its own; prints the reply's status and
# writes its body to OUT. Fails when the service cannot be reached.
http() {
    local method=$1 path=$2 out=$3 body=${4:-} type=${5:-} line status
    { exec 3<>/dev/tcp/127.0.0.1/5050; } 2>/dev/null || return 1
    {
        printf '%s %s HTTP/1.1\r\nHost: 127.0.0.1:5050\r\nConnection: close\r\n' "$method" "$path"
        if [ -n "$body" ]; then
            printf 'Content-Type: %s\r\nContent-Length: %s\r\n' "$type" "$(stat -c %s "$body")"
        fi
        printf '\r\n'
        if [ -n "$body" ]; then cat "$body"; fi
    } >&3
    # The head line by line (read takes one byte at a time from a socket),
    # then the rest, up to the close, is the body.
    IFS= read -r line <&3 || line=
    status=$(cut -s -d' ' -f2 <<<"$line")
    while IFS= read -r line <&3 && [ -n "${line%$'\r'}" ]; do :; done
    cat <&3 >"$out"
    exec 3<&-
    echo "${status:-none}"
}

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# --- The package
if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    # CPack first brings the build up to date (its preinstall target).
    find "$work/pkg" -name PreinstallOutput.log -exec tail -n 30 {} \;
    echo "FAIL: cpack did not make the package"
    exit 1
fi
deb=$work/pkg/quivermark_${version}_$(dpkg --print-architecture).deb
if [ ! -f "$deb" ]; then
    ls "$work/pkg"
    echo "FAIL: no $(basename "$deb")"
    exit 1
fi

# Dependencies: those of the programs' libraries (dpkg-shlibdeps), the font
# package the face links into, and the encoder recommended.
depends=$(dpkg-deb -f "$deb" Depends)
for package in fonts-ebgaramond libc6; do
    [[ ", $depends," == *", $package"[\ ,]* ]] || fail "Depends lacks $package: $depends"
done
[[ ", $(dpkg-deb -f "$deb" Recommends)," == *", ffmpeg,"* ]] || fail "Recommends lacks ffmpeg"

# The files: the type, path and link target of each, as listed.
dpkg-deb -c "$deb" | awk '{ path = $6; sub(/^\.\//, "", path); print substr($1, 1, 1), path, $8 }' \
    >"$work/files.txt"
expect() {  # expect TYPE PATH [LINK TARGET]: TYPE is - (file) or l (link)
    local line
    line=$(awk -v p="$2" '$2 == p' "$work/files.txt")
    if [ -z "$line" ]; then
        fail "the package has no $2"
    elif [ "${line%% *}" != "$1" ]; then
        fail "$2 is not of type $1: $line"
    elif [ -n "${3:-}" ] && [ "${line##* }" != "$3" ]; then
        fail "$2 does not link to $3: $line"
    fi
}
expect - usr/bin/quivermark-server
expect - usr/bin/quivermark-render
expect - usr/share/quivermark/index.html
expect - usr/share/quivermark/js/main.js
expect - usr/share/quivermark/js/controls.js
expect l usr/share/quivermark/fonts/EBGaramond12-Bold.otf \
    ../../fonts/opentype/ebgaramond/EBGaramond12-Bold.otf
expect - usr/share/man/man1/quivermark-server.1.gz
expect - usr/share/man/man1/quivermark-render.1.gz
expect - usr/share/doc/quivermark/copyright
expect - usr/share/doc/quivermark/changelog.gz
if $desktop; then
    expect - usr/bin/quivermark
    expect - usr/share/man/man1/quivermark.1.gz
    expect - usr/share/applications/quivermark.desktop
    expect - usr/share/icons/hicolor/scalable/apps/quivermark.svg
fi
if $plugin; then
    expect - usr/lib/frei0r-1/quivermark.so
    expect - usr/share/kdenlive/effects/quivermark.xml
fi

root=$work/root
dpkg-deb -x "$deb" "$root"
for file in index.html js/controls.js; do
    cmp -s "$root/usr/share/quivermark/$file" "$build/web/$file" ||
        fail "the installed $file is not the one the build made"
done
# quivermark-render's manual page is made from its --help.
render_page=$(zcat "$root/usr/share/man/man1/quivermark-render.1.gz")
[[ "$render_page" == *'\-\-preset'* ]] || fail "quivermark-render's manual page lacks its options"

# --- lintian: warnings are reported, errors fail.
lintian_status=0
lintian "$deb" >"$work/lintian.txt" 2>&1 || lintian_status=$?
grep -v '^running with root privileges is not recommended!$' "$work/lintian.txt" || true
if grep -q '^E: ' "$work/lintian.txt" || [ "$lintian_status" -ne 0 ]; then
    fail "lintian reports errors (status $lintian_status)"
fi

# --- The unpacked service, as installed. Its prefix is the unpacked usr/; the
# page and a module are marked so that the compiled ones cannot pass for
# them, and the face's link resolves within the unpacked tree to a stand-in
# for fonts-ebgaramond.
echo '<!-- the unpacked copy -->' >>"$root/usr/share/quivermark/index.html"
echo '// the unpacked copy' >>"$root/usr/share/quivermark/js/main.js"
mkdir -p "$root/usr/share/fonts/opentype/ebgaramond"
echo 'stand-in face of the unpacked tree' >"$root/usr/share/fonts/opentype/ebgaramond/EBGaramond12-Bold.otf"
mkdir -p "$work/home"
HOME=$work/home XDG_DATA_HOME=$work/home/data "$root/usr/bin/quivermark-server" \
    >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
status=
for _ in $(seq 100); do
    status=$(http GET / "$work/index.html") && break
    running "$server_pid" || break
    sleep 0.1
done
[ "$status" = 200 ] && cmp -s "$work/index.html" "$root/usr/share/quivermark/index.html" ||
    fail "/ is not the installed page (status ${status:-none})"
status=$(http GET /js/main.js "$work/main.js") || true
[ "$status" = 200 ] && cmp -s "$work/main.js" "$root/usr/share/quivermark/js/main.js" ||
    fail "/js/main.js is not the installed module (status $status)"
status=$(http GET /fonts/EBGaramond12-Bold.otf "$work/face.otf") || true
[ "$status" = 200 ] &&
    cmp -s "$work/face.otf" "$root/usr/share/fonts/opentype/ebgaramond/EBGaramond12-Bold.otf" ||
    fail "the face served is not the one linked from share/quivermark/fonts (status $status)"

ffmpeg -v error -f lavfi -i testsrc=size=160x120:rate=10 -t 1 -pix_fmt yuv420p "$work/clip.mp4"
boundary=quivermark-package-test
{
    printf -- '--%s\r\nContent-Disposition: form-data; name="video"; filename="clip.mp4"\r\n' "$boundary"
    printf 'Content-Type: video/mp4\r\n\r\n'
    cat "$work/clip.mp4"
    printf '\r\n--%s--\r\n' "$boundary"
} >"$work/upload.body"
status=$(http POST /upload "$work/upload.json" "$work/upload.body" \
         "multipart/form-data; boundary=$boundary") || true
upload=$(cat "$work/upload.json" 2>/dev/null || true)
upload_id=$(sed -nE 's/.*"upload_id":"([^"]+)".*/\1/p' <<<"$upload")
if [ "$status" != 200 ] || [ -z "$upload_id" ]; then
    fail "the upload was not stored (status $status): $upload"
else
    status=$(http GET "/preview?upload_id=$upload_id&frame=0" "$work/preview.json") || true
    preview=$(cat "$work/preview.json" 2>/dev/null || true)
    sed -nE 's/.*"effect":"([^"]*)".*/\1/p' <<<"$preview" | base64 -d >"$work/effect.jpg" 2>/dev/null || true
    size=$(ffprobe -v error -show_entries stream=width,height -of csv=p=0 "$work/effect.jpg" || true)
    [ "$status" = 200 ] && [ "$size" = "160,120" ] ||
        fail "the preview is not a processed 160x120 frame (status $status): ${preview:0:200}"
    ls "$work/home/data/Quivermark/uploads/$upload_id"_* >/dev/null 2>&1 ||
        fail "the upload is not in the user's data folder"
fi
for folder in uploads outputs; do
    [ ! -e "$root/usr/bin/$folder" ] || fail "the service made $folder/ beside the program"
    [ -d "$work/home/data/Quivermark/$folder" ] || fail "no $folder/ in the user's data folder"
done

kill -TERM "$server_pid"
status=
for _ in $(seq 100); do
    if ! running "$server_pid"; then
        status=0
        wait "$server_pid" || status=$?
        break
    fi
    sleep 0.1
done
if [ -z "$status" ]; then
    fail "the service did not end on SIGTERM"
else
    server_pid=
    [ "$status" -eq 0 ] || fail "the service ended with status $status on SIGTERM"
fi
if [ "$failures" -ne 0 ]; then
    echo "--- service output"
    cat "$work/server.out" "$work/server.err"
    exit 1
fi
echo "package: $(basename "$deb") made, checked and served from its unpacked files"
