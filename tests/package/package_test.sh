#!/usr/bin/env bash
# The Debian packages, made by one CPack run from the build folder into a
# temporary folder, each unpacked there by itself (never installed): their
# names, dependencies (their own, and none of a window toolkit in the two
# headless ones), files and maintainer scripts (none), lintian's verdict
# with --pedantic and info tags (no tag at all: those that stay are
# overridden with their reasons), the manual pages, and the unpacked
# programs, run as installed: the renderer renders, the service serves the
# page, its modules and the headings' face of its own prefix, processes a
# preview of an uploaded clip and keeps its files in the user's data folder,
# the plugin runs inside ffmpeg, and the desktop program tells its version
# without a display.
#
# Usage: package_test.sh CPACK BUILD_DIR VERSION [--desktop] [--plugin]
#   --desktop  the build has the desktop program
#   --plugin   the build has the frei0r plugin and its Kdenlive description
# Exits 77 (skipped) when a tool is missing.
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

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# --- The packages
if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    # CPack first brings the build up to date (its preinstall target).
    find "$work/pkg" -name PreinstallOutput.log -exec tail -n 30 {} \;
    echo "FAIL: cpack did not make the packages"
    exit 1
fi
arch=$(dpkg --print-architecture)
packages=(quivermark-tools)
$desktop && packages+=(quivermark)
$plugin && packages+=(quivermark-frei0r)
for package in "${packages[@]}"; do
    if [ ! -f "$work/pkg/${package}_${version}_${arch}.deb" ]; then
        ls "$work/pkg"
        echo "FAIL: no ${package}_${version}_${arch}.deb"
        exit 1
    fi
done
made=$(cd "$work/pkg" && ls -- *.deb | sort | tr '\n' ' ')
expected=$(for p in "${packages[@]}"; do echo "${p}_${version}_${arch}.deb"; done | sort | tr '\n' ' ')
[ "$made" = "$expected" ] || fail "cpack made $made, not $expected"
deb() { echo "$work/pkg/$1_${version}_${arch}.deb"; }

# --- Dependencies. The names a Depends field lists, one a line, without
# versions (each alternative of a choice counts).
names_of() {
    tr ',|' '\n\n' <<<"$1" | sed -E 's/\(.*\)//; s/^ +//; s/ +$//' | grep -v '^$' || true
}
has() {  # has FIELD NAME
    names_of "$1" | grep -qx -- "$2"
}
# Window toolkits: what the headless packages must never pull in (GTK with
# its GDK, WebKitGTK, wxWidgets).
toolkit='^(libgtk|libwebkit|libjavascriptcoregtk|libwx)'
# Everything a set of packages pulls in, as far as this machine's package
# lists know (empty when they know nothing).
closure() {
    apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
        --no-replaces --no-enhances "$@" 2>/dev/null |
        sed -nE 's/^ *(Pre)?Depends: <?([^ >]+)>?$/\2/p' | sort -u
}
declare -A depends
for package in "${packages[@]}"; do
    depends[$package]=$(dpkg-deb -f "$(deb "$package")" Depends)
    for name in libc6 libstdc++6; do
        has "${depends[$package]}" "$name" || fail "$package: Depends lacks $name: ${depends[$package]}"
    done
done
has "${depends[quivermark-tools]}" fonts-ebgaramond ||
    fail "quivermark-tools: Depends lacks fonts-ebgaramond"
has "${depends[quivermark-tools]}" libopencv-videoio406 ||
    fail "quivermark-tools: Depends lacks the video library: ${depends[quivermark-tools]}"
has "$(dpkg-deb -f "$(deb quivermark-tools)" Recommends)" ffmpeg ||
    fail "quivermark-tools: Recommends lacks ffmpeg"
headless=(quivermark-tools)
$plugin && headless+=(quivermark-frei0r)
know_packages=false
apt-cache show libc6 >/dev/null 2>&1 && know_packages=true
for package in "${headless[@]}"; do
    if names_of "${depends[$package]}" | grep -E "$toolkit|^quivermark"; then
        fail "$package depends on a window toolkit or another of the packages"
    fi
    if $know_packages; then
        # shellcheck disable=SC2046
        pulled=$(closure $(names_of "${depends[$package]}") | grep -E "$toolkit" || true)
        [ -z "$pulled" ] || fail "$package pulls in a window toolkit: $(echo $pulled)"
    fi
done
$know_packages || echo "note: the package lists know no packages; what the dependencies pull in is not checked"
if $plugin; then
    has "${depends[quivermark-frei0r]}" libopencv-imgproc406 ||
        fail "quivermark-frei0r: Depends lacks the image library: ${depends[quivermark-frei0r]}"
fi
if $desktop; then
    has "${depends[quivermark]}" "quivermark-tools" &&
        [[ "${depends[quivermark]}" == *"quivermark-tools (= $version)"* ]] ||
        fail "quivermark: Depends lacks quivermark-tools (= $version): ${depends[quivermark]}"
    has "${depends[quivermark]}" libwxgtk-webview3.2-1 ||
        fail "quivermark: Depends lacks the web view: ${depends[quivermark]}"
