#!/usr/bin/env bash
# Checks that every include of the project's own headers points down the
# layers, never up or sideways:
#
#   system/  <  effects/  <  video/  <  web/  <  service/  <  desktop/, cli/
#   system/  <  effects/  <  plugin/
#
# A folder may include its own headers and those of folders below it;
# desktop/ and cli/ are both at the top and do not include each other. The
# frei0r plugin (plugin/) is a top layer too, built on the effects alone: it
# includes nothing of video/, web/ or service/, and no other layer includes
# it.
# Benchmarks may include any layer but not the tests' helpers. The desktop's
# toolkit (wxWidgets) belongs to desktop/ alone, and no code of ours includes
# a window system's or web engine's own headers (GTK, GDK, WebKit,
# JavaScriptCore): the toolkit stands for them on every system. Prints every
# offending line; exits 1 if there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

rank() {
    case "$1" in
        system) echo 0 ;;
        effects) echo 1 ;;
        video) echo 2 ;;
        web) echo 3 ;;
        service) echo 4 ;;
        desktop | cli) echo 5 ;;
        plugin) echo 6 ;;
        *) echo "" ;;
    esac
}

status=0
checked=0
while IFS= read -r file; do
    checked=$((checked + 1))
    folder=${file%%/*}
    own=$(rank "$folder")
    while IFS=: read -r line target; do
        [ -n "$target" ] || continue
        layer=${target%%/*}
        if [ "$folder" = bench ]; then
            if [ "$layer" = tests ]; then
                echo "$file:$line: includes the tests' helper $target"
                status=1
            fi
            continue
        fi
        if [ "$folder" = plugin ] && [ "$layer" != plugin ] && [ "$layer" != effects ] &&
            [ "$layer" != system ] && [ -n "$(rank "$layer")" ]; then
            echo "$file:$line: plugin/ includes $target: it is built on effects/ alone"
            status=1
            continue
        fi
        if [ "$layer" = plugin ] && [ "$folder" != plugin ] && [ "$folder" != tests ]; then
            echo "$file:$line: $folder/ includes $target: nothing is built on the plugin"
            status=1
            continue
        fi
        to=$(rank "$layer")
        [ -n "$to" ] && [ -n "$own" ] || continue
        if [ "$layer" != "$folder" ] && [ "$to" -ge "$own" ]; then
            echo "$file:$line: $folder/ includes $target from the layer above or beside it"
            status=1
        fi
    done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
             sed -E 's/^([0-9]+):[^"]*"([^"]+)".*/\1:\2/')
    if grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](gtk|gdk|webkit2?|JavaScriptCore|jsc)/' "$file" |
        sed "s|^|$file:|; s|\$| (no window system's own headers: the toolkit stands for them)|"; then
        status=1
    fi
    if [ "$folder" != desktop ] &&
        grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]wx/' "$file" |
        sed "s|^|$file:|; s|\$| (the desktop's toolkit belongs to desktop/)|"; then
        status=1
    fi
done < <(find system effects video web service desktop cli plugin bench tests -type f \
              \( -name '*.cpp' -o -name '*.h' -o -name '*.mm' \) 2>/dev/null | sort)

if [ "$status" -eq 0 ]; then
    echo "layers: $checked files, every include points down"
fi
exit "$status"
