#!/usr/bin/env bash
# Installs the Debian packages the project needs, and only those missing.
#   scripts/deps.sh run    what building and running the service needs
#   scripts/deps.sh test   that, plus what the tests and benchmarks need
set -euo pipefail

packages=(build-essential cmake pkg-config libopencv-dev libcpp-httplib-dev nlohmann-json3-dev
          libgif-dev libicu-dev uuid-dev libglib2.0-dev libcli11-dev libavformat-dev libswscale-dev libavfilter-dev libzip-dev ffmpeg fonts-ebgaramond
          frei0r-plugins-dev)
if [ "${1:-run}" = test ]; then
  packages+=(libgtest-dev libgmock-dev libbenchmark-dev libwxgtk-webview3.2-dev libx11-dev
             clang libclang-rt-14-dev chromium fonts-dejavu-core fonts-liberation xvfb xdotool
             x11-apps imagemagick dbus-x11 at-spi2-core slurm-wlm munge iproute2
             melt gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-bad
             libwebp-dev help2man lintian dpkg-dev file time)
  if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    packages+=(nodejs npm)
  fi
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