fi

# --- Files: the type, path and link target of each, as listed; no
# maintainer scripts.
for package in "${packages[@]}"; do
    dpkg-deb -c "$(deb "$package")" |
        awk '{ path = $6; sub(/^\.\//, "", path); print substr($1, 1, 1), path, $8 }' \
            >"$work/$package.files"
    scripts=$(dpkg-deb --ctrl-tarfile "$(deb "$package")" | tar -t | sed 's|^\./||' |
                  grep -vxE 'control|md5sums|' || true)
    [ -z "$scripts" ] || fail "$package has maintainer scripts or other control files: $scripts"
done
expect() {  # expect PACKAGE TYPE PATH [LINK TARGET]: TYPE is - (file) or l (link)
    local line
    line=$(awk -v p="$3" '$2 == p' "$work/$1.files")
    if [ -z "$line" ]; then
        fail "$1 has no $3"
    elif [ "${line%% *}" != "$2" ]; then
        fail "$1: $3 is not of type $2: $line"
    elif [ -n "${4:-}" ] && [ "${line##* }" != "$4" ]; then
        fail "$1: $3 does not link to $4: $line"
    fi
}
expect quivermark-tools - usr/bin/quivermark-server
expect quivermark-tools - usr/bin/quivermark-render
expect quivermark-tools - usr/share/quivermark/index.html
expect quivermark-tools - usr/share/quivermark/js/main.js
expect quivermark-tools - usr/share/quivermark/js/controls.js
expect quivermark-tools l usr/share/quivermark/fonts/EBGaramond12-Bold.otf \
    ../../fonts/opentype/ebgaramond/EBGaramond12-Bold.otf
expect quivermark-tools - usr/share/man/man1/quivermark-server.1.gz
expect quivermark-tools - usr/share/man/man1/quivermark-render.1.gz
if $desktop; then
    expect quivermark - usr/bin/quivermark
    expect quivermark - usr/share/man/man1/quivermark.1.gz
    expect quivermark - usr/share/applications/quivermark.desktop
    expect quivermark - usr/share/icons/hicolor/scalable/apps/quivermark.svg
fi
if $plugin; then
    expect quivermark-frei0r - usr/lib/frei0r-1/quivermark.so
    expect quivermark-frei0r - usr/share/kdenlive/effects/quivermark.xml
fi
for package in "${packages[@]}"; do
    expect "$package" - "usr/share/doc/$package/copyright"
    expect "$package" - "usr/share/doc/$package/changelog.gz"
    # No file is in two packages.
    for other in "${packages[@]}"; do
        [ "$other" != "$package" ] || continue
        shared=$(comm -12 <(awk '$1 != "d" { print $2 }' "$work/$package.files" | sort) \
                          <(awk '$1 != "d" { print $2 }' "$work/$other.files" | sort))
        [ -z "$shared" ] || fail "$package and $other both hold $shared"
    done
done

# --- lintian, as pedantic as it gets short of experimental tags: no tag at
# all, since every tag that stays is overridden with its reason.
for package in "${packages[@]}"; do
    lintian_status=0
    lintian --pedantic -I "$(deb "$package")" >"$work/lintian.txt" 2>&1 || lintian_status=$?
    tags=$(grep -v '^running with root privileges is not recommended!$' "$work/lintian.txt" || true)
    if [ -n "$tags" ] || [ "$lintian_status" -ne 0 ]; then
        echo "$tags"
        fail "lintian reports on $package (status $lintian_status)"
    fi
done

# --- Each package unpacked by itself.
for package in "${packages[@]}"; do
    dpkg-deb -x "$(deb "$package")" "$work/root-$package"
done
tools=$work/root-quivermark-tools
for file in index.html js/controls.js; do
    cmp -s "$tools/usr/share/quivermark/$file" "$build/web/$file" ||
        fail "the installed $file is not the one the build made"
done

# quivermark-render's manual page, made from its --help: its sections are
# sections, and a setting's choices a list indented under the setting.
render_page=$(zcat "$tools/usr/share/man/man1/quivermark-render.1.gz")
for section in NAME SYNOPSIS DESCRIPTION OPTIONS OUTPUT PRESETS FRAMES THREADS '"EXIT STATUS"'; do
    grep -qx "\.SH $section" <<<"$render_page" || fail "quivermark-render.1 has no section $section"
done
[[ "$render_page" == *'\-\-preset'* ]] || fail "quivermark-render's manual page lacks its options"
# The noise types: the option, then .RS, then one tagged paragraph per type.
noise=$(awk '/^\\fB\\-\\-noise_type\\fR/ { on = 1 } on && /^\.RE$/ { exit } on' <<<"$render_page")
grep -qx '\.RS' <<<"$noise" || fail "the noise types are not a list under --noise_type: $noise"
for type in grain_fine static scanlines; do
    grep -A1 -xE '\.TP( [0-9]+)?' <<<"$noise" | grep -qx "$type" || fail "the noise type $type is no entry of its own"
done
exit_status=$(awk '/^\.SH "EXIT STATUS"/ { on = 1; next } on && /^\.SH/ { exit } on' <<<"$render_page")
[ "$(grep -A1 -x '\.TP' <<<"$exit_status" | grep -cxE '0|1|2|130, 143')" -eq 4 ] ||
    fail "the exit statuses are not a list: $exit_status"

# The unpacked renderer: a clip rendered with the installed programs alone.
ffmpeg -v error -f lavfi -i testsrc=size=160x120:rate=10 -t 1 -pix_fmt yuv420p "$work/clip.mp4"
"$tools/usr/bin/quivermark-render" "$work/clip.mp4" -o "$work/rendered.mp4" --shift 4 -q \
    >"$work/render.out" 2>&1 || fail "the unpacked renderer failed: $(cat "$work/render.out")"
frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
             -of csv=p=0 "$work/rendered.mp4" 2>/dev/null || true)
[ "$frames" = 10 ] || fail "the unpacked renderer's output has ${frames:-no} frames, not 10"

# The unpacked plugin, run by ffmpeg from the unpacked tree.
if $plugin; then
    FREI0R_PATH=$work/root-quivermark-frei0r/usr/lib/frei0r-1 ffmpeg -v error -i "$work/clip.mp4" \
        -vf frei0r=filter_name=quivermark -f null - >"$work/plugin.out" 2>&1 ||
        fail "ffmpeg cannot run the unpacked plugin: $(cat "$work/plugin.out")"
fi

# The unpacked desktop program tells its version without a display.
if $desktop; then
    shown=$(env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" \
                "$work/root-quivermark/usr/bin/quivermark" --version 2>&1) || true
    [ "$shown" = "quivermark $version" ] || fail "quivermark --version shows: $shown"
fi

# --- The unpacked service, as installed, on a loopback port of its own. Its
# prefix is the unpacked usr/; the page and a module are marked so that the
# compiled ones cannot pass for them, and the face's link resolves within the
# unpacked tree to a stand-in for fonts-ebgaramond.
echo '<!-- the unpacked copy -->' >>"$tools/usr/share/quivermark/index.html"
echo '// the unpacked copy' >>"$tools/usr/share/quivermark/js/main.js"
mkdir -p "$tools/usr/share/fonts/opentype/ebgaramond"
echo 'stand-in face of the unpacked tree' >"$tools/usr/share/fonts/opentype/ebgaramond/EBGaramond12-Bold.otf"
mkdir -p "$work/home"

port=
# http METHOD PATH OUT [BODY CONTENT_TYPE]: one request to the service over
# a connection of its own; prints the reply's status and writes its body to
# OUT. Fails when the service cannot be reached.
http() {
    local method=$1 path=$2 out=$3 body=${4:-} type=${5:-} line status
    { exec 3<>"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null || return 1
    {
        printf '%s %s HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n' "$method" "$path" "$port"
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

# A port in the dynamic range; another one when it proves to be taken.
status=
for _ in 1 2 3 4 5; do
    port=$((49152 + RANDOM % 16000))
    HOME=$work/home XDG_DATA_HOME=$work/home/data "$tools/usr/bin/quivermark-server" \
        --host 127.0.0.1 --port "$port" >"$work/server.out" 2>"$work/server.err" &
    server_pid=$!
    for _ in $(seq 100); do
        status=$(http GET / "$work/index.html") && break
        running "$server_pid" || break
        sleep 0.1
    done
    if ! running "$server_pid" && grep -q "^Port $port is in use$" "$work/server.err"; then
        wait "$server_pid" || true
        server_pid=
        continue
    fi
    break
done
[ "$status" = 200 ] && cmp -s "$work/index.html" "$tools/usr/share/quivermark/index.html" ||
    fail "/ is not the installed page (status ${status:-none})"
grep -qx "Open: http://127.0.0.1:$port" "$work/server.out" ||
    fail "the banner does not name http://127.0.0.1:$port"
status=$(http GET /js/main.js "$work/main.js") || true
[ "$status" = 200 ] && cmp -s "$work/main.js" "$tools/usr/share/quivermark/js/main.js" ||
    fail "/js/main.js is not the installed module (status $status)"
status=$(http GET /fonts/EBGaramond12-Bold.otf "$work/face.otf") || true
[ "$status" = 200 ] &&
    cmp -s "$work/face.otf" "$tools/usr/share/fonts/opentype/ebgaramond/EBGaramond12-Bold.otf" ||
    fail "the face served is not the one linked from share/quivermark/fonts (status $status)"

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
    [ ! -e "$tools/usr/bin/$folder" ] || fail "the service made $folder/ beside the program"
    [ -d "$work/home/data/Quivermark/$folder" ] || fail "no $folder/ in the user's data folder"
done

if [ -n "$server_pid" ]; then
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
fi
if [ "$failures" -ne 0 ]; then
    echo "--- service output"
    cat "$work/server.out" "$work/server.err" 2>/dev/null || true
    exit 1
fi
echo "packages: ${packages[*]} made, checked, and run from their unpacked files"
